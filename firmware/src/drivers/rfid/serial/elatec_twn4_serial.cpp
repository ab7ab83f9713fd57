#include "drivers/rfid/serial/elatec_twn4_serial.h"

#include <algorithm>
#include <vector>

#include "log/logging.h"
#include "zyl/string_conv.h"

namespace zyl::driver::rfid {

namespace {

bool isHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

ElatecTWN4_Serial::ElatecTWN4_Serial(std::filesystem::path path)
    : ElatecTWN4Base(ManufacturerE::elatec, ModelE::twn4, ConnectionTypeE::serial),
      RFIDSerialBase(std::move(path), zyl::time::Millis(kPeriodMs)),
      m_protocol(port()) {}

ElatecTWN4_Serial::~ElatecTWN4_Serial() {
    // The worker calls update(); it must end before the members go.
    deinitHardwareCustom();
}

void ElatecTWN4_Serial::setVolume(uint32_t volume) {
    const uint32_t level = std::min<uint32_t>(volume, 100);
    m_beeperVolume.store(level);
    if (m_online.load()) {
        m_protocol.setBeeperVolume(static_cast<uint8_t>(level));
    }
}

zyl::ErrorE ElatecTWN4_Serial::configureHardwareCustom() {
    m_online.store(false);
    m_modeKnown.store(false);
    LOG_INFO("ELATEC TWN4: initializing serial reader");
    if (!RFIDSerialBase::start()) {
        LOG_ERROR("ELATEC TWN4: serial worker thread failed to start");
        return zyl::ErrorE::Ok;
    }
    LOG_INFO("ELATEC TWN4: serial worker thread started");
    m_online.store(true);

    zyl::String version;
    if (m_protocol.getVersionString(version)) {
        m_firmwareVersion = version;
        LOG_INFO("ELATEC TWN4 firmware (Simple Protocol): {}", m_firmwareVersion);
        m_protocol.setBeeperVolume(static_cast<uint8_t>(std::min<uint32_t>(m_beeperVolume.load(), 100)));
    } else {
        LOG_WARN("ELATEC TWN4: no Simple Protocol response — using Standard/ASCII mode");
        // The line belongs to the worker once the mode is set.
        m_asciiLine.clear();
        m_asciiLine.reserve(kAsciiReadSize);
        m_asciiMode.store(true);
    }
    m_modeKnown.store(true);
    onStatusChanged(RFIDConnectionStateE::Online);
    return zyl::ErrorE::Ok;
}

void ElatecTWN4_Serial::deinitHardwareCustom() {
    if (running()) {
        RFIDSerialBase::stop();
    }
}

void ElatecTWN4_Serial::onStatusChanged(RFIDConnectionStateE state) {
    setState(state);
    notifyStatus(state);
}

zyl::ErrorE ElatecTWN4_Serial::update() {
    // A search sent before the mode is known would eat the text of a reader in ASCII mode.
    if (!m_modeKnown.load()) {
        return zyl::ErrorE::Ok;
    }
    return m_asciiMode.load() ? updateAscii() : updateSimple();
}

zyl::ErrorE ElatecTWN4_Serial::updateSimple() {
    TWN4TagTypeE type{};
    std::vector<uint8_t> uid;
    if (!m_protocol.searchTag(type, uid) || uid.empty()) {
        return zyl::ErrorE::Ok;
    }
    zyl::String text;
    if (type == TWN4TagTypeE::DESFire) {
        text = "DF:";
    } else if (type == TWN4TagTypeE::ISO15693) {
        text = "V:";
    }
    text += zyl::string::toHex(uid.data(), uid.size(), true);
    if (cardReadCallback != nullptr) {
        LOG_INFO("ELATEC READ CARD UID: {}", text);
        cardReadCallback(text, context);
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE ElatecTWN4_Serial::updateAscii() {
    uint8_t bytes[kAsciiReadSize];
    const size_t got = m_protocol.readAvailable(bytes, sizeof(bytes));
    for (size_t i = 0; i < got; ++i) {
        const uint8_t c = bytes[i];
        if (c == '\r' || c == '\n') {
            if (!m_asciiLine.empty()) {
                emitAsciiLineAsUid(m_asciiLine);
            }
            m_asciiLine.clear();
        } else if (isHexDigit(c)) {
            if (m_asciiLine.length() < kAsciiLineMax) {
                m_asciiLine += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
            }
        } else {
            m_asciiLine.clear();
        }
    }
    return zyl::ErrorE::Ok;
}

void ElatecTWN4_Serial::emitAsciiLineAsUid(const zyl::String& line) {
    const size_t length = line.length();
    if (length < 8 || length > 20 || length % 2 != 0 || cardReadCallback == nullptr) {
        return;
    }
    LOG_INFO("ELATEC READ CARD UID (ASCII): {}", line);
    cardReadCallback(line, context);
}

}  // namespace zyl::driver::rfid
