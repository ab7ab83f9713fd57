/*
 * Turns charge-point configuration, static information and live status into JSON, and reads the
 * configuration back. The configuration levels are chained: the service and developer levels first
 * run the level below and then handle their own keys, so the user part decides whether the input
 * is usable at all. An absent key leaves plain members alone, which lets a partial object act as a
 * patch. Power limits can be derived from currents, and charging mode and phase count adjust each
 * other, so the order of the reads matters. Nothing here locks; whoever owns a record guards it.
 */
#include "kesl/cp/cp_records.h"

#include <nlohmann/json.hpp>
#include <string>

#include "kesl/config_safe_load.h"
#include "zyl/time.h"

using nlohmann::json;

namespace {

// Copies by length, so a zero byte inside the text does not cut it short.
std::string toStd(zyl::String const& text) { return std::string(text.c_str(), text.length()); }

// A JSON integer that is not negative.
bool asUnsigned(json const& value, uint64_t& out) {
    return kesl::config::readNumber(value, out, kesl::config::Fraction::Refuse);
}

json const* member(json const& object, char const* key) {
    auto it = object.find(key);
    // The pointer leads into the given object and is valid only while that object lives unchanged.
    // A value that is not an object has no members, so the result is null.
    return it == object.end() ? nullptr : &*it;
}

bool unsignedMember(json const& object, char const* key, uint64_t& out) {
    // An absent key leaves `out` untouched, so a caller can preset a default, as
    // UserConfig::deserialize() does with 3 phases.
    json const* value = member(object, key);
    return value != nullptr && asUnsigned(*value, out);
}

void readString(json const& object, char const* key, zyl::Parameter<zyl::String>& target) {
    json const* value = member(object, key);
    // An empty string is still a string and overwrites the member; a null or a number does not.
    if (value != nullptr && value->is_string()) {
        auto const& text = value->get_ref<std::string const&>();
        target.set(zyl::String(text.data(), text.size()));
    }
}

void readBool(json const& object, char const* key, zyl::Parameter<bool>& target) {
    json const* value = member(object, key);
    if (value != nullptr && value->is_boolean()) {
        target.set(value->get<bool>());
    }
}

// A number past 32 bits is not taken.
bool readU32(json const& object, char const* key, zyl::Parameter<uint32_t>& target) {
    json const* value = member(object, key);
    uint32_t number = 0;
    if (value == nullptr || !kesl::config::readNumber(*value, number, kesl::config::Fraction::Refuse)) {
        // The result matters to readPowerOrCurrent(), which tries the current key on false.
        // Callers reading a plain member ignore it.
        return false;
    }
    target.set(number);
    return true;
}

void readU64(json const& object, char const* key, zyl::Parameter<uint64_t>& target) {
    uint64_t number = 0;
    if (unsignedMember(object, key, number)) {
        target.set(number);
    }
}

void readFloat(json const& object, char const* key, zyl::Parameter<float>& target) {
    json const* value = member(object, key);
    float number = 0.0f;
    if (value != nullptr && kesl::config::readNumber(*value, number)) {
        target.set(number);
    }
}

// current × 230 × phases in W, truncated; false when the result does not fit 32 bits.
bool powerFromCurrent(uint32_t current, uint32_t phases, uint32_t& out) {
    // Zero phases count as one, so that a missing phase count does not turn a real current into 0
    // W: 16 A then gives 3680 W.
    if (phases == 0) {
        phases = 1;
    }
    // 16 A on 3 phases gives 3 × 16 × 230 = 11040 W.
    float const power = static_cast<float>(phases) * (static_cast<float>(current) * 230.0f);
    // The bound is 2^32. Converting a larger float to uint32_t would be undefined, so the test
    // comes before the cast; in this negated form a NaN would fail it too.
    if (!(power < 4294967296.0f)) {
        return false;
    }
    out = static_cast<uint32_t>(power);
    return true;
}

// Power key, or its fallback from a current key when the power key is not unsigned.
void readPowerOrCurrent(json const& object, char const* powerKey, char const* currentKey, uint32_t phases,
                        zyl::Parameter<uint32_t>& target) {
    // A usable power value wins, even when a current key is present as well.
    if (readU32(object, powerKey, target)) {
        return;
    }
    uint64_t current = 0;
    uint32_t power = 0;
    if (unsignedMember(object, currentKey, current) &&
        powerFromCurrent(static_cast<uint32_t>(current), phases, power)) {
        target.set(power);
    }
}

// An unsigned number below 4294967295 is a zone; anything else is none.
zyl::Optional<uint32_t> parseZone(json const& value) {
    uint64_t number = 0;
    if (asUnsigned(value, number) && number < 4294967295u) {
        return zyl::Optional<uint32_t>(static_cast<uint32_t>(number));
    }
    return {};
}

// A non-zero unsigned number that fits 32 bits is an id; anything else is none.
zyl::Optional<kesl::cp::InternalId> parseId(json const& value) {
    uint64_t number = 0;
    if (asUnsigned(value, number) && number != 0 && number <= UINT32_MAX) {
        return zyl::Optional<kesl::cp::InternalId>(kesl::cp::InternalId(static_cast<uint32_t>(number)));
    }
    return {};
}

// No zone is written as null, which parseZone() reads back as none, so the round trip keeps the
// difference between no zone and zone 0.
json encodeZone(zyl::Optional<uint32_t> const& zone) { return zone.hasValue() ? json(*zone) : json(nullptr); }

json encodeId(zyl::Optional<kesl::cp::InternalId> const& id) {
    return id.hasValue() ? json(id->value()) : json(nullptr);
}

json stringArray(std::vector<zyl::String> const& texts) {
    // Created as an array because a default json value is null; a list without entries must come
    // out as [].
    json array = json::array();
    for (auto const& text : texts) {
        array.push_back(toStd(text));
    }
    return array;
}

char const* measurementSourceText(uint8_t source) {
    switch (source) {
        case 0:
            return "evse_internal";
        case 1:
            return "energymeter";
        default:
            return "unknown";
    }
}

}  // namespace

namespace kesl::cp::general {

// Writes all user keys whether or not they were ever set, so a key's presence in the output does
// not show that somebody configured it.
json UserConfig::serialize() const {
    json out = json::object();
    out["name"] = toStd(name);
    out["enable"] = enable.value();
    out["charging_power_limit"] = charging_power_limit.value();
    out["priority"] = priority.value();
    out["price_per_kwh"] = price_per_kwh.value();
    out["fee"] = fee.value();
    out["fee_currency"] = toStd(fee_currency);
    out["occupancy_fee"] = occupancy_fee.value();
    out["occupancy_fee_threshold"] = occupancy_fee_threshold.value();
    out["occupancy_fee_session_start"] = occupancy_fee_session_start.value();
    out["occupancy_fee_session_start_sec"] = occupancy_fee_session_start_sec.value();
    out["link"] = toStd(link);
    out["connector_id"] = connector_id.value();
    out["manufacturer"] = toStd(manufacturer);
    out["model"] = toStd(model);
    out["current_flow"] = toStd(current_flow);
    out["outlet_type"] = toStd(outlet_type);
    out["outlet_standard"] = toStd(outlet_standard);
    out["charging_mode"] = toStd(charging_mode);
    out["indicator_badge"] = toStd(indicator_badge);
    out["sync_version"] = sync_version.value();
    return out;
}

zyl::ErrorE UserConfig::deserialize(json const& data) {
    if (!data.is_object()) {
        return zyl::ErrorE::ParserError;
    }
    readString(data, "name", name);
    readString(data, "fee_currency", fee_currency);
    readString(data, "link", link);
    readString(data, "manufacturer", manufacturer);
    readString(data, "model", model);
    readString(data, "outlet_type", outlet_type);
    readString(data, "outlet_standard", outlet_standard);
    readString(data, "indicator_badge", indicator_badge);
    readString(data, "current_flow", current_flow);
    readString(data, "charging_mode", charging_mode);

    readBool(data, "enable", enable);

    readU32(data, "priority", priority);
    readU32(data, "occupancy_fee_threshold", occupancy_fee_threshold);
    readU32(data, "occupancy_fee_session_start_sec", occupancy_fee_session_start_sec);
    readU32(data, "connector_id", connector_id);
    // Kept in full, so a value written by serialize() reads back unchanged.
    readU64(data, "sync_version", sync_version);

    readFloat(data, "price_per_kwh", price_per_kwh);
    readFloat(data, "fee", fee);
    readFloat(data, "occupancy_fee", occupancy_fee);
    readFloat(data, "occupancy_fee_session_start", occupancy_fee_session_start);

    // Phases for the current fallback come from this object, 3 when it names none.
    uint64_t phases = 3;
    // This is a separate read from the service level's phase_count member. An object with
    // charging_current_limit 16 gives 11040 W without "phase_count" and 3680 W with "phase_count"
    // 1.
    unsignedMember(data, "phase_count", phases);
    readPowerOrCurrent(data, "charging_power_limit", "charging_current_limit", static_cast<uint32_t>(phases),
                       charging_power_limit);
    return zyl::ErrorE::Ok;
}

// serialize() and deserialize() are not virtual. Called through a UserConfig reference they handle
// the user keys alone, so the caller must use the level it means.
json ServiceConfig::serialize() const {
    json out = UserConfig::serialize();
    out["charging_power_max"] = charging_power_max.value();
    out["charging_power_default"] = charging_power_default.value();
    out["phase_count"] = phase_count.value();
    out["led_zone_index"] = encodeZone(led_zone_index.value());
    out["paired_energymeter_internal_id"] = encodeId(paired_energymeter_internal_id.value());
    return out;
}

zyl::ErrorE ServiceConfig::deserialize(json const& data) {
    // Has to run first: the mode handling below depends on the charging_mode and current_flow
    // values that the user part has just read.
    zyl::ErrorE const result = UserConfig::deserialize(data);
    if (result != zyl::ErrorE::Ok) {
        return result;
    }

    // The current fallbacks use the phase count held before this object's "phase_count".
    uint32_t const phases = phase_count.value();
    // With 3 phases held, an object carrying "phase_count" 1 and "charging_current_max" 32 gives 3
    // × 32 × 230 = 22080 W.
    readPowerOrCurrent(data, "charging_power_max", "charging_current_max", phases, charging_power_max);
    readPowerOrCurrent(data, "charging_power_default", "charging_current_default", phases,
                       charging_power_default);
    readU32(data, "phase_count", phase_count);

    zyl::String const& mode = charging_mode.value();
    // A mode that is set, by this object or by an earlier one, takes precedence over phase_count.
    // "phase_count" 3 together with "charging_mode" "1f" ends as "1-phase" with a count of 1.
    if (!mode.empty()) {
        if (mode == "1f" || mode == "1phase" || mode == "1_phase") {
            charging_mode.set("1-phase");
        } else if (mode == "3f" || mode == "3phase" || mode == "3_phase") {
            charging_mode.set("3-phase");
        }
        // Reads the member again to see the spelling just normalised: "3f" has become "3-phase"
        // and now sets the count to 3. Other modes, such as "dc", leave the count alone.
        if (charging_mode.value() == "1-phase") {
            phase_count.set(1u);
        } else if (charging_mode.value() == "3-phase") {
            phase_count.set(3u);
        }
    } else if (current_flow.value() == "dc") {
        // Tested before the phase count, because phase_count defaults to 3 and a DC charge point
        // would otherwise be labelled "3-phase".
        charging_mode.set("dc");
    } else if (phase_count.value() == 1) {
        charging_mode.set("1-phase");
    } else if (phase_count.value() == 3) {
        charging_mode.set("3-phase");
    } else {
        charging_mode.set("none");
    }

    // Unlike the plain readers, a key that is present but unusable clears the member. Null or text
    // removes the zone, while an absent key keeps it.
    if (json const* zone = member(data, "led_zone_index")) {
        led_zone_index.set(parseZone(*zone));
    }
    if (json const* meter = member(data, "paired_energymeter_internal_id")) {
        // An id of 0 also removes the pairing, as parseId() takes it for none.
        paired_energymeter_internal_id.set(parseId(*meter));
    }
    return zyl::ErrorE::Ok;
}

// This is also the form the manager saves for a charge point without a vendor configuration.
// Renaming a key here would make values saved under the old name go unread.
json DeveloperConfig::serialize() const {
    json out = ServiceConfig::serialize();
    out["serial_number"] = toStd(serial_number);
    out["firmware_version"] = toStd(firmware_version);
    out["communication_type"] = toStd(communication_type);
    out["bus_address"] = bus_address.value();
    out["ip_address"] = toStd(ip_address);
    out["port"] = port.value();
    out["test_mode"] = test_mode.value();
    return out;
}

zyl::ErrorE DeveloperConfig::deserialize(json const& data) {
    zyl::ErrorE const result = ServiceConfig::deserialize(data);
    if (result != zyl::ErrorE::Ok) {
        return result;
    }
    readString(data, "serial_number", serial_number);
    readString(data, "firmware_version", firmware_version);
    readString(data, "communication_type", communication_type);
    readString(data, "ip_address", ip_address);
    readU32(data, "bus_address", bus_address);
    readU32(data, "port", port);
    readBool(data, "test_mode", test_mode);
    return zyl::ErrorE::Ok;
}

json GeneralInfo::serialize() const {
    json out = json::object();
    out["current_flow"] = toStd(common::currentFlowToString(current_flow.value()));
    out["charging_power_min"] = charging_power_min.value();
    out["charging_power_max"] = charging_power_max.value();
    out["phase_count"] = phase_count.value();
    return out;
}

json GeneralStatus::serialize() const {
    bool const isCharging = charging.value();

    // The finished session's duration in seconds comes first. The running session fills in only
    // when that is 0: last 0 and running 90 gives 90, last 1200 and running 90 gives 1200.
    uint32_t chargingTime = static_cast<uint32_t>(last_session_duration.value());
    if (chargingTime == 0 && isCharging && session_duration.value() > 0) {
        chargingTime = static_cast<uint32_t>(session_duration.value());
    }

    uint32_t connectedTime = 0;
    int64_t const start =
        last_session_start.value() != 0 ? last_session_start.value() : session_start.value();
    int64_t const end = last_session_end.value();
    // A start of 0 means that no session is known, and the connected time stays 0.
    if (start > 0) {
        if (start < end) {
            // Timestamps are in milliseconds and the result is in whole seconds: start 1000000 and
            // end 1090500 give 90.
            connectedTime = static_cast<uint32_t>((end - start) / 1000);
        } else if (vehicle_state.value() == common::VehicleStateE::connected) {
            int64_t const now = zyl::time::getUTCTimestamp().value();
            // If the clock was set back, the start may lie in the future. The negative difference
            // would turn into a huge unsigned number, so the time stays 0.
            if (start < now) {
                connectedTime = static_cast<uint32_t>((now - start) / 1000);
            }
        }
    }

    json out = json::object();
    out["current_flow"] = toStd(common::currentFlowToString(current_flow.value()));
    out["charging_state"] = toStd(charging_state);
    out["connection_state"] = toStd(common::connectionStateToString(connection_state.value()));
    out["vehicle_state"] = toStd(common::vehicleStateToString(vehicle_state.value()));
    out["charging"] = isCharging;
    out["authorized"] = authorized.value();
    out["auth_pending"] = auth_pending.value();
    out["authorized_by"] = toStd(common::authorizedByToString(authorized_by.value()));
    out["token"] = toStd(token);
    out["session_start"] = session_start.value();
    out["session_duration"] = session_duration.value();
    out["session_energy"] = session_energy.value();
    out["last_session_start"] = last_session_start.value();
    out["last_session_end"] = last_session_end.value();
    out["last_session_duration"] = last_session_duration.value();
    out["last_session_charging_time"] = chargingTime;
    out["last_session_connected_time"] = connectedTime;
    out["last_session_energy"] = last_session_energy.value();
    out["active_power"] = active_power.value();
    out["voltage_l1"] = voltage_l1.value();
    out["voltage_l2"] = voltage_l2.value();
    out["voltage_l3"] = voltage_l3.value();
    out["current_l1"] = current_l1.value();
    out["current_l2"] = current_l2.value();
    out["current_l3"] = current_l3.value();
    out["measurement_source"] = measurementSourceText(measurement_source.value());
    out["measurement_source_energymeter_id"] = encodeId(measurement_source_energymeter_id.value());
    // The summary values are forced to 0 while not charging, so an old reading does not look like
    // a running charge. The per-phase values above are written as measured.
    out["charging_current"] = isCharging ? charging_current.value() : 0.0f;
    out["charging_voltage"] = isCharging ? charging_voltage.value() : 0.0f;
    out["charging_power"] = isCharging ? charging_power.value() : 0.0f;
    out["battery_soc"] = battery_soc.value();
    out["overall_energy"] = overall_energy.value();
    out["requested_power"] = requested_power.value();
    out["available_power"] = available_power.value();
    out["warnings"] = stringArray(warnings.value());
    out["errors"] = stringArray(errors.value());
    out["price_per_kwh"] = price_per_kwh.value();
    out["fee"] = fee.value();
    out["occupancy_fee"] = occupancy_fee.value();
    out["occupancy_fee_threshold"] = occupancy_fee_threshold.value();
    // The first value() unwraps the parameter, the second takes the plain number out of the id.
    out["internal_id"] = internal_id.value().value();
    out["connector_id"] = connector_id.value();
    return out;
}

}  // namespace kesl::cp::general

namespace kesl::cp {

json CPList::serialize() const {
    json out = json::array();
    for (auto const& item : items) {
        // Each inner pair begins with a string, so the braces build a JSON object and not nested
        // arrays.
        out.push_back({{"internal_id", item.internalId.value()},
                       {"current_flow", toStd(common::currentFlowToString(item.currentFlow))},
                       {"manufacturer", toStd(item.manufacturer)}});
    }
    return out;
}

}  // namespace kesl::cp
