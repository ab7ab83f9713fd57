// Device configuration update, group and support settings updates and the equipment list,
// through the server on 127.0.0.1 with a token, over the test's device manager, the process's
// current limiter and config.json in a scratch folder.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "db_test_support.h"
#include "http_token_test.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "support/golden_table.h"
#include "support/log_lines.h"

namespace {

using httptest::Reply;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using nlohmann::json;

// The third argument turns parse exceptions off, so an absent or malformed file gives a discarded
// json value instead of throwing here. Indexing that value, as the tests do through stored(), then
// throws and fails the test at the point of use.
json readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    return json::parse(in, nullptr, false);
}

// Shared fixture for the settings tests and, through EquipmentListTest, for the equipment list.
// Changes go in over HTTP, and results are read back from two places: the device manager in memory
// and the configuration file on disk.
class DeviceSettingsTest : public httptest::TokenHttpTest {
protected:
    // A client of its own per thread: the server on 127.0.0.1 with the token.
    std::unique_ptr<httplib::Client> client() const {
        // The port is read from the running service on each call, so a client must be created
        // after the base fixture has started the server.
        auto c = std::make_unique<httplib::Client>("127.0.0.1", m_service->listenPort());
        c->set_bearer_token_auth(kToken);
        c->set_read_timeout(30, 0);
        return c;
    }
    // Sends a raw body, so a test can also post text that is not valid JSON. The caller owns the
    // client and may reuse it for many requests; the two writer threads each pass their own.
    Reply post(httplib::Client& c, const std::string& path, const std::string& body) const {
        Reply reply;
        const httplib::Result r = c.Post(path, body, "application/json");
        // A Result without a response must not be dereferenced. The reply then goes back as
        // constructed, and the caller's status check is what reports the transport failure.
        if (!r) return reply;
        reply.status = r->status;
        reply.body = r->body;
        reply.headers["content-type"] = r->get_header_value("Content-Type");
        return reply;
    }
    // Builds a client for this one request; the temporary lives until the call returns. Because
    // the body is dumped from a json value, it is well-formed on the wire even when it is an array
    // or a number.
    Reply post(const std::string& path, const json& body) { return post(*client(), path, body.dump()); }

    // Reads the file again on each call, so it shows what has been saved by now. Comparing it with
    // config(), which shows the state in memory, catches a change that was applied but not
    // written, or the reverse.
    json stored() const { return readFile(processConfigFile()); }
    json config() const { return m_device.deviceGet().config.serialize(); }
    // Assigns a default-constructed configuration through the manager's own edit path instead of
    // over HTTP. A failed ASSERT in this helper records the failure but leaves only the helper,
    // not the calling test.
    void resetConfig() {
        ASSERT_EQ(m_device.editConfig([](kesl::DeviceConfig& c) { c = kesl::DeviceConfig(); }), zyl::ErrorE::Ok);
    }

    // The limiter holds what the configuration says.
    void expectLimiterFollows(const std::string& what) const {
        const kesl::DeviceConfig c = m_device.deviceGet().config;
        const kesl::CurrentLimitManager::Snapshot s = kesl::CurrentLimitManager::instance().snapshot();
        // The configured phase count is both compared and used as a divisor below, so it must not
        // be zero. The merge rules test checks that a posted 0 is stored as 1.
        const uint32_t phases = c.input_phase_count.value();
        EXPECT_FLOAT_EQ(s.limits.m_chrgCBIMax, float(c.charger_circuit_breaker_current_max.value())) << what;
        EXPECT_FLOAT_EQ(s.limits.m_mainCBIMax, float(c.main_circuit_breaker_current_max.value())) << what;
        EXPECT_EQ(s.limits.m_phaseCount, phases) << what;
        EXPECT_FLOAT_EQ(s.limits.m_nominalVoltage, c.nominal_voltage.value()) << what;
        // The user's power limit becomes whole amperes per phase, cut and not rounded, at a fixed
        // 230 V whatever nominal_voltage says. For example 7400 W on one phase is 32.17, so 32 A,
        // and 22000 W on three phases is 31.88, so 31 A.
        EXPECT_FLOAT_EQ(s.limits.m_userILimit,
                        float(uint32_t(float(c.charging_power_user_max_w.value()) / (float(phases) * 230.0f))))
            << what;
        EXPECT_EQ(s.userStrategy, c.charging_strategy.value()) << what;
    }
};

// One row of the merge: where the key sits, a value of a kind it takes and what is then stored
// (under `pointer` of the stored form), and a value of a kind it skips (the meter and zone
// rows take every kind).
struct MergeCase {
    // Null when the key sits at the top level of the request body; otherwise the name of the
    // object that wraps it.
    const char* group;
    const char* key;
    json good;
    // JSON pointer into the serialized device configuration. It can differ from the request path:
    // charging.strategy is stored flat as /charging_strategy, while the location keys stay nested.
    const char* pointer;
    // Kept apart from `good` because the stored form may differ from the one sent: the text
    // "3-phase" is stored as the number 3. It must also differ from the default, which the test
    // asserts.
    json stored;
    // Wrong kinds include near misses: a fraction or a negative number for an unsigned field, 0 or
    // 1 for a flag, and digits sent as text.
    json wrong;
};

// Builds the smallest request that sets one key. With a group the result is like {"charging":
// {"strategy": "eco"}}, without one like {"charging_strategy": "eco"}.
json bodyOf(const MergeCase& c, const json& value) {
    if (c.group == nullptr) return {{c.key, value}};
    return {{c.group, {{c.key, value}}}};
}

const std::vector<MergeCase>& mergeCases() {
    // Built once on first use and handed out by reference. Several settings appear twice, once
    // inside a group and once flat, since both spellings are accepted and lead to the same stored
    // field. One grouped name changes on the way: restrict_charging_on_server_connection_loss is
    // stored as restrict_charging_on_ocpp_connection_loss.
    static const std::vector<MergeCase> cases = {
        {nullptr, "custom_name", "Bay 7", "/custom_name", "Bay 7", 5},
        {nullptr, "operator_name", "Op Ltd", "/operator_name", "Op Ltd", true},
        {"charging", "strategy", "eco", "/charging_strategy", "eco", 2},
        {"charging", "restore", true, "/charging_restoration", true, "true"},
        {"charging", "max_restoration_downtime_sec", 600, "/charging_restoration_max_downtime_sec", 600, -600},
        {"charging", "charging_power_user_max_w", 7400, "/charging_power_user_max_w", 7400, 7400.5},
        {"charging", "auto_authorize", true, "/auto_authorize", true, 1},
        {"charging", "deactivate", true, "/deactivate", true, "yes"},
        {"charging", "reactivate_at_utc", 1700000000, "/reactivation_timestamp", 1700000000, -1},
        {nullptr, "charging_strategy", "normal", "/charging_strategy", "normal", 1},
        {nullptr, "charging_restoration", true, "/charging_restoration", true, 0},
        {nullptr, "charging_restoration_max_downtime_sec", 900, "/charging_restoration_max_downtime_sec", 900, "900"},
        {nullptr, "charging_power_user_max_w", 11000, "/charging_power_user_max_w", 11000, -11000},
        {nullptr, "auto_authorize", true, "/auto_authorize", true, "true"},
        {nullptr, "deactivate", true, "/deactivate", true, 1},
        {nullptr, "deactivated_temporarily", true, "/deactivated_temporarily", true, "x"},
        {nullptr, "reactivation_timestamp", 1800000000, "/reactivation_timestamp", 1800000000, nullptr},
        {"electrical_parameters", "nominal_voltage", 240.5, "/nominal_voltage", 240.5, "240"},
        {"electrical_parameters", "main_circuit_breaker_current_max", 63, "/main_circuit_breaker_current_max", 63,
         63.5},
        {"electrical_parameters", "charger_circuit_breaker_current_max", 16, "/charger_circuit_breaker_current_max",
         16, -16},
        {"electrical_parameters", "input_phase_count", "3-phase", "/input_phase_count", 3, true},
        {nullptr, "charger_circuit_breaker_current_max", 20, "/charger_circuit_breaker_current_max", 20, "20"},
        {nullptr, "main_circuit_breaker_current_max", 40, "/main_circuit_breaker_current_max", 40, false},
        {nullptr, "input_phase_count", 3, "/input_phase_count", 3, -3},
        {"restrictions", "restrict_charging_on_energymeter_connection_loss", false,
         "/restrict_charging_on_energymeter_connection_loss", false, "false"},
        {"restrictions", "restrict_charging_on_electrical_network_anomaly_detection", false,
         "/restrict_charging_on_electrical_network_anomaly_detection", false, 0},
        {"restrictions", "restrict_charging_on_server_connection_loss", false,
         "/restrict_charging_on_ocpp_connection_loss", false, nullptr},
        {"restrictions", "ocpp_connection_loss_deauth_delay_sec", 120, "/ocpp_connection_loss_deauth_delay_sec", 120,
         -1},
        {"restrictions", "ocpp_connection_loss_action", "deauthorize", "/ocpp_connection_loss_action", "deauthorize",
         1},
        {nullptr, "restrict_charging_on_energymeter_connection_loss", false,
         "/restrict_charging_on_energymeter_connection_loss", false, "no"},
        {nullptr, "restrict_charging_on_electrical_network_anomaly_detection", false,
         "/restrict_charging_on_electrical_network_anomaly_detection", false, 1},
        {nullptr, "restrict_charging_on_ocpp_connection_loss", false, "/restrict_charging_on_ocpp_connection_loss",
         false, json::array()},
        {nullptr, "ocpp_connection_loss_deauth_delay_sec", 30, "/ocpp_connection_loss_deauth_delay_sec", 30, 30.5},
        {nullptr, "ocpp_connection_loss_action", "deauthorize", "/ocpp_connection_loss_action", "deauthorize", true},
        {nullptr, "restrict_charging_on_critical_temperature", false, "/restrict_charging_on_critical_temperature",
         false, "false"},
        {nullptr, "nominal_voltage", 110, "/nominal_voltage", 110.0, "110"},
        {nullptr, "main_energymeter_internal_id", 123, "/main_energymeter_internal_id", 123, nullptr},
        {nullptr, "led_zone_index", 2, "/led_zone_index", 2, nullptr},
        {nullptr, "log_level", "debug", "/log_level", "debug", 3},
        {"location", "timezone_gmt", -5, "/location/timezone_gmt", -5, 1.5},
        {"location", "address", "Main St 1", "/location/address", "Main St 1", 1},
        {"location", "city", "Brno", "/location/city", "Brno", true},
        {"location", "postal_code", "60200", "/location/postal_code", "60200", 60200},
        {"location", "country", "CZ", "/location/country", "CZ", json::object()},
        {"location", "latitude", 49.19, "/location/latitude", 49.19, "49.19"},
        {"location", "longitude", -16.6, "/location/longitude", -16.6, true},
        {"station_operator", "company_name", "Op s.r.o.", "/station_operator/company_name", "Op s.r.o.", 1},
        {"station_operator", "address", "Op St 2", "/station_operator/address", "Op St 2", false},
        {"station_operator", "phone", "+420 1", "/station_operator/phone", "+420 1", 420},
        {"station_operator", "email", "op@example.com", "/station_operator/email", "op@example.com", nullptr},
        {"station_operator", "website", "https://op.example", "/station_operator/website", "https://op.example", 2},
        {"station_operator", "registration_id", "12345678", "/station_operator/registration_id", "12345678",
         12345678},
        {"station_operator", "vat_id", "CZ12345678", "/station_operator/vat_id", "CZ12345678", json::array()},
        {"service_provider", "company_name", "SP a.s.", "/service_provider/company_name", "SP a.s.", 7},
        {"service_provider", "address", "SP St 3", "/service_provider/address", "SP St 3", true},
        {"service_provider", "phone", "+420 2", "/service_provider/phone", "+420 2", 4202},
        {"service_provider", "email", "sp@example.com", "/service_provider/email", "sp@example.com", 0.5},
        {"service_provider", "website", "https://sp.example", "/service_provider/website", "https://sp.example",
         json::object()},
    };
    return cases;
}

// For each row the wrong value is posted first, while the field still holds its default, and the
// good one second. In this order a skipped value can be compared with the default, and the good
// value must still get through afterwards.
TEST_F(DeviceSettingsTest, EveryMergeRowStoresItsKindsAndSkipsTheOthers) {
    // Ties the table to a known size, so a row lost in an edit fails at once. Change the number
    // together with the table.
    ASSERT_EQ(mergeCases().size(), 58u);
    auto c = client();
    for (const MergeCase& row : mergeCases()) {
        const std::string what = std::string(row.group ? row.group : "") + "." + row.key;
        // Needed for each row because grouped and flat rows share stored fields. Without it, the
        // flat auto_authorize row would start from the true left by the grouped one and trip the
        // check on the default.
        resetConfig();
        const json before = config().at(json::json_pointer(row.pointer));
        // If the stored value equalled the default, a server that ignored the key would pass the
        // checks below. ASSERT stops the test here, as the table itself would be wrong.
        ASSERT_NE(before, row.stored) << what << ": the stored value must differ from the default";
        // These two keys have no kind that is skipped: a value that cannot be used clears the
        // field instead of leaving it alone. Their clearing cases are in the merge rules test.
        const bool everyKind = std::string(row.key) == "main_energymeter_internal_id" ||
                               std::string(row.key) == "led_zone_index";
        if (!everyKind) {
            // A value of the wrong kind is no error for the caller: the request is still answered
            // with 200 and only that key is left as it was.
            const Reply skipped = post(*c, "/device/config", bodyOf(row, row.wrong).dump());
            EXPECT_EQ(skipped.status, 200) << what;
            EXPECT_EQ(config().at(json::json_pointer(row.pointer)), before) << what << " took " << row.wrong;
        }
        const Reply taken = post(*c, "/device/config", bodyOf(row, row.good).dump());
        EXPECT_EQ(taken.status, 200) << what;
        EXPECT_EQ(taken.body, "null") << what;
        EXPECT_EQ(config().at(json::json_pointer(row.pointer)), row.stored) << what;
        // The file holds the device settings under a top-level "device" member, so
        // "/location/city" is looked up there as "/device/location/city".
        EXPECT_EQ(stored().at(json::json_pointer(std::string("/device") + row.pointer)), row.stored) << what;
        // Checked for rows that have nothing to do with current as well, so an unrelated change
        // must not disturb the limits. It runs right after the reply, which means the limiter has
        // to be up to date before the server answers.
        expectLimiterFollows(what);
    }
}

// Rules and order: each case starts from the defaults, applies `setup`, then `probe`.
TEST_F(DeviceSettingsTest, MergeRulesOrderAndRanges) {
    struct Case {
        const char* what;
        // Posted as a request of its own, even when it is an empty object. It gives the field a
        // value other than the default, so that keeping the old value, clearing it and falling
        // back to a default can be told apart.
        json setup;
        json probe;
        const char* pointer;
        // What the field holds after the probe, in memory and in the file alike. With 3 phases set
        // up, a probe of -1 is skipped and leaves 3, 0 falls back to 1, and 2 is stored as it is.
        json expected;
    };
    // The large numbers sit just past a type's range to expose silent wrapping: 4294967297 is 2^32
    // + 1 and would turn into 1 if cut to 32 bits, yet the expected phase count stays 3. When a
    // setting arrives both grouped and flat, the flat one wins: breaker 50 in the group and 25 at
    // the top level give 25. For the meter id, digits as text are read as a number, while null,
    // empty or unreadable text clears it.
    const Case cases[] = {
        {"strategy without case", json::object(), {{"charging_strategy", "ECO"}}, "/charging_strategy", "eco"},
        {"unknown strategy name", json::object(), {{"charging_strategy", "fast"}}, "/charging_strategy", "unknown"},
        {"flat strategy wins", json::object(), {{"charging", {{"strategy", "eco"}}}, {"charging_strategy", "boost"}},
         "/charging_strategy", "boost"},
        {"flat breaker wins", json::object(),
         {{"electrical_parameters", {{"main_circuit_breaker_current_max", 50}}}, {"main_circuit_breaker_current_max", 25}},
         "/main_circuit_breaker_current_max", 25},
        {"group not an object", json::object(), {{"location", "Brno"}, {"charging", json::array({1})}},
         "/location/city", ""},
        {"phase text", json::object(), {{"input_phase_count", "3_phase"}}, "/input_phase_count", 3},
        {"phase text unknown", {{"input_phase_count", 3}}, {{"input_phase_count", "two"}}, "/input_phase_count", 1},
        {"phase zero", {{"input_phase_count", 3}}, {{"input_phase_count", 0}}, "/input_phase_count", 1},
        {"phase number stored as it is", {{"input_phase_count", 3}}, {{"input_phase_count", 2}}, "/input_phase_count", 2},
        {"phase negative", {{"input_phase_count", 3}}, {{"input_phase_count", -1}}, "/input_phase_count", 3},
        {"phase beyond 32 bits", {{"input_phase_count", 3}}, {{"input_phase_count", 4294967297u}},
         "/input_phase_count", 3},
        {"voltage negative", {{"nominal_voltage", 240}}, {{"nominal_voltage", -5}}, "/nominal_voltage", 230.0},
        {"voltage zero", {{"nominal_voltage", 240}}, {{"nominal_voltage", 0}}, "/nominal_voltage", 230.0},
        {"voltage beyond a float", {{"nominal_voltage", 240}}, {{"nominal_voltage", 1e300}}, "/nominal_voltage",
         240.0},
        {"power beyond 32 bits", json::object(), {{"charging_power_user_max_w", 4294967296u}},
         "/charging_power_user_max_w", 22000},
        {"timestamp beyond 63 bits", {{"reactivation_timestamp", 5}}, {{"reactivation_timestamp", 9223372036854775808u}},
         "/reactivation_timestamp", 5},
        {"timezone beyond 32 bits", {{"location", {{"timezone_gmt", 2}}}}, {{"location", {{"timezone_gmt", 2147483648u}}}},
         "/location/timezone_gmt", 2},
        {"reactivate null stores 0", {{"reactivation_timestamp", 500}}, {{"charging", {{"reactivate_at_utc", nullptr}}}},
         "/reactivation_timestamp", 0},
        {"action not exact", {{"ocpp_connection_loss_action", "deauthorize"}}, {{"ocpp_connection_loss_action", "Deauthorize"}},
         "/ocpp_connection_loss_action", "pause"},
        {"meter as text", json::object(), {{"main_energymeter_internal_id", "123"}}, "/main_energymeter_internal_id",
         123},
        {"meter null clears", {{"main_energymeter_internal_id", 9}}, {{"main_energymeter_internal_id", nullptr}},
         "/main_energymeter_internal_id", nullptr},
        {"meter empty text clears", {{"main_energymeter_internal_id", 9}}, {{"main_energymeter_internal_id", ""}},
         "/main_energymeter_internal_id", nullptr},
        {"meter bad text clears", {{"main_energymeter_internal_id", 9}}, {{"main_energymeter_internal_id", "abc"}},
         "/main_energymeter_internal_id", nullptr},
        {"meter beyond 32 bits clears", {{"main_energymeter_internal_id", 9}},
         {{"main_energymeter_internal_id", 4294967296u}}, "/main_energymeter_internal_id", nullptr},
        {"zone text clears", {{"led_zone_index", 1}}, {{"led_zone_index", "2"}}, "/led_zone_index", nullptr},
        {"zone all ones clears", {{"led_zone_index", 1}}, {{"led_zone_index", 4294967295u}}, "/led_zone_index",
         nullptr},
        {"array body changes nothing", {{"custom_name", "kept"}}, json::array({{{"custom_name", "x"}}}),
         "/custom_name", "kept"},
        {"number body changes nothing", {{"custom_name", "kept"}}, 5, "/custom_name", "kept"},
    };
    auto c = client();
    for (const Case& k : cases) {
        resetConfig();
        ASSERT_EQ(post(*c, "/device/config", k.setup.dump()).status, 200) << k.what;
        // Read after the setup request, which raises the version itself, so that the difference
        // checked below belongs to the probe alone.
        const uint64_t version = stored()["device"]["sync_version"].get<uint64_t>();
        const Reply reply = post(*c, "/device/config", k.probe.dump());
        // A body that is not an object is refused and applies nothing.
        const bool refused = !k.probe.is_object();
        EXPECT_EQ(reply.status, refused ? 400 : 200) << k.what;
        // A refused body gets a JSON status object, while an accepted one is answered with the
        // bare JSON text null.
        EXPECT_EQ(reply.body, refused ? R"({"status":"invalid_arguments"})" : "null") << k.what;
        EXPECT_EQ(config().at(json::json_pointer(k.pointer)), k.expected) << k.what;
        EXPECT_EQ(stored().at(json::json_pointer(std::string("/device") + k.pointer)), k.expected) << k.what;
        // Every request taken is one apply: a new sync version, also when nothing changed.
        EXPECT_EQ(stored()["device"]["sync_version"].get<uint64_t>(), version + (refused ? 0 : 1)) << k.what;
        expectLimiterFollows(k.what);
    }
    // Text that does not parse is answered differently from valid JSON of the wrong shape: 500
    // with general_error here, 400 with invalid_arguments for the array and number bodies above.
    const Reply broken = post(*c, "/device/config", "{\"custom_name\": ");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, R"({"status":"general_error"})");
}

// Guards against lost updates. If a request copied the configuration, changed its key and wrote
// the copy back without holding off the other request, it would undo the other client's change.
TEST_F(DeviceSettingsTest, TwoClientsChangingDifferentKeysLoseNothing) {
    resetConfig();
    const uint64_t version = stored()["device"]["sync_version"].get<uint64_t>();
    constexpr int kRounds = 200;
    // Only this client changes its key: once its request is answered, a later value of the key
    // than its own would be an older copy of the configuration written back over it.
    auto writer = [this](const char* key) {
        // Created inside the thread, so the two writers do not share a client and their requests
        // can overlap on the server.
        auto c = client();
        int lost = 0;
        for (int i = 0; i < kRounds; ++i) {
            const std::string value = std::string(key) + std::to_string(i);
            const Reply r = post(*c, "/device/config", json{{key, value}}.dump());
            EXPECT_EQ(r.status, 200) << key << " " << i;
            // Compares the state in memory right after the reply. Mismatches are counted and
            // reported once after the loop, so a broken merge does not print up to 200 failures
            // per key.
            if (config()[key] != value) ++lost;
        }
        EXPECT_EQ(lost, 0) << key;
    };
    std::thread a(writer, "custom_name");
    std::thread b(writer, "operator_name");
    // Both writers must be finished before the final state is read. Joining is also required by
    // std::thread, whose destructor terminates the process if the thread is still joinable.
    a.join();
    b.join();
    const json now = config();
    // Rounds run from 0 to 199, so the last value written is the key followed by 199.
    EXPECT_EQ(now["custom_name"], "custom_name199");
    EXPECT_EQ(now["operator_name"], "operator_name199");
    const json file = stored()["device"];
    EXPECT_EQ(file["custom_name"], "custom_name199");
    EXPECT_EQ(file["operator_name"], "operator_name199");
    // Each accepted request counts as one apply, so two writers with 200 rounds each raise the
    // version by exactly 400. A smaller rise would mean that two requests were saved under one
    // version.
    EXPECT_EQ(file["sync_version"].get<uint64_t>(), version + 2 * kRounds);
}

// The rows run in order against one stored state and are not reset in between. A change made by
// one row, such as is_master turning false, is therefore part of what the later rows expect.
TEST_F(DeviceSettingsTest, GroupSettingsKeepOmittedKeysAndAreSaved) {
    {
        // Seeds a key in the group section that the settings request does not handle, to prove
        // that saving keeps it. The surrounding braces end the life of the Section object before
        // the first request is sent.
        kesl::ConfigManager::Section group = kesl::ConfigManager::instance().section("group");
        (*group)["trusted_peers"] = json::array({"peer-1"});
    }
    // Must list every key that groupConfig() serializes, because the whole object is compared. A
    // new group setting has to be added here too.
    const json full = {{"topological_group_id", 7},   {"energy_group_id", 8},          {"is_master", true},
                       {"discovery_enabled", false},  {"group_current_limit_enabled", true},
                       {"station_priority", 5},       {"update_interval_ms", 2000},    {"failover_timeout_ms", 9000},
                       {"slave_timeout_ms", 3000}};
    // Returns a copy of `full` with the given top-level keys replaced. It always starts from
    // `full`, so each expectation has to repeat the changes of earlier rows that still apply.
    auto with = [&full](json change) {
        json out = full;
        out.update(change);
        return out;
    };
    using testsupport::GoldenRow;
    auto expectGroup = [this](const json& want) {
        // The returned check runs later, once the row's request has been answered, so it holds
        // `want` by value; a reference to the temporary made by with() would dangle by then. The
        // reply it is given is not used.
        return [this, want](const json&) {
            EXPECT_EQ(m_device.groupConfig().serialize(), want);
            json disk = stored()["group"];
            // The foreign key must still be on disk after each row, including the one that sends
            // an empty trusted_peers. It is then erased so that the rest can be compared exactly.
            EXPECT_EQ(disk["trusted_peers"], json::array({"peer-1"}));
            disk.erase("trusted_peers");
            EXPECT_EQ(disk, want);
        };
    };
    // Kinds are handled unevenly on purpose of the check: 5.9 for a group id is cut to 5, and -1
    // as priority or "yes" as a flag is skipped with 200, but text as a group id refuses the whole
    // request. In that row station_priority 1 is sent along and must not be applied, so it stays
    // 5.
    const std::vector<GoldenRow> rows = {
        {"all keys", "/device/group/config", full.dump(), 200, "null", expectGroup(full)},
        {"empty body keeps everything", "/device/group/config", "{}", 200, "null", expectGroup(full)},
        {"unknown member ignored", "/device/group/config", R"({"trusted_peers": []})", 200, "null", expectGroup(full)},
        {"one flag", "/device/group/config", R"({"is_master": false})", 200, "null",
         expectGroup(with({{"is_master", false}}))},
        {"fraction cut", "/device/group/config", R"({"topological_group_id": 5.9})", 200, "null",
         expectGroup(with({{"is_master", false}, {"topological_group_id", 5}}))},
        {"wrong kinds skipped", "/device/group/config", R"({"station_priority": -1, "discovery_enabled": "yes"})", 200,
         "null", expectGroup(with({{"is_master", false}, {"topological_group_id", 5}}))},
        {"group id text refused", "/device/group/config", R"({"topological_group_id": "6", "station_priority": 1})",
         400, R"({"status":"general_error"})", expectGroup(with({{"is_master", false}, {"topological_group_id", 5}}))},
        {"not JSON", "/device/group/config", "{", 500, R"({"status":"general_error"})",
         expectGroup(with({{"is_master", false}, {"topological_group_id", 5}}))},
    };
    testsupport::runGolden(
        [this](const std::string& method, const std::string& path, const std::string& body) {
            return send(method, path, withToken({"-H", "Content-Type: application/json", "--data-binary", body}));
        },
        rows);
}

// A request is taken whole or not at all. The row with a good address and a bad key shows it: the
// answer is 400 and new.example must not appear in the section.
TEST_F(DeviceSettingsTest, SupportSettingsAreCheckedBeforeAnyWrite) {
    // Starts from known values. The "keep" member is not named by any request, and since whole
    // sections are compared, it has to survive each save.
    kesl::ConfigManager::instance().setSection(
        "support", {{"allow_remote_support", false}, {"server_address", "old.example:22"}, {"server_public_key", "K0"},
                    {"keep", 1}});
    // The line breaks matter: a key may contain line feeds, while the control byte \x01 in a later
    // row is refused.
    const std::string pem = "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n";
    // Exactly at the limit of 8192 characters, which is accepted; the next row adds one more and
    // is refused.
    const std::string longest(8192, 'A');
    struct Case {
        const char* what;
        json body;
        int status;
        json support;  // the section afterwards, in memory and on disk
    };
    json current = kesl::ConfigManager::instance().getSection("support");
    // Changes `current` and returns a copy of the result, so each accepted row builds on the ones
    // before it. This relies on the rows of a braced list being evaluated from first to last;
    // moving an accepted row changes the expectations after it.
    auto after = [&current](json change) {
        current.update(change);
        return current;
    };
    const json refused = nullptr;  // stands for: as before
    // Ports are tried on both sides of the range, 0 and 65536, and both are refused. The bare
    // address fe80::1 is accepted without brackets, but an opening bracket without its closing one
    // is not. An empty address is valid and means that no server is set.
    const std::vector<Case> cases = {
        {"empty body", json::object(), 200, refused},
        {"flag", {{"allow_remote_support", true}}, 200, after({{"allow_remote_support", true}})},
        {"flag as text", {{"allow_remote_support", "yes"}}, 400, refused},
        {"host and port", {{"server_address", "support.example.com:2222"}}, 200,
         after({{"server_address", "support.example.com:2222"}})},
        {"IPv4", {{"server_address", "10.0.0.1"}}, 200, after({{"server_address", "10.0.0.1"}})},
        {"IPv6 with port", {{"server_address", "[::1]:22"}}, 200, after({{"server_address", "[::1]:22"}})},
        {"bare IPv6", {{"server_address", "fe80::1"}}, 200, after({{"server_address", "fe80::1"}})},
        {"no server", {{"server_address", ""}}, 200, after({{"server_address", ""}})},
        {"port 0", {{"server_address", "host:0"}}, 400, refused},
        {"port too large", {{"server_address", "host:65536"}}, 400, refused},
        {"port not a number", {{"server_address", "host:ssh"}}, 400, refused},
        {"option-like host", {{"server_address", "-oProxyCommand=x"}}, 400, refused},
        {"blank in host", {{"server_address", "a b"}}, 400, refused},
        {"shell text", {{"server_address", "host;reboot"}}, 400, refused},
        {"unclosed bracket", {{"server_address", "[::1:22"}}, 400, refused},
        {"address as number", {{"server_address", 22}}, 400, refused},
        {"PEM key", {{"server_public_key", pem}}, 200, after({{"server_public_key", pem}})},
        {"8 KiB key", {{"server_public_key", longest}}, 200, after({{"server_public_key", longest}})},
        {"key over 8 KiB", {{"server_public_key", longest + "A"}}, 400, refused},
        {"key with a control byte", {{"server_public_key", "abc\x01"}}, 400, refused},
        {"key not ASCII", {{"server_public_key", "kl\xc3\xad\xc4\x8d"}}, 400, refused},
        {"key as number", {{"server_public_key", 5}}, 400, refused},
        {"good address, bad key", {{"server_address", "new.example"}, {"server_public_key", 5}}, 400, refused},
        {"all three", {{"allow_remote_support", false}, {"server_address", "s.example:1"}, {"server_public_key", "K1"}},
         200, after({{"allow_remote_support", false}, {"server_address", "s.example:1"}, {"server_public_key", "K1"}})},
        {"array body", json::array({1}), 400, refused},
    };
    testsupport::LogLines log;
    // Lowered to debug so that a key written by a debug message would be captured too, not just
    // one logged at info.
    logging::setLevel(spdlog::level::debug);
    // Read from the manager again because `current` cannot serve here: building the table has
    // already moved it on to the state after the last accepted row.
    json expected = kesl::ConfigManager::instance().getSection("support");
    for (const Case& c : cases) {
        const Reply reply = post("/device/support/config", c.body);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        const json answer = reply.json();
        // The success flag in the body has to agree with the HTTP status, for refusals as well.
        EXPECT_EQ(answer["success"], c.status == 200) << c.what;
        if (c.status == 200) { EXPECT_EQ(answer["message"], "Support config saved") << c.what; }
        // A null entry leaves the previous expectation in force, so after a refusal the section is
        // compared with the last accepted state.
        if (!c.support.is_null()) expected = c.support;
        EXPECT_EQ(kesl::ConfigManager::instance().getSection("support"), expected) << c.what;
        EXPECT_EQ(stored()["support"], expected) << c.what;
        // Checked on each reply, including refusals, where an error text could quote the offending
        // value. The run of letters stands for the two long keys.
        EXPECT_EQ(reply.body.find("BEGIN PUBLIC"), std::string::npos) << c.what;
        EXPECT_EQ(reply.body.find("AAAAAAAA"), std::string::npos) << c.what;
    }
    // The key is neither logged nor echoed.
    EXPECT_TRUE(log.contains("Support config saved"));
    // The positive check just before shows that the capture works; without it these negative
    // checks would also pass on an empty log.
    EXPECT_FALSE(log.contains("MFkwEwYHKoZIzj0"));
    EXPECT_FALSE(log.contains("AAAAAAAAAAAA"));
    // The quotes are part of the search, so it finds the key as it would look in dumped JSON and
    // does not trip over the same two characters elsewhere.
    EXPECT_FALSE(log.contains("\"K1\""));
    // Puts the level back by hand, as the earlier setLevel call has no scope that would undo it
    // for the tests that follow.
    logging::setLevel(spdlog::level::info);
}

// ---- equipment list ----

json virtualReader(uint32_t id) {
    // Describes a reader without a name, which is why the expected equipment list shows an empty
    // name for each of them.
    return {{"manufacturer", "virtual"}, {"model", "virtual"}, {"communication", "virtual"},
            {"enable", 1},              {"internal_id", id},  {"serial", "/dev/null"}};
}

// Adds what the equipment list draws on: a database in the scratch folder and the RFID, meter and
// charge point managers. Those managers are process-wide instances, so whatever a test registers
// has to be taken out again afterwards.
class EquipmentListTest : public DeviceSettingsTest {
protected:
    // The reader list starts empty, so the readers in the reply are just the ones a test
    // configures itself.
    json extraConfig() const override {
        return {{"rfid", {{"rfid_authorization_enabled", true}, {"readers_config", json::array()}}}};
    }
    void SetUp() override {
        // The base setup comes first because the database is opened below m_dir. The RFID manager
        // is initialized only once the database is open.
        DeviceSettingsTest::SetUp();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        ASSERT_EQ(kesl::rfid::RFIDManager::instance().initialize(), zyl::ErrorE::Ok);
        // Clears meters that an earlier test in the same process may have left in the shared
        // manager.
        ASSERT_EQ(kesl::EnergymeterManager::instance().set({}), zyl::ErrorE::Ok);
    }
    void TearDown() override {
        // Runs after a failed test too, and undoes the setup from the top down: charge points and
        // meters go first, then the database is closed, and the base fixture is torn down last.
        for (uint32_t id : m_cps) GeneralCPManager::instance().unregisterCP(InternalId(id));
        kesl::EnergymeterManager::instance().set({});
        dbtest::closeDatabase();
        DeviceSettingsTest::TearDown();
    }
    // Registers one charge point and gives it the identifiers the list reports. The manufacturer
    // and connector go into the developer configuration, while `vendor` is saved separately and
    // carries the "id" from which evse_id is taken.
    void addCp(uint32_t id, kesl::cp::common::CurrentFlowE flow, const char* manufacturer, uint32_t connector,
               const json& vendor) {
        GeneralCPManager& cps = GeneralCPManager::instance();
        ASSERT_EQ(cps.registerCP(InternalId(id), flow, nullptr), zyl::ErrorE::Ok);
        // Recorded straight after registration, so TearDown unregisters the charge point even if
        // one of the later steps fails.
        m_cps.push_back(id);
        kesl::cp::general::DeveloperConfig config;
        // The current configuration is fetched and changed instead of being built anew, so the
        // fields not set here keep their values.
        ASSERT_EQ(cps.developerGetConfig(InternalId(id), config), zyl::ErrorE::Ok);
        config.manufacturer.set(zyl::String(manufacturer));
        config.connector_id.set(connector);
        ASSERT_EQ(cps.developerSetConfig(InternalId(id), config, nullptr), zyl::ErrorE::Ok);
        ASSERT_EQ(cps.updateVendorConfigsAndSave({{InternalId(id), vendor}}), zyl::ErrorE::Ok);
    }
    std::vector<uint32_t> m_cps;
};

// Empty lists must appear as [] and not be left out. The reset matters for the name: without a
// custom one, the reply falls back to the fixed default.
TEST_F(EquipmentListTest, NothingAttached) {
    resetConfig();
    const Reply reply = authGet("/device/equipment/list");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"cp_list":[],"device":{"name":"KESL charger"},"energymeter_list":[],"rfid_reader_list":[]})");
}

TEST_F(EquipmentListTest, EveryItemWithItsIdentifiers) {
    namespace em = zyl::driver::energymeter;
    using Flow = kesl::cp::common::CurrentFlowE;
    ASSERT_EQ(m_device.editConfig([](kesl::DeviceConfig& c) {
        c.custom_name.set(zyl::String("Bay 7"));
        // 900 has to match the first id handed out in the meter loop below; that meter is the one
        // expected with is_main true.
        c.main_energymeter_internal_id.set(zyl::Optional<InternalId>(InternalId(900)));
    }),
              zyl::ErrorE::Ok);
    // evse_id is listed only if the manufacturer matches, in any letter case, and the vendor "id"
    // is a number. This one meets both, so 3 is reported.
    addCp(701, Flow::ac, "Didodoza", 1, {{"id", 3}});
    // The manufacturer matches, but the id is text, so evse_id is left out and the text is not
    // converted to 4.
    addCp(702, Flow::ac, "didodoza", 2, {{"id", "4"}});
    // The id is a number, but the manufacturer is a different one, so evse_id is left out here
    // too.
    addCp(703, Flow::dc, "vector", 3, {{"id", 5}});
    // Upper case still matches, and the fraction is cut: 6.7 is reported as 6.
    addCp(704, Flow::ac, "DIDODOZA", 4, {{"id", 6.7}});

    // The meter manager gives the device's main meter the grid usage, every other the bay's.
    std::vector<kesl::EnergymeterSet> meters;
    uint32_t meterId = 900;
    for (const char* name : {"grid", "bay", "spare"}) {
        kesl::EnergymeterSet m;
        // Counts up from 900, giving grid 900, bay 901 and spare 902.
        m.internal_id.set(InternalId(meterId++));
        m.communication.set(em::ConnectionTypeE::pulse_evse);
        m.name.set(zyl::String(name));
        meters.push_back(m);
    }
    ASSERT_EQ(kesl::EnergymeterManager::instance().set(meters), zyl::ErrorE::Ok);

    // Works on a copy of the manager's configuration, so the authorization flag from extraConfig()
    // is kept; the new readers take effect only with configure() below.
    kesl::rfid::RFIDManagerConfig readers = kesl::rfid::RFIDManager::instance().config();
    // Deliberately not in ascending order: the reply must list 612 before 611, so a list sorted by
    // id would fail.
    for (uint32_t id : {612u, 611u}) {
        kesl::rfid::RFIDConfig reader;
        ASSERT_EQ(reader.deserialize(virtualReader(id)), zyl::ErrorE::Ok);
        readers.readers_config.push_back(reader);
    }
    kesl::rfid::RFIDManager::instance().configure(readers);

    const Reply reply = authGet("/device/equipment/list");
    EXPECT_EQ(reply.status, 200);
    // Compared as exact text, which also fixes the order of keys and items. An evse_id that does
    // not apply has to be absent, not null.
    EXPECT_EQ(reply.body,
              R"({"cp_list":[)"
              R"({"connector_id":1,"current_flow":"ac","evse_id":3,"internal_id":701,"manufacturer":"Didodoza"},)"
              R"({"connector_id":2,"current_flow":"ac","internal_id":702,"manufacturer":"didodoza"},)"
              R"({"connector_id":3,"current_flow":"dc","internal_id":703,"manufacturer":"vector"},)"
              R"({"connector_id":4,"current_flow":"ac","evse_id":6,"internal_id":704,"manufacturer":"DIDODOZA"}],)"
              R"("device":{"name":"Bay 7"},)"
              R"("energymeter_list":[{"internal_id":900,"is_main":true,"name":"grid"},)"
              R"({"internal_id":901,"is_main":false,"name":"bay"},{"internal_id":902,"is_main":false,"name":"spare"}],)"
              R"("rfid_reader_list":[{"internal_id":612,"name":""},{"internal_id":611,"name":""}]})");
}

}  // namespace
