#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "tools/helpers/job_guard.h"
#include "tools/helpers/worker_thread_pool.h"

using ocpp::helpers::JobGuard;
using ocpp::helpers::WorkerThreadPool;

namespace {

constexpr auto PATIENCE = std::chrono::seconds(20);

TEST(JobGuardTest, QueuedJobsOfAClosedGenerationDoNothingAndANewGenerationRuns) {
    WorkerThreadPool pool(1);
    JobGuard guard;
    std::atomic<int> runs{0};

    // The single worker is held until the guard is closed, with jobs of the first generation queued
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.run<void>([released]() { released.wait(); });
    auto first = pool.run<void>(guard.wrap([&runs]() { runs++; }));
    guard.close();
    guard.open();
    auto second = pool.run<void>(guard.wrap([&runs]() { runs += 10; }));
    release.set_value();

    ASSERT_TRUE(first.waitFor(PATIENCE));
    ASSERT_TRUE(second.waitFor(PATIENCE));
    EXPECT_EQ(runs, 10);
}

TEST(JobGuardTest, CloseWaitsForTheRunningJobAndEndsItsSleep) {
    WorkerThreadPool pool(2);
    JobGuard guard;
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    std::atomic<bool> slept_through{true};
    JobGuard::Token token = guard.token();
    pool.run<void>([&, token]() {
        token.run([&]() {
            entered.set_value();
            // A long delay that close cuts short
            slept_through = token.sleepFor(std::chrono::hours(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
    });
    entered.get_future().wait();
    const auto before = std::chrono::steady_clock::now();
    guard.close();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(slept_through);
    EXPECT_LT(std::chrono::steady_clock::now() - before, PATIENCE);
    EXPECT_FALSE(token.isAlive());
    guard.close();  // twice is harmless
}

TEST(JobGuardTest, JobRunAfterItsOwnerIsGoneDoesNothing) {
    WorkerThreadPool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.run<void>([released]() { released.wait(); });

    struct Owner {
        JobGuard guard;
        int value = 0;
    };
    auto owner = std::make_unique<Owner>();
    Owner* raw = owner.get();
    auto job = pool.run<void>(owner->guard.wrap([raw]() { raw->value++; }));
    owner.reset();  // the guard closes with its owner; the job still waits in the queue
    release.set_value();
    ASSERT_TRUE(job.waitFor(PATIENCE));
    EXPECT_TRUE(job.success());
}

}  // namespace
