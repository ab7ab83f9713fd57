#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "kesl/cp/internal_id.h"
#include "kesl/energymeter/energymeter_ports.h"
#include "kesl/enums/kesl_enums.h"
#include "kesl/kesl_button_manager.h"
#include "kesl/kesl_device/device_config.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/kesl_device/device_records.h"
#include "kesl/kesl_device/server_sync_versions.h"
#include "kesl/kesl_device/tombstone_list.h"
#include "kesl/pairing/pair_code_generator.h"
#include "zyl/error.h"
#include "zyl/function.h"
#include "zyl/mutex.h"
#include "zyl/time.h"

namespace kesl {

// Owner of the device model (identity, configuration, status, group settings, sync version,
// tombstones, pairing) and of the start and stop order of the device's services. No thread
// of its own: it runs on its callers' threads.
//
// Lock order: the caller's lock (the charge-point manager's, the configuration edit lock),
// then the device mutex, then the configuration manager. The device mutex is held only to
// copy or store members, never while another manager is called or an event emitted.
class DeviceManager : public DevicePort, public EnergymeterDevicePort {
public:
    // Replaceable clocks; an empty one reads the system's.
    struct Clocks {
        zyl::Function<int64_t()> utcMs;             // UTC milliseconds
        zyl::Function<zyl::time::Millis()> upTime;  // monotonic; also the pairing window's
    };

    // The five tombstone lists, in the order the documents carry them.
    enum TombstoneKindE : size_t { Evse, Timer, RfidCard, Energymeter, RfidCardReader, TombstoneKinds };
    static constexpr char const* TOMBSTONE_TYPES[TombstoneKinds] = {"evse", "timer", "rfid_card", "energymeter",
                                                                     "rfid_card_reader"};

    static DeviceManager& instance();
    // Registers the built-in charge-point factories once per process, whoever asks first.
    static void registerChargePointFactories();

    // Installs itself in devicePortSlot() and energymeterDeviceSlot(); further instances
    // exist only in tests.
    DeviceManager();
    explicit DeviceManager(Clocks clocks);
    ~DeviceManager() override;
    DeviceManager(DeviceManager const&) = delete;
    DeviceManager& operator=(DeviceManager const&) = delete;

    // False when a mandatory step failed; the steps done stay done and stop() may follow.
    bool start();
    void stop();

    // The "device" and "group" sections of config.json.
    zyl::ErrorE configLoad();
    zyl::ErrorE configSave() const;
    zyl::ErrorE loadFromConfigManager();
    zyl::ErrorE saveToConfigManager() const;

    // Identity from the certificate, /data/config and /proc/cpuinfo; always Ok.
    zyl::ErrorE infoLoad();
    // "hw_config" from the model and the registered charge points' outlets.
    void recomputeHwConfig();

    // Pairing with the cloud: a six-digit code valid for 120 s.
    void pairingStart();
    void pairingStop();
    zyl::String pairingCode() const;
    zyl::time::TimeValue pairingRemaining() const;
    device::PairingStatusE pairingStatus() const;
    device::PairingResponseE lastPairingResponse() const;
    device::PairingResponseE tryPair(std::string const& code);

    // Snapshots; deviceGetUpdate() also clears the live change flags the delta document
    // reports.
    DeviceGet deviceGet() const;
    DeviceGet deviceGetUpdate() const;
    // Changes whenever the records may have changed (after each exclusive hold of their lock): a
    // reply built from a snapshot taken at an equal figure still holds.
    uint64_t recordsGeneration() const { return m_mutex.generation.load(std::memory_order_acquire); }
    // Replaces the configuration (last writer wins), optionally draws a sync version,
    // pushes the electrical settings to the current limiter, follows "deactivate" with the
    // maintenance state and saves; the save's result.
    zyl::ErrorE deviceSet(DeviceSet const& set, bool newSyncVersion);
    // Read, merge and store under the configuration edit lock, so that concurrent editors
    // of different fields do not undo each other: `edit` changes a copy of the current
    // configuration, which is then stored with deviceSet.
    zyl::ErrorE editConfig(zyl::Function<void(DeviceConfig&)> const& edit, bool newSyncVersion = true);
    DeviceGroupConfig groupConfig() const;
    // Read, change and store the group settings in one hold of the device mutex, then save
    // (under the configuration edit lock, so saves land in edit order). `edit` changes a copy
    // of the current record and runs under the device mutex: it may only change the record.
    // A result other than Ok leaves the record as it was and is returned; else the save's.
    zyl::ErrorE editGroupConfig(zyl::Function<zyl::ErrorE(DeviceGroupConfig&)> const& edit);
    ButtonManager& buttonManager() { return m_buttons; }
    zyl::time::Sec uptime() const;

    // Periodic checks, called by each websocket service's publisher (one in the station).
    void checkTemporaryDeactivation();
    void checkOcppConnectionLossDeauth();
    void releaseOcppOutagePauses(char const* reason);

    // Applies a cloud data document: its "config" section (and "config"."log"."log_level_max").
    // Ok; a log level of the wrong JSON type throws the library's type error before anything
    // changes.
    zyl::ErrorE applyDataJSON(nlohmann::json const& document);

    // Cloud data documents. Callable from any thread that holds none of the components' locks:
    // they are taken one at a time, and none while JSON is built.
    //
    // The whole synchronised data set, leaving out what `selection` says the server holds;
    // changes nothing. The empty selection gives everything.
    nlohmann::json getDataJSON(ServerSyncVersions const& selection) const;
    // What changed since the last delta (consuming the changed flags it reports), the status of
    // every charge point, up to 32 cards marked as updated, up to 20 unsent charging records
    // and the tombstones. False with `document` untouched when there is nothing to send.
    // `recordIds` receives the records' ids and `cardIds` the cards' ids, in document order,
    // for marking them as sent once the cloud acknowledges the document.
    bool getDeltaDataJSON(nlohmann::json& document, std::vector<unsigned long>& recordIds,
                          std::vector<cp::InternalId>& cardIds);

    // DevicePort
    bool autoAuthorize() const override;
    uint64_t nextSyncVersion() override;
    void addTombstone(zyl::String const& entityType, cp::InternalId const& id) override;

    // EnergymeterDevicePort
    zyl::Optional<cp::InternalId> mainEnergymeterId() const override;

    // Tombstones. A purge mark is an insertion mark: take it with tombstoneHighWaterMark()
    // before a document's lists are serialised and purge up to it once the document is
    // acknowledged; later deletions survive, whatever their sync version.
    uint64_t tombstoneHighWaterMark() const;
    void purgeTombstonesUpTo(uint64_t mark);
    void purgeTombstones();
    void loadTombstonesFromDB();
    std::array<TombstoneList, TombstoneKinds> tombstones() const;

private:
    // A copy of the records; optionally clears the change flags the delta document reports.
    DeviceGet snapshot(bool clearReported) const;
    void clearReportedFlagsLocked() const;
    uint64_t _nextSyncVersionLocked();
    void _addTombstoneAndPersist(TombstoneKindE kind, cp::InternalId const& id);
    int64_t utcNowMs() const;
    zyl::time::Millis upTimeNow() const;
    void emitStatus(DeviceStatus const& status) const;
    void setStateLocked(device::StateE state);

    // Writers hold it alone; snapshots share it, so many readers at once (the HTTP API's
    // request threads) do not queue behind each other. Each exclusive hold gives it a new
    // generation as it ends, drawn from one process-wide count, so no two managers (as in tests)
    // ever show the same figure.
    struct RecordsLock : zyl::SharedMutex {
        RecordsLock() : generation(next()) {}
        void unlock() override {
            generation.store(next(), std::memory_order_release);
            zyl::SharedMutex::unlock();
        }
        static uint64_t next() {
            static std::atomic<uint64_t> drawn{0};
            return drawn.fetch_add(1, std::memory_order_relaxed) + 1;
        }
        std::atomic<uint64_t> generation;
    };

    Clocks m_clocks;
    mutable RecordsLock m_mutex;
    zyl::time::Millis m_startTime;
    // Guarded by m_mutex; mutable for deviceGetUpdate(), which clears change flags.
    mutable DeviceInfo m_info;
    mutable DeviceConfig m_config;
    mutable DeviceStatus m_status;
    DeviceGroupConfig m_group;
    uint64_t m_syncVersion = 0;
    // Guarded by m_outageLock, which checkOcppConnectionLossDeauth() holds throughout.
    zyl::Mutex m_outageLock;
    int64_t m_ocppOutageStartMs = 0;
    bool m_ocppOutageLatched = false;
    std::vector<cp::InternalId> m_outagePaused;
    // Guarded by m_mutex.
    std::array<TombstoneList, TombstoneKinds> m_tombstones;
    uint64_t m_tombstoneSequence = 0;
    ButtonManager m_buttons;
    // Guarded by m_mutex (the generator has its own lock as well).
    PairCodeGenerator m_pairCode;
    mutable device::PairingStatusE m_pairingStatus = device::PairingStatusE::not_in_progress;
    mutable device::PairingResponseE m_lastPairingResponse = device::PairingResponseE::not_in_progress;
    // Serialises read-merge-store writers of the configuration; taken before m_mutex.
    zyl::Mutex m_configEditLock;
};

// The reactivation time for the data documents: the time when the flag is set and it is above
// 0, else null.
nlohmann::json reactivateAtUtcJSON(bool deactivatedTemporarily, long reactivateAtUtc);

// The charging-state text of the data documents: the wire text matching `text` without regard
// to case, else "unknown" with a warning.
char const* clampChargingState(zyl::String const& text);

}  // namespace kesl
