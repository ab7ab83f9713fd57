// A gate that holds a service's worker thread as its next turn begins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Holds the worker that calls pass() while closed. Passed where the worker holds no lock
// (OcppServiceFront::setBeforeTurn), so that whatever another thread does meanwhile (a charge
// point's event, a central system's call) never waits for the held worker.
class WorkerGate {
public:
    void close() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closed = false;
        }
        m_changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_closed) return;
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_closed; });
        m_held = false;
    }
    // Whether the worker waits at the gate (within the time given).
    bool holding(std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, within, [this] { return m_held; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_closed = false;
    bool m_held = false;
};
