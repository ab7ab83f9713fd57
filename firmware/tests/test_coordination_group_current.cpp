// The group current limit manager on a hand-driven clock: the share table, a slave's master
// timeout, the master's rounds against a real local current limiter, the wiring that turns
// allocations into the limiter's cooperation mode, and the allocations a slave refuses.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kesl/coordination/group_current_limit_manager.h"
#include "kesl/coordination/group_current_wiring.h"
#include "kesl/coordination/pq_authenticator.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_records.h"
#include "kesl/ocpp/private_files.h"
#include "support/log_lines.h"

using namespace kesl::coordination;
using json = nlohmann::json;

namespace {

constexpr int64_t kStart = 1767000000000;

struct ShareCase {
    char const* name;
    float total;
    std::vector<std::pair<uint32_t, float>> stations;  // (priority, request), ids A, B, C, ...
    std::vector<float> allocated;                      // 0 means paused
};

zyl::String idOf(size_t i) { return zyl::String(std::string(1, static_cast<char>('A' + i)).c_str()); }

}  // namespace

TEST(GroupCurrentShare, SharesBySixAmpereSteps) {
    const float third = 20.0f / 3.0f;
    const std::vector<ShareCase> cases = {
        {"three shares fit, all served", 20, {{1, 16}, {2, 16}, {3, 16}}, {third, third, third}},
        {"two shares fit, the lowest priority number first", 13, {{3, 16}, {1, 16}, {2, 16}}, {0, 6.5f, 6.5f}},
        {"exactly two steps", 12, {{1, 16}, {1, 16}, {1, 16}}, {6, 6, 0}},
        {"below one step, everyone paused", 5, {{1, 16}, {2, 16}}, {0, 0}},
        {"a small request still gets 6 A", 20, {{1, 2}, {2, 16}, {3, 16}}, {6, 7, 7}},
        {"a request below the share leaves more for the rest", 24, {{1, 16}, {1, 7}, {1, 16}, {1, 16}},
         {6, 6, 6, 6}},
        {"more current than requests", 40, {{1, 8}, {2, 8}}, {8, 8}},
        {"four equal priorities: station-id order decides", 20, {{5, 16}, {5, 16}, {5, 16}, {5, 16}},
         {third, third, third, 0}},
    };
    for (ShareCase const& c : cases) {
        std::vector<SlaveStationStatus> records;
        for (size_t i = 0; i < c.stations.size(); ++i) {
            SlaveStationStatus record;
            record.stationId = idOf(i);
            record.priority = c.stations[i].first;
            record.requestedAmps = c.stations[i].second;
            records.push_back(record);
        }
        GroupCurrentLimitManager::shareCurrent(c.total, records);
        float sum = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_NEAR(records[i].allocatedAmps, c.allocated[i], 0.001f) << c.name << " station " << i;
            EXPECT_EQ(records[i].pauseCharging, c.allocated[i] == 0.0f) << c.name << " station " << i;
            sum += records[i].allocatedAmps;
        }
        EXPECT_LE(sum, c.total + 0.001f) << c.name;
    }
}

namespace {

// One station: its coordination service (no transport), a real local limiter and the manager,
// wired as the service process wires them; the worker stays idle, the test runs the turns.
class GroupStation : public ::testing::Test {
protected:
    void SetUp() override {
        kesl::DeviceGroupConfig group;
        group.energy_group_id.set(7);
        service.initialize(group);
        service.setStationId("S1");
        limiter.setChrgCBIMax(32);
        limiter.setMainCBIMax(20);
        limiter.setUserILimit(16);
        limiter.setExternILimit(16);
        wireGroupCurrentLimit(service, manager, limiter, group);
        manager.setOnAllocation([this](float amps, bool pause) {
            applied.emplace_back(amps, pause);
            limiter.enterCooperation(pause ? 0.0f : amps);
        });
    }
    void TearDown() override { unwireGroupCurrentLimit(service, manager); }

    // Turns of 500 ms of clock time.
    void run(int64_t ms) {
        for (int64_t done = 0; done < ms; done += 500) {
            clock += 500;
            manager.turn();
        }
    }
    // As run(), with the master's election broadcast every 5 s: it is there, only its
    // allocations may be late.
    void runUnderMaster(int64_t ms) {
        ElectionBroadcastMessage broadcast;
        broadcast.stationId = "M";
        broadcast.selectionNumber = 1;
        broadcast.isMaster = true;
        for (int64_t done = 0; done < ms; done += 500) {
            if (done % 5000 == 0) manager.handleElectionBroadcast(broadcast);
            run(500);
        }
    }
    void becomeSlaveOf(char const* master) {
        ASSERT_TRUE(manager.enable(50));
        ElectionBroadcastMessage broadcast;
        broadcast.stationId = master;
        broadcast.selectionNumber = 1;  // lower than this station's
        for (int i = 0; i < 16 && !manager.election().isSlave(); ++i) {
            manager.handleElectionBroadcast(broadcast);
            run(500);
        }
        ASSERT_TRUE(manager.election().isSlave());
        broadcast.isMaster = true;
        manager.handleElectionBroadcast(broadcast);
    }
    // A slave status of `id` reaching this station, from a slave that applied every list so far.
    void reportAsSlave(char const* id, uint32_t priority, float requestedAmps) {
        GroupSlaveStatusMessage report;
        report.stationId = id;
        report.stationPriority = priority;
        report.requestedAmps = requestedAmps;
        report.appliedAllocationSequence = manager.getStatus().value("allocation_sequence", uint64_t{0});
        manager.handleSlaveStatus(report);
    }
    // What the master's status gives each station, in its order.
    std::vector<float> allocations() {
        std::vector<float> out;
        const json slaves = manager.getStatus().value("slave_stations", json::array());
        for (json const& slave : slaves) out.push_back(slave["allocated_amps"].get<float>());
        return out;
    }
    GroupPowerAllocationMessage allocation(float amps, bool pause) {
        GroupPowerAllocationMessage message;
        message.stationId = "M";
        StationPowerAllocation mine;
        mine.stationId = "S1";
        mine.allocatedAmps = amps;
        mine.pauseCharging = pause;
        message.allocations = {mine};
        return message;
    }

    std::atomic<int64_t> clock{kStart};
    StationCoordinationService service{[this] { return clock.load(); }};
    kesl::CurrentLimitManager limiter;
    GroupCurrentLimitManager manager{[this] { return clock.load(); }, [] { return uint64_t(1000); },
                                     /*turnMs*/ 3600000};
    std::vector<std::pair<float, bool>> applied;
};

}  // namespace

TEST_F(GroupStation, SlaveRidesOutOneLateAllocationAndPausesWhenTheMasterIsGone) {
    becomeSlaveOf("M");
    run(500);
    ASSERT_EQ(applied, (std::vector<std::pair<float, bool>>{{0.0f, true}})) << "paused until the first allocation";
    manager.handlePowerAllocation(allocation(7.5f, false));
    EXPECT_EQ(manager.getStatus()["current_allocation"], 7.5f);
    EXPECT_EQ(manager.getStatus()["master_station_id"], "M");
    // The next allocation comes 12 s later: a little late, charging goes on.
    runUnderMaster(12000);
    manager.handlePowerAllocation(allocation(7.5f, false));
    runUnderMaster(10000);
    manager.handlePowerAllocation(allocation(8.0f, false));
    EXPECT_EQ(applied, (std::vector<std::pair<float, bool>>{{0.0f, true}, {7.5f, false}, {8.0f, false}}));
    // No allocation for the master timeout: paused once; the next one resumes.
    runUnderMaster(29000);
    EXPECT_EQ(applied.size(), 3u);
    runUnderMaster(1000);
    EXPECT_EQ(applied.back(), (std::pair<float, bool>{0.0f, true}));
    runUnderMaster(5000);
    manager.handlePowerAllocation(allocation(6.0f, false));
    EXPECT_EQ(applied, (std::vector<std::pair<float, bool>>{
                           {0.0f, true}, {7.5f, false}, {8.0f, false}, {0.0f, true}, {6.0f, false}}));
    // Missing from the list: paused.
    GroupPowerAllocationMessage others = allocation(9, false);
    others.allocations[0].stationId = "S9";
    manager.handlePowerAllocation(others);
    EXPECT_EQ(applied.back(), (std::pair<float, bool>{0.0f, true}));
    const auto snapshot = limiter.snapshot();
    EXPECT_TRUE(snapshot.cooperationMode);
    EXPECT_EQ(snapshot.activeStrategy, kesl::COOPERATION_STRATEGY);
    EXPECT_FLOAT_EQ(snapshot.availableI, 0.0f) << "a pause grants 0 A";
}

// At a heal S3, slave of S2 under an allocation of S2's, comes to follow S1. S1 counts a
// reporting slave as drawing only what S1 gives it and may give S3's part to S4 at once; S3
// takes S1's lists later than S4 does. So S3 withdraws S2's allocation before its first report
// to S1 goes out (in the same turn), not when S1's first list reaches it.
TEST_F(GroupStation, ASlaveThatFollowsAnotherMasterWithdrawsTheOldMastersAllocationBeforeItReports) {
    service.setStationId("S3");
    manager.setStationId("S3");
    becomeSlaveOf("S2");
    GroupPowerAllocationMessage fromS2 = allocation(20.0f / 3, false);
    fromS2.stationId = "S2";
    fromS2.allocations[0].stationId = "S3";
    manager.handlePowerAllocation(fromS2);
    ASSERT_EQ(manager.getStatus()["master_station_id"], "S2");
    ASSERT_FLOAT_EQ(manager.getStatus()["current_allocation"].get<float>(), 20.0f / 3);
    // A turn under the same master keeps the allocation.
    run(500);
    ASSERT_FLOAT_EQ(manager.getStatus()["current_allocation"].get<float>(), 20.0f / 3);

    // The heal: S1's broadcast as master, then S3's next turn (the one that reports to S1).
    ElectionBroadcastMessage fromS1;
    fromS1.stationId = "S1";
    fromS1.selectionNumber = 1;
    fromS1.isMaster = true;
    manager.handleElectionBroadcast(fromS1);
    ASSERT_EQ(manager.getStatus()["master_station_id"], "S1");
    run(500);
    EXPECT_EQ(applied.back(), (std::pair<float, bool>{0.0f, true})) << manager.getStatus().dump();
    EXPECT_FLOAT_EQ(limiter.snapshot().availableI, 0.0f) << "nothing drawn under S2's allocation";
    // A late list of S2 is not S1's: it changes nothing.
    manager.handlePowerAllocation(fromS2);
    EXPECT_EQ(applied.back(), (std::pair<float, bool>{0.0f, true}));
    // S1's list is applied.
    GroupPowerAllocationMessage fromS1List = allocation(6.0f, false);
    fromS1List.stationId = "S1";
    fromS1List.allocations[0].stationId = "S3";
    manager.handlePowerAllocation(fromS1List);
    EXPECT_EQ(applied.back(), (std::pair<float, bool>{6.0f, false}));
    run(500);
    EXPECT_EQ(applied.back(), (std::pair<float, bool>{6.0f, false})) << "kept under the master it follows";
}

TEST_F(GroupStation, MasterRoundsKeepTheGroupTotal) {
    ASSERT_TRUE(manager.enable(1));
    run(7000);
    ASSERT_TRUE(manager.election().isMaster());
    for (auto const& [id, priority] : std::vector<std::pair<char const*, uint32_t>>{{"S2", 2}, {"S3", 3}, {"S4", 4}}) {
        reportAsSlave(id, priority, 16);
    }
    // The first round comes one interval after the election, then one every interval; the
    // first raises every share, so it goes out twice (lowered, then raised one turn later).
    // Every round divides the same 20 A, whatever the previous round gave this station.
    for (int round = 1; round <= 3; ++round) {
        run(10000);
        const json status = manager.getStatus();
        EXPECT_EQ(status["allocation_sequence"], round + 1);
        EXPECT_FLOAT_EQ(status["total_available_amps"].get<float>(), 20.0f) << "round " << round;
        ASSERT_EQ(status["slave_stations"].size(), 4u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(status["slave_stations"][i]["allocated_amps"].get<float>(), 20.0f / 3, 0.001f) << round;
        }
        EXPECT_EQ(status["slave_stations"][3]["pause_charging"], true);
        EXPECT_FLOAT_EQ(limiter.snapshot().cooperationLimit.value(), 20.0f / 3);
        // The slaves keep reporting.
        for (char const* id : {"S2", "S3", "S4"}) reportAsSlave(id, id[1] - '0', 16);
    }
}

TEST_F(GroupStation, DisablingEndsCooperationAndBringsTheStrategyBack) {
    limiter.setStrategy(kesl::device::ChargingStrategyE::boost);
    becomeSlaveOf("M");
    manager.handlePowerAllocation(allocation(10.0f, false));
    auto snapshot = limiter.snapshot();
    ASSERT_TRUE(snapshot.cooperationMode);
    EXPECT_FLOAT_EQ(snapshot.availableI, 10.0f);
    // A strategy asked for while cooperating is kept for later.
    limiter.setStrategy(kesl::device::ChargingStrategyE::eco);
    EXPECT_EQ(limiter.snapshot().activeStrategy, kesl::COOPERATION_STRATEGY);
    manager.disable();
    snapshot = limiter.snapshot();
    EXPECT_FALSE(snapshot.cooperationMode);
    EXPECT_FALSE(snapshot.cooperationLimit.hasValue());
    EXPECT_EQ(snapshot.userStrategy, kesl::device::ChargingStrategyE::eco);
    // Without an energy meter eco runs as boost: the station's own limits apply again.
    EXPECT_EQ(snapshot.activeStrategy, kesl::device::ChargingStrategyE::boost);
    EXPECT_FLOAT_EQ(snapshot.availableI, 16.0f);
    const json status = manager.getStatus();
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["election_state"], "DISABLED");
    EXPECT_EQ(status.size(), 8u) << status.dump();
}

TEST_F(GroupStation, PerConnectorAllocationFeedsTheStationShare) {
    CurrentAllocationMessage message;
    message.stationId = "M";
    message.targetStationId = "S1";
    message.allocations.resize(2);
    message.allocations[0].allocatedCurrentAmps = 6.0f;
    message.allocations[1].allocatedCurrentAmps = 4.5f;
    manager.handleCurrentAllocation(message);
    EXPECT_TRUE(applied.empty()) << "no share before this station is a slave";

    becomeSlaveOf("M");
    run(500);
    CurrentAllocationMessage other = message;
    other.stationId = "X";
    manager.handleCurrentAllocation(other);  // not the master: ignored
    manager.handleCurrentAllocation(message);
    message.allocations[1].allocatedCurrentAmps = -3.0f;  // refused: the share stays
    manager.handleCurrentAllocation(message);
    message.allocations.clear();
    manager.handleCurrentAllocation(message);
    EXPECT_EQ(applied, (std::vector<std::pair<float, bool>>{{0.0f, true}, {10.5f, false}, {0.0f, true}}));
    EXPECT_FLOAT_EQ(limiter.snapshot().availableI, 0.0f);
}

// A master of a whole group shares the whole breaker; once a member stops reporting (it may have
// a master of its own now), the master keeps its part back and cuts every allocation to the
// station's part in the turn the member expires, not a round later, and shares the whole breaker
// again once it reports.
TEST_F(GroupStation, MasterThatLosesAStationCutsToThePartsAtOnce) {
    limiter.setMainCBIMax(60);
    limiter.setUserILimit(32);
    limiter.setExternILimit(32);
    manager.setMembers([] { return std::vector<zyl::String>{"S2", "S3", "S4"}; });
    ASSERT_TRUE(manager.enable(3));
    run(7000);
    ASSERT_TRUE(manager.election().isMaster());
    // S3 and S4 come first and ask for little: S1 and S2 share the rest.
    const std::vector<std::tuple<char const*, uint32_t, float>> slaves = {{"S2", 4, 32}, {"S3", 1, 6}, {"S4", 2, 6}};
    auto report = [&](bool withS4) {
        for (auto const& [id, priority, request] : slaves) {
            if (!withS4 && std::string(id) == "S4") continue;
            reportAsSlave(id, priority, request);
        }
    };
    for (int i = 0; i < 5; ++i) {
        report(true);
        run(5000);
    }
    EXPECT_EQ(allocations(), (std::vector<float>{24, 24, 6, 6})) << "the whole breaker";
    EXPECT_FLOAT_EQ(limiter.snapshot().cooperationLimit.value(), 24.0f);

    // S4 falls silent: in the turn it expires, its part (15 A, 60 A shared by the four members)
    // is kept back and the others go down to at most theirs.
    report(false);
    bool expired = false;
    for (int turn = 0; turn < 80 && !expired; ++turn) {
        if (turn % 10 == 0) report(false);
        const uint64_t before = manager.getStatus()["allocation_sequence"].get<uint64_t>();
        run(500);
        const json status = manager.getStatus();
        expired = status["slave_stations"].size() == 3u;
        if (expired) {
            EXPECT_GT(status["allocation_sequence"].get<uint64_t>(), before) << "no round when S4 expired";
            EXPECT_EQ(allocations(), (std::vector<float>{15, 15, 6})) << status.dump();
            EXPECT_FLOAT_EQ(manager.keptBack(), 15.0f);
            EXPECT_FLOAT_EQ(limiter.snapshot().cooperationLimit.value(), 15.0f);
        }
    }
    ASSERT_TRUE(expired);

    // S4 reports again: the next round shares the whole breaker.
    for (int i = 0; i < 3; ++i) {
        report(true);
        run(5000);
    }
    EXPECT_EQ(allocations(), (std::vector<float>{24, 24, 6, 6}));
    EXPECT_FLOAT_EQ(limiter.snapshot().cooperationLimit.value(), 24.0f);
}

// A member that never reports keeps its part of the whole group's split, for as long as it is a
// member: its priority was never heard, so it ranks first. Taken out of the list, it gives its
// part back in the next turn, and the whole breaker is shared among the others.
TEST_F(GroupStation, ASilentMemberKeepsItsPartUntilItIsRemoved) {
    std::vector<zyl::String> members = {"S2", "S3", "S4"};
    manager.setMembers([&members] { return members; });
    ASSERT_TRUE(manager.enable(2));
    run(7000);
    ASSERT_TRUE(manager.election().isMaster());
    auto report = [&] {
        reportAsSlave("S2", 3, 16);
        reportAsSlave("S3", 4, 16);
    };
    const float part = 20.0f / 3;
    // Longer than every expiry (slave timeout, failover + an interval).
    for (int i = 0; i < 30; ++i) {
        report();
        run(5000);
        if (i < 4) continue;
        const std::vector<float> now = allocations();
        ASSERT_EQ(now.size(), 3u) << manager.getStatus().dump();
        EXPECT_NEAR(now[0], part, 0.001f) << i;
        EXPECT_NEAR(now[1], part, 0.001f) << i;
        EXPECT_EQ(now[2], 0.0f) << "S3 comes after S4's part " << i;
        EXPECT_NEAR(manager.keptBack(), part, 0.001f) << i;
    }

    members = {"S2", "S3"};
    const uint64_t before = manager.getStatus()["allocation_sequence"].get<uint64_t>();
    run(500);
    EXPECT_GT(manager.getStatus()["allocation_sequence"].get<uint64_t>(), before) << "no round at the removal";
    EXPECT_EQ(manager.keptBack(), 0.0f);
    run(500);  // the raise, one turn after the lowering
    const std::vector<float> shared = allocations();
    ASSERT_EQ(shared.size(), 3u);
    for (float amps : shared) EXPECT_NEAR(amps, part, 0.001f) << manager.getStatus().dump();
}

// A slave that becomes master keeps back what its old master's last list gave that master,
// until that allocation has surely ended there (its time + the failover + one interval; the
// failover of 60 s outlasts the election), and then shares the whole breaker.
TEST_F(GroupStation, NewMasterKeepsBackTheOldMastersShareUntilItsFailoverPassed) {
    manager.setFailoverTimeout(60000);
    becomeSlaveOf("M");
    GroupPowerAllocationMessage list = allocation(6.0f, false);
    for (auto const& [id, amps] : std::vector<std::pair<char const*, float>>{{"M", 10.0f}, {"S2", 4.0f}}) {
        StationPowerAllocation entry;
        entry.stationId = id;
        entry.allocatedAmps = amps;
        list.allocations.push_back(entry);
    }
    manager.handlePowerAllocation(list);
    const int64_t heardAt = clock.load();
    auto reportS2 = [&] { reportAsSlave("S2", 2, 16); };
    auto allocated = [&] {
        float sum = 0.0f;
        const json status = manager.getStatus();
        for (json const& slave : status["slave_stations"]) sum += slave["allocated_amps"].get<float>();
        return sum;
    };
    // M falls silent: this station fails over and is elected.
    for (int i = 0; i < 200 && !manager.election().isMaster(); ++i) run(500);
    ASSERT_TRUE(manager.election().isMaster());
    uint64_t rounds = 0;
    while (clock.load() + 500 < heardAt + 70000) {
        if (clock.load() % 5000 == 0) reportS2();
        run(500);
        rounds = manager.getStatus()["allocation_sequence"].get<uint64_t>();
        EXPECT_LE(allocated(), 10.01f) << "M's 10 A kept back at " << clock.load() - heardAt << " ms";
    }
    EXPECT_GE(rounds, 2u) << "no round while M's share was held";
    for (int i = 0; i < 30; ++i) {
        if (clock.load() % 5000 == 0) reportS2();
        run(500);
    }
    const json status = manager.getStatus();
    ASSERT_EQ(status["slave_stations"].size(), 2u) << status.dump();
    for (json const& slave : status["slave_stations"]) {
        EXPECT_NEAR(slave["allocated_amps"].get<float>(), 10.0f, 0.001f) << status.dump();
    }
}

namespace {

// How a slave of the move below reports the lists it applied.
enum class Confirms { Applied, Never, Unreadable, NeverSent };

// S1 (master, priority 1), S2 and S3 share a 13 A breaker: two 6 A shares, S1 and S2 served.
// S2's priority becomes 9, so the master moves S2's 6.5 A to S3. S2's lists reach it `lateMs`
// after they went out (in order); S3 takes each list at once.
struct MoveCase {
    char const* name;
    int64_t lateMs;
    Confirms s2;
    Confirms s3;
    // When S3's raise goes out, after the list that lowered S2 (-1: not while S2 reports so).
    int64_t raiseFromMs;
    int64_t raiseByMs;
};

std::ostream& operator<<(std::ostream& out, MoveCase const& c) { return out << c.name; }

class GroupStationMoves : public GroupStation, public ::testing::WithParamInterface<MoveCase> {};

// The hold time: the failover timeout (30 s) + one interval.
constexpr int64_t kHoldMs = 40000;

const std::vector<MoveCase> kMoves = {
    {"on_time", 0, Confirms::Applied, Confirms::Applied, 0, 5500},
    {"late_by_one_round", 12000, Confirms::Applied, Confirms::Applied, 12000, 17500},
    {"late_by_several_rounds", 35000, Confirms::Applied, Confirms::Applied, 35000, 40500},
    // The raised station need not confirm anything.
    {"the_raised_one_an_older_peer", 12000, Confirms::Applied, Confirms::Never, 12000, 17500},
    // A lowered station that names no list holds the raise back for the hold time.
    {"the_lowered_one_an_older_peer", 12000, Confirms::Never, Confirms::Applied, kHoldMs, kHoldMs + 500},
    {"the_lowered_one_unreadable", 12000, Confirms::Unreadable, Confirms::Applied, kHoldMs, kHoldMs + 500},
    // A number above the last list sent (one of an earlier run of the master) confirms nothing.
    {"the_lowered_one_names_a_list_never_sent", 0, Confirms::NeverSent, Confirms::Applied, -1, -1},
};

}  // namespace

// Every list the master sends is read from its status; the slaves apply them in order, S2 late,
// and report every 5 s the last one they applied. In no turn do S1's allocation, the one S2 last
// applied and the one S3 last applied add up to more than the breaker; S2 is lowered in the first
// round after the change, and S3 raised only once S2 applied that list (or, for a station that
// names none, after the hold time).
TEST_P(GroupStationMoves, ARaiseWaitsUntilTheLoweredStationAppliedItsList) {
    MoveCase const& c = GetParam();
    testsupport::LogLines log;
    limiter.setMainCBIMax(13);
    ASSERT_TRUE(manager.enable(1));
    run(7000);
    ASSERT_TRUE(manager.election().isMaster());

    struct List {
        int64_t sentAt;
        std::map<std::string, float> drawn;  // 0 A when paused
    };
    std::map<uint64_t, List> lists;
    auto record = [&] {
        const json status = manager.getStatus();
        const uint64_t sequence = status["allocation_sequence"].get<uint64_t>();
        if (sequence == 0 || lists.count(sequence) != 0) return;
        List& list = lists[sequence];
        list.sentAt = clock.load();
        for (json const& slave : status["slave_stations"]) {
            list.drawn[slave["station_id"].get<std::string>()] =
                slave["pause_charging"].get<bool>() ? 0.0f : slave["allocated_amps"].get<float>();
        }
    };
    struct Slave {
        char const* id;
        int64_t lateMs;
        Confirms confirms;
        uint32_t priority;
        uint64_t applied = 0;
    };
    Slave s2{"S2", c.lateMs, c.s2, 2};
    Slave s3{"S3", 0, c.s3, 3};
    auto deliver = [&](Slave& slave) {
        for (auto const& [sequence, list] : lists) {
            if (list.sentAt + slave.lateMs <= clock.load()) slave.applied = std::max(slave.applied, sequence);
        }
    };
    auto drawnBy = [&](Slave const& slave) {
        auto const list = lists.find(slave.applied);
        if (list == lists.end()) return 0.0f;
        auto const entry = list->second.drawn.find(slave.id);
        return entry == list->second.drawn.end() ? 0.0f : entry->second;
    };
    size_t unreadableReports = 0;
    auto report = [&](Slave const& slave) {
        GroupSlaveStatusMessage message;
        message.stationId = slave.id;
        message.stationPriority = slave.priority;
        message.requestedAmps = 16;
        if (slave.confirms == Confirms::Applied) message.appliedAllocationSequence = slave.applied;
        if (slave.confirms == Confirms::NeverSent) message.appliedAllocationSequence = 1000000;
        json raw = message.serialize();
        if (slave.confirms == Confirms::Unreadable) {
            raw["applied_allocation_sequence"] = std::to_string(slave.applied);
            ++unreadableReports;
        }
        GroupSlaveStatusMessage parsed;
        ASSERT_TRUE(parsed.deserialize(raw));
        manager.handleSlaveStatus(parsed);
    };
    float peak = 0.0f;
    std::string peakAt;
    auto runFor = [&](int64_t ms) {
        for (int64_t done = 0; done < ms; done += 500) {
            if (clock.load() % 5000 == 0) {
                report(s2);
                report(s3);
            }
            run(500);
            record();
            deliver(s2);
            deliver(s3);
            const auto own = limiter.snapshot().cooperationLimit;
            const float sum = (own.hasValue() ? own.value() : 0.0f) + drawnBy(s2) + drawnBy(s3);
            if (sum > peak) {
                peak = sum;
                peakAt = std::to_string(clock.load() - kStart) + " ms: S2 list " + std::to_string(s2.applied) +
                         ", S3 list " + std::to_string(s3.applied) + " " + manager.getStatus().dump();
            }
        }
    };
    runFor(c.lateMs + 60000);
    ASSERT_FALSE(lists.empty());
    const List& before = lists.rbegin()->second;
    ASSERT_FLOAT_EQ(before.drawn.at("S2"), 6.5f) << manager.getStatus().dump();
    ASSERT_FLOAT_EQ(before.drawn.at("S3"), 0.0f);
    ASSERT_FLOAT_EQ(drawnBy(s2), 6.5f);

    s2.priority = 9;
    const uint64_t unchanged = lists.rbegin()->first;
    runFor(c.lateMs + kHoldMs + 20000);
    EXPECT_LE(peak, 13.001f) << peakAt;
    // The lowering goes out in the first round after the change, the raise in a later list.
    auto const lowering = lists.upper_bound(unchanged);
    ASSERT_NE(lowering, lists.end());
    EXPECT_LE(lowering->second.sentAt - before.sentAt, 10000);
    EXPECT_FLOAT_EQ(lowering->second.drawn.at("S2"), 0.0f);
    std::optional<int64_t> raisedAfter;
    for (auto const& [sequence, list] : lists) {
        if (sequence > unchanged && list.drawn.at("S3") > 0.0f && !raisedAfter) {
            raisedAfter = list.sentAt - lowering->second.sentAt;
        }
    }
    EXPECT_FLOAT_EQ(lists.rbegin()->second.drawn.at("S2"), 0.0f);
    if (c.raiseFromMs < 0) {
        EXPECT_FALSE(raisedAfter.has_value()) << *raisedAfter;
    } else {
        ASSERT_TRUE(raisedAfter.has_value()) << manager.getStatus().dump();
        EXPECT_GE(*raisedAfter, c.raiseFromMs);
        EXPECT_LE(*raisedAfter, c.raiseByMs);
        EXPECT_FLOAT_EQ(lists.rbegin()->second.drawn.at("S3"), 6.5f);
        EXPECT_FLOAT_EQ(drawnBy(s2) + drawnBy(s3), 6.5f);
    }
    // A value that does not read: one warning per report; a station that sends none: one in all.
    EXPECT_EQ(log.count("\"applied_allocation_sequence\" unreadable"), unreadableReports);
    EXPECT_EQ(log.count("names no applied allocation list"),
              static_cast<size_t>(c.s2 == Confirms::Never) + static_cast<size_t>(c.s3 == Confirms::Never));
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupStationMoves, ::testing::ValuesIn(kMoves),
                         [](::testing::TestParamInfo<MoveCase> const& info) { return std::string(info.param.name); });

namespace {

// What a master hears from S2, a listed station that reports to it, before its first round.
struct ReportingCase {
    char const* name;
    bool lastBroadcastAsMaster;  // S2's last election broadcast said it is a master
    float oldMastersAllocation;  // what the previous master's list gave S2 (this station was its slave)
    std::vector<float> first;    // S1, S2 after the first round
    float keptBack;              // for S2 in the first round
};

std::ostream& operator<<(std::ostream& out, ReportingCase const& c) { return out << c.name; }

class GroupStationReports : public GroupStation, public ::testing::WithParamInterface<ReportingCase> {};

// The two members' parts are 10 A each. A station kept back gets at most its part, out of what
// is kept back for it.
const std::vector<ReportingCase> kReporting = {
    {"a_slave_of_this_master_only", false, 0.0f, {10, 10}, 0.0f},
    {"its_last_broadcast_names_it_a_master", true, 0.0f, {10, 10}, 10.0f},
    // 12 A kept back of the 20 A: 8 A left for S1.
    {"it_holds_the_old_masters_allocation", false, 12.0f, {8, 10}, 12.0f},
};

}  // namespace

// A reporting slave needs no hold; one that may still draw under another master keeps its hold
// and splits the group (each station at most its part of the 20 A) until that master's
// allocation has surely ended or the station says it follows this one; then the whole breaker.
TEST_P(GroupStationReports, AReportingSlaveIsHeldOnlyWhileItMayDrawUnderAnotherMaster) {
    ReportingCase const& c = GetParam();
    manager.setFailoverTimeout(60000);  // outlasts the failover election
    manager.setMembers([] { return std::vector<zyl::String>{"S2"}; });
    ElectionBroadcastMessage fromS2;
    fromS2.stationId = "S2";
    fromS2.selectionNumber = 5000;  // above this station's
    fromS2.isMaster = c.lastBroadcastAsMaster;
    int64_t heldUntil = 0;
    if (c.oldMastersAllocation > 0.0f) {
        becomeSlaveOf("M");
        manager.handleElectionBroadcast(fromS2);
        GroupPowerAllocationMessage list = allocation(6.0f, false);
        StationPowerAllocation entry;
        entry.stationId = "S2";
        entry.allocatedAmps = c.oldMastersAllocation;
        list.allocations.push_back(entry);
        manager.handlePowerAllocation(list);
        heldUntil = clock.load() + 60000 + 10000;
    } else {
        ASSERT_TRUE(manager.enable(50));
        manager.handleElectionBroadcast(fromS2);
    }
    // Priority 60, after this station: a hold shows in S1's share too
    auto reportS2 = [&] { reportAsSlave("S2", 60, 16); };
    auto near = [](std::vector<float> const& a, std::vector<float> const& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] < b[i] - 0.001f || a[i] > b[i] + 0.001f) return false;
        }
        return true;
    };
    // S1 may draw its share, S2 its share or what its old master gave it while that may be in force.
    auto drawable = [&] {
        const std::vector<float> now = allocations();
        if (now.size() != 2u) return 0.0f;
        return now[0] + std::max(now[1], clock.load() < heldUntil ? c.oldMastersAllocation : 0.0f);
    };
    float peak = 0.0f;
    std::string peakAt;
    auto runUntilRound = [&](uint64_t round) {
        for (int i = 0; i < 400 && manager.getStatus().value("allocation_sequence", uint64_t{0}) < round; ++i) {
            if (clock.load() % 5000 == 0) reportS2();
            run(500);
            if (drawable() > peak) {
                peak = drawable();
                peakAt = std::to_string(clock.load() - kStart) + " ms " + manager.getStatus().dump();
            }
        }
        return manager.getStatus().value("allocation_sequence", uint64_t{0});
    };
    // The first round (lowered, then raised one turn later).
    ASSERT_GE(runUntilRound(2), 2u);
    ASSERT_TRUE(manager.election().isMaster());
    if (heldUntil != 0) {
        ASSERT_LT(clock.load(), heldUntil) << "the hold ended before the first round";
    }
    EXPECT_TRUE(near(allocations(), c.first)) << manager.getStatus().dump();
    EXPECT_FLOAT_EQ(manager.keptBack(), c.keptBack);

    // S2's broadcast as this master's slave, and the old allocation's end: the whole breaker.
    fromS2.isMaster = false;
    manager.handleElectionBroadcast(fromS2);
    while (clock.load() < heldUntil) runUntilRound(manager.getStatus()["allocation_sequence"].get<uint64_t>() + 1);
    const uint64_t now = manager.getStatus()["allocation_sequence"].get<uint64_t>();
    runUntilRound(now + 2);
    EXPECT_TRUE(near(allocations(), {10, 10})) << manager.getStatus().dump();
    EXPECT_LE(peak, 20.01f) << peakAt;
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupStationReports, ::testing::ValuesIn(kReporting),
                         [](::testing::TestParamInfo<ReportingCase> const& info) { return std::string(info.param.name); });

namespace {

// What the master M sends S1 while an 8 A allocation of M is in force.
struct RefusalCase {
    char const* name;
    char const* type;
    char const* payload;  // the message's own members
    char const* warning;  // the one warning, empty when the message is taken
    float applied;        // then in force at S1
    bool paused;
    float breaker = 20.0f;  // S1's main breaker
};

std::ostream& operator<<(std::ostream& out, RefusalCase const& c) { return out << c.name; }

// S1 with M as a trusted peer whose signed messages it receives.
class SignedByMaster : public GroupStation {
protected:
    void SetUp() override {
        GroupStation::SetUp();
        std::vector<uint8_t> seed(32, 0x4d);
        ASSERT_TRUE(master.authenticator().loadKeyPair(seed.data(), seed.size()));
        service.loadTrustedPeers(json::array(
            {{{"station_id", "M"}, {"public_key", master.authenticator().publicKeyBase64().c_str()}}}));
    }
    // `payload` as M's signed message of `type`, through S1's receive path.
    bool receive(char const* type, json payload) {
        payload["type"] = type;
        payload["station_id"] = "M";
        payload["timestamp"] = clock.load();
        payload["energy_group_id"] = 7;
        payload["nonce"] = std::to_string(1000000 + ++nonces) + "0123456789abcdef0123456789";
        if (std::string(type) == "CURRENT_ALLOCATION") payload["target_station_id"] = "S1";
        const std::string text = payload.dump();
        std::vector<uint8_t> sig;
        {
            zyl::LockGuard<zyl::Mutex> guard(master.authenticator().lock());
            EXPECT_TRUE(master.authenticator().signData(reinterpret_cast<uint8_t const*>(text.data()),
                                                        text.size(), sig));
        }
        payload["signature"] = PQAuthenticator::base64Encode(sig.data(), sig.size()).c_str();
        return service.handleMessage(payload, "10.0.0.2:5000");
    }
    void allocate(float amps) {
        receive("GROUP_POWER_ALLOCATION",
                {{"allocations", json::array({{{"station_id", "S1"}, {"allocated_amps", amps}}})}});
    }
    std::pair<float, bool> inForce() const {
        const json status = manager.getStatus();
        return {status["current_allocation"].get<float>(), status["pause_charging"].get<bool>()};
    }

    StationCoordinationService master{[this] { return clock.load(); }};
    int nonces = 0;
};

class GroupStationRefusals : public SignedByMaster, public ::testing::WithParamInterface<RefusalCase> {};

const std::vector<RefusalCase> kRefusals = {
    {"negative", "GROUP_POWER_ALLOCATION", R"({"allocations": [{"station_id": "S1", "allocated_amps": -1}]})",
     R"(Allocation from M refused: "allocated_amps" -1A for S1)", 8, false},
    {"beyond_a_float", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": 1e39}]})",
     R"(GROUP_POWER_ALLOCATION from M refused: "allocated_amps" does not fit)", 8, false},
    {"above_the_breaker", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": 25}]})",
     R"(Allocation from M refused: "allocated_amps" 25A for S1 (breaker 20A))", 8, false},
    {"another_stations_entry_negative", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": 6}, {"station_id": "S2", "allocated_amps": -4}]})",
     R"(Allocation from M refused: "allocated_amps" -4A for S2)", 8, false},
    {"total_beyond_a_float", "GROUP_POWER_ALLOCATION",
     R"({"total_available_amps": -1e39, "allocations": [{"station_id": "S1", "allocated_amps": 6}]})",
     R"(GROUP_POWER_ALLOCATION from M refused: "total_available_amps" does not fit)", 8, false},
    // A text is no number: the entry does not read, and S1, missing from the list, pauses.
    {"nan_as_text", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": "NaN"}]})", "", 0, true},
    {"two_connectors_each_beyond_the_breaker", "CURRENT_ALLOCATION",
     R"({"allocations": [{"connector_id": 1, "allocated_current_amps": 3.4e38},
                         {"connector_id": 2, "allocated_current_amps": 3.4e38}]})",
     R"(Allocation from M refused: "allocated_current_amps" 3.4e+38A (breaker 20A))", 8, false},
    {"connector_beyond_a_float", "CURRENT_ALLOCATION",
     R"({"allocations": [{"connector_id": 1, "allocated_current_amps": 6}, {"connector_id": 2, "allocated_current_amps": 1e39}]})",
     R"(CURRENT_ALLOCATION from M refused: "allocated_current_amps" does not fit)", 8, false},
    {"connectors_that_add_up_beyond_the_breaker", "CURRENT_ALLOCATION",
     R"({"allocations": [{"connector_id": 1, "allocated_current_amps": 15}, {"connector_id": 2, "allocated_current_amps": 15}]})",
     "Allocation from M refused: its currents sum to 30.00 A, over the 20 A breaker", 8, false},
};

// Each current of these fits the breaker; what they add up to decides (within 0.01 A, the
// rounding of the floats a sum of shares brings).
const std::vector<RefusalCase> kSums = {
    {"under_the_breaker", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": 9}, {"station_id": "S2", "allocated_amps": 6}]})", "",
     9, false},
    {"at_the_breaker", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": 10}, {"station_id": "S2", "allocated_amps": 10}]})",
     "", 10, false},
    {"three_thirds_of_the_breaker", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": 6.666666666666667},
                         {"station_id": "S2", "allocated_amps": 6.666666666666667},
                         {"station_id": "S3", "allocated_amps": 6.666666666666667}]})",
     "", 20.0f / 3, false},
    // As floats the seven add up to 20.0000005 A.
    {"sevenths_that_round_above_the_breaker", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": 2.857142857142857},
                         {"station_id": "S2", "allocated_amps": 2.857142857142857},
                         {"station_id": "S3", "allocated_amps": 2.857142857142857},
                         {"station_id": "S4", "allocated_amps": 2.857142857142857},
                         {"station_id": "S5", "allocated_amps": 2.857142857142857},
                         {"station_id": "S6", "allocated_amps": 2.857142857142857},
                         {"station_id": "S7", "allocated_amps": 2.857142857142857}]})",
     "", 20.0f / 7, false},
    {"just_over_the_breaker", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": 10}, {"station_id": "S2", "allocated_amps": 10.05}]})",
     "Allocation from M refused: its currents sum to 20.05 A, over the 20 A breaker", 8, false},
    {"each_within_the_breaker_together_over", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": 24.5}, {"station_id": "S2", "allocated_amps": 25.25}]})",
     "Allocation from M refused: its currents sum to 49.75 A, over the 40 A breaker", 8, false, 40.0f},
    {"a_paused_stations_current_counts_as_none", "GROUP_POWER_ALLOCATION",
     R"({"allocations": [{"station_id": "S1", "allocated_amps": 10},
                         {"station_id": "S2", "allocated_amps": 15, "pause_charging": true}]})",
     "", 10, false},
    {"connectors_at_the_breaker", "CURRENT_ALLOCATION",
     R"({"allocations": [{"connector_id": 1, "allocated_current_amps": 12}, {"connector_id": 2, "allocated_current_amps": 8}]})",
     "", 20, false},
};

}  // namespace

// A refused message counts as not heard: the last allocation stays until the master timeout
// from it, and the next sane one applies.
TEST_P(GroupStationRefusals, SlaveAppliesOnlyASaneAllocation) {
    RefusalCase const& c = GetParam();
    limiter.setMainCBIMax(c.breaker);
    becomeSlaveOf("M");
    allocate(8.0f);
    ASSERT_EQ(inForce(), (std::pair<float, bool>{8.0f, false}));
    runUnderMaster(20000);
    testsupport::LogLines log;
    receive(c.type, json::parse(c.payload));
    const std::vector<std::string> refusals = log.matching("refused");
    if (*c.warning == '\0') {
        EXPECT_TRUE(refusals.empty()) << refusals.front();
    } else {
        ASSERT_EQ(refusals.size(), 1u) << (refusals.empty() ? std::string() : refusals.back());
        EXPECT_NE(refusals[0].find(c.warning), std::string::npos) << refusals[0];
        EXPECT_EQ(log.count("Failed to parse"), 0u);
    }
    EXPECT_EQ(inForce(), (std::pair<float, bool>{c.applied, c.paused}));
    const auto granted = limiter.snapshot().cooperationLimit;
    ASSERT_TRUE(granted.hasValue());
    EXPECT_FLOAT_EQ(granted.value(), c.paused ? 0.0f : c.applied);
    // 30 s after the sane one, a refused message has not kept S1 going.
    runUnderMaster(10000);
    EXPECT_EQ(inForce().second, c.paused || *c.warning != '\0');
    allocate(10.0f);
    EXPECT_EQ(inForce(), (std::pair<float, bool>{10.0f, false}));
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupStationRefusals, ::testing::ValuesIn(kRefusals),
                         [](::testing::TestParamInfo<RefusalCase> const& info) {
                             return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Sums, GroupStationRefusals, ::testing::ValuesIn(kSums),
                         [](::testing::TestParamInfo<RefusalCase> const& info) {
                             return std::string(info.param.name);
                         });

// Lists over the breaker count as no allocation, as while the master is silent: the 8 A taken
// last stays until the master timeout from it, then S1 pauses, and the next sane list applies.
// One warning for the lists over the breaker, and one again for the first after a list taken.
TEST_F(SignedByMaster, ListsOverTheBreakerAreNoAllocationAndWarnedOnce) {
    becomeSlaveOf("M");
    testsupport::LogLines log;
    allocate(8.0f);
    const json list = {{"allocations", json::array({{{"station_id", "S1"}, {"allocated_amps", 12}},
                                                     {{"station_id", "S2"}, {"allocated_amps", 12}}})}};
    const auto overBreaker = [&] { receive("GROUP_POWER_ALLOCATION", list); };
    const std::string warning = "Allocation from M refused: its currents sum to 24.00 A, over the 20 A breaker";
    for (int round = 0; round < 2; ++round) {
        runUnderMaster(10000);
        overBreaker();
        EXPECT_EQ(inForce(), (std::pair<float, bool>{8.0f, false})) << round;
    }
    runUnderMaster(9500);
    EXPECT_EQ(inForce(), (std::pair<float, bool>{8.0f, false}));
    EXPECT_EQ(log.count("Master timeout"), 0u);
    runUnderMaster(500);
    EXPECT_EQ(inForce(), (std::pair<float, bool>{0.0f, true})) << "30 s after the list taken";
    EXPECT_EQ(log.count("Master timeout"), 1u);
    overBreaker();
    runUnderMaster(10000);
    overBreaker();
    EXPECT_EQ(inForce(), (std::pair<float, bool>{0.0f, true}));
    EXPECT_EQ(log.count(warning), 1u) << "four lists over the breaker";
    EXPECT_EQ(log.count("refused"), 1u);

    allocate(10.0f);
    EXPECT_EQ(inForce(), (std::pair<float, bool>{10.0f, false}));
    overBreaker();
    EXPECT_EQ(inForce(), (std::pair<float, bool>{10.0f, false}));
    EXPECT_EQ(log.count(warning), 2u) << "the first over the breaker after a list taken";
    EXPECT_EQ(applied,
              (std::vector<std::pair<float, bool>>{{0.0f, true}, {8.0f, false}, {0.0f, true}, {10.0f, false}}));
}

// Whatever its type, a message with a number that does not fit is refused with one warning naming
// its type, sender and key; one that does not read for another reason gets its one parse error.
TEST_F(SignedByMaster, EachUnreadableMessageGetsOneLine) {
    for (char const* type : {"HEARTBEAT", "STATION_ANNOUNCE", "DISPLAY_STATE_UPDATE", "ELECTION_BROADCAST",
                             "CURRENT_STATUS_REPORT", "CURRENT_ALLOCATION", "SYNC_INIT"}) {
        SCOPED_TRACE(type);
        {
            testsupport::LogLines log;
            EXPECT_FALSE(receive(type, {{"topological_group_id", -1}}));
            const std::vector<std::string> lines = log.matching("refused");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(
                lines[0].find(std::string(type) + R"( from M refused: "topological_group_id" does not fit)"),
                std::string::npos)
                << lines[0];
            EXPECT_EQ(log.count("Failed to parse"), 0u);
        }
        testsupport::LogLines log;
        EXPECT_FALSE(receive(type, {{"topological_group_id", "seven"}}));
        EXPECT_EQ(log.count("Failed to parse"), 1u);
        EXPECT_TRUE(log.matching("refused").empty());
    }
}

namespace {

// A private folder for a part table file, removed with what it holds.
struct TableFolder {
    TableFolder() {
        char pattern[] = "/tmp/kesl_parts_XXXXXX";
        char const* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        if (made != nullptr) path = made;
    }
    ~TableFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path file() const { return path / "group_part_tables.json"; }
    std::filesystem::path path;
};

// S1 with its part tables in a file.
class GroupTables : public GroupStation {
protected:
    void SetUp() override {
        GroupStation::SetUp();
        manager.setPartTableFile(folder.file());
    }
    // A slave status of `id` naming the tables it holds (none given: a report without them).
    void report(char const* id, uint32_t priority, std::optional<uint64_t> inForce, std::optional<uint64_t> heard) {
        GroupSlaveStatusMessage message;
        message.stationId = id;
        message.stationPriority = priority;
        message.requestedAmps = 16;
        message.partTableInForce = inForce;
        message.partTableHeard = heard;
        manager.handleSlaveStatus(message);
    }
    // A list of M that gives S1 6 A and carries the tables.
    void listFromM(std::optional<PartTable> inForce, std::optional<PartTable> proposed) {
        GroupPowerAllocationMessage list = allocation(6.0f, false);
        list.partTable = std::move(inForce);
        list.proposedPartTable = std::move(proposed);
        manager.handlePowerAllocation(list);
    }
    uint64_t numberInForce() const {
        const auto table = manager.partTableInForce();
        return table ? table->number : 0;
    }
    uint64_t numberProposed() const {
        const auto table = manager.partTableProposed();
        return table ? table->number : 0;
    }

    TableFolder folder;
};

bool nearAll(std::vector<float> const& a, std::vector<float> const& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] < b[i] - 0.001f || a[i] > b[i] + 0.001f) return false;
    }
    return true;
}

std::string dump(std::vector<float> const& values) {
    std::string out;
    for (float v : values) out += std::to_string(v) + " ";
    return out;
}

}  // namespace

// The parts in force change only by a round every member reported to: proposed there, in force
// once every member reports holding the proposal. A priority that changes while a member is
// silent changes no part; the next whole round proposes the new parts.
TEST_F(GroupTables, APartTableTakesForceOnlyByARoundEveryMemberReportedTo) {
    testsupport::LogLines log;
    // Alone (no members listed yet), a master makes no table: it is no group to agree with.
    ASSERT_TRUE(manager.enable(2));
    run(40000);
    ASSERT_TRUE(manager.election().isMaster());
    ASSERT_GE(manager.getStatus()["allocation_sequence"].get<uint64_t>(), 2u);
    EXPECT_EQ(numberProposed(), 0u);
    EXPECT_EQ(numberInForce(), 0u);
    manager.setMembers([] { return std::vector<zyl::String>{"S2", "S3", "S4"}; });
    ASSERT_TRUE(manager.enable(2));
    run(7000);
    ASSERT_TRUE(manager.election().isMaster());
    const float part = 20.0f / 3;
    std::map<std::string, uint32_t> priorities = {{"S2", 3}, {"S3", 4}, {"S4", 1}};
    // Each of `who` reports every 5 s for `ms`, naming the tables (in force, heard) given.
    auto reporting = [&](std::map<std::string, std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> const& who,
                         int64_t ms) {
        for (int64_t done = 0; done < ms; done += 5000) {
            for (auto const& [id, tables] : who) report(id.c_str(), priorities[id], tables.first, tables.second);
            run(5000);
        }
    };
    using Tables = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;
    const Tables none{0, 0};

    // S4 silent, then reporting without tables: no proposal.
    reporting({{"S2", none}, {"S3", none}}, 40000);
    EXPECT_EQ(numberProposed(), 0u);
    reporting({{"S2", none}, {"S3", none}, {"S4", Tables{}}}, 20000);
    EXPECT_EQ(numberProposed(), 0u);
    EXPECT_EQ(log.count("Slave status from S4 names no part table"), 1u) << "one line per station";
    // Every member reports: table 1 is proposed, not yet in force.
    reporting({{"S2", none}, {"S3", none}, {"S4", none}}, 10000);
    ASSERT_EQ(numberProposed(), 1u);
    EXPECT_EQ(numberInForce(), 0u);
    // Every member listed, S3 without a part.
    const PartTable first{1, {{"S1", part}, {"S2", part}, {"S3", 0}, {"S4", part}}};
    EXPECT_EQ(manager.partTableProposed(), first);
    // Not all hold it: still proposed.
    reporting({{"S2", Tables{0, 1}}, {"S3", Tables{0, 1}}, {"S4", none}}, 20000);
    EXPECT_EQ(numberInForce(), 0u);
    EXPECT_EQ(numberProposed(), 1u);
    // The last one holds it: in force in the turn its report comes.
    report("S2", 3, 0, 1);
    report("S3", 4, 0, 1);
    report("S4", 1, 0, 1);
    const uint64_t before = manager.getStatus()["allocation_sequence"].get<uint64_t>();
    run(500);
    EXPECT_EQ(manager.partTableInForce(), first);
    EXPECT_EQ(numberProposed(), 0u);
    EXPECT_GT(manager.getStatus()["allocation_sequence"].get<uint64_t>(), before) << "no round at once";

    // S3 falls silent; once it expired, S4's priority becomes 9 (after S3): the parts stay table
    // 1's, S4 keeps its part and S3 none, held past every expiry.
    const Tables one{1, 1};
    reporting({{"S2", one}, {"S4", one}}, 40000);
    ASSERT_EQ(allocations().size(), 3u) << manager.getStatus().dump();
    priorities["S4"] = 9;
    for (int i = 0; i < 10; ++i) {
        reporting({{"S2", one}, {"S4", one}}, 5000);
        EXPECT_TRUE(nearAll(allocations(), {part, part, part})) << dump(allocations()) << manager.getStatus().dump();
        EXPECT_EQ(numberProposed(), 0u);
        EXPECT_EQ(numberInForce(), 1u);
    }
    // S3 reports again: the whole group's round proposes the new parts, in force once all hold them.
    reporting({{"S2", one}, {"S3", one}, {"S4", one}}, 10000);
    const PartTable second{2, {{"S1", part}, {"S2", part}, {"S3", part}, {"S4", 0}}};
    ASSERT_EQ(manager.partTableProposed(), second);
    reporting({{"S2", Tables{1, 2}}, {"S3", Tables{1, 2}}, {"S4", Tables{1, 2}}}, 5000);
    EXPECT_EQ(manager.partTableInForce(), second);
}

// What a station holds of the lists' tables: a table in force with a higher number replaces its
// own (and a proposal it passed), a lower one is ignored; proposals fold into one (the smaller
// part of each station, the higher number); a table beyond the breaker is refused. A restarted
// station reads the same from its file.
TEST_F(GroupTables, TheTablesHeardAreKeptAcrossARestart) {
    testsupport::LogLines log;
    becomeSlaveOf("M");
    listFromM(PartTable{1, {{"S1", 10}, {"M", 10}}}, PartTable{2, {{"S1", 8}, {"M", 6}, {"S3", 6}}});
    EXPECT_EQ(numberInForce(), 1u);
    EXPECT_EQ(numberProposed(), 2u);
    listFromM(std::nullopt, PartTable{3, {{"S1", 6}, {"M", 7}, {"S3", 5}, {"S4", 2}}});
    const PartTable folded{3, {{"S1", 6}, {"M", 6}, {"S3", 5}}};
    EXPECT_EQ(manager.partTableProposed(), folded);
    listFromM(PartTable{2, {{"S1", 8}, {"M", 6}, {"S3", 6}}}, std::nullopt);
    EXPECT_EQ(numberInForce(), 2u);
    EXPECT_EQ(manager.partTableProposed(), folded) << "a proposal above the table in force stays";
    listFromM(PartTable{1, {{"S1", 10}, {"M", 10}}}, std::nullopt);
    EXPECT_EQ(numberInForce(), 2u) << "an older table in force is ignored";
    listFromM(PartTable{9, {{"S1", 15}, {"M", 15}}}, std::nullopt);
    EXPECT_EQ(numberInForce(), 2u) << "30 A of parts on a 20 A breaker";
    EXPECT_EQ(log.count("\"part_table\" 9 refused"), 1u);

    const PartTable inForce = *manager.partTableInForce();
    // A restart: a new manager reads the file, with no other file left beside it.
    GroupCurrentLimitManager again{[this] { return clock.load(); }, [] { return uint64_t(1); }, 3600000};
    again.setPartTableFile(folder.file());
    EXPECT_EQ(again.partTableInForce(), inForce);
    EXPECT_EQ(again.partTableProposed(), folded);
    size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);

    // The table in force 3 passes the proposal.
    listFromM(PartTable{3, {{"S1", 6}, {"M", 6}}}, std::nullopt);
    EXPECT_EQ(numberInForce(), 3u);
    EXPECT_EQ(numberProposed(), 0u);
    again.setPartTableFile(folder.file());
    EXPECT_EQ(again.partTableInForce(), manager.partTableInForce());
    EXPECT_FALSE(again.partTableProposed().has_value());
}

// A part table file that does not read gets one error naming it: the station holds no table and
// gives no station a part while the group is split, until it hears a table in force.
TEST_F(GroupTables, ADamagedFileGivesNoPartsUntilATableInForceIsHeard) {
    const std::vector<std::pair<char const*, std::string>> damaged = {
        {"not JSON", "{\"in_force\": {"},
        {"not an object", "[]"},
        {"a negative part", R"({"in_force": {"number": 1, "parts": [{"station_id": "S1", "part_amps": -3}]}})"},
        {"a number as text", R"({"in_force": {"number": "1", "parts": []}})"},
        {"number 0", R"({"in_force": {"number": 0, "parts": []}})"},
        {"a number with no next", R"({"in_force": {"number": 18446744073709551615, "parts": []}})"},
        {"a proposal not above the table in force",
         R"({"in_force": {"number": 2, "parts": []}, "proposed": {"number": 2, "parts": []}})"},
        {"a folder", ""},
    };
    for (auto const& [name, content] : damaged) {
        SCOPED_TRACE(name);
        std::error_code ec;
        std::filesystem::remove_all(folder.file(), ec);
        if (content.empty()) {
            std::filesystem::create_directory(folder.file());
        } else {
            ASSERT_TRUE(kesl::writeFileAtomically(folder.file(), content));
        }
        testsupport::LogLines log;
        GroupCurrentLimitManager restarted{[this] { return clock.load(); }, [] { return uint64_t(1); }, 3600000};
        restarted.setPartTableFile(folder.file());
        EXPECT_EQ(log.count("Part table file " + folder.file().string() + " is damaged"), 1u);
        EXPECT_FALSE(restarted.partTableInForce().has_value());
        EXPECT_FALSE(restarted.partTableProposed().has_value());
    }
    std::error_code ec;
    std::filesystem::remove_all(folder.file(), ec);
    ASSERT_TRUE(kesl::writeFileAtomically(folder.file(), "garbage"));
    manager.setPartTableFile(folder.file());

    // A master with S3 silent: without a table nobody has a part.
    manager.setMembers([] { return std::vector<zyl::String>{"S2", "S3"}; });
    ASSERT_TRUE(manager.enable(1));
    run(7000);
    ASSERT_TRUE(manager.election().isMaster());
    for (int i = 0; i < 6; ++i) {
        report("S2", 2, 0, 0);
        run(5000);
    }
    EXPECT_TRUE(nearAll(allocations(), {0, 0})) << manager.getStatus().dump();
    // S3 reports: the whole group's table, in force once both hold it, and a split keeps to it.
    for (int i = 0; i < 4; ++i) {
        const uint64_t heard = numberProposed();
        report("S2", 2, 0, heard);
        report("S3", 3, 0, heard);
        run(5000);
    }
    ASSERT_EQ(numberInForce(), 1u) << manager.getStatus().dump();
    for (int i = 0; i < 10; ++i) {
        report("S2", 2, 1, 1);
        run(5000);
    }
    EXPECT_TRUE(nearAll(allocations(), {20.0f / 3, 20.0f / 3})) << manager.getStatus().dump();
    EXPECT_NEAR(manager.keptBack(), 20.0f / 3, 0.001f);
}

// A member naming a table number with no next one: refused as the report is read (one warning
// per report, its other fields taken), or, the highest that reads, heard but never followed by
// a wrapped or unreadable proposal. Once it names sane numbers, the next proposal follows them.
TEST_F(GroupTables, ATableNumberThatCannotBeFollowedIsNeverWrapped) {
    struct Case {
        char const* name;
        char const* heard;  // "part_table_heard" as sent
        size_t warnings;    // unreadable reports
    };
    for (Case const& c :
         {Case{"unreadable", "18446744073709551615", 6}, Case{"the_highest", "18446744073709551614", 0}}) {
        SCOPED_TRACE(c.name);
        testsupport::LogLines log;
        std::error_code ec;
        std::filesystem::remove_all(folder.file(), ec);
        manager.setPartTableFile(folder.file());
        manager.setMembers([] { return std::vector<zyl::String>{"S2"}; });
        ASSERT_TRUE(manager.enable(1));
        run(7000);
        ASSERT_TRUE(manager.election().isMaster());
        for (int i = 0; i < 6; ++i) {
            GroupSlaveStatusMessage message;
            ASSERT_TRUE(message.deserialize(json::parse(
                std::string(R"({"station_id": "S2", "station_priority": 2, "requested_amps": 16, "part_table_number": 0,
                                "part_table_heard": )") +
                c.heard + "}")));
            manager.handleSlaveStatus(message);
            run(5000);
            const std::optional<PartTable> proposed = manager.partTableProposed();
            EXPECT_FALSE(proposed.has_value()) << proposed->number;
        }
        EXPECT_EQ(log.count("Slave status from S2: \"part_table_heard\" unreadable"), c.warnings);
        // The report's demand was taken all the same.
        EXPECT_EQ(manager.getStatus()["slave_stations"].size(), 2u) << manager.getStatus().dump();
        EXPECT_EQ(manager.getStatus()["slave_stations"][1].value("requested_amps", 0.0f), 16.0f);
        report("S2", 2, 0, 0);
        run(10000);
        ASSERT_TRUE(manager.partTableProposed().has_value());
        EXPECT_EQ(manager.partTableProposed()->number, 1u);
        manager.disable();
    }
}

// S1, master of S2 (priority 2) and S3 (priority 3) on a 13 A breaker: two 6 A shares, S1 and S2
// served. Enabled again with priority 9 while it shares, it stays master with the same selection
// number, keeps its slaves and the allocation in force; the group's rounds then bring the new
// parts (S2 and S3 served), in force once both hold them, never more than the breaker offered.
TEST_F(GroupTables, AMastersNewPriorityChangesThePartsByTheRoundsWithoutAnElection) {
    limiter.setMainCBIMax(13);
    manager.setMembers([] { return std::vector<zyl::String>{"S2", "S3"}; });
    ASSERT_TRUE(manager.enable(1));
    run(7000);
    ASSERT_TRUE(manager.election().isMaster());
    const uint64_t number = manager.getElectionStatus()["selection_number"].get<uint64_t>();
    float peak = 0.0f;
    auto rounds = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const uint64_t inForce = numberInForce();
            report("S2", 2, inForce, std::max(inForce, numberProposed()));
            report("S3", 3, inForce, std::max(inForce, numberProposed()));
            run(5000);
            ASSERT_TRUE(manager.election().isMaster());
            ASSERT_EQ(manager.getElectionStatus()["selection_number"].get<uint64_t>(), number);
            float sum = 0.0f;
            const json status = manager.getStatus();
            for (json const& slave : status["slave_stations"]) {
                if (!slave["pause_charging"].get<bool>()) sum += slave["allocated_amps"].get<float>();
            }
            peak = std::max(peak, sum);
        }
    };
    rounds(12);
    const PartTable first{1, {{"S1", 6.5f}, {"S2", 6.5f}, {"S3", 0.0f}}};
    ASSERT_EQ(manager.partTableInForce(), first) << manager.getStatus().dump();
    ASSERT_TRUE(nearAll(allocations(), {6.5f, 6.5f, 0.0f})) << dump(allocations());

    const size_t appliedBefore = applied.size();
    ASSERT_TRUE(manager.enable(9));
    const json status = manager.getStatus();
    EXPECT_EQ(status["priority"], 9);
    EXPECT_EQ(status["election_state"], "MASTER");
    EXPECT_EQ(status.value("slave_stations", json::array()).size(), 3u) << "the slaves are kept";
    EXPECT_EQ(applied.size(), appliedBefore) << "the allocation in force stays";

    rounds(20);
    const PartTable second{2, {{"S1", 0.0f}, {"S2", 6.5f}, {"S3", 6.5f}}};
    EXPECT_EQ(manager.partTableInForce(), second) << manager.getStatus().dump();
    EXPECT_TRUE(nearAll(allocations(), {0.0f, 6.5f, 6.5f})) << dump(allocations());
    const json slaves = manager.getStatus().value("slave_stations", json::array());
    ASSERT_FALSE(slaves.empty());
    EXPECT_EQ(slaves[0]["priority"], 9);
    EXPECT_LE(peak, 13.001f);
}

// A slave enabled again with a new priority keeps following its master under the allocation
// in force; only its priority changes.
TEST_F(GroupTables, ASlavesNewPriorityKeepsItsMasterAndItsAllocation) {
    becomeSlaveOf("M");
    listFromM(std::nullopt, std::nullopt);
    ASSERT_EQ(manager.getStatus()["current_allocation"], 6.0f);
    const uint64_t number = manager.getElectionStatus()["selection_number"].get<uint64_t>();
    ASSERT_TRUE(manager.enable(7));
    runUnderMaster(1000);
    const json status = manager.getStatus();
    EXPECT_EQ(status["priority"], 7);
    EXPECT_EQ(status["election_state"], "SLAVE");
    EXPECT_EQ(status.value("master_station_id", ""), "M");
    EXPECT_EQ(status.value("current_allocation", 0.0f), 6.0f);
    EXPECT_EQ(status.value("pause_charging", true), false);
    EXPECT_EQ(manager.getElectionStatus()["selection_number"].get<uint64_t>(), number);
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back(), std::make_pair(6.0f, false));
}
