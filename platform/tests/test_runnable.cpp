/*
 * Runs zyl::Runnable through a small Worker whose behaviour is picked by a Mode, and checks start,
 * stop, restart, exceptions, detaching and destruction. Each begin creates a fresh Probe shared by
 * the test and the worker thread; the thread reports into it, and the test can still read it when
 * the owner is gone. The other source of evidence is the captured standard output, where the order
 * and number of log lines are checked. Tests that stop or destroy a live worker first wait for its
 * entered flag, since by then the thread has copied what it needs from the owner.
 */
#include "zyl/runnable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "stdout_capture.h"
#include "zyl/optional.h"
#include "zyl/runnable_wait.h"
#include "zyl/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds: 4999.9 ms reads as 4999. The steady clock keeps the result free
// of changes to the system time.
long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Polls every millisecond and gives up after 30 seconds, so a lost signal fails the test instead
// of hanging it. A flag that is already set returns true without sleeping.
bool waitUntil(const std::atomic<bool>& flag) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!flag) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Selects how a run ends: on the stop request, by itself, on the probe's release flag despite a
// stop, by one of three exceptions, or out of a long wait.
enum class Mode { Cooperative, ReturnAtOnce, IgnoreStop, ThrowStd, ThrowInt, ThrowBadOptional, LongWait };

// What one run observed. Shared with the run's worker so that it outlives the owner.
struct Probe {
    std::atomic<bool> entered{false};
    // Starts as true, the opposite of what the tests expect, so that a run that never wrote it
    // cannot pass. longWait and shortWait follow the same idea.
    std::atomic<bool> sawStopAtEntry{true};
    std::atomic<int> iterations{0};
    // The one field the test writes and the worker reads; it lets an IgnoreStop run end.
    std::atomic<bool> release{false};
    std::atomic<bool> sawStopAtRelease{false};
    // Set just before the worker function returns or throws, so the wrapper around it may still be
    // running and printing when this reads true.
    std::atomic<bool> exited{false};
    // LongWait: results of a short wait without a stop and of a long one ended by the stop
    std::atomic<bool> shortWait{false};
    std::atomic<bool> shortWaitDone{false};
    std::atomic<bool> longWait{true};
    // Not atomic: the later store to entered publishes it, so read it only after entered was seen
    // as true.
    std::string osName;  // written before `entered`
};

// Declares no destructor, so a running thread is stopped by the base class destructor, when m_mode
// and m_probe are already destroyed. That is why the thread function works on its own copies.
class Worker : public zyl::Runnable<void (*)(const zyl::RunnableBase::Params*, Worker*), Worker*> {
public:
    explicit Worker(const char* name) : Runnable(zyl::String(name)) {}

    std::shared_ptr<Probe> begin(Mode mode) {
        // Both members must be set before start, because the new thread reads them at once. A new
        // probe per run keeps an earlier, detached run from writing into the results of the next
        // one.
        m_mode = mode;
        m_probe = std::make_shared<Probe>();
        start(&Worker::worker, this);
        return m_probe;
    }

private:
    static void worker(const Params* params, Worker* self) {
        // Everything is taken from the owner at entry; a detached run must not touch it later.
        const Mode mode = self->m_mode;
        const std::shared_ptr<Probe> probe = self->m_probe;
        // Recorded before anything else happens, to show that a restart does not inherit the stop
        // request of the previous run.
        probe->sawStopAtEntry = params->stopRequested.load();
        probe->osName = zyl::thread::name();
        probe->entered = true;
        switch (mode) {
            case Mode::Cooperative:
                // Checks the request about every 5 ms, so a stop is noticed long before its
                // timeout.
                while (!params->stopRequested) {
                    ++probe->iterations;
                    zyl::thread::sleepFor(5);
                }
                break;
            case Mode::ReturnAtOnce:
                break;
            case Mode::LongWait:
                // Returns true when the time passed without a stop and false when a stop ended the
                // wait.
                probe->shortWait = zyl::waitUnlessStopped(params, 1);
                // Tells the test that the short wait is over; a stop requested earlier could have
                // cut it short and changed its result.
                probe->shortWaitDone = true;
                // 3600 * 1000 ms is one hour, so the test can finish in time only if the stop ends
                // this wait.
                probe->longWait = zyl::waitUnlessStopped(params, 3600 * 1000);
                break;
            case Mode::IgnoreStop:
                // Does not look at the stop request while waiting. The 30 second limit of
                // waitUntil still ends the run if the test never releases it.
                waitUntil(probe->release);
                probe->sawStopAtRelease = params->stopRequested.load();
                break;
            case Mode::ThrowStd:
                probe->exited = true;
                throw std::runtime_error("boom");
            case Mode::ThrowInt:
                probe->exited = true;
                throw 42;
            case Mode::ThrowBadOptional:
                probe->exited = true;
                (void)zyl::Optional<int>().value();
                break;
        }
        probe->exited = true;
    }

    Mode m_mode = Mode::Cooperative;
    std::shared_ptr<Probe> m_probe;
};

// Returns silently when the 30 seconds run out, so a caller that depends on the result checks
// running() itself. It requests no stop and joins nothing: the flag has to fall because the worker
// ended.
void waitNotRunning(const Worker& w) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (w.running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

TEST(RunnableTest, StartsAndStopsCooperativeWorker) {
    // Declared before the worker and therefore destroyed after it, so output printed during the
    // worker's destruction is still captured.
    StdoutCapture log;
    Worker w("Test-Worker");
    EXPECT_FALSE(w.running());

    const auto probe = w.begin(Mode::Cooperative);
    // The report precedes the call: running() already reads true when start returns.
    EXPECT_TRUE(w.running());
    ASSERT_TRUE(waitUntil(probe->entered));
    EXPECT_FALSE(probe->sawStopAtEntry);

    const auto start = Clock::now();
    w.stop();
    // stop gives up after 5000 ms, so staying below 4000 shows that the worker was joined and not
    // detached.
    EXPECT_LT(elapsedMs(start), 4000);
    EXPECT_FALSE(w.running());
    EXPECT_TRUE(probe->exited);

    const std::string text = log.text();
    EXPECT_NE(text.find("Thread Test-Worker created!"), std::string::npos) << text;
    EXPECT_NE(text.find("Thread Test-Worker started!"), std::string::npos) << text;
    const size_t stopping = text.find("Stopping thread Test-Worker...");
    const size_t stopped = text.find("Thread \"Test-Worker\" stopped.");
    const size_t success = text.find("Thread Test-Worker stopped successfully");
    ASSERT_NE(stopping, std::string::npos) << text;
    ASSERT_NE(stopped, std::string::npos) << text;
    ASSERT_NE(success, std::string::npos) << text;
    // The worker's own line must fall between the two lines of stop: success may be reported only
    // after the thread has finished.
    EXPECT_LT(stopping, stopped);
    EXPECT_LT(stopped, success);
    EXPECT_EQ(text.find("did not stop"), std::string::npos) << text;
}

// A worker waiting for an hour ends as soon as its stop is requested
TEST(RunnableTest, StopEndsAWaitOfTheWorker) {
    StdoutCapture log;
    Worker w("Test-Waiter");
    const auto probe = w.begin(Mode::LongWait);
    ASSERT_TRUE(waitUntil(probe->shortWaitDone));
    // A minute is far more than the worker needs and far less than its hour of waiting.
    w.stopWithTimeout(60 * 1000);
    EXPECT_FALSE(w.running());
    // Fatal, because longWait starts as true and says nothing until the run has finished.
    ASSERT_TRUE(probe->exited);
    EXPECT_TRUE(probe->shortWait) << "no stop was requested then";
    EXPECT_FALSE(probe->longWait);
    EXPECT_EQ(log.text().find("did not stop"), std::string::npos) << log.text();
}

TEST(RunnableTest, WorkerCarriesItsNameAsOsThreadName) {
    struct Case {
        const char* name;
        std::string osName;
    };
    // Linux limits a thread name to 15 characters plus the terminating zero, so the 22 characters
    // of the second name are cut to "EnergymeterNetw".
    const Case cases[] = {{"RS485", "RS485"}, {"EnergymeterNetworkBase", "EnergymeterNetw"}};
    for (const Case& c : cases) {
        Worker w(c.name);
        const auto probe = w.begin(Mode::Cooperative);
        ASSERT_TRUE(waitUntil(probe->entered));
        EXPECT_EQ(probe->osName, c.osName) << c.name;
        w.stop();
    }
}

TEST(RunnableTest, RestartsAfterStopWithTheStopRequestLowered) {
    StdoutCapture log;
    Worker w("Restart");
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const auto probe = w.begin(Mode::Cooperative);
        ASSERT_TRUE(waitUntil(probe->entered));
        EXPECT_FALSE(probe->sawStopAtEntry);
        EXPECT_TRUE(w.running());
        w.stop();
        EXPECT_FALSE(w.running());
        EXPECT_TRUE(probe->exited);
    }
    // One success line per round of the loop.
    EXPECT_EQ(log.count("Thread Restart stopped successfully"), 3u);

    // A second stop finds nothing to stop.
    w.stop();
    // Three stops from the loop plus this one make four. The last one announces itself but then
    // reports "not joinable" and no success, so the success count stays at 3.
    EXPECT_EQ(log.count("Stopping thread Restart..."), 4u);
    EXPECT_EQ(log.count("Thread Restart is not joinable"), 1u);
    EXPECT_EQ(log.count("Thread Restart stopped successfully"), 3u);
}

TEST(RunnableTest, WorkerThatReturnsByItself) {
    StdoutCapture log;
    Worker w("Short");
    w.begin(Mode::ReturnAtOnce);
    waitNotRunning(w);
    EXPECT_FALSE(w.running());

    // tryJoin collects the ended worker so that start is allowed again.
    w.tryJoin();
    auto probe = w.begin(Mode::Cooperative);
    ASSERT_TRUE(waitUntil(probe->entered));
    // tryJoin leaves a worker that still runs alone.
    w.tryJoin();
    EXPECT_TRUE(w.running());
    w.stop();
    EXPECT_FALSE(w.running());

    // stop also collects an ended worker at once.
    w.begin(Mode::ReturnAtOnce);
    waitNotRunning(w);
    const auto start = Clock::now();
    w.stop();
    // An ended worker has to be collected without waiting for the timeout.
    EXPECT_LT(elapsedMs(start), 4000);
    // Two of the three runs were ended by stop; the first was collected by tryJoin, which does not
    // print this line.
    EXPECT_EQ(log.count("Thread Short stopped successfully"), 2u);

    w.tryJoin();
    // The count of 1 belongs to the call just above and also shows that the two earlier tryJoin
    // calls did not print this line.
    EXPECT_EQ(log.count("Thread Short is not joinable"), 1u);
}

// An exception must not leave the thread function, as that would terminate the process. The
// wrapper logs it, still prints its closing line, and leaves a thread that stop can join.
TEST(RunnableTest, ExceptionsFromTheWorkerAreCaughtAndLogged) {
    struct Case {
        Mode mode;
        const char* message;
    };
    const Case cases[] = {
        {Mode::ThrowStd, "Thread Thrower std exception occured: boom"},
        {Mode::ThrowInt, "Thread Thrower exception occured!"},
        // Has no standard base class, so it reaches the catch-all branch.
        {Mode::ThrowBadOptional, "Thread Thrower exception occured!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        StdoutCapture log;
        Worker w("Thrower");
        const auto probe = w.begin(c.mode);
        // Waits for the line and then for the flag, so the checks below do not depend on which of
        // the two comes first.
        ASSERT_TRUE(log.waitFor("Thread \"Thrower\" stopped."));
        waitNotRunning(w);
        EXPECT_FALSE(w.running());
        EXPECT_TRUE(probe->exited);

        const std::string text = log.text();
        const size_t reported = text.find(c.message);
        ASSERT_NE(reported, std::string::npos) << text;
        EXPECT_LT(reported, text.find("Thread \"Thrower\" stopped.")) << text;
        // Both messages contain this text, so a count of 1 means that exactly one catch branch
        // ran.
        EXPECT_EQ(log.count("exception occured"), 1u) << text;

        w.stop();
        EXPECT_EQ(log.count("Thread Thrower stopped successfully"), 1u);
    }
}

TEST(RunnableTest, EmptyNameIsPrintedAsUnnamed) {
    StdoutCapture log;
    Worker w("");
    const auto probe = w.begin(Mode::Cooperative);
    ASSERT_TRUE(waitUntil(probe->entered));
    w.stop();
    // The quoted line comes from the worker's wrapper, the unquoted ones from start and stop; the
    // placeholder has to appear in both forms.
    for (const char* line : {"Thread <unnamed> created!", "Thread <unnamed> started!", "Stopping thread <unnamed>...",
                             "Thread \"<unnamed>\" stopped.", "Thread <unnamed> stopped successfully"}) {
        EXPECT_EQ(log.count(line), 1u) << line << "\n" << log.text();
    }
}

TEST(RunnableTest, DestructorStopsARunningWorkerQuietly) {
    StdoutCapture log;
    auto w = std::make_unique<Worker>("Owned");
    const auto probe = w->begin(Mode::Cooperative);
    ASSERT_TRUE(waitUntil(probe->entered));
    const auto start = Clock::now();
    // Destruction has to stop and join the thread: the probe then reads exited at once, without a
    // wait. The worker's closing line is printed, the messages of stop are not.
    w.reset();
    EXPECT_LT(elapsedMs(start), 4000);
    EXPECT_TRUE(probe->exited);
    EXPECT_EQ(log.count("Thread \"Owned\" stopped."), 1u);
    EXPECT_EQ(log.count("Stopping thread Owned"), 0u);
    EXPECT_EQ(log.count("stopped successfully"), 0u);
    EXPECT_EQ(log.count("did not stop in time"), 0u);
}

TEST(RunnableTest, StopDetachesAWorkerThatIgnoresItAndARestartIsIndependent) {
    StdoutCapture log;
    Worker w("Stubborn");
    const auto first = w.begin(Mode::IgnoreStop);
    ASSERT_TRUE(waitUntil(first->entered));

    const auto start = Clock::now();
    w.stop();
    const long waited = elapsedMs(start);
    // The timeout is 5000 ms; 4900 leaves room for timer rounding. The upper bound stays below the
    // 30 seconds after which the worker would end by itself, so returning earlier is due to the
    // detach.
    EXPECT_GE(waited, 4900);
    EXPECT_LT(waited, 20000);
    // False although the detached thread is still alive: running() speaks of the current run of
    // the owner, not of threads it let go.
    EXPECT_FALSE(w.running());
    EXPECT_EQ(log.count("Thread Stubborn did not stop within 5000ms"), 1u) << log.text();
    EXPECT_EQ(log.count("Detaching thread Stubborn to avoid deadlock"), 1u) << log.text();
    EXPECT_FALSE(first->exited);

    // A new run starts at once with its own, lowered stop request.
    const auto second = w.begin(Mode::Cooperative);
    ASSERT_TRUE(waitUntil(second->entered));
    EXPECT_FALSE(second->sawStopAtEntry);
    EXPECT_TRUE(w.running());

    // The detached run still sees its request, and its end leaves the new run alone.
    first->release = true;
    ASSERT_TRUE(waitUntil(first->exited));
    // The first run still sees true after the second began with false, so the stop request belongs
    // to a run and is not shared through the owner.
    EXPECT_TRUE(first->sawStopAtRelease);
    // The second run is still looping, so this line can only come from the first.
    ASSERT_TRUE(log.waitFor("Thread \"Stubborn\" stopped."));
    EXPECT_TRUE(w.running());
    // Growth of the counter shows that the second run is really working and not just flagged as
    // running; 30 ms leaves room for several 5 ms rounds.
    const int before = second->iterations;
    zyl::thread::sleepFor(30);
    EXPECT_GT(second->iterations, before);

    w.stop();
    EXPECT_FALSE(w.running());
    EXPECT_TRUE(second->exited);
    // The first stop ended in a detach and printed no success line, so the one counted here
    // belongs to the second run.
    EXPECT_EQ(log.count("Thread Stubborn stopped successfully"), 1u);
}

TEST(RunnableTest, DetachedWorkerMayEndAfterItsOwnerIsDestroyed) {
    StdoutCapture log;
    auto w = std::make_unique<Worker>("Orphan");
    const auto probe = w->begin(Mode::IgnoreStop);
    ASSERT_TRUE(waitUntil(probe->entered));

    // The short timeout forces the detach after 100 ms instead of the default 5000.
    w->stopWithTimeout(100);
    EXPECT_FALSE(w->running());
    EXPECT_EQ(log.count("Thread Orphan did not stop within 100ms"), 1u);
    w.reset();  // freed while its detached worker still runs

    // The worker waits on its own shared copy of the probe, which stays valid after the owner is
    // freed.
    probe->release = true;
    ASSERT_TRUE(waitUntil(probe->exited));
    EXPECT_TRUE(probe->sawStopAtRelease);
    // The wrapper's last line comes from the run's own state, not from the freed owner.
    EXPECT_TRUE(log.waitFor("Thread \"Orphan\" stopped."));
}
