#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "drivers/rfid/rfid_device_base.h"
#include "drivers/rfid/serial/rfid_serial_base.h"
#include "drivers/rfid/serial/twn4_protocol.h"
#include "zyl/string.h"

namespace zyl::driver::rfid {

// Elatec TWN4 on a USB CDC serial port, polled every 300 ms. A reader that answers the version
// query at start is polled with tag searches (simple protocol); one that does not is read as a
// reader in standard ASCII mode, which sends each card number as a line of hexadecimal text.
class ElatecTWN4_Serial : public ElatecTWN4Base, public RFIDSerialBase {
public:
    static constexpr long kPeriodMs = 300;
    static constexpr size_t kAsciiReadSize = 64;
    static constexpr size_t kAsciiLineMax = 32;

    explicit ElatecTWN4_Serial(std::filesystem::path path);
    ~ElatecTWN4_Serial() override;

    // Stores min(volume, 100) and sends it at once when the reader is online.
    void setVolume(uint32_t volume);
    uint32_t volume() const { return m_beeperVolume.load(); }

    zyl::ErrorE configureHardwareCustom() override;
    void deinitHardwareCustom() override;
    void onStatusChanged(RFIDConnectionStateE state) override;
    zyl::ErrorE update() override;

    TWN4Protocol& protocol() { return m_protocol; }
    // The version text reported at start; empty until then.
    const zyl::String& firmwareVersion() const { return m_firmwareVersion; }
    bool asciiMode() const { return m_asciiMode.load(); }

private:
    zyl::ErrorE updateSimple();
    zyl::ErrorE updateAscii();
    void emitAsciiLineAsUid(const zyl::String& line);

    TWN4Protocol m_protocol;
    std::atomic<uint32_t> m_beeperVolume{100};
    zyl::String m_firmwareVersion;
    std::atomic<bool> m_asciiMode{false};
    // Set once the start-up version query has chosen the mode; the worker waits for it.
    std::atomic<bool> m_modeKnown{false};
    zyl::String m_asciiLine;
};

}  // namespace zyl::driver::rfid
