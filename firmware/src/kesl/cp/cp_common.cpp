#include "kesl/cp/cp_common.h"

#include <cstddef>
#include <type_traits>

// Text tables, indexed by the enumeration value; built before main and never
// changed, so they are read without a lock.
namespace kesl::cp::common {
namespace {

zyl::String const currentFlowLUT[] = {"unknown", "ac", "dc"};

zyl::String const authorizedByLUT[] = {"unknown", "not_charging", "rfid", "timer", "remote",
                                       "auto",    "modbus",       "mqtt", "ocpp"};

zyl::String const stopReasonLUT[] = {"unknown",    "deauthorized", "emergency_stop", "ev_disconnected",
                                     "hard_reset", "local",        "other",          "power_loss",
                                     "reboot",     "remote",       "soft_reset",     "unlock_command"};

zyl::String const vehicleStateLUT[] = {"unknown",         "not_connected",      "connected",
                                       "wants_to_charge", "needs_to_ventilate", "error"};

zyl::String const connectionStateLUT[] = {"unknown", "offline", "online"};

}  // namespace
}  // namespace kesl::cp::common

namespace kesl::cp::ac {
namespace {

zyl::String const warningLUT[] = {"unknown",
                                  "none",
                                  "voltage_low_or_missing_phase",
                                  "charging_paused_by_dlm",
                                  "temperature_high_charging_slowed_down",
                                  "external_current_measurement_comm_error",
                                  "socket_lock_error",
                                  "relay_b_could_not_close",
                                  "initialization_underway",
                                  "receiving_data_from_another_channel",
                                  "other_problem_with_grid",
                                  "incomming_packet_error",
                                  "charging_current_below_minimum"};

zyl::String const errorLUT[] = {"unknown",
                                "ok",
                                "overvoltage",
                                "overcurrent",
                                "temperature_too_high",
                                "unsupported_charging_mode",
                                "relay_stuck_closed",
                                "relay_could_not_close",
                                "error_on_rcd",
                                "error_on_pen_wires"};

}  // namespace
}  // namespace kesl::cp::ac

namespace {

template <typename E, std::size_t N>
zyl::String const& lookup(zyl::String const (&table)[N], E value) {
    auto const index = static_cast<std::underlying_type_t<E>>(value);
    return static_cast<std::size_t>(index) < N ? table[index] : table[0];
}

template <typename E, std::size_t N>
E reverseLookup(zyl::String const (&table)[N], zyl::String const& text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].ciCompare(text) == 0) {
            return static_cast<E>(i);
        }
    }
    return static_cast<E>(0);
}

}  // namespace

namespace kesl::cp::common {

zyl::String const& currentFlowToString(CurrentFlowE value) { return lookup(currentFlowLUT, value); }
zyl::String const& authorizedByToString(AuthorizedByE value) { return lookup(authorizedByLUT, value); }
zyl::String const& stopReasonToString(StopReasonE value) { return lookup(stopReasonLUT, value); }
zyl::String const& vehicleStateToString(VehicleStateE value) { return lookup(vehicleStateLUT, value); }
zyl::String const& connectionStateToString(ConnectionStateE value) {
    return lookup(connectionStateLUT, value);
}

AuthorizedByE stringToAuthorizedBy(zyl::String const& text) {
    return reverseLookup<AuthorizedByE>(authorizedByLUT, text);
}

StopReasonE stringToStopReason(zyl::String const& text) {
    return reverseLookup<StopReasonE>(stopReasonLUT, text);
}

}  // namespace kesl::cp::common

namespace kesl::cp::ac {

zyl::String const& warningToString(WarningE value) { return lookup(warningLUT, value); }
zyl::String const& errorToString(ErrorE value) { return lookup(errorLUT, value); }

}  // namespace kesl::cp::ac
