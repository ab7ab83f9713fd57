#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "kesl/cp/cp_common.h"
#include "kesl/cp/internal_id.h"
#include "zyl/error.h"
#include "zyl/optional.h"
#include "zyl/parameter.h"
#include "zyl/string.h"

// Charge-point records and their JSON forms. Members are named by their JSON keys.
// Units: power W, energy Wh, current A, voltage V, times UTC ms unless noted.
namespace kesl::cp::general {

// User level.
struct UserConfig {
    zyl::Parameter<zyl::String> name;
    zyl::Parameter<bool> enable{true};
    zyl::Parameter<uint32_t> charging_power_limit{22000u};
    zyl::Parameter<uint32_t> priority;
    zyl::Parameter<float> price_per_kwh;
    zyl::Parameter<float> fee;
    zyl::Parameter<zyl::String> fee_currency;
    zyl::Parameter<float> occupancy_fee;
    zyl::Parameter<uint32_t> occupancy_fee_threshold;
    zyl::Parameter<float> occupancy_fee_session_start;
    zyl::Parameter<uint32_t> occupancy_fee_session_start_sec;
    zyl::Parameter<zyl::String> link;
    zyl::Parameter<uint32_t> connector_id;
    zyl::Parameter<zyl::String> manufacturer;
    zyl::Parameter<zyl::String> model;
    zyl::Parameter<zyl::String> current_flow;
    zyl::Parameter<zyl::String> outlet_type;
    zyl::Parameter<zyl::String> outlet_standard;
    zyl::Parameter<zyl::String> charging_mode;
    zyl::Parameter<zyl::String> indicator_badge;
    zyl::Parameter<uint64_t> sync_version;

    nlohmann::json serialize() const;
    // ParserError when `data` is not an object (nothing changes); else Ok. Keys that are
    // absent or of another JSON type leave their member as it was.
    zyl::ErrorE deserialize(nlohmann::json const& data);
};

// Service level: the user level plus the installer's settings.
struct ServiceConfig : UserConfig {
    zyl::Parameter<uint32_t> charging_power_max{22000u};
    zyl::Parameter<uint32_t> charging_power_default{11000u};
    zyl::Parameter<uint32_t> phase_count{3u};
    zyl::Parameter<zyl::Optional<uint32_t>> led_zone_index{zyl::Optional<uint32_t>(0u)};
    zyl::Parameter<zyl::Optional<InternalId>> paired_energymeter_internal_id;

    nlohmann::json serialize() const;
    // The user part's result when not Ok (no service key is read then), else Ok.
    zyl::ErrorE deserialize(nlohmann::json const& data);
};

// Developer level: the service level plus hardware identity and communication.
struct DeveloperConfig : ServiceConfig {
    zyl::Parameter<zyl::String> serial_number;
    zyl::Parameter<zyl::String> firmware_version;
    zyl::Parameter<zyl::String> communication_type;
    zyl::Parameter<uint32_t> bus_address;
    zyl::Parameter<zyl::String> ip_address;
    zyl::Parameter<uint32_t> port;
    zyl::Parameter<bool> test_mode;

    nlohmann::json serialize() const;
    // Reads the developer keys only when the service part returned Ok; returns that result.
    zyl::ErrorE deserialize(nlohmann::json const& data);
};

// Static information.
struct GeneralInfo {
    zyl::Parameter<common::CurrentFlowE> current_flow{common::CurrentFlowE::ac};
    zyl::Parameter<uint32_t> charging_power_min{1380u};
    zyl::Parameter<uint32_t> charging_power_max{22000u};
    zyl::Parameter<uint32_t> phase_count{3u};

    nlohmann::json serialize() const;
};

// Live status, filled by the charge-point manager.
struct GeneralStatus {
    struct PowerSeriesPoint {
        int64_t timestamp = 0;
        uint32_t power = 0;

        bool operator==(PowerSeriesPoint const& other) const {
            return timestamp == other.timestamp && power == other.power;
        }
        bool operator!=(PowerSeriesPoint const& other) const { return !(*this == other); }
    };

    zyl::Parameter<common::CurrentFlowE> current_flow{common::CurrentFlowE::ac};
    zyl::Parameter<zyl::String> charging_state{"unknown"};
    // Unknown until the charge point was first heard from
    zyl::Parameter<common::ConnectionStateE> connection_state{common::ConnectionStateE::unknown};
    zyl::Parameter<common::VehicleStateE> vehicle_state{common::VehicleStateE::not_connected};
    zyl::Parameter<bool> charging;
    zyl::Parameter<bool> authorized;
    zyl::Parameter<bool> auth_pending;
    zyl::Parameter<common::AuthorizedByE> authorized_by{common::AuthorizedByE::not_charging};
    zyl::Parameter<zyl::String> token;
    zyl::Parameter<int64_t> session_start;
    zyl::Parameter<int64_t> session_duration;  // s
    zyl::Parameter<float> session_energy;
    zyl::Parameter<int64_t> last_session_start;
    zyl::Parameter<int64_t> last_session_end;
    zyl::Parameter<int64_t> last_session_duration;  // s
    zyl::Parameter<float> last_session_energy;
    zyl::Parameter<float> active_power;
    zyl::Parameter<float> voltage_l1;
    zyl::Parameter<float> voltage_l2;
    zyl::Parameter<float> voltage_l3;
    zyl::Parameter<float> current_l1;
    zyl::Parameter<float> current_l2;
    zyl::Parameter<float> current_l3;
    zyl::Parameter<uint8_t> measurement_source;  // 0 board, 1 energy meter
    zyl::Parameter<zyl::Optional<InternalId>> measurement_source_energymeter_id;
    zyl::Parameter<float> charging_current;
    zyl::Parameter<float> charging_voltage;
    zyl::Parameter<float> charging_power;
    zyl::Parameter<float> battery_soc;
    zyl::Parameter<float> overall_energy;
    zyl::Parameter<float> requested_power;
    zyl::Parameter<float> available_power;
    zyl::Parameter<std::vector<zyl::String>> warnings;
    zyl::Parameter<std::vector<zyl::String>> errors;
    zyl::Parameter<float> price_per_kwh;
    zyl::Parameter<float> fee;
    zyl::Parameter<float> occupancy_fee;
    zyl::Parameter<uint32_t> occupancy_fee_threshold;
    zyl::Parameter<InternalId> internal_id;
    zyl::Parameter<uint32_t> connector_id;
    // Not in the JSON form.
    // Charging reports ("internal_id") of the running and of the last finished session.
    zyl::Parameter<zyl::Optional<InternalId>> current_history_record_id;
    zyl::Parameter<zyl::Optional<InternalId>> previous_history_record_id;
    // Hz per phase: the supply lines and the charging output; 0 where not measured.
    zyl::Parameter<float> input_frequency_l1;
    zyl::Parameter<float> input_frequency_l2;
    zyl::Parameter<float> input_frequency_l3;
    zyl::Parameter<float> charging_frequency_l1;
    zyl::Parameter<float> charging_frequency_l2;
    zyl::Parameter<float> charging_frequency_l3;
    zyl::Parameter<float> charging_power_max;
    zyl::Parameter<float> temperature_inner;
    zyl::Parameter<float> temperature_ambient;
    zyl::Parameter<std::vector<PowerSeriesPoint>> powerSeries;

    nlohmann::json serialize() const;
};

}  // namespace kesl::cp::general

namespace kesl::cp {

struct CPListItem {
    InternalId internalId;
    common::CurrentFlowE currentFlow = common::CurrentFlowE::unknown;
    zyl::String manufacturer;
};

// The charge points in the order the manager supplies them (ascending id).
class CPList {
public:
    CPList() = default;
    CPList(CPList const&) = default;
    CPList(CPList&&) = default;
    CPList& operator=(CPList const&) = default;
    CPList& operator=(CPList&&) = default;
    virtual ~CPList() = default;

    // JSON array of {"internal_id", "current_flow", "manufacturer"}.
    nlohmann::json serialize() const;

    std::vector<CPListItem> items;
};

}  // namespace kesl::cp
