/*
 * Opens the audit trail as a size-rotated spdlog file and registers its logger under the name
 * "audit", by which code elsewhere can fetch it from spdlog. The instance is created on first use
 * and holds a shared reference to the logger next to the flag that makes init() a one-time step.
 * Until init() has succeeded, this class has registered no logger.
 */
#include "kesl/security/audit_logger.h"

#include <sys/stat.h>

#include <cstdio>

#include <exception>
#include <filesystem>
#include <system_error>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "log/logging.h"
#include "zyl/fs.h"

namespace kesl::security {

AuditLogger& AuditLogger::instance() {
    static AuditLogger logger;
    return logger;
}

bool AuditLogger::init(const std::string& dir, size_t maxFileSize, size_t maxFiles) {
    // Set at the very end of init(), so a failed attempt leaves it false and can be repeated.
    if (m_initialized) return true;

    const std::filesystem::path directory = zyl::fs::rootPath(dir);
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        LOG_ERROR("[AuditLogger] Cannot create log directory {}: {}", directory.string(), ec.message());
        return false;
    }
    const std::string file = directory.string() + "/audit.log";
    try {
        // The records name users and commands: every file of the log is the owner's only.
        spdlog::file_event_handlers handlers;
        // Runs for each file the sink opens, so the one created by a rotation gets mode 0600 too.
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) { ::fchmod(::fileno(stream), 0600); };
        auto sink =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, maxFileSize, maxFiles, false, handlers);
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("audit", std::move(sink));
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        // Throws when the name "audit" is already registered, which ends in the catch below.
        spdlog::register_logger(logger);
        m_logger = std::move(logger);
    } catch (const std::exception& e) {
        LOG_ERROR("[AuditLogger] Failed to initialize: {}", e.what());
        return false;
    }
    m_initialized = true;
    LOG_INFO("[AuditLogger] Initialized \u2014 writing to {}", file);
    return true;
}

}  // namespace kesl::security
