// Authorisation timer and charging history endpoints through the server on 127.0.0.1 with a
// token, over a real SQLite store in a scratch folder; fixtures written with the sqlite3 tool.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "http_token_test.h"
#include "kesl/auth_timer_manager.h"
#include "support/golden_table.h"

namespace {

using httptest::Reply;
using kesl::AuthTimerManager;
using nlohmann::json;
using testsupport::GoldenRow;

// The whole body of a refusal. It comes both with 400 and with 500 below, so the status has to be
// checked beside it.
constexpr const char* kGeneral = R"({"status":"general_error"})";
constexpr const char* kInvalid = R"({"status":"invalid_arguments"})";

// Fixture with the request helpers of its base class and a store that starts out closed. A test
// may first write rows with the sqlite3 tool and then opens the store itself, through startStore()
// where timers are wanted or dbtest::openAt() where only the history is. The timer list is a
// static member of AuthTimerManager, shared by the whole process, so it is emptied before and
// after each test.
class TimerHistoryEndpointsTest : public httptest::TokenHttpTest {
protected:
    void SetUp() override {
        TokenHttpTest::SetUp();
        m_db = m_dir / "database";
        clearTimers();
    }
    void TearDown() override {
        clearTimers();
        // Closed before the base class tears down, in the reverse of the order of setting up.
        dbtest::closeDatabase();
        TokenHttpTest::TearDown();
    }
    static void clearTimers() {
        zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
        AuthTimerManager::m_authTimerList.clear();
    }
    // A start of the service as far as the store goes: the connection opened afresh and the
    // timer list loaded from it.
    void startStore() {
        // Emptied first, so that a name found afterwards was read from the store and is no
        // leftover in memory.
        clearTimers();
        // A failed ASSERT returns from startStore() alone; the calling test goes on.
        ASSERT_EQ(dbtest::openAt(m_db), zyl::ErrorE::Ok);
        ASSERT_EQ(AuthTimerManager::loadTimerList(), zyl::ErrorE::Ok);
    }
    // The tool has to print nothing, so statements that return rows do not belong here.
    void fixture(const std::string& sql) { ASSERT_EQ(dbtest::sqliteTool(m_db, sql), ""); }
    static std::string listedName(uint32_t id) {
        zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
        for (const kesl::AuthTimer& timer : AuthTimerManager::m_authTimerList) {
            if (timer.internal_id.value().value() == id) return timer.name.value().c_str();
        }
        return "<none>";
    }

    Reply post(const std::string& path, const std::string& body) {
        return authPost(path, {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    // Adapter for runGolden(). It captures this, so it must not outlive the test, and a GET leaves
    // the body of its row unused.
    testsupport::GoldenClient client() {
        return [this](const std::string& method, const std::string& path, const std::string& body) {
            return method == "GET" ? authGet(path) : post(path, body);
        };
    }

    std::filesystem::path m_db;
};

TEST_F(TimerHistoryEndpointsTest, TimersGolden) {
    startStore();
    // Filled by the check of the "add" row and read by the later "page" check through a reference,
    // so the order of the rows matters.
    uint32_t id = 0;
    std::string edit;
    // A complete edit body, so the edits refused with it fail because of their id alone.
    const std::string weekdays = R"({"enable":true,"start_time":480,"stop_time":1020,"day_of_week":[0,1,2,3,4]})";
    const std::vector<GoldenRow> first = {
        {"add", "/timer/add", R"({"internal_id":77,"name":"Office","enable":true,"start_time":480,"stop_time":1020,"day_of_week":[0,1,2,3,4]})",
         200, "",
         [&](const json& r) {
             id = r.value("internal_id", 0u);
             // A reply without internal_id would give the default 0. The 77 sent in the request
             // must not be taken over either, as the server hands out its own ids.
             EXPECT_NE(id, 0u);
             EXPECT_NE(id, 77u);
             EXPECT_EQ(listedName(id), "Office");
         }},
        {"add without days", "/timer/add", R"({"enable":true,"start_time":480,"stop_time":1020})", 400, kGeneral},
        {"add with a text flag", "/timer/add", R"({"enable":"true","start_time":0,"stop_time":1,"day_of_week":[]})", 500,
         kGeneral},
        {"page", "/timer/page", R"({"offset":0,"limit":10})", 200, "",
         [&](const json& r) {
             // The two refused adds before this row must have stored nothing.
             EXPECT_EQ(r["total"], 1);
             ASSERT_EQ(r["auth_timers"].size(), 1u);
             // Compares the whole object, so a missing or an additional member fails too.
             EXPECT_EQ(r["auth_timers"][0], json({{"internal_id", id}, {"name", "Office"}, {"enable", true},
                                                  {"sync_version", 0}, {"start_time", 480}, {"stop_time", 1020},
                                                  {"day_of_week", {0, 1, 2, 3, 4}}}));
         }},
        {"empty page", "/timer/page", R"({"offset":0,"limit":0})", 200, R"({"auth_timers":[],"limit":0,"offset":0,"total":1})"},
        {"page without limit", "/timer/page", R"({"offset":0})", 400, kInvalid},
        {"page with a text offset", "/timer/page", R"({"offset":"0","limit":1})", 500, kGeneral},
        {"edit without the id", "/timer/edit", weekdays, 400, kInvalid},
        {"edit with a body that is not JSON", "/timer/edit", "[", 500, kGeneral},
        {"edit of no timer", "/timer/edit?internal_id=abc", weekdays, 404, R"({"status":"resource_not_found"})"},
        {"edit of an id not stored", "/timer/edit?internal_id=4000000000", weekdays, 404,
         R"({"status":"resource_not_found"})"},
    };
    testsupport::runGolden(client(), first);
    // The path needs the id as text, so the second table can be built only after the first has
    // run.
    const std::string path = "/timer/edit?internal_id=" + std::to_string(id);
    const std::vector<GoldenRow> second = {
        {"edit", path, R"({"name":"Night","enable":false,"start_time":1320,"stop_time":360,"day_of_week":[5,6]})", 200,
         "null", [&](const json&) { EXPECT_EQ(listedName(id), "Night"); }},
        {"edit without a required key", path, R"({"enable":false,"start_time":1,"stop_time":2})", 400, kGeneral},
        {"page after edit", "/timer/page", R"({"offset":0,"limit":1})", 200, "",
         [&](const json& r) {
             const json& timer = r["auth_timers"][0];
             EXPECT_EQ(timer["name"], "Night");
             // Still 1320 from the good edit and not 1 from the refused one after it: an edit that
             // lacks a key changes nothing. The good edit also shows that a stop time of 360
             // before the start time of 1320 is accepted.
             EXPECT_EQ(timer["start_time"], 1320);
             EXPECT_EQ(timer["day_of_week"], json({5, 6}));
         }},
        {"page past the largest signed offset", "/timer/page", R"({"offset":4294967295,"limit":4294967295})", 200,
         R"({"auth_timers":[],"limit":4294967295,"offset":4294967295,"total":1})"},
    };
    // The last row asks for offset 4294967295, which would be -1 as a signed 32-bit number. It has
    // to give an empty page with both values echoed unchanged.
    testsupport::runGolden(client(), second);
}

TEST_F(TimerHistoryEndpointsTest, TimerNameSurvivesARestartOnAnOldTable) {
    // A timer table from before names were stored.
    fixture("CREATE TABLE auth_timers (id INTEGER PRIMARY KEY AUTOINCREMENT, start_time INTEGER NOT NULL, stop_time "
            "INTEGER NOT NULL, day_of_week INTEGER NOT NULL, enable INTEGER NOT NULL, updated INTEGER DEFAULT 1, uuid "
            "TEXT, sync_version INTEGER DEFAULT 0);"
            "INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable, uuid) VALUES (60, 120, '[1]', 1, "
            "'8101');");
    startStore();
    EXPECT_EQ(listedName(8101), "");
    EXPECT_EQ(post("/timer/edit?internal_id=8101", R"({"name":"Weekend","enable":true,"start_time":60,"stop_time":120,"day_of_week":[5,6]})")
                  .status,
              200);
    const Reply added =
        post("/timer/add", R"({"name":"Morning","enable":true,"start_time":300,"stop_time":420,"day_of_week":[0]})");
    ASSERT_EQ(added.status, 200);
    const uint32_t morning = added.json()["internal_id"];

    dbtest::closeDatabase();
    // The list is emptied and read again, so the names below can come only from the table.
    startStore();
    EXPECT_EQ(listedName(8101), "Weekend");
    EXPECT_EQ(listedName(morning), "Morning");
    const json page = post("/timer/page", R"({"offset":0,"limit":5})").json();
    ASSERT_EQ(page["auth_timers"].size(), 2u) << page;
    EXPECT_EQ(page["auth_timers"][0]["name"], "Weekend");
    EXPECT_EQ(page["auth_timers"][1]["name"], "Morning");
    // Exactly two rows, so the edit changed the old row and did not leave a second one.
    EXPECT_EQ(dbtest::sqliteTool(m_db, "SELECT name FROM auth_timers ORDER BY id;"), "Weekend\nMorning");
}

// UTC milliseconds of the reports around the turn from January to February 2025.
constexpr long long kDec31Last = 1735689599999;    // 2024-12-31 23:59:59.999 UTC
constexpr long long kJan15 = 1736942400000;        // 2025-01-15 12:00 UTC
constexpr long long kJan31Late = 1738366200000;    // 2025-01-31 23:30 UTC, 1 February 00:30 at UTC+1
constexpr long long kFeb1 = 1738368000000;         // 2025-02-01 00:00 UTC

// Puts the process one hour east of UTC while it lives. In a POSIX TZ value the sign is reversed,
// so "CET-1" means UTC+1. The environment belongs to the whole process, so the destructor has to
// put the former value back.
class ZoneEastOfUtc {
public:
    ZoneEastOfUtc() {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        // Copied before setenv(), which may invalidate the text getenv() pointed to.
        if (m_had) m_old = old;
        ::setenv("TZ", "CET-1", 1);
        ::tzset();
    }
    ~ZoneEastOfUtc() {
        // An empty TZ differs from none at all, so m_had decides between restoring and removing
        // it.
        if (m_had) ::setenv("TZ", m_old.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

TEST_F(TimerHistoryEndpointsTest, HistoryGoldenAroundAMonthEdge) {
    ZoneEastOfUtc zone;
    // Opened and closed once, so that the tables exist before the tool inserts into them.
    ASSERT_EQ(dbtest::openAt(m_db), zyl::ErrorE::Ok);  // the store makes its tables
    dbtest::closeDatabase();
    // A starts in the last millisecond of December and stops in January, B stops a second before
    // it starts, C runs for an hour across the month edge, and D starts exactly on that edge.
    fixture("INSERT INTO charging_reports (start_timestamp, stop_timestamp, rfid_uid, stop_reason) VALUES "
            "(" + std::to_string(kDec31Last) + ", " + std::to_string(kDec31Last + 60000) + ", 'A', 'local'), "
            "(" + std::to_string(kJan15) + ", " + std::to_string(kJan15 - 1000) + ", 'B', 'remote'), "
            "(" + std::to_string(kJan31Late) + ", " + std::to_string(kJan31Late + 3600000) + ", 'C', 'local'), "
            "(" + std::to_string(kFeb1) + ", " + std::to_string(kFeb1 + 1000) + ", 'D', 'in_progress');");
    ASSERT_EQ(dbtest::openAt(m_db), zyl::ErrorE::Ok);

    // Joins the card ids in the order of the reply, so one string such as "DCB" checks both which
    // records came and their order.
    const auto uids = [](const json& r) {
        std::string out;
        for (const json& record : r["records"]) out += record["rfid_uid"].get<std::string>();
        return out;
    };
    // want is captured by value because the parameter is gone once the check is returned; uids may
    // be a reference, as it lives as long as the table.
    const auto expectUids = [&](std::string want) {
        return [&uids, want](const json& r) { EXPECT_EQ(uids(r), want) << r; };
    };
    // A month takes the reports that start in it by UTC. C starts on 1 February in local time and
    // still counts as January, and A belongs to December although it stops later. Month 13 is no
    // error but matches nothing.
    const std::vector<GoldenRow> rows = {
        {"count", "/history/count", "", 200, "4", nullptr, "GET"},
        {"January by UTC", "/history/month", R"({"month":1,"year":2025})", 200, "", expectUids("BC")},
        {"February", "/history/month", R"({"month":2,"year":2025})", 200, "", expectUids("D")},
        {"December", "/history/month", R"({"month":12,"year":2024})", 200, "", expectUids("A")},
        {"month 13", "/history/month", R"({"month":13,"year":2025})", 200, R"({"records":[]})"},
        {"month without year", "/history/month", R"({"month":1})", 400, kInvalid},
        {"month as text", "/history/month", R"({"month":"1","year":2025})", 500, kGeneral},
        {"newest first", "/history/page", R"({"offset":0,"limit":3})", 200, "",
         [&](const json& r) {
             EXPECT_EQ(uids(r), "DCB");
             EXPECT_EQ(r["offset"], 0);
             EXPECT_EQ(r["limit"], 3);
             EXPECT_EQ(r["records"][0]["start_timestamp"], kFeb1);
             // C lasted 3600000 ms, given here in seconds.
             EXPECT_EQ(r["records"][1]["connected_time"], 3600);
             EXPECT_EQ(r["records"][2]["connected_time"], 0);  // stop before start
             EXPECT_EQ(r["records"][1]["stop_reason"], "local");
             // The inserted rows set no fee, yet the reply has to carry an object for it.
             EXPECT_TRUE(r["records"][0]["fee"].is_object());
         }},
        {"the oldest", "/history/page", R"({"offset":3,"limit":10})", 200, "", expectUids("A")},
        {"empty page", "/history/page", R"({"offset":0,"limit":0})", 200, R"({"limit":0,"offset":0,"records":[]})"},
        {"page without limit", "/history/page", R"({"offset":0})", 400, kInvalid},
        {"body not JSON", "/history/page", "{", 500, kGeneral},
    };
    testsupport::runGolden(client(), rows);
}

}  // namespace
