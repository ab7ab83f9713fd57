/*
 * Runs both ends of a station-to-station sync: the initiator pushes config data and media files,
 * the target checks, stores and applies them. syncToStation sends SYNC_INIT and blocks on m_wake
 * while the message handlers move the session on: a verified answer starts sendNextData, an
 * accepted ack releases the next step, and SYNC_RESULT ends the wait. The target goes from
 * handleSyncInit through the header and chunk handlers to finishItem and handleSyncComplete.
 * m_mutex guards both sessions and is given up while config callbacks run. Generation numbers let
 * code that released the lock notice that its session was replaced.
 */
#include "kesl/coordination/sync_session_manager.h"

#include <nlohmann/json.hpp>

#include "kesl/coordination/pq_authenticator.h"
#include "kesl/coordination/station_coordination_service.h"
#include "log/logging.h"
#include "zyl/time.h"

using json = nlohmann::json;

namespace kesl::coordination {

namespace {

// Both directions pass the length along, so text containing a zero byte is not cut short.
std::string text(zyl::String const& value) { return std::string(value.c_str(), value.length()); }
zyl::String text(std::string const& value) { return zyl::String(value.data(), value.size()); }

int64_t wallClock() { return zyl::time::getUTCTimestamp().value(); }

// Base64 text of a 65536-byte file chunk: config chunks stay within the same size once
// escaped as a JSON string, so every chunk fits the coordination message cap.
constexpr size_t MAX_ESCAPED_CHUNK = (SyncFileManager::CHUNK_BYTES + 2) / 3 * 4;

// Ends of the chunks of a config item: at most CHUNK_BYTES characters each, never inside a
// UTF-8 sequence, and no longer than MAX_ESCAPED_CHUNK once written as a JSON string.
std::vector<size_t> splitConfig(std::string const& data) {
    // With 65536-byte chunks MAX_ESCAPED_CHUNK is (65536 + 2) / 3 * 4 = 87384. A run of 65536
    // quote characters would be written as 131074 characters, two for each quote plus the
    // enclosing pair, so the length is halved to 32768, which gives 65538 and fits. Empty data
    // yields no ends.
    std::vector<size_t> ends;
    size_t offset = 0;
    while (offset < data.size()) {
        size_t length = std::min<size_t>(SyncFileManager::CHUNK_BYTES, data.size() - offset);
        for (;;) {
            // A three-byte character that starts at 65535 would be cut by an end at 65536, so end
            // steps back to 65535 and the character opens the next chunk. Half a character would
            // be invalid UTF-8, and the dump in sendMessage would throw on it.
            size_t end = offset + length;
            // Back off to the start of a UTF-8 sequence.
            while (end < data.size() && end > offset + 1 &&
                   (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) {
                --end;
            }
            const std::string piece = data.substr(offset, end - offset);
            // A length of one is accepted whatever it measures, so the halving is bound to stop.
            if (length == 1 || json(piece).dump(-1, ' ', false, json::error_handler_t::replace).size() <=
                                   MAX_ESCAPED_CHUNK) {
                length = end - offset;
                break;
            }
            length = std::max<size_t>(1, length / 2);
        }
        offset += length;
        ends.push_back(offset);
    }
    return ends;
}

}  // namespace

// An empty clock falls back to the wall clock, so now() has something to call.
SyncSessionManager::SyncSessionManager(Clock clock) : m_clock(clock ? std::move(clock) : Clock(&wallClock)) {}

// Cancelling closes a file being read and drops one being written before the members go away.
SyncSessionManager::~SyncSessionManager() { cancelSession(); }

// This clock only stamps messages and config versions. Timeouts use steady_clock, so a jump of the
// wall clock does not shorten or stretch them.
int64_t SyncSessionManager::now() const { return m_clock(); }

void SyncSessionManager::setTopologicalGroupId(uint64_t groupId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_topologicalGroupId = groupId;
}

void SyncSessionManager::setStationId(zyl::String const& stationId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stationId = stationId;
}

// The pointer is not owned. While it is null, sendMessage fails and broadcastToGroup gives up at
// once.
void SyncSessionManager::setCoordinationService(StationCoordinationService* service) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_service = service;
}

void SyncSessionManager::setMediaDirectory(zyl::String const& directory) {
    m_files.setMediaDirectory(directory);
}

// The session's own copy of the limits is guarded by m_mutex; the file part goes to m_files after
// the lock is released.
void SyncSessionManager::setLimits(Limits const& limits) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_limits = limits;
    }
    m_files.setLimits(limits.files);
}

void SyncSessionManager::setConfigDataProvider(ConfigDataProvider provider) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_provider = std::move(provider);
}

void SyncSessionManager::setConfigDataApplier(ConfigDataApplier applier) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_applier = std::move(applier);
}

// Copies the callback under the lock and runs it outside, so a slow applier does not hold up the
// handlers and one that calls back into the manager does not deadlock. Without an applier the
// answer is false.
bool SyncSessionManager::applyConfigData(SyncDataTypeE type, zyl::String const& data) {
    ConfigDataApplier applier;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        applier = m_applier;
    }
    return applier && applier(type, data);
}

zyl::String SyncSessionManager::generateChallenge() { return PQAuthenticator::generateChallenge(); }

// Callers hold m_mutex, since the setters can change the id and group read here. The receiving
// side depends on these fields: handleSyncInit and handleSyncAuthResponse compare the group,
// fromTarget and fromInitiator the station id.
void SyncSessionManager::stamp(CoordinationMessageBase& message) const {
    message.stationId = m_stationId;
    message.timestamp = static_cast<uint64_t>(now());
    message.topologicalGroupId = m_topologicalGroupId;
}

// Callers hold m_mutex, which is not recursive, so the service must not deliver an answer into
// this manager on the same thread from inside the send.
bool SyncSessionManager::sendMessage(zyl::String const& peerAddress, CoordinationMessageBase const& message) {
    if (m_service == nullptr) {
        LOG_ERROR("SyncSessionManager: Coordination service not set");
        return false;
    }
    std::string dumped;
    try {
        // dump throws on text that is not valid UTF-8. Such a message counts as not sent, and the
        // exception does not reach the session code.
        dumped = message.serialize().dump();
    } catch (json::exception const& e) {
        LOG_ERROR("SyncSessionManager: Message to {} cannot be written: {}", peerAddress, e.what());
        return false;
    }
    return m_service->sendMessageToStation(peerAddress, text(dumped));
}

// Looks the station up in the service's trusted list and decodes its public key. Callers take an
// empty result as "not pinned", whether the service is unset, the id is empty or the station is
// not listed.
std::vector<uint8_t> SyncSessionManager::pinnedKey(zyl::String const& stationId) const {
    if (m_service == nullptr || stationId.empty()) return {};
    const json peers = m_service->trustedPeersJson();
    for (json const& peer : peers) {
        if (peer.value("station_id", std::string()) == text(stationId)) {
            return PQAuthenticator::base64Decode(text(peer.value("public_key", std::string())));
        }
    }
    return {};
}

// The id must be neither empty nor this station's own, a key must be pinned for it, and the table
// must list it at the address the message came from and in this station's group. The first table
// entry with that id decides.
bool SyncSessionManager::isGroupPeer(zyl::String const& stationId, zyl::String const& address) const {
    if (m_service == nullptr || stationId.empty() || stationId == m_stationId ||
        pinnedKey(stationId).empty()) {
        return false;
    }
    for (ConnectedStation const& station : m_service->getConnectedStationsVector()) {
        if (station.stationId == stationId) {
            return station.ipAddress == address && station.topologicalGroupId == m_topologicalGroupId;
        }
    }
    return false;
}

// If the table had no station at the target's address, peerStationId is empty and the address
// alone decides at first. handleSyncAuthResponse fills in the id once the signature is verified,
// and from then on both must match.
bool SyncSessionManager::fromTarget(CoordinationMessageBase const& message, zyl::String const& sender) const {
    return sender == m_initiator.peerAddress &&
           (m_initiator.peerStationId.empty() || message.stationId == m_initiator.peerStationId);
}

// The accepted SYNC_INIT already gave the peer's id, so address and id must both match from the
// first item message on.
bool SyncSessionManager::fromInitiator(CoordinationMessageBase const& message,
                                       zyl::String const& sender) const {
    return sender == m_target.peerAddress && message.stationId == m_target.peerStationId;
}

// ---- initiator ----

StationSyncResult SyncSessionManager::syncToStation(zyl::String const& peerAddress, uint16_t /*port*/,
                                                    std::vector<SyncDataTypeE> const& dataTypes,
                                                    bool includeFiles, uint32_t timeoutMs) {
    // Blocks until the session completes, is cancelled or runs out of time. The wait gives up
    // m_mutex so that handlers on other threads can advance the session; called on the thread that
    // delivers messages, it would hold up the very answers it waits for.
    StationSyncResult result;
    result.stationIp = peerAddress;
    std::unique_lock<std::mutex> lock(m_mutex);
    // There is room for one outgoing session, and a second call is turned away at once rather than
    // queued. An incoming session is not looked at here, since m_target is separate state.
    if (m_initiator.active) {
        result.error = "Another sync session is already active";
        return result;
    }
    m_initiator = InitiatorSession();
    InitiatorSession& session = m_initiator;
    session.active = true;
    // The number identifies this run: code that let go of the lock compares it afterwards to learn
    // whether m_initiator still holds the same session.
    session.generation = m_nextGeneration++;
    session.peerAddress = peerAddress;
    // "all" stands for every type, each sent as its own item.
    for (SyncDataTypeE type : dataTypes) {
        // Duplicates are kept: a request for TIMERS and ALL becomes six entries, with TIMERS sent
        // twice.
        if (type != SyncDataTypeE::ALL) {
            session.dataTypes.push_back(type);
            continue;
        }
        for (SyncDataTypeE each :
             {SyncDataTypeE::RFID_CARDS, SyncDataTypeE::LED_COLORS, SyncDataTypeE::TIMERS,
              SyncDataTypeE::DEVICE_CONFIG, SyncDataTypeE::DISPLAY_CONTENT}) {
            session.dataTypes.push_back(each);
        }
    }
    session.includeFiles = includeFiles;
    // The station the table knows at that address is the only one that may answer.
    if (m_service != nullptr) {
        for (ConnectedStation const& station : m_service->getConnectedStationsVector()) {
            if (station.ipAddress == peerAddress) session.peerStationId = station.stationId;
        }
    }
    uint64_t totalBytes = 0;
    if (includeFiles) {
        for (SyncFileInfo& file : m_files.getFilesForSync()) {
            // A file that cannot be read has no checksum, and the target takes none without one.
            if (file.checksum.empty()) {
                LOG_WARN("SyncSessionManager: Skipping unreadable file {}", file.path);
                continue;
            }
            // The sum goes into SYNC_INIT, where the target compares it with its session limit
            // before any data moves. Config data is not in it, because it is collected only when
            // its turn comes.
            totalBytes += file.size;
            session.files.push_back(std::move(file));
        }
        LOG_DEBUG("SyncSessionManager: {} files to sync", session.files.size());
    }
    session.challenge = generateChallenge();
    const uint64_t generation = session.generation;
    if (session.challenge.empty()) {
        // Early exits have to reset the session too; with active left set, later calls would be
        // told that a session is already running.
        m_initiator = InitiatorSession();
        result.error = "Failed to generate challenge";
        return result;
    }

    SyncInitMessage init;
    stamp(init);
    init.authChallenge = session.challenge;
    init.dataTypes = session.dataTypes;
    init.includesFiles = includeFiles;
    init.estimatedItems = static_cast<uint32_t>(session.dataTypes.size());
    init.estimatedFiles = static_cast<uint32_t>(session.files.size());
    init.estimatedTotalBytes = totalBytes;
    // The lock is held from here into the wait, so even an answer that arrives at once is handled
    // only after wait_until has released the mutex.
    if (!sendMessage(peerAddress, init)) {
        m_initiator = InitiatorSession();
        result.error = "Failed to send sync init message";
        return result;
    }

    // The deadline covers the whole session, not the gap between two messages: with a timeout of
    // 30000 ms, a transfer still running after 30 seconds fails even if acks keep coming.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const bool ended = m_wake.wait_until(
        lock, deadline, [&] { return m_initiator.generation != generation || m_initiator.completed; });
    // cancelSession has replaced the session, so its fields no longer belong to this call and
    // there is nothing left to clean up. This is tested before the timeout, because a cancel also
    // ends the wait.
    if (m_initiator.generation != generation) {
        result.error = "Sync cancelled";
        return result;
    }
    if (!ended) {
        // The counters are left alone, so a timed-out result still tells how many items, files and
        // bytes were handed over for sending.
        m_initiator.success = false;
        m_initiator.error = "Sync timed out";
    }
    result.success = m_initiator.success;
    result.error = m_initiator.error;
    result.itemsSynced = m_initiator.itemsSent;
    result.filesSynced = m_initiator.filesSent;
    result.bytesSent = m_initiator.bytesSent;
    // A session that ends partway can leave its file open, and the next session reads through the
    // same m_files.
    if (m_initiator.fileOpen) m_files.closeReadFile();
    m_initiator = InitiatorSession();
    return result;
}

// Only marks the session as ended. Callers hold m_mutex and notify m_wake afterwards;
// syncToStation then copies the outcome and clears the session.
void SyncSessionManager::failInitiator(zyl::String const& error) {
    m_initiator.completed = true;
    m_initiator.success = false;
    m_initiator.error = error;
}

// The inner block ends before sendNextData, which locks m_mutex itself. After a failed answer that
// call returns at once, because the session is not authenticated.
void SyncSessionManager::handleSyncAuthResponse(SyncAuthResponseMessage const& message,
                                                zyl::String const& sender) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        InitiatorSession& session = m_initiator;
        if (!session.active) {
            LOG_WARN("SyncSessionManager: Received SYNC_AUTH_RESPONSE but no initiator session active");
            return;
        }
        // Repeated answers are dropped, so a second one can neither restart the transfer nor turn
        // an authenticated session into a failed one.
        if (!fromTarget(message, sender) || session.authenticated || session.completed) return;
        LOG_DEBUG("SyncSessionManager: Received SYNC_AUTH_RESPONSE, ready={}", message.ready);
        if (message.ready) {
            // The answer must be signed with the key this station pinned for the answering peer.
            const std::vector<uint8_t> key = pinnedKey(message.stationId);
            // A station without a pinned key is rejected before the signature is looked at. The
            // challenge was generated for this session, so a signature over an earlier one does
            // not verify.
            if (message.topologicalGroupId == m_topologicalGroupId && !key.empty() &&
                PQAuthenticator::verifyResponse(session.challenge, message.signedChallenge, key)) {
                session.authenticated = true;
                session.peerStationId = message.stationId;
                LOG_DEBUG("SyncSessionManager: Authentication successful, starting data transfer");
            } else {
                failInitiator("Authentication failed - signature verification failed");
            }
        } else {
            failInitiator(message.error.empty() ? zyl::String("Target not ready") : message.error);
        }
    }
    m_wake.notify_all();
    sendNextData();
}

// Takes one step per call: the next chunk, a header with its first chunk, or SYNC_COMPLETE. It
// looks first for chunks left of the current config item, then for the next config type with data,
// then for files, and finishes when none is left. At most one chunk is unacknowledged at a time;
// its ack brings the next call.
void SyncSessionManager::sendNextData() {
    std::unique_lock<std::mutex> lock(m_mutex);
    InitiatorSession& s = m_initiator;
    // stepping covers the time in which the lock is given up for the provider. awaitingAck is
    // still false then, and without the flag a second call would start the same item again.
    if (!s.active || !s.authenticated || s.awaitingAck || s.stepping || s.completed || s.completeSent) return;
    const uint64_t generation = s.generation;
    s.stepping = true;
    auto sendChunk = [&](zyl::String const& data, bool last, uint64_t rawBytes) {
        SyncDataChunkMessage chunk;
        stamp(chunk);
        chunk.chunkIndex = s.chunkIndex;
        chunk.data = data;
        chunk.isLastChunk = last;
        // inFlightChunk keeps the index that was sent, because chunkIndex moves on and may be back
        // at 0 before the ack arrives. If no ack comes, awaitingAck stays set and the deadline in
        // syncToStation ends the session.
        s.awaitingAck = true;
        s.inFlightChunk = s.chunkIndex;
        ++s.chunkIndex;
        s.bytesSent += rawBytes;
        s.stepping = false;
        sendMessage(s.peerAddress, chunk);
    };

    // A config item under way: its next chunk.
    if (!s.configPieces.empty() && s.chunkIndex < s.configPieces.size()) {
        // configPieces holds end offsets: with ends 65536 and 70000, chunk 1 runs from 65536 to
        // 70000, has 4464 characters and is the last one.
        const size_t begin = s.chunkIndex == 0 ? 0 : s.configPieces[s.chunkIndex - 1];
        const size_t end = s.configPieces[s.chunkIndex];
        const bool last = s.chunkIndex + 1 == s.configPieces.size();
        const std::string piece = s.configData.substr(begin, end - begin);
        if (last) {
            // piece is a copy, so the item can be dropped before the send. The empty configPieces
            // is what lets the next call move on to the next type.
            s.configData.clear();
            s.configPieces.clear();
        }
        sendChunk(text(piece), last, piece.size());
        // sendChunk has just used and raised the index, so the reset for the next item has to come
        // after it.
        if (last) s.chunkIndex = 0;
        return;
    }

    // Config data types.
    while (s.dataTypeIndex < s.dataTypes.size()) {
        const SyncDataTypeE type = s.dataTypes[s.dataTypeIndex];
        zyl::String data;
        if (m_provider) {
            // The provider is copied and runs without the lock, so collecting the data does not
            // block handlers, status queries or a cancel.
            ConfigDataProvider provider = m_provider;
            lock.unlock();
            data = provider(type);
            lock.lock();
            // If the session ended meanwhile, s refers to a fresh or different session, and
            // nothing of this step may be written into it.
            if (m_initiator.generation != generation || !m_initiator.active) return;
        }
        ++s.dataTypeIndex;
        // A type without data, or a manager without a provider, sends no header and is not counted
        // in itemsSent.
        if (data.empty()) continue;
        s.configData = text(data);
        s.configPieces = splitConfig(s.configData);
        SyncDataHeaderMessage header;
        stamp(header);
        header.kind = SyncDataHeaderMessage::KIND_CONFIG;
        header.dataType = type;
        header.totalSize = s.configData.size();
        header.totalChunks = static_cast<uint32_t>(s.configPieces.size());
        header.syncVersion = static_cast<uint64_t>(now());
        ++s.itemsSent;
        s.chunkIndex = 0;
        sendMessage(s.peerAddress, header);
        // The header and the first chunk leave in the same step, because the target acknowledges
        // chunks but not headers; nothing would trigger a separate step after the header.
        const size_t end = s.configPieces[0];
        const bool last = s.configPieces.size() == 1;
        const std::string piece = s.configData.substr(0, end);
        if (last) {
            s.configData.clear();
            s.configPieces.clear();
        }
        sendChunk(text(piece), last, piece.size());
        if (last) s.chunkIndex = 0;
        return;
    }

    // Media files.
    while (s.includeFiles && s.fileIndex < s.files.size()) {
        SyncFileInfo const& file = s.files[s.fileIndex];
        // The last chunk went out in an earlier call, and reaching this point means that it was
        // acknowledged. Only now is the file closed and counted.
        if (s.fileLastSent) {
            m_files.closeReadFile();
            s.fileOpen = false;
            s.fileLastSent = false;
            s.chunkIndex = 0;
            ++s.fileIndex;
            ++s.filesSent;
            continue;
        }
        if (!s.fileOpen) {
            // A file that can no longer be opened is passed over: filesSent leaves it out and the
            // session goes on with the next.
            if (!m_files.openFileForReading(file.path)) {
                LOG_ERROR("SyncSessionManager: Failed to open file: {}", file.path);
                ++s.fileIndex;
                continue;
            }
            SyncDataHeaderMessage header;
            stamp(header);
            header.kind = SyncDataHeaderMessage::KIND_FILE;
            header.dataType = SyncDataTypeE::NONE;
            header.filename = file.fileName;
            header.mimeType = file.mimeType;
            header.totalSize = file.size;
            header.checksum = file.checksum;
            // Rounds up, so CHUNK_BYTES + 1 bytes make two chunks. An empty file counts as one
            // chunk, in line with the empty chunk sent below.
            header.totalChunks =
                file.size == 0 ? 1 : static_cast<uint32_t>((file.size + CHUNK_BYTES - 1) / CHUNK_BYTES);
            header.syncVersion = file.modificationTime;
            // Without its header the target would have no open item for the chunks, so the file is
            // left out when the announcement fails.
            if (!sendMessage(s.peerAddress, header)) {
                LOG_ERROR("SyncSessionManager: Failed to announce file: {}", file.path);
                m_files.closeReadFile();
                ++s.fileIndex;
                continue;
            }
            s.fileOpen = true;
            s.chunkIndex = 0;
        }
        const std::vector<uint8_t> bytes = m_files.readChunk(CHUNK_BYTES);
        // An empty file travels as one empty chunk marked last.
        const bool last = m_files.isEOF();
        if (last) s.fileLastSent = true;
        // The byte count passed on is that of the raw data, not of the longer base64 text.
        sendChunk(SyncFileManager::encodeBase64(bytes), last, bytes.size());
        return;
    }

    // Nothing left.
    SyncCompleteMessage complete;
    stamp(complete);
    complete.success = true;
    complete.itemsSynced = s.itemsSent;
    complete.filesSynced = s.filesSent;
    complete.totalBytesSent = s.bytesSent;
    // Blocks further steps; from here the session only waits for SYNC_RESULT or its deadline.
    s.completeSent = true;
    s.stepping = false;
    sendMessage(s.peerAddress, complete);
}

void SyncSessionManager::handleSyncDataAck(SyncDataAckMessage const& message, zyl::String const& sender) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        InitiatorSession& session = m_initiator;
        if (!session.active || !session.authenticated || session.completed || !fromTarget(message, sender))
            return;
        LOG_DEBUG("SyncSessionManager: Received DATA_ACK: index={}, success={}", message.chunkIndex,
                  message.success);
        // Only the ack of the chunk in flight counts. A repeated ack for chunk 3 that arrives
        // while chunk 4 is out would otherwise release chunk 5 too early.
        if (!session.awaitingAck || message.chunkIndex != session.inFlightChunk) {
            LOG_WARN("SyncSessionManager: Ignoring DATA_ACK {} from {}: no such chunk in flight",
                     message.chunkIndex, sender);
            return;
        }
        session.awaitingAck = false;
        if (!message.success) {
            failInitiator(message.error.empty() ? zyl::String("Chunk transfer failed") : message.error);
        }
    }
    // After a failed chunk this wakes the waiting caller, and sendNextData returns at once because
    // completed is set.
    m_wake.notify_all();
    sendNextData();
}

void SyncSessionManager::handleSyncResult(SyncResultMessage const& message, zyl::String const& sender) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        InitiatorSession& session = m_initiator;
        if (!session.active || !session.authenticated || session.completed || !fromTarget(message, sender))
            return;
        LOG_DEBUG("SyncSessionManager: Received SYNC_RESULT: success={}, items={}, files={}", message.success,
                  message.itemsApplied, message.filesApplied);
        session.completed = true;
        session.success = message.success;
        // The target's own text takes precedence. Without one the names are joined, as in "Files
        // failed on the target: a.png, b.png".
        if (!message.success) {
            if (!message.error.empty()) {
                session.error = message.error;
            } else if (!message.failedFiles.empty()) {
                zyl::String names;
                for (zyl::String const& name : message.failedFiles) {
                    if (!names.empty()) names += ", ";
                    names += name;
                }
                session.error = zyl::String("Files failed on the target: ") + names;
            }
        }
    }
    m_wake.notify_all();
}

// Peers are synced one after another, and each gets the full timeout: three silent stations at 10
// seconds each take about 30 seconds.
SyncBroadcastResult SyncSessionManager::broadcastToGroup(std::vector<SyncDataTypeE> const& dataTypes,
                                                         bool includeFiles, uint32_t timeoutMsPerStation) {
    SyncBroadcastResult result;
    // Between two stations there is no session whose generation could reveal a cancel, so the loop
    // compares this counter with its value at the start.
    const uint64_t cancelAtStart = m_cancelCount.load();
    std::vector<ConnectedStation> peers;
    uint64_t groupId = 0;
    {
        // The peers are copied inside this block, because syncToStation locks m_mutex itself and
        // must be called without it.
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_service == nullptr) {
            result.error = "Coordination service not set";
            LOG_ERROR("SyncSessionManager: {}", result.error);
            return result;
        }
        groupId = m_topologicalGroupId;
        for (ConnectedStation const& station : m_service->getConnectedStationsVector()) {
            // Every peer in the table announced itself under a pinned key; only those of the
            // group whose key is still pinned take part.
            if (station.topologicalGroupId == groupId && !pinnedKey(station.stationId).empty())
                peers.push_back(station);
        }
    }
    if (peers.empty()) {
        result.error = "No stations found in topological group";
        LOG_WARN("SyncSessionManager: {}", result.error);
        return result;
    }
    LOG_DEBUG("SyncSessionManager: Broadcasting to {} stations in group {}", peers.size(), groupId);
    for (ConnectedStation const& peer : peers) {
        if (m_cancelCount.load() != cancelAtStart) {
            result.error = "Sync cancelled";
            break;
        }
        LOG_DEBUG("SyncSessionManager: Syncing to station {} ({})", peer.stationId, peer.ipAddress);
        StationSyncResult one =
            syncToStation(peer.ipAddress, peer.port, dataTypes, includeFiles, timeoutMsPerStation);
        if (one.success) {
            ++result.stationsSynced;
        } else {
            ++result.stationsFailed;
            LOG_WARN("SyncSessionManager: Failed to sync to {}: {}", peer.ipAddress, one.error);
        }
        result.stationResults.push_back(std::move(one));
    }
    // One synced station is enough: one success and two failures still give success, with the
    // failures in stationResults. A cancel during the first of three stations leaves one failed
    // result and no success.
    result.success = result.stationsSynced > 0;
    return result;
}

// Ends both directions without telling either peer. Replacing m_initiator changes its generation,
// which is how a waiting syncToStation recognises the cancel once it is woken.
void SyncSessionManager::cancelSession() {
    ++m_cancelCount;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_initiator.fileOpen) m_files.closeReadFile();
        if (m_target.active) m_files.abortWrite();
        m_initiator = InitiatorSession();
        m_target = TargetSession();
    }
    m_wake.notify_all();
}

SyncSessionStatus SyncSessionManager::getStatus() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    SyncSessionStatus status;
    // When both directions are running, the outgoing session is the one reported.
    if (m_initiator.active) {
        status.active = true;
        status.isInitiator = true;
        status.peerIp = m_initiator.peerAddress;
        status.itemsCompleted = m_initiator.itemsSent;
        status.itemsTotal = static_cast<uint32_t>(m_initiator.dataTypes.size());
        status.filesCompleted = m_initiator.filesSent;
        status.filesTotal = static_cast<uint32_t>(m_initiator.files.size());
        status.bytesTransferred = m_initiator.bytesSent;
        for (SyncFileInfo const& file : m_initiator.files) status.bytesTotal += file.size;
        if (status.bytesTotal > 0) {
            status.progress =
                static_cast<float>(status.bytesTransferred) / static_cast<float>(status.bytesTotal);
        } else if (status.itemsTotal > 0) {
            // Without file bytes the items are the measure: 2 of 5 sent gives 0.4. With no items
            // either, the division is skipped.
            status.progress =
                static_cast<float>(status.itemsCompleted) / static_cast<float>(status.itemsTotal);
        }
    } else if (m_target.active) {
        // The estimates in SYNC_INIT are not stored, so an incoming session reports counts but no
        // totals or progress.
        status.active = true;
        status.peerIp = m_target.peerAddress;
        status.itemsCompleted = m_target.itemsApplied;
        status.filesCompleted = m_target.filesApplied;
        status.bytesTransferred = m_target.bytesReceived;
    }
    return status;
}

// ---- target ----

void SyncSessionManager::refuseInit(zyl::String const& sender, zyl::String const& error) {
    // Takes no lock, because handleSyncInit already holds m_mutex, which stamp needs.
    SyncAuthResponseMessage response;
    stamp(response);
    response.ready = false;
    response.error = error;
    sendMessage(sender, response);
}

// The checks all come before m_target is changed, so a refused request leaves a running session as
// it was.
void SyncSessionManager::handleSyncInit(SyncInitMessage const& message, zyl::String const& sender) {
    std::lock_guard<std::mutex> guard(m_mutex);
    LOG_DEBUG("SyncSessionManager: Received SYNC_INIT from {} (group {})", sender,
              message.topologicalGroupId);
    if (message.topologicalGroupId != m_topologicalGroupId) {
        LOG_WARN("SyncSessionManager: Group ID mismatch (ours: {}, theirs: {})", m_topologicalGroupId,
                 message.topologicalGroupId);
        refuseInit(sender, "Group ID mismatch");
        return;
    }
    if (m_service == nullptr || !m_service->authenticator().hasKey()) {
        LOG_WARN("SyncSessionManager: No ML-DSA-65 key configured");
        refuseInit(sender, "No authentication key configured");
        return;
    }
    // Only a pinned peer of the group, on the connection it announced itself over.
    if (!isGroupPeer(message.stationId, sender)) {
        LOG_WARN("SyncSessionManager: SYNC_INIT from {} ({}) refused: not an authenticated peer of the group",
                 message.stationId, sender);
        refuseInit(sender, "Initiator not authenticated");
        return;
    }
    const auto t = std::chrono::steady_clock::now();
    // The same peer may start over at once and replaces its own session. Another peer has to wait
    // until the running session has been quiet for targetIdleMs: with 5000, a request 3 seconds
    // after the last message is refused, and one after 6 seconds takes over.
    const bool samePeer = m_target.peerStationId == message.stationId && m_target.peerAddress == sender;
    if (m_target.active && !samePeer &&
        t - m_target.lastActivity < std::chrono::milliseconds(m_limits.targetIdleMs)) {
        LOG_WARN("SyncSessionManager: SYNC_INIT from {} refused: a session with {} is running",
                 message.stationId, m_target.peerStationId);
        refuseInit(sender, "Another sync session is already active");
        return;
    }
    if (message.estimatedTotalBytes > m_limits.maxSessionBytes) {
        LOG_WARN("SyncSessionManager: SYNC_INIT from {} refused: {} bytes exceed the session limit",
                 message.stationId, message.estimatedTotalBytes);
        refuseInit(sender, "Sync exceeds the session size limit");
        return;
    }
    const zyl::String signature = m_service->authenticator().signChallenge(message.authChallenge);
    if (signature.empty()) {
        LOG_WARN("SyncSessionManager: Challenge from {} cannot be signed", message.stationId);
        refuseInit(sender, "Invalid challenge");
        return;
    }
    // Successive sessions write through the same m_files, so the unfinished file of the replaced
    // session is dropped first.
    if (m_target.active) m_files.abortWrite();
    m_target = TargetSession();
    m_target.active = true;
    m_target.generation = m_nextGeneration++;
    m_target.peerAddress = sender;
    m_target.peerStationId = message.stationId;
    m_target.lastActivity = t;
    SyncAuthResponseMessage response;
    stamp(response);
    response.ready = true;
    response.signedChallenge = signature;
    sendMessage(sender, response);
    // Other handlers need m_mutex, so none of them can see the session between the answer and this
    // flag.
    m_target.authenticated = true;
    LOG_DEBUG("SyncSessionManager: Authenticated, ready to receive sync data");
}

// Keeps the reason, so that later chunks of the item are answered with it. Clearing itemOpen also
// stops the header and complete handlers from listing the same file a second time.
void SyncSessionManager::refuseItem(zyl::String const& error) {
    m_target.itemOpen = false;
    m_target.itemError = error;
    if (m_target.currentHeader.kind == SyncDataHeaderMessage::KIND_FILE) {
        m_target.failedFiles.push_back(m_target.currentHeader.filename);
    }
}

// Gate for header and chunk messages. Those from anyone but the session's peer are dropped before
// lastActivity is renewed, so they cannot keep a quiet session alive.
bool SyncSessionManager::takesItemMessage(CoordinationMessageBase const& message, zyl::String const& sender,
                                          char const* what) {
    if (!m_target.active || !m_target.authenticated) {
        LOG_WARN("SyncSessionManager: Received {} but session not ready", what);
        return false;
    }
    if (!fromInitiator(message, sender)) return false;
    m_target.lastActivity = std::chrono::steady_clock::now();
    return true;
}

void SyncSessionManager::handleSyncDataHeader(SyncDataHeaderMessage const& message,
                                              zyl::String const& sender) {
    std::lock_guard<std::mutex> guard(m_mutex);
    TargetSession& t = m_target;
    if (!takesItemMessage(message, sender, "DATA_HEADER")) return;
    LOG_DEBUG("SyncSessionManager: Received DATA_HEADER: kind={}, dataType={}, filename={}", message.kind,
              syncDataTypeToString(message.dataType), message.filename);
    if (t.itemOpen && t.currentHeader.kind == SyncDataHeaderMessage::KIND_FILE) {
        // The previous file never saw its last chunk.
        m_files.abortWrite();
        t.failedFiles.push_back(t.currentHeader.filename);
    }
    // Stored before the checks below, because refuseItem reads the kind and filename from it.
    t.currentHeader = message;
    t.dataBuffer.clear();
    t.chunksReceived = 0;
    t.itemOpen = true;
    t.itemError = zyl::String();
    if (message.kind == SyncDataHeaderMessage::KIND_FILE) {
        if (t.sessionBytes + message.totalSize > m_limits.maxSessionBytes) {
            LOG_ERROR("SyncSessionManager: File {} exceeds the session size limit", message.filename);
            refuseItem("Sync exceeds the session size limit");
        } else if (!m_files.startFileWrite(message.filename, message.checksum, message.totalSize)) {
            LOG_ERROR("SyncSessionManager: Failed to start file write for {}", message.filename);
            refuseItem(zyl::String("File refused: ") + message.filename);
        } else {
            // An accepted file is charged in full by its announced size, whereas config data is
            // charged chunk by chunk as it arrives.
            t.sessionBytes += message.totalSize;
        }
    } else if (message.totalSize > m_limits.maxConfigBytes ||
               t.sessionBytes + message.totalSize > m_limits.maxSessionBytes) {
        LOG_ERROR("SyncSessionManager: Config item {} of {} characters exceeds the size limit",
                  syncDataTypeToString(message.dataType), message.totalSize);
        refuseItem("Config item exceeds the size limit");
    }
}

void SyncSessionManager::handleSyncDataChunk(SyncDataChunkMessage const& message, zyl::String const& sender) {
    std::unique_lock<std::mutex> lock(m_mutex);
    TargetSession& t = m_target;
    if (!takesItemMessage(message, sender, "DATA_CHUNK")) return;
    LOG_DEBUG("SyncSessionManager: Received DATA_CHUNK: index={}, last={}, size={}", message.chunkIndex,
              message.isLastChunk, message.data.length());
    bool ok = true;
    zyl::String error;
    // A chunk of a refused or unannounced item still gets an ack, with success false, so the
    // initiator fails right away instead of waiting for its deadline.
    if (!t.itemOpen) {
        ok = false;
        error = t.itemError.empty() ? zyl::String("No item announced") : t.itemError;
    } else if (t.currentHeader.kind == SyncDataHeaderMessage::KIND_FILE) {
        if (!m_files.writeChunkBase64(message.data)) {
            ok = false;
            error = "Failed to write file chunk";
            m_files.abortWrite();
            refuseItem(error);
        }
    } else if (t.dataBuffer.size() + message.data.length() > t.currentHeader.totalSize) {
        // With 100 characters announced and 90 buffered, a chunk of 20 would make 110 and is
        // refused; a chunk of 10 just fits.
        ok = false;
        error = "Config item exceeds its announced size";
        refuseItem(error);
    } else {
        t.dataBuffer.append(message.data.c_str(), message.data.length());
        t.sessionBytes += message.data.length();
    }
    ++t.chunksReceived;
    // This counts characters as received, which for files means base64 text, and includes chunks
    // that were refused.
    t.bytesReceived += message.data.length();

    SyncDataAckMessage ack;
    stamp(ack);
    ack.chunkIndex = message.chunkIndex;
    ack.success = ok;
    ack.error = error;
    // The ack goes out before the item is finished, so the initiator does not wait for the
    // applier. A failure in finishItem is recorded for SYNC_RESULT instead.
    sendMessage(t.peerAddress, ack);
    if (ok && message.isLastChunk) finishItem(lock);
}

// Is entered with the lock held and returns with it held, but releases it while the applier runs.
void SyncSessionManager::finishItem(std::unique_lock<std::mutex>& lock) {
    TargetSession& t = m_target;
    t.itemOpen = false;
    if (t.currentHeader.kind == SyncDataHeaderMessage::KIND_FILE) {
        if (m_files.finalizeFile()) {
            ++t.filesApplied;
            LOG_INFO("SyncSessionManager: File received: {}", t.currentHeader.filename);
        } else {
            t.failedFiles.push_back(t.currentHeader.filename);
            LOG_ERROR("SyncSessionManager: Failed to finalize file: {}", t.currentHeader.filename);
        }
        return;
    }
    SyncDataTypeResult result;
    result.dataType = t.currentHeader.dataType;
    // Type, generation and text are taken out before unlocking, because a message handled
    // meanwhile can change m_target.
    const uint64_t generation = t.generation;
    const zyl::String data = text(t.dataBuffer);
    t.dataBuffer.clear();
    ConfigDataApplier applier = m_applier;
    lock.unlock();
    const bool applied = applier && applier(result.dataType, data);
    lock.lock();
    // The outcome must not be booked on a session that has ended or been replaced. Data already
    // applied stays applied.
    if (!m_target.active || m_target.generation != generation) return;
    result.success = applied;
    if (applied) {
        ++m_target.itemsApplied;
        LOG_INFO("SyncSessionManager: Config applied: {}", syncDataTypeToString(result.dataType));
    } else {
        result.error = "Failed to apply config data";
        LOG_ERROR("SyncSessionManager: Failed to apply config: {}", syncDataTypeToString(result.dataType));
    }
    m_target.dataTypeResults.push_back(result);
}

void SyncSessionManager::handleSyncComplete(SyncCompleteMessage const& message, zyl::String const& sender) {
    std::lock_guard<std::mutex> guard(m_mutex);
    TargetSession& t = m_target;
    if (!t.active || !fromInitiator(message, sender)) return;
    LOG_INFO("SyncSessionManager: Sync complete, items={}, files={}", message.itemsSynced,
             message.filesSynced);
    // A file still open here is incomplete. It has to be listed before success is worked out from
    // failedFiles below.
    if (t.itemOpen && t.currentHeader.kind == SyncDataHeaderMessage::KIND_FILE) {
        m_files.abortWrite();
        t.failedFiles.push_back(t.currentHeader.filename);
    }
    SyncResultMessage result;
    stamp(result);
    result.success = t.failedFiles.empty();
    result.itemsApplied = t.itemsApplied;
    result.filesApplied = t.filesApplied;
    result.totalBytesReceived = t.bytesReceived;
    result.dataTypeResults = t.dataTypeResults;
    result.failedFiles = t.failedFiles;
    sendMessage(t.peerAddress, result);
    // Cleared only after the send, since the peer address is read from the session. Later chunks
    // find no active session and are dropped without an ack.
    m_target = TargetSession();
}

}  // namespace kesl::coordination
