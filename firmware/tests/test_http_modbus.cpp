// Modbus endpoints: the register map as JSON and Markdown from the real tables, the state of
// the real Modbus-TCP service, and its start and stop.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/modbus/modbus_tcp_service.h"
#include "kesl/modbus/register_map.h"
#include "protocol_station_support.h"

namespace {

using httptest::HttpServiceTest;
using httptest::Reply;
using kesl::modbus::RegisterDescriptor;
using nlohmann::json;

class ModbusEndpointsTest : public HttpServiceTest {
protected:
    json extraConfig() const override {
        return {{"protocols", {{"modbus_tcp", {{"enabled", true}, {"bind_address", "127.0.0.1"}, {"port", m_port}}}}}};
    }
    const uint16_t m_port = stationtest::freePort();
    void TearDown() override {
        kesl::modbus::ModbusTCPService::instance().stop();
        // The manager outlives the test: the next one starts with no charge points
        kesl::cp::GeneralCPManager& cps = kesl::cp::GeneralCPManager::instance();
        for (unsigned id : {5u, 2u}) cps.unregisterCP(kesl::cp::InternalId(id));
        HttpServiceTest::TearDown();
    }
    void addChargePoints() {
        kesl::cp::GeneralCPManager& cps = kesl::cp::GeneralCPManager::instance();
        ASSERT_EQ(cps.registerCP(kesl::cp::InternalId(5), kesl::cp::common::CurrentFlowE::dc, nullptr),
                  zyl::ErrorE::Ok);
        ASSERT_EQ(cps.registerCP(kesl::cp::InternalId(2), kesl::cp::common::CurrentFlowE::ac, nullptr),
                  zyl::ErrorE::Ok);
    }
};

// The table rows in their JSON form, written independently of the handler.
template <size_t N>
json rows(const RegisterDescriptor (&table)[N]) {
    static const char* const kTypes[] = {"u16", "i32", "f32", "enum_u16", "charging_state_wire", "bool_u16"};
    json out = json::array();
    for (const RegisterDescriptor& d : table) {
        json row{{"name", d.name},
                 {"address", d.address},
                 {"width", d.width},
                 {"kind", d.kind == kesl::modbus::RegisterKind::input ? "input" : "holding"},
                 {"writable", d.writable},
                 {"data_type", kTypes[static_cast<int>(d.type)]},
                 {"unit", d.unit ? d.unit : ""},
                 {"description", d.description ? d.description : ""}};
        if (d.enumValues) row["enum_values"] = d.enumValues;
        out.push_back(row);
    }
    return out;
}

TEST_F(ModbusEndpointsTest, JsonMapHoldsBothTablesAndTheConnectors) {
    const Reply empty = get("/protocols/modbus_tcp/registers");
    ASSERT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("\n  \"blocks\""), std::string::npos) << "indented by two";
    const json doc = empty.json();
    EXPECT_EQ(doc["connectors"], json::array());
    EXPECT_EQ(doc["blocks"]["device"]["base"], 4096);
    EXPECT_EQ(doc["blocks"]["device"]["registers"], rows(kesl::modbus::kDeviceRegisters));
    EXPECT_EQ(doc["blocks"]["per_connector"]["base"], 8192);
    EXPECT_EQ(doc["blocks"]["per_connector"]["segment_size"], 128);
    EXPECT_EQ(doc["blocks"]["per_connector"]["registers"], rows(kesl::modbus::kEvseRegisters));
    EXPECT_EQ(doc["server"]["unit_id"], 0);
    EXPECT_EQ(doc["server"]["running"], false);

    addChargePoints();
    // Only "markdown" and "md" select Markdown.
    const json withCps = get("/protocols/modbus_tcp/registers?format=MARKDOWN").json();
    EXPECT_EQ(withCps["connectors"], json::parse(R"([
        {"base_address":8192,"current_flow":"ac","index":0,"internal_id":2},
        {"base_address":8320,"current_flow":"dc","index":1,"internal_id":5}])"));
}

TEST_F(ModbusEndpointsTest, MarkdownMapListsEveryRowAndConnector) {
    addChargePoints();
    for (const char* format : {"markdown", "md"}) {
        const Reply r = get(std::string("/protocols/modbus_tcp/registers?format=") + format);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "text/markdown; charset=utf-8");
        std::vector<std::string> lines;
        std::istringstream in(r.body);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_GT(lines.size(), 10u);
        EXPECT_EQ(lines[0], "# Modbus TCP register map");
        EXPECT_EQ(lines[6], "## Device block (base 0x1000)");
        EXPECT_EQ(r.body.substr(r.body.size() - 2), "\n\n");
        const auto has = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        // One row per register: decimal and hex address, width, then the name in backticks.
        for (const RegisterDescriptor& d : kesl::modbus::kDeviceRegisters) {
            const std::string head = fmt::format("| {} | 0x{:x} | {} | ", d.address, d.address, d.width);
            const auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.rfind(head, 0) == 0 && l.find(std::string("`") + d.name + "`") != std::string::npos;
            });
            EXPECT_NE(row, lines.end()) << d.name;
        }
        EXPECT_TRUE(has("## Per-connector block (base 0x2000, segment size 0x80)"));
        EXPECT_TRUE(has("| 0 | 2 | AC | 0x2000 |"));
        EXPECT_TRUE(has("| 1 | 5 | DC | 0x2080 |"));
        EXPECT_TRUE(has("| Index | Internal ID | Flow | Base address |"));
    }
}

TEST_F(ModbusEndpointsTest, StartAndStopTheRealService) {
    EXPECT_EQ(get("/modbus/status").body, R"({"running":false})");
    EXPECT_EQ(send("POST", "/modbus/stop").body, R"({"message":"Modbus TCP service is not running","success":true})");
    const Reply started = send("POST", "/modbus/start");
    EXPECT_EQ(started.body, R"({"message":"Modbus TCP service started","success":true})") << started.body;
    EXPECT_EQ(get("/modbus/status").body, R"({"running":true})");
    EXPECT_EQ(send("POST", "/modbus/start").body,
              R"({"message":"Modbus TCP service is already running","success":true})");
    EXPECT_EQ(get("/protocols/modbus_tcp/registers").json()["server"]["running"], true);
    EXPECT_EQ(send("POST", "/modbus/stop").body, R"({"message":"Modbus TCP service stopped","success":true})");
    EXPECT_EQ(get("/modbus/status").body, R"({"running":false})");
    // The stored switch is untouched.
    EXPECT_EQ(kesl::ConfigManager::instance().getSection("protocols")["modbus_tcp"]["enabled"], true);
}

}  // namespace
