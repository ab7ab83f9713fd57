#pragma once

#include <cstdint>

#include "drivers/energymeter/energymeter_rs485_base.h"

namespace zyl::driver::energymeter {

// The Modbus RTU meter models. configureHardware is the communication check the channel worker
// repeats until it succeeds; poll reads one complete reading, all or nothing.
// Each model leaves the bus in its own destructor, before its members go.

class EastronSDM630_RS485 final : public EnergymeterRS485Base {
public:
    EastronSDM630_RS485(zyl::driver::board::RS485& bus, uint8_t address, const zyl::time::Millis& pollPeriod,
                        UsageE usage);
    ~EastronSDM630_RS485() override;

    zyl::ErrorE poll() override;
    zyl::ErrorE configureHardware() override;
};

class EastronSDM320C_RS485 final : public EnergymeterRS485Base {
public:
    EastronSDM320C_RS485(zyl::driver::board::RS485& bus, uint8_t address, const zyl::time::Millis& pollPeriod,
                         UsageE usage);
    ~EastronSDM320C_RS485() override;

    zyl::ErrorE poll() override;
    zyl::ErrorE configureHardware() override;
};

class CarloGavazziEM340_RS485 final : public EnergymeterRS485Base {
public:
    CarloGavazziEM340_RS485(zyl::driver::board::RS485& bus, uint8_t address,
                            const zyl::time::Millis& pollPeriod, UsageE usage);
    ~CarloGavazziEM340_RS485() override;

    zyl::ErrorE poll() override;
    zyl::ErrorE configureHardware() override;

    // Holding registers: two for a signed 32-bit value (high first), one for a signed 16-bit one.
    zyl::ErrorE readInt32(uint16_t firstRegister, int& value);
    zyl::ErrorE readInt16(uint16_t firstRegister, short& value);
};

class NoarkEX9EMS_RS485 final : public EnergymeterRS485Base {
public:
    NoarkEX9EMS_RS485(zyl::driver::board::RS485& bus, uint8_t address, const zyl::time::Millis& pollPeriod,
                      UsageE usage);
    ~NoarkEX9EMS_RS485() override;

    zyl::ErrorE poll() override;
    zyl::ErrorE configureHardware() override;

    // Two holding registers as one float, high half first.
    zyl::ErrorE readHoldingFloat(uint16_t firstRegister, float& value);

    uint32_t s0Rate() const { return m_s0Rate; }

private:
    uint32_t m_s0Rate = 10000;  // pulses per kWh of the S0 output
};

}  // namespace zyl::driver::energymeter
