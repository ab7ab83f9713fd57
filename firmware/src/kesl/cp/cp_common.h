#pragma once

#include <cstdint>

#include "zyl/string.h"

// Charge-point enumerations. Their texts appear in config.json, the HTTP API,
// the cloud payloads and the database; value 0 is "unknown" everywhere.
namespace kesl::cp::common {

enum class CurrentFlowE : uint32_t {
    unknown = 0,
    ac = 1,
    dc = 2,
};

// 1 (not_charging) stands for "no authorisation". `auto` is a keyword, hence auto_.
enum class AuthorizedByE : uint32_t {
    unknown = 0,
    not_charging = 1,
    rfid = 2,
    timer = 3,
    remote = 4,
    auto_ = 5,
    modbus = 6,
    mqtt = 7,
    ocpp = 8,
};

enum class StopReasonE : uint8_t {
    unknown = 0,
    deauthorized = 1,
    emergency_stop = 2,
    ev_disconnected = 3,
    hard_reset = 4,
    local = 5,
    other = 6,
    power_loss = 7,
    reboot = 8,
    remote = 9,
    soft_reset = 10,
    unlock_command = 11,
};

enum class VehicleStateE : uint32_t {
    unknown = 0,
    not_connected = 1,
    connected = 2,
    wants_to_charge = 3,
    needs_to_ventilate = 4,
    error = 5,
};

enum class ConnectionStateE : uint32_t {
    unknown = 0,
    offline = 1,
    online = 2,
};

// Value to text; a value past the table gives "unknown".
zyl::String const& currentFlowToString(CurrentFlowE value);
zyl::String const& authorizedByToString(AuthorizedByE value);
zyl::String const& stopReasonToString(StopReasonE value);
zyl::String const& vehicleStateToString(VehicleStateE value);
zyl::String const& connectionStateToString(ConnectionStateE value);

// Text to value, ignoring ASCII case; no match gives 0 (unknown).
AuthorizedByE stringToAuthorizedBy(zyl::String const& text);
StopReasonE stringToStopReason(zyl::String const& text);

}  // namespace kesl::cp::common

namespace kesl::cp::ac {

enum class WarningE : uint32_t {
    unknown = 0,
    none = 1,
    voltage_low_or_missing_phase = 2,
    charging_paused_by_dlm = 3,
    temperature_high_charging_slowed_down = 4,
    external_current_measurement_comm_error = 5,
    socket_lock_error = 6,
    relay_b_could_not_close = 7,
    initialization_underway = 8,
    receiving_data_from_another_channel = 9,
    other_problem_with_grid = 10,
    incomming_packet_error = 11,
    charging_current_below_minimum = 12,
};

enum class ErrorE : uint32_t {
    unknown = 0,
    ok = 1,
    overvoltage = 2,
    overcurrent = 3,
    temperature_too_high = 4,
    unsupported_charging_mode = 5,
    relay_stuck_closed = 6,
    relay_could_not_close = 7,
    error_on_rcd = 8,
    error_on_pen_wires = 9,
};

zyl::String const& warningToString(WarningE value);
zyl::String const& errorToString(ErrorE value);

}  // namespace kesl::cp::ac
