#include "tools/log/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tools/log/log_database.h"
#include "tools/log/secret_mask.h"

namespace ocpp {
namespace log {

namespace {

/** @brief Registered log tables; its mutex also serialises the emission of every line */
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<LogDatabase>> loggers;
    LogDatabase* default_logger = nullptr;

    bool isRegistered(const LogDatabase* table) const {
        for (const auto& entry : loggers) {
            if (entry.second.get() == table) {
                return true;
            }
        }
        return false;
    }
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: lines may be logged during exit
    return *instance;
}

const char* const DEFAULT_TABLE = "Logs";

std::string checkedName(const char* name) {
    if (name == nullptr) {
        throw std::logic_error("basic_string: construction from null is not valid");
    }
    return name;
}

/** @brief Location as a stream would write it: a null text ends it */
std::string location(const char* file, const char* line) {
    std::string text;
    if (file != nullptr) {
        text = file;
        text += ':';
        if (line != nullptr) {
            text += line;
        }
    }
    return text;
}

/** @brief Local time of a second, formatted "%Y-%m-%dT%T" */
std::string localTime(std::time_t seconds) {
    std::tm tm_local{};
    localtime_r(&seconds, &tm_local);
    char buffer[32];
    std::size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%T", &tm_local);
    return std::string(buffer, n);
}

std::time_t nowSeconds() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

void writeLine(const std::string& line) {
    std::fwrite(line.data(), 1u, line.size(), stdout);
    std::fflush(stdout);
}

std::mutex& logFunctionMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

std::function<void(unsigned int, const std::string&)>& logFunction();

void defaultLogFunction(unsigned int level, const std::string& text) {
    static std::mutex* print_mutex = new std::mutex();
    std::string line = std::to_string(level) + " - [" + localTime(nowSeconds()) + "] - " + text + "\n";
    std::lock_guard<std::mutex> lock(*print_mutex);
    writeLine(line);
}

std::function<void(unsigned int, const std::string&)>& logFunction() {
    static auto* function = new std::function<void(unsigned int, const std::string&)>(defaultLogFunction);
    return *function;
}

}  // namespace

Logger::Logger(const char* level_tag, unsigned int level, const char* file, const char* line)
    : m_stream(), m_database(nullptr), m_level_tag(level_tag), m_level(level), m_file(file), m_line(line) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    m_database = reg.default_logger;
}

Logger::Logger(const char* name, const char* level_tag, unsigned int level, const char* file,
               const char* line)
    : m_stream(), m_database(nullptr), m_level_tag(level_tag), m_level(level), m_file(file), m_line(line) {
    std::string table = checkedName(name);
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.loggers.find(table);
    if (it != reg.loggers.end()) {
        m_database = it->second.get();
    }
}

Logger::~Logger() noexcept {
    try {
        std::string where = location(m_file, m_line);
        std::string message = m_stream.str();
        maskSecrets(message);
        maskIdTokens(message);
        std::time_t seconds = nowSeconds();

        std::string line;
        line.reserve(message.size() + where.size() + 64u);
        line += (m_level_tag != nullptr) ? m_level_tag : "";
        line += " - [";
        line += localTime(seconds);
        line += "] - ";
        line += where;
        line += " - ";
        line += message;
        line += '\n';

        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        writeLine(line);
        // A table unregistered since this line was started is not used any more
        if ((m_database != nullptr) && reg.isRegistered(m_database)) {
            m_database->log(static_cast<std::int64_t>(seconds), m_level, where, message);
        }
    } catch (...) {
        // Logging never throws
    }
}

void Logger::registerDefaultLogger(ocpp::database::Database& database, unsigned int max_entries) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.loggers.find(DEFAULT_TABLE) == reg.loggers.end()) {
        auto table = std::make_unique<LogDatabase>(database, DEFAULT_TABLE, max_entries);
        reg.default_logger = table.get();
        reg.loggers.emplace(DEFAULT_TABLE, std::move(table));
    }
}

void Logger::unregisterDefaultLogger() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.loggers.erase(DEFAULT_TABLE);
    reg.default_logger = nullptr;
}

void Logger::registerLogger(ocpp::database::Database& database, const std::string& name,
                            unsigned int max_entries) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.loggers.find(name) == reg.loggers.end()) {
        reg.loggers.emplace(name, std::make_unique<LogDatabase>(database, name, max_entries));
    }
}

ExtLogger::ExtLogger(const char* level_tag, unsigned int level, const char* file, const char* line)
    : m_stream(), m_level(level) {
    (void)level_tag;
    // As with any stream, a null text sets the fail state and drops the rest of the line
    if ((file == nullptr) || (line == nullptr)) {
        m_stream << location(file, line);
        m_stream.setstate(std::ios_base::badbit);
    } else {
        m_stream << file << ':' << line << " - ";
    }
}

ExtLogger::ExtLogger(const char* name, const char* level_tag, unsigned int level, const char* file,
                     const char* line)
    : ExtLogger(level_tag, level, file, line) {
    (void)name;
}

ExtLogger::~ExtLogger() noexcept {
    try {
        std::function<void(unsigned int, const std::string&)> function;
        {
            std::lock_guard<std::mutex> lock(logFunctionMutex());
            function = logFunction();
        }
        if (function) {
            std::string text = m_stream.str();
            maskSecrets(text);
            maskIdTokens(text);
            function(m_level, text);
        }
    } catch (...) {
        // Anything the log function throws is dropped
    }
}

void ExtLogger::registerLogFunction(std::function<void(unsigned int, const std::string&)> function) {
    std::lock_guard<std::mutex> lock(logFunctionMutex());
    logFunction() = std::move(function);
}

}  // namespace log
}  // namespace ocpp
