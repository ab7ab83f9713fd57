#include "kesl/kesl_device/device_config.h"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/led/led_zone.h"
#include "log/logging.h"

namespace kesl {

using nlohmann::json;

namespace {

// Set while a quiet deserialize() runs on this thread.
thread_local bool t_quiet = false;

json const* member(json const& object, char const* key) {
    if (!object.is_object()) return nullptr;
    auto const it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

zyl::String text(json const& value) { return zyl::String(value.get_ref<std::string const&>().c_str()); }

bool readBool(json const& object, char const* key, bool& out) {
    json const* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return false;
    out = value->get<bool>();
    return true;
}

bool readString(json const& object, char const* key, zyl::String& out) {
    json const* value = member(object, key);
    if (value == nullptr || !value->is_string()) return false;
    out = text(*value);
    return true;
}

// A JSON integer that is not negative; one past the target's range is skipped too.
template <typename T>
bool readUnsigned(json const& object, char const* key, T& out) {
    json const* value = member(object, key);
    if (value == nullptr || !value->is_number_integer()) return false;
    if (!value->is_number_unsigned() && value->get<int64_t>() < 0) return false;
    if (!config::readNumber(*value, out, config::Fraction::Refuse)) {
        if (!t_quiet) LOG_WARN("[DeviceConfig] \"{}\" out of range, skipped", key);
        return false;
    }
    return true;
}

// Any finite number in the target's range.
template <typename T>
bool readAnyNumber(json const& object, char const* key, T& out) {
    json const* value = member(object, key);
    if (value == nullptr || !value->is_number()) return false;
    return config::readNumber(*value, out, config::Fraction::Whole);
}

// Stores what was read, else the default when the caller applies defaults here.
template <typename T, typename D>
void store(zyl::Parameter<T>& field, bool taken, T const& value, bool applyDefault, D const& fallback) {
    if (taken) {
        field.set(value);
    } else if (applyDefault) {
        field.set(T(fallback));
    }
}

template <typename T>
void storeIf(zyl::Parameter<T>& field, bool taken, T const& value) {
    if (taken) field.set(value);
}

zyl::String normaliseAction(zyl::String const& action) {
    return zyl::String(action == zyl::String("deauthorize") ? "deauthorize" : "pause");
}

// "input_phase_count": a phase text or an unsigned number; 0 is coerced to 1.
bool readPhaseCount(json const& object, uint32_t& out) {
    json const* value = member(object, "input_phase_count");
    if (value == nullptr) return false;
    uint32_t count = 0;
    if (value->is_string()) {
        count = device::stringToPhaseCount(text(*value));
    } else if (!readUnsigned(object, "input_phase_count", count)) {
        return false;
    }
    if (count == 0) {
        if (!t_quiet) LOG_WARN("input_phase_count=0 is invalid; coercing to 1");
        count = 1;
    }
    out = count;
    return true;
}

// "nominal_voltage": any number; 0, below 0 or past a float is coerced to 230 V.
bool readVoltage(json const& object, float& out) {
    json const* value = member(object, "nominal_voltage");
    if (value == nullptr || !value->is_number()) return false;
    float voltage = 0.0f;
    if (!config::readNumber(*value, voltage) || !(voltage > 0.0f)) {
        if (!t_quiet) LOG_WARN("nominal_voltage<=0 invalid; coercing to 230 V");
        voltage = 230.0f;
    }
    out = voltage;
    return true;
}

void readStrategy(json const& object, char const* key, zyl::Parameter<device::ChargingStrategyE>& field,
                  bool applyDefault) {
    zyl::String name;
    bool const taken = readString(object, key, name);
    store(field, taken, taken ? device::stringToChargingStrategy(name) : device::ChargingStrategyE::unknown,
          applyDefault, device::ChargingStrategyE::boost);
}

zyl::Optional<cp::InternalId> readMainMeter(json const& value) {
    if (value.is_string()) {
        zyl::Optional<cp::InternalId> const id = cp::InternalId::fromString(text(value));
        if (id.hasValue() && id.value().value() != 0) return id;
        return zyl::Optional<cp::InternalId>();
    }
    return parseInternalIdOptional(value);
}

json str(zyl::Parameter<zyl::String> const& field) { return json(field.value().c_str()); }

}  // namespace

DeviceConfig::DeviceConfig() {
    custom_name.set(zyl::String(DEFAULT_CUSTOM_NAME));
    operator_name.set(zyl::String(DEFAULT_OPERATOR_NAME));
    charging_strategy.set(device::ChargingStrategyE::boost);
    charging_power_user_max_w.set(22000u);
    main_circuit_breaker_current_max.set(32u);
    charger_circuit_breaker_current_max.set(32u);
    input_phase_count.set(1u);
    restrict_charging_on_energymeter_connection_loss.set(true);
    restrict_charging_on_electrical_network_anomaly_detection.set(true);
    restrict_charging_on_ocpp_connection_loss.set(true);
    ocpp_connection_loss_deauth_delay_sec.set(60u);
    ocpp_connection_loss_action.set(zyl::String("pause"));
    restrict_charging_on_critical_temperature.set(true);
    nominal_voltage.set(230.0f);
    log_level.set(zyl::String("info"));
    service_provider.company_name.set(zyl::String(DEFAULT_PROVIDER_NAME));
    service_provider.website.set(zyl::String(DEFAULT_PROVIDER_WEBSITE));
}

json DeviceConfig::serialize() const {
    json out = json::object();
    out["custom_name"] = str(custom_name);
    out["operator_name"] = str(operator_name);
    out["deactivate"] = deactivate.value();
    out["deactivated_temporarily"] = deactivated_temporarily.value();
    out["reactivation_timestamp"] = reactivation_timestamp.value();
    out["auto_authorize"] = auto_authorize.value();
    out["charging_strategy"] = device::chargingStrategyToString(charging_strategy.value()).c_str();
    out["charging_restoration"] = charging_restoration.value();
    out["charging_restoration_max_downtime_sec"] = charging_restoration_max_downtime_sec.value();
    out["charging_power_user_max_w"] = charging_power_user_max_w.value();
    out["main_circuit_breaker_current_max"] = main_circuit_breaker_current_max.value();
    out["charger_circuit_breaker_current_max"] = charger_circuit_breaker_current_max.value();
    out["input_phase_count"] = input_phase_count.value();
    out["restrict_charging_on_energymeter_connection_loss"] = restrict_charging_on_energymeter_connection_loss.value();
    out["restrict_charging_on_electrical_network_anomaly_detection"] =
        restrict_charging_on_electrical_network_anomaly_detection.value();
    out["restrict_charging_on_ocpp_connection_loss"] = restrict_charging_on_ocpp_connection_loss.value();
    out["ocpp_connection_loss_deauth_delay_sec"] = ocpp_connection_loss_deauth_delay_sec.value();
    out["ocpp_connection_loss_action"] = str(ocpp_connection_loss_action);
    out["restrict_charging_on_critical_temperature"] = restrict_charging_on_critical_temperature.value();
    out["nominal_voltage"] = static_cast<double>(nominal_voltage.value());
    out["main_energymeter_internal_id"] = encodeInternalIdOptional(main_energymeter_internal_id.value());
    out["led_zone_index"] = encodeLedZoneIndex(led_zone_index.value());
    out["log_level"] = str(log_level);
    out["location"] = {{"timezone_gmt", location.timezone_gmt.value()},
                       {"address", str(location.address)},
                       {"city", str(location.city)},
                       {"postal_code", str(location.postal_code)},
                       {"country", str(location.country)},
                       {"latitude", location.latitude.value()},
                       {"longitude", location.longitude.value()}};
    out["station_operator"] = {{"company_name", str(station_operator.company_name)},
                               {"address", str(station_operator.address)},
                               {"phone", str(station_operator.phone)},
                               {"email", str(station_operator.email)},
                               {"website", str(station_operator.website)},
                               {"registration_id", str(station_operator.registration_id)},
                               {"vat_id", str(station_operator.vat_id)}};
    out["service_provider"] = {{"company_name", str(service_provider.company_name)},
                               {"address", str(service_provider.address)},
                               {"phone", str(service_provider.phone)},
                               {"email", str(service_provider.email)},
                               {"website", str(service_provider.website)}};
    return out;
}

zyl::ErrorE DeviceConfig::deserialize(json const& doc, bool defaults, bool quiet) {
    struct Quiet {
        bool before = t_quiet;
        ~Quiet() { t_quiet = before; }
    } const restore;
    t_quiet = quiet;
    try {
        zyl::String s;
        bool b = false;
        uint32_t u = 0;
        int64_t i = 0;

        storeIf(custom_name, readString(doc, "custom_name", s), s);
        store(operator_name, readString(doc, "operator_name", s), s, defaults, DEFAULT_OPERATOR_NAME);

        // Grouped charging keys, then the flat ones (which win).
        json const* charging = member(doc, "charging");
        bool const hasCharging = charging != nullptr;
        if (charging != nullptr && charging->is_object()) {
            json const& c = *charging;
            if (member(c, "strategy") != nullptr) readStrategy(c, "strategy", charging_strategy, false);
            storeIf(charging_restoration, readBool(c, "restore", b), b);
            storeIf(charging_restoration_max_downtime_sec, readUnsigned(c, "max_restoration_downtime_sec", i), i);
            storeIf(charging_power_user_max_w, readUnsigned(c, "charging_power_user_max_w", u), u);
            storeIf(auto_authorize, readBool(c, "auto_authorize", b), b);
            storeIf(deactivate, readBool(c, "deactivate", b), b);
            if (json const* at = member(c, "reactivate_at_utc"); at != nullptr && at->is_null()) {
                reactivation_timestamp.set(int64_t(0));
            } else {
                storeIf(reactivation_timestamp, readUnsigned(c, "reactivate_at_utc", i), i);
            }
        }
        bool const flatCharging = defaults && !hasCharging;
        if (member(doc, "charging_strategy") != nullptr || flatCharging) {
            readStrategy(doc, "charging_strategy", charging_strategy, flatCharging);
        }
        store(charging_restoration, readBool(doc, "charging_restoration", b), b, flatCharging, false);
        store(charging_restoration_max_downtime_sec, readUnsigned(doc, "charging_restoration_max_downtime_sec", i), i,
              flatCharging, 0);
        store(charging_power_user_max_w, readUnsigned(doc, "charging_power_user_max_w", u), u, flatCharging, 22000u);
        store(auto_authorize, readBool(doc, "auto_authorize", b), b, flatCharging, false);
        store(deactivate, readBool(doc, "deactivate", b), b, flatCharging, false);
        store(deactivated_temporarily, readBool(doc, "deactivated_temporarily", b), b, defaults, false);
        store(reactivation_timestamp, readUnsigned(doc, "reactivation_timestamp", i), i, flatCharging, 0);

        // Electrical supply.
        json const* electrical = member(doc, "electrical_parameters");
        bool const hasElectrical = electrical != nullptr;
        if (electrical != nullptr && electrical->is_object()) {
            json const& e = *electrical;
            float v = 0.0f;
            storeIf(nominal_voltage, readVoltage(e, v), v);
            storeIf(main_circuit_breaker_current_max, readUnsigned(e, "main_circuit_breaker_current_max", u), u);
            storeIf(charger_circuit_breaker_current_max, readUnsigned(e, "charger_circuit_breaker_current_max", u), u);
            storeIf(input_phase_count, readPhaseCount(e, u), u);
        }
        bool const flatElectrical = defaults && !hasElectrical;
        store(charger_circuit_breaker_current_max, readUnsigned(doc, "charger_circuit_breaker_current_max", u), u,
              flatElectrical, 32u);
        store(main_circuit_breaker_current_max, readUnsigned(doc, "main_circuit_breaker_current_max", u), u,
              flatElectrical, 32u);
        store(input_phase_count, readPhaseCount(doc, u), u, flatElectrical, 1u);

        // Restrictions.
        json const* restrictions = member(doc, "restrictions");
        bool const hasRestrictions = restrictions != nullptr;
        if (restrictions != nullptr && restrictions->is_object()) {
            json const& r = *restrictions;
            storeIf(restrict_charging_on_energymeter_connection_loss,
                    readBool(r, "restrict_charging_on_energymeter_connection_loss", b), b);
            storeIf(restrict_charging_on_electrical_network_anomaly_detection,
                    readBool(r, "restrict_charging_on_electrical_network_anomaly_detection", b), b);
            storeIf(restrict_charging_on_ocpp_connection_loss,
                    readBool(r, "restrict_charging_on_server_connection_loss", b), b);
            storeIf(ocpp_connection_loss_deauth_delay_sec, readUnsigned(r, "ocpp_connection_loss_deauth_delay_sec", u),
                    u);
            if (readString(r, "ocpp_connection_loss_action", s)) ocpp_connection_loss_action.set(normaliseAction(s));
        }
        bool const flatRestrictions = defaults && !hasRestrictions;
        store(restrict_charging_on_energymeter_connection_loss,
              readBool(doc, "restrict_charging_on_energymeter_connection_loss", b), b, flatRestrictions, true);
        store(restrict_charging_on_electrical_network_anomaly_detection,
              readBool(doc, "restrict_charging_on_electrical_network_anomaly_detection", b), b, flatRestrictions,
              true);
        store(restrict_charging_on_ocpp_connection_loss, readBool(doc, "restrict_charging_on_ocpp_connection_loss", b),
              b, flatRestrictions, true);
        store(ocpp_connection_loss_deauth_delay_sec, readUnsigned(doc, "ocpp_connection_loss_deauth_delay_sec", u), u,
              flatRestrictions, 60u);
        {
            bool const taken = readString(doc, "ocpp_connection_loss_action", s);
            store(ocpp_connection_loss_action, taken, taken ? normaliseAction(s) : zyl::String(), flatRestrictions,
                  "pause");
        }

        store(restrict_charging_on_critical_temperature, readBool(doc, "restrict_charging_on_critical_temperature", b),
              b, defaults, true);
        {
            float v = 0.0f;
            store(nominal_voltage, readVoltage(doc, v), v, flatElectrical, 230.0f);
        }

        if (json const* meter = member(doc, "main_energymeter_internal_id")) {
            main_energymeter_internal_id.set(readMainMeter(*meter));
        }
        if (json const* zone = member(doc, "led_zone_index")) {
            led_zone_index.set(parseLedZoneIndex(*zone));
        }
        store(log_level, readString(doc, "log_level", s), s, defaults, "info");

        // The three contact groups; a group that is missing or not an object takes its
        // defaults (with defaults on), like each missing key inside a present group.
        json const* loc = member(doc, "location");
        if (loc != nullptr && loc->is_object()) {
            json const& l = *loc;
            int32_t zone = 0;
            double d = 0.0;
            json const* tz = member(l, "timezone_gmt");
            bool const tzTaken = tz != nullptr && tz->is_number_integer() && config::readNumber(*tz, zone);
            store(location.timezone_gmt, tzTaken, zone, defaults, 0);
            store(location.address, readString(l, "address", s), s, defaults, "");
            store(location.city, readString(l, "city", s), s, defaults, "");
            store(location.postal_code, readString(l, "postal_code", s), s, defaults, "");
            store(location.country, readString(l, "country", s), s, defaults, "");
            store(location.latitude, readAnyNumber(l, "latitude", d), d, defaults, 0.0);
            store(location.longitude, readAnyNumber(l, "longitude", d), d, defaults, 0.0);
        } else if (defaults) {
            location.timezone_gmt.set(0);
            for (auto* field : {&location.address, &location.city, &location.postal_code, &location.country}) {
                field->set(zyl::String());
            }
            location.latitude.set(0.0);
            location.longitude.set(0.0);
        }

        json const* op = member(doc, "station_operator");
        if (op != nullptr && op->is_object()) {
            json const& o = *op;
            store(station_operator.company_name, readString(o, "company_name", s), s, defaults, "");
            store(station_operator.address, readString(o, "address", s), s, defaults, "");
            store(station_operator.phone, readString(o, "phone", s), s, defaults, "");
            store(station_operator.email, readString(o, "email", s), s, defaults, "");
            store(station_operator.website, readString(o, "website", s), s, defaults, "");
            store(station_operator.registration_id, readString(o, "registration_id", s), s, defaults, "");
            store(station_operator.vat_id, readString(o, "vat_id", s), s, defaults, "");
        } else if (defaults) {
            for (auto* field : {&station_operator.company_name, &station_operator.address, &station_operator.phone,
                                &station_operator.email, &station_operator.website, &station_operator.registration_id,
                                &station_operator.vat_id}) {
                field->set(zyl::String());
            }
        }

        json const* sp = member(doc, "service_provider");
        bool const spObject = sp != nullptr && sp->is_object();
        if (spObject || defaults) {
            json const& p = spObject ? *sp : doc;
            store(service_provider.company_name, spObject && readString(p, "company_name", s), s, defaults,
                  DEFAULT_PROVIDER_NAME);
            store(service_provider.address, spObject && readString(p, "address", s), s, defaults, "");
            store(service_provider.phone, spObject && readString(p, "phone", s), s, defaults, "");
            store(service_provider.email, spObject && readString(p, "email", s), s, defaults, "");
            store(service_provider.website, spObject && readString(p, "website", s), s, defaults,
                  DEFAULT_PROVIDER_WEBSITE);
        }
        return zyl::ErrorE::Ok;
    } catch (json::exception const& e) {
        LOG_ERROR("[DeviceConfig] Deserialize JSON error: {}", e.what());
        return zyl::ErrorE::ParserError;
    } catch (std::exception const& e) {
        LOG_ERROR("[DeviceConfig] Deserialize exception: {}", e.what());
        return zyl::ErrorE::UnknownError;
    } catch (...) {
        LOG_ERROR("[DeviceConfig] Deserialize unknown exception");
        return zyl::ErrorE::UnknownError;
    }
}

}  // namespace kesl
