#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "zyl/stream.h"

namespace zyl::driver::board {

struct UARTConfig {
    uint32_t baudRate = 0;  // bit/s
    uint32_t parity = 0;    // 0 none, 1 odd, 2 even
    uint32_t stopBits = 0;  // 0 one, 1 two
    uint32_t charSize = 0;  // 0 eight data bits, 1 seven, 2 six, 3 five
};

// Raw termios serial port that drives the process-wide RS485 direction line (GPIO 4) on every
// transfer and reopens its device by path when the kernel reports it gone.
// No lock of its own: one thread at a time uses a port.
class UART : public zyl::stream::FStream {
public:
    // Open mode of every serial port: read, write, non-blocking, no controlling terminal.
    static constexpr unsigned kOpenMode = Read | Write | NonBlock | NoCtty | NoDelay;

    UART();
    ~UART() override;

    bool open(std::filesystem::path path, unsigned int mode, const UARTConfig& config);
    bool reopen();

    size_t read(uint8_t* buffer, size_t count) override;
    size_t write(const uint8_t* buffer, size_t count) override;
    using FStream::write;

    // Bytes received and not read yet; needs an open port.
    size_t available() const;
    // Discards unread input and unsent output; needs an open port.
    void flush() override;

    bool transmitterInit();
    void setModeReceive();
    void setModeTransmit();

    static bool isDeviceGoneErrno(int error);

private:
    using FStream::open;

    std::filesystem::path m_devicePath;
    uint32_t m_openMode = 0;
    UARTConfig m_config;
    bool m_opened = false;
};

}  // namespace zyl::driver::board
