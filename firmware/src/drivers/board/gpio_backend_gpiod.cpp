// libgpiod 1.6 (v1 API) back end. The v1 interface has no debounce and cannot reconfigure a
// line for edge events in place, so the line is requested again for those changes and the
// debounce runs here on both raw edges.

#include <gpiod.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include "drivers/board/gpio_backend.h"
#include "zyl/thread.h"

namespace zyl::driver::board::gpio {
namespace {

constexpr unsigned kRawBatch = 16;

using ChipPtr = std::shared_ptr<gpiod_chip>;

class GpiodLineRequest : public LineRequest {
public:
    GpiodLineRequest(ChipPtr chip, gpiod_line* line, std::string consumer)
        : m_chip(std::move(chip)), m_line(line), m_consumer(std::move(consumer)) {}

    ~GpiodLineRequest() override {
        if (m_requested) {
            gpiod_line_release(m_line);
        }
    }

    bool request(const LineSettings& settings) {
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

    bool setValue(bool active) override { return m_requested && gpiod_line_set_value(m_line, active ? 1 : 0) == 0; }

    bool reconfigure(const LineSettings& settings) override {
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
        }
        return request(settings);
    }

    WaitResultE waitEdgeEvents(int64_t timeoutNs) override {
        const int64_t deadline = monotonicNs() + timeoutNs;
        m_debouncer.poll(monotonicNs(), m_ready);
        if (!m_ready.empty()) {
            return WaitResultE::Events;
        }
        if (!m_requested) {
            errno = EBADF;
            return WaitResultE::Error;
        }
        if (!m_events) {
            zyl::thread::sleepForNs(static_cast<long>(timeoutNs));
            return WaitResultE::Timeout;
        }
        int64_t wake = deadline;
        if (m_debouncer.pending()) {
            wake = std::min(wake, m_debouncer.deadlineNs());
        }
        const int64_t waitNs = std::max<int64_t>(0, wake - monotonicNs());
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(waitNs / 1000000000);
        ts.tv_nsec = static_cast<long>(waitNs % 1000000000);
        const int waited = gpiod_line_event_wait(m_line, &ts);
        if (waited < 0) {
            return WaitResultE::Error;
        }
        if (waited > 0) {
            gpiod_line_event raw[kRawBatch];
            const int count = gpiod_line_event_read_multiple(m_line, raw, kRawBatch);
            if (count < 0) {
                return WaitResultE::Error;
            }
            for (int i = 0; i < count; ++i) {
                m_debouncer.rawChange(raw[i].event_type == GPIOD_LINE_EVENT_RISING_EDGE, monotonicNs(), m_ready);
            }
        }
        m_debouncer.poll(monotonicNs(), m_ready);
        return m_ready.empty() ? WaitResultE::Timeout : WaitResultE::Events;
    }

    int readEdgeEvents(EdgeEvent* out, size_t max) override {
        size_t count = 0;
        while (count < max && !m_ready.empty()) {
            out[count++] = m_ready.front();
            m_ready.pop_front();
        }
        return static_cast<int>(count);
    }

private:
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
    bool m_requested = false;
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
