// Modbus-TCP server state, start and stop, and its register map as JSON or Markdown.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/modbus/modbus_tcp_service.h"
#include "kesl/modbus/register_map.h"
#include "log/logging.h"

namespace kesl::http {

using kesl::modbus::ModbusTCPService;
using kesl::modbus::RegisterDescriptor;
using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

struct Connector {
    size_t index;
    uint32_t internalId;
    bool dc;
    uint32_t base;
};

// The charge points whose status reads, at their positions in the id list.
std::vector<Connector> activeConnectors() {
    std::vector<Connector> out;
    kesl::cp::GeneralCPManager& cps = kesl::cp::GeneralCPManager::instance();
    const std::vector<kesl::cp::InternalId> ids = cps.getIds();
    for (size_t i = 0; i < ids.size(); ++i) {
        kesl::cp::general::GeneralStatus status;
        if (cps.userGetStatus(ids[i], status) != zyl::ErrorE::Ok) continue;
        out.push_back({i, ids[i].value(), status.current_flow.value() == kesl::cp::common::CurrentFlowE::dc,
                       static_cast<uint32_t>(kesl::modbus::kEvseBaseAddr + kesl::modbus::kEvseSegmentSz * i)});
    }
    return out;
}

const char* kindText(const RegisterDescriptor& d) {
    return d.kind == kesl::modbus::RegisterKind::input ? "input" : "holding";
}

const char* text(const char* value) { return value != nullptr ? value : ""; }

const char* modbusDataTypeToString(kesl::modbus::DataType type) {
    switch (static_cast<uint8_t>(type)) {
        case 0:
            return "u16";
        case 1:
            return "i32";
        case 2:
            return "f32";
        case 3:
            return "enum_u16";
        case 4:
            return "charging_state_wire";
        case 5:
            return "bool_u16";
        default:
            return "unknown";
    }
}

json modbusDescToJson(const RegisterDescriptor& d) {
    json out{{"name", text(d.name)},
             {"address", d.address},
             {"width", d.width},
             {"kind", kindText(d)},
             {"writable", d.writable},
             {"data_type", modbusDataTypeToString(d.type)},
             {"unit", text(d.unit)},
             {"description", text(d.description)}};
    if (d.enumValues != nullptr) out["enum_values"] = d.enumValues;
    return out;
}

template <size_t N>
json descriptors(const RegisterDescriptor (&table)[N]) {
    json out = json::array();
    for (const RegisterDescriptor& d : table) out.push_back(modbusDescToJson(d));
    return out;
}

template <size_t N>
void registerRows(std::string& md, const RegisterDescriptor (&table)[N]) {
    for (const RegisterDescriptor& d : table) {
        md += fmt::format("| {} | 0x{:x} | {} | {} | {} | {} | `{}` | {} | {} |\n", d.address, d.address, d.width,
                          kindText(d), d.writable ? "RW" : "RO", modbusDataTypeToString(d.type), text(d.name),
                          text(d.unit), text(d.description));
    }
}

}  // namespace

std::string Impl::buildModbusRegisterMarkdown() {
    ModbusTCPService& modbus = ModbusTCPService::instance();
    std::string md = "# Modbus TCP register map\n\n";
    md += "Generated live by the firmware. Snapshot anytime with "
          "`curl http://<device>:25430/protocols/modbus_tcp/registers?format=markdown`.\n\n";
    md += fmt::format("Server: `{}:{}` (unit id 0, {})\n\n", modbus.listenAddress().c_str(), modbus.listenPort(),
                      modbus.running() ? "running" : "stopped");
    md += fmt::format("## Device block (base 0x{:x})\n\n", kesl::modbus::kDeviceBaseAddr);
    md += "| Addr (dec) | Addr (hex) | W | Kind | RW | Type | Name | Unit | Description |\n";
    md += "|---:|---|---:|---|---|---|---|---|---|\n";
    registerRows(md, kesl::modbus::kDeviceRegisters);
    md += "\n";
    md += fmt::format("## Per-connector block (base 0x{:x}, segment size 0x{:x})\n\n", kesl::modbus::kEvseBaseAddr,
                      kesl::modbus::kEvseSegmentSz);
    md += "Addresses below are **offsets** from `base + segment_size * connector_index`.\n\n";
    md += "| Offset (dec) | Offset (hex) | W | Kind | RW | Type | Name | Unit | Description |\n";
    md += "|---:|---|---:|---|---|---|---|---|---|\n";
    registerRows(md, kesl::modbus::kEvseRegisters);
    md += "\n";
    md += "## Active connectors\n\n";
    md += "| Index | Internal ID | Flow | Base address |\n";
    md += "|---:|---:|---|---|\n";
    for (const Connector& c : activeConnectors()) {
        md += fmt::format("| {} | {} | {} | 0x{:x} |\n", c.index, c.internalId, c.dc ? "DC" : "AC", c.base);
    }
    md += "\n";
    return md;
}

void Impl::handleModbusStatus(const Request& req, Response& res) {
    printRequest(req);
    bool running = false;
    try {
        running = ModbusTCPService::instance().running();
    } catch (...) {
        running = false;
    }
    writeJson(res, json{{"running", running}});
    printRequestEnd(req);
}

void Impl::handleModbusStart(const Request& req, Response& res) {
    printRequest(req);
    try {
        ModbusTCPService& modbus = ModbusTCPService::instance();
        if (modbus.running()) {
            writeJson(res, json{{"success", true}, {"message", "Modbus TCP service is already running"}});
        } else if (modbus.start()) {
            writeJson(res, json{{"success", true}, {"message", "Modbus TCP service started"}});
        } else {
            writeJson(res, json{{"success", false}, {"message", "Failed to start Modbus TCP service"}}, 500);
        }
    } catch (...) {
        writeJson(res, json{{"success", false}, {"message", "Exception while starting Modbus TCP service"}}, 500);
    }
    printRequestEnd(req);
}

void Impl::handleModbusStop(const Request& req, Response& res) {
    printRequest(req);
    try {
        ModbusTCPService& modbus = ModbusTCPService::instance();
        if (modbus.running()) {
            modbus.stop();
            writeJson(res, json{{"success", true}, {"message", "Modbus TCP service stopped"}});
        } else {
            writeJson(res, json{{"success", true}, {"message", "Modbus TCP service is not running"}});
        }
    } catch (...) {
        writeJson(res, json{{"success", false}, {"message", "Exception while stopping Modbus TCP service"}}, 500);
    }
    printRequestEnd(req);
}

void Impl::handleModbusRegistersGet(const Request& req, Response& res) {
    printRequest(req);
    const std::string format = req.get_param_value("format");
    if (format == "markdown" || format == "md") {
        res.status = 200;
        res.set_content(buildModbusRegisterMarkdown(), "text/markdown; charset=utf-8");
        printRequestEnd(req);
        return;
    }
    json doc;
    try {
        ModbusTCPService& modbus = ModbusTCPService::instance();
        json connectors = json::array();
        for (const Connector& c : activeConnectors()) {
            connectors.push_back({{"index", c.index},
                                  {"internal_id", c.internalId},
                                  {"current_flow", c.dc ? "dc" : "ac"},
                                  {"base_address", c.base}});
        }
        doc["server"] = {{"ip", modbus.listenAddress().c_str()},
                         {"port", modbus.listenPort()},
                         {"running", modbus.running()},
                         {"enabled", modbus.enabled()},
                         {"unit_id", 0}};
        doc["blocks"] = {
            {"device", {{"base", kesl::modbus::kDeviceBaseAddr}, {"registers", descriptors(kesl::modbus::kDeviceRegisters)}}},
            {"per_connector",
             {{"base", kesl::modbus::kEvseBaseAddr},
              {"segment_size", kesl::modbus::kEvseSegmentSz},
              {"registers", descriptors(kesl::modbus::kEvseRegisters)}}}};
        doc["connectors"] = connectors;
        res.status = 200;
    } catch (const std::exception& e) {
        LOG_ERROR("Exception caught on line {}: {}", 301, e.what());
        doc = {{"status", "general_error"}};
        res.status = 500;
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", 301);
        doc = {{"status", "general_error"}};
        res.status = 500;
    }
    res.set_content(doc.dump(2), "application/json");
    printRequestEnd(req);
}

}  // namespace kesl::http
