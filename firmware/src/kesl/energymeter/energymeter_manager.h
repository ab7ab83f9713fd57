#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "drivers/board/rs485_manager.h"
#include "drivers/energymeter/energymeter_device_base.h"
#include "kesl/cp/internal_id.h"
#include "kesl/energymeter/energymeter_config.h"
#include "kesl/energymeter/energymeter_ports.h"
#include "kesl/enums/kesl_enums.h"
#include "kesl/event/event_queue.h"
#include "zyl/error.h"
#include "zyl/function.h"
#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/optional.h"
#include "zyl/parameter.h"
#include "zyl/string.h"
#include "zyl/unique_ptr.h"

namespace kesl {

// One configured meter: its snapshot and its driver. The snapshot is guarded by the meter's
// own mutex (the driver's thread writes the live values while other threads copy them); the
// driver is touched only under the manager's list mutex.
class Energymeter {
public:
    using StatusCb = void (*)(EnergymeterGet, void*);

    Energymeter() = default;
    ~Energymeter() = default;
    Energymeter(const Energymeter&) = delete;
    Energymeter& operator=(const Energymeter&) = delete;

    // Preconditions: not null.
    void setArg(void* arg);
    void setStatusUpdateCb(StatusCb cb);

    // Stores the configuration and creates the driver anew.
    zyl::ErrorE set(const EnergymeterSet& cfg);
    EnergymeterGet get() const;
    // The snapshot, then the changed flags of the cloud delta are cleared.
    EnergymeterGet getUpdate() const;
    // Stops and destroys the driver; the configuration stays.
    void shutdownDevice();

    zyl::driver::energymeter::EnergymeterDeviceBase* device() const { return m_device.get(); }

    static zyl::UniquePtr<zyl::driver::energymeter::EnergymeterDeviceBase> createDevice(
        const EnergymeterConfig& cfg);
    static zyl::UniquePtr<zyl::driver::energymeter::EnergymeterDeviceBase> createEastronDevice(
        const EnergymeterConfig& cfg);
    static zyl::UniquePtr<zyl::driver::energymeter::EnergymeterDeviceBase> createCarloGavazziDevice(
        const EnergymeterConfig& cfg);
    static zyl::UniquePtr<zyl::driver::energymeter::EnergymeterDeviceBase> createNoarkDevice(
        const EnergymeterConfig& cfg);
    static zyl::UniquePtr<zyl::driver::energymeter::EnergymeterDeviceBase> createShellyDevice(
        const EnergymeterConfig& cfg);
    static zyl::UniquePtr<zyl::driver::energymeter::EnergymeterDeviceBase> createVIDUVeraDevice(
        const EnergymeterConfig& cfg);
    // The configured channel when it is available, else channel 1 of the running RS485
    // service, else none.
    static std::shared_ptr<zyl::driver::board::RS485Channel> resolveRS485Bus(const EnergymeterConfig& cfg,
                                                                             const char* label);

    // The callback of every driver; `arg` is the Energymeter.
    static void statusUpdateCb(zyl::driver::energymeter::Measurement measurement,
                               zyl::driver::energymeter::ConnectionStateE state, void* arg);

private:
    mutable zyl::Mutex m_mutex;
    mutable EnergymeterGet m_data;
    zyl::UniquePtr<zyl::driver::energymeter::EnergymeterDeviceBase> m_device;
    StatusCb m_statusCb = nullptr;
    void* m_arg = nullptr;
};

// The configured energy meters: applies meter lists, creates the drivers, receives every
// reading and offers them to the rest of the station.
//
// Locks, outermost first: the list mutex (meter list, drivers, strategies), the pause-state
// mutex, the reading mutex (shape of the list for the readers), each meter's own mutex.
// The reading operations (getForEvse, getMeterReadingForCP, getPulsesPerKwh) never wait for
// the list mutex. Drivers are stopped with none of the last three held, since their threads
// take them in their callbacks.
class EnergymeterManager {
public:
    struct PairedPauseState {
        bool paused = false;
        int64_t resumeAtMs = 0;  // UTC ms; 0: no resume scheduled
    };

    static constexpr int64_t kResumeDelayMs = 10000;
    static const char* const kPauseReason;

    static EnergymeterManager& instance();
    virtual ~EnergymeterManager();
    EnergymeterManager(const EnergymeterManager&) = delete;
    EnergymeterManager& operator=(const EnergymeterManager&) = delete;

    // The UTC clock of the pause bookkeeping, in milliseconds (null restores the wall clock).
    void setUtcClock(int64_t (*nowMs)());

    zyl::ErrorE set(const std::vector<EnergymeterSet>& list);
    zyl::ErrorE _set(const std::vector<EnergymeterSet>& list);
    // One read-modify-write under the list mutex: `change` edits the current meter list;
    // when it returns true the list is applied as set() does, otherwise nothing changes and
    // the result is Ok.
    zyl::ErrorE edit(const zyl::Function<bool(std::vector<EnergymeterSet>&)>& change);
    std::vector<EnergymeterGet> get() const;
    std::vector<EnergymeterGet> _get() const;
    std::vector<EnergymeterGet> getUpdate() const;

    zyl::Optional<EnergymeterGet> getForEvse(const cp::InternalId& cp) const;
    bool getMeterReadingForCP(const cp::InternalId& cp, zyl::driver::energymeter::Measurement& out) const;
    uint32_t getPulsesPerKwh(const cp::InternalId& cp) const;

    nlohmann::json getSimulatorList() const;
    bool setSimulatorScenario(const zyl::String& internalIdText, const zyl::String& scenario);
    void stop();

    zyl::Parameter<std::vector<kesl::device::ChargingStrategyE>> getChargingStrategies() const;
    // Whether the supported strategies changed since the last call; clears the flag.
    bool takeChargingStrategiesChanged();
    // Events 50 and 51 (the current limiter's receiver is created here).
    zyl::event::EventSource& eventSource() { return m_eventSource; }

    // Configuration (the "energymeters" section).
    zyl::ErrorE configLoad();
    zyl::ErrorE configSave() const;
    zyl::ErrorE _configLoad();
    zyl::ErrorE _configSave() const;
    zyl::ErrorE _configGen();
    void migrateCollisionsAtBoot();
    static std::vector<zyl::Optional<uint32_t>> migrateCollisions(
        std::vector<zyl::Optional<uint32_t>> meterZones, const std::vector<zyl::Optional<uint32_t>>& cpZones);

    // Meter reports and pairing.
    static void energymeterStatusUpdateCb(EnergymeterGet meter, void* arg);
    void handlePairedMeterUpdate(const EnergymeterGet& meter);
    void checkPendingResumes();

protected:
    EnergymeterManager();

private:
    int64_t nowMs() const;
    // set() with the list mutex held: sync versions, tombstones, strategies, _set().
    zyl::ErrorE _setVersioned(const std::vector<EnergymeterSet>& list);
    // Notes the pauses whose charge point no longer has a meter that could resume it
    // (list mutex held).
    void _collectOrphanedPauses();
    // Releases the noted pauses; no lock of the manager held.
    void releaseOrphanedPauses();
    // The first enabled evse_monitor meter paired with `cp` (reading mutex held).
    const Energymeter* _pairedMeter(const cp::InternalId& cp) const;

    mutable zyl::Mutex m_listMutex;
    mutable zyl::Mutex m_readingMutex;
    std::deque<Energymeter> m_meters;
    zyl::Parameter<std::vector<kesl::device::ChargingStrategyE>> m_chargingStrategies;
    zyl::event::EventSource m_eventSource;
    zyl::Mutex m_pauseMutex;
    std::map<cp::InternalId, PairedPauseState, zyl::Less<cp::InternalId>> m_pauseStates;
    std::vector<cp::InternalId> m_orphanedPauses;  // under the pause-state mutex
    std::atomic<int64_t (*)()> m_utcClock{nullptr};
};

}  // namespace kesl
