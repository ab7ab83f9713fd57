// Audit logger: one process-wide logger "audit", so the cases run as one sequence.

#include <gtest/gtest.h>

#include <filesystem>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "kesl/security/audit_logger.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "zyl/fs.h"

namespace {

namespace fs = std::filesystem;
using kesl::security::AuditLogger;

TEST(AuditLogger, FailuresThenFirstSuccessWins) {
    testdir::ScratchDir dir;
    testlog::LogCapture log;
    AuditLogger& audit = AuditLogger::instance();

    // An unusable directory: logged, false, and a later call tries again.
    testdir::writeFile(dir / "file", "x");
    EXPECT_FALSE(audit.init((dir / "file/audit").string(), 1024, 2));
    EXPECT_TRUE(log.contains(spdlog::level::err, "[AuditLogger] Cannot create log directory " +
                                                     (dir / "file/audit").string() + ": "));

    // A logger of that name already exists.
    auto other = std::make_shared<spdlog::logger>("audit", std::make_shared<spdlog::sinks::null_sink_mt>());
    spdlog::register_logger(other);
    EXPECT_FALSE(audit.init((dir / "taken").string(), 1024, 2));
    EXPECT_TRUE(log.contains(spdlog::level::err, "[AuditLogger] Failed to initialize: "));
    spdlog::drop("audit");

    // The fixed directory resolves under the root prefix; an existing file is appended to.
    const fs::path previous = zyl::fs::rootPrefix();
    zyl::fs::setRootPrefix(dir.path());
    fs::create_directories(dir / "data/logs/audit");
    testdir::writeFile(dir / "data/logs/audit/audit.log", "old record\n");
    EXPECT_TRUE(audit.init("/data/logs/audit", 10485760, 5));
    zyl::fs::setRootPrefix(previous);
    const std::string file = (dir / "data/logs/audit/audit.log").string();
    EXPECT_TRUE(log.contains(spdlog::level::info, "[AuditLogger] Initialized \u2014 writing to " + file));

    auto logger = spdlog::get("audit");
    ASSERT_NE(logger, nullptr);
    logger->info("card {} added", "04A1");
    EXPECT_EQ(testdir::readFile(file), "old record\ncard 04A1 added\n");
    // The records name users and commands: the owner's only, also a file written before.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Later calls keep the first set-up.
    EXPECT_TRUE(audit.init((dir / "second").string(), 1, 1));
    EXPECT_FALSE(fs::exists(dir / "second"));
    spdlog::drop("audit");
}

}  // namespace
