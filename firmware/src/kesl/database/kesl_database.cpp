#include "kesl/database/kesl_database.h"

#include <climits>

#include "kesl/config/config_manager.h"
#include "kesl/database/kesl_database_detail.h"
#include "log/logging.h"
#include "zyl/string_conv.h"

namespace kesl {

zyl::UniquePtr<SQLITE3> g_database;
zyl::Mutex g_lock;

char const* getDatabasePath() { return databasePathStorage().c_str(); }

namespace detail {

bool databaseMissing() {
    if (g_database) {
        return false;
    }
    LOG_ERROR("[Database] Not open");
    return true;
}

bool run(SQLITE3_QUERY const& query, char const* failText) {
    if (g_database->execute(query) != 0) {
        g_database->perror();
        logLine(logging::Level::Error, failText, kFailed);
        return false;
    }
    return true;
}

zyl::ErrorE runAndCommit(SQLITE3_QUERY const& query, char const* execFailText, char const* commitFailText) {
    if (!run(query, execFailText)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (g_database->commit() != 0) {
        g_database->perror();
        logLine(logging::Level::Error, commitFailText, kFailed);
        return zyl::ErrorE::ExecutionError;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE runChangeAndCommit(SQLITE3_QUERY const& query, char const* execFailText, char const* commitFailText) {
    zyl::ErrorE const result = runAndCommit(query, execFailText, commitFailText);
    if (result != zyl::ErrorE::Ok) {
        return result;
    }
    std::shared_ptr<SQLite3Rows> const changed = g_database->copy_result();
    return changed && !changed->empty() ? zyl::ErrorE::Ok : zyl::ErrorE::NotFound;
}

bool runRead(SQLITE3_QUERY const& query, char const* failText, SQLite3Rows& rows, ColumnIndex& index) {
    if (!run(query, failText)) {
        return false;
    }
    rows = *g_database->copy_result();
    index = makeColumnIndex(*g_database);
    return true;
}

zyl::ErrorE readCount(SQLITE3_QUERY const& query, char const* failText, unsigned long& count) {
    SQLite3Rows rows;
    ColumnIndex index;
    if (!runRead(query, failText, rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (rows.empty() || rows.front().empty()) {
        count = 0;
        return zyl::ErrorE::NotFound;
    }
    bool ok = false;
    size_t consumed = 0;
    count = zyl::string::stringTo<unsigned long>(toZyl(rows.front()[0]), ok, consumed);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE createTable(char const* createSql, char const* execFailText, char const* commitFailText) {
    return runAndCommit(SQLITE3_QUERY(createSql), execFailText, commitFailText);
}

std::string placeholders(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += i == 0 ? "?" : ", ?";
    }
    return text;
}

}  // namespace detail

// ---- column index and row readers ----

ColumnIndex::ColumnIndex(std::vector<std::string> const& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        m_positions[names[i]] = static_cast<int>(i);
    }
}

int ColumnIndex::find(char const* column) const {
    auto const it = m_positions.find(column);
    return it == m_positions.end() ? -1 : it->second;
}

ColumnIndex makeColumnIndex(SQLITE3 const& db) { return ColumnIndex(*db.copy_column_names()); }

namespace {

std::string const* cell(SQLite3Row const& row, ColumnIndex const& index, char const* column) {
    int const position = index.find(column);
    if (position < 0 || static_cast<size_t>(position) >= row.size()) {
        return nullptr;
    }
    return &row[static_cast<size_t>(position)];
}

template <typename T>
bool parse(std::string const& text, T& out);

template <>
bool parse<long>(std::string const& text, long& out) {
    bool ok = false;
    size_t consumed = 0;
    out = zyl::string::stringTo<long>(detail::toZyl(text), ok, consumed);
    return ok;
}

template <>
bool parse<int>(std::string const& text, int& out) {
    long value = 0;
    if (!parse<long>(text, value) || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

template <>
bool parse<unsigned int>(std::string const& text, unsigned int& out) {
    bool ok = false;
    size_t consumed = 0;
    out = zyl::string::stringTo<unsigned int>(detail::toZyl(text), ok, consumed);
    return ok;
}

template <>
bool parse<unsigned long>(std::string const& text, unsigned long& out) {
    bool ok = false;
    size_t consumed = 0;
    out = zyl::string::stringTo<unsigned long>(detail::toZyl(text), ok, consumed);
    return ok;
}

template <>
bool parse<float>(std::string const& text, float& out) {
    bool ok = false;
    size_t consumed = 0;
    out = zyl::string::stringTo<float>(text.c_str(), text.size(), ok, consumed);
    return ok;
}

template <>
bool parse<double>(std::string const& text, double& out) {
    bool ok = false;
    size_t consumed = 0;
    out = zyl::string::stringTo<double>(text.c_str(), text.size(), ok, consumed);
    return ok;
}

}  // namespace

zyl::String getStr(SQLite3Row const& row, ColumnIndex const& index, char const* column, char const* defaultValue) {
    std::string const* value = cell(row, index, column);
    return value != nullptr ? detail::toZyl(*value) : zyl::String(defaultValue);
}

bool getBool(SQLite3Row const& row, ColumnIndex const& index, char const* column, bool defaultValue) {
    std::string const* value = cell(row, index, column);
    long number = 0;
    if (value == nullptr || !parse<long>(*value, number)) {
        return defaultValue;
    }
    return number != 0;
}

template <typename T>
T getNum(SQLite3Row const& row, ColumnIndex const& index, char const* column, T defaultValue) {
    std::string const* value = cell(row, index, column);
    T number{};
    if (value == nullptr || !parse<T>(*value, number)) {
        return defaultValue;
    }
    return number;
}

template int getNum<int>(SQLite3Row const&, ColumnIndex const&, char const*, int);
template unsigned int getNum<unsigned int>(SQLite3Row const&, ColumnIndex const&, char const*, unsigned int);
template long getNum<long>(SQLite3Row const&, ColumnIndex const&, char const*, long);
template unsigned long getNum<unsigned long>(SQLite3Row const&, ColumnIndex const&, char const*, unsigned long);
template float getNum<float>(SQLite3Row const&, ColumnIndex const&, char const*, float);
template double getNum<double>(SQLite3Row const&, ColumnIndex const&, char const*, double);

// ---- schema helpers ----

bool checkColumnExists(SQLITE3& db, zyl::String const& table, zyl::String const& column) {
    SQLITE3_QUERY query(std::string("PRAGMA table_info(") + table.c_str() + ");");
    if (db.execute(query) != 0) {
        db.perror();
        LOG_ERROR("[Database] Could not execute PRAGMA query [{}]", detail::kFailed);
        return false;
    }
    auto const rows = db.copy_result();
    if (rows->empty()) {
        LOG_DEBUG("[Database] No data [{}]", detail::kEmpty);
        return false;
    }
    for (auto const& row : *rows) {
        if (row.size() > 1 && row[1] == column.c_str()) {
            return true;
        }
    }
    return false;
}

zyl::ErrorE addColumnIfMissing(SQLITE3& db, zyl::String const& table, SQLite3TypeE type, zyl::String const& column,
                               zyl::String const& defaultValue) {
    std::string const sql = std::string("ALTER TABLE ") + table.c_str() + " ADD COLUMN " + column.c_str() + " " +
                            zyl::string::toString<SQLite3TypeE>(type).c_str() + " DEFAULT " + defaultValue.c_str() +
                            ";";
    if (checkColumnExists(db, table, column)) {
        return zyl::ErrorE::Ok;
    }
    if (db.execute(SQLITE3_QUERY(sql)) != 0) {
        db.perror();
        LOG_ERROR("[Database] Could not add '{}' column to '{}' table [{}]", column, table, detail::kFailed);
        return zyl::ErrorE::ExecutionError;
    }
    if (db.commit() != 0) {
        db.perror();
        LOG_ERROR("[Database] Could not commit '{}' table [{}]", table, detail::kFailed);
        return zyl::ErrorE::ExecutionError;
    }
    return zyl::ErrorE::Ok;
}

// ---- the database object ----

KESLDatabase& KESLDatabase::instance() {
    static KESLDatabase database;
    return database;
}

void KESLDatabase::ChargingStrategyInfo::reset() {
    energy = 0.0f;
    time = zyl::time::Millis(0);
}

zyl::ErrorE KESLDatabase::addColumnIfMissing(zyl::String const& table, zyl::String const& column,
                                             unsigned long defaultValue) {
    return kesl::addColumnIfMissing(*g_database, table, SQLite3TypeE::Integer, column,
                                    zyl::string::toString<unsigned long>(defaultValue));
}

zyl::ErrorE KESLDatabase::addColumnIfMissing(zyl::String const& table, zyl::String const& column,
                                             float defaultValue) {
    return kesl::addColumnIfMissing(*g_database, table, SQLite3TypeE::Real, column,
                                    zyl::string::toString<float>(defaultValue));
}

zyl::ErrorE KESLDatabase::addColumnIfMissing(zyl::String const& table, zyl::String const& column,
                                             zyl::String defaultValue) {
    return kesl::addColumnIfMissing(*g_database, table, SQLite3TypeE::Text, column, defaultValue);
}

zyl::ErrorE KESLDatabase::open() {
    if (!g_database) {
        g_database = zyl::makeUnique<SQLITE3>(std::string());
    }
    if (g_database->connected()) {
        return zyl::ErrorE::Ok;
    }
    if (!g_database->connect(getDatabasePath())) {
        g_database->perror();
        LOG_CRITICAL("[Database] Could not open database file [{}]", detail::kFailed);
        return zyl::ErrorE::FileNotOpen;
    }
    {
        // Sessions and upload selections belong to the connection they were made on.
        zyl::LockGuard<zyl::Mutex> lock(g_lock);
        m_sessions.clear();
        m_uploadSnapshot.clear();
    }

    g_database->start_transaction();
    g_database->execute(std::string("COMMIT;"));
    g_database->execute(std::string("PRAGMA journal_mode=WAL;"));
    auto const modeRows = g_database->copy_result();
    std::string const journalMode = !modeRows->empty() && !modeRows->front().empty() ? modeRows->front()[0] : "?";
    g_database->execute(std::string("PRAGMA synchronous=NORMAL;"));
    g_database->execute(std::string("PRAGMA busy_timeout=5000;"));
    g_database->execute(std::string("BEGIN;"));
    LOG_INFO("[Database] journal_mode={} synchronous=NORMAL busy_timeout=5000ms", journalMode);

    zyl::ErrorE const result = prepare();
    if (result == zyl::ErrorE::Ok) {
        LOG_INFO("[Database] Database opened and prepared");
        return zyl::ErrorE::Ok;
    }
    LOG_CRITICAL("[Database] Failed to prepare database tables");
    return result;
}

zyl::ErrorE KESLDatabase::prepare() {
    LOG_DEBUG("[Database] Preparing database tables .. ");
    zyl::ErrorE (KESLDatabase::*const steps[])() = {
        &KESLDatabase::prepareChargingReportTable, &KESLDatabase::prepareAuthTimerTable,
        &KESLDatabase::prepareRFIDTable,           &KESLDatabase::prepareSunsetDataTable,
        &KESLDatabase::prepareTombstoneTable,      &KESLDatabase::prepareEnergyRegisterTable,
    };
    for (auto const step : steps) {
        zyl::ErrorE const result = (this->*step)();
        if (result != zyl::ErrorE::Ok) {
            return result;
        }
    }
    return zyl::ErrorE::Ok;
}

void KESLDatabase::setChargingStrategySource(ChargingStrategySource source) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    m_strategySource = std::move(source);
}

kesl::device::ChargingStrategyE KESLDatabase::_currentStrategy() {
    return m_strategySource ? m_strategySource() : kesl::device::ChargingStrategyE::boost;
}

}  // namespace kesl
