// The master election on a hand-driven clock and scripted selection numbers: several machines
// joined by an in-test bus that carries every broadcast and conflict notice to the others.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kesl/coordination/master_election.h"

using namespace kesl::coordination;

namespace {

constexpr int64_t kStart = 1767000000000;

class Bus {
public:
    struct Node {
        std::unique_ptr<MasterElectionStateMachine> machine;
        std::deque<uint64_t> numbers;
        uint64_t next = 0;  // after the scripted numbers
        bool online = true;
        std::vector<bool> results;
    };

    Node& add(std::string const& id, std::deque<uint64_t> numbers) {
        Node& node = m_nodes[id];
        node.numbers = std::move(numbers);
        node.next = 1000000 * (m_nodes.size());
        node.machine = std::make_unique<MasterElectionStateMachine>([this] { return clock; }, [&node] {
            if (node.numbers.empty()) return ++node.next;
            const uint64_t n = node.numbers.front();
            node.numbers.pop_front();
            return n;
        });
        MasterElectionStateMachine& m = *node.machine;
        m.setStationId(id.c_str());
        m.setOnBroadcast([this, id](ElectionBroadcastMessage const& msg) { m_outbox.emplace_back(id, msg); });
        m.setOnConflict([this, id](ElectionConflictMessage const& msg) {
            m_outbox.emplace_back(id, msg);
            ++conflicts;
        });
        m.setOnElectionComplete([&node](bool master) { node.results.push_back(master); });
        return node;
    }
    MasterElectionStateMachine& operator[](std::string const& id) { return *m_nodes.at(id).machine; }
    Node& node(std::string const& id) { return m_nodes.at(id); }

    void startAll() {
        for (auto& [id, node] : m_nodes) node.machine->startElection();
    }
    // Advances in 500 ms turns: each online machine ticks, then every message is delivered.
    void run(int64_t ms) {
        for (int64_t done = 0; done < ms; done += 500) {
            clock += 500;
            for (auto& [id, node] : m_nodes) {
                if (node.online) node.machine->tick();
            }
            deliver();
        }
    }
    // Runs until the condition holds or `limitMs` of clock time pass; true when it held.
    template <typename Condition>
    bool runUntil(Condition condition, int64_t limitMs) {
        for (int64_t done = 0; done < limitMs; done += 500) {
            if (condition()) return true;
            run(500);
        }
        return condition();
    }
    void deliver() {
        while (!m_outbox.empty()) {
            auto [from, message] = m_outbox.front();
            m_outbox.pop_front();
            if (!m_nodes.at(from).online) continue;
            for (auto& [id, node] : m_nodes) {
                if (!node.online || id == from) continue;
                if (auto const* b = std::get_if<ElectionBroadcastMessage>(&message)) node.machine->handleElectionBroadcast(*b);
                if (auto const* c = std::get_if<ElectionConflictMessage>(&message)) node.machine->handleElectionConflict(*c);
            }
        }
    }
    std::vector<std::string> masters() {
        std::vector<std::string> out;
        for (auto& [id, node] : m_nodes) {
            if (node.online && node.machine->isMaster()) out.push_back(id);
        }
        return out;
    }
    bool settled() {
        size_t slaves = 0;
        size_t online = 0;
        for (auto& [id, node] : m_nodes) {
            if (!node.online) continue;
            ++online;
            if (node.machine->isSlave()) ++slaves;
        }
        return masters().size() == 1 && slaves + 1 == online;
    }

    int64_t clock = kStart;
    int conflicts = 0;

private:
    std::map<std::string, Node> m_nodes;
    std::deque<std::pair<std::string, std::variant<ElectionBroadcastMessage, ElectionConflictMessage>>> m_outbox;
};

}  // namespace

TEST(MasterElection, AloneBecomesMasterAfterTheConsensusPhase) {
    Bus bus;
    Bus::Node& only = bus.add("S1", {77});
    EXPECT_EQ(bus["S1"].getStatus(),
              nlohmann::json::parse(R"({"state": "DISABLED", "station_id": "S1", "selection_number": 0,
                  "regeneration_index": 0, "master_station_id": "", "is_master": false, "is_elected": false,
                  "participants": []})"));
    bus.startAll();
    bus.run(500);
    EXPECT_EQ(bus["S1"].state(), ElectionStateE::BROADCASTING);
    // Its own broadcast echoed back adds no participant.
    ElectionBroadcastMessage echo;
    echo.stationId = "S1";
    echo.selectionNumber = 1;
    bus["S1"].handleElectionBroadcast(echo);
    EXPECT_EQ(bus["S1"].getStatus()["participants"].size(), 1u);
    bus.run(5000);
    EXPECT_EQ(bus["S1"].state(), ElectionStateE::WAITING_FOR_CONSENSUS);
    bus.run(1000);
    EXPECT_TRUE(bus["S1"].isMaster());
    EXPECT_EQ(only.results, std::vector<bool>{true});
    const nlohmann::json status = bus["S1"].getStatus();
    EXPECT_EQ(status["master_station_id"], "S1");
    EXPECT_EQ(status["selection_number"], 77u);
    EXPECT_EQ(status["is_elected"], true);
}

TEST(MasterElection, LowestNumberWinsAndEveryOtherFollowsIt) {
    Bus bus;
    bus.add("S1", {30});
    bus.add("S2", {10});
    bus.add("S3", {20});
    bus.startAll();
    ASSERT_TRUE(bus.runUntil([&] { return bus.settled(); }, 10000));
    EXPECT_EQ(bus.masters(), std::vector<std::string>{"S2"});
    for (char const* id : {"S1", "S3"}) {
        EXPECT_EQ(bus[id].masterStationId(), zyl::String("S2")) << id;
        EXPECT_EQ(bus.node(id).results, std::vector<bool>{false}) << id;
    }
    EXPECT_EQ(bus.conflicts, 0);
}

TEST(MasterElection, SharedNumbersAreRedrawnUntilOneMasterIsLeft) {
    Bus bus;
    // Both draw 5, then again a shared 8 after the first conflict; the third draws settle it.
    bus.add("S1", {5, 8, 8, 40});
    bus.add("S2", {5, 8, 8, 30});
    bus.startAll();
    ASSERT_TRUE(bus.runUntil([&] { return bus.settled(); }, 30000));
    EXPECT_GE(bus.conflicts, 2);
    const nlohmann::json s1 = bus["S1"].getStatus();
    const nlohmann::json s2 = bus["S2"].getStatus();
    EXPECT_NE(s1["selection_number"], s2["selection_number"]);
    EXPECT_EQ(s1["regeneration_index"], s2["regeneration_index"]);
    EXPECT_EQ(bus.masters(), std::vector<std::string>{s1["selection_number"] < s2["selection_number"] ? "S1" : "S2"});
}

TEST(MasterElection, ConflictNoticeOfOthersRaisesTheIndexWithoutARedraw) {
    Bus bus;
    bus.add("S1", {50});
    bus.startAll();
    bus.run(500);
    struct Case {
        uint32_t index;
        std::vector<zyl::String> named;
        uint32_t expectedIndex;
        uint64_t expectedNumber;
        ElectionStateE expectedState;
    };
    // 50 is kept unless S1 is named; once named it redraws (the source then gives 1000001 on).
    for (Case const& c : std::vector<Case>{{3, {"X", "Y"}, 3, 50, ElectionStateE::BROADCASTING},
                                           {2, {"X", "Y"}, 3, 50, ElectionStateE::BROADCASTING},
                                           {3, {"X", "Y"}, 3, 50, ElectionStateE::BROADCASTING},
                                           {7, {"X", "S1"}, 7, 1000001, ElectionStateE::BROADCASTING}}) {
        ElectionConflictMessage notice;
        notice.stationId = "X";
        notice.newRegenerationIndex = c.index;
        notice.conflictingStationIds = c.named;
        bus["S1"].handleElectionConflict(notice);
        const nlohmann::json status = bus["S1"].getStatus();
        EXPECT_EQ(status["regeneration_index"], c.expectedIndex) << c.index;
        EXPECT_EQ(status["selection_number"], c.expectedNumber) << c.index;
        EXPECT_EQ(status["participants"][0]["regeneration_index"], c.expectedIndex);
        EXPECT_EQ(bus["S1"].state(), c.expectedState);
    }
    bus["S1"].disable();
    ElectionConflictMessage late;
    late.conflictingStationIds = {"S1"};
    late.newRegenerationIndex = 9;
    bus["S1"].handleElectionConflict(late);
    ElectionBroadcastMessage broadcast;
    broadcast.stationId = "X";
    bus["S1"].handleElectionBroadcast(broadcast);
    EXPECT_EQ(bus["S1"].state(), ElectionStateE::DISABLED);
    EXPECT_EQ(bus["S1"].getStatus()["participants"].size(), 0u);
    EXPECT_EQ(bus["S1"].getStatus()["regeneration_index"], 0u);
}

TEST(MasterElection, TwoMastersThatHearEachOtherStartOver) {
    Bus bus;
    bus.add("S1", {10, 60});
    bus.add("S2", {20, 50});
    // Kept apart, each becomes master of its own.
    bus.node("S2").online = false;
    bus["S1"].startElection();
    bus.run(7000);
    bus.node("S2").online = true;
    bus.node("S1").online = false;
    bus["S2"].startElection();
    bus.run(7000);
    bus.node("S1").online = true;
    ASSERT_TRUE(bus["S1"].isMaster() && bus["S2"].isMaster());
    // Joined, the next master broadcast makes both start again, and the redraws decide.
    ASSERT_TRUE(bus.runUntil([&] { return bus["S1"].state() == ElectionStateE::BROADCASTING; }, 6000));
    ASSERT_TRUE(bus.runUntil([&] { return bus.settled(); }, 20000));
    EXPECT_EQ(bus.masters(), std::vector<std::string>{"S2"});
}

TEST(MasterElection, FailoverAfterTheMasterFallsSilentElectsANewMaster) {
    Bus bus;
    bus.add("S1", {10});
    bus.add("S2", {20});
    bus.add("S3", {30});
    bus.add("S4", {40});
    bus.startAll();
    ASSERT_TRUE(bus.runUntil([&] { return bus.settled(); }, 10000));
    ASSERT_EQ(bus.masters(), std::vector<std::string>{"S1"});
    // Within the 30 s the slaves wait for the silent master, then fail over. The silent
    // master's entry must not hold the next election back for ever (its index stays behind)
    // nor win it (its number is the lowest).
    bus.node("S1").online = false;
    bus.run(29000);
    EXPECT_TRUE(bus["S2"].isSlave());
    ASSERT_TRUE(bus.runUntil([&] { return bus.settled(); }, 20000)) << bus["S2"].getStatus().dump();
    EXPECT_EQ(bus.masters().size(), 1u);
    for (char const* id : {"S2", "S3", "S4"}) {
        EXPECT_NE(bus[id].masterStationId(), zyl::String("S1")) << id;
        const nlohmann::json status = bus[id].getStatus();
        for (auto const& p : status["participants"]) EXPECT_NE(p["station_id"], "S1") << id;
    }
}
