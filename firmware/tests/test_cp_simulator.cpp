// Simulated charge points: factory, creation and removal, manual actions, configuration sync,
// the saved automatic-scenario flag and the JSON list.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "db_test_support.h"
#include "test_cp_simulator_support.h"

using namespace simtest;

namespace {

// Stands for a configured entry on its way to the factory. Id 0 leaves the choice of an id to the
// simulator, and callerRegisters is true by default, so create() makes the charge point but does
// not enter it into the charge point manager.
kesl::cp::CPCreationContext context(json config, uint32_t id = 0, bool callerRegisters = true) {
    kesl::cp::CPCreationContext c;
    c.internalId = InternalId(id);
    c.config = std::move(config);
    c.callerRegisters = callerRegisters;
    return c;
}

// Both the manufacturer and the model must match. Case does not matter and a space counts like the
// underscore, so "KESL TECH" with "simulator" is accepted, while one of the two keys alone is not
// enough.
TEST(SimulatorFactoryTest, CanCreateNeedsTheSimulatorManufacturerAndModel) {
    struct Case {
        json entry;
        bool expected;
    };
    std::vector<Case> const cases = {
        {{{"manufacturer", "kesl_tech"}, {"model", "Simulator"}}, true},
        {{{"manufacturer", "KESL TECH"}, {"model", "simulator"}}, true},
        {{{"manufacturer", "KESL tech"}, {"model", "SIMULATOR"}}, true},
        {{{"manufacturer", "kesl_tech"}}, false},
        {{{"model", "Simulator"}}, false},
        {{{"manufacturer", "simulator"}, {"model", "Simulator"}}, false},
        {{{"manufacturer", "kesl"}, {"model", "Simulator"}}, false},
        {{{"manufacturer", "kesl_tech"}, {"model", "vSECC"}}, false},
        {json::object(), false},
    };
    SimulatorFactory const& factory = SimulatorFactory::instance();
    for (Case const& c : cases) {
        EXPECT_EQ(factory.canCreate(c.entry), c.expected) << c.entry.dump();
    }
    EXPECT_EQ(factory.vendor(), kesl::cp::VendorE::Simulator);
    EXPECT_STREQ(factory.vendorName(), "simulator");
    EXPECT_EQ(factory.maxCount(), 16u);
}

class SimulatorCreateTest : public SimulatorTest {};

// Creates one charge point per entry and then reads them back through the JSON list, so the
// defaults are checked where a client would see them. Only the power ramp is not in that list and
// is read from the charge point itself.
TEST_F(SimulatorCreateTest, CreateReadsTheEntryWithItsDefaults) {
    struct Case {
        json entry;
        char const* flow;
        char const* name;
        char const* outletType;
        char const* outletStandard;
        char const* mode;
        uint32_t ramp;
        uint32_t target;
        bool autoScenario;
        float price;
    };
    json const base = {{"manufacturer", "kesl_tech"}, {"model", "Simulator"}};
    // Lays the extra keys over the base entry; update() replaces keys that exist already, which
    // lets one row use another manufacturer.
    auto entry = [&](json extra) {
        json e = base;
        e.update(extra);
        return e;
    };
    // The flow is compared without regard to case and decides the other defaults: dc brings
    // "ccs2", an empty mode, a ramp of 2000 and a target of 50000, while ac brings "type2",
    // "3-phase", 500 and 11000. Empty or unknown text such as "xyz" counts as ac. Keys given in
    // the entry win over these defaults.
    std::vector<Case> const cases = {
        {base, "ac", "Simulator", "cable", "type2", "3-phase", 500, 11000, false, 0.0f},
        {entry({{"current_flow", "DC"}}), "dc", "Simulator", "cable", "ccs2", "", 2000, 50000, false, 0.0f},
        {entry({{"current_flow", "Dc"}, {"charging_mode", "x"}}), "dc", "Simulator", "cable", "ccs2", "x",
         2000, 50000, false, 0.0f},
        {entry({{"current_flow", ""}}), "ac", "Simulator", "cable", "type2", "3-phase", 500, 11000, false,
         0.0f},
        {entry({{"current_flow", "xyz"},
                {"name", "North"},
                {"outlet_type", "socket"},
                {"charging_mode", "1-phase"},
                {"auto_scenario", true},
                {"price_per_kwh", 0.4}}),
         "ac", "North", "socket", "type2", "1-phase", 500, 11000, true, 0.4f},
        // A price and a flag of another type are taken as absent.
        {entry({{"manufacturer", "simulator"}, {"price_per_kwh", "0.4"}, {"auto_scenario", "yes"}}), "ac",
         "Simulator", "cable", "type2", "3-phase", 500, 11000, false, 0.0f},
    };
    std::vector<InternalId> created;
    for (Case const& c : cases) {
        kesl::cp::CPCreationResult const result = SimulatorFactory::instance().create(context(c.entry));
        ASSERT_EQ(result.error, zyl::ErrorE::Ok) << c.entry.dump();
        // The result has to name the very consumer the simulator holds, since the caller enters
        // that pointer into the charge point manager.
        EXPECT_EQ(result.consumer, sim().getConsumerPtr(result.internalId));
        EXPECT_NE(result.consumer, nullptr);
        created.push_back(result.internalId);
    }
    json const list = sim().getAllCPsJSON();
    ASSERT_EQ(list.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        Case const& c = cases[i];
        SCOPED_TRACE(c.entry.dump());
        // Looks for the item by id instead of by position, because the list need not follow the
        // order of creation.
        json const* found = nullptr;
        for (json const& item : list) {
            if (item["internal_id"] == created[i].value()) {
                found = &item;
            }
        }
        ASSERT_NE(found, nullptr);
        json const& item = *found;
        EXPECT_EQ(item["current_flow"], c.flow);
        EXPECT_EQ(item["name"], c.name);
        EXPECT_EQ(item["config"]["outlet_type"], c.outletType);
        EXPECT_EQ(item["config"]["outlet_standard"], c.outletStandard);
        EXPECT_EQ(item["config"]["charging_mode"], c.mode);
        EXPECT_FLOAT_EQ(item["config"]["price_per_kwh"].get<float>(), c.price);
        EXPECT_FLOAT_EQ(item["config"]["fee"].get<float>(), 0.0f);
        EXPECT_EQ(item["simulation"]["auto_scenario"], c.autoScenario);
        EXPECT_EQ(item["simulation"]["target_power_w"], c.target);
        EXPECT_EQ(with(created[i], [](SimulatedCP const& cp) { return cp.powerRampW; }), c.ramp);
    }
    // The creation at start-up leaves the registration to the charge-point manager.
    EXPECT_FALSE(GeneralCPManager::instance().vendorConfigJsonGet(created[0]).is_object() &&
                 !GeneralCPManager::instance().vendorConfigJsonGet(created[0]).empty());
    kesl::cp::general::GeneralStatus status;
    EXPECT_EQ(GeneralCPManager::instance().userGetStatus(created[0], status), zyl::ErrorE::NotFound);
}

// Unlike a price or the scenario flag, which fall back to their default, these keys make the whole
// creation fail when their type is wrong. The priority must also fit 32 unsigned bits, so 1e30, -1
// and 4294967296 are refused and not cut.
TEST_F(SimulatorCreateTest, KeysOfTheWrongTypeCreateNothing) {
    json const base = {{"manufacturer", "kesl_tech"}, {"model", "Simulator"}};
    std::vector<json> const bad = {
        {{"current_flow", 2}},       {{"name", 5}},          {{"outlet_type", nullptr}},
        {{"outlet_standard", true}}, {{"charging_mode", 3}}, {{"priority", "high"}},
        {{"priority", 1e30}},        {{"priority", -1}},     {{"priority", 4294967296u}},
    };
    testlog::LogCapture log;
    for (json const& extra : bad) {
        json entry = base;
        entry.update(extra);
        kesl::cp::CPCreationResult const result = SimulatorFactory::instance().create(context(entry));
        EXPECT_EQ(result.error, zyl::ErrorE::ParserError) << entry.dump();
        EXPECT_EQ(result.internalId.value(), 0u);
    }
    // A refused entry leaves nothing behind: no charge point, and no ticker running for an empty
    // simulator.
    EXPECT_EQ(sim().count(), 0u);
    EXPECT_FALSE(Peer::running());
    EXPECT_TRUE(
        log.contains(spdlog::level::err, "Cannot create simulator CP - \"priority\" has the wrong type"));
}

// The limit is reached with direct additions, which do not start the ticker. The refused create()
// must not start it either, so it has to stand still at the end.
TEST_F(SimulatorCreateTest, SixteenAtMostAndTheSeventeenthIsRefused) {
    for (int i = 0; i < 16; ++i) {
        sim().addCP(CurrentFlowE::ac, "Bay", "cable", "type2", "3-phase", 0, 0, 0, InternalId(), true, false);
    }
    testlog::LogCapture log;
    kesl::cp::CPCreationResult const result = SimulatorFactory::instance().create(context(json::object()));
    EXPECT_EQ(result.error, zyl::ErrorE::MaximumItemCountReached);
    EXPECT_EQ(text(result.message), "Maximum simulator CP count reached");
    EXPECT_TRUE(log.contains(spdlog::level::err, "Cannot create simulator CP - maximum count reached"));
    EXPECT_EQ(sim().count(), 16u);
    EXPECT_EQ(SimulatorFactory::instance().count(), 16u);
    EXPECT_FALSE(Peer::running());
}

// An id can be held only once. The second entry differs in name and flow, so overwriting the first
// charge point would show; its consumer must also stay at the same address, as others may hold
// that pointer.
TEST_F(SimulatorCreateTest, AnIdAlreadyHeldIsRefusedAndTheFirstChargePointStays) {
    InternalId const id = sim().addCP(CurrentFlowE::ac, "First", "cable", "type2", "3-phase", 0, 0, 0,
                                      InternalId(4242), true, false);
    ASSERT_EQ(id, InternalId(4242));
    kesl::CurrentConsumerBase* const consumer = sim().getConsumerPtr(id);

    kesl::cp::CPCreationResult const result =
        SimulatorFactory::instance().create(context({{"name", "Second"}, {"current_flow", "dc"}}, 4242));
    EXPECT_EQ(result.error, zyl::ErrorE::ItemAlreadyExists);
    EXPECT_EQ(sim().count(), 1u);
    EXPECT_EQ(sim().getConsumerPtr(id), consumer);
    EXPECT_EQ(with(id, [](SimulatedCP const& cp) { return text(cp.name); }), "First");
    EXPECT_FALSE(Peer::running());
}

// Follows the ticker over the life of the charge points: the first create() starts it, removing
// the last one stops it, and the next create() starts it again. The order in the test matters,
// because each step relies on the state left by the one before.
TEST_F(SimulatorCreateTest, RemovingTheLastStopsTheTickerAndTheNextCreateStartsIt) {
    testlog::LogCapture log;
    // With callerRegisters false the factory enters the charge point into the manager itself, as
    // for an addition at run time; the removal below has to take it out again there.
    kesl::cp::CPCreationResult const first =
        SimulatorFactory::instance().create(context({{"name", "A"}}, 0, false));
    ASSERT_EQ(first.error, zyl::ErrorE::Ok);
    EXPECT_TRUE(Peer::running());
    EXPECT_TRUE(log.contains("SimulatorManager started"));
    EXPECT_TRUE(
        log.contains("SimulatorFactory: Created simulated CP " + std::to_string(first.internalId.value())));

    EXPECT_EQ(SimulatorFactory::instance().remove(first.internalId, false), zyl::ErrorE::Ok);
    EXPECT_FALSE(Peer::running());
    EXPECT_TRUE(log.contains("SimulatorManager stopped"));
    EXPECT_TRUE(
        log.contains("SimulatorFactory: Removed simulated CP " + std::to_string(first.internalId.value())));
    // Exactly one deletion notice goes to the device for the removed id, and the comparison of the
    // whole list would also catch a second one.
    EXPECT_EQ(device.tombstones,
              std::vector<std::string>{"evse " + std::to_string(first.internalId.value())});
    EXPECT_FALSE(sim().exists(first.internalId));
    kesl::cp::general::GeneralStatus status;
    EXPECT_EQ(GeneralCPManager::instance().userGetStatus(first.internalId, status), zyl::ErrorE::NotFound);

    // A second removal of the same id is answered with NotFound and an error in the log; it must
    // not be reported as done again.
    EXPECT_EQ(SimulatorFactory::instance().remove(first.internalId, false), zyl::ErrorE::NotFound);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Simulator CP " + std::to_string(first.internalId.value()) +
                                                     " not found for removal"));

    kesl::cp::CPCreationResult const second = SimulatorFactory::instance().create(context({{"name", "B"}}));
    ASSERT_EQ(second.error, zyl::ErrorE::Ok);
    EXPECT_TRUE(Peer::running());
}

// Stopping takes time, because stop() waits for the tick in progress. A creation in that gap could
// find the ticker still shutting down and leave its charge point without ticks, so the test builds
// exactly this overlap and expects a running ticker at the end.
TEST_F(SimulatorCreateTest, ACreateWhileTheLastRemovalStopsTheTickerStartsItAgain) {
    // The tick thread's next tick authorises the charge point and is held in the limiter call,
    // so that the removal of the last charge point waits in stop() for the tick to end.
    InternalId const first =
        sim().addCP(CurrentFlowE::ac, "A", "cable", "type2", "3-phase", 0, 0, 0, InternalId(), true, true);
    // With a plugged-in vehicle and one tick left in the phase, the next tick moves the automatic
    // scenario on. The assignment also serves as the value the lambda returns.
    with(first, [](SimulatedCP& cp) {
        cp.vehicleConnected = true;
        cp.phase = Phase::ConnectedIdle;
        return cp.phaseTicks = 1;
    });
    // Atomic because the tick thread and the test thread both use them: the first tells that the
    // tick is held, the second lets it go.
    std::atomic<bool> inTick{false};
    std::atomic<bool> release{false};
    // Set before start(), so the tick thread cannot reach the limiter call before the hook is in
    // place.
    limiter.beforeRegister = [&] {
        inTick = true;
        while (!release) {
            std::this_thread::yield();
        }
    };
    sim().start();
    while (!inTick) {
        std::this_thread::yield();
    }

    // Needs a thread of its own: removeCP() does not return until the held tick has ended, and
    // only this thread can release it.
    std::thread remover([&] { EXPECT_TRUE(sim().removeCP(first)); });
    while (Peer::running()) {  // the removal found no charge point left and is stopping
        std::this_thread::yield();
    }
    kesl::cp::CPCreationResult created;
    // Also on its own thread, since create() may have to wait for the stop to finish. The loop
    // below goes on as soon as the new charge point is counted, while the old tick is still held.
    std::thread creator([&] { created = SimulatorFactory::instance().create(context({{"name", "B"}})); });
    while (sim().count() == 0) {
        std::this_thread::yield();
    }
    // Only now may the tick end, which frees the removal and then the creation. Releasing it
    // earlier would let the stop finish first and the overlap would not happen.
    release = true;
    remover.join();
    creator.join();

    ASSERT_EQ(created.error, zyl::ErrorE::Ok);
    EXPECT_TRUE(sim().exists(created.internalId));
    EXPECT_FALSE(sim().exists(first));
    EXPECT_TRUE(Peer::running());
}

class SimulatorControlTest : public SimulatorTest {};

// An addition at run time has to do what the manager does for configured charge points: register
// the consumer, save a complete entry and post a first status, so that the new charge point shows
// as online before any tick.
TEST_F(SimulatorControlTest, RunTimeAdditionRegistersSavesAndPostsTheFirstStatus) {
    testlog::LogCapture log;
    InternalId const ac = add(CurrentFlowE::ac, "1-phase", false, "Garage");
    InternalId const dc = add(CurrentFlowE::dc, "", false, "Fast");
    // The ac line carries the phase count as "1F"; the dc line is padded to the same width, so its
    // spaces are part of the expected text.
    EXPECT_TRUE(log.contains("[SIM] AC 1F ADDED Garage (" + std::to_string(ac.value()) + ")"));
    EXPECT_TRUE(log.contains("[SIM] DC    ADDED Fast (" + std::to_string(dc.value()) + ")"));

    GeneralCPManager& manager = GeneralCPManager::instance();
    {
        // The manager's map is read directly here, so its mutex is held for as long as the
        // references into it are used.
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        EXPECT_EQ(manager.cps.at(ac).consumer, sim().getConsumerPtr(ac));
        EXPECT_EQ(manager.cps.at(ac).status.connection_state.value(),
                  kesl::cp::common::ConnectionStateE::online);
        EXPECT_EQ(text(manager.cps.at(ac).status.charging_state.value()), "not_charging");
    }
    // An idle charge point asks for no power, although its target power is already set.
    EXPECT_FLOAT_EQ(sim().getConsumerPtr(ac)->getRequestedPower(), 0.0f);

    json const saved = cptest::savedChargingPoints();
    ASSERT_EQ(saved.size(), 2u);
    // The entries are told apart by id, as their order in the saved list is not part of the check.
    for (json const& entry : saved) {
        bool const isAc = entry["internal_id"] == ac.value();
        SCOPED_TRACE(entry.dump());
        // The saved entry has to be accepted by the factory again, or the charge point would be
        // gone after the next start.
        EXPECT_TRUE(SimulatorFactory::instance().canCreate(entry));
        EXPECT_EQ(entry["manufacturer"], "kesl_tech");
        EXPECT_EQ(entry["model"], "simulator");
        EXPECT_EQ(entry["current_flow"], isAc ? "ac" : "dc");
        // The dc charge point was added with an empty mode, but its saved entry says "dc". The
        // simulator's own JSON list still shows the empty text.
        EXPECT_EQ(entry["charging_mode"], isAc ? "1-phase" : "dc");
        // The limit and the default differ for ac, 22000 against 11000, and are both 50000 for dc.
        EXPECT_EQ(entry["charging_power_limit"], isAc ? 22000 : 50000);
        EXPECT_EQ(entry["charging_power_default"], isAc ? 11000 : 50000);
        EXPECT_EQ(entry["enable"], true);
        EXPECT_GT(entry["sync_version"].get<uint64_t>(), 100u);
    }

    // An update through the factory ends up in the manager's configuration, which is why the new
    // name is read from there. An id the simulator does not hold gives NotFound.
    EXPECT_EQ(SimulatorFactory::instance().update(ac, {{"name", "Renamed"}}, kesl::cp::PrivilegesE::User),
              zyl::ErrorE::Ok);
    kesl::cp::general::DeveloperConfig config;
    ASSERT_EQ(manager.developerGetConfig(ac, config), zyl::ErrorE::Ok);
    EXPECT_EQ(text(config.name.value()), "Renamed");
    EXPECT_EQ(
        SimulatorFactory::instance().update(InternalId(77), {{"name", "x"}}, kesl::cp::PrivilegesE::User),
        zyl::ErrorE::NotFound);
}

// One row of the action table. The steps in "before" bring a new charge point into the wanted
// state, and what they send is thrown away; "act" is the action under test. "kinds" holds the
// event numbers in the order sent, "limiter" the calls made to the limiter, and "check" may be
// left null.
struct ActionCase {
    char const* name;
    CurrentFlowE flow;
    std::vector<SimAction> before;
    SimAction act;
    std::vector<uint32_t> kinds;
    StopReasonE stopReason;
    std::vector<std::string> limiter;
    std::function<void(SimulatedCP const&)> check;
};

// A card authorisation with a token and a source that differ from those of an idle charge point,
// so that clearing or losing either of them is visible.
SimAction authorizeCard() {
    SimAction a = action(SimActionKindE::Authorize);
    a.token = "card";
    a.authorizedBy = AuthorizedByE::rfid;
    return a;
}

// Starts with an explicit target. Whether the target is taken depends on the state: a start that
// is refused leaves the old one.
SimAction withPower(uint32_t power) {
    SimAction a = action(SimActionKindE::StartCharging);
    a.powerW = power;
    return a;
}

SimAction withSoc(float soc) {
    SimAction a = action(SimActionKindE::SetSoc);
    a.soc = soc;
    return a;
}

SimAction injectError(char const* message) {
    SimAction a = action(SimActionKindE::InjectError);
    a.error = message;
    return a;
}

SimAction injectWarning(char const* message) {
    SimAction a = action(SimActionKindE::InjectWarning);
    a.warning = message;
    return a;
}

SimAction const kConnect = action(SimActionKindE::ConnectVehicle);
// Names no power, so a start with it keeps the target the charge point already has.
SimAction const kStart = action(SimActionKindE::StartCharging);

// Builds the table at the call instead of as a global, next to the rules it shows. The limiter
// gets the consumer only when a vehicle is plugged in and the charge point is authorised, in
// either order, and loses it when one of the two ends.
std::vector<ActionCase> actionCases() {
    using K = SimActionKindE;
    // The stop reason expected of an event that does not end a charge; rows that send no event
    // carry it only as a filler.
    auto const none = StopReasonE::unknown;
    return {
        {"connect",
         CurrentFlowE::ac,
         {},
         kConnect,
         {1},
         none,
         {},
         [](SimulatedCP const& cp) {
             // Plugging in opens a connection: its start is stamped with the simulated clock and
             // the power series of the previous one is emptied.
             EXPECT_TRUE(cp.vehicleConnected);
             EXPECT_EQ(cp.sessionStartMs, g_nowMs.load());
             EXPECT_TRUE(cp.powerSeries.empty());
         }},
        {"authorize without vehicle",
         CurrentFlowE::ac,
         {},
         authorizeCard(),
         {10},
         none,
         {},
         [](SimulatedCP const& cp) {
             // The authorisation is kept although no vehicle is there, but the limiter is not
             // told. In the next row the plug-in completes the pair and causes the "register".
             EXPECT_TRUE(cp.authorized);
             EXPECT_EQ(text(cp.token), "card");
             EXPECT_EQ(cp.authorizedBy, AuthorizedByE::rfid);
         }},
        {"connect after authorize",
         CurrentFlowE::ac,
         {authorizeCard()},
         kConnect,
         {1},
         none,
         {"register"},
         nullptr},
        {"disconnect while charging",
         CurrentFlowE::ac,
         {kConnect, authorizeCard(), kStart},
         action(K::DisconnectVehicle),
         {2},
         StopReasonE::ev_disconnected,
         {"unregister"},
         [](SimulatedCP const& cp) {
             // Unplugging ends everything at once, and the one event sent carries the stop reason,
             // so there is no separate stop event. The source goes back to "remote" and the token
             // is emptied, so the next vehicle does not inherit the card.
             EXPECT_FALSE(cp.vehicleConnected || cp.authorized || cp.chargingActive);
             EXPECT_TRUE(cp.token.empty());
             EXPECT_EQ(cp.authorizedBy, AuthorizedByE::remote);
         }},
        {"disconnect idle",
         CurrentFlowE::ac,
         {kConnect},
         action(K::DisconnectVehicle),
         {2},
         none,
         {},
         nullptr},
        {"deauthorize while charging",
         CurrentFlowE::ac,
         {kConnect, authorizeCard(), kStart},
         action(K::Deauthorize),
         {7},
         StopReasonE::deauthorized,
         {"unregister"},
         [](SimulatedCP const& cp) {
             // Withdrawing the authorisation ends the charge but not the plug-in. Without a
             // running charge, as in the next row, no event is sent, yet the limiter still has to
             // let go of the consumer.
             EXPECT_FALSE(cp.authorized || cp.chargingActive);
             EXPECT_TRUE(cp.vehicleConnected);
             EXPECT_TRUE(cp.token.empty());
         }},
        {"deauthorize not charging",
         CurrentFlowE::ac,
         {kConnect, authorizeCard()},
         action(K::Deauthorize),
         {},
         none,
         {"unregister"},
         nullptr},
        {"start without authorisation",
         CurrentFlowE::ac,
         {kConnect},
         withPower(7400),
         {},
         none,
         {},
         [](SimulatedCP const& cp) {
             // A start that is refused for want of an authorisation changes nothing: the requested
             // 7400 must not stay behind as the target of a later start.
             EXPECT_FALSE(cp.chargingActive);
             EXPECT_EQ(cp.targetPowerW, 11000u);
         }},
        {"start keeps the target",
         CurrentFlowE::ac,
         {kConnect, authorizeCard()},
         kStart,
         {3},
         none,
         {},
         [](SimulatedCP const& cp) {
             // A start without a power uses the target that is already there, 11000 from the ac
             // default.
             EXPECT_TRUE(cp.chargingActive);
             EXPECT_EQ(cp.targetPowerW, 11000u);
         }},
        {"start with a power",
         CurrentFlowE::ac,
         {kConnect, authorizeCard()},
         withPower(7400),
         {3},
         none,
         {},
         [](SimulatedCP const& cp) { EXPECT_EQ(cp.targetPowerW, 7400u); }},
        // A board tells of a charge's start once: a second start while it runs is no new session
        {"start while charging",
         CurrentFlowE::ac,
         {kConnect, authorizeCard(), kStart},
         withPower(7400),
         {},
         none,
         {},
         [](SimulatedCP const& cp) {
             // A start during a charge is taken as a change of power: the target becomes 7400, and
             // no second start event is sent.
             EXPECT_TRUE(cp.chargingActive);
             EXPECT_EQ(cp.targetPowerW, 7400u);
         }},
        {"stop while not charging",
         CurrentFlowE::ac,
         {},
         action(K::StopCharging),
         {7},
         StopReasonE::local,
         {},
         nullptr},
        {"inject error",
         CurrentFlowE::ac,
         {injectError("E0")},
         injectError("E1"),
         {14},
         none,
         {},
         [](SimulatedCP const& cp) { EXPECT_EQ(cp.errors.size(), 2u); }},
        {"clear errors",
         CurrentFlowE::ac,
         {injectError("E1")},
         action(K::ClearErrors),
         {16},
         none,
         {},
         [](SimulatedCP const& cp) { EXPECT_TRUE(cp.errors.empty()); }},
        {"inject warning",
         CurrentFlowE::ac,
         {},
         injectWarning("W1"),
         {15},
         none,
         {},
         [](SimulatedCP const& cp) { EXPECT_EQ(cp.warnings.size(), 1u); }},
        {"clear warnings",
         CurrentFlowE::ac,
         {injectWarning("W1")},
         action(K::ClearWarnings),
         {},
         none,
         {},
         [](SimulatedCP const& cp) { EXPECT_TRUE(cp.warnings.empty()); }},
        {"soc above the target",
         CurrentFlowE::dc,
         {},
         withSoc(95.0f),
         {},
         none,
         {},
         [](SimulatedCP const& cp) {
             // The target state of charge is raised when the battery is already past it, so 95
             // lifts the default of 80 to 95. The target is a whole number, and 85.7 gives 85 with
             // the fraction cut off.
             EXPECT_FLOAT_EQ(cp.soc, 95.0f);
             EXPECT_EQ(cp.dcTargetSoc, 95u);
         }},
        {"soc with a fraction",
         CurrentFlowE::dc,
         {},
         withSoc(85.7f),
         {},
         none,
         {},
         [](SimulatedCP const& cp) { EXPECT_EQ(cp.dcTargetSoc, 85u); }},
        {"soc below the target",
         CurrentFlowE::dc,
         {},
         withSoc(50.0f),
         {},
         none,
         {},
         [](SimulatedCP const& cp) {
             // A state of charge below the target leaves the target alone; it is only ever moved
             // up by this action.
             EXPECT_FLOAT_EQ(cp.soc, 50.0f);
             EXPECT_EQ(cp.dcTargetSoc, 80u);
         }},
        {"soc on ac",
         CurrentFlowE::ac,
         {},
         withSoc(95.0f),
         {},
         none,
         {},
         [](SimulatedCP const& cp) {
             // On an ac charge point the action is accepted without effect, and the values stay at
             // their defaults of 20 and 80.
             EXPECT_FLOAT_EQ(cp.soc, 20.0f);
             EXPECT_EQ(cp.dcTargetSoc, 80u);
         }},
        {"reset",
         CurrentFlowE::dc,
         {kConnect, authorizeCard(), withPower(30000), injectError("E1"), withSoc(90.0f),
          action(K::DisableAuto)},
         action(K::Reset),
         {},
         none,
         {"unregister"},
         [](SimulatedCP const& cp) {
             // Reset drops the vehicle, the authorisation, the charge and the errors without a
             // single event, even out of a running charge; only the limiter is told. The target
             // power of 30000 and the target of 90, raised by the earlier SetSoc, outlive it,
             // while the state of charge returns to 20.
             EXPECT_FALSE(cp.vehicleConnected || cp.authorized || cp.chargingActive);
             EXPECT_TRUE(cp.errors.empty());
             EXPECT_EQ(cp.sessionStartMs, 0);
             EXPECT_FLOAT_EQ(cp.soc, 20.0f);
             EXPECT_EQ(cp.dcTargetSoc, 90u);
             EXPECT_EQ(cp.targetPowerW, 30000u);
             // Reset also switches the automatic scenario on, although it had been switched off
             // before. It begins in the idle phase with a waiting time that varies, so only its
             // range is checked.
             EXPECT_TRUE(cp.autoScenario);
             EXPECT_EQ(cp.phase, Phase::Idle);
             EXPECT_GE(cp.phaseTicks, 5);
             EXPECT_LE(cp.phaseTicks, 15);
         }},
        {"enable auto",
         CurrentFlowE::ac,
         {action(K::DisableAuto)},
         action(K::EnableAuto),
         {},
         none,
         {},
         [](SimulatedCP const& cp) {
             // Switching the scenario on starts it from the idle phase with a shorter wait than
             // after a reset, 3 to 10 ticks instead of 5 to 15.
             EXPECT_TRUE(cp.autoScenario);
             EXPECT_EQ(cp.phase, Phase::Idle);
             EXPECT_GE(cp.phaseTicks, 3);
             EXPECT_LE(cp.phaseTicks, 10);
         }},
        {"disable auto",
         CurrentFlowE::ac,
         {},
         action(K::DisableAuto),
         {},
         none,
         {},
         [](SimulatedCP const& cp) { EXPECT_FALSE(cp.autoScenario); }},
        {"unknown action",
         CurrentFlowE::ac,
         {kConnect},
         action(static_cast<K>(99)),
         {},
         none,
         {},
         [](SimulatedCP const& cp) { EXPECT_TRUE(cp.vehicleConnected); }},
    };
}

// Runs the whole table, with a new charge point for every row so that no row depends on another.
// After each action the events, the limiter calls and the state are compared in turn.
TEST_F(SimulatorControlTest, ActionsChangeStateSendEventsAndMoveTheConsumer) {
    for (ActionCase const& c : actionCases()) {
        SCOPED_TRACE(c.name);
        InternalId const id = add(c.flow);
        for (SimAction const& step : c.before) {
            ASSERT_TRUE(sim().applyAction(id, step));
        }
        // Adding the charge point and the preparing steps send events and limiter calls of their
        // own; both recorders are emptied so that only the action under test is left in them.
        events.take();
        limiter.takeCalls();

        // True means that the id was found, not that anything changed: refused starts and the
        // unknown action 99 return true as well.
        ASSERT_TRUE(sim().applyAction(id, c.act));
        std::vector<CPEventData> const sent = events.take();
        std::vector<uint32_t> kinds;
        for (CPEventData const& event : sent) {
            kinds.push_back(static_cast<uint32_t>(event.event));
            EXPECT_EQ(event.internalId, id);
            // The connector number in an event equals the number of the flow, so ac and dc charge
            // points report different connectors.
            EXPECT_EQ(event.connectorId, static_cast<uint32_t>(c.flow));
            EXPECT_EQ(static_cast<int64_t>(event.timestamp), g_nowMs.load());
        }
        EXPECT_EQ(kinds, c.kinds);
        // The reason belongs to one event, so it is compared only if exactly one was sent; the
        // rows without an event are covered by the list of kinds.
        if (sent.size() == 1) {
            EXPECT_EQ(sent[0].session.stopReason, c.stopReason);
        }
        EXPECT_EQ(limiter.takeCalls(), c.limiter);
        // A row with nullptr holds an empty function, and calling that would throw.
        if (c.check) {
            with(id, [&](SimulatedCP const& cp) {
                // Runs inside with(), like the other looks at a charge point's fields; the 0 is
                // returned only because the lambda has to give a value.
                c.check(cp);
                return 0;
            });
        }
        ASSERT_TRUE(sim().removeCP(id));
    }
}

// Whoever receives an event may ask the manager for the status at once, so the status has to be
// there first. The test also shows the reverse side: where no event is sent, the manager's copy
// grows old.
TEST_F(SimulatorControlTest, EventsCarryTheirDataAndFollowTheStatus) {
    InternalId const id = add(CurrentFlowE::ac);
    GeneralCPManager& manager = GeneralCPManager::instance();
    kesl::cp::general::GeneralStatus status;
    // Its coming online is an event of its own
    std::vector<CPEventData> added = events.take();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].event, CPEventE::ConnectionStateChanged);
    EXPECT_EQ(added[0].connectionState, kesl::cp::common::ConnectionStateE::online);

    // The status of an action reaches the manager before its event.
    ASSERT_TRUE(sim().applyAction(id, injectError("relay stuck")));
    std::vector<CPEventData> sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text(sent[0].message), "relay stuck");
    ASSERT_EQ(manager.userGetStatus(id, status), zyl::ErrorE::Ok);
    ASSERT_FALSE(status.errors.value().empty());
    EXPECT_EQ(text(status.errors.value().front()), "relay stuck");

    // An action without an event posts no status.
    ASSERT_TRUE(sim().applyAction(id, injectWarning("hot")));
    ASSERT_EQ(manager.userGetStatus(id, status), zyl::ErrorE::Ok);
    // Injecting a warning sends an event, so the manager knows of it. Clearing sends none, and the
    // manager still shows the same number of warnings although the simulator has dropped them.
    size_t const warnings = status.warnings.value().size();
    ASSERT_GE(warnings, 1u);
    ASSERT_TRUE(sim().applyAction(id, action(SimActionKindE::ClearWarnings)));
    ASSERT_EQ(manager.userGetStatus(id, status), zyl::ErrorE::Ok);
    EXPECT_EQ(status.warnings.value().size(), warnings);
    events.take();

    // Session data: token and source of the authorisation.
    apply(id, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(sim().applyAction(id, authorizeCard()));
    apply(id, SimActionKindE::StartCharging);
    sent = events.take();
    ASSERT_EQ(sent.size(), 3u);
    // Skips the first event, the plug-in, which came before the authorisation and has no card to
    // name.
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(text(sent[i].session.token), "card");
        EXPECT_EQ(sent[i].session.authorizedBy, AuthorizedByE::rfid);
        EXPECT_EQ(sent[i].session.internalId, id);
    }

    // For an id that is not there the action does nothing and returns false.
    EXPECT_FALSE(sim().applyAction(InternalId(999999), action(SimActionKindE::ConnectVehicle)));
}

// Unplugging clears the session, so its energy has to be put into the event and the status before
// that happens. Reporting after the clearing would turn every interrupted charge into one of 0 Wh.
TEST_F(SimulatorControlTest, UnpluggingWhileChargingReportsTheSessionEnergy) {
    InternalId const id = add(CurrentFlowE::ac);
    apply(id, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(sim().applyAction(id, authorizeCard()));
    apply(id, SimActionKindE::StartCharging);
    for (int i = 0; i < 5; ++i) {
        tick();
    }
    // Read before the vehicle is unplugged, as the value that the event and the last session must
    // both show afterwards.
    float const energy = with(id, [](SimulatedCP const& cp) { return cp.sessionEnergyWh; });
    ASSERT_GT(energy, 0.0f);
    events.take();

    apply(id, SimActionKindE::DisconnectVehicle);
    std::vector<CPEventData> const sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, CPEventE::VehicleDisconnected);
    EXPECT_EQ(sent[0].session.stopReason, StopReasonE::ev_disconnected);
    EXPECT_FLOAT_EQ(sent[0].session.energy, energy);
    kesl::cp::general::GeneralStatus status;
    ASSERT_EQ(GeneralCPManager::instance().userGetStatus(id, status), zyl::ErrorE::Ok);
    EXPECT_FLOAT_EQ(status.last_session_energy.value(), energy);
}

TEST_F(SimulatorControlTest, AnAuthorisationOrAPlugInAnotherThreadUndidBeforeItWasToldIsNotTold) {
    // An action from within the limiter call lands between the change and its event.
    // Told after its end, the authorisation would name no token and the charge point's idle
    // source, and the plug-in would leave a car that has gone.
    struct Case {
        char const* name;
        SimAction before;
        SimAction change;
        SimActionKindE undo;
        // The first row expects no event at all, since withdrawing an authorisation without a
        // running charge tells nothing. The second expects the unplugging alone, without the
        // plug-in before it.
        std::vector<uint32_t> kinds;  // told from the change on
    };
    auto const told = [](CPEventE kind) { return static_cast<uint32_t>(kind); };
    Case const cases[] = {
        {"authorised, then deauthorised", action(SimActionKindE::ConnectVehicle), authorizeCard(),
         SimActionKindE::Deauthorize, {}},
        {"plugged in, then unplugged", authorizeCard(), action(SimActionKindE::ConnectVehicle),
         SimActionKindE::DisconnectVehicle, {told(CPEventE::VehicleDisconnected)}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        InternalId const id = add(CurrentFlowE::ac);
        ASSERT_TRUE(sim().applyAction(id, c.before));
        events.take();
        // The hook runs in the middle of applyAction(), on the same thread, and applies a second
        // action to the same charge point. That works only if the simulator does not keep its
        // charge points locked during the limiter call.
        limiter.beforeRegister = [&] { apply(id, c.undo); };
        ASSERT_TRUE(sim().applyAction(id, c.change));
        EXPECT_EQ(events.kinds(id), c.kinds);
        kesl::cp::general::GeneralStatus status;
        ASSERT_EQ(GeneralCPManager::instance().userGetStatus(id, status), zyl::ErrorE::Ok);
        // Once the undoing action is done, the manager must not be left with the older status,
        // which would show an authorised charge point with a vehicle.
        EXPECT_FALSE(status.authorized.value() && status.vehicle_state.value() != kesl::cp::common::VehicleStateE::not_connected);
        ASSERT_TRUE(sim().removeCP(id));
    }
}

// Changes to one charge point have to be told in the order in which they were made. The start is
// therefore held back until the change in progress has sent its event, and the start event comes
// second in both rows.
TEST_F(SimulatorControlTest, AStartAnotherThreadAsksForWhileAChangeIsOnItsWayIsToldAfterIt) {
    // The other thread's start comes while the change waits in the limiter call, before its event.
    // Told first, the start would reach the listeners before the authorisation or the plug-in it
    // needs, as one told after the stop of a deauthorisation made meanwhile would open a charge
    // without an authorisation.
    struct Case {
        char const* name;
        SimAction before;
        SimAction change;
        std::vector<uint32_t> kinds;  // told from the change on
    };
    auto const told = [](CPEventE kind) { return static_cast<uint32_t>(kind); };
    Case const cases[] = {
        {"authorised", action(SimActionKindE::ConnectVehicle), authorizeCard(),
         {told(CPEventE::Authorized), told(CPEventE::ChargingStarted)}},
        {"plugged in", authorizeCard(), action(SimActionKindE::ConnectVehicle),
         {told(CPEventE::VehicleConnected), told(CPEventE::ChargingStarted)}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        InternalId const id = add(CurrentFlowE::ac);
        ASSERT_TRUE(sim().applyAction(id, c.before));
        events.take();
        // A new capture for each row, because the hook looks for a log line and would otherwise
        // find the one from the row before.
        testlog::LogCapture log;
        std::atomic<bool> over{false};
        // Declared outside the hook, since the thread must outlive it: the start waits for the
        // change to finish, and joining inside the hook would keep the change waiting for the
        // start.
        std::thread other;
        limiter.beforeRegister = [&] {
            other = std::thread([&] {
                EXPECT_TRUE(sim().applyAction(id, action(SimActionKindE::StartCharging)));
                over = true;
            });
            // Until the start is over, or waits for the change to be told
            while (!over && !log.contains("waits until another thread's action is told")) {
                std::this_thread::yield();
            }
        };
        // The result is kept and checked only after the join. A failing ASSERT returns from the
        // test, and destroying a thread that is still joinable would end the whole process.
        bool const applied = sim().applyAction(id, c.change);
        // If the hook was not called there is no thread, and join() on an empty one would throw.
        if (other.joinable()) {
            other.join();
        }
        ASSERT_TRUE(applied);
        EXPECT_EQ(events.kinds(id), c.kinds);
        ASSERT_TRUE(sim().removeCP(id));
    }
}

// The energy counter runs on for as long as the vehicle stays plugged in, across several charges.
// Each start event therefore names the reading at that moment: 0 for the first charge, and for the
// second what the first one left behind.
TEST_F(SimulatorControlTest, ASecondSessionOnOnePlugInStartsFromTheReadingThen) {
    InternalId const id = add(CurrentFlowE::ac);
    apply(id, SimActionKindE::ConnectVehicle);
    float before = 0.0f;
    for (int session = 0; session < 2; ++session) {
        ASSERT_TRUE(sim().applyAction(id, authorizeCard()));
        events.take();
        apply(id, SimActionKindE::StartCharging);
        std::vector<CPEventData> const sent = events.take();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].event, CPEventE::ChargingStarted);
        EXPECT_FLOAT_EQ(sent[0].session.energyStart, before) << "session " << session;
        // At the start, the reading and the start value are equal, so the energy charged so far,
        // their difference, is 0.
        EXPECT_FLOAT_EQ(sent[0].session.energy, before) << "session " << session;
        for (int i = 0; i < 3; ++i) {
            tick();
        }
        float const reading = with(id, [](SimulatedCP const& cp) { return cp.sessionEnergyWh; });
        ASSERT_GT(reading, before) << "session " << session;
        // Ends the charge but leaves the vehicle connected, which keeps the counter; unplugging
        // here would begin a new connection instead of a second charge on the same one.
        apply(id, SimActionKindE::Deauthorize);
        before = reading;
    }
}

// The total energy must never go back, not even when the process ends in the middle of a charge.
// Each tick therefore stores the reading it shows, and a simulator that starts later takes it up
// again by the charge point's id.
TEST_F(SimulatorControlTest, EnergyRegisterGoesOnFromTheStoredReadingAfterARestart) {
    testdir::ScratchDir dir;
    std::filesystem::path const file = dir / "database";
    ASSERT_EQ(dbtest::openAt(file), zyl::ErrorE::Ok);
    kesl::KESLDatabase& database = kesl::KESLDatabase::instance();
    GeneralCPManager& manager = GeneralCPManager::instance();
    InternalId const id = add(CurrentFlowE::ac);
    // The database knows the register under the id written as text.
    std::string const key = std::to_string(id.value());

    // Whenever the process dies, the stored reading is the one the manager shows.
    float shown = 0.0f;
    // Takes the simulator as a parameter so that the same charge can run on the first one and on
    // its successor. Both continue the one value in "shown", which has to grow with every tick.
    auto chargeFor = [&](SimulatorManager& simulator, int ticks) {
        ASSERT_TRUE(simulator.applyAction(id, action(SimActionKindE::ConnectVehicle)));
        ASSERT_TRUE(simulator.applyAction(id, authorizeCard()));
        ASSERT_TRUE(simulator.applyAction(id, action(SimActionKindE::StartCharging)));
        for (int i = 0; i < ticks; ++i) {
            // The clock and the tick are moved by hand, one second at a time, so each tick adds
            // energy for a known span and no tick thread interferes.
            g_nowMs += 1000;
            simulator.tickAll();
            kesl::cp::general::GeneralStatus status;
            ASSERT_EQ(manager.userGetStatus(id, status), zyl::ErrorE::Ok);
            EXPECT_GT(status.overall_energy.value(), shown) << i;
            shown = status.overall_energy.value();
            double stored = -1.0;
            ASSERT_EQ(database.getEnergyRegister(zyl::String(key.c_str()), stored), zyl::ErrorE::Ok);
            // Brought back to float first: the database holds a double, the status a float, and
            // the stored value must be exactly the one that is shown.
            EXPECT_EQ(static_cast<float>(stored), shown) << i;
        }
    };
    chargeFor(sim(), 4);
    ASSERT_GT(shown, 0.0f);
    // Reads the file from outside the open database, to show that the value has reached it and is
    // not only cached. The number comes back as text, hence the small tolerance.
    EXPECT_NEAR(std::stod(dbtest::sqliteTool(
                    file, "SELECT energy FROM energy_registers WHERE evse_internal_id = '" + key + "';")),
                shown, 0.01);

    // A new simulator on the same database, mid-session: the register goes on from there.
    {
        // Stands for the restarted process: it knows nothing of the first simulator, which never
        // ended its charge, and can learn the reading only from the database.
        SimulatorManager restarted;
        ASSERT_EQ(restarted.addCP(CurrentFlowE::ac, "Bay", "cable", "type2", "3-phase", 0, 0.25f, 1.0f, id, true,
                                  false),
                  id);
        {
            zyl::LockGuard<zyl::Mutex> lock(restarted.mutex);
            // Compared exactly, since the register is taken over unchanged. The session energy is
            // not stored and begins at 0, as the interrupted session is not continued.
            EXPECT_EQ(restarted.cps.at(id).overallEnergyWh, shown);
            EXPECT_FLOAT_EQ(restarted.cps.at(id).sessionEnergyWh, 0.0f);
        }
        events.take();
        float const beforeRestart = shown;
        chargeFor(restarted, 3);
        size_t updates = 0;
        for (CPEventData const& event : events.take()) {
            if (event.event == CPEventE::ChargingUpdate) {
                ++updates;
                // The events after the restart have to carry the continued total and not one
                // counted from 0.
                EXPECT_GT(event.session.overallEnergy, beforeRestart);
            }
        }
        // One update for each of the three ticks, so none was lost and the check in the loop did
        // run.
        EXPECT_EQ(updates, 3u);

        // A removed charge point takes its reading along: the id starts again from 0.
        ASSERT_TRUE(restarted.removeCP(id));
        // A value the register cannot hold; it must still be there after NotFound, which shows
        // that the output is left alone when there is no row.
        double stored = -1.0;
        EXPECT_EQ(database.getEnergyRegister(zyl::String(key.c_str()), stored), zyl::ErrorE::NotFound);
        EXPECT_EQ(stored, -1.0);
    }
    // The database is closed before the scratch directory that holds its file goes away at the end
    // of the test.
    dbtest::closeDatabase();
}

// A tick works with a consumer pointer it read earlier, so the charge point can vanish before the
// limiter gets that pointer. The consumer has to live until the limiter has released it, and the
// late registration has to be taken back.
TEST_F(SimulatorControlTest, RemovalDuringATickKeepsTheConsumerUntilTheLimiterLetsGo) {
    InternalId const id = add(CurrentFlowE::ac, "3-phase", true);
    // Puts the scenario one tick before its next step, so the tick below is the one that
    // authorises.
    with(id, [](SimulatedCP& cp) {
        cp.vehicleConnected = true;
        cp.phase = Phase::ConnectedIdle;
        return cp.phaseTicks = 1;
    });
    // The tick authorises and hands the consumer to the limiter; the charge point is removed
    // in between, after the tick read the pointer and before the limiter took it.
    limiter.beforeRegister = [&] { EXPECT_TRUE(sim().removeCP(id)); };
    tick();
    EXPECT_FALSE(sim().exists(id));
    // The removal inside the hook gives the first "unregister", then the interrupted tick
    // completes its "register". Without the last "unregister" the limiter would go on counting a
    // consumer that belongs to no charge point.
    EXPECT_EQ(limiter.takeCalls(), (std::vector<std::string>{"unregister", "register", "unregister"}));
    kesl::cp::general::GeneralStatus status;
    EXPECT_EQ(GeneralCPManager::instance().userGetStatus(id, status), zyl::ErrorE::NotFound);
}

// The simulator serves the manager's vendor interface only for calls that name a charge point.
// Those that carry just a token are answered with NotFound, and so is an id of another vendor.
TEST_F(SimulatorControlTest, VendorManagerActsByIdOnly) {
    InternalId const id = add(CurrentFlowE::ac);
    SimulatorVendorManager& vendor = SimulatorVendorManager::instance();
    EXPECT_TRUE(vendor.ownsCP(id));
    EXPECT_FALSE(vendor.ownsCP(InternalId(999999)));
    EXPECT_EQ(vendor.authorize(id, "tag", AuthorizedByE::ocpp), zyl::ErrorE::Ok);
    EXPECT_EQ(with(id, [](SimulatedCP const& cp) { return cp.authorizedBy; }), AuthorizedByE::ocpp);
    EXPECT_EQ(vendor.deauthorize(id), zyl::ErrorE::Ok);
    EXPECT_FALSE(with(id, [](SimulatedCP const& cp) { return cp.authorized; }));
    EXPECT_EQ(vendor.authorize(InternalId(999999), "tag", AuthorizedByE::ocpp), zyl::ErrorE::NotFound);
    EXPECT_EQ(vendor.deauthorize(InternalId(999999)), zyl::ErrorE::NotFound);
    EXPECT_EQ(vendor.deauthorize(zyl::String("tag")), zyl::ErrorE::NotFound);
    EXPECT_EQ(vendor.pauseCharging("tag"), zyl::ErrorE::NotFound);
    EXPECT_EQ(vendor.resumeCharging("tag"), zyl::ErrorE::NotFound);

    // A pending authorisation promoted by the plug-in reaches the simulator through the vendor.
    InternalId const other = add(CurrentFlowE::ac);
    GeneralCPManager& manager = GeneralCPManager::instance();
    // No vehicle is plugged in yet, so the authorisation is accepted and waits in the manager; the
    // simulated charge point learns of it only at the plug-in below.
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, zyl::Optional<InternalId>(other)),
              zyl::ErrorE::Ok);
    limiter.takeCalls();
    apply(other, SimActionKindE::ConnectVehicle);
    with(other, [](SimulatedCP const& cp) {
        EXPECT_TRUE(cp.authorized);
        EXPECT_EQ(text(cp.token), "card");
        EXPECT_EQ(cp.authorizedBy, AuthorizedByE::rfid);
        return 0;
    });
    // The plug-in and the authorisation arrive in one go, but the consumer may be registered only
    // once.
    EXPECT_EQ(limiter.takeCalls(), std::vector<std::string>{"register"});
}

// Switching the scenario writes the flag into the saved configuration. The entry has to stay
// complete, because at the next start it is all there is to create the charge point from.
TEST_F(SimulatorControlTest, SwitchingTheScenarioSavesTheFlagIntoACompleteEntry) {
    InternalId const id = add(CurrentFlowE::ac, "1-phase", true, "Garage");
    apply(id, SimActionKindE::DisableAuto);
    auto entryOf = [&] {
        for (json const& entry : cptest::savedChargingPoints()) {
            if (entry["internal_id"] == id.value()) {
                return entry;
            }
        }
        // A null value stands for "no such entry", and the check for an object below then stops
        // the test before any key is read.
        return json();
    };
    json entry = entryOf();
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["auto_scenario"], false);
    EXPECT_TRUE(SimulatorFactory::instance().canCreate(entry));
    EXPECT_EQ(entry["name"], "Garage");
    EXPECT_EQ(entry["current_flow"], "ac");
    EXPECT_EQ(entry["charging_mode"], "1-phase");

    apply(id, SimActionKindE::EnableAuto);
    entry = entryOf();
    EXPECT_EQ(entry["auto_scenario"], true);

    // The saved entry creates the same charge point again.
    ASSERT_TRUE(sim().removeCP(id));
    kesl::cp::CPCreationResult const again =
        SimulatorFactory::instance().create(context(entry, entry["internal_id"].get<uint32_t>()));
    ASSERT_EQ(again.error, zyl::ErrorE::Ok);
    json const list = sim().getAllCPsJSON();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Garage");
    EXPECT_EQ(list[0]["config"]["charging_mode"], "1-phase");
    EXPECT_EQ(list[0]["simulation"]["auto_scenario"], true);
}

// At start-up the manager creates the charge points from the saved entries and enters them itself.
// A later save of the scenario flag must then change that one key and leave the rest of the entry
// as it was written.
TEST_F(SimulatorControlTest, BootstrapCreatesUnderTheManagerLockAndKeepsTheEntry) {
    kesl::cp::CPFactoryRegistry::instance().registerFactory(&SimulatorFactory::instance());
    // The first entry has no model, which canCreate() asks for, and still has to become a charge
    // point. Its unknown key "custom" serves to show later that saving does not rebuild the entry.
    cptest::setChargingPoints(json::array({
        {{"internal_id", 6101},
         {"manufacturer", "simulator"},
         {"current_flow", "dc"},
         {"name", "Fast"},
         {"custom", 7}},
        {{"internal_id", 6102},
         {"manufacturer", "kesl_tech"},
         {"model", "Simulator"},
         {"name", "Slow"},
         {"auto_scenario", true}},
    }));
    GeneralCPManager& manager = GeneralCPManager::instance();
    {
        // Held around the whole call, as bootstrapFromConfig() is entered here with the manager's
        // mutex taken. The factory must therefore leave the registration to its caller, which is
        // what callerRegisters stands for.
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        EXPECT_EQ(manager.bootstrapFromConfig(), zyl::ErrorE::Ok);
        EXPECT_EQ(manager.cps.at(InternalId(6101)).consumer, sim().getConsumerPtr(InternalId(6101)));
    }
    // Creating from the configuration starts the ticker too; no separate start is needed.
    EXPECT_TRUE(Peer::running());
    EXPECT_EQ(sim().count(), 2u);
    EXPECT_EQ(with(InternalId(6101), [](SimulatedCP const& cp) { return cp.currentFlow; }), CurrentFlowE::dc);
    EXPECT_TRUE(with(InternalId(6102), [](SimulatedCP const& cp) { return cp.autoScenario; }));

    apply(InternalId(6101), SimActionKindE::EnableAuto);
    json const saved = cptest::savedChargingPoints();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["internal_id"], 6101);
    EXPECT_EQ(saved[0]["auto_scenario"], true);
    // The key that nobody knows and the manufacturer "simulator" are both still there; an entry
    // written anew would say "kesl_tech", as one added at run time does.
    EXPECT_EQ(saved[0]["custom"], 7);
    EXPECT_EQ(saved[0]["manufacturer"], "simulator");
}

// Changes made to the manager's configuration reach the simulator only through syncConfig(). It
// takes the mode, the outlet and the prices, but not the name, and an empty text does not replace
// a value that is set.
TEST_F(SimulatorControlTest, SyncConfigTakesModeOutletAndPrices) {
    InternalId const id = add(CurrentFlowE::ac, "3-phase");
    GeneralCPManager& manager = GeneralCPManager::instance();
    kesl::cp::general::DeveloperConfig config;
    ASSERT_EQ(manager.developerGetConfig(id, config), zyl::ErrorE::Ok);
    // Only the phase count is changed here, not the mode text; the simulator has to end up with
    // "1-phase" all the same.
    config.phase_count.set(1u);
    config.outlet_type.set(zyl::String("socket"));
    config.outlet_standard.set(zyl::String(""));
    config.price_per_kwh.set(0.5f);
    config.fee.set(2.0f);
    config.name.set(zyl::String("Elsewhere"));
    ASSERT_EQ(manager.developerSetConfig(id, config, nullptr), zyl::ErrorE::Ok);

    testlog::LogCapture log;
    sim().syncConfig(id);
    // An id the simulator does not hold is passed over; the call must simply return.
    sim().syncConfig(InternalId(999999));
    bool changed = false;
    for (testlog::Line const& line : log.lines()) {
        // The log line names the charge point with its old mode, "AC 3F", since it describes the
        // change from there, and it shows at most the first eight characters of the id. The tag
        // "[SIM]" stands in it twice.
        changed = changed || plain(line.text) == "[SIM] [SIM] AC 3F Bay (" +
                                                     std::to_string(id.value()).substr(0, 8) +
                                                     ") charging mode changed: 3-phase -> 1-phase";
    }
    EXPECT_TRUE(changed);
    with(id, [](SimulatedCP const& cp) {
        EXPECT_EQ(text(cp.chargingMode), "1-phase");
        EXPECT_EQ(text(cp.outletType), "socket");
        // The empty outlet standard in the configuration was skipped, so the earlier "type2" is
        // still there.
        EXPECT_EQ(text(cp.outletStandard), "type2");
        EXPECT_FLOAT_EQ(cp.pricePerKwh, 0.5f);
        EXPECT_FLOAT_EQ(cp.fee, 2.0f);
        EXPECT_EQ(text(cp.name), "Bay");
        return 0;
    });
}

// Fixes the exact keys that clients of the list receive, for one ac and one dc charge point. The
// ac one is plugged in and ticked twice but never authorised, so it has times and a power series
// without any power.
TEST_F(SimulatorControlTest, JsonListOfAcAndDc) {
    EXPECT_EQ(sim().getAllCPsJSON(), json::array());
    InternalId const ac = add(CurrentFlowE::ac, "1-phase");
    InternalId const dc = add(CurrentFlowE::dc, "");
    apply(ac, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(sim().applyAction(ac, injectWarning("hot")));
    tick();
    tick();

    json const list = sim().getAllCPsJSON();
    ASSERT_EQ(list.size(), 2u);
    // The list is ordered by id, so the lower id comes first, whichever of the two charge points
    // has it.
    json const& a = list[ac < dc ? 0 : 1];
    json const& d = list[ac < dc ? 1 : 0];

    // A JSON object is walked in the order of its sorted keys, so the expected lists have to be
    // sorted as well. That is why the two status lists are sorted after their own keys have been
    // added.
    auto keys = [](json const& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) {
            out.push_back(it.key());
        }
        return out;
    };
    EXPECT_EQ(keys(a), (std::vector<std::string>{"config", "current_flow", "internal_id", "name",
                                                 "simulation", "status"}));
    EXPECT_EQ(keys(a["simulation"]),
              (std::vector<std::string>{"authorized", "auto_scenario", "charging_active", "errors",
                                        "scenario_index", "scenario_phase", "target_power_w",
                                        "vehicle_connected", "warnings"}));
    // The nine keys of the ac charge point and the target state of charge, which only dc has.
    EXPECT_EQ(keys(d["simulation"]).size(), 10u);
    EXPECT_EQ(d["simulation"]["dc_target_soc"], 80);
    EXPECT_EQ(keys(a["config"]),
              (std::vector<std::string>{"charging_mode", "charging_power_limit", "current_flow", "enable",
                                        "fee", "link", "manufacturer", "model", "name", "outlet_standard",
                                        "outlet_type", "price_per_kwh", "priority"}));
    std::vector<std::string> const statusKeys = {"authorized",
                                                 "charging",
                                                 "charging_current",
                                                 "charging_power",
                                                 "charging_power_series",
                                                 "charging_state",
                                                 "charging_voltage",
                                                 "connection_state",
                                                 "errors",
                                                 "last_session_charging_time",
                                                 "last_session_connected_time",
                                                 "last_session_end",
                                                 "last_session_energy",
                                                 "last_session_start",
                                                 "overall_energy",
                                                 "vehicle_state",
                                                 "warnings"};
    // Both kinds share most status keys. An ac charge point adds its last current and voltage for
    // each of three phases, a dc one a single pair and the battery's state of charge.
    std::vector<std::string> acStatus = statusKeys;
    for (char const* key :
         {"last_charging_current_1f", "last_charging_current_2f", "last_charging_current_3f",
          "last_charging_voltage_1f", "last_charging_voltage_2f", "last_charging_voltage_3f"}) {
        acStatus.push_back(key);
    }
    std::sort(acStatus.begin(), acStatus.end());
    std::vector<std::string> dcStatus = statusKeys;
    for (char const* key : {"battery_soc", "last_charging_current", "last_charging_voltage"}) {
        dcStatus.push_back(key);
    }
    std::sort(dcStatus.begin(), dcStatus.end());
    EXPECT_EQ(keys(a["status"]), acStatus);
    EXPECT_EQ(keys(d["status"]), dcStatus);

    EXPECT_EQ(a["current_flow"], "ac");
    EXPECT_EQ(a["simulation"]["scenario_phase"], "idle");
    EXPECT_EQ(a["simulation"]["warnings"], json::array({"hot"}));
    EXPECT_EQ(a["status"]["warnings"], json::array({"hot"}));
    EXPECT_EQ(a["status"]["vehicle_state"], "connected");
    EXPECT_EQ(a["status"]["connection_state"], "online");
    EXPECT_EQ(a["status"]["charging_state"], "not_charging");
    // While the vehicle is plugged in, the end of the session moves along with the clock. After
    // two ticks of one second it equals the current time, and the connected time is 2.
    EXPECT_EQ(a["status"]["last_session_end"], g_nowMs.load());
    EXPECT_EQ(a["status"]["last_session_connected_time"], 2);
    // One point per tick, at 0 as nothing is being charged; the plug-in had emptied the series, so
    // there are no older points.
    EXPECT_EQ(a["status"]["charging_power_series"],
              json::array({{{"timestamp", g_nowMs.load() - 1000}, {"charging_power", 0}},
                           {{"timestamp", g_nowMs.load()}, {"charging_power", 0}}}));
    EXPECT_EQ(a["config"]["manufacturer"], "kesl_tech");
    EXPECT_EQ(a["config"]["model"], "simulator");
    EXPECT_EQ(a["config"]["link"], "");
    EXPECT_EQ(a["config"]["priority"], 0);
    EXPECT_EQ(a["config"]["enable"], true);
    EXPECT_EQ(a["config"]["charging_power_limit"], 22000);
    EXPECT_FLOAT_EQ(a["config"]["price_per_kwh"].get<float>(), 0.25f);
    EXPECT_EQ(d["current_flow"], "dc");
    EXPECT_EQ(d["status"]["vehicle_state"], "not_connected");
    // No vehicle was ever plugged in here, so the end stays 0 although the same two ticks have
    // passed.
    EXPECT_EQ(d["status"]["last_session_end"], 0);
    EXPECT_FLOAT_EQ(d["status"]["battery_soc"].get<float>(), 20.0f);
    EXPECT_EQ(d["config"]["charging_power_limit"], 50000);
    // The list shows the simulator's own empty mode for dc, not the "dc" that the saved
    // configuration contains.
    EXPECT_EQ(d["config"]["charging_mode"], "");
}

}  // namespace
