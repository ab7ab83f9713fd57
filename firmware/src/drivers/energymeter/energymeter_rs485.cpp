#include "drivers/energymeter/energymeter_rs485.h"

#include "log/logging.h"

namespace zyl::driver::energymeter {
namespace {

// One register read of a poll: register and where its scaled value goes.
struct FloatRead {
    uint16_t reg;
    float* field;
    float scale;
};

}  // namespace

// ---------------------------------------------------------------------------
// Eastron SDM630: input registers, all float.

EastronSDM630_RS485::EastronSDM630_RS485(zyl::driver::board::RS485& bus, uint8_t address,
                                         const zyl::time::Millis& pollPeriod, UsageE usage)
    : EnergymeterRS485Base(bus, address, pollPeriod, ManufacturerE::eastron, ModelE::sdm630, usage,
                           PhaseE::ThreePhase) {}

EastronSDM630_RS485::~EastronSDM630_RS485() { detachAndWait(); }

zyl::ErrorE EastronSDM630_RS485::poll() {
    Measurement m;
    float frequency = 0.0f;
    const FloatRead reads[] = {
        {0x0000, &m.lines[0].voltage, 1.0f},     {0x0006, &m.lines[0].current, 1.0f},
        {0x001E, &m.lines[0].powerFactor, 1.0f}, {0x0002, &m.lines[1].voltage, 1.0f},
        {0x0008, &m.lines[1].current, 1.0f},     {0x0020, &m.lines[1].powerFactor, 1.0f},
        {0x0004, &m.lines[2].voltage, 1.0f},     {0x000A, &m.lines[2].current, 1.0f},
        {0x0022, &m.lines[2].powerFactor, 1.0f}, {0x0046, &frequency, 1.0f},
        {0x0034, &m.totalPower, 1.0f},           {0x0048, &m.totalEnergy, 1000.0f},
    };
    for (const FloatRead& r : reads) {
        float value = 0.0f;
        const zyl::ErrorE result = readFloat(r.reg, value);
        if (result != zyl::ErrorE::Ok) {
            return result;
        }
        *r.field = value * r.scale;
    }
    for (LineMeasurement& line : m.lines) {
        line.frequency = frequency;
    }
    m_measurement = m;
    notifyMeasurementUpdate();
    LOG_DEBUG("SDM630: P={:.1f}W, V1={:.1f}V, I1={:.2f}A", m.totalPower, m.lines[0].voltage,
              m.lines[0].current);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE EastronSDM630_RS485::configureHardware() {
    float voltage = 0.0f;
    const zyl::ErrorE result = readFloat(0x0000, voltage);
    if (result != zyl::ErrorE::Ok) {
        LOG_WARN("Eastron SDM630 communication check failed");
        return result;
    }
    LOG_INFO("Eastron SDM630 communication established (V1={:.1f}V)", voltage);
    setOnline(true);
    return zyl::ErrorE::Ok;
}

// ---------------------------------------------------------------------------
// Eastron SDM320C: input registers, all float; L1 only.

EastronSDM320C_RS485::EastronSDM320C_RS485(zyl::driver::board::RS485& bus, uint8_t address,
                                           const zyl::time::Millis& pollPeriod, UsageE usage)
    : EnergymeterRS485Base(bus, address, pollPeriod, ManufacturerE::eastron, ModelE::sdm320c, usage,
                           PhaseE::OnePhase) {}

EastronSDM320C_RS485::~EastronSDM320C_RS485() { detachAndWait(); }

zyl::ErrorE EastronSDM320C_RS485::poll() {
    Measurement m;
    const FloatRead reads[] = {
        {0x0000, &m.lines[0].voltage, 1.0f},     {0x0006, &m.lines[0].current, 1.0f},
        {0x001E, &m.lines[0].powerFactor, 1.0f}, {0x0046, &m.lines[0].frequency, 1.0f},
        {0x000C, &m.totalPower, 1.0f},           {0x0048, &m.totalEnergy, 1000.0f},
    };
    for (const FloatRead& r : reads) {
        float value = 0.0f;
        const zyl::ErrorE result = readFloat(r.reg, value);
        if (result != zyl::ErrorE::Ok) {
            return result;
        }
        *r.field = value * r.scale;
    }
    m_measurement = m;
    notifyMeasurementUpdate();
    LOG_DEBUG("SDM320C: P={:.1f}W, V={:.1f}V, I={:.2f}A", m.totalPower, m.lines[0].voltage,
              m.lines[0].current);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE EastronSDM320C_RS485::configureHardware() {
    float voltage = 0.0f;
    const zyl::ErrorE result = readFloat(0x0000, voltage);
    if (result != zyl::ErrorE::Ok) {
        LOG_WARN("Eastron SDM320C communication check failed");
        return result;
    }
    LOG_INFO("Eastron SDM320C communication established (V={:.1f}V)", voltage);
    setOnline(true);
    return zyl::ErrorE::Ok;
}

// ---------------------------------------------------------------------------
// Carlo Gavazzi EM340: holding registers, scaled integers.

CarloGavazziEM340_RS485::CarloGavazziEM340_RS485(zyl::driver::board::RS485& bus, uint8_t address,
                                                 const zyl::time::Millis& pollPeriod, UsageE usage)
    : EnergymeterRS485Base(bus, address, pollPeriod, ManufacturerE::carlo_gavazzi, ModelE::em340, usage,
                           PhaseE::ThreePhase) {}

CarloGavazziEM340_RS485::~CarloGavazziEM340_RS485() { detachAndWait(); }

zyl::ErrorE CarloGavazziEM340_RS485::readInt32(uint16_t firstRegister, int& value) {
    uint16_t registers[2] = {};
    const zyl::ErrorE result =
        readRegisters(ModbusFunctionE::ReadHoldingRegisters, firstRegister, 2, registers);
    if (result == zyl::ErrorE::Ok) {
        value = static_cast<int>((static_cast<uint32_t>(registers[0]) << 16) | registers[1]);
    }
    return result;
}

zyl::ErrorE CarloGavazziEM340_RS485::readInt16(uint16_t firstRegister, short& value) {
    uint16_t reg = 0;
    const zyl::ErrorE result = readRegisters(ModbusFunctionE::ReadHoldingRegisters, firstRegister, 1, &reg);
    if (result == zyl::ErrorE::Ok) {
        value = static_cast<short>(reg);
    }
    return result;
}

zyl::ErrorE CarloGavazziEM340_RS485::poll() {
    Measurement m;
    zyl::ErrorE result = zyl::ErrorE::Ok;
    int i32 = 0;
    short i16 = 0;
    for (size_t line = 0; line < 3; ++line) {
        const uint16_t offset = static_cast<uint16_t>(2 * line);
        if ((result = readInt32(static_cast<uint16_t>(0x0000 + offset), i32)) != zyl::ErrorE::Ok)
            return result;
        m.lines[line].voltage = static_cast<float>(i32) / 10.0f;
        if ((result = readInt32(static_cast<uint16_t>(0x000C + offset), i32)) != zyl::ErrorE::Ok)
            return result;
        m.lines[line].current = static_cast<float>(i32) / 1000.0f;
        if ((result = readInt16(static_cast<uint16_t>(0x003A + line), i16)) != zyl::ErrorE::Ok) return result;
        m.lines[line].powerFactor = static_cast<float>(i16) / 1000.0f;
    }
    uint16_t frequency = 0;
    if ((result = readRegisters(ModbusFunctionE::ReadHoldingRegisters, 0x0033, 1, &frequency)) !=
        zyl::ErrorE::Ok) {
        return result;
    }
    for (LineMeasurement& line : m.lines) {
        line.frequency = static_cast<float>(frequency) / 10.0f;
    }
    if ((result = readInt32(0x0028, i32)) != zyl::ErrorE::Ok) return result;
    m.totalPower = static_cast<float>(i32);
    if ((result = readInt32(0x0040, i32)) != zyl::ErrorE::Ok) return result;
    m.totalEnergy = static_cast<float>(i32) * 10.0f;

    m_measurement = m;
    notifyMeasurementUpdate();
    LOG_DEBUG("EM340: P={:.1f}W, V1={:.1f}V, I1={:.2f}A", m.totalPower, m.lines[0].voltage,
              m.lines[0].current);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE CarloGavazziEM340_RS485::configureHardware() {
    int raw = 0;
    const zyl::ErrorE result = readInt32(0x0000, raw);
    if (result != zyl::ErrorE::Ok) {
        LOG_WARN("Carlo Gavazzi EM340 communication check failed");
        return result;
    }
    LOG_INFO("Carlo Gavazzi EM340 communication established (V1={:.1f}V)", static_cast<float>(raw) / 10.0f);
    setOnline(true);
    return zyl::ErrorE::Ok;
}

// ---------------------------------------------------------------------------
// Noark Ex9EMS: holding registers, all float; power in kW and energy in kWh.

NoarkEX9EMS_RS485::NoarkEX9EMS_RS485(zyl::driver::board::RS485& bus, uint8_t address,
                                     const zyl::time::Millis& pollPeriod, UsageE usage)
    : EnergymeterRS485Base(bus, address, pollPeriod, ManufacturerE::noark, ModelE::ex9ems, usage,
                           PhaseE::ThreePhase) {
    m_responseTimeout = zyl::time::Millis(1000);
}

NoarkEX9EMS_RS485::~NoarkEX9EMS_RS485() { detachAndWait(); }

zyl::ErrorE NoarkEX9EMS_RS485::readHoldingFloat(uint16_t firstRegister, float& value) {
    uint16_t registers[2] = {};
    const zyl::ErrorE result =
        readRegisters(ModbusFunctionE::ReadHoldingRegisters, firstRegister, 2, registers);
    if (result == zyl::ErrorE::Ok) {
        value = registersToFloat(registers);
    }
    return result;
}

zyl::ErrorE NoarkEX9EMS_RS485::poll() {
    Measurement m;
    float frequency = 0.0f;
    float energyKwh = 0.0f;
    const FloatRead reads[] = {
        {0x5002, &m.lines[0].voltage, 1.0f},     {0x5004, &m.lines[1].voltage, 1.0f},
        {0x5006, &m.lines[2].voltage, 1.0f},     {0x500C, &m.lines[0].current, 1.0f},
        {0x500E, &m.lines[1].current, 1.0f},     {0x5010, &m.lines[2].current, 1.0f},
        {0x502C, &m.lines[0].powerFactor, 1.0f}, {0x502E, &m.lines[1].powerFactor, 1.0f},
        {0x5030, &m.lines[2].powerFactor, 1.0f}, {0x5008, &frequency, 1.0f},
        {0x5012, &m.totalPower, 1000.0f},        {0x600C, &energyKwh, 1.0f},
    };
    for (const FloatRead& r : reads) {
        float value = 0.0f;
        const zyl::ErrorE result = readHoldingFloat(r.reg, value);
        if (result != zyl::ErrorE::Ok) {
            return result;
        }
        *r.field = value * r.scale;
    }
    for (LineMeasurement& line : m.lines) {
        line.frequency = frequency;
    }
    m.totalEnergy = energyKwh * 1000.0f;
    m_measurement = m;
    notifyMeasurementUpdate();
    LOG_DEBUG("Noark Ex9EMS: P={:.1f}W E={:.3f}kWh V_L1={:.1f}V I_L1={:.2f}A", m.totalPower, energyKwh,
              m.lines[0].voltage, m.lines[0].current);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE NoarkEX9EMS_RS485::configureHardware() {
    float voltage = 0.0f;
    const zyl::ErrorE result = readHoldingFloat(0x5002, voltage);
    if (result != zyl::ErrorE::Ok) {
        LOG_WARN("Noark Ex9EMS communication check failed: err={}", static_cast<uint32_t>(result));
        return result;
    }
    float rate = 0.0f;
    const zyl::ErrorE rateResult = readHoldingFloat(0x400D, rate);
    if (rateResult != zyl::ErrorE::Ok || !(rate > 0.0f)) {
        LOG_WARN("Noark Ex9EMS S0 rate read failed (err={}); using default {} imp/kWh",
                 static_cast<uint32_t>(rateResult), m_s0Rate);
    } else {
        uint32_t newRate = 1;
        if (rate >= 4294967295.0f) {
            newRate = 4294967295u;
        } else if (rate >= 1.0f) {
            newRate = static_cast<uint32_t>(static_cast<double>(rate) + 0.5);
        }
        if (newRate != m_s0Rate) {
            LOG_INFO("Noark Ex9EMS S0 rate: {} imp/kWh (was default {})", newRate, m_s0Rate);
        }
        m_s0Rate = newRate;
    }
    LOG_INFO("Noark Ex9EMS online (V_L1={:.1f}V, S0={} imp/kWh)", voltage, m_s0Rate);
    handleSuccess();
    return zyl::ErrorE::Ok;
}

}  // namespace zyl::driver::energymeter
