// The authorisation timers: table auth_timers.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"
#include "kesl/database/kesl_database.h"
#include "kesl/database/kesl_database_detail.h"
#include "parsers/json.h"
#include "zyl/json_string.h"

namespace kesl {

using detail::dec;
using detail::flag;

namespace {

constexpr char const* kTimerQueryFailed = "[Database] Could not execute auth timer query [{}]";
constexpr char const* kTimerCommitFailed = "[Database] Could not commit auth timer [{}]";

// The weekday list as compact JSON; an empty list is the JSON text null.
zyl::String weekdaysToJson(std::vector<uint32_t> const& days) {
    nlohmann::json value;
    for (uint32_t const day : days) {
        value.push_back(day);
    }
    return zyl::string::toString<nlohmann::json>(value);
}

// Elements of an array, values of an object, or a single value; null has none.
bool parseWeekdays(std::string const& text, std::vector<uint32_t>& out) {
    nlohmann::json value;
    if (zyl::parser::JSON_parse(text, value) != zyl::ErrorE::Ok) {
        return false;
    }
    std::vector<uint32_t> days;
    auto take = [&days](nlohmann::json const& element) {
        uint32_t day = 0;
        if (!kesl::config::readNumber(element, day, kesl::config::Fraction::Refuse)) {
            return false;
        }
        days.push_back(day);
        return true;
    };
    if (value.is_array() || value.is_object()) {
        for (auto const& element : value) {
            if (!take(element)) {
                return false;
            }
        }
    } else if (!value.is_null() && !take(value)) {
        return false;
    }
    out = std::move(days);
    return true;
}

zyl::String minutes(zyl::time::TimeValue const& time) { return dec<long>(zyl::time::Mins(time).value()); }

zyl::ErrorE readTimers(SQLITE3_QUERY const& query, char const* failText, std::vector<kesl::AuthTimer>& out,
                       bool emptyIsNoData) {
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, failText, rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (rows.empty()) {
        if (emptyIsNoData) {
            LOG_DEBUG("[Database] No data [{}]", detail::kEmpty);
        } else {
            LOG_DEBUG("[Database] No auth timers found");
        }
        return zyl::ErrorE::Ok;
    }
    for (auto const& row : rows) {
        kesl::AuthTimer timer;
        if (!rowToAuthTimer(row, index, timer)) {
            LOG_ERROR("[Database] Auth timer row has missing or invalid UUID");
            continue;
        }
        out.push_back(std::move(timer));
    }
    return zyl::ErrorE::Ok;
}

}  // namespace

bool rowToAuthTimer(SQLite3Row const& row, ColumnIndex const& index, kesl::AuthTimer& timer) {
    auto const id = kesl::cp::InternalId::fromString(getStr(row, index, "uuid", ""));
    if (!id.hasValue()) {
        return false;
    }
    timer.internal_id.set(*id);
    kesl::cp::InternalId::reserve(*id);
    timer.schedule_changed = true;
    timer.start_time = zyl::time::Mins(getNum<long>(row, index, "start_time", 0));
    timer.stop_time = zyl::time::Mins(getNum<long>(row, index, "stop_time", 0));
    timer.enable.set(getBool(row, index, "enable", false));
    std::vector<uint32_t> days;
    if (parseWeekdays(getStr(row, index, "day_of_week", "[]").c_str(), days)) {
        timer.day_of_week = std::move(days);
        timer.schedule_changed = true;
    }
    timer.sync_version.set(static_cast<uint64_t>(getNum<unsigned int>(row, index, "sync_version", 0)));
    timer.name.set(getStr(row, index, "name", ""));
    return true;
}

zyl::ErrorE KESLDatabase::prepareAuthTimerTable() {
    LOG_DEBUG("[Database] Preparing auth timers table .. ");
    zyl::ErrorE result = detail::createTable(
        "CREATE TABLE IF NOT EXISTS auth_timers (id INTEGER PRIMARY KEY AUTOINCREMENT,start_time INTEGER NOT "
        "NULL,stop_time INTEGER NOT NULL,day_of_week INTEGER NOT NULL,enable INTEGER NOT NULL,updated INTEGER DEFAULT "
        "1);",
        "[Database] Could not execute auth timers table creation query [{}]",
        "[Database] Could not commit auth timers table [{}]");
    if (result != zyl::ErrorE::Ok) {
        return result;
    }
    zyl::String const table("auth_timers");
    if ((result = addColumnIfMissing(table, "updated", 1UL)) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "uuid", zyl::String("''"))) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "sync_version", 0UL)) != zyl::ErrorE::Ok ||
        (result = addColumnIfMissing(table, "name", zyl::String("''"))) != zyl::ErrorE::Ok) {
        return result;
    }
    LOG_DEBUG("[Database] Auth timers table prepared");
    return zyl::ErrorE::Ok;
}

zyl::ErrorE KESLDatabase::getAuthTimerCount(unsigned long& count) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    zyl::ErrorE const result = detail::readCount(SQLITE3_QUERY("SELECT COUNT(*) FROM auth_timers;"),
                                                 "[Database] Could not execute auth timer count query [{}]", count);
    if (result == zyl::ErrorE::NotFound) {
        LOG_DEBUG("[Database] No auth timers found");
        return zyl::ErrorE::Ok;
    }
    return result;
}

zyl::ErrorE KESLDatabase::getAuthTimerList(std::vector<kesl::AuthTimer>& out) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    out.clear();
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    return readTimers(
        SQLITE3_QUERY("SELECT id, start_time, stop_time, day_of_week, enable, uuid, sync_version, name FROM auth_timers;"),
        kTimerQueryFailed, out, true);
}

zyl::ErrorE KESLDatabase::getAuthTimerPage(unsigned long offset, unsigned long limit,
                                           std::vector<kesl::AuthTimer>& out) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    SQLITE3_QUERY query(
        "SELECT id, start_time, stop_time, day_of_week, enable, uuid, name FROM auth_timers LIMIT ? OFFSET ?;");
    query.add_binding(detail::rowCount(limit), detail::rowCount(offset));
    return readTimers(query, "[Database] Could not execute auth timer page query [{}]", out, false);
}

zyl::ErrorE KESLDatabase::addAuthTimer(kesl::AuthTimer const& timer, kesl::cp::InternalId& newId) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    newId = kesl::cp::InternalId::generate();
    SQLITE3_QUERY query(
        "INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable, uuid, sync_version, name) VALUES (?, ?, "
        "?, ?, ?, ?, ?);");
    query.add_binding(minutes(timer.start_time), minutes(timer.stop_time), weekdaysToJson(timer.day_of_week),
                      flag(timer.enable.value()), newId.toString(), dec<unsigned long>(timer.sync_version.value()),
                      timer.name.value());
    zyl::ErrorE const result = detail::runAndCommit(query, kTimerQueryFailed, kTimerCommitFailed);
    if (result == zyl::ErrorE::Ok) {
        LOG_INFO("[Database] Added auth timer [{}]", newId.toString());
    }
    return result;
}

zyl::ErrorE KESLDatabase::editAuthTimer(kesl::AuthTimer const& timer) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return detail::kNotOpen;
    }
    SQLITE3_QUERY query(
        "UPDATE auth_timers SET start_time = ?, stop_time = ?, day_of_week = ?, enable = ?, sync_version = ?, name = ? "
        "WHERE uuid = ?;");
    query.add_binding(minutes(timer.start_time), minutes(timer.stop_time), weekdaysToJson(timer.day_of_week),
                      flag(timer.enable.value()), dec<unsigned long>(timer.sync_version.value()), timer.name.value(),
                      timer.internal_id.value().toString());
    zyl::ErrorE const result = detail::runAndCommit(query, kTimerQueryFailed, kTimerCommitFailed);
    if (result == zyl::ErrorE::Ok) {
        LOG_INFO("[Database] Edited auth timer [{}]", timer.internal_id.value().toString());
    }
    return result;
}

zyl::ErrorE KESLDatabase::deleteAuthTimer(kesl::cp::InternalId const& id) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::Ok;
    }
    SQLITE3_QUERY query("DELETE FROM auth_timers WHERE uuid = ?;");
    query.add_binding(id.toString());
    zyl::ErrorE const result = detail::runAndCommit(query, kTimerQueryFailed, kTimerCommitFailed);
    if (result == zyl::ErrorE::Ok) {
        LOG_INFO("[Database] Deleted auth timer [{}]", id.toString());
    }
    return result;
}

}  // namespace kesl
