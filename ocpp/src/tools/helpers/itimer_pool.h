#ifndef OCPP_HELPERS_ITIMERPOOL_H
#define OCPP_HELPERS_ITIMERPOOL_H

#include <string>

namespace ocpp {
namespace helpers {

class Timer;

/** @brief Interface of a pool of timers sharing one thread */
class ITimerPool {
public:
    virtual ~ITimerPool() {}

    /** @brief A new timer on this pool, owned by the caller */
    virtual Timer* createTimer(const char* name) = 0;
    /** @brief The first registered timer of that name, or null */
    virtual Timer* getTimer(const std::string& name) = 0;
    /** @brief Adds a timer to the registry */
    virtual void registerTimer(Timer* timer) = 0;
    /** @brief Takes the pool lock */
    virtual void lock() = 0;
    /** @brief Releases the pool lock */
    virtual void unlock() = 0;
    /** @brief Adds a timer to the schedule (caller holds the lock) */
    virtual void addTimer(Timer* timer) = 0;
    /** @brief Removes a timer from the schedule (caller holds the lock) */
    virtual void removeTimer(Timer* timer) = 0;
    /** @brief Removes a destroyed timer from the registry, waiting for its callback to end */
    virtual void unregisterTimer(Timer* timer) = 0;
    /** @brief Waits until the callback of a timer is not running (caller holds the lock) */
    virtual void waitCallbackEnd(Timer* timer) = 0;
};

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_ITIMERPOOL_H
