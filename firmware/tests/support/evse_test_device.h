#pragma once

// Test helper: the Didodoza board driver with its state open to the test.

#include "kesl/cp/manufacturer/didodoza/evse/evse_device.h"

namespace testsupport {

class TestEvseDevice : public kesl::EVSE::EVSEDevice {
public:
    using EVSEDevice::EVSEDevice;

    void setFirmware(const char* version) {
        m_firmwareVersion = version;
        m_fwVersion = zyl::Version(zyl::String(version));
    }
    void setBoardMaximum(uint32_t amps) { m_chargingCurrentMax.set(amps); }
    void setProtocolLock(uint8_t lock) { m_protocolLock = lock; }
    uint8_t protocolLock() const { return m_protocolLock; }
    void setPaused(bool paused) { m_paused = paused; }
    bool paused() const { return m_paused; }
    void setChargingStarted(bool started) { m_chargingStarted = started; }
    bool currentAvailable() const { return m_currentAvailable; }
    void setCurrentAvailable(bool available) { m_currentAvailable = available; }
    bool pauseLatched() const { return m_pauseLatched; }
    void setPauseLatched(bool latched) { m_pauseLatched = latched; }
    uint32_t lastEvent() const { return m_lastEvent; }
    kesl::EVSEStatus& status() { return m_status; }
    kesl::EVSEMeasurement& measurement() { return m_measurement; }
    kesl::EVSEInternalConfig& config() { return m_configInternal; }
};

}  // namespace testsupport
