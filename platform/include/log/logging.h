#pragma once

// Process-wide logger "app". spdlog stays out of this header: the formatting
// and the logger itself live in the library.

#include <cstddef>
#include <memory>
#include <string>

#include <fmt/core.h>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}  // namespace sinks
namespace level {
enum level_enum : int;
}  // namespace level
}  // namespace spdlog

namespace logging {

// Call-site levels; the values equal spdlog's level numbers.
enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Critical = 5, Off = 6 };

// The library's own level vocabulary.
enum class LvlE : int {
    None = 0,
    Debug = 1,
    Info = 2,
    Success = 3,
    Warning = 4,
    Fail = 5,
    Error = 6,
    Exception = 7,
    Extra = 8,
    Force = 9,
};

// The level the service last chose; setting it alone changes nothing.
extern LvlE log;

// The logger "app"; empty until the first getLogger(). Never destroyed, so that a worker still
// running at process exit (a detached one) logs into a live logger.
extern std::shared_ptr<spdlog::logger>& s_logger;

// The logger, created on first use with level debug.
std::shared_ptr<spdlog::logger>& getLogger();

// Further sinks (the incident sink, test captures). They may be added and removed at any
// time, also while other threads log; every logger built by init/initWithFile feeds them.
void addSink(std::shared_ptr<spdlog::sinks::sink> sink);
void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Builds the logger (colour console sink, common pattern), replaces any previous
// one and makes it spdlog's default logger.
void init(const std::string& name, spdlog::level::level_enum level);
// As init, with a second plain file sink on `file` (truncated on open).
void initWithFile(const std::string& name, const std::string& file, spdlog::level::level_enum level);

// Sets the logger's level if a logger exists; never creates it.
void setLevel(spdlog::level::level_enum level);
void setLevel(LvlE level);

spdlog::level::level_enum toSpdlogLevel(LvlE level);
// Exact match of "Debug"/"debug" etc.; anything else is Info.
LvlE strToLvl(const std::string& text);

// Emits one already formatted message with its source location.
void write(Level level, const char* file, int line, const char* func, fmt::string_view msg) noexcept;
// Formats and emits one message if the level is enabled. Never throws.
void vlog(Level level, const char* file, int line, const char* func, fmt::string_view format,
          fmt::format_args args) noexcept;
// Whether a message of this level would be emitted.
bool enabled(Level level);

template <typename... Args>
inline void logAt(Level level, const char* file, int line, const char* func, fmt::format_string<Args...> format,
                  Args&&... args) {
    vlog(level, file, line, func, format, fmt::make_format_args(args...));
}

struct LogHelper {
    // Hex dump of `size` bytes as one debug message; nothing for null data or size 0.
    static void dump(const void* data, size_t size, size_t bytesPerRow, bool hideOffsets);
    static constexpr int kSourceLine = __LINE__;
};

}  // namespace logging

#define LOG_AT(level, ...) ::logging::logAt((level), __FILE__, __LINE__, static_cast<const char*>(__func__), __VA_ARGS__)
#define LOG_TRACE(...) LOG_AT(::logging::Level::Trace, __VA_ARGS__)
#define LOG_DEBUG(...) LOG_AT(::logging::Level::Debug, __VA_ARGS__)
#define LOG_INFO(...) LOG_AT(::logging::Level::Info, __VA_ARGS__)
#define LOG_WARN(...) LOG_AT(::logging::Level::Warn, __VA_ARGS__)
#define LOG_ERROR(...) LOG_AT(::logging::Level::Error, __VA_ARGS__)
#define LOG_CRITICAL(...) LOG_AT(::logging::Level::Critical, __VA_ARGS__)
