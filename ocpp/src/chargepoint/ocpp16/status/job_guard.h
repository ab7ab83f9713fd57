#ifndef OCPP_CHARGEPOINT_OCPP16_JOBGUARD_H
#define OCPP_CHARGEPOINT_OCPP16_JOBGUARD_H

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ocpp {
namespace chargepoint {

/**
 * @brief Liveness token of a manager's jobs and timer callbacks: a wrapped function runs only
 *        while the guard is alive; stop() makes later runs do nothing and waits for running ones
 *
 * The wrapped functions share the state, so a job may outlive the guard and its owner.
 * stop() must not be called from a wrapped function.
 */
class JobGuard {
public:
    JobGuard() : m_state(std::make_shared<State>()) {}
    ~JobGuard() { stop(); }

    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;

    std::function<void()> wrap(std::function<void()> function) const {
        std::shared_ptr<State> state = m_state;
        return [state, function]() {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (!state->alive) {
                    return;
                }
                state->running++;
            }
            try {
                function();
            } catch (...) {
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            state->running--;
            state->cond.notify_all();
        };
    }

    bool alive() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->alive;
    }

    /** @brief Safe to call twice */
    void stop() {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->alive = false;
        m_state->cond.wait(lock, [this] { return m_state->running == 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cond;
        bool alive = true;
        int running = 0;
    };
    std::shared_ptr<State> m_state;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_JOBGUARD_H
