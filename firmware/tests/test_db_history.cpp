/*
 * Exercises the charging history kept in the charging_reports table: paging and month queries,
 * upload records in JSON, sent marks and cleanup. Tests put rows in through direct SQL or through
 * the database's own session methods, call the database, then check the returned records, the log
 * or the raw columns. The upload tests follow a cycle in which a selection returns unsent rows,
 * the caller passes their internal ids back to be marked, and the next selection returns what is
 * still unsent. Marking depends on the preceding selection, so the order of these calls is part of
 * what is tested. The last test covers the same calls on a closed database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "db_test_support.h"

using kesl::HistoryRecord;
using kesl::cp::common::AuthorizedByE;
using kesl::cp::common::StopReasonE;
using nlohmann::json;
using zyl::ErrorE;

namespace {

// Fixture for the tests that need an open database. It adds a row writer that bypasses the
// database class and two helpers for the select-and-mark cycle.
class HistoryTest : public dbtest::DatabaseTest {
protected:
    // Inserts a finished row; `columns` are extra column/value pairs.
    void insert(long start, std::vector<std::pair<std::string, std::string>> const& columns = {}) {
        // Names, placeholders and values grow in step, so the nth placeholder always binds the nth
        // value. Column names are pasted into the SQL text, while values are bound as strings,
        // which lets a test store text such as "x" in a column that normally holds a number.
        std::string names = "start_timestamp";
        std::string marks = "?";
        std::vector<std::string> values{std::to_string(start)};
        bool stopGiven = false;
        for (auto const& column : columns) {
            stopGiven = stopGiven || column.first == "stop_timestamp";
        }
        // Without an explicit stop the session lasts one hour (3600000 ms). A caller's own
        // stop_timestamp suppresses this default, since naming the column twice would be wrong.
        if (!stopGiven) {
            names += ", stop_timestamp";
            marks += ", ?";
            values.push_back(std::to_string(start + 3600000));
        }
        for (auto const& [name, value] : columns) {
            names += ", " + name;
            marks += ", ?";
            values.push_back(value);
        }
        dbtest::exec("INSERT INTO charging_reports (" + names + ") VALUES (" + marks + ");", values);
    }

    // Fetches the next upload batch. It is more than a read: the database remembers what this
    // selection returned, and a later mark applies to that state. It uses EXPECT rather than
    // ASSERT because ASSERT macros can't be used in a function that returns a value.
    json select() {
        json records;
        EXPECT_EQ(db().getOldestUnsentChargingRecords(records), ErrorE::Ok);
        EXPECT_TRUE(records.is_array());
        return records;
    }

    // Turns a batch into the id list that markChargingRecordsAsSent takes, keeping the batch
    // order.
    static std::vector<unsigned long> idsOf(json const& records) {
        std::vector<unsigned long> ids;
        for (auto const& record : records) {
            ids.push_back(record["internal_id"].get<unsigned long>());
        }
        return ids;
    }
};

TEST_F(HistoryTest, EmptyTable) {
    testlog::LogCapture log;
    // A nonzero start value proves that the call writes 0 rather than leaving the argument alone.
    unsigned long count = 7;
    EXPECT_EQ(db().getChargingHistoryCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 0u);
    std::vector<HistoryRecord> records;
    EXPECT_EQ(db().getChargingHistoryPage(0, 10, records), ErrorE::Ok);
    EXPECT_EQ(db().getChargingHistoryMonthRecords(1, 2024, records), ErrorE::Ok);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(log.contains(spdlog::level::debug, "[Database] No charging history found"));
    // An empty result must be a JSON array, not the null value that a default-constructed json
    // holds.
    EXPECT_EQ(select(), json::array());
    EXPECT_TRUE(log.contains(spdlog::level::debug, "[Database] No data [0]"));
}

TEST_F(HistoryTest, PagesAreNewestFirst) {
    for (int i = 0; i < 5; ++i) {
        // Start times are 1 ms apart, so U4 is the newest row and U0 the oldest.
        insert(1700000000000L + i, {{"rfid_uid", "U" + std::to_string(i)}});
    }
    struct Case {
        unsigned long offset;
        unsigned long limit;
        std::vector<std::string> uids;
    };
    // Newest first, the rows stand as U4, U3, U2, U1, U0. Offset 3 therefore begins at U1, and a
    // limit of 10 returns just the two rows left. Offset 5 is past the end and gives an empty page
    // with Ok, not an error.
    Case const cases[] = {{0, 2, {"U4", "U3"}}, {3, 10, {"U1", "U0"}}, {5, 10, {}}};
    for (auto const& c : cases) {
        std::vector<HistoryRecord> records;
        ASSERT_EQ(db().getChargingHistoryPage(c.offset, c.limit, records), ErrorE::Ok);
        std::vector<std::string> uids;
        for (auto const& record : records) {
            uids.push_back(record.rfid_uid.c_str());
        }
        EXPECT_EQ(uids, c.uids);
    }
    unsigned long count = 0;
    EXPECT_EQ(db().getChargingHistoryCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 5u);
}

TEST_F(HistoryTest, MonthIsTheUtcCalendarMonth) {
    insert(1704069000000L, {{"rfid_uid", "new-year"}});  // 2024-01-01 00:30 UTC
    insert(1704063600000L, {{"rfid_uid", "old-year"}});  // 2023-12-31 23:00 UTC
    char const* const savedTz = std::getenv("TZ");
    // The value is copied because setenv may invalidate the string that getenv returned.
    // Afterwards savedTz is used just to tell whether the variable was set at all.
    std::string const saved = savedTz != nullptr ? savedTz : "";
    ::setenv("TZ", "Etc/GMT+5", 1);  // local time still 31 December for both
    ::tzset();
    struct Case {
        unsigned long month;
        unsigned long year;
        std::vector<std::string> uids;
    };
    // The sign in Etc/GMT+5 is inverted, so local time is five hours behind UTC. The new-year row,
    // 00:30 UTC on 1 January, is 19:30 on 31 December locally. A query using local time would put
    // it in December 2023 and fail the first two cases.
    Case const cases[] = {{1, 2024, {"new-year"}}, {12, 2023, {"old-year"}}, {2, 2024, {}}};
    for (auto const& c : cases) {
        std::vector<HistoryRecord> records;
        ASSERT_EQ(db().getChargingHistoryMonthRecords(c.month, c.year, records), ErrorE::Ok);
        std::vector<std::string> uids;
        for (auto const& record : records) {
            uids.push_back(record.rfid_uid.c_str());
        }
        EXPECT_EQ(uids, c.uids);
    }
    if (savedTz != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(HistoryTest, UploadRecordMembers) {
    struct Case {
        char const* what;
        std::vector<std::pair<std::string, std::string>> columns;
        char const* member;
        json expected;
    };
    // Each case stores a few columns and checks one member of the upload record. Enumerations may
    // be stored as a number or as text, and out-of-range or empty stop reasons become "unknown".
    // Absent, empty or unparsable optional values become null. A strategy appears in the breakdown
    // as soon as it has a time or an energy, with the other value given as 0 if it has none.
    Case const cases[] = {
        {"stop reason number", {{"stop_reason", "7"}}, "stop_reason", "power_loss"},
        {"stop reason too large", {{"stop_reason", "99"}}, "stop_reason", "unknown"},
        {"stop reason running", {{"stop_reason", "in_progress"}}, "stop_reason", "in_progress"},
        {"stop reason empty", {{"stop_reason", ""}}, "stop_reason", "unknown"},
        {"stop reason text", {{"stop_reason", "ev_disconnected"}}, "stop_reason", "ev_disconnected"},
        {"auth by capitals", {{"auth_by", "RFID"}}, "authorized_by", "rfid"},
        {"auth by number", {{"auth_by", "2"}}, "authorized_by", "rfid"},
        {"auth by too large", {{"auth_by", "12"}}, "authorized_by", "unknown"},
        {"empty uid", {{"rfid_uid", ""}}, "rfid_uid", nullptr},
        {"uid", {{"rfid_uid", "04AB"}}, "token", nullptr},
        {"no source", {}, "authorization_source_internal_id", nullptr},
        {"source", {{"authorization_source_internal_id", "88"}}, "authorization_source_internal_id", 88},
        {"bad source", {{"authorization_source_internal_id", "x"}}, "authorization_source_internal_id", nullptr},
        {"normal only",
         {{"normal_energy", "1500"}, {"normal_time", "60"}},
         "strategy_breakdown",
         json::parse(R"([{"strategy":"normal","energy_wh":1500.0,"duration_sec":60}])")},
        {"time only", {{"boost_time", "5"}}, "strategy_breakdown",
         json::parse(R"([{"strategy":"boost","energy_wh":0.0,"duration_sec":5}])")},
        {"no strategy data", {}, "strategy_breakdown", json::array()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is emptied for each case, so that exactly one row can be returned and index 0
        // is the row just inserted.
        dbtest::exec("DELETE FROM charging_reports;");
        insert(1700000000000L, c.columns);
        json const records = select();
        ASSERT_EQ(records.size(), 1u);
        // The record is const, so indexing can't create a missing member. An expected null means
        // the member is present with a null value.
        EXPECT_EQ(records[0][c.member], c.expected);
    }
}

TEST_F(HistoryTest, UploadRecordOfAFullRow) {
    insert(1700000000000L, {{"stop_timestamp", "1700000090500"},
                            {"charging_time", "85"},
                            {"rfid_uid", "04AB"},
                            {"token", "tok"},
                            {"start_energy", "1000"},
                            {"stop_energy", "11000"},
                            {"evse_id", "4242"},
                            {"auth_by", "ocpp"},
                            {"eko_energy", "0.5"},
                            {"eko_time", "3"},
                            {"internal_id", "123456"},
                            {"evse_internal_id", "4242"},
                            {"stop_reason", "local"},
                            {"price_per_kwh", "0.25"},
                            {"fee_per_session", "1.5"},
                            {"fee_currency", "EUR"},
                            {"fee_occupancy_after_charging_done", "0.1"},
                            {"fee_occupancy_after_charging_done_sec", "600"},
                            {"transaction_id", "TX"}});
    json const records = select();
    ASSERT_EQ(records.size(), 1u);
    // The whole object is compared, so an extra member fails the test as well as a missing one;
    // transaction_id, for instance, must not appear. Times are stored in milliseconds and reported
    // in whole seconds: 1700000090500 becomes 1700000090, and the 90.5 s connection becomes 90.
    // The energy used is 11000 - 1000 = 10000 Wh, so 10 kWh at 0.25 gives a total of 2.5. Fees are
    // written as floats widened to double, because 0.1f widened is not equal to the double 0.1.
    json const expected = {
        {"internal_id", 123456},
        {"rfid_uid", "04AB"},
        {"token", "tok"},
        {"session_start_utc", 1700000000},
        {"session_stop_utc", 1700000090},
        {"charging_time_sec", 85},
        {"connected_time_sec", 90},
        {"start_energy_wh", 1000.0},
        {"stop_energy_wh", 11000.0},
        {"evse_internal_id", 4242},
        {"authorized_by", "ocpp"},
        {"authorization_source_internal_id", nullptr},
        {"stop_reason", "local"},
        {"strategy_breakdown", json::parse(R"([{"strategy":"eco","energy_wh":0.5,"duration_sec":3}])")},
        {"fee",
         {{"price_per_kwh", static_cast<double>(0.25f)},
          {"price_per_kwh_total", static_cast<double>(2.5f)},
          {"per_session", static_cast<double>(1.5f)},
          {"per_session_total", static_cast<double>(1.5f)},
          {"currency", "EUR"},
          {"occupancy_after_charging_done", static_cast<double>(0.1f)},
          {"occupancy_after_charging_done_total", static_cast<double>(0.1f)},
          {"occupancy_after_session_start", nullptr},
          {"occupancy_after_session_start_total", nullptr}}},
    };
    EXPECT_EQ(records[0], expected) << records[0].dump(2);

    // The row was selected but never marked, so it is returned again. A price of 0 counts as no
    // price and makes both price members null, while equal start and stop times give a connected
    // time of 0, not null.
    dbtest::exec("UPDATE charging_reports SET price_per_kwh = 0, stop_timestamp = start_timestamp;");
    json const again = select();
    EXPECT_EQ(again[0]["fee"]["price_per_kwh"], nullptr);
    EXPECT_EQ(again[0]["fee"]["price_per_kwh_total"], nullptr);
    EXPECT_EQ(again[0]["connected_time_sec"], 0);
}

TEST_F(HistoryTest, OldestTwentyFirstThenTheRest) {
    // Rows written out of start order.
    for (int i = 0; i < 25; ++i) {
        // As 7 and 25 share no factor, this visits each value from 0 to 24 once, in the order 0,
        // 7, 14, 21, 3 and so on. Insertion order thus differs from start order, and a selection
        // sorted by row id would fail.
        int const order = (i * 7) % 25;
        insert(1700000000000L + order * 1000L, {{"internal_id", std::to_string(1000 + order)}});
    }
    json const first = select();
    // A batch holds at most 20 rows, so 5 of the 25 wait for the next one.
    ASSERT_EQ(first.size(), 20u);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i]["internal_id"], 1000 + i);
    }
    testlog::LogCapture log;
    ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(first)), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::debug, "[Database] Marked 20 charging records as sent (by id)"));
    json const rest = select();
    EXPECT_EQ(idsOf(rest), (std::vector<unsigned long>{1020, 1021, 1022, 1023, 1024}));
    ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(rest)), ErrorE::Ok);
    EXPECT_EQ(select(), json::array());

    ASSERT_EQ(db().markChargingRecordsAsUnsent(), ErrorE::Ok);
    // All 25 rows are unsent again, but the batch limit still caps the result at 20.
    EXPECT_EQ(select().size(), 20u);
}

TEST_F(HistoryTest, MarkingEdgeCases) {
    insert(1700000000000L, {{"internal_id", "5"}});
    // The selection must come before the marking below: id 5 can be marked because this call
    // returned it.
    json const records = select();
    testlog::LogCapture log;
    EXPECT_EQ(db().markChargingRecordsAsSent({}), ErrorE::Ok);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(db().markChargingRecordsAsSent({77, 78}), ErrorE::Ok);
    // The logged number is the count of ids passed in, not of rows changed. Neither 77 nor 78
    // exists, and the row stays unsent.
    EXPECT_TRUE(log.contains(spdlog::level::debug, "[Database] Marked 2 charging records as sent (by id)"));
    EXPECT_EQ(dbtest::cell("SELECT sent FROM charging_reports;"), "0");
    // An id the last selection did not return stays unsent.
    dbtest::exec("INSERT INTO charging_reports (start_timestamp, stop_timestamp, internal_id) VALUES (1, 1, '6');");
    // Row 6 was inserted after the selection. Although its id is in the list, its data has never
    // been handed out for upload, so just row 5 changes.
    EXPECT_EQ(db().markChargingRecordsAsSent({5, 6}), ErrorE::Ok);
    EXPECT_EQ(dbtest::query("SELECT internal_id, sent FROM charging_reports ORDER BY id;"),
              (SQLite3Rows{{"5", "1"}, {"6", "0"}}));
}

// The running session is updated between its selection and the marking: it must stay
// unsent until its newer state has been selected and marked.
TEST_F(HistoryTest, UpdateBetweenSelectionAndMarkingKeepsTheRowUnsent) {
    unsigned long running = 0;
    ASSERT_EQ(db().writeChargingStart("A", "", 100.0f, "9", AuthorizedByE::rfid, 1, {}, running), ErrorE::Ok);
    insert(1600000000000L, {{"internal_id", "31"}});  // a finished row in the same batch
    ASSERT_EQ(db().updateLastCharging(running, 200.0f), ErrorE::Ok);

    json const first = select();
    // The finished row has the older start time and comes first, which puts the running session at
    // index 1.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1]["stop_energy_wh"], 200.0);
    ASSERT_EQ(db().updateLastCharging(running, 300.0f), ErrorE::Ok);  // after the selection
    // Both ids are passed, but just the finished row becomes sent. The running row changed from
    // 200 to 300 after it was selected, so marking it would lose the newer value.
    ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(first)), ErrorE::Ok);

    json const second = select();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["stop_energy_wh"], 300.0);
    // Other changes count too: the transaction id is not uploaded but marks the row changed.
    ASSERT_EQ(db().updateLastChargingTransactionId(running, "TX-1"), ErrorE::Ok);
    ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(second)), ErrorE::Ok);
    // This selection also has an effect: it picks up the row's state after the transaction id
    // change. That is why marking the same id fails to stick before it and succeeds after it.
    EXPECT_EQ(select().size(), 1u);
    ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(second)), ErrorE::Ok);
    EXPECT_EQ(select(), json::array());
}

// Runs the select-and-mark cycle against a thread that keeps updating the same row. The rule
// checked is that a row marked as sent holds exactly the energy that was last selected for upload.
TEST_F(HistoryTest, ConcurrentUpdatesNeverLeaveStaleDataMarkedSent) {
    unsigned long running = 0;
    ASSERT_EQ(db().writeChargingStart("A", "", 0.0f, "9", AuthorizedByE::rfid, 1, {}, running), ErrorE::Ok);
    std::atomic<bool> stop{false};
    std::thread updater([&] {
        for (int n = 1; n <= 400; ++n) {
            EXPECT_EQ(db().updateLastCharging(running, static_cast<float>(n)), ErrorE::Ok);
        }
        stop = true;
    });
    int checks = 0;
    // The second condition forces at least one full check even if the updater finishes before the
    // loop begins.
    while (!stop || checks == 0) {
        json const records = select();
        // Nothing is unsent when the previous round marked the latest state and no update has come
        // in since.
        if (records.empty()) {
            continue;
        }
        double const uploaded = records[0]["stop_energy_wh"].get<double>();
        ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(records)), ErrorE::Ok);
        // The query below goes to the table directly, not through a database method, so the test
        // takes the lock itself while it reads. Both columns come from one query and describe the
        // same moment.
        zyl::LockGuard<zyl::Mutex> lock(kesl::g_lock);
        SQLite3Row const now = dbtest::query("SELECT sent, stop_energy FROM charging_reports;").front();
        // A value of 0 is equally valid: an update arrived after the selection and the row waits
        // for another round. The exact comparison is sound because whole numbers up to 400 are
        // represented exactly as floats.
        if (now[0] == "1") {
            EXPECT_EQ(std::stod(now[1]), uploaded);
        }
        ++checks;
    }
    updater.join();
    // The final state is uploaded by the next round.
    json const last = select();
    // The batch is empty if the loop already marked the final value. Otherwise it must carry 400,
    // the last value written, since the updater has been joined.
    if (!last.empty()) {
        EXPECT_EQ(last[0]["stop_energy_wh"], 400.0);
        ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(last)), ErrorE::Ok);
    }
    EXPECT_EQ(dbtest::query("SELECT sent, stop_energy FROM charging_reports;"), (SQLite3Rows{{"1", "400.0"}}));
}

TEST_F(HistoryTest, CleanupByAge) {
    long const now = zyl::time::getUTCTimestamp().value();
    long const hour = 3600000L;
    // 17520 hours are 730 days. The first two rows started one second beyond that age and the
    // third an hour short of it, so the time the test itself takes can't change the outcome. The
    // two expired rows differ in their sent flag, which shows that unsent data is removed by age
    // too.
    insert(now - 17520 * hour - 1000, {{"rfid_uid", "expired"}, {"sent", "0"}});
    insert(now - 17520 * hour - 1000, {{"rfid_uid", "expired-sent"}, {"sent", "1"}});
    insert(now - 17519 * hour, {{"rfid_uid", "kept"}});
    insert(now, {{"rfid_uid", "new"}});
    ASSERT_EQ(db().cleanupChargingRecords(), ErrorE::Ok);
    EXPECT_EQ(dbtest::query("SELECT rfid_uid FROM charging_reports ORDER BY id;"), (SQLite3Rows{{"kept"}, {"new"}}));
    ASSERT_EQ(db().clearAllChargingRecords(), ErrorE::Ok);
    unsigned long count = 9;
    EXPECT_EQ(db().getChargingHistoryCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 0u);
}

// A plain TEST, so the fixture's setup does not run. With the database closed, the history reads
// report DeviceNotReadyForOperation, while the upload selection, marking and cleanup calls return
// Ok.
TEST(HistoryClosed, NotOpenResults) {
    dbtest::closeDatabase();
    auto& db = kesl::KESLDatabase::instance();
    unsigned long count = 9;
    EXPECT_EQ(db.getChargingHistoryCount(count), ErrorE::DeviceNotReadyForOperation);
    // On failure the output argument keeps its old value.
    EXPECT_EQ(count, 9u);
    std::vector<kesl::HistoryRecord> page;
    EXPECT_EQ(db.getChargingHistoryPage(0, 10, page), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(db.getChargingHistoryMonthRecords(1, 2025, page), ErrorE::DeviceNotReadyForOperation);
    // The array is filled beforehand to show that the call clears it even with no database open,
    // so a caller never sees stale records next to Ok.
    json records = json::array({1, 2});
    EXPECT_EQ(db.getOldestUnsentChargingRecords(records), ErrorE::Ok);
    EXPECT_EQ(records, json::array());
    EXPECT_EQ(db.markChargingRecordsAsSent({1}), ErrorE::Ok);
    EXPECT_EQ(db.cleanupChargingRecords(), ErrorE::Ok);
    EXPECT_EQ(db.clearAllChargingRecords(), ErrorE::Ok);
}

}  // namespace
