// The EVSE manager over the RS485 service's channels, with a simulated board on channel 1.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "drivers/board/rs485_manager.h"
#include "kesl/cp/manufacturer/didodoza/evse/kesl_evse_manager.h"
#include "kesl/kesl_rs485_service.h"
#include "support/didodoza_board.h"
#include "support/evse_fakes.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"
#include "zyl/singleton.h"

using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEOutletTypeE;
using kesl::cp::CPEventE;
using kesl::cp::InternalId;
using testsupport::DidodozaBoard;
using testsupport::eventually;
using testsupport::FakeCPManager;
using testsupport::FakeDevice;
using testsupport::FakeLimiter;
using testsupport::LogLines;
using zyl::ErrorE;

namespace {

// Upper limit for the waits below. The boards are polled on the bus worker's thread, so results
// arrive some time after the call that causes them and cannot be checked at once.
constexpr long kWaitMs = 15000;

// The tests in this process share one service object. That is why both fixtures stop it in
// TearDown, and why a test that needs it stopped can check for that first.
kesl::RS485Service& service() { return zyl::Singleton<kesl::RS485Service>::instance(); }

// The smallest set of values these tests need: one phase with a 32 A limit. The internal id stays
// unset, so the manager generates one. Tests that add several boards pass a different evseId for
// each.
kesl::EVSEInternalSet boardSettings(uint32_t evseId = 1) {
    kesl::EVSEInternalSet set;
    set.evseId.set(evseId);
    set.chargingMode.set(EVSEChargingModeE::OnePhase);
    set.chargingCurrentMaxCustom.set(32u);
    return set;
}

// Joins a real manager and RS485 service to a simulated board over a pseudo-terminal. The
// manager's constructor gets only a path, so the fakes are not handed to it here. The tests read
// its effects back from cps, deviceModel, limiter and log.
class ManagerTest : public testing::Test {
protected:
    void SetUp() override {
        // The terminal pair has to be up before nearPath() is used as the serial port below, and
        // the board is started before the service so that it can answer the first request. A
        // failed ASSERT here skips the test body, but TearDown still runs.
        ASSERT_TRUE(pty.start());
        board.start();
        kesl::RS485ChannelConfig line;
        // Channel 1 is the one the manager picks as its default channel. It is never told the
        // number.
        line.channelId = 1;
        line.serialPort = pty.nearPath();
        line.baudRate = 115200;
        ASSERT_TRUE(service().initChannel(line));
        ASSERT_TRUE(service().start());
        // No file exists at this path, so each test begins with an empty board list.
        manager = std::make_unique<kesl::EVSEManager>("/nonexistent/config.json");
    }
    void TearDown() override {
        // Reverse of SetUp: the manager goes while the bus serving its boards still runs, then the
        // service stops before the board and the line under it disappear. Resetting an empty
        // pointer is harmless when SetUp failed early.
        manager.reset();
        service().stop();
        board.stop();
        pty.stop();
    }

    // Adds a board and returns the id it was given.
    InternalId add(const kesl::EVSEInternalSet& set) {
        // Taken before the call so that the check below proves exactly one save for this board,
        // even when the test has added others.
        const size_t saves = cps.saves().size();
        EXPECT_EQ(manager->addEvse(set, false), ErrorE::Ok);
        EXPECT_EQ(cps.saves().size(), saves + 1);
        // addEvse returns only an error code, so the id is read from the newest save. Boards are
        // saved in list order, which makes the last entry the one just added. Without any save the
        // result is an empty id.
        return cps.saves().empty() ? InternalId() : cps.saves().back().back().first;
    }
    // Counts the events since the fixture was built, not since the call. To wait for a repeat,
    // pass the total expected: 2 for the second event of a kind.
    bool waitForEvent(CPEventE kind, size_t count = 1) {
        return eventually([&] { return cps.count(kind) >= count; }, kWaitMs);
    }

    LogLines log;
    FakeCPManager cps;
    FakeDevice deviceModel;
    // 7360 W is 230 V times 32 A, so on one phase the limiter leaves the whole 32 A of
    // boardSettings() available.
    FakeLimiter limiter{1, 230.0f, 7360.0f};
    testsupport::PtyPair pty;
    DidodozaBoard board{pty, 1};
    // Declared after the fakes and the line, so it is also destroyed before them.
    std::unique_ptr<kesl::EVSEManager> manager;
};

}  // namespace

TEST_F(ManagerTest, AddedBoardIsPolledOnChannelOne) {
    kesl::EVSEInternalSet set = boardSettings();
    set.pulsesPerKwh.set(500u);
    const InternalId id = add(set);
    ASSERT_NE(id.value(), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::info, "[EVSE] RS485 bus auto-initialized from RS485Service (default channel)"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "[EVSE] EVSE added with internal_id: " + std::string(id.toString().c_str())));
    EXPECT_EQ(manager->count(), 1u);
    EXPECT_NE(manager->getConsumer(id), nullptr);
    // One above the only id in the list is certain to be unknown. Unknown ids and indexes past the
    // end both give a null pointer.
    EXPECT_EQ(manager->getConsumer(InternalId(id.value() + 1)), nullptr);
    EXPECT_EQ(manager->getConsumerByIndex(0), manager->getConsumer(id));
    EXPECT_EQ(manager->getConsumerByIndex(1), nullptr);

    // Identified, configured, then polled; the board's pulses come from its paired meter.
    ASSERT_TRUE(waitForEvent(CPEventE::ConnectionStateChanged));
    // The first event of all is the connection change, and it already carries the id that add()
    // returned.
    EXPECT_EQ(cps.events().front().internalId, id);
    // Lower bounds only, because the worker keeps polling while the test reads the counters.
    EXPECT_GE(board.requestCount(0x44CC), 15u);
    EXPECT_GE(board.requestCount(0x33BB), 2u);
    // Only the low four bits matter here, so the upper half of the byte is masked off.
    EXPECT_EQ(board.lastRequest(0x33BB)[8] & 0x0F, 1);
}

// A restart of the channel drops the boards from the bus; the manager puts them back and they
// are polled again.
TEST_F(ManagerTest, BoardsGoBackOnTheRestartedChannel) {
    add(boardSettings());
    ASSERT_TRUE(waitForEvent(CPEventE::ConnectionStateChanged));
    // Starts from the channel's current settings so that the baud rate is the only difference.
    zyl::driver::board::RS485ChannelConfig line = zyl::driver::board::RS485Manager::instance().getChannelConfig(1).value();
    line.baudRate = 57600;
    ASSERT_EQ(zyl::driver::board::RS485Manager::instance().restartChannel(line),
              zyl::driver::board::RS485Manager::RestartE::Restarted);
    // Counted after the restart, when the bus no longer has the board. The three further requests
    // awaited below can therefore only come from reattachBoards().
    const size_t polled = board.requestCount(0x44CC);
    manager->reattachBoards();
    EXPECT_TRUE(eventually([&] { return board.requestCount(0x44CC) >= polled + 3; }, kWaitMs));
}

TEST_F(ManagerTest, VendorConfigurationOfEachBoard) {
    // One board's settings with the JSON keys that depend on them. The keys with the same rule in
    // each case are filled in by the loop.
    struct Case {
        EVSEChargingModeE mode;
        EVSEChargingModeE modeDefault;
        uint32_t defaultCurrent;
        uint32_t maxCurrent;
        zyl::Optional<uint32_t> zone;
        EVSEOutletTypeE outlet;
        nlohmann::json expected;  // the keys that vary
    };
    // Power is phases times 230 V times current: 3 x 230 x 16 = 11040 W for the first default, 1 x
    // 230 x 32 = 7360 W for the second maximum. Mode Off counts as three phases, so 6 A gives 4140
    // W. An unset LED zone is saved as null, whereas zone 0 stays 0.
    const Case cases[] = {
        {EVSEChargingModeE::ThreePhase, EVSEChargingModeE::ThreePhase, 16, 32, zyl::Optional<uint32_t>(2u),
         EVSEOutletTypeE::Socket,
         {{"phase_count", 3}, {"charging_power_default", 11040}, {"charging_power_max", 22080},
          {"charging_mode", "3-phase"}, {"charging_mode_default", "3-phase"}, {"led_zone_index", 2},
          {"outlet_type", "socket"}}},
        {EVSEChargingModeE::OnePhase, EVSEChargingModeE::Off, 16, 32, zyl::Optional<uint32_t>(),
         EVSEOutletTypeE::CableT2,
         {{"phase_count", 1}, {"charging_power_default", 3680}, {"charging_power_max", 7360},
          {"charging_mode", "1-phase"}, {"charging_mode_default", "off"}, {"led_zone_index", nullptr},
          {"outlet_type", "cable_t2"}}},
        {EVSEChargingModeE::Off, EVSEChargingModeE::Unknown, 6, 10, zyl::Optional<uint32_t>(0u),
         EVSEOutletTypeE::NotSet,
         {{"phase_count", 3}, {"charging_power_default", 4140}, {"charging_power_max", 6900},
          {"charging_mode", "off"}, {"charging_mode_default", "unknown"}, {"led_zone_index", 0},
          {"outlet_type", "unknown"}}},
    };
    // The boards stay in the manager from case to case, so this number is also the expected length
    // of the saved list.
    uint32_t evseId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        kesl::EVSEInternalSet set = boardSettings(evseId);
        // SetUp configures channel 1 only. The board is accepted all the same, and the number is
        // saved as given.
        set.rs485ChannelId.set(3u);
        set.chargingMode.set(c.mode);
        set.chargingModeDefault.set(c.modeDefault);
        set.chargingCurrentDefault.set(c.defaultCurrent);
        set.chargingCurrentMaxCustom.set(c.maxCurrent);
        set.ledZoneIndex.set(c.zone);
        set.outletType.set(c.outlet);
        set.priority.set(evseId + 10);
        // Too large for 32 bits, so this also shows that the timestamp is saved at full width. The
        // session end is left unset and is expected as 0.
        set.lastSessionStart.set(uint64_t{1700000000000});
        const InternalId id = add(set);
        nlohmann::json expected = c.expected;
        expected["manufacturer"] = "didodoza";
        expected["current_flow"] = "ac";
        expected["id"] = evseId;
        expected["rs485_channel_id"] = 3;
        expected["priority"] = evseId + 10;
        // The manager generates this id, so the expected object can only be completed after the
        // board was added.
        expected["internal_id"] = id.value();
        expected["last_session_start"] = 1700000000000;
        expected["last_session_end"] = 0;
        const auto saved = cps.saves().back();
        ASSERT_EQ(saved.size(), evseId);  // every board, in list order
        // Compares the whole object, so an extra or missing key fails as well as a wrong value.
        EXPECT_EQ(saved.back().second, expected);
        ++evseId;
    }
}

TEST_F(ManagerTest, AtMostEightBoards) {
    // With true as the second argument addEvse does not save, hence the empty save list on the
    // next line.
    for (uint32_t i = 1; i <= 8; ++i) ASSERT_EQ(manager->addEvse(boardSettings(i), true), ErrorE::Ok);
    EXPECT_TRUE(cps.saves().empty());
    EXPECT_EQ(manager->maxCount(), 8u);
    EXPECT_EQ(manager->addEvse(boardSettings(9), true), ErrorE::MaximumItemCountReached);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[EVSE] Cannot add EVSE - maximum count reached (8)"));
    EXPECT_EQ(manager->count(), 8u);
}

TEST_F(ManagerTest, GivenIdIsKeptAndSaveFailureIsReturned) {
    kesl::EVSEInternalSet set = boardSettings();
    // An id supplied by the caller is used in place of a generated one, and the board is found
    // under it afterwards.
    const InternalId given = InternalId::generate();
    set.internalId.set(given);
    cps.setSaveResult(ErrorE::WriteError);
    // The error concerns the save alone: the board is already in the list and stays there.
    EXPECT_EQ(manager->addEvse(set, false), ErrorE::WriteError);
    EXPECT_EQ(manager->count(), 1u);
    EXPECT_NE(manager->getConsumer(given), nullptr);
}

TEST_F(ManagerTest, ChargingBoardStaysIdleBoardGoes) {
    const InternalId id = add(boardSettings());
    ASSERT_TRUE(waitForEvent(CPEventE::ConnectionStateChanged));
    // Refused because no vehicle is connected yet. The same call succeeds once the board reports
    // one.
    EXPECT_EQ(manager->tryAuthorize(id, "card", EVSEAuthorizedByE::RFID), ErrorE::DeviceNotReadyForOperation);
    // The argument is the board's vehicle state: 1 is connected, 2 wants to charge, 0 is no
    // vehicle.
    board.setVehicle(1);
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleConnected));
    EXPECT_EQ(manager->tryAuthorize(id, "card", EVSEAuthorizedByE::RFID), ErrorE::Ok);
    board.setVehicle(2);
    ASSERT_TRUE(waitForEvent(CPEventE::ChargingStarted));

    // The refusal comes before anything is changed: the board stays listed and no tombstone is
    // written.
    EXPECT_EQ(manager->removeEvse(id), ErrorE::DeviceNotReadyForOperation);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "[EVSE] Cannot remove EVSE " + std::string(id.toString().c_str()) + " - currently charging"));
    EXPECT_EQ(manager->count(), 1u);
    EXPECT_TRUE(deviceModel.tombstones().empty());

    board.setVehicle(0);
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleDisconnected));
    const size_t saves = cps.saves().size();
    EXPECT_EQ(manager->removeEvse(id), ErrorE::Ok);
    EXPECT_EQ(manager->count(), 0u);
    ASSERT_EQ(deviceModel.tombstones().size(), 1u);
    EXPECT_EQ(deviceModel.tombstones()[0].first, "evse");
    EXPECT_EQ(deviceModel.tombstones()[0].second, id);
    EXPECT_EQ(cps.unregistered(), std::vector<InternalId>{id});
    ASSERT_EQ(cps.saves().size(), saves + 1);
    // The save made by the removal no longer holds the board, so the list is updated before it is
    // written.
    EXPECT_TRUE(cps.saves().back().empty());
    EXPECT_TRUE(log.contains(spdlog::level::info, "[EVSE] EVSE " + std::string(id.toString().c_str()) + " removed"));
    EXPECT_FALSE(log.contains("EVSE detach timed out"));
    EXPECT_EQ(limiter.registeredCount(), 0u);

    // Removing the same id twice is not a success the second time, because the board is gone from
    // the list.
    EXPECT_EQ(manager->removeEvse(id), ErrorE::NotFound);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[EVSE] EVSE with internal_id not found: "));
}

// The worker is held inside an event callback that calls the manager, while removeEvse waits for
// that worker to let go of the board. If the removal kept the manager locked during the wait,
// count() would block and the detach would time out.
TEST_F(ManagerTest, RemovalWhileTheBusWorkerNeedsTheManager) {
    std::atomic<bool> inHook{false};
    std::atomic<bool> hookDone{false};
    cps.onEvent([&](const kesl::cp::CPEventData&) {
        // Only the first event is delayed. Later ones return at once, so they cannot slow the
        // removal further.
        if (inHook.exchange(true)) return;
        // Give the removal time to start waiting for the detach, then use the manager.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)manager->count();
        hookDone = true;
    });
    const InternalId id = add(boardSettings());
    ASSERT_TRUE(eventually([&] { return inHook.load(); }, kWaitMs));
    EXPECT_EQ(manager->removeEvse(id), ErrorE::Ok);
    // True only if the removal waited for the callback to finish before it returned.
    EXPECT_TRUE(hookDone.load());
    EXPECT_FALSE(log.contains("EVSE detach timed out"));
    // The callback refers to local variables of this test, so it is taken out before they go.
    cps.onEvent(nullptr);
}

TEST_F(ManagerTest, RequestsByToken) {
    const InternalId id = add(boardSettings());
    // XOR with a non-zero constant always changes the value, so this cannot be the id of the only
    // board.
    EXPECT_EQ(manager->tryAuthorize(InternalId(id.value() ^ 0x5A5A), "t", EVSEAuthorizedByE::RFID), ErrorE::NotFound);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[EVSE] EVSE not found by internal_id"));
    EXPECT_EQ(manager->deauthorize(InternalId(id.value() ^ 0x5A5A), ""), ErrorE::NotFound);
    // A request by token that matches no board answers "not ready", unlike an unknown id, which
    // answers NotFound.
    EXPECT_EQ(manager->pauseCharging("nobody"), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(manager->resumeCharging("nobody"), ErrorE::DeviceNotReadyForOperation);
    // The explicit zyl::String selects the overload that looks a board up by its token.
    EXPECT_EQ(manager->deauthorize(zyl::String("nobody")), ErrorE::DeviceNotReadyForOperation);

    board.setVehicle(1);
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleConnected));
    ASSERT_EQ(manager->tryAuthorize(id, "held", EVSEAuthorizedByE::Remote), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::debug, "[EVSE] EVSE found by internal_id, ready to charge"));
    // The wrong token leaves the authorisation in place, which is why the next call still has
    // something to end.
    EXPECT_EQ(manager->deauthorize(id, "other"), ErrorE::ValueDoesNotMatch);
    // An empty token ends the authorisation whatever token holds it.
    EXPECT_EQ(manager->deauthorize(id, ""), ErrorE::Ok);
    EXPECT_EQ(manager->deauthorize(id, ""), ErrorE::OperationNotInProgress);
    ASSERT_EQ(manager->tryAuthorize(id, "again", EVSEAuthorizedByE::Remote), ErrorE::Ok);
    EXPECT_EQ(manager->deauthorize(zyl::String("again")), ErrorE::Ok);
}

namespace {

// The RS485 service without channel 1: only the development channel.
class DummyChannelTest : public testing::Test {
protected:
    void TearDown() override {
        manager.reset();
        service().stop();
    }

    LogLines log;
    FakeCPManager cps;
    // Built before the service is started. The bus is looked up when a board is added, not in the
    // constructor.
    std::unique_ptr<kesl::EVSEManager> manager = std::make_unique<kesl::EVSEManager>("/nonexistent/config.json");
};

}  // namespace

TEST_F(DummyChannelTest, NoServiceThenDevelopmentChannel) {
    ASSERT_FALSE(service().running());
    // Without a bus the board is refused and not kept, so the count stays 0.
    EXPECT_EQ(manager->addEvse(boardSettings(), true), ErrorE::NotInitialized);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[EVSE] RS485 service not available - no channels (default or dummy)"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[EVSE] Cannot add EVSE - RS485 bus not available"));
    EXPECT_EQ(manager->count(), 0u);

    ASSERT_TRUE(service().start());
    ASSERT_FALSE(service().available());
    // The same manager looks for the bus again, so the earlier failure does not stick.
    EXPECT_EQ(manager->addEvse(boardSettings(), true), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "[EVSE] RS485 bus auto-initialized from RS485Service (dummy channel - development mode)"));
    // Its exchanges on the line-less bus fail.
    ASSERT_TRUE(eventually([&] { return log.contains("[EVSE] getString push failed for request 0"); }, kWaitMs));
}
