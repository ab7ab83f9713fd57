// Sunset data and tombstones.

#include "kesl/database/kesl_database.h"
#include "kesl/database/kesl_database_detail.h"

namespace kesl {

using detail::dec;

namespace {

// Leading decimal digits after optional blanks; 0 when there are none.
unsigned long leadingNumber(std::string const& text) {
    bool ok = false;
    size_t consumed = 0;
    return zyl::string::stringTo<unsigned long>(detail::toZyl(text), ok, consumed);
}

}  // namespace

zyl::ErrorE KESLDatabase::prepareSunsetDataTable() {
    LOG_DEBUG("[Database] Preparing sunset data table .. ");
    zyl::ErrorE const result = detail::createTable(
        "CREATE TABLE IF NOT EXISTS sunset_data (id INTEGER PRIMARY KEY CHECK (id = 1),last_fetch_time INTEGER "
        "DEFAULT 0,last_success_time INTEGER DEFAULT 0,location_lat REAL DEFAULT 0.0,location_lng REAL DEFAULT "
        "0.0,sunrise_hour INTEGER DEFAULT 6,sunrise_minute INTEGER DEFAULT 0,sunset_hour INTEGER DEFAULT "
        "20,sunset_minute INTEGER DEFAULT 0);",
        "[Database] Could not execute sunset data table creation query [{}]",
        "[Database] Could not commit sunset data table [{}]");
    if (result != zyl::ErrorE::Ok) {
        return result;
    }
    LOG_DEBUG("[Database] Sunset data table prepared");
    return zyl::ErrorE::Ok;
}

zyl::ErrorE KESLDatabase::prepareTombstoneTable() {
    LOG_DEBUG("[Database] Preparing tombstones table .. ");
    zyl::ErrorE const result = detail::createTable(
        "CREATE TABLE IF NOT EXISTS tombstones (id INTEGER PRIMARY KEY AUTOINCREMENT,entity_type TEXT NOT "
        "NULL,internal_id INTEGER NOT NULL,deleted_at_utc INTEGER NOT NULL,sync_version INTEGER NOT NULL);",
        "[Database] Could not execute tombstones table creation query [{}]",
        "[Database] Could not commit tombstones table [{}]");
    if (result != zyl::ErrorE::Ok) {
        return result;
    }
    LOG_DEBUG("[Database] Tombstones table prepared");
    return zyl::ErrorE::Ok;
}

zyl::ErrorE KESLDatabase::saveSunsetData(SunsetData const& data) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query(
        "INSERT OR REPLACE INTO sunset_data (id, last_fetch_time, last_success_time, location_lat, location_lng, "
        "sunrise_hour, sunrise_minute, sunset_hour, sunset_minute) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?);");
    query.add_binding(dec<unsigned long>(data.last_fetch_time), dec<unsigned long>(data.last_success_time),
                      dec<double>(data.location_lat), dec<double>(data.location_lng), dec<int>(data.sunrise_hour),
                      dec<int>(data.sunrise_minute), dec<int>(data.sunset_hour), dec<int>(data.sunset_minute));
    zyl::ErrorE const result = detail::runAndCommit(query, "[Database] Could not execute sunset data save query [{}]",
                                                    "[Database] Could not commit sunset data [{}]");
    if (result == zyl::ErrorE::Ok) {
        LOG_DEBUG("[Database] Saved sunset data");
    }
    return result;
}

zyl::ErrorE KESLDatabase::getSunsetData(SunsetData& data) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    data = SunsetData();
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(SQLITE3_QUERY("SELECT * FROM sunset_data WHERE id = 1;"),
                         "[Database] Could not execute sunset data query [{}]", rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (rows.empty()) {
        LOG_DEBUG("[Database] No sunset data found");
        return zyl::ErrorE::Ok;
    }
    SQLite3Row const& row = rows.front();
    data.last_fetch_time = getNum<unsigned long>(row, index, "last_fetch_time", 0);
    data.last_success_time = getNum<unsigned long>(row, index, "last_success_time", 0);
    data.location_lat = getNum<double>(row, index, "location_lat", 0.0);
    data.location_lng = getNum<double>(row, index, "location_lng", 0.0);
    data.sunrise_hour = getNum<int>(row, index, "sunrise_hour", 6);
    data.sunrise_minute = getNum<int>(row, index, "sunrise_minute", 0);
    data.sunset_hour = getNum<int>(row, index, "sunset_hour", 20);
    data.sunset_minute = getNum<int>(row, index, "sunset_minute", 0);
    data.valid = true;
    return zyl::ErrorE::Ok;
}

zyl::ErrorE KESLDatabase::addTombstone(zyl::String const& entityType, kesl::cp::InternalId const& id,
                                       long deletedAtUtc, unsigned long syncVersion, uint64_t sequence) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(sequence != 0 ? "INSERT INTO tombstones (entity_type, internal_id, deleted_at_utc, "
                                        "sync_version, id) VALUES (?, ?, ?, ?, ?);"
                                      : "INSERT INTO tombstones (entity_type, internal_id, deleted_at_utc, "
                                        "sync_version) VALUES (?, ?, ?, ?);");
    query.add_binding(entityType, id.toString(), dec(deletedAtUtc), dec(syncVersion));
    if (sequence != 0) {
        query.add_binding(dec(sequence));
    }
    return detail::runAndCommit(query, "[Database] Could not execute tombstone insert query [{}]",
                                "[Database] Could not commit tombstone insert [{}]");
}

zyl::ErrorE KESLDatabase::getAllTombstones(std::vector<PersistedTombstone>& tombstones) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(
            SQLITE3_QUERY("SELECT entity_type, internal_id, deleted_at_utc, sync_version, rowid FROM tombstones "
                          "ORDER BY rowid;"),
            "[Database] Could not execute tombstone select query [{}]", rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    tombstones.reserve(tombstones.size() + rows.size());
    for (auto const& row : rows) {
        if (row.size() < 5) {
            continue;
        }
        PersistedTombstone tombstone;
        tombstone.entity_type = detail::toZyl(row[0]);
        tombstone.internal_id = kesl::cp::InternalId(static_cast<uint32_t>(leadingNumber(row[1])));
        tombstone.deleted_at_utc = static_cast<int64_t>(leadingNumber(row[2]));
        tombstone.sync_version = leadingNumber(row[3]);
        tombstone.sequence = leadingNumber(row[4]);
        tombstones.push_back(std::move(tombstone));
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE KESLDatabase::clearAllTombstones() {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    return detail::runAndCommit(SQLITE3_QUERY("DELETE FROM tombstones;"),
                                "[Database] Could not execute tombstone delete query [{}]",
                                "[Database] Could not commit tombstone delete [{}]");
}

zyl::ErrorE KESLDatabase::clearTombstonesUpTo(unsigned long syncVersion) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    SQLITE3_QUERY query("DELETE FROM tombstones WHERE sync_version <= ?;");
    query.add_binding(dec(syncVersion));
    return detail::runAndCommit(query, "[Database] Could not execute tombstone purge-up-to query [{}]",
                                "[Database] Could not commit tombstone purge-up-to [{}]");
}

zyl::ErrorE KESLDatabase::clearTombstonesUpToSequence(uint64_t sequence) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    SQLITE3_QUERY query("DELETE FROM tombstones WHERE rowid <= ?;");
    query.add_binding(dec(sequence));
    return detail::runAndCommit(query, "[Database] Could not execute tombstone purge query [{}]",
                                "[Database] Could not commit tombstone purge [{}]");
}

}  // namespace kesl
