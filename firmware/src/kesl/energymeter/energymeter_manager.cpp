#include "kesl/energymeter/energymeter_manager.h"

#include <nlohmann/json.hpp>

#include "kesl/energymeter/energymeter_events.h"
#include "kesl/kesl_device/device_port.h"
#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/time.h"

namespace kesl {
namespace {

namespace em = zyl::driver::energymeter;
using kesl::device::ChargingStrategyE;


zyl::Optional<cp::InternalId> mainEnergymeterId() {
    const EnergymeterDevicePort* device = energymeterDeviceSlot().get();
    return device != nullptr ? device->mainEnergymeterId() : zyl::Optional<cp::InternalId>();
}

std::vector<ChargingStrategyE> strategiesFor(bool enetMonitor) {
    if (enetMonitor) {
        return {ChargingStrategyE::boost, ChargingStrategyE::eco, ChargingStrategyE::normal};
    }
    return {ChargingStrategyE::boost};
}

}  // namespace

const char* const EnergymeterManager::kPauseReason = "energymeter_offline";

EnergymeterManager& EnergymeterManager::instance() {
    struct Instance : EnergymeterManager {};
    static Instance manager;
    return manager;
}

EnergymeterManager::EnergymeterManager() = default;

EnergymeterManager::~EnergymeterManager() = default;

void EnergymeterManager::setUtcClock(int64_t (*nowMs)()) { m_utcClock.store(nowMs); }

int64_t EnergymeterManager::nowMs() const {
    int64_t (*clock)() = m_utcClock.load();
    return clock != nullptr ? clock() : zyl::time::getUTCTimestamp().value();
}

zyl::ErrorE EnergymeterManager::set(const std::vector<EnergymeterSet>& list) {
    zyl::ErrorE result = zyl::ErrorE::Ok;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
        result = _setVersioned(list);
    }
    releaseOrphanedPauses();
    return result;
}

zyl::ErrorE EnergymeterManager::edit(const zyl::Function<bool(std::vector<EnergymeterSet>&)>& change) {
    zyl::ErrorE result = zyl::ErrorE::Ok;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
        std::vector<EnergymeterSet> list;
        for (const EnergymeterGet& meter : _get()) {
            list.emplace_back(meter.config);
        }
        if (!change(list)) {
            return zyl::ErrorE::Ok;
        }
        result = _setVersioned(list);
    }
    releaseOrphanedPauses();
    return result;
}

zyl::ErrorE EnergymeterManager::_setVersioned(const std::vector<EnergymeterSet>& list) {
    std::vector<EnergymeterConfig> old;
    old.reserve(m_meters.size());
    for (const Energymeter& meter : m_meters) {
        old.push_back(meter.get().config);
    }

    std::vector<EnergymeterSet> next = list;
    for (EnergymeterSet& entry : next) {
        const cp::InternalId id = entry.internal_id.value();
        const EnergymeterConfig* same = nullptr;
        if (id.value() != 0) {
            for (const EnergymeterConfig& o : old) {
                if (o.internal_id.value() == id && o.sameSettings(entry)) {
                    same = &o;
                    break;
                }
            }
        }
        if (same != nullptr) {
            entry.sync_version.set(same->sync_version.value());
        } else {
            entry.sync_version.set(nextSyncVersion());
        }
    }
    for (const EnergymeterConfig& o : old) {
        const cp::InternalId id = o.internal_id.value();
        if (id.value() == 0) {
            continue;
        }
        bool kept = false;
        for (const EnergymeterSet& entry : next) {
            kept = kept || entry.internal_id.value() == id;
        }
        if (!kept) {
            addEnergymeterTombstone(id);
        }
    }

    bool enet = false;
    for (const EnergymeterSet& entry : list) {
        enet = enet || entry.usage.value() == em::UsageE::enet_monitor;
    }
    m_chargingStrategies.set(strategiesFor(enet));

    return _set(next);
}

zyl::ErrorE EnergymeterManager::_set(const std::vector<EnergymeterSet>& list) {
    const size_t n = list.size();
    LOG_DEBUG("Clearing energymeters..");
    for (size_t i = n; i < m_meters.size(); ++i) {
        m_meters[i].shutdownDevice();
    }
    {
        zyl::LockGuard<zyl::Mutex> guard(m_readingMutex);
        while (m_meters.size() > n) {
            m_meters.pop_back();
        }
        while (m_meters.size() < n) {
            m_meters.emplace_back();
        }
    }
    LOG_DEBUG("Clearing energymeters done.");

    const zyl::Optional<cp::InternalId> main = mainEnergymeterId();
    const uint32_t mainId = main ? main->value() : 0;

    bool enetMonitor = false;
    for (size_t i = 0; i < n; ++i) {
        Energymeter& meter = m_meters[i];
        meter.setArg(this);
        meter.setStatusUpdateCb(&EnergymeterManager::energymeterStatusUpdateCb);
        EnergymeterSet cfg = list[i];
        if (cfg.internal_id.value().value() == 0) {
            cfg.internal_id.set(cp::InternalId::generate());
        }
        const bool isMain = mainId != 0 && mainId == cfg.internal_id.value().value();
        cfg.usage.set(isMain ? em::UsageE::enet_monitor : em::UsageE::evse_monitor);
        const zyl::ErrorE result = meter.set(cfg);
        if (isMain && cfg.enable.value()) {
            enetMonitor = true;
        }
        LOG_TRACE("Energymeter set. {}", static_cast<uint32_t>(result));
    }

    m_eventSource.emit(zyl::UniquePtr<zyl::event::EventBase>(new EnergymeterENetEvent(enetMonitor)));
    m_chargingStrategies.set(strategiesFor(enetMonitor));
    _collectOrphanedPauses();
    return _configSave();
}

std::vector<EnergymeterGet> EnergymeterManager::get() const {
    zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
    return _get();
}

std::vector<EnergymeterGet> EnergymeterManager::_get() const {
    std::vector<EnergymeterGet> out;
    out.reserve(m_meters.size());
    for (const Energymeter& meter : m_meters) {
        out.push_back(meter.get());
    }
    return out;
}

std::vector<EnergymeterGet> EnergymeterManager::getUpdate() const {
    zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
    std::vector<EnergymeterGet> out;
    out.reserve(m_meters.size());
    for (const Energymeter& meter : m_meters) {
        out.push_back(meter.getUpdate());
    }
    return out;
}

const Energymeter* EnergymeterManager::_pairedMeter(const cp::InternalId& cp) const {
    for (const Energymeter& meter : m_meters) {
        const EnergymeterGet m = meter.get();
        const zyl::Optional<cp::InternalId>& evse = m.config.evse_id.value();
        if (evse && *evse == cp && m.config.enable.value() &&
            m.config.usage.value() == em::UsageE::evse_monitor) {
            return &meter;
        }
    }
    return nullptr;
}

zyl::Optional<EnergymeterGet> EnergymeterManager::getForEvse(const cp::InternalId& cp) const {
    zyl::LockGuard<zyl::Mutex> guard(m_readingMutex);
    const Energymeter* meter = _pairedMeter(cp);
    if (meter == nullptr) {
        return zyl::Optional<EnergymeterGet>();
    }
    return zyl::Optional<EnergymeterGet>(meter->get());
}

bool EnergymeterManager::getMeterReadingForCP(const cp::InternalId& cp, em::Measurement& out) const {
    zyl::LockGuard<zyl::Mutex> guard(m_readingMutex);
    const Energymeter* meter = _pairedMeter(cp);
    if (meter == nullptr) {
        return false;
    }
    const EnergymeterGet m = meter->get();
    if (!m.online()) {
        return false;
    }
    out = m.status.measurement.value();
    return true;
}

uint32_t EnergymeterManager::getPulsesPerKwh(const cp::InternalId& cp) const {
    zyl::LockGuard<zyl::Mutex> guard(m_readingMutex);
    for (const Energymeter& meter : m_meters) {
        const EnergymeterGet m = meter.get();
        const zyl::Optional<cp::InternalId>& evse = m.config.evse_id.value();
        if (evse && *evse == cp && m.config.enable.value()) {
            return m.config.pulse_mode.value() == em::PulseModeE::gpio ? 0 : m.config.pulses_per_kwh.value();
        }
    }
    return 0;
}

nlohmann::json EnergymeterManager::getSimulatorList() const {
    zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
    nlohmann::json list = nlohmann::json::array();
    for (const Energymeter& meter : m_meters) {
        const EnergymeterGet m = meter.get();
        if (m.config.model.value() != em::ModelE::simulator) {
            continue;
        }
        const em::Measurement& reading = m.status.measurement.value();
        nlohmann::json phases = nlohmann::json::array();
        for (const em::LineMeasurement& line : reading.lines) {
            phases.push_back({{"current", line.current},
                              {"voltage", line.voltage},
                              {"frequency", line.frequency},
                              {"power_factor", line.powerFactor}});
        }
        const em::EnergymeterDeviceBase* device = meter.device();
        list.push_back({{"internal_id", m.config.internal_id.value().value()},
                        {"name", m.config.name.value().c_str()},
                        {"enable", m.config.enable.value()},
                        {"connection_state", em::connectionStateText(m.status.connectionState.value())},
                        {"total_power", reading.totalPower},
                        {"total_energy", reading.totalEnergy},
                        {"phases", phases},
                        {"scenario", device != nullptr ? device->getScenario().c_str() : "none"}});
    }
    return list;
}

bool EnergymeterManager::setSimulatorScenario(const zyl::String& internalIdText,
                                              const zyl::String& scenario) {
    zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
    for (const Energymeter& meter : m_meters) {
        const EnergymeterGet m = meter.get();
        if (!(m.config.internal_id.value().toString() == internalIdText)) {
            continue;
        }
        if (m.config.model.value() != em::ModelE::simulator) {
            return false;
        }
        if (em::EnergymeterDeviceBase* device = meter.device()) {
            device->setScenario(scenario);
        }
        return true;
    }
    return false;
}

void EnergymeterManager::stop() {
    zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
    for (Energymeter& meter : m_meters) {
        meter.shutdownDevice();
    }
}

bool EnergymeterManager::takeChargingStrategiesChanged() {
    zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
    bool const changed = m_chargingStrategies.isChanged();
    m_chargingStrategies.clearChanged();
    return changed;
}

zyl::Parameter<std::vector<ChargingStrategyE>> EnergymeterManager::getChargingStrategies() const {
    zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
    return m_chargingStrategies;
}

}  // namespace kesl
