// The sender of the OCPP 2.0.1 service's own calls: one call at a time on its own thread, in the
// order queued, each end told in that order, and whether a call was outstanding over a span.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "kesl/ocpp201/ocpp201_sender.h"

namespace {

// What the sender did, as its thread told it.
class Record {
public:
    void ended(uint64_t number) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ended.push_back(number);
        m_changed.notify_all();
    }
    bool waitEnded(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_ended.size() >= count; });
    }
    std::vector<uint64_t> endedSoFar() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_ended;
    }
    // A call that waits until opened
    void hold() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_held; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<uint64_t> m_ended;
    bool m_held = false;
    bool m_open = false;
};

TEST(Ocpp201Sender, MakesOneCallAtATimeInTheOrderQueuedAndTellsEachEnd) {
    std::atomic<int64_t> clock{1000};
    Record record;
    kesl::Ocpp201Sender sender;
    EXPECT_EQ(sender.queue([] {}), 0u) << "queued before the start";
    sender.start([&](uint64_t number) { record.ended(number); }, [&] { return clock.load(); });

    std::atomic<int> inCall{0};
    std::atomic<int> most{0};
    std::vector<int> made;  // written by the sender's thread only, read once it told every end
    const auto call = [&](int which) {
        return [&, which] {
            most = std::max(most.load(), ++inCall);
            made.push_back(which);
            if (which == 1) record.hold();
            --inCall;
        };
    };
    const uint64_t first = sender.queue(call(1));
    ASSERT_TRUE(record.waitHeld());
    // The caller goes on while the first call waits for its answer
    const uint64_t second = sender.queue(call(2));
    const uint64_t third = sender.queue(call(3));
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_TRUE(record.endedSoFar().empty());
    EXPECT_TRUE(sender.outstandingSince(clock.load()));
    record.open();
    ASSERT_TRUE(record.waitEnded(3));
    EXPECT_EQ(record.endedSoFar(), (std::vector<uint64_t>{first, second, third}));
    EXPECT_EQ(made, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(most.load(), 1) << "two calls at once";

    // Outstanding over a span that reaches back to the last end, not over one after it. The
    // sender counts a call ended only after it told the end: until then it is outstanding
    const auto settled = [&] { return !sender.outstandingSince(std::numeric_limits<int64_t>::max()); };
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !settled() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(settled());
    clock += 500;
    EXPECT_TRUE(sender.outstandingSince(900));
    EXPECT_FALSE(sender.outstandingSince(1001));

    sender.stop();
    EXPECT_EQ(sender.queue([] {}), 0u) << "queued after the stop";
    // A new start takes calls again
    sender.start([&](uint64_t number) { record.ended(number); }, [&] { return clock.load(); });
    const uint64_t again = sender.queue([] {});
    EXPECT_GT(again, third);
    ASSERT_TRUE(record.waitEnded(4));
    EXPECT_EQ(record.endedSoFar().back(), again);
}

}  // namespace
