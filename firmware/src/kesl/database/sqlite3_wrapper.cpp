#include "kesl/database/sqlite3_wrapper.h"

#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>

#include "zyl/fs.h"

namespace zyl::string {

template <>
zyl::String toString<SQLite3TypeE>(const SQLite3TypeE& value) {
    switch (value) {
        case SQLite3TypeE::Integer:
            return "INTEGER";
        case SQLite3TypeE::Real:
            return "REAL";
        case SQLite3TypeE::Text:
            return "TEXT";
        case SQLite3TypeE::Blob:
            return "BLOB";
        case SQLite3TypeE::Null:
            return "NULL";
    }
    return "UNKNOWN";
}

}  // namespace zyl::string

namespace {

void appendRow(Callback_Data& data, int columns, char const* const* values, char const* const* names) {
    if (data.columnNames->empty()) {
        for (int i = 0; i < columns; ++i) {
            data.columnNames->emplace_back(names != nullptr && names[i] != nullptr ? names[i] : "NULL");
        }
    }
    SQLite3Row row;
    row.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        row.emplace_back(values != nullptr && values[i] != nullptr ? values[i] : "NULL");
    }
    data.rows->push_back(std::move(row));
}

}  // namespace

SQLITE3::SQLITE3(std::string const& path)
    : m_columnNames(std::make_shared<std::vector<std::string>>()),
      m_rows(std::make_shared<SQLite3Rows>()),
      m_lock(std::make_shared<zyl::Mutex>()) {
    if (path.empty()) {
        return;
    }
    if (!connect(path)) {
        throw std::runtime_error("Unable to open database");
    }
    start_transaction();
}

SQLITE3::~SQLITE3() {
    closeHandle();
}

void SQLITE3::closeHandle() {
    if (m_db != nullptr) {
        // The open transaction is rolled back by the close.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    if (m_messageBuffer != nullptr) {
        sqlite3_free(m_messageBuffer);
        m_messageBuffer = nullptr;
    }
}

bool SQLITE3::connect(std::string const& path) {
    closeHandle();
    sqlite3* handle = nullptr;
    // The card store is in here: owner-only, and so are the -wal and -shm files SQLite adds.
    zyl::fs::makeDatabasePrivate(path);
    int const rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        m_error = SQLite3ErrorE::OpenFailure;
        if (handle != nullptr) {
            sqlite3_close_v2(handle);
        }
        return false;
    }
    m_db = handle;
    return true;
}

int SQLITE3::runControl(char const* sql) {
    if (m_db == nullptr) {
        m_error = SQLite3ErrorE::NotConnected;
        return 1;
    }
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        m_lastErrorMessage = message != nullptr ? message : sqlite3_errmsg(m_db);
        if (message != nullptr) {
            sqlite3_free(message);
        }
        m_error = SQLite3ErrorE::SqlError;
        return 1;
    }
    return 0;
}

int SQLITE3::start_transaction() {
    return runControl("BEGIN;");
}

int SQLITE3::commit() {
    if (runControl("COMMIT;") != 0) {
        return 1;
    }
    return start_transaction();
}

void SQLITE3::clearResult() {
    m_columnNames->clear();
    m_rows->clear();
}

void SQLITE3::execute(std::string const& sql) {
    zyl::LockGuard<zyl::Mutex> lock(*m_lock);
    if (m_db == nullptr) {
        m_error = SQLite3ErrorE::NotConnected;
        return;
    }
    clearResult();
    Callback_Data data{m_columnNames, m_rows};
    if (m_messageBuffer != nullptr) {
        sqlite3_free(m_messageBuffer);
        m_messageBuffer = nullptr;
    }
    if (sqlite3_exec(m_db, sql.c_str(), &SQLITE3::exec_callback, &data, &m_messageBuffer) != SQLITE_OK) {
        if (m_messageBuffer != nullptr) {
            m_lastErrorMessage = m_messageBuffer;
            sqlite3_free(m_messageBuffer);
            m_messageBuffer = nullptr;
        } else {
            m_lastErrorMessage = sqlite3_errmsg(m_db);
        }
        m_error = SQLite3ErrorE::SqlError;
    }
}

int SQLITE3::execute(SQLITE3_QUERY const& query) {
    zyl::LockGuard<zyl::Mutex> lock(*m_lock);
    if (m_db == nullptr) {
        m_error = SQLite3ErrorE::NotConnected;
        return 1;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, query.query.c_str(), static_cast<int>(query.query.size()), &stmt, nullptr) !=
            SQLITE_OK ||
        stmt == nullptr) {
        m_lastErrorMessage = sqlite3_errmsg(m_db);
        m_error = SQLite3ErrorE::SqlError;
        sqlite3_finalize(stmt);
        return 1;
    }
    int const parameters = sqlite3_bind_parameter_count(stmt);
    if (static_cast<size_t>(parameters) > query.bindings.size()) {
        m_error = SQLite3ErrorE::BindingFailure;
        sqlite3_finalize(stmt);
        return 1;
    }
    for (int i = 0; i < parameters; ++i) {
        std::string const& value = query.bindings[static_cast<size_t>(i)];
        // SQLITE_TRANSIENT: SQLite copies the text, the caller's value may go away.
        if (sqlite3_bind_text(stmt, i + 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
            m_lastErrorMessage = sqlite3_errmsg(m_db);
            m_error = SQLite3ErrorE::SqlError;
            sqlite3_finalize(stmt);
            return 1;
        }
    }

    clearResult();
    int result = 0;
    int const columns = sqlite3_column_count(stmt);
    for (;;) {
        int const rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            break;
        }
        if (rc != SQLITE_ROW) {
            m_lastErrorMessage = sqlite3_errmsg(m_db);
            m_error = SQLite3ErrorE::SqlError;
            result = 1;
            break;
        }
        if (m_columnNames->empty()) {
            for (int i = 0; i < columns; ++i) {
                char const* name = sqlite3_column_name(stmt, i);
                m_columnNames->emplace_back(name != nullptr ? name : "NULL");
            }
        }
        SQLite3Row row;
        row.reserve(static_cast<size_t>(columns));
        for (int i = 0; i < columns; ++i) {
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                row.emplace_back("NULL");
                continue;
            }
            auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(stmt, i));
            int const bytes = sqlite3_column_bytes(stmt, i);
            row.emplace_back(text != nullptr ? std::string(text, static_cast<size_t>(bytes)) : std::string("NULL"));
        }
        m_rows->push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return result;
}

std::shared_ptr<SQLite3Rows> SQLITE3::copy_result() const {
    zyl::LockGuard<zyl::Mutex> lock(*m_lock);
    return std::make_shared<SQLite3Rows>(*m_rows);
}

std::shared_ptr<std::vector<std::string>> SQLITE3::copy_column_names() const {
    zyl::LockGuard<zyl::Mutex> lock(*m_lock);
    return std::make_shared<std::vector<std::string>>(*m_columnNames);
}

void SQLITE3::perror() {
    switch (m_error) {
        case SQLite3ErrorE::None:
            break;
        case SQLite3ErrorE::OpenFailure:
            std::fputs("SQLITE DATABASE OPEN FAILURE\n", stderr);
            break;
        case SQLite3ErrorE::BindingFailure:
            std::fputs("Query Binding Failed\n", stderr);
            break;
        case SQLite3ErrorE::NotConnected:
            std::fputs("No database connected\n", stderr);
            break;
        case SQLite3ErrorE::SqlError:
            std::fprintf(stderr, "%s\n", m_lastErrorMessage.c_str());
            break;
    }
    m_error = SQLite3ErrorE::None;
}

int SQLITE3::exec_callback(void* data, int columns, char** values, char** names) {
    appendRow(*static_cast<Callback_Data*>(data), columns, values, names);
    return 0;
}
