#include "drivers/board/gpio_backend.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include "log/logging.h"

namespace zyl::driver::board::gpio {

int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

zyl::UniquePtr<Chip> openChip(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        return openGpiodChip(path);
    }
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) {
        LOG_INFO("GPIO chip {} not found, using the simulated GPIO chip", path.native());
    }
    return openSimulatedChip();
}

void Debouncer::configure(GPIOEdgeE edge, uint32_t periodUs, bool level) {
    m_edge = edge;
    m_periodNs = static_cast<int64_t>(periodUs) * 1000;
    m_reported = level;
    m_raw = level;
    m_pending = false;
    m_deadlineNs = 0;
}

void Debouncer::rawChange(bool level, int64_t nowNs, std::deque<EdgeEvent>& out) {
    m_raw = level;
    if (m_periodNs <= 0) {
        if (level != m_reported) {
            report(level, nowNs, out);
        }
        return;
    }
    m_pending = true;
    m_deadlineNs = nowNs + m_periodNs;
}

void Debouncer::poll(int64_t nowNs, std::deque<EdgeEvent>& out) {
    if (!m_pending || nowNs < m_deadlineNs) {
        return;
    }
    m_pending = false;
    if (m_raw != m_reported) {
        report(m_raw, nowNs, out);
    }
}

void Debouncer::report(bool level, int64_t nowNs, std::deque<EdgeEvent>& out) {
    m_reported = level;
    const GPIOEdgeE type = level ? GPIOEdgeE::Rising : GPIOEdgeE::Falling;
    if (m_edge == GPIOEdgeE::Both || m_edge == type) {
        out.push_back(EdgeEvent{type, nowNs});
    }
}

}  // namespace zyl::driver::board::gpio
