#include <gtest/gtest.h>

#include "db_test_support.h"

using kesl::PersistedTombstone;
using kesl::SunsetData;
using zyl::ErrorE;

namespace {

class SunsetTest : public dbtest::DatabaseTest {};

TEST_F(SunsetTest, SavingTwiceKeepsOneRow) {
    SunsetData data;
    data.last_fetch_time = 1700000000;
    data.last_success_time = 1700000001;
    data.location_lat = 50.0755381;
    data.location_lng = 14.4378005;
    data.sunrise_hour = 7;
    data.sunrise_minute = 15;
    data.sunset_hour = 16;
    data.sunset_minute = 45;
    ASSERT_EQ(db().saveSunsetData(data), ErrorE::Ok);
    data.sunset_minute = 50;
    ASSERT_EQ(db().saveSunsetData(data), ErrorE::Ok);
    EXPECT_EQ(dbtest::query("SELECT id, location_lat, location_lng, sunset_minute FROM sunset_data;"),
              (SQLite3Rows{{"1", "50.075538", "14.4378", "50"}}));

    SunsetData read;
    ASSERT_EQ(db().getSunsetData(read), ErrorE::Ok);
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(read.last_fetch_time, 1700000000u);
    EXPECT_EQ(read.last_success_time, 1700000001u);
    EXPECT_DOUBLE_EQ(read.location_lat, 50.075538);
    EXPECT_EQ(read.sunrise_hour, 7);
    EXPECT_EQ(read.sunrise_minute, 15);
    EXPECT_EQ(read.sunset_hour, 16);
    EXPECT_EQ(read.sunset_minute, 50);
}

TEST_F(SunsetTest, ReadingDefaults) {
    struct Case {
        char const* what;
        char const* sql;
        bool valid;
        int sunriseHour;
        int sunsetHour;
    };
    Case const cases[] = {
        {"no row", nullptr, false, 6, 20},
        {"null sunset hour", "INSERT INTO sunset_data (id, sunrise_hour, sunset_hour) VALUES (1, 5, NULL);", true, 5,
         20},
        {"text hour", "INSERT INTO sunset_data (id, sunrise_hour, sunset_hour) VALUES (1, 'x', 21);", true, 6, 21},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        dbtest::exec("DELETE FROM sunset_data;");
        if (c.sql != nullptr) {
            dbtest::exec(c.sql);
        }
        SunsetData read;
        read.sunset_hour = 99;
        ASSERT_EQ(db().getSunsetData(read), ErrorE::Ok);
        EXPECT_EQ(read.valid, c.valid);
        EXPECT_EQ(read.sunrise_hour, c.sunriseHour);
        EXPECT_EQ(read.sunrise_minute, 0);
        EXPECT_EQ(read.sunset_hour, c.sunsetHour);
    }
    // The table takes only the row with id 1.
    SQLITE3_QUERY second("INSERT INTO sunset_data (id) VALUES (2);");
    EXPECT_EQ(kesl::g_database->execute(second), 1);
    kesl::g_database->perror();
}

TEST_F(SunsetTest, Tombstones) {
    struct Entry {
        char const* type;
        uint32_t id;
        long deletedAt;
        unsigned long version;
    };
    Entry const entries[] = {
        {"evse", 4000000000u, 1700000000123L, 3},
        {"timer", 2, 1700000000124L, 5},
        {"rfid_card", 3, 1700000000125L, 8},
        {"rfid_card", 3, 1700000000125L, 8},  // the same entity twice gives two rows
    };
    for (auto const& e : entries) {
        ASSERT_EQ(db().addTombstone(e.type, kesl::cp::InternalId(e.id), e.deletedAt, e.version), ErrorE::Ok);
    }
    std::vector<PersistedTombstone> read(1);
    read[0].entity_type = "kept";
    ASSERT_EQ(db().getAllTombstones(read), ErrorE::Ok);
    ASSERT_EQ(read.size(), 5u);
    EXPECT_EQ(read[0].entity_type, "kept");
    EXPECT_EQ(read[1].entity_type, "evse");
    EXPECT_EQ(read[1].internal_id.value(), 4000000000u);
    EXPECT_EQ(read[1].deleted_at_utc, 1700000000123L);
    EXPECT_EQ(read[1].sync_version, 3u);

    struct Purge {
        unsigned long upTo;
        size_t left;
    };
    Purge const purges[] = {{0, 4}, {5, 2}, {7, 2}, {8, 0}};
    for (auto const& p : purges) {
        SCOPED_TRACE(p.upTo);
        ASSERT_EQ(db().clearTombstonesUpTo(p.upTo), ErrorE::Ok);
        std::vector<PersistedTombstone> left;
        ASSERT_EQ(db().getAllTombstones(left), ErrorE::Ok);
        EXPECT_EQ(left.size(), p.left);
    }
    EXPECT_EQ(db().clearAllTombstones(), ErrorE::Ok);
}

TEST_F(SunsetTest, TombstoneValuesReadAsLeadingNumbers) {
    dbtest::exec("DROP TABLE tombstones;");
    dbtest::exec("CREATE TABLE tombstones (entity_type TEXT, internal_id TEXT, deleted_at_utc TEXT, sync_version TEXT);");
    dbtest::exec("INSERT INTO tombstones VALUES ('evse', ' 12abc', NULL, '4294967297'), ('timer', '4294967298', "
                 "'x', '-1');");
    std::vector<PersistedTombstone> read;
    ASSERT_EQ(db().getAllTombstones(read), ErrorE::Ok);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].internal_id.value(), 12u);
    EXPECT_EQ(read[0].deleted_at_utc, 0);
    EXPECT_EQ(read[0].sync_version, 4294967297u);
    EXPECT_EQ(read[1].internal_id.value(), 2u);  // the low 32 bits
    EXPECT_EQ(read[1].sync_version, 0u);
}

TEST(SunsetClosed, NotOpenResults) {
    dbtest::closeDatabase();
    auto& db = kesl::KESLDatabase::instance();
    SunsetData data;
    data.sunrise_hour = 1;
    data.valid = true;
    EXPECT_EQ(db.getSunsetData(data), ErrorE::InvalidState);
    EXPECT_FALSE(data.valid);
    EXPECT_EQ(data.sunrise_hour, 6);
    EXPECT_EQ(db.saveSunsetData(data), ErrorE::InvalidState);
    EXPECT_EQ(db.addTombstone("evse", kesl::cp::InternalId(1), 0, 0), ErrorE::Ok);
    std::vector<PersistedTombstone> read;
    EXPECT_EQ(db.getAllTombstones(read), ErrorE::Ok);
    EXPECT_EQ(db.clearTombstonesUpTo(1), ErrorE::Ok);
}

}  // namespace
