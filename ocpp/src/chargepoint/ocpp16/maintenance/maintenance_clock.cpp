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
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_cv.wait_for(lock, duration, [this] { return m_raised; });
}

}  // namespace chargepoint
}  // namespace ocpp
