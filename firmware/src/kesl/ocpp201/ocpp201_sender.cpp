/*
 * Runs queued calls one after another on a thread of its own, so whoever queues a call does not
 * wait for it. queue() numbers a call and wakes the thread, run() carries it out and reports that
 * number through m_ended, and stop() ends the thread. The lock guards the queue and counters, and
 * is not held while a call runs.
 */
#include "kesl/ocpp201/ocpp201_sender.h"

#include <exception>

#include "log/logging.h"
#include "zyl/thread.h"

namespace kesl {

void Ocpp201Sender::start(Ended ended, Clock clock) {
    stop();
    std::lock_guard<std::mutex> lock(m_lock);
    m_ended = std::move(ended);
    m_clock = std::move(clock);
    m_stopping = false;
    m_running = true;
    m_thread = std::thread(&Ocpp201Sender::run, this);
}

// Joins with the lock released, because run() needs it to finish its current call. Calls still
// queued are dropped without m_ended being told.
void Ocpp201Sender::stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_running) return;
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.clear();
    m_outstanding = 0;
    m_running = false;
}

uint64_t Ocpp201Sender::queue(Call call) {
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // 0 means the call was not taken; m_numbers goes up before use and is not reset by stop().
        if (!m_running || m_stopping) return 0;
        number = ++m_numbers;
        m_queue.emplace_back(number, std::move(call));
        ++m_outstanding;
    }
    m_changed.notify_all();
    return number;
}

bool Ocpp201Sender::outstandingSince(int64_t sinceMs) const {
    // The calls follow one another: one outstanding in the span is the one now, or the last to end
    std::lock_guard<std::mutex> lock(m_lock);
    // An m_lastEndMs of 0 means no call has ended yet. With a last end at 5000, a span from 4000
    // counts and one from 6000 does not.
    return m_outstanding > 0 || (m_lastEndMs != 0 && m_lastEndMs >= sinceMs);
}

void Ocpp201Sender::run() {
    zyl::thread::setName("OCPP-Sender");
    for (;;) {
        std::pair<uint64_t, Call> next;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_changed.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) return;
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            next.second();
        } catch (const std::exception& e) {
            LOG_ERROR("OCPP 2.0.1: a call ended with an exception: {}", e.what());
        } catch (...) {
            LOG_ERROR("OCPP 2.0.1: a call ended with an unknown exception");
        }
        // Told before it counts as ended: its end is an input queued while the call was outstanding
        m_ended(next.first);
        const int64_t endedAt = m_clock();
        std::lock_guard<std::mutex> lock(m_lock);
        --m_outstanding;
        m_lastEndMs = endedAt;
    }
}

}  // namespace kesl
