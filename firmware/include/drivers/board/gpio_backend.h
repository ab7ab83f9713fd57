#pragma once

// Line operations of a GPIO chip, with the semantics of the version-2 character-device
// interface (complete line settings, edge events, debounce). Two back ends: libgpiod 1.6 on a
// real chip and the process's simulated chip where the chip device does not exist.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>

#include "drivers/board/gpio_types.h"
#include "zyl/unique_ptr.h"

namespace zyl::driver::board::gpio {

// A complete setting of one line.
struct LineSettings {
    GPIODirE direction = GPIODirE::Output;
    bool outputActive = false;  // value driven when the line is an output (logical)
    GPIOEdgeE edge = GPIOEdgeE::None;
    bool activeLow = false;
    bool pullUp = false;
    uint32_t debounceUs = 0;
};

// A debounced edge of the logical level: Rising or Falling.
struct EdgeEvent {
    GPIOEdgeE type = GPIOEdgeE::None;
    int64_t timestampNs = 0;  // monotonic clock
};

enum class WaitResultE { Timeout, Events, Error };

// A wait for edge events with this timeout has no bound.
constexpr int64_t kWaitWithoutBound = -1;

// One requested line; destroying it releases the line.
class LineRequest {
public:
    virtual ~LineRequest() = default;
    // False with errno set when the line cannot be driven.
    virtual bool setValue(bool active) = 0;
    virtual bool reconfigure(const LineSettings& settings) = 0;
    // Waits until edge events are pending, the timeout passes (a negative one never does) or
    // interrupt() is called; a reconfiguration meanwhile is taken into the wait.
    virtual WaitResultE waitEdgeEvents(int64_t timeoutNs) = 0;
    // Ends the wait under way, or else the next one, with Timeout; callable from any thread.
    virtual void interrupt() = 0;
    // Moves up to `max` pending events into `out`; the count, or -1 on failure.
    virtual int readEdgeEvents(EdgeEvent* out, size_t max) = 0;
};

class Chip {
public:
    virtual ~Chip() = default;
    virtual unsigned numLines() const = 0;
    // Null with errno set when the line cannot be requested (already requested, bad offset).
    virtual zyl::UniquePtr<LineRequest> requestLine(unsigned offset, const LineSettings& settings,
                                                    const char* consumer) = 0;
};

// The libgpiod chip when `path` exists (null when it cannot be opened), else the simulated chip.
zyl::UniquePtr<Chip> openChip(const std::filesystem::path& path);
zyl::UniquePtr<Chip> openGpiodChip(const std::filesystem::path& path);
zyl::UniquePtr<Chip> openSimulatedChip();

int64_t monotonicNs();

// Kernel-style debounce of a logical level: a change is reported once the level has stayed
// unchanged for the debounce period; shorter pulses are swallowed. Only edges that the edge
// setting selects are reported.
class Debouncer {
public:
    void configure(GPIOEdgeE edge, uint32_t periodUs, bool level);
    void rawChange(bool level, int64_t nowNs, std::deque<EdgeEvent>& out);
    void poll(int64_t nowNs, std::deque<EdgeEvent>& out);
    bool pending() const { return m_pending; }
    int64_t deadlineNs() const { return m_deadlineNs; }

private:
    void report(bool level, int64_t nowNs, std::deque<EdgeEvent>& out);

    GPIOEdgeE m_edge = GPIOEdgeE::None;
    int64_t m_periodNs = 0;
    bool m_reported = false;
    bool m_raw = false;
    bool m_pending = false;
    int64_t m_deadlineNs = 0;
};

}  // namespace zyl::driver::board::gpio
