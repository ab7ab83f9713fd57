#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}  // namespace spdlog

namespace kesl::security {

// The size-bounded audit log: spdlog's logger "audit" writing bare records to
// <dir>/audit.log, rotated by size. The directory resolves under the root prefix.
class AuditLogger {
public:
    static AuditLogger& instance();
    AuditLogger(const AuditLogger&) = delete;
    AuditLogger& operator=(const AuditLogger&) = delete;

    // True when the log is ready, also when it already was (the arguments are then ignored).
    bool init(const std::string& dir, size_t maxFileSize, size_t maxFiles);

private:
    AuditLogger() = default;

    std::shared_ptr<spdlog::logger> m_logger;
    bool m_initialized = false;
};

}  // namespace kesl::security
