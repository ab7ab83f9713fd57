#pragma once

// Test helper: a simulated Netronix reader on the far end of an RS485 pty pair. Frames are
// address, length (whole frame), command, data, CRC-16/XMODEM high byte first; the CRC here is
// table-driven, independent of the driver's bitwise one.

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace testsupport {

inline uint16_t xmodemCrc(const Bytes& bytes) {
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t v = static_cast<uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) v = static_cast<uint16_t>(v & 0x8000 ? (v << 1) ^ 0x1021 : v << 1);
            t[i] = v;
        }
        return t;
    }();
    uint16_t crc = 0;
    for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

// A frame: address, length, command, data, CRC.
inline Bytes netronixFrame(uint8_t address, uint8_t command, const Bytes& data) {
    Bytes out{address, static_cast<uint8_t>(data.size() + 5), command};
    out.insert(out.end(), data.begin(), data.end());
    const uint16_t crc = xmodemCrc(out);
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    return out;
}

// The 13-byte read-card answer with five card bytes (offsets 5 to 9) and a status byte.
inline Bytes netronixCardFrame(uint8_t address, const std::array<uint8_t, 5>& card, uint8_t status = 0xFF) {
    return netronixFrame(address, 0x13, {0x00, 0x00, card[0], card[1], card[2], card[3], card[4], status});
}

// The 7-byte "no card" answer.
inline Bytes netronixNoCardFrame(uint8_t address) { return netronixFrame(address, 0x13, {0x00, 0x00}); }

class SimNetronix {
public:
    enum class Mode {
        Answer,     // acknowledges configuration, answers card reads
        Silent,     // answers nothing
        Custom,     // answers every card read with the custom bytes
    };

    SimNetronix(PtyPair& pty, uint8_t address) : m_pty(pty), m_address(address) {}
    ~SimNetronix() { stop(); }
    SimNetronix(const SimNetronix&) = delete;
    SimNetronix& operator=(const SimNetronix&) = delete;

    void start() {
        stop();
        m_stop = false;
        m_thread = std::thread([this] { run(); });
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

    void setMode(Mode mode) { locked([&] { m_mode = mode; }); }
    void setCard(const std::array<uint8_t, 5>& card) { locked([&] { m_card = card; }); }
    void clearCard() { locked([&] { m_card.reset(); }); }
    void setCustomAnswer(const Bytes& bytes) { locked([&] { m_custom = bytes; }); }

    // Command bytes of the valid requests to this address, in order.
    std::vector<uint8_t> commands() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    std::vector<Bytes> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    size_t reads() const {
        size_t n = 0;
        for (uint8_t c : commands()) n += c == 0x12;
        return n;
    }
    size_t badRequests() const { return m_bad.load(); }

private:
    template <typename F>
    void locked(F f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        f();
    }

    void run() {
        Bytes buffer;
        while (!m_stop) {
            pollfd pfd{m_pty.farFd(), POLLIN, 0};
            if (::poll(&pfd, 1, 2) <= 0 || (pfd.revents & POLLIN) == 0) continue;
            uint8_t chunk[256];
            const ssize_t got = ::read(m_pty.farFd(), chunk, sizeof(chunk));
            if (got <= 0) continue;
            buffer.insert(buffer.end(), chunk, chunk + got);
            while (buffer.size() >= 2) {
                const size_t length = buffer[1];
                if (length < 5) {
                    buffer.erase(buffer.begin());
                    ++m_bad;
                    continue;
                }
                if (buffer.size() < length) break;
                const Bytes frame(buffer.begin(), buffer.begin() + static_cast<long>(length));
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length));
                const Bytes body(frame.begin(), frame.end() - 2);
                const uint16_t crc = static_cast<uint16_t>(frame[length - 2] << 8 | frame[length - 1]);
                if (xmodemCrc(body) != crc) {
                    ++m_bad;
                    continue;
                }
                handle(frame);
            }
        }
    }

    void handle(const Bytes& frame) {
        Bytes reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (frame[0] != m_address) return;
            m_requests.push_back(frame);
            m_commands.push_back(frame[2]);
            if (m_mode == Mode::Silent) return;
            if (frame[2] != 0x12) {
                reply = netronixFrame(m_address, static_cast<uint8_t>(frame[2] + 1), {0x00});
            } else if (m_mode == Mode::Custom) {
                reply = m_custom;
            } else if (m_card) {
                reply = netronixCardFrame(m_address, *m_card);
            } else {
                reply = netronixNoCardFrame(m_address);
            }
        }
        m_pty.farWrite(reply);
    }

    PtyPair& m_pty;
    const uint8_t m_address;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    Mode m_mode = Mode::Answer;
    std::optional<std::array<uint8_t, 5>> m_card;
    Bytes m_custom;
    std::vector<uint8_t> m_commands;
    std::vector<Bytes> m_requests;
    std::atomic<size_t> m_bad{0};
};

}  // namespace testsupport
