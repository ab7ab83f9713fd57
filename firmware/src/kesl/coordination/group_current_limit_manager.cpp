/*
 * Shares the current of one main breaker among the stations of an energy group. Each worker turn
 * ticks the election: a master splits the supply over the stations that report and broadcasts a
 * numbered list, while a slave reports to it and applies its own entry. Current is lowered first
 * and raised in a later round, once the lowered stations have applied their list. Agreed part
 * tables, kept in a file if one is set, cap each station while some are silent. m_lock guards the
 * state that worker and message handlers share; without a fresh allocation a station pauses.
 */
#include "kesl/coordination/group_current_limit_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "kesl/coordination/message_fields.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/ocpp/private_files.h"
#include "log/logging.h"
#include "zyl/runnable_wait.h"
#include "zyl/time.h"

using json = nlohmann::json;

namespace kesl::coordination {

using fields::text;

namespace {

int64_t wallClock() { return zyl::time::getUTCTimestamp().value(); }

// A current a master may give one station: a number from 0 to the group breaker.
bool fitsBreaker(float amps, float breaker) { return amps >= 0.0f && amps <= breaker; }

// Currents that together stay within the breaker, but for the rounding of the floats they add.
bool sumFitsBreaker(double sum, float breaker) { return sum <= static_cast<double>(breaker) + 0.01; }

// A station that the table does not list has a part of 0 A, the same as one listed at 0.
float partIn(PartTable const& table, zyl::String const& id) {
    auto const it = table.parts.find(id);
    return it == table.parts.end() ? 0.0f : it->second;
}

// The same stations with parts within a milliampere.
bool sameParts(std::map<zyl::String, float, zyl::Less<zyl::String>> const& a,
               std::map<zyl::String, float, zyl::Less<zyl::String>> const& b) {
    // The sizes are compared first because this form of std::equal reads as many elements from b
    // as a has. Both maps use the same order, so equal sets line up. 10.0 and 10.0005 A count as
    // the same part, 10.0 and 10.002 A do not.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto const& x, auto const& y) {
               return x.first == y.first && x.second > y.second - 0.001f && x.second < y.second + 0.001f;
           });
}

// Gives the log text of a table, for example "7 (S1 16.00 A, S2 8.00 A)". The opening bracket at
// the end of the text tells that no comma is needed yet.
std::string describe(PartTable const& table) {
    std::string out = std::to_string(table.number) + " (";
    for (auto const& [id, amps] : table.parts) {
        char part[32];
        std::snprintf(part, sizeof(part), " %.2f A", static_cast<double>(amps));
        out += (out.back() == '(' ? "" : ", ") + std::string(id.c_str()) + part;
    }
    return out + ")";
}

}  // namespace

GroupCurrentLimitManager& GroupCurrentLimitManager::instance() {
    static GroupCurrentLimitManager manager;
    return manager;
}

// The election gets the same clock as the manager, so a clock passed in drives both the election
// and the ages of allocations. A turn length of zero or less selects TURN_MS.
GroupCurrentLimitManager::GroupCurrentLimitManager(Clock clock, MasterElectionStateMachine::NumberSource numbers,
                                                   int64_t turnMs)
    : Runnable("GroupCurrLimit"),
      m_clock(clock ? std::move(clock) : Clock(&wallClock)),
      m_turnMs(turnMs > 0 ? turnMs : TURN_MS),
      m_election(m_clock, std::move(numbers)) {}

GroupCurrentLimitManager::~GroupCurrentLimitManager() {
    // The worker takes m_lock in its turns, so it is stopped before the lock is taken here;
    // waiting for it with the lock held could block both sides. After that the callbacks can be
    // released.
    stop();
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onEnabledState.reset();
    m_onAllocation.reset();
}

void GroupCurrentLimitManager::setCoordinationService(StationCoordinationService* service) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_service = service;
}

void GroupCurrentLimitManager::setCurrentLimiter(kesl::CurrentLimitManager* limiter) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_limiter = limiter;
}

void GroupCurrentLimitManager::setStationId(zyl::String const& stationId) {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        m_stationId = stationId;
    }
    // Called after m_lock has been released, as the message handlers below also do when they pass
    // on to the election.
    m_election.setStationId(stationId);
}

void GroupCurrentLimitManager::setFailoverTimeout(uint32_t ms) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    // Values below FAILOVER_MIN_MS are raised to it. The timeout also enters holdMs(), so a longer
    // one makes a master keep current back longer for a station that has gone silent.
    m_masterTimeoutMs = std::max(FAILOVER_MIN_MS, ms);
}

// refreshMembers() asks the source again in each turn while sharing is enabled, with m_lock held,
// so the source should answer quickly.
void GroupCurrentLimitManager::setMembers(Members source) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_memberSource = std::move(source);
}

// The tables are read at once and replace those held in memory, so the file belongs before
// enable(). An empty path leaves no tables and switches saving off.
void GroupCurrentLimitManager::setPartTableFile(std::filesystem::path file) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_tableFile = std::move(file);
    loadTables();
}

// The callback gets the current in amperes and whether to pause. It runs with m_lock held, on the
// worker or on whichever thread delivers a message or switches the sharing.
void GroupCurrentLimitManager::setOnAllocation(zyl::Function<void(float, bool)> callback) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onAllocation = std::move(callback);
}

void GroupCurrentLimitManager::setOnEnabledState(zyl::Function<void(bool)> callback) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onEnabledState = std::move(callback);
}

bool GroupCurrentLimitManager::enabled() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_enabled;
}

// ---- lifecycle ----

bool GroupCurrentLimitManager::enable(unsigned int priority) {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        if (m_service == nullptr) {
            LOG_ERROR("[GroupCurrentLimit] Cannot enable: coordination service not set");
            return false;
        }
        // Already sharing in this energy group: only the priority changes, the election and the
        // allocation in force stay.
        if (m_enabled && running() && m_energyGroupId == m_service->energyGroupId()) {
            changePriority(priority);
            return true;
        }
        // From here on everything learned under an earlier sharing is dropped. m_sent and m_heard
        // stay on purpose: allocations given or heard before may still be in force at other
        // stations, and heldBy() goes on counting them until their hold ends.
        m_enabled = true;
        m_priority = priority;
        m_energyGroupId = m_service->energyGroupId();
        LOG_INFO("[GroupCurrentLimit] Enabling with priority: {}, energyGroup: {}", m_priority, m_energyGroupId);
        // Nothing is drawn until an allocation is in force.
        m_wasMaster = false;
        m_slaves.clear();
        m_reachSince.clear();
        m_takesPart.clear();
        m_priorities.clear();
        m_lowered.clear();
        m_appliedSequence = 0;
        m_overBreakerLogged = false;
        m_currentAllocation = 0.0f;
        m_paused = true;
        m_allocationFrom = zyl::String();
        // Called directly and not through applyAllocation(), which stays quiet when the values do
        // not change: here they have just been set, so it would not report the pause.
        if (m_onAllocation) m_onAllocation(0.0f, true);
    }
    // The lock is released by now, which start() below needs since it takes the lock itself. The
    // election starts before a new worker does, so the first turn already ticks it. A worker left
    // from an earlier enable() is simply used again.
    m_election.startElection();
    if (running()) return true;
    return start();
}

void GroupCurrentLimitManager::setPriority(unsigned int priority) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    changePriority(priority);
}

// The caller holds m_lock. Nothing is sent from here: a slave's next status report carries the new
// value, and a master puts it into its own record in the next round.
void GroupCurrentLimitManager::changePriority(unsigned int priority) {
    if (priority == m_priority) return;
    LOG_INFO("[GroupCurrentLimit] Priority {} (was {}): the group's next rounds take it into the parts", priority,
             m_priority);
    m_priority = priority;
}

// Ends the sharing but not the thread, whose turns then do no more than tick the election. The
// callback gets 0 A without a pause, which differs from the 0 A with a pause that enable() and the
// master timeout give.
void GroupCurrentLimitManager::disable() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    LOG_INFO("[GroupCurrentLimit] Disabling");
    m_enabled = false;
    m_election.disable();
    m_currentAllocation = 0.0f;
    m_paused = false;
    if (m_onAllocation) m_onAllocation(0.0f, false);
    if (m_onEnabledState) m_onEnabledState(false);
    m_slaves.clear();
}

bool GroupCurrentLimitManager::start() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (running()) {
        LOG_WARN("[GroupCurrentLimit] Already running");
        return false;
    }
    LOG_INFO("[GroupCurrentLimit] Starting worker thread");
    try {
        // The first distribution comes one interval after the worker starts.
        m_lastDistributionMs = m_clock();
        m_lastStatusReportMs = m_lastDistributionMs;
        Runnable::start(&GroupCurrentLimitManager::worker, this);
    } catch (std::exception const& e) {
        LOG_ERROR("[GroupCurrentLimit] Failed to start: {}", e.what());
        return false;
    }
    return true;
}

// Must be called without m_lock, because a turn in progress needs the lock to finish. The call
// does nothing when no worker runs, so the destructor can use it in either case.
void GroupCurrentLimitManager::stop() {
    if (!running()) return;
    LOG_INFO("[GroupCurrentLimit] Stopping");
    try {
        Runnable::stop();
    } catch (...) {
        LOG_ERROR("[GroupCurrentLimit] Stop error");
    }
}

void GroupCurrentLimitManager::worker(zyl::RunnableBase::Params const* params, GroupCurrentLimitManager* manager) {
    zyl::_Assert(params != nullptr && manager != nullptr, __FILE__, __LINE__);
    manager->workerInternal(params);
}

void GroupCurrentLimitManager::workerInternal(zyl::RunnableBase::Params const* params) {
    LOG_INFO("[GroupCurrentLimit] Worker thread started");
    while (!params->stopRequested.load()) {
        // The wait comes first, so the first turn runs one turn length after the start. A stop
        // during the wait leaves the loop without another turn.
        if (!zyl::waitUnlessStopped(params, static_cast<long>(m_turnMs))) break;
        turn();
    }
    LOG_INFO("[GroupCurrentLimit] Worker thread stopped");
}

// One step of the worker. Reach and membership are brought up to date first because viewGroup()
// reads both; then the station acts as master or as slave, and the timeout check comes last so
// that it sees an allocation made in this same turn. The election is ticked even while sharing is
// disabled.
void GroupCurrentLimitManager::turn() {
    m_election.tick();
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    const int64_t now = m_clock();
    if (!m_enabled) return;
    refreshReach(now);
    refreshMembers();
    const bool master = m_election.isMaster();
    if (master && !m_wasMaster) {
        // Just elected: the slaves report within the first interval, the allocation follows it.
        LOG_INFO("[GroupCurrentLimit] Master: first allocation in {} ms", m_allocationIntervalMs);
        m_slaves.clear();
        m_lastDistributionMs = now;
        // Counted as split until the first round has looked at the group, and with no earlier view
        // to compare against. This keeps proposalHeldByAll() and the change test below from
        // starting a round before the slaves had time to report.
        m_split = true;
        m_rounded = false;
        m_keptBack = 0.0f;
    }
    m_wasMaster = master;
    if (master) {
        for (auto it = m_slaves.begin(); it != m_slaves.end();) {
            // This station's own record is exempt because it is renewed only in distributePower(),
            // not by reports. With a timeout of 10000, a slave last heard at 5000 is still kept at
            // 15000 and goes at 15001.
            if (it->first != m_stationId && now - it->second.lastSeenMs > static_cast<int64_t>(m_slaveTimeoutMs)) {
                LOG_INFO("[GroupCurrentLimit] Slave {} expired", it->first);
                it = m_slaves.erase(it);
            } else {
                ++it;
            }
        }
        // A station that falls silent may get a master of its own: the allocations are cut to the
        // parts at once; a station that reports again or leaves the group gets or gives back its
        // part as soon.
        bool changed = false;
        if (m_rounded) {
            const GroupView view = viewGroup(now);
            // Compares who is ranked and who is silent with the last round, by id alone. The
            // currents held by silent stations are left out, so a change in them waits for the
            // regular interval. The size test before std::equal keeps it inside the shorter map.
            changed = view.ranked != m_lastView.ranked || view.silent.size() != m_lastView.silent.size() ||
                      !std::equal(view.silent.begin(), view.silent.end(), m_lastView.silent.begin(),
                                  [](auto const& a, auto const& b) { return a.first == b.first; });
        }
        // A round runs early in three cases: a raise was put off and the lowered stations have now
        // applied their lists, the set of stations changed, or every slave holds the proposed
        // table and it can be put in force. Otherwise the interval decides.
        if ((m_raisePending && loweringsApplied(now)) || changed || proposalHeldByAll() ||
            now - m_lastDistributionMs >= static_cast<int64_t>(m_allocationIntervalMs)) {
            // These two belong together and in this order: distributePower() notes lowerings under
            // the number that the following send gives its list. Without the send, the slaves
            // would be waited on for a list they never got.
            distributePower(now);
            sendPowerAllocations(now);
            m_lastDistributionMs = now;
        }
    } else if (m_election.isSlave()) {
        const zyl::String master = m_election.masterStationId();
        // A change of master withdraws the allocation of the former one at once, so no station
        // draws under a master it has left. Clearing the applied number keeps the next status from
        // naming a list of the former master.
        if (master != m_allocationFrom) {
            if (!m_paused) {
                LOG_INFO("[GroupCurrentLimit] Following master {}: the allocation of {} is withdrawn", master,
                         m_allocationFrom);
            }
            applyAllocation(0.0f, true);
            m_allocationFrom = master;
            m_appliedSequence = 0;
        }
        // Two reports fit into each allocation interval, so one lost report still leaves the
        // master a recent one: with 10000 ms between lists, a slave reports every 5000 ms.
        if (now - m_lastStatusReportMs >= static_cast<int64_t>(m_allocationIntervalMs / 2)) {
            sendSlaveStatus(now);
            m_lastStatusReportMs = now;
        }
    }
    // In every state: an allocation (received, or the master's own) older than the failover
    // timeout is no longer in force.
    checkMasterTimeout(now);
}

// ---- readings ----

// The group's supply is the master's main circuit breaker. Neither it nor the stations'
// requests are fed by the group's own allocation (the limiter's available current is: while
// group limiting is on it is the allocation, and a total taken from it would shrink each round).
float GroupCurrentLimitManager::getTotalAvailableCurrent() const {
    // Without a limiter the supply is 0 A: a master then shares nothing, and a slave refuses any
    // list that grants more than that.
    if (m_limiter == nullptr) return 0.0f;
    return std::max(0.0f, m_limiter->snapshot().limits.m_mainCBIMax);
}

void GroupCurrentLimitManager::getLocalStationStatus(float& consumption, float& requested, unsigned int& activeConsumers,
                                                     bool& charging) const {
    consumption = 0.0f;
    requested = 0.0f;
    activeConsumers = 0;
    charging = false;
    if (m_limiter == nullptr) return;
    requested = std::max(0.0f, m_limiter->snapshot().limits.m_userILimit);
    consumption = std::max(0.0f, m_limiter->drawnCurrent());
    // Only whether current flows is known here, not how many consumers draw it, so the count is 1
    // or 0 and charging says the same.
    activeConsumers = consumption > 0.0f ? 1 : 0;
    charging = consumption > 0.0f;
}

// ---- master ----

void GroupCurrentLimitManager::shareCurrent(float total, std::vector<SlaveStationStatus>& records) {
    // Finds out how many stations can get at least SHARE_AMPS, then serves that many in priority
    // order, lower numbers first. What one does not request goes to those after it. With 6 A as
    // the least share, 20 A and requests of 6 and 32 A, the first gets 6 and the second the
    // remaining 14 A. With 13 A and three stations, two are served and the third is paused.
    std::vector<SlaveStationStatus*> order;
    for (SlaveStationStatus& record : records) order.push_back(&record);
    // Pointers are sorted, not records, so the caller's vector keeps its order while the results
    // are written into it. The stable sort leaves equal priorities in the order they came.
    std::stable_sort(order.begin(), order.end(),
                     [](SlaveStationStatus const* a, SlaveStationStatus const* b) { return a->priority < b->priority; });
    size_t shares = 0;
    for (float left = total; left >= SHARE_AMPS && shares < order.size(); left -= SHARE_AMPS) ++shares;
    float remaining = total;
    for (size_t i = 0; i < order.size(); ++i) {
        SlaveStationStatus& record = *order[i];
        if (i < shares) {
            const float share = remaining / static_cast<float>(shares - i);
            // The even share is never below SHARE_AMPS, as the count above allowed for it, so
            // raising a small request to that minimum cannot take more than the share. The sum
            // therefore stays within the total.
            record.allocatedAmps = std::max(std::min(share, record.requestedAmps), SHARE_AMPS);
            record.pauseCharging = false;
            remaining -= record.allocatedAmps;
        } else {
            record.allocatedAmps = 0.0f;
            record.pauseCharging = true;
        }
    }
}

// A station draws at 0 A from its failover timeout after the last allocation it received on; an
// interval's margin covers a round that reached it later than the record says.
int64_t GroupCurrentLimitManager::holdMs() const {
    // With a failover timeout of 30000 and an interval of 10000 ms, an allocation counts as
    // possibly in force for 40000 ms after it was recorded.
    return static_cast<int64_t>(m_masterTimeoutMs) + static_cast<int64_t>(m_allocationIntervalMs);
}

float GroupCurrentLimitManager::heldIn(Records const& records, zyl::String const& id, int64_t now) const {
    auto const it = records.find(id);
    return it != records.end() && now - it->second.atMs < holdMs() ? it->second.amps : 0.0f;
}

// The largest of the candidates is taken and not their sum, since a station draws under one
// allocation at a time. A station just lowered from 16 to 10 A still counts with 16 A until it is
// known to have applied the lower one.
float GroupCurrentLimitManager::heldBy(zyl::String const& id, int64_t now) const {
    float held = std::max(heldIn(m_sent, id, now), heldIn(m_heard, id, now));
    // Lowered by a list it may not have applied: what it had before may still be in force.
    auto const lowered = m_lowered.find(id);
    if (lowered != m_lowered.end() && now - lowered->second.atMs < holdMs()) {
        held = std::max(held, lowered->second.before);
    }
    return held;
}

bool GroupCurrentLimitManager::loweringsApplied(int64_t now) const {
    for (auto const& [id, lowering] : m_lowered) {
        auto const slave = m_slaves.find(id);
        // Not reporting: kept back with what it had before while that may be in force.
        if (slave == m_slaves.end()) continue;
        // A lowering in list 12, with 14 as the last list sent, is settled by a report of 12, 13
        // or 14, but not by 11 or 20. A slave that names no list is waited for until the hold has
        // ended; one that names a list outside the range blocks raises for as long as it reports.
        std::optional<uint64_t> const& applied = slave->second.appliedList;
        // A number above the last list sent is none of this master's lists.
        if (applied && *applied >= lowering.list && *applied <= m_allocationSequence) continue;
        if (!applied && now - lowering.atMs >= holdMs()) continue;
        return false;
    }
    return true;
}

// Drops the lowerings that no longer matter: those applied, and those whose hold ended at a
// station that names no lists or does not report. The entry of a slave that names lists but has
// not reached this one stays beyond its hold, so that loweringsApplied() goes on waiting for it.
void GroupCurrentLimitManager::settleLowerings(int64_t now) {
    for (auto it = m_lowered.begin(); it != m_lowered.end();) {
        auto const slave = m_slaves.find(it->first);
        const bool reportsLists = slave != m_slaves.end() && slave->second.appliedList.has_value();
        const bool applied = reportsLists && *slave->second.appliedList >= it->second.list &&
                             *slave->second.appliedList <= m_allocationSequence;
        const bool ended = now - it->second.atMs >= holdMs();
        it = applied || (ended && !reportsLists) ? m_lowered.erase(it) : std::next(it);
    }
}

// Sorts the known stations into two sets. Ranked are those that count when the supply is split
// into parts, silent ones included. Silent maps each station that may draw outside this master's
// control to the current it may still hold. An empty silent set means that the whole group can be
// shared out freely.
GroupCurrentLimitManager::GroupView GroupCurrentLimitManager::viewGroup(int64_t now) const {
    GroupView view;
    // Without a list of members, the stations that report or hold an allocation.
    IdSet candidates = m_members;
    for (auto const& [id, record] : m_slaves) candidates.insert(id);
    for (auto const* records : {&m_sent, &m_heard}) {
        for (auto const& [id, sent] : *records) candidates.insert(id);
    }
    candidates.erase(m_stationId);
    // The flag follows the last election broadcast of that station. A station known only from
    // other messages is entered with false.
    const auto claimsMaster = [&](zyl::String const& id) {
        auto const it = m_takesPart.find(id);
        return it != m_takesPart.end() && it->second;
    };
    // m_heard comes from lists this station received as a slave, so it tells what a former master
    // may still be granting.
    const auto heldElsewhere = [&](zyl::String const& id) { return heldIn(m_heard, id, now) > 0.0f; };
    const auto tookPart = [&](zyl::String const& id) {
        return m_takesPart.count(id) != 0 || m_sent.count(id) != 0 || m_heard.count(id) != 0;
    };
    // A master in reach names its slaves in an allocation list every interval: a station in
    // reach for an interval and a turn without being named follows no master.
    const auto quietLongEnough = [&](zyl::String const& id) {
        auto const it = m_reachSince.find(id);
        return it != m_reachSince.end() && now - it->second > static_cast<int64_t>(m_allocationIntervalMs) + m_turnMs;
    };
    // This station is ranked in every view but never silent, because it takes its own allocation
    // in the same round.
    view.ranked.insert(m_stationId);
    for (zyl::String const& id : candidates) {
        const bool reports = m_slaves.count(id) != 0;
        const bool member = reports || m_members.count(id) != 0;
        // For a member, 0 A held does not mean that it can be left out: it may get a part under a
        // master of its own. It is entered as silent all the same, and distributePower() then
        // keeps back its part.
        const float held = heldBy(id, now);
        if (!member) {
            // Out of the group (or known only by what it was given): kept back only what it may
            // still hold.
            if (held > 0.0f) view.silent[id] = held;
            continue;
        }
        // In reach and never in the election or the sharing: it draws under no allocation here.
        if (!reports && quietLongEnough(id) && !tookPart(id)) continue;
        view.ranked.insert(id);
        // This master's slave, under no other master's allocation: it draws what this one gives.
        if (reports && !claimsMaster(id) && !heldElsewhere(id)) continue;
        // Silent, or it may draw under another master: kept back while it is a member.
        view.silent[id] = held;
    }
    return view;
}

// Gives each ranked station the most it may draw while the group is split, so that several masters
// working apart still stay within one breaker together. A table in force sets the parts; without
// any table they follow from the priorities. Stations left out of the result have no part.
GroupCurrentLimitManager::Parts GroupCurrentLimitManager::partsOf(float total, IdSet const& ranked) const {
    if (!m_tableInForce && !m_tableProposed && !m_tableDamaged) return rankedParts(total, ranked);
    // A station the table in force does not list has no part in it, and may hold a table agreed
    // without this station's: every part is then at most the share by the priorities known.
    IdSet all = ranked;
    bool uncovered = false;
    if (m_tableInForce) {
        // One ranked station missing from the table is enough to limit everyone. The priority
        // split is then made over the union of ranked and listed stations, so that both groups are
        // allowed for.
        for (zyl::String const& id : ranked) uncovered = uncovered || m_tableInForce->parts.count(id) == 0;
        for (auto const& [id, amps] : m_tableInForce->parts) all.insert(id);
    }
    // Stays empty when the table in force covers everyone, or when the file was damaged and no
    // table in force has been heard since. In the second case each part below remains 0, because
    // the tables once agreed are unknown.
    const Parts known = (!m_tableInForce && !m_tableDamaged) || uncovered ? rankedParts(total, all) : Parts();
    const auto knownPart = [&](zyl::String const& id) {
        auto const it = known.find(id);
        return it == known.end() ? 0.0f : it->second;
    };
    Parts parts;
    for (zyl::String const& id : ranked) {
        float part = 0.0f;
        if (m_tableInForce) {
            part = partIn(*m_tableInForce, id);
            if (uncovered) part = std::min(part, knownPart(id));
        } else if (!m_tableDamaged) {
            part = knownPart(id);
        }
        // Another side of the split may already have put the proposal in force while this one has
        // not. The lower value fits both tables: 16 A in force and 10 A proposed give 10 A, and a
        // supply of 8 A would cut that to 8.
        if (m_tableProposed) part = std::min(part, partIn(*m_tableProposed, id));
        part = std::min(part, total);
        if (part > 0.0f) parts[id] = part;
    }
    return parts;
}

// Splits the total evenly among as many stations as can get SHARE_AMPS, in priority order. With 6
// A as the least share, 20 A make three parts of 6.67 A, and a fourth station has none. Requests
// play no role, since other masters could not know them.
GroupCurrentLimitManager::Parts GroupCurrentLimitManager::rankedParts(float total, IdSet const& ranked) const {
    // By priority, lower first; a priority never heard ranks first; ties in id order.
    std::vector<std::pair<int64_t, zyl::String>> order;
    for (zyl::String const& id : ranked) {
        // Starts below any real priority, so a station whose priority is unknown is given a part
        // before the others. The wider signed type holds both this mark and each unsigned
        // priority.
        int64_t rank = -1;
        if (id == m_stationId) {
            rank = m_priority;
        } else if (auto const it = m_priorities.find(id); it != m_priorities.end()) {
            rank = it->second;
        }
        order.emplace_back(rank, id);
    }
    std::stable_sort(order.begin(), order.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    size_t shares = 0;
    for (float left = total; left >= SHARE_AMPS && shares < order.size(); left -= SHARE_AMPS) ++shares;
    Parts parts;
    for (size_t i = 0; i < shares; ++i) parts[order[i].second] = total / static_cast<float>(shares);
    return parts;
}

// Gives the highest table number this station knows, or 0 without any table; tables numbered 0 are
// refused on receipt and on loading. Slaves report this value, and settleTable() compares the
// reports with its own.
uint64_t GroupCurrentLimitManager::tableNumberHeard() const {
    return std::max(m_tableInForce ? m_tableInForce->number : uint64_t{0},
                    m_tableProposed ? m_tableProposed->number : uint64_t{0});
}

// Asks for an early round once each reporting slave names exactly the proposed number. The last
// round must have found no silent station, since one that is silent may not hold the proposal.
bool GroupCurrentLimitManager::proposalHeldByAll() const {
    if (!m_tableProposed || m_split || !m_rounded) return false;
    for (auto const& [id, record] : m_slaves) {
        if (id != m_stationId && (!record.tableHeard || *record.tableHeard != m_tableProposed->number)) return false;
    }
    return m_tableInForce == std::nullopt || m_tableInForce->number < m_tableProposed->number;
}

// Runs the agreement on a part table, in rounds where no station is silent. A change of parts is
// first proposed under a new number and comes into force only when each station reports that it
// holds it. With 4 in force and changed parts, 5 is proposed; if a slave then reports 7, the next
// proposal is 8.
void GroupCurrentLimitManager::settleTable(float total, IdSet const& ranked) {
    // A station alone is no group to agree with.
    if (ranked.size() < 2) return;
    // What every station holds, this one included.
    uint64_t highest = tableNumberHeard();
    bool same = true;
    for (zyl::String const& id : ranked) {
        if (id == m_stationId) continue;
        auto const it = m_slaves.find(id);
        // One station that has not said which tables it holds stops the agreement, as nothing
        // shows that it would keep to the result.
        if (it == m_slaves.end() || !it->second.tableHeard) return;
        // True while each slave names the same highest table as this station. The highest number
        // is tracked as well, so that a new proposal lies above all that anyone holds.
        same = same && *it->second.tableHeard == tableNumberHeard();
        highest = std::max(highest, *it->second.tableHeard);
    }
    const uint64_t inForce = m_tableInForce ? m_tableInForce->number : 0;
    // Every member listed, those without a part (or that never took part) at 0 A.
    Parts heard = rankedParts(total, ranked);
    // emplace leaves existing parts alone, so these loops only add the missing stations at 0 A. A
    // listed station does not count as uncovered in partsOf().
    for (zyl::String const& id : ranked) heard.emplace(id, 0.0f);
    for (zyl::String const& id : m_members) heard.emplace(id, 0.0f);
    PartTable next;
    if (m_tableProposed) {
        if (same && m_tableProposed->number == highest) {
            // The proposal moves over and its slot is emptied before saving, because loadTables()
            // takes a file whose proposal is not above the table in force as damaged. A table
            // agreed by all also ends the damaged state.
            m_tableInForce = m_tableProposed;
            m_tableProposed.reset();
            m_tableDamaged = false;
            saveTables();
            LOG_INFO("[GroupCurrentLimit] Every station holds part table {}: in force", describe(*m_tableInForce));
            return;
        }
        // A station holds a proposal this one never heard: a new one, above it.
        if (highest <= m_tableProposed->number) return;
    } else if (highest == inForce && (!same || (m_tableInForce && sameParts(m_tableInForce->parts, heard)))) {
        // Up to date, or a station still to take the table in force from the lists.
        return;
    }
    // No number above the highest heard is left to propose: the tables held stay.
    if (highest >= PartTable::MAX_NUMBER) return;
    next.number = highest + 1;
    next.parts = heard;
    LOG_INFO("[GroupCurrentLimit] Part table {} proposed to the whole group", describe(next));
    // Taken in the same way as a proposal from another master, so a proposal already held limits
    // the new one.
    foldTable(next);
}

// Refuses a table that could put more than the breaker's current on the supply. The sum is made in
// double and may exceed the breaker by 0.01 A, so that three thirds of 32 A are not refused
// because of rounding.
bool GroupCurrentLimitManager::tableFits(PartTable const& table, zyl::String const& from, char const* key) const {
    double sum = 0.0;
    for (auto const& [id, amps] : table.parts) sum += amps;
    const float breaker = getTotalAvailableCurrent();
    if (table.number == 0 || !sumFitsBreaker(sum, breaker)) {
        LOG_WARN("[GroupCurrentLimit] Allocation from {}: \"{}\" {} refused (parts {:.2f} A, breaker {} A)", from, key,
                 table.number, sum, breaker);
        return false;
    }
    return true;
}

// Numbers only go up. A repeat of the table already in force returns at once, so the copy that
// comes with each list does not cause a write. A proposal at or below the new number is dropped as
// overtaken.
void GroupCurrentLimitManager::adoptTable(PartTable const& table, zyl::String const& from) {
    if (m_tableInForce && table.number <= m_tableInForce->number) return;
    m_tableInForce = table;
    m_tableDamaged = false;
    if (m_tableProposed && m_tableProposed->number <= table.number) m_tableProposed.reset();
    saveTables();
    LOG_INFO("[GroupCurrentLimit] Part table {} in force, from {}", describe(table), from);
}

// Keeps one proposal that respects all those received: the higher number and, for each station,
// the lower part. Holding 5 with S1 at 10 and S2 at 6 A, and receiving 6 with S1 at 8, S2 at 12
// and S3 at 6 A, gives 6 with S1 at 8 and S2 at 6 A. S3 is dropped, since the proposal held gives
// it nothing.
void GroupCurrentLimitManager::foldTable(PartTable const& table) {
    if (m_tableInForce && table.number <= m_tableInForce->number) return;
    PartTable folded = table;
    if (m_tableProposed) {
        folded.number = std::max(table.number, m_tableProposed->number);
        for (auto it = folded.parts.begin(); it != folded.parts.end();) {
            const float held = partIn(*m_tableProposed, it->first);
            if (held <= 0.0f) {
                it = folded.parts.erase(it);
            } else {
                it->second = std::min(it->second, held);
                ++it;
            }
        }
        // An unchanged result skips the write, as the same proposal arrives again with each list.
        if (folded == *m_tableProposed) return;
    }
    m_tableProposed = std::move(folded);
    saveTables();
    LOG_DEBUG("[GroupCurrentLimit] Holding proposed part table {}", describe(*m_tableProposed));
}

void GroupCurrentLimitManager::saveTables() const {
    if (m_tableFile.empty()) return;
    // Both slots go into one object and one atomic write, so a restart finds a pair that belongs
    // together. An absent table is written as null, which loadTables() reads as none.
    const json out = {{"in_force", m_tableInForce ? m_tableInForce->serialize() : json()},
                      {"proposed", m_tableProposed ? m_tableProposed->serialize() : json()}};
    std::error_code ec;
    // The error code is not looked at because the write that follows fails, and logs, if the
    // directory is not there. The tables in memory stay valid either way.
    std::filesystem::create_directories(m_tableFile.parent_path(), ec);
    if (!kesl::writeFileAtomically(m_tableFile, out.dump())) {
        LOG_ERROR("[GroupCurrentLimit] Part table file {} cannot be written: a restart would forget the tables held",
                  m_tableFile.string());
    }
}

// Tells a first start from a damaged file. With no file there are simply no tables, and parts
// follow from the priorities; with a damaged one, an agreement may exist that this station no
// longer knows, so it grants no parts while the group is split.
void GroupCurrentLimitManager::loadTables() {
    m_tableInForce.reset();
    m_tableProposed.reset();
    m_tableDamaged = false;
    if (m_tableFile.empty()) return;
    std::error_code ec;
    // symlink_status does not follow a link, so a link without a target counts as existing and
    // goes on to the read below. It is not taken for a first start.
    if (!std::filesystem::exists(std::filesystem::symlink_status(m_tableFile, ec))) {
        LOG_INFO("[GroupCurrentLimit] No part table file {} yet", m_tableFile.string());
        return;
    }
    std::string content;
    char const* problem = nullptr;
    json in;
    if (!kesl::readRegularFile(m_tableFile, content)) {
        problem = "not a readable regular file";
    } else {
        in = json::parse(content, nullptr, false);
        // The parse runs without exceptions, so broken text gives a discarded value, which is not
        // an object and ends up here.
        if (!in.is_object()) problem = "not a JSON object";
    }
    for (auto const& [key, slot] : {std::pair<char const*, std::optional<PartTable>*>{"in_force", &m_tableInForce},
                                    {"proposed", &m_tableProposed}}) {
        if (problem != nullptr) break;
        auto const it = in.find(key);
        if (it == in.end() || it->is_null()) continue;
        PartTable table;
        if (!table.deserialize(*it) || table.number == 0) {
            problem = key;
            break;
        }
        *slot = std::move(table);
    }
    if (problem == nullptr && m_tableInForce && m_tableProposed && m_tableProposed->number <= m_tableInForce->number) {
        problem = "proposed";
    }
    if (problem != nullptr) {
        // Both slots are emptied even if one was read without trouble. The damaged state ends when
        // a table in force is adopted from a list or agreed by the whole group.
        m_tableInForce.reset();
        m_tableProposed.reset();
        m_tableDamaged = true;
        LOG_ERROR("[GroupCurrentLimit] Part table file {} is damaged ({}): no station has a part while the group is "
                  "split until a table in force is heard",
                  m_tableFile.string(), problem);
        return;
    }
    LOG_INFO("[GroupCurrentLimit] Part tables read from {}: in force {}, proposed {}", m_tableFile.string(),
             m_tableInForce ? describe(*m_tableInForce) : std::string("none"),
             m_tableProposed ? describe(*m_tableProposed) : std::string("none"));
}

void GroupCurrentLimitManager::refreshMembers() {
    // Without a source the member set stays as it is, and viewGroup() works from the stations that
    // report or hold an allocation.
    if (!m_memberSource) return;
    IdSet members;
    for (zyl::String const& id : m_memberSource()) {
        if (id != m_stationId) members.insert(id);
    }
    for (zyl::String const& id : m_members) {
        if (members.count(id) != 0) continue;
        LOG_INFO("[GroupCurrentLimit] {} is no longer a member of the group: its part is given back", id);
        // Without its record and membership, the station is no longer ranked. viewGroup() then
        // keeps back just the current it may still hold, until that hold ends.
        m_slaves.erase(id);
    }
    m_members = std::move(members);
}

void GroupCurrentLimitManager::noteTakingPart(zyl::String const& id) {
    // emplace does not overwrite, so a station marked as master by its election broadcast keeps
    // that mark when other messages name it.
    if (id != m_stationId) m_takesPart.emplace(id, false);
}

void GroupCurrentLimitManager::refreshReach(int64_t now) {
    IdSet reach;
    if (m_service != nullptr) {
        for (ConnectedStation const& station : m_service->getConnectedStationsVector()) {
            if (station.energyGroupId == m_energyGroupId) reach.insert(station.stationId);
        }
    }
    // A station that drops out of reach loses its entry and starts anew when it returns. emplace
    // below keeps the first time for those that stay, which viewGroup() needs to tell how long a
    // station has been in reach without taking part.
    for (auto it = m_reachSince.begin(); it != m_reachSince.end();) {
        it = reach.count(it->first) == 0 ? m_reachSince.erase(it) : std::next(it);
    }
    for (zyl::String const& id : reach) m_reachSince.emplace(id, now);
}

// One round of the master, under m_lock. It works out what must be kept back for silent stations,
// shares the rest, puts off raises where needed and stores the result in m_slaves, from where
// sendPowerAllocations() builds the list. With 32 A and a silent station whose part is 16 A and
// which holds 10, 16 A are kept back and 16 are shared.
void GroupCurrentLimitManager::distributePower(int64_t now) {
    const float total = getTotalAvailableCurrent();
    SlaveStationStatus own;
    own.stationId = m_stationId;
    own.priority = m_priority;
    getLocalStationStatus(own.consumptionAmps, own.requestedAmps, own.activeConsumers, own.isCharging);
    own.lastSeenMs = now;
    m_slaves[m_stationId] = own;

    // Ended holds are removed before the view is made; otherwise a station known only from an old
    // record would remain a candidate. The lowerings are settled before it for the same reason, as
    // heldBy() reads them.
    const int64_t keep = holdMs();
    for (auto* records : {&m_sent, &m_heard}) {
        for (auto it = records->begin(); it != records->end();) {
            it = now - it->second.atMs >= keep ? records->erase(it) : std::next(it);
        }
    }
    settleLowerings(now);
    const GroupView view = viewGroup(now);
    const bool split = !view.silent.empty();
    if (split != m_split) {
        LOG_INFO("[GroupCurrentLimit] {}",
                 split ? "Stations of the group that may draw do not report: each gets at most its part"
                       : "Every station of the group that may draw reports");
    }
    m_split = split;
    m_lastView = view;
    m_rounded = true;
    // Agreement needs a report from each ranked station, so the tables are left alone while any
    // station is silent.
    if (!split) settleTable(total, view.ranked);

    // While stations are kept back, each station gets at most its part of the whole group's
    // split, the same on every side of a split.
    const auto parts = partsOf(total, view.ranked);
    const auto partOf = [&](zyl::String const& id) {
        // In a group that reports completely nobody is capped by a part, and the requests alone
        // decide.
        if (!split) return total;
        auto const it = parts.find(id);
        return it == parts.end() ? 0.0f : it->second;
    };
    double reserved = 0.0;
    // The larger value counts because a silent station may still draw its old allocation or
    // already draw its part under another master: 20 A held and a part of 16 A keep back 20.
    for (auto const& [id, held] : view.silent) reserved += std::max(held, partOf(id));
    // Limited to the total, so that what is left to share cannot fall below zero.
    m_keptBack = static_cast<float>(std::min(reserved, static_cast<double>(total)));
    if (m_keptBack > 0.0f) {
        LOG_DEBUG("[GroupCurrentLimit] {}A kept back for stations that do not report", m_keptBack);
    }
    std::vector<SlaveStationStatus> sharing;
    std::vector<SlaveStationStatus> records;
    for (auto const& [id, record] : m_slaves) {
        const float part = partOf(id);
        SlaveStationStatus out = record;
        // A part below the least share cannot serve a station, so it is paused. Without a split
        // the part is the whole supply, which means that a supply under SHARE_AMPS pauses
        // everyone.
        if (part < SHARE_AMPS) {
            out.allocatedAmps = 0.0f;
            out.pauseCharging = true;
            records.push_back(out);
        } else if (view.silent.count(id) != 0) {
            // It reports but may draw under another master too: at most its part, out of what is
            // kept back for it.
            out.allocatedAmps = std::min(std::max(record.requestedAmps, SHARE_AMPS), part);
            out.pauseCharging = false;
            records.push_back(out);
        } else {
            // At least 6 A go to a station that is served: no more than its part, which is not less.
            out.requestedAmps = std::min(out.requestedAmps, part);
            sharing.push_back(out);
        }
    }
    // Only stations fully under this master take from the shared rest. Those that may also draw
    // under another master were given their current above, out of what is kept back.
    shareCurrent(std::max(0.0f, total - m_keptBack), sharing);
    records.insert(records.end(), sharing.begin(), sharing.end());

    // What each station may draw now. A raise waits for a round after the lowerings: until every
    // station lowered before applied its list, and while this list lowers one, every allocation
    // stays at no more than it was (this station takes its own at once).
    const auto inForce = [&](zyl::String const& id) {
        if (id == m_stationId) return m_paused ? 0.0f : m_currentAllocation;
        auto const sent = m_sent.find(id);
        return sent == m_sent.end() ? 0.0f : sent->second.amps;
    };
    const auto drawn = [](SlaveStationStatus const& record) {
        return record.pauseCharging ? 0.0f : record.allocatedAmps;
    };
    // Set when the round before put off a raise. To move 8 A from S2 to S3, with S2 at 16 and S3
    // at 8, the first list lowers S2 to 8 and leaves S3 at 8. Once S2 names that list as applied,
    // the second raises S3 to 16. The sum does not pass 24 A at any time.
    const bool secondStep = m_raisePending;
    m_raisePending = false;
    bool raises = false;
    bool lowers = false;
    for (SlaveStationStatus const& record : records) {
        raises = raises || record.allocatedAmps > inForce(record.stationId);
        lowers = lowers || (record.stationId != m_stationId && drawn(record) < inForce(record.stationId));
    }
    // A raise is put off for one round even when nothing is being lowered; the next turn then
    // finds no lowering open and repeats the round at once. The first allocations after an
    // election therefore start with a list that holds everyone at what they had.
    if (raises && (!secondStep || lowers || !loweringsApplied(now))) {
        if (secondStep) LOG_DEBUG("[GroupCurrentLimit] A raise waits until the lowered stations applied their lists");
        m_raisePending = true;
        for (SlaveStationStatus& record : records) {
            record.allocatedAmps = std::min(record.allocatedAmps, inForce(record.stationId));
            // Holding a raise at 0 A must also pause the station, as its record may have been
            // marked as served above.
            record.pauseCharging = record.allocatedAmps <= 0.0f;
        }
    }
    // The number sendPowerAllocations gives this round's list.
    const uint64_t list = m_allocationSequence + 1;
    for (SlaveStationStatus const& record : records) {
        const float before = inForce(record.stationId);
        if (record.stationId != m_stationId && drawn(record) < before) {
            Lowering& lowering = m_lowered[record.stationId];
            lowering.list = list;
            // The highest current since the last applied list is kept. After steps from 16 to 10
            // and from 10 to 8 A, an unconfirmed station still counts with 16, since it may have
            // missed both lists.
            lowering.before = std::max(lowering.before, before);
            lowering.atMs = now;
        }
        SlaveStationStatus& stored = m_slaves[record.stationId];
        stored.allocatedAmps = record.allocatedAmps;
        stored.pauseCharging = record.pauseCharging;
        // Written in each round even when the current is unchanged, because each list the station
        // receives starts its hold anew.
        m_sent[record.stationId] = SentAllocation{drawn(record), now};
        LOG_DEBUG("[GroupCurrentLimit] Allocation for {}: {}A (pause={})", record.stationId, record.allocatedAmps,
                  record.pauseCharging);
    }
    SlaveStationStatus const& mine = m_slaves[m_stationId];
    // The master renews its own allocation time like a slave that got a list. Without this,
    // checkMasterTimeout() would pause it although its rounds go on.
    m_lastAllocationReceivedMs = now;
    m_allocationFrom = m_stationId;
    applyAllocation(mine.allocatedAmps, mine.pauseCharging);
}

void GroupCurrentLimitManager::sendPowerAllocations(int64_t now) {
    GroupPowerAllocationMessage message;
    message.stationId = m_stationId;
    message.timestamp = static_cast<uint64_t>(now);
    message.energyGroupId = m_energyGroupId;
    message.totalAvailableAmps = getTotalAvailableCurrent();
    // Raised before use, so the list carries the number under which distributePower() noted the
    // lowerings.
    message.allocationSequence = ++m_allocationSequence;
    // The list names each station with a record, this one included. A slave that does not find
    // itself in it pauses, so paused stations are listed too.
    for (auto const& [id, record] : m_slaves) {
        StationPowerAllocation allocation;
        allocation.stationId = id;
        allocation.allocatedAmps = record.allocatedAmps;
        allocation.pauseCharging = record.pauseCharging;
        allocation.priority = record.priority;
        message.allocations.push_back(allocation);
    }
    // Both tables travel with each list, so a slave that missed one learns them from the next.
    message.partTable = m_tableInForce;
    message.proposedPartTable = m_tableProposed;
    sendToEnergyGroup(message.serialize());
    LOG_DEBUG("[GroupCurrentLimit] Sent allocation seq={} to {} stations", message.allocationSequence,
              message.allocations.size());
}

void GroupCurrentLimitManager::handleSlaveStatus(GroupSlaveStatusMessage const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    // Noted even when this station is not the master, since it may become one and must then know
    // who draws under the sharing.
    noteTakingPart(message.stationId);
    if (!m_election.isMaster()) return;
    auto it = m_slaves.find(message.stationId);
    // One negative current refuses the whole report before a record is made or changed. The time
    // last seen stays too, so a slave that sends nothing else expires.
    for (auto const& [key, amps] :
         {std::pair<char const*, float>{"min_required_amps", message.minRequiredAmps},
          {"requested_amps", message.requestedAmps},
          {"current_consumption_amps", message.currentConsumptionAmps}}) {
        if (amps < 0.0f) {
            LOG_WARN("[GroupCurrentLimit] Slave status from {} refused: \"{}\" {}A", message.stationId, key,
                     amps);
            return;
        }
    }
    if (it == m_slaves.end()) {
        SlaveStationStatus record;
        record.stationId = message.stationId;
        it = m_slaves.emplace(message.stationId, record).first;
        LOG_INFO("[GroupCurrentLimit] New slave registered: {} (priority: {})", message.stationId,
                 message.stationPriority);
    }
    SlaveStationStatus& record = it->second;
    record.priority = message.stationPriority;
    // Kept apart from the record, which goes when the slave expires: rankedParts() needs the
    // priority of a station that has fallen silent.
    if (message.stationId != m_stationId) m_priorities[message.stationId] = message.stationPriority;
    record.minRequiredAmps = message.minRequiredAmps;
    record.requestedAmps = message.requestedAmps;
    record.consumptionAmps = message.currentConsumptionAmps;
    record.activeConsumers = message.activeConsumers;
    record.isCharging = message.isCharging;
    // The local clock is used and not the message's timestamp, so a slave with a wrong clock does
    // not expire early or stay too long.
    record.lastSeenMs = m_clock();
    record.tableInForce = message.partTableInForce;
    record.tableHeard = message.partTableHeard;
    if (message.tableUnreadable != nullptr) {
        LOG_WARN("[GroupCurrentLimit] Slave status from {}: \"{}\" unreadable, its part tables count as unknown",
                 message.stationId, message.tableUnreadable);
    } else if (!message.partTableHeard || !message.partTableInForce) {
        // insert tells whether the id is new, so the warning comes once and again only after the
        // station has named its tables in between.
        if (m_withoutTable.insert(message.stationId).second) {
            LOG_WARN("[GroupCurrentLimit] Slave status from {} names no part table: the group's parts stay as they "
                     "are until it does",
                     message.stationId);
        }
    } else {
        m_withoutTable.erase(message.stationId);
    }
    record.appliedList = message.appliedAllocationSequence;
    if (message.sequenceUnreadable) {
        LOG_WARN("[GroupCurrentLimit] Slave status from {}: \"applied_allocation_sequence\" unreadable, it counts as "
                 "naming no applied list",
                 message.stationId);
    } else if (!message.appliedAllocationSequence) {
        if (m_withoutApplied.insert(message.stationId).second) {
            LOG_WARN("[GroupCurrentLimit] Slave status from {} names no applied allocation list: a list that lowers it "
                     "holds the raises back for {} ms",
                     message.stationId, holdMs());
        }
    } else {
        m_withoutApplied.erase(message.stationId);
    }
    // A table in force has been heard as well, so a lower heard number is lifted: 6 in force and 5
    // heard become 6 heard. Otherwise settleTable() would underrate what the slave holds.
    if (record.tableInForce && record.tableHeard && *record.tableHeard < *record.tableInForce) {
        record.tableHeard = record.tableInForce;
    }
    LOG_DEBUG("[GroupCurrentLimit] Slave {} status: requested={}A, consumption={}A, charging={}", message.stationId,
              message.requestedAmps, message.currentConsumptionAmps, message.isCharging);
}

// ---- slave ----

void GroupCurrentLimitManager::sendSlaveStatus(int64_t now) {
    GroupSlaveStatusMessage message;
    message.stationId = m_stationId;
    message.timestamp = static_cast<uint64_t>(now);
    message.energyGroupId = m_energyGroupId;
    message.stationPriority = m_priority;
    message.minRequiredAmps = SHARE_AMPS;
    unsigned int consumers = 0;
    getLocalStationStatus(message.currentConsumptionAmps, message.requestedAmps, consumers, message.isCharging);
    message.activeConsumers = consumers;
    // A slave without a table reports 0 and does not leave the field out, so the master can tell
    // "holds none" from "does not know tables".
    message.partTableInForce = m_tableInForce ? m_tableInForce->number : 0;
    message.partTableHeard = tableNumberHeard();
    // The master's next raise may depend on this number: loweringsApplied() waits until it reaches
    // the list that lowered this station.
    message.appliedAllocationSequence = m_appliedSequence;
    // To the master only: another master of a split group must not count this station.
    sendToMaster(message.serialize());
    LOG_DEBUG("[GroupCurrentLimit] Sent slave status: requested={}A, consumption={}A", message.requestedAmps,
              message.currentConsumptionAmps);
}

// Works in two stages. Priorities, part tables and who takes part are learned from a list of any
// master, whatever this station's own role, because they must be known when the group splits.
// Currents are taken only as a slave, and only from the elected master.
void GroupCurrentLimitManager::handlePowerAllocation(GroupPowerAllocationMessage const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    noteTakingPart(message.stationId);
    for (StationPowerAllocation const& allocation : message.allocations) {
        noteTakingPart(allocation.stationId);
        if (allocation.priority && allocation.stationId != m_stationId) {
            m_priorities[allocation.stationId] = *allocation.priority;
        }
    }
    if (message.stationId != m_stationId) {
        if (message.tableUnreadable != nullptr) {
            LOG_WARN("[GroupCurrentLimit] Allocation from {}: \"{}\" unreadable, the part tables held stay as they are",
                     message.stationId, message.tableUnreadable);
        } else if (!message.partTable && !message.proposedPartTable) {
            if (m_withoutTable.insert(message.stationId).second) {
                LOG_WARN("[GroupCurrentLimit] Allocation from {} carries no part table: the part tables held stay as "
                         "they are",
                         message.stationId);
            }
        }
        // The table in force comes before the proposal, so that foldTable() compares with the new
        // number and an overtaken proposal is not merged into the one that follows.
        if (message.partTable && tableFits(*message.partTable, message.stationId, "part_table")) {
            adoptTable(*message.partTable, message.stationId);
        }
        if (message.proposedPartTable &&
            tableFits(*message.proposedPartTable, message.stationId, "proposed_part_table")) {
            foldTable(*message.proposedPartTable);
        }
    }
    if (!m_election.isSlave()) return;
    if (message.stationId != m_election.masterStationId()) {
        LOG_WARN("[GroupCurrentLimit] Allocation from {}, not from the master {}, ignored", message.stationId,
                 m_election.masterStationId());
        return;
    }
    // A list with a current that does not fit, or whose currents together do not, counts as
    // lost: the last allocation stays until the master timeout.
    const float breaker = getTotalAvailableCurrent();
    double sum = 0.0;
    // All entries are checked before anything is stored, so a refused list leaves the timeout, the
    // applied number and the holds as they were. A paused entry must fit the breaker as well but
    // adds nothing to the sum.
    for (StationPowerAllocation const& allocation : message.allocations) {
        if (!fitsBreaker(allocation.allocatedAmps, breaker)) {
            LOG_WARN(
                "[GroupCurrentLimit] Allocation from {} refused: \"allocated_amps\" {}A for {} (breaker {}A)",
                message.stationId, allocation.allocatedAmps, allocation.stationId, breaker);
            return;
        }
        if (!allocation.pauseCharging) sum += allocation.allocatedAmps;
    }
    if (!sumWithinBreaker(message.stationId, sum, breaker)) return;
    const int64_t now = m_clock();
    // Renewed by a valid list even if it does not name this station: the master is alive, and the
    // missing entry is dealt with below.
    m_lastAllocationReceivedMs = now;
    m_allocationFrom = message.stationId;
    m_appliedSequence = message.allocationSequence;
    // Stations missing from the list were paused; a hold heard before stays until it ends.
    for (StationPowerAllocation const& allocation : message.allocations) {
        if (allocation.stationId != m_stationId) {
            // Kept in case this station becomes master: it then knows what the others may still
            // draw under the former one and holds that much back.
            m_heard[allocation.stationId] =
                SentAllocation{allocation.pauseCharging ? 0.0f : allocation.allocatedAmps, now};
        }
    }
    for (StationPowerAllocation const& allocation : message.allocations) {
        if (allocation.stationId == m_stationId) {
            LOG_DEBUG("[GroupCurrentLimit] Received allocation: {}A, pause={}", allocation.allocatedAmps,
                      allocation.pauseCharging);
            applyAllocation(allocation.allocatedAmps, allocation.pauseCharging);
            return;
        }
    }
    // An entry that is missing is read as a pause, since the master has not counted this station's
    // current in the sum.
    LOG_WARN("[GroupCurrentLimit] Not in allocation list, pausing charging");
    applyAllocation(0.0f, true);
}

// Takes limits given per connector and adds them up to one limit for the station: 10 and 6 A give
// 16 A. A sum of 0 pauses it.
void GroupCurrentLimitManager::handleCurrentAllocation(CurrentAllocationMessage const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    noteTakingPart(message.stationId);
    // Only the elected master shares the group's current.
    if (!m_election.isSlave() || message.stationId != m_election.masterStationId()) return;
    // As for a list: a limit that does not fit, or limits that together do not, refuse the whole
    // message.
    const float breaker = getTotalAvailableCurrent();
    double sum = 0.0;
    for (ConnectorCurrentAllocation const& allocation : message.allocations) {
        if (!fitsBreaker(allocation.allocatedCurrentAmps, breaker)) {
            LOG_WARN("[GroupCurrentLimit] Allocation from {} refused: \"allocated_current_amps\" {}A "
                     "(breaker {}A)",
                     message.stationId, allocation.allocatedCurrentAmps, breaker);
            return;
        }
        sum += allocation.allocatedCurrentAmps;
    }
    if (!sumWithinBreaker(message.stationId, sum, breaker)) return;
    m_lastAllocationReceivedMs = m_clock();
    m_allocationFrom = message.stationId;
    // The sum may exceed the breaker by the rounding tolerance, so it is cut back: 32.005 A on a
    // 32 A breaker becomes 32.
    const float total = static_cast<float>(std::min(sum, static_cast<double>(breaker)));
    LOG_DEBUG("[GroupCurrentLimit] Received allocation: {}A, pause={}", total, total <= 0.0f);
    applyAllocation(total, total <= 0.0f);
}

// Used by both allocation handlers. The warning is given once and becomes due again after a sum
// that fits, so a master that repeats the same list does not fill the log.
bool GroupCurrentLimitManager::sumWithinBreaker(zyl::String const& from, double sum, float breaker) {
    if (sumFitsBreaker(sum, breaker)) {
        m_overBreakerLogged = false;
        return true;
    }
    if (!m_overBreakerLogged) {
        LOG_WARN("[GroupCurrentLimit] Allocation from {} refused: its currents sum to {:.2f} A, over the {} A "
                 "breaker (counts as no allocation; not logged again until one is taken)",
                 from, sum, breaker);
        m_overBreakerLogged = true;
    }
    return false;
}

// Fires once, since it leaves the station paused. The limit is shorter than the time holdMs()
// makes a master wait, so a station that lost contact has paused before its current is given to
// others.
void GroupCurrentLimitManager::checkMasterTimeout(int64_t now) {
    const int64_t elapsed = now - m_lastAllocationReceivedMs;
    if (elapsed >= static_cast<int64_t>(m_masterTimeoutMs) && !m_paused) {
        LOG_WARN("[GroupCurrentLimit] Master timeout ({}ms) - pausing charging for safety", elapsed);
        applyAllocation(0.0f, true);
    }
}

void GroupCurrentLimitManager::handleConfigSync(GroupConfigSyncMessage const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (!m_election.isSlave()) return;
    LOG_INFO("[GroupCurrentLimit] Received config sync from master: strategy={}, mainCB={}A", message.chargingStrategy,
             message.mainCbCurrentMax);
}

void GroupCurrentLimitManager::handleElectionBroadcast(ElectionBroadcastMessage const& message) {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        // Unlike noteTakingPart() this overwrites, so a station that gives up the master role
        // loses the mark with its next broadcast. The lock ends before the election handles the
        // message.
        if (message.stationId != m_stationId) m_takesPart[message.stationId] = message.isMaster;
    }
    m_election.handleElectionBroadcast(message);
}

void GroupCurrentLimitManager::handleElectionConflict(ElectionConflictMessage const& message) {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        noteTakingPart(message.stationId);
        // Stations named in a conflict count as taking part even if nothing was heard from them
        // directly, so viewGroup() does not leave them out as quiet.
        for (zyl::String const& id : message.conflictingStationIds) noteTakingPart(id);
    }
    m_election.handleElectionConflict(message);
}

// The caller holds m_lock. The values are stored in any case, but the callback runs only on a
// change, so repeated lists with the same current do not disturb the receiver.
void GroupCurrentLimitManager::applyAllocation(float current, bool pause) {
    const bool changed = current != m_currentAllocation || pause != m_paused;
    m_currentAllocation = current;
    m_paused = pause;
    if (changed && m_onAllocation) m_onAllocation(current, pause);
}

void GroupCurrentLimitManager::sendToEnergyGroup(json const& message) {
    if (m_service != nullptr) m_service->broadcastToEnergyGroup(message);
}

void GroupCurrentLimitManager::sendToMaster(json const& message) {
    if (m_service == nullptr) return;
    const zyl::String master = m_election.masterStationId();
    // The master's address is looked up for each report, so a changed one is picked up. If the
    // master is not connected the report is dropped, and the next one follows after half an
    // interval.
    for (ConnectedStation const& station : m_service->getConnectedStationsVector()) {
        if (station.stationId == master) {
            m_service->sendMessageToStation(station.ipAddress, zyl::String(message.dump().c_str()));
            return;
        }
    }
    LOG_DEBUG("[GroupCurrentLimit] Master {} not connected, status not sent", master);
}

// ---- status ----

json GroupCurrentLimitManager::getStatus() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    // The state is read once, so the role flags and the details below agree even if the election
    // moves on in the meantime.
    const ElectionStateE state = m_election.state();
    json out = {{"enabled", m_enabled},
                {"running", running()},
                {"station_id", text(m_stationId)},
                {"priority", m_priority},
                {"energy_group_id", m_energyGroupId},
                {"is_master", state == ElectionStateE::MASTER},
                {"is_elected", state == ElectionStateE::MASTER || state == ElectionStateE::SLAVE},
                {"election_state", text(electionStateToString(state))}};
    if (state == ElectionStateE::MASTER) {
        out["total_available_amps"] = getTotalAvailableCurrent();
        out["allocation_sequence"] = m_allocationSequence;
        json slaves = json::array();
        for (auto const& [id, record] : m_slaves) {
            slaves.push_back({{"station_id", text(id)},
                              {"priority", record.priority},
                              {"requested_amps", record.requestedAmps},
                              {"allocated_amps", record.allocatedAmps},
                              {"consumption_amps", record.consumptionAmps},
                              {"is_charging", record.isCharging},
                              {"pause_charging", record.pauseCharging}});
        }
        out["slave_stations"] = std::move(slaves);
    } else if (state == ElectionStateE::SLAVE) {
        out["current_allocation"] = m_currentAllocation;
        out["pause_charging"] = m_paused;
        out["master_station_id"] = text(m_election.masterStationId());
    }
    return out;
}

json GroupCurrentLimitManager::getElectionStatus() const { return m_election.getStatus(); }

// The value dates from the last round this station ran as master and is not worked out anew here.
float GroupCurrentLimitManager::keptBack() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_keptBack;
}

// Returns a copy made under the lock, so the caller can go on using it while the worker or a
// received list replaces the table.
std::optional<PartTable> GroupCurrentLimitManager::partTableInForce() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_tableInForce;
}

std::optional<PartTable> GroupCurrentLimitManager::partTableProposed() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_tableProposed;
}

}  // namespace kesl::coordination
