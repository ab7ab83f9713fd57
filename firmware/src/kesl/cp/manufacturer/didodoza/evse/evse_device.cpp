// The Didodoza board driver: identification, commands, automatic authorisation, and the
// charge point's handle that owns the driver.

#include "kesl/cp/manufacturer/didodoza/evse/evse_device.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <random>

#include "kesl/auth_timer_manager.h"
#include "kesl/cp/cp_manager_port.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/rfid/uid_mask.h"
#include "log/logging.h"
#include "zyl/thread.h"

namespace kesl {

using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEFeatureE;
using hardware::evse::EVSEGridTypeE;
using hardware::evse::EVSEVStrReqE;

namespace {

constexpr long kPollPeriodMs = 1000;
constexpr long kDetachTimeoutMs = 5000;
constexpr long kFaultDelayMs = 5000;

bool autoAuthorizeSetting() {
    DevicePort* device = devicePortSlot().get();
    return device != nullptr && device->autoAuthorize();
}

bool timerActive(cp::InternalId& id) {
    zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
    return AuthTimerManager::_mayAuthorize(id);
}

}  // namespace

zyl::String generateToken() {
    std::random_device device;
    std::mt19937_64 generator(device());
    const unsigned long long high = generator();
    const unsigned long long low = generator();
    char text[33];
    std::snprintf(text, sizeof(text), "%016llx%016llx", high, low);
    return zyl::String(text);
}

void sendCPEventToGeneralManager(cp::InternalId id, cp::CPEventE kind, const cp::ChargingSessionData& session,
                                 unsigned int /*connector*/, const zyl::String& message) {
    cp::CPEventData event;
    event.event = kind;
    event.internalId = id;
    event.connectorId = 1;
    event.timestamp = static_cast<uint64_t>(zyl::time::getUTCTimestamp().value());
    event.session = session;
    event.message = message;
    if (cp::CPManagerPort* manager = cp::cpManagerSlot().get()) {
        manager->handleCPEvent(event);
    }
}

// ---------------------------------------------------------------------------
// EVSEDevice

EVSE::EVSEDevice::EVSEDevice(zyl::driver::board::RS485& bus, zyl::time::Millis pollPeriod,
                             const EVSEInternalConfig& config)
    : RS485SlaveBase(bus, pollPeriod),
      m_bus(bus),
      m_configInternal(config),
      m_faultDelay(zyl::time::Millis(kFaultDelayMs)),
      m_lastEnergyUpdate(zyl::time::getUpTime()) {
    LOG_DEBUG("[EVSE] EVSEDevice created");
}

EVSE::EVSEDevice::~EVSEDevice() {
    detachAndWait();
    if (limiter::consumerRegistered(*this)) {
        limiter::unregisterConsumer(*this);
    }
}

zyl::ErrorE EVSE::EVSEDevice::configureHardwarePreStep() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return zyl::ErrorE::Ok;
}

void EVSE::EVSEDevice::deinitHardware() {}

hardware::evse::EVSEChargingModeE EVSE::EVSEDevice::stringToPhase(const zyl::String& text) {
    if (text == "1-phase") {
        return EVSEChargingModeE::OnePhase;
    }
    if (text == "3-phase") {
        return EVSEChargingModeE::ThreePhase;
    }
    return EVSEChargingModeE::Unknown;
}

uint32_t EVSE::EVSEDevice::stringToCurrentMeasurementType(const zyl::String& text) { return text == "basic" ? 2 : 1; }

hardware::evse::EVSEGridTypeE EVSE::EVSEDevice::stringToGridType(const zyl::String& text) {
    if (text == "TN-S") {
        return EVSEGridTypeE::TN_S;
    }
    if (text == "IT") {
        return EVSEGridTypeE::IT;
    }
    if (text == "USA-IT") {
        return EVSEGridTypeE::USA_IT;
    }
    if (text != "no-change") {
        LOG_WARN("[EVSE] Unknown grid type string: '{}' — using default", text);
    }
    return EVSEGridTypeE::NoChange;
}

zyl::ErrorE EVSE::EVSEDevice::configureHardware() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    zyl::String text;
    zyl::ErrorE result = zyl::ErrorE::Ok;
    const auto read = [&](EVSEVStrReqE code, const char* item) {
        LOG_DEBUG("[EVSE] Reading EVSE {} .. ", item);
        result = getString(code, text);
        return result == zyl::ErrorE::Ok;
    };

    if (!read(EVSEVStrReqE::FirmwareVersion, "FW version")) {
        return result;
    }
    m_firmwareVersion = text;
    m_fwVersion = zyl::Version(m_firmwareVersion);
    if (m_fwVersion > zyl::Version(9, 15, 4)) {
        LOG_WARN("[EVSE] Untested EVSE FW version {}", m_firmwareVersion);
    }
    if (!read(EVSEVStrReqE::HardwareVersion, "HW version")) {
        return result;
    }
    m_hardwareVersion = text;
    if (!read(EVSEVStrReqE::RCD, "RCD")) {
        return result;
    }
    if (!read(EVSEVStrReqE::GridType, "grid type")) {
        return result;
    }
    m_gridType.set(stringToGridType(text));

    if (!read(EVSEVStrReqE::CurrentMeasurementType, "current measurement type")) {
        return result;
    }
    if (m_features.value().empty()) {
        markChanged(m_features);
    }
    m_features.set(std::vector<EVSEFeatureE>());
    std::vector<EVSEFeatureE> features;
    if (stringToCurrentMeasurementType(text) == 2) {
        m_hasCurrentMeasurement.set(true);
        features.push_back(EVSEFeatureE::CurrentMeasurement);
        features.push_back(EVSEFeatureE::EnergyMeasurement);
    }
    for (EVSEFeatureE feature : {EVSEFeatureE::StatusReporting, EVSEFeatureE::CurrentControl,
                                 EVSEFeatureE::ChargingModeSelection, EVSEFeatureE::RemoteAuthorization}) {
        features.push_back(feature);
    }
    m_features.set(std::move(features));

    if (!read(EVSEVStrReqE::ExternalRegulationType, "external regulation type") ||
        !read(EVSEVStrReqE::LockingMechanismType, "locking mechanism type") ||
        !read(EVSEVStrReqE::PlugType, "plug type") || !read(EVSEVStrReqE::DefaultCurrent, "default current")) {
        return result;
    }

    if (!read(EVSEVStrReqE::MaxCurrent, "max current")) {
        return result;
    }
    uint32_t maximum = 0;
    for (const auto& row : {std::pair<const char*, uint32_t>{"3x16", 16}, {"3x32", 32}, {"3x64", 64}, {"1x16", 16},
                            {"1x32", 32}, {"1x64", 64}, {"16", 16}, {"32", 32}, {"64", 64}}) {
        if (text.ciCompare(row.first) == 0) {
            maximum = row.second;
            break;
        }
    }
    if (maximum == 0) {
        return zyl::ErrorE::FormatError;
    }
    m_chargingCurrentMax.set(maximum);
    LOG_DEBUG("EVSE max current: {}", maximum);

    if (!read(EVSEVStrReqE::Mode, "mode")) {
        return result;
    }
    if (m_supportedChargingModes.value().empty()) {
        markChanged(m_supportedChargingModes);
    }
    std::vector<EVSEChargingModeE> modes{EVSEChargingModeE::Off};
    if (m_fwVersion >= zyl::Version(7, 7, 0)) {
        if (!read(EVSEVStrReqE::Phases, "phases")) {
            m_supportedChargingModes.set(std::vector<EVSEChargingModeE>());
            m_supportedChargingModes.set(modes);
            return result;
        }
        const EVSEChargingModeE phases = stringToPhase(text);
        modes.push_back(phases);
        if (phases == EVSEChargingModeE::ThreePhase) {
            modes.push_back(EVSEChargingModeE::OnePhase);
        }
    } else {
        modes.push_back(EVSEChargingModeE::OnePhase);
        modes.push_back(EVSEChargingModeE::ThreePhase);
        LOG_DEBUG("[EVSE] Reading EVSE phases NOT SUPPORTED");
    }
    m_supportedChargingModes.set(std::vector<EVSEChargingModeE>());
    m_supportedChargingModes.set(modes);

    if (m_fwVersion >= zyl::Version(7, 9, 5)) {
        if (!read(EVSEVStrReqE::TypeOfCommunicationU1, "type of communication U1") ||
            !read(EVSEVStrReqE::TypeOfCommunicationU3, "type of communication U3")) {
            return result;
        }
    } else {
        LOG_DEBUG("[EVSE] Reading EVSE type of communication U1/U3 NOT SUPPORTED. Required version: {} current "
                  "version: {}",
                  "7.9.5", m_firmwareVersion);
    }
    if (m_fwVersion >= zyl::Version(7, 23, 3)) {
        if (!read(EVSEVStrReqE::PhotovoltaicMode, "photovoltaic mode")) {
            return result;
        }
    } else {
        LOG_DEBUG("[EVSE] Reading EVSE photovoltaic mode NOT SUPPORTED ");
    }

    LOG_INFO("[EVSE] EVSE {} hardware configured (FW: {}, HW: {}, maxCurrent: {}A)", _evseId(), m_firmwareVersion,
             m_hardwareVersion, m_chargingCurrentMax.value());
    return updateConfig();
}

bool EVSE::EVSEDevice::readyToChargeInternal() const {
    const uint32_t vehicle = m_status.vehicleState.value();
    return (vehicle == 2 || vehicle == 3) && m_status.chargingState.value() == 1 && !m_status.authorized.value();
}

bool EVSE::EVSEDevice::readyToCharge() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return readyToChargeInternal();
}

unsigned int EVSE::EVSEDevice::fixChargingCurrent(unsigned int amps) const {
    if (amps < 6) {
        return 0;
    }
    return std::min(amps, m_chargingCurrentMax.value());
}

hardware::evse::EVSEChargingModeE EVSE::EVSEDevice::effectiveChargingMode() const {
    const EVSEChargingModeE mode = m_configInternal.chargingMode.value();
    if (mode == EVSEChargingModeE::ThreePhase && limiter::phaseCount() <= 2) {
        return EVSEChargingModeE::OnePhase;
    }
    return mode;
}

zyl::ErrorE EVSE::EVSEDevice::authorize(zyl::String token, EVSEAuthorizedByE by) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    LOG_INFO("[EVSE] EVSE {} authorizing using token \"{}\"", _evseId(), kesl::rfid::maskedUid(token));
    if (token.empty()) {
        return zyl::ErrorE::InvalidArgument;
    }
    if (!readyToChargeInternal()) {
        LOG_WARN("[EVSE] EVSE {} not ready to charge!", _evseId());
        return zyl::ErrorE::DeviceNotReadyForOperation;
    }
    if (by == EVSEAuthorizedByE::NotCharging) {
        LOG_WARN("[EVSE] EVSE {} not authorized by NotCharging!", _evseId());
        return zyl::ErrorE::InvalidArgument;
    }
    m_status.authorized.set(true);
    m_status.authorizedBy.set(by);
    m_status.token.set(token);
    LOG_INFO("[EVSE] EVSE {} authorized.", _evseId());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE EVSE::EVSEDevice::deauthorize() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_status.authorizedBy.value() == EVSEAuthorizedByE::NotCharging) {
        LOG_WARN("Cannot deauthorize. EVSE {} not authorized!", _evseId());
        return zyl::ErrorE::OperationNotInProgress;
    }
    m_status.authorized.set(false);
    m_status.authorizedBy.set(EVSEAuthorizedByE::NotCharging);
    m_paused = false;
    m_chargingStarted = false;
    m_status.power.set(0.0f);
    LOG_INFO("EVSE {} deauthorized using general deauthorization", _evseId());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE EVSE::EVSEDevice::deauthorize(const zyl::String& token) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (token.empty()) {
        return zyl::ErrorE::InvalidArgument;
    }
    if (token != m_status.token.value()) {
        return zyl::ErrorE::ValueDoesNotMatch;
    }
    _resetAuthorization();
    m_chargingStarted = false;
    m_status.power.set(0.0f);
    LOG_INFO("EVSE {} deauthorized using token", _evseId());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE EVSE::EVSEDevice::pause(const zyl::String& token) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (token.empty()) {
        return zyl::ErrorE::InvalidArgument;
    }
    if (token != m_status.token.value()) {
        return zyl::ErrorE::ValueDoesNotMatch;
    }
    if (!m_chargingStarted) {
        LOG_WARN("EVSE {} not charging, cannot pause", _evseId());
        return zyl::ErrorE::OperationNotInProgress;
    }
    if (m_paused) {
        LOG_WARN("EVSE {} already paused", _evseId());
        return zyl::ErrorE::InvalidState;
    }
    m_paused = true;
    LOG_INFO("EVSE {} charging paused", _evseId());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE EVSE::EVSEDevice::resume(const zyl::String& token) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (token.empty()) {
        return zyl::ErrorE::InvalidArgument;
    }
    if (token != m_status.token.value()) {
        return zyl::ErrorE::ValueDoesNotMatch;
    }
    if (!m_paused) {
        LOG_WARN("EVSE {} not paused, cannot resume", _evseId());
        return zyl::ErrorE::InvalidState;
    }
    m_paused = false;
    LOG_INFO("EVSE {} charging resumed", _evseId());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE EVSE::EVSEDevice::evseInternalSet(const EVSEInternalSet& set) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_configInternal = set;
    setPriority(m_configInternal.priority.value());
    const float phases = effectiveChargingMode() == EVSEChargingModeE::ThreePhase ? 3.0f : 1.0f;
    setRequestedPower(static_cast<float>(m_configInternal.chargingCurrentMaxCustom.value()) *
                      limiter::nominalVoltage() * phases);
    m_configDirty = true;
    return zyl::ErrorE::Ok;
}

EVSEGet EVSE::EVSEDevice::evseGet() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    EVSEGet out;
    out.chargingCurrentMin = m_chargingCurrentMin;
    out.chargingCurrentMax = m_chargingCurrentMax;
    out.gridType = m_gridType;
    out.features = m_features;
    out.hasCurrentMeasurement = m_hasCurrentMeasurement;
    out.status = m_status;
    out.measurement.set(m_measurement);
    return out;
}

EVSEInternalGet EVSE::EVSEDevice::evseInternalGet() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    EVSEInternalGet out;
    out.supportedChargingModes = m_supportedChargingModes;
    out.config = m_configInternal;
    return out;
}

void EVSE::EVSEDevice::_resetAuthorization() {
    m_status.authorized.set(false);
    m_status.authorizedBy.set(EVSEAuthorizedByE::NotCharging);
    m_status.token.set(zyl::String());
    // A pause belongs to the session it was made in.
    m_paused = false;
}

void EVSE::EVSEDevice::_autoAuthorize() {
    const uint32_t vehicle = m_status.vehicleState.value();
    const bool timersEnabled = AuthTimerManager::enabled();
    if ((vehicle == 2 || vehicle == 3) && !m_status.authorized.value()) {
        if (timersEnabled) {
            markChanged(m_status.authTimerId);
            cp::InternalId active;
            const bool open = timerActive(active);
            m_status.authTimerId.set(active);
            if (open) {
                m_status.token.set(generateToken());
                m_status.authorizedBy.set(EVSEAuthorizedByE::Timer);
                m_status.authorized.set(true);
                LOG_INFO("[EVSE] EVSE {} authorized by timer", _evseId());
            }
        } else if (autoAuthorizeSetting()) {
            m_status.token.set(generateToken());
            m_status.authorizedBy.set(EVSEAuthorizedByE::Auto);
            m_status.authorized.set(true);
            LOG_INFO("[EVSE] EVSE {} authorized by auto", _evseId());
        }
    }

    if (m_status.authorizedBy.value() == EVSEAuthorizedByE::Timer) {
        cp::InternalId scratch;
        if (!AuthTimerManager::enabled() || !timerActive(scratch)) {
            _resetAuthorization();
            LOG_INFO("[EVSE] EVSE {} deauthorized (timer expired)", _evseId());
            m_chargingStarted = false;
            m_status.power.set(0.0f);
        }
    } else if (m_status.authorizedBy.value() == EVSEAuthorizedByE::Auto && !autoAuthorizeSetting()) {
        _resetAuthorization();
        LOG_INFO("[EVSE] EVSE {} deauthorized (auto-authorize disabled)", _evseId());
        m_chargingStarted = false;
        m_status.power.set(0.0f);
    }
}

// ---------------------------------------------------------------------------
// EVSE (the handle)

EVSE::EVSE() = default;
EVSE::EVSE(EVSE&& other) noexcept = default;
EVSE& EVSE::operator=(EVSE&& other) noexcept = default;
EVSE::~EVSE() = default;

void EVSE::setBus(zyl::driver::board::RS485& bus) {
    if (m_device) {
        return;
    }
    m_device = zyl::makeUnique<EVSEDevice>(bus, zyl::time::Millis(kPollPeriodMs), m_config);
    bus.attachSlave(m_device.get());
}

void EVSE::detach() {
    if (!m_device || !m_device->attached()) {
        return;
    }
    if (!m_device->detachAndWait(kDetachTimeoutMs)) {
        LOG_WARN("EVSE detach timed out after {}ms — forcing", kDetachTimeoutMs);
    }
}

void EVSE::reattach(zyl::driver::board::RS485& bus) {
    if (m_device && !m_device->attached()) {
        bus.attachSlave(m_device.get());
    }
}

bool EVSE::readyToCharge() const { return m_device ? m_device->readyToCharge() : false; }

zyl::ErrorE EVSE::authorize(zyl::String token, EVSEAuthorizedByE by) {
    if (!m_device) {
        LOG_ERROR("[EVSE] Manager cannot authorize EVSE (no device)");
        return zyl::ErrorE::Busy;
    }
    LOG_INFO("[EVSE] Manager authorizing EVSE");
    return m_device->authorize(std::move(token), by);
}

zyl::ErrorE EVSE::deauthorize() { return m_device ? m_device->deauthorize() : zyl::ErrorE::Busy; }

zyl::ErrorE EVSE::deauthorize(const zyl::String& token) {
    return m_device ? m_device->deauthorize(token) : zyl::ErrorE::Busy;
}

zyl::ErrorE EVSE::pause(const zyl::String& token) { return m_device ? m_device->pause(token) : zyl::ErrorE::Busy; }

zyl::ErrorE EVSE::resume(const zyl::String& token) { return m_device ? m_device->resume(token) : zyl::ErrorE::Busy; }

EVSEGet EVSE::evseGet() const { return m_device ? m_device->evseGet() : EVSEGet(); }

EVSEInternalGet EVSE::evseInternalGet() const { return m_device ? m_device->evseInternalGet() : EVSEInternalGet(); }

zyl::ErrorE EVSE::evseInternalSet(const EVSEInternalSet& set) {
    if (!m_device) {
        LOG_ERROR("No EVSE device set");
        return zyl::ErrorE::Ok;
    }
    return m_device->evseInternalSet(set);
}

CurrentConsumerBase* EVSE::consumer() const { return m_device.get(); }

}  // namespace kesl
