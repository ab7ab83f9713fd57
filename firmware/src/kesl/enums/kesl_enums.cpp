#include "kesl/enums/kesl_enums.h"

#include <cstddef>
#include <type_traits>

// Text tables of the firmware enumerations, indexed by value, built before main
// and never changed (read without a lock). The charge-point tables that have
// converters live in kesl/cp/cp_common.cpp.

namespace kesl::cp::common {
namespace {
// Named for the charge-point model; no converter reads these yet.
[[maybe_unused]] zyl::String const acConnectorTypeLUT[] = {
    "unknown", "type1_or_j1772", "type2_or_mennekes", "gbt", "socket", "socket_with_lock", "chademo"};
[[maybe_unused]] zyl::String const dcConnectorTypeLUT[] = {"unknown", "chademo", "ccs1", "ccs2", "gbt"};
[[maybe_unused]] zyl::String const gridTypeLUT[] = {"unknown", "grid_tns", "grid_it", "grid_usa_it"};
[[maybe_unused]] zyl::String const evCommunicationLUT[] = {"unknown", "pwm_analog", "pwm_5perc_digital"};
[[maybe_unused]] zyl::String const featureLUT[] = {
    "unknown",      "current_measurement",     "voltage_measurement",       "energy_measurement",
    "socket_state", "temperature_measurement", "line_frequency_measurement"};
}  // namespace
}  // namespace kesl::cp::common

namespace kesl::cp::dc {
namespace {
[[maybe_unused]] zyl::String const chargingModeLUT[] = {"unknown", "off", "dc"};
[[maybe_unused]] zyl::String const chargingStateLUT[] = {"unknown", "not_charging", "charging_dc",
                                                         "charging_done"};
[[maybe_unused]] zyl::String const outletTypeLUT[] = {"unknown", "ccs2"};
}  // namespace
}  // namespace kesl::cp::dc

namespace kesl::cp::ac {
namespace {
[[maybe_unused]] zyl::String const chargingStateLUT[] = {"unknown", "not_charging", "charging_1f",
                                                         "charging_3f", "charging_done"};
[[maybe_unused]] zyl::String const socketStateLUT[] = {"unknown", "trying_to_lock", "trying_to_unlock",
                                                       "locked",  "unlocked",       "error"};
[[maybe_unused]] zyl::String const chargingModeLUT[] = {"unknown", "off", "1-phase", "3-phase"};
[[maybe_unused]] zyl::String const currentMeasurementTypeLUT[] = {"unknown", "none", "basic"};
[[maybe_unused]] zyl::String const outletTypeLUT[] = {"unknown", "socket", "cable", "socket_with_lock",
                                                      "cable_t2"};
}  // namespace
}  // namespace kesl::cp::ac

namespace kesl::device {
namespace {
zyl::String const hwTypeLUT[] = {"unknown",    "Brostmel",     "Quorvane",    "Tessilok",
                                 "Pradunet",   "Velkorin",     "BrostmelPRO", "Brostmel+",
                                 "Brostmel4B", "BrostmelDC4B", "Mirendo"};
zyl::String const pairingStatusLUT[] = {"unknown", "not_in_progress", "in_progress"};
zyl::String const pairingResponseLUT[] = {
    "unknown",      "not_in_progress", "none",   "success", "invalid_serial_number",
    "invalid_code", "invalid_request", "timeout"};
zyl::String const deviceStateLUT[] = {
    "unknown", "init", "operational", "out_of_order", "maintenance", "auth_not_possible", "deactivated"};
zyl::String const chargingStrategyLUT[] = {"unknown", "normal", "eco", "boost"};
zyl::String const chargingStrategySupportLUT[] = {"unknown", "no_energy_meter", "not_supported", "supported"};
zyl::String const phaseCountLUT[] = {"unknown", "1-phase", "unknown", "3-phase"};
}  // namespace
}  // namespace kesl::device

namespace kesl::rfid {
namespace {
// Card-enrolment status; no converter reads it yet.
[[maybe_unused]] zyl::String const rfidAddStatusLUT[] = {"unknown", "not_in_progress", "in_progress",
                                                         "successful", "unsuccessful"};
}  // namespace
}  // namespace kesl::rfid

namespace {

template <std::size_t N>
zyl::String const& row(zyl::String const (&table)[N], uint64_t index) {
    return index < N ? table[index] : table[0];
}

template <typename E, std::size_t N>
zyl::String const& lookup(zyl::String const (&table)[N], E value) {
    return row(table, static_cast<uint64_t>(static_cast<std::underlying_type_t<E>>(value)));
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

namespace kesl::device {

zyl::String const& deviceModelToString(DeviceModelE value) { return lookup(hwTypeLUT, value); }
zyl::String const& pairingStatusToString(PairingStatusE value) { return lookup(pairingStatusLUT, value); }
zyl::String const& pairingResponseToString(PairingResponseE value) {
    return lookup(pairingResponseLUT, value);
}
zyl::String const& deviceStateToString(StateE value) { return lookup(deviceStateLUT, value); }
zyl::String const& chargingStrategyToString(ChargingStrategyE value) {
    return lookup(chargingStrategyLUT, value);
}
zyl::String const& chargingStrategySupportToString(ChargingStrategySupportE value) {
    return lookup(chargingStrategySupportLUT, value);
}
zyl::String const& phaseCountToString(unsigned int count) { return row(phaseCountLUT, count); }

DeviceModelE stringToDeviceModel(zyl::String const& text) {
    return reverseLookup<DeviceModelE>(hwTypeLUT, text);
}

ChargingStrategyE stringToChargingStrategy(zyl::String const& text) {
    return reverseLookup<ChargingStrategyE>(chargingStrategyLUT, text);
}

unsigned int stringToPhaseCount(zyl::String const& text) {
    if (text.ciCompare("1-phase") == 0 || text.ciCompare("1_phase") == 0) {
        return 1;
    }
    if (text.ciCompare("3-phase") == 0 || text.ciCompare("3_phase") == 0) {
        return 3;
    }
    return 0;
}

}  // namespace kesl::device

namespace zyl::string {

template <>
zyl::String toString<kesl::device::DeviceModelE>(kesl::device::DeviceModelE const& value) {
    return kesl::device::deviceModelToString(value);
}

template <>
zyl::String toString<kesl::device::StateE>(kesl::device::StateE const& value) {
    return kesl::device::deviceStateToString(value);
}

}  // namespace zyl::string
