// GPIO lines on the simulated chip (no chip device exists here) and the libgpiod back end's
// open failure.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/board/gpio.h"
#include "drivers/board/gpio_sim.h"
#include "support/log_lines.h"
#include "zyl/fs.h"

namespace board = zyl::driver::board;
using board::GPIO;
using board::GPIO_reserve;
using board::GPIODirE;
using board::GPIOEdgeE;
using board::GPIOLvlE;
using board::gpio::SimulatedChip;
using testsupport::eventually;
using testsupport::LogLines;
using zyl::ErrorE;

namespace {

// There is one simulated chip for the whole process, so its records outlive a single test. Tests
// stay apart by using different pins; the table-driven suites reuse one pin per suite and
// therefore reset the part they look at before they measure.
SimulatedChip& sim() { return SimulatedChip::instance(); }

// Collects the levels a watched line reports. The callback comes from the line's worker thread
// while the test reads from its own, so the mutex guards the vector on both sides. The object has
// to live as long as the watch, which holds only its address.
struct Recorder {
    std::mutex mutex;
    std::vector<GPIOLvlE> levels;

    // The watch takes a plain function and an untyped argument, so this is static and gets its
    // object back from that argument.
    static void callback(void* arg, GPIOLvlE level) {
        auto* self = static_cast<Recorder*>(arg);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->levels.push_back(level);
    }
    // Returns a copy made under the lock, so the test can compare it at leisure while further
    // events may still arrive.
    std::vector<GPIOLvlE> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return levels;
    }
    size_t count() { return seen().size(); }
};

// Keeps only the active flag of each recorded output, in the order driven, so a test can compare
// the sequence with a simple list.
std::vector<bool> drivenLevels(unsigned pin) {
    std::vector<bool> out;
    for (const auto& record : sim().outputs(pin)) out.push_back(record.active);
    return out;
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// On an active-low line the inactive state is electrically high, so reserving pin 5 leaves it
// high: whatever hangs on the line is not switched on by the reservation.
TEST(GpioReserve, ClaimsTheLineAsAnInactiveOutputUnderTheConsumerLabel) {
    LogLines log;
    auto line = GPIO_reserve(5, true);
    ASSERT_TRUE(line);
    EXPECT_TRUE(sim().requested(5));
    EXPECT_EQ(sim().consumer(5), "VIDUvera-ZYL");
    EXPECT_EQ(sim().direction(5), GPIODirE::Output);
    EXPECT_TRUE(sim().activeLow(5));
    EXPECT_TRUE(sim().physicalHigh(5));  // inactive, active-low
    EXPECT_TRUE(log.contains(spdlog::level::info, "GPIO 5 reserved (active_low=true)"));

    // The returned handle owns the claim; dropping it is what gives the line back to the chip.
    line.reset();
    EXPECT_FALSE(sim().requested(5));
}

TEST(GpioReserve, RefusesPinsAtOrAboveTheLineCount) {
    // Pins count from 0, so the line count itself is the first number refused; 65535 is the
    // largest value an unsigned short can hold.
    for (unsigned short pin : {static_cast<unsigned short>(SimulatedChip::kLineCount), static_cast<unsigned short>(60),
                               static_cast<unsigned short>(65535)}) {
        LogLines log;
        EXPECT_FALSE(GPIO_reserve(pin, false)) << pin;
        EXPECT_TRUE(log.contains(spdlog::level::err, "Invalid GPIO pin " + std::to_string(pin))) << pin;
    }
}

// The claim is exclusive for as long as the first handle lives. The refusal must not disturb it,
// and the pin is free again as soon as that handle is reset.
TEST(GpioReserve, ALineAlreadyRequestedCannotBeReservedAgain) {
    auto first = GPIO_reserve(6, false);
    ASSERT_TRUE(first);
    LogLines log;
    EXPECT_FALSE(GPIO_reserve(6, false));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to request GPIO 6"));
    first.reset();
    EXPECT_TRUE(GPIO_reserve(6, false));
}

TEST(GpioReserve, AnUnopenableChipDeviceGivesNoLine) {
    // A chip path that exists goes to libgpiod; a plain file is no chip.
    char pattern[] = "/tmp/kesl_gpio_XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
    // not a string literal.
    const std::filesystem::path root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root / "dev");
    {
        // Opening for writing creates the file; it stays empty, and its existence is all that is
        // needed to leave the simulated chip.
        FILE* file = std::fopen((root / "dev/gpiochip0").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    // The prefix applies to the whole process. It is kept here and put back before the folder is
    // deleted; otherwise later tests would look up their paths below a folder that no longer
    // exists.
    const std::filesystem::path previous = zyl::fs::rootPrefix();
    zyl::fs::setRootPrefix(root);
    LogLines log;
    EXPECT_FALSE(GPIO_reserve(7, false));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to open GPIO chip " + (root / "dev/gpiochip0").string()));
    zyl::fs::setRootPrefix(previous);
    std::filesystem::remove_all(root);
}

// One row of the level table: the levels set in turn, the result of each call, and the outputs
// that really reach the chip. The last list may be shorter, since a repeated or refused level
// drives nothing.
struct LevelCase {
    const char* name;
    std::vector<GPIOLvlE> sets;
    std::vector<ErrorE> results;
    std::vector<bool> driven;  // after the reservation's own inactive level
};

// GoogleTest finds this by argument type and prints the case by name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class GpioLevels : public testing::TestWithParam<LevelCase> {};

// The line remembers its level and touches the chip only on a change. For High, Undefined, High
// the first call drives true, the second returns InvalidArgument and leaves the remembered High
// alone, and the third finds High already set, so the chip sees a single output.
TEST_P(GpioLevels, DrivesOnlyChangesOfLevel) {
    const LevelCase& c = GetParam();
    auto line = GPIO_reserve(8, false);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->set(GPIODirE::Output), ErrorE::Ok);
    // Drops what the reservation and the direction call have driven, so that only the calls from
    // the table are counted.
    sim().clearOutputs(8);
    std::vector<ErrorE> results;
    for (GPIOLvlE level : c.sets) results.push_back(line->set(level));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(drivenLevels(8), c.driven);
}

// The lambda turns the case name into part of the test name, so names must be unique and may hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, GpioLevels,
    testing::Values(
        LevelCase{"HighTwice", {GPIOLvlE::High, GPIOLvlE::High}, {ErrorE::Ok, ErrorE::Ok}, {true}},
        LevelCase{"LowWhileLow", {GPIOLvlE::Low}, {ErrorE::Ok}, {}},
        LevelCase{"Undefined", {GPIOLvlE::Undefined}, {ErrorE::InvalidArgument}, {}},
        LevelCase{"UndefinedKeepsLevel",
                  {GPIOLvlE::High, GPIOLvlE::Undefined, GPIOLvlE::High},
                  {ErrorE::Ok, ErrorE::InvalidArgument, ErrorE::Ok},
                  {true}},
        LevelCase{"Toggle",
                  {GPIOLvlE::High, GPIOLvlE::Low, GPIOLvlE::High},
                  {ErrorE::Ok, ErrorE::Ok, ErrorE::Ok},
                  {true, false, true}}),
    [](const testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

// set(Input) returns Ok without changing the chip's line yet. The later watch applies direction,
// edge, pull-up and the debounce of 50000 microseconds, which is 50 ms. Code that reads the
// direction between the two calls still sees an output.
TEST(GpioDirection, InputRightAfterReservationLeavesTheLineAnOutputUntilWatched) {
    auto line = GPIO_reserve(9, true);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->set(GPIODirE::Input), ErrorE::Ok);
    EXPECT_EQ(sim().direction(9), GPIODirE::Output);

    Recorder recorder;
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Recorder::callback, &recorder), ErrorE::Ok);
    EXPECT_EQ(sim().direction(9), GPIODirE::Input);
    EXPECT_EQ(sim().edge(9), GPIOEdgeE::Both);
    EXPECT_TRUE(sim().pullUp(9));
    EXPECT_EQ(sim().debounceUs(9), 50000u);
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
}

// Both refusals happen before a worker is started, so running() stays false and there is nothing
// for unwatch() to stop.
TEST(GpioWatch, RefusedArguments) {
    auto line = GPIO_reserve(10, true);
    ASSERT_TRUE(line);
    Recorder recorder;
    LogLines log;
    EXPECT_EQ(line->watch(GPIOEdgeE::Both, nullptr, &recorder), ErrorE::InvalidArgument);
    EXPECT_TRUE(log.contains("Invalid GPIO watch func"));
    EXPECT_EQ(line->watch(GPIOEdgeE::None, &Recorder::callback, &recorder), ErrorE::InvalidArgument);
    EXPECT_TRUE(log.contains("Invalid GPIO edge mode"));
    EXPECT_FALSE(line->running());
    EXPECT_EQ(line->unwatch(), ErrorE::OperationNotInProgress);
}

TEST(GpioWatch, ASecondWatchWhileRunningIsBusy) {
    auto line = GPIO_reserve(11, true);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->set(GPIODirE::Input), ErrorE::Ok);
    Recorder recorder;
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Recorder::callback, &recorder), ErrorE::Ok);
    EXPECT_TRUE(line->running());
    // The refused call leaves the first watch in place, as the successful unwatch() after it
    // shows.
    EXPECT_EQ(line->watch(GPIOEdgeE::Rising, &Recorder::callback, &recorder), ErrorE::Busy);
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
    EXPECT_FALSE(line->running());
}

// Unlike a missing callback or edge, this refusal comes with a running worker. An InvalidArgument
// from watch() therefore does not prove that nothing was started, and the caller still has to call
// unwatch().
TEST(GpioWatch, EdgeDetectionOnAnOutputIsRefusedButTheWorkerRuns) {
    auto line = GPIO_reserve(12, false);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->set(GPIODirE::Output), ErrorE::Ok);
    Recorder recorder;
    LogLines log;
    EXPECT_EQ(line->watch(GPIOEdgeE::Rising, &Recorder::callback, &recorder), ErrorE::InvalidArgument);
    EXPECT_TRUE(log.contains("Edge detection can be set only for input GPIOs"));
    EXPECT_TRUE(line->running());
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
}

TEST(GpioWatch, EventsOfOneWakeUpReachTheCallbackInOrder) {
    auto line = GPIO_reserve(13, true);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->set(GPIODirE::Input), ErrorE::Ok);
    Recorder recorder;
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Recorder::callback, &recorder), ErrorE::Ok);
    // Both events go in with one call. A rising edge must arrive as High and a falling one as Low,
    // in the order given.
    sim().injectEdgeEvents(13, {GPIOEdgeE::Rising, GPIOEdgeE::Falling});
    // The callback runs on the worker thread, so the test polls for up to 3 seconds instead of
    // expecting the events at once.
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 2; }, 3000));
    EXPECT_EQ(recorder.seen(), (std::vector<GPIOLvlE>{GPIOLvlE::High, GPIOLvlE::Low}));
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
}

TEST(GpioWatch, MoreThanOneBatchOfEventsArrivesComplete) {
    auto line = GPIO_reserve(14, false);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->set(GPIODirE::Input), ErrorE::Ok);
    Recorder recorder;
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Recorder::callback, &recorder), ErrorE::Ok);
    std::vector<GPIOEdgeE> edges;
    std::vector<GPIOLvlE> expected;
    // Edges and expected levels are built side by side and alternate, so a lost, doubled or
    // swapped event among the 40 shows up as a different sequence.
    for (int i = 0; i < 40; ++i) {
        edges.push_back(i % 2 == 0 ? GPIOEdgeE::Rising : GPIOEdgeE::Falling);
        expected.push_back(i % 2 == 0 ? GPIOLvlE::High : GPIOLvlE::Low);
    }
    sim().injectEdgeEvents(14, edges);
    ASSERT_TRUE(eventually([&] { return recorder.count() >= expected.size(); }, 5000));
    EXPECT_EQ(recorder.seen(), expected);
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
}

// The edge None stands for an event type the worker does not know. The callback is still called,
// with the level left by the event before it, which is why High is recorded twice.
TEST(GpioWatch, UnknownEventTypeIsLoggedAndKeepsTheLevel) {
    auto line = GPIO_reserve(15, false);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->set(GPIODirE::Input), ErrorE::Ok);
    Recorder recorder;
    LogLines log;
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Recorder::callback, &recorder), ErrorE::Ok);
    sim().injectEdgeEvents(15, {GPIOEdgeE::Rising, GPIOEdgeE::None});
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 2; }, 3000));
    EXPECT_EQ(recorder.seen(), (std::vector<GPIOLvlE>{GPIOLvlE::High, GPIOLvlE::High}));
    EXPECT_TRUE(log.contains("Unknown edge event type: 0 for GPIO 15"));
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
}

// Electrical changes at the pin go through the 50 ms debounce; the edge setting filters them.
struct DebounceCase {
    const char* name;
    GPIOEdgeE edge;
    bool activeLow;
    std::vector<bool> physical;  // each level held for `holdMs`
    long holdMs;
    std::vector<GPIOLvlE> expected;
};

void PrintTo(const DebounceCase& c, std::ostream* os) { *os << c.name; }

class GpioDebounce : public testing::TestWithParam<DebounceCase> {};

// Runs one row on pin 16: start from logical low, watch, play the electrical levels, then compare
// what the watcher heard.
TEST_P(GpioDebounce, ReportsOnlyStableChangesOfTheSelectedEdges) {
    const DebounceCase& c = GetParam();
    auto line = GPIO_reserve(16, c.activeLow);
    ASSERT_TRUE(line);
    // Passing the active-low flag as the level gives logical low for both polarities: physically
    // high when active-low, physically low when active-high. Without it a row could start with the
    // level left by the previous one.
    sim().setInputLevel(16, c.activeLow);  // logical low to begin with
    ASSERT_EQ(line->set(GPIODirE::Input), ErrorE::Ok);
    Recorder recorder;
    ASSERT_EQ(line->watch(c.edge, &Recorder::callback, &recorder), ErrorE::Ok);
    for (bool level : c.physical) {
        sim().setInputLevel(16, level);
        sleepMs(c.holdMs);
    }
    // The result is not checked, because the comparison below decides. A row that expects nothing
    // is satisfied here at once and relies on the pause that follows.
    eventually([&] { return recorder.count() >= c.expected.size(); }, 3000);
    sleepMs(200);  // nothing further arrives
    EXPECT_EQ(recorder.seen(), c.expected);
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
}

// Five levels of 2 ms bounce for about 10 ms, far below the debounce, so only the final closed
// state is reported. A pulse of 5 ms is back at its start before it counts. Levels held for 300 ms
// all pass: press, release, press gives two High with the rising edge selected and one Low with
// the falling edge.
INSTANTIATE_TEST_SUITE_P(
    Table, GpioDebounce,
    testing::Values(
        // A contact that bounces for a few milliseconds before it settles closed.
        DebounceCase{"BouncingPressIsOneEdge", GPIOEdgeE::Both, true, {false, true, false, true, false}, 2,
                     {GPIOLvlE::High}},
        DebounceCase{"PulseShorterThanDebounceIsSwallowed", GPIOEdgeE::Both, true, {false, true}, 5, {}},
        DebounceCase{"PressAndRelease", GPIOEdgeE::Both, true, {false, true}, 300, {GPIOLvlE::High, GPIOLvlE::Low}},
        DebounceCase{"RisingOnly", GPIOEdgeE::Rising, true, {false, true, false}, 300,
                     {GPIOLvlE::High, GPIOLvlE::High}},
        DebounceCase{"FallingOnly", GPIOEdgeE::Falling, true, {false, true, false}, 300, {GPIOLvlE::Low}},
        DebounceCase{"ActiveHighContact", GPIOEdgeE::Both, false, {true, false}, 300,
                     {GPIOLvlE::High, GPIOLvlE::Low}}),
    [](const testing::TestParamInfo<DebounceCase>& info) { return info.param.name; });

TEST(GpioWorker, AWaitErrorEndsTheWorkerAndANewWatchStartsItAgain) {
    auto line = GPIO_reserve(17, true);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->set(GPIODirE::Input), ErrorE::Ok);
    Recorder recorder;
    LogLines log;
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Recorder::callback, &recorder), ErrorE::Ok);
    sim().injectWaitError(17);
    // After the injected error the worker ends by itself, without a call to unwatch(); a caller
    // learns of it through running() or the log.
    ASSERT_TRUE(eventually([&] { return !line->running(); }, 3000));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to wait for edge events of GPIO 17"));
    EXPECT_EQ(line->unwatch(), ErrorE::OperationNotInProgress);

    // The same reservation can be watched again; the line need not be released after a failed
    // wait.
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Recorder::callback, &recorder), ErrorE::Ok);
    sim().injectEdgeEvents(17, {GPIOEdgeE::Rising});
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 1; }, 3000));
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
}

// The line is destroyed without a call to unwatch(), so its destructor has to end the worker. If
// the claim went first, the worker could still wait on a line that is no longer held.
TEST(GpioWorker, DestroyingAWatchedLineStopsTheWorkerBeforeTheLineIsReleased) {
    auto line = GPIO_reserve(18, true);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->set(GPIODirE::Input), ErrorE::Ok);
    Recorder recorder;
    LogLines log;
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Recorder::callback, &recorder), ErrorE::Ok);
    line.reset();
    EXPECT_TRUE(log.contains(spdlog::level::info, "GPIO 18 worker stopped"));
    EXPECT_FALSE(sim().requested(18));
    sim().injectEdgeEvents(18, {GPIOEdgeE::Rising});
    // Gives a worker that had wrongly survived the time to deliver the injected edge before the
    // recorder is checked.
    sleepMs(100);
    EXPECT_EQ(recorder.count(), 0u);
}

// The worker waits in one wait for an edge or its stop: a debounced press reaches the watcher
// with no wait of the line ending at a timeout meanwhile, and the stop wakes the wait at once
// (it never runs out its bound).
TEST(GpioWorker, WaitsInOneWaitForAnEdgeOrItsStop) {
    auto line = GPIO_reserve(19, true);
    ASSERT_TRUE(line);
    // Set before the watch starts, so that the press is a real change of level.
    sim().setInputLevel(19, true);  // released
    ASSERT_EQ(line->set(GPIODirE::Input), ErrorE::Ok);
    Recorder recorder;
    LogLines log;
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Recorder::callback, &recorder), ErrorE::Ok);
    sim().setInputLevel(19, false);  // pressed; reported once the 50 ms debounce has passed
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 1; }, 3000));
    EXPECT_EQ(recorder.seen(), (std::vector<GPIOLvlE>{GPIOLvlE::High}));
    // Read before the stop, so it covers just the time spent waiting for the press.
    EXPECT_EQ(sim().timedOutWaits(19), 0u);
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
    EXPECT_FALSE(line->running());
    EXPECT_TRUE(log.contains(spdlog::level::info, "GPIO 19 worker stopped"));
    // This text would appear if the stop had run into its time limit.
    EXPECT_FALSE(log.contains("did not stop within"));
}
