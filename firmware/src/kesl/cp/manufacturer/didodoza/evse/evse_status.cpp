// Status, configuration and vendor-string exchanges of the Didodoza board, with the decoder
// of the three main-control reply layouts and the diagnostic dumps.

#include <string>

#include <fmt/format.h>

#include "kesl/cp/manufacturer/didodoza/evse/evse_device.h"
#include "log/logging.h"

namespace kesl {

using hardware::evse::EVSEErrorE;
using hardware::evse::EVSESocketStateE;
using hardware::evse::EVSEVStrReqE;
using hardware::evse::EVSEWarningE;

namespace {

enum class Layout { V2, V3, V4 };

constexpr uint16_t kReplyV2Id = 0x55DD;
constexpr uint16_t kReplyV3Id = 0x54DC;
constexpr uint16_t kReplyV4Id = 0x53DC;
constexpr uint16_t kConfigReplyId = 0x33BA;
constexpr uint16_t kVendorReplyId = 0x44CC;

// Values of the bits of W1, W2 and E1; 0 for a bit without a value.
constexpr uint32_t kW1[8] = {7, 2, 3, 4, 5, 8, 6, 9};
constexpr uint32_t kW2[8] = {2, 5, 8, 3, 9, 0, 0, 0};
constexpr uint32_t kE1[8] = {6, 7, 8, 9, 2, 3, 4, 5};

template <typename E>
std::vector<E> bitValues(const uint32_t (&table)[8], unsigned char byte) {
    std::vector<E> out;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((byte & (1u << bit)) != 0 && table[bit] != 0) {
            out.push_back(static_cast<E>(table[bit]));
        }
    }
    return out;
}

// Byte 0 empties the list; any other byte raises the flag and refills it.
template <typename E>
void decodeList(zyl::Parameter<std::vector<E>>& list, const uint32_t (&table)[8], unsigned char byte) {
    if (byte == 0) {
        list.set(std::vector<E>());
        return;
    }
    const std::vector<E> values = bitValues<E>(table, byte);
    if (values.empty()) {
        markChanged(list);
    }
    list.set(std::vector<E>());
    list.set(values);
}

bool traceOn() { return logging::enabled(logging::Level::Trace); }

int8_t s8(const std::vector<unsigned char>& r, size_t offset) { return static_cast<int8_t>(r[offset]); }

float tripleU16(const std::vector<unsigned char>& r, size_t offset, size_t i, float unit) {
    return static_cast<float>(pktU16(r, offset + 2 * i)) * unit;
}

std::string hex2(const std::vector<unsigned char>& r, size_t from, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) {
            out += ' ';
        }
        out += fmt::format("{:02X}", r[from + i]);
    }
    return out;
}

std::string headLines(const std::vector<unsigned char>& r) {
    return fmt::format("\t[0]  {} - Packet Id\n\t[2]  {} - Packet length - {}\n\t[4]  {} - EVSE Id - {}\n", hex2(r, 0, 2),
                       hex2(r, 2, 2), pktU16(r, 2), hex2(r, 4, 4), pktU32(r, 4));
}

void dumpControlRequest(const std::vector<unsigned char>& r) {
    if (!traceOn() || r.size() != 16) {
        return;
    }
    LOG_TRACE(
        "Control Packet Request\n{}\t[8]  {:02X} - Charging Authorized - {} ({})\n\t[9]  {:02X} - Allowed Charging "
        "Current - {}\n\t[10] {:02X} - External Relay - {} - ({})\n\t[11] {:02X} - Default Type of Charging - {} - "
        "({}) - Default Max Current - {}\n\t[12] {} - CRC - {}",
        headLines(r), r[8], r[8], chargingAuthorizedToString(r[8]), r[9], r[9], r[10], r[10],
        externalRelayToString(r[10]), r[11], r[11] >> 7, defaultTypeOfChargingToString(r[11] >> 7), r[11] & 0x7F,
        hex2(r, 12, 4), pktU32(r, 12));
}

void dumpConfigRequest(const std::vector<unsigned char>& r) {
    if (!traceOn() || r.size() != 16) {
        return;
    }
    LOG_TRACE(
        "Configuration Packet Request\n{}\t[8]  {:02X} - GRID Type - {} ({}) - Wh measurement - {} - ({})\n\t[9]  "
        "{:02X} - EVSE type - {} - ({})\n\t[12] {} - CRC - {}",
        headLines(r), r[8], r[8] >> 4, gridTypeToString(r[8] >> 4), r[8] & 0x0F, whMeasurementToString(r[8] & 0x0F),
        r[9], r[9] >> 4, evseTypeToString(r[9] >> 4), hex2(r, 12, 4), pktU32(r, 12));
}

void dumpConfigReply(const std::vector<unsigned char>& r) {
    if (!traceOn()) {
        return;
    }
    LOG_TRACE(
        "Configuration Packet Response\n{}\t[8]  {:02X} - GRID confirmation - {}\n\t[9]  {:02X} - Wh measurement "
        "confirmation - {}\n\t[10] {:02X} - EVSE type confirmation - {}\n\t[32] {} - CRC - {}",
        headLines(r), r[8], gridTypeConfirmToString(r[8]), r[9], whMeasurementConfirmToString(r[9]), r[10],
        evseTypeConfirmToString(r[10]), hex2(r, 32, 4), pktU32(r, 32));
}

std::string triple(const std::vector<unsigned char>& r, size_t offset, float unit, const char* suffix) {
    return fmt::format("L1={:.2f}{} L2={:.2f}{} L3={:.2f}{}", tripleU16(r, offset, 0, unit), suffix,
                       tripleU16(r, offset, 1, unit), suffix, tripleU16(r, offset, 2, unit), suffix);
}

std::string pfTriple(const std::vector<unsigned char>& r, size_t offset) {
    return fmt::format("L1={:.2f} L2={:.2f} L3={:.2f}", r[offset] * 0.01f, r[offset + 1] * 0.01f,
                       r[offset + 2] * 0.01f);
}

void dumpReply(const std::vector<unsigned char>& r, Layout layout) {
    std::string text;
    const char* head = layout == Layout::V2   ? "┌─ RESPONSE V2 (0x55DD, 36B) EVSE "
                       : layout == Layout::V3 ? "┌─ RESPONSE V3 (0x54DC, 64B) EVSE "
                                              : "┌─ RESPONSE V4 (0x53DC, 128B) EVSE ";
    text += fmt::format("{}{}\n", head, pktU32(r, 4));
    text += fmt::format("\t[8]  0x{:02X} Vehicle:     {}\n", r[8], stateOfEVToString(r[8]));
    text += fmt::format("\t[9]  0x{:02X} Charging:    {}\n", r[9], stateOfChargingToString(r[9]));
    text += fmt::format("\t[10] 0x{:02X} Warnings:    {}\n", r[10], warningToString(r[10]));
    if (layout != Layout::V4) {
        text += fmt::format("\t[11] 0x{:02X} Errors:      {}\n", r[11], errorToString(r[11]));
        text += fmt::format("\t[12] Voltage: {}\n", triple(r, 12, 0.25f, "V"));
        text += fmt::format("\t[18] Current: {}\n", triple(r, 18, 0.1f, "A"));
        text += fmt::format("\t[24] Session Wh: {}\n\t[28] Total Wh:   {}\n", pktU32(r, 24), pktU32(r, 28));
    } else {
        text += fmt::format("\t[11] 0x{:02X} Warnings2:   {}\n", r[11], warnings2ToString(r[11]));
        text += fmt::format("\t[13] 0x{:02X} Errors1:     {}\n", r[13], errorToString(r[13]));
        text += fmt::format("\t[14] 0x{:02X} Errors2:     {}\n", r[14], errors2ToString(r[14]));
        text += fmt::format("\t[16] Voltage: {} N={:.2f}V\n", triple(r, 16, 0.25f, "V"), pktU16(r, 22) * 0.25f);
        text += fmt::format("\t[24] Current: {}\n", triple(r, 24, 0.1f, "A"));
        text += fmt::format("\t[30] Session: {}Wh (0.1Wh res)\n\t[34] Total:   {}Wh\n", pktU32(r, 30) / 10,
                            pktU32(r, 34));
    }
    if (layout != Layout::V2) {
        const bool v4 = layout == Layout::V4;
        const size_t socket = v4 ? 47 : 32;
        const size_t temp = v4 ? 48 : 33;
        const size_t estop = v4 ? 50 : 35;
        const size_t pp = v4 ? 51 : 36;
        const size_t pf = v4 ? 44 : 37;
        const size_t freq = v4 ? 38 : 40;
        const size_t extI = v4 ? 76 : 51;
        const size_t pwm = v4 ? 93 : 57;
        const size_t cpv = v4 ? 94 : 58;
        text += fmt::format("\t[{}] 0x{:02X} Socket:      {}\n", socket, r[socket], socketStateToString(r[socket]));
        text += fmt::format("\t[{}] 0x{:02X} EVSE Temp:   {} C\n", temp, r[temp], s8(r, temp));
        text += fmt::format("\t[{}] 0x{:02X} Ext Temp:    {} C\n", temp + 1, r[temp + 1], s8(r, temp + 1));
        text += fmt::format("\t[{}] 0x{:02X} E-Stop:      {}\n", estop, r[estop], emergencyStopToString(r[estop]));
        text += fmt::format("\t[{}] 0x{:02X} PP:          {}\n", pp, r[pp], ppResistanceToString(r[pp]));
        if (v4) {
            text += fmt::format("\t[52] 0x{:02X} Adapter:     {}\n", r[52], inputAdapterToString(r[52]));
            text += fmt::format("\t[53] RFID count: {}\n", r[53]);
        }
        text += fmt::format("\t[{}] PF: {}\n", pf, pfTriple(r, pf));
        text += fmt::format("\t[{}] Freq: {}\n", freq, triple(r, freq, 0.1f, "Hz"));
        if (v4) {
            text += fmt::format("\t[70] ExtV: {}\n", triple(r, 70, 0.25f, "V"));
        }
        text += fmt::format("\t[{}] ExtI: {}\n", extI, triple(r, extI, 0.1f, "A"));
        if (v4) {
            text += fmt::format("\t[82] ExtE session: {}Wh total: {}Wh\n", pktU32(r, 82) / 10, pktU32(r, 86));
            text += fmt::format("\t[90] ExtPF: {}\n", pfTriple(r, 90));
        }
        text += fmt::format("\t[{}] 0x{:02X} CP PWM:      {}\n", pwm, r[pwm], cpPwmToString(r[pwm]));
        text += fmt::format("\t[{}] CP: high={:.1f}V low={:.1f}V\n", cpv, s8(r, cpv) * 0.1f, s8(r, cpv + 1) * 0.1f);
    }
    const size_t crc = r.size() - 4;
    text += fmt::format("\t[{}] CRC: 0x{:08X}\n└─", crc, pktU32(r, crc));
    LOG_TRACE("{}", text);
}

}  // namespace

void printControlResponse(const std::vector<unsigned char>& reply, [[maybe_unused]] const zyl::Version& firmware) {
    const size_t size = reply.size();
    if (size <= 2) {
        LOG_ERROR("Invalid response packet size {}", size);
        return;
    }
    Layout layout = Layout::V3;
    if (reply[1] == 0xDD) {
        if (size != 36) {
            LOG_ERROR("Invalid V2 response: {}B (expected 36)", size);
            return;
        }
        layout = Layout::V2;
    } else if (size >= 128 && reply[0] == 0x53 && reply[1] == 0xDC) {
        layout = Layout::V4;
    } else if (size < 64) {
        LOG_ERROR("Unknown response: header=0x{:02X}{:02X} size={}", reply[0], reply[1], size);
        return;
    }
    if (traceOn()) {
        dumpReply(reply, layout);
    }
}

zyl::ErrorE EVSE::EVSEDevice::processMainControlPacketResponse(const std::vector<unsigned char>& r) {
    Layout layout = Layout::V2;
    zyl::ErrorE head = zyl::ErrorE::Ok;
    const bool modern = m_fwVersion >= zyl::Version(5, 0, 0);
    if (!modern) {
        head = checkPacketResponseHead(r, kReplyV2Id, 36, true);
    } else if (r.size() >= 128 && r[0] == 0x53 && r[1] == 0xDC) {
        layout = Layout::V4;
        head = checkPacketResponseHead(r, kReplyV4Id, 128, true);
    } else {
        layout = Layout::V3;
        head = checkPacketResponseHead(r, kReplyV3Id, 64, true);
    }
    if (head != zyl::ErrorE::Ok) {
        return head;
    }

    if (m_protocolLock == 0 && modern) {
        m_protocolLock = layout == Layout::V4 ? 2 : 1;
        LOG_INFO("[EVSE] EVSE {} locked to Didodoza protocol {}", _evseId(), layout == Layout::V4 ? "V4" : "V3");
    }

    const unsigned char vehicle = r[8];
    if (vehicle <= 4) {
        m_status.vehicleState.set(static_cast<uint32_t>(vehicle) + 1);
    } else {
        LOG_WARN("[EVSE] Unknown vehicle state byte: 0x{:02X}", vehicle);
        m_status.vehicleState.set(5u);
    }
    if (vehicle == 0) {
        m_currentAvailable = true;
        m_pauseLatched = false;
    } else if (vehicle == 2) {
        m_pauseLatched = false;
    }

    const unsigned char charging = r[9];
    if (charging <= 2) {
        m_status.chargingState.set(static_cast<uint32_t>(charging) + 1);
    } else {
        LOG_WARN("[EVSE] Unknown charging state byte: 0x{:02X}", charging);
        m_status.chargingState.set(1u);
    }

    decodeList(m_status.warnings, kW1, r[10]);
    decodeList(m_status.errors, kE1, layout == Layout::V4 ? r[13] : r[11]);
    if (layout == Layout::V4) {
        std::vector<EVSEWarningE> extra = bitValues<EVSEWarningE>(kW2, r[11]);
        if (!extra.empty()) {
            std::vector<EVSEWarningE> all = m_status.warnings.value();
            all.insert(all.end(), extra.begin(), extra.end());
            m_status.warnings.set(std::move(all));
        }
    }

    EVSEMeasurement& m = m_measurement;
    const size_t voltageAt = layout == Layout::V4 ? 16 : 12;
    const size_t currentAt = layout == Layout::V4 ? 24 : 18;
    for (size_t i = 0; i < 3; ++i) {
        m.voltage[i] = tripleU16(r, voltageAt, i, 0.25f);
        m.current[i] = tripleU16(r, currentAt, i, 0.1f);
    }
    m.overallEnergy = pktU32(r, layout == Layout::V4 ? 34 : 28);
    if (layout != Layout::V2) {
        const bool v4 = layout == Layout::V4;
        const unsigned char socket = r[v4 ? 47 : 32];
        m_status.socketState.set(socket >= 1 && socket <= 5 ? static_cast<EVSESocketStateE>(socket)
                                                             : EVSESocketStateE::Unknown);
        m.temperature = s8(r, v4 ? 48 : 33);
        m.externalTemperature = s8(r, v4 ? 49 : 34);
        const size_t pf = v4 ? 44 : 37;
        const size_t freq = v4 ? 38 : 40;
        const size_t extI = v4 ? 76 : 51;
        for (size_t i = 0; i < 3; ++i) {
            m.powerFactor[i] = static_cast<float>(r[pf + i]) * 0.01f;
            m.frequency[i] = tripleU16(r, freq, i, 0.1f);
            m.externalCurrent[i] = tripleU16(r, extI, i, 0.1f);
        }
        if (v4) {
            m.sessionEnergy = pktU32(r, 30) / 10;
            for (size_t i = 0; i < 3; ++i) {
                m.externalVoltage[i] = tripleU16(r, 70, i, 0.25f);
            }
        }
    }
    LOG_TRACE("[EVSE] EVSE {} measured voltage: {{ {}x{}x{} }}", _evseId(), m.voltage[0], m.voltage[1], m.voltage[2]);
    LOG_TRACE("[EVSE] EVSE {} measured current: {{ {}x{}x{} }}", _evseId(), m.current[0], m.current[1], m.current[2]);
    if (layout == Layout::V4) {
        LOG_DEBUG("[EVSE {}] V4 packet parsed: vehicle={}, charging={}, V=[{:.1f},{:.1f},{:.1f}], "
                  "I=[{:.1f},{:.1f},{:.1f}], T={}°C",
                  _evseId(), m_status.vehicleState.value(), m_status.chargingState.value(), m.voltage[0],
                  m.voltage[1], m.voltage[2], m.current[0], m.current[1], m.current[2], m.temperature);
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE EVSE::EVSEDevice::updateStatus() {
    const std::vector<unsigned char> request = createMainControlPacket();
    dumpControlRequest(request);
    if (!push(request)) {
        LOG_ERROR("[EVSE] EVSE {} status push failed", _evseId());
        return zyl::ErrorE::BusError;
    }
    std::vector<unsigned char> reply;
    if (!pull(reply)) {
        LOG_ERROR("[EVSE] EVSE {} status pull failed", _evseId());
        return zyl::ErrorE::BusError;
    }
    printControlResponse(reply, m_fwVersion);
    const zyl::ErrorE result = processMainControlPacketResponse(reply);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("[EVSE] EVSE {} status response processing failed: {}", _evseId(), static_cast<int>(result));
    }
    return result;
}

zyl::ErrorE EVSE::EVSEDevice::processConfigurationPacketResponse(const std::vector<unsigned char>& reply) {
    const zyl::ErrorE head = checkPacketResponseHead(reply, kConfigReplyId, 36, true);
    if (head != zyl::ErrorE::Ok) {
        LOG_ERROR("[EVSE] Config packet HEAD check failed: {}", static_cast<int>(head));
    }
    return head;
}

zyl::ErrorE EVSE::EVSEDevice::updateConfig() {
    const std::vector<unsigned char> request = createConfigurationPacket();
    dumpConfigRequest(request);
    if (!push(request)) {
        LOG_ERROR("[EVSE] EVSE {} config push failed", _evseId());
        return zyl::ErrorE::BusError;
    }
    std::vector<unsigned char> reply;
    if (!pull(reply)) {
        LOG_ERROR("[EVSE] EVSE {} config pull failed", _evseId());
        return zyl::ErrorE::BusError;
    }
    if (reply.size() == 36) {
        dumpConfigReply(reply);
    } else {
        LOG_ERROR("Invalid packet length of {} 36 expected!", reply.size());
    }
    const zyl::ErrorE result = processConfigurationPacketResponse(reply);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("[EVSE] EVSE {} config response processing failed: {}", _evseId(), static_cast<int>(result));
    }
    return result;
}

zyl::ErrorE EVSE::EVSEDevice::processVendorStringCommon(const std::vector<unsigned char>& reply) {
    const bool checkId = m_lastVendorRequest != EVSEVStrReqE::AnyDevice;
    const zyl::ErrorE head = checkPacketResponseHead(reply, kVendorReplyId, 36, checkId);
    if (head != zyl::ErrorE::Ok) {
        return head;
    }
    const unsigned char status = reply[8];
    if (status == 1) {
        return zyl::ErrorE::Ok;
    }
    if (status == 0) {
        LOG_WARN("[EVSE] Device rejected command (status=0)");
        return zyl::ErrorE::BusError;
    }
    LOG_WARN("[EVSE] Device returned unexpected status ({})", status);
    return zyl::ErrorE::FormatError;
}

zyl::ErrorE EVSE::EVSEDevice::processVendorStringString(const std::vector<unsigned char>& reply, zyl::String& out) {
    const zyl::ErrorE result = processVendorStringCommon(reply);
    if (result != zyl::ErrorE::Ok) {
        return result;
    }
    out.clear();
    for (size_t i = 9; i <= 31; ++i) {
        if (reply[i] != 0) {
            out += static_cast<char>(reply[i]);
        }
    }
    LOG_TRACE("[EVSE] Vendor string value: {}", out);
    return zyl::ErrorE::Ok;
}

}  // namespace kesl
