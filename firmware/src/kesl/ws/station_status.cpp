#include "kesl/ws/station_status.h"

#include <algorithm>
#include <limits>

#include "kesl/auth_timer_manager.h"
#include "kesl/cp/cp_common.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "zyl/error.h"

namespace kesl::ws {

namespace {

using cp::common::CurrentFlowE;
using cp::common::VehicleStateE;
using cp::general::GeneralStatus;

uint64_t energyWh(float value) { return value > 0.0f ? static_cast<uint64_t>(value) : 0u; }

uint32_t chargingTime(GeneralStatus const& status) {
    const int64_t last = status.last_session_duration.value();
    if (last == 0 && status.charging.value() && status.session_duration.value() > 0) {
        return static_cast<uint32_t>(status.session_duration.value());
    }
    return static_cast<uint32_t>(last);
}

uint32_t connectedTime(GeneralStatus const& status, int64_t nowUtcMs) {
    int64_t start = status.last_session_start.value();
    if (start == 0) start = status.session_start.value();
    if (start <= 0) return 0;
    const int64_t end = status.last_session_end.value();
    if (start < end) return static_cast<uint32_t>((end - start) / 1000);
    if (status.vehicle_state.value() == VehicleStateE::connected && start < nowUtcMs) {
        return static_cast<uint32_t>((nowUtcMs - start) / 1000);
    }
    return 0;
}

float occupancyFeeAmount(uint32_t connected, uint32_t thresholdSec, float feePerMinute) {
    if (connected == 0) return 0.0f;
    const float minutes = static_cast<float>(connected) / 60.0f;
    const float freeMinutes = static_cast<float>(thresholdSec) / 60.0f;
    return minutes > freeMinutes ? (minutes - freeMinutes) * feePerMinute : 0.0f;
}

nlohmann::json seriesPoints(std::vector<GeneralStatus::PowerSeriesPoint> const& series, size_t from) {
    nlohmann::json points = nlohmann::json::array();
    for (size_t i = from; i < series.size(); ++i) {
        points.push_back({{"timestamp", series[i].timestamp}, {"charging_power", series[i].power}});
    }
    return points;
}

nlohmann::json chargePointObject(ChargePointSnapshot const& cp, SeriesCounters& counters, bool fullSeries,
                                 int64_t nowUtcMs) {
    GeneralStatus const& s = cp.status;
    const bool ac = s.current_flow.value() == CurrentFlowE::ac;
    nlohmann::json status = {
        {"connection_state", cp::common::connectionStateToString(s.connection_state.value()).c_str()},
        {"vehicle_state", cp::common::vehicleStateToString(s.vehicle_state.value()).c_str()},
        {"charging_state", s.charging_state.value().c_str()},
        {"authorized", s.authorized.value()},
        {"auth_pending", s.auth_pending.value()},
        {"authorized_by", cp::common::authorizedByToString(s.authorized_by.value()).c_str()},
        {"charging", s.charging.value()},
        {"charging_power", s.charging_power.value()},
        {"charging_current", s.charging_current.value()},
        {"charging_voltage", s.charging_voltage.value()},
        {"last_session_start", s.last_session_start.value()},
        {"last_session_end", s.last_session_end.value()},
        {"last_session_energy", energyWh(s.last_session_energy.value())},
        {"session_energy", energyWh(s.session_energy.value())},
        {"last_session_charging_time", chargingTime(s)},
        {"overall_energy", s.overall_energy.value()},
    };
    const uint32_t connected = connectedTime(s, nowUtcMs);
    status["last_session_connected_time"] = connected;
    status["occupancy_fee_amount"] = occupancyFeeAmount(connected, cp.user.occupancy_fee_threshold.value(),
                                                        cp.user.occupancy_fee.value());
    if (ac) {
        status["last_charging_voltage_1f"] = s.voltage_l1.value();
        status["last_charging_voltage_2f"] = s.voltage_l2.value();
        status["last_charging_voltage_3f"] = s.voltage_l3.value();
        status["last_charging_current_1f"] = s.current_l1.value();
        status["last_charging_current_2f"] = s.current_l2.value();
        status["last_charging_current_3f"] = s.current_l3.value();
    } else {
        status["last_charging_voltage"] = s.charging_voltage.value();
        status["last_charging_current"] = s.charging_current.value();
        status["battery_soc"] = s.battery_soc.value();
    }

    std::vector<GeneralStatus::PowerSeriesPoint> const& series = s.powerSeries.value();
    const uint64_t n = series.size();
    uint64_t& sent = counters[cp.id];
    if (fullSeries || n < sent || (sent == 0 && n != 0)) {
        status["charging_power_series"] = seriesPoints(series, 0);
    } else if (n > sent) {
        status["charging_power_series_delta"] = seriesPoints(series, static_cast<size_t>(sent));
    }
    sent = n;

    nlohmann::json config = {
        {"price_per_kwh", cp.user.price_per_kwh.value()},
        {"fee", cp.user.fee.value()},
        {"occupancy_fee", cp.user.occupancy_fee.value()},
        {"occupancy_fee_threshold", cp.user.occupancy_fee_threshold.value()},
        {"link", cp.user.link.value().c_str()},
        {"charging_mode", cp.developer.charging_mode.value().c_str()},
        {"outlet_type", cp.developer.outlet_type.value().c_str()},
        {"outlet_standard", cp.developer.outlet_standard.value().c_str()},
        {"indicator_badge", cp.developer.indicator_badge.value().c_str()},
    };
    return {
        {"internal_id", cp.id.value()},
        {"current_flow", cp::common::currentFlowToString(s.current_flow.value()).c_str()},
        {"connector_id", cp.developer.connector_id.value()},
        {"status", std::move(status)},
        {"config", std::move(config)},
    };
}

}  // namespace

StationSnapshot readStation() {
    StationSnapshot station;
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    for (cp::InternalId const& id : cps.getIds()) {
        ChargePointSnapshot snapshot;
        snapshot.id = id;
        if (cps.userGetStatus(id, snapshot.status) != zyl::ErrorE::Ok) continue;
        cps.userGetConfig(id, snapshot.user);
        cps.developerGetConfig(id, snapshot.developer);
        station.chargePoints.push_back(std::move(snapshot));
    }
    for (EnergymeterGet const& meter : EnergymeterManager::instance().get()) {
        if (meter.config.enable.value() &&
            meter.status.connectionState.value() == zyl::driver::energymeter::ConnectionStateE::Offline) {
            station.energymeterError = true;
        }
    }
    DeviceManager& device = DeviceManager::instance();
    const device::StateE state = device.deviceGet().status.state.value();
    station.maintenanceMode = state == device::StateE::maintenance || state == device::StateE::deactivated;
    station.autoAuthorize = device.autoAuthorize();
    if (AuthTimerManager::enabled()) {
        zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
        cp::InternalId timer;
        station.timerActive = AuthTimerManager::_mayAuthorize(timer);
    }
    station.flash = zyl::driver::rfid::ElatecHidFlasher::instance().status();
    return station;
}

void runHousekeeping() {
    DeviceManager& device = DeviceManager::instance();
    device.checkTemporaryDeactivation();
    device.checkOcppConnectionLossDeauth();
    const bool maintenance = device.deviceGet().status.state.value() == device::StateE::maintenance;
    cp::GeneralCPManager::instance().checkAuthTimers(device.autoAuthorize(), maintenance);
    EnergymeterManager::instance().checkPendingResumes();
    zyl::driver::rfid::ElatecHidFlasher& flasher = zyl::driver::rfid::ElatecHidFlasher::instance();
    flasher.scan();
    if (flasher.status().state == 1) flasher.startFlash();
}

nlohmann::json chargePointStatusDocument(StationSnapshot const& station, SeriesCounters& counters, bool fullSeries,
                                         int64_t nowUtcMs) {
    std::vector<std::pair<uint32_t, nlohmann::json>> objects;
    objects.reserve(station.chargePoints.size());
    for (ChargePointSnapshot const& cp : station.chargePoints) {
        const uint32_t connector = cp.developer.connector_id.value();
        objects.emplace_back(connector == 0 ? std::numeric_limits<uint32_t>::max() : connector,
                             chargePointObject(cp, counters, fullSeries, nowUtcMs));
    }
    std::stable_sort(objects.begin(), objects.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });
    nlohmann::json payload = nlohmann::json::array();
    for (auto& entry : objects) payload.push_back(std::move(entry.second));

    nlohmann::json document = {
        {"event", "charge_point_event"},
        {"payload", std::move(payload)},
        {"energymeter_status", station.energymeterError ? "error" : "ok"},
        {"maintenance_mode", station.maintenanceMode},
        {"auto_authorize", station.autoAuthorize},
        {"timer_active", station.timerActive},
    };
    if (station.flash.state != 0) {
        document["elatec_flash"] = {{"state", static_cast<int32_t>(station.flash.state)},
                                    {"message", station.flash.message.c_str()},
                                    {"progress", station.flash.progress}};
    }
    return document;
}

}  // namespace kesl::ws
