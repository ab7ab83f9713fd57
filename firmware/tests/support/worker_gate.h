// A gate that holds a service's worker thread at a reading of its clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zyl/thread.h"

// Holds the service's worker at its next reading of a clock while closed; other threads pass.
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
        if (zyl::thread::name() != "OCPP-Service") return;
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

