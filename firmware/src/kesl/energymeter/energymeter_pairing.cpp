#include <algorithm>

#include "kesl/energymeter/energymeter_events.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "log/logging.h"
#include "zyl/assert.h"

namespace kesl {
namespace {

namespace em = zyl::driver::energymeter;

// Whether this meter's reports may pause and resume its charge point.
bool pairedWithPause(const EnergymeterConfig& c) {
    const zyl::Optional<cp::InternalId>& evse = c.evse_id.value();
    return evse && evse->value() != 0 && c.enable.value() && c.usage.value() == em::UsageE::evse_monitor &&
           c.pause_charging_on_connection_loss.value();
}

void setEmergencyPause(const cp::InternalId& cp, bool pause) {
    if (EnergymeterCPPort* cps = energymeterCPSlot().get()) {
        cps->setEmergencyPause(cp, pause, EnergymeterManager::kPauseReason);
    }
}

}  // namespace

void EnergymeterManager::energymeterStatusUpdateCb(EnergymeterGet meter, void* arg) {
    ZYL_ASSERT(arg != nullptr);
    EnergymeterManager& self = *static_cast<EnergymeterManager*>(arg);
    self.handlePairedMeterUpdate(meter);
    self.m_eventSource.emit(zyl::UniquePtr<zyl::event::EventBase>(new EnergymeterStatusEvent(meter)));
}

void EnergymeterManager::handlePairedMeterUpdate(const EnergymeterGet& m) {
    const EnergymeterConfig& c = m.config;
    const zyl::Optional<cp::InternalId>& evse = c.evse_id.value();
    if (c.usage.value() != em::UsageE::evse_monitor || !evse || evse->value() == 0 || !c.enable.value()) {
        return;
    }
    const cp::InternalId cp = *evse;
    const cp::InternalId meterId = c.internal_id.value();
    const bool online = m.online();

    if (online) {
        const em::Measurement reading = m.status.measurement.value();
        EnergymeterCPPort* cps = energymeterCPSlot().get();
        if (cps != nullptr) {
            cps->editChargePointStatus(
                cp, zyl::Function<void(cp::general::GeneralStatus&)>(
                        [&reading, meterId](cp::general::GeneralStatus& s) {
                            const em::LineMeasurement* l = reading.lines;
                            s.measurement_source.set(uint8_t{1});
                            s.measurement_source_energymeter_id.set(zyl::Optional<cp::InternalId>(meterId));
                            s.active_power.set(reading.totalPower);
                            s.voltage_l1.set(l[0].voltage);
                            s.voltage_l2.set(l[1].voltage);
                            s.voltage_l3.set(l[2].voltage);
                            s.current_l1.set(l[0].current);
                            s.current_l2.set(l[1].current);
                            s.current_l3.set(l[2].current);
                            s.input_frequency_l1.set(l[0].frequency);
                            s.input_frequency_l2.set(l[1].frequency);
                            s.input_frequency_l3.set(l[2].frequency);
                            // The meter measures the output as well: the document shows these for AC
                            s.charging_frequency_l1.set(l[0].frequency);
                            s.charging_frequency_l2.set(l[1].frequency);
                            s.charging_frequency_l3.set(l[2].frequency);
                            s.charging_current.set(std::max({l[0].current, l[1].current, l[2].current}));
                            s.charging_voltage.set(std::max({l[0].voltage, l[1].voltage, l[2].voltage}));
                            s.charging_power.set(reading.totalPower);
                            s.overall_energy.set(reading.totalEnergy);
                        }));
        }
    }

    const int64_t now = nowMs();
    bool pause = false;
    bool release = false;
    if (c.pause_charging_on_connection_loss.value()) {
        zyl::LockGuard<zyl::Mutex> guard(m_pauseMutex);
        PairedPauseState& state = m_pauseStates[cp];
        if (!online) {
            state.resumeAtMs = 0;
            if (!state.paused) {
                state.paused = true;
                pause = true;
                LOG_WARN("[EnergymeterManager] Paired meter {} offline, pausing CP {}", meterId.toString(),
                         cp.toString());
            }
        } else if (state.paused && state.resumeAtMs == 0) {
            state.resumeAtMs = now + kResumeDelayMs;
            LOG_WARN("[EnergymeterManager] Meter {} back online, scheduling CP {} resume in {}ms",
                     meterId.toString(), cp.toString(), kResumeDelayMs);
        }
    } else {
        zyl::LockGuard<zyl::Mutex> guard(m_pauseMutex);
        const auto it = m_pauseStates.find(cp);
        if (it != m_pauseStates.end() && it->second.paused) {
            it->second.paused = false;
            it->second.resumeAtMs = 0;
            release = true;
        }
    }
    if (pause) {
        setEmergencyPause(cp, true);
    }
    if (release) {
        LOG_INFO("[EnergymeterManager] Releasing pause on CP {} \u2014 pause-on-loss disabled",
                 cp.toString());
        setEmergencyPause(cp, false);
    }
}

void EnergymeterManager::checkPendingResumes() {
    const int64_t now = nowMs();
    std::vector<cp::InternalId> due;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_pauseMutex);
        for (auto& [cp, state] : m_pauseStates) {
            if (!state.paused || state.resumeAtMs < 1 || state.resumeAtMs > now) {
                continue;
            }
            const zyl::Optional<EnergymeterGet> meter = getForEvse(cp);
            if (meter && meter->online()) {
                state.paused = false;
                state.resumeAtMs = 0;
                due.push_back(cp);
            }
        }
    }
    for (const cp::InternalId& cp : due) {
        LOG_INFO("[EnergymeterManager] Resuming CP {} after debounce window", cp.toString());
        setEmergencyPause(cp, false);
    }
}

void EnergymeterManager::_collectOrphanedPauses() {
    zyl::LockGuard<zyl::Mutex> guard(m_pauseMutex);
    zyl::LockGuard<zyl::Mutex> reading(m_readingMutex);
    for (auto& [cp, state] : m_pauseStates) {
        if (!state.paused) {
            continue;
        }
        const bool covered =
            std::any_of(m_meters.begin(), m_meters.end(), [cp = cp](const Energymeter& meter) {
                const EnergymeterConfig c = meter.get().config;
                return pairedWithPause(c) && *c.evse_id.value() == cp;
            });
        if (!covered) {
            state.paused = false;
            state.resumeAtMs = 0;
            m_orphanedPauses.push_back(cp);
        }
    }
}

void EnergymeterManager::releaseOrphanedPauses() {
    std::vector<cp::InternalId> orphans;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_pauseMutex);
        orphans.swap(m_orphanedPauses);
    }
    for (const cp::InternalId& cp : orphans) {
        LOG_INFO("[EnergymeterManager] Releasing pause on CP {} \u2014 no paired meter with pause-on-loss",
                 cp.toString());
        setEmergencyPause(cp, false);
    }
}

}  // namespace kesl
