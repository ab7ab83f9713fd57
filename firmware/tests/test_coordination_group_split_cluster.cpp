// Four stations in one process, each with its group current limit manager on a coordination
// cluster, wired as the service process wires them: however the group splits or loses its
// master, the sides together stay within the breaker, and healed they share it whole again.
// Apart from the other cluster tests so that two clusters can run at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/group_cluster_rig.h"

using namespace groupcluster;

namespace {

// A group that splits in two: the stations of each pair in `gaps` lose each other's key (the
// others keep every key), so each side elects a master of its own while both still count every
// station a member (their lists of members name them all).
struct SplitCase {
    char const* name;
    float breaker;
    size_t stations;
    std::vector<std::pair<size_t, size_t>> gaps;
    std::vector<std::vector<size_t>> sides;  // each keeps charging
};

std::ostream& operator<<(std::ostream& out, SplitCase const& c) { return out << c.name; }

class GroupSplit : public ::testing::TestWithParam<SplitCase> {};

// Both halves apart: two masters, two slaves. One pair apart: two masters, and slaves that hear
// both and follow whichever spoke last. Breakers below, at and above 6 A per station. At 20 A a
// master that no slave follows keeps back a share for each of the three stations it cannot
// allocate to and has too little left for its own: only the group as a whole keeps charging.
const std::vector<SplitCase> kSplits = {
    {"halves_60A", 60, 4, {{0, 2}, {0, 3}, {1, 2}, {1, 3}}, {{0, 1}, {2, 3}}},
    {"pair_apart_20A", 20, 4, {{0, 1}}, {{0, 1, 2, 3}}},
    {"pair_apart_60A", 60, 4, {{0, 1}}, {{0}, {1}}},
    {"lone_station_18A", 18, 3, {{0, 1}, {0, 2}}, {{0}, {1, 2}}},
};

}  // namespace

// A whole group shares the whole breaker; split into two sides with a master each, the stations
// together are never offered more than the breaker, and each side goes on charging; healed, the
// group shares the whole breaker again under one master.
TEST_P(GroupSplit, TheSidesTogetherStayWithinTheBreaker) {
    SplitCase const& c = GetParam();
    // Time for an election and a few rounds, as the cluster counts it, with room for a loaded machine.
    constexpr auto kSettle = std::chrono::seconds(90);
    coordtest::CoordinationCluster cluster({c.stations, 1, 2, kFast});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());
    std::vector<std::unique_ptr<GroupMember>> members(c.stations);
    BreakerWatch watch(cluster, members);
    for (size_t i = 0; i < c.stations; ++i) {
        // S1 draws the lowest number, then each side's first station the lowest of its side.
        auto member = std::make_unique<GroupMember>(cluster, i, 1, std::deque<uint64_t>{10 * (i + 1), 100 * (i + 1)},
                                                    kFast, c.breaker, 32.0f);
        std::vector<zyl::String> others;
        for (size_t j = 0; j < c.stations; ++j) {
            if (j != i) others.emplace_back(coordtest::CoordinationCluster::stationId(j).c_str());
        }
        member->manager.setMembers([others] { return others; });
        std::lock_guard<std::mutex> guard(watch.lock());
        members[i] = std::move(member);
    }
    auto offered = [&](std::vector<size_t> const& which) {
        float sum = 0.0f;
        for (size_t i : which) sum += std::max(0.0f, members[i]->granted());
        return sum;
    };
    std::vector<size_t> all;
    for (size_t i = 0; i < c.stations; ++i) all.push_back(i);
    auto masters = [&] {
        std::vector<size_t> out;
        for (size_t i : all) {
            if (members[i]->status()["is_master"] == true) out.push_back(i);
        }
        return out;
    };
    auto oneMasterSharesAll = [&] {
        const std::vector<size_t> elected = masters();
        if (elected.size() != 1) return false;
        const std::string master = coordtest::CoordinationCluster::stationId(elected[0]);
        for (size_t i : all) {
            if (i != elected[0] && members[i]->status()["master_station_id"] != master) return false;
        }
        return near(offered(all), c.breaker);
    };
    ASSERT_TRUE(cluster.waitFor(oneMasterSharesAll, kSettle)) << members[0]->status().dump();
    EXPECT_LE(watch.peak(), c.breaker + 0.01f) << "whole group" << watch.peakState();

    // The split: the old master loses stations, the other side fails over to a master of its
    // own; a few rounds of both.
    pinAllBut(cluster, c.gaps);
    std::vector<size_t> two;
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            two = masters();
            return two.size() == 2;
        },
        kSettle))
        << members[0]->status().dump();
    std::vector<uint64_t> from;
    for (size_t m : two) from.push_back(members[m]->status().value("allocation_sequence", uint64_t{0}));
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            for (size_t k = 0; k < two.size(); ++k) {
                const json status = members[two[k]]->status();
                if (status["is_master"] != true || status.value("allocation_sequence", uint64_t{0}) < from[k] + 3) {
                    return false;
                }
            }
            return true;
        },
        kSettle))
        << members[two[0]]->status().dump() << members[two[1]]->status().dump();
    for (auto const& side : c.sides) {
        EXPECT_GT(offered(side), 0.0f) << "a side stopped: " << members[side[0]]->status().dump();
    }
    EXPECT_LE(watch.peak(), c.breaker + 0.01f) << "split group" << watch.peakState();

    // Healed: one master again, and the whole breaker.
    pinAllBut(cluster, {});
    ASSERT_TRUE(cluster.waitFor(oneMasterSharesAll, kSettle)) << members[0]->status().dump();
    EXPECT_LE(watch.peak(), c.breaker + 0.01f) << "healed group" << watch.peakState();
}

INSTANTIATE_TEST_SUITE_P(Splits, GroupSplit, ::testing::ValuesIn(kSplits),
                         [](::testing::TestParamInfo<SplitCase> const& info) { return std::string(info.param.name); });

namespace {

// The group of a site: 20 A main breaker, priorities 2, 3, 4, 1, each station asking for 16 A.
// Its parts: S4, S1 and S2 6.67 A each (the three 6 A shares that fit, by priority), S3 none;
// with every member reporting, the whole group shares the breaker the same way.
struct PartsCase {
    char const* name;
    // The links between these sides go down; none: the master is killed instead.
    std::vector<std::vector<size_t>> sides;
    // Afterwards the links come up again; for a dead master, its key is taken out of the
    // survivors' trust lists.
    bool heal;
};

std::ostream& operator<<(std::ostream& out, PartsCase const& c) { return out << c.name; }

class GroupParts : public ::testing::TestWithParam<PartsCase> {};

const std::vector<PartsCase> kParts = {
    {"two_and_two_then_heal", {{0, 1}, {2, 3}}, true},
    {"three_and_one_then_heal", {{0, 1, 2}, {3}}, true},
    {"master_dies_then_is_removed", {}, false},
};

}  // namespace

// However the group comes apart, each side charges its stations at their parts, for longer
// than every expiry (the coordination table's 30 s, the slave timeout, the failover + an
// interval): a silent member's part stays kept back. Healed, or the dead station removed, the
// whole breaker is shared again. The summed offer never exceeds the breaker.
TEST_P(GroupParts, EverySideKeepsToItsPartsAndTheWholeBreakerComesBack) {
    PartsCase const& c = GetParam();
    constexpr auto kSettle = std::chrono::seconds(90);
    constexpr int64_t kHoldMs = 120000;
    coordtest::CoordinationCluster cluster({4, 1, 2, kFast});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());
    std::vector<std::unique_ptr<GroupMember>> members(4);
    BreakerWatch watch(cluster, members);
    // S2 draws the lowest number, S4 the next.
    joinAll(cluster, watch, members, {2, 3, 4, 1}, {{40, 400}, {10, 100}, {30, 300}, {20, 200}}, kFast);
    const float part = 20.0f / 3.0f;
    const std::vector<float> parts = {part, part, 0.0f, part};
    std::vector<size_t> live = {0, 1, 2, 3};
    // Every live station is offered `expected` (by station).
    auto offers = [&](std::vector<float> const& expected) {
        for (size_t i : live) {
            if (!near(members[i]->granted(), expected[i])) return false;
        }
        return true;
    };
    auto masters = [&] {
        std::vector<size_t> out;
        for (size_t i : live) {
            if (members[i]->status()["is_master"] == true) out.push_back(i);
        }
        return out;
    };
    // One master that every live station follows, hears every member and keeps nothing back.
    auto whole = [&](std::vector<float> const& expected) {
        const std::optional<size_t> master = agreedMaster(members, live);
        return master && members[*master]->status()["slave_stations"].size() == live.size() &&
               members[*master]->manager.keptBack() == 0.0f && offers(expected);
    };
    auto state = [&] {
        std::string out;
        for (size_t i : live) out += members[i]->status().dump() + "\n";
        return out;
    };
    ASSERT_TRUE(cluster.waitFor([&] { return whole(parts); }, kSettle)) << state();
    EXPECT_LE(watch.peak(), 20.01f) << "whole group" << watch.peakState();

    const int64_t from = cluster.now();
    watch.mark();
    (void)cluster.takeLongestPassGap();
    if (!c.sides.empty()) {
        cluster.split(c.sides);
        // A master on each side, each station at its part.
        ASSERT_TRUE(cluster.waitFor([&] { return masters().size() == c.sides.size() && offers(parts); }, kSettle))
            << state();
    } else {
        const std::optional<size_t> master = agreedMaster(members, live);
        ASSERT_TRUE(master.has_value());
        killMember(cluster, watch, members, *master);
        live.erase(std::find(live.begin(), live.end(), *master));
        // The survivors elect a master and charge at their parts within the failover and two
        // rounds.
        int64_t electedAt = 0;
        ASSERT_TRUE(cluster.waitFor(
            [&] {
                electedAt = cluster.now();
                return agreedMaster(members, live).has_value();
            },
            kSettle))
            << state();
        ASSERT_TRUE(cluster.waitFor([&] { return offers(parts); }, kSettle)) << state();
        const int64_t stalls = cluster.takeLongestPassGap() + watch.longestGap();
        EXPECT_LE(cluster.now() - electedAt, 30000 + 2 * 10000 + stalls) << state();
    }
    // Longer than every expiry: still at the parts.
    ASSERT_TRUE(cluster.waitFor([&] { return cluster.now() - from > kHoldMs; }, kSettle));
    EXPECT_TRUE(offers(parts)) << state();
    EXPECT_LE(watch.peak(), 20.01f) << "apart" << watch.peakState();

    if (c.heal) {
        cluster.heal();
        ASSERT_TRUE(cluster.waitFor([&] { return whole(parts); }, kSettle)) << state();
    } else {
        // The installer removes the dead station: its part goes to the survivors.
        std::string dead;
        for (size_t i = 0; i < members.size(); ++i) {
            if (!members[i]) dead = coordtest::CoordinationCluster::stationId(i);
        }
        for (size_t i : live) {
            json trust = json::array();
            for (size_t j : live) {
                if (j != i) trust.push_back(cluster[j].trustEntry());
            }
            cluster[i].service.loadTrustedPeers(trust);
        }
        ASSERT_TRUE(cluster.waitFor([&] { return whole({part, part, part, part}); }, kSettle))
            << dead << " removed\n" << state();
    }
    EXPECT_LE(watch.peak(), 20.01f) << "afterwards" << watch.peakState();
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupParts, ::testing::ValuesIn(kParts),
                         [](::testing::TestParamInfo<PartsCase> const& info) { return std::string(info.param.name); });