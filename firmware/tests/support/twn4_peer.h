#pragma once

// Test helper: a simulated Elatec TWN4 on the far end of a pty pair, speaking the simple
// protocol (STX, LEN high, LEN low, DATA, BCC = XOR of the LEN bytes and DATA) with its own
// framing code. It answers the version query, tag searches, the beeper volume, APDUs and the
// bootloader commands, and keeps what was flashed.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace testsupport {

// The line bytes of one simple-protocol frame carrying `data`.
inline Bytes twn4Frame(const Bytes& data) {
    Bytes out;
    out.push_back(0x02);
    out.push_back(static_cast<uint8_t>(data.size() / 256));
    out.push_back(static_cast<uint8_t>(data.size() % 256));
    for (uint8_t b : data) out.push_back(b);
    uint8_t check = 0;
    for (size_t i = 1; i < out.size(); ++i) check = static_cast<uint8_t>(check ^ out[i]);
    out.push_back(check);
    return out;
}

struct Twn4Tag {
    uint8_t type = 0;
    Bytes uid;
};

class SimTwn4 {
public:
    enum class Mode {
        Answer,  // answers every command
        Silent,  // answers nothing (a reader in ASCII mode, or a dead one)
    };

    explicit SimTwn4(PtyPair& pty) : m_pty(pty) {}
    ~SimTwn4() { stop(); }
    SimTwn4(const SimTwn4&) = delete;
    SimTwn4& operator=(const SimTwn4&) = delete;

    void start() {
        stop();
        m_stop = false;
        m_thread = std::thread([this] { run(); });
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_resumed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    void setMode(Mode mode) { locked([&] { m_mode = mode; }); }
    void setVersion(const std::string& version) { locked([&] { m_version = version; }); }
    // The version reported after a reset that followed a complete flash.
    void setFlashedVersion(const std::string& version) { locked([&] { m_flashedVersion = version; }); }
    void setTag(const Twn4Tag& tag) { locked([&] { m_tag = tag; }); }
    void clearTag() { locked([&] { m_tag.reset(); }); }
    // The card's answer to every APDU (90 00 until set).
    void setApduAnswer(const Bytes& answer) { locked([&] { m_apduAnswer = answer; }); }
    // The block write to this address is answered with a damaged frame.
    void failBlockAt(uint32_t address) { locked([&] { m_failBlock = address; }); }
    // The block write to this address is answered only once resume() is called.
    void holdBlockAt(uint32_t address) { locked([&] { m_holdBlock = address; }); }
    void resume() {
        locked([&] { m_holdBlock.reset(); });
        m_resumed.notify_all();
    }

    // DATA of every command received, in order.
    std::vector<Bytes> commands() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    size_t count(const Bytes& prefix) const {
        size_t n = 0;
        for (const Bytes& c : commands()) n += c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin());
        return n;
    }
    size_t searches() const { return count({0x01, 0x00}); }
    // Block writes as (address, length), in order.
    std::vector<std::pair<uint32_t, size_t>> blocks() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks;
    }
    Bytes flashed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        Bytes image;
        for (const auto& [address, data] : m_memory) {
            if (image.size() < address + data.size()) image.resize(address + data.size());
            std::copy(data.begin(), data.end(), image.begin() + address);
        }
        return image;
    }
    size_t badFrames() const { return m_badFrames.load(); }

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
            uint8_t chunk[512];
            const ssize_t got = ::read(m_pty.farFd(), chunk, sizeof(chunk));
            if (got <= 0) continue;
            buffer.insert(buffer.end(), chunk, chunk + got);
            for (;;) {
                while (!buffer.empty() && buffer[0] != 0x02) buffer.erase(buffer.begin());
                if (buffer.size() < 3) break;
                const size_t length = buffer[1] * 256u + buffer[2];
                if (buffer.size() < length + 4) break;
                const Bytes frame(buffer.begin(), buffer.begin() + static_cast<long>(length + 4));
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length + 4));
                const Bytes data(frame.begin() + 3, frame.end() - 1);
                if (twn4Frame(data) != frame) {
                    ++m_badFrames;
                    continue;
                }
                handle(data);
            }
        }
    }

    void handle(const Bytes& data) {
        std::optional<Bytes> reply;
        bool damage = false;
        bool hold = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_commands.push_back(data);
            if (m_mode == Mode::Silent || data.size() < 2) return;
            const uint16_t command = static_cast<uint16_t>(data[0] << 8 | data[1]);
            switch (command) {
                case 0x0004:  // version string
                    reply = Bytes(m_version.begin(), m_version.end());
                    break;
                case 0x0000:  // system reset: no answer
                    if (m_bootloader && !m_memory.empty()) m_version = m_flashedVersion;
                    m_bootloader = false;
                    return;
                case 0x0001:  // bootloader entry
                    m_bootloader = true;
                    reply = Bytes{0x00};
                    break;
                case 0x0003: {  // bootloader block: address (4 bytes, least significant first), data
                    if (data.size() < 6) return;
                    const uint32_t address = data[2] | data[3] << 8 | data[4] << 16 | static_cast<uint32_t>(data[5]) << 24;
                    m_blocks.emplace_back(address, data.size() - 6);
                    if (m_failBlock && *m_failBlock == address) {
                        damage = true;
                        reply = Bytes{0x01};
                        break;
                    }
                    m_memory[address] = Bytes(data.begin() + 6, data.end());
                    reply = Bytes{0x00};
                    hold = m_holdBlock && *m_holdBlock == address;
                    break;
                }
                case 0x0100:  // tag search
                    if (m_tag) {
                        reply = Bytes{m_tag->type};
                        reply->insert(reply->end(), m_tag->uid.begin(), m_tag->uid.end());
                    } else {
                        reply = Bytes{0x00};
                    }
                    break;
                case 0x0112:  // APDU
                    reply = m_apduAnswer;
                    break;
                default:  // beeper volume and anything else
                    reply = Bytes{0x00};
                    break;
            }
        }
        if (hold) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_resumed.wait(lock, [&] { return !m_holdBlock || m_stop; });
        }
        Bytes line = twn4Frame(*reply);
        if (damage) line.back() ^= 0xFF;
        m_pty.farWrite(line);
    }

    PtyPair& m_pty;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    Mode m_mode = Mode::Answer;
    std::string m_version = "TWN4/B1.64/NCF4.06/PRS1.04";
    std::string m_flashedVersion = "2.0.0";
    std::optional<Twn4Tag> m_tag;
    std::optional<uint32_t> m_failBlock;
    std::optional<uint32_t> m_holdBlock;
    std::condition_variable m_resumed;
    Bytes m_apduAnswer{0x90, 0x00};
    bool m_bootloader = false;
    std::vector<Bytes> m_commands;
    std::vector<std::pair<uint32_t, size_t>> m_blocks;
    std::map<uint32_t, Bytes> m_memory;
    std::atomic<size_t> m_badFrames{0};
};

}  // namespace testsupport
