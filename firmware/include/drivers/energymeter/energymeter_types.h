#pragma once

#include <cstdint>

#include "zyl/parameter.h"
#include "zyl/string.h"

namespace zyl::driver::energymeter {

// One phase of a reading.
struct LineMeasurement {
    float current = 0.0f;      // A
    float voltage = 0.0f;      // V
    float frequency = 0.0f;    // Hz, 0 where the meter does not report it
    float powerFactor = 0.0f;  // may be negative

    bool operator==(const LineMeasurement& other) const;
    bool operator!=(const LineMeasurement& other) const { return !(*this == other); }
};

// One complete reading: L1, L2, L3, then the totals. A single-phase meter fills L1 only.
struct Measurement {
    LineMeasurement lines[3];
    float totalPower = 0.0f;   // W (the Shelly 3EM-63 G3 reports VA)
    float totalEnergy = 0.0f;  // Wh, 0 for meters without a counter

    bool operator==(const Measurement& other) const;
    bool operator!=(const Measurement& other) const { return !(*this == other); }
};

enum class ConnectionStateE : uint32_t {
    Offline = 1,
    Online = 2,
};

enum class PhaseE : uint32_t {
    OnePhase = 0,
    ThreePhase = 2,
};

enum class ConnectionTypeE : uint32_t {
    unknown = 0,
    ip = 1,
    modbus_rtu_rs485 = 2,
    pulse = 3,
    pulse_evse = 4,
    simulator = 5,
};

enum class ManufacturerE : uint32_t {
    unknown = 0,
    eastron = 1,
    carlo_gavazzi = 2,
    shelly = 3,
    kesl_tech = 4,
    noark = 5,
    simulator = 6,
};

// The texts of shelly_3em and shelly_3em_63_g3 are "3em" and "3em_63_g3".
enum class ModelE : uint32_t {
    unknown = 0,
    sdm320c = 1,
    sdm630 = 2,
    shelly_3em = 3,
    shelly_3em_63_g3 = 4,
    em340 = 5,
    ex9ems = 6,
    kesl_meter = 7,
    kesl_meter_2 = 8,
    simulator = 9,
};

enum class UsageE : uint32_t {
    unknown = 0,
    evse_monitor = 1,  // measures one charge point
    enet_monitor = 2,  // measures the site's grid connection
};

enum class PulseModeE : uint32_t {
    evse = 0,  // counted by the EVSE power board
    gpio = 1,  // counted on a GPIO line (no driver)
};

using StatusUpdateCb = void (*)(Measurement measurement, ConnectionStateE state, void* arg);

// The connection part of a meter snapshot.
struct EnergymeterStatus {
    zyl::Parameter<ConnectionStateE> connectionState{ConnectionStateE::Offline};
    zyl::Parameter<Measurement> measurement;
};

// Value to text; the results live as long as the process.
const zyl::String& emConnectionTypeToString(ConnectionTypeE value);
const zyl::String& emManufacturerToString(ManufacturerE value);
const zyl::String& emModelToString(ModelE value);
const zyl::String& emUsageToString(UsageE value);
const zyl::String& emPulseModeToString(PulseModeE value);

// Text to value, ignoring letter case.
ConnectionTypeE stringToEmConnectionType(const zyl::String& text);
ManufacturerE stringToEmManufacturer(const zyl::String& text);
ModelE stringToEmModel(const zyl::String& text);
UsageE stringToEmUsage(const zyl::String& text);
PulseModeE stringToEmPulseMode(const zyl::String& text);

// "online" for Online, "offline" for anything else.
const char* connectionStateText(ConnectionStateE state);

}  // namespace zyl::driver::energymeter
