#pragma once

// Test helper: records the lines of the logger "app" while it lives; safe to read while other
// threads log. Create it before the threads under test start and end it after they stop.
// Tests that include it link spdlog.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "log/logging.h"

namespace testsupport {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

class LogLines {
public:
    LogLines() : m_sink(std::make_shared<Sink>()) {
        m_logger = logging::getLogger();
        logging::addSink(m_sink);
    }
    ~LogLines() {
        logging::removeSink(m_sink);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> lock(m_sink->linesMutex);
        return m_sink->lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_sink->linesMutex);
        m_sink->lines.clear();
    }
    // Lines that contain `part`.
    std::vector<std::string> matching(const std::string& part) const {
        std::vector<std::string> out;
        for (const LogLine& line : lines()) {
            if (line.text.find(part) != std::string::npos) out.push_back(line.text);
        }
        return out;
    }
    size_t count(const std::string& part) const { return matching(part).size(); }
    bool contains(const std::string& part) const { return count(part) > 0; }
    bool contains(spdlog::level::level_enum level, const std::string& part) const {
        for (const LogLine& line : lines()) {
            if (line.level == level && line.text.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Index of the first line containing `part`, or -1.
    long indexOf(const std::string& part) const {
        const std::vector<LogLine> all = lines();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].text.find(part) != std::string::npos) return static_cast<long>(i);
        }
        return -1;
    }
    bool waitFor(const std::string& part, long timeoutMs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!contains(part)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex linesMutex;
        std::vector<LogLine> lines;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard<std::mutex> lock(linesMutex);
            lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };

    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<Sink> m_sink;
};

// Polls `condition` every 5 ms until it holds or `timeoutMs` has passed.
template <typename F>
bool eventually(F condition, long timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
