// Card store and card query endpoints through the server on 127.0.0.1 with a token: the
// process's RFID manager over a real SQLite card store in a scratch folder, fixtures written
// with the sqlite3 tool.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "db_test_support.h"
#include "http_token_test.h"
#include "kesl/rfid/rfid_manager.h"
#include "support/golden_table.h"

namespace {

using httptest::Reply;
using kesl::cp::InternalId;
using kesl::rfid::RFIDManager;
using nlohmann::json;
using testsupport::GoldenRow;

// The body of a success that has nothing to return, and also of a lookup that found no card; both
// come with status 200.
constexpr const char* kNull = "null";
// This body comes with 400 as well as 500, so the tables below check status and body together.
constexpr const char* kGeneral = R"({"status":"general_error"})";
constexpr const char* kInvalid = R"({"status":"invalid_arguments"})";

// Gives a test its own database path and the calls to fill it, open it and query it. The order
// matters: fixture() writes the file first, then openStore() opens it, and only then do requests
// go out.
class CardEndpointsTest : public httptest::TokenHttpTest {
protected:
    void SetUp() override {
        // The base class comes first, because the database path is built from its folder.
        TokenHttpTest::SetUp();
        m_db = m_dir / "database";
    }
    void TearDown() override {
        // The database is closed before the base class takes its surroundings down. A test that
        // has closed it already passes through here again.
        dbtest::closeDatabase();
        TokenHttpTest::TearDown();
    }
    // Opens the store (after a fixture, when one was written) and starts the manager's count from it.
    void openStore() {
        // The store must be open before the manager starts, since its card count is read from
        // there.
        ASSERT_EQ(dbtest::openAt(m_db), zyl::ErrorE::Ok);
        ASSERT_EQ(RFIDManager::instance().initialize(), zyl::ErrorE::Ok);
    }
    // The tool prints its complaints, so empty output means the statements ran.
    void fixture(const std::string& sql) { ASSERT_EQ(dbtest::sqliteTool(m_db, sql), ""); }

    // The body is passed on as it stands, including text that is not JSON, so the server's own
    // parsing is what gets tested.
    Reply post(const std::string& path, const std::string& body) {
        return authPost(path, {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    // Adapts the fixture to the table runner. The function keeps a pointer to the fixture and must
    // not outlive it; for a GET the body is dropped.
    testsupport::GoldenClient client() {
        return [this](const std::string& method, const std::string& path, const std::string& body) {
            return method == "GET" ? authGet(path) : post(path, body);
        };
    }
    // Reads the version from the configuration and not from the card store, so it works even with
    // the database closed; a missing entry counts as 0.
    static uint64_t syncVersion() {
        return kesl::ConfigManager::instance().getSection("device").value("sync_version", uint64_t{0});
    }
    // Fetches a single cell, so queries join several columns with "||". In SQLite one NULL makes
    // the whole joined text NULL, so such a check also notices a column without a value.
    static std::string sql(const std::string& query) { return dbtest::cell(query); }

    std::filesystem::path m_db;
};

// The card table as older firmware left it: no uuid-era columns, which the store adds.
constexpr const char* kLegacyCardTable =
    "CREATE TABLE rfid_cards (id INTEGER PRIMARY KEY AUTOINCREMENT, uid TEXT NOT NULL, name TEXT DEFAULT '', "
    "added_at INTEGER NOT NULL, expire_at INTEGER DEFAULT 0, last_use_at INTEGER DEFAULT 0, last_session_energy "
    "INTEGER DEFAULT 0, overall_energy INTEGER DEFAULT 0, uuid TEXT DEFAULT '');";

// The rows form one story and cannot be reordered: the cards 04AA and 04BB are added, edited,
// looked up, listed and finally reduced to one. The checks are lambdas that capture by reference,
// because the id and version they need are known only once earlier rows have run.
TEST_F(CardEndpointsTest, CardStoreGolden) {
    openStore();
    uint32_t first = 0;
    uint64_t versionBefore = 0;
    const std::string edit = R"({"uid":"04AA","name":"Anna","expire_at":-1,"expires":false,"active":true})";
    // An empty expected body leaves the reply to the row's own check. Paging numbers are unsigned
    // 64-bit values: an offset of -1 comes back as 18446744073709551615 and selects no card, while
    // the total still counts both.
    const std::vector<GoldenRow> rows = {
        {"add with only a uid", "/rfid/card/add", R"({"uid":"04AA"})", 200, "",
         [&](const json& r) {
             // A missing id reads as 0 and so fails the next line too.
             first = r.value("internal_id", 0u);
             EXPECT_NE(first, 0u) << r;
             EXPECT_EQ(r["success"], true);
             EXPECT_EQ(sql("SELECT name || '|' || suspended || '|' || expires || '|' || card_technology FROM rfid_cards;"),
                       "|0|0|uid_only");
         }},
        {"a stored uid is refused", "/rfid/card/add", R"({"uid":"04AA","name":"again"})", 409, kInvalid,
         [&](const json&) { EXPECT_EQ(sql("SELECT COUNT(*) FROM rfid_cards;"), "1"); }},
        {"uid not a text", "/rfid/card/add", R"({"uid":1234})", 400, kGeneral},
        {"body not JSON", "/rfid/card/add", "{uid", 500, kGeneral},
        {"id and sync version of the body are not kept", "/rfid/card/add",
         R"({"uid":"04BB","name":"Fleet Van","internal_id":7,"sync_version":99,"active":false,"expires":true,"expire_at":1700000000000})",
         200, "",
         [&](const json& r) {
             // The default is the forbidden 7 itself, so a reply without an id fails as well.
             EXPECT_NE(r.value("internal_id", 7u), 7u);
             // The active flag is stored inverted as suspended, hence the leading 1 for "active":
             // false. The last term is a comparison that SQLite gives as 0 or 1; 0 means that the
             // 99 from the body was not stored.
             EXPECT_EQ(sql("SELECT suspended || '|' || expires || '|' || expire_at || '|' || (sync_version = 99) FROM "
                           "rfid_cards WHERE uid = '04BB';"),
                       "1|1|1700000000000|0");
             // Taken after the last add: the failed edit that follows must leave this number
             // alone, and the successful one must raise it by exactly one.
             versionBefore = syncVersion();
         }},
        {"edit of a uid not stored", "/rfid/card/edit",
         R"({"uid":"FFFF","name":"x","expire_at":0,"expires":false,"active":true})", 404,
         R"({"status":"resource_not_found"})", [&](const json&) { EXPECT_EQ(syncVersion(), versionBefore); }},
        {"edit", "/rfid/card/edit", edit, 200, kNull,
         [&](const json&) {
             EXPECT_EQ(syncVersion(), versionBefore + 1);
             EXPECT_EQ(sql("SELECT name || '|' || expire_at FROM rfid_cards WHERE uid = '04AA';"), "Anna|-1");
         }},
        {"edit without active", "/rfid/card/edit", R"({"uid":"04AA","name":"B","expire_at":0,"expires":false})", 400,
         kGeneral},
        {"edit without uid", "/rfid/card/edit", R"({"name":"B","expire_at":0,"expires":false,"active":true})", 400,
         kInvalid},
        {"edit with a numeric uid", "/rfid/card/edit", R"({"uid":5,"name":"B","expire_at":0,"expires":false,"active":true})",
         500, kGeneral},
        {"get by uid", "/rfid/card/get-by-uid", R"({"uid":"04AA"})", 200, "",
         [&](const json& r) {
             EXPECT_EQ(r["name"], "Anna");
             EXPECT_EQ(r["internal_id"], first);
             // This endpoint gives the flag as the number 1, while the list gives a boolean; the
             // JSON comparison treats the two as different.
             EXPECT_EQ(r["active"], 1);
             EXPECT_EQ(r["expire_at"], -1);
         }},
        {"get by uid compares case", "/rfid/card/get-by-uid", R"({"uid":"04aa"})", 200, kNull},
        {"get by uid without a text", "/rfid/card/get-by-uid", R"({"uid":4})", 400, kInvalid},
        {"get by name folds A to Z", "/rfid/card/get-by-name", R"({"name":"aNNA"})", 200, "",
         [](const json& r) { EXPECT_EQ(r["uid"], "04AA"); }},
        {"get by name, none", "/rfid/card/get-by-name", R"({"name":"Ann"})", 200, kNull},
        {"get by name without name", "/rfid/card/get-by-name", "{}", 400, kInvalid},
        {"list", "/rfid/card/list", R"({"offset":0,"limit":10})", 200, "",
         [&](const json& r) {
             // Stops the check before an index beyond the array is used.
             ASSERT_EQ(r["rfid_cards"].size(), 2u) << r;
             EXPECT_EQ(r["total"], 2);
             const json& card = r["rfid_cards"][0];
             // The whole object is compared, so an added or dropped field fails too. Only added_at
             // is taken from the reply, because it depends on the clock.
             EXPECT_EQ(card, json({{"internal_id", first}, {"uid", "04AA"}, {"name", "Anna"},
                                   {"added_at", card["added_at"]}, {"last_use_at", 0}, {"expire_at", -1},
                                   {"expires", false}, {"active", true}, {"last_session_energy", 0},
                                   {"overall_energy", 0}, {"this_month_energy", 0}, {"prev_month_energy", 0}}));
             // 04BB was added with "active": false.
             EXPECT_EQ(r["rfid_cards"][1]["active"], false);
         }},
        {"list, empty page", "/rfid/card/list", R"({"offset":0,"limit":0})", 200,
         R"({"limit":0,"offset":0,"rfid_cards":[],"total":2})"},
        {"list, offset past the largest signed value", "/rfid/card/list",
         R"({"offset":18446744073709551615,"limit":10})", 200,
         R"({"limit":10,"offset":18446744073709551615,"rfid_cards":[],"total":2})"},
        {"list, negative offset wraps", "/rfid/card/list", R"({"offset":-1,"limit":10})", 200,
         R"({"limit":10,"offset":18446744073709551615,"rfid_cards":[],"total":2})"},
        {"list, limit past the largest signed value", "/rfid/card/list",
         R"({"offset":1,"limit":18446744073709551615})", 200, "",
         [](const json& r) { EXPECT_EQ(r["rfid_cards"].size(), 1u) << r; }},
        {"list without limit", "/rfid/card/list", R"({"offset":0})", 400, kInvalid},
        {"list with a text limit", "/rfid/card/list", R"({"offset":0,"limit":"5"})", 500, kGeneral},
        {"search", "/rfid/card/search-by-name", R"({"name":"VAN"})", 200, "",
         [](const json& r) {
             EXPECT_EQ(r["total"], 1);
             EXPECT_EQ(r["rfid_cards"][0]["uid"], "04BB");
         }},
        {"search without name", "/rfid/card/search-by-name", R"({"limit":3})", 400, kInvalid},
        {"delete", "/rfid/card/delete", R"({"uid":"04BB"})", 200, kNull,
         [](const json&) {
             EXPECT_EQ(sql("SELECT COUNT(*) FROM rfid_cards;"), "1");
             // A deleted card leaves a tombstone. The next row deletes a uid that is not stored:
             // it gets the same reply, but the number of tombstones stays at one.
             EXPECT_EQ(sql("SELECT COUNT(*) FROM tombstones WHERE entity_type = 'rfid_card';"), "1");
         }},
        {"delete of a uid not stored", "/rfid/card/delete", R"({"uid":"NOPE"})", 200, kNull,
         [](const json&) { EXPECT_EQ(sql("SELECT COUNT(*) FROM tombstones;"), "1"); }},
        {"delete without a text uid", "/rfid/card/delete", R"({"uid":null})", 400, kInvalid},
        {"count after delete", "/rfid/card/list", R"({"offset":0,"limit":0})", 200,
         R"({"limit":0,"offset":0,"rfid_cards":[],"total":1})"},
    };
    testsupport::runGolden(client(), rows);
}

// Older tables may hold a uid several times. Here three of four rows share DUP1, and one of these
// has no id.
TEST_F(CardEndpointsTest, DuplicateRowsAreOneCardEachOnDelete) {
    fixture(std::string(kLegacyCardTable) +
            "INSERT INTO rfid_cards (uid, name, added_at, uuid) VALUES ('DUP1', 'a', 1, '7001'), ('KEEP', 'k', 1, "
            "'7004'), ('DUP1', 'b', 1, '7002'), ('DUP1', 'no id', 1, '');");
    openStore();
    // The rows already stored are kept and counted one by one, yet a further card with that uid is
    // refused.
    EXPECT_EQ(post("/rfid/card/add", R"({"uid":"DUP1"})").status, 409);
    EXPECT_EQ(post("/rfid/card/list", R"({"offset":0,"limit":0})").json()["total"], 4);

    // One request removes all three rows of the uid; the total falls from 4 to 1.
    const Reply deleted = post("/rfid/card/delete", R"({"uid":"DUP1"})");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, kNull);
    EXPECT_EQ(sql("SELECT group_concat(uid) FROM rfid_cards;"), "KEEP");
    // Only the two rows that had an id leave a tombstone. The inner query sorts, so that the
    // joined text has a fixed order.
    EXPECT_EQ(sql("SELECT group_concat(internal_id) FROM (SELECT internal_id FROM tombstones WHERE entity_type = "
                  "'rfid_card' ORDER BY internal_id);"),
              "7001,7002");
    // Every deleted row left the count, and both ids are free again.
    EXPECT_EQ(post("/rfid/card/list", R"({"offset":0,"limit":0})").json()["total"], 1);
    for (uint32_t id : {7001u, 7002u}) {
        // The wanted id comes back only if it is free; otherwise a different one would be
        // returned.
        EXPECT_EQ(InternalId::reserveOrGenerate(InternalId(id)), InternalId(id)) << id;
        // Reservations belong to the process and not to this test, so the id is given back.
        InternalId::release(InternalId(id));
    }
}

// A search that looked only at a first block of cards would miss the special names, which start at
// card 1500.
TEST_F(CardEndpointsTest, SearchRunsInTheStoreOverEveryCard) {
    // 2000 cards; the names the search must tell apart sit far behind the first 1024.
    fixture(std::string(kLegacyCardTable) +
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO rfid_cards (uid, name, added_at, uuid) SELECT printf('U%04d', i), CASE i "
            "WHEN 1500 THEN 'Fleet 50%' WHEN 1600 THEN 'Fleet_50' WHEN 1700 THEN 'Back\\slash' WHEN 1800 THEN 'FLEETX50' "
            "WHEN 1900 THEN 'Žaneta' ELSE printf('Card %d', i) END, 1, 20000 + i FROM n;");
    openStore();
    struct Case {
        json body;
        std::vector<std::string> uids;  // empty: only `count` is checked
        size_t count;
    };
    // Percent sign, underscore and backslash are plain characters here: as an SQL wildcard, "t_5"
    // would also match "Fleet 50%" and "FLEETX50". Case folding covers A to Z only, so "žan" does
    // not find "Žaneta". A limit that is missing, 0, negative or 1000 gives 32 cards, while 256 is
    // honoured.
    const Case cases[] = {
        {{{"name", "fleet"}}, {"U1500", "U1600", "U1800"}, 3},
        {{{"name", "50%"}}, {"U1500"}, 1},
        {{{"name", "%"}}, {"U1500"}, 1},
        {{{"name", "t_5"}}, {"U1600"}, 1},
        {{{"name", "k\\s"}}, {"U1700"}, 1},
        {{{"name", "žan"}}, {}, 0},
        {{{"name", "Žan"}}, {"U1900"}, 1},
        {{{"name", "card 199"}, {"limit", 256}}, {"U0199", "U1990", "U1991", "U1992", "U1993", "U1994", "U1995",
                                                  "U1996", "U1997", "U1998", "U1999"}, 11},
        {{{"name", ""}}, {}, 32},
        {{{"name", ""}, {"limit", 0}}, {}, 32},
        {{{"name", ""}, {"limit", 1000}}, {}, 32},
        {{{"name", ""}, {"limit", -5}}, {}, 32},
        {{{"name", ""}, {"limit", 256}}, {}, 256},
    };
    for (const Case& c : cases) {
        const Reply reply = post("/rfid/card/search-by-name", c.body.dump());
        ASSERT_EQ(reply.status, 200) << c.body;
        const json r = reply.json();
        // For a search the total is the number of cards returned, not of all matches: an empty
        // name fits 2000 cards and still reports 32. The list endpoint, in contrast, reports the
        // size of the store.
        EXPECT_EQ(r["total"], c.count) << c.body;
        ASSERT_EQ(r["rfid_cards"].size(), c.count) << c.body;
        for (size_t i = 0; i < c.uids.size(); ++i) EXPECT_EQ(r["rfid_cards"][i]["uid"], c.uids[i]) << c.body;
    }
    // Offset 1999 skips all but the last of 2000 cards, so the page holds one card although five
    // were asked for.
    const json last = post("/rfid/card/list", R"({"offset":1999,"limit":5})").json();
    EXPECT_EQ(last["total"], 2000);
    ASSERT_EQ(last["rfid_cards"].size(), 1u);
    EXPECT_EQ(last["rfid_cards"][0]["uid"], "U2000");
}

// Eight threads add six cards each and then all try the same uid. That makes 48 cards of their own
// plus one shared, so 49 must be stored.
TEST_F(CardEndpointsTest, ConcurrentAddsCountEveryCardOnce) {
    openStore();
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    // The threads only count their outcomes in atomics; the assertions follow on the main thread
    // after the join.
    std::atomic<int> sharedAccepted{0};
    std::atomic<int> sharedRefused{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop variable moves on while the
        // thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string uid = "C" + std::to_string(t) + "-" + std::to_string(i);
                if (post("/rfid/card/add", json({{"uid", uid}}).dump()).status != 200) ++failures;
            }
            const int status = post("/rfid/card/add", R"({"uid":"SHARED"})").status;
            if (status == 200) ++sharedAccepted;
            else if (status == 409) ++sharedRefused;
            else ++failures;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Checking for the uid and inserting it must act as one step; otherwise two threads could both
    // find it absent and both be accepted.
    EXPECT_EQ(sharedAccepted.load(), 1);
    EXPECT_EQ(sharedRefused.load(), kThreads - 1);
    const std::string stored = std::to_string(kThreads * kEach + 1);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM rfid_cards;"), stored);
    // No two cards may have been given the same id, even when added at the same moment.
    EXPECT_EQ(sql("SELECT COUNT(DISTINCT uuid) FROM rfid_cards;"), stored);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM tombstones;"), "0");
    // The manager's own count must agree with the rows in the table, so a refused add may not have
    // raised it.
    EXPECT_EQ(std::to_string(RFIDManager::instance().cardCount()), stored);
}

TEST_F(CardEndpointsTest, ClosedDatabaseIsAFailure) {
    openStore();
    // One stored card gives the final count something to lose or gain.
    ASSERT_EQ(post("/rfid/card/add", R"({"uid":"04AA"})").status, 200);
    const uint64_t version = syncVersion();
    dbtest::closeDatabase();
    // The body is complete enough for all the card endpoints that use it, so the 500 comes from
    // the closed store and not from a rejected argument.
    const std::string card = R"({"uid":"04CC","name":"n","expire_at":0,"expires":false,"active":true})";
    // Timers and history are included because they fail along with the cards once the database is
    // closed. The version check hangs on the search row, which runs after add, edit and delete, so
    // it shows that none of these raised the version.
    const std::vector<GoldenRow> rows = {
        {"add", "/rfid/card/add", card, 500, kGeneral},
        {"edit", "/rfid/card/edit", card, 500, kGeneral},
        {"delete", "/rfid/card/delete", card, 500, kGeneral},
        {"list", "/rfid/card/list", R"({"offset":0,"limit":5})", 500, kGeneral},
        {"get by uid", "/rfid/card/get-by-uid", card, 500, kGeneral},
        {"get by name", "/rfid/card/get-by-name", card, 500, kGeneral},
        {"search", "/rfid/card/search-by-name", card, 500, kGeneral,
         [&](const json&) { EXPECT_EQ(syncVersion(), version); }},
        {"timer add", "/timer/add", R"({"enable":true,"start_time":0,"stop_time":60,"day_of_week":[0]})", 500, kGeneral},
        {"timer page", "/timer/page", R"({"offset":0,"limit":5})", 500, kGeneral},
        {"history count", "/history/count", "", 500, kGeneral, nullptr, "GET"},
        {"history page", "/history/page", R"({"offset":0,"limit":5})", 500, kGeneral},
        {"history month", "/history/month", R"({"month":1,"year":2025})", 500, kGeneral},
    };
    testsupport::runGolden(client(), rows);
    // Neither the failed add nor the failed delete may change the manager's count.
    EXPECT_EQ(RFIDManager::instance().cardCount(), 1u);
}

}  // namespace
