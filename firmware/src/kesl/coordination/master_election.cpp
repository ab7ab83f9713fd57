/*
 * Elects one master among the stations of a group: each draws a random number and announces it,
 * and the lowest number wins. tick() drives the states by elapsed time, from INITIALIZING through
 * BROADCASTING and WAITING_FOR_CONSENSUS to MASTER or SLAVE, and through FAILOVER back to
 * BROADCASTING. The message handlers fill m_participants and can send a station back into a new
 * round. The regeneration index numbers the rounds, and the wait for a decision starts once all
 * known stations show the same one. The station id has to be set before startElection(), and
 * timeouts are noticed only while tick() is called.
 */
#include "kesl/coordination/master_election.h"

#include <limits>
#include <random>
#include <vector>

#include "kesl/coordination/message_fields.h"
#include "log/logging.h"
#include "zyl/time.h"

using json = nlohmann::json;

namespace kesl::coordination {

using fields::text;

namespace {

// The clock has to count milliseconds, since its differences are compared with the _MS constants;
// the same holds for a clock passed to the constructor.
int64_t wallClock() { return zyl::time::getUTCTimestamp().value(); }

uint64_t drawSelectionNumber() {
    std::random_device device;
    std::mt19937_64 engine(device());
    std::uniform_int_distribution<uint64_t> range(1, std::numeric_limits<uint64_t>::max());
    return range(engine);
}

}  // namespace

zyl::String electionStateToString(ElectionStateE state) {
    switch (state) {
        case ElectionStateE::DISABLED: return "DISABLED";
        case ElectionStateE::INITIALIZING: return "INITIALIZING";
        case ElectionStateE::BROADCASTING: return "BROADCASTING";
        case ElectionStateE::WAITING_FOR_CONSENSUS: return "WAITING_FOR_CONSENSUS";
        case ElectionStateE::MASTER: return "MASTER";
        case ElectionStateE::SLAVE: return "SLAVE";
        case ElectionStateE::FAILOVER: return "FAILOVER";
    }
    return "UNKNOWN";
}

MasterElectionStateMachine::MasterElectionStateMachine(Clock clock, NumberSource numbers)
    : m_clock(clock ? std::move(clock) : Clock(&wallClock)),
      m_numbers(numbers ? std::move(numbers) : NumberSource(&drawSelectionNumber)) {}

MasterElectionStateMachine::~MasterElectionStateMachine() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onElectionComplete.reset();
    m_onBroadcast.reset();
    m_onConflict.reset();
}

void MasterElectionStateMachine::setStationId(zyl::String const& stationId) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_stationId = stationId;
}

// The callback is called from tick() with m_lock held, after the state has changed. If it calls a
// public method of this object, that method takes the same lock again; this holds for the other
// two callbacks as well.
void MasterElectionStateMachine::setOnElectionComplete(zyl::Function<void(bool)> callback) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onElectionComplete = std::move(callback);
}

void MasterElectionStateMachine::setOnBroadcast(zyl::Function<void(ElectionBroadcastMessage const&)> callback) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onBroadcast = std::move(callback);
}

void MasterElectionStateMachine::setOnConflict(zyl::Function<void(ElectionConflictMessage const&)> callback) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onConflict = std::move(callback);
}

void MasterElectionStateMachine::startElection() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_stationId.empty()) {
        LOG_ERROR("[MasterElection] Cannot start election: station ID not set");
        return;
    }
    LOG_INFO("[MasterElection] Starting election for station: {}", m_stationId);
    const int64_t now = m_clock();
    m_participants.clear();
    m_regenerationIndex = 0;
    m_masterStationId.clear();
    m_selectionNumber = m_numbers();
    ElectionParticipant self;
    self.stationId = m_stationId;
    self.selectionNumber = m_selectionNumber;
    self.lastSeenMs = now;
    m_participants[m_stationId] = self;
    LOG_INFO("[MasterElection] Generated selection number: {} for station: {}", m_selectionNumber, m_stationId);
    // Comes last because transitionTo() looks up the own entry. INITIALIZING sends nothing: the
    // first announcement goes out on the next tick().
    transitionTo(ElectionStateE::INITIALIZING, now);
}

// Also used to re-enter BROADCASTING from itself, which restarts the CONSENSUS_PHASE_MS wait.
// m_state is set before the broadcast, as broadcastElection() takes isMaster from it: a new
// master's first message already claims the role. A slave announces itself once here and not again
// from tick().
void MasterElectionStateMachine::transitionTo(ElectionStateE state, int64_t now) {
    LOG_INFO("[MasterElection] State transition: {} -> {}", electionStateToString(m_state), electionStateToString(state));
    m_state = state;
    m_stateEnteredMs = now;
    auto const self = m_participants.find(m_stationId);
    if (self != m_participants.end()) self->second.isMaster = state == ElectionStateE::MASTER;
    if (state == ElectionStateE::BROADCASTING || state == ElectionStateE::MASTER || state == ElectionStateE::SLAVE) {
        broadcastElection(now);
    }
}

void MasterElectionStateMachine::broadcastElection(int64_t now) {
    ElectionBroadcastMessage message;
    message.stationId = m_stationId;
    message.timestamp = static_cast<uint64_t>(now);
    message.selectionNumber = m_selectionNumber;
    message.regenerationIndex = m_regenerationIndex;
    message.isMaster = m_state == ElectionStateE::MASTER;
    m_lastBroadcastMs = now;
    if (m_onBroadcast) m_onBroadcast(message);
    LOG_DEBUG("[MasterElection] Broadcast: selNum={}, regIdx={}, isMaster={}", m_selectionNumber, m_regenerationIndex,
              message.isMaster);
}

// The caller sets m_regenerationIndex first, because the own entry takes over both values here.
// The entry has to match the members: hasConsensus() and findLowestSelectionStation() read the
// entries, this station's included.
void MasterElectionStateMachine::redraw() {
    m_selectionNumber = m_numbers();
    auto const self = m_participants.find(m_stationId);
    if (self != m_participants.end()) {
        self->second.selectionNumber = m_selectionNumber;
        self->second.regenerationIndex = m_regenerationIndex;
    }
}

// Stations that left would otherwise hold their old index and number for ever: consensus
// would never come back and the decision could pick a station that is gone.
void MasterElectionStateMachine::dropSilentParticipants(int64_t now) {
    for (auto it = m_participants.begin(); it != m_participants.end();) {
        // The own entry gets its lastSeenMs only in startElection(), so without the exception this
        // station would drop itself. A peer silent for exactly PARTICIPANT_TIMEOUT_MS stays.
        if (it->first != m_stationId && now - it->second.lastSeenMs > PARTICIPANT_TIMEOUT_MS) {
            LOG_INFO("[MasterElection] Participant expired: {}", it->first);
            it = m_participants.erase(it);
        } else {
            ++it;
        }
    }
}

// Makes at most one transition per call, so INITIALIZING and FAILOVER last until a later call, and
// the waits are rounded up to the calling interval.
void MasterElectionStateMachine::tick() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    const int64_t now = m_clock();
    if (m_state == ElectionStateE::DISABLED) return;
    dropSilentParticipants(now);
    switch (m_state) {
        case ElectionStateE::DISABLED:
            break;
        case ElectionStateE::INITIALIZING:
            transitionTo(ElectionStateE::BROADCASTING, now);
            break;
        case ElectionStateE::BROADCASTING:
            if (now - m_lastBroadcastMs >= BROADCAST_INTERVAL_MS) broadcastElection(now);
            if (now - m_stateEnteredMs >= CONSENSUS_PHASE_MS) {
                // Without agreement the state stays and the test is repeated on each tick, until
                // the peers show the same index or their entries expire.
                if (hasConsensus()) {
                    transitionTo(ElectionStateE::WAITING_FOR_CONSENSUS, now);
                } else {
                    LOG_DEBUG("[MasterElection] Waiting for consensus, continuing to broadcast");
                }
            }
            break;
        case ElectionStateE::WAITING_FOR_CONSENSUS:
            if (now - m_stateEnteredMs >= DECISION_DELAY_MS) {
                const zyl::String winner = findLowestSelectionStation();
                if (winner == m_stationId) {
                    LOG_INFO("[MasterElection] This station elected as MASTER");
                    m_masterStationId = m_stationId;
                    transitionTo(ElectionStateE::MASTER, now);
                    notifyElectionComplete(true);
                } else {
                    LOG_INFO("[MasterElection] This station elected as SLAVE, master is: {}", winner);
                    m_masterStationId = winner;
                    // Starts the master's timeout at the decision; an old time from an earlier
                    // round could otherwise trigger a failover on the next tick().
                    m_lastMasterSeenMs = now;
                    transitionTo(ElectionStateE::SLAVE, now);
                    notifyElectionComplete(false);
                }
            }
            break;
        case ElectionStateE::MASTER:
            // These repeats keep the slaves from failing over: each one received renews
            // m_lastMasterSeenMs there.
            if (now - m_lastBroadcastMs >= MASTER_BROADCAST_INTERVAL_MS) broadcastElection(now);
            break;
        case ElectionStateE::SLAVE:
            if (now - m_lastMasterSeenMs >= MASTER_TIMEOUT_MS) {
                LOG_WARN("[MasterElection] Master timeout! Initiating failover election.");
                transitionTo(ElectionStateE::FAILOVER, now);
            }
            break;
        case ElectionStateE::FAILOVER:
            LOG_INFO("[MasterElection] Failover: restarting election");
            // The silent master's entry would win the next decision again.
            if (!m_masterStationId.empty() && m_masterStationId != m_stationId) m_participants.erase(m_masterStationId);
            // Raised before redraw() so that the own entry gets the new index. A master or a
            // broadcasting station that is still at a lower index follows when it hears the higher
            // one.
            ++m_regenerationIndex;
            redraw();
            m_masterStationId.clear();
            transitionTo(ElectionStateE::BROADCASTING, now);
            break;
    }
}

// Compares only indexes, not numbers. A station that knows no peer agrees with itself and so can
// become master alone. With this station at index 2 and peers at 2 and 1, the answer is false
// until the last one reaches 2 or is dropped.
bool MasterElectionStateMachine::hasConsensus() const {
    if (m_participants.size() < 2) return true;
    for (auto const& [id, participant] : m_participants) {
        if (participant.regenerationIndex != m_regenerationIndex) return false;
    }
    return true;
}

// Each station works this out from its own entries: with A at 40, B at 17 and C at 90 the result
// is B on all three if they have heard one another. On equal numbers the first in map order wins,
// as the comparison is strict.
zyl::String MasterElectionStateMachine::findLowestSelectionStation() const {
    zyl::String winner;
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    for (auto const& [id, participant] : m_participants) {
        if (participant.selectionNumber < lowest) {
            lowest = participant.selectionNumber;
            winner = id;
        }
    }
    return winner;
}

void MasterElectionStateMachine::notifyElectionComplete(bool isMaster) {
    if (m_onElectionComplete) m_onElectionComplete(isMaster);
}

void MasterElectionStateMachine::handleElectionBroadcast(ElectionBroadcastMessage const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_state == ElectionStateE::DISABLED || message.stationId == m_stationId) return;
    LOG_DEBUG("[MasterElection] Received broadcast from {}: selNum={}, regIdx={}, isMaster={}", message.stationId,
              message.selectionNumber, message.regenerationIndex, message.isMaster);
    const int64_t now = m_clock();
    auto it = m_participants.find(message.stationId);
    if (it == m_participants.end()) {
        ElectionParticipant participant;
        participant.stationId = message.stationId;
        it = m_participants.emplace(message.stationId, participant).first;
        LOG_INFO("[MasterElection] New participant discovered: {}", message.stationId);
    }
    it->second.selectionNumber = message.selectionNumber;
    it->second.regenerationIndex = message.regenerationIndex;
    it->second.isMaster = message.isMaster;
    it->second.lastSeenMs = now;

    if (m_state == ElectionStateE::SLAVE) {
        // A slave reacts to master claims alone, and follows whichever master it heard last, even
        // if that is not the one it elected.
        if (!message.isMaster) return;
        m_masterStationId = message.stationId;
        m_lastMasterSeenMs = now;
    }
    if (m_state == ElectionStateE::MASTER) {
        if (message.isMaster) {
            LOG_WARN("[MasterElection] Multiple masters detected! Restarting election.");
            // This station steps down at once. With its index at 1 and the other master's at 5,
            // the index becomes 2 here and a broadcast goes out; the adoption further down then
            // lifts it to 5, as the state is BROADCASTING by that time.
            ++m_regenerationIndex;
        } else if (message.regenerationIndex > m_regenerationIndex) {
            // The other master of a pair restarted (or the slaves failed over): without this
            // station in the new round, that round would wait for its index for ever.
            LOG_WARN("[MasterElection] Station {} started election round {}, joining it", message.stationId,
                     message.regenerationIndex);
            m_regenerationIndex = message.regenerationIndex;
        } else {
            return;
        }
        redraw();
        transitionTo(ElectionStateE::BROADCASTING, now);
    }
    if (m_state == ElectionStateE::BROADCASTING || m_state == ElectionStateE::WAITING_FOR_CONSENSUS) {
        // A later round than this station's (a station that joins an elected group) is adopted,
        // as from a conflict notice, so that the indexes can agree.
        if (message.regenerationIndex > m_regenerationIndex) {
            m_regenerationIndex = message.regenerationIndex;
            auto const self = m_participants.find(m_stationId);
            // The own entry has to follow, or hasConsensus() would fail on this station itself.
            // The number is kept, as only the round changes.
            if (self != m_participants.end()) self->second.regenerationIndex = m_regenerationIndex;
        }
        checkAndHandleConflicts(now);
    }
}

// Groups the stations by number in a separate map, so redraw() may change the entries during the
// loop. This station has one number and so is in at most one group; conflicts among others are
// left to them.
void MasterElectionStateMachine::checkAndHandleConflicts(int64_t now) {
    std::map<uint64_t, std::vector<zyl::String>> byNumber;
    for (auto const& [id, participant] : m_participants) byNumber[participant.selectionNumber].push_back(id);
    for (auto const& [number, ids] : byNumber) {
        if (ids.size() < 2) continue;
        LOG_WARN("[MasterElection] Conflict detected: {} stations have selection number {}", ids.size(), number);
        bool involved = false;
        for (zyl::String const& id : ids) involved = involved || id == m_stationId;
        if (!involved) continue;
        ElectionConflictMessage conflict;
        conflict.stationId = m_stationId;
        conflict.timestamp = static_cast<uint64_t>(now);
        conflict.conflictingStationIds = ids;
        conflict.conflictingNumber = number;
        // Filled in and sent before the own step: at index 2 the notice says 3, and then this
        // station moves to 3 too.
        conflict.newRegenerationIndex = m_regenerationIndex + 1;
        if (m_onConflict) m_onConflict(conflict);
        ++m_regenerationIndex;
        redraw();
        LOG_INFO("[MasterElection] Regenerated after conflict: new selNum={}, regIdx={}", m_selectionNumber,
                 m_regenerationIndex);
    }
}

void MasterElectionStateMachine::handleElectionConflict(ElectionConflictMessage const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_state == ElectionStateE::DISABLED) return;
    LOG_INFO("[MasterElection] Received conflict notification: {} stations involved, new regIdx={}",
             message.conflictingStationIds.size(), message.newRegenerationIndex);
    bool named = false;
    for (zyl::String const& id : message.conflictingStationIds) named = named || id == m_stationId;
    // A named station redraws and goes back to BROADCASTING from any enabled state, MASTER and
    // SLAVE too, taking the notice's index as it is. One that is not named keeps its number and
    // state, and its index can only rise.
    if (named) {
        LOG_INFO("[MasterElection] We are in conflict, regenerating selection number");
        m_regenerationIndex = message.newRegenerationIndex;
        redraw();
        transitionTo(ElectionStateE::BROADCASTING, m_clock());
    } else if (message.newRegenerationIndex > m_regenerationIndex) {
        m_regenerationIndex = message.newRegenerationIndex;
        auto const self = m_participants.find(m_stationId);
        if (self != m_participants.end()) self->second.regenerationIndex = m_regenerationIndex;
    }
}

// Sends nothing, so peers notice only through their timeouts. The station id and the callbacks are
// kept, so startElection() alone begins again.
void MasterElectionStateMachine::disable() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    LOG_INFO("[MasterElection] Disabling election state machine");
    m_state = ElectionStateE::DISABLED;
    m_selectionNumber = 0;
    m_regenerationIndex = 0;
    m_masterStationId.clear();
    m_participants.clear();
}

bool MasterElectionStateMachine::isMaster() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_state == ElectionStateE::MASTER;
}

bool MasterElectionStateMachine::isSlave() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_state == ElectionStateE::SLAVE;
}

ElectionStateE MasterElectionStateMachine::state() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_state;
}

zyl::String MasterElectionStateMachine::masterStationId() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_masterStationId;
}

// One lock covers the whole object, so state, index and entries belong to the same moment. Once an
// election has started, this station is listed among the participants too.
json MasterElectionStateMachine::getStatus() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    json participants = json::array();
    for (auto const& [id, participant] : m_participants) {
        participants.push_back({{"station_id", text(id)},
                                {"selection_number", participant.selectionNumber},
                                {"regeneration_index", participant.regenerationIndex},
                                {"is_master", participant.isMaster}});
    }
    return {{"state", text(electionStateToString(m_state))},
            {"station_id", text(m_stationId)},
            {"selection_number", m_selectionNumber},
            {"regeneration_index", m_regenerationIndex},
            {"master_station_id", text(m_masterStationId)},
            {"is_master", m_state == ElectionStateE::MASTER},
            {"is_elected", m_state == ElectionStateE::MASTER || m_state == ElectionStateE::SLAVE},
            {"participants", std::move(participants)}};
}

}  // namespace kesl::coordination
