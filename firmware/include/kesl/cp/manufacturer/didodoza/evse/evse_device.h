#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/board/rs485.h"
#include "kesl/cp/cp_event.h"
#include "kesl/cp/internal_id.h"
#include "kesl/cp/manufacturer/didodoza/evse/evse_types.h"
#include "kesl/current_limiter/current_consumer_base.h"
#include "zyl/countdown.h"
#include "zyl/error.h"
#include "zyl/mutex.h"
#include "zyl/string.h"
#include "zyl/time.h"
#include "zyl/unique_ptr.h"
#include "zyl/version.h"

namespace kesl {

// The little-endian u16 or u32 at `offset`.
uint16_t pktU16(const std::vector<unsigned char>& packet, unsigned long offset);
uint32_t pktU32(const std::vector<unsigned char>& packet, unsigned long offset);

// 32 lower-case hexadecimal characters from a freshly seeded MT19937-64.
zyl::String generateToken();

// Hands a charge-point event (connector 1, the current UTC time) to the charge-point manager.
void sendCPEventToGeneralManager(cp::InternalId id, cp::CPEventE kind, const cp::ChargingSessionData& session,
                                 unsigned int connector, const zyl::String& message);

// Dump of a main-control reply, at trace level.
void printControlResponse(const std::vector<unsigned char>& reply, const zyl::Version& firmware);

// Whether the adapter on `path` hears its own transmission (not /dev/ttyAMA*, /dev/ttyS*).
bool echoDrainNeeded(const std::string& path);

// One Didodoza charge point: owns its board driver once it is put on a bus.
class EVSE {
public:
    class EVSEDevice;

    EVSE();
    EVSE(EVSE&& other) noexcept;
    EVSE& operator=(EVSE&& other) noexcept;
    ~EVSE();
    EVSE(const EVSE&) = delete;
    EVSE& operator=(const EVSE&) = delete;

    // Creates the driver (1000 ms poll period) and attaches it; nothing when one exists.
    void setBus(zyl::driver::board::RS485& bus);
    // Asks the bus to drop the driver and waits at most 5000 ms; the driver stays owned.
    void detach();
    // Puts the driver back on `bus`, the one it was built for, after the bus dropped it (the bus
    // was restarted).
    void reattach(zyl::driver::board::RS485& bus);

    bool readyToCharge() const;
    zyl::ErrorE authorize(zyl::String token, hardware::evse::EVSEAuthorizedByE by);
    zyl::ErrorE deauthorize();
    zyl::ErrorE deauthorize(const zyl::String& token);
    zyl::ErrorE pause(const zyl::String& token);
    zyl::ErrorE resume(const zyl::String& token);
    EVSEGet evseGet() const;
    EVSEInternalGet evseInternalGet() const;
    zyl::ErrorE evseInternalSet(const EVSEInternalSet& set);

    // The driver as a current consumer; null without a driver.
    CurrentConsumerBase* consumer() const;

private:
    zyl::UniquePtr<EVSEDevice> m_device;
    EVSEInternalConfig m_config;
};

// Driver of one Didodoza power board: a slave of its RS485 bus and a consumer of the current
// limiter. The bus worker configures it once and then polls it; commands come from other
// threads. Every public operation takes the device lock; the frame and exchange functions
// expect it held. Lock order: device lock, then the limiter's, the timer list's, the
// charge-point manager's and the meter manager's locks.
class EVSE::EVSEDevice : public zyl::driver::board::RS485SlaveBase, public CurrentConsumerBase {
public:
    EVSEDevice(zyl::driver::board::RS485& bus, zyl::time::Millis pollPeriod, const EVSEInternalConfig& config);
    // Leaves the bus (waiting for the worker) and the current limiter before anything else goes.
    ~EVSEDevice() override;

    zyl::ErrorE poll() override;
    zyl::ErrorE configureHardware() override;
    zyl::ErrorE configureHardwarePreStep() override;
    void deinitHardware() override;

    zyl::ErrorE authorize(zyl::String token, hardware::evse::EVSEAuthorizedByE by);
    zyl::ErrorE deauthorize();
    zyl::ErrorE deauthorize(const zyl::String& token);
    zyl::ErrorE pause(const zyl::String& token);
    zyl::ErrorE resume(const zyl::String& token);
    bool readyToCharge() const;
    bool readyToChargeInternal() const;
    unsigned int fixChargingCurrent(unsigned int amps) const;
    hardware::evse::EVSEChargingModeE effectiveChargingMode() const;
    zyl::ErrorE evseInternalSet(const EVSEInternalSet& set);
    EVSEGet evseGet() const;
    EVSEInternalGet evseInternalGet() const;

    // Parsers of the board's vendor strings.
    static hardware::evse::EVSEChargingModeE stringToPhase(const zyl::String& text);
    // 2 for "basic", else 1.
    static uint32_t stringToCurrentMeasurementType(const zyl::String& text);
    static hardware::evse::EVSEGridTypeE stringToGridType(const zyl::String& text);

    // CRC-32/MPEG-2; with `swapWords`, over the bytes reversed in groups of four when the
    // length is a multiple of 4 and at most 256.
    static uint32_t calcCRC(const unsigned char* data, unsigned long length, bool swapWords);

    // Frames and exchanges (device lock held).
    std::vector<unsigned char> createMainControlPacket();
    std::vector<unsigned char> createConfigurationPacket();
    std::vector<unsigned char> createVendorStringPacket(hardware::evse::EVSEVStrReqE code);
    zyl::ErrorE checkPacketResponseHead(const std::vector<unsigned char>& reply, unsigned short expectedId,
                                        unsigned long expectedSize, bool checkDeviceId);
    bool push(const std::vector<unsigned char>& frame);
    bool pull(std::vector<unsigned char>& reply);
    zyl::ErrorE getString(hardware::evse::EVSEVStrReqE code, zyl::String& out);
    zyl::ErrorE updateStatus();
    zyl::ErrorE updateConfig();
    zyl::ErrorE processMainControlPacketResponse(const std::vector<unsigned char>& reply);
    zyl::ErrorE processConfigurationPacketResponse(const std::vector<unsigned char>& reply);
    zyl::ErrorE processVendorStringCommon(const std::vector<unsigned char>& reply);
    zyl::ErrorE processVendorStringString(const std::vector<unsigned char>& reply, zyl::String& out);
    void updateCurrentConsumed();

protected:
    void _autoAuthorize();
    // Ends the authorisation: not authorised, no source, no token, no pause.
    void _resetAuthorization();
    void _queueEvent(cp::CPEventData event);
    // An event with the current time; `namedSession` names the charge point in its session
    // data, which otherwise keeps its defaults.
    cp::CPEventData _sessionEvent(cp::CPEventE kind, bool namedSession = true) const;
    uint32_t _evseId() const { return m_configInternal.evseId.value(); }

    zyl::driver::board::RS485& m_bus;
    mutable zyl::Mutex m_lock;
    EVSEInternalConfig m_configInternal;
    EVSEStatus m_status;
    // Board information.
    zyl::Parameter<uint32_t> m_chargingCurrentMin{6u};
    zyl::Parameter<uint32_t> m_chargingCurrentMax{0u};
    zyl::Parameter<hardware::evse::EVSEGridTypeE> m_gridType{hardware::evse::EVSEGridTypeE::TN_S};
    zyl::Parameter<std::vector<hardware::evse::EVSEFeatureE>> m_features;
    zyl::Parameter<bool> m_hasCurrentMeasurement{false};
    zyl::Parameter<std::vector<hardware::evse::EVSEChargingModeE>> m_supportedChargingModes;
    EVSEMeasurement m_measurement;
    hardware::evse::EVSEVStrReqE m_lastVendorRequest = hardware::evse::EVSEVStrReqE::FirmwareVersion;
    zyl::timer::Countdown m_faultDelay;
    bool m_configDirty = true;
    bool m_chargingStarted = false;
    bool m_paused = false;
    uint32_t m_overallEnergyOnStart = 0;
    zyl::String m_firmwareVersion{"1.0.0"};
    zyl::String m_hardwareVersion{"1.0.0"};
    zyl::String m_errorMessage;
    uint32_t m_lastEvent = 0;
    bool m_faultPending = false;
    bool m_vehicleConnected = false;
    bool m_currentAvailable = true;
    bool m_pauseLatched = false;
    uint32_t m_lastReportedConnectionState = 1;
    zyl::time::TimeValue m_lastEnergyUpdate;
    uint8_t m_protocolLock = 0;  // 0 probing, 1 layout V3, 2 layout V4
    bool m_probeToggle = false;
    zyl::Version m_fwVersion;  // parsed firmware version, 1.0.0 until read

    // Built under the lock, handed on after it is released.
    std::vector<cp::CPEventData> m_pendingEvents;
    struct Incident {
        std::string key;
        std::string message;
    };
    std::vector<Incident> m_pendingIncidents;
};

}  // namespace kesl
