#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/board/rs485.h"
#include "drivers/rfid/rfid_device_base.h"
#include "zyl/error.h"

namespace zyl::driver::rfid {

// Netronix reader on an RS485 bus: a reader driver and a bus slave at once, served by the bus
// worker every 200 ms and reporting cards from inside poll(), on that thread.
//
// Frame: address, length (whole frame, CRC included), command, parameters or data, then
// CRC-16/XMODEM over every byte before it, high byte first.
template <typename ReaderBase, ModelE Model>
class NetronixRS485 : public ReaderBase, public zyl::driver::board::RS485SlaveBase {
public:
    static constexpr long kPollPeriodMs = 200;
    static constexpr long kResponseTimeoutMs = 3000;
    static constexpr size_t kReceiveBufferSize = 128;
    static constexpr uint8_t kReadCardCommand = 0x12;
    static constexpr uint8_t kReadCardResponse = 0x13;

    NetronixRS485(zyl::driver::board::RS485& bus, uint8_t address);
    // Leaves the bus before the members go.
    ~NetronixRS485() override;

    static uint16_t calcCRC(const uint8_t* data, size_t length);

    std::vector<uint8_t> createConfigPacket() const;
    std::vector<uint8_t> createSetTransponderTypePacket() const;
    std::vector<uint8_t> createBuzzerVolumeConfigPacket() const;
    std::vector<uint8_t> createReadCardPacket() const;

    bool push(const std::vector<uint8_t>& frame);
    bool pull(std::vector<uint8_t>& frame);

    zyl::ErrorE configureHardware() override;
    zyl::ErrorE poll() override;
    void processReadCardPacketResponse(const std::vector<uint8_t>& response);

    zyl::ErrorE configureHardwareCustom() override { return zyl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}
    void deinitHardware() override {}

    uint8_t address() const { return m_address; }

private:
    // Appends the CRC of the bytes so far.
    static std::vector<uint8_t> withCRC(std::vector<uint8_t> frame);
    // CRC, address and length byte of a response of at least 3 bytes; a warning for the first
    // that fails.
    bool responseFrameValid(const std::vector<uint8_t>& response) const;
    // Calls the status callback on a change of state, then stores it.
    void reportState(RFIDConnectionStateE state);

    uint8_t m_address;
    uint32_t m_buzzerVolume = 100;
};

extern template class NetronixRS485<NetronixD4RBase, ModelE::d4r>;
extern template class NetronixRS485<NetronixNANOUSBase, ModelE::nano_us>;

class NetronixD4R_RS485 : public NetronixRS485<NetronixD4RBase, ModelE::d4r> {
public:
    using NetronixRS485::NetronixRS485;
};

class NetronixNANOUS_RS485 : public NetronixRS485<NetronixNANOUSBase, ModelE::nano_us> {
public:
    using NetronixRS485::NetronixRS485;
};

}  // namespace zyl::driver::rfid
