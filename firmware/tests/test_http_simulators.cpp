// Charge-point simulator endpoints against the real server on 127.0.0.1 and the process's
// simulator and charge-point manager, with config.json and the database in a scratch folder:
// the replies of add, remove and action, connector numbers, a session driven step by step,
// what reaches config.json, and a removal whose save fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesl/cp/simulator/simulator_manager.h"
#include "support/cp_http_station.h"

namespace {

using cphttp::station;
using httptest::Reply;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::simulator::SimulatorManager;
using nlohmann::json;
using testsupport::GoldenRow;

class SimulatorEndpoints : public cphttp::CpHttpTest {
protected:
    uint32_t add(const json& body = json::object()) {
        const Reply reply = post("/simulator/add", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().value("internal_id", 0u);
    }
    Reply act(uint32_t id, const json& action) { return post("/simulator/action", {{"internal_id", id}, {"action", action}}); }

    static uint32_t connectorOf(uint32_t id) {
        kesl::cp::general::DeveloperConfig config;
        EXPECT_EQ(GeneralCPManager::instance().developerGetConfig(InternalId(id), config), zyl::ErrorE::Ok);
        return config.connector_id.value();
    }
    // The simulator's own view of one charge point.
    static json simulated(uint32_t id) {
        for (const json& entry : SimulatorManager::instance().getAllCPsJSON()) {
            if (entry.value("internal_id", 0u) == id) return entry;
        }
        return nullptr;
    }
};

bool startsWith(const json& value, const std::string& prefix) {
    return value.is_string() && value.get<std::string>().rfind(prefix, 0) == 0;
}

TEST_F(SimulatorEndpoints, RefusalsAnswerInTheActionStyle) {
    const uint32_t id = add();
    const std::string sid = std::to_string(id);
    const auto failure = [](const std::string& prefix) {
        return [prefix](const json& r) {
            EXPECT_EQ(r.size(), 2u) << r;
            EXPECT_EQ(r["success"], false);
            EXPECT_TRUE(startsWith(r["error"], prefix)) << r;
        };
    };
    const std::vector<GoldenRow> rows = {
        {"add: not JSON", "/simulator/add", "{nope", 400, "", failure("[json.exception.parse_error")},
        {"remove: not JSON", "/simulator/remove", "", 400, "", failure("[json.exception.parse_error")},
        {"action: not JSON", "/simulator/action", "[1,", 400, "", failure("[json.exception.parse_error")},
        {"add: flow not a text", "/simulator/add", R"({"current_flow":5})", 500,
         R"({"error":"Invalid simulator CP configuration","success":false})"},
        {"remove: no id", "/simulator/remove", "{}", 400, R"({"error":"Missing internal_id","success":false})"},
        {"remove: not an object", "/simulator/remove", "[5]", 400, R"({"error":"Missing internal_id","success":false})"},
        {"remove: id as text", "/simulator/remove", R"({"internal_id":"abc"})", 400,
         R"({"error":"Invalid internal_id","success":false})"},
        {"remove: id as fraction", "/simulator/remove", R"({"internal_id":1.5})", 400,
         R"({"error":"Invalid internal_id","success":false})"},
        {"remove: unknown id", "/simulator/remove", R"({"internal_id":4242})", 404,
         R"({"error":"Simulated CP not found","success":false})"},
        {"action: no action", "/simulator/action", R"({"internal_id":)" + sid + "}", 400,
         R"({"error":"Missing internal_id or action","success":false})"},
        {"action: no id", "/simulator/action", R"({"action":{"type":"reset"}})", 400,
         R"({"error":"Missing internal_id or action","success":false})"},
        {"action: null id", "/simulator/action", R"({"internal_id":null,"action":{}})", 400,
         R"({"error":"Invalid internal_id","success":false})"},
        {"action: no type", "/simulator/action", R"({"internal_id":)" + sid + R"(,"action":{}})", 400,
         R"({"error":"Missing action.type","success":false})"},
        {"action: action not an object", "/simulator/action", R"({"internal_id":)" + sid + R"(,"action":"reset"})",
         400, R"({"error":"Missing action.type","success":false})"},
        {"action: name in capitals", "/simulator/action",
         R"({"internal_id":)" + sid + R"(,"action":{"type":"START_CHARGING"}})", 400,
         R"({"error":"Unknown action type","success":false})"},
        {"action: type not a text", "/simulator/action", R"({"internal_id":)" + sid + R"(,"action":{"type":4}})",
         400, "", failure("[json.exception.type_error")},
        {"action: power as text", "/simulator/action",
         R"({"internal_id":)" + sid + R"(,"action":{"type":"start_charging","power":"11000"}})", 400, "",
         failure("[json.exception.type_error")},
        {"action: error not a text", "/simulator/action",
         R"({"internal_id":)" + sid + R"(,"action":{"type":"inject_error","error":7}})", 400, "",
         failure("[json.exception.type_error")},
        {"action: unknown charge point", "/simulator/action", R"({"internal_id":4242,"action":{"type":"reset"}})",
         404, R"({"error":"Simulated CP not found","success":false})"},
        {"action: power beyond every range", "/simulator/action",
         R"({"internal_id":)" + sid + R"(,"action":{"type":"start_charging","power":1e30}})", 400,
         R"({"error":"Invalid value for power","status":"invalid_arguments","success":false})"},
        {"action: no effect is still a success", "/simulator/action",
         R"({"internal_id":)" + sid + R"(,"action":{"type":"set_soc","soc":55}})", 200, R"({"success":true})"},
    };
    testsupport::runGolden(client(), rows);
    // Nothing refused left a trace.
    EXPECT_EQ(GeneralCPManager::instance().getIds().size(), 1u);
    EXPECT_FALSE(simulated(id)["simulation"]["authorized"].get<bool>());
}

TEST_F(SimulatorEndpoints, AddChoosesConnectorsAndStoresTheEntry) {
    const uint32_t first = add();
    ASSERT_NE(first, 0u);
    const uint32_t second = add({{"name", "Bay 2"}, {"current_flow", "DC"}, {"link", "x"}});
    EXPECT_EQ(connectorOf(first), 1u);
    EXPECT_EQ(connectorOf(second), 2u);
    EXPECT_EQ(simulated(first)["current_flow"], "ac");
    EXPECT_EQ(simulated(second)["current_flow"], "dc");

    const Reply taken = post("/simulator/add", {{"connector_id", 2}});
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.json(), json({{"success", false},
                                  {"error", "connector_id 2 is already used by CP " + std::to_string(second)}}));
    EXPECT_EQ(GeneralCPManager::instance().getIds().size(), 2u);

    struct Case {
        json connector;
        uint32_t expected;
    };
    // Anything but an unsigned integer means "the lowest free one"; 0 is taken as given.
    const Case cases[] = {{-1, 3}, {1.5, 4}, {"1", 5}, {nullptr, 6}, {0, 0}, {9, 9}};
    for (const Case& c : cases) {
        const uint32_t id = add({{"connector_id", c.connector}});
        EXPECT_EQ(connectorOf(id), c.expected) << c.connector;
    }

    // config.json holds the entry from which the next start creates the charge point again.
    const json entry = storedEntry(second);
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["manufacturer"], "kesl_tech");
    EXPECT_EQ(entry["model"], "simulator");
    EXPECT_EQ(entry["current_flow"], "dc");
    EXPECT_EQ(entry["connector_id"], 2);
    EXPECT_EQ(entry["name"], "Bay 2");
    EXPECT_EQ(entry["link"], "x");
}

TEST_F(SimulatorEndpoints, ConcurrentAddsTakeDistinctConnectors) {
    std::vector<uint32_t> ids(6, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([this, &ids, i] { ids[i] = post("/simulator/add", json::object()).json().value("internal_id", 0u); });
    }
    for (std::thread& t : threads) t.join();
    std::set<uint32_t> connectors;
    for (uint32_t id : ids) {
        ASSERT_NE(id, 0u);
        connectors.insert(connectorOf(id));
    }
    EXPECT_EQ(connectors, std::set<uint32_t>({1, 2, 3, 4, 5, 6}));
}

TEST_F(SimulatorEndpoints, SessionDrivenStepByStep) {
    const uint32_t id = add();
    const json ok = {{"success", true}};
    const auto state = [id] { return simulated(id)["simulation"]; };

    // Charging needs a vehicle and an authorisation: without them the action is a no-op.
    EXPECT_EQ(act(id, {{"type", "start_charging"}, {"power", 11000}}).json(), ok);
    EXPECT_FALSE(state()["charging_active"].get<bool>());

    EXPECT_EQ(act(id, {{"type", "connect_vehicle"}}).json(), ok);
    EXPECT_EQ(act(id, {{"type", "authorize"}}).json(), ok);
    EXPECT_EQ(act(id, {{"type", "start_charging"}, {"power", 7400}}).json(), ok);
    json s = state();
    EXPECT_TRUE(s["vehicle_connected"].get<bool>());
    EXPECT_TRUE(s["authorized"].get<bool>());
    EXPECT_TRUE(s["charging_active"].get<bool>());
    EXPECT_EQ(s["target_power_w"], 7400);
    // The charge-point manager saw the session start as from a real charge point.
    EXPECT_TRUE(post("/user/cp/status", {{"internal_id", id}}).json().value("authorized", false));

    EXPECT_EQ(act(id, {{"type", "inject_error"}, {"error", "E42"}}).json(), ok);
    EXPECT_EQ(act(id, {{"type", "inject_warning"}, {"warning", "W7"}}).json(), ok);
    s = state();
    EXPECT_EQ(s["errors"], json::array({"E42"}));
    EXPECT_EQ(s["warnings"], json::array({"W7"}));
    EXPECT_EQ(act(id, {{"type", "clear_errors"}}).json(), ok);
    EXPECT_EQ(act(id, {{"type", "clear_warnings"}}).json(), ok);

    EXPECT_EQ(act(id, {{"type", "stop_charging"}}).json(), ok);
    EXPECT_FALSE(state()["charging_active"].get<bool>());
    EXPECT_EQ(act(id, {{"type", "deauthorize"}}).json(), ok);
    EXPECT_EQ(act(id, {{"type", "disconnect_vehicle"}}).json(), ok);
    s = state();
    EXPECT_FALSE(s["vehicle_connected"].get<bool>());
    EXPECT_FALSE(s["authorized"].get<bool>());
    EXPECT_EQ(s["errors"], json::array());

    // The automatic scenario is switched and stored.
    EXPECT_EQ(act(id, {{"type", "enable_auto"}}).json(), ok);
    EXPECT_TRUE(state()["auto_scenario"].get<bool>());
    EXPECT_EQ(storedEntry(id).value("auto_scenario", false), true);
    EXPECT_EQ(act(id, {{"type", "disable_auto"}}).json(), ok);
    EXPECT_FALSE(state()["auto_scenario"].get<bool>());

    // A DC charge point takes a state of charge; a boolean power counts as 1 W.
    const uint32_t dc = add({{"current_flow", "dc"}});
    EXPECT_EQ(act(dc, {{"type", "set_soc"}, {"soc", 63.5}}).json(), ok);
    EXPECT_FLOAT_EQ(simulated(dc)["status"]["battery_soc"].get<float>(), 63.5f);
    EXPECT_EQ(act(dc, {{"type", "reset"}}).json(), ok);
    EXPECT_FLOAT_EQ(simulated(dc)["status"]["battery_soc"].get<float>(), 20.0f);
}

TEST_F(SimulatorEndpoints, RemoveTakesTheChargePointAndItsEntry) {
    const uint32_t keep = add();
    const uint32_t gone = add();
    ASSERT_TRUE(storedEntry(gone).is_object());
    EXPECT_EQ(post("/simulator/remove", {{"internal_id", gone}}).json(), json({{"success", true}}));
    EXPECT_FALSE(SimulatorManager::instance().exists(InternalId(gone)));
    EXPECT_EQ(GeneralCPManager::instance().getIds(), std::vector<InternalId>({InternalId(keep)}));
    EXPECT_TRUE(storedEntry(gone).is_null());
    EXPECT_TRUE(storedEntry(keep).is_object());
    EXPECT_EQ(post("/simulator/remove", {{"internal_id", gone}}).status, 404);

    // A charge point of another vendor is no simulated one.
    ASSERT_EQ(GeneralCPManager::instance().registerCP(InternalId(777), kesl::cp::common::CurrentFlowE::ac, nullptr),
              zyl::ErrorE::Ok);
    EXPECT_EQ(post("/simulator/remove", {{"internal_id", 777}}).status, 404);
    EXPECT_EQ(GeneralCPManager::instance().getIds().size(), 2u);
}

TEST_F(SimulatorEndpoints, RemovalWhoseSaveFailsIsNoSuccess) {
    const uint32_t id = add();
    const std::filesystem::path away = station().configDir.string() + ".away";
    std::filesystem::rename(station().configDir, away);
    testdir::writeFile(station().configDir, "not a folder");  // root ignores permissions, not this
    const Reply reply = post("/simulator/remove", {{"internal_id", id}});
    std::filesystem::remove(station().configDir);
    std::filesystem::rename(away, station().configDir);

    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json(), json({{"success", false},
                                  {"error", "Simulated CP removed but the configuration was not saved"}}));
    // The station runs without it; the next save writes the removal.
    EXPECT_FALSE(SimulatorManager::instance().exists(InternalId(id)));
    ASSERT_EQ(kesl::ConfigManager::instance().save(), zyl::ErrorE::Ok);
    EXPECT_TRUE(storedEntry(id).is_null());
}

TEST_F(SimulatorEndpoints, AddWhoseSaveFailsIsNoSuccess) {
    const std::filesystem::path away = station().configDir.string() + ".away";
    std::filesystem::rename(station().configDir, away);
    testdir::writeFile(station().configDir, "not a folder");
    const Reply reply = post("/simulator/add", json::object());
    std::filesystem::remove(station().configDir);
    std::filesystem::rename(away, station().configDir);

    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.json(), json({{"success", false},
                                  {"error", "Simulated CP added but the configuration was not saved"}}));
}

TEST_F(SimulatorEndpoints, SeventeenthIsRefused) {
    for (int i = 0; i < 16; ++i) add();
    const Reply refused = post("/simulator/add", json::object());
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"error":"Maximum simulator CP count reached","success":false})");
    EXPECT_EQ(GeneralCPManager::instance().getIds().size(), 16u);
}

}  // namespace
