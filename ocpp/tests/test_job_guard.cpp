/*
 * Exercises JobGuard, whose wrapped callables run while the guard is open and do nothing once it
 * is closed. The tests run jobs directly and on a second thread, and check what close does to
 * later jobs, to a running one and to the job that calls it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tools/helpers/job_guard.h"

using ocpp::helpers::JobGuard;

TEST(JobGuardTest, WrappedJobsDoNothingAfterClose) {
    std::atomic<int> runs{0};
    std::function<void()> job;
    {
        JobGuard guard;
        job = guard.wrap([&] { runs++; });
        job();
        EXPECT_EQ(runs, 1);
        guard.close();
        job();
        EXPECT_EQ(runs, 1);
        guard.reopen();
        job();  // wrapped before the close: stays dead
        guard.wrap([&] { runs++; })();
        EXPECT_EQ(runs, 2);
    }
    job();  // the guard is gone; its state is kept by the job
    EXPECT_EQ(runs, 2);
}

TEST(JobGuardTest, CloseWaitsForARunningJob) {
    JobGuard guard;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    std::thread worker(guard.wrap([&] {
        started.set_value();
        released.wait();
        finished = true;
    }));
    // The job must have begun before close is called; a close that came first would turn it into a
    // no-op.
    started.get_future().wait();
    auto closing = std::async(std::launch::async, [&] {
        guard.close();
        return finished.load();
    });
    // The worker is still parked on released, so a close that returned within these 50 ms would
    // not have waited.
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(closing.get());  // close returned only after the job ended
    worker.join();
}

TEST(JobGuardTest, AJobMayCloseItsOwnGuard) {
    JobGuard guard;
    bool closed_inside = false;
    guard.wrap([&] {
        guard.close();
        closed_inside = !guard.isOpen();
    })();
    EXPECT_TRUE(closed_inside);
}
