// The poll cycle of a Didodoza board served by the RS485 bus worker, against a simulated
// board: sessions, automatic authorisation, faults, silence, and the charge-point events.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "drivers/board/rs485.h"
#include "kesl/incident/incident_reporter.h"
#include "support/didodoza_board.h"
#include "support/evse_fakes.h"
#include "support/evse_test_device.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"

using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;
using kesl::cp::CPEventE;
using testsupport::Bytes;
using testsupport::DidodozaBoard;
using testsupport::eventually;
using testsupport::FakeCPManager;
using testsupport::FakeDevice;
using testsupport::FakeLimiter;
using testsupport::LogLines;
using testsupport::TestEvseDevice;
using zyl::ErrorE;

namespace {

// Upper limit for most waits. The test for a silent board needs longer and passes its own.
constexpr long kWaitMs = 15000;
// A fixed id, so that events and contacts can be matched to this device.
const kesl::cp::InternalId kCp(4242);

// Board bytes of the vehicle state.
constexpr uint8_t kNoVehicle = 0;
constexpr uint8_t kConnected = 1;
constexpr uint8_t kWantsToCharge = 2;
constexpr uint8_t kVehicleError = 4;

// Runs one device directly on the bus, without the EVSE manager; the member called manager is the
// fake that records charge-point events. A test prepares the fakes and the board, calls attach()
// and then changes the board. The worker notices on a later poll, so checks that depend on a
// change follow a wait.
class PollTest : public testing::Test {
protected:
    void SetUp() override {
        // The pair must be up first, because the bus opens its near end.
        ASSERT_TRUE(pty.start());
        zyl::driver::board::UARTConfig line;
        line.baudRate = 115200;
        ASSERT_TRUE(bus->start(pty.nearPath(), line));
        board.start();
    }
    void TearDown() override {
        // Ends the polling first, while the bus, the fakes and the incident reporter it may use
        // still exist.
        device.reset();
        bus->stop();
        board.stop();
        pty.stop();
        // The slot is global but the reporter belongs to the fixture. Left set, it would point to
        // a destroyed object in the next test.
        kesl::incident::instanceSlot() = nullptr;
    }

    // Polling starts here, so whatever the first poll must already see, such as auto authorisation
    // or a board layout, has to be set before this call.
    void attach(EVSEChargingModeE mode = EVSEChargingModeE::OnePhase) {
        kesl::EVSEInternalConfig config;
        config.evseId.set(1u);
        config.internalId.set(kCp);
        config.chargingMode.set(mode);
        config.chargingCurrentMaxCustom.set(32u);
        device = std::make_unique<TestEvseDevice>(*bus, zyl::time::Millis(50), config);
        // The bus gets a plain pointer and the fixture keeps ownership, so the device must be
        // destroyed before the members it uses.
        bus->attachSlave(device.get());
    }
    bool waitForEvent(CPEventE kind, size_t count = 1) {
        return eventually([&] { return manager.count(kind) >= count; }, kWaitMs);
    }
    // Waits until the board has answered `n` more main-control requests.
    bool waitForPolls(size_t n) {
        // The target is relative to the present count. Asking for 3 means that a poll already
        // under way when the board was changed cannot satisfy the wait alone.
        const size_t target = mainControls() + n;
        return eventually([&] { return mainControls() >= target; }, kWaitMs);
    }
    // Each protocol layout has its own main-control code: 0x55DD for V2, 0x54DD for V3 and 0x53DD
    // for V4. The sum works for any of them, also while the device is still probing.
    size_t mainControls() const {
        return board.requestCount(0x54DD) + board.requestCount(0x53DD) + board.requestCount(0x55DD);
    }
    // The kinds other than charging updates, in order.
    std::vector<CPEventE> milestones() const {
        // Charging updates repeat for as long as a session runs, so their number depends on
        // timing. Leaving them out lets the tests compare the exact order of the rest.
        std::vector<CPEventE> out;
        for (CPEventE kind : manager.kinds()) {
            if (kind != CPEventE::ChargingUpdate) out.push_back(kind);
        }
        return out;
    }
    // The last event of this kind; kind 0 when there is none.
    kesl::cp::CPEventData last(CPEventE kind) const {
        // Works on a copy, so the worker can add events during the search without disturbing the
        // iterators.
        const std::vector<kesl::cp::CPEventData> events = manager.events();
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->event == kind) return *it;
        }
        return {};
    }

    LogLines log;
    // Outlives the device's poll thread: TearDown ends that first
    std::unique_ptr<kesl::incident::IncidentReporter> reporter;
    FakeCPManager manager;
    FakeDevice deviceModel;
    FakeLimiter limiter{1, 230.0f, 7360.0f};
    testsupport::PtyPair pty;
    std::shared_ptr<zyl::driver::board::RS485> bus = std::make_shared<zyl::driver::board::RS485>();
    DidodozaBoard board{pty, 1};
    // Declared last and so destroyed first, before the bus and the fakes.
    std::unique_ptr<TestEvseDevice> device;
};

}  // namespace

TEST_F(PollTest, CardSessionFromPlugInToUnplug) {
    attach();
    ASSERT_TRUE(waitForEvent(CPEventE::ConnectionStateChanged));
    const kesl::cp::CPEventData online = last(CPEventE::ConnectionStateChanged);
    EXPECT_EQ(online.connectionState, kesl::cp::common::ConnectionStateE::online);
    EXPECT_EQ(online.internalId, kCp);
    EXPECT_NE(online.timestamp, 0u);
    // Event 3 is the idle state without auto authorisation. The transition may come after the
    // connection event, hence a separate wait.
    ASSERT_TRUE(eventually([&] { return log.contains("[EVSE 1] Event transition: 0 -> 3"); }, kWaitMs));
    ASSERT_FALSE(manager.contacts().empty());
    EXPECT_EQ(manager.contacts().back().id, kCp);
    EXPECT_FLOAT_EQ(manager.contacts().back().energy.value(), 1000.0f);

    // A vehicle in the error state changes nothing.
    board.setVehicle(kVehicleError);
    ASSERT_TRUE(waitForPolls(3));
    EXPECT_EQ(device->lastEvent(), 3u);
    EXPECT_EQ(milestones(), (std::vector<CPEventE>{CPEventE::ConnectionStateChanged}));

    board.setVehicle(kConnected);
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleConnected));
    EXPECT_TRUE(log.contains("[EVSE 1] Event transition: 3 -> 16"));
    // Nobody is authorised yet, so the session has no id. It gets the charge point's id once
    // charging starts.
    EXPECT_EQ(last(CPEventE::VehicleConnected).session.internalId, kesl::cp::InternalId());

    // Must follow the VehicleConnected event, and the vehicle asks for current only afterwards, so
    // charging starts under this card.
    ASSERT_EQ(device->authorize("card-1", EVSEAuthorizedByE::RFID), ErrorE::Ok);
    board.setVehicle(kWantsToCharge);
    ASSERT_TRUE(waitForEvent(CPEventE::ChargingStarted));
    const kesl::cp::CPEventData started = last(CPEventE::ChargingStarted);
    EXPECT_STREQ(started.session.token.c_str(), "card-1");
    // The card's value travels in the token, while the separate UID field stays empty even for
    // RFID.
    EXPECT_TRUE(started.session.rfidUid.empty());
    EXPECT_EQ(started.session.authorizedBy, kesl::cp::common::AuthorizedByE::rfid);
    EXPECT_EQ(started.session.internalId, kCp);
    EXPECT_NE(started.session.startTime, 0);
    EXPECT_GT(started.session.energyStart, 1000.0f);
    EXPECT_EQ(limiter.registeredCount(), 1u);
    EXPECT_EQ(board.lastRequest(0x54DD)[8], 2);   // charge 1-phase
    EXPECT_EQ(board.lastRequest(0x54DD)[9], 32);  // 7360 W at 230 V

    ASSERT_TRUE(waitForEvent(CPEventE::ChargingUpdate, 3));
    const kesl::cp::CPEventData update = last(CPEventE::ChargingUpdate);
    // 230 V times 32 A on one phase gives 7360 W, the whole grant of the limiter.
    EXPECT_FLOAT_EQ(update.session.activePower, 230.0f * 32.0f);
    EXPECT_FLOAT_EQ(update.session.voltage[0], 230.0f);
    EXPECT_FLOAT_EQ(update.session.current[0], 32.0f);
    EXPECT_EQ(update.session.energy, update.session.overallEnergy);
    EXPECT_FLOAT_EQ(update.session.temperature[0], 25.0f);
    EXPECT_GT(device->measurement().sessionEnergy, 0u);

    // The vehicle pauses while current is offered, then takes current again.
    board.setVehicle(kConnected);
    ASSERT_TRUE(waitForEvent(CPEventE::ChargingPaused));
    EXPECT_EQ(last(CPEventE::ChargingPaused).session.energy, last(CPEventE::ChargingPaused).session.overallEnergy);
    board.setVehicle(kWantsToCharge);
    ASSERT_TRUE(waitForEvent(CPEventE::ChargingResumed));

    board.setVehicle(kNoVehicle);
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleDisconnected));
    // Read without a wait of its own, because the stop is reported before the disconnection. The
    // list below confirms that order.
    const kesl::cp::CPEventData stopped = last(CPEventE::ChargingStopped);
    EXPECT_GE(stopped.session.stopTime, started.session.startTime);
    EXPECT_EQ(stopped.session.duration, stopped.session.stopTime - started.session.startTime);
    // An exact list, so it also proves that no milestone was reported twice.
    EXPECT_EQ(milestones(), (std::vector<CPEventE>{CPEventE::ConnectionStateChanged, CPEventE::VehicleConnected,
                                                   CPEventE::ChargingStarted, CPEventE::ChargingPaused,
                                                   CPEventE::ChargingResumed, CPEventE::ChargingStopped,
                                                   CPEventE::VehicleDisconnected}));
    const kesl::EVSEGet after = device->evseGet();
    // Unplugging clears the authorisation and its token and gives the limiter's share back, so the
    // next vehicle has to be authorised anew.
    EXPECT_FALSE(after.status.authorized.value());
    EXPECT_TRUE(after.status.token.value().empty());
    EXPECT_EQ(limiter.registeredCount(), 0u);
    EXPECT_NE(device->evseInternalGet().config.lastSessionEnd.value(), 0u);
}

TEST_F(PollTest, APausedSessionDoesNotPauseTheNextOne) {
    attach();
    board.setVehicle(kConnected);
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleConnected));
    ASSERT_EQ(device->authorize("first", EVSEAuthorizedByE::RFID), ErrorE::Ok);
    board.setVehicle(kWantsToCharge);
    ASSERT_TRUE(waitForEvent(CPEventE::ChargingStarted));
    // A pause requested on our side rather than by the vehicle, made with the token that holds the
    // session.
    ASSERT_EQ(device->pause("first"), ErrorE::Ok);
    ASSERT_TRUE(eventually([&] { return board.state().charging == 0; }, kWaitMs));
    EXPECT_EQ(board.lastRequest(0x54DD)[8], 1);  // charging not enabled, 0 A
    EXPECT_EQ(board.lastRequest(0x54DD)[9], 0);

    board.setVehicle(kNoVehicle);
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleDisconnected));
    board.setVehicle(kConnected);
    // The first session's event is still recorded, so the second plug-in is the one that brings
    // the count to 2. The same goes for ChargingStarted below.
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleConnected, 2));
    ASSERT_EQ(device->authorize("second", EVSEAuthorizedByE::RFID), ErrorE::Ok);
    board.setVehicle(kWantsToCharge);
    ASSERT_TRUE(waitForEvent(CPEventE::ChargingStarted, 2));
    EXPECT_STREQ(last(CPEventE::ChargingStarted).session.token.c_str(), "second");
    // Command 2 again instead of 1: the pause ended with the first session, although nobody called
    // resume.
    EXPECT_EQ(board.lastRequest(0x54DD)[8], 2);
}

TEST_F(PollTest, AutoAuthorisation) {
    // Set before attach() so that the very first transition already leads to the auto-authorising
    // idle state.
    deviceModel.setAutoAuthorize(true);
    attach();
    // With auto authorisation idle is event 2 and a connected vehicle event 15, where the card
    // session goes through 3 and 16.
    ASSERT_TRUE(eventually([&] { return log.contains("[EVSE 1] Event transition: 0 -> 2"); }, kWaitMs));
    board.setVehicle(kConnected);
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleConnected));
    EXPECT_TRUE(log.contains("[EVSE 1] Event transition: 2 -> 15"));
    // The authorisation may follow the plug-in event a little later, so it needs its own wait.
    ASSERT_TRUE(eventually([&] { return device->evseGet().status.authorized.value(); }, kWaitMs));
    EXPECT_EQ(device->evseGet().status.authorizedBy.value(), EVSEAuthorizedByE::Auto);

    board.setVehicle(kWantsToCharge);
    ASSERT_TRUE(waitForEvent(CPEventE::ChargingStarted));
    EXPECT_EQ(last(CPEventE::ChargingStarted).session.authorizedBy, kesl::cp::common::AuthorizedByE::auto_);
    // Nobody presented a token, so the device made one of 32 characters itself.
    EXPECT_EQ(last(CPEventE::ChargingStarted).session.token.length(), 32u);

    // Switching auto authorisation off stops the board; the session ends at unplugging.
    deviceModel.setAutoAuthorize(false);
    ASSERT_TRUE(eventually([&] { return log.contains("deauthorized (auto-authorize disabled)"); }, kWaitMs));
    ASSERT_TRUE(eventually([&] { return board.state().charging == 0; }, kWaitMs));
    // The board no longer charges, but the session is still open and no stop has been reported.
    EXPECT_EQ(manager.count(CPEventE::ChargingStopped), 0u);
    board.setVehicle(kNoVehicle);
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleDisconnected));
    EXPECT_EQ(manager.count(CPEventE::ChargingStopped), 1u);
}

TEST_F(PollTest, InsufficientCurrent) {
    attach();
    board.setVehicle(kConnected);
    ASSERT_TRUE(waitForEvent(CPEventE::VehicleConnected));
    ASSERT_EQ(device->authorize("card-2", EVSEAuthorizedByE::RFID), ErrorE::Ok);
    board.setVehicle(kWantsToCharge);
    ASSERT_TRUE(waitForEvent(CPEventE::ChargingStarted));

    // 1300 W / 230 V is about 5.65 A, which becomes 5 whole amperes. That is under the 6 A
    // minimum, so the board is told to stop instead of charging at 5 A.
    limiter.setGrant(1300.0f);  // 5 A: below the minimum
    ASSERT_TRUE(eventually([&] { return board.state().charging == 0; }, kWaitMs));
    // The vehicle falls back to connected because no current is offered. This gives
    // InsufficientCurrent, whereas the same change with current on offer gives ChargingPaused.
    board.setVehicle(kConnected);
    ASSERT_TRUE(waitForEvent(CPEventE::InsufficientCurrent));
    // Taken without a wait, so the test relies on the warning being reported no later than
    // InsufficientCurrent.
    const kesl::cp::CPEventData warning = last(CPEventE::Warning);
    // last() returns a default event when nothing matches, so the kind is checked before the other
    // fields are read.
    ASSERT_EQ(warning.event, CPEventE::Warning);
    EXPECT_EQ(warning.warning, kesl::cp::ac::WarningE::charging_current_below_minimum);
    EXPECT_EQ(warning.timestamp, 0u);
    EXPECT_TRUE(log.contains("[EVSE 1] Charging current below 6 A minimum"));
}

TEST_F(PollTest, FaultHeldPastTheDelay) {
    reporter = std::make_unique<kesl::incident::IncidentReporter>("", [] { return uint64_t{0}; });
    // Installed before attach(), because the poll thread looks in the slot when it reports a
    // fault.
    kesl::incident::instanceSlot() = reporter.get();
    attach();
    ASSERT_TRUE(waitForEvent(CPEventE::ConnectionStateChanged));

    board.setErrors(0x20);  // Overcurrent
    ASSERT_TRUE(waitForEvent(CPEventE::Error));
    const kesl::cp::CPEventData fault = last(CPEventE::Error);
    EXPECT_EQ(fault.error, kesl::cp::ac::ErrorE::overcurrent);
    EXPECT_TRUE(fault.message.empty());
    EXPECT_EQ(fault.timestamp, 0u);
    // The poll reports the incident just after it handed on the event
    ASSERT_TRUE(eventually([&] { return !reporter->snapshot().empty(); }, kWaitMs));
    ASSERT_EQ(reporter->snapshot().size(), 1u);
    // The key joins the type, the EVSE number and the fault name, so different faults of one board
    // have different keys.
    EXPECT_EQ(reporter->snapshot()[0].key, "evse_fault:1:Overcurrent");
    EXPECT_EQ(reporter->snapshot()[0].type, "evse_fault");
    EXPECT_EQ(reporter->snapshot()[0].message, "EVSE 1 fault: Overcurrent");

    // Offline for the poll that enters the fault, online again with the next reply.
    ASSERT_TRUE(waitForEvent(CPEventE::ConnectionStateChanged, 3));
    ASSERT_TRUE(waitForPolls(3));
    // The fault is still present after three more polls, yet it was reported only once.
    EXPECT_EQ(manager.count(CPEventE::Error), 1u);
    EXPECT_EQ(device->lastEvent(), 5u);

    board.setErrors(0);
    ASSERT_TRUE(waitForEvent(CPEventE::ErrorsCleared));
    // The cleared event can be seen before the device has moved on to idle event 3, so this is
    // awaited too.
    ASSERT_TRUE(eventually([&] { return device->lastEvent() == 3; }, kWaitMs));
    // The connection changes are online, offline and online again, and the offline one comes
    // before the error itself.
    EXPECT_EQ(milestones(), (std::vector<CPEventE>{CPEventE::ConnectionStateChanged, CPEventE::ConnectionStateChanged,
                                                   CPEventE::Error, CPEventE::ConnectionStateChanged,
                                                   CPEventE::ErrorsCleared}));
}

TEST_F(PollTest, FaultWithoutIncidentReporter) {
    // Makes sure that no earlier test left its reporter behind. The fault must reach the charge
    // point as an event even with nobody to take the incident.
    ASSERT_EQ(kesl::incident::instanceSlot(), nullptr);
    attach();
    board.setErrors(0x01);  // relay stuck closed
    ASSERT_TRUE(waitForEvent(CPEventE::Error));
    EXPECT_EQ(last(CPEventE::Error).error, kesl::cp::ac::ErrorE::relay_stuck_closed);
}

TEST_F(PollTest, BoardThatStopsAnswering) {
    attach();
    ASSERT_TRUE(waitForEvent(CPEventE::ConnectionStateChanged));
    board.setSilent(true);
    // Waits up to 30 s instead of kWaitMs, since several exchanges have to time out before the
    // error is raised: at least two failed status pulls are in the log by then.
    ASSERT_TRUE(eventually([&] { return manager.count(CPEventE::Error) == 1; }, 30000));
    const kesl::cp::CPEventData fault = last(CPEventE::Error);
    // No specific error kind fits a lost line, so the cause is only in the message. Its code 10 is
    // the one logged for the failed control packet.
    EXPECT_EQ(fault.error, kesl::cp::ac::ErrorE::unknown);
    EXPECT_STREQ(fault.message.c_str(), "RS485 communication error (code 10)");
    EXPECT_EQ(last(CPEventE::ConnectionStateChanged).connectionState, kesl::cp::common::ConnectionStateE::offline);
    EXPECT_GE(log.count("[EVSE] EVSE 1 status pull failed"), 2u);
    EXPECT_GE(log.count("EVSE main control packet failed 10"), 2u);

    board.setSilent(false);
    ASSERT_TRUE(waitForEvent(CPEventE::ErrorsCleared));
    // Third change in all: online at the start, offline when the replies stopped, online after
    // they return.
    ASSERT_TRUE(waitForEvent(CPEventE::ConnectionStateChanged, 3));
    EXPECT_EQ(last(CPEventE::ConnectionStateChanged).connectionState, kesl::cp::common::ConnectionStateE::online);
}

TEST_F(PollTest, NewSettingsAreSentBeforeTheNextStatus) {
    attach();
    ASSERT_TRUE(waitForEvent(CPEventE::ConnectionStateChanged));
    // Lets the initial configuration go out first, so that it cannot be counted as the new one.
    ASSERT_TRUE(waitForPolls(2));
    const size_t configs = board.requestCount(0x33BB);
    kesl::EVSEInternalSet set;
    set.evseId.set(1u);
    set.internalId.set(kCp);
    set.outletType.set(hardware::evse::EVSEOutletTypeE::Cable);
    ASSERT_EQ(device->evseInternalSet(set), ErrorE::Ok);
    // Exactly one more, and the same count after two further polls shows that the settings are
    // sent once and not with each cycle.
    ASSERT_TRUE(eventually([&] { return board.requestCount(0x33BB) == configs + 1; }, kWaitMs));
    ASSERT_TRUE(waitForPolls(2));
    EXPECT_EQ(board.requestCount(0x33BB), configs + 1);
    // Byte 9 carries the new outlet type, which shows that the request was built from the changed
    // settings.
    EXPECT_EQ(board.lastRequest(0x33BB)[9], 0x10);
}

TEST_F(PollTest, ProtocolProbing) {
    // What the simulated board speaks, and the main-control code the device must settle on. A null
    // line means that the log is not checked for that case.
    struct Case {
        DidodozaBoard::Layout layout;
        const char* firmware;
        uint16_t requests;  // after the lock
        const char* line;
    };
    const Case cases[] = {
        {DidodozaBoard::Layout::V2, "4.9.9", 0x55DD, nullptr},
        {DidodozaBoard::Layout::V3, "5.0.0", 0x54DD, "[EVSE] EVSE 1 locked to Didodoza protocol V3"},
        {DidodozaBoard::Layout::V4, "7.23.3", 0x53DD, "[EVSE] EVSE 1 locked to Didodoza protocol V4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        board.setLayout(c.layout);
        board.setVendorString(0, c.firmware);
        // Drops the lines of the previous case, so that an older lock message cannot satisfy the
        // check.
        log.clear();
        // Comes after the layout and firmware string are set, because probing begins with the
        // first poll.
        attach();
        ASSERT_TRUE(waitForPolls(2));
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(spdlog::level::info, c.line));
        }
        // Counted once the layout is settled. All of the next three polls must then use this one
        // code, otherwise the count falls short.
        const size_t before = board.requestCount(c.requests);
        ASSERT_TRUE(waitForPolls(3));
        EXPECT_GE(board.requestCount(c.requests), before + 3);
        // The device keeps the protocol it locked to, so each case needs a new one. It is removed
        // before the board changes its layout, and its events are dropped with it.
        device.reset();
        manager.clearEvents();
    }
}
