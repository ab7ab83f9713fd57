#pragma once

// The simulated GPIO chip: stands in for the board's chip where no chip device exists
// (tests, the simulated station, development machines). It keeps the state of every line,
// records every driven output level and takes injected input changes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers/board/gpio_types.h"

namespace zyl::driver::board::gpio {

// One driven output level.
struct SimOutputRecord {
    bool active = false;        // logical level
    bool physicalHigh = false;  // electrical level
    uint64_t sequence = 0;      // order across all lines of the chip
    int64_t timeNs = 0;         // monotonic clock
};

class SimulatedChip {
public:
    static constexpr unsigned kLineCount = 54;
    // Output records kept per line; older ones are dropped.
    static constexpr size_t kHistoryLimit = 4096;

    struct State;

    static SimulatedChip& instance();

    bool requested(unsigned pin) const;
    std::string consumer(unsigned pin) const;
    GPIODirE direction(unsigned pin) const;
    GPIOEdgeE edge(unsigned pin) const;
    bool activeLow(unsigned pin) const;
    bool pullUp(unsigned pin) const;
    uint32_t debounceUs(unsigned pin) const;
    // Electrical level of the pin: the driven level of an output, the input level otherwise.
    bool physicalHigh(unsigned pin) const;

    std::vector<SimOutputRecord> outputs(unsigned pin) const;
    void clearOutputs(unsigned pin);

    // An electrical change at an input pin, debounced like the kernel does.
    void setInputLevel(unsigned pin, bool physicalHigh);
    // Edge events as the kernel delivers them after debouncing, queued in one go.
    void injectEdgeEvents(unsigned pin, const std::vector<GPIOEdgeE>& edges);
    // The next wait for edge events on the pin fails.
    void injectWaitError(unsigned pin);
    // Waits for edge events on the pin, since it was requested, that ended at their timeout.
    uint64_t timedOutWaits(unsigned pin) const;

    std::shared_ptr<State> state() const { return m_state; }

private:
    SimulatedChip();

    std::shared_ptr<State> m_state;
};

}  // namespace zyl::driver::board::gpio
