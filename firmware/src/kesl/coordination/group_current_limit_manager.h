#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/coordination/group_messages.h"
#include "kesl/coordination/master_election.h"
#include "zyl/function.h"
#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/runnable.h"
#include "zyl/string.h"

namespace kesl {
class CurrentLimitManager;
}

namespace kesl::coordination {

class StationCoordinationService;

// The master's record of one station of the group (its own included).
struct SlaveStationStatus {
    zyl::String stationId;
    uint32_t priority = 100;  // lower numbers are served first
    float minRequiredAmps = 6.0f;
    float requestedAmps = 0.0f;
    float consumptionAmps = 0.0f;
    float allocatedAmps = 0.0f;
    uint32_t activeConsumers = 0;
    bool isCharging = false;
    bool pauseCharging = false;
    int64_t lastSeenMs = 0;  // UTC ms
};

// Shares the current of an energy group among its stations. The elected master collects the
// slaves' demand, divides the group current by priority in 6 A shares and sends the
// allocations every 10 s; a slave reports to its master every 5 s, applies its master's
// allocation and pauses when the allocations stop. Worker thread "GroupCurrLimit", one turn
// every 500 ms.
//
// The group never draws more than the master's main breaker: a station without an allocation
// in force (after enable, and from the failover timeout after the last allocation on, in any
// election state) is paused at 0 A; a new master allocates one interval after its election,
// once it has heard its slaves, and lowers allocations one turn before it raises others.
//
// A station draws only under an allocation in force. The master sorts the other stations it
// knows of by what it heard from them:
// - One that reports to this master as its slave and holds no allocation of another master
//   still in force can draw only what this master gives it: no hold.
// - One whose last election broadcast says it is a master, or that holds another master's
//   allocation (what its previous master's list gave it), counts as not reporting, as does any
//   other station that took part in the election or the current sharing (an election
//   broadcast or conflict, a slave status, an allocation list from or naming it).
// - A listed station in reach (its signed messages arriving) that never took part in either
//   draws under no allocation of this group: no hold, and it does not split the group.
// A station that does not report to the master is kept back what it may still draw:
// - the last allocation known to be in force there (what this master gave it, or what its
//   previous master's allocation list gave it, that master's own entry included) until that
//   allocation's time + the failover timeout + one allocation interval, when its draw must
//   have ended;
// - while the group may be split, its part (below).
// The group may be split while such a station holds an allocation, and while a station that
// the group's listing names has not been in this master's reach for a failover period: it may
// be a master that cannot be heard, or have been one. A station in reach that long and holding
// no allocation cannot be drawing (a master in reach is heard, and its own allocation ends a
// failover period after it stops): it is not kept back and does not split the group.
//
// In a split (two masters that cannot hear each other, slaves that hear both) every master
// gives each station at most that station's part of the breaker, computed from the breaker
// alone so that a master that does not know of every station gets no larger parts: m = the
// number of 6 A shares that fit, the first m known stations in id order have a part of
// breaker / m, the others none. A master that loses a station from a whole group lowers its
// allocations at once.
//
// Lock order: the manager's lock, then the election's, then the current limiter's, then the
// coordination service's. The allocation and enabled-state callbacks run under the manager's
// lock and must not call back into it.
class GroupCurrentLimitManager
    : public zyl::Runnable<void (*)(zyl::RunnableBase::Params const*, GroupCurrentLimitManager*),
                           GroupCurrentLimitManager*> {
public:
    using Clock = std::function<int64_t()>;  // UTC ms
    // The other stations of the energy group as the station knows them (discovery, the
    // coordination table), trusted or not.
    using ListedStations = std::function<std::vector<zyl::String>()>;

    static constexpr float SHARE_AMPS = 6.0f;
    static constexpr uint32_t ALLOCATION_INTERVAL_MS = 10000;
    static constexpr uint32_t SLAVE_TIMEOUT_MS = 30000;
    static constexpr uint32_t FAILOVER_MIN_MS = 30000;
    static constexpr int64_t TURN_MS = 500;

    static GroupCurrentLimitManager& instance();

    // Further instances exist in tests: `turnMs` is the real time between two worker turns
    // (with a clock that runs faster than real time, the same factor shorter).
    explicit GroupCurrentLimitManager(Clock clock = Clock(), MasterElectionStateMachine::NumberSource numbers = {},
                                      int64_t turnMs = TURN_MS);
    ~GroupCurrentLimitManager() override;
    GroupCurrentLimitManager(GroupCurrentLimitManager const&) = delete;
    GroupCurrentLimitManager& operator=(GroupCurrentLimitManager const&) = delete;

    // Set-up, before enable().
    void setCoordinationService(StationCoordinationService* service);
    void setCurrentLimiter(kesl::CurrentLimitManager* limiter);
    void setStationId(zyl::String const& stationId);
    // A station pauses when no allocation came for max(30 s, `ms`).
    void setFailoverTimeout(uint32_t ms);
    void setListedStations(ListedStations source);
    // This station's allocated current (A) and pause flag, on every change.
    void setOnAllocation(zyl::Function<void(float amps, bool pause)> callback);
    // Told false when group limiting is disabled.
    void setOnEnabledState(zyl::Function<void(bool enabled)> callback);
    MasterElectionStateMachine& election() { return m_election; }

    bool enable(unsigned int priority);
    void disable();
    bool start();
    void stop();
    bool enabled() const;
    // One worker turn: the election's tick, then the master's or the slave's work when due.
    void turn();

    nlohmann::json getStatus() const;
    nlohmann::json getElectionStatus() const;
    // What the master's last round kept back for stations that do not report (A): with the
    // allocations it sent, at most the breaker.
    float keptBack() const;

    // A current that does not fit its meaning (negative; for an allocation also above the
    // group breaker, this station's main breaker) refuses the whole message with one warning:
    // a refused allocation counts as not heard.
    void handleSlaveStatus(GroupSlaveStatusMessage const& message);
    void handlePowerAllocation(GroupPowerAllocationMessage const& message);
    // Per-connector limits for this station from the elected master: their sum (at most the
    // breaker) is applied as the station's share, the same way as its entry of a power
    // allocation (none or zero pauses charging).
    void handleCurrentAllocation(CurrentAllocationMessage const& message);
    void handleConfigSync(GroupConfigSyncMessage const& message);
    void handleElectionBroadcast(ElectionBroadcastMessage const& message);
    void handleElectionConflict(ElectionConflictMessage const& message);

    // Divides `total` among the records (in station-id order): n = the number of 6 A shares
    // that fit, at most one per record; the first n by priority (ties in the given order) get
    // the fair share of what is left, capped at their request but never below 6 A; the others
    // are paused with 0 A. Fills allocatedAmps and pauseCharging.
    static void shareCurrent(float total, std::vector<SlaveStationStatus>& records);

private:
    static void worker(zyl::RunnableBase::Params const* params, GroupCurrentLimitManager* manager);
    void workerInternal(zyl::RunnableBase::Params const* params);

    // The lock is held by the caller of each of these.
    void distributePower(int64_t now);
    void sendPowerAllocations(int64_t now);
    void sendSlaveStatus(int64_t now);
    void checkMasterTimeout(int64_t now);
    void applyAllocation(float current, bool pause);
    void getLocalStationStatus(float& consumption, float& requested, unsigned int& activeConsumers,
                               bool& charging) const;
    float getTotalAvailableCurrent() const;
    using IdSet = std::set<zyl::String, zyl::Less<zyl::String>>;
    // The other stations of the group the master knows of (listed, in its table, holding an
    // allocation), and of those that do not report the ones that may be drawing: each with
    // the allocation it may still hold (0 A when it is only out of reach).
    struct GroupView {
        IdSet known;
        std::map<zyl::String, float, zyl::Less<zyl::String>> silent;
    };
    GroupView viewGroup(int64_t now) const;
    void refreshReach(int64_t now);
    // How long an allocation may be in force at a station after it was sent.
    int64_t holdMs() const;
    // The last allocation known to be in force at `id`, 0 A when none.
    float heldBy(zyl::String const& id, int64_t now) const;
    void noteTakingPart(zyl::String const& id);
    void sendToEnergyGroup(nlohmann::json const& message);
    void sendToMaster(nlohmann::json const& message);

    mutable zyl::Mutex m_lock;
    Clock m_clock;
    int64_t m_turnMs;
    zyl::String m_stationId;
    bool m_enabled = false;
    uint32_t m_priority = 100;
    uint32_t m_allocationIntervalMs = ALLOCATION_INTERVAL_MS;
    uint32_t m_slaveTimeoutMs = SLAVE_TIMEOUT_MS;
    uint32_t m_masterTimeoutMs = FAILOVER_MIN_MS;
    uint64_t m_energyGroupId = 0;
    MasterElectionStateMachine m_election;
    StationCoordinationService* m_service = nullptr;
    kesl::CurrentLimitManager* m_limiter = nullptr;
    std::map<zyl::String, SlaveStationStatus, zyl::Less<zyl::String>> m_slaves;
    uint64_t m_allocationSequence = 0;
    float m_currentAllocation = 0.0f;
    bool m_paused = false;
    int64_t m_lastAllocationReceivedMs = 0;  // also the master's own distributions
    struct SentAllocation {
        float amps = 0.0f;
        int64_t atMs = 0;
    };
    using Records = std::map<zyl::String, SentAllocation, zyl::Less<zyl::String>>;
    // The allocation `records` hold for `id` while it may be in force, 0 A when none.
    float heldIn(Records const& records, zyl::String const& id, int64_t now) const;
    // What the master last gave each station (itself included): in force there until that
    // station's failover timeout.
    Records m_sent;
    // What the last accepted allocation list of this station's master gave each other station,
    // the master included: the holds a new master keeps back.
    Records m_heard;
    // Since when each station of the energy group has been in reach (its signed messages
    // arrive), refreshed every turn.
    std::map<zyl::String, int64_t, zyl::Less<zyl::String>> m_reachSince;
    // The stations heard taking part in the election or the current sharing since enable, each
    // with whether its last election broadcast said it is a master.
    std::map<zyl::String, bool, zyl::Less<zyl::String>> m_takesPart;
    // A round that raises an allocation goes out twice: first every allocation at no more than
    // it was, one turn later the raises.
    bool m_raisePending = false;
    bool m_wasMaster = false;
    // The last round saw stations that do not report (a new master counts as such until its
    // first round).
    bool m_split = true;
    float m_keptBack = 0.0f;
    ListedStations m_listed;
    int64_t m_lastDistributionMs = 0;
    int64_t m_lastStatusReportMs = 0;
    zyl::Function<void(float, bool)> m_onAllocation;
    zyl::Function<void(bool)> m_onEnabledState;
};

}  // namespace kesl::coordination
