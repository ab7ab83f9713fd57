#include "kesl/pairing/pair_code_generator.h"

#include <cstring>

#include "log/logging.h"
#include "zyl/assert.h"
#include <openssl/rand.h>

namespace kesl {

PairCodeGenerator::PairCodeGenerator(Clock clock)
    : m_clock(std::move(clock)), m_duration(zyl::time::Millis(WINDOW_MS)) {}

zyl::time::TimeValue PairCodeGenerator::now() const {
    return m_clock ? zyl::time::TimeValue(m_clock()) : zyl::time::TimeValue(zyl::time::getUpTime());
}

bool PairCodeGenerator::updateLocked() const {
    if (m_running && now() - m_start >= m_duration) {
        m_running = false;
    }
    return m_running;
}

void PairCodeGenerator::renewLocked() {
    m_pairCode.clear();
    m_wrongTries = 0;
    // Bytes of 250 and above are drawn again, so that each digit is equally likely.
    while (m_pairCode.length() < 6) {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            LOG_ERROR("[PairCode] Random source failed; no pairing code");
            m_pairCode.clear();
            return;
        }
        for (unsigned char b : bytes) {
            if (b < 250 && m_pairCode.length() < 6) {
                m_pairCode.append(static_cast<char>('0' + b % 10));
            }
        }
    }
    LOG_INFO("[PairCode] New pairing code generated");
}

void PairCodeGenerator::wrongTryLocked() {
    if (++m_wrongTries >= MAX_WRONG_TRIES && m_running) {
        LOG_WARN("[PairCode] Too many wrong pairing codes, window closed");
        m_running = false;
    }
}

bool PairCodeGenerator::reject() {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    if (!updateLocked()) return false;
    wrongTryLocked();
    return m_running;
}

void PairCodeGenerator::activate() {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    renewLocked();
    m_start = now();
    m_running = true;
}

void PairCodeGenerator::deactivate() {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    m_running = false;
}

bool PairCodeGenerator::active() const {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    return updateLocked();
}

void PairCodeGenerator::renewPairCode() {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    renewLocked();
}

bool PairCodeGenerator::check(const char* code) {
    ZYL_ASSERT_MSG(code != nullptr, "pairing code must not be null");
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    LOG_INFO("[PairCode] Comparing submitted pairing code");
    if (!updateLocked()) {
        LOG_INFO("Pairing not active");
        return false;
    }
    // Same length, then every byte compared, so the time taken does not reveal a prefix.
    std::size_t const length = std::strlen(code);
    if (length != m_pairCode.length() || m_pairCode.empty()) {
        wrongTryLocked();
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < length; ++i) {
        difference |= static_cast<unsigned char>(m_pairCode[i] ^ code[i]);
    }
    if (difference != 0) {
        wrongTryLocked();
        return false;
    }
    LOG_INFO("[PairCode] Pairing code matched");
    m_running = false;
    return true;
}

zyl::String PairCodeGenerator::pairCode() const {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    return m_pairCode;
}

zyl::time::TimeValue PairCodeGenerator::remaining() const {
    zyl::LockGuard<zyl::Mutex> lock(m_lock);
    zyl::time::TimeValue const elapsed = now() - m_start;
    if (m_running && elapsed < m_duration) {
        return m_duration - elapsed;
    }
    return zyl::time::TimeValue();
}

}  // namespace kesl
