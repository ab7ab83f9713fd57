#include "kesl/pairing/pair_code_generator.h"

#include <cstring>

#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/random.h"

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
    for (int i = 0; i < 6; ++i) {
        m_pairCode.append(static_cast<char>('0' + zyl::random::random<int>(0, 9)));
    }
    LOG_INFO("[PairCode] New pairing code generated");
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
    if (length != m_pairCode.length()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < length; ++i) {
        difference |= static_cast<unsigned char>(m_pairCode[i] ^ code[i]);
    }
    if (difference != 0) {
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
