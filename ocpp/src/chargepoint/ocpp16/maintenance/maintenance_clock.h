#ifndef OCPP_CHARGEPOINT_OCPP16_MAINTENANCECLOCK_H
#define OCPP_CHARGEPOINT_OCPP16_MAINTENANCECLOCK_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "date_time.h"

namespace ocpp {
namespace chargepoint {

/** @brief Ends the waits of the maintenance workers: once raised, every wait returns at once */
class StopSignal {
public:
    void raise();
    bool raised() const;
    /** @brief Waits the duration; false when the signal was raised before it passed */
    bool waitFor(std::chrono::milliseconds duration) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_raised = false;
};

/** @brief Time source of the maintenance workers: the retrieve and install dates and the waits
 *         between attempts */
class IMaintenanceClock {
public:
    virtual ~IMaintenanceClock() = default;
    virtual ocpp::types::DateTime now() = 0;
    /** @brief Waits the duration unless the signal is raised first; false when it was raised */
    virtual bool wait(std::chrono::seconds duration, const StopSignal& stop) = 0;
};

/** @brief The system clock */
class SystemMaintenanceClock : public IMaintenanceClock {
public:
    ocpp::types::DateTime now() override { return ocpp::types::DateTime::now(); }
    bool wait(std::chrono::seconds duration, const StopSignal& stop) override { return stop.waitFor(duration); }
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_MAINTENANCECLOCK_H
