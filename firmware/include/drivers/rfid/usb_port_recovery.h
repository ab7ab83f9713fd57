#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zyl/time.h"

namespace zyl::driver::rfid {

// Power-cycles the USB hub port of a TWN4 reader that has dropped off the bus, through the
// sysfs port attribute "disable". Enabled only on the known board platforms ("cm5", "rpi4" in
// /etc/kesl/platform). Owned by one serial reader and used on its worker thread only.
class USBPortRecovery {
public:
    struct Settings {
        uint32_t failedReconnectThreshold = 20;
        zyl::time::Millis cooldown{300000};
        uint32_t maxAttempts = 3;
        uint32_t portOffMs = 2000;
    };

    // Ports to cycle and where they came from.
    struct Targets {
        std::vector<std::filesystem::path> ports;
        std::string source;
    };

    USBPortRecovery() : USBPortRecovery(Settings()) {}
    explicit USBPortRecovery(const Settings& settings);

    // First line of the file without trailing spaces, CR and LF; empty when unreadable.
    static std::string readTrimmed(const std::filesystem::path& path);
    // Replaces the file's content and flushes; true when the stream reported no error.
    static bool writeSmallFile(const std::filesystem::path& path, const std::string& text);

    // Hub port directory of the USB device behind a tty name such as ttyACM0, or empty.
    std::filesystem::path resolvePortFromTty(const std::string& tty) const;
    // The reader came online on the device node `path`: counters cleared, port remembered.
    void noteOnline(const std::string& path);
    // Whether any USB device of the Elatec vendor is listed.
    bool twn4PresentOnBus() const;
    Targets targetPorts() const;
    // Childless ports with a "disable" attribute on the hub of the first FT4232H.
    std::vector<std::filesystem::path> fallbackPorts() const;
    void appendEvidence(const Targets& targets);
    // One power cycle; true when the power was removed.
    bool cyclePort(const std::filesystem::path& port);
    // One recovery step, after a failed reconnect once the threshold is reached.
    void maybeRecover();

    bool enabled() const { return m_enabled; }
    // Counts one failed reconnect (the count stops at the threshold); true once it is reached.
    bool countFailedReconnect();
    uint32_t failedReconnects() const { return m_failedReconnects; }
    uint32_t attempts() const { return m_attempts; }
    const Settings& settings() const { return m_settings; }
    const std::filesystem::path& portFile() const { return m_portFile; }
    const std::filesystem::path& evidenceLog() const { return m_evidenceLog; }

private:
    std::filesystem::path m_sysfsRoot;
    std::filesystem::path m_portFile;
    std::filesystem::path m_evidenceLog;
    Settings m_settings;
    bool m_enabled = false;
    uint32_t m_failedReconnects = 0;
    uint32_t m_attempts = 0;
    bool m_haveLastCycle = false;
    zyl::time::Millis m_lastCycle{0};
    bool m_exhausted = false;
    bool m_warned = false;
};

}  // namespace zyl::driver::rfid
