// Charge-point simulator: the simulated charge points, the tick thread and manual actions.

#include "kesl/cp/simulator/simulator_manager.h"

#include <nlohmann/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/kesl_device/device_port.h"
#include "log/logging.h"
#include "zyl/optional.h"
#include "zyl/time.h"

namespace kesl::cp::simulator {

using common::AuthorizedByE;
using common::CurrentFlowE;
using common::StopReasonE;
using nlohmann::json;

namespace {

std::atomic<int64_t (*)()> g_utcClock{nullptr};

std::string toStd(zyl::String const& text) { return std::string(text.c_str(), text.length()); }

json stringArray(std::vector<zyl::String> const& texts) {
    json array = json::array();
    for (zyl::String const& text : texts) {
        array.push_back(toStd(text));
    }
    return array;
}

}  // namespace

char const* SimulatedCP::chargingStateText() const {
    if (!chargingActive) {
        return "not_charging";
    }
    return currentFlow == CurrentFlowE::dc ? "charging_dc" : onePhase() ? "charging_1f" : "charging_3f";
}

void SimulatedCP::stopOutput() {
    chargingActive = false;
    powerW = 0.0f;
    voltage = {};
    current = {};
}

void SimulatedCP::clearAuthorization() {
    authorized = false;
    token = zyl::String();
    authorizedBy = AuthorizedByE::remote;
}

void SimulatedCP::plugIn(int64_t nowMs) {
    vehicleConnected = true;
    connectedSeconds = 0;
    sessionStartMs = nowMs;
    sessionEnergyWh = 0.0f;
    chargingSeconds = 0;
    powerSeries.clear();
}

char const* scenarioPhaseToString(ScenarioPhaseE phase) {
    switch (phase) {
        case ScenarioPhaseE::Idle:
            return "idle";
        case ScenarioPhaseE::VehicleArriving:
            return "vehicle_arriving";
        case ScenarioPhaseE::ConnectedIdle:
            return "connected_idle";
        case ScenarioPhaseE::Authorizing:
            return "authorizing";
        case ScenarioPhaseE::PreCharge:
            return "pre_charge";
        case ScenarioPhaseE::Charging:
            return "charging";
        case ScenarioPhaseE::PostCharge:
            return "post_charge";
        case ScenarioPhaseE::Deauthorizing:
            return "deauthorizing";
        case ScenarioPhaseE::VehicleLeaving:
            return "vehicle_leaving";
    }
    return "unknown";
}

SimulatorManager& SimulatorManager::instance() {
    static SimulatorManager s_instance;
    return s_instance;
}

SimulatorManager::SimulatorManager() = default;

SimulatorManager::~SimulatorManager() { stop(); }

void SimulatorManager::setUtcClock(int64_t (*clock)()) { g_utcClock.store(clock); }

int64_t SimulatorManager::utcNowMs() {
    int64_t (*clock)() = g_utcClock.load();
    return clock != nullptr ? clock() : static_cast<int64_t>(zyl::time::getUTCTimestamp().value());
}

void SimulatorManager::start() {
    zyl::LockGuard<zyl::Mutex> lock(m_lifecycleMutex);
    if (running.exchange(true)) {
        return;
    }
    thread = zyl::Thread(std::thread([this] { _tickLoop(); }), "CP-Simulator");
    LOG_INFO("SimulatorManager started");
}

void SimulatorManager::stop() {
    zyl::LockGuard<zyl::Mutex> lock(m_lifecycleMutex);
    _stopLocked();
}

void SimulatorManager::_stopLocked() {
    {
        std::lock_guard<std::mutex> wakeLock(m_wakeMutex);
        if (!running.exchange(false)) {
            return;
        }
    }
    m_wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    LOG_INFO("SimulatorManager stopped");
}

void SimulatorManager::_tickLoop() {
    LOG_INFO("SimulatorManager tick thread started");
    while (running.load()) {
        tickAll();
        std::unique_lock<std::mutex> wakeLock(m_wakeMutex);
        m_wake.wait_for(wakeLock, std::chrono::milliseconds(1000), [this] { return !running.load(); });
    }
    LOG_INFO("SimulatorManager tick thread stopped");
}

InternalId SimulatorManager::addCP(CurrentFlowE flow, zyl::String const& name, zyl::String const& outletType,
                                   zyl::String const& outletStandard, zyl::String const& chargingMode,
                                   uint32_t priority, float pricePerKwh, float fee, InternalId id,
                                   bool fromConfig, bool autoScenario) {
    id = InternalId::reserveOrGenerate(id);
    bool const dc = flow == CurrentFlowE::dc;

    SimulatedCP cp;
    cp.id = id;
    cp.currentFlow = flow;
    cp.name = name;
    cp.outletType = outletType;
    cp.outletStandard = outletStandard;
    cp.chargingMode = chargingMode;
    cp.pricePerKwh = pricePerKwh;
    cp.fee = fee;
    cp.powerRampW = dc ? 2000u : 500u;
    cp.targetPowerW = dc ? 50000u : 11000u;
    cp.autoScenario = autoScenario;
    setPhase(cp, ScenarioPhaseE::Idle, randomInt(5, 15));
    cp.jitterFactor = 1.0f;
    cp.jitterTarget = 1.0f;
    cp.consumer = zyl::UniquePtr<kesl::CurrentConsumerBase>(new kesl::CurrentConsumerBase());
    zyl::String const label = cpTypeLabel(cp);
    double stored = 0.0;
    zyl::ErrorE const loaded = KESLDatabase::instance().getEnergyRegister(id.toString(), stored);
    cp.keepsRegister = loaded == zyl::ErrorE::Ok || loaded == zyl::ErrorE::NotFound;
    if (loaded == zyl::ErrorE::Ok && stored > 0.0) {
        cp.overallEnergyWh = static_cast<float>(stored);
        cp.storedRegisterWh = cp.overallEnergyWh;
    }

    kesl::CurrentConsumerBase* consumer = nullptr;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        if (cps.count(id) != 0) {
            // The id belongs to the charge point already held; it stays reserved for it.
            LOG_ERROR("[SIM] CP {} already exists, not added again", id.toString());
            return InternalId();
        }
        consumer = cps.emplace(id, std::move(cp)).first->second.consumer.get();
    }

    if (!fromConfig) {
        GeneralCPManager& manager = GeneralCPManager::instance();
        manager.registerCP(id, flow, consumer);

        general::DeveloperConfig config;
        config.manufacturer.set(zyl::String("kesl_tech"));
        config.model.set(zyl::String("simulator"));
        config.name.set(name);
        config.outlet_type.set(outletType);
        config.outlet_standard.set(outletStandard);
        config.priority.set(priority);
        config.price_per_kwh.set(pricePerKwh);
        config.fee.set(fee);
        config.enable.set(true);
        config.current_flow.set(zyl::String(dc ? "dc" : "ac"));
        if (!dc) {
            bool const one = chargingMode == "1-phase";
            config.charging_power_limit.set(22000u);
            config.charging_power_max.set(22000u);
            config.charging_power_default.set(11000u);
            config.phase_count.set(one ? 1u : 3u);
            config.charging_mode.set(zyl::String(one ? "1-phase" : "3-phase"));
        } else {
            config.charging_power_limit.set(50000u);
            config.charging_power_max.set(50000u);
            config.charging_power_default.set(50000u);
            config.charging_mode.set(zyl::String("dc"));
        }
        manager.developerSetConfig(id, config, nullptr);

        general::GeneralStatus status;
        status.current_flow.set(flow);
        status.connection_state.set(common::ConnectionStateE::online);
        status.charging_state.set(zyl::String("not_charging"));
        status.vehicle_state.set(common::VehicleStateE::not_connected);
        status.internal_id.set(id);
        manager.updateCPStatus(id, status);
    }

    LOG_INFO("[SIM] {} ADDED {} ({})", label, name, id.toString());
    return id;
}

bool SimulatorManager::removeCP(InternalId id) {
    zyl::UniquePtr<kesl::CurrentConsumerBase> consumer;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        auto it = cps.find(id);
        if (it == cps.end()) {
            return false;
        }
        if (it->second.keepsRegister) {
            KESLDatabase::instance().deleteEnergyRegister(id.toString());
        }
        consumer = std::move(it->second.consumer);
        log(it->second, "REMOVED");
        cps.erase(it);
    }
    if (consumer) {
        kesl::limiter::unregisterConsumer(*consumer);
    }
    kesl::addEvseTombstone(id);
    GeneralCPManager::instance().unregisterCP(id);
    {
        // Counted under the lifecycle lock: a creation in between starts the ticker after this stop.
        zyl::LockGuard<zyl::Mutex> lock(m_lifecycleMutex);
        if (count() == 0) {
            _stopLocked();
        }
    }
    _retireConsumer(std::move(consumer));
    return true;
}

void SimulatorManager::_beginConsumerCalls() { ++m_consumerCalls; }

void SimulatorManager::_endConsumerCalls() {
    std::vector<zyl::UniquePtr<kesl::CurrentConsumerBase>> parked;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        if (--m_consumerCalls == 0) {
            parked.swap(m_parked);
        }
    }
    for (auto& consumer : parked) {
        if (kesl::limiter::consumerRegistered(*consumer)) {
            kesl::limiter::unregisterConsumer(*consumer);
        }
    }
}

void SimulatorManager::_applyConsumerChanges(
    std::vector<std::pair<kesl::CurrentConsumerBase*, bool>> const& changes) {
    for (auto const& [consumer, add] : changes) {
        if (add) {
            kesl::limiter::registerConsumer(*consumer);
        } else {
            kesl::limiter::unregisterConsumer(*consumer);
        }
    }
    _endConsumerCalls();
}

void SimulatorManager::_retireConsumer(zyl::UniquePtr<kesl::CurrentConsumerBase> consumer) {
    if (!consumer) {
        return;
    }
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        if (m_consumerCalls != 0) {
            m_parked.push_back(std::move(consumer));
            return;
        }
    }
    // A call that read the pointer before the removal may have registered it again.
    if (kesl::limiter::consumerRegistered(*consumer)) {
        kesl::limiter::unregisterConsumer(*consumer);
    }
}

void SimulatorManager::syncConfig(InternalId id) {
    general::DeveloperConfig config;
    if (GeneralCPManager::instance().developerGetConfig(id, config) != zyl::ErrorE::Ok) {
        return;
    }
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        return;
    }
    SimulatedCP& cp = it->second;
    if (cp.currentFlow == CurrentFlowE::ac) {
        zyl::String const mode(config.phase_count.value() == 1 ? "1-phase" : "3-phase");
        if (mode != cp.chargingMode) {
            LOG_INFO("[SIM] {} charging mode changed: {} -> {}", cpPrefix(cp), cp.chargingMode, mode);
            cp.chargingMode = mode;
        }
    }
    if (!config.outlet_type.value().empty()) {
        cp.outletType = config.outlet_type.value();
    }
    if (!config.outlet_standard.value().empty()) {
        cp.outletStandard = config.outlet_standard.value();
    }
    cp.pricePerKwh = config.price_per_kwh.value();
    cp.fee = config.fee.value();
}

namespace {

bool undone(CPEventE kind, SimulatedCP const& cp) {
    switch (kind) {
        case CPEventE::ChargingStarted: return !cp.chargingActive;
        case CPEventE::Authorized: return !cp.authorized;
        case CPEventE::VehicleConnected: return !cp.vehicleConnected;
        default: return false;
    }
}

}  // namespace

bool SimulatorManager::applyAction(InternalId id, SimAction const& action) {
    // An action of another thread is told before this one changes anything
    std::unique_lock<std::recursive_mutex> acting(m_actionMutex, std::try_to_lock);
    if (!acting.owns_lock()) {
        LOG_DEBUG("[SIM] CP {}: action {} waits until another thread's action is told", id.toString(),
                  static_cast<uint32_t>(action.kind));
        acting.lock();
    }
    kesl::CurrentConsumerBase* consumer = nullptr;
    bool was = false;
    bool is = false;
    zyl::Optional<CPEventE> eventKind;
    StopReasonE stopReason = StopReasonE::unknown;
    bool saveAuto = false;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        auto it = cps.find(id);
        if (it == cps.end()) {
            return false;
        }
        SimulatedCP& cp = it->second;
        was = cp.vehicleConnected && cp.authorized;
        consumer = cp.consumer.get();
        bool const wasCharging = cp.chargingActive;

        switch (action.kind) {
            case SimActionKindE::ConnectVehicle:
                cp.plugIn(utcNowMs());
                eventKind = CPEventE::VehicleConnected;
                break;
            case SimActionKindE::DisconnectVehicle:
                cp.vehicleConnected = false;
                cp.clearAuthorization();
                cp.stopOutput();
                eventKind = CPEventE::VehicleDisconnected;
                if (wasCharging) {
                    stopReason = StopReasonE::ev_disconnected;
                }
                break;
            case SimActionKindE::Authorize:
                cp.authorized = true;
                cp.token = action.token;
                cp.authorizedBy = action.authorizedBy;
                eventKind = CPEventE::Authorized;
                break;
            case SimActionKindE::Deauthorize:
                cp.clearAuthorization();
                cp.stopOutput();
                if (wasCharging) {
                    eventKind = CPEventE::ChargingStopped;
                    stopReason = StopReasonE::deauthorized;
                }
                break;
            case SimActionKindE::StartCharging:
                if (cp.vehicleConnected && cp.authorized) {
                    if (action.powerW != 0) {
                        cp.targetPowerW = action.powerW;
                    }
                    // A charge that runs goes on (at the power given): a board tells of its start once
                    if (!cp.chargingActive) {
                        cp.chargingActive = true;
                        cp.powerSeries.clear();
                        eventKind = CPEventE::ChargingStarted;
                    }
                }
                break;
            case SimActionKindE::StopCharging:
                // The car (or its driver at the charge point) ends the charge
                cp.stopOutput();
                eventKind = CPEventE::ChargingStopped;
                stopReason = StopReasonE::local;
                break;
            case SimActionKindE::InjectError:
                cp.errors.push_back(action.error);
                eventKind = CPEventE::Error;
                break;
            case SimActionKindE::ClearErrors:
                cp.errors.clear();
                eventKind = CPEventE::ErrorsCleared;
                break;
            case SimActionKindE::InjectWarning:
                cp.warnings.push_back(action.warning);
                eventKind = CPEventE::Warning;
                break;
            case SimActionKindE::ClearWarnings:
                cp.warnings.clear();
                break;
            case SimActionKindE::SetSoc:
                if (cp.currentFlow == CurrentFlowE::dc) {
                    cp.soc = action.soc;
                    if (cp.soc > static_cast<float>(cp.dcTargetSoc)) {
                        cp.dcTargetSoc = static_cast<uint32_t>(cp.soc);
                    }
                }
                break;
            case SimActionKindE::Reset:
                cp.vehicleConnected = false;
                cp.clearAuthorization();
                cp.stopOutput();
                cp.sessionEnergyWh = 0.0f;
                cp.chargingSeconds = 0;
                cp.connectedSeconds = 0;
                cp.sessionStartMs = 0;
                cp.errors.clear();
                cp.warnings.clear();
                cp.powerSeries.clear();
                if (cp.currentFlow == CurrentFlowE::dc) {
                    cp.soc = 20.0f;
                }
                cp.autoScenario = true;
                setPhase(cp, ScenarioPhaseE::Idle, randomInt(5, 15));
                cp.scenarioElapsedS = 0;
                cp.scenarioIndex = 0;
                cp.jitterTicks = 0;
                cp.lastProgressLogS = 0;
                cp.jitterFactor = 1.0f;
                cp.jitterTarget = 1.0f;
                break;
            case SimActionKindE::EnableAuto:
                cp.autoScenario = true;
                setPhase(cp, ScenarioPhaseE::Idle, randomInt(3, 10));
                log(cp, "Auto-scenario enabled");
                saveAuto = true;
                break;
            case SimActionKindE::DisableAuto:
                cp.autoScenario = false;
                log(cp, "Auto-scenario disabled");
                saveAuto = true;
                break;
            default:
                break;
        }
        is = cp.vehicleConnected && cp.authorized;
        if (consumer != nullptr && was != is) {
            _beginConsumerCalls();
        }
    }

    if (consumer != nullptr && was != is) {
        _applyConsumerChanges({{consumer, is}});
    }

    GeneralCPManager& manager = GeneralCPManager::instance();
    if (eventKind.hasValue()) {
        bool found = false;
        general::GeneralStatus status;
        CPEventData event;
        {
            zyl::LockGuard<zyl::Mutex> lock(mutex);
            auto it = cps.find(id);
            // The event is told as the charge point stands now: a start of charging, an
            // authorisation or a plug-in that an action from within the limiter call undid
            // meanwhile (its end told already) is over, and told after that end it would open what
            // no longer is (an authorisation read then has no token, nor its source)
            if (it != cps.end() && !undone(*eventKind, it->second)) {
                found = true;
                SimulatedCP const& cp = it->second;
                int64_t const t = utcNowMs();
                status = buildGeneralStatus(cp, t);
                event = buildEvent(cp, *eventKind, stopReason);
                event.timestamp = static_cast<uint64_t>(t);
                if (*eventKind == CPEventE::VehicleDisconnected && stopReason != StopReasonE::unknown) {
                    // The unplug ends a running session: it carries the session's data (energy
                    // included) as a stop does.
                    event.session = buildEvent(cp, CPEventE::ChargingStopped, stopReason).session;
                }
                if (*eventKind == CPEventE::Error && !cp.errors.empty()) {
                    event.message = cp.errors.back();
                }
            }
        }
        if (found) {
            manager.updateCPStatus(id, status);
            manager.handleCPEvent(event);
        }
    }
    acting.unlock();

    if (saveAuto) {
        bool found = false;
        bool value = false;
        {
            zyl::LockGuard<zyl::Mutex> lock(mutex);
            auto it = cps.find(id);
            if (it != cps.end()) {
                found = true;
                value = it->second.autoScenario;
            }
        }
        if (found) {
            zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
            auto it = manager.cps.find(id);
            if (it != manager.cps.end()) {
                json& vendor = it->second.vendorConfig;
                // A charge point added at run time is saved from its configuration record; the
                // key joins a copy of that record so that the entry keeps everything it had.
                if (!vendor.is_object() || vendor.empty()) {
                    vendor = it->second.config.serialize();
                }
                vendor["auto_scenario"] = value;
                manager.configSave();
            }
        }
    }
    return true;
}

json SimulatorManager::getAllCPsJSON() {
    json array = json::array();
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    int64_t const now = utcNowMs();
    for (auto const& [id, cp] : cps) {
        bool const ac = cp.currentFlow == CurrentFlowE::ac;
        std::string const flow = toStd(common::currentFlowToString(cp.currentFlow));

        json simulation = json::object();
        simulation["vehicle_connected"] = cp.vehicleConnected;
        simulation["authorized"] = cp.authorized;
        simulation["charging_active"] = cp.chargingActive;
        simulation["target_power_w"] = cp.targetPowerW;
        simulation["errors"] = stringArray(cp.errors);
        simulation["warnings"] = stringArray(cp.warnings);
        if (cp.currentFlow == CurrentFlowE::dc) {
            simulation["dc_target_soc"] = cp.dcTargetSoc;
        }
        simulation["auto_scenario"] = cp.autoScenario;
        simulation["scenario_phase"] = scenarioPhaseToString(cp.phase);
        simulation["scenario_index"] = cp.scenarioIndex;

        json status = json::object();
        status["charging_state"] = cp.chargingStateText();
        status["connection_state"] = "online";
        status["vehicle_state"] = cp.vehicleConnected ? "connected" : "not_connected";
        status["authorized"] = cp.authorized;
        status["charging"] = cp.chargingActive;
        status["charging_power"] = static_cast<uint32_t>(cp.powerW);
        status["charging_current"] = cp.current[0];
        status["charging_voltage"] = cp.voltage[0];
        status["last_session_start"] = cp.sessionStartMs;
        status["last_session_end"] = cp.vehicleConnected ? now : int64_t{0};
        status["last_session_charging_time"] = cp.chargingSeconds;
        status["last_session_connected_time"] = cp.connectedSeconds;
        status["last_session_energy"] = cp.sessionEnergyWh;
        status["overall_energy"] = cp.overallEnergyWh;
        status["warnings"] = stringArray(cp.warnings);
        status["errors"] = stringArray(cp.errors);
        json series = json::array();
        for (SimulatedCP::PowerPoint const& point : cp.powerSeries) {
            series.push_back({{"timestamp", point.timestampMs}, {"charging_power", point.powerW}});
        }
        status["charging_power_series"] = std::move(series);
        if (ac) {
            status["last_charging_voltage_1f"] = cp.voltage[0];
            status["last_charging_current_1f"] = cp.current[0];
            status["last_charging_voltage_2f"] = cp.voltage[1];
            status["last_charging_current_2f"] = cp.current[1];
            status["last_charging_voltage_3f"] = cp.voltage[2];
            status["last_charging_current_3f"] = cp.current[2];
        } else {
            status["last_charging_voltage"] = cp.voltage[0];
            status["last_charging_current"] = cp.current[0];
            status["battery_soc"] = cp.soc;
        }

        json config = json::object();
        config["manufacturer"] = "kesl_tech";
        config["model"] = "simulator";
        config["current_flow"] = flow;
        config["name"] = toStd(cp.name);
        config["outlet_type"] = toStd(cp.outletType);
        config["outlet_standard"] = toStd(cp.outletStandard);
        config["link"] = "";
        config["priority"] = 0;
        config["enable"] = true;
        config["charging_mode"] = toStd(cp.chargingMode);
        config["charging_power_limit"] = ac ? 22000 : 50000;
        config["price_per_kwh"] = cp.pricePerKwh;
        config["fee"] = cp.fee;

        json entry = json::object();
        entry["internal_id"] = id.value();
        entry["current_flow"] = flow;
        entry["name"] = toStd(cp.name);
        entry["simulation"] = std::move(simulation);
        entry["status"] = std::move(status);
        entry["config"] = std::move(config);
        array.push_back(std::move(entry));
    }
    return array;
}

uint64_t SimulatorManager::count() {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    return cps.size();
}

bool SimulatorManager::exists(InternalId id) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    return cps.count(id) != 0;
}

kesl::CurrentConsumerBase* SimulatorManager::getConsumerPtr(InternalId id) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    return it == cps.end() ? nullptr : it->second.consumer.get();
}

}  // namespace kesl::cp::simulator
