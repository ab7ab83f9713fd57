// One distribution round of the local current limiter (Boost: the allowed maximum shared
// among every consumer) for a growing number of consumers.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kesl/current_limiter/current_limiter_strategies.h"
#include "log/logging.h"

// Limiter state and consumers are built once per size, outside the timed loop, so only the update
// and one read of its result are measured. The limits grow with the number of consumers, which
// keeps the budget per consumer equal at 1, 8 and 64.
static void BM_BoostDistributionRound(benchmark::State& state) {
    logging::getLogger();
    logging::setLevel(logging::LvlE::Warning);  // the round's debug lines would dominate

    const size_t count = static_cast<size_t>(state.range(0));
    kesl::CurrentLimiterPrivateVars vars;
    vars.m_mainCBIMax = 6.5f * static_cast<float>(count);
    vars.m_chrgCBIMax = vars.m_mainCBIMax;
    vars.m_userILimit = vars.m_mainCBIMax;
    vars.m_externILimit = vars.m_mainCBIMax;
    vars.m_phaseCount = 3;
    kesl::CurrentLimiterSharedVars shared;
    std::vector<std::unique_ptr<kesl::CurrentConsumerBase>> consumers;
    for (size_t i = 0; i < count; ++i) {
        consumers.push_back(std::make_unique<kesl::CurrentConsumerBase>());
        consumers.back()->setPriority(static_cast<unsigned int>((i * 7) % 5));
        // Varied but repeatable input: priorities run 0, 2, 4, 1, 3 and repeat, and requests start
        // at 4000, 4997, 5994, staying below 22000.
        consumers.back()->setRequestedPower(static_cast<float>(4000 + (i * 997) % 18000));
        // The set holds raw pointers; the consumers vector owns the objects and must outlive the
        // limiter.
        shared.m_consumers.insert(consumers.back().get());
    }
    kesl::CurrentLimiterBoost boost(&vars, &shared);
    for (auto _ : state) {
        boost._eventUpdate();
        benchmark::DoNotOptimize(consumers.front()->getAvailablePower());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_BoostDistributionRound)->Arg(1)->Arg(8)->Arg(64);
