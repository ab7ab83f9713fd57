// The two catalogues (fixed bodies, whatever the request carries) and the energy-meter
// configuration read over the process's meter manager, through the server on 127.0.0.1.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_token_test.h"
#include "kesl/energymeter/energymeter_manager.h"

namespace {

using httptest::Reply;
using kesl::EnergymeterGet;
using kesl::EnergymeterManager;
using kesl::EnergymeterSet;
using kesl::cp::InternalId;
using nlohmann::json;
namespace em = zyl::driver::energymeter;

const char* const kCpCatalogue =
    R"([{"manufacturer":"didodoza","models":[{"connection_types":["rs485"],"description":"EVSE device","model":"evse"}]},)"
    R"({"manufacturer":"vector","models":[{"connection_types":["mqtt","ocpp_1_6"],"description":"EVSE device","model":"vsecc"}]},)"
    R"({"manufacturer":"kesl_tech","models":[{"connection_types":["rs485"],"description":"EVSE device","model":"ac"},)"
    R"({"connection_types":["rs485"],"description":"EVSE device","model":"dc"},)"
    R"({"connection_types":["simulator"],"description":"Virtual simulator","model":"simulator"}]}])";

const char* const kMeterCatalogue =
    R"j([{"manufacturer":"eastron","models":[)j"
    R"j({"connection_types":["modbus_rtu_rs485"],"default_modbus_address":1,"description":"1-phase energymeter","model":"sdm320c"},)j"
    R"j({"connection_types":["modbus_rtu_rs485"],"default_modbus_address":1,"description":"3-phase energymeter","model":"sdm630"}]},)j"
    R"j({"manufacturer":"carlo_gavazzi","models":[)j"
    R"j({"connection_types":["modbus_rtu_rs485"],"default_modbus_address":1,"description":"3-phase energymeter","model":"em340"}]},)j"
    R"j({"manufacturer":"shelly","models":[)j"
    R"j({"connection_types":["ip"],"description":"3-phase energymeter","model":"3em"},)j"
    R"j({"connection_types":["ip"],"description":"3-phase energymeter","model":"3em_63_g3"}]},)j"
    R"j({"manufacturer":"noark","models":[)j"
    R"j({"connection_types":["modbus_rtu_rs485","pulse"],"default_modbus_address":100,)j"
    R"j("description":"3-phase energymeter (Modbus RTU or S0 pulse output)","model":"ex9ems"}]},)j"
    R"j({"manufacturer":"kesl_tech","models":[)j"
    R"j({"connection_types":["ip"],"description":"3-phase energymeter","model":"kesl_meter"},)j"
    R"j({"connection_types":["ip"],"description":"3-phase energymeter","model":"kesl_meter_2"},)j"
    R"j({"connection_types":["simulator"],"description":"Home energy simulator (3-phase)","model":"simulator"}]}])j";

class CatalogueEndpointsTest : public httptest::TokenHttpTest {
protected:
    void SetUp() override {
        TokenHttpTest::SetUp();
        ASSERT_EQ(EnergymeterManager::instance().set({}), zyl::ErrorE::Ok);
    }
    void TearDown() override {
        EnergymeterManager::instance().set({});
        TokenHttpTest::TearDown();
    }
};

TEST_F(CatalogueEndpointsTest, CataloguesAreFixedWhateverTheRequest) {
    const std::vector<std::vector<std::string>> variants = {
        {},
        {"-G", "--data-urlencode", "manufacturer=eastron"},
        {"-H", "Accept: text/plain", "-H", "X-Extra: 1"},
        {"-X", "GET", "-H", "Content-Type: application/json", "--data-binary", "{\"model\":"},
    };
    for (const auto& [path, golden] : {std::pair<std::string, const char*>{"/cp/support-list", kCpCatalogue},
                                       std::pair<std::string, const char*>{"/energymeter/support-list", kMeterCatalogue}}) {
        for (const auto& extra : variants) {
            std::vector<std::string> args = withToken(extra);
            args.push_back(url(path));
            const Reply reply = httptest::curl(args);
            EXPECT_EQ(reply.status, 200) << path;
            EXPECT_EQ(reply.header("content-type"), "application/json") << path;
            EXPECT_EQ(reply.body, golden) << path << " " << (extra.empty() ? "" : extra.back());
        }
    }
}

EnergymeterSet meter(uint32_t id, em::ManufacturerE manufacturer, em::ModelE model, em::ConnectionTypeE communication) {
    EnergymeterSet m;
    m.internal_id.set(InternalId(id));
    m.manufacturer.set(manufacturer);
    m.model.set(model);
    m.communication.set(communication);
    m.ip.set("127.0.0.1");  // nothing answers a networked meter here
    m.ip_port.set(9u);
    return m;
}

TEST_F(CatalogueEndpointsTest, MeterConfigurationCarriesNineteenMembersForEveryKind) {
    EXPECT_EQ(authGet("/energymeter/config").body, R"({"energymeter":[]})");

    EnergymeterSet modbus = meter(701, em::ManufacturerE::eastron, em::ModelE::sdm630, em::ConnectionTypeE::modbus_rtu_rs485);
    modbus.rs485_id.set(3u);
    modbus.rs485_channel_id.set(2u);
    modbus.serial_port.set("/dev/ttyS9");
    modbus.evse_id.set(zyl::Optional<InternalId>(InternalId(31)));
    modbus.led_zone_index.set(zyl::Optional<uint32_t>(2u));
    modbus.name.set("Garage");
    modbus.usage.set(em::UsageE::evse_monitor);
    EnergymeterSet network = meter(702, em::ManufacturerE::shelly, em::ModelE::shelly_3em, em::ConnectionTypeE::ip);
    network.enable.set(false);
    EnergymeterSet pulse = meter(703, em::ManufacturerE::noark, em::ModelE::ex9ems, em::ConnectionTypeE::pulse_evse);
    pulse.pulses_per_kwh.set(800u);
    pulse.usage.set(em::UsageE::evse_monitor);
    pulse.user_added.set(true);
    EnergymeterSet simulated = meter(704, em::ManufacturerE::simulator, em::ModelE::simulator, em::ConnectionTypeE::simulator);
    ASSERT_EQ(EnergymeterManager::instance().set({modbus, network, pulse, simulated}), zyl::ErrorE::Ok);

    const std::vector<EnergymeterGet> snapshot = EnergymeterManager::instance().get();
    const Reply reply = authGet("/energymeter/config");
    ASSERT_EQ(reply.status, 200);
    const json meters = reply.json()["energymeter"];
    ASSERT_EQ(meters.size(), 4u) << reply.body;
    const char* const keys[] = {"communication", "connection_state", "enable",          "evse_id",
                                "gpio_pin_for_pulses", "internal_id", "ip",          "ip_port",
                                "led_zone_index", "manufacturer",     "model",       "name",
                                "pulse_mode",    "pulses_per_kwh",    "rs485_channel_id", "rs485_id",
                                "serial_port",   "usage",             "user_added"};
    for (size_t i = 0; i < meters.size(); ++i) {
        std::vector<std::string> got;
        for (auto it = meters[i].begin(); it != meters[i].end(); ++it) got.push_back(it.key());
        EXPECT_EQ(got, std::vector<std::string>(std::begin(keys), std::end(keys))) << i;
        EXPECT_EQ(meters[i]["connection_state"], snapshot[i].online() ? "online" : "offline") << i;
    }
    EXPECT_EQ(meters[0], json::parse(R"({"communication":"modbus_rtu_rs485","connection_state":"offline","enable":true,
        "evse_id":31,"gpio_pin_for_pulses":0,"internal_id":701,"ip":"127.0.0.1","ip_port":9,"led_zone_index":2,
        "manufacturer":"eastron","model":"sdm630","name":"Garage","pulse_mode":"evse","pulses_per_kwh":1000,
        "rs485_channel_id":2,"rs485_id":3,"serial_port":"/dev/ttyS9","usage":"evse_monitor","user_added":false})"));
    EXPECT_TRUE(meters[1]["evse_id"].is_null());
    EXPECT_TRUE(meters[1]["led_zone_index"].is_null());
    EXPECT_EQ(meters[1]["enable"], false);
    EXPECT_EQ(meters[1]["model"], "3em");
    EXPECT_EQ(meters[2]["communication"], "pulse_evse");
    EXPECT_EQ(meters[2]["pulses_per_kwh"], 800);
    EXPECT_EQ(meters[2]["user_added"], true);
    EXPECT_EQ(meters[2]["connection_state"], "online");  // counted by the board: online at once
    EXPECT_EQ(meters[3]["model"], "simulator");

    EXPECT_EQ(authGet("/user/energymeter/config?internal_id=701").body, authGet("/energymeter/config").body);
}

}  // namespace
