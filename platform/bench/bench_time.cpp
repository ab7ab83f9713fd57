/*
 * Times two clock readers, a countdown poll and an atomic flag load with Google Benchmark, one
 * call or poll per iteration. Set-up stays outside the timed loops, and DoNotOptimize keeps the
 * compiler from dropping results nobody reads.
 */
#include <benchmark/benchmark.h>

#include "zyl/atomic.h"
#include "zyl/countdown.h"
#include "zyl/time.h"

static void BM_GetUpTime(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(zyl::time::getUpTime());
    }
}
BENCHMARK(BM_GetUpTime);

static void BM_GetUTCTimestamp(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(zyl::time::getUTCTimestamp());
    }
}
BENCHMARK(BM_GetUTCTimestamp);

static void BM_CountdownCheck(benchmark::State& state) {
    // 3600 seconds is far longer than a benchmark run normally lasts.
    zyl::timer::Countdown countdown{zyl::time::Sec(3600)};
    countdown.reset();
    for (auto _ : state) {
        countdown.check();
        benchmark::DoNotOptimize(countdown.running());
    }
}
BENCHMARK(BM_CountdownCheck);

static void BM_AtomicBoolLoad(benchmark::State& state) {
    zyl::Atomic<bool> flag(false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(flag.load());
    }
}
BENCHMARK(BM_AtomicBoolLoad);
