#include "support/didodoza_board.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>

namespace testsupport {
namespace {

const std::array<uint32_t, 256>& crcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
            t[i] = c;
        }
        return t;
    }();
    return table;
}

void putLe(Bytes& out, size_t at, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getLe(const Bytes& in, size_t at, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<uint32_t>(in[at + i]) << (8 * i);
    return value;
}

}  // namespace

uint32_t didodozaChecksum(const Bytes& bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        // Within each group of four the last byte goes first.
        const size_t group = i / 4 * 4;
        const uint8_t byte = bytes[group + 3 - i % 4];
        crc = (crc << 8) ^ crcTable()[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

Bytes didodozaFrame(uint16_t id, uint32_t deviceId, const Bytes& payload) {
    const size_t length = 8 + payload.size() + 4;
    Bytes frame(length, 0);
    frame[0] = static_cast<uint8_t>(id >> 8);
    frame[1] = static_cast<uint8_t>(id & 0xFF);
    putLe(frame, 2, static_cast<uint32_t>(length), 2);
    putLe(frame, 4, deviceId, 4);
    std::copy(payload.begin(), payload.end(), frame.begin() + 8);
    putLe(frame, length - 4, didodozaChecksum(frame, length - 4), 4);
    return frame;
}

DidodozaBoard::DidodozaBoard(PtyPair& pty, uint32_t deviceId) : m_pty(pty), m_deviceId(deviceId) {
    m_vendorStrings = {{0, "7.23.3"}, {1, "2.1.0"},  {4, "type-a"},  {5, "TN-S"},      {7, "basic"},
                       {8, "none"},   {9, "lock"},   {10, "type2"},  {13, "16"},       {14, "3x32"},
                       {15, "normal"}, {16, "3-phase"}, {17, "modbus"}, {18, "modbus"}, {19, "off"}};
}

DidodozaBoard::~DidodozaBoard() { stop(); }

void DidodozaBoard::start() {
    m_stop = false;
    m_thread = std::thread([this] { run(); });
}

void DidodozaBoard::stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void DidodozaBoard::setLayout(Layout layout) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_layout = layout;
}
void DidodozaBoard::setVendorString(uint16_t code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vendorStrings[code] = text;
}
void DidodozaBoard::setVendorStatus(uint8_t status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vendorStatus = status;
}
void DidodozaBoard::setDeviceId(uint32_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceId = id;
}
void DidodozaBoard::setVehicle(uint8_t state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.vehicle = state;
}
void DidodozaBoard::setErrors(uint8_t errors) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.errors = errors;
}
void DidodozaBoard::setWarnings(uint8_t warnings, uint8_t warnings2) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.warnings = warnings;
    m_state.warnings2 = warnings2;
}
void DidodozaBoard::setTotalEnergy(uint32_t wh) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.totalEnergy = wh;
}
void DidodozaBoard::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}
void DidodozaBoard::setEcho(bool echo) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_echo = echo;
}
DidodozaBoard::State DidodozaBoard::state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}
std::vector<Bytes> DidodozaBoard::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}
size_t DidodozaBoard::requestCount(uint16_t id) const {
    size_t n = 0;
    for (const Bytes& r : requests()) n += ((r[0] << 8) | r[1]) == id;
    return n;
}
Bytes DidodozaBoard::lastRequest(uint16_t id) const {
    const std::vector<Bytes> all = requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if ((((*it)[0] << 8) | (*it)[1]) == id) return *it;
    }
    return {};
}
size_t DidodozaBoard::badRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_badRequests;
}

void DidodozaBoard::run() {
    Bytes buffer;
    while (!m_stop) {
        pollfd pfd{m_pty.farFd(), POLLIN, 0};
        if (::poll(&pfd, 1, 5) > 0 && (pfd.revents & POLLIN) != 0) {
            uint8_t chunk[256];
            const ssize_t got = ::read(m_pty.farFd(), chunk, sizeof(chunk));
            if (got > 0) buffer.insert(buffer.end(), chunk, chunk + got);
        }
        while (buffer.size() >= 4) {
            const size_t length = getLe(buffer, 2, 2);
            if (length < 12 || length > 64) {  // not a request head: resynchronise
                buffer.erase(buffer.begin());
                continue;
            }
            if (buffer.size() < length) break;
            const Bytes request(buffer.begin(), buffer.begin() + length);
            buffer.erase(buffer.begin(), buffer.begin() + length);
            Bytes reply;
            bool echo = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (getLe(request, length - 4, 4) != didodozaChecksum(request, length - 4)) {
                    ++m_badRequests;
                    continue;
                }
                m_requests.push_back(request);
                if (m_silent) continue;
                echo = m_echo;
                reply = answer(request);
            }
            if (echo) m_pty.farWrite(request);
            if (!reply.empty()) m_pty.farWrite(reply);
        }
    }
}

Bytes DidodozaBoard::answer(const Bytes& request) {
    const uint16_t id = static_cast<uint16_t>((request[0] << 8) | request[1]);
    switch (id) {
        case 0x55DD:
        case 0x54DD:
        case 0x53DD: return mainControlReply(request);
        case 0x33BB: {
            // Confirmations: grid type, energy source and EVSE type as requested.
            Bytes payload(24, 0);
            payload[0] = static_cast<uint8_t>(request[8] >> 4);
            payload[1] = static_cast<uint8_t>(request[8] & 0x0F);
            payload[2] = static_cast<uint8_t>(request[9] >> 4);
            return didodozaFrame(0x33BA, m_deviceId, payload);
        }
        case 0x44CC: {
            Bytes payload(24, 0);
            payload[0] = m_vendorStatus;
            const uint16_t code = static_cast<uint16_t>(getLe(request, 8, 2));
            const auto found = m_vendorStrings.find(code);
            const std::string text = found != m_vendorStrings.end() ? found->second : "";
            for (size_t i = 0; i < text.size() && i < 23; ++i) payload[1 + i] = static_cast<uint8_t>(text[i]);
            return didodozaFrame(0x44CC, m_deviceId, payload);
        }
        default: return {};
    }
}

Bytes DidodozaBoard::mainControlReply(const Bytes& request) {
    State& s = m_state;
    const uint8_t command = request[8];
    const uint8_t allowed = request[9];
    const bool enabled = (command == 2 || command == 3) && allowed >= 6;
    if (s.vehicle == 2 && enabled) {
        s.charging = command == 3 ? 2 : 1;
        s.current = static_cast<uint16_t>(allowed * 10);
        s.totalEnergy += s.energyPerPoll;
        s.sessionEnergy += s.energyPerPoll;
    } else {
        s.charging = 0;
        s.current = 0;
    }
    const uint16_t phaseCurrent[3] = {s.current, s.charging == 2 ? s.current : uint16_t{0},
                                      s.charging == 2 ? s.current : uint16_t{0}};

    if (m_layout == Layout::V4) {
        Bytes p(116, 0);  // frame offsets 8..123
        auto at = [&](size_t offset) -> uint8_t& { return p[offset - 8]; };
        at(8) = s.vehicle;
        at(9) = s.charging;
        at(10) = s.warnings;
        at(11) = s.warnings2;
        at(13) = s.errors;
        for (int i = 0; i < 3; ++i) {
            at(16 + 2 * i) = static_cast<uint8_t>(s.voltage & 0xFF);
            at(17 + 2 * i) = static_cast<uint8_t>(s.voltage >> 8);
            at(24 + 2 * i) = static_cast<uint8_t>(phaseCurrent[i] & 0xFF);
            at(25 + 2 * i) = static_cast<uint8_t>(phaseCurrent[i] >> 8);
            at(38 + 2 * i) = static_cast<uint8_t>(s.frequency & 0xFF);
            at(39 + 2 * i) = static_cast<uint8_t>(s.frequency >> 8);
            at(44 + i) = s.powerFactor;
        }
        for (int i = 0; i < 4; ++i) {
            at(30 + i) = static_cast<uint8_t>((s.sessionEnergy * 10) >> (8 * i));
            at(34 + i) = static_cast<uint8_t>(s.totalEnergy >> (8 * i));
        }
        at(47) = s.socket;
        at(48) = static_cast<uint8_t>(s.temperature);
        at(49) = static_cast<uint8_t>(s.externalTemperature);
        return didodozaFrame(0x53DC, m_deviceId, p);
    }

    Bytes p(m_layout == Layout::V2 ? 24 : 52, 0);  // frame offsets 8..31 (V2) or 8..59 (V3)
    auto at = [&](size_t offset) -> uint8_t& { return p[offset - 8]; };
    at(8) = s.vehicle;
    at(9) = s.charging;
    at(10) = s.warnings;
    at(11) = s.errors;
    for (int i = 0; i < 3; ++i) {
        at(12 + 2 * i) = static_cast<uint8_t>(s.voltage & 0xFF);
        at(13 + 2 * i) = static_cast<uint8_t>(s.voltage >> 8);
        at(18 + 2 * i) = static_cast<uint8_t>(phaseCurrent[i] & 0xFF);
        at(19 + 2 * i) = static_cast<uint8_t>(phaseCurrent[i] >> 8);
    }
    for (int i = 0; i < 4; ++i) {
        at(24 + i) = static_cast<uint8_t>(s.sessionEnergy >> (8 * i));
        at(28 + i) = static_cast<uint8_t>(s.totalEnergy >> (8 * i));
    }
    if (m_layout == Layout::V3) {
        at(32) = s.socket;
        at(33) = static_cast<uint8_t>(s.temperature);
        at(34) = static_cast<uint8_t>(s.externalTemperature);
        for (int i = 0; i < 3; ++i) {
            at(37 + i) = s.powerFactor;
            at(40 + 2 * i) = static_cast<uint8_t>(s.frequency & 0xFF);
            at(41 + 2 * i) = static_cast<uint8_t>(s.frequency >> 8);
        }
        return didodozaFrame(0x54DC, m_deviceId, p);
    }
    return didodozaFrame(0x55DD, m_deviceId, p);
}

}  // namespace testsupport
