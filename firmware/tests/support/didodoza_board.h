#pragma once

// Test helper: a simulated Didodoza EVSE power board on the far end of a pty pair. It reads
// request frames, checks them with a checksum of its own, echoes every request back as an
// RS485 adapter that hears its own transmission does, and answers from the frame tables of
// the board protocol. Its charging model: while the vehicle wants to charge and the last
// main-control request enabled charging with at least 6 A, it charges with that current and
// counts energy.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace testsupport {

// CRC-32/MPEG-2 over the bytes reversed in groups of four, table-driven.
uint32_t didodozaChecksum(const Bytes& bytes, size_t count);
// A frame: id (big-endian), length and device id (little-endian), payload, checksum.
Bytes didodozaFrame(uint16_t id, uint32_t deviceId, const Bytes& payload);

class DidodozaBoard {
public:
    // The reply layout of the main-control exchange; a V4 board answers every main-control
    // request with the V4 layout.
    enum class Layout { V2, V3, V4 };

    // The board's values, in wire units.
    struct State {
        uint8_t vehicle = 0;   // 0 not connected .. 4 error
        uint8_t charging = 0;  // 0 not charging, 1 1-phase, 2 3-phase
        uint8_t warnings = 0;
        uint8_t warnings2 = 0;  // V4
        uint8_t errors = 0;
        uint16_t voltage = 920;     // 0.25 V: 230 V
        uint16_t current = 0;       // 0.1 A, set by the charging model
        uint8_t powerFactor = 100;  // 0.01
        uint16_t frequency = 500;   // 0.1 Hz
        uint32_t totalEnergy = 1000;  // Wh
        uint32_t sessionEnergy = 0;   // Wh
        uint8_t socket = 3;
        int8_t temperature = 25;
        int8_t externalTemperature = 20;
        uint32_t energyPerPoll = 10;  // Wh added per main-control request while charging
    };

    explicit DidodozaBoard(PtyPair& pty, uint32_t deviceId = 1);
    ~DidodozaBoard();
    DidodozaBoard(const DidodozaBoard&) = delete;
    DidodozaBoard& operator=(const DidodozaBoard&) = delete;

    void start();
    void stop();

    void setLayout(Layout layout);
    // Vendor strings by request code; defaults describe a 3x32 A board with firmware 7.23.3.
    void setVendorString(uint16_t code, const std::string& text);
    // Status byte of the vendor-string replies (1 accepted).
    void setVendorStatus(uint8_t status);
    void setDeviceId(uint32_t id);
    void setVehicle(uint8_t state);
    void setErrors(uint8_t errors);
    void setWarnings(uint8_t warnings, uint8_t warnings2 = 0);
    void setTotalEnergy(uint32_t wh);
    // A silent board reads requests and answers nothing, not even the echo.
    void setSilent(bool silent);
    void setEcho(bool echo);
    State state() const;

    // Every well-formed request, in order.
    std::vector<Bytes> requests() const;
    size_t requestCount(uint16_t id) const;
    // The last request with this id; empty when there was none.
    Bytes lastRequest(uint16_t id) const;
    // Requests whose checksum did not match.
    size_t badRequests() const;

private:
    void run();
    Bytes answer(const Bytes& request);
    Bytes mainControlReply(const Bytes& request);

    PtyPair& m_pty;
    mutable std::mutex m_mutex;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    uint32_t m_deviceId;
    Layout m_layout = Layout::V3;
    std::map<uint16_t, std::string> m_vendorStrings;
    uint8_t m_vendorStatus = 1;
    bool m_silent = false;
    bool m_echo = true;
    State m_state;
    std::vector<Bytes> m_requests;
    size_t m_badRequests = 0;
};

}  // namespace testsupport
