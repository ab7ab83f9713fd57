#include "drivers/energymeter/energymeter_rs485_base.h"

#include <cstring>

#include "log/logging.h"
#include "zyl/countdown.h"
#include "zyl/thread.h"

namespace zyl::driver::energymeter {
namespace {

constexpr uint16_t kMaxQuantity = 125;
constexpr size_t kRequestLength = 8;
constexpr size_t kMaxReplyLength = 5 + 2 * kMaxQuantity;
constexpr size_t kDrainChunk = 64;
constexpr long kWaitStepMs = 5;

}  // namespace

uint16_t modbusRtuCrc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            if ((crc & 0x0001) != 0) {
                crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001);
            } else {
                crc = static_cast<uint16_t>(crc >> 1);
            }
        }
    }
    return crc;
}

EnergymeterRS485Base::EnergymeterRS485Base(zyl::driver::board::RS485& bus, uint8_t address,
                                           const zyl::time::Millis& pollPeriod, ManufacturerE manufacturer,
                                           ModelE model, UsageE usage, PhaseE phase)
    : EnergymeterDeviceBase(manufacturer, model, usage, phase, ConnectionTypeE::modbus_rtu_rs485),
      RS485SlaveBase(bus, pollPeriod),
      m_bus(bus),
      m_address(address) {}

EnergymeterRS485Base::~EnergymeterRS485Base() { detachAndWait(); }

void EnergymeterRS485Base::attach() { m_bus.attachSlave(this); }

float EnergymeterRS485Base::registersToFloat(const uint16_t* registers) {
    const uint32_t bits = (static_cast<uint32_t>(registers[0]) << 16) | registers[1];
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

zyl::ErrorE EnergymeterRS485Base::readRegisters(ModbusFunctionE function, uint16_t firstRegister,
                                                uint16_t quantity, uint16_t* values) {
    if (quantity == 0 || quantity > kMaxQuantity) {
        return zyl::ErrorE::InvalidArgument;
    }
    const uint8_t functionCode = static_cast<uint8_t>(function);

    uint8_t request[kRequestLength];
    request[0] = m_address;
    request[1] = functionCode;
    request[2] = static_cast<uint8_t>(firstRegister >> 8);
    request[3] = static_cast<uint8_t>(firstRegister & 0xFF);
    request[4] = 0x00;
    request[5] = static_cast<uint8_t>(quantity);
    const uint16_t requestCrc = modbusRtuCrc16(request, 6);
    request[6] = static_cast<uint8_t>(requestCrc & 0xFF);
    request[7] = static_cast<uint8_t>(requestCrc >> 8);

    uint8_t reply[kMaxReplyLength];
    while (available() > 0) {
        if (read(reply, kDrainChunk) == 0) {
            break;
        }
    }

    const size_t written = write(request, kRequestLength);
    if (written < kRequestLength) {
        LOG_WARN("RS485 EM: Failed to write request ({} of 8)", written);
        // A meter that cannot be reached counts as failing, whatever the cause.
        handleError();
        return zyl::ErrorE::WriteError;
    }

    const size_t expected = 5 + 2 * static_cast<size_t>(quantity);
    size_t received = 0;
    zyl::timer::Countdown countdown{m_responseTimeout};
    countdown.reset();
    while (true) {
        countdown.check();
        if (countdown.expired()) {
            if (received < 5) {
                LOG_TRACE("RS485 EM: Response timeout (got {} bytes)", received);
                handleError();
                return zyl::ErrorE::Timeout;
            }
            break;
        }
        if (received >= expected) {
            break;
        }
        if (available() > 0) {
            received += read(reply + received, expected - received);
            if (received >= expected) {
                continue;
            }
        }
        zyl::thread::sleepFor(kWaitStepMs);
    }

    if ((reply[1] & 0x80) != 0) {
        LOG_WARN("RS485 EM: Modbus exception: function={:#x} code={:#x}", static_cast<unsigned>(reply[1]),
                 static_cast<unsigned>(reply[2]));
        handleError();
        return zyl::ErrorE::ProtocolError;
    }
    if (reply[0] != m_address) {
        LOG_WARN("RS485 EM: Wrong slave ID in response ({} vs {})", static_cast<unsigned>(reply[0]),
                 static_cast<unsigned>(m_address));
        handleError();
        return zyl::ErrorE::ProtocolError;
    }
    if (reply[1] != functionCode) {
        LOG_WARN("RS485 EM: Wrong function in response");
        handleError();
        return zyl::ErrorE::ProtocolError;
    }
    if (reply[2] != 2 * quantity) {
        LOG_WARN("RS485 EM: Wrong byte count in response ({} vs {})", static_cast<unsigned>(reply[2]),
                 2 * static_cast<unsigned>(quantity));
        handleError();
        return zyl::ErrorE::ProtocolError;
    }
    if (received < expected) {
        LOG_WARN("RS485 EM: Incomplete response");
        handleError();
        return zyl::ErrorE::ReadError;
    }
    const size_t dataEnd = 3 + 2 * static_cast<size_t>(quantity);
    const uint16_t computed = modbusRtuCrc16(reply, dataEnd);
    const uint16_t carried = static_cast<uint16_t>(reply[dataEnd] | (reply[dataEnd + 1] << 8));
    if (computed != carried) {
        LOG_WARN("RS485 EM: CRC mismatch ({:#x} vs {:#x})", computed, carried);
        handleError();
        return zyl::ErrorE::CRCError;
    }

    for (uint16_t i = 0; i < quantity; ++i) {
        values[i] = static_cast<uint16_t>((reply[3 + 2 * i] << 8) | reply[4 + 2 * i]);
    }
    handleSuccess();
    return zyl::ErrorE::Ok;
}

zyl::ErrorE EnergymeterRS485Base::readFloat(uint16_t firstRegister, float& value) {
    uint16_t registers[2] = {};
    const zyl::ErrorE result =
        readRegisters(ModbusFunctionE::ReadInputRegisters, firstRegister, 2, registers);
    if (result == zyl::ErrorE::Ok) {
        value = registersToFloat(registers);
    }
    return result;
}

void EnergymeterRS485Base::handleSuccess() {
    m_errorCount = 0;
    if (m_connectionState == ConnectionStateE::Online) {
        return;
    }
    LOG_INFO("RS485 EM [id={}]: device ONLINE", static_cast<unsigned>(m_address));
    m_connectionState = ConnectionStateE::Online;
    notifyStatus();
}

void EnergymeterRS485Base::handleError() {
    ++m_errorCount;
    if (m_errorCount >= m_offlineThreshold && m_connectionState != ConnectionStateE::Offline) {
        LOG_WARN("RS485 EM [id={}]: device OFFLINE after {} consecutive errors",
                 static_cast<unsigned>(m_address), m_errorCount);
        m_connectionState = ConnectionStateE::Offline;
        notifyStatus();
    }
}

void EnergymeterRS485Base::notifyStatus() { report(m_measurement, m_connectionState); }

void EnergymeterRS485Base::notifyMeasurementUpdate() {
    handleSuccess();
    notifyStatus();
}

}  // namespace zyl::driver::energymeter
