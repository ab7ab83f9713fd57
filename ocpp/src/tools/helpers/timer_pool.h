#ifndef OCPP_HELPERS_TIMERPOOL_H
#define OCPP_HELPERS_TIMERPOOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/helpers/itimer_pool.h"

namespace ocpp {
namespace helpers {

/**
 * @brief Pool of timers served by one thread
 *
 * The thread sleeps until the earliest expiry and runs the due timer's callback without
 * holding the pool mutex, one callback at a time and in expiry order, so a callback may
 * create, start, restart, stop or delete timers, and a slow callback only delays the
 * timers that expire after it.
 */
class TimerPool : public ITimerPool {
public:
    TimerPool();
    virtual ~TimerPool();

    TimerPool(const TimerPool&) = delete;
    TimerPool& operator=(const TimerPool&) = delete;

    Timer* createTimer(const char* name) override;
    Timer* getTimer(const std::string& name) override;
    void registerTimer(Timer* timer) override;
    void lock() override;
    void unlock() override;
    void addTimer(Timer* timer) override;
    void removeTimer(Timer* timer) override;
    void unregisterTimer(Timer* timer) override;
    void waitCallbackEnd(Timer* timer) override;

private:
    void threadLoop();
    void computeNextWakeupTimepoint();

    std::atomic<bool> m_stop;
    std::atomic<bool> m_update_wakeup;
    std::mutex m_mutex;
    std::condition_variable m_wakeup_cond;
    std::condition_variable m_callback_cond;
    std::chrono::time_point<std::chrono::steady_clock> m_next_wakeup;
    std::thread::id m_thread_id;
    Timer* m_running_timer;
    std::vector<Timer*> m_timers;
    std::list<Timer*> m_active_timers;
    std::thread m_thread;
};

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_TIMERPOOL_H
