#ifndef OCPP_HELPERS_TIMER_H
#define OCPP_HELPERS_TIMER_H

#include <chrono>
#include <functional>
#include <string>

#include "tools/helpers/itimer_pool.h"

namespace ocpp {
namespace helpers {

class TimerPool;

/** @brief Single-shot or periodic timer whose callback runs on its pool's thread */
class Timer {
    friend class TimerPool;

public:
    /** @brief Registers the timer with the pool; a null name raises std::logic_error */
    Timer(ITimerPool& pool, const char* name);
    virtual ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /** @brief Starts a stopped timer; false (and no change) when already started */
    bool start(std::chrono::milliseconds interval, bool single_shot = false);
    /** @brief Stops the timer if needed, then starts it; always true */
    bool restart(std::chrono::milliseconds interval, bool single_shot = false);
    /**
     * @brief Stops the timer; returns whether it was started
     *
     * Called from another thread while the timer's callback runs, it returns once that
     * callback has ended.
     */
    bool stop();
    /** @brief Replaces the callback */
    void setCallback(std::function<void()> callback);

    const std::string& getName() const { return m_name; }
    bool isSingleShot() const;
    std::chrono::milliseconds getInterval() const;
    bool isStarted() const;

private:
    bool stopLocked();

    ITimerPool& m_pool;
    std::string m_name;
    bool m_single_shot;
    std::chrono::milliseconds m_interval;
    std::chrono::time_point<std::chrono::steady_clock> m_wake_up_time_point;
    bool m_started;
    std::function<void()> m_callback;
};

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_TIMER_H
