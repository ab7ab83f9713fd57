/*
 * Checks authorisation timers at three levels: as rows of the auth_timers table, as a window that
 * is open or closed at a given moment, and as JSON. The table tests write through the database
 * methods and inspect the columns with plain SQL, or insert raw rows and read them through the
 * methods, so a mistake made alike in writing and reading still shows. makeTimer builds records
 * for the table and window tests. The last test closes the database first and pins down what the
 * methods return, and what they leave in their output arguments, without one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db_test_support.h"

using kesl::AuthTimer;
using zyl::ErrorE;

namespace {

// Both times are minutes of the day, so 1320 and 360 describe a window from 22:00 to 06:00. The
// id, name and sync version stay unset; a test that needs them sets them afterwards.
AuthTimer makeTimer(long startMin, long stopMin, std::vector<uint32_t> days, bool enable = true) {
    AuthTimer timer;
    timer.start_time = zyl::time::Mins(startMin);
    timer.stop_time = zyl::time::Mins(stopMin);
    timer.day_of_week = std::move(days);
    timer.enable.set(enable);
    return timer;
}

class TimerTableTest : public dbtest::DatabaseTest {
protected:
    // A failed insert is recorded with EXPECT because ASSERT cannot be used in a function that
    // returns a value. The test then goes on with whatever id came back.
    kesl::cp::InternalId add(AuthTimer const& timer) {
        kesl::cp::InternalId id;
        EXPECT_EQ(db().addAuthTimer(timer, id), ErrorE::Ok);
        return id;
    }
};

// Rows pile up over the loop, so back() must be the timer just added; this relies on the list
// coming back in insertion order. An empty weekday list is expected as the text null, not [].
TEST_F(TimerTableTest, WeekdaysAreStoredAsJsonText) {
    struct Case {
        std::vector<uint32_t> days;
        char const* stored;
    };
    Case const cases[] = {
        {{}, "null"},
        {{0, 6}, "[0,6]"},
        {{0, 2, 4}, "[0,2,4]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        kesl::cp::InternalId const id = add(makeTimer(60, 120, c.days));
        EXPECT_EQ(dbtest::cell("SELECT day_of_week FROM auth_timers WHERE uuid = ?;", {id.toString().c_str()}),
                  c.stored);
        std::vector<AuthTimer> timers;
        ASSERT_EQ(db().getAuthTimerList(timers), ErrorE::Ok);
        EXPECT_EQ(timers.back().day_of_week, c.days);
        EXPECT_EQ(timers.back().internal_id.value(), id);
    }
}

// A lone number counts as a one-element list, and an object gives its values. One bad element
// discards the whole list: [1,"x"] reads as empty, not as {1}. 4294967296 is 2^32, the first value
// too large for uint32_t.
TEST_F(TimerTableTest, StoredWeekdayTextsRead) {
    struct Case {
        char const* stored;
        std::vector<uint32_t> days;
    };
    // Anything that does not parse leaves a fresh record's list empty; the row still reads.
    Case const cases[] = {
        {"[1,3]", {1, 3}}, {"5", {5}},         {"null", {}},     {"{\"a\":2,\"b\":4}", {2, 4}},
        {"[1,\"x\"]", {}}, {"[1,true]", {}},   {"[1,]", {}},     {"not json", {}},
        {"[-1]", {}},      {"[1] /*c*/", {}},  {"[4294967296]", {}}, {"[1e20]", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        // Leaves just the new row in the table, so timers[0] belongs to this case.
        dbtest::exec("DELETE FROM auth_timers;");
        dbtest::exec(
            "INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable, uuid, sync_version) VALUES (1, 2, ?, "
            "1, '501', 3);",
            {c.stored});
        std::vector<AuthTimer> timers;
        ASSERT_EQ(db().getAuthTimerList(timers), ErrorE::Ok);
        ASSERT_EQ(timers.size(), 1u);
        EXPECT_EQ(timers[0].day_of_week, c.days);
        // The version is still read when the weekday text was rejected, so one bad column does not
        // cost the others.
        EXPECT_EQ(timers[0].sync_version.value(), 3u);
    }
}

TEST_F(TimerTableTest, EditPageDeleteCount) {
    AuthTimer timer = makeTimer(1320, 360, {0});
    timer.sync_version.set(5UL);
    kesl::cp::InternalId const id = add(timer);
    add(makeTimer(0, 60, {1}));
    add(makeTimer(61, 62, {2}, false));
    // Joining both columns lets one cell show that a new row is marked as updated and keeps the
    // version the caller set.
    EXPECT_EQ(dbtest::cell("SELECT updated || '|' || sync_version FROM auth_timers WHERE uuid = ?;",
                           {id.toString().c_str()}),
              "1|5");

    AuthTimer edited = makeTimer(600, 660, {3, 4}, false);
    // The id selects the row to change; the other fields replace the stored ones, including the
    // sync version, which goes from 5 to 9.
    edited.internal_id.set(id);
    edited.sync_version.set(9UL);
    EXPECT_EQ(db().editAuthTimer(edited), ErrorE::Ok);
    EXPECT_EQ(dbtest::query("SELECT start_time, stop_time, day_of_week, enable, sync_version FROM auth_timers WHERE "
                            "uuid = ?;",
                            {id.toString().c_str()}),
              (SQLite3Rows{{"600", "660", "[3,4]", "0", "9"}}));
    AuthTimer unknown = edited;
    unknown.internal_id.set(kesl::cp::InternalId(1));
    // Editing an id that is not stored reports Ok and inserts nothing: the count further down is
    // still 3.
    EXPECT_EQ(db().editAuthTimer(unknown), ErrorE::Ok);

    // A page skips rows and carries no sync version; the full list reads it.
    std::vector<AuthTimer> page;
    ASSERT_EQ(db().getAuthTimerPage(0, 2, page), ErrorE::Ok);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].internal_id.value(), id);
    // The row holds version 9 at this point, so the 0 shows that the page does not read it.
    EXPECT_EQ(page[0].sync_version.value(), 0u);
    EXPECT_FALSE(page[0].enable.value());
    EXPECT_EQ(zyl::time::Mins(page[0].start_time).value(), 600);
    std::vector<AuthTimer> past;
    // Skipping 3 of 3 rows leaves nothing, which is an empty result and not an error.
    EXPECT_EQ(db().getAuthTimerPage(3, 5, past), ErrorE::Ok);
    EXPECT_TRUE(past.empty());
    std::vector<AuthTimer> all;
    ASSERT_EQ(db().getAuthTimerList(all), ErrorE::Ok);
    EXPECT_EQ(all[0].sync_version.value(), 9u);

    unsigned long count = 0;
    EXPECT_EQ(db().getAuthTimerCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(db().deleteAuthTimer(id), ErrorE::Ok);
    // Deleting the same id again is Ok too, and the count falls only once, from 3 to 2.
    EXPECT_EQ(db().deleteAuthTimer(id), ErrorE::Ok);
    EXPECT_EQ(db().getAuthTimerCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 2u);
}

// Truncation goes toward zero: 119 s becomes 1 minute and -61 s becomes -1, where rounding down
// would give -2.
TEST_F(TimerTableTest, TimesAreTruncatedToWholeMinutes) {
    AuthTimer timer;
    timer.start_time = zyl::time::Sec(119);
    timer.stop_time = zyl::time::Sec(-61);
    timer.day_of_week = {1};
    add(timer);
    EXPECT_EQ(dbtest::query("SELECT start_time, stop_time FROM auth_timers;"), (SQLite3Rows{{"1", "-1"}}));
}

TEST_F(TimerTableTest, RowsWithoutIdAreSkipped) {
    dbtest::exec("INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable) VALUES (1, 2, '[1]', 1);");
    dbtest::exec(
        "INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable, uuid, sync_version) VALUES (1, 2, "
        "'[1]', 1, '77', 4294967296);");
    // Capturing starts after the inserts, so the message must come from reading the list. The row
    // without an id is logged and dropped while the call still returns Ok.
    testlog::LogCapture log;
    std::vector<AuthTimer> timers;
    ASSERT_EQ(db().getAuthTimerList(timers), ErrorE::Ok);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "[Database] Auth timer row has missing or invalid UUID"));
    // A version beyond 32 bits reads as 0.
    EXPECT_EQ(timers[0].sync_version.value(), 0u);
}

// ---- the timer record ----

zyl::time::DateTime at(long weekday, long hours, long minutes, long seconds = 0) {
    // 2024-01-01 00:00 UTC, a Monday.
    zyl::time::DateTime time;
    // Weekday 0 is Monday, so at(1, 1, 0) is Tuesday 01:00: 1704067200 + 86400 + 3600 =
    // 1704157200.
    EXPECT_TRUE(zyl::time::DateTime::utcTimestampToTime(
        1704067200L + weekday * 86400 + hours * 3600 + minutes * 60 + seconds, time));
    // Ties the weekday numbers used in the case table to those weekDay() returns.
    EXPECT_EQ(time.weekDay(), weekday);
    return time;
}

// A window whose start lies after its stop covers two stretches of the same listed day, not a
// night running into the next one. With 22:00 to 06:00 on Monday, Monday 01:00 and Monday 23:30
// are open but Tuesday 01:00 is closed. Equal times mean an empty window, not a full day. A start
// of 1500 wraps at 1440 to minute 60, so 01:30 is inside and 00:30 is not.
TEST(AuthTimerWindow, Active) {
    struct Case {
        char const* what;
        long start;
        long stop;
        std::vector<uint32_t> days;
        bool enable;
        zyl::time::DateTime now;
        bool open;
    };
    Case const cases[] = {
        {"midnight crossing, evening", 1320, 360, {0}, true, at(0, 23, 30), true},
        {"midnight crossing, early same day", 1320, 360, {0}, true, at(0, 1, 0), true},
        {"midnight crossing, next day", 1320, 360, {0}, true, at(1, 1, 0), false},
        {"start equals stop", 480, 480, {0}, true, at(0, 8, 0), false},
        {"start is inclusive", 480, 540, {0}, true, at(0, 8, 0), true},
        {"stop is exclusive", 480, 540, {0}, true, at(0, 9, 0), false},
        {"last second", 480, 540, {0}, true, at(0, 8, 59, 59), true},
        {"25:00 is 01:00", 1500, 120, {2}, true, at(2, 1, 30), true},
        {"before 25:00", 1500, 120, {2}, true, at(2, 0, 30), false},
        {"disabled", 0, 1439, {0}, false, at(0, 12, 0), false},
        {"no weekdays", 0, 1439, {}, true, at(0, 12, 0), false},
        {"sunday", 0, 1439, {6}, true, at(6, 12, 0), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        AuthTimer timer = makeTimer(c.start, c.stop, c.days, c.enable);
        EXPECT_EQ(timer.active(c.now), c.open);
    }
}

// The first two cases differ only in requireId: without an internal_id the same object is Ok for
// false and InvalidArgument for true. A missing required key is reported through the result, while
// a wrong JSON type throws, as the loop at the end shows.
TEST(AuthTimerJson, Deserialize) {
    struct Case {
        char const* json;
        bool requireId;
        ErrorE result;
    };
    Case const cases[] = {
        {R"({"enable":true,"start_time":60,"stop_time":120,"day_of_week":[1,2]})", false, ErrorE::Ok},
        {R"({"enable":true,"start_time":60,"stop_time":120,"day_of_week":[1,2]})", true, ErrorE::InvalidArgument},
        {R"({"internal_id":7,"start_time":60,"stop_time":120,"day_of_week":[1]})", true, ErrorE::InvalidArgument},
        {R"({"internal_id":7,"enable":true,"stop_time":120,"day_of_week":[1]})", true, ErrorE::InvalidArgument},
        {R"({"internal_id":7,"enable":true,"start_time":60,"day_of_week":[1]})", true, ErrorE::InvalidArgument},
        {R"({"internal_id":7,"enable":true,"start_time":60,"stop_time":120})", true, ErrorE::InvalidArgument},
        {R"({"internal_id":7,"enable":false,"start_time":60.9,"stop_time":120,"day_of_week":3})", true, ErrorE::Ok},
        {R"({"internal_id":7,"enable":false,"start_time":60,"stop_time":120,"day_of_week":null})", true, ErrorE::Ok},
        // Weekdays run from 0 (Monday) to 6 (Sunday): a bit mask or a day 7 is no weekday.
        {R"({"enable":true,"start_time":60,"stop_time":120,"day_of_week":[0,6]})", false, ErrorE::Ok},
        {R"({"enable":true,"start_time":60,"stop_time":120,"day_of_week":127})", false, ErrorE::InvalidArgument},
        {R"({"enable":true,"start_time":60,"stop_time":120,"day_of_week":[1,7]})", false, ErrorE::InvalidArgument},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        AuthTimer timer;
        EXPECT_EQ(timer.deserialize(nlohmann::json::parse(c.json), c.requireId), c.result);
    }

    AuthTimer timer;
    ASSERT_EQ(timer.deserialize(nlohmann::json::parse(R"({"internal_id":7,"name":"Night","sync_version":12,
        "enable":false,"start_time":60.9,"stop_time":120,"day_of_week":3})"),
                                true),
              ErrorE::Ok);
    EXPECT_EQ(timer.internal_id.value().value(), 7u);
    EXPECT_EQ(timer.name.value(), "Night");
    EXPECT_EQ(timer.sync_version.value(), 12u);
    EXPECT_FALSE(timer.enable.value());
    EXPECT_EQ(zyl::time::Mins(timer.start_time).value(), 60);
    EXPECT_EQ(timer.day_of_week, (std::vector<uint32_t>{3}));
    // Reading a schedule into a fresh timer also raises this flag. It does not appear in the
    // serialised object compared below.
    EXPECT_TRUE(timer.schedule_changed);

    // Output is normalised: the 60.9 read above comes back as 60 and the single day 3 as the list
    // [3].
    nlohmann::json const out = timer.serialize();
    EXPECT_EQ(out, nlohmann::json::parse(R"({"internal_id":7,"name":"Night","enable":false,"sync_version":12,
        "start_time":60,"stop_time":120,"day_of_week":[3]})"));

    // Required keys of the wrong JSON type raise the JSON library's type error.
    for (char const* bad : {R"({"enable":1,"start_time":60,"stop_time":120,"day_of_week":[1]})",
                            R"({"enable":true,"start_time":"60","stop_time":120,"day_of_week":[1]})",
                            R"({"enable":true,"start_time":60,"stop_time":120,"day_of_week":"1"})",
                            R"({"enable":true,"start_time":60,"stop_time":120,"day_of_week":[1,"2"]})",
                            // so do numbers outside their type
                            R"({"enable":true,"start_time":1e300,"stop_time":120,"day_of_week":[1]})",
                            R"({"enable":true,"start_time":60,"stop_time":120,"day_of_week":[1e20]})",
                            R"({"enable":true,"start_time":60,"stop_time":120,"day_of_week":-1})"}) {
        SCOPED_TRACE(bad);
        AuthTimer t;
        // A malformed literal would raise parse_error, a different class, so it could not pass by
        // accident. Day -1 throws because it does not fit the unsigned type, whereas day 7 fits
        // and is refused with InvalidArgument.
        EXPECT_THROW(t.deserialize(nlohmann::json::parse(bad), false), nlohmann::json::type_error);
    }
}

TEST(TimerTableClosed, NotOpenResults) {
    // The database is a shared instance, so a connection left by an earlier test has to go first.
    dbtest::closeDatabase();
    auto& db = kesl::KESLDatabase::instance();
    // Two entries beforehand make it visible that the list call empties its output. It is also the
    // one call here that returns Ok without a database.
    std::vector<AuthTimer> timers(2);
    EXPECT_EQ(db.getAuthTimerList(timers), ErrorE::Ok);
    EXPECT_TRUE(timers.empty());
    kesl::cp::InternalId id;
    EXPECT_EQ(db.addAuthTimer(AuthTimer(), id), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(id.value(), 0u);
    EXPECT_EQ(db.editAuthTimer(AuthTimer()), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(db.getAuthTimerPage(0, 10, timers), ErrorE::DeviceNotReadyForOperation);
    // A value other than 0 shows that the failed count leaves its argument alone.
    unsigned long count = 4;
    EXPECT_EQ(db.getAuthTimerCount(count), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(count, 4u);
}

}  // namespace
