#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kesl/config/config_load_report.h"
#include "kesl/config/config_migration.h"
#include "log_capture.h"

using nlohmann::json;

namespace {

struct MigrationCase {
    const char* name;
    const char* input;     // parsed as from a file: non-negative integers are unsigned
    const char* expected;  // the document after the first run
    bool changed;          // what the first run reports
};

const MigrationCase kCases[] = {
    {"flat cso keys move into station_operator",
     R"({"device": {"cso_company_name": "ACME", "cso_email": "a@b", "name": "n"}})",
     R"({"device": {"station_operator": {"company_name": "ACME", "email": "a@b"}, "custom_name": "n"}})", true},
    {"display name becomes custom_name", R"({"device": {"name": "Depot 4", "model": "m"}})",
     R"({"device": {"custom_name": "Depot 4", "model": "m"}})", true},
    {"custom_name wins over an old display name", R"({"device": {"name": "old", "custom_name": "new"}})",
     R"({"device": {"custom_name": "new"}})", true},
    {"old power limit key becomes the current one, of any kind",
     R"({"device": {"charging_power_max_user": "11000"}})", R"({"device": {"charging_power_user_max_w": "11000"}})",
     true},
    {"current power limit wins over the old key",
     R"({"device": {"charging_power_max_user": 7400, "charging_power_user_max_w": 11000}})",
     R"({"device": {"charging_power_user_max_w": 11000}})", true},
    {"custom_name alone stays", R"({"device": {"custom_name": "Depot 4"}})",
     R"({"device": {"custom_name": "Depot 4"}})", false},
    {"display name that is not a text stays", R"({"device": {"name": 7}})", R"({"device": {"name": 7}})", false},
    {"key equal to the prefix stays", R"({"device": {"cso_": 1, "sp_": 2, "location_": 3}})",
     R"({"device": {"cso_": 1, "sp_": 2, "location_": 3}})", false},
    {"flat key wins over legacy object, which wins over the current value",
     R"({"device": {"cso": {"email": "A", "phone": "P"}, "cso_email": "B",
                    "station_operator": {"email": "C", "phone": "Q", "web": "W"}}})",
     R"({"device": {"station_operator": {"email": "B", "phone": "P", "web": "W"}}})", true},
    {"legacy sp object and flat sp keys", R"({"device": {"sp": {"name": "S"}, "sp_phone": "1"}})",
     R"({"device": {"service_provider": {"name": "S", "phone": "1"}}})", true},
    {"empty legacy object is removed", R"({"device": {"cso": {}}})",
     R"({"device": {"station_operator": {}}})", true},
    {"legacy object that is not an object stays", R"({"device": {"cso": "text"}})",
     R"({"device": {"cso": "text"}})", false},
    {"non-object target is replaced", R"({"device": {"cso_email": "e", "station_operator": 5}})",
     R"({"device": {"station_operator": {"email": "e"}}})", true},
    {"location keys and time zone",
     R"({"device": {"location_lat": 1.5, "location_city": "X", "timezone_gmt": 1}})",
     R"({"device": {"location": {"lat": 1.5, "city": "X", "timezone_gmt": 1}}})", true},
    {"time zone into a non-object location", R"({"device": {"timezone_gmt": 1, "location": "x"}})",
     R"({"device": {"location": {"timezone_gmt": 1}}})", true},
    {"time zone already in location stays on both levels",
     R"({"device": {"timezone_gmt": 1, "location": {"timezone_gmt": 2}}})",
     R"({"device": {"timezone_gmt": 1, "location": {"timezone_gmt": 2}}})", false},
    {"led latitude only", R"({"led": {"location_lat": 50.1, "location_name": "n"}})",
     R"({"led": {"location": {"lat": 50.1}, "location_name": "n"}})", true},
    {"led coordinates into a non-object location",
     R"({"led": {"location_lat": 1, "location_lng": 2, "location": [1]}})",
     R"({"led": {"location": {"lat": 1, "lng": 2}}})", true},
    {"led night mode keys", R"({"led": {"night_mode_enabled": true, "night_mode_start": 22}})",
     R"({"led": {"night_mode": {"enabled": true, "start": 22}}})", true},
    {"charging point numbers become texts",
     R"({"charging_points": [{"charging_mode": 2, "charging_mode_default": 0, "outlet_type": 4},
                             {"charging_mode": 9, "outlet_type": 7}, "not an object"]})",
     R"({"charging_points": [{"charging_mode": "1-phase", "charging_mode_default": "unknown",
                              "outlet_type": "cable_t2"},
                             {"charging_mode": "3-phase", "outlet_type": "socket"}, "not an object"]})",
     true},
    {"charging point fields that are not unsigned numbers stay",
     R"({"charging_points": [{"charging_mode": "off", "outlet_type": -1, "charging_mode_default": 2.5},
                             {"charging_mode": true, "outlet_type": null}]})",
     R"({"charging_points": [{"charging_mode": "off", "outlet_type": -1, "charging_mode_default": 2.5},
                             {"charging_mode": true, "outlet_type": null}]})",
     false},
    {"reader numbers become texts",
     R"({"rfid": {"readers_config": [{"manufacturer": 2, "model": 2, "communication": 1, "enable": true},
                                     {"model": "twn4"}, 7]}})",
     R"({"rfid": {"readers_config": [{"manufacturer": "elatec", "model": "twn4", "communication": "serial",
                                      "enable": true},
                                     {"model": "twn4"}, 7]}})",
     true},
    {"reader number past its table stays, the other keys are kept",
     R"({"rfid": {"readers_config": [{"manufacturer": 4, "model": 5, "communication": 3, "serial": "/dev/ttyS0"}]}})",
     R"({"rfid": {"readers_config": [{"manufacturer": 4, "model": 5, "communication": "virtual",
                                      "serial": "/dev/ttyS0"}]}})",
     true},
    {"numbers past 32 bits do not wrap into the tables",
     R"({"charging_points": [{"charging_mode": 4294967298}],
         "rfid": {"readers_config": [{"model": 4294967298}]}})",
     R"({"charging_points": [{"charging_mode": "3-phase"}],
         "rfid": {"readers_config": [{"model": 4294967298}]}})",
     true},
    {"sections of the wrong kind are skipped",
     R"({"device": "d", "led": [], "charging_points": {"charging_mode": 2}, "rfid": {"readers_config": {"model": 1}}})",
     R"({"device": "d", "led": [], "charging_points": {"charging_mode": 2}, "rfid": {"readers_config": {"model": 1}}})",
     false},
    {"version and unknown sections are untouched",
     R"({"version": "0.1", "rs485": {"channels": [{"cso_x": 1}]}, "services": {"http": {"port": 1}}})",
     R"({"version": "0.1", "rs485": {"channels": [{"cso_x": 1}]}, "services": {"http": {"port": 1}}})",
     false},
    {"root that is not an object", R"([{"device": {"cso_email": "e"}}])",
     R"([{"device": {"cso_email": "e"}}])", false},
};

}  // namespace

TEST(ConfigMigration, CasesAppliedTwice) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        json document = json::parse(c.input);
        EXPECT_EQ(kesl::config::migrateDocument(document), c.changed);
        EXPECT_EQ(document, json::parse(c.expected));

        const json once = document;
        EXPECT_FALSE(kesl::config::migrateDocument(document));
        EXPECT_EQ(document, once);
    }
}

TEST(ConfigMigration, ReaderNumberPastItsTableIsReported) {
    testlog::LogCapture log;
    json document = json::parse(R"({"rfid": {"readers_config": [{"model": 9}]}})");
    EXPECT_FALSE(kesl::config::migrateDocument(document));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "'model'"));
    EXPECT_EQ(document["rfid"]["readers_config"][0]["model"], 9);
}

// A number the upgrade rewrites in place keeps its name in the finding; a value it moved says
// where it went.
TEST(ConfigMigration, AFindingNamesWhereTheUpgradeMovedTheValue) {
    const json loaded =
        json::parse(R"({"device": {"name": "Old"}, "charging_points": [{"charging_mode": 2}]})");
    json now = loaded;
    std::vector<kesl::config::Moved> moved;
    ASSERT_TRUE(kesl::config::migrateDocument(now, &moved));
    ASSERT_EQ(now["charging_points"][0]["charging_mode"], "1-phase");
    // Both owners then put other values in place
    now["charging_points"][0]["charging_mode"] = "3-phase";
    now["device"]["custom_name"] = "New";
    std::vector<std::string> said;
    for (const kesl::config::LoadLoss& loss : kesl::config::findLosses(loaded, now, moved, {})) {
        said.push_back(kesl::config::describe(loss));
    }
    EXPECT_EQ(
        said,
        (std::vector<std::string>{
            R"("charging_points"[0]."charging_mode" holds 2, which the station cannot use: "3-phase" )"
            R"(in force)",
            R"("device"."name", now "device"."custom_name", holds "Old", which the station cannot use: )"
            R"("New" in force)"}));
}
