#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zyl/mutex.h"
#include "zyl/string.h"
#include "zyl/string_conv.h"

struct sqlite3;

// Last failure of an SQLITE3 connection; sticky until perror().
enum class SQLite3ErrorE : uint8_t {
    None = 0,
    OpenFailure = 1,
    BindingFailure = 2,
    NotConnected = 3,
    SqlError = 4,
};

// SQL column types, spelled by toString<SQLite3TypeE>.
enum class SQLite3TypeE : uint8_t {
    Integer = 1,
    Real = 2,
    Text = 3,
    Blob = 4,
    Null = 5,
};

namespace zyl::string {
// "INTEGER", "REAL", "TEXT", "BLOB", "NULL"; "UNKNOWN" for any other value.
template <>
zyl::String toString<SQLite3TypeE>(const SQLite3TypeE& value);
}  // namespace zyl::string

using SQLite3Row = std::vector<std::string>;
using SQLite3Rows = std::vector<SQLite3Row>;

// One statement with `?` placeholders and its text values, first value for the first `?`.
struct SQLITE3_QUERY {
    std::string query;
    std::vector<std::string> bindings;

    SQLITE3_QUERY() = default;
    explicit SQLITE3_QUERY(std::string sql) : query(std::move(sql)) {}

    // Appends each argument, in order, as one text binding.
    template <typename... Args>
    void add_binding(Args const&... values) {
        (bindings.push_back(asText(values)), ...);
    }

private:
    static std::string asText(std::string const& value) { return value; }
    static std::string asText(char const* value) { return value != nullptr ? std::string(value) : std::string(); }
    static std::string asText(zyl::String const& value) { return std::string(value.c_str(), value.length()); }
};

// The shared result store a running statement appends to.
struct Callback_Data {
    std::shared_ptr<std::vector<std::string>> columnNames;
    std::shared_ptr<SQLite3Rows> rows;
};

// One SQLite connection that always has a transaction open: a change becomes durable
// only through commit(), which begins the next transaction at once. Every result is
// kept as rows of text with the column names; SQL NULL reads as the text "NULL".
// The wrapper never logs; callers read the error state and call perror().
class SQLITE3 {
public:
    // An empty path gives a wrapper without a connection. Otherwise the file is opened
    // (created when missing) and a transaction begun; a failed open throws
    // std::runtime_error("Unable to open database").
    explicit SQLITE3(std::string const& path);
    ~SQLITE3();
    SQLITE3(SQLITE3 const&) = delete;
    SQLITE3& operator=(SQLITE3 const&) = delete;

    // Closes any handle and opens `path`; on failure the state is OpenFailure and the
    // wrapper has no connection. Begins no transaction.
    bool connect(std::string const& path);
    bool connected() const { return m_db != nullptr; }

    // 0 on success, 1 on failure (state SqlError).
    int start_transaction();
    // COMMIT, then BEGIN. 0 on success; 1 on failure, and no new transaction is begun.
    int commit();

    // Raw SQL, possibly several statements, no parameters.
    void execute(std::string const& sql);
    // One parameterised statement; every binding is bound as text. 0 on success, 1 on failure.
    int execute(SQLITE3_QUERY const& query);

    std::shared_ptr<SQLite3Rows> copy_result() const;
    std::shared_ptr<std::vector<std::string>> copy_column_names() const;

    // Prints the current error state to standard error and resets it.
    void perror();

    SQLite3ErrorE errorState() const { return m_error; }
    std::string const& lastErrorMessage() const { return m_lastErrorMessage; }

    static int exec_callback(void* data, int columns, char** values, char** names);

private:
    int runControl(char const* sql);
    void clearResult();
    void closeHandle();

    SQLite3ErrorE m_error = SQLite3ErrorE::None;
    sqlite3* m_db = nullptr;
    char* m_messageBuffer = nullptr;
    std::string m_lastErrorMessage;
    std::shared_ptr<std::vector<std::string>> m_columnNames;
    std::shared_ptr<SQLite3Rows> m_rows;
    std::shared_ptr<zyl::Mutex> m_lock;
};
