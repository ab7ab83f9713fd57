// libgpiod 1.6 (v1 API) back end. The v1 interface has no debounce and cannot reconfigure a
// line for edge events in place, so the line is requested again for those changes and the
// debounce runs here on both raw edges. A wait polls the line's event descriptor together with
// an eventfd that interrupt() and every reconfiguration raise.

#include <gpiod.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "drivers/board/gpio_backend.h"

namespace zyl::driver::board::gpio {
namespace {

constexpr unsigned kRawBatch = 16;
// Without an eventfd a wait looks at the state again at least this often.
constexpr int64_t kUnwakeableWaitNs = 100000000;

using ChipPtr = std::shared_ptr<gpiod_chip>;

// poll()'s timeout from now to `until` (INT64_MAX: none), rounded up to whole milliseconds.
int pollTimeoutMs(int64_t nowNs, int64_t untilNs) {
    if (untilNs == INT64_MAX) {
        return -1;
    }
    const int64_t ms = (std::max<int64_t>(untilNs - nowNs, 0) + 999999) / 1000000;
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

class GpiodLineRequest : public LineRequest {
public:
    GpiodLineRequest(ChipPtr chip, gpiod_line* line, std::string consumer)
        : m_chip(std::move(chip)),
          m_line(line),
          m_consumer(std::move(consumer)),
          m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~GpiodLineRequest() override {
        if (m_requested) {
            gpiod_line_release(m_line);
        }
        if (m_wakeFd >= 0) {
            ::close(m_wakeFd);
        }
    }

    bool request(const LineSettings& settings) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return requestLocked(settings);
    }

    bool setValue(bool active) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requested && gpiod_line_set_value(m_line, active ? 1 : 0) == 0;
    }

    bool reconfigure(const LineSettings& settings) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool done = reconfigureLocked(settings);
        wake();
        return done;
    }

    void interrupt() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interrupted = true;
        wake();
    }

    WaitResultE waitEdgeEvents(int64_t timeoutNs) override {
        const int64_t deadline = timeoutNs < 0 ? INT64_MAX : monotonicNs() + timeoutNs;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            const int64_t now = monotonicNs();
            m_debouncer.poll(now, m_ready);
            if (!m_ready.empty()) {
                return WaitResultE::Events;
            }
            if (!m_requested) {
                errno = EBADF;
                return WaitResultE::Error;
            }
            if (m_interrupted) {
                m_interrupted = false;
                return WaitResultE::Timeout;
            }
            if (now >= deadline) {
                return WaitResultE::Timeout;
            }
            int64_t wakeAt = deadline;
            if (m_debouncer.pending()) {
                wakeAt = std::min(wakeAt, m_debouncer.deadlineNs());
            }
            if (m_wakeFd < 0) {
                wakeAt = std::min(wakeAt, now + kUnwakeableWaitNs);
            }
            const int lineFd = m_events ? gpiod_line_event_get_fd(m_line) : -1;
            if (m_events && lineFd < 0) {
                return WaitResultE::Error;
            }
            // The line's descriptor is polled without the lock: a reconfiguration may close it
            // meanwhile, so what it reports counts only while the generation is the same.
            const uint64_t generation = m_generation;
            pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {lineFd, POLLIN, 0}};
            lock.unlock();
            const int ready = ::poll(fds, 2, pollTimeoutMs(now, wakeAt));
            const int pollErrno = errno;
            lock.lock();
            if (ready < 0 && pollErrno != EINTR) {
                errno = pollErrno;
                return WaitResultE::Error;
            }
            if (ready <= 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                uint64_t count = 0;
                if (::read(m_wakeFd, &count, sizeof count) < 0) {
                    // Another reader took it; the state is looked at again anyway.
                }
            }
            if (generation != m_generation || !m_events || fds[1].revents == 0) {
                continue;
            }
            if ((fds[1].revents & POLLIN) == 0) {
                errno = EIO;
                return WaitResultE::Error;
            }
            gpiod_line_event raw[kRawBatch];
            const int count = gpiod_line_event_read_multiple(m_line, raw, kRawBatch);
            if (count < 0) {
                return WaitResultE::Error;
            }
            for (int i = 0; i < count; ++i) {
                m_debouncer.rawChange(raw[i].event_type == GPIOD_LINE_EVENT_RISING_EDGE, monotonicNs(), m_ready);
            }
        }
    }

    int readEdgeEvents(EdgeEvent* out, size_t max) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t count = 0;
        while (count < max && !m_ready.empty()) {
            out[count++] = m_ready.front();
            m_ready.pop_front();
        }
        return static_cast<int>(count);
    }

private:
    bool requestLocked(const LineSettings& settings) {
        gpiod_line_request_config config{};
        config.consumer = m_consumer.c_str();
        config.flags = flags(settings);
        if (settings.direction == GPIODirE::Input && settings.edge != GPIOEdgeE::None) {
            config.request_type = GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES;
        } else if (settings.direction == GPIODirE::Input) {
            config.request_type = GPIOD_LINE_REQUEST_DIRECTION_INPUT;
        } else {
            config.request_type = GPIOD_LINE_REQUEST_DIRECTION_OUTPUT;
        }
        if (gpiod_line_request(m_line, &config, settings.outputActive ? 1 : 0) != 0) {
            m_requested = false;
            return false;
        }
        m_requested = true;
        apply(settings);
        return true;
    }

    bool reconfigureLocked(const LineSettings& settings) {
        const bool wantEvents = settings.direction == GPIODirE::Input && settings.edge != GPIOEdgeE::None;
        if (m_requested && !wantEvents && !m_events) {
            const int direction = settings.direction == GPIODirE::Output ? GPIOD_LINE_REQUEST_DIRECTION_OUTPUT
                                                                         : GPIOD_LINE_REQUEST_DIRECTION_INPUT;
            if (gpiod_line_set_config(m_line, direction, flags(settings), settings.outputActive ? 1 : 0) != 0) {
                return false;
            }
            apply(settings);
            return true;
        }
        if (m_requested) {
            gpiod_line_release(m_line);
            m_requested = false;
            ++m_generation;
        }
        return requestLocked(settings);
    }

    // Has a wait look at the state again; under the lock.
    void wake() {
        const uint64_t one = 1;
        if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof one) < 0) {
            // The counter is already non-zero, so the descriptor is readable anyway.
        }
    }

    static int flags(const LineSettings& settings) {
        int result = 0;
        if (settings.activeLow) {
            result |= GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW;
        }
        if (settings.direction == GPIODirE::Input && settings.pullUp) {
            result |= GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
        }
        return result;
    }

    void apply(const LineSettings& settings) {
        ++m_generation;
        m_events = settings.direction == GPIODirE::Input && settings.edge != GPIOEdgeE::None;
        if (m_events) {
            const int value = gpiod_line_get_value(m_line);
            m_debouncer.configure(settings.edge, settings.debounceUs, value > 0);
        }
        m_ready.clear();
    }

    ChipPtr m_chip;  // the lines live as long as their chip is open
    gpiod_line* m_line;
    std::string m_consumer;
    const int m_wakeFd;
    std::mutex m_mutex;  // guards all below; a wait holds it except while it polls
    bool m_requested = false;
    bool m_interrupted = false;
    uint64_t m_generation = 0;  // counts the changes of the line's request and setting
    bool m_events = false;
    Debouncer m_debouncer;
    std::deque<EdgeEvent> m_ready;
};

class GpiodChip : public Chip {
public:
    explicit GpiodChip(ChipPtr chip) : m_chip(std::move(chip)) {}

    unsigned numLines() const override { return gpiod_chip_num_lines(m_chip.get()); }

    zyl::UniquePtr<LineRequest> requestLine(unsigned offset, const LineSettings& settings,
                                            const char* consumer) override {
        gpiod_line* line = gpiod_chip_get_line(m_chip.get(), offset);
        if (line == nullptr) {
            return {};
        }
        auto request = zyl::makeUnique<GpiodLineRequest>(m_chip, line, consumer != nullptr ? consumer : "");
        if (!request->request(settings)) {
            return {};
        }
        return zyl::UniquePtr<LineRequest>(std::move(request));
    }

private:
    ChipPtr m_chip;
};

}  // namespace

zyl::UniquePtr<Chip> openGpiodChip(const std::filesystem::path& path) {
    gpiod_chip* chip = gpiod_chip_open(path.c_str());
    if (chip == nullptr) {
        return {};
    }
    return zyl::UniquePtr<Chip>(new GpiodChip(ChipPtr(chip, gpiod_chip_close)));
}

}  // namespace zyl::driver::board::gpio
