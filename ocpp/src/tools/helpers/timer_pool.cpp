/*
 * Runs timers on one thread, which sleeps until m_next_wakeup, takes the front of m_active_timers
 * and calls its callback with the mutex released. Starting or stopping a timer edits that list
 * under the mutex and, when the next expiry may move, sets m_update_wakeup so that the thread
 * sorts again. addTimer(), removeTimer() and waitCallbackEnd() expect the caller to hold the
 * mutex; methods that lock it themselves must not be called then, as std::mutex is not recursive.
 */
#include "tools/helpers/timer_pool.h"

#include <algorithm>

#include "tools/helpers/thread_name.h"
#include "tools/helpers/timer.h"

namespace ocpp {
namespace helpers {

namespace {
/** @brief Sleep used when no timer runs */
constexpr std::chrono::seconds IDLE_WAKEUP_INTERVAL(8640000);  // 100 days
}  // namespace

TimerPool::TimerPool()
    : m_stop(false),
      m_update_wakeup(false),
      m_mutex(),
      m_wakeup_cond(),
      m_callback_cond(),
      m_next_wakeup(std::chrono::steady_clock::now() + IDLE_WAKEUP_INTERVAL),
      m_thread_id(),
      m_running_timer(nullptr),
      m_timers(),
      m_active_timers(),
      m_thread() {
    m_thread = std::thread(&TimerPool::threadLoop, this);
}

TimerPool::~TimerPool() {
    {
        // Held so that the notification cannot fall between the thread's test of m_stop and its
        // sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_wakeup_cond.notify_all();
    }
    m_thread.join();
    // Only forgets the pointers: timers are not deleted here, and must be destroyed before the
    // pool, which their destructor calls.
    m_timers.clear();
    m_active_timers.clear();
}

Timer* TimerPool::createTimer(const char* name) { return new Timer(*this, name); }

Timer* TimerPool::getTimer(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Timer* timer : m_timers) {
        if (timer->m_name == name) {
            return timer;
        }
    }
    return nullptr;
}

void TimerPool::registerTimer(Timer* timer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers.push_back(timer);
}

void TimerPool::unregisterTimer(Timer* timer) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_active_timers.remove(timer);
    // A callback may delete its own timer; waiting for its end on the pool's thread would block
    // forever.
    if (std::this_thread::get_id() != m_thread_id) {
        m_callback_cond.wait(lock, [this, timer] { return m_running_timer != timer; });
    }
    m_timers.erase(std::remove(m_timers.begin(), m_timers.end(), timer), m_timers.end());
}

void TimerPool::lock() { m_mutex.lock(); }

void TimerPool::unlock() { m_mutex.unlock(); }

void TimerPool::addTimer(Timer* timer) {
    if (timer->m_wake_up_time_point < m_next_wakeup) {
        m_update_wakeup = true;
        m_wakeup_cond.notify_one();
    }
    m_active_timers.push_back(timer);
}

void TimerPool::removeTimer(Timer* timer) {
    if (!m_active_timers.empty() && (m_active_timers.front() == timer)) {
        m_update_wakeup = true;
        m_wakeup_cond.notify_one();
    }
    m_active_timers.remove(timer);
}

void TimerPool::waitCallbackEnd(Timer* timer) {
    // The pool thread itself runs the callback: nothing to wait for
    if (std::this_thread::get_id() == m_thread_id) {
        return;
    }
    // Adopts the mutex the caller already holds; the wait releases it meanwhile, so the pool's
    // thread can clear m_running_timer.
    std::unique_lock<std::mutex> lock(m_mutex, std::adopt_lock);
    m_callback_cond.wait(lock, [this, timer] { return m_running_timer != timer; });
    lock.release();  // the caller keeps the mutex
}

void TimerPool::computeNextWakeupTimepoint() {
    if (m_active_timers.empty()) {
        m_next_wakeup = std::chrono::steady_clock::now() + IDLE_WAKEUP_INTERVAL;
    } else {
        // std::list::sort is stable: equal expiries keep their order
        m_active_timers.sort(
            [](const Timer* a, const Timer* b) { return a->m_wake_up_time_point < b->m_wake_up_time_point; });
        m_next_wakeup = m_active_timers.front()->m_wake_up_time_point;
    }
}

void TimerPool::threadLoop() {
    setThreadName("OCPP-Timer");
    std::unique_lock<std::mutex> lock(m_mutex);
    m_thread_id = std::this_thread::get_id();
    while (!m_stop) {
        bool flagged =
            m_wakeup_cond.wait_until(lock, m_next_wakeup, [this] { return m_stop || m_update_wakeup; });
        if (flagged) {
            if (m_update_wakeup) {
                m_update_wakeup = false;
                computeNextWakeupTimepoint();
            }
            continue;
        }

        // The idle deadline has passed; without a new one the loop would spin.
        if (m_active_timers.empty()) {
            computeNextWakeupTimepoint();
            continue;
        }

        Timer* timer = m_active_timers.front();
        // A single-shot timer is marked stopped before its callback, which can thus call start()
        // again. With a 100 ms period, if the run due at 1000 ms ends at 1250 ms, those due at
        // 1100 and 1200 follow at once, and short ones leave 1300 on time.
        if (timer->m_single_shot) {
            m_active_timers.pop_front();
            timer->m_started = false;
        } else {
            // From the previous expiry: late expiries are caught up and the period does not drift
            timer->m_wake_up_time_point += timer->m_interval;
        }
        computeNextWakeupTimepoint();

        // Run the callback outside the mutex; stop() and the destructor of this timer
        // on other threads wait until it has returned
        std::function<void()> callback = timer->m_callback;
        m_running_timer = timer;
        lock.unlock();
        if (callback) {
            try {
                callback();
            } catch (...) {
                // A throwing callback must not end the pool's thread
            }
        }
        // Destroys captured objects while unlocked, since their destructors may use timers, and
        // before waiting threads are released.
        callback = nullptr;
        lock.lock();
        m_running_timer = nullptr;
        m_callback_cond.notify_all();
    }
}

}  // namespace helpers
}  // namespace ocpp
