// Modbus RTU replies of an energy meter, on a serial line: the master accepts a reply only
// when its address, function, byte count and checksum hold, and then returns its registers.
//
// Input: the register count (1 + byte 0 % 125), a flags byte (bit 0: input instead of holding
// registers; bit 1: the target seals the reply with the right head and checksum), the reply.

#include <vector>

#include "drivers/energymeter/energymeter_rs485_base.h"
#include "serial_line.h"

namespace {

using namespace zyl::driver::energymeter;

constexpr uint8_t kAddress = 7;

class Meter : public EnergymeterRS485Base {
public:
    explicit Meter(zyl::driver::board::RS485& bus)
        : EnergymeterRS485Base(bus, kAddress, zyl::time::Millis(1000), ManufacturerE::eastron, ModelE::sdm630,
                               UsageE::enet_monitor, PhaseE::ThreePhase) {
        m_responseTimeout = zyl::time::Millis(15);  // a short reply costs this much per input
    }
    zyl::ErrorE poll() override { return zyl::ErrorE::Ok; }
};

kesl::fuzz::SerialLine* line = nullptr;
Meter* meter = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    line = new kesl::fuzz::SerialLine();
    meter = new Meter(*line->bus);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 512) return -1;
    const uint16_t quantity = static_cast<uint16_t>(1 + data[0] % 125);
    const ModbusFunctionE function =
        (data[1] & 1u) != 0 ? ModbusFunctionE::ReadInputRegisters : ModbusFunctionE::ReadHoldingRegisters;
    std::vector<uint8_t> reply(data + 2, data + size);
    if ((data[1] & 2u) != 0) {
        reply.resize(5 + 2 * static_cast<size_t>(quantity), 0);
        reply[0] = kAddress;
        reply[1] = static_cast<uint8_t>(function);
        reply[2] = static_cast<uint8_t>(2 * quantity);
        const uint16_t crc = modbusRtuCrc16(reply.data(), reply.size() - 2);
        reply[reply.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
        reply[reply.size() - 1] = static_cast<uint8_t>(crc >> 8);
    }

    line->answer(8, reply);
    std::vector<uint16_t> values(quantity, 0xA5A5);
    const zyl::ErrorE result = meter->readRegisters(function, 0x0100, quantity, values.data());
    line->stopAnswering();

    if (result == zyl::ErrorE::Ok) {
        const size_t end = 3 + 2 * static_cast<size_t>(quantity);
        kesl::fuzz::check(reply.size() >= end + 2 && reply[0] == kAddress && reply[1] == static_cast<uint8_t>(function) &&
                              reply[2] == 2 * quantity,
                          "reply accepted with a wrong head");
        const uint16_t crc = modbusRtuCrc16(reply.data(), end);
        kesl::fuzz::check(reply[end] == (crc & 0xFF) && reply[end + 1] == (crc >> 8), "reply accepted with a wrong checksum");
        for (uint16_t i = 0; i < quantity; ++i) {
            kesl::fuzz::check(values[i] == ((reply[3 + 2 * i] << 8) | reply[4 + 2 * i]), "register value differs from the reply");
        }
    }
    return 0;
}
