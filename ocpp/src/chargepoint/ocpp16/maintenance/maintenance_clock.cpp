#include "chargepoint/ocpp16/maintenance/maintenance_clock.h"

namespace ocpp {
namespace chargepoint {

void StopSignal::raise() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_raised = true;
    }
    m_cv.notify_all();
}

bool StopSignal::raised() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_raised;
}

bool StopSignal::waitFor(std::chrono::milliseconds duration) const {
    // The steady clock counts nanoseconds in 64 bits (292 years): a longer wait (a retrieve
    // date far ahead) is made of day-long ones instead of overflowing into none
    constexpr std::chrono::milliseconds SLICE = std::chrono::hours(24);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (; duration > SLICE; duration -= SLICE) {
        if (m_cv.wait_for(lock, SLICE, [this] { return m_raised; })) {
            return false;
        }
    }
    return !m_cv.wait_for(lock, duration, [this] { return m_raised; });
}

}  // namespace chargepoint
}  // namespace ocpp
