/*
 * Holds what this station shows and the last display message of each sender, all under one lock
 * and without a thread. Received messages go in through onDisplayStateUpdate;
 * createBroadcastMessage builds the outgoing one from the identity and the local state, and
 * getStatus reports both sides.
 */
#include "kesl/coordination/display_sync_manager.h"

#include "log/logging.h"
#include "zyl/time.h"

using json = nlohmann::json;

namespace kesl::coordination {

namespace {
int64_t wallClock() { return zyl::time::getUTCTimestamp().value(); }
}  // namespace

DisplaySyncManager& DisplaySyncManager::instance() {
    static DisplaySyncManager manager;
    return manager;
}

DisplaySyncManager::DisplaySyncManager(Clock clock) : m_clock(clock ? std::move(clock) : Clock(&wallClock)) {}

// Both values change under one lock, so a broadcast cannot pair the new station id with the old
// group.
void DisplaySyncManager::setIdentity(zyl::String const& stationId, uint64_t topologicalGroupId) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_stationId = stationId;
    m_topologicalGroupId = topologicalGroupId;
}

void DisplaySyncManager::setSyncEnabled(bool enabled) {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        m_syncEnabled = enabled;
    }
    LOG_INFO("DisplaySyncManager: Sync {}", enabled ? "enabled" : "disabled");
}

bool DisplaySyncManager::isSyncEnabled() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_syncEnabled;
}

void DisplaySyncManager::onDisplayStateUpdate(DisplayStateUpdateMessage const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    // The message is kept whole with the sender's own timestamp, which getStatus later uses for
    // its age; m_lastSyncMs takes the local clock instead. The switch is not consulted here.
    m_known[message.stationId] = message;
    m_lastSyncMs = m_clock();
}

DisplayStateUpdateMessage DisplaySyncManager::createBroadcastMessage() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    DisplayStateUpdateMessage message;
    message.stationId = m_stationId;
    message.timestamp = static_cast<uint64_t>(m_clock());
    message.topologicalGroupId = m_topologicalGroupId;
    message.displayState = m_localState;
    return message;
}

json DisplaySyncManager::getStatus() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    const uint64_t now = static_cast<uint64_t>(m_clock());
    json stations = json::array();
    // Old entries are skipped, not erased, so a station shows again with its next update. At
    // 100000 a timestamp of 40001 is listed and one of 40000 is not.
    for (auto const& [id, message] : m_known) {
        // Unsigned: a timestamp after now is never counted.
        if (now - message.timestamp >= static_cast<uint64_t>(KNOWN_STATION_MAX_AGE_MS)) continue;
        stations.push_back({{"station_id", message.stationId.c_str()},
                            {"last_update_timestamp", message.timestamp},
                            {"screen_id", message.displayState.screenId.c_str()},
                            {"content_type", message.displayState.contentType.c_str()}});
    }
    // Counted before the array is moved into the result, and after filtering, so the count matches
    // the stations listed.
    const size_t count = stations.size();
    return {{"topological_group_id", m_topologicalGroupId},
            {"sync_enabled", m_syncEnabled},
            {"station_id", m_stationId.c_str()},
            {"last_sync_timestamp", m_lastSyncMs},
            {"known_station_count", count},
            {"local_display_state",
             {{"screen_id", m_localState.screenId.c_str()},
              {"content_type", m_localState.contentType.c_str()},
              {"content_data", m_localState.contentData.c_str()},
              {"duration_ms", m_localState.durationMs}}},
            {"known_stations", std::move(stations)}};
}

}  // namespace kesl::coordination
