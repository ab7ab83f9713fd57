#include "log/logging.h"

#include <exception>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "log/log_stream.h"

namespace logging {

static_assert(static_cast<int>(Level::Trace) == spdlog::level::trace);
static_assert(static_cast<int>(Level::Debug) == spdlog::level::debug);
static_assert(static_cast<int>(Level::Info) == spdlog::level::info);
static_assert(static_cast<int>(Level::Warn) == spdlog::level::warn);
static_assert(static_cast<int>(Level::Error) == spdlog::level::err);
static_assert(static_cast<int>(Level::Critical) == spdlog::level::critical);
static_assert(static_cast<int>(Level::Off) == spdlog::level::off);

LvlE log = LvlE::Debug;

namespace {

// Storage whose member is constant-initialised and never destroyed.
template <typename T>
union Immortal {
    constexpr Immortal() : value() {}
    ~Immortal() {}
    T value;
};

Immortal<std::shared_ptr<spdlog::logger>> g_logger;

}  // namespace

std::shared_ptr<spdlog::logger>& s_logger = g_logger.value;

namespace {

constexpr const char* kPattern = "[%-30s:%-5#][%^%4!l%$][%Y-%m-%d %H:%M:%S] %v";
constexpr const char* kHeaderFile = "include/log/logging.h";
constexpr const char* kStreamHeaderFile = "include/log/log_stream.h";

std::shared_ptr<spdlog::sinks::sink> makeConsoleSink() {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    sink->set_color_mode(spdlog::color_mode::always);
    return sink;
}

// Sinks added at run time; a distributing sink with its own lock, shared by every logger.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& extraSinks() {
    static const auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sinks;
}

void publish(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level) {
    logger->sinks().push_back(extraSinks());
    logger->set_level(level);
    logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
    s_logger = logger;
    spdlog::set_default_logger(std::move(logger));
}

}  // namespace

std::shared_ptr<spdlog::logger>& getLogger() {
    // The first use may come from several threads at once (tests, early workers):
    // create the logger exactly once; later replacements happen during start-up only.
    static std::once_flag created;
    std::call_once(created, [] {
        if (!s_logger) init("app", spdlog::level::debug);
    });
    return s_logger;
}

void init(const std::string& name, spdlog::level::level_enum level) {
    publish(std::make_shared<spdlog::logger>(name, makeConsoleSink()), level);
}

void initWithFile(const std::string& name, const std::string& file, spdlog::level::level_enum level) {
    auto fileSink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    spdlog::sinks_init_list sinks{makeConsoleSink(), fileSink};
    publish(std::make_shared<spdlog::logger>(name, sinks), level);
}

void addSink(std::shared_ptr<spdlog::sinks::sink> sink) {
    if (sink) extraSinks()->add_sink(std::move(sink));
}

void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    if (sink) extraSinks()->remove_sink(sink);
}

void setLevel(spdlog::level::level_enum level) {
    if (s_logger) s_logger->set_level(level);
}

void setLevel(LvlE level) { setLevel(toSpdlogLevel(level)); }

spdlog::level::level_enum toSpdlogLevel(LvlE level) {
    switch (level) {
        case LvlE::None: return spdlog::level::off;
        case LvlE::Debug: return spdlog::level::debug;
        case LvlE::Info: return spdlog::level::info;
        case LvlE::Success: return spdlog::level::info;
        case LvlE::Warning: return spdlog::level::warn;
        case LvlE::Fail: return spdlog::level::err;
        case LvlE::Error: return spdlog::level::err;
        case LvlE::Exception: return spdlog::level::critical;
        case LvlE::Extra: return spdlog::level::trace;
        case LvlE::Force: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

LvlE strToLvl(const std::string& text) {
    static const struct {
        const char* upper;
        const char* lower;
        LvlE value;
    } kTable[] = {
        {"None", "none", LvlE::None},          {"Debug", "debug", LvlE::Debug},
        {"Info", "info", LvlE::Info},          {"Success", "success", LvlE::Success},
        {"Warning", "warning", LvlE::Warning}, {"Fail", "fail", LvlE::Fail},
        {"Error", "error", LvlE::Error},       {"Exception", "exception", LvlE::Exception},
        {"Extra", "extra", LvlE::Extra},       {"Force", "force", LvlE::Force},
    };
    for (const auto& row : kTable) {
        if (text == row.upper || text == row.lower) return row.value;
    }
    return LvlE::Info;
}

void write(Level level, const char* file, int line, const char* func, fmt::string_view msg) noexcept {
    try {
        getLogger()->log(spdlog::source_loc{file, line, func}, static_cast<spdlog::level::level_enum>(level),
                         spdlog::string_view_t(msg.data(), msg.size()));
    } catch (...) {
        // Logging never throws into its caller.
    }
}

bool enabled(Level level) { return getLogger()->should_log(static_cast<spdlog::level::level_enum>(level)); }

void vlog(Level level, const char* file, int line, const char* func, fmt::string_view format,
          fmt::format_args args) noexcept {
    try {
        if (!enabled(level)) return;
        fmt::memory_buffer buffer;
        try {
            fmt::vformat_to(fmt::appender(buffer), format, args);
        } catch (const std::exception& e) {
            buffer.clear();
            fmt::format_to(fmt::appender(buffer), "[log format error: {}] {}", e.what(), format);
        }
        write(level, file, line, func, fmt::string_view(buffer.data(), buffer.size()));
    } catch (...) {
    }
}

void LogHelper::dump(const void* data, size_t size, size_t bytesPerRow, bool hideOffsets) {
    if (data == nullptr || size == 0 || !enabled(Level::Debug)) return;
    if (bytesPerRow == 0) bytesPerRow = size;  // zero width: everything in one row
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(size * 3 + (size / bytesPerRow + 1) * 7);
    for (size_t offset = 0; offset < size; offset += bytesPerRow) {
        if (offset != 0) text += '\n';
        if (!hideOffsets) {
            text += fmt::format("{:04x}: ", offset);
        }
        const size_t end = offset + bytesPerRow < size ? offset + bytesPerRow : size;
        for (size_t i = offset; i < end; ++i) {
            if (i != offset) text += ' ';
            text += kDigits[bytes[i] >> 4];
            text += kDigits[bytes[i] & 0x0F];
        }
    }
    write(Level::Debug, kHeaderFile, kSourceLine, "dump", text);
}

void LogStreamWrapper::flush() noexcept {
    if (m_flushed) return;
    m_flushed = true;
    try {
        std::string text = m_stream.str();
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        if (text.empty()) return;
        const int level = static_cast<int>(m_level);
        if (level < spdlog::level::trace || level > spdlog::level::critical) return;
        write(static_cast<Level>(level), kStreamHeaderFile, kSourceLine, "flush", text);
    } catch (...) {
    }
}

}  // namespace logging
