#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "kesl/coordination/coordination_messages.h"
#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/string.h"

namespace kesl::coordination {

// This station's display state, the sync switch and the display states last heard from the
// other stations of the topological group. No thread; every operation takes the lock once.
class DisplaySyncManager {
public:
    using Clock = std::function<int64_t()>;  // ms since the epoch, UTC

    static constexpr int64_t KNOWN_STATION_MAX_AGE_MS = 60000;

    static DisplaySyncManager& instance();
    explicit DisplaySyncManager(Clock clock = Clock());

    void setIdentity(zyl::String const& stationId, uint64_t topologicalGroupId);
    void setSyncEnabled(bool enabled);
    bool isSyncEnabled() const;
    // A received update, kept per sender (replacing its previous one).
    void onDisplayStateUpdate(DisplayStateUpdateMessage const& message);
    // Unsigned: the coordination service signs it when it sends it.
    DisplayStateUpdateMessage createBroadcastMessage() const;
    nlohmann::json getStatus() const;

private:
    Clock m_clock;
    mutable zyl::Mutex m_lock;
    zyl::String m_stationId;
    uint64_t m_topologicalGroupId = 0;
    bool m_syncEnabled = true;
    DisplayState m_localState;
    int64_t m_lastSyncMs = 0;
    std::map<zyl::String, DisplayStateUpdateMessage, zyl::Less<zyl::String>> m_known;
};

}  // namespace kesl::coordination
