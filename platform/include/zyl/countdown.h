#pragma once

#include "zyl/time.h"

namespace zyl::timer {

// Time-out measured on the monotonic uptime clock (or on the clock given at construction).
// Started by reset(), polled by check(); an expiry is latched until expired() reads it.
class Countdown {
public:
    using Clock = zyl::time::Millis (*)();

    explicit Countdown(zyl::time::TimeValue duration, Clock clock = &zyl::time::getUpTime)
        : m_duration(duration), m_clock(clock) {}

    void reset() {
        m_start = m_clock();
        m_running = true;
    }

    void stop() { m_running = false; }

    void check() const {
        if (!m_running) {
            return;
        }
        if (zyl::time::TimeValue(m_clock()) - m_start < m_duration) {
            return;
        }
        m_running = false;
        m_expired = true;
    }

    bool running() const { return m_running; }

    // Returns the expiry latch and clears it.
    bool expired() {
        const bool result = m_expired;
        m_expired = false;
        return result;
    }

    zyl::time::TimeValue remaining() const {
        const zyl::time::TimeValue elapsed = zyl::time::TimeValue(m_clock()) - m_start;
        if (m_running && elapsed < m_duration) {
            return m_duration - elapsed;
        }
        return zyl::time::TimeValue();
    }

private:
    zyl::time::TimeValue m_start;
    zyl::time::TimeValue m_duration;
    Clock m_clock;
    mutable bool m_running = false;
    mutable bool m_expired = false;
};

}  // namespace zyl::timer
