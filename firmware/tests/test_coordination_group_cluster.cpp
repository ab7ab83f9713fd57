// Four stations in one process, each with its websocket server, connector, coordination
// service, local current limiter and group current limit manager, wired as the service process
// wires them: they elect one master, share the group's 20 A by priority in 6 A steps, elect a
// new master when the old one drops off the network, and stay within the 20 A when their network
// splits; a member takes no list whose currents together exceed its breaker.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/group_cluster_rig.h"
#include "support/log_lines.h"

using namespace groupcluster;

TEST(GroupCurrentCluster, FourStationsShareTwentyAmpsAndReplaceAMasterThatLeaves) {
    coordtest::CoordinationCluster cluster({4, 1, 2, kSpeed});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());

    // S2 draws the lowest number; priorities 1..4, so S4 is the one left without a share.
    std::vector<std::unique_ptr<GroupMember>> members;
    const std::vector<std::deque<uint64_t>> numbers = {{40, 400}, {10, 100}, {30, 300}, {20, 200}};
    for (size_t i = 0; i < 4; ++i) members.push_back(std::make_unique<GroupMember>(cluster, i, i + 1, numbers[i]));

    const float third = 20.0f / 3.0f;
    auto shared = [&](std::vector<size_t> const& served, std::vector<size_t> const& paused) {
        for (size_t i : served) {
            if (!near(members[i]->granted(), third)) return false;
        }
        for (size_t i : paused) {
            if (members[i]->granted() != 0.0f) return false;
        }
        return true;
    };
    // The clock runs fast, so under load a report can age out for a moment: the master's
    // table is waited for together with the shares.
    ASSERT_TRUE(cluster.waitFor(
        [&] { return shared({0, 1, 2}, {3}) && members[1]->status()["slave_stations"].size() == 4u; },
        std::chrono::seconds(60)))
        << members[1]->status().dump();
    EXPECT_EQ(members[1]->status()["is_master"], true);
    for (size_t i : {0u, 2u, 3u}) {
        EXPECT_EQ(members[i]->status()["master_station_id"], "S2") << i;
    }
    EXPECT_EQ(members[3]->status()["pause_charging"], true);

    // The master drops off: the others fail over and the lowest new number (S4's 200) wins;
    // S2 is still a member, so its part stays kept back and S4 stays paused.
    members[1]->leave();
    cluster.kill(1);
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            return members[3]->status()["is_master"] == true && members[0]->status()["master_station_id"] == "S4" &&
                   members[2]->status()["master_station_id"] == "S4" && shared({0, 2}, {3});
        },
        std::chrono::seconds(60)))
        << members[3]->status().dump() << members[0]->status().dump();
    for (size_t i : {0u, 2u, 3u}) {
        const json election = members[i]->manager.getElectionStatus();
        for (json const& participant : election["participants"]) EXPECT_NE(participant["station_id"], "S2") << i;
    }
}

// Start, a restarted slave, the master killed and a station that loses a peer's key: at no
// moment do the four stations together offer more than the 20 A main breaker, the served
// survivors of the master stop at 0 A 30 s after the last allocation that reached them and go on
// at their parts. A loaded machine may run an election again and elect another station than the
// scripted numbers would: the steps follow whichever station the group agreed on.
TEST(GroupCurrentCluster, TheGroupNeverOffersMoreThanTheMainBreaker) {
    coordtest::CoordinationCluster cluster({4, 1, 2, kFast});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());
    std::vector<std::unique_ptr<GroupMember>> members(4);
    BreakerWatch watch(cluster, members);
    joinAll(cluster, watch, members, {1, 2, 3, 4}, {{40, 400}, {10, 100}, {30, 300}, {20, 200}}, kFast);
    const float third = 20.0f / 3.0f;
    auto shared = [&](std::vector<size_t> const& served) {
        for (size_t i : served) {
            if (!near(members[i]->granted(), third)) return false;
        }
        return true;
    };
    // By priority S1..S3 are served whoever is master, S4 is paused.
    ASSERT_TRUE(cluster.waitFor([&] { return shared({0, 1, 2}) && members[3]->granted() == 0.0f; },
                                    std::chrono::seconds(60)))
        << members[1]->status().dump();
    EXPECT_LE(watch.peak(), 20.01f) << "at start" << watch.peakState();

    // A slave restarts: it offers nothing until its master's allocation reaches it.
    {
        std::lock_guard<std::mutex> guard(watch.lock());
        members[2].reset();
    }
    auto again = std::make_unique<GroupMember>(cluster, 2, 3, std::deque<uint64_t>{900, 950}, kFast);
    {
        std::lock_guard<std::mutex> guard(watch.lock());
        members[2] = std::move(again);
    }
    std::optional<size_t> master;
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            master = agreedMaster(members, {0, 1, 2, 3});
            return master && shared({0, 1, 2});
        },
        std::chrono::seconds(60)))
        << members[2]->status().dump();
    EXPECT_LE(watch.peak(), 20.01f) << "after a restart" << watch.peakState();

    // The master is killed just after an allocation went out.
    const size_t killed = *master;
    const std::string killedId = coordtest::CoordinationCluster::stationId(killed);
    const uint64_t sequence = members[killed]->status().value("allocation_sequence", uint64_t{0});
    ASSERT_TRUE(cluster.waitFor(
        [&] { return members[killed]->status().value("allocation_sequence", uint64_t{0}) > sequence; },
        std::chrono::seconds(30)))
        << members[killed]->status().dump();
    watch.mark();
    (void)cluster.takeLongestPassGap();
    killMember(cluster, watch, members, killed);
    std::vector<size_t> survivors;
    std::vector<size_t> served;
    for (size_t i = 0; i < 4; ++i) {
        if (i == killed) continue;
        survivors.push_back(i);
        if (i != 3) served.push_back(i);
    }
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            for (size_t i : served) {
                if (watch.zeroAt(i) == 0) return false;
            }
            return true;
        },
        std::chrono::seconds(60)));
    // The share ends on the first pass after 30 s; a stalled pump or sampler sees it that much later
    const int64_t stalls = cluster.takeLongestPassGap() + watch.longestGap();
    for (size_t i : served) {
        const int64_t heard = members[i]->heardFrom(killedId);
        ASSERT_NE(heard, 0) << "member " << i;
        const int64_t after = watch.zeroAt(i) - heard;
        // Still following the dead master, a member rides out its failover; a new master elected
        // sooner may pause it while it keeps back the dead master's share.
        if (watch.zeroMaster(i) == killedId) {
            EXPECT_GE(after, 29000) << "member " << i << " stopped early";
        }
        EXPECT_LE(after, 32500 + stalls) << "member " << i << " kept its share";
    }
    // The dead station's part stays kept back: S4 stays paused.
    std::optional<size_t> next;
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            next = agreedMaster(members, survivors);
            return next && shared(served) && (killed == 3 || members[3]->granted() == 0.0f);
        },
        std::chrono::seconds(60)))
        << members[survivors[0]]->status().dump();
    EXPECT_LE(watch.peak(), 20.01f) << "through the failover" << watch.peakState();

    // A slave is taken out of the group: switched off, and its key and the dead station's taken
    // out of the new master's list. What the slave may still hold stays kept back until it has
    // ended; then the master and the one slave left share the whole breaker (10 A each).
    std::vector<size_t> slaves;
    for (size_t i : survivors) {
        if (i != *next) slaves.push_back(i);
    }
    killMember(cluster, watch, members, slaves[0]);
    json trust = json::array({cluster[slaves[1]].trustEntry()});
    cluster[*next].service.loadTrustedPeers(trust);
    const int64_t gapFrom = cluster.now();
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            return cluster.now() - gapFrom > 60000 && near(members[*next]->granted(), 10.0f) &&
                   near(members[slaves[1]]->granted(), 10.0f);
        },
        std::chrono::seconds(60)))
        << members[*next]->status().dump();
    EXPECT_LE(watch.peak(), 20.01f) << "through the removal" << watch.peakState();
}

namespace {

// A group at 20 A from its start through the failover after its master is killed.
struct AgreementCase {
    char const* name;
    size_t stations;
    // Stations in every table (connected, trusted) that run no group current: listed, they
    // never report and never hold an allocation.
    std::vector<size_t> idle;
    std::vector<uint32_t> priorities;           // per station
    std::vector<std::deque<uint64_t>> numbers;  // scripted selection numbers per station
    size_t master;                              // elected first
    std::vector<size_t> served;                 // 6.67 A each after agreement
    std::vector<size_t> paused;
    bool firstRound;  // the shares come with the first round (and its raise)
    // Once the master is dead: the survivors at their parts, the dead station's kept back.
    std::vector<size_t> servedAfter;
    std::vector<size_t> pausedAfter;
};

std::ostream& operator<<(std::ostream& out, AgreementCase const& c) { return out << c.name; }

class GroupAgreement : public ::testing::TestWithParam<AgreementCase> {};

// Priorities against the id order, so that shares by priority and parts of a split (by id)
// differ: S1 (idle) and S2 would have the parts.
const std::vector<AgreementCase> kAgreements = {
    {"four_stations",
     4,
     {},
     {1, 2, 3, 4},
     {{40, 400}, {10, 100}, {30, 300}, {20, 200}},
     1,
     {0, 1, 2},
     {3},
     true,
     {0, 2},
     {3}},
    {"a_station_in_reach_that_never_reports",
     5,
     {0},
     {0, 4, 3, 2, 1},
     {{}, {40, 400}, {10, 100}, {30, 300}, {20, 200}},
     2,
     {4, 3, 2},
     {1},
     true,
     {4, 3},
     {1}},
};

}  // namespace

// After agreement the master shares the breaker by priority (a station that never reports and
// holds nothing keeps nothing back); killed, it is replaced, and the survivors charge at their
// parts while the dead station's part stays kept back; the sum never exceeds the breaker.
TEST_P(GroupAgreement, SharesByPriorityAndAgainAfterTheMasterDies) {
    AgreementCase const& c = GetParam();
    constexpr auto kSettle = std::chrono::seconds(90);
    coordtest::CoordinationCluster cluster({c.stations, 1, 2, kFast});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());
    std::vector<std::unique_ptr<GroupMember>> members(c.stations);
    BreakerWatch watch(cluster, members);
    std::vector<size_t> group;
    for (size_t i = 0; i < c.stations; ++i) {
        if (std::find(c.idle.begin(), c.idle.end(), i) != c.idle.end()) continue;
        group.push_back(i);
        auto member = std::make_unique<GroupMember>(cluster, i, c.priorities[i], c.numbers[i], kFast);
        std::lock_guard<std::mutex> guard(watch.lock());
        members[i] = std::move(member);
    }
    const float third = 20.0f / 3.0f;
    auto shared = [&](std::vector<size_t> const& served, std::vector<size_t> const& paused) {
        for (size_t i : served) {
            if (!near(members[i]->granted(), third)) return false;
        }
        for (size_t i : paused) {
            if (members[i]->granted() != 0.0f) return false;
        }
        return true;
    };
    // With `all`, every station is listed; without, a paused one may not have reported yet.
    auto tableShares = [&](json const& status, bool all = true) {
        if (status.value("allocation_sequence", uint64_t{0}) < 2) return false;
        size_t matched = 0;
        size_t served = 0;
        for (json const& slave : status["slave_stations"]) {
            const std::string id = slave["station_id"];
            for (size_t i : c.served) {
                if (id == coordtest::CoordinationCluster::stationId(i)) {
                    const bool share = near(slave["allocated_amps"].get<float>(), third);
                    matched += share ? 1 : 0;
                    served += share ? 1 : 0;
                }
            }
            for (size_t i : c.paused) {
                if (id == coordtest::CoordinationCluster::stationId(i)) matched += slave["pause_charging"] == true ? 1 : 0;
            }
        }
        if (!all) return served == c.served.size() && matched == status["slave_stations"].size();
        return status["slave_stations"].size() == group.size() && matched == group.size();
    };
    GroupMember& master = *members[c.master];
    const std::string masterId = coordtest::CoordinationCluster::stationId(c.master);
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            if (master.status()["is_master"] != true) return false;
            for (size_t i : group) {
                if (i != c.master && members[i]->status()["master_station_id"] != masterId) return false;
            }
            return true;
        },
        kSettle))
        << master.status().dump();
    if (c.firstRound) {
        // The first round lowers (nothing is in force yet), one turn later it raises. A slave whose
        // report the master takes only after the lowering is raised a round later, so the first
        // round is judged when every station had reported before it.
        json before;
        json first;
        ASSERT_TRUE(cluster.waitFor(
            [&] {
                first = master.status();
                const uint64_t sequence = first.value("allocation_sequence", uint64_t{0});
                if (sequence == 0) before = first;
                return sequence >= 2;
            },
            kSettle));
        std::set<std::string> reported = {masterId};
        if (before.contains("slave_stations")) {
            for (json const& slave : before["slave_stations"])
                reported.insert(slave.value("station_id", std::string()));
        }
        if (reported.size() == group.size()) {
            EXPECT_TRUE(tableShares(first, false)) << first.dump();
        }
    }
    // Judged at the master the group agrees on: a loaded machine may run the election again
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            const std::optional<size_t> agreed = agreedMaster(members, group);
            return agreed && tableShares(members[*agreed]->status()) && shared(c.served, c.paused);
        },
        kSettle))
        << master.status().dump();
    EXPECT_LE(watch.peak(), 20.01f) << "after agreement" << watch.peakState();

    // Killed: the survivors fail over to a new master and charge at their parts within its
    // failover and two rounds of the new master.
    watch.mark();
    (void)cluster.takeLongestPassGap();
    killMember(cluster, watch, members, c.master);
    std::vector<size_t> survivors;
    for (size_t i : group) {
        if (i != c.master) survivors.push_back(i);
    }
    // The master the survivors agree on: the scripted numbers name one, but a loaded machine may
    // run the election again.
    int64_t electedAt = 0;
    std::optional<size_t> next;
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            next = agreedMaster(members, survivors);
            electedAt = cluster.now();
            return next.has_value();
        },
        kSettle))
        << members[survivors[0]]->status().dump();
    ASSERT_TRUE(cluster.waitFor([&] { return shared(c.servedAfter, c.pausedAfter); }, kSettle))
        << members[*next]->status().dump();
    const int64_t sharedAt = cluster.now();
    const int64_t stalls = cluster.takeLongestPassGap() + watch.longestGap();
    EXPECT_LE(sharedAt - electedAt, 30000 + 2 * 10000 + stalls) << members[*next]->status().dump();
    EXPECT_LE(watch.peak(), 20.01f) << "through the failover" << watch.peakState();
}

INSTANTIATE_TEST_SUITE_P(Groups, GroupAgreement, ::testing::ValuesIn(kAgreements),
                         [](::testing::TestParamInfo<AgreementCase> const& info) { return std::string(info.param.name); });


namespace {

// A group of four at 20 A whose part table was settled while whole, split into {S1, S4} and
// {S2, S3}; while apart, S4 changes, held past every expiry, then healed.
struct ChangeCase {
    char const* name;
    enum class Change {
        Priority,  // S4's group limiting is enabled again with priority 1
        Restart,   // S4 restarts with priority 1 (its part table file kept)
        Join,      // S4 runs no group current before the split, then starts with priority 1
    } change;
};

std::ostream& operator<<(std::ostream& out, ChangeCase const& c) { return out << c.name; }

class GroupChangeApart : public ::testing::TestWithParam<ChangeCase> {};

const std::vector<ChangeCase> kChanges = {
    {"a_priority_changes", ChangeCase::Change::Priority},
    {"a_station_restarts_with_a_new_priority", ChangeCase::Change::Restart},
    {"a_member_one_side_never_heard", ChangeCase::Change::Join},
};

// A private folder for the stations' part table files, removed with them.
struct TableFolder {
    TableFolder() {
        char pattern[] = "/tmp/kesl_cluster_parts_XXXXXX";
        char const* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        if (made != nullptr) path = made;
    }
    ~TableFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path file(size_t index) const { return path / ("S" + std::to_string(index + 1) + ".json"); }
    std::filesystem::path path;
};

}  // namespace

// Every station priority 100: the table gives S1, S2 and S3 6.67 A each, S4 none. Whatever S4
// becomes on its side, both sides keep dividing by that table (S4's new priority 1 would give
// its side S1 and S4 a part each, 26.67 A with the other side's two); healed, the whole group's
// round brings table 2 (S4, S1, S2). The summed offer never exceeds the breaker.
TEST_P(GroupChangeApart, BothSidesDivideByTheSameTable) {
    ChangeCase const& c = GetParam();
    using Change = ChangeCase::Change;
    constexpr auto kSettle = std::chrono::seconds(90);
    constexpr int64_t kHoldMs = 120000;
    TableFolder folder;
    coordtest::CoordinationCluster cluster({4, 1, 2, kFast});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());
    std::vector<std::unique_ptr<GroupMember>> members(4);
    BreakerWatch watch(cluster, members);
    const std::vector<std::deque<uint64_t>> numbers = {{10, 100}, {20, 200}, {30, 300}, {40, 400}};
    std::vector<size_t> live;
    for (size_t i = 0; i < 4; ++i) {
        if (c.change == Change::Join && i == 3) continue;
        auto member = std::make_unique<GroupMember>(cluster, i, 100, numbers[i], kFast, 20.0f, 16.0f, folder.file(i));
        std::lock_guard<std::mutex> guard(watch.lock());
        members[i] = std::move(member);
        live.push_back(i);
    }
    const float part = 20.0f / 3.0f;
    auto offers = [&](std::vector<float> const& expected) {
        for (size_t i : live) {
            if (!near(members[i]->granted(), expected[i])) return false;
        }
        return true;
    };
    // Every live station holds the same table in force, numbered `from` or later (a change of
    // master while a proposal goes round may skip a number).
    auto tableEverywhere = [&](uint64_t from) {
        std::optional<PartTable> agreed;
        for (size_t i : live) {
            const std::optional<PartTable> table = members[i]->manager.partTableInForce();
            if (!table || table->number < from || (agreed && !(*table == *agreed))) return false;
            agreed = table;
        }
        return true;
    };
    auto whole = [&](std::vector<float> const& expected, uint64_t table) {
        const std::optional<size_t> master = agreedMaster(members, live);
        return master && members[*master]->status()["slave_stations"].size() == live.size() &&
               members[*master]->manager.keptBack() == 0.0f && offers(expected) && tableEverywhere(table);
    };
    auto masters = [&] {
        size_t out = 0;
        for (size_t i : live) out += members[i]->status()["is_master"] == true ? 1 : 0;
        return out;
    };
    auto state = [&] {
        std::string out;
        for (size_t i : live) {
            const std::optional<PartTable> table = members[i]->manager.partTableInForce();
            out += "table " + std::to_string(table ? table->number : 0) + " " + members[i]->status().dump() + "\n";
        }
        return out;
    };
    const std::vector<float> before = {part, part, part, 0.0f};
    ASSERT_TRUE(cluster.waitFor([&] { return whole(before, 1); }, kSettle)) << state();
    const PartTable first = *members[0]->manager.partTableInForce();
    size_t withPart = 0;
    for (auto const& [id, amps] : first.parts) withPart += amps > 0.0f ? 1 : 0;
    EXPECT_EQ(withPart, 3u);
    EXPECT_EQ(first.parts.count("S4"), 1u) << "every member listed";
    EXPECT_LE(watch.peak(), 20.01f) << "whole group" << watch.peakState();

    cluster.split({{0, 3}, {1, 2}});
    ASSERT_TRUE(cluster.waitFor([&] { return masters() == 2 && offers(before); }, kSettle)) << state();
    const int64_t from = cluster.now();
    // Each master knows the other side is apart before S4 changes.
    ASSERT_TRUE(cluster.waitFor(
        [&] {
            for (size_t i : live) {
                if (members[i]->status()["is_master"] == true && members[i]->manager.keptBack() <= 0.0f) return false;
            }
            return true;
        },
        kSettle))
        << state();
    switch (c.change) {
        case Change::Priority:
            ASSERT_TRUE(members[3]->manager.enable(1));
            break;
        case Change::Restart: {
            {
                std::lock_guard<std::mutex> guard(watch.lock());
                members[3].reset();
            }
            auto again = std::make_unique<GroupMember>(cluster, 3, 1, std::deque<uint64_t>{900, 950}, kFast, 20.0f,
                                                       16.0f, folder.file(3));
            EXPECT_EQ(again->manager.partTableInForce(), first) << "the table in force kept across the restart";
            std::lock_guard<std::mutex> guard(watch.lock());
            members[3] = std::move(again);
            break;
        }
        case Change::Join: {
            auto joining = std::make_unique<GroupMember>(cluster, 3, 1, std::deque<uint64_t>{900, 950}, kFast, 20.0f,
                                                         16.0f, folder.file(3));
            std::lock_guard<std::mutex> guard(watch.lock());
            members[3] = std::move(joining);
            live.push_back(3);
            break;
        }
    }
    // S4's side hears its priority 1 through every expiry; both sides stay at table 1.
    ASSERT_TRUE(cluster.waitFor([&] { return cluster.now() - from > kHoldMs; }, kSettle));
    EXPECT_LE(watch.peak(), 20.01f) << "apart" << watch.peakState();
    ASSERT_TRUE(cluster.waitFor([&] { return offers(before); }, kSettle)) << state();
    for (size_t i : live) EXPECT_EQ(members[i]->manager.partTableInForce(), first) << state();

    cluster.heal();
    ASSERT_TRUE(cluster.waitFor([&] { return whole({part, part, 0.0f, part}, first.number + 1); }, kSettle))
        << state();
    const PartTable healed = *members[0]->manager.partTableInForce();
    EXPECT_GT(healed.parts.at("S4"), part - 0.01f) << "S4's priority 1 counts once the whole group heard it";
    EXPECT_EQ(healed.parts.at("S3"), 0.0f);
    EXPECT_LE(watch.peak(), 20.01f) << "healed" << watch.peakState();
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupChangeApart, ::testing::ValuesIn(kChanges),
                         [](::testing::TestParamInfo<ChangeCase> const& info) { return std::string(info.param.name); });

// Three stations on a 32 A breaker, the master S3: S1 (priority 1) asks for 6 A, S2 and S3 for
// 16 A, so S1 6 A, S2 and S3 13 A. S2's link then delivers each list only once two newer ones
// came, and S1 asks for 16 A: the master lowers S2 and itself to 10.67 A and raises S1 only once
// S2 reports that it applied that list, well before the hold time an older peer would cost. S2
// keeps its 13 A for rounds after the master lowered itself; the summed offer never exceeds 32 A.
TEST(GroupCurrentCluster, AStationRaisedOnlyOnceTheLoweredOneAppliedItsLateList) {
    coordtest::CoordinationCluster cluster({3, 1, 2, kFast});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());
    std::vector<std::unique_ptr<GroupMember>> members(3);
    BreakerWatch watch(cluster, members);
    const std::vector<std::pair<uint32_t, float>> stations = {{1, 6.0f}, {2, 16.0f}, {3, 16.0f}};
    const std::vector<std::deque<uint64_t>> numbers = {{30, 300}, {20, 200}, {10, 100}};
    for (size_t i = 0; i < 3; ++i) {
        auto member = std::make_unique<GroupMember>(cluster, i, stations[i].first, numbers[i], kFast, 32.0f,
                                                    stations[i].second);
        std::lock_guard<std::mutex> guard(watch.lock());
        members[i] = std::move(member);
    }
    auto offers = [&](std::vector<float> const& expected) {
        for (size_t i = 0; i < 3; ++i) {
            if (!near(members[i]->granted(), expected[i])) return false;
        }
        return agreedMaster(members, {0, 1, 2}) == std::optional<size_t>(2);
    };
    auto state = [&] {
        std::string out;
        for (auto const& member : members) out += member->status().dump() + "\n";
        return out;
    };
    ASSERT_TRUE(cluster.waitFor([&] { return offers({6, 13, 13}); }, std::chrono::seconds(60))) << state();

    members[1]->lagLists(2);
    members[0]->limiter.setUserILimit(16);
    members[0]->limiter.setExternILimit(16);
    const float third = 32.0f / 3;
    ASSERT_TRUE(cluster.waitFor([&] { return near(members[2]->granted(), third); }, std::chrono::seconds(60)))
        << state();
    const int64_t lowered = cluster.now();
    EXPECT_TRUE(near(members[1]->granted(), 13.0f)) << "the lowering reached S2 at once: no late list " << state();
    ASSERT_TRUE(cluster.waitFor([&] { return near(members[0]->granted(), third); }, std::chrono::seconds(60)))
        << state();
    EXPECT_LT(cluster.now() - lowered, 35000) << "the raise waited for the hold time, not for S2's report";
    EXPECT_TRUE(near(members[1]->granted(), third)) << state();
    ASSERT_TRUE(cluster.waitFor([&] { return offers({third, third, third}); }, std::chrono::seconds(60)))
        << state();
    EXPECT_LE(watch.peak(), 32.01f) << watch.peakState();
}

// S1, the master, has a 40 A main breaker and S2 20 A: S1's lists give each station 16 A, each
// current within S2's breaker but 32 A together. S2 takes none of them and offers nothing, as
// under a silent master, and warns; with a 40 A breaker too it takes the next list.
TEST(GroupCurrentCluster, AMemberTakesNoListWhoseCurrentsTogetherExceedItsBreaker) {
    testsupport::LogLines log;
    coordtest::CoordinationCluster cluster({2, 1, 2, kFast});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());
    std::vector<std::unique_ptr<GroupMember>> members(2);
    BreakerWatch watch(cluster, members);
    const std::vector<std::deque<uint64_t>> numbers = {{10, 100}, {20, 200}};
    const std::vector<float> breakers = {40.0f, 20.0f};
    for (size_t i = 0; i < 2; ++i) {
        auto member =
            std::make_unique<GroupMember>(cluster, i, static_cast<uint32_t>(i + 1), numbers[i], kFast, breakers[i]);
        std::lock_guard<std::mutex> guard(watch.lock());
        members[i] = std::move(member);
    }
    auto state = [&] { return members[0]->status().dump() + "\n" + members[1]->status().dump(); };
    auto sequence = [&] { return members[0]->status().value("allocation_sequence", uint64_t{0}); };
    ASSERT_TRUE(cluster.waitFor(
        [&] { return agreedMaster(members, {0, 1}) == std::optional<size_t>(0) && near(members[0]->granted(), 16.0f); },
        std::chrono::seconds(60)))
        << state();
    // Three more rounds, and a list after them reaching S2.
    const uint64_t first = sequence();
    ASSERT_TRUE(cluster.waitFor([&] { return sequence() >= first + 3; }, std::chrono::seconds(60))) << state();
    const int64_t since = cluster.now();
    ASSERT_TRUE(cluster.waitFor([&] { return members[1]->heardFrom("S1") > since; }, std::chrono::seconds(60)))
        << state();
    EXPECT_EQ(members[1]->granted(), 0.0f) << state();
    EXPECT_EQ(members[1]->status()["pause_charging"], true) << state();
    EXPECT_LE(watch.peak(), 16.01f) << watch.peakState();
    EXPECT_TRUE(log.contains("Allocation from S1 refused: its currents sum to 32.00 A, over the 20 A breaker"));

    members[1]->limiter.setMainCBIMax(40.0f);
    ASSERT_TRUE(cluster.waitFor([&] { return near(members[1]->granted(), 16.0f); }, std::chrono::seconds(60)))
        << state();
    EXPECT_TRUE(near(members[0]->granted(), 16.0f)) << state();
}

namespace {

// Three stations on a 13 A breaker (two 6.5 A shares), priorities 1, 2, 3: the master S1 and S2
// served. One station's group limiting is enabled again with a new priority.
struct PriorityCase {
    char const* name;
    size_t changed;
    uint32_t priority;
    std::vector<float> after;  // what each station is offered once the new table is in force
    size_t kept;               // a station served before and after: never paused in between
};

std::ostream& operator<<(std::ostream& out, PriorityCase const& c) { return out << c.name; }

class GroupPriorityChange : public ::testing::TestWithParam<PriorityCase> {};

const std::vector<PriorityCase> kPriorityChanges = {
    {"a_slave_moves_up", 2, 1, {6.5f, 0.0f, 6.5f}, 0},
    {"the_master_moves_down", 0, 9, {0.0f, 6.5f, 6.5f}, 1},
};

}  // namespace

// The new priority changes the parts by the group's rounds: the station does not start an
// election (the master stays), a station served before and after is never paused, and the offers
// together never exceed the breaker.
TEST_P(GroupPriorityChange, TheGroupsRoundsMoveThePartsWithoutAnElectionOrAPause) {
    PriorityCase const& c = GetParam();
    coordtest::CoordinationCluster cluster({3, 1, 2, kFast});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());
    std::vector<std::unique_ptr<GroupMember>> members(3);
    BreakerWatch watch(cluster, members);
    const std::vector<std::deque<uint64_t>> numbers = {{10, 100}, {20, 200}, {30, 300}};
    for (size_t i = 0; i < 3; ++i) {
        auto member = std::make_unique<GroupMember>(cluster, i, static_cast<uint32_t>(i + 1), numbers[i], kFast, 13.0f);
        std::lock_guard<std::mutex> guard(watch.lock());
        members[i] = std::move(member);
    }
    auto settled = [&](std::vector<float> const& offers, uint64_t table) {
        if (agreedMaster(members, {0, 1, 2}) != std::optional<size_t>(0)) return false;
        for (size_t i = 0; i < 3; ++i) {
            const std::optional<PartTable> held = members[i]->manager.partTableInForce();
            if (!near(members[i]->granted(), offers[i]) || !held || held->number < table) return false;
        }
        return true;
    };
    auto state = [&] {
        std::string out;
        for (auto const& member : members) out += member->status().dump() + "\n";
        return out;
    };
    ASSERT_TRUE(cluster.waitFor([&] { return settled({6.5f, 6.5f, 0.0f}, 1); }, std::chrono::seconds(90)))
        << state();
    const uint64_t first = members[0]->manager.partTableInForce()->number;
    watch.mark();

    GroupMember& changed = *members[c.changed];
    const ElectionStateE role = changed.manager.election().state();
    ASSERT_TRUE(changed.manager.enable(c.priority));
    EXPECT_EQ(changed.manager.election().state(), role) << "the election started again";
    EXPECT_EQ(changed.status()["priority"], c.priority);
    ASSERT_TRUE(cluster.waitFor([&] { return settled(c.after, first + 1); }, std::chrono::seconds(90))) << state();
    const PartTable table = *members[0]->manager.partTableInForce();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(table.parts.at(coordtest::CoordinationCluster::stationId(i).c_str()), c.after[i], 0.01f) << i;
        EXPECT_EQ(members[i]->manager.partTableInForce(), table) << i;
    }
    const json slaves = members[0]->status().value("slave_stations", json::array());
    ASSERT_EQ(slaves.size(), 3u) << state();
    EXPECT_EQ(slaves[c.changed]["priority"], c.priority);
    EXPECT_EQ(watch.zeroAt(c.kept), 0) << "S" << c.kept + 1 << " paused";
    EXPECT_LE(watch.peak(), 13.01f) << watch.peakState();
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupPriorityChange, ::testing::ValuesIn(kPriorityChanges),
                         [](::testing::TestParamInfo<PriorityCase> const& info) {
                             return std::string(info.param.name);
                         });
