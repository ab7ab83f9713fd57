#pragma once

// The station's own OCPP 2.0.1 calls, on a thread of their own: one call at a time, in the order
// they were queued. Whoever queues a call goes on at once; its end is told as it comes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace kesl {

class Ocpp201Sender {
public:
    // Makes the call and returns once it ended (answer, CALLERROR, time-out, lost link); on the
    // sender's thread.
    using Call = std::function<void()>;
    // Told on the sender's thread of each call that ended, by its number, in the order they were made.
    using Ended = std::function<void(uint64_t number)>;
    // The owner's clock (ms).
    using Clock = std::function<int64_t()>;

    Ocpp201Sender() = default;
    ~Ocpp201Sender() { stop(); }
    Ocpp201Sender(const Ocpp201Sender&) = delete;
    Ocpp201Sender& operator=(const Ocpp201Sender&) = delete;

    void start(Ended ended, Clock clock);
    // Once the call being made ended (whoever stops its link ends it), the thread ends; the calls
    // still queued are dropped untold.
    void stop();
    // Behind the calls queued before it; its number (from 1), 0 when the sender does not run.
    uint64_t queue(Call call);
    // Whether a call was queued or being made at any instant from `sinceMs` (the owner's clock) to now.
    bool outstandingSince(int64_t sinceMs) const;

private:
    void run();

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::pair<uint64_t, Call>> m_queue;
    bool m_running = false;
    bool m_stopping = false;
    uint64_t m_numbers = 0;
    unsigned int m_outstanding = 0;  // queued or being made
    int64_t m_lastEndMs = 0;         // when the last call ended (0: none yet)
    Ended m_ended;
    Clock m_clock;
    std::thread m_thread;
};

}  // namespace kesl
