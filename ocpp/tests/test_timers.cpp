/*
 * Drives timers, their pool and a worker pool with real threads and delays, and checks when
 * callbacks run, on which thread and in what order. Callbacks run on the pool's thread and report
 * through Events, whose mutex also makes their earlier plain writes visible to the test thread
 * once waitFor() returns. Gate holds a callback at a known point so that other threads can act
 * while it runs. Waits on either give up after 10 s, so a lost callback fails a test instead of
 * hanging it. Timers refer to their pool, which is created first and outlives them.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/helpers/timer.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"

using namespace ocpp::helpers;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

/** @brief Counts events and lets a test wait for a number of them */
class Events {
public:
    void add(const std::string& what = "") {
        // Text and time go in under one lock, so the same index in both vectors means the same
        // event.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(what);
        m_times.push_back(Clock::now());
        m_cond.notify_all();
    }
    /** @brief False when fewer than count events came within 10 s */
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, 10s, [&] { return m_events.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_events;
    std::vector<Clock::time_point> m_times;
};

// One-way latch: once open it stays open, so a wait() that comes after open() returns at once and
// the order of the two calls doesn't matter.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, 10s, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

}  // namespace

TEST(Timer, SingleShotFiresOnceAndCanBeStartedAgain) {
    TimerPool pool;
    Timer timer(pool, "Boot notification");
    Events fired;
    timer.setCallback([&] { fired.add(); });

    auto start = Clock::now();
    ASSERT_TRUE(timer.start(100ms, true));
    EXPECT_TRUE(timer.isStarted());
    ASSERT_TRUE(fired.waitFor(1));
    EXPECT_GE(fired.times()[0] - start, 100ms);
    // Its started flag is cleared before the callback runs
    EXPECT_FALSE(timer.isStarted());
    EXPECT_FALSE(timer.stop());

    ASSERT_TRUE(timer.start(10ms, true));
    ASSERT_TRUE(fired.waitFor(2));
    // Five periods of 10 ms pass here, enough for a timer that keeps repeating to show a third
    // event.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fired.count(), 2u);
}

TEST(Timer, CallbacksRunOnTheNamedTimerThread) {
    TimerPool pool;
    Timer timer(pool, "Heartbeat");
    Events fired;
    std::string name;
    timer.setCallback([&] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        // Written before add() and read after waitFor(), so the mutex in Events orders the two
        // accesses and name needs no lock.
        name = buffer;
        fired.add();
    });
    ASSERT_TRUE(timer.start(1ms, true));
    ASSERT_TRUE(fired.waitFor(1));
    EXPECT_EQ(name, "OCPP-Timer");
}

TEST(Timer, StartTwiceKeepsTheFirstSettings) {
    TimerPool pool;
    Timer timer(pool, "Heartbeat");
    timer.setCallback([] {});
    EXPECT_TRUE(timer.start(3600s));
    // The refused start must leave interval and mode alone. The first call gave no second
    // argument, which means a periodic timer.
    EXPECT_FALSE(timer.start(10ms, true));
    EXPECT_EQ(timer.getInterval(), 3600s);
    EXPECT_FALSE(timer.isSingleShot());
    EXPECT_TRUE(timer.stop());
    EXPECT_FALSE(timer.stop());
}

TEST(Timer, RestartWithAShorterIntervalWakesThePool) {
    TimerPool pool;
    Timer timer(pool, "Heartbeat");
    Events fired;
    timer.setCallback([&] { fired.add(); });
    ASSERT_TRUE(timer.start(3600s));
    ASSERT_TRUE(timer.restart(20ms, true));
    EXPECT_TRUE(fired.waitFor(1)) << "the pool slept on the earlier expiry";

    // restart of a stopped timer starts it
    EXPECT_TRUE(timer.restart(20ms, true));
    EXPECT_TRUE(fired.waitFor(2));
}

TEST(Timer, PeriodicTimerStopsWhenStopped) {
    TimerPool pool;
    Timer timer(pool, "Clock Aligned");
    Events fired;
    timer.setCallback([&] { fired.add(); });
    ASSERT_TRUE(timer.start(10ms));
    ASSERT_TRUE(fired.waitFor(3));
    EXPECT_TRUE(timer.isStarted()) << "a periodic timer stays started";
    EXPECT_TRUE(timer.stop());
    std::size_t count = fired.count();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired.count(), count) << "no callback after stop() returned";
}

TEST(Timer, CallbackMayStopRestartOrDeleteTimers) {
    TimerPool pool;
    Events fired;

    // Stops itself: fires once
    Timer self_stop(pool, "Self stop");
    // stop() is called here on the timer thread, inside the very callback it would otherwise wait
    // for, so it must return without waiting.
    self_stop.setCallback([&] {
        fired.add("self_stop");
        self_stop.stop();
    });
    // Restarts itself as a single shot twice, then stays stopped
    Timer self_restart(pool, "Self restart");
    int restarts = 0;
    self_restart.setCallback([&] {
        fired.add("self_restart");
        // Calls 1 and 2 restart the timer, call 3 raises restarts to 3 and leaves it stopped:
        // three events in all.
        if (++restarts < 3) {
            self_restart.restart(5ms, true);
        }
    });
    // Creates a timer and deletes itself
    Timer* created = nullptr;
    std::unique_ptr<Timer> doomed(pool.createTimer("Doomed"));
    doomed->setCallback([&] {
        fired.add("doomed");
        created = pool.createTimer("Created");
        created->setCallback([&] { fired.add("created"); });
        created->start(5ms, true);
        // Destroys the timer whose callback is running. It is the last statement, so the lambda
        // touches no capture after its timer is gone.
        doomed.reset();
    });

    self_stop.start(5ms);
    self_restart.start(5ms, true);
    doomed->start(5ms, true);
    // One event from self_stop, three from self_restart, one from doomed and one from created make
    // 6. The sleep then gives surplus events time to arrive.
    ASSERT_TRUE(fired.waitFor(6));
    std::this_thread::sleep_for(50ms);
    auto events = fired.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "self_stop"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "self_restart"), 3);
    EXPECT_EQ(std::count(events.begin(), events.end(), "doomed"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "created"), 1);
    EXPECT_EQ(pool.getTimer("Doomed"), nullptr) << "a deleted timer leaves the registry";
    EXPECT_EQ(pool.getTimer("Created"), created);
    // createTimer() hands the timer to the caller, while getTimer() only looks it up. It must be
    // deleted before pool goes out of scope.
    delete created;
}

TEST(Timer, ExpiriesFireInOrder) {
    TimerPool pool;
    Events fired;
    std::vector<std::unique_ptr<Timer>> timers;
    for (int i = 0; i < 8; i++) {
        timers.emplace_back(std::make_unique<Timer>(pool, ("T" + std::to_string(i)).c_str()));
        timers.back()->setCallback([&fired, i] { fired.add(std::to_string(i)); });
    }
    // Started in order with equal intervals, then one earlier and one later
    for (int i = 0; i < 6; i++) {
        timers[i]->start(50ms, true);
    }
    // T6 is due after 10 ms, before the six at 50 ms, and T7 comes last at 200 ms. Timers with
    // equal intervals must fire in the order they were started.
    timers[6]->start(10ms, true);
    timers[7]->start(200ms, true);
    ASSERT_TRUE(fired.waitFor(8));
    EXPECT_EQ(fired.events(), std::vector<std::string>({"6", "0", "1", "2", "3", "4", "5", "7"}));
}

TEST(Timer, LateExpiriesAreCaughtUpWithoutDrift) {
    TimerPool pool;
    Timer timer(pool, "Uptime timer");
    Events fired;
    int calls = 0;
    timer.setCallback([&] {
        if (++calls == 1) {
            // The first callback runs from 50 ms to about 450 ms. Expiries 2 to 9, due from 100 to
            // 450 ms, are then run back to back, and the 10th at 500 ms is on time again.
            std::this_thread::sleep_for(400ms);  // far longer than the period
        }
        fired.add();
        if (calls == 12) {
            timer.stop();
        }
    });
    auto start = Clock::now();
    ASSERT_TRUE(timer.start(50ms));
    ASSERT_TRUE(fired.waitFor(12));
    // Expiries stay on the 50 ms grid counted from start: the 12th is due at 600 ms.
    // Counting each period from the end of a late callback would put it past 950 ms.
    auto twelfth = fired.times()[11] - start;
    EXPECT_GE(twelfth, 600ms);
    EXPECT_LT(twelfth, 850ms);
}

TEST(TimerPool, OtherThreadsAreNotBlockedByARunningCallback) {
    TimerPool pool;
    Timer slow(pool, "Slow");
    Timer other(pool, "Other");
    Gate entered;
    Gate release;
    bool released = false;
    slow.setCallback([&] {
        entered.open();
        released = release.wait();
    });
    other.setCallback([] {});

    ASSERT_TRUE(slow.start(1ms, true));
    ASSERT_TRUE(entered.wait());
    // While the callback runs, another thread starts, finds and stops timers
    auto work = std::async(std::launch::async, [&] {
        // The gate opens only after the three calls: had they waited for the callback, it would
        // have left release.wait() by its timeout, with released still false.
        bool ok = other.start(3600s) && (pool.getTimer("Other") == &other) && other.stop();
        release.open();
        return ok;
    });
    ASSERT_EQ(work.wait_for(10s), std::future_status::ready) << "timer calls blocked by a running callback";
    EXPECT_TRUE(work.get());
    slow.stop();
    EXPECT_TRUE(released);
}

TEST(TimerPool, StopFromAnotherThreadWaitsForTheRunningCallback) {
    TimerPool pool;
    auto timer = std::make_unique<Timer>(pool, "Reservation expiry");
    Gate entered;
    Gate release;
    std::atomic<bool> callback_done{false};
    timer->setCallback([&] {
        entered.open();
        release.wait();
        callback_done = true;
    });
    ASSERT_TRUE(timer->start(1ms));
    ASSERT_TRUE(entered.wait());

    auto stopper = std::async(std::launch::async, [&] {
        timer->stop();
        // Read straight after stop(). The callback sets the flag as its last step, so true here
        // means that stop() did not return in the middle of it.
        bool done_when_stopped = callback_done;
        timer.reset();  // the owner may now destroy what the callback uses
        return done_when_stopped;
    });
    release.open();
    ASSERT_EQ(stopper.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stopper.get()) << "stop() returned while the callback was still running";
}

TEST(TimerPool, RegistryLookup) {
    TimerPool pool;
    Timer a(pool, "Heartbeat");
    Timer b(pool, "Heartbeat");
    // Two timers may share a name. Lookup is case-sensitive and returns the one registered first,
    // so b can't be reached by name while a exists.
    EXPECT_EQ(pool.getTimer("Heartbeat"), &a) << "the first timer of that name";
    EXPECT_EQ(pool.getTimer("heartbeat"), nullptr);
    EXPECT_EQ(pool.getTimer("Unknown"), nullptr);
    EXPECT_THROW(Timer(pool, nullptr), std::logic_error);
    EXPECT_EQ(b.getName(), "Heartbeat");
}

TEST(TimerPool, ManyTimersUnderLoadAndShutdown) {
    constexpr int STEADY = 20;   // periodic, left alone
    constexpr int CHURNED = 20;  // restarted and stopped by other threads
    auto pool = std::make_unique<TimerPool>();
    WorkerThreadPool workers(2);
    // Sized at construction because atomics can't be copied or moved when a vector grows. The
    // first STEADY entries belong to the timers left alone.
    std::vector<std::atomic<int>> fired(STEADY + CHURNED);
    std::atomic<int> posted{0};
    std::vector<std::unique_ptr<Timer>> timers;
    for (int i = 0; i < STEADY + CHURNED; i++) {
        timers.emplace_back(pool->createTimer(("Timer " + std::to_string(i)).c_str()));
        // Long work goes to the worker pool, as the charge points do
        timers.back()->setCallback([&, i] {
            fired[i]++;
            workers.run<void>([&] { posted++; });
        });
        timers.back()->start(std::chrono::milliseconds(2 + (i % 5)));
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 300; n++) {
                // The index starts at STEADY, so the steady timers are never touched. For the same
                // n the four threads are 5 timers apart, and in 300 rounds each thread passes all
                // 20 churned timers 15 times, so calls from different threads can meet on one
                // timer.
                Timer& timer = *timers[STEADY + (t * 5 + n) % CHURNED];
                if (n % 3 == 0) {
                    timer.stop();
                } else {
                    timer.restart(std::chrono::milliseconds(1 + (n % 4)), (n % 2) == 0);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto deadline = Clock::now() + 10s;
    // The slowest steady timers run every 6 ms and need about 300 ms for 50 calls, so the 10 s
    // deadline leaves room for a loaded machine.
    auto steadyDone = [&] {
        for (int i = 0; i < STEADY; i++) {
            if (fired[i] < 50) {
                return false;
            }
        }
        return true;
    };
    while (!steadyDone() && (Clock::now() < deadline)) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(steadyDone()) << "a periodic timer stalled";

    // Timers are destroyed while still running, then the pool
    timers.clear();
    // Summed while the pool still runs: a callback arriving after its timer's destructor would
    // raise the second sum above this one.
    int after = 0;
    for (auto& f : fired) {
        after += f;
    }
    pool.reset();
    int total = 0;
    for (auto& f : fired) {
        total += f;
    }
    EXPECT_EQ(total, after) << "no callback after its timer was destroyed";
}
