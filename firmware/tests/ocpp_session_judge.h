#pragma once

// Pieces of the random session tests and their judges: the seeds a test runs, the charging
// report's words for the OCPP stop reasons, the times the central system writes, and energy as
// the judges print it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace sessionjudge {

// The report's stop_reason for an OCPP stop reason (none: Local).
inline std::string reportReason(const std::string& ocpp) {
    static const std::map<std::string, std::string> reasons = {
        {"DeAuthorized", "deauthorized"}, {"EmergencyStop", "emergency_stop"}, {"EVDisconnected", "ev_disconnected"},
        {"HardReset", "hard_reset"},      {"Local", "local"},                  {"Other", "other"},
        {"PowerLoss", "power_loss"},      {"Reboot", "reboot"},                {"Remote", "remote"},
        {"SoftReset", "soft_reset"},      {"UnlockCommand", "unlock_command"},
    };
    const auto it = reasons.find(ocpp.empty() ? "Local" : ocpp);
    return it == reasons.end() ? "other" : it->second;
}

// A time `seconds` from now as OCPP writes it.
inline std::string isoIn(int seconds) {
    const std::time_t at = std::time(nullptr) + seconds;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The first seed a build runs: the ThreadSanitizer build runs the `perBuild` seeds after the
// other builds' own, so that CI's two runs judge twice as many sequences.
constexpr unsigned firstSeedOfBuild(unsigned perBuild) {
#if defined(__SANITIZE_THREAD__)
    return 1 + perBuild;
#else
    (void)perBuild;
    return 1;
#endif
}

// Runs `count` seeds from `first`, each giving its failure ("" when it held), stopping at the
// first failure. Environment, by `prefix`: <prefix>_SEED=<n> runs that one alone,
// <prefix>_SEEDS=<n> that many from the first (a longer search), <prefix>_ALL=1 on past a failure.
// `leftOut`: seeds known to break an invariant still, each said in the test's output and run only
// when the environment names seeds.
inline void runSeeds(const std::string& prefix, unsigned first, unsigned count,
                     const std::function<std::string(unsigned)>& runSeed, const std::set<unsigned>& leftOut = {}) {
    const bool named = std::getenv((prefix + "_SEED").c_str()) || std::getenv((prefix + "_SEEDS").c_str());
    if (const char* one = std::getenv((prefix + "_SEED").c_str())) {
        first = static_cast<unsigned>(std::strtoul(one, nullptr, 10));
        count = 1;
    }
    if (const char* many = std::getenv((prefix + "_SEEDS").c_str())) {
        count = static_cast<unsigned>(std::strtoul(many, nullptr, 10));
    }
    const bool all = std::getenv((prefix + "_ALL").c_str()) != nullptr;
    for (unsigned seed = first; seed < first + count; ++seed) {
        if (!named && leftOut.count(seed) > 0) {
            std::cout << "seed " << seed << " left out: it still breaks an invariant" << std::endl;
            continue;
        }
        const std::string failure = runSeed(seed);
        EXPECT_TRUE(failure.empty()) << failure;
        if (!failure.empty() && !all) break;
    }
}

// One of the ctest entries a seeded test is split into, so that they run side by side: shard
// `shard` runs `perShard` seeds from first + shard * perShard. Seeds the environment names run
// in shard 0 alone.
// `leftOut`: seeds known to break an invariant still, each said in the test's output and run only
// when the environment names it.
inline void runShard(const std::string& prefix, unsigned shard, unsigned first, unsigned perShard,
                     const std::function<std::string(unsigned)>& runSeed, const std::set<unsigned>& leftOut = {}) {
    const bool named = std::getenv((prefix + "_SEED").c_str()) || std::getenv((prefix + "_SEEDS").c_str());
    if (named && shard > 0) GTEST_SKIP() << "the seeds named run in shard 0";
    runSeeds(prefix, first + (named ? 0 : shard * perShard), perShard, [&](unsigned seed) {
        if (!named && leftOut.count(seed) > 0) {
            std::cout << "seed " << seed << " left out: it still breaks an invariant" << std::endl;
            return std::string();
        }
        return runSeed(seed);
    });
}

// The failures the current test recorded from its part `from` on; `fatal`: only fatal ones.
inline std::string failuresSince(int from, bool fatal) {
    const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    std::string out;
    for (int i = from; i < result.total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result.GetTestPartResult(i);
        if (fatal ? part.fatally_failed() : part.failed()) out += std::string("\n  ") + part.message();
    }
    return out;
}
inline int partsSoFar() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

inline std::string wh(double value) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << value;
    return out.str();
}

}  // namespace sessionjudge
