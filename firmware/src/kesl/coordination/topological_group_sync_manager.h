#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/coordination/message_type.h"
#include "kesl/coordination/topological_sync_messages.h"
#include "zyl/function.h"
#include "zyl/mutex.h"
#include "zyl/string.h"

namespace kesl::coordination {

class StationCoordinationService;

// The sync state of one data type.
struct SyncStatus {
    nlohmann::json serialize() const;

    SyncDataTypeE dataType = SyncDataTypeE::NONE;
    bool enabled = true;
    uint64_t lastSyncTimestamp = 0;  // UTC ms of the last broadcast or apply
    uint64_t lastSyncVersion = 0;    // version last sent or applied
    zyl::String lastSyncSourceStation;
    bool syncInProgress = false;  // a request for this type is outstanding
    zyl::String lastError;
};

// Keeps cards, LED colours, authorisation timers, device configuration and display content
// equal on the stations of one topological group. It does not know where the data lives: per
// type a provider returns this station's data set and an applier installs a received one.
// No thread of its own.
//
// Versions: a broadcast carries max(last version + 1, now in ms), so versions grow across
// restarts; a received set is applied only when its version is newer than the one held, full
// set or not. An answer to a request re-sends the data under the version held (0 when this
// station never broadcast nor applied the type, which no receiver applies), so a station that
// missed changes cannot undo them by answering. Versions are handed to the version saver on
// every change and given back with restoreVersion at start.
//
// Lock: one non-recursive mutex. Providers, appliers, the version saver and the sync-complete
// callback run under it and must not call back into the manager; broadcasts go out under it
// (manager lock, then the coordination service's).
class TopologicalGroupSyncManager {
public:
    using Clock = std::function<int64_t()>;  // ms since the epoch, UTC

    // Providers return this station's data of one type.
    using RFIDCardsProvider = zyl::Function<std::vector<SyncRFIDCard>()>;
    using LEDConfigProvider = zyl::Function<SyncLEDConfig()>;
    using TimersProvider = zyl::Function<std::vector<SyncTimer>()>;
    using DeviceConfigProvider = zyl::Function<SyncDeviceConfig()>;
    using DisplayContentProvider = zyl::Function<SyncDisplayContent()>;
    // Appliers install a received set and return true on success. The card and timer appliers
    // also get the full-set flag: a full set replaces what the station holds, any other set
    // only adds and updates.
    using RFIDCardsApplier = zyl::Function<bool(std::vector<SyncRFIDCard> const&, bool fullSync)>;
    using LEDConfigApplier = zyl::Function<bool(SyncLEDConfig const&)>;
    using TimersApplier = zyl::Function<bool(std::vector<SyncTimer> const&, bool fullSync)>;
    using DeviceConfigApplier = zyl::Function<bool(SyncDeviceConfig const&)>;
    using DisplayContentApplier = zyl::Function<bool(SyncDisplayContent const&)>;
    // Told the type, the success and the error text after each apply of received data.
    using SyncCompleteCallback = zyl::Function<void(SyncDataTypeE, bool, zyl::String const&)>;
    // Keeps a type's version across restarts.
    using VersionSaver = zyl::Function<void(SyncDataTypeE, uint64_t)>;

    static constexpr char const* APPLY_ERROR = "Failed to apply sync data";

    static TopologicalGroupSyncManager& instance();
    explicit TopologicalGroupSyncManager(Clock clock = Clock());
    ~TopologicalGroupSyncManager();
    TopologicalGroupSyncManager(TopologicalGroupSyncManager const&) = delete;
    TopologicalGroupSyncManager& operator=(TopologicalGroupSyncManager const&) = delete;

    // Set-up; the service is not owned and must outlive its use here.
    void setCoordinationService(StationCoordinationService* service);
    void setStationId(zyl::String const& stationId);
    void setTopologicalGroupId(uint64_t groupId);

    // Registry of the data sources and sinks; an empty callable removes one.
    void setRFIDCardsProvider(RFIDCardsProvider provider);
    void setLEDConfigProvider(LEDConfigProvider provider);
    void setTimersProvider(TimersProvider provider);
    void setDeviceConfigProvider(DeviceConfigProvider provider);
    void setDisplayContentProvider(DisplayContentProvider provider);
    void setRFIDCardsApplier(RFIDCardsApplier applier);
    void setLEDConfigApplier(LEDConfigApplier applier);
    void setTimersApplier(TimersApplier applier);
    void setDeviceConfigApplier(DeviceConfigApplier applier);
    void setDisplayContentApplier(DisplayContentApplier applier);
    void setSyncCompleteCallback(SyncCompleteCallback callback);
    void setVersionSaver(VersionSaver saver);
    // The version a type held before a restart (kept when not higher than the one held now).
    void restoreVersion(SyncDataTypeE type, uint64_t version);

    void setSyncEnabled(SyncDataTypeE type, bool enabled);
    // True for a type without an entry.
    bool isSyncEnabled(SyncDataTypeE type) const;

    void requestSync(std::vector<SyncDataTypeE> const& types, bool fullSync);
    void requestFullSync();
    // This station's data set of one type to the group, under a new version.
    void broadcastData(SyncDataTypeE type);
    void broadcastAllData();

    void handleSyncRequest(TopologicalSyncRequestMessage const& message, zyl::String const& fromStation);
    void handleSyncData(TopologicalSyncDataMessage const& message, zyl::String const& fromStation);

    // The data of one type in the JSON of its payload key ("rfid_cards" array, "led_config"
    // object, ...), for carriers other than the group broadcast; false without a provider.
    bool collectPayload(SyncDataTypeE type, nlohmann::json& payload);
    // Reads such a payload and hands it to the type's applier; versions are not involved.
    // False when the payload does not read, without an applier, or when the applier fails.
    bool applyPayload(SyncDataTypeE type, nlohmann::json const& payload, bool fullSync);

    // {"topological_group_id", "station_id", "sync_status": [one SyncStatus per type, in type order]}.
    nlohmann::json getStatus() const;

private:
    void initializeSyncStatus();
    // Lock held.
    bool enabledLocked(SyncDataTypeE type) const;
    SyncStatus& entryLocked(SyncDataTypeE type);
    TopologicalSyncDataMessage collectData(SyncDataTypeE type);
    bool applyData(TopologicalSyncDataMessage const& message);
    // Lock held. Collects and broadcasts one type; a new version when `newVersion`, else the
    // version held.
    void sendDataLocked(SyncDataTypeE type, bool newVersion);
    void answerRequest(SyncDataTypeE type);
    // The three reasons to ignore a received message.
    bool ignored(CoordinationMessageBase const& message, zyl::String const& fromStation) const;

    Clock m_clock;
    mutable zyl::Mutex m_lock;
    uint64_t m_topologicalGroupId = 0;
    zyl::String m_stationId;
    StationCoordinationService* m_service = nullptr;
    std::map<SyncDataTypeE, SyncStatus> m_status;
    RFIDCardsProvider m_rfidCardsProvider;
    LEDConfigProvider m_ledConfigProvider;
    TimersProvider m_timersProvider;
    DeviceConfigProvider m_deviceConfigProvider;
    DisplayContentProvider m_displayContentProvider;
    RFIDCardsApplier m_rfidCardsApplier;
    LEDConfigApplier m_ledConfigApplier;
    TimersApplier m_timersApplier;
    DeviceConfigApplier m_deviceConfigApplier;
    DisplayContentApplier m_displayContentApplier;
    SyncCompleteCallback m_syncComplete;
    VersionSaver m_versionSaver;
};

}  // namespace kesl::coordination
