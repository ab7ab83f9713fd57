#include "drivers/rfid/netronix_rs485.h"

#include <algorithm>

#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/countdown.h"
#include "zyl/string_conv.h"
#include "zyl/thread.h"

namespace zyl::driver::rfid {

namespace {

constexpr long kReadPauseMs = 10;
constexpr size_t kNoCardSize = 7;
constexpr size_t kCardSize = 13;

}  // namespace

template <typename ReaderBase, ModelE Model>
NetronixRS485<ReaderBase, Model>::NetronixRS485(zyl::driver::board::RS485& bus, uint8_t address)
    : ReaderBase(ManufacturerE::netronix, Model, ConnectionTypeE::rs485),
      RS485SlaveBase(bus, zyl::time::Millis(kPollPeriodMs)),
      m_address(address) {}

template <typename ReaderBase, ModelE Model>
NetronixRS485<ReaderBase, Model>::~NetronixRS485() {
    detachAndWait();
}

template <typename ReaderBase, ModelE Model>
uint16_t NetronixRS485<ReaderBase, Model>::calcCRC(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        uint16_t t = static_cast<uint16_t>((data[i] ^ (crc >> 8)) << 8);
        for (int bit = 0; bit < 8; ++bit) {
            t = (t & 0x8000) != 0 ? static_cast<uint16_t>(((t & 0x7FFF) << 1) ^ 0x1021)
                                  : static_cast<uint16_t>((t & 0x7FFF) << 1);
        }
        crc = static_cast<uint16_t>(t ^ ((crc & 0xFF) << 8));
    }
    return crc;
}

template <typename ReaderBase, ModelE Model>
std::vector<uint8_t> NetronixRS485<ReaderBase, Model>::withCRC(std::vector<uint8_t> frame) {
    const uint16_t crc = calcCRC(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    return frame;
}

template <typename ReaderBase, ModelE Model>
std::vector<uint8_t> NetronixRS485<ReaderBase, Model>::createConfigPacket() const {
    return withCRC({m_address, 0x0B, 0x58, 0x02, 0x14, 0x00, 0x20, 0x02, 0xFF});
}

template <typename ReaderBase, ModelE Model>
std::vector<uint8_t> NetronixRS485<ReaderBase, Model>::createSetTransponderTypePacket() const {
    return withCRC({m_address, 0x07, 0x02, 0x01, 0x02});
}

template <typename ReaderBase, ModelE Model>
std::vector<uint8_t> NetronixRS485<ReaderBase, Model>::createBuzzerVolumeConfigPacket() const {
    const uint8_t level = 0;
    LOG_DEBUG("[rfid] Buzzer volume set to {} [{}]", std::min<uint32_t>(m_buzzerVolume, 100), level);
    return withCRC({m_address, 0x06, 0xD8, level});
}

template <typename ReaderBase, ModelE Model>
std::vector<uint8_t> NetronixRS485<ReaderBase, Model>::createReadCardPacket() const {
    return withCRC({m_address, 0x05, kReadCardCommand});
}

template <typename ReaderBase, ModelE Model>
void NetronixRS485<ReaderBase, Model>::reportState(RFIDConnectionStateE state) {
    if (state != this->state()) {
        this->notifyStatus(state);
    }
    this->setState(state);
}

template <typename ReaderBase, ModelE Model>
bool NetronixRS485<ReaderBase, Model>::push(const std::vector<uint8_t>& frame) {
    LOG_DEBUG("RFID to push:");
    LOG_DEBUG("Packet: {} bytes", frame.size());
    const size_t written = write(frame.data(), frame.size());
    if (written != frame.size()) {
        LOG_ERROR("Data write error [{}] expected [{}]", written, frame.size());
        reportState(RFIDConnectionStateE::Offline);
        return false;
    }
    // A complete write says nothing about the reader: a bus without it takes the bytes too.
    // Only a response makes it Online.
    LOG_DEBUG("RFID push: {}", written);
    return true;
}

template <typename ReaderBase, ModelE Model>
bool NetronixRS485<ReaderBase, Model>::pull(std::vector<uint8_t>& frame) {
    uint8_t buffer[kReceiveBufferSize] = {};
    size_t got = 0;
    zyl::timer::Countdown deadline{zyl::time::Millis(kResponseTimeoutMs)};
    auto passed = [&deadline] {
        deadline.check();
        return !deadline.running();
    };

    // Address and length. Only bytes already received are asked for: a read on an empty line
    // would wait for the port's own read timer.
    deadline.reset();
    while (got < 2) {
        if (passed()) {
            reportState(RFIDConnectionStateE::Offline);
            return false;
        }
        const size_t ask = std::min<size_t>(2 - got, available());
        if (ask > 0) {
            got += read(buffer + got, ask);
        }
        if (got < 2) {
            zyl::thread::sleepFor(kReadPauseMs);
        }
    }

    const size_t length = buffer[1];
    deadline.reset();
    if (length > kReceiveBufferSize) {
        // Longer than any frame of this reader: dropped, its rest read off the line.
        LOG_WARN("[rfid] Response length {} exceeds the receive buffer of {} bytes, frame dropped", length,
                 kReceiveBufferSize);
        uint8_t scratch[kReceiveBufferSize];
        size_t left = length - got;
        while (left > 0 && !passed()) {
            const size_t ask = std::min({left, available(), sizeof(scratch)});
            if (ask > 0) {
                const size_t r = read(scratch, ask);
                left -= std::min(left, r);
            } else {
                zyl::thread::sleepFor(kReadPauseMs);
            }
        }
        reportState(RFIDConnectionStateE::Online);
        return false;
    }

    while (got < length && !passed()) {
        const size_t ask = std::min(length - got, available());
        if (ask > 0) {
            const size_t r = read(buffer + got, ask);
            if (r < ask) {
                LOG_ERROR("Data read error [{}] expected [{}]", r, ask);
                reportState(RFIDConnectionStateE::Offline);
                return false;
            }
            got += r;
        }
        if (got < length) {
            zyl::thread::sleepFor(kReadPauseMs);
        }
    }

    frame.assign(buffer, buffer + got);
    reportState(RFIDConnectionStateE::Online);
    LOG_DEBUG("RFID pull:");
    LOG_DEBUG("Packet: {} bytes", got);
    return got > 0;
}

template <typename ReaderBase, ModelE Model>
zyl::ErrorE NetronixRS485<ReaderBase, Model>::configureHardware() {
    std::vector<uint8_t> response;
    LOG_INFO("[rfid] Setting RFID hardware configuration .. ");
    if (!push(createConfigPacket()) || !pull(response)) {
        LOG_ERROR("FAIL");
        return zyl::ErrorE::BusError;
    }
    LOG_INFO("[rfid] Setting RFID transponder type .. ");
    if (!push(createSetTransponderTypePacket()) || !pull(response)) {
        LOG_ERROR("FAIL");
        return zyl::ErrorE::BusError;
    }
    LOG_INFO("[rfid] Setting RFID buzzer configuration .. ");
    if (!push(createBuzzerVolumeConfigPacket()) || !pull(response)) {
        LOG_ERROR("FAIL");
        return zyl::ErrorE::BusError;
    }
    LOG_INFO("RFID hardware configured");
    setOnline(true);
    return zyl::ErrorE::Ok;
}

template <typename ReaderBase, ModelE Model>
zyl::ErrorE NetronixRS485<ReaderBase, Model>::poll() {
    std::vector<uint8_t> frame = createReadCardPacket();
    if (!push(frame) || !pull(frame)) {
        return zyl::ErrorE::BusError;
    }
    processReadCardPacketResponse(frame);
    return zyl::ErrorE::Ok;
}

template <typename ReaderBase, ModelE Model>
bool NetronixRS485<ReaderBase, Model>::responseFrameValid(const std::vector<uint8_t>& response) const {
    const size_t body = response.size() - 2;
    const uint16_t computed = calcCRC(response.data(), body);
    const uint16_t received = static_cast<uint16_t>((response[body] << 8) | response[body + 1]);
    if (computed != received) {
        LOG_WARN("[rfid] Invalid packet response CRC [{} x {}]", computed, received);
        return false;
    }
    if (response[0] != m_address) {
        LOG_WARN("[rfid] Unexpected packet response id [{} x {}]", response[0], m_address);
        return false;
    }
    if (response[1] != response.size()) {
        LOG_WARN("[rfid] Invalid packet response size [{} x {}]", response[1], response.size());
        return false;
    }
    return true;
}

template <typename ReaderBase, ModelE Model>
void NetronixRS485<ReaderBase, Model>::processReadCardPacketResponse(const std::vector<uint8_t>& response) {
    if (response.size() == kNoCardSize) {
        ZYL_ASSERT(this->cardRemovedCallback != nullptr);
        // Noise or another reader's answer of this size must not end a card's presence.
        if (responseFrameValid(response)) {
            this->cardRemovedCallback(this->context);
        }
        return;
    }
    if (response.size() != kCardSize) {
        return;
    }
    ZYL_ASSERT(this->cardReadCallback != nullptr);
    if (!responseFrameValid(response)) {
        return;
    }
    if (response[2] != kReadCardResponse) {
        LOG_WARN("[rfid] Invalid packet response command [{} x {}]", response[2], kReadCardResponse);
        return;
    }
    if (response[10] != 0xFF) {
        LOG_WARN("[rfid] Command [{} x {}] not successful [{}]", response[2], kReadCardResponse, response[10]);
        return;
    }

    const uint8_t card[5] = {response[9], response[8], response[7], response[6], response[5]};
    const zyl::String digits = zyl::string::toHex(card, sizeof(card), true);
    size_t start = 2;
    while (start < digits.length() && digits[start] == '0') {
        ++start;
    }
    const zyl::String text = start == digits.length() ? digits : zyl::String(digits.c_str(), start, digits.length() - start);
    LOG_INFO("NETRONIX READ CARD UID: {}", text);
    this->cardReadCallback(text, this->context);
}

template class NetronixRS485<NetronixD4RBase, ModelE::d4r>;
template class NetronixRS485<NetronixNANOUSBase, ModelE::nano_us>;

}  // namespace zyl::driver::rfid
