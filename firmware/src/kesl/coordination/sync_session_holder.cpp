/*
 * Connects the process's sync session manager to a coordination service. Incoming SYNC_* JSON
 * passes through a handler built by forwardTo, which parses it, reads the manager back from the
 * service and calls the matching handle method. Config data travels through two callbacks that
 * translate between session text and the JSON payloads of the topological sync manager. On a first
 * attach the manager is configured before the service can route a message to it.
 */
#include "kesl/coordination/sync_session_holder.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "kesl/coordination/station_coordination_service.h"
#include "kesl/coordination/sync_session_manager.h"
#include "kesl/coordination/topological_group_sync_manager.h"
#include "log/logging.h"
#include "zyl/fs.h"

using json = nlohmann::json;

namespace kesl::coordination {

namespace {

template <typename M>
void logReceived(M const& message, zyl::String const& sender) {
    LOG_DEBUG("StationCoordinationService: Received {} from {}", messageTypeToString(message.type), sender);
}

// Overload resolution prefers this plain function to the template, so chunks are logged with their
// index.
void logReceived(SyncDataChunkMessage const& message, zyl::String const& sender) {
    LOG_DEBUG("StationCoordinationService: Received SYNC_DATA_CHUNK {} from {}", message.chunkIndex, sender);
}

void logReceived(SyncDataAckMessage const& message, zyl::String const& sender) {
    LOG_DEBUG("StationCoordinationService: Received SYNC_DATA_ACK {} from {}", message.chunkIndex, sender);
}

void logReceived(SyncResultMessage const& message, zyl::String const& sender) {
    LOG_DEBUG("StationCoordinationService: Received SYNC_RESULT from {}: success={}", sender, message.success);
}

// Parses one SYNC_* message and hands it to the service's manager.
template <typename M>
StationCoordinationService::MessageHandler forwardTo(StationCoordinationService& service,
                                                     void (SyncSessionManager::*handle)(M const&,
                                                                                        zyl::String const&)) {
    // The lambda refers to the service, which must outlive its registered handlers. A true result
    // says only that the message was parsed and passed on; a session that ignores or refuses it
    // still yields true.
    return [&service, handle](json const& message, zyl::String const& sender) {
        M parsed;
        const zyl::String name = messageTypeToString(parsed.type);
        if (!parsed.deserialize(message)) {
            logUnreadable(parsed, name.c_str());
            return false;
        }
        logReceived(parsed, sender);
        // Holding a shared_ptr for the whole call keeps the manager alive even if the service is
        // given another one meanwhile.
        const std::shared_ptr<SyncSessionManager> manager = service.syncSessionManager();
        if (!manager) {
            // SYNC_INIT opens a session, so warning on that type alone gives one line per attempt.
            if (parsed.type == MessageTypeE::SYNC_INIT) {
                LOG_WARN("StationCoordinationService: No sync session manager configured");
            }
            return false;
        }
        ((*manager).*handle)(parsed, sender);
        return true;
    };
}

}  // namespace

std::shared_ptr<SyncSessionManager> const& sharedProcessSyncSessionManager() {
    static const std::shared_ptr<SyncSessionManager> manager = std::make_shared<SyncSessionManager>();
    return manager;
}

SyncSessionManager& processSyncSessionManager() { return *sharedProcessSyncSessionManager(); }

zyl::String syncMediaDirectory() {
    return zyl::String(zyl::fs::rootPath("/home/device-manager").string().c_str());
}

// A station can be on either side of a session, so both sets are registered: INIT, DATA_HEADER,
// DATA_CHUNK and COMPLETE drive the target, AUTH_RESPONSE, DATA_ACK and RESULT the initiator.
void registerSyncMessageHandlers(StationCoordinationService& service) {
    service.setMessageHandler(MessageTypeE::SYNC_INIT,
                              forwardTo(service, &SyncSessionManager::handleSyncInit));
    service.setMessageHandler(MessageTypeE::SYNC_AUTH_RESPONSE,
                              forwardTo(service, &SyncSessionManager::handleSyncAuthResponse));
    service.setMessageHandler(MessageTypeE::SYNC_DATA_HEADER,
                              forwardTo(service, &SyncSessionManager::handleSyncDataHeader));
    service.setMessageHandler(MessageTypeE::SYNC_DATA_CHUNK,
                              forwardTo(service, &SyncSessionManager::handleSyncDataChunk));
    service.setMessageHandler(MessageTypeE::SYNC_DATA_ACK,
                              forwardTo(service, &SyncSessionManager::handleSyncDataAck));
    service.setMessageHandler(MessageTypeE::SYNC_COMPLETE,
                              forwardTo(service, &SyncSessionManager::handleSyncComplete));
    service.setMessageHandler(MessageTypeE::SYNC_RESULT,
                              forwardTo(service, &SyncSessionManager::handleSyncResult));
}

SyncSessionManager& attachSyncSessionManager(StationCoordinationService& service,
                                             zyl::String const& stationId, uint64_t topologicalGroupId) {
    std::shared_ptr<SyncSessionManager> const& shared = sharedProcessSyncSessionManager();
    SyncSessionManager& manager = *shared;
    manager.setTopologicalGroupId(topologicalGroupId);
    manager.setStationId(stationId);
    // The manager keeps a bare pointer, so the service has to stay alive as long as the manager
    // may send through it.
    manager.setCoordinationService(&service);
    manager.setMediaDirectory(syncMediaDirectory());
    registerSyncMessageHandlers(service);
    service.setSyncSessionManager(shared);
    return manager;
}

void installTopologicalConfigData(SyncSessionManager& manager, TopologicalGroupSyncManager& sync) {
    manager.setConfigDataProvider([&sync](SyncDataTypeE type) {
        json payload;
        // An empty string makes sendNextData skip the type without sending a header.
        if (!sync.collectPayload(type, payload)) return zyl::String();
        // Invalid UTF-8 becomes the replacement character here instead of making dump throw.
        const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
        return zyl::String(text.data(), text.size());
    });
    manager.setConfigDataApplier([&sync](SyncDataTypeE type, zyl::String const& data) {
        // With exceptions switched off, bad JSON comes back as a discarded value and counts as a
        // failed apply.
        const json payload = json::parse(std::string(data.c_str(), data.length()), nullptr, false);
        if (payload.is_discarded()) {
            LOG_ERROR("SyncSessionManager: Received {} data is not JSON", syncDataTypeToString(type));
            return false;
        }
        return sync.applyPayload(type, payload, false);
    });
}

void wireSyncSessions(StationCoordinationService& service) {
    // Attaching leaves the config callbacks alone, so a later attachSyncSessionManager keeps the
    // ones installed here.
    SyncSessionManager& manager =
        attachSyncSessionManager(service, service.stationId(), service.topologicalGroupId());
    installTopologicalConfigData(manager, TopologicalGroupSyncManager::instance());
}

}  // namespace kesl::coordination
