// The current limit manager: strategy switching, limits, meter reports, the status line and
// the event thread. Each test has its own manager on a settable clock.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/energymeter/energymeter_events.h"
#include "support/log_lines.h"

namespace em = zyl::driver::energymeter;
using kesl::CurrentConsumerBase;
using kesl::CurrentLimitManager;
using kesl::EnergymeterGet;
using kesl::device::ChargingStrategyE;
using testsupport::eventually;
using testsupport::LogLines;

namespace {

// Shared by the managers of all these tests and never set back, so a test may rely only on the
// differences it makes with advance().
std::atomic<long> g_nowMs{5000000};
zyl::time::Millis testClock() { return zyl::time::Millis(g_nowMs.load()); }
void advance(long ms) { g_nowMs += ms; }

// The status block is one log entry with line breaks inside it. The break and indent are part of
// this text, so count() finds whole blocks.
const char* const kStatusLine = "\n    User strategy: ";

// Splits a signed current the way a measurement holds it: the size goes into current, the
// direction into the power factor. phase(-5, 230) gives 5 A with a factor of -1, and 0 A gives a
// factor of 0.
em::LineMeasurement phase(float signedAmps, float volts) {
    em::LineMeasurement line;
    line.current = signedAmps < 0 ? -signedAmps : signedAmps;
    line.voltage = volts;
    line.powerFactor = signedAmps > 0 ? 1.0f : (signedAmps < 0 ? -1.0f : 0.0f);
    return line;
}

// Puts the same current on all three lines but lets each have its own voltage. The pause flag
// travels in the same report, so one call can describe an offline meter and what to do about it.
EnergymeterGet report(float amps, float v1 = 230.0f, float v2 = 230.0f, float v3 = 230.0f, bool online = true,
                      bool pause = false) {
    EnergymeterGet g;
    em::Measurement m;
    m.lines[0] = phase(amps, v1);
    m.lines[1] = phase(amps, v2);
    m.lines[2] = phase(amps, v3);
    g.status.measurement.set(m);
    g.status.connectionState.set(online ? em::ConnectionStateE::Online : em::ConnectionStateE::Offline);
    g.config.pause_charging_on_connection_loss.set(pause);
    return g;
}

class ManagerTest : public ::testing::Test {
protected:
    CurrentLimitManager manager{&testClock};
    CurrentConsumerBase first;
    CurrentConsumerBase second;

    // Gives the current limits set here one common value, so that a test can lower a single one
    // and see its effect. The OCPP limit stays at its default of 100000 A. With 32 A and 3 phases
    // at 230 V there are 32 x 690 = 22080 W to share.
    void configure(float amperes, size_t phases) {
        manager.setChrgCBIMax(amperes);
        manager.setMainCBIMax(amperes);
        manager.setPhaseCount(phases);
        manager.setUserILimit(amperes);
        manager.setExternILimit(amperes);
    }
    void addConsumers(float watts) {
        first.setPriority(1);
        first.setRequestedPower(watts);
        second.setPriority(2);
        second.setRequestedPower(watts);
        manager.registerConsumer(first);
        manager.registerConsumer(second);
    }
};

}  // namespace

TEST_F(ManagerTest, UnconfiguredBoostGrantsNothingThenTheLimitsApply) {
    addConsumers(22080.0f);
    CurrentLimitManager::Snapshot s = manager.snapshot();
    EXPECT_EQ(s.activeStrategy, ChargingStrategyE::boost);
    EXPECT_EQ(manager.activeStrategy(), ChargingStrategyE::boost);
    EXPECT_EQ(s.consumerCount, 2u);
    // This limit is far too high to cap anything, so the zero power below comes from the limits
    // that configure() has yet to set.
    EXPECT_FLOAT_EQ(s.limits.m_ocppILimit, 100000.0f);
    EXPECT_FLOAT_EQ(s.limits.m_nominalVoltage, 230.0f);
    EXPECT_EQ(s.limits.m_phaseCount, 1u);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 0.0f);
    EXPECT_FLOAT_EQ(second.getAvailablePower(), 0.0f);

    configure(32.0f, 3);
    EXPECT_FLOAT_EQ(manager.snapshot().availableI, 32.0f);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 11040.0f);
    EXPECT_FLOAT_EQ(second.getAvailablePower(), 11040.0f);

    // 10 A cannot give two consumers 6 A each, so it is not split: the one with priority 1 gets
    // all 10 x 690 = 6900 W and the other nothing.
    manager.setOcppILimit(10.0f);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 6900.0f);
    EXPECT_FLOAT_EQ(second.getAvailablePower(), 0.0f);
    LogLines log;
    manager.clearOcppILimit();
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 11040.0f);
    EXPECT_EQ(log.count(kStatusLine), 0u) << "clearing the OCPP cap prints no status block";

    manager.setExternPowerLimit(8280.0f);  // 8280 W / (3 x 230 V) = 12 A
    EXPECT_FLOAT_EQ(manager.snapshot().limits.m_externILimit, 12.0f);
    // 12 A is just enough for 6 A each, which is 4140 W, so both are served here, unlike with 10 A
    // above.
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 6.0f * 690.0f);
    EXPECT_FLOAT_EQ(second.getAvailablePower(), 6.0f * 690.0f);
    EXPECT_EQ(log.count(kStatusLine), 1u);
}

// The count turns amperes into watts and the extern power limit into amperes, so a zero is
// replaced and not stored.
TEST_F(ManagerTest, PhaseCountZeroBecomesOne) {
    LogLines log;
    manager.setPhaseCount(0);
    EXPECT_TRUE(
        log.contains(spdlog::level::warn,
                     "[CurrentLimiter] setPhaseCount(0) refused; using 1 to avoid zero available power"));
    EXPECT_EQ(manager.phaseCount(), 1u);
    manager.setPhaseCount(3);
    EXPECT_EQ(manager.phaseCount(), 3u);
}

// The strategy the user chose and the one that runs are kept apart. Boost runs while the meter is
// missing and eco stays stored, so the meter's arrival and loss switch between the two without
// another setStrategy(). Eco then starts from 0 A, although Boost had 32 A just before.
TEST_F(ManagerTest, EcoWithoutMeterRunsBoostUntilTheMeterAppears) {
    configure(32.0f, 3);
    LogLines log;
    manager.setStrategy(ChargingStrategyE::eco);
    EXPECT_TRUE(
        log.contains(spdlog::level::warn,
                     "[CurrentLimiter] No energy meter configured; forcing Boost strategy instead of eco"));
    CurrentLimitManager::Snapshot s = manager.snapshot();
    EXPECT_EQ(s.userStrategy, ChargingStrategyE::eco);
    EXPECT_EQ(s.activeStrategy, ChargingStrategyE::boost);
    EXPECT_FLOAT_EQ(s.availableI, 32.0f);

    manager.handleEnergymeterENetMonitorEvent(true);
    EXPECT_TRUE(log.contains(spdlog::level::info, "[CurrentLimiter] Mode set to: eco"));
    EXPECT_EQ(manager.activeStrategy(), ChargingStrategyE::eco);
    EXPECT_FLOAT_EQ(manager.snapshot().availableI, 0.0f);

    manager.handleEnergymeterENetMonitorEvent(false);
    EXPECT_TRUE(log.contains(
        spdlog::level::warn,
        "[CurrentLimiter] Energy meter unavailable; running Boost strategy (saved preference: eco)"));
    EXPECT_EQ(manager.activeStrategy(), ChargingStrategyE::boost);
    EXPECT_EQ(manager.snapshot().userStrategy, ChargingStrategyE::eco);
    EXPECT_FLOAT_EQ(manager.snapshot().availableI, 32.0f);
}

TEST_F(ManagerTest, SameStrategyTwiceKeepsItsState) {
    configure(32.0f, 3);
    addConsumers(22080.0f);
    manager.handleEnergymeterENetMonitorEvent(true);
    manager.setStrategy(ChargingStrategyE::normal);
    // Normal needs time as well as a report: the first one, 30 s after the switch, brings 6 A, or
    // 6 x 690 = 4140 W for the first consumer.
    advance(30000);
    manager.handleEnergymeterStatusUpdateEvent(report(0));
    ASSERT_FLOAT_EQ(manager.snapshot().availableI, 6.0f);

    LogLines log;
    // Restarting the strategy would throw away the 6 A it has built up, so a repeated choice must
    // leave the current and the shares alone.
    manager.setStrategy(ChargingStrategyE::normal);
    EXPECT_TRUE(log.contains(spdlog::level::debug, "[CurrentLimiter] Strategy already set to: normal"));
    EXPECT_FLOAT_EQ(manager.snapshot().availableI, 6.0f);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 6.0f * 690.0f);

    manager.setStrategy(ChargingStrategyE::eco);  // a real switch starts from nothing
    EXPECT_FLOAT_EQ(manager.snapshot().availableI, 0.0f);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 0.0f);
}

TEST_F(ManagerTest, LoweredLimitStopsNormalAtOnce) {
    configure(32.0f, 3);
    addConsumers(22080.0f);
    manager.handleEnergymeterENetMonitorEvent(true);
    manager.setStrategy(ChargingStrategyE::normal);
    // The first report gives 6 A and the six after it lead to 12 A, one ampere each on average.
    // That is the least that serves both consumers.
    for (int i = 0; i < 7; ++i) {
        advance(30000);
        manager.handleEnergymeterStatusUpdateEvent(report(0));
    }
    ASSERT_FLOAT_EQ(manager.snapshot().availableI, 12.0f);
    ASSERT_FLOAT_EQ(first.getAvailablePower(), 6.0f * 690.0f);

    // Neither a report nor a clock step comes before the checks, so the setter itself has to stop
    // the charging.
    manager.setOcppILimit(0.0f);
    EXPECT_FLOAT_EQ(manager.snapshot().availableI, 0.0f);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 0.0f);
    EXPECT_FLOAT_EQ(second.getAvailablePower(), 0.0f);
    manager.handleEnergymeterStatusUpdateEvent(report(28.5f));  // 0.5 A headroom: no step
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 0.0f);
}

TEST_F(ManagerTest, UnknownStrategyKeepsTheResetStrategy) {
    configure(32.0f, 1);
    // With a meter present, the Boost seen below cannot be the fallback for a missing one.
    manager.handleEnergymeterENetMonitorEvent(true);
    LogLines log;
    manager.setStrategy(static_cast<ChargingStrategyE>(7));
    EXPECT_TRUE(log.contains(spdlog::level::err, "[CurrentLimiter] Unknown strategy: 7"));
    EXPECT_EQ(manager.activeStrategy(), ChargingStrategyE::boost);
    EXPECT_FLOAT_EQ(manager.snapshot().availableI, 32.0f);  // Boost recomputes on the update
}

// Voltages between 100 V and 400 V are averaged over the phases in use, and 230 V stays if none
// qualifies. For example 228, 0 and 236 V give (228 + 236) / 2 = 232 V, and a count of five still
// reads three lines: (221 + 230 + 248) / 3 = 233 V.
TEST_F(ManagerTest, MeterVoltageBecomesNominalWhenPlausible) {
    struct Case {
        const char* name;
        size_t phases;
        float v1, v2, v3;
        float expected;
    };
    const Case cases[] = {
        {"0 V", 3, 0, 0, 0, 230.0f},
        {"450 V", 3, 450, 450, 450, 230.0f},
        {"bounds are exclusive", 3, 100, 400, 100, 230.0f},
        {"average of plausible phases", 3, 228, 0, 236, 232.0f},
        {"one phase reads L1 only", 1, 240, 220, 220, 240.0f},
        {"more than three phases stop at L3", 5, 221, 230, 248, 233.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case, so that an expected 230 V is the starting value and not a
        // voltage kept from the case before.
        CurrentLimitManager m(&testClock);
        m.setPhaseCount(c.phases);
        m.handleEnergymeterStatusUpdateEvent(report(0, c.v1, c.v2, c.v3));
        EXPECT_FLOAT_EQ(m.nominalVoltage(), c.expected);
    }
}

TEST_F(ManagerTest, BoostPausesOnAnOfflineMeterOnlyWhenAsked) {
    configure(32.0f, 3);
    addConsumers(22080.0f);
    LogLines log;
    manager.handleEnergymeterStatusUpdateEvent(report(0, 230, 230, 230, false, false));
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 11040.0f);

    // Only the pause flag differs from the report before, so it alone causes the stop.
    manager.handleEnergymeterStatusUpdateEvent(report(0, 230, 230, 230, false, true));
    EXPECT_TRUE(log.contains(
        spdlog::level::warn,
        "[CurrentLimiterBoost] Energy meter offline, pausing charging (pauseChargingOnConnectionLoss=true)"));
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 0.0f);
    EXPECT_FLOAT_EQ(second.getAvailablePower(), 0.0f);

    manager.handleEnergymeterStatusUpdateEvent(report(0));
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 11040.0f);
}

TEST_F(ManagerTest, RegistrationAndUnknownUnregistration) {
    configure(32.0f, 1);
    first.setRequestedPower(7360.0f);
    manager.registerConsumer(first);
    // A second entry would make the consumer share the 32 A with itself. With one entry it gets
    // the whole 32 x 230 = 7360 W.
    manager.registerConsumer(first);
    EXPECT_EQ(manager.snapshot().consumerCount, 1u);
    EXPECT_TRUE(manager.consumerRegistered(first));
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 7360.0f);

    // Set by hand, so that the zero afterwards shows that unregisterConsumer() clears the power
    // even of a consumer it does not know.
    second.setAvailablePower(500.0f);
    LogLines log;
    manager.unregisterConsumer(second);
    EXPECT_FLOAT_EQ(second.getAvailablePower(), 0.0f);
    EXPECT_EQ(manager.snapshot().consumerCount, 1u);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 7360.0f);
    EXPECT_EQ(log.count(kStatusLine), 0u);

    manager.unregisterConsumer(first);
    EXPECT_FALSE(manager.consumerRegistered(first));
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 0.0f);
}

TEST_F(ManagerTest, MeterReportsPrintAtMostOneStatusLinePerThreeSeconds) {
    LogLines log;
    manager.handleEnergymeterStatusUpdateEvent(report(0));
    advance(1000);
    manager.handleEnergymeterStatusUpdateEvent(report(0));
    advance(1000);
    manager.handleEnergymeterStatusUpdateEvent(report(0));
    EXPECT_EQ(log.count(kStatusLine), 1u);
    // The reports come at 0, 1, 2 and 3 s, and only the first and the last print, so a gap of
    // exactly 3000 ms is already enough.
    advance(1000);
    manager.handleEnergymeterStatusUpdateEvent(report(0));
    EXPECT_EQ(log.count(kStatusLine), 2u);
    const std::vector<std::string> lines = log.matching(kStatusLine);
    EXPECT_EQ(
        lines.front().rfind("[CurrentLimiter]\n    User strategy: boost\n    Current strategy: boost\n", 0),
        0u);
}

// The charging reports count under the strategy the station charges by: in group limiting's
// cooperation mode the user's (a change saved meanwhile included), Boost while no energy meter is
// there, as the limiter runs once the mode ends.
TEST_F(ManagerTest, ReportsCountUnderTheUsersStrategyInCooperation) {
    configure(32.0f, 1);
    manager.handleEnergymeterENetMonitorEvent(true);
    manager.setStrategy(ChargingStrategyE::eco);
    EXPECT_EQ(manager.reportedStrategy(), ChargingStrategyE::eco);
    manager.enterCooperation(10.0f);
    ASSERT_EQ(manager.activeStrategy(), kesl::COOPERATION_STRATEGY);
    EXPECT_EQ(manager.reportedStrategy(), ChargingStrategyE::eco);
    // During cooperation this choice is only saved, yet reportedStrategy() follows it at once.
    manager.setStrategy(ChargingStrategyE::normal);
    EXPECT_EQ(manager.reportedStrategy(), ChargingStrategyE::normal);
    manager.handleEnergymeterENetMonitorEvent(false);
    EXPECT_EQ(manager.reportedStrategy(), ChargingStrategyE::boost);
    // Losing the meter has not overwritten the saved choice, so normal comes back with it.
    manager.handleEnergymeterENetMonitorEvent(true);
    EXPECT_EQ(manager.reportedStrategy(), ChargingStrategyE::normal);
    manager.leaveCooperation();
    EXPECT_EQ(manager.activeStrategy(), ChargingStrategyE::normal);
    EXPECT_EQ(manager.reportedStrategy(), ChargingStrategyE::normal);
}

TEST_F(ManagerTest, CooperationUsesOnlyTheCooperationLimit) {
    configure(32.0f, 1);
    addConsumers(7360.0f);
    manager.handleEnergymeterENetMonitorEvent(true);
    manager.setStrategy(kesl::COOPERATION_STRATEGY);
    EXPECT_EQ(manager.activeStrategy(), kesl::COOPERATION_STRATEGY);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 0.0f);
    EXPECT_FLOAT_EQ(second.getAvailablePower(), 0.0f);

    manager.setCooperationLimit(20.0f);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 2300.0f);
    EXPECT_FLOAT_EQ(second.getAvailablePower(), 2300.0f);

    // With the mode on, setStrategy() changes only the saved strategy and the running one stays.
    manager.setCooperationMode(true);
    LogLines log;
    manager.setStrategy(ChargingStrategyE::normal);
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "[CurrentLimiter] Strategy change to normal saved (cooperation mode active)"));
    CurrentLimitManager::Snapshot s = manager.snapshot();
    EXPECT_EQ(s.savedStrategy, ChargingStrategyE::normal);
    EXPECT_EQ(s.activeStrategy, kesl::COOPERATION_STRATEGY);

    manager.handleEnergymeterStatusUpdateEvent(report(40));  // only voltage and status line
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 2300.0f);
}

TEST_F(ManagerTest, ConsumersReachTheInstalledManager) {
    // The free functions in kesl::limiter take no manager and reach this one through the slot, so
    // it has to be filled before the first registration.
    kesl::currentLimiterSlot().install(&manager);
    configure(16.0f, 1);
    kesl::limiter::registerConsumer(first);
    first.setRequestedPower(2300.0f);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 2300.0f);

    // Consumers changing their requests while meter reports and limits arrive.
    std::atomic<bool> stop{false};
    // The thread uses stop and first by reference and has to be joined before the test returns.
    // Keep ASSERT macros out of the stretch up to join(): their early return would destroy a
    // joinable thread, which ends the whole program.
    std::thread requester([&] {
        for (int i = 0; !stop.load(); ++i) {
            first.setRequestedPower(static_cast<float>(1000 + i % 3000));
            first.setPriority(static_cast<unsigned>(i % 4));
        }
    });
    for (int i = 0; i < 300; ++i) {
        manager.handleEnergymeterStatusUpdateEvent(report(0));
        // The limit runs from 10 to 15 A. The last pass, i = 299, sets 10 + 299 % 6 = 15 A, which
        // the check after the loop relies on.
        manager.setUserILimit(static_cast<float>(10 + i % 6));
    }
    stop.store(true);
    requester.join();
    // Asked again after join(), when the thread can no longer overwrite it. The request is above
    // the limit, so the share is 15 x 230 = 3450 W.
    first.setRequestedPower(7360.0f);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 15.0f * 230.0f);
    kesl::limiter::unregisterConsumer(first);
    EXPECT_FLOAT_EQ(first.getAvailablePower(), 0.0f);
}

TEST_F(ManagerTest, EventThreadHandlesQueuedMeterEvents) {
    zyl::event::EventSource source;
    manager.installEventReceiver(source.createReceiver());
    manager.setStrategy(ChargingStrategyE::normal);
    LogLines log;
    manager.startEventThread();
    EXPECT_TRUE(log.contains(spdlog::level::info, "[CurrentLimiter] Event processing thread started"));

    source.emit(zyl::makeUnique<kesl::EnergymeterENetEvent>(true));
    // The event is handled on another thread, so the result is polled for. Reaching normal proves
    // that it arrived, because Boost runs as long as there is no meter.
    ASSERT_TRUE(eventually([&] { return manager.activeStrategy() == ChargingStrategyE::normal; }, 5000));
    source.emit(zyl::makeUnique<kesl::EnergymeterStatusEvent>(report(0, 240, 240, 240)));
    EXPECT_TRUE(eventually([&] { return manager.nominalVoltage() == 240.0f; }, 5000));
    EXPECT_TRUE(manager.snapshot().energymeterPresent);

    manager.stopEventThread();
    source.emit(zyl::makeUnique<kesl::EnergymeterENetEvent>(false));
    manager.startEventThread();  // a restarted loop takes the event queued meanwhile
    EXPECT_TRUE(eventually([&] { return manager.activeStrategy() == ChargingStrategyE::boost; }, 5000));
    // The loop has to end before the local event source goes out of scope.
    manager.stopEventThread();
}
