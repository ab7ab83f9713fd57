/*
 * Keeps a timer's settings and start state, while the pool it refers to holds the list of running
 * timers and calls the callbacks. The pool's mutex guards the changing fields, because the pool's
 * thread reads and updates them too. Starting fills in the expiry and then hands the timer to the
 * pool.
 */
#include "tools/helpers/timer.h"

#include <stdexcept>

namespace ocpp {
namespace helpers {

namespace {
// Throws before m_name is built, as making a std::string from null is undefined behaviour.
std::string checkedName(const char* name) {
    if (name == nullptr) {
        throw std::logic_error("basic_string: construction from null is not valid");
    }
    return name;
}
}  // namespace

Timer::Timer(ITimerPool& pool, const char* name)
    : m_pool(pool),
      m_name(checkedName(name)),
      m_single_shot(false),
      m_interval(0),
      m_wake_up_time_point(std::chrono::time_point<std::chrono::steady_clock>::min()),
      m_started(false),
      m_callback() {
    m_pool.registerTimer(this);
}

Timer::~Timer() {
    stop();
    m_pool.unregisterTimer(this);
}

bool Timer::start(std::chrono::milliseconds interval, bool single_shot) {
    m_pool.lock();
    bool ret = false;
    if (!m_started) {
        m_single_shot = single_shot;
        m_interval = interval;
        // Set before addTimer(), which compares it with the pool's next wake-up.
        m_wake_up_time_point = std::chrono::steady_clock::now() + interval;
        m_pool.addTimer(this);
        m_started = true;
        ret = true;
    }
    m_pool.unlock();
    return ret;
}

bool Timer::restart(std::chrono::milliseconds interval, bool single_shot) {
    m_pool.lock();
    // One lock covers the stop and the new start; unlike stop(), a running callback is not waited
    // for.
    stopLocked();
    m_single_shot = single_shot;
    m_interval = interval;
    m_wake_up_time_point = std::chrono::steady_clock::now() + interval;
    m_pool.addTimer(this);
    m_started = true;
    m_pool.unlock();
    return true;
}

bool Timer::stop() {
    m_pool.lock();
    // Taken before the wait, which releases the mutex and lets the callback change m_started.
    bool ret = stopLocked();
    m_pool.waitCallbackEnd(this);
    m_pool.unlock();
    return ret;
}

bool Timer::stopLocked() {
    if (!m_started) {
        return false;
    }
    m_pool.removeTimer(this);
    m_started = false;
    return true;
}

void Timer::setCallback(std::function<void()> callback) {
    m_pool.lock();
    m_callback = std::move(callback);
    m_pool.unlock();
}

bool Timer::isSingleShot() const {
    m_pool.lock();
    bool ret = m_single_shot;
    m_pool.unlock();
    return ret;
}

std::chrono::milliseconds Timer::getInterval() const {
    m_pool.lock();
    auto ret = m_interval;
    m_pool.unlock();
    return ret;
}

bool Timer::isStarted() const {
    m_pool.lock();
    bool ret = m_started;
    m_pool.unlock();
    return ret;
}

}  // namespace helpers
}  // namespace ocpp
