// The local current limiter's distribution and its charging strategies, driven on a settable
// clock.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "kesl/current_limiter/current_limiter_strategies.h"
#include "support/log_lines.h"

namespace em = zyl::driver::energymeter;
using kesl::CurrentConsumerBase;
using kesl::CurrentLimiterBoost;
using kesl::CurrentLimiterCooperation;
using kesl::CurrentLimiterEco;
using kesl::CurrentLimiterNormal;
using kesl::CurrentLimiterPrivateVars;
using kesl::CurrentLimiterSharedVars;
using kesl::EnergymeterGet;
using testsupport::LogLines;

namespace {

// Time moves only through advance() and is not set back between tests, so tests must rely on
// differences, not on absolute values. The strategies receive testClock as a function pointer,
// which is why the value lives at namespace scope.
std::atomic<long> g_nowMs{1000000};
zyl::time::Millis testClock() { return zyl::time::Millis(g_nowMs.load()); }
void advance(long ms) { g_nowMs += ms; }

struct Request {
    unsigned int priority;
    float watts;
};

// Consumers registered directly in the shared variables (no manager involved).
struct Consumers {
    // The shared variables hold raw pointers to these objects. Owning them through unique_ptr
    // keeps their addresses fixed while the vector grows, and they must stay alive for as long as
    // a strategy distributes current.
    std::vector<std::unique_ptr<CurrentConsumerBase>> items;

    Consumers(CurrentLimiterSharedVars& shared, const std::vector<Request>& requests) {
        for (const Request& r : requests) {
            items.push_back(std::make_unique<CurrentConsumerBase>());
            // Priority and request are set before the insertion, so the shared container does not
            // see a consumer with default values.
            items.back()->setPriority(r.priority);
            items.back()->setRequestedPower(r.watts);
            shared.m_consumers.insert(items.back().get());
        }
    }
    // The index follows the order of the request list, not the priority.
    float power(size_t i) const { return items[i]->getAvailablePower(); }
};

// One phase of a report: positive amperes import, negative export, 0 with no power at all.
em::LineMeasurement phase(float signedAmps, float volts = 230.0f) {
    em::LineMeasurement line;
    // The current is stored as a magnitude and its direction goes into the sign of the power
    // factor: -7 becomes 7 A with factor -1.
    line.current = signedAmps < 0 ? -signedAmps : signedAmps;
    line.voltage = volts;
    line.powerFactor = signedAmps > 0 ? 1.0f : (signedAmps < 0 ? -1.0f : 0.0f);
    return line;
}

// Phases left out carry no power and count as 0 A. For import one phase is enough, as in
// report(12). For export on three phases all must be given: report(-7) alone would read as 0 A,
// because the highest phase counts.
EnergymeterGet report(float l1, float l2 = 0.0f, float l3 = 0.0f, bool online = true, bool pause = false) {
    EnergymeterGet g;
    em::Measurement m;
    m.lines[0] = phase(l1);
    m.lines[1] = phase(l2);
    m.lines[2] = phase(l3);
    g.status.measurement.set(m);
    g.status.connectionState.set(online ? em::ConnectionStateE::Online : em::ConnectionStateE::Offline);
    g.config.pause_charging_on_connection_loss.set(pause);
    return g;
}

// Sets the limits to one value unless the main breaker gets its own: limits(32, 3, 25) means a 25
// A main breaker and 32 A elsewhere. The OCPP limit keeps its default.
CurrentLimiterPrivateVars limits(float all, uint64_t phases = 3, float mainCB = 0.0f) {
    CurrentLimiterPrivateVars v;
    v.m_mainCBIMax = mainCB > 0 ? mainCB : all;
    v.m_chrgCBIMax = all;
    v.m_userILimit = all;
    v.m_externILimit = all;
    v.m_phaseCount = phases;
    v.m_nominalVoltage = 230.0f;
    return v;
}

}  // namespace

// ---- distribution -------------------------------------------------------------------------

struct DistributionCase {
    const char* name;
    // Amperes per phase; one ampere is worth 230 W on one phase and 690 W on three.
    float availableI;
    uint64_t phases;
    std::vector<Request> consumers;
    // In the order of the consumers above, whatever their priorities.
    std::vector<float> expectedWatts;
};

TEST(CurrentDistribution, SharesInPriorityOrder) {
    const float i32x3 = 32.0f * 230.0f * 3.0f;  // 22080 W
    // A share must reach 6 A, so 10 A goes whole to the first of three consumers, while 18 A on
    // one phase gives three times 6 A, or 1380 W each. What a small request leaves goes on: 2300 W
    // on three phases takes 3.33 A of 32 A, leaving 28.67 A for the next. If less than 6 A is
    // left, the next gets nothing. A consumer without a request takes no share.
    const std::vector<DistributionCase> cases = {
        {"32 A, two consumers wanting 32 A", 32.0f, 3, {{1, i32x3}, {2, i32x3}}, {11040.0f, 11040.0f}},
        {"32 A, 2300 W then 32 A", 32.0f, 3, {{1, 2300.0f}, {2, i32x3}}, {2300.0f, 28.6666667f * 690.0f}},
        {"priority, not insertion order",
         32.0f,
         3,
         {{5, i32x3}, {1, 2300.0f}},
         {28.6666667f * 690.0f, 2300.0f}},
        {"10 A, three consumers", 10.0f, 3, {{1, i32x3}, {2, i32x3}, {3, i32x3}}, {6900.0f, 0.0f, 0.0f}},
        {"10 A, the first wants less", 10.0f, 1, {{1, 1150.0f}, {2, 7360.0f}}, {1150.0f, 0.0f}},
        {"5.9 A, nobody", 5.9f, 3, {{1, i32x3}, {2, i32x3}}, {0.0f, 0.0f}},
        {"exactly 6 A, one phase", 6.0f, 1, {{1, 7360.0f}}, {1380.0f}},
        {"18 A, three equal shares",
         18.0f,
         1,
         {{1, 7360.0f}, {2, 7360.0f}, {3, 7360.0f}},
         {1380.0f, 1380.0f, 1380.0f}},
        {"nothing available", 0.0f, 3, {{1, i32x3}}, {0.0f}},
        {"negative available", -4.0f, 3, {{1, i32x3}}, {0.0f}},
        {"no request", 16.0f, 3, {{1, 0.0f}, {2, i32x3}}, {0.0f, 16.0f * 690.0f}},
    };
    for (const DistributionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CurrentLimiterPrivateVars vars = limits(100.0f, c.phases);
        CurrentLimiterSharedVars shared;
        Consumers consumers(shared, c.consumers);
        // The -1 marks a consumer that was not written. An expected 0 W thus proves that the
        // strategy stored a zero and did not just skip the consumer.
        for (auto& item : consumers.items) item->setAvailablePower(-1.0f);
        CurrentLimiterBoost strategy(&vars, &shared);
        // The available current is set by hand and the distribution called directly, so no meter
        // report or limit takes part.
        shared.m_availableI = c.availableI;
        strategy.distributeAvailableCurrent();
        for (size_t i = 0; i < c.expectedWatts.size(); ++i) {
            EXPECT_NEAR(consumers.power(i), c.expectedWatts[i], 0.05f) << "consumer " << i;
        }
        EXPECT_FLOAT_EQ(shared.m_availableI, c.availableI);  // only a local value shrinks
    }
}

TEST(CurrentDistribution, NeverGrantsMoreThanAvailableNorLessThanSixAmperes) {
    // The fixed seed repeats the same rounds on each run with the same standard library, so a
    // failing round number can be reproduced.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> current(0.0f, 80.0f);
    std::uniform_real_distribution<float> request(0.0f, 25000.0f);
    // Zero is in the range, so distribution without a single consumer is covered too.
    std::uniform_int_distribution<int> count(0, 12);
    // Up to twelve consumers share five priorities, so equal priorities occur and the bounds must
    // hold for them as well.
    std::uniform_int_distribution<int> prio(0, 4);
    for (int round = 0; round < 500; ++round) {
        const uint64_t phases = (round % 2) ? 3 : 1;
        const CurrentLimiterPrivateVars vars = limits(100.0f, phases);
        CurrentLimiterSharedVars shared;
        std::vector<Request> requests(static_cast<size_t>(count(rng)));
        for (Request& r : requests) r = {static_cast<unsigned>(prio(rng)), request(rng)};
        Consumers consumers(shared, requests);
        CurrentLimiterBoost strategy(&vars, &shared);
        shared.m_availableI = current(rng);
        strategy.distributeAvailableCurrent();

        // Turns amperes per phase into watts: 230 on one phase, 690 on three.
        const float perAmp = 230.0f * static_cast<float>(phases);
        float sum = 0.0f;
        size_t served = 0;
        for (size_t i = 0; i < requests.size(); ++i) {
            const float granted = consumers.power(i);
            sum += granted;
            EXPECT_LE(granted, requests[i].watts + 0.05f) << "round " << round;
            if (granted > 0.0f) ++served;
        }
        // The sum may pass the limit slightly through float rounding. The relative part of the
        // margin grows with the power, and the fixed part covers rounds with almost no current.
        EXPECT_LE(sum, shared.m_availableI * perAmp * 1.0001f + 0.01f) << "round " << round;
        // A small request can be granted in full below 6 A, so the bound is on how many are
        // served: with 20 A at most three consumers may receive power.
        EXPECT_LE(served, static_cast<size_t>(shared.m_availableI / 6.0f)) << "round " << round;
    }
}

TEST(CurrentLimits, MaxAllowedAndMainBreakerReserve) {
    struct Case {
        float mainCB, chrgCB, user, extern_, ocpp, maxAllowed, mainCBMax;
    };
    // The allowed maximum is the smallest of the five limits: 20 from the user limit in the first
    // case, 12 once the OCPP limit is lower. The usable main breaker current is its rating less 3
    // A and not below zero: 40 gives 37, while 2.5 and 3 give 0. The reserve does not enter the
    // allowed maximum, so a 25 A breaker yields 25 there and 22 here.
    const Case cases[] = {
        {40, 32, 20, 25, 100000, 20, 37},    {0, 0, 0, 0, 100000, 0, 0},    {40, 32, 20, 25, 12, 12, 37},
        {2.5f, 32, 32, 32, 100000, 2.5f, 0}, {3, 32, 32, 32, 100000, 3, 0}, {25, 32, 32, 32, 100000, 25, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mainCB);
        CurrentLimiterPrivateVars vars;
        vars.m_mainCBIMax = c.mainCB;
        vars.m_chrgCBIMax = c.chrgCB;
        vars.m_userILimit = c.user;
        vars.m_externILimit = c.extern_;
        vars.m_ocppILimit = c.ocpp;
        CurrentLimiterSharedVars shared;
        CurrentLimiterBoost strategy(&vars, &shared);
        EXPECT_FLOAT_EQ(strategy.getMaxAllowedCurrent(), c.maxAllowed);
        EXPECT_FLOAT_EQ(strategy._getMainCBIMax(), c.mainCBMax);
    }
}

// ---- grid current ---------------------------------------------------------------------------

TEST(GridIOCurrent, MostLoadedPhaseOfTheFirstPhases) {
    struct Case {
        const char* name;
        uint64_t phases;
        em::LineMeasurement l1, l2, l3;
        float expected;
    };
    // A phase with 20 A but power factor 0 has no direction, so it must count as 0 A and not as
    // import.
    em::LineMeasurement zeroPower = phase(20.0f);
    zeroPower.powerFactor = 0.0f;
    // The result is the highest signed current. With exports of 5, 2 and 9 A it is -2, the surplus
    // that each phase can give. With zero power on L1, 0 A beats the exports of 4 and 6 A. The
    // phase count limits how many lines are read, and a count of 7 stops at the three that exist.
    const Case cases[] = {
        {"import on L2", 3, phase(5), phase(12), phase(-3), 12.0f},
        {"every phase exports", 3, phase(-5), phase(-2), phase(-9), -2.0f},
        {"one phase reads L1 only", 1, phase(-5), phase(30), phase(30), -5.0f},
        {"zero power counts 0 A", 3, zeroPower, phase(-4), phase(-6), 0.0f},
        {"no phase", 0, phase(10), phase(10), phase(10), 0.0f},
        {"more than three phases stop at L3", 7, phase(-1), phase(-2), phase(-3), -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CurrentLimiterPrivateVars vars = limits(32.0f, c.phases);
        CurrentLimiterSharedVars shared;
        CurrentLimiterNormal normal(&vars, &shared, &testClock);
        em::Measurement m;
        m.lines[0] = c.l1;
        m.lines[1] = c.l2;
        m.lines[2] = c.l3;
        EXPECT_FLOAT_EQ(normal.getGridIOCurrent(m), c.expected);
    }
}

// ---- Normal ---------------------------------------------------------------------------------

class NormalTest : public ::testing::Test {
protected:
    // 25 A main breaker: 22 A usable.
    CurrentLimiterPrivateVars vars = limits(32.0f, 3, 25.0f);
    // Declared before the strategy and the consumers, because members are built in this order: the
    // strategy keeps the address of these variables and the consumers insert themselves into them.
    CurrentLimiterSharedVars shared;
    CurrentLimiterNormal normal{&vars, &shared, &testClock};
    Consumers consumers{shared, {{1, 22080.0f}}};

    // The wait for the first increase runs from here, so a test has to advance the clock by 30 s
    // before the current can rise.
    void SetUp() override { normal._reset(); }
    float available() const { return shared.m_availableI; }
};

TEST_F(NormalTest, OverloadDropsAtOnceByOverloadPlusOne) {
    shared.m_availableI = 10.0f;
    normal.handleEnergymeterStatusUpdateEvent(report(5, 30, 12));  // headroom 22 - 30 = -8
    EXPECT_FLOAT_EQ(shared.m_mainCBBuffer, -8.0f);
    // The drop is the overload of 8 A plus 1 A, without waiting for a timer: 10 - 8 - 1 = 1.
    EXPECT_FLOAT_EQ(available(), 1.0f);
    EXPECT_NEAR(consumers.power(0), 0.0f, 0.01f);  // 1 A serves nobody

    // The same overload of 8 A asks for a drop of 9 A from 5 A, so the result has to stop at zero.
    shared.m_availableI = 5.0f;
    normal.handleEnergymeterStatusUpdateEvent(report(30));
    EXPECT_FLOAT_EQ(available(), 0.0f);
}

TEST_F(NormalTest, RisesBySixThenOnePerIncreasePeriod) {
    // headroom 22 - 12 = 10 A
    normal.handleEnergymeterStatusUpdateEvent(report(12));
    EXPECT_FLOAT_EQ(available(), 0.0f) << "the first increase waits 30 s after the switch";

    advance(30000);
    LogLines log;
    // The first step goes from 0 straight to 6 A, since anything less would serve nobody. Later
    // steps add 1 A.
    normal.handleEnergymeterStatusUpdateEvent(report(12));
    EXPECT_FLOAT_EQ(available(), 6.0f);
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "[CurrentLimiterNormal] Incrementing available current by: 6"));
    EXPECT_NEAR(consumers.power(0), 6.0f * 690.0f, 0.1f);

    // One millisecond short of the period nothing happens; at exactly 30000 ms the increase is
    // due.
    advance(29999);
    normal.handleEnergymeterStatusUpdateEvent(report(12));
    EXPECT_FLOAT_EQ(available(), 6.0f);
    advance(1);
    normal.handleEnergymeterStatusUpdateEvent(report(12));
    EXPECT_FLOAT_EQ(available(), 7.0f);
}

TEST_F(NormalTest, SmallHeadroomRestartsTheTimerWithoutIncrease) {
    advance(30000);
    // The wait has run out, but half an ampere is too little for a step. The timer starts again
    // all the same.
    normal.handleEnergymeterStatusUpdateEvent(report(21.5f));  // headroom 0.5 A
    EXPECT_FLOAT_EQ(available(), 0.0f);

    // This is 50 s after the reset but 20 s after the small headroom report. An increase here
    // would mean that report had not restarted the timer.
    advance(20000);
    normal.handleEnergymeterStatusUpdateEvent(report(0));  // 22 A headroom, but the timer runs
    EXPECT_FLOAT_EQ(available(), 0.0f);
    advance(10000);
    normal.handleEnergymeterStatusUpdateEvent(report(0));
    EXPECT_FLOAT_EQ(available(), 6.0f);
}

TEST_F(NormalTest, IncreaseNeverExceedsTheAllowedMaximum) {
    // A full step would give 7 A; the allowed maximum cuts it to 6.5 A.
    vars.m_userILimit = 6.5f;
    shared.m_availableI = 6.0f;
    advance(30000);
    normal.handleEnergymeterStatusUpdateEvent(report(0));
    EXPECT_FLOAT_EQ(available(), 6.5f);

    vars.m_userILimit = 4.0f;  // the maximum dropped below what is available
    advance(30000);
    normal.handleEnergymeterStatusUpdateEvent(report(0));
    EXPECT_FLOAT_EQ(available(), 4.0f);
}

// ---- Eco --------------------------------------------------------------------------------------

class EcoTest : public ::testing::Test {
protected:
    CurrentLimiterPrivateVars vars = limits(32.0f, 3, 25.0f);
    CurrentLimiterSharedVars shared;
    CurrentLimiterEco eco{&vars, &shared, &testClock};
    Consumers consumers{shared, {{1, 22080.0f}}};

    // Unlike Normal, Eco does not begin a wait for the first increase here: two reports with
    // enough surplus reach 6 A without moving the clock.
    void SetUp() override { eco._reset(); }
    float available() const { return shared.m_availableI; }

    // Possible and charging at 6 A.
    void startCharging() {
        // Two reports are needed: the first marks charging as possible and leaves the current at
        // 0, the second raises it to 6 A. That step also starts the 30 s increase timer. A failed
        // ASSERT leaves this helper but not the test that called it.
        eco.handleEnergymeterStatusUpdateEvent(report(-7, -7, -7));
        eco.handleEnergymeterStatusUpdateEvent(report(-7, -7, -7));
        ASSERT_FLOAT_EQ(available(), 6.0f);
        ASSERT_TRUE(eco.chargingPossible());
    }
};

TEST_F(EcoTest, StartsOnlyFromSixAmperesOfSurplus) {
    // With 5 A exported on each phase the surplus is below the 6 A minimum, so charging does not
    // become possible.
    eco.handleEnergymeterStatusUpdateEvent(report(-5, -5, -5));
    EXPECT_FALSE(eco.chargingPossible());
    EXPECT_FLOAT_EQ(available(), 0.0f);

    eco.handleEnergymeterStatusUpdateEvent(report(-7, -8, -9));  // worst phase exports 7 A
    EXPECT_TRUE(eco.chargingPossible());
    EXPECT_FLOAT_EQ(available(), 0.0f);
    EXPECT_FLOAT_EQ(consumers.power(0), 0.0f);

    eco.handleEnergymeterStatusUpdateEvent(report(-7, -7, -7));
    EXPECT_FLOAT_EQ(available(), 6.0f);
    EXPECT_NEAR(consumers.power(0), 6.0f * 690.0f, 0.1f);

    // Ten seconds after the step to 6 A the increase period is still running, so the same surplus
    // changes nothing.
    advance(10000);
    eco.handleEnergymeterStatusUpdateEvent(report(-7, -7, -7));
    EXPECT_FLOAT_EQ(available(), 6.0f);
    advance(20000);
    // Thirty seconds have now passed. The 6 A threshold applies to starting; once charging runs, a
    // surplus of 3 A is enough for another 1 A.
    eco.handleEnergymeterStatusUpdateEvent(report(-3, -3, -3));
    EXPECT_FLOAT_EQ(available(), 7.0f);
}

TEST_F(EcoTest, ImportLowersTowardsSixAmperes) {
    startCharging();
    shared.m_availableI = 9.0f;
    // The import is taken off at once: 9 - 2 = 7.
    eco.handleEnergymeterStatusUpdateEvent(report(2));
    EXPECT_FLOAT_EQ(available(), 7.0f);
    // Subtracting 5 A would leave 2 A, which no consumer could use, so the current stops at 6 A
    // and charging goes on for now.
    eco.handleEnergymeterStatusUpdateEvent(report(5));
    EXPECT_FLOAT_EQ(available(), 6.0f);
    EXPECT_TRUE(eco.chargingPossible());
}

TEST_F(EcoTest, FiveMinutesOfImportStopCharging) {
    startCharging();
    eco.handleEnergymeterStatusUpdateEvent(report(2));  // the low-surplus period starts
    // One millisecond before the five minutes end, import still leaves the minimum of 6 A in
    // place.
    advance(299999);
    eco.handleEnergymeterStatusUpdateEvent(report(2));
    EXPECT_FLOAT_EQ(available(), 6.0f);
    advance(1);
    // At exactly 300000 ms the current goes to 0 and charging is no longer possible, so a new
    // start needs 6 A of surplus again.
    eco.handleEnergymeterStatusUpdateEvent(report(2));
    EXPECT_FLOAT_EQ(available(), 0.0f);
    EXPECT_FALSE(eco.chargingPossible());
    EXPECT_FLOAT_EQ(consumers.power(0), 0.0f);
}

TEST_F(EcoTest, ReturningSurplusEndsTheLowSurplusPeriod) {
    startCharging();
    eco.handleEnergymeterStatusUpdateEvent(report(2));
    advance(200000);
    eco.handleEnergymeterStatusUpdateEvent(report(-0.5f, -0.5f, -0.5f));  // surplus back, too small to step
    EXPECT_FLOAT_EQ(available(), 6.0f);
    // Now 301 s have passed since the first import. Charging would stop here if the surplus in
    // between had not ended that period.
    advance(101000);
    eco.handleEnergymeterStatusUpdateEvent(report(2));  // a new period starts here
    EXPECT_FLOAT_EQ(available(), 6.0f);
    EXPECT_TRUE(eco.chargingPossible());
    // The full five minutes count again from the second import, with the same boundary at 300000
    // ms.
    advance(299999);
    eco.handleEnergymeterStatusUpdateEvent(report(2));
    EXPECT_TRUE(eco.chargingPossible());
    advance(1);
    eco.handleEnergymeterStatusUpdateEvent(report(2));
    EXPECT_FALSE(eco.chargingPossible());
}

TEST_F(EcoTest, ResetStopsBothTimers) {
    startCharging();
    eco.handleEnergymeterStatusUpdateEvent(report(2));
    // Both timers are running at this point: the step to 6 A started the increase timer, the
    // import the low-surplus period. The clock stands still in this test, so reaching 6 A again
    // below is possible only if the reset cleared the increase timer.
    eco._reset();
    EXPECT_FALSE(eco.chargingPossible());
    EXPECT_FLOAT_EQ(available(), 0.0f);
    eco.handleEnergymeterStatusUpdateEvent(report(-7, -7, -7));
    eco.handleEnergymeterStatusUpdateEvent(report(-7, -7, -7));  // no increase timer in the way
    EXPECT_FLOAT_EQ(available(), 6.0f);
}

// ---- offline meter (Normal and Eco) ------------------------------------------------------------

TEST(ManagedOffline, PausesOrKeepsTheCurrent) {
    struct Case {
        bool eco;
        bool pause;
        float expected;
        const char* warning;
    };
    // With the pause setting the current drops to 0; without it the last 8 A stay. Normal and Eco
    // must behave alike and differ just in the name within the warning.
    const Case cases[] = {
        {false, true, 0.0f,
         "[CurrentLimiterNormal] Energy meter offline, pausing charging "
         "(pauseChargingOnConnectionLoss=true)"},
        {false, false, 8.0f,
         "[CurrentLimiterNormal] Energy meter offline, maintaining last current "
         "(pauseChargingOnConnectionLoss=false)"},
        {true, true, 0.0f,
         "[CurrentLimiterEco] Energy meter offline, pausing charging (pauseChargingOnConnectionLoss=true)"},
        {true, false, 8.0f,
         "[CurrentLimiterEco] Energy meter offline, maintaining last current "
         "(pauseChargingOnConnectionLoss=false)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        const CurrentLimiterPrivateVars vars = limits(32.0f, 1, 25.0f);
        CurrentLimiterSharedVars shared;
        Consumers consumers(shared, {{1, 7360.0f}});
        // The common base class lets the same steps run against both strategies.
        std::unique_ptr<kesl::CurrentLimiterManaged> strategy;
        if (c.eco) {
            strategy = std::make_unique<CurrentLimiterEco>(&vars, &shared, &testClock);
        } else {
            strategy = std::make_unique<CurrentLimiterNormal>(&vars, &shared, &testClock);
        }
        strategy->_reset();
        shared.m_availableI = 8.0f;
        // A non-zero start value shows whether the buffer was cleared, as in the pausing cases, or
        // left alone.
        shared.m_mainCBBuffer = 4.0f;
        LogLines log;
        // The report carries 30 A of import although the meter is offline. If Normal used it, the
        // 8 A overload would bring 8 A down to 0, so keeping 8 A shows that the measurement is
        // ignored.
        strategy->handleEnergymeterStatusUpdateEvent(report(30, 0, 0, false, c.pause));
        EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning));
        EXPECT_FLOAT_EQ(shared.m_availableI, c.expected);
        EXPECT_FLOAT_EQ(shared.m_mainCBBuffer, c.pause ? 0.0f : 4.0f);
        // The consumer was given no power beforehand, so 1840 W for 8 A shows that the current is
        // distributed even while the meter is offline.
        EXPECT_NEAR(consumers.power(0), c.expected * 230.0f, 0.01f);
    }
}

TEST(ManagedNegative, NegativeAvailableIsClampedWithAWarning) {
    const CurrentLimiterPrivateVars vars = limits(32.0f, 1, 25.0f);
    CurrentLimiterSharedVars shared;
    CurrentLimiterNormal normal(&vars, &shared, &testClock);
    shared.m_availableI = -2.0f;
    LogLines log;
    // Offline without pausing leaves the current as it is, so the negative value reaches the clamp
    // unchanged. The warning prints the value from before the clamp.
    normal.handleEnergymeterStatusUpdateEvent(report(0, 0, 0, false, false));
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "[CurrentLimiterNormal] Available current is negative: -2"));
    EXPECT_FLOAT_EQ(shared.m_availableI, 0.0f);
}

TEST(ManagedLimits, LoweredLimitAppliesAtOnce) {
    struct Case {
        const char* name;
        bool eco;
        // A pointer to member names the limit to change, so one test body can lower a different
        // limit in each case.
        float CurrentLimiterPrivateVars::*limit;
        float lowered;
        float expected;
    };
    // A limit below the present 16 A cuts the current to that limit, and a limit of 0 stops
    // charging. A limit of 20 A is above 16 A and must change nothing, not even raise the current.
    const Case cases[] = {
        {"Normal, OCPP cap", false, &CurrentLimiterPrivateVars::m_ocppILimit, 10.0f, 10.0f},
        {"Normal, user limit 0", false, &CurrentLimiterPrivateVars::m_userILimit, 0.0f, 0.0f},
        {"Normal, limit above the current", false, &CurrentLimiterPrivateVars::m_chrgCBIMax, 20.0f, 16.0f},
        {"Eco, OCPP cap", true, &CurrentLimiterPrivateVars::m_ocppILimit, 8.0f, 8.0f},
        {"Eco, external limit 0", true, &CurrentLimiterPrivateVars::m_externILimit, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurrentLimiterPrivateVars vars = limits(32.0f, 3, 25.0f);
        CurrentLimiterSharedVars shared;
        Consumers consumers(shared, {{1, 22080.0f}});
        std::unique_ptr<kesl::CurrentLimiterManaged> strategy;
        if (c.eco) {
            strategy = std::make_unique<CurrentLimiterEco>(&vars, &shared, &testClock);
        } else {
            strategy = std::make_unique<CurrentLimiterNormal>(&vars, &shared, &testClock);
        }
        strategy->_reset();
        shared.m_availableI = 16.0f;
        // Distributes the 16 A without a meter report, which gives the consumer 11040 W as the
        // starting point for the comparison.
        strategy->_eventUpdate();
        ASSERT_NEAR(consumers.power(0), 16.0f * 690.0f, 0.1f);

        vars.*c.limit = c.lowered;
        // Lowering a limit takes effect through this call alone: no report arrives and the clock
        // has not moved, so no timer can delay the cut.
        strategy->_eventUpdate();
        EXPECT_FLOAT_EQ(shared.m_availableI, c.expected);
        EXPECT_NEAR(consumers.power(0), c.expected * 690.0f, 0.1f);

        // Neither a report that allows no increase nor the limit coming back raises it again.
        advance(30000);
        // For Normal, 21.5 A of import against the usable 22 A leaves 0.5 A, too little for a step
        // even though the 30 s have passed.
        const float importing = c.eco ? 0.5f : 21.5f;  // Eco: 6 A or less while importing
        strategy->handleEnergymeterStatusUpdateEvent(report(importing));
        vars.*c.limit = 32.0f;
        strategy->_eventUpdate();
        // An upper bound and not an equality, because the Eco report may itself lower the current
        // below the earlier limit.
        EXPECT_LE(shared.m_availableI, c.expected);
        EXPECT_LE(consumers.power(0), c.expected * 690.0f + 0.1f);
    }
}

// ---- Cooperation ------------------------------------------------------------------------------

TEST(Cooperation, UsesTheLimitBoundedByTheMaximum) {
    struct Case {
        zyl::Optional<float> limit;
        float expected;
    };
    // Without a limit no current is given out. A limit of 10 A is used as it is, and 40 A is cut
    // to the allowed maximum of 16 A.
    const Case cases[] = {{{}, 0.0f}, {10.0f, 10.0f}, {40.0f, 16.0f}};
    for (const Case& c : cases) {
        const CurrentLimiterPrivateVars vars = limits(16.0f, 1);
        CurrentLimiterSharedVars shared;
        // Each consumer asks for 32 A on one phase, so the requests never hold back the total and
        // the limit alone decides it.
        Consumers consumers(shared, {{1, 7360.0f}, {2, 7360.0f}});
        CurrentLimiterCooperation cooperation(&vars, &shared, c.limit);
        EXPECT_EQ(cooperation.getStrategy(), kesl::COOPERATION_STRATEGY);
        cooperation._eventUpdate();
        EXPECT_FLOAT_EQ(shared.m_availableI, c.expected);
        // The total is compared, not the split, since that depends on the limit: 10 A has room for
        // one share of at least 6 A, 16 A for two.
        float sum = consumers.power(0) + consumers.power(1);
        EXPECT_NEAR(sum, c.expected * 230.0f, 0.01f);
    }
}
