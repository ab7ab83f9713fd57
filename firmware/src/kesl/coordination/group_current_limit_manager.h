#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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
    // The part tables its last report said it holds (in force, highest heard); empty when the
    // report named none.
    std::optional<uint64_t> tableInForce;
    std::optional<uint64_t> tableHeard;
    // The last allocation list of this master its last report said it applied; empty when the
    // report named none (an older peer) or one that does not read.
    std::optional<uint64_t> appliedList;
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
// once it has heard its slaves, and lowers allocations before it raises others: a round that
// raises first sends every allocation at no more than it was, and the raises only once every
// station an earlier list lowered reports ("applied_allocation_sequence") that it applied that
// list or a newer one, so a lowering list that reaches its station late never meets a raise
// already in force elsewhere. A reporting station that names no list (an older peer) counts as
// having applied a lowering once the hold time (the failover timeout + one interval) passed since
// it; one that stops reporting is kept back as below, with what it had before it was lowered.
//
// The members of the group are the group's own list (the stations whose keys this station pins,
// but those known to be of another energy group), not the stations seen lately. While the group
// is split each member has a part of the breaker, and the parts come from one numbered part
// table for the whole group, never from what one side happens to know:
// - A master whose round every member reports to (nobody kept back; a station alone makes no
//   table) computes the parts from the priorities and members it hears (n = the number of 6 A
//   shares that fit, at most one per member; the first n by priority, ties in id order, get
//   breaker / n each, the others none, every member listed) and, when they differ from the table
//   in force, proposes them as the next number. Once every
//   member reports holding the proposal, the master puts it in force; the lists carry both.
// - A station holding a proposal uses, for every station, the smaller part of the proposal and
//   of the table in force; a newer proposal is folded in the same way. A table in force heard
//   with a higher number replaces its own. So whichever tables the sides of a split hold, each
//   part is at most that of the last table every member held: together at most the breaker. A
//   new priority, member or station heard for the first time changes the parts from the first
//   round the whole group reports to; until then its part is the old table's (none when absent).
//   While a member the table in force does not list is in the group (it may hold a table agreed
//   without this one), every part is also at most the share by the priorities known.
// - The tables are kept in a file, so a restarted station keeps to them. Without a file a station
//   that never heard a table ranks by the priorities it knows (one it never heard first); with
//   a damaged file no station has a part while the group is split until a table is in force.
// The masters' allocation lists also carry every listed station's priority.
//
// A station draws only under an allocation in force. The master sorts the other stations by
// what it heard from them:
// - A member that reports to this master as its slave and holds no allocation of another master
//   still in force can draw only what this master gives it: a slave that comes to follow another
//   master (a heal, a failover) pauses at 0 A before its first report there.
// - A member that does not report (a split looks the same as a death), whose last election
//   broadcast says it is a master, or that holds another master's allocation (what its previous
//   master's list gave it) may be drawing: it is kept back the most of its part and the last
//   allocation known to be in force there, for as long as it is a member. Reporting, it gets at
//   most its part, out of what is kept back for it.
// - A member in reach (its signed messages arriving) that never took part in the election or the
//   current sharing draws under no allocation of this group: it is not kept back and has no
//   part.
// - A station that stops being a member (the installer took its key out) gives its part back at
//   once; only an allocation it may still hold stays kept back until that allocation's time +
//   the failover timeout + one allocation interval.
// While any station is kept back, every station gets at most its part, so that the sides of a
// split together stay within the breaker whatever their shape; with every member reporting the
// master divides the whole breaker. A change of who reports or who is a member brings a round at
// once.
//
// Lock order: the manager's lock, then the election's, then the current limiter's, then the
// coordination service's. The allocation and enabled-state callbacks run under the manager's
// lock and must not call back into it.
class GroupCurrentLimitManager
    : public zyl::Runnable<void (*)(zyl::RunnableBase::Params const*, GroupCurrentLimitManager*),
                           GroupCurrentLimitManager*> {
public:
    using Clock = std::function<int64_t()>;  // UTC ms
    // The other members of the energy group: the group's own list of stations.
    using Members = std::function<std::vector<zyl::String>()>;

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
    // Read every turn; without a source, the stations that report or hold an allocation.
    void setMembers(Members source);
    // Where the part tables are kept (written atomically on every change), read now; empty:
    // kept in memory only.
    void setPartTableFile(std::filesystem::path file);
    // This station's allocated current (A) and pause flag, on every change.
    void setOnAllocation(zyl::Function<void(float amps, bool pause)> callback);
    // Told false when group limiting is disabled.
    void setOnEnabledState(zyl::Function<void(bool enabled)> callback);
    MasterElectionStateMachine& election() { return m_election; }

    // Starts the sharing (a new election, nothing drawn until an allocation is in force); while
    // it runs in the same energy group, only sets the priority as setPriority() does.
    bool enable(unsigned int priority);
    // This station's priority from now on, also while the sharing runs: its next report (or, as
    // master, its next round) carries it, and the group's rounds bring it into the parts.
    void setPriority(unsigned int priority);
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
    // The part table in force and the proposal this station holds (folded), if any.
    std::optional<PartTable> partTableInForce() const;
    std::optional<PartTable> partTableProposed() const;

    // A current that does not fit its meaning (negative; for an allocation also above the
    // group breaker, this station's main breaker) refuses the whole message with one warning:
    // a refused allocation counts as not heard. So does an allocation whose currents (a paused
    // station's as none) add up to more than that breaker, logged once until one is taken.
    void handleSlaveStatus(GroupSlaveStatusMessage const& message);
    void handlePowerAllocation(GroupPowerAllocationMessage const& message);
    // Per-connector limits for this station from the elected master: their sum is applied as the
    // station's share (a sum above the breaker refuses the message, as for a list), the same way
    // as its entry of a power allocation (none or zero pauses charging).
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
    // Whether an allocation's currents, `sum` A together, fit the breaker; of those that do not,
    // the first since one was taken is logged.
    bool sumWithinBreaker(zyl::String const& from, double sum, float breaker);
    void applyAllocation(float current, bool pause);
    void getLocalStationStatus(float& consumption, float& requested, unsigned int& activeConsumers,
                               bool& charging) const;
    float getTotalAvailableCurrent() const;
    void changePriority(unsigned int priority);
    using IdSet = std::set<zyl::String, zyl::Less<zyl::String>>;
    // The stations that have a part (this one, the members but those in reach that never took
    // part, the reporting slaves), and the stations kept back (those that may be drawing other
    // than as this master's slaves), each with the allocation it may still hold (0 A when none).
    struct GroupView {
        IdSet ranked;
        std::map<zyl::String, float, zyl::Less<zyl::String>> silent;
    };
    GroupView viewGroup(int64_t now) const;
    using Parts = std::map<zyl::String, float, zyl::Less<zyl::String>>;
    // Each ranked station's part of `total` from the part tables held (see the class comment);
    // the others have none.
    Parts partsOf(float total, IdSet const& ranked) const;
    // The parts of `total` by the priorities heard, a priority never heard first.
    Parts rankedParts(float total, IdSet const& ranked) const;
    // In a round every ranked station reports to: puts the proposal in force once every one holds
    // it, or proposes the parts heard now when they differ from the table in force.
    void settleTable(float total, IdSet const& ranked);
    // Every reporting slave holds the proposal: a round settles it now.
    bool proposalHeldByAll() const;
    // A table of another master's list: in force, or proposed (folded into the proposal held).
    void adoptTable(PartTable const& table, zyl::String const& from);
    void foldTable(PartTable const& table);
    // Whether a table from outside fits this station's breaker; logs when it does not.
    bool tableFits(PartTable const& table, zyl::String const& from, char const* key) const;
    uint64_t tableNumberHeard() const;
    void saveTables() const;
    void loadTables();
    // Reads the members; a station that left the list is forgotten as a slave.
    void refreshMembers();
    void refreshReach(int64_t now);
    // How long an allocation may be in force at a station after it was sent.
    int64_t holdMs() const;
    // Every reporting station a list lowered has applied it (see the class comment): a raise may go.
    bool loweringsApplied(int64_t now) const;
    // Forgets the lowerings that neither hold a raise back nor keep anything back.
    void settleLowerings(int64_t now);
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
    // The master whose allocation is in force here (this station for its own rounds). A slave
    // that follows another master withdraws it before it reports there: the new master counts a
    // reporting slave as drawing only what it gives it.
    zyl::String m_allocationFrom;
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
    // it was, then (from the next turn on) the raises, once the lowerings are applied.
    bool m_raisePending = false;
    // The last list that lowered each station (this one not included), the most the station had
    // before, and when that list went out.
    struct Lowering {
        uint64_t list = 0;
        float before = 0.0f;
        int64_t atMs = 0;
    };
    std::map<zyl::String, Lowering, zyl::Less<zyl::String>> m_lowered;
    // Slave: the number of the last list of its master it applied, 0 for none.
    uint64_t m_appliedSequence = 0;
    // An allocation over the breaker was logged since the last one taken.
    bool m_overBreakerLogged = false;
    // The stations whose reports name no applied list (logged once each).
    IdSet m_withoutApplied;
    bool m_wasMaster = false;
    // The last round kept stations back.
    bool m_split = true;
    float m_keptBack = 0.0f;
    Members m_memberSource;
    IdSet m_members;
    // The priorities heard (slave statuses, allocation lists), this station's own not included.
    std::map<zyl::String, uint32_t, zyl::Less<zyl::String>> m_priorities;
    std::optional<PartTable> m_tableInForce;
    std::optional<PartTable> m_tableProposed;
    // The table file did not read: no station has a part until a table in force is heard.
    bool m_tableDamaged = false;
    std::filesystem::path m_tableFile;
    // The stations whose reports or lists carry no part table (logged once each).
    IdSet m_withoutTable;
    // What the last round saw: a change brings the next round at once.
    GroupView m_lastView;
    bool m_rounded = false;
    int64_t m_lastDistributionMs = 0;
    int64_t m_lastStatusReportMs = 0;
    zyl::Function<void(float, bool)> m_onAllocation;
    zyl::Function<void(bool)> m_onEnabledState;
};

}  // namespace kesl::coordination
