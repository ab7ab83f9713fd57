#include "kesl/coordination/topological_group_sync_manager.h"

#include <algorithm>

#include "kesl/coordination/station_coordination_service.h"
#include "log/logging.h"
#include "zyl/time.h"

using json = nlohmann::json;

namespace kesl::coordination {

namespace {

int64_t wallClock() { return zyl::time::getUTCTimestamp().value(); }

constexpr SyncDataTypeE kTypes[] = {SyncDataTypeE::RFID_CARDS, SyncDataTypeE::LED_COLORS, SyncDataTypeE::TIMERS,
                                    SyncDataTypeE::DEVICE_CONFIG, SyncDataTypeE::DISPLAY_CONTENT};

std::string typeText(SyncDataTypeE type) {
    zyl::String const name = syncDataTypeToString(type);
    return std::string(name.c_str(), name.length());
}

}  // namespace

json SyncStatus::serialize() const {
    return {{"data_type", typeText(dataType)},
            {"enabled", enabled},
            {"last_sync_timestamp", lastSyncTimestamp},
            {"last_sync_version", lastSyncVersion},
            {"last_sync_source_station", lastSyncSourceStation.c_str()},
            {"sync_in_progress", syncInProgress},
            {"last_error", lastError.c_str()}};
}

TopologicalGroupSyncManager& TopologicalGroupSyncManager::instance() {
    static TopologicalGroupSyncManager manager;
    return manager;
}

TopologicalGroupSyncManager::TopologicalGroupSyncManager(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(&wallClock)) {
    initializeSyncStatus();
}

TopologicalGroupSyncManager::~TopologicalGroupSyncManager() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_rfidCardsProvider = nullptr;
    m_ledConfigProvider = nullptr;
    m_timersProvider = nullptr;
    m_deviceConfigProvider = nullptr;
    m_displayContentProvider = nullptr;
    m_rfidCardsApplier = nullptr;
    m_ledConfigApplier = nullptr;
    m_timersApplier = nullptr;
    m_deviceConfigApplier = nullptr;
    m_displayContentApplier = nullptr;
    m_syncComplete = nullptr;
    m_versionSaver = nullptr;
    m_service = nullptr;
    m_status.clear();
}

void TopologicalGroupSyncManager::initializeSyncStatus() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    for (SyncDataTypeE type : kTypes) {
        if (m_status.count(type) == 0) m_status[type].dataType = type;
    }
}

// ---- set-up ----

void TopologicalGroupSyncManager::setCoordinationService(StationCoordinationService* service) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_service = service;
}

void TopologicalGroupSyncManager::setStationId(zyl::String const& stationId) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_stationId = stationId;
}

void TopologicalGroupSyncManager::setTopologicalGroupId(uint64_t groupId) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_topologicalGroupId = groupId;
}

#define KESL_TOPO_SETTER(name, Type, member)                 \
    void TopologicalGroupSyncManager::name(Type value) {     \
        zyl::LockGuard<zyl::Mutex> guard(m_lock);            \
        member = std::move(value);                           \
    }
KESL_TOPO_SETTER(setRFIDCardsProvider, RFIDCardsProvider, m_rfidCardsProvider)
KESL_TOPO_SETTER(setLEDConfigProvider, LEDConfigProvider, m_ledConfigProvider)
KESL_TOPO_SETTER(setTimersProvider, TimersProvider, m_timersProvider)
KESL_TOPO_SETTER(setDeviceConfigProvider, DeviceConfigProvider, m_deviceConfigProvider)
KESL_TOPO_SETTER(setDisplayContentProvider, DisplayContentProvider, m_displayContentProvider)
KESL_TOPO_SETTER(setRFIDCardsApplier, RFIDCardsApplier, m_rfidCardsApplier)
KESL_TOPO_SETTER(setLEDConfigApplier, LEDConfigApplier, m_ledConfigApplier)
KESL_TOPO_SETTER(setTimersApplier, TimersApplier, m_timersApplier)
KESL_TOPO_SETTER(setDeviceConfigApplier, DeviceConfigApplier, m_deviceConfigApplier)
KESL_TOPO_SETTER(setDisplayContentApplier, DisplayContentApplier, m_displayContentApplier)
KESL_TOPO_SETTER(setSyncCompleteCallback, SyncCompleteCallback, m_syncComplete)
KESL_TOPO_SETTER(setVersionSaver, VersionSaver, m_versionSaver)
#undef KESL_TOPO_SETTER

void TopologicalGroupSyncManager::restoreVersion(SyncDataTypeE type, uint64_t version) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    SyncStatus& entry = entryLocked(type);
    entry.lastSyncVersion = std::max(entry.lastSyncVersion, version);
}

// ---- enable ----

void TopologicalGroupSyncManager::setSyncEnabled(SyncDataTypeE type, bool enabled) {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        entryLocked(type).enabled = enabled;
    }
    LOG_INFO("TopologicalGroupSyncManager: {} sync for {}", enabled ? "Enabled" : "Disabled", typeText(type));
}

bool TopologicalGroupSyncManager::isSyncEnabled(SyncDataTypeE type) const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return enabledLocked(type);
}

bool TopologicalGroupSyncManager::enabledLocked(SyncDataTypeE type) const {
    auto const it = m_status.find(type);
    return it == m_status.end() || it->second.enabled;
}

SyncStatus& TopologicalGroupSyncManager::entryLocked(SyncDataTypeE type) {
    SyncStatus& entry = m_status[type];
    entry.dataType = type;
    return entry;
}

// ---- sending ----

TopologicalSyncDataMessage TopologicalGroupSyncManager::collectData(SyncDataTypeE type) {
    TopologicalSyncDataMessage message;
    message.dataType = type;
    auto missing = [&message](char const* what) {
        LOG_WARN("TopologicalGroupSyncManager: No {} provider registered", what);
        message.dataType = SyncDataTypeE::NONE;
    };
    switch (type) {
        case SyncDataTypeE::RFID_CARDS:
            if (!m_rfidCardsProvider) {
                missing("RFID cards");
                break;
            }
            message.rfidCards = m_rfidCardsProvider();
            LOG_DEBUG("TopologicalGroupSyncManager: Collected {} RFID cards", message.rfidCards.size());
            break;
        case SyncDataTypeE::LED_COLORS:
            if (!m_ledConfigProvider) {
                missing("LED config");
                break;
            }
            message.ledConfig = m_ledConfigProvider();
            LOG_DEBUG("TopologicalGroupSyncManager: Collected LED config with {} colors", message.ledConfig.colors.size());
            break;
        case SyncDataTypeE::TIMERS:
            if (!m_timersProvider) {
                missing("timers");
                break;
            }
            message.timers = m_timersProvider();
            LOG_DEBUG("TopologicalGroupSyncManager: Collected {} timers", message.timers.size());
            break;
        case SyncDataTypeE::DEVICE_CONFIG:
            if (!m_deviceConfigProvider) {
                missing("device config");
                break;
            }
            message.deviceConfig = m_deviceConfigProvider();
            LOG_DEBUG("TopologicalGroupSyncManager: Collected device config");
            break;
        case SyncDataTypeE::DISPLAY_CONTENT:
            if (!m_displayContentProvider) {
                missing("display content");
                break;
            }
            message.displayContent = m_displayContentProvider();
            LOG_DEBUG("TopologicalGroupSyncManager: Collected {} display content items",
                      message.displayContent.items.size());
            break;
        default:
            message.dataType = SyncDataTypeE::NONE;
            break;
    }
    return message;
}

void TopologicalGroupSyncManager::sendDataLocked(SyncDataTypeE type, bool newVersion) {
    if (m_service == nullptr) {
        LOG_WARN("TopologicalGroupSyncManager: No coordination service available");
        return;
    }
    if (!enabledLocked(type)) {
        LOG_DEBUG("TopologicalGroupSyncManager: Sync disabled for {}", typeText(type));
        return;
    }
    SyncStatus* entry = nullptr;
    if (!newVersion) {
        auto const it = m_status.find(type);
        if (it == m_status.end() || it->second.lastSyncVersion == 0) {
            LOG_DEBUG("TopologicalGroupSyncManager: No synced {} data to offer", typeText(type));
            return;
        }
        entry = &it->second;
    }
    TopologicalSyncDataMessage message = collectData(type);
    if (message.dataType == SyncDataTypeE::NONE) {
        LOG_WARN("TopologicalGroupSyncManager: No data collected for {}", typeText(type));
        return;
    }
    if (entry == nullptr) entry = &entryLocked(type);
    message.stationId = m_stationId;
    message.timestamp = static_cast<uint64_t>(m_clock());
    message.topologicalGroupId = m_topologicalGroupId;
    message.isFullSync = true;
    if (newVersion) {
        entry->lastSyncVersion = std::max(entry->lastSyncVersion + 1, message.timestamp);
        entry->lastSyncTimestamp = message.timestamp;
        entry->lastSyncSourceStation = m_stationId;
        if (m_versionSaver) m_versionSaver(type, entry->lastSyncVersion);
    }
    message.syncVersion = entry->lastSyncVersion;
    LOG_INFO("TopologicalGroupSyncManager: Broadcasting {} data (version {})", typeText(type), message.syncVersion);
    m_service->broadcastToTopologicalGroup(message.serialize());
}

void TopologicalGroupSyncManager::broadcastData(SyncDataTypeE type) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    sendDataLocked(type, true);
}

void TopologicalGroupSyncManager::broadcastAllData() {
    for (SyncDataTypeE type : kTypes) broadcastData(type);
}

void TopologicalGroupSyncManager::answerRequest(SyncDataTypeE type) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    sendDataLocked(type, false);
}

void TopologicalGroupSyncManager::requestSync(std::vector<SyncDataTypeE> const& types, bool fullSync) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_service == nullptr) {
        LOG_WARN("TopologicalGroupSyncManager: No coordination service available");
        return;
    }
    TopologicalSyncRequestMessage message;
    message.stationId = m_stationId;
    message.timestamp = static_cast<uint64_t>(m_clock());
    message.topologicalGroupId = m_topologicalGroupId;
    message.requestedTypes = types;
    message.requestFullSync = fullSync;
    LOG_INFO("TopologicalGroupSyncManager: Requesting sync for {} data types", types.size());
    for (SyncDataTypeE type : types) entryLocked(type).syncInProgress = true;
    m_service->broadcastToTopologicalGroup(message.serialize());
}

void TopologicalGroupSyncManager::requestFullSync() {
    requestSync(std::vector<SyncDataTypeE>(std::begin(kTypes), std::end(kTypes)), true);
}

// ---- receiving ----

bool TopologicalGroupSyncManager::ignored(CoordinationMessageBase const& message, zyl::String const& fromStation) const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return fromStation == m_stationId || message.stationId == m_stationId ||
           message.topologicalGroupId != m_topologicalGroupId;
}

void TopologicalGroupSyncManager::handleSyncRequest(TopologicalSyncRequestMessage const& message,
                                                    zyl::String const& fromStation) {
    if (ignored(message, fromStation)) return;
    LOG_INFO("TopologicalGroupSyncManager: Received sync request from {} for {} types", fromStation,
             message.requestedTypes.size());
    for (SyncDataTypeE type : message.requestedTypes) {
        if (type == SyncDataTypeE::ALL) {
            for (SyncDataTypeE each : kTypes) answerRequest(each);
            break;
        }
        answerRequest(type);
    }
}

bool TopologicalGroupSyncManager::applyData(TopologicalSyncDataMessage const& message) {
    switch (message.dataType) {
        case SyncDataTypeE::RFID_CARDS:
            if (m_rfidCardsApplier) return m_rfidCardsApplier(message.rfidCards, message.isFullSync);
            break;
        case SyncDataTypeE::LED_COLORS:
            if (m_ledConfigApplier) return m_ledConfigApplier(message.ledConfig);
            break;
        case SyncDataTypeE::TIMERS:
            if (m_timersApplier) return m_timersApplier(message.timers, message.isFullSync);
            break;
        case SyncDataTypeE::DEVICE_CONFIG:
            if (m_deviceConfigApplier) return m_deviceConfigApplier(message.deviceConfig);
            break;
        case SyncDataTypeE::DISPLAY_CONTENT:
            if (m_displayContentApplier) return m_displayContentApplier(message.displayContent);
            break;
        default:
            break;
    }
    LOG_WARN("TopologicalGroupSyncManager: No applier registered for {}", typeText(message.dataType));
    return false;
}

void TopologicalGroupSyncManager::handleSyncData(TopologicalSyncDataMessage const& message,
                                                 zyl::String const& fromStation) {
    if (ignored(message, fromStation)) return;
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    SyncDataTypeE const type = message.dataType;
    std::string const name = typeText(type);
    if (!enabledLocked(type)) {
        LOG_DEBUG("TopologicalGroupSyncManager: Ignoring {} data - sync disabled", name);
        return;
    }
    // This system sends every set whole; a part of a set must not stand in for all of it.
    if (!message.isLastChunk || message.chunkIndex != 0 || message.totalChunks != 1) {
        LOG_WARN("TopologicalGroupSyncManager: Ignoring {} data sent in parts (part {} of {})", name,
                 message.chunkIndex, message.totalChunks);
        return;
    }
    SyncStatus& entry = entryLocked(type);
    if (message.syncVersion <= entry.lastSyncVersion) {
        LOG_DEBUG("TopologicalGroupSyncManager: Ignoring older {} data (version {} <= {})", name, message.syncVersion,
                  entry.lastSyncVersion);
        return;
    }
    LOG_INFO("TopologicalGroupSyncManager: Applying {} data from {} (version {})", name, fromStation,
             message.syncVersion);
    bool const ok = applyData(message);
    entry.lastSyncTimestamp = static_cast<uint64_t>(m_clock());
    entry.lastSyncSourceStation = fromStation;
    entry.syncInProgress = false;
    entry.lastError = ok ? zyl::String() : zyl::String(APPLY_ERROR);
    // A failed set keeps the version held, so that the same set can be applied when sent again.
    if (ok) {
        entry.lastSyncVersion = message.syncVersion;
        if (m_versionSaver) m_versionSaver(type, entry.lastSyncVersion);
        LOG_INFO("TopologicalGroupSyncManager: Successfully applied {} data", name);
    } else {
        LOG_ERROR("TopologicalGroupSyncManager: Failed to apply {} data", name);
    }
    if (m_syncComplete) m_syncComplete(type, ok, entry.lastError);
}

// ---- other carriers ----

bool TopologicalGroupSyncManager::collectPayload(SyncDataTypeE type, json& payload) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    TopologicalSyncDataMessage const message = collectData(type);
    if (message.dataType == SyncDataTypeE::NONE) return false;
    payload = syncPayloadToJson(message);
    return true;
}

bool TopologicalGroupSyncManager::applyPayload(SyncDataTypeE type, json const& payload, bool fullSync) {
    TopologicalSyncDataMessage message;
    message.dataType = type;
    message.isFullSync = fullSync;
    bool const array = type == SyncDataTypeE::RFID_CARDS || type == SyncDataTypeE::TIMERS;
    if (syncPayloadKey(type) == nullptr || (array && !payload.is_array()) || !syncPayloadFromJson(payload, message)) {
        LOG_ERROR("TopologicalGroupSyncManager: Unreadable {} data", typeText(type));
        return false;
    }
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return applyData(message);
}

// ---- status ----

json TopologicalGroupSyncManager::getStatus() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    json entries = json::array();
    for (auto const& [type, entry] : m_status) entries.push_back(entry.serialize());
    return {{"topological_group_id", m_topologicalGroupId},
            {"station_id", m_stationId.c_str()},
            {"sync_status", std::move(entries)}};
}

}  // namespace kesl::coordination
