#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/board/rs485.h"
#include "drivers/energymeter/energymeter_device_base.h"
#include "zyl/time.h"

namespace zyl::driver::energymeter {

enum class ModbusFunctionE : uint8_t {
    ReadHoldingRegisters = 3,
    ReadInputRegisters = 4,
};

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF, no final XOR).
uint16_t modbusRtuCrc16(const uint8_t* data, size_t length);

// A meter on an RS485 channel read by a minimal Modbus RTU master: functions 3 and 4, one
// request outstanding, no repeat within a transaction. Every transaction runs on the channel's
// worker, which also runs the callback; the driver has no lock of its own.
//
// Online after any successful transaction; offline after m_offlineThreshold failed ones in a
// row. A request that cannot be sent counts as a failed transaction.
class EnergymeterRS485Base : public EnergymeterDeviceBase, public zyl::driver::board::RS485SlaveBase {
public:
    EnergymeterRS485Base(zyl::driver::board::RS485& bus, uint8_t address, const zyl::time::Millis& pollPeriod,
                         ManufacturerE manufacturer, ModelE model, UsageE usage, PhaseE phase);
    ~EnergymeterRS485Base() override;

    zyl::ErrorE configureHardwareCustom() override { return zyl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}

    // Hands the driver to its channel's worker.
    void attach();

    // One transaction. On Ok `values` holds the registers; otherwise it is untouched.
    zyl::ErrorE readRegisters(ModbusFunctionE function, uint16_t firstRegister, uint16_t quantity,
                              uint16_t* values);
    // Two input registers as one IEEE-754 float, the first register holding the high half.
    zyl::ErrorE readFloat(uint16_t firstRegister, float& value);

    void handleSuccess();
    void handleError();
    void notifyStatus();
    void notifyMeasurementUpdate();

    uint8_t address() const { return m_address; }
    uint32_t errorCount() const { return m_errorCount; }
    const Measurement& measurement() const { return m_measurement; }

protected:
    // The float of two registers, high half first.
    static float registersToFloat(const uint16_t* registers);

    zyl::driver::board::RS485& m_bus;
    uint8_t m_address;
    zyl::time::Millis m_responseTimeout{500};
    uint32_t m_errorCount = 0;
    uint32_t m_offlineThreshold = 5;
    Measurement m_measurement;
};

}  // namespace zyl::driver::energymeter
