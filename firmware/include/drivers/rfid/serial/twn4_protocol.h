#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/board/uart.h"
#include "zyl/mutex.h"
#include "zyl/string.h"

namespace zyl::driver::rfid {

// Tag type byte reported by a tag search; only these two have a meaning here.
enum class TWN4TagTypeE : uint8_t {
    DESFire = 4,
    ISO15693 = 7,
};

// The TWN4 simple protocol: STX 0x02, LEN (2 bytes, high first), DATA, BCC (XOR of the LEN
// bytes and DATA). Each command is followed by reading exactly one response.
//
// Every command holds the port lock from its send to the end of its response, so exchanges
// started from different threads never interleave. While an exclusive use is held (a firmware
// update), tag searches and raw reads of other threads return at once without touching the port.
class TWN4Protocol {
public:
    static constexpr size_t kMaxDataLength = 4096;

    explicit TWN4Protocol(zyl::driver::board::UART& port) : m_port(port) {}
    TWN4Protocol(const TWN4Protocol&) = delete;
    TWN4Protocol& operator=(const TWN4Protocol&) = delete;

    // Frames `data` and writes it in one write.
    bool sendCommand(const std::vector<uint8_t>& data);
    // Reads one response frame within `timeout` ms and returns its DATA.
    bool readResponse(std::vector<uint8_t>& data, uint32_t timeout);

    bool enterBootloader();
    bool writeBootloaderBlock(uint32_t address, const uint8_t* data, size_t length);
    bool getVersionString(zyl::String& version);
    bool systemReset();
    bool searchTag(TWN4TagTypeE& type, std::vector<uint8_t>& uid);
    bool exchangeAPDU(const std::vector<uint8_t>& apdu, std::vector<uint8_t>& response);
    bool setBeeperVolume(uint8_t volume);

    // Reads the bytes already received, at most `count`, without waiting (ASCII mode).
    size_t readAvailable(uint8_t* buffer, size_t count);

    // The frame of `data` as it goes on the line.
    static std::vector<uint8_t> frame(const std::vector<uint8_t>& data);

    // Keeps the port for one caller across several commands (a firmware update).
    class ExclusiveUse {
    public:
        explicit ExclusiveUse(TWN4Protocol& protocol) : m_protocol(protocol) { ++m_protocol.m_exclusive; }
        ~ExclusiveUse() { --m_protocol.m_exclusive; }
        ExclusiveUse(const ExclusiveUse&) = delete;
        ExclusiveUse& operator=(const ExclusiveUse&) = delete;

    private:
        TWN4Protocol& m_protocol;
    };

private:
    // One command: send `request`, then read the response unless `timeout` is 0.
    bool exchange(const std::vector<uint8_t>& request, uint32_t timeout, std::vector<uint8_t>* response);

    zyl::driver::board::UART& m_port;
    zyl::Mutex m_mutex;
    std::atomic<int> m_exclusive{0};
};

}  // namespace zyl::driver::rfid
