// The rig of the group current cluster tests: a group current member on each station of a
// coordination cluster, wired as the service process wires it, a watch over what the members
// offer together, and the helpers that join, kill and re-pin them.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesl/coordination/group_current_limit_manager.h"
#include "kesl/coordination/group_current_wiring.h"
#include "kesl/coordination/group_messages.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_records.h"
#include "support/coordination_cluster.h"

namespace groupcluster {

using namespace kesl::coordination;
using json = nlohmann::json;


// How much faster than real time the clusters' clock runs. Slower under ThreadSanitizer: a
// loaded machine's stall there, ten times faster, looks like a station that stopped reporting.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kFast = 4;
#else
constexpr int64_t kFast = 10;
#endif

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
                int64_t speed = kSpeed, float breaker = 20.0f, float request = 16.0f,
                std::filesystem::path const& partTableFile = {})
        : station(cluster[index]),
          numbers(std::move(numbers), 1000000 * (index + 1)),
          manager(cluster.clock(), [this] { return this->numbers.draw(); }, GroupCurrentLimitManager::TURN_MS / speed) {
        limiter.setMainCBIMax(breaker);  // the group's supply
        limiter.setChrgCBIMax(32);
        limiter.setUserILimit(request);
        limiter.setExternILimit(request);
        kesl::DeviceGroupConfig group;
        group.energy_group_id.set(1);
        group.topological_group_id.set(2);
        group.group_current_limit_enabled.set(true);
        group.station_priority.set(priority);
        wireGroupCurrentLimit(station.service, manager, limiter, group, partTableFile);
        // Notes when each master's allocation list reaches the station, then hands it on as the
        // wiring does (held back behind `lag` newer ones). A message in flight may still be
        // handled after the member is gone: the handler holds only what outlives it.
        StationCoordinationService& service = station.service;
        service.setMessageHandler(
            MessageTypeE::GROUP_POWER_ALLOCATION,
            [heard = heard, &cluster, &service](json const& raw, zyl::String const&) {
                GroupPowerAllocationMessage message;
                if (!message.deserialize(raw) || message.energyGroupId != service.energyGroupId())
                    return false;
                std::lock_guard<std::mutex> guard(heard->lock);
                heard->at[message.stationId.c_str()] = cluster.now();
                heard->held.push_back(std::move(message));
                while (heard->held.size() > heard->lag) {
                    service.withGroupCurrentLimitManager(
                        [&](GroupCurrentLimitManager& target) { target.handlePowerAllocation(heard->held.front()); });
                    heard->held.pop_front();
                }
                return true;
            });
    }
    ~GroupMember() { leave(); }
    void leave() { unwireGroupCurrentLimit(station.service, manager); }
    // When an allocation list from `master` last reached this station (shared clock), 0 if none.
    int64_t heardFrom(std::string const& master) {
        std::lock_guard<std::mutex> guard(heard->lock);
        auto const it = heard->at.find(master);
        return it == heard->at.end() ? 0 : it->second;
    }

    // From now on each allocation list reaches the manager only once `lists` newer ones arrived:
    // a link that delivers late, in order.
    void lagLists(size_t lists) {
        std::lock_guard<std::mutex> guard(heard->lock);
        heard->lag = lists;
    }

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
    struct Heard {
        std::mutex lock;
        std::map<std::string, int64_t> at;
        size_t lag = 0;
        std::deque<GroupPowerAllocationMessage> held;
    };
    const std::shared_ptr<Heard> heard = std::make_shared<Heard>();
};

inline bool near(float a, float b) { return a > b - 0.01f && a < b + 0.01f; }

// The one master among the members `live` that the others follow, or none.
inline std::optional<size_t> agreedMaster(std::vector<std::unique_ptr<GroupMember>> const& members,
                                   std::vector<size_t> const& live) {
    std::optional<size_t> master;
    for (size_t i : live) {
        if (members[i]->status()["is_master"] != true) continue;
        if (master) return std::nullopt;
        master = i;
    }
    if (!master) return std::nullopt;
    const std::string id = coordtest::CoordinationCluster::stationId(*master);
    for (size_t i : live) {
        if (i != *master && members[i]->status()["master_station_id"] != id) return std::nullopt;
    }
    return master;
}

// Loads each station's trust list: every other station of the cluster but those of the pairs in
// `gaps`.
inline void pinAllBut(coordtest::CoordinationCluster& cluster, std::vector<std::pair<size_t, size_t>> const& gaps) {
    for (size_t i = 0; i < cluster.size(); ++i) {
        json trust = json::array();
        for (size_t j = 0; j < cluster.size(); ++j) {
            bool apart = j == i;
            for (auto const& [a, b] : gaps) apart = apart || (a == i && b == j) || (a == j && b == i);
            if (!apart) trust.push_back(cluster[j].trustEntry());
        }
        cluster[i].service.loadTrustedPeers(trust);
    }
}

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
    // The members' offers at the peak, for a failure message.
    std::string peakState() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_peakState;
    }
    void mark() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_zeroAt.assign(m_members.size(), 0);
        m_zeroMaster.assign(m_members.size(), std::string());
        m_longestGap = 0;
    }
    // The longest time on the shared clock between two samples since mark().
    int64_t longestGap() const { return m_longestGap.load(); }
    int64_t zeroAt(size_t index) {
        std::lock_guard<std::mutex> guard(m_lock);
        return index < m_zeroAt.size() ? m_zeroAt[index] : 0;
    }
    // The master the member followed when its offer went to zero.
    std::string zeroMaster(size_t index) {
        std::lock_guard<std::mutex> guard(m_lock);
        return index < m_zeroMaster.size() ? m_zeroMaster[index] : std::string();
    }

private:
    void run() {
        int64_t last = 0;
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                const int64_t at = m_cluster.now();
                if (last != 0 && at - last > m_longestGap.load()) m_longestGap = at - last;
                last = at;
                // The members change their offers while they are read one after the other (a
                // loaded machine may stop the sampler between two reads): a sum counts only
                // when a second read finds every offer unchanged, so that at the moment between
                // the two reads the members offered just that together.
                std::vector<float> offers = offersNow();
                for (std::vector<float> again = offersNow(); again != offers; again = offersNow())
                    offers = again;
                float sum = 0.0f;
                std::string each;
                for (size_t i = 0; i < offers.size(); ++i) {
                    if (!m_members[i]) continue;
                    const float offered = offers[i];
                    sum += offered;
                    each += " S" + std::to_string(i + 1) + "=" + std::to_string(offered);
                    if (i < m_zeroAt.size() && m_zeroAt[i] == 0 && offered == 0.0f) {
                        m_zeroAt[i] = m_cluster.now();
                        m_zeroMaster[i] = m_members[i]->status().value("master_station_id", std::string());
                    }
                }
                if (sum > m_peak.load()) {
                    m_peak = sum;
                    m_peakState = "at " + std::to_string(m_cluster.now() - coordtest::CoordinationCluster::START_MS) +
                                  " ms:" + each;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Each member's available current, 0 A for a gap; under m_lock.
    std::vector<float> offersNow() const {
        std::vector<float> offers(m_members.size(), 0.0f);
        for (size_t i = 0; i < m_members.size(); ++i) {
            if (m_members[i]) offers[i] = m_members[i]->limiter.snapshot().availableI;
        }
        return offers;
    }

    coordtest::CoordinationCluster& m_cluster;
    std::vector<std::unique_ptr<GroupMember>>& m_members;
    std::mutex m_lock;
    std::vector<int64_t> m_zeroAt;
    std::vector<std::string> m_zeroMaster;
    std::string m_peakState;
    std::atomic<float> m_peak{0.0f};
    std::atomic<int64_t> m_longestGap{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A member on each station of the cluster, with its priority and scripted numbers, put in place
// under the watch's lock.
inline void joinAll(coordtest::CoordinationCluster& cluster, BreakerWatch& watch,
             std::vector<std::unique_ptr<GroupMember>>& members, std::vector<uint32_t> const& priorities,
             std::vector<std::deque<uint64_t>> const& numbers, int64_t speed) {
    for (size_t i = 0; i < members.size(); ++i) {
        auto member = std::make_unique<GroupMember>(cluster, i, priorities[i], numbers[i], speed);
        std::lock_guard<std::mutex> guard(watch.lock());
        members[i] = std::move(member);
    }
}

// The member's station is killed (off the network, its group current gone with it).
inline void killMember(coordtest::CoordinationCluster& cluster, BreakerWatch& watch,
                std::vector<std::unique_ptr<GroupMember>>& members, size_t index) {
    std::lock_guard<std::mutex> guard(watch.lock());
    members[index]->leave();
    cluster.kill(index);
    members[index].reset();
}

}  // namespace groupcluster
