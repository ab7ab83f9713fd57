#include "drivers/board/gpio_sim.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "drivers/board/gpio_backend.h"

namespace zyl::driver::board::gpio {

struct SimulatedChip::State {
    struct Line {
        bool requested = false;
        std::string consumer;
        LineSettings settings;
        bool outputActive = false;
        bool inputSet = false;  // an input level was injected
        bool inputPhysical = false;
        std::deque<SimOutputRecord> history;
        Debouncer debouncer;
        std::deque<EdgeEvent> events;
        bool waitError = false;
        uint64_t timedOutWaits = 0;
    };

    bool physical(const Line& line) const {
        if (line.settings.direction == GPIODirE::Output) {
            return line.outputActive != line.settings.activeLow;
        }
        return line.inputSet ? line.inputPhysical : line.settings.pullUp;
    }

    bool logical(const Line& line) const { return physical(line) != line.settings.activeLow; }

    void record(Line& line) {
        SimOutputRecord entry;
        entry.active = line.outputActive;
        entry.physicalHigh = physical(line);
        entry.sequence = ++sequence;
        entry.timeNs = monotonicNs();
        line.history.push_back(entry);
        while (line.history.size() > kHistoryLimit) {
            line.history.pop_front();
        }
    }

    void apply(Line& line, const LineSettings& settings) {
        line.settings = settings;
        if (settings.direction == GPIODirE::Output) {
            line.outputActive = settings.outputActive;
            record(line);
        } else {
            line.debouncer.configure(settings.edge, settings.debounceUs, logical(line));
        }
    }

    bool edgeDetection(const Line& line) const {
        return line.requested && line.settings.direction == GPIODirE::Input && line.settings.edge != GPIOEdgeE::None;
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::array<Line, kLineCount> lines;
    uint64_t sequence = 0;
};

namespace {

using State = SimulatedChip::State;

class SimLineRequest : public LineRequest {
public:
    SimLineRequest(std::shared_ptr<State> state, unsigned pin) : m_state(std::move(state)), m_pin(pin) {}

    ~SimLineRequest() override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        State::Line& line = m_state->lines[m_pin];
        line.requested = false;
        line.consumer.clear();
        line.events.clear();
        line.waitError = false;
        m_state->changed.notify_all();
    }

    void interrupt() override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_interrupted = true;
        m_state->changed.notify_all();
    }

    bool setValue(bool active) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        State::Line& line = m_state->lines[m_pin];
        if (line.settings.direction != GPIODirE::Output) {
            errno = EPERM;
            return false;
        }
        line.outputActive = active;
        m_state->record(line);
        return true;
    }

    bool reconfigure(const LineSettings& settings) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->apply(m_state->lines[m_pin], settings);
        m_state->changed.notify_all();
        return true;
    }

    WaitResultE waitEdgeEvents(int64_t timeoutNs) override {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        State::Line& line = m_state->lines[m_pin];
        const int64_t deadline = timeoutNs < 0 ? INT64_MAX : monotonicNs() + timeoutNs;
        for (;;) {
            if (line.waitError) {
                line.waitError = false;
                errno = EIO;
                return WaitResultE::Error;
            }
            const int64_t now = monotonicNs();
            line.debouncer.poll(now, line.events);
            if (!line.events.empty()) {
                return WaitResultE::Events;
            }
            if (m_interrupted) {
                m_interrupted = false;
                return WaitResultE::Timeout;
            }
            if (now >= deadline) {
                ++line.timedOutWaits;
                return WaitResultE::Timeout;
            }
            int64_t wake = deadline;
            if (line.debouncer.pending()) {
                wake = std::min(wake, line.debouncer.deadlineNs());
            }
            if (wake == INT64_MAX) {
                m_state->changed.wait(lock);
            } else {
                m_state->changed.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(wake - now, 0)));
            }
        }
    }

    int readEdgeEvents(EdgeEvent* out, size_t max) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        State::Line& line = m_state->lines[m_pin];
        size_t count = 0;
        while (count < max && !line.events.empty()) {
            out[count++] = line.events.front();
            line.events.pop_front();
        }
        return static_cast<int>(count);
    }

private:
    std::shared_ptr<State> m_state;
    unsigned m_pin;
    bool m_interrupted = false;  // under the state's mutex
};

class SimChip : public Chip {
public:
    explicit SimChip(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    unsigned numLines() const override { return SimulatedChip::kLineCount; }

    zyl::UniquePtr<LineRequest> requestLine(unsigned offset, const LineSettings& settings,
                                            const char* consumer) override {
        if (offset >= SimulatedChip::kLineCount) {
            errno = EINVAL;
            return {};
        }
        std::lock_guard<std::mutex> lock(m_state->mutex);
        State::Line& line = m_state->lines[offset];
        if (line.requested) {
            errno = EBUSY;
            return {};
        }
        line.requested = true;
        line.consumer = consumer != nullptr ? consumer : "";
        line.events.clear();
        line.timedOutWaits = 0;
        m_state->apply(line, settings);
        return zyl::UniquePtr<LineRequest>(new SimLineRequest(m_state, offset));
    }

private:
    std::shared_ptr<State> m_state;
};

}  // namespace

zyl::UniquePtr<Chip> openSimulatedChip() { return zyl::UniquePtr<Chip>(new SimChip(SimulatedChip::instance().state())); }

SimulatedChip::SimulatedChip() : m_state(std::make_shared<State>()) {}

SimulatedChip& SimulatedChip::instance() {
    static SimulatedChip chip;
    return chip;
}

namespace {

template <typename T, typename F>
T readLine(const State& state, unsigned pin, F read) {
    if (pin >= SimulatedChip::kLineCount) return T{};
    std::lock_guard<std::mutex> lock(state.mutex);
    return read(state.lines[pin]);
}

}  // namespace

bool SimulatedChip::requested(unsigned pin) const {
    return readLine<bool>(*m_state, pin, [](const State::Line& l) { return l.requested; });
}
std::string SimulatedChip::consumer(unsigned pin) const {
    return readLine<std::string>(*m_state, pin, [](const State::Line& l) { return l.consumer; });
}
GPIODirE SimulatedChip::direction(unsigned pin) const {
    return readLine<GPIODirE>(*m_state, pin, [](const State::Line& l) { return l.settings.direction; });
}
GPIOEdgeE SimulatedChip::edge(unsigned pin) const {
    return readLine<GPIOEdgeE>(*m_state, pin, [](const State::Line& l) { return l.settings.edge; });
}
bool SimulatedChip::activeLow(unsigned pin) const {
    return readLine<bool>(*m_state, pin, [](const State::Line& l) { return l.settings.activeLow; });
}
bool SimulatedChip::pullUp(unsigned pin) const {
    return readLine<bool>(*m_state, pin, [](const State::Line& l) { return l.settings.pullUp; });
}
uint32_t SimulatedChip::debounceUs(unsigned pin) const {
    return readLine<uint32_t>(*m_state, pin, [](const State::Line& l) { return l.settings.debounceUs; });
}
bool SimulatedChip::physicalHigh(unsigned pin) const {
    const State& state = *m_state;
    return readLine<bool>(state, pin, [&state](const State::Line& l) { return state.physical(l); });
}
uint64_t SimulatedChip::timedOutWaits(unsigned pin) const {
    return readLine<uint64_t>(*m_state, pin, [](const State::Line& l) { return l.timedOutWaits; });
}
std::vector<SimOutputRecord> SimulatedChip::outputs(unsigned pin) const {
    return readLine<std::vector<SimOutputRecord>>(*m_state, pin, [](const State::Line& l) {
        return std::vector<SimOutputRecord>(l.history.begin(), l.history.end());
    });
}

void SimulatedChip::clearOutputs(unsigned pin) {
    if (pin >= kLineCount) return;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->lines[pin].history.clear();
}

void SimulatedChip::setInputLevel(unsigned pin, bool physicalHigh) {
    if (pin >= kLineCount) return;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    State::Line& line = m_state->lines[pin];
    line.inputSet = true;
    line.inputPhysical = physicalHigh;
    if (m_state->edgeDetection(line)) {
        line.debouncer.rawChange(m_state->logical(line), monotonicNs(), line.events);
    }
    m_state->changed.notify_all();
}

void SimulatedChip::injectEdgeEvents(unsigned pin, const std::vector<GPIOEdgeE>& edges) {
    if (pin >= kLineCount || edges.empty()) return;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    State::Line& line = m_state->lines[pin];
    if (!m_state->edgeDetection(line)) return;
    for (GPIOEdgeE type : edges) {
        line.events.push_back(EdgeEvent{type, monotonicNs()});
    }
    const bool last = edges.back() == GPIOEdgeE::Rising;
    line.inputSet = true;
    line.inputPhysical = last != line.settings.activeLow;
    line.debouncer.configure(line.settings.edge, line.settings.debounceUs, last);
    m_state->changed.notify_all();
}

void SimulatedChip::injectWaitError(unsigned pin) {
    if (pin >= kLineCount) return;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->lines[pin].waitError = true;
    m_state->changed.notify_all();
}

}  // namespace zyl::driver::board::gpio
