#ifndef OCPP_LOG_LOGGER_H
#define OCPP_LOG_LOGGER_H

#include <functional>
#include <sstream>
#include <string>

namespace ocpp {
namespace database {
class Database;
}  // namespace database

namespace log {

class LogDatabase;

/** @brief Level tags (with their colour) and numbers of the stack's log lines */
#define OCPP_LOG_TAG_COM "\x1b[34m[  COM  ]\x1b[0m"
#define OCPP_LOG_TAG_INFO "\x1b[30m[ INFO  ]\x1b[0m"
#define OCPP_LOG_TAG_WARNING "\x1b[33m[WARNING]\x1b[0m"
#define OCPP_LOG_TAG_ERROR "\x1b[31m[ ERROR ]\x1b[0m"

constexpr unsigned int LOG_LEVEL_COM = 1u;
constexpr unsigned int LOG_LEVEL_INFO = 2u;
constexpr unsigned int LOG_LEVEL_WARNING = 3u;
constexpr unsigned int LOG_LEVEL_ERROR = 4u;

/** @brief Base name of a source path (the text after the last '/') */
constexpr const char* sourceFileName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; p++) {
        if (*p == '/') {
            name = p + 1;
        }
    }
    return name;
}

#define OCPP_LOG_STRINGIFY_(x) #x
#define OCPP_LOG_STRINGIFY(x) OCPP_LOG_STRINGIFY_(x)
#define OCPP_LOG_LINE OCPP_LOG_STRINGIFY(__LINE__)
#define OCPP_LOG_FILE ::ocpp::log::sourceFileName(__FILE__)

/** @brief Log lines to the default table: `OCPP_LOG_INFO << "text" << value;` */
#define OCPP_LOG_COM \
    ::ocpp::log::Logger(OCPP_LOG_TAG_COM, ::ocpp::log::LOG_LEVEL_COM, OCPP_LOG_FILE, OCPP_LOG_LINE)
#define OCPP_LOG_INFO \
    ::ocpp::log::Logger(OCPP_LOG_TAG_INFO, ::ocpp::log::LOG_LEVEL_INFO, OCPP_LOG_FILE, OCPP_LOG_LINE)
#define OCPP_LOG_WARNING \
    ::ocpp::log::Logger(OCPP_LOG_TAG_WARNING, ::ocpp::log::LOG_LEVEL_WARNING, OCPP_LOG_FILE, OCPP_LOG_LINE)
#define OCPP_LOG_ERROR \
    ::ocpp::log::Logger(OCPP_LOG_TAG_ERROR, ::ocpp::log::LOG_LEVEL_ERROR, OCPP_LOG_FILE, OCPP_LOG_LINE)

/**
 * @brief One log line, emitted when the object is destroyed
 *
 * The line goes to standard output and, when the line is bound to a registered log
 * table, into that table. Secret configuration values in OCPP frames are masked in both.
 */
class Logger {
public:
    /** @brief A line bound to the default table (none when no default is registered) */
    Logger(const char* level_tag, unsigned int level, const char* file, const char* line);
    /** @brief A line bound to the table registered as name; a null name raises std::logic_error */
    Logger(const char* name, const char* level_tag, unsigned int level, const char* file, const char* line);
    virtual ~Logger() noexcept;

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <typename T>
    Logger& operator<<(const T& value) {
        m_stream << value;
        return *this;
    }
    Logger& operator<<(bool value) {
        m_stream << (value ? "true" : "false");
        return *this;
    }
    Logger& operator<<(const char* value) {
        // A null text sets the stream's fail state, which drops the rest of the line
        if (value == nullptr) {
            m_stream.setstate(std::ios_base::badbit);
        } else {
            m_stream << value;
        }
        return *this;
    }

    /** @brief Registers the table "Logs" as default table unless one is registered */
    static void registerDefaultLogger(ocpp::database::Database& database, unsigned int max_entries);
    /** @brief Removes and destroys the default table; later lines are not stored */
    static void unregisterDefaultLogger();
    /** @brief Registers a table under name unless that name is registered */
    static void registerLogger(ocpp::database::Database& database, const std::string& name,
                               unsigned int max_entries);

private:
    std::stringstream m_stream;
    LogDatabase* m_database;
    const char* m_level_tag;
    unsigned int m_level;
    const char* m_file;
    const char* m_line;
};

/** @brief One log line handed to the process-wide log function when destroyed */
class ExtLogger {
public:
    ExtLogger(const char* level_tag, unsigned int level, const char* file, const char* line);
    ExtLogger(const char* name, const char* level_tag, unsigned int level, const char* file,
              const char* line);
    virtual ~ExtLogger() noexcept;

    ExtLogger(const ExtLogger&) = delete;
    ExtLogger& operator=(const ExtLogger&) = delete;

    template <typename T>
    ExtLogger& operator<<(const T& value) {
        m_stream << value;
        return *this;
    }
    ExtLogger& operator<<(bool value) {
        m_stream << (value ? "true" : "false");
        return *this;
    }

    /** @brief Replaces the process-wide function; an empty one silences every later line */
    static void registerLogFunction(std::function<void(unsigned int, const std::string&)> function);

private:
    std::stringstream m_stream;
    unsigned int m_level;
};

}  // namespace log
}  // namespace ocpp

#endif  // OCPP_LOG_LOGGER_H
