#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "tools/helpers/queue.h"
#include "tools/helpers/worker_thread_pool.h"

using namespace ocpp::helpers;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

/** @brief A gate that threads wait at until it is opened */
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    /** @brief False when the gate stayed closed for 10 s */
    bool wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, 10s, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

struct Counted {
    explicit Counted(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
    ~Counted() { m_destroyed++; }
    std::atomic<int>& m_destroyed;
};

}  // namespace

TEST(Queue, FifoTimeoutAndEnable) {
    Queue<int, UNBOUNDED> queue;
    int item = -1;
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_FALSE(queue.pop(item, 0));

    for (int i = 1; i <= 3; i++) {
        EXPECT_TRUE(queue.push(i));
    }
    EXPECT_TRUE(queue.pop(item, 0));
    EXPECT_EQ(item, 1);

    // Disabled: nothing comes out, pushes are still stored
    queue.setEnable(false);
    EXPECT_FALSE(queue.pop(item, 0));
    EXPECT_FALSE(queue.pop(item, 100));
    const int four = 4;
    EXPECT_TRUE(queue.push(four));
    EXPECT_FALSE(queue.isEmpty());

    queue.setEnable(true);
    std::vector<int> out;
    while (queue.pop(item, 0)) {
        out.push_back(item);
    }
    EXPECT_EQ(out, std::vector<int>({2, 3, 4}));

    queue.push(5);
    queue.clear();
    EXPECT_TRUE(queue.isEmpty());
}

TEST(Queue, BoundRefusesItems) {
    Queue<std::unique_ptr<int>, 2> queue;
    EXPECT_TRUE(queue.push(std::make_unique<int>(1)));
    EXPECT_TRUE(queue.push(std::make_unique<int>(2)));
    auto third = std::make_unique<int>(3);
    EXPECT_FALSE(queue.push(std::move(third)));
    ASSERT_TRUE(third) << "a refused item stays with the caller";
    EXPECT_EQ(*third, 3);
}

TEST(Queue, DisableReleasesABlockedPop) {
    Queue<int, UNBOUNDED> queue;
    std::promise<void> waiting;
    auto result = std::async(std::launch::async, [&] {
        int item;
        waiting.set_value();
        return queue.pop(item);  // default time-out: about 49.7 days
    });
    waiting.get_future().wait();
    // Whether the pop is already blocked or not, disabling makes it return false
    queue.setEnable(false);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

TEST(Queue, OwnershipOfHeldItems) {
    std::atomic<int> destroyed{0};
    Counted a(destroyed);
    Counted b(destroyed);
    {
        Queue<Counted*, UNBOUNDED> raw;
        raw.push(&a);
        raw.push(&b);
    }
    EXPECT_EQ(destroyed, 0) << "a queue of raw pointers deletes none of them";

    auto shared = std::make_shared<int>(1);
    {
        Queue<std::shared_ptr<int>, UNBOUNDED> queue;
        queue.push(shared);
        queue.push(shared);
        EXPECT_EQ(shared.use_count(), 3);
        queue.clear();
        EXPECT_EQ(shared.use_count(), 1);
        queue.push(shared);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(Queue, ManyProducersAndConsumers) {
    constexpr int PRODUCERS = 4;
    constexpr int ITEMS = 2000;
    Queue<int, UNBOUNDED> queue;
    std::mutex mutex;
    std::vector<int> received;
    std::atomic<int> count{0};

    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; c++) {
        consumers.emplace_back([&] {
            std::vector<int> mine;
            int item;
            while (queue.pop(item)) {
                mine.push_back(item);
                if (++count == PRODUCERS * ITEMS) {
                    queue.setEnable(false);
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            received.insert(received.end(), mine.begin(), mine.end());
            // Items of one producer come out in the order they were pushed
            std::vector<int> last(PRODUCERS, -1);
            for (int v : mine) {
                EXPECT_GT(v % ITEMS, last[v / ITEMS]);
                last[v / ITEMS] = v % ITEMS;
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; p++) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < ITEMS; i++) {
                queue.push(p * ITEMS + i);
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    for (auto& t : consumers) {
        t.join();
    }
    std::set<int> unique(received.begin(), received.end());
    EXPECT_EQ(received.size(), static_cast<std::size_t>(PRODUCERS * ITEMS));
    EXPECT_EQ(unique.size(), received.size());
}

TEST(WorkerThreadPool, RunsJobsAndSurvivesFailingOnes) {
    WorkerThreadPool pool(2);
    std::atomic<int> sum{0};

    auto failing = pool.run<void>([] { throw std::runtime_error("job failed"); });
    auto empty = pool.run<void>(std::function<void()>());
    std::vector<Waiter<void>> waiters;
    for (int i = 1; i <= 100; i++) {
        waiters.push_back(pool.run<void>([&sum, i] { sum += i; }));
    }
    ASSERT_TRUE(failing.waitFor(10s));
    ASSERT_TRUE(empty.waitFor(10s));
    EXPECT_FALSE(failing.success());
    EXPECT_FALSE(empty.success());
    for (auto& w : waiters) {
        ASSERT_TRUE(w.waitFor(10s));
        EXPECT_TRUE(w.success());
    }
    EXPECT_EQ(sum, 5050);
}

TEST(WorkerThreadPool, TwoWorkersRunTwoJobsAtOnce) {
    WorkerThreadPool pool(2);
    Gate first_running;
    Gate second_running;
    std::atomic<bool> met{false};
    // Each job waits for the other: this only completes when both run together
    auto a = pool.run<void>([&] {
        first_running.open();
        met = second_running.wait();
    });
    auto b = pool.run<void>([&] {
        second_running.open();
        first_running.wait();
    });
    ASSERT_TRUE(a.waitFor(20s));
    ASSERT_TRUE(b.waitFor(20s));
    EXPECT_TRUE(met);
}

TEST(WorkerThreadPool, DestructionFinishesRunningJobsAndReleasesQueuedOnes) {
    auto pool = std::make_unique<WorkerThreadPool>(2);
    Gate started[2];
    Gate release;
    std::atomic<int> finished{0};
    std::atomic<int> queued_runs{0};
    auto captured = std::make_shared<int>(0);

    for (int i = 0; i < 2; i++) {
        pool->run<void>([&, i] {
            started[i].open();
            release.wait();
            finished++;
        });
    }
    ASSERT_TRUE(started[0].wait());
    ASSERT_TRUE(started[1].wait());
    for (int i = 0; i < 20; i++) {
        // Waiters are discarded at once, as every caller does
        pool->run<void>([&queued_runs, captured] { queued_runs++; });
    }
    EXPECT_EQ(captured.use_count(), 21);

    auto destroyed = std::async(std::launch::async, [&] { pool.reset(); });
    release.open();
    ASSERT_EQ(destroyed.wait_for(20s), std::future_status::ready);

    // Both running jobs finished before the destructor returned, every job object is
    // gone with the pool (run or dropped), and no thread is left to run one later
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(captured.use_count(), 1);
    EXPECT_LE(queued_runs, 20);
}

TEST(WorkerThreadPool, WorkersCarryTheirName) {
    WorkerThreadPool pool(1);
    auto name = std::make_shared<std::string>();
    auto job = pool.run<void>([name] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        *name = buffer;
    });
    ASSERT_TRUE(job.waitFor(10s));
    EXPECT_EQ(*name, "OCPP-Worker");
}
