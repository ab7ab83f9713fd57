// Four stations in one process, each with its websocket server, connector, coordination
// service, local current limiter and group current limit manager, wired as the service process
// wires them: they elect one master, share the group's 20 A by priority in 6 A steps, and
// elect a new master when the old one drops off the network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kesl/coordination/group_current_limit_manager.h"
#include "kesl/coordination/group_current_wiring.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_records.h"
#include "support/coordination_cluster.h"

using namespace kesl::coordination;
using json = nlohmann::json;

namespace {

constexpr int64_t kSpeed = 5;

// Scripted selection numbers, then ever larger ones.
class Numbers {
public:
    explicit Numbers(std::deque<uint64_t> scripted, uint64_t after) : m_scripted(std::move(scripted)), m_next(after) {}
    uint64_t draw() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_scripted.empty()) return ++m_next;
        const uint64_t n = m_scripted.front();
        m_scripted.pop_front();
        return n;
    }

private:
    std::mutex m_lock;
    std::deque<uint64_t> m_scripted;
    uint64_t m_next;
};

struct GroupMember {
    GroupMember(coordtest::CoordinationCluster& cluster, size_t index, uint32_t priority, std::deque<uint64_t> numbers,
                int64_t speed = kSpeed)
        : station(cluster[index]),
          numbers(std::move(numbers), 1000000 * (index + 1)),
          manager(cluster.clock(), [this] { return this->numbers.draw(); }, GroupCurrentLimitManager::TURN_MS / speed) {
        limiter.setMainCBIMax(20);  // the group's supply
        limiter.setChrgCBIMax(32);
        limiter.setUserILimit(16);
        limiter.setExternILimit(16);
        kesl::DeviceGroupConfig group;
        group.energy_group_id.set(1);
        group.topological_group_id.set(2);
        group.group_current_limit_enabled.set(true);
        group.station_priority.set(priority);
        wireGroupCurrentLimit(station.service, manager, limiter, group);
    }
    ~GroupMember() { leave(); }
    void leave() { unwireGroupCurrentLimit(station.service, manager); }

    json status() const { return manager.getStatus(); }
    // What this station may draw, as its limiter has it.
    float granted() const {
        const auto snapshot = limiter.snapshot();
        return snapshot.cooperationMode && snapshot.cooperationLimit.hasValue() ? snapshot.cooperationLimit.value() : -1;
    }

    coordtest::ClusterStation& station;
    Numbers numbers;
    kesl::CurrentLimitManager limiter;
    GroupCurrentLimitManager manager;
};

bool near(float a, float b) { return a > b - 0.01f && a < b + 0.01f; }

// Sums what the live members' limiters offer (their available current) every few
// milliseconds, as an installation's main breaker sees it, and keeps the peak; notes when each
// member's offer first drops to 0 A after mark().
class BreakerWatch {
public:
    BreakerWatch(coordtest::CoordinationCluster& cluster, std::vector<std::unique_ptr<GroupMember>>& members)
        : m_cluster(cluster), m_members(members), m_thread([this] { run(); }) {}
    ~BreakerWatch() {
        m_stop = true;
        m_thread.join();
    }
    // Member changes happen under this lock.
    std::mutex& lock() { return m_lock; }
    float peak() const { return m_peak.load(); }
    void mark() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_zeroAt.assign(m_members.size(), 0);
    }
    int64_t zeroAt(size_t index) {
        std::lock_guard<std::mutex> guard(m_lock);
        return index < m_zeroAt.size() ? m_zeroAt[index] : 0;
    }

private:
    void run() {
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                float sum = 0.0f;
                for (size_t i = 0; i < m_members.size(); ++i) {
                    if (!m_members[i]) continue;
                    const float offered = m_members[i]->limiter.snapshot().availableI;
                    sum += offered;
                    if (i < m_zeroAt.size() && m_zeroAt[i] == 0 && offered == 0.0f) m_zeroAt[i] = m_cluster.now();
                }
                if (sum > m_peak.load()) m_peak = sum;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    coordtest::CoordinationCluster& m_cluster;
    std::vector<std::unique_ptr<GroupMember>>& m_members;
    std::mutex m_lock;
    std::vector<int64_t> m_zeroAt;
    std::atomic<float> m_peak{0.0f};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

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
    ASSERT_TRUE(peertest::waitUntil(
        [&] { return shared({0, 1, 2}, {3}) && members[1]->status()["slave_stations"].size() == 4u; },
        std::chrono::seconds(60)))
        << members[1]->status().dump();
    EXPECT_EQ(members[1]->status()["is_master"], true);
    for (size_t i : {0u, 2u, 3u}) {
        EXPECT_EQ(members[i]->status()["master_station_id"], "S2") << i;
    }
    EXPECT_EQ(members[3]->status()["pause_charging"], true);

    // The master drops off: the others fail over and the lowest new number (S4's 200) wins;
    // three stations now share the 20 A without a pause.
    members[1]->leave();
    cluster.kill(1);
    ASSERT_TRUE(peertest::waitUntil(
        [&] {
            return members[3]->status()["is_master"] == true && members[0]->status()["master_station_id"] == "S4" &&
                   members[2]->status()["master_station_id"] == "S4" && shared({0, 2, 3}, {});
        },
        std::chrono::seconds(60)))
        << members[3]->status().dump() << members[0]->status().dump();
    for (size_t i : {0u, 2u, 3u}) {
        const json election = members[i]->manager.getElectionStatus();
        for (json const& participant : election["participants"]) EXPECT_NE(participant["station_id"], "S2") << i;
    }
}

// Start, a restarted slave, the master killed and a station that loses a peer's key: at no
// moment do the four stations together offer more than the 20 A main breaker, and the served
// survivors of the master stop at 0 A 30 s after the last allocation they received.
TEST(GroupCurrentCluster, TheGroupNeverOffersMoreThanTheMainBreaker) {
    constexpr int64_t kFast = 10;
    coordtest::CoordinationCluster cluster({4, 1, 2, kFast});
    cluster.start();
    ASSERT_TRUE(cluster.waitConnected());
    std::vector<std::unique_ptr<GroupMember>> members(4);
    BreakerWatch watch(cluster, members);
    const std::vector<std::deque<uint64_t>> numbers = {{40, 400}, {10, 100}, {30, 300}, {20, 200}};
    for (size_t i = 0; i < 4; ++i) {
        auto member = std::make_unique<GroupMember>(cluster, i, i + 1, numbers[i], kFast);
        std::lock_guard<std::mutex> guard(watch.lock());
        members[i] = std::move(member);
    }
    const float third = 20.0f / 3.0f;
    auto shared = [&](std::vector<size_t> const& served) {
        for (size_t i : served) {
            if (!near(members[i]->granted(), third)) return false;
        }
        return true;
    };
    ASSERT_TRUE(peertest::waitUntil([&] { return shared({0, 1, 2}) && members[3]->granted() == 0.0f; },
                                    std::chrono::seconds(60)))
        << members[1]->status().dump();
    EXPECT_LE(watch.peak(), 20.01f) << "at start";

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
    ASSERT_TRUE(peertest::waitUntil([&] { return shared({0, 1, 2}); }, std::chrono::seconds(60)))
        << members[2]->status().dump();
    EXPECT_LE(watch.peak(), 20.01f) << "after a restart";

    // The master is killed just after an allocation went out.
    const uint64_t sequence = members[1]->status()["allocation_sequence"].get<uint64_t>();
    ASSERT_TRUE(peertest::waitUntil(
        [&] { return members[1]->status()["allocation_sequence"].get<uint64_t>() > sequence; }, std::chrono::seconds(30)));
    const int64_t lastAllocation = cluster.now();
    watch.mark();
    {
        std::lock_guard<std::mutex> guard(watch.lock());
        members[1]->leave();
        cluster.kill(1);
        members[1].reset();
    }
    ASSERT_TRUE(peertest::waitUntil(
        [&] { return watch.zeroAt(0) != 0 && watch.zeroAt(2) != 0; }, std::chrono::seconds(60)));
    for (size_t i : {0u, 2u}) {
        const int64_t after = watch.zeroAt(i) - lastAllocation;
        EXPECT_GE(after, 29000) << "member " << i << " stopped early";
        EXPECT_LE(after, 33000) << "member " << i << " kept its share";
    }
    ASSERT_TRUE(peertest::waitUntil([&] { return members[3]->status()["is_master"] == true && shared({0, 2, 3}); },
                                    std::chrono::seconds(60)))
        << members[3]->status().dump();
    EXPECT_LE(watch.peak(), 20.01f) << "through the failover";

    // S4 loses S1's key: S1 falls out of its table and allocations, and never two masters
    // give out the breaker twice.
    json trust = json::array({cluster[2].trustEntry()});
    cluster[3].service.loadTrustedPeers(trust);
    const int64_t gapFrom = cluster.now();
    ASSERT_TRUE(peertest::waitUntil([&] { return cluster.now() - gapFrom > 60000; }, std::chrono::seconds(30)));
    EXPECT_LE(watch.peak(), 20.01f) << "through the trust gap";
}
