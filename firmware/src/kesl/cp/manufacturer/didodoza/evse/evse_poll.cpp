// One poll of a Didodoza board: pending settings, the status exchange, fault supervision,
// session tracking, energy bookkeeping and the charge-point events they produce.

#include <string>
#include <utility>

#include "drivers/energymeter/energymeter_types.h"
#include "kesl/auth_timer_manager.h"
#include "kesl/cp/cp_manager_port.h"
#include "kesl/cp/manufacturer/didodoza/evse/evse_device.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/incident/incident_reporter.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/rfid/uid_mask.h"
#include "log/logging.h"

namespace kesl {

using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEErrorE;

namespace {

// Session state codes.
constexpr uint32_t kUndetermined = 0;
constexpr uint32_t kNoVehicleAuto = 2;
constexpr uint32_t kNoVehicle = 3;
constexpr uint32_t kNoVehicleTimer = 4;
constexpr uint32_t kFault = 5;
constexpr uint32_t kWantsToCharge = 6;
constexpr uint32_t kChargingStarted = 7;
constexpr uint32_t kPausedByVehicle = 8;
constexpr uint32_t kCharging = 13;
constexpr uint32_t kBelowMinimum = 14;
constexpr uint32_t kConnectedAuto = 15;
constexpr uint32_t kWaitingForAuthorization = 16;

bool autoAuthorizeSetting() {
    DevicePort* device = devicePortSlot().get();
    return device != nullptr && device->autoAuthorize();
}

uint64_t nowUtcMs() { return static_cast<uint64_t>(zyl::time::getUTCTimestamp().value()); }

const char* faultName(EVSEErrorE error) {
    switch (error) {
        case EVSEErrorE::Overvoltage: return "Overvoltage";
        case EVSEErrorE::Overcurrent: return "Overcurrent";
        case EVSEErrorE::TemperatureTooHigh: return "TemperatureTooHigh";
        case EVSEErrorE::UnsupportedChargingMode: return "UnsupportedChargingMode";
        case EVSEErrorE::RelayStuckClosed: return "RelayStuckClosed";
        case EVSEErrorE::RelayCouldNotClose: return "RelayCouldNotClose";
        case EVSEErrorE::ErrorOnRCD: return "ErrorOnRCD";
        case EVSEErrorE::ErrorOnPENWires: return "ErrorOnPENWires";
        default: return "Invalid";
    }
}

cp::common::AuthorizedByE toChargePointSource(EVSEAuthorizedByE by) {
    using cp::common::AuthorizedByE;
    switch (by) {
        case EVSEAuthorizedByE::NotCharging: return AuthorizedByE::not_charging;
        case EVSEAuthorizedByE::RFID: return AuthorizedByE::rfid;
        case EVSEAuthorizedByE::Remote: return AuthorizedByE::remote;
        case EVSEAuthorizedByE::OCPP: return AuthorizedByE::ocpp;
        case EVSEAuthorizedByE::Timer: return AuthorizedByE::timer;
        case EVSEAuthorizedByE::Auto: return AuthorizedByE::auto_;
        default: return AuthorizedByE::unknown;
    }
}

}  // namespace

cp::CPEventData EVSE::EVSEDevice::_sessionEvent(cp::CPEventE kind, bool namedSession) const {
    cp::CPEventData event;
    event.event = kind;
    event.internalId = m_configInternal.internalId.value();
    event.connectorId = 1;
    event.timestamp = nowUtcMs();
    if (namedSession) {
        event.session.internalId = event.internalId;
        event.session.connectorId = 1;
    }
    return event;
}

void EVSE::EVSEDevice::_queueEvent(cp::CPEventData event) { m_pendingEvents.push_back(std::move(event)); }

zyl::ErrorE EVSE::EVSEDevice::poll() {
    std::vector<cp::CPEventData> events;
    std::vector<Incident> incidents;
    zyl::ErrorE result = zyl::ErrorE::Ok;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        const bool pauseLatchedAtStart = m_pauseLatched;
        const cp::InternalId cpId = m_configInternal.internalId.value();

        bool configFailed = false;
        if (m_configDirty) {
            result = updateConfig();
            if (result != zyl::ErrorE::Ok) {
                LOG_ERROR("EVSE config packet failed {}", static_cast<int>(result));
                configFailed = true;
            } else {
                m_configDirty = false;
            }
        }
        if (!configFailed) {
            result = updateStatus();
            if (result != zyl::ErrorE::Ok) {
                LOG_ERROR("EVSE main control packet failed {}", static_cast<int>(result));
            }
        }

        // Fault supervision.
        uint32_t state = m_lastEvent;
        m_faultDelay.check();
        if (m_status.errors.value().empty() && result == zyl::ErrorE::Ok) {
            if (m_faultPending) {
                m_faultDelay.stop();
                (void)m_faultDelay.expired();
                m_faultPending = false;
                m_errorMessage.clear();
                cp::CPEventData cleared;
                cleared.event = cp::CPEventE::ErrorsCleared;
                cleared.internalId = cpId;
                _queueEvent(std::move(cleared));
                state = kUndetermined;
            }
            m_status.connectionState.set(2u);
        } else if (m_faultDelay.expired()) {
            m_status.connectionState.set(1u);
            m_errorMessage = result != zyl::ErrorE::Ok
                                 ? zyl::String(("RS485 communication error (code " +
                                                std::to_string(static_cast<int>(result)) + ")")
                                                   .c_str())
                                 : zyl::String();
            state = kFault;
        } else if (!m_faultDelay.running() && !m_faultPending) {
            m_faultDelay.reset();
            m_faultPending = true;
        }

        // Registry entry of the charge point.
        if (cp::CPManagerPort* manager = cp::cpManagerSlot().get()) {
            const float energy = static_cast<float>(m_measurement.overallEnergy);
            manager->updateCPContact(cpId, energy > 0.0f ? zyl::Optional<float>(energy) : zyl::Optional<float>(),
                                     zyl::time::getUpTime());
        }

        if (m_status.connectionState.value() != m_lastReportedConnectionState) {
            m_lastReportedConnectionState = m_status.connectionState.value();
            cp::CPEventData changed = _sessionEvent(cp::CPEventE::ConnectionStateChanged, false);
            changed.connectionState = m_lastReportedConnectionState == 2 ? cp::common::ConnectionStateE::online
                                                                         : cp::common::ConnectionStateE::offline;
            _queueEvent(std::move(changed));
        }

        if (state != kFault) {
            const uint32_t vehicle = m_status.vehicleState.value();
            const uint32_t charging = m_status.chargingState.value();
            LOG_TRACE("[EVSE {}] vehicleState={} chargingState={} vehicleConnected={} chargingStarted={} lastEvent={}",
                      _evseId(), vehicle, charging, m_vehicleConnected, m_chargingStarted, m_lastEvent);
            const uint32_t unauthorizedState = autoAuthorizeSetting() ? kConnectedAuto : kWaitingForAuthorization;
            if (vehicle == 1) {
                m_chargingStarted = false;
                m_status.power.set(0.0f);
                if (AuthTimerManager::enabled()) {
                    zyl::LockGuard<zyl::Mutex> timerGuard(AuthTimerManager::m_lock);
                    cp::InternalId scratch;
                    state = AuthTimerManager::_mayAuthorize(scratch) ? kNoVehicleTimer : kNoVehicle;
                } else {
                    state = autoAuthorizeSetting() ? kNoVehicleAuto : kNoVehicle;
                }
            } else if (vehicle == 2) {
                if (m_chargingStarted) {
                    if (m_pauseLatched) {
                        state = kPausedByVehicle;
                    } else if (m_currentAvailable) {
                        m_pauseLatched = true;
                        state = kPausedByVehicle;
                    } else {
                        state = kBelowMinimum;
                    }
                } else {
                    state = unauthorizedState;
                }
            } else if (vehicle == 3) {
                if (charging == 1) {
                    state = kWantsToCharge;
                } else if (charging == 2 || charging == 3) {
                    if (m_status.authorized.value()) {
                        if (!m_chargingStarted) {
                            state = kChargingStarted;
                            m_chargingStarted = true;
                        } else {
                            state = kCharging;
                        }
                    } else {
                        state = unauthorizedState;
                    }
                } else {
                    LOG_WARN("[EVSE] Unknown charging state in vehicle-connected handler");
                }
            }
        }

        const uint32_t previous = m_lastEvent;
        if (state != m_lastEvent) {
            LOG_INFO("[EVSE {}] Event transition: {} -> {}", _evseId(), m_lastEvent, state);
            const float boardEnergy = static_cast<float>(m_measurement.overallEnergy);
            switch (state) {
                case kPausedByVehicle: {
                    cp::CPEventData paused = _sessionEvent(cp::CPEventE::ChargingPaused);
                    paused.session.energy = boardEnergy;
                    paused.session.overallEnergy = boardEnergy;
                    _queueEvent(std::move(paused));
                    LOG_INFO("[EVSE] Charging paused on EVSE {}", _evseId());
                    break;
                }
                case kCharging:
                    if (pauseLatchedAtStart) {
                        _queueEvent(_sessionEvent(cp::CPEventE::ChargingResumed));
                        LOG_INFO("[EVSE] Charging resumed on EVSE {}", _evseId());
                    }
                    break;
                case kBelowMinimum: {
                    cp::CPEventData warning;
                    warning.event = cp::CPEventE::Warning;
                    warning.internalId = cpId;
                    warning.warning = cp::ac::WarningE::charging_current_below_minimum;
                    _queueEvent(std::move(warning));
                    cp::CPEventData insufficient;
                    insufficient.event = cp::CPEventE::InsufficientCurrent;
                    insufficient.internalId = cpId;
                    _queueEvent(std::move(insufficient));
                    LOG_INFO("[EVSE {}] Charging current below 6 A minimum", _evseId());
                    break;
                }
                case kFault: {
                    cp::CPEventData fault;
                    fault.event = cp::CPEventE::Error;
                    fault.internalId = cpId;
                    fault.error = cp::ac::ErrorE::unknown;
                    for (EVSEErrorE error : m_status.errors.value()) {
                        const auto value = static_cast<uint32_t>(error);
                        if (value > 1) {
                            fault.error = value <= 9 ? static_cast<cp::ac::ErrorE>(value) : cp::ac::ErrorE::unknown;
                            break;
                        }
                    }
                    if (!m_errorMessage.empty()) {
                        fault.message = m_errorMessage;
                    }
                    _queueEvent(std::move(fault));
                    for (EVSEErrorE error : m_status.errors.value()) {
                        if (static_cast<uint32_t>(error) < 2) {
                            continue;
                        }
                        const std::string id = std::to_string(_evseId());
                        const std::string name = faultName(error);
                        incidents.push_back({"evse_fault:" + id + ":" + name, "EVSE " + id + " fault: " + name});
                    }
                    break;
                }
                case kChargingStarted: {
                    m_overallEnergyOnStart = static_cast<uint32_t>(m_measurement.overallEnergy);
                    m_lastEnergyUpdate = zyl::time::getUpTime();
                    m_measurement.sessionEnergy = 0;
                    LOG_INFO("[EVSE] Charging started on EVSE {} (token: {}, authorized_by: {}, RFID: {}, "
                             "energy_start: {})",
                             _evseId(), kesl::rfid::maskedUid(m_status.token.value()),
                             hardware::evse::toString(m_status.authorizedBy.value()), "N/A",
                             m_overallEnergyOnStart);
                    const uint64_t start = nowUtcMs();
                    m_configInternal.lastSessionStart.set(start);
                    cp::CPEventData started = _sessionEvent(cp::CPEventE::ChargingStarted);
                    started.session.token = m_status.token.value();
                    started.session.rfidUid = zyl::String();
                    started.session.authorizedBy = toChargePointSource(m_status.authorizedBy.value());
                    started.session.startTime = static_cast<int64_t>(start);
                    started.session.energyStart = static_cast<float>(m_overallEnergyOnStart);
                    _queueEvent(std::move(started));
                    break;
                }
                default: break;
            }

            // Vehicle tracking.
            if (!m_vehicleConnected &&
                (state == kWantsToCharge || state == kConnectedAuto || state == kWaitingForAuthorization)) {
                m_vehicleConnected = true;
                LOG_INFO("[EVSE] Vehicle connected to EVSE {}", _evseId());
                _queueEvent(_sessionEvent(cp::CPEventE::VehicleConnected, false));
            } else if (m_vehicleConnected && (state == kNoVehicleAuto || state == kNoVehicle || state == kNoVehicleTimer) &&
                       previous > 1) {
                LOG_INFO("[EVSE] Vehicle disconnected, ending session on EVSE {}", _evseId());
                _resetAuthorization();
                m_status.chargingCurrent.set(0u);
                const uint64_t end = nowUtcMs();
                m_configInternal.lastSessionEnd.set(end);
                cp::CPEventData stopped = _sessionEvent(cp::CPEventE::ChargingStopped);
                stopped.session.stopTime = static_cast<int64_t>(end);
                stopped.session.duration =
                    static_cast<int64_t>(end) - static_cast<int64_t>(m_configInternal.lastSessionStart.value());
                stopped.session.energy = boardEnergy;
                stopped.session.overallEnergy = boardEnergy;
                _queueEvent(std::move(stopped));
                if (limiter::consumerRegistered(*this)) {
                    limiter::unregisterConsumer(*this);
                }
                m_vehicleConnected = false;
                _queueEvent(_sessionEvent(cp::CPEventE::VehicleDisconnected, false));
            }
            m_lastEvent = state;
        }

        if (state == kCharging || state == kPausedByVehicle) {
            updateCurrentConsumed();
        }
        events.swap(m_pendingEvents);
    }

    // The manager may call back into the EVSE manager and this device on this thread.
    if (cp::CPManagerPort* manager = cp::cpManagerSlot().get()) {
        for (const cp::CPEventData& event : events) {
            manager->handleCPEvent(event);
        }
    }
    if (incident::IncidentReporter* reporter = incident::instanceSlot()) {
        for (const Incident& entry : incidents) {
            reporter->report(entry.key, "evse_fault", entry.message);
        }
    }
    return result;
}

void EVSE::EVSEDevice::updateCurrentConsumed() {
    const cp::InternalId cpId = m_configInternal.internalId.value();
    const zyl::Optional<EnergymeterGet> meter = EnergymeterManager::instance().getForEvse(cpId);
    float energy = static_cast<float>(m_measurement.overallEnergy);
    const bool useMeter = meter.hasValue() && meter->online();
    if (useMeter) {
        const zyl::driver::energymeter::Measurement& reading = meter->status.measurement.value();
        for (size_t i = 0; i < 3; ++i) {
            m_measurement.voltage[i] = reading.lines[i].voltage;
            m_measurement.current[i] = reading.lines[i].current;
        }
        energy = reading.totalEnergy;
        LOG_TRACE("Using paired energymeter data for EVSE {}, powerConsumption: {}", cpId.toString(), energy);
    }
    const auto counter = static_cast<uint32_t>(m_measurement.overallEnergy);
    LOG_TRACE("m_measurement.overallEnergy: {}\nm_overallEnergyOnStart: {}{}", counter, m_overallEnergyOnStart,
              useMeter ? " (using external energymeter)" : "");
    if (counter < m_overallEnergyOnStart) {
        m_overallEnergyOnStart = counter;
    }
    const uint32_t delta = counter - m_overallEnergyOnStart;
    m_measurement.sessionEnergy += delta;
    m_lastEnergyUpdate = zyl::time::getUpTime();

    float power = 0.0f;
    for (size_t i = 0; i < 3; ++i) {
        power += m_measurement.voltage[i] * m_measurement.current[i] * m_measurement.powerFactor[i];
    }
    m_status.power.set(power > 0.0f ? power : 0.0f);

    cp::CPEventData update = _sessionEvent(cp::CPEventE::ChargingUpdate);
    update.session.energy = energy;
    update.session.overallEnergy = static_cast<float>(counter);
    update.session.activePower = m_status.power.value();
    for (size_t i = 0; i < 3; ++i) {
        update.session.voltage[i] = m_measurement.voltage[i];
        update.session.current[i] = m_measurement.current[i];
    }
    update.session.temperature[0] = static_cast<float>(m_measurement.temperature);
    update.session.temperature[1] = static_cast<float>(m_measurement.externalTemperature);
    _queueEvent(std::move(update));
    m_overallEnergyOnStart = counter;
}

}  // namespace kesl
