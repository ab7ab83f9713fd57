// Frames of the Didodoza board protocol: checksum, requests, reply heads and the transport.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "kesl/auth_timer_manager.h"
#include "kesl/cp/manufacturer/didodoza/evse/evse_device.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/kesl_device/device_port.h"
#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/thread.h"

namespace kesl {

using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEGridTypeE;
using hardware::evse::EVSEOutletTypeE;
using hardware::evse::EVSEVStrReqE;

namespace {

constexpr uint16_t kMainV2Id = 0x55DD;
constexpr uint16_t kMainV3Id = 0x54DD;
constexpr uint16_t kMainV4Id = 0x53DD;
constexpr uint16_t kConfigId = 0x33BB;
constexpr uint16_t kVendorId = 0x44CC;
constexpr unsigned long kMaxFrame = 2048;
constexpr long kEchoDrainMs = 500;
constexpr long kReplyTimeoutMs = 3000;

// Frame head: big-endian id, little-endian length and device id.
std::vector<unsigned char> frameHead(uint16_t id, uint16_t length, uint32_t deviceId) {
    std::vector<unsigned char> frame;
    frame.reserve(length);
    frame.push_back(static_cast<unsigned char>(id >> 8));
    frame.push_back(static_cast<unsigned char>(id & 0xFF));
    frame.push_back(static_cast<unsigned char>(length & 0xFF));
    frame.push_back(static_cast<unsigned char>(length >> 8));
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<unsigned char>((deviceId >> shift) & 0xFF));
    }
    return frame;
}

void appendChecksum(std::vector<unsigned char>& frame) {
    const uint32_t crc = EVSE::EVSEDevice::calcCRC(frame.data(), frame.size(), true);
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<unsigned char>((crc >> shift) & 0xFF));
    }
}

std::string hexDump(const unsigned char* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i != 0) {
            out += (i % 20 == 0) ? '\n' : ' ';
        }
        out += fmt::format("{:02X}", data[i]);
    }
    return out;
}

bool traceOn() { return logging::enabled(logging::Level::Trace); }

// Truncation toward zero; negative or undefined gives 0, too large the largest value.
unsigned int toUnsigned(float value) {
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= static_cast<float>(std::numeric_limits<unsigned int>::max())) {
        return std::numeric_limits<unsigned int>::max();
    }
    return static_cast<unsigned int>(value);
}

bool autoAuthorizeSetting() {
    DevicePort* device = devicePortSlot().get();
    return device != nullptr && device->autoAuthorize();
}

}  // namespace

uint16_t pktU16(const std::vector<unsigned char>& packet, unsigned long offset) {
    return static_cast<uint16_t>(packet.at(offset) | (packet.at(offset + 1) << 8));
}

uint32_t pktU32(const std::vector<unsigned char>& packet, unsigned long offset) {
    return static_cast<uint32_t>(packet.at(offset)) | (static_cast<uint32_t>(packet.at(offset + 1)) << 8) |
           (static_cast<uint32_t>(packet.at(offset + 2)) << 16) | (static_cast<uint32_t>(packet.at(offset + 3)) << 24);
}

bool echoDrainNeeded(const std::string& path) {
    return path.rfind("/dev/ttyAMA", 0) != 0 && path.rfind("/dev/ttyS", 0) != 0;
}

uint32_t EVSE::EVSEDevice::calcCRC(const unsigned char* data, unsigned long length, bool swapWords) {
    zyl::_Assert(data != nullptr, ZYL_FILE_NAME, __LINE__);
    // Whole words are taken with their bytes reversed (3, 2, 1, 0, 7, 6, ...), at any length.
    const bool swap = swapWords && length % 4 == 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned long i = 0; i < length; ++i) {
        const unsigned char byte = swap ? data[(i & ~3ul) + 3 - (i & 3ul)] : data[i];
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

std::vector<unsigned char> EVSE::EVSEDevice::createMainControlPacket() {
    _autoAuthorize();

    const bool authorized = m_status.authorized.value();
    const bool registered = limiter::consumerRegistered(*this);
    if (authorized && !registered) {
        limiter::registerConsumer(*this);
    } else if (!authorized && registered) {
        limiter::unregisterConsumer(*this);
    }

    const float power = getAvailablePower();
    const EVSEChargingModeE effective = effectiveChargingMode();
    const float phases = effective == EVSEChargingModeE::ThreePhase ? 3.0f : 1.0f;
    const float voltage = limiter::nominalVoltage();
    const float quotient = power / (phases * voltage);
    const unsigned int limitCurrent = fixChargingCurrent(toUnsigned(quotient));
    m_status.chargingCurrent.set(limitCurrent);
    LOG_TRACE("[EVSE] Available power: {}W ({}A)", power, quotient);
    LOG_TRACE("[EVSE] Charging current max: {}", m_chargingCurrentMax.value());
    LOG_TRACE("[EVSE] Charging current max custom: {}", m_configInternal.chargingCurrentMaxCustom.value());

    EVSEChargingModeE mode = effective;
    if (mode != EVSEChargingModeE::OnePhase && mode != EVSEChargingModeE::ThreePhase) {
        mode = m_configInternal.chargingModeDefault.value() == EVSEChargingModeE::ThreePhase &&
                       limiter::phaseCount() >= 3
                   ? EVSEChargingModeE::ThreePhase
                   : EVSEChargingModeE::OnePhase;
    }

    m_configInternal.chargingCurrentMaxCustom.set(fixChargingCurrent(m_configInternal.chargingCurrentMaxCustom));
    unsigned int current = std::min(limitCurrent, m_configInternal.chargingCurrentMaxCustom.value());
    m_currentAvailable = current > 5;

    unsigned char command = 1;
    if (m_paused || !m_status.authorized.value()) {
        current = 0;
    } else {
        if (m_status.authorizedBy.value() == hardware::evse::EVSEAuthorizedByE::NotCharging) {
            LOG_WARN("[EVSE] EVSE {} authorized but authorizedBy=NotCharging, forcing to Auto", _evseId());
            m_status.authorizedBy.set(hardware::evse::EVSEAuthorizedByE::Auto);
        }
        command = mode == EVSEChargingModeE::ThreePhase ? 3 : 2;
    }

    const EVSEChargingModeE defaultMode = m_configInternal.chargingModeDefault.value();
    unsigned char typeAndDefault = 0;
    if (defaultMode != EVSEChargingModeE::ThreePhase) {
        typeAndDefault |= 0x80;
    }
    if (defaultMode == EVSEChargingModeE::Unknown || static_cast<uint32_t>(defaultMode) > 3) {
        LOG_WARN("[EVSE] Unknown default charging mode");
    }
    m_configInternal.chargingCurrentDefault.set(fixChargingCurrent(m_configInternal.chargingCurrentDefault));
    typeAndDefault |= static_cast<unsigned char>(m_configInternal.chargingCurrentDefault.value() & 0x7F);

    uint16_t id = kMainV2Id;
    uint16_t length = 16;
    if (m_fwVersion >= zyl::Version(5, 0, 0)) {
        bool v4 = m_protocolLock == 2;
        if (m_protocolLock == 0) {
            v4 = m_probeToggle;
            m_probeToggle = !m_probeToggle;
        }
        id = v4 ? kMainV4Id : kMainV3Id;
        length = v4 ? 24 : 16;
    }

    std::vector<unsigned char> frame = frameHead(id, length, _evseId());
    frame.push_back(command);
    frame.push_back(static_cast<unsigned char>(current));
    frame.push_back(0);
    frame.push_back(typeAndDefault);
    if (id == kMainV4Id) {
        frame.insert(frame.end(), 8, 0);
    }
    appendChecksum(frame);

    if (traceOn()) {
        LOG_TRACE(
            "[EVSE] Main control packet values:\n Charging current: {}\n Charging mode: {}\n"
            " m_configInternal.chargingMode: {}\n Charging mode temp: {}\n chargingCurrentTemp: {}\n"
            " m_status.authorized: {}\n m_status.token: {}\n m_status.authorizedBy: {}\n"
            " m_configInternal.chargingCurrentMaxCustom: {}\n m_chargingStarted: {}\n"
            " DeviceManager::instance().autoAuthorize(): {}\n AuthTimerManager::enabled(): {}\n"
            " AuthTimerManager::mayAuthorize(): {}",
            limitCurrent, hardware::evse::toString(m_configInternal.chargingMode.value()),
            hardware::evse::toString(m_configInternal.chargingMode.value()), hardware::evse::toString(mode), current,
            m_status.authorized.value(), m_status.token.value(), hardware::evse::toString(m_status.authorizedBy.value()),
            m_configInternal.chargingCurrentMaxCustom.value(), m_chargingStarted, autoAuthorizeSetting(),
            AuthTimerManager::enabled(), [] {
                zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
                cp::InternalId scratch;
                return AuthTimerManager::_mayAuthorize(scratch);
            }());
    }
    return frame;
}

std::vector<unsigned char> EVSE::EVSEDevice::createConfigurationPacket() {
    unsigned char grid = 0;
    switch (m_configInternal.gridType.value()) {
        case EVSEGridTypeE::TN_S: grid = 1; break;
        case EVSEGridTypeE::IT: grid = 2; break;
        case EVSEGridTypeE::USA_IT: grid = 3; break;
        case EVSEGridTypeE::NoChange: grid = 0; break;
        default: LOG_WARN("[EVSE] Unknown grid type — using default"); break;
    }

    const uint32_t pulses = EnergymeterManager::instance().getPulsesPerKwh(m_configInternal.internalId.value());
    m_configInternal.pulsesPerKwh.set(pulses);
    LOG_DEBUG("[EVSE] pulsesPerKwh: {}", pulses);

    unsigned char source = 1;
    switch (pulses) {
        case 0: source = 1; break;
        case 10: source = 2; break;
        case 100: source = 3; break;
        case 200: source = 4; break;
        case 400: source = 5; break;
        case 500: source = 6; break;
        case 800: source = 7; break;
        case 1000: source = 8; break;
        case 1600: source = 9; break;
        case 2000: source = 10; break;
        default: LOG_WARN("[EVSE] Unknown energy meter source — defaulting to internal"); break;
    }

    unsigned char evseType = 0;
    switch (m_configInternal.outletType.value()) {
        case EVSEOutletTypeE::Socket: evseType = 3; break;
        case EVSEOutletTypeE::Cable: evseType = 1; break;
        case EVSEOutletTypeE::SocketWithLock: evseType = 2; break;
        case EVSEOutletTypeE::CableT2: evseType = 1; break;
        default: break;
    }
    unsigned char options = 0;
    if (m_configInternal.evseTypeOption.value() == 2) {
        options |= 0x01;
    } else if (m_configInternal.evseTypeOption.value() == 3) {
        options |= 0x02;
    }

    std::vector<unsigned char> frame = frameHead(kConfigId, 16, _evseId());
    frame.push_back(static_cast<unsigned char>((grid << 4) | source));
    frame.push_back(static_cast<unsigned char>((evseType << 4) | options));
    frame.push_back(0);
    frame.push_back(0);
    appendChecksum(frame);
    return frame;
}

std::vector<unsigned char> EVSE::EVSEDevice::createVendorStringPacket(EVSEVStrReqE code) {
    m_lastVendorRequest = code;
    const auto value = static_cast<uint32_t>(code);
    std::vector<unsigned char> frame = frameHead(kVendorId, 16, _evseId());
    frame.push_back(static_cast<unsigned char>(value & 0xFF));
    frame.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
    frame.push_back(0);
    frame.push_back(0);
    appendChecksum(frame);
    return frame;
}

zyl::ErrorE EVSE::EVSEDevice::checkPacketResponseHead(const std::vector<unsigned char>& reply,
                                                      unsigned short expectedId, unsigned long expectedSize,
                                                      bool checkDeviceId) {
    if (reply.size() != expectedSize || expectedSize < 12) {  // a head and a checksum at least
        return zyl::ErrorE::FormatError;
    }
    if (reply[0] != (expectedId >> 8) || reply[1] != (expectedId & 0xFF)) {
        LOG_WARN("[EVSE] Unexpected response packet id [{} x {}]", reply[0], reply[1]);
        return zyl::ErrorE::FormatError;
    }
    const uint16_t length = pktU16(reply, 2);
    if (length != expectedSize) {
        LOG_WARN("[EVSE] Unexpected response packet size [{} x {}]", length, expectedSize);
        return zyl::ErrorE::FormatError;
    }
    const uint32_t deviceId = pktU32(reply, 4);
    if (checkDeviceId && deviceId != _evseId()) {
        LOG_WARN("[EVSE] Unexpected response device id [{} x {}]", deviceId, _evseId());
        return zyl::ErrorE::UnknownDeviceID;
    }
    const uint32_t received = pktU32(reply, reply.size() - 4);
    const uint32_t expected = calcCRC(reply.data(), reply.size() - 4, true);
    if (received != expected) {
        LOG_ERROR("[EVSE] CRC mismatch [received={} expected={}]", received, expected);
        return zyl::ErrorE::FormatError;
    }
    return zyl::ErrorE::Ok;
}

bool EVSE::EVSEDevice::push(const std::vector<unsigned char>& frame) {
    if (traceOn()) {
        LOG_TRACE("[EVSE] Push packet dump for EVSE {}: \n{}", _evseId(), hexDump(frame.data(), frame.size()));
    }
    if (m_bus.isOpen()) {
        m_bus.flush();
    }
    const size_t written = write(frame.data(), frame.size());
    if (written != frame.size()) {
        LOG_ERROR("[EVSE] EVSE {} data write error [{}] expected [{}]", _evseId(), written, frame.size());
        return false;
    }

    if (echoDrainNeeded(m_bus.path().string())) {
        zyl::timer::Countdown countdown{zyl::time::Millis(kEchoDrainMs)};
        countdown.reset();
        size_t drained = 0;
        unsigned char scratch[64];
        while (drained < written) {
            const size_t pending = available();
            if (pending > 0) {
                const size_t got = read(scratch, std::min({pending, sizeof(scratch), written - drained}));
                drained += got;
                if (got > 0) {
                    continue;
                }
            }
            countdown.check();
            if (countdown.expired()) {
                LOG_WARN("[EVSE] EVSE {} echo drain timeout ({}/{})", _evseId(), drained, written);
                break;
            }
            zyl::thread::sleepFor(2);
        }
    }
    LOG_TRACE("[EVSE] EVSE {} push: {} bytes", _evseId(), frame.size());
    return true;
}

bool EVSE::EVSEDevice::pull(std::vector<unsigned char>& reply) {
    LOG_TRACE("[EVSE] EVSE {} pull..", _evseId());
    reply.clear();
    reply.resize(kMaxFrame);

    zyl::timer::Countdown countdown{zyl::time::Millis(kReplyTimeoutMs)};
    countdown.reset();
    size_t have = 0;
    while (true) {
        const size_t pending = available();
        if (pending > 0) {
            have += read(reply.data() + have, std::min(pending, size_t{4} - have));
        }
        if (have >= 4) {
            break;
        }
        countdown.check();
        if (countdown.expired()) {
            LOG_ERROR("[EVSE] EVSE {} header read timeout", _evseId());
            reply.resize(have);
            return false;
        }
        zyl::thread::sleepFor(10);
    }

    countdown.reset();
    const uint16_t length = pktU16(reply, 2);
    if (length < 4 || length > kMaxFrame) {
        LOG_ERROR("[EVSE] EVSE {} invalid packet size in header: {}", _evseId(), length);
        reply.resize(have);
        return false;
    }
    while (have < length) {
        const size_t pending = available();
        if (pending > 0) {
            const size_t ask = std::min(pending, static_cast<size_t>(length) - have);
            const size_t got = read(reply.data() + have, ask);
            if (got < ask) {
                LOG_ERROR("[EVSE] EVSE {} data read error [{}] expected [{}]", _evseId(), got, ask);
                reply.resize(have + got);
                return false;
            }
            have += got;
            if (have >= length) {
                break;
            }
        }
        zyl::thread::sleepFor(10);
        countdown.check();
        if (countdown.expired()) {
            LOG_ERROR("[EVSE] EVSE {} body read timeout (got {} of {} bytes)", _evseId(), have, length);
            reply.resize(have);
            return false;
        }
    }

    reply.resize(have);
    if (traceOn()) {
        LOG_TRACE("[EVSE] EVSE {} pull response: \n{}", _evseId(), hexDump(reply.data(), reply.size()));
    }
    m_status.connectionState.set(2u);
    return !reply.empty();
}

zyl::ErrorE EVSE::EVSEDevice::getString(EVSEVStrReqE code, zyl::String& out) {
    const std::vector<unsigned char> request = createVendorStringPacket(code);
    if (!push(request)) {
        LOG_ERROR("[EVSE] getString push failed for request {}", static_cast<uint32_t>(code));
        return zyl::ErrorE::BusError;
    }
    std::vector<unsigned char> reply;
    if (!pull(reply)) {
        LOG_ERROR("[EVSE] getString pull failed for request {}", static_cast<uint32_t>(code));
        return zyl::ErrorE::BusError;
    }
    return processVendorStringString(reply, out);
}

}  // namespace kesl
