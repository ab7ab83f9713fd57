// Simulated charge points over time: the automatic scenario, the charging model, the DC taper,
// the power history and the log lines.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "test_cp_simulator_support.h"

using namespace simtest;

namespace {

// One parameter row of the full-cycle test. Scenario power must be one of `powers`, and the Lo/Hi
// pairs are inclusive bounds for the ramp in watts per second and the duration in seconds. `label`
// is matched inside whole log lines, so "DC   " keeps its padding to the five characters of "AC
// 3F".
struct FlowCase {
    char const* name;
    CurrentFlowE flow;
    char const* mode;
    char const* label;
    std::vector<uint32_t> powers;
    int rampLo, rampHi;
    uint32_t durationLo, durationHi;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in
// failures; without it a struct like this would be dumped as raw bytes.
void PrintTo(FlowCase const& c, std::ostream* os) { *os << c.name; }

class ScenarioCycleTest : public SimulatorTest, public ::testing::WithParamInterface<FlowCase> {};

// The id as the log prefix shows it.
std::string idText(InternalId id) { return std::to_string(id.value()).substr(0, 8); }

// Compares whole lines, not substrings, after the colour codes are stripped. A miss is a non-fatal
// failure that lists each captured line, so the caller carries on and can report further
// mismatches.
void expectLine(testlog::LogCapture const& log, std::string const& expected) {
    std::string seen;
    for (testlog::Line const& line : log.lines()) {
        if (plain(line.text) == expected) {
            return;
        }
        seen += "\n  " + plain(line.text);
    }
    ADD_FAILURE() << "missing line: " << expected << "\nlines:" << seen;
}

// Subtracting the `at` of one entry from that of the next gives how many ticks a phase lasted,
// which the cycle test compares with `ticks`.
struct Entered {
    Phase phase;
    int ticks;  // countdown on entry
    int at;     // tick number
};

// Runs the automatic scenario from the first idle countdown until Idle is entered again. Checks
// that need the state of a single tick sit inside the loop; order, lengths and totals are checked
// afterwards from what the loop collected.
TEST_P(ScenarioCycleTest, OneFullCycle) {
    FlowCase const& c = GetParam();
    testlog::LogCapture log;
    InternalId const id = add(c.flow, c.mode, true, "Bay");
    std::string const prefix = "[SIM] " + std::string(c.label) + " Bay (" + idText(id) + ")";
    // Read before the first tick, because the countdown then runs down: a value of 7 means the
    // vehicle must start arriving at tick 7, which is checked after the loop.
    int const firstIdle = with(id, [](SimulatedCP const& cp) { return cp.phaseTicks; });
    EXPECT_GE(firstIdle, 5);
    EXPECT_LE(firstIdle, 15);
    // Drops what adding the charge point caused, so that the event and limiter lists compared at
    // the end hold only the scenario's own calls.
    events.take();
    limiter.takeCalls();

    std::vector<Entered> entered;
    std::map<uint32_t, int> eventTick;
    std::vector<CPEventData> sent;
    std::vector<int> updateTicks;
    SimulatedCP atCharging;
    SimulatedCP atComplete;
    int progressLines = 0;
    float previousPower = 0.0f;
    // The limit is only a guard. With each countdown at its maximum and 600 s of charging, a cycle
    // takes 15 + 8 + 20 + 5 + 8 + 600 + 30 + 8 + 15 = 709 ticks.
    for (int t = 1; t <= 2000; ++t) {
        Phase const before = with(id, [](SimulatedCP const& cp) { return cp.phase; });
        // Clearing before each tick ties every line found below to the tick that wrote it; a line
        // logged one tick early would count as missing.
        log.clear();
        tick();
        for (CPEventData const& event : events.take()) {
            // Readings have to be compared with the record right away, since the next tick changes
            // it. They are kept out of `sent`, which is later compared with the short list of
            // phase events.
            if (event.event == CPEventE::ChargingUpdate) {
                // The readings of the tick, as a board reports them after its poll.
                with(id, [&](SimulatedCP const& cp) {
                    EXPECT_FLOAT_EQ(event.session.energy, cp.sessionEnergyWh) << t;
                    EXPECT_FLOAT_EQ(event.session.overallEnergy, cp.overallEnergyWh) << t;
                    EXPECT_EQ(event.session.activePower, cp.powerW) << t;
                    EXPECT_EQ(event.session.voltage, cp.voltage) << t;
                    EXPECT_EQ(event.session.current, cp.current) << t;
                    EXPECT_EQ(event.session.internalId, id);
                    return 0;
                });
                if (event.session.activePower > 0.0f) {
                    EXPECT_GT(event.session.voltage[0], 0.0f) << t;
                }
                updateTicks.push_back(t);
                continue;
            }
            // A kind sent twice would overwrite its tick here; the comparison of the complete
            // `kinds` list after the loop is what catches a repeat.
            eventTick[static_cast<uint32_t>(event.event)] = t;
            sent.push_back(event);
        }
        for (testlog::Line const& line : log.lines()) {
            // Searching backwards from position 0 makes this a starts-with test. Progress lines
            // have four spaces after the prefix where phase lines have " -- ", so the two are
            // never mixed up.
            progressLines += plain(line.text).rfind(prefix + "    ", 0) == 0 ? 1 : 0;
        }
        // Copies the fields needed below and leaves the consumer out, so that the checks run after
        // with() has released the simulator's lock.
        auto const now = with(id, [](SimulatedCP const& cp) {
            SimulatedCP copy;
            copy.phase = cp.phase;
            copy.phaseTicks = cp.phaseTicks;
            copy.chargingActive = cp.chargingActive;
            copy.powerW = cp.powerW;
            copy.powerRampW = cp.powerRampW;
            copy.scenarioPowerW = cp.scenarioPowerW;
            copy.scenarioDurationS = cp.scenarioDurationS;
            copy.scenarioStartSoc = cp.scenarioStartSoc;
            copy.scenarioTargetSoc = cp.scenarioTargetSoc;
            copy.batteryCapacityWh = cp.batteryCapacityWh;
            copy.dcTargetSoc = cp.dcTargetSoc;
            copy.soc = cp.soc;
            copy.sessionEnergyWh = cp.sessionEnergyWh;
            copy.chargingSeconds = cp.chargingSeconds;
            copy.scenarioIndex = cp.scenarioIndex;
            return copy;
        });
        // Needs a tick that both began in Charging and is still charging. This leaves out the
        // entry tick and the final one, where power falls to 0 without following the ramp.
        if (now.chargingActive && before == Phase::Charging) {
            // With a ramp of 1000 W, a reading of 3000 W may be followed by anything from 2000 to
            // 4000 W.
            EXPECT_LE(std::fabs(now.powerW - previousPower), static_cast<float>(now.powerRampW)) << t;
            EXPECT_GE(now.powerW, 100.0f);
        }
        previousPower = now.powerW;
        if (now.phase != before) {
            entered.push_back({now.phase, now.phaseTicks, t});
            // Keeps the session's values as they stood on entry, for the range checks after the
            // loop.
            if (now.phase == Phase::Charging) {
                atCharging.scenarioPowerW = now.scenarioPowerW;
                atCharging.scenarioDurationS = now.scenarioDurationS;
                atCharging.scenarioStartSoc = now.scenarioStartSoc;
                atCharging.scenarioTargetSoc = now.scenarioTargetSoc;
                atCharging.batteryCapacityWh = now.batteryCapacityWh;
                atCharging.dcTargetSoc = now.dcTargetSoc;
                atCharging.soc = now.soc;
                atCharging.powerRampW = now.powerRampW;
                expectLine(log,
                           c.flow == CurrentFlowE::dc
                               ? fmt::format("{} -- CHARGING {:.1f} kW | SOC {}% -> {}% | max {:02d}:{:02d}",
                                             prefix, now.scenarioPowerW / 1000.0f, now.scenarioStartSoc,
                                             now.scenarioTargetSoc, now.scenarioDurationS / 60,
                                             now.scenarioDurationS % 60)
                               : fmt::format("{} -- CHARGING {:.1f} kW ({})  | max {:02d}:{:02d}", prefix,
                                             now.scenarioPowerW / 1000.0f, c.mode, now.scenarioDurationS / 60,
                                             now.scenarioDurationS % 60));
            }
            // Energy, seconds and state of charge are taken at the moment charging has ended; they
            // are the reference for the stop event, the number of updates and the final status.
            if (now.phase == Phase::PostCharge) {
                atComplete.sessionEnergyWh = now.sessionEnergyWh;
                atComplete.chargingSeconds = now.chargingSeconds;
                atComplete.soc = now.soc;
                std::string expected = fmt::format("{} -- COMPLETE {:.2f} kWh in {:02d}:{:02d}", prefix,
                                                   now.sessionEnergyWh / 1000.0f, now.chargingSeconds / 60,
                                                   now.chargingSeconds % 60);
                if (c.flow == CurrentFlowE::dc) {
                    expected += fmt::format(" | SOC {:.0f}%", now.soc);
                }
                expectLine(log, expected);
            }
            // Only a change of phase leads here, so the Idle the charge point starts in does not
            // end the loop; the Idle reached after a whole cycle does.
            if (now.phase == Phase::Idle) {
                EXPECT_EQ(now.scenarioIndex, 1u);
                // This line shows the name without the id, so it cannot be built from `prefix`.
                expectLine(log, fmt::format("[SIM] {} Bay -- scenario #1 done, next in {}s", c.label,
                                            now.phaseTicks));
                break;
            }
            // PreCharge and VehicleLeaving belong to the expected order too, but no log line is
            // looked up for them.
            for (auto const& [phase, textLine] : std::vector<std::pair<Phase, char const*>>{
                     {Phase::VehicleArriving, "Vehicle approaching..."},
                     {Phase::ConnectedIdle, "Vehicle connected -- waiting for authorization"},
                     {Phase::Authorizing, "Authorized"},
                     {Phase::Deauthorizing, "Deauthorized"}}) {
                if (now.phase == phase) {
                    expectLine(log, prefix + " -- " + textLine);
                }
            }
        }
    }

    std::vector<Phase> const order = {Phase::VehicleArriving, Phase::ConnectedIdle,  Phase::Authorizing,
                                      Phase::PreCharge,       Phase::Charging,       Phase::PostCharge,
                                      Phase::Deauthorizing,   Phase::VehicleLeaving, Phase::Idle};
    // Fatal on purpose: the checks below index `entered` by fixed positions up to 8 and read the
    // entry after Charging.
    ASSERT_EQ(entered.size(), order.size());
    std::map<Phase, std::pair<int, int>> const ranges = {
        {Phase::VehicleArriving, {3, 8}}, {Phase::ConnectedIdle, {8, 20}}, {Phase::Authorizing, {2, 5}},
        {Phase::PreCharge, {3, 8}},       {Phase::PostCharge, {15, 30}},   {Phase::Deauthorizing, {3, 8}},
        {Phase::VehicleLeaving, {5, 15}}, {Phase::Idle, {20, 45}}};
    EXPECT_EQ(entered[0].at, firstIdle);
    for (size_t i = 0; i < entered.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entered[i].phase, order[i]);
        if (entered[i].phase == Phase::Charging) {
            // The countdown is set 60 ticks longer than the session, so for 300 s it starts at 360
            // and the duration ends the phase, not the countdown.
            EXPECT_EQ(entered[i].ticks, static_cast<int>(atCharging.scenarioDurationS) + 60);
            int const lasted = entered[i + 1].at - entered[i].at;
            if (c.flow == CurrentFlowE::dc) {
                // A DC session may reach its target state of charge before the time is up, so the
                // duration is only an upper bound.
                EXPECT_LE(lasted, static_cast<int>(atCharging.scenarioDurationS));
            } else {
                EXPECT_EQ(lasted, static_cast<int>(atCharging.scenarioDurationS));
                // One progress line is due every 15 ticks, but none on the tick that closes the
                // phase: 300 ticks give 299 / 15 = 19 lines, and 301 would give 20.
                EXPECT_EQ(progressLines, (lasted - 1) / 15);
            }
            // Charging has no entry in `ranges`, so going on to at() would throw.
            continue;
        }
        auto const [lo, hi] = ranges.at(entered[i].phase);
        EXPECT_GE(entered[i].ticks, lo);
        EXPECT_LE(entered[i].ticks, hi);
        // Every other phase lasts exactly its entry countdown: entered at tick 10 with 5 ticks,
        // the next one begins at tick 15. The final Idle has no successor to measure against.
        if (i + 1 < entered.size()) {
            EXPECT_EQ(entered[i + 1].at - entered[i].at, entered[i].ticks);
        }
    }

    // The scenario session.
    EXPECT_NE(std::find(c.powers.begin(), c.powers.end(), atCharging.scenarioPowerW), c.powers.end());
    EXPECT_GE(atCharging.scenarioDurationS, c.durationLo);
    EXPECT_LE(atCharging.scenarioDurationS, c.durationHi);
    EXPECT_GE(static_cast<int>(atCharging.powerRampW), c.rampLo);
    EXPECT_LE(static_cast<int>(atCharging.powerRampW), c.rampHi);
    EXPECT_GT(atComplete.sessionEnergyWh, 0.0f);
    if (c.flow == CurrentFlowE::dc) {
        // Even at the extremes the target lies at least 40 points above the start (35 to 75), so
        // there is always something to charge.
        EXPECT_GE(atCharging.scenarioStartSoc, 10u);
        EXPECT_LE(atCharging.scenarioStartSoc, 35u);
        EXPECT_GE(atCharging.scenarioTargetSoc, 75u);
        EXPECT_LE(atCharging.scenarioTargetSoc, 90u);
        EXPECT_EQ(atCharging.dcTargetSoc, atCharging.scenarioTargetSoc);
        // The capacity is not random: it has to follow from the scenario's power, start, target
        // and duration, so the same calculation must give the same number.
        EXPECT_EQ(atCharging.batteryCapacityWh,
                  Peer::capacity(atCharging.scenarioPowerW, atCharging.scenarioStartSoc,
                                 atCharging.scenarioTargetSoc, atCharging.scenarioDurationS));
    }

    // One update per charging second, from the tick charging started.
    ASSERT_EQ(updateTicks.size(), atComplete.chargingSeconds);
    // front() and back() of an empty vector are undefined, so the test must stop here if there
    // were no updates.
    ASSERT_FALSE(updateTicks.empty());
    EXPECT_EQ(updateTicks.front(), entered[4].at);
    // Together with the size this fixes the span: charging that starts at tick 40 and lasts 300
    // seconds has its last update at tick 339.
    EXPECT_EQ(updateTicks.back(), entered[4].at + static_cast<int>(atComplete.chargingSeconds) - 1);

    // Besides the updates: events 1, 10, 3, 7 ("other"), 2, each in the tick its phase began.
    std::vector<uint32_t> kinds;
    for (CPEventData const& event : sent) {
        kinds.push_back(static_cast<uint32_t>(event.event));
    }
    EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 10, 3, 7, 2}));
    // Fatal because the stop event is read by its index below.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3].session.stopReason, StopReasonE::other);
    EXPECT_FLOAT_EQ(sent[3].session.energy, atComplete.sessionEnergyWh);
    // The indexes follow `order`: event 1 belongs to ConnectedIdle, 10 to Authorizing, 3 to
    // Charging, 7 to PostCharge, and 2 to the return to Idle rather than to VehicleLeaving.
    EXPECT_EQ(eventTick[1], entered[1].at);
    EXPECT_EQ(eventTick[10], entered[2].at);
    EXPECT_EQ(eventTick[3], entered[4].at);
    EXPECT_EQ(eventTick[7], entered[5].at);
    EXPECT_EQ(eventTick[2], entered[8].at);

    // The consumer is with the limiter from the authorisation to the end of the post-charge phase.
    EXPECT_EQ(limiter.takeCalls(), (std::vector<std::string>{"register", "unregister"}));

    // This was the first session of a new charge point, so the overall total the manager reports
    // must equal that session's energy.
    kesl::cp::general::GeneralStatus status;
    ASSERT_EQ(GeneralCPManager::instance().userGetStatus(id, status), zyl::ErrorE::Ok);
    EXPECT_EQ(status.vehicle_state.value(), kesl::cp::common::VehicleStateE::not_connected);
    EXPECT_FLOAT_EQ(status.overall_energy.value(), atComplete.sessionEnergyWh);
}

// The last argument turns the case name into the test name. GoogleTest requires such names to be
// unique and made of plain letters and digits, which the padded `label` would not satisfy.
INSTANTIATE_TEST_SUITE_P(
    Flows, ScenarioCycleTest,
    ::testing::Values(
        FlowCase{
            "ac3", CurrentFlowE::ac, "3-phase", "AC 3F", {7400, 11000, 16000, 22000}, 800, 1500, 180, 600},
        FlowCase{"ac1", CurrentFlowE::ac, "1-phase", "AC 1F", {2300, 3000, 3700}, 300, 500, 180, 600},
        FlowCase{
            "dc", CurrentFlowE::dc, "", "DC   ", {30000, 35000, 40000, 45000, 50000}, 2000, 4000, 180, 480}),
    [](::testing::TestParamInfo<FlowCase> const& info) { return std::string(info.param.name); });

class ScenarioTest : public SimulatorTest {
protected:
    // Ticks until the phase is reached; false after `limit` ticks.
    bool tickUntil(InternalId id, Phase phase, int limit = 2000) {
        // The phase is read before ticking, so a phase that is already current returns true
        // without moving the clock.
        for (int i = 0; i < limit; ++i) {
            if (with(id, [](SimulatedCP const& cp) { return cp.phase; }) == phase) {
                return true;
            }
            tick();
        }
        return false;
    }
};

// With the automatic scenario off, neither phase nor countdown may move and no event may appear,
// however many ticks pass. The countdown is frozen rather than reset, which is why it is compared
// with its value from before the ticks.
TEST_F(ScenarioTest, WithoutTheScenarioThePhaseStands) {
    InternalId const id = add(CurrentFlowE::ac, "3-phase", false);
    int const countdown = with(id, [](SimulatedCP const& cp) { return cp.phaseTicks; });
    events.take();  // the charge point's coming online at the add
    for (int i = 0; i < 100; ++i) {
        tick();
    }
    with(id, [&](SimulatedCP const& cp) {
        EXPECT_EQ(cp.phase, Phase::Idle);
        EXPECT_EQ(cp.phaseTicks, countdown);
        EXPECT_FALSE(cp.vehicleConnected);
        return 0;
    });
    EXPECT_TRUE(events.take().empty());

    // Switched on with the countdown at 0, the next tick leaves the phase.
    apply(id, SimActionKindE::EnableAuto);
    // with() hands over a writable record, so the test can set the countdown itself instead of
    // ticking through a random number of idle seconds.
    with(id, [](SimulatedCP& cp) { return cp.phaseTicks = 0; });
    tick();
    EXPECT_EQ(with(id, [](SimulatedCP const& cp) { return cp.phase; }), Phase::VehicleArriving);
}

// A stop by hand and the end of the phase are two steps. The action stops the session at once with
// reason `local`, while the phase stays Charging until the next tick notices and moves on.
TEST_F(ScenarioTest, StopDuringScenarioChargingEndsThePhaseOnTheNextTick) {
    testlog::LogCapture log;
    InternalId const id = add(CurrentFlowE::ac, "3-phase", true);
    ASSERT_TRUE(tickUntil(id, Phase::Charging));
    tick();
    events.take();

    apply(id, SimActionKindE::StopCharging);
    std::vector<CPEventData> sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, CPEventE::ChargingStopped);
    EXPECT_EQ(sent[0].session.stopReason, StopReasonE::local);

    log.clear();
    tick();
    sent = events.take();
    // Leaving the phase sends its own stop event with reason `other`, so a session stopped by hand
    // yields two.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, CPEventE::ChargingStopped);
    EXPECT_EQ(sent[0].session.stopReason, StopReasonE::other);
    EXPECT_EQ(with(id, [](SimulatedCP const& cp) { return cp.phase; }), Phase::PostCharge);
    EXPECT_TRUE(log.contains("COMPLETE"));
}

// The table pairs each band's upper edge with a point inside the next band, which shows that the
// edge belongs to the lower band: 50.0 still gives 1.0 and 50.5 gives 0.9.
TEST(SimulatorTaperTest, TaperTableAverageAndBatteryCapacity) {
    std::vector<std::pair<float, float>> const table = {
        {0.0f, 1.0f},   {50.0f, 1.0f},  {50.5f, 0.9f},  {60.0f, 0.9f},  {60.5f, 0.75f}, {70.0f, 0.75f},
        {75.0f, 0.55f}, {80.0f, 0.55f}, {85.0f, 0.35f}, {90.0f, 0.35f}, {90.5f, 0.2f},  {100.0f, 0.2f}};
    for (auto const& [soc, factor] : table) {
        EXPECT_FLOAT_EQ(Peer::taper(soc), factor) << soc;
    }
    // 51 samples at 1.0, 16 at 0.9, 17 at 0.75, 16 at 0.55.
    EXPECT_NEAR(Peer::averageTaper(20.0f, 80.0f), 0.8695f, 1e-5f);
    // The expected value agrees with 40000 W for 300 s = 3333.3 Wh, times the average taper 0.8695
    // = 2898.3 Wh, divided by the 60 % to be filled = 4830.6, cut to whole watt-hours.
    EXPECT_EQ(Peer::capacity(40000, 20, 80, 300), 4830u);
    // 100 samples from 10.0 to 89.2: the 0.2 band above 90 is never reached.
    float sum = 0.0f;
    for (int i = 0; i < 100; ++i) {
        // The step is (90 - 10) / 100, and each sample sits at the lower end of its step, so the
        // target itself is not sampled.
        sum += Peer::taper(10.0f + 0.8f * static_cast<float>(i));
    }
    EXPECT_NEAR(Peer::averageTaper(10.0f, 90.0f), sum / 100.0f, 1e-5f);
    EXPECT_GT(Peer::averageTaper(10.0f, 90.0f), 0.2f);
}

// The fields up to `dcTargetSoc` set up the record, the next two are the result expected after a
// single second, and `check` adds assertions of its own or is null.
struct ChargeCase {
    char const* name;
    CurrentFlowE flow;
    char const* mode;
    uint32_t targetW;
    uint32_t rampW;
    float startW;
    float grantW;
    float soc;
    uint32_t dcTargetSoc;
    float powerW;  // expected after one second
    bool stillCharging;
    std::function<void(SimulatedCP const&)> check;
};

TEST(SimulatorChargingTest, OneSecondOfCharging) {
    // Simulated phase voltage varies by up to 2 V around 230 and is a whole number of volts.
    auto const nearPhaseVoltage = [](float v) {
        EXPECT_GE(v, 228.0f);
        EXPECT_LE(v, 232.0f);
        EXPECT_FLOAT_EQ(v, std::round(v));
    };
    // The cases separate the limits on power. From 11000 W towards a 4000 W grant the ramp
    // decides: 11000 - 800 = 10200. A 50 W grant is lifted to the 100 W minimum, yet a grant of 0
    // gives 0.
    std::vector<ChargeCase> const cases = {
        {"first second of a ramp", CurrentFlowE::ac, "3-phase", 22000, 800, 0.0f, 100000.0f, 20.0f, 80,
         800.0f, true,
         [&](SimulatedCP const& cp) {
             for (int i = 0; i < 3; ++i) {
                 nearPhaseVoltage(cp.voltage[i]);
                 // 800 W over three phases is 266.7 W each, which is 1.17 A at 228 V and 1.15 A at
                 // 232 V, hence 1.1 or 1.2 A at one decimal. The 1e-4 absorbs float error.
                 EXPECT_GE(cp.current[i], 1.1f - 1e-4f);
                 EXPECT_LE(cp.current[i], 1.2f + 1e-4f);
             }
         }},
        {"one phase", CurrentFlowE::ac, "1-phase", 3700, 300, 0.0f, 100000.0f, 20.0f, 80, 300.0f, true,
         [&](SimulatedCP const& cp) {
             nearPhaseVoltage(cp.voltage[0]);
             // 300 W gives 1.32 A at 228 V and 1.29 A at 232 V, so the value is 1.3 whichever
             // voltage was drawn.
             EXPECT_FLOAT_EQ(cp.current[0], 1.3f);
             EXPECT_EQ(cp.voltage[1] + cp.voltage[2] + cp.current[1] + cp.current[2], 0.0f);
         }},
        {"ramp down to the grant", CurrentFlowE::ac, "3-phase", 22000, 800, 11000.0f, 4000.0f, 20.0f, 80,
         10200.0f, true, nullptr},
        {"at least 100 W", CurrentFlowE::ac, "3-phase", 22000, 800, 0.0f, 50.0f, 20.0f, 80, 100.0f, true,
         nullptr},
        {"nothing granted", CurrentFlowE::ac, "3-phase", 22000, 800, 5000.0f, 0.0f, 20.0f, 80, 0.0f, true,
         [](SimulatedCP const& cp) {
             // Power drops from 5000 W to 0 at once, ignoring the ramp. The session stays active,
             // and the second still counts as charging time.
             EXPECT_EQ(cp.voltage, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
             EXPECT_EQ(cp.chargingSeconds, 1u);
         }},
        {"dc taper at 85 %", CurrentFlowE::dc, "", 50000, 2000, 17000.0f, 100000.0f, 85.0f, 100, 17500.0f,
         true,
         [](SimulatedCP const& cp) {
             // At 85 % the taper is 0.35, so the aim is 50000 * 0.35 = 17500 W, within one ramp
             // step of 17000. At 414 V that makes 42.27 A, shown as 42.3.
             EXPECT_FLOAT_EQ(cp.voltage[0], 414.0f);
             EXPECT_FLOAT_EQ(cp.current[0], 42.3f);
             EXPECT_EQ(cp.voltage[1] + cp.current[1], 0.0f);
             // One second at 17500 W is 4.86 Wh, or about 0.008 % of the 60000 Wh battery a fresh
             // record has.
             EXPECT_NEAR(cp.soc, 85.0f + 17500.0f / 3600.0f / 60000.0f * 100.0f, 1e-4f);
         }},
        {"dc without taper at 50 %", CurrentFlowE::dc, "", 50000, 2000, 48500.0f, 100000.0f, 50.0f, 80,
         50000.0f, true, nullptr},
        {"dc reaching its target", CurrentFlowE::dc, "", 50000, 2000, 50000.0f, 100000.0f, 79.99f, 80, 0.0f,
         false,
         [](SimulatedCP const& cp) {
             EXPECT_GE(cp.soc, 80.0f);
             EXPECT_EQ(cp.voltage[0] + cp.current[0], 0.0f);
             // The ramp allows a drop of only 2000 W, so the second runs at 48000 W and adds 13.3
             // Wh, about 0.022 %. That lifts 79.99 % past the target, and the power is then zeroed
             // with the energy kept.
             EXPECT_NEAR(cp.sessionEnergyWh, 48000.0f / 3600.0f, 1e-3f);
         }},
    };
    // A fixed seed keeps the random parts the same from run to run.
    SimulatorManager::seedRandom(7);
    for (ChargeCase const& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedCP cp;
        cp.currentFlow = c.flow;
        cp.chargingMode = c.mode;
        cp.targetPowerW = c.targetW;
        cp.powerRampW = c.rampW;
        cp.powerW = c.startW;
        cp.soc = c.soc;
        cp.dcTargetSoc = c.dcTargetSoc;
        cp.chargingActive = true;
        cp.jitterTicks = 1000;  // no new jitter target
        // No limiter takes part here: the grant is written straight into a bare consumer, and the
        // record is never added to the simulator.
        cp.consumer = zyl::UniquePtr<kesl::CurrentConsumerBase>(new kesl::CurrentConsumerBase());
        cp.consumer->setAvailablePower(c.grantW);
        Peer::tickCharging(cp);
        EXPECT_FLOAT_EQ(cp.powerW, c.powerW);
        EXPECT_EQ(cp.chargingActive, c.stillCharging);
        EXPECT_EQ(cp.chargingSeconds, 1u);
        // A session that ended in this second already shows 0 W although its energy was counted,
        // so power and energy can only be compared while it goes on.
        if (c.stillCharging) {
            EXPECT_NEAR(cp.sessionEnergyWh, c.powerW / 3600.0f, 1e-3f);
        }
        EXPECT_FLOAT_EQ(cp.overallEnergyWh, cp.sessionEnergyWh);
        if (c.check) {
            c.check(cp);
        }
    }
}

// Climbing to 22000 W at 800 W per second takes 28 seconds, so 120 leave plenty of time at full
// power, where only the jitter factor (0.85 to 1.08) moves the target.
TEST(SimulatorChargingTest, PowerClimbsByTheRampUnderJitter) {
    SimulatorManager::seedRandom(99);
    SimulatedCP cp;
    cp.targetPowerW = 22000;
    cp.powerRampW = 800;
    cp.chargingActive = true;
    cp.consumer = zyl::UniquePtr<kesl::CurrentConsumerBase>(new kesl::CurrentConsumerBase());
    cp.consumer->setAvailablePower(100000.0f);
    float previous = 0.0f;
    float energy = 0.0f;
    for (int i = 0; i < 120; ++i) {
        Peer::tickCharging(cp);
        EXPECT_LE(std::fabs(cp.powerW - previous), 800.0f);
        EXPECT_GE(cp.jitterFactor, 0.85f);
        EXPECT_LE(cp.jitterFactor, 1.08f);
        EXPECT_LE(cp.powerW, std::round(22000.0f * 1.08f));
        previous = cp.powerW;
        energy += cp.powerW / 3600.0f;
    }
    EXPECT_GT(cp.powerW, 22000.0f * 0.85f);
    // Adds up the energy from the reported powers independently; the half watt-hour allows for
    // rounding over 120 steps.
    EXPECT_NEAR(cp.sessionEnergyWh, energy, 0.5f);
    EXPECT_EQ(cp.chargingSeconds, 120u);
}

TEST_F(ScenarioTest, ManualDcSessionStopsAtItsTargetWithoutAnEvent) {
    InternalId const id = add(CurrentFlowE::dc, "", false);
    SimAction soc = action(SimActionKindE::SetSoc);
    // Starting a tenth of a percent below the target ends the session after few ticks, well inside
    // the limit of the loop.
    soc.soc = 79.9f;
    ASSERT_TRUE(sim().applyAction(id, soc));
    apply(id, SimActionKindE::ConnectVehicle);
    apply(id, SimActionKindE::Authorize);
    apply(id, SimActionKindE::StartCharging);
    // Drops the events of the four setup actions, so that what remains comes from the ticks alone.
    events.take();
    int ticks = 0;
    while (with(id, [](SimulatedCP const& cp) { return cp.chargingActive; }) && ticks < 200) {
        tick();
        ++ticks;
    }
    ASSERT_LT(ticks, 200);
    // Only the readings of each charging second, the last one without power: no stop event.
    std::vector<CPEventData> const sent = events.take();
    ASSERT_EQ(sent.size(), static_cast<size_t>(ticks));
    for (CPEventData const& event : sent) {
        EXPECT_EQ(event.event, CPEventE::ChargingUpdate);
    }
    EXPECT_EQ(sent.back().session.activePower, 0.0f);
    with(id, [&](SimulatedCP const& cp) {
        EXPECT_FLOAT_EQ(sent.back().session.energy, cp.sessionEnergyWh);
        EXPECT_GE(cp.soc, 80.0f);
        EXPECT_EQ(cp.powerW, 0.0f);
        EXPECT_EQ(cp.voltage[0], 0.0f);
        EXPECT_FALSE(cp.powerSeries.empty());
        // The conditional keeps back() away from an empty series; its 1 then differs from the
        // expected 0 and fails the check instead.
        EXPECT_EQ(cp.powerSeries.empty() ? 1u : cp.powerSeries.back().powerW, 0u);
        EXPECT_GT(cp.sessionEnergyWh, 0.0f);
        return 0;
    });
    // Further ticks record the plugged-in vehicle at 0 W.
    tick();
    // The series grows for as long as a vehicle is plugged in, not only while it charges, so its
    // newest sample carries the time of this tick.
    EXPECT_EQ(with(id, [](SimulatedCP const& cp) { return cp.powerSeries.back().timestampMs; }),
              g_nowMs.load());
}

TEST_F(ScenarioTest, PowerHistoryKeepsTheLast600Seconds) {
    InternalId const plugged = add(CurrentFlowE::ac);
    InternalId const empty = add(CurrentFlowE::ac);
    apply(plugged, SimActionKindE::ConnectVehicle);
    // tick() advances the clock before the simulator runs, so the first sample is stamped one
    // second from now.
    int64_t const first = g_nowMs.load() + 1000;
    for (int i = 0; i < 601; ++i) {
        tick();
    }
    with(plugged, [&](SimulatedCP const& cp) {
        EXPECT_EQ(cp.powerSeries.size(), 600u);
        // 601 samples were taken and the oldest was dropped, so the series now begins with the
        // second tick. The count of connected seconds below is not capped and stays at 601.
        EXPECT_EQ(cp.powerSeries.front().timestampMs, first + 1000);
        EXPECT_EQ(cp.powerSeries.back().timestampMs, g_nowMs.load());
        EXPECT_EQ(cp.connectedSeconds, 601u);
        return 0;
    });
    // Without a vehicle nothing is recorded at all, not even samples of 0 W.
    EXPECT_TRUE(with(empty, [](SimulatedCP const& cp) { return cp.powerSeries.empty(); }));
    kesl::cp::general::GeneralStatus status;
    ASSERT_EQ(GeneralCPManager::instance().userGetStatus(plugged, status), zyl::ErrorE::Ok);
    EXPECT_EQ(status.powerSeries.value().size(), 600u);
}

TEST(SimulatorLogTest, PrefixAndProgressLines) {
    SimulatedCP cp;
    // The prefix keeps only the first eight digits of an id, here 12345678; a shorter id such as 7
    // is shown whole.
    cp.id = InternalId(1234567890);
    cp.name = "Bay";
    cp.chargingMode = "3-phase";
    EXPECT_EQ(
        text(Peer::prefix(cp)),
        "\x1b[90m[SIM]\x1b[0m \x1b[36m\x1b[1mAC 3F\x1b[0m \x1b[37mBay\x1b[0m \x1b[90m(12345678)\x1b[0m");
    cp.chargingMode = "1-phase";
    EXPECT_EQ(plain(text(Peer::prefix(cp))), "[SIM] AC 1F Bay (12345678)");
    cp.currentFlow = CurrentFlowE::dc;
    // Twenty characters reach exactly to the end of the colour code before the label, so this
    // checks the DC colour and nothing after it.
    EXPECT_EQ(text(Peer::prefix(cp)).substr(0, 20), "\x1b[90m[SIM]\x1b[0m \x1b[35m");
    EXPECT_EQ(plain(text(Peer::prefix(cp))), "[SIM] DC    Bay (12345678)");
    // A name too long for the prefix is cut off, leaving 255 characters in total.
    cp.name = zyl::String('x', 400);
    EXPECT_EQ(Peer::prefix(cp).length(), 255u);

    struct ProgressCase {
        CurrentFlowE flow;
        float soc;
        char const* tail;
    };
    // The taper is mentioned only when it reduces power: 50 % still has factor 1.0 and shows none,
    // while 55 % shows 90%. AC shows the first phase's readings instead.
    std::vector<ProgressCase> const cases = {
        {CurrentFlowE::dc, 85.0f, "| SOC 85% (taper 35%)"},
        {CurrentFlowE::dc, 95.0f, "| SOC 95% (taper 20%)"},
        {CurrentFlowE::dc, 55.0f, "| SOC 55% (taper 90%)"},
        {CurrentFlowE::dc, 65.0f, "| SOC 65% (taper 75%)"},
        {CurrentFlowE::dc, 75.0f, "| SOC 75% (taper 55%)"},
        {CurrentFlowE::dc, 50.0f, "| SOC 50%"},
        {CurrentFlowE::ac, 50.0f, "| L1: 230V 15.9A"},
    };
    for (ProgressCase const& c : cases) {
        SimulatedCP p;
        p.id = InternalId(7);
        p.name = "Bay";
        p.currentFlow = c.flow;
        p.soc = c.soc;
        // Chosen to show the rounding and padding: 11000 W becomes 11.0 kW, 1234 Wh becomes 1.23
        // kWh and 125 seconds become 02:05.
        p.powerW = 11000.0f;
        p.sessionEnergyWh = 1234.0f;
        p.chargingSeconds = 125;
        p.voltage = {230.0f, 230.0f, 230.0f};
        p.current = {15.9f, 15.9f, 15.9f};
        testlog::LogCapture log;
        Peer::logProgress(p);
        ASSERT_EQ(log.lines().size(), 1u);
        std::string const label = c.flow == CurrentFlowE::dc ? "DC   " : "AC 3F";
        EXPECT_EQ(plain(log.lines()[0].text),
                  "[SIM] " + label + " Bay (7)    11.0 kW | 1.23 kWh | 02:05 " + c.tail);
    }
}

}  // namespace
