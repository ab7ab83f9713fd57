// Charge-point manager: charge points built from "charging_points", sessions interrupted by
// a restart (real database file), and the final sessions at shutdown.

#include <gtest/gtest.h>

#include "log_capture.h"
#include "cp_manager_support.h"
#include "db_test_support.h"

using namespace cptest;
using nlohmann::json;

namespace {

// The process's factories, registered once like the vendors' single objects.
FakeFactory& didodoza() {
    // A function-local static is built on first use and lives until the process ends, so every
    // test shares this one object. What it records carries over from test to test unless SetUp()
    // clears it.
    static FakeFactory s_factory(kesl::cp::VendorE::Didodoza, "didodoza");
    return s_factory;
}
FakeFactory& simulator() {
    static FakeFactory s_factory(kesl::cp::VendorE::Simulator, "simulator");
    return s_factory;
}

// The device manager's start-up steps of the charge-point manager.
void startUp(GeneralCPManager& manager, FakeVendor& vendor, bool restore, long maxDowntimeSec) {
    // The registrar must be in the list before registerFactories() is called below.
    manager.factoryRegistrars.push_back([](kesl::cp::CPFactoryRegistry& registry) {
        registry.registerFactory(&didodoza());
        registry.registerFactory(&simulator());
    });
    {
        // The three calls in this block run with the manager's mutex held, as bootstrap() does
        // too. The scope ends before the vendor registration and the restoration, which are called
        // without the lock.
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        manager.registerFactories();
        manager.configLoad();
        manager.bootstrapFromConfig();
    }
    manager.registerVendorManager(&vendor);
    // Restoration comes last because it looks up each open row's charge point among those built
    // from the config. A row whose charge point is not there by now is finalised instead of
    // restored.
    manager.restoreInterruptedSessions(restore, maxDowntimeSec);
}

// gtest builds a new fixture object for each test, so the scratch directory and its database start
// fresh, while the two factories are process-wide and have to be reset by hand.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        configFile();
        // Several tests assert that exactly one context was recorded, or refuse a certain id.
        // Leftovers from an earlier test would break those counts or refuse a charge point by
        // surprise.
        didodoza().created.clear();
        didodoza().contexts.clear();
        didodoza().refuse.clear();
        simulator().created.clear();
        // A fatal failure in SetUp() makes gtest skip the test body, so no test runs without its
        // database. TearDown() is still called.
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        // Tests that go through bootstrap() never call startUp(), so the factories are registered
        // here as well. Tests using startUp() register the same two objects a second time.
        kesl::cp::CPFactoryRegistry::instance().registerFactory(&didodoza());
        kesl::cp::CPFactoryRegistry::instance().registerFactory(&simulator());
    }
    // TearDown() runs before the fixture's members are destroyed, so the database is closed while
    // m_dir still exists.
    void TearDown() override { dbtest::closeDatabase(); }

    // Runs only the config step, with no vendor manager and no session restoration, and hands back
    // the result of bootstrapFromConfig(). The section has to be stored first, since the manager
    // reads it from the config.
    zyl::ErrorE bootstrap(GeneralCPManager& manager, json const& section) {
        setChargingPoints(section);
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        return manager.bootstrapFromConfig();
    }

    // A power cut: the old process's database connection and factories are gone.
    void powerCut() {
        // Closing and reopening the same path keeps the rows and drops the connection. Nothing
        // here finalises a session: callers let the old manager go out of scope without
        // finalizeAllActiveSessions(), which leaves its rows at in_progress.
        dbtest::closeDatabase();
        didodoza().created.clear();
        // A failed ASSERT returns from this helper only; the calling test runs on.
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
    }

    // Joins meter reading and reason so one comparison checks both. The energy is a floating-point
    // column, so a reading of 1400 comes back as "1400.0|in_progress", with the decimal.
    std::string row(unsigned long id) {
        return dbtest::cell("SELECT stop_energy || '|' || stop_reason FROM charging_reports WHERE id = ?;",
                            {std::to_string(id)});
    }

    // The managers are locals of the test bodies, so these members outlive them.
    FakeLeds leds;
    FakeDevice device;
    testdir::ScratchDir m_dir;
};

// Six entries go in, but the summary adds up to five, 1 + 4, so one entry counts as neither
// success nor failure; the repeated id 32 has its own skip message. One success is enough for the
// result Ok.
TEST_F(StartupTest, BadEntriesAreCountedAndSkipped) {
    GeneralCPManager manager;
    testlog::LogCapture log;
    json const section = json::parse(R"([
        {"manufacturer":"didodoza","name":"no id"},
        {"internal_id":-5,"manufacturer":"didodoza"},
        {"internal_id":31,"manufacturer":"abb"},
        "text",
        {"internal_id":32,"manufacturer":"didodoza","name":"Garage","led_zone_index":1},
        {"internal_id":32,"manufacturer":"didodoza","name":"again"}
    ])");
    EXPECT_EQ(bootstrap(manager, section), zyl::ErrorE::Ok);
    EXPECT_TRUE(log.contains("[GeneralCPManager] CP bootstrap complete: 1 succeeded, 4 failed"));
    EXPECT_TRUE(log.contains("[GeneralCPManager] CP 32 already exists, skipping"));
    EXPECT_TRUE(log.contains("[GeneralCPManager] No factory found for CP 31 config"));
    ASSERT_EQ(manager.cps.size(), 1u);
    auto const& record = manager.cps.at(InternalId(32));
    // The name shows that the first entry with id 32 wins and the later one changes nothing.
    EXPECT_EQ(text(record.config.name.value()), "Garage");
    // The record keeps the whole JSON entry as it was configured, including keys such as
    // led_zone_index.
    EXPECT_EQ(record.vendorConfig, section[4]);
    EXPECT_EQ(text(record.status.charging_state.value()), "not_charging");
    EXPECT_EQ(record.status.internal_id.value(), InternalId(32));
    // The configured led_zone_index is 1 and the effect is looked up at 0: zones count from one in
    // the config and from zero at the LEDs.
    EXPECT_EQ(leds.lastPersistent(0), static_cast<int>(kesl::PersistentEffectE::Init));
    // Four entries name didodoza, yet one context was recorded: those with a missing, negative or
    // repeated id are dropped before the factory gets a context.
    ASSERT_EQ(didodoza().contexts.size(), 1u);
    EXPECT_TRUE(didodoza().contexts[0].callerRegisters);
}

TEST_F(StartupTest, CurrentFlowChannelAndResults) {
    struct Case {
        char const* section;
        zyl::ErrorE result;
        CurrentFlowE flow;
        uint32_t channel;
    };
    // The flow is compared without regard to case, so "Dc" is dc, while unknown text such as
    // "d.c." falls back to ac. Without rs485_channel_id the channel is 1. An empty array, an
    // object in place of the array and an entry without manufacturer all give NotFound; flow and
    // channel are not checked for these.
    Case const cases[] = {
        {R"([{"internal_id":41,"manufacturer":"didodoza","current_flow":"DC","rs485_channel_id":3}])",
         zyl::ErrorE::Ok, CurrentFlowE::dc, 3},
        {R"([{"internal_id":41,"manufacturer":"didodoza","current_flow":"Dc"}])", zyl::ErrorE::Ok,
         CurrentFlowE::dc, 1},
        {R"([{"internal_id":41,"manufacturer":"didodoza","current_flow":"d.c."}])", zyl::ErrorE::Ok,
         CurrentFlowE::ac, 1},
        {R"([])", zyl::ErrorE::NotFound, CurrentFlowE::ac, 0},
        {R"({"internal_id":41})", zyl::ErrorE::NotFound, CurrentFlowE::ac, 0},
        {R"([{"internal_id":41}])", zyl::ErrorE::NotFound, CurrentFlowE::ac, 0},
    };
    for (Case const& c : cases) {
        // Each pass must see only its own context, as the size is asserted to be 1. The manager is
        // new per pass too, because the cases reuse id 41 and a second one would be skipped as a
        // duplicate.
        didodoza().created.clear();
        didodoza().contexts.clear();
        GeneralCPManager manager;
        EXPECT_EQ(bootstrap(manager, json::parse(c.section)), c.result) << c.section;
        if (c.result == zyl::ErrorE::Ok) {
            ASSERT_EQ(didodoza().contexts.size(), 1u) << c.section;
            EXPECT_EQ(didodoza().contexts[0].rs485ChannelId, c.channel) << c.section;
            EXPECT_EQ(manager.cps.at(InternalId(41)).currentFlow, c.flow) << c.section;
        } else {
            EXPECT_TRUE(manager.cps.empty()) << c.section;
        }
    }
}

// The two failures differ in reach. The refusal of 52 is logged and the walk goes on to 53, whose
// numeric current_flow throws; that ends the walk, so 54 is never built.
TEST_F(StartupTest, ExceptionEndsTheWalkAndRefusalIsLogged) {
    GeneralCPManager manager;
    didodoza().refuse.insert(52);
    testlog::LogCapture log;
    json const section = json::parse(R"([
        {"internal_id":51,"manufacturer":"didodoza"},
        {"internal_id":52,"manufacturer":"didodoza"},
        {"internal_id":53,"manufacturer":"didodoza","current_flow":5},
        {"internal_id":54,"manufacturer":"didodoza"}
    ])");
    // The result is ParserError even though 51 had already been built, so an error does not mean
    // that the manager is empty.
    EXPECT_EQ(bootstrap(manager, section), zyl::ErrorE::ParserError);
    EXPECT_TRUE(log.contains("[GeneralCPManager] Failed to bootstrap CP 52: refused"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "[GeneralCPManager] Exception during CP bootstrap:"));
    // Charge points built before the exception stay; there is no rollback.
    EXPECT_EQ(manager.getIds(), std::vector<InternalId>{InternalId(51)});
}

// Zero is a request for a new id, unlike a missing or negative id, which fails the entry. The
// record must be stored under the id the factory chose, not under 0.
TEST_F(StartupTest, ZeroIdTakesTheFactorysFreshId) {
    GeneralCPManager manager;
    EXPECT_EQ(bootstrap(manager, json::parse(R"([{"internal_id":0,"manufacturer":"didodoza"}])")),
              zyl::ErrorE::Ok);
    ASSERT_EQ(manager.cps.size(), 1u);
    EXPECT_NE(manager.cps.begin()->first.value(), 0u);
}

// Two sessions are cut off so that one can be ended normally after the restart while the other
// stays open until shutdown. That shows the two rows do not affect each other.
TEST_F(StartupTest, SessionContinuesOnItsOwnRowAfterARestart) {
    setChargingPoints(json::parse(R"([{"internal_id":61,"manufacturer":"didodoza","name":"Garage"},
                                      {"internal_id":62,"manufacturer":"didodoza"}])"));
    unsigned long report = 0;
    unsigned long other = 0;
    zyl::Optional<InternalId> history;
    {
        GeneralCPManager before;
        FakeVendor vendor({61, 62});
        startUp(before, vendor, true, 0);
        for (uint32_t id : {61u, 62u}) {
            // The session is brought up in the order of a real one: car, authorisation, then
            // charging. The energies passed along are meter readings, so 1000 is the start value
            // and not energy delivered.
            before.handleCPEvent(event(CPEventE::VehicleConnected, InternalId(id)));
            ASSERT_EQ(before.authorizeSession("card", AuthorizedByE::rfid, InternalId(id)), zyl::ErrorE::Ok);
            before.handleCPEvent(chargingEvent(CPEventE::ChargingStarted, InternalId(id), 1000.0f));
        }
        before.handleCPEvent(chargingEvent(CPEventE::ChargingUpdate, InternalId(61), 1400.0f));
        before.handleCPEvent(chargingEvent(CPEventE::ChargingUpdate, InternalId(62), 1100.0f));
        // Ids are copied out now, because the manager that holds them is destroyed at the end of
        // this block.
        report = before.cps.at(InternalId(61)).reportId;
        history = before.cps.at(InternalId(61)).status.current_history_record_id.value();
        ASSERT_TRUE(history.hasValue());
        other = before.cps.at(InternalId(62)).reportId;
        kesl::cp::general::UserConfig user;
        // The current config is read first and written back with one field changed, so the other
        // settings keep their values.
        ASSERT_EQ(before.userGetConfig(InternalId(61), user), zyl::ErrorE::Ok);
        user.name.set(zyl::String("Carport"));
        ASSERT_EQ(before.userSetConfig(InternalId(61), user), zyl::ErrorE::Ok);
    }
    powerCut();
    // Checked before the second manager exists: the row must already hold the last update's
    // reading and still be open, or the restoration would have nothing to continue from.
    ASSERT_EQ(row(report), "1400.0|in_progress");

    GeneralCPManager after;
    FakeVendor vendor({61, 62});
    startUp(after, vendor, true, 3600);
    auto& record = after.cps.at(InternalId(61));
    // The stored section said "Garage", so this proves that the user's change outlives the manager
    // that made it.
    EXPECT_EQ(text(record.config.name.value()), "Carport");
    ASSERT_TRUE(record.sessionActive);
    EXPECT_EQ(record.reportId, report);
    EXPECT_TRUE(record.status.charging.value());
    EXPECT_TRUE(record.status.authorized.value());
    EXPECT_EQ(record.authorizedBy, AuthorizedByE::rfid);
    // The session flags are restored, but charging_state still has the value every new record gets
    // at bootstrap. Restoration alone does not set it to charging.
    EXPECT_EQ(text(record.status.charging_state.value()), "not_charging");
    // Last reading 1400 minus start reading 1000. The start reading can only have come from the
    // row, as this manager has not seen ChargingStarted.
    EXPECT_FLOAT_EQ(record.status.session_energy.value(), 400.0f);
    EXPECT_EQ(record.status.current_history_record_id.value(), history);
    EXPECT_TRUE(after.cps.at(InternalId(62)).sessionActive);

    after.handleCPEvent(chargingEvent(CPEventE::ChargingUpdate, InternalId(61), 1600.0f));
    EXPECT_EQ(row(report), "1600.0|in_progress");
    after.handleCPEvent(
        chargingEvent(CPEventE::ChargingStopped, InternalId(61), 1700.0f, StopReasonE::local));
    EXPECT_EQ(row(report), "1700.0|local");
    // 1700 - 1000 = 700, counted from the start before the restart and not from the reading at
    // which the session was restored.
    EXPECT_FLOAT_EQ(record.status.last_session_energy.value(), 700.0f);
    // On a stop the history id moves from current to previous, and it is the same id that was
    // given before the restart.
    EXPECT_FALSE(record.status.current_history_record_id.value().hasValue());
    EXPECT_EQ(record.status.previous_history_record_id.value(), history);
    EXPECT_EQ(row(other), "1100.0|in_progress");

    // Only sessions still active are closed: 62 ends with soft_reset at its last reading of 1100,
    // while the row of 61, already stopped, keeps its reason local.
    after.finalizeAllActiveSessions();
    EXPECT_EQ(row(other), "1100.0|soft_reset");
    EXPECT_EQ(row(report), "1700.0|local");
    EXPECT_FALSE(after.cps.at(InternalId(62)).sessionActive);
}

TEST_F(StartupTest, InterruptedRowsThatCannotBeRestoredAreFinalised) {
    setChargingPoints(json::parse(R"([{"internal_id":71,"manufacturer":"didodoza"},
                                      {"internal_id":72,"manufacturer":"didodoza"},
                                      {"internal_id":73,"manufacturer":"didodoza"},
                                      {"internal_id":74,"manufacturer":"didodoza"}])"));
    kesl::KESLDatabase& db = kesl::KESLDatabase::instance();
    // Writes an open row directly, without a manager, so that it can carry any charge-point text.
    // EXPECT is used because ASSERT needs a void function; a failed write is reported and returns
    // id 0 if the call left it unset.
    auto write = [&db](char const* cp) {
        unsigned long id = 0;
        EXPECT_EQ(db.writeChargingStart("uid", "tok", 10.0f, cp, AuthorizedByE::ocpp, 1, {}, id),
                  zyl::ErrorE::Ok);
        return id;
    };
    unsigned long const tooOld = write("71");
    unsigned long const recent = write("72");
    // The text starts with digits but must be refused as a whole; reading it as charge point 12
    // would be wrong.
    unsigned long const unparsable = write("12a");
    unsigned long const unknown = write("999");
    // Two open rows for one charge point: only the one written last can become its session, and
    // the other is finalised.
    unsigned long const older = write("73");
    unsigned long const newer = write("73");
    unsigned long const longRunning = write("74");
    // Timestamps are in milliseconds, hence the factor 1000 on the seconds below.
    long const now = zyl::time::getUTCTimestamp().value();
    // Start and last record: the downtime is the time since the last record
    auto times = [](unsigned long row, long start, long lastRecord) {
        // While a row is open, its stop_timestamp holds the time of the last record, so moving it
        // back simulates downtime.
        dbtest::exec("UPDATE charging_reports SET start_timestamp = ?, stop_timestamp = ? WHERE id = ?;",
                     {std::to_string(start), std::to_string(lastRecord), std::to_string(row)});
    };
    // With a limit of 3600 s, 3700 s since the last record is too long and 3500 s is not. The
    // long-running row began 9000 s ago but was last written 20 s ago, so it is restored: the
    // start time plays no part.
    times(tooOld, now - 3800 * 1000L, now - 3700 * 1000L);
    times(recent, now - 3500 * 1000L, now - 3500 * 1000L);
    times(longRunning, now - 9000 * 1000L, now - 20 * 1000L);
    powerCut();

    GeneralCPManager manager;
    FakeVendor vendor({71, 72, 73, 74});
    testlog::LogCapture log;
    startUp(manager, vendor, true, 3600);
    struct Case {
        unsigned long row;
        char const* reason;
    };
    // Rows given up while restoration is enabled end with "reboot", whatever the cause: too old,
    // unparsable, unknown or superseded. Restored rows stay open.
    Case const cases[] = {{tooOld, "reboot"},  {recent, "in_progress"}, {unparsable, "reboot"},
                          {unknown, "reboot"}, {older, "reboot"},       {newer, "in_progress"},
                          {longRunning, "in_progress"}};
    for (Case const& c : cases) {
        EXPECT_EQ(
            dbtest::cell("SELECT stop_reason FROM charging_reports WHERE id = ?;", {std::to_string(c.row)}),
            c.reason)
            << c.row;
    }
    EXPECT_FALSE(manager.cps.at(InternalId(71)).sessionActive);
    // The restored session takes over the id of the old row, so later updates go to that row and
    // not to a new one.
    EXPECT_EQ(manager.cps.at(InternalId(72)).reportId, recent);
    EXPECT_EQ(manager.cps.at(InternalId(73)).reportId, newer);
    EXPECT_EQ(manager.cps.at(InternalId(73)).authorizedBy, AuthorizedByE::ocpp);
    EXPECT_EQ(manager.cps.at(InternalId(74)).reportId, longRunning);
    EXPECT_TRUE(log.contains("Could not parse CP internal ID '12a' for session restoration, finalizing"));
    EXPECT_TRUE(log.contains("CP 999 not found for session restoration, finalizing"));
    // The downtime grows while the test runs, so only its limit is exact
    EXPECT_TRUE(log.contains("(record " + std::to_string(tooOld) + ", CP 71) - downtime 37"));
    EXPECT_TRUE(log.contains("s exceeds max 3600s"));
    // The log is matched by the first digits only. "downtime 2" accepts 20 to 29 s and "downtime
    // 37" above accepts 3700 to 3799 s, which is the time the test may take to get here.
    EXPECT_TRUE(log.contains("Restored charging session on CP 74 (record " + std::to_string(longRunning) +
                             ", downtime 2"));
}

// What a charge point tells in its status push.
kesl::cp::general::GeneralStatus pushed(kesl::cp::common::ConnectionStateE connection, VehicleStateE vehicle) {
    // Only these two fields are set; the others stay as constructed.
    kesl::cp::general::GeneralStatus status;
    status.connection_state.set(connection);
    status.vehicle_state.set(vehicle);
    return status;
}

// Keeps the stop events it receives.
class StopListener : public kesl::cp::CPEventListener {
public:
    void onCPEvent(CPEventData const& event) override {
        // Both kinds of stop are kept, so a test can tell which one was sent and that there was no
        // second one. The event arrives by reference and is copied, as it is read after the call.
        if (event.event == CPEventE::ChargingEnded || event.event == CPEventE::ChargingStopped) stops.push_back(event);
    }
    std::vector<CPEventData> stops;
};

// A restored session waits for its charge point's word on the car: with the car there it goes on,
// without it it ends at its last record (time and meter) with reason power_loss.
TEST_F(StartupTest, ARestoredSessionEndsAtItsLastRecordOnceItsChargePointTellsTheCarIsGone) {
    using kesl::cp::common::ConnectionStateE;
    struct Step {
        ConnectionStateE connection;
        VehicleStateE vehicle;
    };
    struct Case {
        char const* name;
        std::vector<Step> pushes;
        bool ends;
    };
    // Only an online charge point that reports not_connected ends the session. The same vehicle
    // state while offline does not count, and neither does unknown while online; after either of
    // them the session goes on waiting.
    Case const cases[] = {
        {"gone", {{ConnectionStateE::online, VehicleStateE::not_connected}}, true},
        {"unheardThenGone",
         {{ConnectionStateE::offline, VehicleStateE::not_connected},
          {ConnectionStateE::online, VehicleStateE::unknown},
          {ConnectionStateE::online, VehicleStateE::not_connected}},
         true},
        // Confirmed once: a later status without the car is no end of the session
        {"present",
         {{ConnectionStateE::online, VehicleStateE::connected},
          {ConnectionStateE::online, VehicleStateE::not_connected}},
         false},
        {"neverHeard", {{ConnectionStateE::offline, VehicleStateE::unknown}}, false},
    };
    setChargingPoints(json::parse(R"([{"internal_id":91,"manufacturer":"didodoza"}])"));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        didodoza().created.clear();
        unsigned long report = 0;
        {
            GeneralCPManager before;
            FakeVendor vendor({91});
            startUp(before, vendor, true, 0);
            before.handleCPEvent(event(CPEventE::VehicleConnected, InternalId(91)));
            ASSERT_EQ(before.authorizeSession("card", AuthorizedByE::rfid, InternalId(91)), zyl::ErrorE::Ok);
            before.handleCPEvent(chargingEvent(CPEventE::ChargingStarted, InternalId(91), 1000.0f));
            before.handleCPEvent(chargingEvent(CPEventE::ChargingUpdate, InternalId(91), 1250.0f));
            report = before.cps.at(InternalId(91)).reportId;
        }
        powerCut();
        // The last record is moved 30 s back so that it differs clearly from the present. A
        // session closed at the current time would then fail the comparison of the stop time.
        long const lastRecord = zyl::time::getUTCTimestamp().value() - 30 * 1000L;
        dbtest::exec("UPDATE charging_reports SET start_timestamp = ?, stop_timestamp = ? WHERE id = ?;",
                     {std::to_string(lastRecord - 60 * 1000L), std::to_string(lastRecord), std::to_string(report)});

        GeneralCPManager after;
        FakeVendor vendor({91});
        StopListener listener;
        // Added before startUp(), so a stop sent during the restoration itself would be caught
        // too.
        after.addEventListener(&listener);
        // A limit of 0 means no limit here: the record is 30 s old and the session is still
        // restored.
        startUp(after, vendor, true, 0);
        ASSERT_TRUE(after.cps.at(InternalId(91)).sessionActive);
        for (Step const& step : c.pushes) after.updateCPStatus(InternalId(91), pushed(step.connection, step.vehicle));

        auto const& record = after.cps.at(InternalId(91));
        std::string const stopped =
            dbtest::cell("SELECT stop_timestamp || '|' || stop_energy || '|' || stop_reason FROM charging_reports "
                         "WHERE id = ?;",
                         {std::to_string(report)});
        if (c.ends) {
            // Time and meter are those of the last record before the cut, not of the moment the
            // charge point reported.
            EXPECT_EQ(stopped, std::to_string(lastRecord) + "|1250.0|power_loss");
            EXPECT_FALSE(record.sessionActive);
            EXPECT_FALSE(record.status.authorized.value());
            EXPECT_FALSE(record.status.charging.value());
            EXPECT_EQ(record.reportId, 0u);
            // 1250 - 1000 = 250, the energy up to the last record.
            EXPECT_FLOAT_EQ(record.status.last_session_energy.value(), 250.0f);
            EXPECT_EQ(record.status.last_session_end.value(), lastRecord);
            ASSERT_EQ(listener.stops.size(), 1u);
            EXPECT_EQ(listener.stops[0].event, CPEventE::ChargingEnded);
            EXPECT_EQ(listener.stops[0].session.stopReason, StopReasonE::power_loss);
            EXPECT_EQ(listener.stops[0].session.stopTime, lastRecord);
            // Ending the session this way only does the bookkeeping; no command goes to the
            // vendor.
            EXPECT_TRUE(vendor.takeCalls().empty());
        } else {
            // The reason is the text after the last '|'. Time and energy are left out of the
            // comparison for sessions that go on.
            EXPECT_EQ(stopped.substr(stopped.rfind('|') + 1), "in_progress");
            EXPECT_TRUE(record.sessionActive);
            EXPECT_TRUE(record.status.authorized.value());
            EXPECT_EQ(record.reportId, report);
            EXPECT_TRUE(listener.stops.empty());
        }
        // The listener is declared after the manager and so destroyed before it; it must be
        // removed first or the manager would keep a dangling pointer.
        after.removeEventListener(&listener);
        // All cases share one database. A row left open here would be picked up for charge point
        // 91 by the next case's first startUp(), which also restores.
        after.finalizeAllActiveSessions();
    }
}

// Without restoration a row left open by a run that never shut down ended with the power, at
// its last record.
TEST_F(StartupTest, RestorationDisabledFinalisesEveryRowWithPowerLossAtItsLastRecord) {
    setChargingPoints(json::parse(R"([{"internal_id":81,"manufacturer":"didodoza"}])"));
    unsigned long row = 0;
    // The row gets a start and no updates, as from a run that was cut off.
    ASSERT_EQ(kesl::KESLDatabase::instance().writeChargingStart("uid", "tok", 5.0f, "81", AuthorizedByE::rfid,
                                                                1, {}, row),
              zyl::ErrorE::Ok);
    long const now = zyl::time::getUTCTimestamp().value();
    // Start and last record are set 90 s and 40 s back, so the stop time checked below can be
    // neither the start nor the present.
    long const lastRecord = now - 40 * 1000L;
    dbtest::exec("UPDATE charging_reports SET start_timestamp = ?, stop_timestamp = ? WHERE id = ?;",
                 {std::to_string(now - 90 * 1000L), std::to_string(lastRecord), std::to_string(row)});
    powerCut();
    GeneralCPManager manager;
    FakeVendor vendor({81});
    startUp(manager, vendor, false, 0);
    EXPECT_FALSE(manager.cps.at(InternalId(81)).sessionActive);
    // The reason is power_loss here, where rows given up with restoration enabled get reboot.
    EXPECT_EQ(dbtest::cell("SELECT stop_reason FROM charging_reports WHERE id = ?;", {std::to_string(row)}),
              "power_loss");
    EXPECT_EQ(dbtest::cell("SELECT stop_timestamp FROM charging_reports WHERE id = ?;", {std::to_string(row)}),
              std::to_string(lastRecord));
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM charging_reports WHERE stop_reason = 'in_progress';"), "0");
}

}  // namespace
