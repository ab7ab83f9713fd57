#pragma once

#include <cstdint>

#include "zyl/string.h"
#include "zyl/string_conv.h"

// Device-model enumerations. Their texts appear in config.json, the HTTP API,
// the cloud documents and the log; value 0 is "unknown" everywhere.
namespace kesl::device {

enum class DeviceModelE : uint32_t {
    unknown = 0,
    Brostmel = 1,
    Quorvane = 2,
    Tessilok = 3,
    Pradunet = 4,
    Velkorin = 5,
    BrostmelPRO = 6,
    BrostmelPlus = 7,  // "Brostmel+"
    Brostmel4B = 8,
    BrostmelDC4B = 9,
    Mirendo = 10,
};

enum class PairingStatusE : uint32_t {
    unknown = 0,
    not_in_progress = 1,
    in_progress = 2,
};

enum class PairingResponseE : uint32_t {
    unknown = 0,
    not_in_progress = 1,
    none = 2,
    success = 3,
    invalid_serial_number = 4,
    invalid_code = 5,
    invalid_request = 6,
    timeout = 7,
};

enum class StateE : uint32_t {
    unknown = 0,
    init = 1,
    operational = 2,
    out_of_order = 3,
    maintenance = 4,
    auth_not_possible = 5,
    deactivated = 6,
};

enum class ChargingStrategyE : uint32_t {
    unknown = 0,
    normal = 1,
    eco = 2,
    boost = 3,
};

enum class ChargingStrategySupportE : uint32_t {
    unknown = 0,
    no_energy_meter = 1,
    not_supported = 2,
    supported = 3,
};

// Value to text; a value past the table gives "unknown". The result lives until exit.
zyl::String const& deviceModelToString(DeviceModelE value);
zyl::String const& pairingStatusToString(PairingStatusE value);
zyl::String const& pairingResponseToString(PairingResponseE value);
zyl::String const& deviceStateToString(StateE value);
zyl::String const& chargingStrategyToString(ChargingStrategyE value);
zyl::String const& chargingStrategySupportToString(ChargingStrategySupportE value);
// The phase count itself: 1 "1-phase", 3 "3-phase", anything else "unknown".
zyl::String const& phaseCountToString(unsigned int count);

// Text to value, ignoring ASCII case; no match gives 0 (unknown).
DeviceModelE stringToDeviceModel(zyl::String const& text);
ChargingStrategyE stringToChargingStrategy(zyl::String const& text);
// 1 for "1-phase"/"1_phase", 3 for "3-phase"/"3_phase" (any case), else 0.
unsigned int stringToPhaseCount(zyl::String const& text);

}  // namespace kesl::device

namespace zyl::string {

template <>
zyl::String toString<kesl::device::DeviceModelE>(kesl::device::DeviceModelE const& value);
template <>
zyl::String toString<kesl::device::StateE>(kesl::device::StateE const& value);

}  // namespace zyl::string
