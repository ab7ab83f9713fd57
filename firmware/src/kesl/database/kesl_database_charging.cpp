// Charging reports: the table, writing sessions, decoding rows.

#include <cctype>

#include "kesl/database/kesl_database.h"
#include "kesl/database/kesl_database_detail.h"
#include "kesl/rfid/uid_mask.h"

namespace kesl {

using detail::dec;
using kesl::cp::common::AuthorizedByE;
using kesl::cp::common::StopReasonE;

namespace {

constexpr char const* kReportQueryFailed = "[Database] Could not execute charging report query [{}]";
constexpr char const* kReportCommitFailed = "[Database] Could not commit charging report [{}]";
// What a finished report row gives back for its log line
constexpr char const* kReturningWritten =
    " RETURNING id, evse_internal_id, token, round(stop_energy - start_energy, 3), stop_reason;";

// Writes the one log line of a finished report. The token is masked before it is printed, and an
// empty one or the text NULL is shown as none.
void logReportWritten(std::string const& id, std::string const& chargePoint, std::string const& token,
                      std::string const& energy, std::string const& reason) {
    LOG_INFO("[Database] Charging report {} written: CP {}, token {}, energy {} Wh, stop reason {}", id, chargePoint,
             token.empty() || token == "NULL" ? std::string("none") : std::string(rfid::maskedUid(token)), energy,
             reason);
}

// The line of each row a query ending in kReturningWritten finished.
void logReportsWritten() {
    // Takes the result of the statement that ran last on the shared connection, so it has to be
    // called under g_lock before another query runs.
    std::shared_ptr<SQLite3Rows> const rows = g_database->copy_result();
    if (!rows) return;
    for (SQLite3Row const& row : *rows) {
        // The cells are read by position, in the order of kReturningWritten and of the SELECT in
        // writeChargingWithoutEnergy. Those column lists and this call have to change together.
        if (row.size() >= 5) logReportWritten(row[0], row[1], row[2], row[3], row[4]);
    }
}

}  // namespace

// True for text made of decimal digits alone. Empty text gives false, as does a sign or a space,
// so -1 is not taken for a number. decodeAuthorizedBy uses this to tell numeric values from names.
bool detail::allDigits(zyl::String const& text) {
    if (text.empty()) {
        return false;
    }
    for (size_t i = 0; i < text.length(); ++i) {
        // The cast is needed because std::isdigit is undefined for negative values, which a plain
        // char can hold for non-ASCII bytes.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

namespace {

zyl::String energyText(float value) { return zyl::string::toString<float>(value); }

// The first row `query` picks: ExecutionError after the failure line, NotFound for none. Under g_lock.
zyl::ErrorE readReportRow(SQLITE3_QUERY const& query, char const* failText, HistoryRecord& row) {
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, failText, rows, index)) return zyl::ErrorE::ExecutionError;
    if (rows.empty()) return zyl::ErrorE::NotFound;
    row = rowToHistoryRecord(rows.front(), index);
    return zyl::ErrorE::Ok;
}

// Stored durations are whole seconds, and the division cuts off the rest: 1999 ms becomes 1.
zyl::String seconds(zyl::time::TimeValue const& time) { return dec<long>(zyl::time::Millis(time).value() / 1000); }

// Ends the finished row that `which` (bound to `keys`) picks at the later of its own last record
// and the record at `stopTimestamp` (UTC ms) with `energy` (Wh) since its start, stopped for
// `reason`. Its parts are made to fit that end: the strategies' energies sum to its energy, its
// times fit its span. `ended` gets where it ends. NotFound when no such row exists. Under g_lock.
template <typename... Keys>
zyl::ErrorE endRowAtRecord(char const* which, long stopTimestamp, float energy, StopReasonE reason,
                           KESLDatabase::ReportEnd& ended, Keys const&... keys) {
    // `which` is a fixed SQL fragment from the callers, and its placeholders come first, so the
    // keys are bound before IN_PROGRESS. The last condition keeps a running session out of reach,
    // because its row is still being written by _updateCharging.
    SQLITE3_QUERY select(std::string("SELECT * FROM charging_reports WHERE ") + which + " AND stop_reason != ?;");
    select.add_binding(keys..., KESLDatabase::IN_PROGRESS);
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(select, kReportQueryFailed, rows, index)) return zyl::ErrorE::ExecutionError;
    if (rows.empty()) return zyl::ErrorE::NotFound;
    HistoryRecord const row = rowToHistoryRecord(rows.front(), index);
    // The row's own end is the starting point and is replaced only by a strictly later record.
    // With equal times the stored end and energy stay, and atRecord tells the caller that the
    // record was not used. The reason is rewritten in either case.
    ended.stopTimestamp = row.stop_timestamp;
    ended.energy = row.stop_energy - row.start_energy;
    ended.atRecord = stopTimestamp > row.stop_timestamp;
    if (ended.atRecord) {
        ended.stopTimestamp = stopTimestamp;
        ended.energy = energy;
    }
    // Scales the strategy energies to the new total. With 500 Wh eco and 1500 Wh normal stored and
    // a new total of 3000 Wh, share is 1.5 and the parts become 750 and 2250. If no strategy holds
    // energy there is nothing to scale; the factor 1.0 avoids a division by zero and the parts
    // stay 0.
    double const strategies = static_cast<double>(row.eko_energy) + row.normal_energy + row.boost_energy;
    double const share = strategies > 0.0 ? ended.energy / strategies : 1.0;
    // Timestamps are in milliseconds and durations in seconds, hence the division. An end at or
    // before the start gives a span of 0 instead of a negative one.
    long const span = ended.stopTimestamp > row.start_timestamp ? (ended.stopTimestamp - row.start_timestamp) / 1000 : 0;
    long const chargingTime = row.charging_time < span ? row.charging_time : span;
    unsigned long const times = static_cast<unsigned long>(row.eko_time) + row.normal_time + row.boost_time;
    // Shortens the strategy times in proportion when together they exceed the charging time. With
    // 400 s eco, 600 s normal and a charging time of 900 s, they become 400 * 900 / 1000 = 360 and
    // 540. Multiplying before dividing keeps the precision, and rounding down keeps the sum within
    // the limit. Times that already fit are written back unchanged, which also covers times = 0,
    // so there is no division by zero.
    auto fitted = [&](unsigned int time) {
        return times > static_cast<unsigned long>(chargingTime)
                   ? dec<unsigned long>(static_cast<unsigned long>(time) * static_cast<unsigned long>(chargingTime) / times)
                   : dec<unsigned int>(time);
    };
    // The end energy is computed from the row's own start_energy, because `energy` counts from the
    // start of the session and is not a meter reading. Setting sent to 0 puts the corrected row
    // back in the state of one that was not sent yet.
    SQLITE3_QUERY query(
        "UPDATE charging_reports SET stop_timestamp = ?, stop_energy = start_energy + ?, stop_reason = ?, "
        "charging_time = ?, eko_energy = ?, normal_energy = ?, boost_energy = ?, eko_time = ?, normal_time = ?, "
        "boost_time = ?, sent = 0 WHERE id = ? RETURNING id;");
    query.add_binding(dec<long>(ended.stopTimestamp), energyText(ended.energy),
                      kesl::cp::common::stopReasonToString(reason), dec<long>(chargingTime),
                      energyText(static_cast<float>(row.eko_energy * share)),
                      energyText(static_cast<float>(row.normal_energy * share)),
                      energyText(static_cast<float>(row.boost_energy * share)), fitted(row.eko_time),
                      fitted(row.normal_time), fitted(row.boost_time), dec<unsigned long>(row.id));
    // Its "written" line came with its finish
    return detail::runChangeAndCommit(query, kReportQueryFailed, kReportCommitFailed);
}

}  // namespace

namespace detail {

// Reads both forms auth_by can have: digits are cast to the enum, anything else is looked up by
// name. The numeric form can remain when the migration in prepareChargingReportTable failed, so
// this must keep handling it.
AuthorizedByE decodeAuthorizedBy(SQLite3Row const& row, ColumnIndex const& index) {
    zyl::String const text = getStr(row, index, "auth_by", "");
    if (allDigits(text)) {
        return static_cast<AuthorizedByE>(getNum<unsigned int>(row, index, "auth_by", 0));
    }
    return kesl::cp::common::stringToAuthorizedBy(text);
}

// Tries the reason as a name first and as a number second. A stored 7 is no known name, parses as
// a number within the limit and is cast to the enum value 7. A number above 11 or unreadable text
// gives unknown, so no value beyond that limit is cast.
StopReasonE decodeStopReason(zyl::String const& text) {
    StopReasonE const reason = kesl::cp::common::stringToStopReason(text);
    if (reason != StopReasonE::unknown || text.empty()) {
        return reason;
    }
    bool ok = false;
    size_t consumed = 0;
    unsigned int const number = zyl::string::stringTo<unsigned int>(text, ok, consumed);
    return ok && number <= 11 ? static_cast<StopReasonE>(number) : StopReasonE::unknown;
}

}  // namespace detail

// Turns a report row into a HistoryRecord by column name. The queries feeding it use SELECT *, so
// a column added to the table reaches it without a change to them. Timestamps come out in
// milliseconds and the charging and strategy times in seconds, as they were written. It does not
// check whether the session has ended; callers select on stop_reason for that.
HistoryRecord rowToHistoryRecord(SQLite3Row const& row, ColumnIndex const& index) {
    HistoryRecord record;
    record.id = getNum<unsigned long>(row, index, "id", 0);
    record.internal_id = getNum<unsigned int>(row, index, "internal_id", 0);
    record.start_timestamp = getNum<long>(row, index, "start_timestamp", 0);
    record.stop_timestamp = getNum<long>(row, index, "stop_timestamp", 0);
    record.charging_time = getNum<long>(row, index, "charging_time", 0);
    record.rfid_uid = getStr(row, index, "rfid_uid", "");
    record.token = getStr(row, index, "token", "");
    record.start_energy = getNum<float>(row, index, "start_energy", 0.0f);
    record.stop_energy = getNum<float>(row, index, "stop_energy", 0.0f);
    record.evse_id = getStr(row, index, "evse_id", "");
    record.evse_internal_id = getStr(row, index, "evse_internal_id", "");
    record.authorized_by = detail::decodeAuthorizedBy(row, index);
    record.strategy_info_avail = getBool(row, index, "strategy_info_avail", false);
    record.eko_energy = getNum<float>(row, index, "eko_energy", 0.0f);
    record.eko_time = getNum<unsigned int>(row, index, "eko_time", 0);
    record.normal_energy = getNum<float>(row, index, "normal_energy", 0.0f);
    record.normal_time = getNum<unsigned int>(row, index, "normal_time", 0);
    record.boost_energy = getNum<float>(row, index, "boost_energy", 0.0f);
    record.boost_time = getNum<unsigned int>(row, index, "boost_time", 0);
    record.connector_id = getNum<unsigned int>(row, index, "connector_id", 0);
    record.stop_reason = detail::decodeStopReason(getStr(row, index, "stop_reason", ""));
    record.transaction_id = getStr(row, index, "transaction_id", "");
    record.price_per_kwh = getNum<float>(row, index, "price_per_kwh", 0.0f);
    record.fee_per_session = getNum<float>(row, index, "fee_per_session", 0.0f);
    record.fee_currency = getStr(row, index, "fee_currency", "");
    record.fee_occupancy_after_charging_done = getNum<float>(row, index, "fee_occupancy_after_charging_done", 0.0f);
    record.fee_occupancy_after_charging_done_sec =
        getNum<unsigned int>(row, index, "fee_occupancy_after_charging_done_sec", 0);
    record.fee_occupancy_after_session_start = getNum<float>(row, index, "fee_occupancy_after_session_start", 0.0f);
    record.fee_occupancy_after_session_start_sec =
        getNum<unsigned int>(row, index, "fee_occupancy_after_session_start_sec", 0);
    return record;
}

// Brings the report table to its current shape in three steps: create it, add the missing columns,
// then convert auth_by. Columns such as stop_reason, evse_internal_id and transaction_id are not
// in the CREATE statement, so the second step is needed for a new database too. A failure in the
// first two steps is returned, while a failed conversion is only logged.
zyl::ErrorE KESLDatabase::prepareChargingReportTable() {
    LOG_DEBUG("[Database] Preparing ChargingReport table .. ");
    zyl::ErrorE result = detail::createTable(
        "CREATE TABLE IF NOT EXISTS charging_reports (id INTEGER PRIMARY KEY AUTOINCREMENT,start_timestamp INTEGER "
        "NOT NULL,stop_timestamp INTEGER NOT NULL,charging_time INTEGER DEFAULT 0,rfid_uid TEXT DEFAULT '',token TEXT "
        "DEFAULT '',start_energy REAL DEFAULT 0.0,stop_energy REAL DEFAULT 0.0,evse_id INTEGER DEFAULT 0 NOT "
        "NULL,auth_by INTEGER DEFAULT 0 NOT NULL,strategy_info_avail INTEGER DEFAULT 0,eko_energy REAL DEFAULT "
        "0.0,eko_time INTEGER DEFAULT 0,normal_energy REAL DEFAULT 0.0,normal_time INTEGER DEFAULT 0,boost_energy "
        "REAL DEFAULT 0.0,boost_time INTEGER DEFAULT 0,sent INTEGER DEFAULT 0);",
        "[Database] Could not execute charging report table creation query [{}]",
        "[Database] Could not commit charging report table [{}]");
    if (result != zyl::ErrorE::Ok) {
        return result;
    }

    struct Column {
        char const* name;
        SQLite3TypeE type;
        char const* textDefault;
    };
    // A new column is added as an entry here. A Text entry has to bring a default with its SQL
    // quotes included, because the switch below passes it on as it stands; the numeric types take
    // 0 and leave textDefault null.
    static Column const columns[] = {
        {"strategy_info_avail", SQLite3TypeE::Integer, nullptr},
        {"eko_energy", SQLite3TypeE::Real, nullptr},
        {"eko_time", SQLite3TypeE::Integer, nullptr},
        {"normal_energy", SQLite3TypeE::Real, nullptr},
        {"normal_time", SQLite3TypeE::Integer, nullptr},
        {"boost_energy", SQLite3TypeE::Real, nullptr},
        {"boost_time", SQLite3TypeE::Integer, nullptr},
        {"charging_time", SQLite3TypeE::Integer, nullptr},
        {"connector_id", SQLite3TypeE::Integer, nullptr},
        {"stop_reason", SQLite3TypeE::Text, "'unknown'"},
        {"internal_id", SQLite3TypeE::Text, "''"},
        {"evse_internal_id", SQLite3TypeE::Text, "''"},
        {"authorization_source_internal_id", SQLite3TypeE::Text, "''"},
        {"price_per_kwh", SQLite3TypeE::Real, nullptr},
        {"fee_per_session", SQLite3TypeE::Real, nullptr},
        {"fee_currency", SQLite3TypeE::Text, "''"},
        {"fee_per_kwh", SQLite3TypeE::Real, nullptr},
        {"fee_occupancy_after_charging_done", SQLite3TypeE::Real, nullptr},
        {"fee_occupancy_after_charging_done_sec", SQLite3TypeE::Integer, nullptr},
        {"fee_occupancy_after_session_start", SQLite3TypeE::Real, nullptr},
        {"fee_occupancy_after_session_start_sec", SQLite3TypeE::Integer, nullptr},
        {"transaction_id", SQLite3TypeE::Text, "''"},
    };
    zyl::String const table("charging_reports");
    for (auto const& column : columns) {
        switch (column.type) {
            case SQLite3TypeE::Integer:
                result = addColumnIfMissing(table, column.name, 0UL);
                break;
            case SQLite3TypeE::Real:
                result = addColumnIfMissing(table, column.name, 0.0f);
                break;
            default:
                result = addColumnIfMissing(table, column.name, zyl::String(column.textDefault));
                break;
        }
        if (result != zyl::ErrorE::Ok) {
            if (zyl::String(column.name) == "transaction_id") {
                LOG_ERROR("[Database] Could not add transaction_id column to charging report table");
            } else {
                LOG_ERROR("[Database] Could not add column to charging report table");
            }
            return result;
        }
    }

    // Older versions stored auth_by as a number; rewrite those values as their texts.
    std::string sql = "UPDATE charging_reports SET auth_by = CASE auth_by";
    SQLITE3_QUERY migration;
    // Adds one WHEN branch and one binding per enum value, in the same order, so each number meets
    // its own text. The range ends at AuthorizedByE::ocpp; a stored number above it falls to the
    // ELSE branch and becomes unknown.
    for (unsigned value = 0; value <= static_cast<unsigned>(AuthorizedByE::ocpp); ++value) {
        sql += " WHEN " + std::to_string(value) + " THEN ?";
        migration.add_binding(kesl::cp::common::authorizedByToString(static_cast<AuthorizedByE>(value)));
    }
    // The typeof test makes the conversion repeatable. Names stay text in spite of the column's
    // INTEGER type, so rows already converted are passed over at the next start.
    sql += " ELSE ? END WHERE typeof(auth_by) = 'integer';";
    migration.add_binding(kesl::cp::common::authorizedByToString(AuthorizedByE::unknown));
    migration.query = sql;
    if (g_database->execute(migration) != 0) {
        g_database->perror();
        LOG_WARN(
            "[Database] auth_by integer→string migration failed [{}] — non-fatal, rowToHistoryRecord/serialize handle "
            "both forms",
            detail::kFailed);
    } else {
        g_database->commit();
    }

    LOG_DEBUG("[Database] Charging report table prepared");
    return zyl::ErrorE::Ok;
}

// Drops the in-memory tracking of a charge point; the report rows are not touched. Its callers,
// writeChargingStart and resumeChargingSession, already hold g_lock. After this, _updateCharging
// refuses the forgotten record ids with InvalidState.
void KESLDatabase::_forgetChargePointSessions(zyl::String const& chargePointId) {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        // erase returns the iterator after the removed entry, so the loop goes on from there and
        // never advances an iterator that is no longer valid.
        it = it->second.chargePointId == chargePointId ? m_sessions.erase(it) : std::next(it);
    }
}

namespace {

// Inserts a report row and commits; its id, or 0 after a logged failure.
unsigned long insertReport(zyl::String const& rfidUid, zyl::String const& token, float energy,
                           zyl::String const& chargePointId, AuthorizedByE authorizedBy, unsigned int connectorId,
                           ChargingRecordPricing const& pricing, long startMs, long stopMs, zyl::String const& reason,
                           kesl::cp::InternalId const& sessionId) {
    // The values below are bound by position and have to follow this column list. RETURNING hands
    // back the new row's id without a second query.
    SQLITE3_QUERY query(
        "INSERT INTO charging_reports (start_timestamp, stop_timestamp, charging_time, rfid_uid, token, start_energy, "
        "stop_energy, evse_id, auth_by, strategy_info_avail, eko_energy, eko_time, normal_energy, normal_time, "
        "boost_energy, boost_time, sent, connector_id, stop_reason, internal_id, evse_internal_id, price_per_kwh, "
        "fee_per_session, fee_currency, fee_occupancy_after_charging_done, fee_occupancy_after_charging_done_sec, "
        "fee_occupancy_after_session_start, fee_occupancy_after_session_start_sec) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id;");
    // Start and end energy both get the same reading, so a new report begins with 0 Wh. The
    // charging time, the strategy values and sent begin at 0, and the charge point id goes into
    // both evse_id and evse_internal_id.
    query.add_binding(dec<long>(startMs), dec<long>(stopMs), "0", rfidUid, token, energyText(energy),
                      energyText(energy), chargePointId, kesl::cp::common::authorizedByToString(authorizedBy), "1",
                      "0.0", "0", "0.0", "0", "0.0", "0", "0", dec<unsigned int>(connectorId), reason,
                      sessionId.toString(), chargePointId, energyText(pricing.price_per_kwh),
                      energyText(pricing.fee_per_session), pricing.fee_currency,
                      energyText(pricing.fee_occupancy_after_charging_done),
                      dec<unsigned int>(pricing.fee_occupancy_after_charging_done_sec),
                      energyText(pricing.fee_occupancy_after_session_start),
                      dec<unsigned int>(pricing.fee_occupancy_after_session_start_sec));
    if (!detail::run(query, kReportQueryFailed)) {
        return 0;
    }
    auto const rows = g_database->copy_result();
    if (g_database->commit() != 0) {
        g_database->perror();
        LOG_ERROR("[Database] Could not commit charging report [{}]", detail::kFailed);
        return 0;
    }
    bool ok = false;
    size_t consumed = 0;
    unsigned long const id = rows->empty() || rows->front().empty()
                                 ? 0
                                 : zyl::string::stringTo<unsigned long>(detail::toZyl(rows->front()[0]), ok, consumed);
    // AUTOINCREMENT ids start at 1, which leaves 0 free to mean failure here and in the callers.
    if (!ok || id == 0) {
        LOG_ERROR("[Database] Could not execute charging report query [{}]", detail::kFailed);
        return 0;
    }
    return id;
}

}  // namespace

// Begins a report: inserts a row marked IN_PROGRESS and opens the matching entry in m_sessions
// under the row id. The caller passes that id to updateLastCharging for each reading and once more
// with a stop reason to finish. After a restart the entry is gone, and resumeChargingSession
// rebuilds it from the row. On failure recordId is 0, yet the charge point's earlier session is no
// longer tracked, since that happens before the database is touched.
zyl::ErrorE KESLDatabase::writeChargingStart(zyl::String const& rfidUid, zyl::String const& token, float startEnergy,
                                             zyl::String const& chargePointId, AuthorizedByE authorizedBy,
                                             unsigned int connectorId, ChargingRecordPricing const& pricing,
                                             unsigned long& recordId, kesl::cp::InternalId* internalId) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    recordId = 0;
    // A new session on a charge point ends the tracking of its earlier one.
    _forgetChargePointSessions(chargePointId);
    zyl::time::Millis const now = zyl::time::getUTCTimestamp();
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    kesl::cp::InternalId const sessionId = kesl::cp::InternalId::generate();
    unsigned long const id = insertReport(rfidUid, token, startEnergy, chargePointId, authorizedBy, connectorId,
                                          pricing, now.value(), now.value(), zyl::String(IN_PROGRESS), sessionId);
    if (id == 0) {
        return zyl::ErrorE::ExecutionError;
    }

    // The entry is made only after the insert was committed, so each tracked session has a row
    // behind it. The start reading and time become the base from which the first update computes
    // its differences.
    ChargingSession& session = m_sessions[id];
    session.chargePointId = chargePointId;
    session.lastEnergy = startEnergy;
    session.lastTimestamp = now;
    session.eco.reset();
    session.normal.reset();
    session.boost.reset();
    recordId = id;
    if (internalId != nullptr) {
        *internalId = sessionId;
    }
    return zyl::ErrorE::Ok;
}

// Writes a report that is finished from the start, with the same reading as start and end energy.
// No entry goes into m_sessions, so updateLastCharging answers InvalidState for its id. Later
// corrections go through the methods that work on finished rows, such as endChargingRowAtRecord.
zyl::ErrorE KESLDatabase::writeChargingWithoutEnergy(zyl::String const& rfidUid, zyl::String const& token,
                                                     float energy, zyl::String const& chargePointId,
                                                     AuthorizedByE authorizedBy, unsigned int connectorId,
                                                     ChargingRecordPricing const& pricing, long startTimestamp,
                                                     long stopTimestamp, StopReasonE reason,
                                                     unsigned long& recordId) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    recordId = 0;
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    long const now = zyl::time::getUTCTimestamp().value();
    // The end is held to the present and the start to the end. With now = 10000, an end of 12000
    // and a start of 11000 both become 10000, so the row never lies in the future or ends before
    // it starts.
    long const stop = stopTimestamp < now ? stopTimestamp : now;
    recordId = insertReport(rfidUid, token, energy, chargePointId, authorizedBy, connectorId, pricing,
                            startTimestamp < stop ? startTimestamp : stop, stop,
                            kesl::cp::common::stopReasonToString(reason), kesl::cp::InternalId::generate());
    if (recordId == 0) return zyl::ErrorE::ExecutionError;
    // Its line reads as every other report's
    SQLITE3_QUERY written("SELECT id, evse_internal_id, token, round(stop_energy - start_energy, 3), stop_reason FROM "
                          "charging_reports WHERE id = ?;");
    written.add_binding(dec<unsigned long>(recordId));
    // The report is already committed here, so a failed read costs only the log line and the
    // result stays Ok.
    if (detail::run(written, kReportQueryFailed)) logReportsWritten();
    return zyl::ErrorE::Ok;
}

// Corrects the end of a finished report found by transaction and charge point. If several rows
// carry the same transaction id, the one with the highest id is taken. endRowAtRecord does the
// work and describes how the values are fitted.
zyl::ErrorE KESLDatabase::endChargingAtRecord(zyl::String const& chargePointId, zyl::String const& transactionId,
                                              long stopTimestamp, float energy, StopReasonE reason,
                                              ReportEnd& ended) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    // The subquery needs its own IN_PROGRESS test: without it a running row could be the newest
    // match, and the outer condition would then reject it instead of falling back to an older
    // finished row. Its three placeholders are bound in the order of the last three arguments.
    return endRowAtRecord(
        "id = (SELECT MAX(id) FROM charging_reports WHERE transaction_id = ? AND evse_internal_id = ? AND "
        "stop_reason != ?)",
        stopTimestamp, energy, reason, ended, transactionId, chargePointId, IN_PROGRESS);
}

zyl::ErrorE KESLDatabase::endChargingRowAtRecord(unsigned long recordId, long stopTimestamp, float energy,
                                                 StopReasonE reason, ReportEnd& ended) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    return endRowAtRecord("id = ?", stopTimestamp, energy, reason, ended, dec<unsigned long>(recordId));
}

// Moves the start of a report to an earlier time and never to a later one. The condition
// start_timestamp > ? also leaves out an equal time, so a repeated call changes nothing and does
// not reset sent.
zyl::ErrorE KESLDatabase::updateChargingStart(unsigned long recordId, long startTimestamp) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query(
        "UPDATE charging_reports SET start_timestamp = ?, sent = 0 WHERE id = ? AND start_timestamp > ? RETURNING id;");
    query.add_binding(dec<long>(startTimestamp), dec<unsigned long>(recordId), dec<long>(startTimestamp));
    return detail::runChangeAndCommit(query, kReportQueryFailed, kReportCommitFailed);
}

zyl::ErrorE KESLDatabase::updateLastCharging(unsigned long recordId, float energy) {
    return _updateCharging(recordId, energy, nullptr);
}

zyl::ErrorE KESLDatabase::updateLastCharging(unsigned long recordId, float energy, StopReasonE reason) {
    return _updateCharging(recordId, energy, &reason);
}

// Common path of both updateLastCharging overloads; a null `reason` means an intermediate reading,
// any other ends the session. It takes the differences since the last call, adds them to the
// bucket of the current strategy, and writes the totals to the row. `energy` is a meter reading
// like the start energy, not the amount charged so far. The session must have been opened by
// writeChargingStart or resumeChargingSession.
zyl::ErrorE KESLDatabase::_updateCharging(unsigned long recordId, float energy, StopReasonE const* reason) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    auto const found = m_sessions.find(recordId);
    if (found == m_sessions.end()) {
        LOG_ERROR("[Database] Charging start not written");
        return zyl::ErrorE::InvalidState;
    }
    ChargingSession& session = found->second;
    // A falling reading would give a negative difference. The base is lowered to the new reading
    // instead, so this step adds 0: after 5000 a reading of 4800 adds nothing, and a following
    // 5000 adds 200.
    if (session.lastEnergy > energy) {
        LOG_WARN("[Database] End energy {} is less than last energy {}", energy, session.lastEnergy);
        session.lastEnergy = energy;
    }
    zyl::time::Millis const now = zyl::time::getUTCTimestamp();
    // Both differences are taken before the new values replace the old ones. The whole interval
    // goes to the strategy active now, even if it changed in between, so the split is as fine as
    // the calls are frequent.
    float const energyDelta = energy - session.lastEnergy;
    zyl::time::TimeValue const timeDelta = now - session.lastTimestamp;
    session.lastEnergy = energy;
    session.lastTimestamp = now;

    kesl::device::ChargingStrategyE const strategy = _currentStrategy();
    ChargingStrategyInfo* bucket = nullptr;
    switch (strategy) {
        case kesl::device::ChargingStrategyE::eco:
            bucket = &session.eco;
            break;
        case kesl::device::ChargingStrategyE::normal:
            bucket = &session.normal;
            break;
        case kesl::device::ChargingStrategyE::boost:
            bucket = &session.boost;
            break;
        default:
            // Without a bucket the interval is missing from the strategy values and from
            // charging_time, which is their sum. The end energy and stop time are still written.
            LOG_WARN("[Database] Unknown charging strategy {}", kesl::device::chargingStrategyToString(strategy));
            break;
    }
    if (bucket != nullptr) {
        bucket->energy += energyDelta;
        bucket->time = bucket->time + timeDelta;
    }

    std::string sql =
        "UPDATE charging_reports SET stop_timestamp = ?,stop_energy = ?,charging_time = ?, eko_energy = ?, eko_time = "
        "?, normal_energy = ?, normal_time = ?, boost_energy = ?, boost_time = ?, sent = ?";
    // Only the finishing update asks for the row's values back, since they feed the log line at
    // the end. An intermediate update leaves stop_reason alone, so the row stays IN_PROGRESS.
    sql += reason != nullptr ? ",stop_reason = ? WHERE id = ?" + std::string(kReturningWritten) : " WHERE id = ?;";
    SQLITE3_QUERY query(sql);
    // The row gets totals and not differences, so a failed write is made good by the next
    // successful one. The charging time is summed in full and cut to seconds afterwards: 1500 ms
    // eco and 1700 ms normal give 3 s in total, but 1 s each in their own columns.
    query.add_binding(dec<long>(now.value()), energyText(energy),
                      seconds(session.eco.time + session.normal.time + session.boost.time),
                      energyText(session.eco.energy), seconds(session.eco.time), energyText(session.normal.energy),
                      seconds(session.normal.time), energyText(session.boost.energy), seconds(session.boost.time), "0");
    // The reason is bound between the values and the id, matching its place in the SQL built
    // above.
    if (reason != nullptr) {
        query.add_binding(kesl::cp::common::stopReasonToString(*reason));
    }
    query.add_binding(dec<unsigned long>(recordId));
    zyl::ErrorE const result = detail::runAndCommit(query, kReportQueryFailed, kReportCommitFailed);
    // The session is dropped only after the finishing write succeeded. On failure it stays
    // tracked, so the caller can finish the report with another call.
    if (result == zyl::ErrorE::Ok && reason != nullptr) {
        m_sessions.erase(recordId);
        logReportsWritten();
    }
    return result;
}

// Stores the transaction id on a report, running or finished, and resets sent so the changed row
// counts as not sent. transactionReportRow and endChargingAtRecord find the report by this id
// afterwards.
zyl::ErrorE KESLDatabase::updateLastChargingTransactionId(unsigned long recordId, zyl::String const& transactionId) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query("UPDATE charging_reports SET transaction_id = ?, sent = 0 WHERE id = ? RETURNING id;");
    query.add_binding(transactionId, dec<unsigned long>(recordId));
    zyl::ErrorE const result = detail::runChangeAndCommit(query, "[Database] Could not update transaction_id [{}]",
                                                    "[Database] Could not commit transaction_id update [{}]");
    if (result == zyl::ErrorE::Ok) {
        LOG_DEBUG("[Database] Updated last record transaction_id: {}", transactionId);
    }
    return result;
}

// Finds the report row that belongs to a transaction, or returns 0 for none or a failure. A row
// already carrying the id wins. Otherwise the newest row without an id qualifies if it started at
// or after sinceMs, lies above afterRow, lies above the rows of other transactions on this charge
// point, and is not in `others`. With row 10 of transaction 41 and unnamed rows 11 and 12, asking
// for 42 gives 12, or 11 when `others` holds 12.
unsigned long KESLDatabase::transactionReportRow(zyl::String const& chargePointId, zyl::String const& transactionId,
                                                long sinceMs, unsigned long afterRow,
                                                std::vector<unsigned long> const& others) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return 0;
    }
    // An empty id names no row. A row without one is begun after the reports of the transactions
    // before it (the times are whole seconds: a charge that ended in the same second is older)
    zyl::String const named = transactionId.length() == 0 ? zyl::String("-") : transactionId;
    std::string excluded;
    // The ids are written straight into the SQL because their number varies. They are unsigned
    // integers, so the text contains nothing but digits and commas. With an empty list the NOT IN
    // part is left out altogether.
    for (unsigned long other : others) excluded += (excluded.empty() ? "" : ",") + std::to_string(other);
    // The comparison in ORDER BY yields 1 or 0, so descending order puts the row named by the
    // transaction ahead of unnamed ones, whatever their ids. COALESCE turns the missing maximum
    // into 0 when no other transaction is stored; a comparison with NULL would rule out the
    // unnamed rows.
    SQLITE3_QUERY query(
        "SELECT id FROM charging_reports WHERE evse_internal_id = ? AND (transaction_id = ? OR "
        "(transaction_id = '' AND start_timestamp >= ? AND id > ? AND id > (SELECT COALESCE(MAX(id), 0) FROM "
        "charging_reports WHERE evse_internal_id = ? AND transaction_id != '' AND transaction_id != ?)" +
        (excluded.empty() ? std::string() : " AND id NOT IN (" + excluded + ")") +
        ")) ORDER BY transaction_id = ? DESC, id DESC LIMIT 1;");
    query.add_binding(chargePointId, named, dec<long>(sinceMs), dec<unsigned long>(afterRow), chargePointId, named,
                      named);
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, kReportQueryFailed, rows, index) || rows.empty() || rows.front().empty()) {
        return 0;
    }
    bool ok = false;
    size_t consumed = 0;
    unsigned long const id = zyl::string::stringTo<unsigned long>(detail::toZyl(rows.front()[0]), ok, consumed);
    return ok ? id : 0;
}

// Returns the highest id among the charge point's finished reports, with the running one left out.
// COALESCE makes it 0 when there is none, the same value as after a failure.
unsigned long KESLDatabase::lastEndedReportRow(zyl::String const& chargePointId) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return 0;
    }
    SQLITE3_QUERY query(
        "SELECT COALESCE(MAX(id), 0) FROM charging_reports WHERE evse_internal_id = ? AND stop_reason != ?;");
    query.add_binding(chargePointId, IN_PROGRESS);
    unsigned long row = 0;
    // 0 after a failure: no row is taken for an earlier one
    static_cast<void>(detail::readCount(query, kReportQueryFailed, row));
    return row;
}

zyl::ErrorE KESLDatabase::getReportTransactionId(unsigned long recordId, std::string& transactionId) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query("SELECT * FROM charging_reports WHERE id = ?;");
    query.add_binding(dec<unsigned long>(recordId));
    HistoryRecord row;
    const zyl::ErrorE read = readReportRow(query, "[Database] Could not query a report's transaction [{}]", row);
    // The output is assigned only when the row was read. A report that has no transaction id yet
    // gives Ok with an empty text, while a missing report gives NotFound.
    if (read == zyl::ErrorE::Ok) transactionId.assign(row.transaction_id.c_str(), row.transaction_id.length());
    return read;
}

// Replaces the reason of a finished report and leaves its times and energies as they are. A
// running row is excluded, because overwriting IN_PROGRESS would end the report without its final
// values and hide it from getUnfinalisedSessions.
zyl::ErrorE KESLDatabase::updateChargingStopReason(unsigned long recordId, StopReasonE reason) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query("UPDATE charging_reports SET stop_reason = ?, sent = 0 WHERE id = ? AND stop_reason != ? RETURNING id;");
    query.add_binding(kesl::cp::common::stopReasonToString(reason), dec<unsigned long>(recordId), IN_PROGRESS);
    return detail::runChangeAndCommit(query, "[Database] Could not update stop_reason [{}]",
                                      "[Database] Could not commit stop_reason update [{}]");
}

// Rebuilds the tracking of an unfinished report from its row, so that updateLastCharging works
// again after m_sessions was lost. Other tracking of the same charge point is dropped first, as at
// a new start. A finished or missing row gives NotFound and changes nothing.
zyl::ErrorE KESLDatabase::resumeChargingSession(unsigned long recordId) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query("SELECT * FROM charging_reports WHERE id = ? AND stop_reason = ?;");
    query.add_binding(dec<unsigned long>(recordId), IN_PROGRESS);
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, kReportQueryFailed, rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (rows.empty()) {
        LOG_ERROR("[Database] No unfinished charging report {}", recordId);
        return zyl::ErrorE::NotFound;
    }
    HistoryRecord const record = rowToHistoryRecord(rows.front(), index);
    _forgetChargePointSessions(record.evse_internal_id);
    ChargingSession& session = m_sessions[recordId];
    session.chargePointId = record.evse_internal_id;
    // The last stored reading is the base for the next update. If the row holds 4200 and the next
    // reading is 4500, the 300 in between are counted for the strategy active at that time.
    session.lastEnergy = record.stop_energy;
    // The time the station was down is not charging time.
    session.lastTimestamp = zyl::time::getUTCTimestamp();
    // The totals continue from the stored values, since each update overwrites the columns with
    // the session's totals. Starting at zero would wipe what was recorded before.
    session.eco.energy = record.eko_energy;
    session.eco.time = zyl::time::Sec(static_cast<long>(record.eko_time));
    session.normal.energy = record.normal_energy;
    session.normal.time = zyl::time::Sec(static_cast<long>(record.normal_time));
    session.boost.energy = record.boost_energy;
    session.boost.time = zyl::time::Sec(static_cast<long>(record.boost_time));
    return zyl::ErrorE::Ok;
}

// Collects the reports still marked IN_PROGRESS, newest first. These can then be continued with
// resumeChargingSession or closed with finalizeInterruptedSession. Rows are appended, so the
// caller passes an empty vector to get just these. Finding none is Ok.
zyl::ErrorE KESLDatabase::getUnfinalisedSessions(std::vector<HistoryRecord>& sessions) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query("SELECT * FROM charging_reports WHERE stop_reason = ? ORDER BY id DESC;");
    query.add_binding(IN_PROGRESS);
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, "[Database] Could not query unfinalised sessions [{}]", rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (rows.empty()) {
        LOG_DEBUG("[Database] No unfinalised sessions found");
        return zyl::ErrorE::Ok;
    }
    for (auto const& row : rows) {
        sessions.push_back(rowToHistoryRecord(row, index));
    }
    LOG_DEBUG("[Database] Found {} unfinalised session(s)", sessions.size());
    return zyl::ErrorE::Ok;
}

// Reads one finished report. A running one gives NotFound just like an unknown id, and `row` is
// written only when the result is Ok.
zyl::ErrorE KESLDatabase::getEndedCharging(unsigned long recordId, HistoryRecord& row) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query("SELECT * FROM charging_reports WHERE id = ? AND stop_reason != ?;");
    query.add_binding(dec<unsigned long>(recordId), IN_PROGRESS);
    return readReportRow(query, "[Database] Could not query an ended session [{}]", row);
}

// Closes a report without a new meter reading: stop time and reason are set, while energies and
// strategy times stay as the last update left them. It does not need an entry in m_sessions, so it
// works after a restart without resumeChargingSession.
zyl::ErrorE KESLDatabase::finalizeInterruptedSession(unsigned long recordId, long stopTimestamp, StopReasonE reason) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query("UPDATE charging_reports SET stop_timestamp = ?,stop_reason = ?,sent = 0 WHERE id = ?" +
                        std::string(kReturningWritten));
    query.add_binding(dec<long>(stopTimestamp), kesl::cp::common::stopReasonToString(reason),
                      dec<unsigned long>(recordId));
    if (g_database->execute(query) != 0) {
        g_database->perror();
        LOG_ERROR("[Database] Could not finalize interrupted session record {} [{}]", recordId, detail::kFailed);
        return zyl::ErrorE::ExecutionError;
    }
    if (g_database->commit() != 0) {
        g_database->perror();
        LOG_ERROR("[Database] Could not commit finalized session record {} [{}]", recordId, detail::kFailed);
        return zyl::ErrorE::ExecutionError;
    }
    // Erasing an id that is not tracked does nothing. If the session was tracked, it ends here,
    // after the commit, and later updates for this id are refused.
    m_sessions.erase(recordId);
    logReportsWritten();
    return zyl::ErrorE::Ok;
}

// Assigns another token to a report together with how it was authorized, and blanks rfid_uid so
// the old card no longer stands beside the new token.
zyl::ErrorE KESLDatabase::updateChargingToken(unsigned long recordId, zyl::String const& token,
                                             AuthorizedByE authorizedBy) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    // IS NOT compares like != but also treats NULL as a plain value, so a row whose token is NULL
    // is updated too. A row that already has this token is left alone, including its auth_by and
    // sent. The token is therefore bound twice, as the new value and for the comparison.
    SQLITE3_QUERY query(
        "UPDATE charging_reports SET rfid_uid = '', token = ?, auth_by = ?, sent = 0 WHERE id = ? AND token IS NOT ? "
        "RETURNING id;");
    query.add_binding(token, kesl::cp::common::authorizedByToString(authorizedBy), dec<unsigned long>(recordId), token);
    return detail::runChangeAndCommit(query, kReportQueryFailed, kReportCommitFailed);
}

}  // namespace kesl
