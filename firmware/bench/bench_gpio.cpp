// Watched GPIO input lines on the simulated chip (no chip device here): the time from an edge to
// its callback, and the wake-ups per second of the "GPIO" workers of the station's two button
// lines while nothing happens (context switches of those threads, from /proc/self/task).

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "drivers/board/gpio.h"
#include "drivers/board/gpio_sim.h"

namespace {

namespace board = zyl::driver::board;

// A Probe counts callbacks under its mutex and wakes whoever waits in await(). The latency run
// injects one edge per iteration and blocks until the count catches up, while the idle run injects
// none and compares the context-switch totals taken around a sleep. Each watched line keeps the
// raw address of a Probe local to the benchmark, so the lines are unwatched before that Probe goes
// out of scope.
struct Probe {
    std::mutex mutex;
    std::condition_variable seen;
    size_t count = 0;

    static void callback(void* arg, board::GPIOLvlE) {
        auto* self = static_cast<Probe*>(arg);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->count;
        }
        self->seen.notify_all();
    }
    void await(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The count only grows, so an edge delivered before the wait starts satisfies it
        // immediately.
        seen.wait(lock, [&] { return count >= n; });
    }
};

// Reserves the pin, makes it an input and only then watches both edges. If any step fails the
// result is empty, which callers must test before use.
zyl::UniquePtr<board::GPIO> watched(unsigned short pin, Probe& probe) {
    auto line = board::GPIO_reserve(pin, true);
    if (!line || line->set(board::GPIODirE::Input) != zyl::ErrorE::Ok ||
        line->watch(board::GPIOEdgeE::Both, &Probe::callback, &probe) != zyl::ErrorE::Ok) {
        return {};
    }
    return line;
}

// Context switches of this process's "GPIO" threads.
long gpioThreadSwitches() {
    long total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string key;
        std::string value;
        bool gpio = false;
        while (status >> key >> value) {
            if (key == "Name:") gpio = value == "GPIO";
            if (gpio && (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:")) {
                total += std::stol(value);
            }
        }
    }
    return total;
}

void BM_WatchedLineEdgeToCallback(benchmark::State& state) {
    Probe probe;
    auto line = watched(16, probe);
    if (!line) {
        state.SkipWithError("the line cannot be watched");
        return;
    }
    size_t edges = 0;
    for (auto _ : state) {
        ++edges;
        // Odd counts inject a rising edge and even ones a falling edge, so the line alternates
        // starting with rising.
        board::gpio::SimulatedChip::instance().injectEdgeEvents(
            16, {edges % 2 == 1 ? board::GPIOEdgeE::Rising : board::GPIOEdgeE::Falling});
        // Waiting for callback number edges leaves at most one edge in flight, so each iteration
        // times a single delivery rather than a queue.
        probe.await(edges);
    }
    line->unwatch();
}
// Wall time is used because the benchmark thread sleeps while waiting, which its own CPU time
// would not show.
BENCHMARK(BM_WatchedLineEdgeToCallback)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IdleWatchedLinesWakeUps(benchmark::State& state) {
    Probe probe;
    auto first = watched(16, probe);
    auto second = watched(26, probe);
    if (!first || !second) {
        state.SkipWithError("the lines cannot be watched");
        return;
    }
    long switches = 0;
    double seconds = 0;
    for (auto _ : state) {
        const long before = gpioThreadSwitches();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        switches += gpioThreadSwitches() - before;
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    // Switches and seconds add up over all iterations before dividing, so 12 switches over three
    // sleeps of 2 s give 2 per second for both lines together.
    state.counters["wakeups_per_s"] = static_cast<double>(switches) / seconds;
    first->unwatch();
    second->unwatch();
}
BENCHMARK(BM_IdleWatchedLinesWakeUps)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
