#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kesl/coordination/message_type.h"
#include "kesl/coordination/sync_file_manager.h"
#include "kesl/coordination/sync_session_messages.h"
#include "zyl/string.h"

namespace kesl::coordination {

class StationCoordinationService;

// Result of one session with one peer.
struct StationSyncResult {
    zyl::String stationIp;  // the peer address
    bool success = false;
    zyl::String error;
    uint32_t itemsSynced = 0;
    uint32_t filesSynced = 0;
    uint64_t bytesSent = 0;
};

// Result of a session with every eligible peer of the topological group, one after another.
struct SyncBroadcastResult {
    bool success = false;  // at least one station succeeded
    uint32_t stationsSynced = 0;
    uint32_t stationsFailed = 0;
    zyl::String error;  // only when the broadcast could not start or was cancelled
    std::vector<StationSyncResult> stationResults;
};

struct SyncSessionStatus {
    bool active = false;
    bool isInitiator = false;
    zyl::String peerIp;
    float progress = 0.0f;
    zyl::String currentItem;
    uint32_t itemsCompleted = 0;
    uint32_t itemsTotal = 0;
    uint32_t filesCompleted = 0;
    uint32_t filesTotal = 0;
    uint64_t bytesTransferred = 0;
    uint64_t bytesTotal = 0;
};

// Moves config data items and media files from this station (initiator) to one peer of its
// topological group (target), over the coordination service. The initiator sends SYNC_INIT
// with a random challenge; the target, when the initiator is a pinned peer of the group,
// signs it with the station's key; the initiator checks that signature with the target's
// pinned key and then sends every item as a header and chunks, one chunk in flight until its
// acknowledgement; SYNC_COMPLETE and the target's SYNC_RESULT close the session. Later
// messages count only from the session's peer station on the session's connection.
//
// One initiator and one target session at a time. Lock order: this manager, then the file
// manager, then the coordination service. The provider and applier run without the lock.
class SyncSessionManager {
public:
    using ConfigDataProvider = std::function<zyl::String(SyncDataTypeE)>;
    using ConfigDataApplier = std::function<bool(SyncDataTypeE, zyl::String const&)>;
    // Milliseconds since the epoch, UTC, for the messages' timestamps.
    using Clock = std::function<int64_t()>;

    static constexpr uint32_t CHUNK_BYTES = static_cast<uint32_t>(SyncFileManager::CHUNK_BYTES);

    struct Limits {
        SyncFileManager::Limits files;
        // Bytes one target session takes in (config characters plus file bytes).
        uint64_t maxSessionBytes = 1ull << 30;
        // Characters of one config item.
        uint64_t maxConfigBytes = 16ull << 20;
        // A target session silent this long gives way to another initiator's SYNC_INIT.
        uint32_t targetIdleMs = 60000;
    };

    explicit SyncSessionManager(Clock clock = Clock());
    ~SyncSessionManager();
    SyncSessionManager(SyncSessionManager const&) = delete;
    SyncSessionManager& operator=(SyncSessionManager const&) = delete;

    void setTopologicalGroupId(uint64_t groupId);
    void setStationId(zyl::String const& stationId);
    void setCoordinationService(StationCoordinationService* service);
    void setMediaDirectory(zyl::String const& directory);
    void setLimits(Limits const& limits);
    void setConfigDataProvider(ConfigDataProvider provider);
    void setConfigDataApplier(ConfigDataApplier applier);
    SyncFileManager& fileManager() { return m_files; }

    // False without an applier or when it refuses.
    bool applyConfigData(SyncDataTypeE type, zyl::String const& data);
    SyncSessionStatus getStatus() const;

    // Initiator role: blocks until the target's result, a failure, or the time-out.
    StationSyncResult syncToStation(zyl::String const& peerAddress, uint16_t port,
                                    std::vector<SyncDataTypeE> const& dataTypes, bool includeFiles,
                                    uint32_t timeoutMs);
    // One session per pinned peer of the topological group, in station-id order.
    SyncBroadcastResult broadcastToGroup(std::vector<SyncDataTypeE> const& dataTypes, bool includeFiles,
                                         uint32_t timeoutMsPerStation);
    void cancelSession();

    // Received messages (after the coordination service's checks), with the connection's address.
    void handleSyncInit(SyncInitMessage const& message, zyl::String const& sender);
    void handleSyncAuthResponse(SyncAuthResponseMessage const& message, zyl::String const& sender);
    void handleSyncDataHeader(SyncDataHeaderMessage const& message, zyl::String const& sender);
    void handleSyncDataChunk(SyncDataChunkMessage const& message, zyl::String const& sender);
    void handleSyncDataAck(SyncDataAckMessage const& message, zyl::String const& sender);
    void handleSyncComplete(SyncCompleteMessage const& message, zyl::String const& sender);
    void handleSyncResult(SyncResultMessage const& message, zyl::String const& sender);

    // 32 bytes of RAND_bytes in base64 (44 characters); empty when the random source fails.
    static zyl::String generateChallenge();

private:
    struct InitiatorSession {
        bool active = false;
        uint64_t generation = 0;  // 0 for a reset session
        zyl::String peerAddress;
        zyl::String peerStationId;  // the table's station at the address, else the authenticated answerer
        std::vector<SyncDataTypeE> dataTypes;
        bool includeFiles = false;
        zyl::String challenge;
        bool authenticated = false;
        bool stepping = false;  // a step of sendNextData runs
        uint32_t dataTypeIndex = 0;
        std::string configData;            // the config item being sent
        std::vector<size_t> configPieces;  // end offsets of its chunks
        uint32_t fileIndex = 0;
        bool fileOpen = false;
        bool fileLastSent = false;
        uint32_t chunkIndex = 0;  // chunks of the current item sent
        bool awaitingAck = false;
        uint32_t inFlightChunk = 0;
        bool completeSent = false;
        uint32_t itemsSent = 0;
        uint32_t filesSent = 0;
        uint64_t bytesSent = 0;
        std::vector<SyncFileInfo> files;
        bool completed = false;
        bool success = false;
        zyl::String error;
    };

    struct TargetSession {
        bool active = false;
        uint64_t generation = 0;
        zyl::String peerAddress;
        zyl::String peerStationId;
        bool authenticated = false;
        std::chrono::steady_clock::time_point lastActivity;
        SyncDataHeaderMessage currentHeader;
        bool itemOpen = false;  // the current header was accepted and its last chunk not yet seen
        zyl::String itemError;  // why the current item is refused
        std::string dataBuffer;
        uint32_t chunksReceived = 0;
        uint32_t itemsApplied = 0;
        uint32_t filesApplied = 0;
        uint64_t bytesReceived = 0;
        uint64_t sessionBytes = 0;  // config characters and announced file bytes taken in
        std::vector<SyncDataTypeResult> dataTypeResults;
        std::vector<zyl::String> failedFiles;
    };

    void stamp(CoordinationMessageBase& message) const;                                        // lock held
    bool sendMessage(zyl::String const& peerAddress, CoordinationMessageBase const& message);  // lock held
    void sendNextData();
    void failInitiator(zyl::String const& error);  // lock held; the caller wakes the waiter
    bool fromTarget(CoordinationMessageBase const& message, zyl::String const& sender) const;     // lock held
    bool fromInitiator(CoordinationMessageBase const& message, zyl::String const& sender) const;  // lock held
    // Lock held: the target session is ready and the message is its initiator's (which keeps it alive).
    bool takesItemMessage(CoordinationMessageBase const& message, zyl::String const& sender,
                          char const* what);
    std::vector<uint8_t> pinnedKey(zyl::String const& stationId) const;                // lock held
    bool isGroupPeer(zyl::String const& stationId, zyl::String const& address) const;  // lock held
    void refuseInit(zyl::String const& sender, zyl::String const& error);              // lock held
    void refuseItem(zyl::String const& error);                                         // lock held
    void finishItem(std::unique_lock<std::mutex>& lock);  // releases the lock around the applier
    int64_t now() const;

    uint64_t m_topologicalGroupId = 0;
    zyl::String m_stationId;
    StationCoordinationService* m_service = nullptr;
    SyncFileManager m_files;
    ConfigDataProvider m_provider;
    ConfigDataApplier m_applier;
    Limits m_limits;
    Clock m_clock;
    mutable std::mutex m_mutex;
    InitiatorSession m_initiator;
    TargetSession m_target;
    uint64_t m_nextGeneration = 1;
    std::condition_variable m_wake;
    std::atomic<uint64_t> m_cancelCount{0};
};

}  // namespace kesl::coordination
