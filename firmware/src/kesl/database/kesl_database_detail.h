#pragma once

// Shared frame of the table operations: not-open check, run, commit and their log lines.

#include <fmt/format.h>

#include <cstdint>

#include "kesl/database/kesl_database.h"
#include "log/logging.h"

namespace kesl::detail {

// The result placed in the brackets of a failure line: the wrapper's failure result.
constexpr int kFailed = 1;
// The result placed in the brackets of an empty-result line.
constexpr int kEmpty = 0;

// Logs a line whose text is known only at run time; `text` holds "{}" placeholders.
template <typename... Args>
void logLine(logging::Level level, char const* text, Args const&... args) {
    logging::vlog(level, __FILE__, __LINE__, "KESLDatabase", fmt::string_view(text), fmt::make_format_args(args...));
}

// True (after logging "[Database] Not open") when the process has no database wrapper.
bool databaseMissing();
// The result of a store call that needs the database and finds it closed.
constexpr zyl::ErrorE kNotOpen = zyl::ErrorE::DeviceNotReadyForOperation;

// Runs a query; on failure prints the SQLite message, logs `failText` and gives false.
bool run(SQLITE3_QUERY const& query, char const* failText);

// Runs a writing query and commits it. ExecutionError after perror() and the matching
// line when either fails; Ok otherwise.
zyl::ErrorE runAndCommit(SQLITE3_QUERY const& query, char const* execFailText, char const* commitFailText);

// As runAndCommit for a query ending in "RETURNING id": NotFound when it changed no row.
zyl::ErrorE runChangeAndCommit(SQLITE3_QUERY const& query, char const* execFailText, char const* commitFailText);

// Runs a reading query; on success fills `rows` and `index` with the result.
bool runRead(SQLITE3_QUERY const& query, char const* failText, SQLite3Rows& rows, ColumnIndex& index);

// Runs a COUNT(*) query into `count`. ExecutionError after the failure line (count untouched);
// NotFound, with count 0, when the result holds no value; Ok otherwise.
zyl::ErrorE readCount(SQLITE3_QUERY const& query, char const* failText, unsigned long& count);

// Creates a table and commits it, with the preparation's log lines.
zyl::ErrorE createTable(char const* createSql, char const* execFailText, char const* commitFailText);

// "?, ?, ..." with `count` placeholders, for an IN list.
std::string placeholders(size_t count);

// Non-empty and made of decimal digits only.
bool allDigits(zyl::String const& text);
// auth_by as stored: the number of older rows, or the text compared without regard to case.
kesl::cp::common::AuthorizedByE decodeAuthorizedBy(SQLite3Row const& row, ColumnIndex const& index);
// A stop reason's text, or the digits of its number (at most 11); anything else is unknown.
kesl::cp::common::StopReasonE decodeStopReason(zyl::String const& text);

template <typename T>
zyl::String dec(T const& value) {
    return zyl::string::toString<T>(value);
}

// An OFFSET or LIMIT value: SQLite reads integers as signed 64-bit (a negative LIMIT means
// none), so larger values are held at the largest one.
inline zyl::String rowCount(unsigned long value) {
    constexpr unsigned long kMax = static_cast<unsigned long>(INT64_MAX);
    return zyl::string::toString<unsigned long>(value > kMax ? kMax : value);
}

inline zyl::String flag(bool value) { return value ? "1" : "0"; }

inline zyl::String toZyl(std::string const& text) { return zyl::String(text.c_str(), text.size()); }

}  // namespace kesl::detail
