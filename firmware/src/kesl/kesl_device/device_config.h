#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "kesl/cp/internal_id.h"
#include "kesl/enums/kesl_enums.h"
#include "zyl/error.h"
#include "zyl/optional.h"
#include "zyl/parameter.h"
#include "zyl/string.h"

namespace kesl {

// The station-wide configuration: names, charging limits, supply, restrictions, OCPP
// connection-loss behaviour, location and contacts. A plain value; the device manager owns
// the live copy. A new record has the changed flag raised on every field whose default is
// not zero, false or empty.
struct DeviceConfig {
    DeviceConfig();

    // The flat form: the "device" section of config.json.
    nlohmann::json serialize() const;
    // Reads the flat form, the grouped form of the cloud documents, or a mixture (a flat key
    // wins over its grouped twin). Wrong kinds are skipped; with `defaults` a missing or
    // skipped key takes its default where it has one, without it only present keys change.
    // Ok, or ParserError / UnknownError when an exception cut the reading short (the fields
    // stored before it keep their new values). `quiet` leaves the warnings about values that
    // are coerced or skipped to the caller (the start's check of config.json names them).
    zyl::ErrorE deserialize(nlohmann::json const& document, bool defaults, bool quiet = false);

    zyl::Parameter<zyl::String> custom_name;
    zyl::Parameter<zyl::String> operator_name;
    zyl::Parameter<bool> deactivate;
    zyl::Parameter<bool> deactivated_temporarily;
    zyl::Parameter<int64_t> reactivation_timestamp;  // UTC seconds, 0 = none
    zyl::Parameter<bool> auto_authorize;
    zyl::Parameter<device::ChargingStrategyE> charging_strategy;
    zyl::Parameter<bool> charging_restoration;
    zyl::Parameter<int64_t> charging_restoration_max_downtime_sec;
    zyl::Parameter<uint32_t> charging_power_user_max_w;
    zyl::Parameter<uint32_t> main_circuit_breaker_current_max;
    zyl::Parameter<uint32_t> charger_circuit_breaker_current_max;
    zyl::Parameter<uint32_t> input_phase_count;  // never 0 after reading
    zyl::Parameter<bool> restrict_charging_on_energymeter_connection_loss;
    zyl::Parameter<bool> restrict_charging_on_electrical_network_anomaly_detection;
    zyl::Parameter<bool> restrict_charging_on_ocpp_connection_loss;
    zyl::Parameter<uint32_t> ocpp_connection_loss_deauth_delay_sec;
    zyl::Parameter<zyl::String> ocpp_connection_loss_action;  // "pause" or "deauthorize"
    zyl::Parameter<bool> restrict_charging_on_critical_temperature;
    zyl::Parameter<float> nominal_voltage;  // always above 0 after reading
    zyl::Parameter<zyl::Optional<cp::InternalId>> main_energymeter_internal_id;
    zyl::Parameter<zyl::Optional<uint32_t>> led_zone_index;
    zyl::Parameter<zyl::String> log_level;

    struct Location {
        zyl::Parameter<int32_t> timezone_gmt;
        zyl::Parameter<zyl::String> address;
        zyl::Parameter<zyl::String> city;
        zyl::Parameter<zyl::String> postal_code;
        zyl::Parameter<zyl::String> country;
        zyl::Parameter<double> latitude;
        zyl::Parameter<double> longitude;
    } location;

    struct StationOperator {
        zyl::Parameter<zyl::String> company_name;
        zyl::Parameter<zyl::String> address;
        zyl::Parameter<zyl::String> phone;
        zyl::Parameter<zyl::String> email;
        zyl::Parameter<zyl::String> website;
        zyl::Parameter<zyl::String> registration_id;
        zyl::Parameter<zyl::String> vat_id;
    } station_operator;

    struct ServiceProvider {
        zyl::Parameter<zyl::String> company_name;
        zyl::Parameter<zyl::String> address;
        zyl::Parameter<zyl::String> phone;
        zyl::Parameter<zyl::String> email;
        zyl::Parameter<zyl::String> website;
    } service_provider;

    static constexpr char const* DEFAULT_CUSTOM_NAME = "KESL charger";
    static constexpr char const* DEFAULT_OPERATOR_NAME = "KESL tech";
    static constexpr char const* DEFAULT_PROVIDER_NAME = "KESL tech s.r.o.";
    static constexpr char const* DEFAULT_PROVIDER_WEBSITE = "https://example.com";
};

// The complete configuration handed to DeviceManager::deviceSet: usually a snapshot's
// configuration with the caller's edits applied.
struct DeviceSet : DeviceConfig {
    DeviceSet() = default;
    DeviceSet(DeviceConfig const& config) : DeviceConfig(config) {}
};

}  // namespace kesl
