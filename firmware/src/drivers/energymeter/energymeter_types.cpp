#include "drivers/energymeter/energymeter_types.h"

#include <cstddef>

#include "log/logging.h"
#include "zyl/assert.h"

namespace zyl::driver::energymeter {
namespace {

// Text tables indexed by the enumeration value; built before main, never changed.
const zyl::String connectionTypeLUT[] = {"unknown", "ip",         "modbus_rtu_rs485",
                                         "pulse",   "pulse_evse", "simulator"};
const zyl::String manufacturerLUT[] = {"unknown",   "eastron", "carlo_gavazzi", "shelly",
                                       "kesl_tech", "noark",   "simulator"};
const zyl::String modelLUT[] = {"unknown", "sdm320c", "sdm630",     "3em",          "3em_63_g3",
                                "em340",   "ex9ems",  "kesl_meter", "kesl_meter_2", "simulator"};
const zyl::String usageLUT[] = {"unknown", "evse_monitor", "enet_monitor"};
const zyl::String pulseModeLUT[] = {"evse", "gpio"};

template <size_t N>
const zyl::String& lookup(const zyl::String (&table)[N], uint32_t value) {
    ZYL_ASSERT(value < N);
    return table[value < N ? value : 0];
}

// Index of the first text equal to `text` ignoring case, or -1.
template <size_t N>
long find(const zyl::String (&table)[N], const zyl::String& text) {
    for (size_t i = 0; i < N; ++i) {
        if (text.ciCompare(table[i]) == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

}  // namespace

bool LineMeasurement::operator==(const LineMeasurement& other) const {
    return current == other.current && voltage == other.voltage && frequency == other.frequency &&
           powerFactor == other.powerFactor;
}

bool Measurement::operator==(const Measurement& other) const {
    for (size_t i = 0; i < 3; ++i) {
        if (lines[i] != other.lines[i]) {
            return false;
        }
    }
    return totalPower == other.totalPower && totalEnergy == other.totalEnergy;
}

const zyl::String& emConnectionTypeToString(ConnectionTypeE value) {
    return lookup(connectionTypeLUT, static_cast<uint32_t>(value));
}

const zyl::String& emManufacturerToString(ManufacturerE value) {
    return lookup(manufacturerLUT, static_cast<uint32_t>(value));
}

const zyl::String& emModelToString(ModelE value) { return lookup(modelLUT, static_cast<uint32_t>(value)); }

const zyl::String& emUsageToString(UsageE value) { return lookup(usageLUT, static_cast<uint32_t>(value)); }

const zyl::String& emPulseModeToString(PulseModeE value) {
    return lookup(pulseModeLUT, static_cast<uint32_t>(value));
}

ConnectionTypeE stringToEmConnectionType(const zyl::String& text) {
    const long index = find(connectionTypeLUT, text);
    if (index >= 0) {
        return static_cast<ConnectionTypeE>(index);
    }
    if (text.ciCompare("rs485") == 0 || text.ciCompare("modbus_rtu") == 0) {
        return ConnectionTypeE::modbus_rtu_rs485;
    }
    LOG_WARN("Invalid connection type \"{}\"", text);
    return ConnectionTypeE::unknown;
}

ManufacturerE stringToEmManufacturer(const zyl::String& text) {
    const long index = find(manufacturerLUT, text);
    if (index >= 0) {
        return static_cast<ManufacturerE>(index);
    }
    LOG_WARN("Invalid manufacturer \"{}\"", text);
    return ManufacturerE::unknown;
}

ModelE stringToEmModel(const zyl::String& text) {
    const long index = find(modelLUT, text);
    if (index >= 0) {
        return static_cast<ModelE>(index);
    }
    LOG_WARN("Invalid model \"{}\"", text);
    return ModelE::unknown;
}

UsageE stringToEmUsage(const zyl::String& text) {
    const long index = find(usageLUT, text);
    if (index >= 0) {
        return static_cast<UsageE>(index);
    }
    LOG_WARN("Invalid usage \"{}\"", text);
    return UsageE::unknown;
}

PulseModeE stringToEmPulseMode(const zyl::String& text) {
    const long index = find(pulseModeLUT, text);
    if (index >= 0) {
        return static_cast<PulseModeE>(index);
    }
    LOG_WARN("Invalid pulse mode \"{}\", defaulting to evse", text);
    return PulseModeE::evse;
}

const char* connectionStateText(ConnectionStateE state) {
    return state == ConnectionStateE::Online ? "online" : "offline";
}

}  // namespace zyl::driver::energymeter
