#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "db_test_support.h"

using dbtest::sqliteTool;
using kesl::KESLDatabase;
using zyl::ErrorE;

namespace {

std::string const kFreshChargingColumns =
    "id,start_timestamp,stop_timestamp,charging_time,rfid_uid,token,start_energy,stop_energy,evse_id,auth_by,"
    "strategy_info_avail,eko_energy,eko_time,normal_energy,normal_time,boost_energy,boost_time,sent,connector_id,"
    "stop_reason,internal_id,evse_internal_id,authorization_source_internal_id,price_per_kwh,fee_per_session,"
    "fee_currency,fee_per_kwh,fee_occupancy_after_charging_done,fee_occupancy_after_charging_done_sec,"
    "fee_occupancy_after_session_start,fee_occupancy_after_session_start_sec,transaction_id";

std::string columnsOf(std::filesystem::path const& file, char const* table) {
    return sqliteTool(file, std::string("SELECT group_concat(name, ',') FROM pragma_table_info('") + table + "');");
}

std::string sortedColumnsOf(std::filesystem::path const& file, char const* table) {
    return sqliteTool(file, std::string("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('") +
                                table + "') ORDER BY name);");
}

std::string schemaOf(std::filesystem::path const& file) {
    return sqliteTool(file, "SELECT group_concat(sql, ';') FROM sqlite_master ORDER BY name;");
}

class SchemaTest : public ::testing::Test {
protected:
    void TearDown() override { dbtest::closeDatabase(); }
    std::filesystem::path file() const { return m_dir / "database"; }
    testdir::ScratchDir m_dir;
};

TEST_F(SchemaTest, FreshFileGetsAllTablesInWalMode) {
    testlog::LogCapture log;
    ASSERT_EQ(dbtest::openAt(file()), ErrorE::Ok);
    EXPECT_TRUE(std::filesystem::exists(file()));
    EXPECT_TRUE(log.contains(spdlog::level::info, "[Database] journal_mode=wal synchronous=NORMAL busy_timeout=5000ms"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "[Database] Database opened and prepared"));
    EXPECT_EQ(sqliteTool(file(), "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(sqliteTool(file(),
                         "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                         "AND name <> 'sqlite_sequence' ORDER BY name);"),
              "auth_timers,charging_reports,energy_registers,rfid_cards,sunset_data,tombstones");
    EXPECT_EQ(columnsOf(file(), "charging_reports"), kFreshChargingColumns);
    EXPECT_EQ(columnsOf(file(), "rfid_cards"),
              "id,uid,name,added_at,expire_at,last_use_at,last_session_energy,overall_energy,energy_credit,"
              "use_energy_credit,expires,suspended,updated,uuid,sync_version,card_technology,desfire_version");
    EXPECT_EQ(columnsOf(file(), "auth_timers"), "id,start_time,stop_time,day_of_week,enable,updated,uuid,sync_version,name");

    // A second open on the live connection does nothing.
    log.clear();
    EXPECT_EQ(KESLDatabase::instance().open(), ErrorE::Ok);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SchemaTest, ReopeningAFreshFileChangesNoSchema) {
    ASSERT_EQ(dbtest::openAt(file()), ErrorE::Ok);
    std::string const before = schemaOf(file());
    ASSERT_EQ(dbtest::openAt(file()), ErrorE::Ok);
    EXPECT_EQ(schemaOf(file()), before);
}

// Older versions of the file, written by the sqlite3 tool as those versions left them.
struct Fixture {
    char const* name;
    char const* sql;
    size_t unfinished;  // rows still marked "in_progress"
};

Fixture const kOldVersions[] = {
    {"first release",
     "CREATE TABLE charging_reports (id INTEGER PRIMARY KEY AUTOINCREMENT,start_timestamp INTEGER NOT "
     "NULL,stop_timestamp INTEGER NOT NULL,rfid_uid TEXT DEFAULT '',token TEXT DEFAULT '',start_energy REAL DEFAULT "
     "0.0,stop_energy REAL DEFAULT 0.0,evse_id INTEGER DEFAULT 0 NOT NULL,auth_by INTEGER DEFAULT 0 NOT NULL,sent "
     "INTEGER DEFAULT 0);"
     "INSERT INTO charging_reports (start_timestamp, stop_timestamp, rfid_uid, start_energy, stop_energy, evse_id, "
     "auth_by, sent) VALUES (1600000000000, 1600003600000, 'AA01', 100.5, 2100.5, 77, 2, 1),"
     "(1600010000000, 1600013600000, '', 0, 10, 77, 3, 0),(1600020000000, 1600023600000, '', 0, 10, 77, 12, 0),"
     "(1600030000000, 1600033600000, '', 0, 10, 77, 'ocpp', 0);"
     "CREATE TABLE rfid_cards (id INTEGER PRIMARY KEY AUTOINCREMENT,uid TEXT NOT NULL,name TEXT DEFAULT '',added_at "
     "INTEGER NOT NULL,expire_at INTEGER DEFAULT 0,last_use_at INTEGER DEFAULT 0,last_session_energy INTEGER "
     "DEFAULT 0,overall_energy INTEGER DEFAULT 0);"
     "INSERT INTO rfid_cards (uid, name, added_at, overall_energy) VALUES ('04A1B2', 'Old card', 1500000000000, "
     "4200);"
     "CREATE TABLE auth_timers (id INTEGER PRIMARY KEY AUTOINCREMENT,start_time INTEGER NOT NULL,stop_time INTEGER "
     "NOT NULL,day_of_week INTEGER NOT NULL,enable INTEGER NOT NULL);"
     "INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable) VALUES (60, 120, '[0,1]', 1);",
     0},
    {"strategy columns, no tariff",
     "CREATE TABLE charging_reports (id INTEGER PRIMARY KEY AUTOINCREMENT,start_timestamp INTEGER NOT "
     "NULL,stop_timestamp INTEGER NOT NULL,charging_time INTEGER DEFAULT 0,rfid_uid TEXT DEFAULT '',token TEXT "
     "DEFAULT '',start_energy REAL DEFAULT 0.0,stop_energy REAL DEFAULT 0.0,evse_id INTEGER DEFAULT 0 NOT "
     "NULL,auth_by INTEGER DEFAULT 0 NOT NULL,strategy_info_avail INTEGER DEFAULT 0,eko_energy REAL DEFAULT "
     "0.0,eko_time INTEGER DEFAULT 0,normal_energy REAL DEFAULT 0.0,normal_time INTEGER DEFAULT 0,boost_energy "
     "REAL DEFAULT 0.0,boost_time INTEGER DEFAULT 0,sent INTEGER DEFAULT 0, connector_id INTEGER DEFAULT 0, "
     "stop_reason TEXT DEFAULT 'unknown', internal_id TEXT DEFAULT '', evse_internal_id TEXT DEFAULT '');"
     "INSERT INTO charging_reports (start_timestamp, stop_timestamp, rfid_uid, start_energy, stop_energy, evse_id, "
     "auth_by, sent, connector_id, stop_reason, internal_id, evse_internal_id) VALUES (1600000000000, 1600003600000, "
     "'AA01', 100.5, 2100.5, 77, 2, 1, 1, 'ev_disconnected', '5555', '77'),"
     "(1600010000000, 1600013600000, '', 0, 10, 77, 3, 0, 1, 'in_progress', '5556', '77'),"
     "(1600020000000, 1600023600000, '', 0, 10, 77, 12, 0, 1, 'local', '5557', '77'),"
     "(1600030000000, 1600033600000, '', 0, 10, 77, 'ocpp', 0, 1, 'local', '5558', '77');"
     "CREATE TABLE rfid_cards (id INTEGER PRIMARY KEY AUTOINCREMENT,uid TEXT NOT NULL,name TEXT DEFAULT '',added_at "
     "INTEGER NOT NULL,expire_at INTEGER DEFAULT 0,last_use_at INTEGER DEFAULT 0,last_session_energy INTEGER "
     "DEFAULT 0,overall_energy INTEGER DEFAULT 0,energy_credit INTEGER DEFAULT 0,use_energy_credit INTEGER DEFAULT "
     "0,expires INTEGER DEFAULT 0,suspended INTEGER DEFAULT 0,updated INTEGER DEFAULT 1, uuid TEXT DEFAULT '');"
     "INSERT INTO rfid_cards (uid, name, added_at, overall_energy) VALUES ('04A1B2', 'Old card', 1500000000000, "
     "4200);"
     "CREATE TABLE auth_timers (id INTEGER PRIMARY KEY AUTOINCREMENT,start_time INTEGER NOT NULL,stop_time INTEGER "
     "NOT NULL,day_of_week INTEGER NOT NULL,enable INTEGER NOT NULL,updated INTEGER DEFAULT 1, uuid TEXT DEFAULT "
     "'');"
     "INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable) VALUES (60, 120, '[0,1]', 1);",
     1},
};

class UpgradeTest : public SchemaTest, public ::testing::WithParamInterface<Fixture> {};

TEST_P(UpgradeTest, AddsMissingColumnsAndKeepsRows) {
    ASSERT_EQ(sqliteTool(file(), GetParam().sql), "");
    std::string const oldValues = sqliteTool(
        file(), "SELECT id, start_timestamp, stop_timestamp, rfid_uid, start_energy, stop_energy, evse_id, sent "
                "FROM charging_reports ORDER BY id;");

    ASSERT_EQ(dbtest::openAt(file()), ErrorE::Ok);
    dbtest::closeDatabase();

    // Every column of a fresh table exists.
    std::vector<std::string> fresh;
    for (size_t begin = 0, comma = 0; comma != std::string::npos; begin = comma + 1) {
        comma = kFreshChargingColumns.find(',', begin);
        fresh.push_back(kFreshChargingColumns.substr(begin, comma == std::string::npos ? comma : comma - begin));
    }
    std::sort(fresh.begin(), fresh.end());
    std::string sortedFresh;
    for (auto const& name : fresh) {
        sortedFresh += (sortedFresh.empty() ? "" : ",") + name;
    }
    EXPECT_EQ(sortedColumnsOf(file(), "charging_reports"), sortedFresh);
    EXPECT_EQ(sqliteTool(file(), "SELECT COUNT(*) FROM pragma_table_info('charging_reports');"), "32");
    EXPECT_EQ(sqliteTool(file(), "SELECT id, start_timestamp, stop_timestamp, rfid_uid, start_energy, stop_energy, "
                                 "evse_id, sent FROM charging_reports ORDER BY id;"),
              oldValues);
    EXPECT_EQ(sqliteTool(file(), "SELECT transaction_id || '|' || fee_currency || '|' || price_per_kwh || '|' || "
                                 "fee_occupancy_after_session_start_sec FROM charging_reports WHERE id = 1;"),
              "||0.0|0");

    // Numbers stored in auth_by became their texts; text stays as it was.
    EXPECT_EQ(sqliteTool(file(), "SELECT group_concat(auth_by || ':' || typeof(auth_by), ',') FROM "
                                 "(SELECT auth_by FROM charging_reports ORDER BY id);"),
              "rfid:text,timer:text,unknown:text,ocpp:text");

    EXPECT_EQ(sqliteTool(file(), "SELECT uuid || '|' || card_technology || '|' || desfire_version || '|' || updated "
                                 "|| '|' || sync_version || '|' || overall_energy FROM rfid_cards;"),
              "|uid_only||1|0|4200");
    EXPECT_EQ(sqliteTool(file(), "SELECT uuid || '|' || updated || '|' || sync_version || '|' || day_of_week FROM "
                                 "auth_timers;"),
              "|1|0|[0,1]");

    // A second start finds nothing to add or rewrite.
    std::string const schema = schemaOf(file());
    std::string const rows = sqliteTool(file(), "SELECT * FROM charging_reports ORDER BY id;");
    ASSERT_EQ(dbtest::openAt(file()), ErrorE::Ok);
    dbtest::closeDatabase();
    EXPECT_EQ(schemaOf(file()), schema);
    EXPECT_EQ(sqliteTool(file(), "SELECT * FROM charging_reports ORDER BY id;"), rows);
}

TEST_P(UpgradeTest, OldRowsReadThroughTheOperations) {
    ASSERT_EQ(sqliteTool(file(), GetParam().sql), "");
    ASSERT_EQ(dbtest::openAt(file()), ErrorE::Ok);
    auto& db = KESLDatabase::instance();

    // Cards and timers from before the "uuid" column: skipped by lists, refused by lookups, still valid.
    std::vector<kesl::rfid::RFIDCardData> cards;
    EXPECT_EQ(db.getRFIDCardList(cards, 0, 10), ErrorE::Ok);
    EXPECT_TRUE(cards.empty());
    kesl::rfid::RFIDCardData card;
    EXPECT_EQ(db.getRFIDCardByUID("04A1B2", card), ErrorE::ExecutionError);
    bool valid = false;
    bool found = false;
    EXPECT_EQ(db.validateRFIDCard("04A1B2", valid, found), ErrorE::Ok);
    EXPECT_TRUE(found);
    EXPECT_TRUE(valid);
    std::vector<kesl::AuthTimer> timers;
    EXPECT_EQ(db.getAuthTimerList(timers), ErrorE::Ok);
    EXPECT_TRUE(timers.empty());

    std::vector<kesl::HistoryRecord> history;
    ASSERT_EQ(db.getChargingHistoryPage(0, 10, history), ErrorE::Ok);
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[3].authorized_by, kesl::cp::common::AuthorizedByE::rfid);
    EXPECT_EQ(history[3].rfid_uid, "AA01");
    EXPECT_FLOAT_EQ(history[3].stop_energy, 2100.5f);
    EXPECT_EQ(history[0].authorized_by, kesl::cp::common::AuthorizedByE::ocpp);

    // A session that an older version left running is found for restoration.
    std::vector<kesl::HistoryRecord> unfinished;
    ASSERT_EQ(db.getUnfinalisedSessions(unfinished), ErrorE::Ok);
    ASSERT_EQ(unfinished.size(), GetParam().unfinished);
    if (!unfinished.empty()) {
        EXPECT_EQ(unfinished[0].id, 2u);
        EXPECT_EQ(unfinished[0].evse_internal_id, "77");
    }
}

INSTANTIATE_TEST_SUITE_P(OlderFiles, UpgradeTest, ::testing::ValuesIn(kOldVersions),
                         [](auto const& info) { return std::string(info.index == 0 ? "FirstRelease" : "Middle"); });

TEST_F(SchemaTest, DamagedFileIsLeftIntact) {
    std::mt19937 random(7);
    std::string garbage(16384, '\0');
    for (char& c : garbage) {
        c = static_cast<char>(random());
    }
    testdir::writeFile(file(), garbage);

    testlog::LogCapture log;
    EXPECT_EQ(dbtest::openAt(file()), ErrorE::ExecutionError);
    EXPECT_TRUE(log.contains(spdlog::level::err, "[Database] Could not execute charging report table creation query [1]"));
    EXPECT_TRUE(log.contains(spdlog::level::critical, "[Database] Failed to prepare database tables"));

    unsigned long count = 99;
    EXPECT_EQ(KESLDatabase::instance().getRFIDCardCount(count), ErrorE::ExecutionError);
    unsigned long recordId = 0;
    EXPECT_EQ(KESLDatabase::instance().writeChargingStart("AA", "", 0.0f, "1", kesl::cp::common::AuthorizedByE::rfid,
                                                           1, {}, recordId),
              ErrorE::ExecutionError);
    dbtest::closeDatabase();
    EXPECT_EQ(testdir::readFile(file()), garbage);
}

TEST_F(SchemaTest, UnopenableFileGivesFileNotOpen) {
    testdir::writeFile(m_dir / "plain", "not a folder");
    std::filesystem::path const path = m_dir / "plain" / "database";

    testlog::LogCapture log;
    EXPECT_EQ(dbtest::openAt(path), ErrorE::FileNotOpen);
    EXPECT_TRUE(log.contains(spdlog::level::critical, "[Database] Could not open database file [1]"));

    // A wrapper without connection exists: table operations fail instead of "Not open".
    auto& db = KESLDatabase::instance();
    unsigned long count = 0;
    EXPECT_EQ(db.getChargingHistoryCount(count), ErrorE::ExecutionError);
    kesl::SunsetData sunset;
    EXPECT_EQ(db.saveSunsetData(sunset), ErrorE::ExecutionError);
    // A later open tries again.
    EXPECT_EQ(db.open(), ErrorE::FileNotOpen);
    kesl::setDatabasePath(file().c_str());
    EXPECT_EQ(db.open(), ErrorE::Ok);
}

TEST_F(SchemaTest, CheckColumnExists) {
    ASSERT_EQ(dbtest::openAt(file()), ErrorE::Ok);
    testlog::LogCapture log;
    EXPECT_TRUE(kesl::checkColumnExists(*kesl::g_database, "rfid_cards", "uuid"));
    EXPECT_FALSE(kesl::checkColumnExists(*kesl::g_database, "rfid_cards", "UUID"));
    EXPECT_FALSE(log.contains("No data"));
    EXPECT_FALSE(kesl::checkColumnExists(*kesl::g_database, "no_such_table", "uuid"));
    EXPECT_TRUE(log.contains(spdlog::level::debug, "[Database] No data [0]"));
}

TEST_F(SchemaTest, AddColumnOverloadsSpellTypeAndDefault) {
    ASSERT_EQ(dbtest::openAt(file()), ErrorE::Ok);
    auto& db = KESLDatabase::instance();
    dbtest::exec("CREATE TABLE extra (id INTEGER PRIMARY KEY);");
    dbtest::exec("INSERT INTO extra DEFAULT VALUES;");
    EXPECT_EQ(db.addColumnIfMissing("extra", "n", 7UL), ErrorE::Ok);
    EXPECT_EQ(db.addColumnIfMissing("extra", "r", 1.5f), ErrorE::Ok);
    EXPECT_EQ(db.addColumnIfMissing("extra", "t", zyl::String("'x'")), ErrorE::Ok);
    EXPECT_EQ(db.addColumnIfMissing("extra", "n", 9UL), ErrorE::Ok);
    EXPECT_EQ(dbtest::cell("SELECT sql FROM sqlite_master WHERE name = 'extra';"),
              "CREATE TABLE extra (id INTEGER PRIMARY KEY, n INTEGER DEFAULT 7, r REAL DEFAULT 1.500000, t TEXT "
              "DEFAULT 'x')");
    EXPECT_EQ(dbtest::query("SELECT n, r, t FROM extra;"), (SQLite3Rows{{"7", "1.5", "x"}}));
}

TEST(RowReaders, Conversions) {
    kesl::ColumnIndex const index({"a", "b", "a"});
    struct Case {
        char const* text;
        bool boolValue;
        int intValue;
        unsigned int uintValue;
        long longValue;
        float floatValue;
    };
    // Defaults used: bool true, numbers 5.
    Case const cases[] = {
        {"1", true, 1, 1u, 1, 1.0f},
        {"-1", true, -1, 5u, -1, -1.0f},
        {"0", false, 0, 0u, 0, 0.0f},
        {"NULL", true, 5, 5u, 5, 5.0f},
        {"", true, 5, 5u, 5, 5.0f},
        {"word", true, 5, 5u, 5, 5.0f},
        {"12abc", true, 12, 12u, 12, 12.0f},
        {"-5", true, -5, 5u, -5, -5.0f},
        {"4294967295", true, 5, 4294967295u, 4294967295L, 4294967295.0f},
        {"2147483648", true, 5, 2147483648u, 2147483648L, 2147483648.0f},
        {"2.75", true, 2, 2u, 2, 2.75f},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // "a" occurs twice: the later position (2) wins.
        SQLite3Row const row{"ignored", "x", c.text};
        EXPECT_EQ(kesl::getStr(row, index, "a", "d"), c.text);
        EXPECT_EQ(kesl::getBool(row, index, "a", true), c.boolValue);
        EXPECT_EQ(kesl::getNum<int>(row, index, "a", 5), c.intValue);
        EXPECT_EQ(kesl::getNum<unsigned int>(row, index, "a", 5u), c.uintValue);
        EXPECT_EQ(kesl::getNum<long>(row, index, "a", 5L), c.longValue);
        EXPECT_FLOAT_EQ(kesl::getNum<float>(row, index, "a", 5.0f), c.floatValue);
    }
    SQLite3Row const shortRow{"only"};
    EXPECT_EQ(kesl::getStr(shortRow, index, "b", "d"), "d");
    EXPECT_EQ(kesl::getStr(shortRow, index, "missing", "d"), "d");
    EXPECT_EQ(kesl::getNum<double>(shortRow, index, "missing", 2.5), 2.5);
    EXPECT_EQ(index.find("missing"), -1);
}

}  // namespace
