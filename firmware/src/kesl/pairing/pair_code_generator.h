#pragma once

#include "zyl/function.h"
#include "zyl/mutex.h"
#include "zyl/string.h"
#include "zyl/time.h"

namespace kesl {

// Six-digit pairing code from the system's random source, valid for 120 s after activate()
// and accepted at most once; the fifth wrong try closes the window. Calls are serialised by
// the generator's own lock. The code is never logged.
class PairCodeGenerator {
public:
    using Clock = zyl::Function<zyl::time::Millis()>;

    static constexpr long WINDOW_MS = 120000;
    static constexpr unsigned MAX_WRONG_TRIES = 5;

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
    // Whether `code` equals the current code while the window is open; a match closes it,
    // and so does the last allowed wrong try. `code` must not be null.
    bool check(const char* code);
    // Counts a try rejected before the comparison (for example of the wrong length) against
    // the open window; returns whether the window is still open.
    bool reject();

    // Copy of the current code; empty before the first activation.
    zyl::String pairCode() const;
    // Time left in the open window, 0 when closed.
    zyl::time::TimeValue remaining() const;

private:
    zyl::time::TimeValue now() const;
    void renewLocked();
    // Counts one wrong try; closes the window at the limit.
    void wrongTryLocked();
    // Closes an open window whose time has run out; returns whether it is still open.
    bool updateLocked() const;

    mutable zyl::Mutex m_lock;
    Clock m_clock;
    zyl::String m_pairCode;
    zyl::time::TimeValue m_start;
    zyl::time::TimeValue m_duration;
    mutable bool m_running = false;
    unsigned m_wrongTries = 0;
};

}  // namespace kesl
