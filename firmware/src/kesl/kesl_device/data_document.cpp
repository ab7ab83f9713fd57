#include "kesl/kesl_device/data_document.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <strings.h>

#include "kesl/config/config_manager.h"
#include "kesl/cp/cp_common.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/enums/kesl_enums.h"
#include "kesl/kesl_device/device_manager.h"

namespace kesl::document {

using nlohmann::json;

namespace {

// A single-precision value widened to double; null when not finite.
json number(float value) { return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr); }

json text(zyl::String const& value) { return json(std::string(value.c_str(), value.length())); }

json textOrNull(zyl::String const& value) { return value.empty() ? json(nullptr) : text(value); }

// Seconds when the stored milliseconds are above 0, else null.
json utcSecondsOrNull(int64_t milliseconds) {
    return milliseconds > 0 ? json(utcSeconds(milliseconds)) : json(nullptr);
}

json triple(float a, float b, float c) { return json::array({number(a), number(b), number(c)}); }

json chargingMode(zyl::String const& mode) {
    if (strcasecmp(mode.c_str(), "unknown") == 0 || strcasecmp(mode.c_str(), "off") == 0) return "none";
    return text(mode);
}

json measurementJSON(zyl::driver::energymeter::Measurement const& m) {
    auto const& l = m.lines;
    return {{"total_energy_wh", number(m.totalEnergy)},
            {"voltage_v", triple(l[0].voltage, l[1].voltage, l[2].voltage)},
            {"current_a", triple(l[0].current, l[1].current, l[2].current)},
            {"line_frequency_hz", triple(l[0].frequency, l[1].frequency, l[2].frequency)},
            {"power_factor", triple(l[0].powerFactor, l[1].powerFactor, l[2].powerFactor)},
            {"active_power_w", number(m.totalPower)}};
}

json meterConnection(EnergymeterGet const& meter) { return meter.online() ? "online" : "offline"; }

json dayList(AuthTimer const& timer) {
    json days = json::array();
    for (uint32_t day : timer.day_of_week) days.push_back(day);
    return days;
}

}  // namespace

int64_t utcSeconds(int64_t milliseconds) { return milliseconds / 1000; }

cp::general::GeneralInfo registeredInfo(cp::GeneralCPManager const& manager, cp::InternalId id) {
    cp::general::GeneralInfo info;
    zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
    auto const it = manager.cps.find(id);
    if (it != manager.cps.end()) info = it->second.info;
    return info;
}

json evseStatus(cp::general::UserConfig const& config, cp::general::GeneralStatus const& s) {
    using namespace cp::common;
    json out = {{"current_flow", text(config.current_flow.value())},
                {"charging_state", clampChargingState(s.charging_state.value())},
                {"connection_state", text(connectionStateToString(s.connection_state.value()))},
                {"vehicle_state", text(vehicleStateToString(s.vehicle_state.value()))},
                {"authorized_by", text(authorizedByToString(s.authorized_by.value()))},
                {"current_history_record_internal_id", encodeInternalIdOptional(s.current_history_record_id.value())},
                {"previous_history_record_internal_id", encodeInternalIdOptional(s.previous_history_record_id.value())},
                {"input_voltage_v", triple(s.voltage_l1.value(), s.voltage_l2.value(), s.voltage_l3.value())},
                {"input_current_a", triple(s.current_l1.value(), s.current_l2.value(), s.current_l3.value())},
                {"input_frequency_hz", triple(s.input_frequency_l1.value(), s.input_frequency_l2.value(),
                                              s.input_frequency_l3.value())},
                {"charged_energy_total_wh", number(s.overall_energy.value())}};
    if (config.current_flow.value() == zyl::String("dc")) {
        out["charging_current_a"] = number(s.charging_current.value());
        out["charging_voltage_v"] = number(s.charging_voltage.value());
        out["battery_soc"] = number(s.battery_soc.value());
    } else {
        out["charging_current_a"] = out["input_current_a"];
        out["charging_voltage_v"] = out["input_voltage_v"];
        out["charging_frequency_hz"] = triple(s.charging_frequency_l1.value(), s.charging_frequency_l2.value(),
                                              s.charging_frequency_l3.value());
    }
    return out;
}

json evseEntry(cp::InternalId id, cp::general::DeveloperConfig const& c, cp::general::GeneralStatus const& status,
               cp::general::GeneralInfo const& info) {
    json const flow = text(c.current_flow.value());
    json fee = {{"price_per_kwh", number(c.price_per_kwh.value())},
                {"per_session", number(c.fee.value())},
                {"currency", text(c.fee_currency.value())},
                {"occupancy_after_charging_done", number(c.occupancy_fee.value())},
                {"occupancy_after_charging_done_sec", c.occupancy_fee_threshold.value()},
                {"occupancy_after_session_start", number(c.occupancy_fee_session_start.value())},
                {"occupancy_after_session_start_sec", c.occupancy_fee_session_start_sec.value()}};
    json config = {{"current_flow", flow},
                   {"custom_name", text(c.name.value())},
                   {"charging_power_limit_w", c.charging_power_limit.value()},
                   {"charging_mode", chargingMode(c.charging_mode.value())},
                   {"priority", c.priority.value()},
                   {"enable", c.enable.value()},
                   {"fee", std::move(fee)},
                   {"link", textOrNull(c.link.value())},
                   {"connector_id", status.connector_id.value()}};
    json infoJSON = {{"current_flow", flow},
                     {"charging_power_max", info.charging_power_max.value()},
                     {"charging_power_min", info.charging_power_min.value()},
                     {"input_phase_count", text(device::phaseCountToString(info.phase_count.value()))}};
    return {{"current_flow", flow},
            {"internal_id", id.value()},
            {"config", std::move(config)},
            {"info", std::move(infoJSON)},
            {"status", evseStatus(c, status)}};
}

json evseDeltaEntry(cp::InternalId id, cp::general::UserConfig const& config, cp::general::GeneralStatus const& status) {
    return {{"internal_id", id.value()},
            {"current_flow", text(config.current_flow.value())},
            {"status", evseStatus(config, status)}};
}

json timerEntry(AuthTimer const& timer) {
    return {{"internal_id", timer.internal_id.value().value()},
            {"config",
             {{"name", text(timer.name.value())},
              {"start_time_min", static_cast<int64_t>(zyl::time::Mins(timer.start_time).value())},
              {"stop_time_min", static_cast<int64_t>(zyl::time::Mins(timer.stop_time).value())},
              {"day_of_week", dayList(timer)},
              {"enable", timer.enable.value()}}}};
}

json timerDeltaEntry(AuthTimer const& timer) {
    if (!timer.internal_id.isChanged() && !timer.schedule_changed && !timer.enable.isChanged()) return nullptr;
    json config = json::object();
    if (timer.schedule_changed) {
        config["start_time_min"] = static_cast<int64_t>(zyl::time::Mins(timer.start_time).value());
        config["stop_time_min"] = static_cast<int64_t>(zyl::time::Mins(timer.stop_time).value());
        config["day_of_week"] = dayList(timer);
    }
    if (timer.enable.isChanged()) config["enable"] = timer.enable.value();
    return {{"internal_id", timer.internal_id.value().value()}, {"config", std::move(config)}};
}

json cardEntry(rfid::RFIDCardData const& card) {
    return {{"internal_id", card.internal_id.value().value()},
            {"card_technology", text(card.card_technology.value())},
            {"desfire_version", text(card.desfire_version.value())},
            {"info",
             {{"uid", text(card.uid.value())},
              {"added_at_utc", utcSeconds(card.added_at.value())},
              {"revoked_at_utc", utcSecondsOrNull(card.revoked_at_utc.value())},
              {"revoke_reason", textOrNull(card.revoke_reason.value())},
              {"last_use_at_utc", utcSeconds(card.last_use_at.value())}}},
            // The store keeps no history record ids for a card.
            {"status",
             {{"total_energy_wh", static_cast<double>(card.overall_energy.value())},
              {"history_record_internal_id_current", nullptr},
              {"history_record_internal_id_previous", nullptr}}},
            {"config",
             {{"custom_name", text(card.name.value())},
              {"expires", card.expires.value()},
              {"expire_at_utc", utcSecondsOrNull(card.expire_at.value())},
              {"revokes", card.revokes.value()},
              {"revoke_at_utc", utcSecondsOrNull(card.revoke_at_utc.value())},
              {"credit", card.credit_enabled.value() ? number(card.credit.value()) : json(nullptr)}}}};
}

json cardDeltaEntry(rfid::RFIDCardData const& card) {
    json out = {{"internal_id", card.internal_id.value().value()}};
    if (card.uid.isChanged()) out["info"]["uid"] = text(card.uid.value());
    if (card.added_at.isChanged()) out["info"]["added_at_utc"] = utcSeconds(card.added_at.value());
    if (card.last_use_at.isChanged()) out["info"]["last_use_at_utc"] = utcSeconds(card.last_use_at.value());
    if (card.overall_energy.isChanged()) out["status"]["total_energy_wh"] = card.overall_energy.value();
    if (card.name.isChanged()) out["config"]["custom_name"] = text(card.name.value());
    if (card.expire_at.isChanged()) {
        out["config"]["expires"] = card.expire_at.value() > 0;
        out["config"]["expire_at_utc"] = utcSecondsOrNull(card.expire_at.value());
    }
    return out;
}

json meterEntry(EnergymeterGet const& meter) {
    namespace em = zyl::driver::energymeter;
    EnergymeterConfig const& c = meter.config;
    return {{"internal_id", c.internal_id.value().value()},
            {"info", {{"input_phase_count", text(device::phaseCountToString(meter.info.input_phase_count.value()))}}},
            {"config",
             {{"pulses_per_kwh", c.pulses_per_kwh.value()},
              {"pulse_mode", text(em::emPulseModeToString(c.pulse_mode.value()))},
              {"enable", c.enable.value()},
              {"communication", text(em::emConnectionTypeToString(c.communication.value()))},
              {"modbus_id", std::to_string(c.rs485_id.value())}}},
            {"status",
             {{"last_measurement", measurementJSON(meter.status.measurement.value())},
              {"connection_status", meterConnection(meter)}}}};
}

json meterDeltaEntry(EnergymeterGet const& meter) {
    namespace em = zyl::driver::energymeter;
    EnergymeterConfig const& c = meter.config;
    json out = {{"internal_id", c.internal_id.value().value()}};
    bool changed = false;
    auto put = [&](char const* group, char const* key, json value) {
        out[group][key] = std::move(value);
        changed = true;
    };
    if (c.pulses_per_kwh.isChanged()) put("config", "pulses_per_kwh", c.pulses_per_kwh.value());
    if (c.pulse_mode.isChanged()) put("config", "pulse_mode", text(em::emPulseModeToString(c.pulse_mode.value())));
    if (c.enable.isChanged()) put("config", "enable", c.enable.value());
    if (c.communication.isChanged()) {
        put("config", "communication", text(em::emConnectionTypeToString(c.communication.value())));
    }
    if (meter.status.measurement.isChanged()) {
        put("status", "last_measurement", measurementJSON(meter.status.measurement.value()));
    }
    if (meter.status.connectionState.isChanged()) put("status", "connection_status", meterConnection(meter));
    return changed ? out : json(nullptr);
}

json readerEntry(rfid::RFIDConfig const& config, rfid::RFIDStatus const* status) {
    bool const online =
        status != nullptr && status->connection_state.value() == zyl::driver::rfid::RFIDConnectionStateE::Online;
    return {{"internal_id", config.internal_id.value().value()},
            {"config", {{"enable", config.enable.value()}}},
            {"status", {{"connection_status", online ? "online" : "offline"}}}};
}

}  // namespace kesl::document
