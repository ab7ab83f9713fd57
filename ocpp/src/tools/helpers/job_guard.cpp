/*
 * Lets an owner cut off the callbacks it has handed out and wait for those in progress. wrap()
 * ties a job to the current shared State, and runGuarded() checks and counts it there before
 * running it. close() flips the flag and waits on the count, while reopen() installs a fresh
 * State. Thread-local variables tell close() how many of the running jobs are its own callers.
 */
#include "tools/helpers/job_guard.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ocpp {
namespace helpers {

struct JobGuard::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool open = true;
    unsigned int running = 0;
};

namespace {
/** @brief The guard states whose jobs run on this thread, innermost last */
thread_local const void* t_running_state = nullptr;
// Nesting depth of jobs belonging to t_running_state; it means nothing while that pointer is null.
thread_local unsigned int t_running_depth = 0;
}  // namespace

JobGuard::JobGuard() : m_state(std::make_shared<State>()) {}

JobGuard::~JobGuard() { close(); }

std::shared_ptr<JobGuard::State> JobGuard::state() const { return std::atomic_load(&m_state); }

std::function<void()> JobGuard::wrap(std::function<void()> job) const {
    // The State is fixed at wrap time, so a job wrapped while the guard is closed never runs, even
    // after reopen().
    std::shared_ptr<State> current = state();
    return [current, job = std::move(job)]() { runGuarded(current, job); };
}

void JobGuard::close() {
    const std::shared_ptr<State> current = state();
    std::unique_lock<std::mutex> lock(current->mutex);
    current->open = false;
    // A job of this guard running on this thread is not waited for
    const unsigned int own = (t_running_state == current.get()) ? t_running_depth : 0u;
    // A job closing its own guard has running 1 and own 1 and passes at once; with a second job on
    // another thread, running is 2 and it waits for that one.
    current->ended.wait(lock, [&] { return current->running <= own; });
}

void JobGuard::reopen() { std::atomic_store(&m_state, std::make_shared<State>()); }

bool JobGuard::isOpen() const {
    const std::shared_ptr<State> current = state();
    std::lock_guard<std::mutex> lock(current->mutex);
    return current->open;
}

void JobGuard::runGuarded(const std::shared_ptr<State>& state, const std::function<void()>& job) {
    {
        // Check and increment share one lock, so close() either counts this job or keeps it from
        // starting.
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->open) {
            return;
        }
        state->running++;
    }
    const void* outer_state = t_running_state;
    const unsigned int outer_depth = t_running_depth;
    t_running_depth = (outer_state == state.get()) ? outer_depth + 1u : 1u;
    t_running_state = state.get();
    // A destructor does the cleanup so that a job that throws is still uncounted; otherwise
    // close() would wait forever.
    struct Restore {
        const std::shared_ptr<JobGuard::State>& state;
        const void* outer_state;
        unsigned int outer_depth;
        ~Restore() {
            t_running_state = outer_state;
            t_running_depth = outer_depth;
            std::lock_guard<std::mutex> lock(state->mutex);
            state->running--;
            state->ended.notify_all();
        }
    } restore{state, outer_state, outer_depth};
    // Runs without the mutex, which is not recursive, so the job may itself call close() or
    // isOpen().
    job();
}

}  // namespace helpers
}  // namespace ocpp
