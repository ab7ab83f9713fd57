#pragma once

#include <sstream>

#include "log/logging.h"

namespace logging {

// A log line assembled with stream-style << and emitted once (on flush or destruction).
class LogStreamWrapper {
public:
    explicit LogStreamWrapper(spdlog::level::level_enum level) : m_level(level) {}
    LogStreamWrapper(const LogStreamWrapper&) = delete;
    LogStreamWrapper& operator=(const LogStreamWrapper&) = delete;
    ~LogStreamWrapper() { flush(); }

    template <typename T>
    LogStreamWrapper& operator<<(const T& value) {
        m_stream << value;
        return *this;
    }

    // Emits the text without trailing CR/LF; an empty text or a second flush emits nothing.
    void flush() noexcept;

    static constexpr int kSourceLine = __LINE__;

private:
    spdlog::level::level_enum m_level;
    std::ostringstream m_stream;
    bool m_flushed = false;
};

}  // namespace logging
