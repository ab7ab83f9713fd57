// The charge-point and energy-meter catalogues (fixed data) and the energy-meter
// configuration read.

#include <string>

#include "drivers/energymeter/energymeter_types.h"
#include "kesl/config/config_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/led/led_zone.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
namespace em = zyl::driver::energymeter;

namespace {

json model(const char* name, json connections, const char* description) {
    return {{"model", name}, {"connection_types", std::move(connections)}, {"description", description}};
}

json modbusModel(const char* name, json connections, const char* description, unsigned address) {
    json entry = model(name, std::move(connections), description);
    entry["default_modbus_address"] = address;
    return entry;
}

json maker(const char* name, json models) { return {{"manufacturer", name}, {"models", std::move(models)}}; }

const std::string& cpCatalogue() {
    static const std::string body = json::array({
        maker("didodoza", json::array({model("evse", {"rs485"}, "EVSE device")})),
        maker("vector", json::array({model("vsecc", {"mqtt", "ocpp_1_6"}, "EVSE device")})),
        maker("kesl_tech", json::array({model("ac", {"rs485"}, "EVSE device"), model("dc", {"rs485"}, "EVSE device"),
                                        model("simulator", {"simulator"}, "Virtual simulator")})),
    }).dump();
    return body;
}

const std::string& meterCatalogue() {
    static const std::string body = json::array({
        maker("eastron", json::array({modbusModel("sdm320c", {"modbus_rtu_rs485"}, "1-phase energymeter", 1),
                                      modbusModel("sdm630", {"modbus_rtu_rs485"}, "3-phase energymeter", 1)})),
        maker("carlo_gavazzi", json::array({modbusModel("em340", {"modbus_rtu_rs485"}, "3-phase energymeter", 1)})),
        maker("shelly", json::array({model("3em", {"ip"}, "3-phase energymeter"),
                                     model("3em_63_g3", {"ip"}, "3-phase energymeter")})),
        maker("noark", json::array({modbusModel("ex9ems", {"modbus_rtu_rs485", "pulse"},
                                                "3-phase energymeter (Modbus RTU or S0 pulse output)", 100)})),
        maker("kesl_tech", json::array({model("kesl_meter", {"ip"}, "3-phase energymeter"),
                                        model("kesl_meter_2", {"ip"}, "3-phase energymeter"),
                                        model("simulator", {"simulator"}, "Home energy simulator (3-phase)")})),
    }).dump();
    return body;
}

std::string text(const zyl::String& value) { return std::string(value.c_str(), value.length()); }

}  // namespace

void Impl::handleCPSupportList(const Request& req, Response& res) {
    printRequest(req);
    res.set_content(cpCatalogue(), "application/json");
    printRequestEnd(req);
}

void Impl::handleEnergymeterSupportList(const Request& req, Response& res) {
    printRequest(req);
    res.set_content(meterCatalogue(), "application/json");
    printRequestEnd(req);
}

void Impl::handleEnergymeterConfigGet(const Request& req, Response& res) {
    statusReplyHandler(req, res, 171, [](json& reply) {
        json meters = json::array();
        for (const EnergymeterGet& meter : EnergymeterManager::instance().get()) {
            const EnergymeterConfig& c = meter.config;
            meters.push_back({
                {"internal_id", c.internal_id.value().value()},
                {"name", text(c.name.value())},
                {"manufacturer", text(em::emManufacturerToString(c.manufacturer.value()))},
                {"model", text(em::emModelToString(c.model.value()))},
                {"usage", text(em::emUsageToString(c.usage.value()))},
                {"communication", text(em::emConnectionTypeToString(c.communication.value()))},
                {"ip", text(c.ip.value())},
                {"ip_port", c.ip_port.value()},
                {"serial_port", text(c.serial_port.value())},
                {"rs485_id", c.rs485_id.value()},
                {"rs485_channel_id", c.rs485_channel_id.value()},
                {"evse_id", encodeInternalIdOptional(c.evse_id.value())},
                {"pulses_per_kwh", c.pulses_per_kwh.value()},
                {"gpio_pin_for_pulses", c.gpio_pin_for_pulses.value()},
                {"pulse_mode", text(em::emPulseModeToString(c.pulse_mode.value()))},
                {"led_zone_index", encodeLedZoneIndex(c.led_zone_index.value())},
                {"enable", c.enable.value()},
                {"user_added", c.user_added.value()},
                {"connection_state", meter.online() ? "online" : "offline"},
            });
        }
        reply["energymeter"] = meters;
    });
}

}  // namespace kesl::http
