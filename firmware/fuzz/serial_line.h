#pragma once

// A pseudo-terminal standing in for a serial line: the driver's port opens the near end, the
// target writes the device's bytes into the far end, or answers each request from a thread.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/board/rs485.h"
#include "fuzz_support.h"

namespace kesl::fuzz {

class SerialLine {
public:
    SerialLine() : bus(std::make_shared<zyl::driver::board::RS485>()) {
        m_far = ::posix_openpt(O_RDWR | O_NOCTTY);
        check(m_far >= 0 && ::grantpt(m_far) == 0 && ::unlockpt(m_far) == 0, "no pseudo-terminal");
        const char* near = ::ptsname(m_far);
        zyl::driver::board::UARTConfig config;
        config.baudRate = 115200;
        check(near != nullptr && bus->open(near, zyl::driver::board::UART::kOpenMode, config), "near end does not open");
    }
    ~SerialLine() {
        stopAnswering();
        bus->close();
        ::close(m_far);
    }

    // Writes the bytes into the far end and waits until the near end has them all.
    void put(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_far, bytes.data() + done, bytes.size() - done);
            check(n > 0, "far-end write failed");
            done += static_cast<size_t>(n);
        }
        for (int i = 0; i < 10000 && bus->available() < bytes.size(); ++i) ::usleep(10);
    }

    // Drops what the driver sent.
    void drain() {
        uint8_t buffer[256];
        while (::read(m_far, buffer, sizeof buffer) > 0) {
        }
    }

    // From now on every request of `requestSize` bytes is answered with `reply`.
    void answer(size_t requestSize, std::vector<uint8_t> reply) {
        stopAnswering();
        ::fcntl(m_far, F_SETFL, ::fcntl(m_far, F_GETFL) | O_NONBLOCK);
        m_answering = true;
        m_peer = std::thread([this, requestSize, reply = std::move(reply)] {
            size_t got = 0;
            while (m_answering) {
                pollfd fd{m_far, POLLIN, 0};
                if (::poll(&fd, 1, 5) <= 0) continue;
                uint8_t buffer[256];
                const ssize_t n = ::read(m_far, buffer, sizeof buffer);
                if (n <= 0) continue;
                got += static_cast<size_t>(n);
                if (got >= requestSize) {
                    got = 0;
                    if (!reply.empty() && ::write(m_far, reply.data(), reply.size()) < 0) return;
                }
            }
        });
    }

    void stopAnswering() {
        m_answering = false;
        if (m_peer.joinable()) m_peer.join();
    }

    std::shared_ptr<zyl::driver::board::RS485> bus;

private:
    int m_far = -1;
    std::atomic<bool> m_answering{false};
    std::thread m_peer;
};

}  // namespace kesl::fuzz
