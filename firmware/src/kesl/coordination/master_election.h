#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "kesl/coordination/group_messages.h"
#include "zyl/function.h"
#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/string.h"

namespace kesl::coordination {

enum class ElectionStateE : uint8_t {
    DISABLED = 0,
    INITIALIZING = 1,
    BROADCASTING = 2,
    WAITING_FOR_CONSENSUS = 3,
    MASTER = 4,
    SLAVE = 5,
    FAILOVER = 6,
};

// "UNKNOWN" for a value without a name.
zyl::String electionStateToString(ElectionStateE state);

// One station as this station sees it in the election.
struct ElectionParticipant {
    zyl::String stationId;
    uint64_t selectionNumber = 0;
    uint32_t regenerationIndex = 0;
    bool isMaster = false;
    int64_t lastSeenMs = 0;  // UTC ms
};

// Decides the master of an energy group: every station draws a random number, announces it,
// and the lowest wins (ties to the lowest station id). Equal numbers are redrawn, a slave
// whose master falls silent starts a failover, two masters that hear each other start over.
// No thread of its own: the owner calls tick() every 500 ms and feeds it the received
// election messages; messages and the result leave through the callbacks, which are called
// with the machine's lock held and must not call back into it.
class MasterElectionStateMachine {
public:
    using Clock = std::function<int64_t()>;          // UTC ms
    using NumberSource = std::function<uint64_t()>;  // never 0

    static constexpr int64_t BROADCAST_INTERVAL_MS = 1000;
    static constexpr int64_t CONSENSUS_PHASE_MS = 5000;
    static constexpr int64_t DECISION_DELAY_MS = 1000;
    static constexpr int64_t MASTER_BROADCAST_INTERVAL_MS = 5000;
    static constexpr int64_t PARTICIPANT_TIMEOUT_MS = 30000;
    static constexpr int64_t MASTER_TIMEOUT_MS = 30000;

    // Defaults: the wall clock and a fresh mt19937_64 per draw, seeded from the random device.
    explicit MasterElectionStateMachine(Clock clock = Clock(), NumberSource numbers = NumberSource());
    ~MasterElectionStateMachine();
    MasterElectionStateMachine(MasterElectionStateMachine const&) = delete;
    MasterElectionStateMachine& operator=(MasterElectionStateMachine const&) = delete;

    void setStationId(zyl::String const& stationId);
    void setOnElectionComplete(zyl::Function<void(bool isMaster)> callback);
    void setOnBroadcast(zyl::Function<void(ElectionBroadcastMessage const&)> callback);
    void setOnConflict(zyl::Function<void(ElectionConflictMessage const&)> callback);

    void startElection();
    void tick();
    void handleElectionBroadcast(ElectionBroadcastMessage const& message);
    void handleElectionConflict(ElectionConflictMessage const& message);
    void disable();

    bool isMaster() const;
    bool isSlave() const;
    ElectionStateE state() const;
    zyl::String masterStationId() const;
    nlohmann::json getStatus() const;

private:
    // The lock is held by the caller of each of these.
    void transitionTo(ElectionStateE state, int64_t now);
    void broadcastElection(int64_t now);
    void redraw();
    zyl::String findLowestSelectionStation() const;
    bool hasConsensus() const;
    void checkAndHandleConflicts(int64_t now);
    void dropSilentParticipants(int64_t now);
    void notifyElectionComplete(bool isMaster);

    mutable zyl::Mutex m_lock;
    Clock m_clock;
    NumberSource m_numbers;
    ElectionStateE m_state = ElectionStateE::DISABLED;
    zyl::String m_stationId;
    uint64_t m_selectionNumber = 0;
    uint32_t m_regenerationIndex = 0;
    zyl::String m_masterStationId;
    std::map<zyl::String, ElectionParticipant, zyl::Less<zyl::String>> m_participants;
    int64_t m_stateEnteredMs = 0;
    int64_t m_lastBroadcastMs = 0;
    int64_t m_lastMasterSeenMs = 0;
    zyl::Function<void(bool)> m_onElectionComplete;
    zyl::Function<void(ElectionBroadcastMessage const&)> m_onBroadcast;
    zyl::Function<void(ElectionConflictMessage const&)> m_onConflict;
};

}  // namespace kesl::coordination
