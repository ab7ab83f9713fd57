#include "zyl/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "stdout_capture.h"
#include "zyl/atomic.h"
#include "zyl/mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Shared with a thread that may outlive the test's locals.
struct Gate {
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
};

void waitUntil(const std::atomic<bool>& flag) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!flag && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::atomic<int> g_signals{0};
void onSignal(int) { g_signals.fetch_add(1); }

}  // namespace

TEST(SleepTest, SleepsAtLeastTheGivenTimeAcrossTheSecondSplit) {
    struct Case {
        const char* name;
        std::function<void()> sleep;
        long minMs;
    };
    const std::vector<Case> cases = {
        {"ms", [] { zyl::thread::sleepFor(1050); }, 1050},
        {"us", [] { zyl::thread::sleepForUs(1050000); }, 1050},
        {"ns", [] { zyl::thread::sleepForNs(1050000000); }, 1050},
        {"ms short", [] { zyl::thread::sleepFor(30); }, 30},
        {"us short", [] { zyl::thread::sleepForUs(30000); }, 30},
        {"ns short", [] { zyl::thread::sleepForNs(30000000); }, 30},
    };
    std::vector<long> measured(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
        threads.emplace_back([&, i] {
            const auto start = Clock::now();
            cases[i].sleep();
            measured[i] = elapsedMs(start);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_GE(measured[i], cases[i].minMs) << cases[i].name;
    }
}

TEST(SleepTest, NonPositiveCountsReturnAtOnce) {
    const auto start = Clock::now();
    for (long count : {0L, -5L, -1000000000L}) {
        zyl::thread::sleepFor(count);
        zyl::thread::sleepForUs(count);
        zyl::thread::sleepForNs(count);
    }
    EXPECT_LT(elapsedMs(start), 1000);
}

TEST(SleepTest, SignalDoesNotShortenTheSleep) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: nanosleep returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> done{false};
    long measured = 0;
    std::thread sleeper([&] {
        const auto start = Clock::now();
        zyl::thread::sleepFor(400);
        measured = elapsedMs(start);
        done = true;
    });
    const int before = g_signals.load();
    for (int i = 0; i < 5 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        if (!done) {
            pthread_kill(sleeper.native_handle(), SIGUSR1);
        }
    }
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(g_signals.load(), before);
    EXPECT_GE(measured, 400);
}

TEST(SleepTest, DelayBusyWaitsAtLeastTheGivenTime) {
    const auto start = Clock::now();
    zyl::thread::delayForNs(3000000);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(), 3000000);
    zyl::thread::delayForNs(0);
    zyl::thread::yield();
}

TEST(MutexTest, TryLockFailsWhileHeldByAnyone) {
    zyl::Mutex mutex;
    ASSERT_TRUE(mutex.tryLock());
    EXPECT_FALSE(mutex.tryLock());  // the holder itself
    bool otherGot = true;
    std::thread([&] { otherGot = mutex.tryLock(); }).join();
    EXPECT_FALSE(otherGot);
    mutex.unlock();

    std::thread([&] {
        otherGot = mutex.tryLock();
        if (otherGot) {
            mutex.unlock();
        }
    }).join();
    EXPECT_TRUE(otherGot);

    zyl::Mutex named(zyl::String("rs485_com"));
    named.lock();
    EXPECT_FALSE(named.tryLock());
    named.unlock();
}

TEST(MutexTest, SharedHoldsCoexistAndAnExclusiveOneExcludesAll) {
    zyl::SharedMutex mutex;
    mutex.lockShared();
    bool otherShared = false;
    bool otherExclusive = true;
    std::thread([&] {
        mutex.lockShared();  // a second reader does not wait for the first
        otherShared = true;
        mutex.unlockShared();
        otherExclusive = mutex.tryLock();
    }).join();
    EXPECT_TRUE(otherShared);
    EXPECT_FALSE(otherExclusive) << "a writer while a reader holds it";
    mutex.unlockShared();

    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                if (t % 2 == 0) {
                    zyl::LockGuard<zyl::Mutex> guard(mutex);
                    ++counter;
                } else {
                    zyl::SharedLockGuard shared(mutex);
                    EXPECT_GE(counter, 0);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 10000);
    ASSERT_TRUE(mutex.tryLock());
    EXPECT_FALSE(mutex.tryLock());
    mutex.unlock();
}

TEST(MutexTest, LockGuardSerialisesAndReleases) {
    zyl::Mutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                zyl::LockGuard<zyl::Mutex> guard(mutex);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
    {
        zyl::LockGuard<zyl::Mutex> guard(mutex);
        bool otherGot = true;
        std::thread([&] { otherGot = mutex.tryLock(); }).join();
        EXPECT_FALSE(otherGot);
    }
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST(MutexTest, LockGuardWorksThroughTheInterface) {
    struct Recorder : zyl::Lockable {
        std::string calls;
        void lock() override { calls += 'L'; }
        bool tryLock() override { return false; }
        void unlock() override { calls += 'U'; }
    } recorder;
    {
        zyl::LockGuard<zyl::Mutex> guard(recorder);
        EXPECT_EQ(recorder.calls, "L");
    }
    EXPECT_EQ(recorder.calls, "LU");
}

TEST(AtomicTest, ValuesAreNeverTorn) {
    const std::string a(256, 'a');
    const std::string b(256, 'b');
    zyl::Atomic<std::string> value(a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            value.store(i % 2 ? a : b);
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            const std::string seen = value.load();
            if (seen != a && seen != b) {
                ++torn;
            }
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(value.load(), a);

    zyl::Atomic<bool> flag(false);
    EXPECT_FALSE(flag.load());
    flag.store(true);
    EXPECT_TRUE(flag.load());
}

TEST(ThreadTest, EmptyHandleOperationsDoNothing) {
    zyl::Thread thread;
    EXPECT_FALSE(thread.joinable());
    thread.join();
    thread.detach();
    EXPECT_FALSE(thread.joinable());
}

TEST(ThreadTest, NamedThreadCarriesItsOsNameCutToFifteenCharacters) {
    const std::string creator = zyl::thread::name();
    struct Case {
        const char* name;
        std::string osName;
    };
    const Case cases[] = {{"limiter", "limiter"},
                          {"Sunset-Scheduler", "Sunset-Schedule"},
                          {"", creator},
                          {nullptr, creator}};
    for (const Case& c : cases) {
        std::promise<void> named;
        std::shared_future<void> ready = named.get_future().share();
        std::string seen;
        zyl::Thread thread(std::thread([&seen, ready] {
                               ready.wait();
                               seen = zyl::thread::name();
                           }),
                           c.name);
        named.set_value();
        thread.join();
        EXPECT_EQ(seen, c.osName) << (c.name != nullptr ? c.name : "null");
    }
}

TEST(ThreadTest, JoinWaitsForTheThread) {
    std::atomic<bool> ran{false};
    zyl::Thread thread(std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ran = true;
    }));
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(thread.joinable());
}

TEST(ThreadTest, MoveAssignmentDetachesTheReplacedThread) {
    auto oldGate = std::make_shared<Gate>();
    auto newGate = std::make_shared<Gate>();
    auto body = [](std::shared_ptr<Gate> gate) {
        waitUntil(gate->release);
        gate->done = true;
    };
    StdoutCapture capture;
    zyl::Thread target(std::thread(body, oldGate));
    zyl::Thread source(std::thread(body, newGate));

    target = std::move(source);
    EXPECT_EQ(capture.count("Thread move assignment: replacing joinable thread, detaching"), 1u);
    EXPECT_TRUE(target.joinable());
    EXPECT_FALSE(source.joinable());

    oldGate->release = true;
    waitUntil(oldGate->done);
    EXPECT_TRUE(oldGate->done);

    newGate->release = true;
    target.join();
    EXPECT_TRUE(newGate->done);
}

TEST(ThreadTest, DestructorJoinsAThreadThatEndsInTime) {
    StdoutCapture capture;
    std::atomic<bool> ran{false};
    const auto start = Clock::now();
    {
        zyl::Thread thread(std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ran = true;
        }));
    }
    EXPECT_TRUE(ran);
    EXPECT_GE(elapsedMs(start), 300);
    EXPECT_EQ(capture.text().find("join timed out"), std::string::npos);
}

TEST(ThreadTest, DestructorDetachesAThreadThatRunsOn) {
    StdoutCapture capture;
    auto gate = std::make_shared<Gate>();
    const auto start = Clock::now();
    {
        zyl::Thread thread(std::thread([gate] {
            waitUntil(gate->release);
            gate->done = true;
        }));
    }
    const long waited = elapsedMs(start);
    EXPECT_GE(waited, 4900);
    EXPECT_LT(waited, 20000);
    EXPECT_EQ(capture.count("Thread destructor: join timed out, detaching thread"), 1u);
    EXPECT_FALSE(gate->done);

    gate->release = true;
    waitUntil(gate->done);
    EXPECT_TRUE(gate->done);
}
