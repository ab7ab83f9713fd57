// The energy-meter simulator, driven by an injected clock: the test decides when a simulated
// second passes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/energymeter/energymeter_simulator.h"
#include "support/log_lines.h"
#include "support/meter_recorder.h"

namespace em = zyl::driver::energymeter;
using em::ConnectionStateE;
using em::EnergymeterSimulator;
using em::Measurement;
using testsupport::eventually;
using testsupport::LogLines;
using testsupport::MeterReport;

namespace {

// The default seed of Sim, so simulators built without an argument make the same random choices
// and can be compared tick by tick.
constexpr uint32_t kSeed = 20240611;

// The simulation thread's sleep: returns only when the test lets a second pass.
class ManualClock {
public:
    // The callable keeps a pointer to this clock, so the clock must outlive the simulation thread.
    // The requested duration is ignored: a sleep costs one unit of allowance whatever its length.
    EnergymeterSimulator::SleepFn sleepFn() {
        return EnergymeterSimulator::SleepFn([this](long) { wait(); });
    }
    // Adds to what is left instead of replacing it, so seconds granted before the thread goes to
    // sleep are not lost.
    void allow(int seconds) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_allowance += seconds;
        m_cv.notify_all();
    }
    // Lets every sleep return at once from now on.
    void release() {
        // One-way: nothing sets the flag back, so a simulator restarted after this runs without
        // pausing.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked before blocking and after every wake-up, which covers both an
        // allowance granted earlier and a spurious wake-up.
        m_cv.wait(lock, [this] { return m_released || m_allowance > 0; });
        // Still under the lock that saw the allowance above zero, so the count cannot become
        // negative.
        if (!m_released) --m_allowance;
    }

    // Guards m_allowance and m_released, which the test's thread writes and the simulation thread
    // reads.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_allowance = 0;
    bool m_released = false;
};

// Leaves the power factor out: 80/230 A at 230 V gives 80 W again.
float phasePower(const em::LineMeasurement& line) { return line.current * line.voltage; }

// One simulator with its clock and its reports.
struct Sim {
    // The clock is already constructed when sleepFn() is called here, because it is declared
    // before the meter. The recorder is wired before any start, so the start report is caught too.
    explicit Sim(uint32_t seed = kSeed) : meter(em::UsageE::enet_monitor, seed, clock.sleepFn()) {
        recorder.wire(meter);
    }
    // Releasing comes first: a thread blocked in wait() has to return before it can end. Tests
    // that stop the meter themselves get a second deinit here.
    ~Sim() {
        clock.release();
        meter.deinitHardwareCustom();
    }

    // Started; the thread has run its first tick and waits for the clock.
    void start() {
        // Two reports are due: one from configureHardwareCustom() itself and one from the thread's
        // first tick. With no allowance the thread then stays in its sleep, so the count stands
        // still. A failed ASSERT leaves this helper only, not the calling test.
        const size_t before = recorder.count();
        ASSERT_EQ(meter.configureHardwareCustom(), zyl::ErrorE::Ok);
        ASSERT_TRUE(eventually([&] { return recorder.count() == before + 2; }, 5000));
    }
    // Simulated seconds run on the test's thread, one report each.
    std::vector<MeterReport> ticks(int n) {
        // Returns just the reports added by this call, so index 0 is the first tick made here.
        // That needs the thread to be parked in its clock, or its own reports would be mixed in.
        const size_t before = recorder.count();
        for (int i = 0; i < n; ++i) meter.tick();
        const std::vector<MeterReport> all = recorder.reports();
        return std::vector<MeterReport>(all.begin() + static_cast<long>(before), all.end());
    }

    // The order of these members matters: they are destroyed in reverse, so the meter goes while
    // the clock and the recorder it uses still exist.
    ManualClock clock;
    testsupport::MeterRecorder recorder;
    EnergymeterSimulator meter;
};

}  // namespace

TEST(Simulator, FirstReportIsTheBaseLoad) {
    Sim sim;
    ASSERT_EQ(sim.meter.configureHardwareCustom(), zyl::ErrorE::Ok);
    // At least one, not exactly one: the thread may already have added its first tick. The start
    // report is therefore taken from the front.
    ASSERT_GE(sim.recorder.count(), 1u);
    const MeterReport first = sim.recorder.reports().front();
    EXPECT_EQ(first.state, ConnectionStateE::Online);
    // Watts per phase. L1 draws 80 / 230 = 0.348 A, and 80 + 60 + 70 gives the 210 W total checked
    // below, without the power factor.
    const float base[3] = {80.0f, 60.0f, 70.0f};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(first.measurement.lines[i].current, base[i] / 230.0f);
        EXPECT_FLOAT_EQ(first.measurement.lines[i].voltage, 230.0f);
        EXPECT_FLOAT_EQ(first.measurement.lines[i].frequency, 50.0f);
        EXPECT_FLOAT_EQ(first.measurement.lines[i].powerFactor, 0.95f);
    }
    EXPECT_FLOAT_EQ(first.measurement.totalPower, 210.0f);
    EXPECT_FLOAT_EQ(first.measurement.totalEnergy, 0.0f);
}

TEST(Simulator, ItsThreadTicksOncePerSecondOfItsClock) {
    // Created before the simulator so that the messages of its start are captured.
    LogLines log;
    Sim sim;
    sim.start();
    EXPECT_TRUE(log.contains("EnergymeterSimulator simulation thread started"));
    EXPECT_TRUE(log.contains("EnergymeterSimulator configured and running"));
    const size_t before = sim.recorder.count();
    // Three sleeps return and the thread blocks on the fourth, so the count settles at exactly
    // three more.
    sim.clock.allow(3);
    ASSERT_TRUE(eventually([&] { return sim.recorder.count() == before + 3; }, 5000));
    EXPECT_EQ(sim.meter.configureHardwareCustom(), zyl::ErrorE::Ok);  // running: nothing happens
    sim.clock.release();
    sim.meter.deinitHardwareCustom();
    EXPECT_TRUE(log.contains("EnergymeterSimulator simulation thread stopped"));
    EXPECT_TRUE(log.contains("EnergymeterSimulator stopped"));
    EXPECT_EQ(sim.meter.activeApplianceCount(), 0u);
}

TEST(Simulator, DisconnectScenarioIsThirtySecondsOffline) {
    LogLines log;
    Sim sim;
    sim.start();
    sim.meter.setScenario("disconnect");
    // "disconnect" acts as a one-time command and is not kept as the current scenario.
    EXPECT_EQ(sim.meter.getScenario(), "normal");
    const std::vector<MeterReport> reports = sim.ticks(30);
    // Indexes 0 to 28 are offline with a zeroed reading; index 29, the thirtieth second, is
    // already online again.
    for (size_t i = 0; i < 29; ++i) {
        EXPECT_EQ(reports[i].state, ConnectionStateE::Offline) << i;
        EXPECT_EQ(reports[i].measurement, Measurement()) << i;
    }
    EXPECT_EQ(reports[29].state, ConnectionStateE::Online);
    const auto lines = log.matching("EnergymeterSimulator: reconnected, next disconnect in ");
    ASSERT_EQ(lines.size(), 1u);
    // The number is read from after the last space, so the message has to keep it in its last
    // word.
    const int next = std::stoi(lines[0].substr(lines[0].rfind(' ') + 1));
    EXPECT_GE(next, 60);
    EXPECT_LE(next, 600);
}

TEST(Simulator, ReconnectEndsADisconnectAtTheNextSecond) {
    Sim sim;
    sim.start();
    sim.meter.setScenario("disconnect");
    // Only two of the thirty offline seconds have passed, so coming back online in the next tick
    // must be the work of "reconnect".
    EXPECT_EQ(sim.ticks(2)[1].state, ConnectionStateE::Offline);
    sim.meter.setScenario("reconnect");
    EXPECT_EQ(sim.meter.getScenario(), "normal");
    EXPECT_EQ(sim.ticks(1)[0].state, ConnectionStateE::Online);
}

TEST(Simulator, UnknownScenarioIsLoggedAndActsAsNormal) {
    LogLines log;
    Sim sim;
    // A known scenario is set first, so that "normal" afterwards is the result of the fallback and
    // not just the initial value.
    sim.meter.setScenario("grid_overload");
    EXPECT_EQ(sim.meter.getScenario(), "grid_overload");
    sim.meter.setScenario("blackout");
    EXPECT_EQ(sim.meter.getScenario(), "normal");
    EXPECT_TRUE(log.contains(spdlog::level::warn, "EnergymeterSimulator: unknown scenario 'blackout'"));
    EXPECT_TRUE(log.contains("EnergymeterSimulator: setting scenario to 'blackout'"));
}

struct ScenarioCase {
    // GoogleTest finds this through the argument's type and prints the name instead of the raw
    // bytes of the struct.
    friend void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* scenario;
    float factor;        // on the base load
    int imbalancePhase;  // -1: none
};

class SimulatorScenarios : public testing::TestWithParam<ScenarioCase> {};

// Two simulators from the same seed, one under the scenario: they differ by the scaled base
// load (and the imbalance) only, and the power factors stay those of the unscaled base load.
TEST_P(SimulatorScenarios, ChangeTheBaseLoadOnly) {
    const ScenarioCase& c = GetParam();
    Sim normal;
    Sim changed;
    // Both simulators run the tick of start() before the scenario is set, which keeps their random
    // sequences in step.
    normal.start();
    changed.start();
    changed.meter.setScenario(c.scenario);
    // Limits of the wandering base load per phase: 20 W either side of 80, 60 and 70 W.
    const float low[3] = {60.0f, 40.0f, 50.0f};
    const float high[3] = {100.0f, 80.0f, 90.0f};
    const std::vector<MeterReport> a = normal.ticks(1500);
    const std::vector<MeterReport> b = changed.ticks(1500);
    for (size_t t = 0; t < a.size(); ++t) {
        ASSERT_EQ(a[t].state, b[t].state);
        // An offline reading is all zeros and has no base load to compare, but both simulators
        // must still be offline in the same seconds.
        if (a[t].state != ConnectionStateE::Online) continue;
        for (int i = 0; i < 3; ++i) {
            const em::LineMeasurement& la = a[t].measurement.lines[i];
            const em::LineMeasurement& lb = b[t].measurement.lines[i];
            ASSERT_FLOAT_EQ(la.powerFactor, lb.powerFactor) << "tick " << t << " L" << i + 1;
            ASSERT_FLOAT_EQ(la.voltage, lb.voltage);
            // Appliance loads are equal on both sides and cancel out, leaving base x (factor - 1).
            // At a base of 80 W, factor 4 gives 320 - 80 = 240, and 240 / 3 is 80 again; factor
            // 0.2 gives 16 - 80 = -64, and -64 / -0.8 is 80.
            float extra = phasePower(lb) - phasePower(la);
            if (i == c.imbalancePhase) extra -= 8000.0f;
            // A factor of 1 would mean dividing by zero below, so here the two powers are compared
            // directly.
            if (c.factor == 1.0f) {
                ASSERT_NEAR(extra, 0.0f, 0.05f) << "tick " << t << " L" << i + 1;
            } else {
                const float base = extra / (c.factor - 1.0f);
                ASSERT_GE(base, low[i] - 0.5f) << "tick " << t << " L" << i + 1;
                ASSERT_LE(base, high[i] + 0.5f) << "tick " << t << " L" << i + 1;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SimulatorScenarios,
                         testing::Values(ScenarioCase{"GridOverload", "grid_overload", 4.0f, -1},
                                         ScenarioCase{"LowPower", "low_power", 0.2f, -1},
                                         ScenarioCase{"PhaseImbalance", "phase_imbalance", 1.0f, 0},
                                         ScenarioCase{"Normal", "normal", 1.0f, -1},
                                         ScenarioCase{"Unknown", "storm", 1.0f, -1}),
                         [](const testing::TestParamInfo<ScenarioCase>& info) { return info.param.name; });

TEST(Simulator, PhaseImbalanceWithoutAppliancesKeepsTheBasePowerFactor) {
    Sim sim;
    sim.start();
    // The seed must bring no appliance in the first two seconds, as an appliance would change both
    // the power and the power factor of its phase. This is checked before and after the tick.
    ASSERT_EQ(sim.meter.activeApplianceCount(), 0u);
    sim.meter.setScenario("phase_imbalance");
    const MeterReport r = sim.ticks(1)[0];
    ASSERT_EQ(sim.meter.activeApplianceCount(), 0u) << "pick another seed";
    ASSERT_EQ(r.state, ConnectionStateE::Online);
    EXPECT_NEAR(phasePower(r.measurement.lines[0]) - 8000.0f, 80.0f, 4.5f);  // two seconds of 2 W steps
    EXPECT_FLOAT_EQ(r.measurement.lines[0].powerFactor, 0.95f);
}

// A long run: frequency, voltages, appliance count and cooldowns stay within their bounds,
// and energy grows by each online second's power only.
TEST(Simulator, LongRunStaysWithinItsBounds) {
    LogLines log;
    // The appliance messages are parsed below to follow starts and ends, so debug lines have to
    // reach the log.
    logging::setLevel(spdlog::level::debug);
    Sim sim;
    sim.start();
    std::map<std::string, long> finishedAt;
    std::map<std::string, bool> running;
    std::map<std::string, float> cooldownOf;
    for (const em::ApplianceType& t : em::kApplianceTypes) cooldownOf[t.name] = t.cooldown;
    // Negative means no online reading yet; the first one only sets the starting point.
    float energy = -1.0f;
    int offline = 0;
    size_t seenLines = log.lines().size();
    for (long t = 0; t < 6000; ++t) {
        const MeterReport r = sim.ticks(1)[0];
        ASSERT_LE(sim.meter.activeApplianceCount(), 5u);
        if (r.state == ConnectionStateE::Online) {
            for (const em::LineMeasurement& line : r.measurement.lines) {
                ASSERT_GE(line.frequency, 49.95f);
                ASSERT_LE(line.frequency, 50.05f);
                ASSERT_GE(line.voltage, 226.0f);
                ASSERT_LT(line.voltage, 234.0f);
            }
            if (energy >= 0.0f) {
                // One second at P watts adds P / 3600 Wh, so 3600 W adds 1 Wh. The tolerance
                // leaves room for float rounding in the growing total.
                ASSERT_NEAR(r.measurement.totalEnergy - energy, r.measurement.totalPower / 3600.0f, 0.05f);
            }
            // Not updated while offline, so the first reading after an outage is compared with the
            // last one before it, and energy counted during the outage would show.
            energy = r.measurement.totalEnergy;
        } else {
            ++offline;
            ASSERT_EQ(r.measurement, Measurement());
        }
        const std::vector<testsupport::LogLine> lines = log.lines();
        // Looks at the lines added by this tick only, which is why t can serve as the time of the
        // event.
        for (size_t i = seenLines; i < lines.size(); ++i) {
            const std::string& text = lines[i].text;
            const std::string prefix = "Simulator EM: ";
            if (text.rfind(prefix, 0) != 0) continue;
            const size_t act = text.find(" activated (");
            if (act != std::string::npos) {
                const std::string name = text.substr(prefix.size(), act - prefix.size());
                ASSERT_FALSE(running[name]) << name << " started twice at " << t;
                // Looked up with count() because an appliance that has not finished yet has no
                // cooldown to keep; operator[] would invent a finish at tick 0.
                if (finishedAt.count(name) != 0) {
                    ASSERT_GE(t - finishedAt[name], static_cast<long>(cooldownOf[name]))
                        << name << " at " << t;
                }
                // Nine is the length of " finished" with its leading space.
                running[name] = true;
            } else if (text.size() > 9 && text.compare(text.size() - 9, 9, " finished") == 0) {
                const std::string name = text.substr(prefix.size(), text.size() - 9 - prefix.size());
                running[name] = false;
                finishedAt[name] = t;
            }
        }
        seenLines = lines.size();
    }
    // Without an outage and a finished appliance, the checks above would have passed without
    // testing those cases.
    EXPECT_GT(offline, 0);  // the run saw simulated disconnects
    EXPECT_FALSE(finishedAt.empty());
}

TEST(Simulator, RestartKeepsTheAccumulatedEnergy) {
    Sim sim;
    sim.start();
    sim.meter.setScenario("reconnect");  // no disconnect for 600 s
    const MeterReport before = sim.ticks(50).back();
    ASSERT_GT(before.measurement.totalEnergy, 0.0f);
    sim.clock.release();
    sim.meter.deinitHardwareCustom();
    // Drops the reports of the first run, so that index 0 below is the start report of the second.
    sim.recorder.clear();
    ASSERT_EQ(sim.meter.configureHardwareCustom(), zyl::ErrorE::Ok);
    // The clock stays released, so the thread runs freely and may pass two reports before the
    // count is read; an exact comparison could miss it.
    ASSERT_TRUE(eventually([&] { return sim.recorder.count() >= 2; }, 5000));
    sim.meter.deinitHardwareCustom();
    const std::vector<MeterReport> after = sim.recorder.reports();
    EXPECT_FLOAT_EQ(after[0].measurement.totalEnergy, 0.0f);  // the start report carries none
    for (size_t i = 1; i < after.size(); ++i) {
        // The free-running thread can reach a simulated disconnect, whose zeroed reading says
        // nothing about the stored energy.
        if (after[i].state != ConnectionStateE::Online) continue;
        EXPECT_GT(after[i].measurement.totalEnergy, before.measurement.totalEnergy);
    }
}
