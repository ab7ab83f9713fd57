#include "kesl/modbus/register_map.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zyl/time.h"

namespace kesl::modbus {

namespace {

constexpr RegisterKind IN = RegisterKind::input;
constexpr RegisterKind HOLD = RegisterKind::holding;

}  // namespace

const RegisterDescriptor kDeviceRegisters[kDeviceRegisterCount] = {
    {kMainCbCurrentMax, 4096, 1, IN, false, DataType::u16, "main_cb_current_max", "A",
     "Main circuit breaker current limit configured on the device", nullptr},
    {kChargerCbCurrentMax, 4097, 1, IN, false, DataType::u16, "charger_cb_current_max", "A",
     "Charger-side circuit breaker current limit", nullptr},
    {kInputPhaseCount, 4098, 1, IN, false, DataType::u16, "input_phase_count", "",
     "Number of grid-input phases the charger is wired for (1 or 3)", nullptr},
    {kAutoAuthorize, 4099, 1, IN, false, DataType::bool_u16, "auto_authorize", "",
     "Free-charging mode: when true, no authorization is required", nullptr},
    {kChargingPowerMaxUser, 4100, 1, IN, false, DataType::u16, "charging_power_max_user", "W",
     "User-configured charging power ceiling; saturates at 65535", nullptr},
    {kAvailablePower, 4101, 1, IN, false, DataType::u16, "available_power", "W",
     "Current available charging power after limiter (extern + DLM + tariff); saturates at 65535", nullptr},
    {kChargingStrategy, 4102, 1, IN, false, DataType::enum_u16, "charging_strategy", "",
     "Power distribution strategy across connectors", "0=unknown,1=normal,2=eco,3=boost"},
    {kDeviceStatus, 4103, 1, IN, false, DataType::enum_u16, "device_status", "",
     "Overall device status (booting / ready / faulted / ...)",
     "0=unknown,1=init,2=operational,3=out_of_order,4=maintenance,5=auth_not_possible,6=deactivated"},
    {kRuntimeSeconds, 4104, 2, IN, false, DataType::i32, "runtime_seconds", "s",
     "Seconds since the firmware started", nullptr},
    {kConnectorCount, 4106, 2, IN, false, DataType::i32, "connector_count", "",
     "Number of registered charging connectors", nullptr},
    {kLastApplyResult, kLastApplyResultAddr, 2, IN, false, DataType::i32, "last_apply_result", "",
     "Result code (zyl::ErrorE) of the most recent holding-register write side-effect; 1 = Ok", nullptr},
    {kExternPowerLimitHolding, 4098, 1, HOLD, true, DataType::u16, "extern_power_limit_holding", "W",
     "Write to set the external power limit (W); read returns the currently effective limit (re-converted "
     "amps "
     "-> W each sync, saturating at 65535)",
     nullptr},
    {kDeviceAuthorizeByConnectorId, 4112, 1, HOLD, true, DataType::u16, "device_authorize_by_connector_id",
     "",
     "Write the OCPP 1-based connector_id N to authorize that CP (AuthorizedByE::Modbus). Falls back to "
     "position "
     "lookup if connector_id is unset. Server resets register to 0 after handling; result code lands in "
     "last_apply_result.",
     nullptr},
    {kDeviceDeauthorizeByConnectorId, 4113, 1, HOLD, true, DataType::u16,
     "device_deauthorize_by_connector_id", "",
     "Write the OCPP 1-based connector_id N to deauthorize that CP. Falls back to position lookup if "
     "connector_id "
     "is unset. Server resets register to 0 after handling; result code lands in last_apply_result.",
     nullptr},
};

const RegisterDescriptor kEvseRegisters[kEvseRegisterCount] = {
    {kInternalId, 0, 2, IN, false, DataType::i32, "internal_id", "",
     "32-bit internal CP identifier (random; stable for the lifetime of the CP record)", nullptr},
    {kConnectorId, 2, 1, IN, false, DataType::u16, "connector_id", "",
     "OCPP 1-based connector id (0 if unset)", nullptr},
    {kCurrentFlow, 3, 1, IN, false, DataType::enum_u16, "current_flow", "", "AC or DC charging",
     "0=unknown,1=ac,2=dc"},
    {kConnectionState, 4, 1, IN, false, DataType::enum_u16, "connection_state", "",
     "Communication state between firmware and EVSE controller", "0=unknown,1=offline,2=online"},
    {kVehicleState, 5, 1, IN, false, DataType::enum_u16, "vehicle_state", "", "Physical EV/cable state",
     "0=unknown,1=not_connected,2=connected,3=wants_to_charge,4=needs_to_ventilate,5=error"},
    {kChargingState, 6, 1, IN, false, DataType::charging_state_wire, "charging_state", "",
     "Charging state wire enum",
     "0=unknown,1=not_charging,2=charging_1f,3=charging_3f,4=charging_dc,5=paused,6=charging_done"},
    {kCharging, 7, 1, IN, false, DataType::bool_u16, "charging", "", "True while energy is actively flowing",
     nullptr},
    {kAuthorized, 8, 1, IN, false, DataType::bool_u16, "authorized", "",
     "True if the connector currently holds an authorization", nullptr},
    {kAuthorizedBy, 9, 1, IN, false, DataType::enum_u16, "authorized_by", "",
     "Source of the current authorization",
     "0=unknown,1=not_charging,2=rfid,3=timer,4=remote,5=auto,6=modbus,7=mqtt,8=ocpp"},
    {kChargingPowerMax, 10, 2, IN, false, DataType::f32, "charging_power_max", "W",
     "Per-connector configured charging power ceiling (W)", nullptr},
    {kActivePower, 12, 2, IN, false, DataType::i32, "active_power", "W",
     "Instantaneous active power (sum of phases)", nullptr},
    {kVoltagePhase1, 14, 2, IN, false, DataType::f32, "voltage_phase_1", "V",
     "Voltage on phase 1 (line-neutral)", nullptr},
    {kVoltagePhase2, 16, 2, IN, false, DataType::f32, "voltage_phase_2", "V",
     "Voltage on phase 2 (line-neutral)", nullptr},
    {kVoltagePhase3, 18, 2, IN, false, DataType::f32, "voltage_phase_3", "V",
     "Voltage on phase 3 (line-neutral)", nullptr},
    {kCurrentPhase1, 20, 2, IN, false, DataType::f32, "current_phase_1", "A", "Current on phase 1", nullptr},
    {kCurrentPhase2, 22, 2, IN, false, DataType::f32, "current_phase_2", "A", "Current on phase 2", nullptr},
    {kCurrentPhase3, 24, 2, IN, false, DataType::f32, "current_phase_3", "A", "Current on phase 3", nullptr},
    {kInputFrequencyPhase1, 26, 2, IN, false, DataType::f32, "input_frequency_phase_1", "Hz",
     "Mains frequency on phase 1", nullptr},
    {kInputFrequencyPhase2, 28, 2, IN, false, DataType::f32, "input_frequency_phase_2", "Hz",
     "Mains frequency on phase 2", nullptr},
    {kInputFrequencyPhase3, 30, 2, IN, false, DataType::f32, "input_frequency_phase_3", "Hz",
     "Mains frequency on phase 3", nullptr},
    {kSessionEnergy, 32, 2, IN, false, DataType::f32, "session_energy", "Wh",
     "Energy delivered in the current session", nullptr},
    {kLastSessionEnergy, 34, 2, IN, false, DataType::f32, "last_session_energy", "Wh",
     "Energy delivered in the most recent finalized session", nullptr},
    {kOverallEnergy, 36, 2, IN, false, DataType::f32, "overall_energy", "Wh", "Lifetime EVSE-meter reading",
     nullptr},
    {kBatterySocX10, 38, 1, IN, false, DataType::u16, "battery_soc_x10", "% x 10",
     "DC EVs only: vehicle battery state-of-charge x 10 (so 245 = 24.5 %). AC connectors always report 0.",
     nullptr},
    {kTemperatureInner, 40, 2, IN, false, DataType::f32, "temperature_inner", "\u00b0C",
     "EVSE inner (case / electronics) temperature. Populated by vendors that report it (currently the "
     "didodoza AC "
     "EVSE); others report 0.",
     nullptr},
    {kTemperatureAmbient, 42, 2, IN, false, DataType::f32, "temperature_ambient", "\u00b0C",
     "EVSE ambient (external) temperature. Populated by vendors that report it (currently the didodoza AC "
     "EVSE); "
     "others report 0.",
     nullptr},
    {kAuthorizeFlag, 1, 1, HOLD, true, DataType::u16, "authorize_flag", "",
     "Write any non-zero value to authorize the connector (uses AuthorizedByE::Modbus). The server resets "
     "this "
     "register to 0 after handling and writes the result code into last_apply_result.",
     nullptr},
    {kDeauthorizeFlag, 2, 1, HOLD, true, DataType::u16, "deauthorize_flag", "",
     "Write any non-zero value to deauthorize the connector. Server resets to 0 after handling.", nullptr},
};

const char* dataTypeName(DataType type) {
    switch (type) {
        case DataType::u16:
            return "u16";
        case DataType::i32:
            return "i32";
        case DataType::f32:
            return "f32";
        case DataType::enum_u16:
            return "enum_u16";
        case DataType::charging_state_wire:
            return "charging_state_wire";
        case DataType::bool_u16:
            return "bool_u16";
    }
    return "unknown";
}

const char* registerKindName(RegisterKind kind) {
    return kind == RegisterKind::holding ? "holding" : "input";
}

uint16_t chargingStateStringToWire(const char* text) {
    static constexpr const char* kStates[] = {"not_charging", "charging_1f", "charging_3f",
                                              "charging_dc",  "paused",      "charging_done"};
    if (text == nullptr) return 0;
    for (uint16_t i = 0; i < sizeof kStates / sizeof kStates[0]; ++i) {
        if (std::strcmp(text, kStates[i]) == 0) return static_cast<uint16_t>(i + 1);
    }
    return 0;
}

uint16_t toU16Reg(double value) {
    if (!(value > 0.0)) return 0;  // NaN too
    if (value >= 65535.0) return 65535;
    return static_cast<uint16_t>(value);
}

void writeI32(uint16_t* registers, size_t index, double value) {
    int32_t number = 0;
    if (value != value) {
        number = 0;
    } else if (value <= -2147483648.0) {
        number = INT32_MIN;
    } else if (value >= 2147483647.0) {
        number = INT32_MAX;
    } else {
        number = static_cast<int32_t>(value);
    }
    const uint32_t bits = static_cast<uint32_t>(number);
    registers[index] = static_cast<uint16_t>(bits >> 16);
    registers[index + 1] = static_cast<uint16_t>(bits & 0xFFFFu);
}

void floatToUInt16Reg(uint16_t* registers, size_t index, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    registers[index] = static_cast<uint16_t>(bits >> 16);
    registers[index + 1] = static_cast<uint16_t>(bits & 0xFFFFu);
}

zyl::String generateModbusToken() {
    static std::atomic<uint64_t> s_counter{0};
    const uint64_t count = s_counter.fetch_add(1, std::memory_order_relaxed);
    // 52 bits: whole, the time in ms lasts past the year 100000, and the token fits an idTag
    const uint64_t value = (static_cast<uint64_t>(zyl::time::getUTCTimestamp().value()) ^ count) & 0xFFFFFFFFFFFFFull;
    char text[32];
    std::snprintf(text, sizeof text, "modbus-%013" PRIx64, value);
    return zyl::String(text);
}

}  // namespace kesl::modbus
