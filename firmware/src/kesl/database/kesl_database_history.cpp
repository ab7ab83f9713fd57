// Charging history: queries, the cloud upload selection and marking, clean-up.

#include <climits>
#include <set>

#include <nlohmann/json.hpp>

#include "kesl/database/kesl_database.h"
#include "kesl/database/kesl_database_detail.h"

namespace kesl {

using detail::dec;
using kesl::cp::common::StopReasonE;

namespace {

constexpr char const* kReportQueryFailed = "[Database] Could not execute charging report query [{}]";
constexpr char const* kReportCommitFailed = "[Database] Could not commit charging report [{}]";
// 17520 hours is 730 days of 24 hours; cleanupChargingRecords() subtracts it from the current time
// to find the oldest start it keeps.
constexpr long kRowLifetimeHours = 17520;

// Empty text becomes JSON null, so the receiver can tell a missing value from a real one. Going
// through c_str() ends the text at its first NUL byte.
nlohmann::json textOrNull(zyl::String const& text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text.c_str());
}

// Zero is treated as "not set" and becomes null, so a fee of exactly 0 can't be reported as a
// number through this helper.
nlohmann::json numberOrNull(float value) {
    return value == 0.0f ? nlohmann::json(nullptr) : nlohmann::json(static_cast<double>(value));
}

// Gives the stop reason as text whatever form the row holds. A missing column, an empty value or a
// number above 11 gives "unknown"; text that isn't all digits is passed on as stored, without a
// check against the known reasons.
std::string uploadStopReason(SQLite3Row const& row, ColumnIndex const& index) {
    if (index.find("stop_reason") < 0) {
        return "unknown";
    }
    zyl::String const text = getStr(row, index, "stop_reason", "");
    if (text.empty()) {
        return "unknown";
    }
    if (detail::allDigits(text)) {
        bool ok = false;
        size_t consumed = 0;
        unsigned int const number = zyl::string::stringTo<unsigned int>(text, ok, consumed);
        // The range check must come before the cast, since only 0 to 11 are accepted as
        // StopReasonE values here: "12" gives "unknown". The returned std::string copies the
        // characters before any temporary in this expression ends.
        return ok && number <= 11 ? kesl::cp::common::stopReasonToString(static_cast<StopReasonE>(number)).c_str()
                                  : "unknown";
    }
    return text.c_str();
}

// The upload record of one row, as the cloud receives it.
nlohmann::json uploadRecord(SQLite3Row const& row, ColumnIndex const& index) {
    long const start = getNum<long>(row, index, "start_timestamp", 0);
    long const stop = getNum<long>(row, index, "stop_timestamp", 0);
    float const startEnergy = getNum<float>(row, index, "start_energy", 0.0f);
    float const stopEnergy = getNum<float>(row, index, "stop_energy", 0.0f);

    nlohmann::json record = nlohmann::json::object();
    record["internal_id"] = getNum<unsigned int>(row, index, "internal_id", 0);
    record["rfid_uid"] = textOrNull(getStr(row, index, "rfid_uid", ""));
    record["token"] = textOrNull(getStr(row, index, "token", ""));
    record["session_start_utc"] = start / 1000;
    record["session_stop_utc"] = stop / 1000;
    record["charging_time_sec"] = getNum<unsigned int>(row, index, "charging_time", 0);
    // The difference is taken in milliseconds and then cut to seconds, so it can differ from the
    // two session fields: start 1999 and stop 3000 give 1 here, while the fields read 1 and 3. A
    // stop that isn't after the start gives 0 rather than a negative value turned into a huge
    // unsigned one.
    record["connected_time_sec"] = start < stop ? static_cast<unsigned long>((stop - start) / 1000) : 0UL;
    record["start_energy_wh"] = static_cast<double>(startEnergy);
    record["stop_energy_wh"] = static_cast<double>(stopEnergy);
    record["evse_internal_id"] = getNum<unsigned int>(row, index, "evse_internal_id", 0);
    record["authorized_by"] =
        kesl::cp::common::authorizedByToString(detail::decodeAuthorizedBy(row, index)).c_str();

    zyl::String const source = getStr(row, index, "authorization_source_internal_id", "");
    // Starts as false so that an empty source, which skips the conversion, ends as null. A stored
    // "0" that converts is still sent as the number 0.
    bool ok = false;
    size_t consumed = 0;
    unsigned int const sourceId = source.empty() ? 0 : zyl::string::stringTo<unsigned int>(source, ok, consumed);
    record["authorization_source_internal_id"] = ok ? nlohmann::json(sourceId) : nlohmann::json(nullptr);
    record["stop_reason"] = uploadStopReason(row, index);

    struct Strategy {
        char const* name;
        char const* energyColumn;
        char const* timeColumn;
    };
    // The reported name and the column names are separate on purpose: "eco" is read from the eko_
    // columns, so renaming one side must not change the other.
    static Strategy const strategies[] = {
        {"eco", "eko_energy", "eko_time"},
        {"normal", "normal_energy", "normal_time"},
        {"boost", "boost_energy", "boost_time"},
    };
    nlohmann::json breakdown = nlohmann::json::array();
    for (auto const& strategy : strategies) {
        float const energy = getNum<float>(row, index, strategy.energyColumn, 0.0f);
        unsigned int const time = getNum<unsigned int>(row, index, strategy.timeColumn, 0);
        // A strategy is listed as soon as it has energy or time, so one that ran without
        // delivering energy still appears. When none qualifies, the breakdown is an empty array,
        // not null.
        if (energy > 0.0f || time != 0) {
            breakdown.push_back({{"strategy", strategy.name},
                                 {"energy_wh", static_cast<double>(energy)},
                                 {"duration_sec", time}});
        }
    }
    record["strategy_breakdown"] = std::move(breakdown);

    float const price = getNum<float>(row, index, "price_per_kwh", 0.0f);
    float const perSession = getNum<float>(row, index, "fee_per_session", 0.0f);
    float const afterDone = getNum<float>(row, index, "fee_occupancy_after_charging_done", 0.0f);
    float const afterStart = getNum<float>(row, index, "fee_occupancy_after_session_start", 0.0f);
    // Energies are meter readings in Wh, so their difference is divided by 1000 to match a price
    // per kWh. Readings of 1000 and 11000 at a price of 0.30 give 10 kWh and a total of 3.0.
    float const priceTotal = (stopEnergy - startEnergy) / 1000.0f * price;
    nlohmann::json fee = nlohmann::json::object();
    fee["price_per_kwh"] = numberOrNull(price);
    // The test is on the price, not on the total: a priced session that used no energy reports a
    // total of 0, while a session without a price reports null.
    fee["price_per_kwh_total"] = price == 0.0f ? nlohmann::json(nullptr) : nlohmann::json(static_cast<double>(priceTotal));
    fee["per_session"] = numberOrNull(perSession);
    fee["per_session_total"] = numberOrNull(perSession);
    fee["currency"] = textOrNull(getStr(row, index, "fee_currency", ""));
    fee["occupancy_after_charging_done"] = numberOrNull(afterDone);
    fee["occupancy_after_charging_done_total"] = numberOrNull(afterDone);
    fee["occupancy_after_session_start"] = numberOrNull(afterStart);
    fee["occupancy_after_session_start_total"] = numberOrNull(afterStart);
    record["fee"] = std::move(fee);
    return record;
}

// The row as it matters for the upload state: every value except "sent".
SQLite3Row withoutSent(SQLite3Row row, ColumnIndex const& index) {
    // `row` is a by-value copy, so the caller's row stays intact. The cell is blanked rather than
    // removed, which keeps the other columns in place for the comparison. Without a "sent" column
    // the row comes back unchanged.
    int const sent = index.find("sent");
    if (sent >= 0 && static_cast<size_t>(sent) < row.size()) {
        row[static_cast<size_t>(sent)].clear();
    }
    return row;
}

// Expects the caller to hold g_lock and to have checked that the database is there. Rows are
// appended, so whatever `records` already holds stays; an empty result is Ok and a failed query
// adds nothing.
zyl::ErrorE readHistory(SQLITE3_QUERY const& query, std::vector<HistoryRecord>& records) {
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, "[Database] Could not execute charging history query [{}]", rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (rows.empty()) {
        LOG_DEBUG("[Database] No charging history found");
        return zyl::ErrorE::Ok;
    }
    for (auto const& row : rows) {
        records.push_back(rowToHistoryRecord(row, index));
    }
    return zyl::ErrorE::Ok;
}

}  // namespace

zyl::ErrorE KESLDatabase::getChargingHistoryCount(unsigned long& count) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    zyl::ErrorE const result =
        detail::readCount(SQLITE3_QUERY("SELECT COUNT(*) FROM charging_reports;"),
                          "[Database] Could not execute charging history count query [{}]", count);
    // A result without a value counts as an empty history: readCount() has already set count to 0,
    // so the caller gets Ok.
    if (result == zyl::ErrorE::NotFound) {
        LOG_DEBUG("[Database] No charging history found");
        return zyl::ErrorE::Ok;
    }
    return result;
}

zyl::ErrorE KESLDatabase::getChargingHistoryPage(unsigned long offset, unsigned long limit,
                                                 std::vector<HistoryRecord>& records) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    SQLITE3_QUERY query("SELECT * FROM charging_reports ORDER BY id DESC LIMIT ? OFFSET ?;");
    // The bindings follow the order of the placeholders, limit first, which is the reverse of the
    // parameter order. Offset 20 with limit 10 skips the 20 highest ids and returns the next 10.
    query.add_binding(detail::rowCount(limit), detail::rowCount(offset));
    return readHistory(query, records);
}

zyl::ErrorE KESLDatabase::getChargingHistoryMonthRecords(unsigned long month, unsigned long year,
                                                         std::vector<HistoryRecord>& records) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    // Months are cut in UTC: a start of 1709251200000 ms is 1 March 2024 00:00 and matches month
    // 3, one millisecond earlier still belongs to February. The CAST turns "03" into 3 and makes
    // SQLite compare the bound values as numbers. No row order is promised.
    SQLITE3_QUERY query(
        "SELECT * FROM charging_reports WHERE CAST(strftime('%m', start_timestamp/1000, 'unixepoch') AS INTEGER) = ? "
        "AND CAST(strftime('%Y', start_timestamp/1000, 'unixepoch') AS INTEGER) = ?;");
    query.add_binding(dec(month), dec(year));
    return readHistory(query, records);
}

// First half of the upload exchange: it selects a batch and remembers each row as it was, so that
// markChargingRecordsAsSent() can later tell whether the row has changed. `records` is reset first
// and is therefore a valid array on every return. A closed database counts as nothing to upload.
zyl::ErrorE KESLDatabase::getOldestUnsentChargingRecords(nlohmann::json& records) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    records = nlohmann::json::array();
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    // Only the latest selection can be confirmed. Clearing before the query means that after a
    // failed query no row can be marked until a new selection succeeds.
    m_uploadSnapshot.clear();
    // Rows that aren't marked afterwards are selected again by the next call, so the batch only
    // moves on once its oldest rows are confirmed.
    SQLITE3_QUERY query("SELECT * FROM charging_reports WHERE sent = 0 ORDER BY start_timestamp ASC LIMIT 20;");
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, kReportQueryFailed, rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (rows.empty()) {
        LOG_DEBUG("[Database] No data [{}]", detail::kEmpty);
        return zyl::ErrorE::Ok;
    }
    for (auto const& row : rows) {
        records.push_back(uploadRecord(row, index));
        m_uploadSnapshot[getNum<unsigned int>(row, index, "internal_id", 0)] = withoutSent(row, index);
    }
    return zyl::ErrorE::Ok;
}

// Second half of the upload exchange: reads the rows back, compares them with the remembered ones
// and marks only those that are equal. An id outside the latest selection is skipped, and the call
// still returns Ok.
zyl::ErrorE KESLDatabase::markChargingRecordsAsSent(std::vector<unsigned long> const& ids) {
    if (ids.empty()) {
        return zyl::ErrorE::Ok;
    }
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    constexpr char const* kMarkFailed = "[Database] Could not mark charging records as sent [{}]";

    // Only a row that is still as the selection saw it is what the cloud received.
    SQLITE3_QUERY current("SELECT * FROM charging_reports WHERE internal_id IN (" + detail::placeholders(ids.size()) + ");");
    for (unsigned long const id : ids) {
        current.add_binding(dec(id));
    }
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(current, kMarkFailed, rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    std::set<unsigned long> requested(ids.begin(), ids.end());
    std::set<unsigned long> unchanged;
    for (auto const& row : rows) {
        unsigned long const id = getNum<unsigned long>(row, index, "internal_id", 0);
        // 0 is the fallback for an unreadable id. Ids above UINT_MAX must go before the cast
        // below, where 4294967297 would wrap to 1 and be compared with another record.
        if (id == 0 || id > UINT_MAX || requested.count(id) == 0) {
            continue;
        }
        auto const seen = m_uploadSnapshot.find(static_cast<uint32_t>(id));
        // If a row's stop_energy went from 5000 to 5200 after the selection, the comparison fails
        // and the row stays unsent, so a later selection uploads the new value.
        if (seen != m_uploadSnapshot.end() && seen->second == withoutSent(row, index)) {
            unchanged.insert(id);
        }
    }

    if (!unchanged.empty()) {
        SQLITE3_QUERY mark("UPDATE charging_reports SET sent = 1 WHERE internal_id IN (" +
                           detail::placeholders(unchanged.size()) + ");");
        for (unsigned long const id : unchanged) {
            mark.add_binding(dec(id));
        }
        zyl::ErrorE const result =
            detail::runAndCommit(mark, kMarkFailed, "[Database] Could not commit marking charging records as sent [{}]");
        if (result != zyl::ErrorE::Ok) {
            return result;
        }
        // Entries are dropped only after the commit, so a failed update can be tried again with
        // the same ids. Once dropped, an id can't be marked again before it is selected again.
        for (unsigned long const id : unchanged) {
            m_uploadSnapshot.erase(static_cast<uint32_t>(id));
        }
    }
    LOG_DEBUG("[Database] Marked {} charging records as sent (by id)", ids.size());
    // Can't wrap below zero, as `unchanged` holds distinct ids taken from `rows`. With 5 ids, 4
    // rows found and 3 of them unchanged, this is 1; the id without a row isn't counted.
    size_t const left = rows.size() - unchanged.size();
    if (left != 0) {
        LOG_DEBUG("[Database] {} charging record(s) changed since their upload selection, left unsent", left);
    }
    return zyl::ErrorE::Ok;
}

// Puts the whole history up for upload again; getOldestUnsentChargingRecords() then works through
// it from the oldest start, at most 20 rows at a time.
zyl::ErrorE KESLDatabase::markChargingRecordsAsUnsent() {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    LOG_DEBUG("[Database] Marking all charging reports as unsent");
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    zyl::ErrorE const result =
        detail::runAndCommit(SQLITE3_QUERY("UPDATE charging_reports SET sent = 0;"), kReportQueryFailed, kReportCommitFailed);
    if (result == zyl::ErrorE::Ok) {
        LOG_DEBUG("[Database] Marked all charging reports as unsent");
    }
    return result;
}

zyl::ErrorE KESLDatabase::cleanupChargingRecords() {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    // Both values are in milliseconds, as start_timestamp is. The lifetime comes to 63072000000
    // ms, which doesn't fit in 32 bits.
    long const cutOff =
        zyl::time::getUTCTimestamp().value() - zyl::time::Millis(zyl::time::Hours(kRowLifetimeHours)).value();
    LOG_DEBUG("[Database] Cleaning up charging records older than {}", cutOff);
    // Age alone decides: rows not yet uploaded are deleted too, and a row starting exactly at the
    // cut-off stays.
    SQLITE3_QUERY query("DELETE FROM charging_reports WHERE start_timestamp < ?;");
    query.add_binding(dec(cutOff));
    return detail::runAndCommit(query, kReportQueryFailed, kReportCommitFailed);
}

// Deletes the rows but keeps the table. Remembered upload rows may stay behind; they have no
// effect on their own, since marking starts from the rows it reads back.
zyl::ErrorE KESLDatabase::clearAllChargingRecords() {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    LOG_INFO("[Database] Clearing ALL charging records (developer action)");
    return detail::runAndCommit(SQLITE3_QUERY("DELETE FROM charging_reports;"),
                                "[Database] Could not clear charging records [{}]",
                                "[Database] Could not commit clear-history [{}]");
}

}  // namespace kesl
