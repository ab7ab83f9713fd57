#pragma once

#include <cstddef>
#include <cstdint>

#include "zyl/string.h"

// The Modbus-TCP register map: a device block at absolute addresses and one block per
// charge point. The tables are data; the server walks them row by row and looks up one
// value per row id.
namespace kesl::modbus {

enum class DataType : uint8_t {
    u16 = 0,
    i32 = 1,
    f32 = 2,
    enum_u16 = 3,
    charging_state_wire = 4,
    bool_u16 = 5,
};

enum class RegisterKind : uint8_t {
    input = 0,
    holding = 1,
};

struct RegisterDescriptor {
    uint16_t id;       // unique over both tables
    uint16_t address;  // absolute (device table) or relative to the block start (charge-point table)
    uint8_t width;     // registers: 1 or 2
    RegisterKind kind;
    bool writable;
    DataType type;
    const char* name;
    const char* unit;  // "" where there is none
    const char* description;
    const char* enumValues;  // null where there are none
};

constexpr uint16_t kMappingSize = 28672;
constexpr uint16_t kDeviceBaseAddr = 4096;
constexpr uint16_t kEvseBaseAddr = 8192;
constexpr uint16_t kEvseSegmentSz = 128;
constexpr size_t kMaxEvseBlocks = 160;
// Input registers of `last_apply_result`.
constexpr uint16_t kLastApplyResultAddr = 4352;

// Row ids the sync and apply steps switch on.
enum RegisterIdE : uint16_t {
    kMainCbCurrentMax = 0,
    kChargerCbCurrentMax = 1,
    kInputPhaseCount = 2,
    kAutoAuthorize = 3,
    kChargingPowerMaxUser = 4,
    kAvailablePower = 5,
    kChargingStrategy = 6,
    kDeviceStatus = 7,
    kRuntimeSeconds = 8,
    kConnectorCount = 9,
    kLastApplyResult = 10,
    kExternPowerLimitHolding = 11,
    kDeviceAuthorizeByConnectorId = 12,
    kDeviceDeauthorizeByConnectorId = 13,
    kInternalId = 14,
    kConnectorId = 15,
    kCurrentFlow = 16,
    kConnectionState = 17,
    kVehicleState = 18,
    kChargingState = 19,
    kCharging = 20,
    kAuthorized = 21,
    kAuthorizedBy = 22,
    kChargingPowerMax = 23,
    kActivePower = 24,
    kVoltagePhase1 = 25,
    kVoltagePhase2 = 26,
    kVoltagePhase3 = 27,
    kCurrentPhase1 = 28,
    kCurrentPhase2 = 29,
    kCurrentPhase3 = 30,
    kInputFrequencyPhase1 = 31,
    kInputFrequencyPhase2 = 32,
    kInputFrequencyPhase3 = 33,
    kSessionEnergy = 34,
    kLastSessionEnergy = 35,
    kOverallEnergy = 36,
    kBatterySocX10 = 37,
    kTemperatureInner = 38,
    kTemperatureAmbient = 39,
    kAuthorizeFlag = 40,
    kDeauthorizeFlag = 41,
};

constexpr size_t kDeviceRegisterCount = 14;
constexpr size_t kEvseRegisterCount = 28;
extern const RegisterDescriptor kDeviceRegisters[kDeviceRegisterCount];
extern const RegisterDescriptor kEvseRegisters[kEvseRegisterCount];

// "u16", "i32", "f32", "enum_u16", "charging_state_wire", "bool_u16"; "unknown" otherwise.
const char* dataTypeName(DataType type);
// "input" or "holding".
const char* registerKindName(RegisterKind kind);

// "not_charging" 1, "charging_1f" 2, "charging_3f" 3, "charging_dc" 4, "paused" 5,
// "charging_done" 6, any other text 0.
uint16_t chargingStateStringToWire(const char* text);

// Encodings. One-register values saturate to 0..65535 and i32 values to the 32-bit range,
// truncating toward zero; NaN gives 0. Two-register values put the high word first.
uint16_t toU16Reg(double value);
void writeI32(uint16_t* registers, size_t index, double value);
void floatToUInt16Reg(uint16_t* registers, size_t index, float value);

// "modbus-" and 13 lowercase hexadecimal digits (20 characters, an OCPP 1.6 idTag): the UTC time
// in ms XOR a process-wide counter.
zyl::String generateModbusToken();

}  // namespace kesl::modbus
