#include "drivers/rfid/serial/twn4_protocol.h"

#include <algorithm>

#include "log/logging.h"
#include "zyl/countdown.h"
#include "zyl/thread.h"

namespace zyl::driver::rfid {

namespace {

constexpr uint8_t kSTX = 0x02;
constexpr uint32_t kBootloaderTimeoutMs = 5000;
constexpr uint32_t kCommandTimeoutMs = 1000;

uint8_t bcc(uint8_t lenHigh, uint8_t lenLow, const uint8_t* data, size_t length) {
    uint8_t value = static_cast<uint8_t>(lenHigh ^ lenLow);
    for (size_t i = 0; i < length; ++i) {
        value ^= data[i];
    }
    return value;
}

}  // namespace

std::vector<uint8_t> TWN4Protocol::frame(const std::vector<uint8_t>& data) {
    const uint8_t high = static_cast<uint8_t>((data.size() >> 8) & 0xFF);
    const uint8_t low = static_cast<uint8_t>(data.size() & 0xFF);
    std::vector<uint8_t> out;
    out.reserve(data.size() + 4);
    out.push_back(kSTX);
    out.push_back(high);
    out.push_back(low);
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(bcc(high, low, data.data(), data.size()));
    return out;
}

bool TWN4Protocol::sendCommand(const std::vector<uint8_t>& data) {
    if (!m_port.isOpen()) {
        LOG_TRACE("TWN4: UART not open");
        return false;
    }
    const std::vector<uint8_t> bytes = frame(data);
    const size_t written = m_port.write(bytes.data(), bytes.size());
    if (written != bytes.size()) {
        LOG_TRACE("TWN4: write failed, sent {}/{}", written, bytes.size());
        return false;
    }
    return true;
}

bool TWN4Protocol::readResponse(std::vector<uint8_t>& data, uint32_t timeout) {
    data.clear();
    zyl::timer::Countdown deadline{zyl::time::Millis(static_cast<long>(timeout))};
    deadline.reset();
    auto passed = [&deadline] {
        deadline.check();
        return !deadline.running();
    };
    // Only bytes already received are read: a read on an empty line would wait for the
    // port's own read timer.
    auto readByte = [this](uint8_t& byte) { return m_port.isOpen() && m_port.available() > 0 && m_port.read(&byte, 1) == 1; };

    uint8_t byte = 0;
    for (;;) {
        if (passed()) {
            LOG_TRACE("TWN4: timeout waiting for STX");
            return false;
        }
        if (!readByte(byte)) {
            zyl::thread::sleepFor(1);
            continue;
        }
        if (byte == kSTX) {
            break;
        }
        LOG_TRACE("TWN4: discarding unexpected byte 0x{:02X} before STX", byte);
    }

    uint8_t len[2] = {};
    for (size_t got = 0; got < 2;) {
        if (passed()) {
            LOG_TRACE("TWN4: timeout reading LEN bytes");
            return false;
        }
        if (!readByte(len[got])) {
            zyl::thread::sleepFor(1);
            continue;
        }
        ++got;
    }
    const size_t length = static_cast<size_t>(len[0]) * 256 + len[1];
    if (length > kMaxDataLength) {
        LOG_WARN("TWN4: response DATA length {} exceeds maximum", length);
        return false;
    }

    std::vector<uint8_t> rest(length + 1);
    size_t got = 0;
    while (got < rest.size()) {
        if (passed()) {
            LOG_TRACE("TWN4: timeout reading DATA+BCC, got {}/{}", got, rest.size());
            return false;
        }
        const size_t ready = m_port.isOpen() ? m_port.available() : 0;
        if (ready == 0) {
            zyl::thread::sleepFor(1);
            continue;
        }
        got += m_port.read(rest.data() + got, std::min(ready, rest.size() - got));
    }

    const uint8_t computed = bcc(len[0], len[1], rest.data(), length);
    if (computed != rest[length]) {
        LOG_WARN("TWN4: BCC mismatch, expected 0x{:02X} got 0x{:02X}", computed, rest[length]);
        return false;
    }
    rest.pop_back();
    data = std::move(rest);
    return true;
}

bool TWN4Protocol::exchange(const std::vector<uint8_t>& request, uint32_t timeout, std::vector<uint8_t>* response) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (!sendCommand(request)) {
        return false;
    }
    if (response == nullptr) {
        return true;
    }
    return readResponse(*response, timeout);
}

bool TWN4Protocol::enterBootloader() {
    std::vector<uint8_t> response;
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (!sendCommand({0x00, 0x01})) {
        LOG_ERROR("TWN4: enterBootloader send failed");
        return false;
    }
    if (!readResponse(response, kBootloaderTimeoutMs)) {
        LOG_ERROR("TWN4: enterBootloader read failed");
        return false;
    }
    LOG_INFO("TWN4: entered bootloader mode");
    return true;
}

bool TWN4Protocol::writeBootloaderBlock(uint32_t address, const uint8_t* data, size_t length) {
    // Sized once: an insert after the list-initialised head made GCC 12 see a copy past its end.
    std::vector<uint8_t> request(6 + length);
    request[0] = 0x00;
    request[1] = 0x03;
    for (size_t i = 0; i < 4; ++i) request[2 + i] = static_cast<uint8_t>((address >> (8 * i)) & 0xFF);
    std::copy(data, data + length, request.begin() + 6);
    std::vector<uint8_t> response;
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (!sendCommand(request)) {
        LOG_ERROR("TWN4: writeBootloaderBlock send failed");
        return false;
    }
    if (!readResponse(response, kBootloaderTimeoutMs)) {
        LOG_ERROR("TWN4: writeBootloaderBlock read failed");
        return false;
    }
    return true;
}

bool TWN4Protocol::getVersionString(zyl::String& version) {
    std::vector<uint8_t> response;
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (!sendCommand({0x00, 0x04})) {
        LOG_ERROR("TWN4: getVersionString send failed");
        return false;
    }
    if (!readResponse(response, kCommandTimeoutMs)) {
        LOG_ERROR("TWN4: getVersionString read failed");
        return false;
    }
    version = zyl::String(reinterpret_cast<const char*>(response.data()), response.size());
    return true;
}

bool TWN4Protocol::systemReset() { return exchange({0x00, 0x00}, 0, nullptr); }

bool TWN4Protocol::searchTag(TWN4TagTypeE& type, std::vector<uint8_t>& uid) {
    uid.clear();
    if (m_exclusive.load() > 0) {
        return false;
    }
    std::vector<uint8_t> response;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        // An exclusive use may have begun while this thread waited for the lock.
        if (m_exclusive.load() > 0) {
            return false;
        }
        if (!sendCommand({0x01, 0x00})) {
            LOG_TRACE("TWN4: searchTag send failed");
            return false;
        }
        if (!readResponse(response, kCommandTimeoutMs) || response.size() < 2) {
            return false;
        }
    }
    type = static_cast<TWN4TagTypeE>(response[0]);
    uid.assign(response.begin() + 1, response.end());
    return true;
}

bool TWN4Protocol::exchangeAPDU(const std::vector<uint8_t>& apdu, std::vector<uint8_t>& response) {
    std::vector<uint8_t> request = {0x01, 0x12};
    request.insert(request.end(), apdu.begin(), apdu.end());
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (!sendCommand(request)) {
        LOG_ERROR("TWN4: exchangeAPDU send failed");
        return false;
    }
    if (!readResponse(response, kCommandTimeoutMs)) {
        LOG_ERROR("TWN4: exchangeAPDU read failed");
        return false;
    }
    return true;
}

bool TWN4Protocol::setBeeperVolume(uint8_t volume) {
    std::vector<uint8_t> response;
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (!sendCommand({0x04, 0x07, std::min<uint8_t>(volume, 100)})) {
        LOG_ERROR("TWN4: setBeeperVolume send failed");
        return false;
    }
    if (!readResponse(response, kCommandTimeoutMs)) {
        LOG_ERROR("TWN4: setBeeperVolume read failed");
        return false;
    }
    return true;
}

size_t TWN4Protocol::readAvailable(uint8_t* buffer, size_t count) {
    if (m_exclusive.load() > 0) {
        return 0;
    }
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (m_exclusive.load() > 0 || !m_port.isOpen()) {
        return 0;
    }
    const size_t ready = std::min(m_port.available(), count);
    return ready == 0 ? 0 : m_port.read(buffer, ready);
}

}  // namespace zyl::driver::rfid
