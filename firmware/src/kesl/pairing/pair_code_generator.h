#pragma once

#include "zyl/function.h"
#include "zyl/mutex.h"
#include "zyl/string.h"
#include "zyl/time.h"

namespace kesl {

// Six-digit pairing code, valid for 120 s after activate() and accepted at most once.
// Calls are serialised by the generator's own lock.
class PairCodeGenerator {
public:
    using Clock = zyl::Function<zyl::time::Millis()>;

    static constexpr long WINDOW_MS = 120000;

    // An empty clock reads zyl::time::getUpTime().
    explicit PairCodeGenerator(Clock clock = Clock());
    PairCodeGenerator(const PairCodeGenerator&) = delete;
    PairCodeGenerator& operator=(const PairCodeGenerator&) = delete;

    // New code, window (re)opened for the full 120 s.
    void activate();
    // Closes the window; the code stays stored but is no longer accepted.
    void deactivate();
    // Whether the window is open; closes it once 120 s have passed.
    bool active() const;
    void renewPairCode();
    // Whether `code` equals the current code while the window is open; a match closes it.
    // `code` must not be null.
    bool check(const char* code);

    // Copy of the current code; empty before the first activation.
    zyl::String pairCode() const;
    // Time left in the open window, 0 when closed.
    zyl::time::TimeValue remaining() const;

private:
    zyl::time::TimeValue now() const;
    void renewLocked();
    // Closes an open window whose time has run out; returns whether it is still open.
    bool updateLocked() const;

    mutable zyl::Mutex m_lock;
    Clock m_clock;
    zyl::String m_pairCode;
    zyl::time::TimeValue m_start;
    zyl::time::TimeValue m_duration;
    mutable bool m_running = false;
};

}  // namespace kesl
