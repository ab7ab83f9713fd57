#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "zyl/string.h"
#include "zyl/thread.h"

namespace zyl {

// Named worker thread with a bounded start handshake and a bounded, cooperative stop.
// Each run has its own state block (stop request, flags, name) shared with its thread, so a
// worker detached by a timed-out stop never touches a later run or a destroyed owner.
class RunnableBase {
public:
    struct Params {
        std::atomic<bool> stopRequested{false};
    };

    explicit RunnableBase(zyl::String name);
    virtual ~RunnableBase();
    RunnableBase(const RunnableBase&) = delete;
    RunnableBase& operator=(const RunnableBase&) = delete;

    // True while the worker function of the current run executes.
    bool running() const;
    // Waits up to `timeoutMs` for the worker to end; true when it is not running afterwards.
    bool waitForStop(long timeoutMs);
    // Raises the stop request, waits up to `timeoutMs`, then joins or detaches the thread.
    void stopWithTimeout(long timeoutMs);
    void stop() { stopWithTimeout(5000); }
    // Collects a worker that has ended by itself so that the object can be started again.
    void tryJoin();

protected:
    struct RunState {
        explicit RunState(const zyl::String& threadName) : name(threadName) {}
        Params params;
        std::atomic<bool> started{false};
        std::atomic<bool> running{false};
        std::atomic<bool> reported{false};
        const zyl::String name;
    };

    // Checks the start preconditions and installs a fresh run state.
    std::shared_ptr<RunState> beginStart(bool haveFunction);
    void adoptThread(std::thread&& thread);
    // Waits for the run's start report; ends the process when it does not come in time.
    void awaitReport(const RunState& run);
    [[noreturn]] void startFailed();

    // Called on the worker thread around the worker function; they touch only the run state.
    static void workerBegin(const void* self, RunState& run, bool haveFunction);
    static void workerThrew(const RunState& run, const char* what);
    static void workerEnd(RunState& run);

private:
    bool started() const;
    void clearRun();
    const char* displayName() const;

    zyl::Thread m_thread;
    std::shared_ptr<RunState> m_run;  // read with atomic_load: running() may come from any thread
    zyl::String m_name;
};

// Worker thread whose function receives the run's Params and `args`.
template <typename F, typename... Args>
class Runnable : public RunnableBase {
public:
    using RunnableBase::RunnableBase;

    // Creates the thread and returns once it runs. A second start while started or running,
    // a null function or a missing start report within 10000 ms ends the process.
    void start(F fn, Args... args) {
        std::shared_ptr<RunState> run = beginStart(fn != nullptr);
        try {
            adoptThread(std::thread(&Runnable::privateWorker, this, run, fn, args...));
        } catch (...) {
            startFailed();
        }
        awaitReport(*run);
    }

private:
    static void privateWorker(Runnable* self, std::shared_ptr<RunState> run, F fn, Args... args) {
        workerBegin(self, *run, fn != nullptr);
        try {
            fn(&run->params, args...);
        } catch (const std::exception& e) {
            workerThrew(*run, e.what());
        } catch (...) {
            workerThrew(*run, nullptr);
        }
        workerEnd(*run);
    }
};

}  // namespace zyl
