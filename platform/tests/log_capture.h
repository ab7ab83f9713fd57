#pragma once

// Test helper: records every line the logger "app" emits while it lives.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "log/logging.h"

namespace testlog {

struct Line {
    spdlog::level::level_enum level;
    std::string file;
    int line;
    std::string func;
    std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> lines;

    // Whether some line satisfies `match`, under the sink's lock (other threads may be logging).
    template <typename Match>
    bool any(Match match) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(lines.begin(), lines.end(), match);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.push_back({msg.level, msg.source.filename ? msg.source.filename : "", msg.source.line,
                         msg.source.funcname ? msg.source.funcname : "",
                         std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<CaptureSink>()) {
        m_logger = logging::getLogger();
        logging::addSink(m_sink);
    }
    ~LogCapture() {
        logging::removeSink(m_sink);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<Line>& lines() const { return m_sink->lines; }
    void clear() { m_sink->lines.clear(); }

    // Whether some line contains `part`.
    bool contains(const std::string& part) const {
        return m_sink->any([&](const Line& l) { return l.text.find(part) != std::string::npos; });
    }
    bool contains(spdlog::level::level_enum level, const std::string& part) const {
        return m_sink->any([&](const Line& l) { return l.level == level && l.text.find(part) != std::string::npos; });
    }

private:
    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<CaptureSink> m_sink;
};

}  // namespace testlog
