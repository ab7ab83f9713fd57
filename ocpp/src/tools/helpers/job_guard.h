#ifndef OCPP_HELPERS_JOBGUARD_H
#define OCPP_HELPERS_JOBGUARD_H

#include <functional>
#include <memory>

namespace ocpp {
namespace helpers {

/**
 * @brief Liveness of an object for the jobs and timer callbacks it hands to pools that may outlive it
 *
 * A wrapped job runs only while the guard is open; close() shuts the guard and waits for the
 * wrapped jobs that are running (except one running on the calling thread, so a job may close
 * its own guard). The wrapped functions keep the guard's state alive, not its owner.
 */
class JobGuard {
public:
    JobGuard();
    /** @brief Closes the guard */
    ~JobGuard();

    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;

    /** @brief The job, to run only while the guard is open */
    std::function<void()> wrap(std::function<void()> job) const;
    /** @brief No wrapped job starts after this; waits for the running ones. Safe to call twice. */
    void close();
    /** @brief Opens a closed guard again (a restart); jobs wrapped before the close stay dead.
     *         May run while other threads wrap or ask. */
    void reopen();
    bool isOpen() const;

private:
    struct State;
    static void runGuarded(const std::shared_ptr<State>& state, const std::function<void()>& job);
    std::shared_ptr<State> state() const;
    // Replaced by reopen(): read and written atomically
    std::shared_ptr<State> m_state;
};

}  // namespace helpers
}  // namespace ocpp

#endif  // OCPP_HELPERS_JOBGUARD_H
