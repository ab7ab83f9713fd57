// The cloud's requests through the stand-in cloud server against the simulated station: the
// dispatcher's conventions, the inline commands and one table per command family. The link stays
// up through every table.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cp_manager_support.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "support/cloud_station.h"

namespace {

using cloudtest::Answer;
using cloudtest::CloudStationTest;
using cloudtest::kCpA;
using cloudtest::kCpB;
using nlohmann::json;
using zyl::ErrorE;
namespace fs = std::filesystem;

// Pause and resume succeed for the token "held" only.
class HoldingVendor : public cptest::FakeVendor {
public:
    zyl::ErrorE pauseCharging(zyl::String const& token) override { return held(token); }
    zyl::ErrorE resumeCharging(zyl::String const& token) override { return held(token); }

private:
    static zyl::ErrorE held(zyl::String const& token) {
        return std::string(token.c_str()) == "held" ? zyl::ErrorE::Ok : zyl::ErrorE::NotFound;
    }
};

// Registered once, before any worker runs (vendors are registered during start-up only).
void registerHoldingVendor() {
    static HoldingVendor vendor;
    static const bool registered = [] {
        kesl::cp::GeneralCPManager::instance().registerVendorManager(&vendor);
        return true;
    }();
    (void)registered;
}

// One request and what its answer must hold: the status and, when given, the payload or a check.
struct Row {
    const char* name;
    json request;
    uint32_t status;
    json doc = json();  // compared whole when not null
    std::function<void(const json&)> check = nullptr;
};

class CloudCommandsTest : public CloudStationTest {
protected:
    json extraSettings() const override {
        return {{"reboot_argv", {"false"}}, {"reboot_fallback_argv", {"true"}}};
    }
    void SetUp() override {
        CloudStationTest::SetUp();
        registerHoldingVendor();
        start();
    }
    void run(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            const Answer answer = ask(row.request);
            ASSERT_TRUE(answer.arrived) << row.name;
            EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.doc.dump();
            if (!row.doc.is_null()) { EXPECT_EQ(answer.doc, row.doc) << row.name; }
            if (row.check) row.check(answer.doc);
        }
        EXPECT_EQ(peer.count("connected"), 1) << "the link stayed up";
    }
    static json cmd(const char* name, json args) { return {{"cmd", name}, {"args", std::move(args)}}; }
    static json bare(const char* name) { return {{"cmd", name}}; }
    static json missing(const std::string& path) { return {{"error", "Missing parameter " + path}}; }
    static json invalidArguments() { return {{"error", "Invalid arguments"}, {"status", "invalid_arguments"}}; }
    static json invalidId() { return {{"error", "Invalid internal_id format"}}; }
};

// The built-in reboot commands, under the tests' root prefix.
class CloudDefaultRebootTest : public CloudStationTest {};

}  // namespace

TEST_F(CloudDefaultRebootTest, UnderARootPrefixTheMachineIsNeverRebooted) {
    const fs::path noted = root() / "reboot-requested";
    std::error_code ignored;
    fs::remove(noted, ignored);
    start();
    const Answer answer = ask({{"cmd", "reboot"}});
    ASSERT_TRUE(answer.arrived);
    EXPECT_EQ(answer.status, 0u);
    // The note is complete once it holds its line (it may be seen between its creation and the write)
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(noted) && testdir::readFile(noted) == "cloud reboot\n"; },
                                        20000))
        << testdir::readFile(noted);
    EXPECT_TRUE(log.waitFor("Cloud reboot: Root prefix is", 20000));
    EXPECT_FALSE(log.contains("Cloud reboot exited"));
}

TEST_F(CloudCommandsTest, DispatcherAndInlineCommands) {
    const auto names = [](const json& doc) { return doc["data"]["commands"].get<std::vector<std::string>>(); };
    // A request without "cmd" gets no answer: the next answer is the next request's.
    peer.command(json{{"op", "request"}, {"stream", 77}, {"json", {{"args", json::object()}}}}.dump());
    run({
        {"help", bare("help"), 1, json(), [&](const json& doc) {
             EXPECT_EQ(doc["data"]["count"], 29);
             EXPECT_EQ(names(doc).size(), 29u);
             EXPECT_EQ(names(doc)[27], "update_price_values");
         }},
        {"prefix dropped", bare("device.help"), 1, json(), [](const json& doc) { EXPECT_EQ(doc["data"]["count"], 29); }},
        {"names are case-sensitive", bare("Help"), 50, json(), [](const json& doc) {
             EXPECT_EQ(doc["error"], "Unknown command: Help");
             EXPECT_EQ(doc["hint"], "Use 'help' to list all supported commands");
             const auto list = doc["supported_commands"].get<std::vector<std::string>>();
             EXPECT_EQ(list.size(), 28u);
             EXPECT_EQ(std::count(list.begin(), list.end(), "update_price_values"), 0);
         }},
        {"cmd of the wrong kind", {{"cmd", 5}}, 7, invalidArguments()},
        {"config edit without args", bare("device_config_edit"), 48, missing("device_config_edit/args")},
        {"config edit with text config", cmd("device_config_edit", {{"config", "x"}}), 48,
         missing("device_config_edit/args.config")},
        {"config edit", cmd("device_config_edit", {{"config", {{"log", {{"log_level_max", 3}}}}}}), 1, json(nullptr)},
        {"config edit with a wrongly typed level", cmd("device_config_edit", {{"config", {{"log", {{"log_level_max", "info"}}}}}}),
         7, invalidArguments()},
        {"full document", bare("device_data_get_full"), 1, json(), [](const json& doc) {
             EXPECT_EQ(doc["data"]["update_scope"], "full");
             EXPECT_EQ(doc["data"]["evse"].size(), 2u);
         }},
        {"device info", bare("device_info_get"), 1, json(), [](const json& doc) {
             EXPECT_EQ(doc["cmd"], "device_info_get");
             EXPECT_TRUE(doc["data"]["network"]["ifc_list"].is_array());
             EXPECT_EQ(doc["data"]["device"]["update_scope"], "full");
         }},
        {"card adding on", bare("rfid_card_add_start"), 0, json::object()},
        {"card adding status", bare("rfid_card_add_status"), 1, json(),
         [](const json& doc) { EXPECT_TRUE(doc["data"].contains("status")); }},
        {"card adding off", bare("rfid_card_add_cancel"), 0, json::object()},
        {"history refetch", bare("history_refetch"), 0, json::object()},
        {"log level upper case", cmd("log_level_set", {{"log_level", "WARNING"}}), 7, {{"error", "Invalid log level"}}},
        {"log level not text", cmd("log_level_set", {{"log_level", 2}}), 48, missing("log_level_set/args.log_level")},
        {"log level", cmd("log_level_set", {{"log_level", "debug"}}), 0, json::object()},
        {"pair without args", bare("try_pair"), 48, missing("try_pair/args")},
        {"pair without code", cmd("try_pair", json::object()), 48, missing("try_pair/args.pairing_code")},
        {"pair code of the wrong kind", cmd("try_pair", {{"pairing_code", 123456}}), 7, invalidArguments()},
        {"pair outside the window", cmd("try_pair", {{"pairing_code", "123456"}}), 45,
         {{"error", "Pairing failed"}, {"status", "operation_not_in_progress"}}},
        {"reboot", bare("reboot"), 0, json::object()},
    });
    EXPECT_FALSE(peer.waitFor("response", [](const rapidjson::Document& d) { return d["stream"].GetUint() == 77; },
                              std::chrono::milliseconds(100)));
    // The reboot ran the configured stand-ins, never the machine's reboot.
    EXPECT_TRUE(log.waitFor("Cloud reboot exited rc=1 — fallback to systemctl", 20000));
    EXPECT_FALSE(log.contains("Cloud reboot systemctl fallback exited"));

    devices.pairingStart();
    const std::string code = devices.pairingCode().c_str();
    const std::string wrong = code == "000000" ? "111111" : "000000";
    run({
        {"pair with a wrong code", cmd("try_pair", {{"pairing_code", wrong}}), 45,
         {{"error", "Pairing failed"}, {"status", "general_error"}}},
        {"pair", cmd("try_pair", {{"pairing_code", code}}), 1, json(nullptr)},
    });
}

TEST_F(CloudCommandsTest, ChargingCommands) {
    const auto args = [](json extra) {
        json a = {{"token", "T1"}};
        for (const auto& [k, v] : extra.items()) a[k] = v;
        return a;
    };
    const auto pricing = [](uint32_t id) {
        zyl::LockGuard<zyl::Mutex> lock(kesl::cp::GeneralCPManager::instance().mutex);
        return kesl::cp::GeneralCPManager::instance().cps.at(kesl::cp::InternalId(id));
    };
    run({
        {"authorise without args", bare("authorize_charging_point"), 48, missing("authorize_charging_point/args")},
        {"authorise without token", cmd("authorize_charging_point", json::object()), 48,
         missing("authorize_charging_point/args.token")},
        {"token of the wrong kind", cmd("authorize_charging_point", {{"token", 7}}), 7, invalidArguments()},
        {"negative authorized_by", cmd("authorize_charging_point", args({{"authorized_by", -1}})), 7, invalidArguments()},
        {"text id", cmd("authorize_charging_point", args({{"internal_id", "12a"}})), 7, invalidId()},
        {"negative id", cmd("authorize_charging_point", args({{"internal_id", -1}})), 7, invalidId()},
        {"boolean id", cmd("authorize_charging_point", args({{"internal_id", true}})), 7, invalidId()},
        {"overrides for an unknown charge point", cmd("authorize_charging_point", args({{"internal_id", 999}, {"fee_per_session", 1}})),
         35, {{"error", "Failed to apply session overrides"}, {"status", "resource_not_found"}}},
        {"authorise with overrides", cmd("authorize_charging_point",
                                         args({{"internal_id", std::to_string(kCpA)}, {"max_session_energy_wh", 5000},
                                               {"price_per_kwh", 0.3}, {"fee_per_kwh", 0.9}, {"fee_currency", "EUR"},
                                               {"fee_occupancy_after_charging_done_sec", 1.5}})),
         0, json::object()},
        {"a second authorisation", cmd("authorize_charging_point", args({{"internal_id", kCpA}, {"price_per_kwh", 0.4},
                                                                          {"fee_per_kwh", 0.9}})),
         0, json::object()},
        {"deauthorise without token", cmd("deauthorize_charging_point", {{"internal_id", kCpA}}), 48,
         missing("deauthorize_charging_point/args.token")},
        {"deauthorise an invalid id", cmd("deauthorize_charging_point", {{"token", "x"}, {"internal_id", "abc"}}), 7,
         invalidId()},
        {"deauthorise by charge point", cmd("deauthorize_charging_point", {{"token", "other"}, {"internal_id", kCpA}}), 0,
         json::object()},
        {"pause a held token", cmd("pause_charging_point", {{"token", "held"}}), 0, json::object()},
        {"pause an unknown token", cmd("pause_charging_point", {{"token", "nobody"}}), 45,
         {{"error", "Failed to pause charging"}, {"status", "resource_not_found"}}},
        {"resume without token", cmd("resume_charging_point", json::object()), 48, missing("resume_charging_point/args.token")},
        {"resume an unknown token", cmd("resume_charging_point", {{"token", "nobody"}}), 45,
         {{"error", "Failed to resume charging"}, {"status", "resource_not_found"}}},
    });
    const kesl::cp::RegisteredCP record = pricing(kCpA);
    ASSERT_TRUE(record.pricing.pricePerKwh);
    EXPECT_FLOAT_EQ(*record.pricing.pricePerKwh, 0.4f);  // "price_per_kwh" wins over its alias
    EXPECT_STREQ(record.pricing.feeCurrency->c_str(), "EUR");
    EXPECT_FALSE(record.pricing.feeOccupancyAfterChargingDoneSec);  // 1.5 is not a whole number
    // The warning about both keys once, however many requests carry both.
    EXPECT_EQ(log.count("[Pricing] Both 'price_per_kwh' and 'fee_per_kwh' present"), 1u);
}

TEST_F(CloudCommandsTest, CardCommands) {
    json added;
    run({
        {"add without args", bare("rfid_card_add"), 48, missing("rfid_card_add/args")},
        {"add without uid", cmd("rfid_card_add", {{"name", "x"}}), 48, missing("rfid_card_add/args.uid")},
        {"add with a numeric uid", cmd("rfid_card_add", {{"uid", 1234}}), 48, missing("rfid_card_add/args.uid")},
        {"add", cmd("rfid_card_add", {{"uid", "04AABBCC"}, {"name", "Alice"}, {"expire_at", 0}}), 1, json(),
         [&](const json& doc) { added = doc["data"]["internal_id"]; }},
        {"edit an invalid id", cmd("rfid_card_edit", {{"internal_id", "abc"}, {"config", {{"name", "B"}}}}), 7, invalidId()},
        {"edit without config", cmd("rfid_card_edit", {{"internal_id", 1}}), 48, missing("rfid_card_edit/args.config")},
        {"edit nothing editable", cmd("rfid_card_edit", {{"internal_id", 1}, {"config", {{"expire_at", "soon"}}}}), 48,
         {{"error", "No editable fields provided"}}},
        {"edit an unknown card", cmd("rfid_card_edit", {{"internal_id", 9999}, {"config", {{"name", "B"}}}}), 35,
         {{"error", "RFID card not found"}, {"status", "resource_not_found"}}},
        {"delete without id", cmd("rfid_card_delete", json::object()), 48, missing("rfid_card_delete/args.internal_id")},
        {"delete an unknown card", cmd("rfid_card_delete", {{"internal_id", "9999"}}), 35,
         {{"error", "RFID card not found"}, {"status", "resource_not_found"}}},
    });
    ASSERT_TRUE(added.is_number_unsigned());
    const std::string id = std::to_string(added.get<uint32_t>());
    const std::string before = sql("SELECT sync_version FROM rfid_cards WHERE uid = '04AABBCC';");
    run({{"edit the name", cmd("rfid_card_edit", {{"internal_id", added}, {"config", {{"name", "Bob"}}}}), 1, json(nullptr)}});
    EXPECT_EQ(sql("SELECT name, expires FROM rfid_cards WHERE uid = '04AABBCC';"), "Bob|0");
    EXPECT_GT(std::stoull(sql("SELECT sync_version FROM rfid_cards WHERE uid = '04AABBCC';")), std::stoull(before));
    run({{"delete", cmd("rfid_card_delete", {{"internal_id", id}}), 1, json(nullptr)}});
    EXPECT_EQ(sql("SELECT count(*) FROM rfid_cards;"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM tombstones WHERE entity_type = 'rfid_card';"), "1");
}

TEST_F(CloudCommandsTest, TimerCommands) {
    json added;
    run({
        {"add without args", bare("timer_add"), 48, missing("timer_add/args")},
        {"add without days", cmd("timer_add", {{"start_time_min", 1320}, {"stop_time_min", 360}}), 48,
         missing("timer_add/args.day_of_week")},
        {"add with text minutes", cmd("timer_add", {{"start_time_min", "22:00"}, {"stop_time_min", 360}, {"day_of_week", {0}}}),
         7, invalidArguments()},
        {"add with a negative day", cmd("timer_add", {{"start_time_min", 1}, {"stop_time_min", 2}, {"day_of_week", {-1}}}), 7,
         invalidArguments()},
        // Beyond the field: refused, never wrapped into a valid day or minute
        {"add with a day beyond 32 bits",
         cmd("timer_add", {{"start_time_min", 1}, {"stop_time_min", 2}, {"day_of_week", {4294967297ull}}}), 7,
         invalidArguments()},
        {"add with minutes beyond the range",
         cmd("timer_add", {{"start_time_min", 9223372036854775808ull}, {"stop_time_min", 2}, {"day_of_week", {1}}}), 7,
         invalidArguments()},
        {"add", cmd("timer_add", {{"start_time_min", 1320}, {"stop_time_min", 360}, {"day_of_week", {0, 1, 2, 3, 4, 5, 6}},
                                  {"name", "night"}}),
         1, json(), [&](const json& doc) { added = doc["data"]["internal_id"]; }},
        {"edit an invalid id", cmd("timer_edit", {{"internal_id", "x1"}, {"config", json::object()}}), 7, invalidId()},
        {"edit an unknown timer", cmd("timer_edit", {{"internal_id", 9999}, {"config", json::object()}}), 35,
         {{"error", "Timer not found"}}},
        {"delete an invalid id", cmd("timer_delete", {{"internal_id", "x1"}}), 7, invalidId()},
        {"delete an unknown timer", cmd("timer_delete", {{"internal_id", 9999}}), 45,
         {{"error", "Failed to remove timer"}, {"status", "resource_not_found"}}},
    });
    ASSERT_TRUE(added.is_number_unsigned());
    run({{"edit", cmd("timer_edit", {{"internal_id", added}, {"config", {{"enable", false}, {"day_of_week", {5, 6}}}}}), 1,
          json(nullptr)}});
    EXPECT_EQ(sql("SELECT start_time, stop_time, day_of_week, enable FROM auth_timers;"), "1320|360|[5,6]|0");
    run({{"delete", cmd("timer_delete", {{"internal_id", added}}), 1, json(nullptr)}});
    EXPECT_EQ(sql("SELECT count(*) FROM auth_timers;"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM tombstones WHERE entity_type = 'timer';"), "1");
}

TEST_F(CloudCommandsTest, ChargePointAndPriceCommands) {
    const auto user = [](uint32_t id) {
        kesl::cp::general::DeveloperConfig config;
        EXPECT_EQ(kesl::cp::GeneralCPManager::instance().developerGetConfig(kesl::cp::InternalId(id), config), ErrorE::Ok);
        return config;
    };
    const json notFound = {{"error", "Charging point not found"}, {"status", "resource_not_found"}};
    const kesl::cp::general::DeveloperConfig original = user(kCpA);
    run({
        {"edit without args", bare("charging_point_config_edit"), 48, missing("charging_point_config_edit/args")},
        {"edit without config", cmd("charging_point_config_edit", {{"internal_id", kCpA}}), 48,
         missing("charging_point_config_edit/args.config")},
        {"edit an invalid id", cmd("charging_point_config_edit", {{"internal_id", "a"}, {"config", json::object()}}), 7,
         invalidId()},
        {"edit an unknown charge point", cmd("charging_point_config_edit", {{"internal_id", 999}, {"config", json::object()}}),
         35, notFound},
        {"edit", cmd("charging_point_config_edit",
                     {{"internal_id", kCpA},
                      {"config", {{"enable", true}, {"enabled", false}, {"charging_power_limit_w", 7400.9},
                                  {"fee_occupancy_after_charging_done_sec", 600.5}, {"fee_occupancy_after_charging_done", 0.25},
                                  {"name", "Garage"}, {"priority", "high"},
                                  // Numbers beyond their field are left alone, never stored wrapped or infinite
                                  {"connector_id", 4294967297ull}, {"fee_occupancy_after_session_start_sec", -1},
                                  {"fee_per_session", 1e300}}}}),
         1, json(nullptr)},
        {"prices without connectors", cmd("update_price_values", {{"connectors", {{"internal_id", 1}}}}), 48,
         missing("update_price_values/args.connectors (array)")},
        {"no prices", cmd("update_price_values", {{"connectors", json::array()}}), 1, {{"data", {{"applied", 0}, {"failed", 0}}}}},
        {"prices", cmd("update_price_values",
                       {{"connectors", {{{"internal_id", kCpA}, {"price_per_kwh", 0.5}}, {{"internal_id", "abc"}}, 5,
                                        {{"internal_id", 999}}, {{"internal_id", std::to_string(kCpB)}}}}}),
         1,
         {{"data",
           {{"applied", 2},
            {"failed", 3},
            {"failures",
             {{{"error", "Invalid internal_id format"}, {"internal_id", "abc"}},
              {{"error", "Missing internal_id"}},
              {{"internal_id", "999"}, {"error", "Charging point not found"}, {"status", "resource_not_found"}}}}}}}},
    });
    const kesl::cp::general::DeveloperConfig a = user(kCpA);
    EXPECT_TRUE(a.enable.value());  // "enable" wins over "enabled"
    EXPECT_EQ(a.charging_power_limit.value(), 7400u);
    EXPECT_FLOAT_EQ(a.occupancy_fee.value(), 0.25f);
    EXPECT_EQ(a.occupancy_fee_threshold.value(), 0u);
    EXPECT_STREQ(a.name.value().c_str(), "Garage");
    EXPECT_FLOAT_EQ(a.price_per_kwh.value(), 0.5f);
    EXPECT_EQ(a.connector_id.value(), original.connector_id.value());
    EXPECT_EQ(a.occupancy_fee_session_start_sec.value(), original.occupancy_fee_session_start_sec.value());
    EXPECT_FLOAT_EQ(a.fee.value(), original.fee.value());
}

TEST_F(CloudCommandsTest, MeterAndLedCommands) {
    run({
        {"meter edit without config", cmd("energymeter_config_edit", {{"internal_id", 201}}), 48,
         missing("energymeter_config_edit/args.config")},
        {"meter edit of an invalid id", cmd("energymeter_config_edit", {{"internal_id", true}, {"config", json::object()}}), 7,
         invalidId()},
        {"meter edit of an unknown meter", cmd("energymeter_config_edit", {{"internal_id", 999}, {"config", json::object()}}),
         35, {{"error", "Energymeter not found"}, {"status", "resource_not_found"}}},
        {"led edit without config", cmd("led_config_edit", json::object()), 48, missing("led_config_edit/args.config")},
        {"led edit", cmd("led_config_edit", {{"config", {{"color_charging", "00ff00"}, {"color_init", "#00ff00"},
                                                          {"color_idle_auth_required", "0000ff"},
                                                          {"night_mode", {{"start_min", 1290}, {"end_min", 390},
                                                                          {"enabled", "yes"}}}}}}),
         1, json(nullptr)},
    });
    const json led = kesl::ConfigManager::instance().getSection("led");
    // Night mode written after the LED manager's own save, which keeps it.
    EXPECT_EQ(led["night_mode"]["start_hour"], 21);
    EXPECT_EQ(led["night_mode"]["start_minute"], 30);
    EXPECT_EQ(led["night_mode"]["end_hour"], 6);
    EXPECT_FALSE(led["night_mode"].contains("enabled"));
    const kesl::LEDStripConfigGet current = kesl::LEDStripManager::instance()->get();
    EXPECT_TRUE(current.common.color(kesl::LEDColorE::Charging).color.value() == zyl::color::RGB(0, 255, 0));
    EXPECT_TRUE(current.common.color(kesl::LEDColorE::AuthorizationRequired).color.value() == zyl::color::RGB(0, 0, 255));
    EXPECT_FALSE(current.common.color(kesl::LEDColorE::Init).color.value() == zyl::color::RGB(0, 255, 0));
}
