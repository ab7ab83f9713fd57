#pragma once

// Test helpers for the firmware database: a fresh database file in a temporary folder,
// the sqlite3 command-line tool for fixtures and independent checks, and log capture.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "kesl/config/config_manager.h"
#include "kesl/database/kesl_database.h"

namespace dbtest {

// Runs `sql` through the sqlite3 tool on `file`; returns what the tool printed
// (list mode, "|" between values, one line per row).
inline std::string sqliteTool(std::filesystem::path const& file, std::string const& sql) {
    std::filesystem::path const script = file.string() + ".sql";
    testdir::writeFile(script, sql + "\n");
    std::string const command = "sqlite3 -batch '" + file.string() + "' < '" + script.string() + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, n);
        }
        ::pclose(pipe);
    }
    std::filesystem::remove(script);
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

// The entries of one kind of a station's session journal (ocpp/session-journal.db) as
// "key\tbody" lines in the order they were written, read by the sqlite3 tool; empty when none.
inline std::string journalEntries(std::filesystem::path const& ocppFolder, std::string const& kind) {
    return sqliteTool(ocppFolder / "session-journal.db",
                      ".timeout 5000\n.mode tabs\nSELECT key, body FROM entries WHERE kind = '" + kind +
                          "' ORDER BY seq;");
}

// Drops the process's connection so that the next open() starts afresh.
inline void closeDatabase() {
    kesl::KESLDatabase::instance().setChargingStrategySource(nullptr);
    kesl::g_database.reset();
}

inline zyl::ErrorE openAt(std::filesystem::path const& file) {
    closeDatabase();
    kesl::setDatabasePath(file.c_str());
    return kesl::KESLDatabase::instance().open();
}

// Runs one statement on the process's connection and commits it.
inline void exec(std::string const& sql, std::vector<std::string> const& bindings = {}) {
    SQLITE3_QUERY query(sql);
    query.bindings = bindings;
    ASSERT_EQ(kesl::g_database->execute(query), 0) << sql << ": " << kesl::g_database->lastErrorMessage();
    ASSERT_EQ(kesl::g_database->commit(), 0);
}

// Result rows of one query on the process's connection.
inline SQLite3Rows query(std::string const& sql, std::vector<std::string> const& bindings = {}) {
    SQLITE3_QUERY q(sql);
    q.bindings = bindings;
    EXPECT_EQ(kesl::g_database->execute(q), 0) << sql << ": " << kesl::g_database->lastErrorMessage();
    return *kesl::g_database->copy_result();
}

inline std::string cell(std::string const& sql, std::vector<std::string> const& bindings = {}) {
    SQLite3Rows const rows = query(sql, bindings);
    return rows.empty() || rows.front().empty() ? std::string("<none>") : rows.front().front();
}

// A fresh, opened database in its own folder for every test.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(openAt(file()), zyl::ErrorE::Ok); }
    void TearDown() override { closeDatabase(); }

    std::filesystem::path file() const { return m_dir / "database"; }
    kesl::KESLDatabase& db() { return kesl::KESLDatabase::instance(); }

    testdir::ScratchDir m_dir;
};

}  // namespace dbtest
