#include "database/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace ocpp {
namespace database {

namespace {

/** @brief Longest wait of a statement for a lock another connection holds */
constexpr int BUSY_TIMEOUT_MS = 2000;

/** @brief Creates the database file 0600 when missing and narrows it and its -wal, -shm and -journal
 *         files to owner-only access (SQLite creates those with the database file's mode).
 *         An existing file is never opened here: closing any descriptor of a file drops every POSIX
 *         lock this process holds on it, those of its open connections included, and a connection
 *         of another process would then take the database for unused and reset its shared memory
 *         under them. */
void makePrivate(const std::string& path) {
    if (path.empty() || (path == ":memory:") || (path.rfind("file:", 0) == 0)) {
        return;
    }
    // A new file: no connection can hold a lock on it
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string name = path + suffix;
        struct stat st;
        if ((::stat(name.c_str(), &st) == 0) && S_ISREG(st.st_mode) && ((st.st_mode & 0077) != 0)) {
            (void)::chmod(name.c_str(), st.st_mode & 0700);
        }
    }
}

}  // namespace

Database::Database()
    : m_db(nullptr),
      m_transaction_mutex(),
      m_transaction_depth(0),
      m_transaction_durable(false),
      m_transaction_began(false),
      m_transaction_abandoned(false) {}

Database::~Database() { close(); }

bool Database::open(const std::string& path) {
    if (m_db != nullptr) {
        return false;
    }
    // Keys and credentials are kept here: owner-only, like the -wal and -shm files SQLite adds
    makePrivate(path);
    // The handle is kept even on failure: lastError() explains it and close() frees it
    int rc = sqlite3_open_v2(path.c_str(), &m_db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        // A reader of the file in another process (an operator's tool) delays a write instead of failing it
        sqlite3_busy_timeout(m_db, BUSY_TIMEOUT_MS);
        // A commit appends to the write-ahead log without a sync: it survives a kill of the process,
        // and the log reaches the disk at its checkpoints. A writer that must survive a power loss
        // asks for a durable transaction.
        (void)run("PRAGMA journal_mode=WAL;");
        (void)run("PRAGMA synchronous=NORMAL;");
    }
    return (rc == SQLITE_OK);
}

bool Database::run(const char* sql) {
    return (m_db != nullptr) && (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK);
}

Database::Transaction::Transaction(Database& database, bool durable)
    : m_database(database), m_began(false), m_ended(false) {
    m_database.m_transaction_mutex.lock();
    if (m_database.m_transaction_depth++ == 0u) {
        m_database.m_transaction_durable = false;
        m_database.m_transaction_abandoned = false;
        // The write lock is taken now: the scope's statements do not wait for it one by one
        m_database.m_transaction_began = m_database.run("BEGIN IMMEDIATE;");
    }
    m_began = m_database.m_transaction_began;
    m_database.m_transaction_durable = m_database.m_transaction_durable || durable;
}

Database::Transaction::~Transaction() { (void)end(true); }

bool Database::Transaction::commit() { return end(true); }

void Database::Transaction::rollback() { (void)end(false); }

bool Database::Transaction::end(bool keep) {
    if (m_ended) {
        return false;
    }
    m_ended = true;
    Database& db = m_database;
    db.m_transaction_abandoned = db.m_transaction_abandoned || !keep;
    bool kept = db.m_transaction_began && !db.m_transaction_abandoned;
    if (--db.m_transaction_depth == 0u) {
        if (kept) {
            if (db.m_transaction_durable) {
                (void)db.run("PRAGMA synchronous=FULL;");
            }
            kept = db.run("COMMIT;");
            if (db.m_transaction_durable) {
                (void)db.run("PRAGMA synchronous=NORMAL;");
            }
        }
        if (!kept && db.m_transaction_began) {
            // Also after a failed commit, which leaves the transaction open: its statements are
            // given up, not left to join the next ones
            (void)db.run("ROLLBACK;");
        }
        db.m_transaction_began = false;
    }
    db.m_transaction_mutex.unlock();
    return kept;
}

bool Database::close() {
    if (m_db == nullptr) {
        return false;
    }
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    return true;
}

std::string Database::lastError() const {
    if (m_db == nullptr) {
        return std::string();
    }
    return sqlite3_errmsg(m_db);
}

std::unique_ptr<Database::Query> Database::query(const std::string& sql) {
    if (m_db == nullptr) {
        return nullptr;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    if (statement == nullptr) {
        // Only blanks or comments: nothing to run
        return nullptr;
    }
    return std::unique_ptr<Query>(new Query(*this, statement));
}

Database::Query::Query(Database& database, sqlite3_stmt* statement)
    : m_database(database), m_statement(statement), m_has_rows(false) {}

Database::Query::~Query() { sqlite3_finalize(m_statement); }

bool Database::Query::bind(int index) { return sqlite3_bind_null(m_statement, index + 1) == SQLITE_OK; }

bool Database::Query::bind(int index, const std::vector<std::uint8_t>& value) {
    return sqlite3_bind_blob(m_statement, index + 1, value.data(), static_cast<int>(value.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

bool Database::Query::bind(int index, double value) {
    return sqlite3_bind_double(m_statement, index + 1, value) == SQLITE_OK;
}

bool Database::Query::bind(int index, int value) {
    return sqlite3_bind_int(m_statement, index + 1, value) == SQLITE_OK;
}

bool Database::Query::bind(int index, bool value) {
    return sqlite3_bind_int(m_statement, index + 1, value ? 1 : 0) == SQLITE_OK;
}

bool Database::Query::bind(int index, unsigned int value) {
    return sqlite3_bind_int(m_statement, index + 1, static_cast<int>(value)) == SQLITE_OK;
}

bool Database::Query::bind(int index, long value) {
    return sqlite3_bind_int64(m_statement, index + 1, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

bool Database::Query::bind(int index, unsigned long value) {
    return sqlite3_bind_int64(m_statement, index + 1, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

bool Database::Query::bind(int index, const std::string& value) {
    return sqlite3_bind_text(m_statement, index + 1, value.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
}

bool Database::Query::bind(int index, const char* value) {
    return sqlite3_bind_text(m_statement, index + 1, value, -1, SQLITE_TRANSIENT) == SQLITE_OK;
}

bool Database::Query::exec() {
    m_has_rows = false;
    int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) {
        m_has_rows = true;
        return true;
    }
    return (rc == SQLITE_DONE);
}

bool Database::Query::next() { return sqlite3_step(m_statement) == SQLITE_ROW; }

void Database::Query::reset() { sqlite3_reset(m_statement); }

std::string Database::Query::lastError() const { return m_database.lastError(); }

bool Database::Query::isNull(int column) { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

int Database::Query::getInt32(int column) { return sqlite3_column_int(m_statement, column); }

unsigned int Database::Query::getUInt32(int column) {
    return static_cast<unsigned int>(sqlite3_column_int(m_statement, column));
}

bool Database::Query::getBool(int column) { return getInt32(column) != 0; }

std::int64_t Database::Query::getInt64(int column) {
    return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, column));
}

std::uint64_t Database::Query::getUInt64(int column) {
    return static_cast<std::uint64_t>(sqlite3_column_int64(m_statement, column));
}

double Database::Query::getFloat(int column) { return sqlite3_column_double(m_statement, column); }

std::string Database::Query::getString(int column) {
    const unsigned char* text = sqlite3_column_text(m_statement, column);
    if (text == nullptr) {
        throw std::logic_error("basic_string: construction from null is not valid");
    }
    int size = sqlite3_column_bytes(m_statement, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Database::Query::getBlob(int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_statement, column));
    int size = sqlite3_column_bytes(m_statement, column);
    if ((data == nullptr) || (size <= 0)) {
        return std::vector<std::uint8_t>();
    }
    return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace database
}  // namespace ocpp
