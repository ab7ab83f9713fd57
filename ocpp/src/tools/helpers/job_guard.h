#ifndef OCPP_HELPERS_JOBGUARD_H
#define OCPP_HELPERS_JOBGUARD_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ocpp {
namespace helpers {

/**
 * @brief Liveness of the jobs and callbacks an object hands to pools that may outlive it
 *
 * The object wraps each job with wrap() (or runs it through a token); close() makes every
 * wrapped job of the current generation do nothing from then on and waits for the ones
 * running. open() starts a new generation: jobs wrapped before a close stay dead.
 * close() must not be called from inside a job of the same guard (it would wait for itself).
 */
class JobGuard {
    struct State {
        std::mutex mutex;
        std::condition_variable cond;
        bool open = true;
        unsigned int running = 0;
    };

public:
    /** @brief Copyable handle of one generation, held by the jobs */
    class Token {
    public:
        Token() = default;

        /** @brief Runs function unless the generation is closed; false when it did not run */
        template <typename Function>
        bool run(Function&& function) const {
            if (!m_state) {
                return false;
            }
            {
                std::lock_guard<std::mutex> lock(m_state->mutex);
                if (!m_state->open) {
                    return false;
                }
                m_state->running++;
            }
            struct Leave {
                State& state;
                ~Leave() {
                    std::lock_guard<std::mutex> lock(state.mutex);
                    state.running--;
                    state.cond.notify_all();
                }
            } leave{*m_state};
            std::forward<Function>(function)();
            return true;
        }

        /** @brief Waits for the delay; false at once when the generation closes (also inside run) */
        bool sleepFor(std::chrono::milliseconds delay) const {
            if (!m_state) {
                return false;
            }
            std::unique_lock<std::mutex> lock(m_state->mutex);
            return !m_state->cond.wait_for(lock, delay, [this] { return !m_state->open; });
        }

        bool isAlive() const {
            if (!m_state) {
                return false;
            }
            std::lock_guard<std::mutex> lock(m_state->mutex);
            return m_state->open;
        }

    private:
        friend class JobGuard;
        explicit Token(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    JobGuard() : m_mutex(), m_state(std::make_shared<State>()) {}
    ~JobGuard() { close(); }

    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;

    Token token() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Token(m_state);
    }

    /** @brief The job bound to the current generation */
    std::function<void()> wrap(std::function<void()> job) const {
        Token guard = token();
        return [guard, job]() { guard.run(job); };
    }

    /** @brief Ends the current generation and waits for its running jobs; safe to call twice */
    void close() {
        std::shared_ptr<State> state;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            state = m_state;
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        state->open = false;
        state->cond.notify_all();
        state->cond.wait(lock, [&state] { return state->running == 0; });
    }

    /** @brief Starts a new generation when the current one is closed */
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::lock_guard<std::mutex> state_lock(m_state->mutex);
        if (!m_state->open) {
            m_state = std::make_shared<State>();
        }
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<State> m_state;
};

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_JOBGUARD_H
