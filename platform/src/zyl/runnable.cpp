/*
 * Manages the life of a worker thread from the start handshake to the stop request and the final
 * join or detach. Each run has its own RunState, published by beginStart(), filled in by
 * workerBegin() and closed by workerEnd(), while awaitReport() holds the starter until the worker
 * has reported. Stop requests and run ends are changed under one mutex and signalled on one
 * condition variable, where both stopping callers and pausing workers sleep.
 */
#include "zyl/runnable.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/countdown.h"
#include "zyl/runnable_wait.h"

namespace zyl {

namespace {

constexpr long kStartTimeoutMs = 10000;
constexpr long kStartPollMs = 10;
constexpr long kDestructorStopMs = 5000;

// One wake-up for every run's stop request and end: stops and ends are rare, so the waiters of
// all runs share it and each checks its own condition. Never destroyed: a worker detached by a
// timed-out stop may end after the exit began.
std::mutex& wakeMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

std::condition_variable& wake() {
    static std::condition_variable* const condition = new std::condition_variable();
    return *condition;
}

// Changes a flag under the wake-up's mutex and wakes every waiter.
void setAndWake(std::atomic<bool>& flag, bool value) {
    {
        // Without the lock, a waiter could read the old value, miss the notification that follows
        // and then sleep until its timeout.
        std::lock_guard<std::mutex> lock(wakeMutex());
        flag = value;
    }
    wake().notify_all();
}

const char* printable(const zyl::String& name) {
    return name.empty() ? "<unnamed>" : name.c_str();
}

}  // namespace

RunnableBase::RunnableBase(zyl::String name) : m_name(std::move(name)) {}

RunnableBase::~RunnableBase() {
    // Nothing to do for an object that was never started or whose thread has already been joined
    // or detached.
    if (!started() || !m_thread.joinable()) {
        return;
    }
    try {
        setAndWake(m_run->params.stopRequested, true);
        if (waitForStop(kDestructorStopMs)) {
            // The worker has already marked its end, so the join only waits for the last steps of
            // the thread.
            m_thread.join();
        } else {
            LOG_WARN("RunnableBase destructor: thread {} did not stop in time, detaching", displayName());
            m_thread.detach();
        }
    } catch (...) {
        m_thread.detach();
    }
    clearRun();
}

bool RunnableBase::running() const {
    // Another thread may clear or replace the state meanwhile. The atomic load and the local
    // shared pointer keep this one alive while its flag is read.
    const std::shared_ptr<RunState> run = std::atomic_load(&m_run);
    return run && run->running;
}

// Reads m_run without the atomic load used in running(), so it relies on being called by the
// thread that starts and stops this object.
bool RunnableBase::started() const {
    return m_run && m_run->started;
}

void RunnableBase::clearRun() {
    std::atomic_store(&m_run, std::shared_ptr<RunState>());
}

const char* RunnableBase::displayName() const {
    return printable(m_name);
}

// Returns true once no run is active, which includes the case of no run state at all. A timeout of
// zero or less just tests the current state.
bool RunnableBase::waitForStop(long timeoutMs) {
    std::unique_lock<std::mutex> lock(wakeMutex());
    return wake().wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                           [this] { return !running(); });
}

// Lets a worker pause without delaying a stop: true means that the whole time has passed, false
// that a stop was requested, before the call or during it.
bool waitUnlessStopped(const RunnableBase::Params* params, long ms) {
    std::unique_lock<std::mutex> lock(wakeMutex());
    return !wake().wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0),
                            [params] { return params->stopRequested.load(); });
}

void RunnableBase::stopWithTimeout(long timeoutMs) {
    LOG_INFO("Stopping thread {}...", displayName());
    if (!started()) {
        LOG_DEBUG("Thread {} is not joinable", displayName());
        return;
    }
    setAndWake(m_run->params.stopRequested, true);
    if (waitForStop(timeoutMs)) {
        m_thread.join();
        clearRun();
        LOG_INFO("Thread {} stopped successfully", displayName());
        return;
    }
    LOG_WARN("Thread {} did not stop within {}ms", displayName(), timeoutMs);
    if (m_thread.joinable()) {
        LOG_WARN("Detaching thread {} to avoid deadlock", displayName());
        m_thread.detach();
    }
    // The detached worker keeps its own run state with the stop request raised.
    clearRun();
}

// Never waits for a worker that is still running; it only collects one that has ended, so it can
// be called repeatedly.
void RunnableBase::tryJoin() {
    if (!started()) {
        LOG_DEBUG("Thread {} is not joinable", displayName());
        return;
    }
    if (m_run->running) {
        return;
    }
    m_thread.join();
    clearRun();
}

std::shared_ptr<RunnableBase::RunState> RunnableBase::beginStart(bool haveFunction) {
    ZYL_ASSERT(haveFunction);
    ZYL_ASSERT(!started());
    ZYL_ASSERT(!running());
    // A new state for each run keeps the flags of an earlier, detached worker apart from those of
    // the next one.
    auto run = std::make_shared<RunState>(m_name);
    std::atomic_store(&m_run, run);
    return run;
}

void RunnableBase::adoptThread(std::thread&& thread) {
    m_thread = zyl::Thread(std::move(thread));
}

// Checks every 10 ms, for up to 10 seconds, whether the worker has reported. A timeout or an
// exception here ends the process.
void RunnableBase::awaitReport(const RunState& run) {
    try {
        LOG_INFO("Thread {} created!", displayName());
        zyl::timer::Countdown countdown{zyl::time::Millis(kStartTimeoutMs)};
        countdown.reset();
        while (!run.reported) {
            countdown.check();
            if (countdown.expired()) {
                LOG_ERROR("Thread {} cannot be started (timeout)!", displayName());
                ZYL_ASSERT(false);
                zyl::proces::terminate(-1);
            }
            zyl::thread::sleepFor(kStartPollMs);
        }
    } catch (...) {
        startFailed();
    }
}

void RunnableBase::startFailed() {
    LOG_CRITICAL("Thread {} cannot be started!", displayName());
    ZYL_ASSERT(false);
    zyl::proces::terminate(-1);
}

void RunnableBase::workerBegin(const void* self, RunState& run, bool haveFunction) {
    zyl::thread::setName(run.name.c_str());
    LOG_INFO("Thread {} started!", printable(run.name));
    ZYL_ASSERT(self != nullptr);
    ZYL_ASSERT(haveFunction);
    // The order matters: awaitReport() returns as soon as reported is set, and the starter must
    // then find started and running in place.
    run.started = true;
    run.running = true;
    run.reported = true;
}

void RunnableBase::workerThrew(const RunState& run, const char* what) {
    if (what != nullptr) {
        LOG_CRITICAL("Thread {} std exception occured: {}", printable(run.name), what);
    } else {
        LOG_CRITICAL("Thread {} exception occured!", printable(run.name));
    }
}

// The name comes from the run state and not from the object, which may be gone by now if the
// worker was detached. Clearing running is the last step, because it lets a stopping thread go on
// to join.
void RunnableBase::workerEnd(RunState& run) {
    LOG_INFO("Thread \"{}\" stopped.", printable(run.name));
    setAndWake(run.running, false);
}

}  // namespace zyl
