// Protocol settings changes, protocol restart, OCPP service control and the cloud switch.

#include <string>
#include <utility>

#include "kesl/config/config_manager.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/field_rows.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "log/logging.h"

namespace kesl::http {

using kesl::protocol::IProtocolService;
using kesl::protocol::ProtocolProxyManager;
using kesl::protocol::ProtocolTypeE;
using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
namespace f = fields;

namespace {

f::FieldRow row(const char* key, unsigned kinds) {
    return {key, kinds, f::Target::Record, f::Rule::Copy, AccessLevel::User, json()};
}

const f::FieldTable& userAccessRows() {
    static const f::FieldTable rows{row("modbus_tcp", f::kBool), row("mqtt", f::kBool), row("ocpp", f::kBool)};
    return rows;
}

const f::FieldTable& modbusRows() {
    static const f::FieldTable rows{row("enabled", f::kBool)};
    return rows;
}

// The certificate keys are not taken here; their upload endpoints own them.
const f::FieldTable& mqttRows() {
    static const f::FieldTable rows{row("enabled", f::kBool),      row("broker_address", f::kString),
                                    row("port", f::kUnsigned),     row("username", f::kString),
                                    row("password", f::kString),   row("topic", f::kString),
                                    row("client_id", f::kString),  row("use_tls", f::kBool),
                                    row("insecure_skip_verify", f::kBool)};
    return rows;
}

const f::FieldTable& ocppRows() {
    static const f::FieldTable rows{row("enabled", f::kBool), row("version", f::kString),
                                    row("station_id", f::kString), row("heartbeat_interval", f::kUnsigned),
                                    row("ignore_offline_rfid_db", f::kBool)};
    return rows;
}

// Keys of "ocpp16" / "ocpp20" the stack reads; other keys are taken when they are plain values.
const f::FieldTable& perVersionRows() {
    static const f::FieldTable rows{row("server_url", f::kString),        row("use_ssl", f::kBool),
                                    row("insecure_skip_verify", f::kBool), row("ca_cert", f::kString),
                                    row("client_cert", f::kString),       row("client_key", f::kString),
                                    row("authorization_key", f::kString), row("security_profile", f::kUnsigned)};
    return rows;
}

bool plainValue(const json& value) {
    return value.is_boolean() || value.is_number() || value.is_string();
}

// The first misfit of `body[section]` as a text naming the key, empty when it fits.
std::string misfit(const json& body, const char* section, const f::FieldTable& rows) {
    const auto it = body.find(section);
    if (it == body.end()) return std::string();
    if (!it->is_object()) return std::string("\"") + section + "\" must be an object";
    if (const f::FieldRow* bad = f::firstMisfit(rows, *it)) {
        return std::string("\"") + section + "\".\"" + bad->key + "\" has the wrong type";
    }
    return std::string();
}

// Why the body cannot be stored, empty when every key it holds has the kind and range of its
// stored value. `developer`: the developer body with user access and OCPP.
std::string protocolBodyError(const json& body, bool developer) {
    if (!body.is_object()) return "The body must be an object";
    std::string error = misfit(body, "modbus_tcp", modbusRows());
    if (error.empty()) error = misfit(body, "mqtt", mqttRows());
    if (error.empty() && body.contains("mqtt") && body["mqtt"].contains("port")) {
        const uint64_t port = body["mqtt"]["port"].get<uint64_t>();
        if (port < 1 || port > 65535) error = "\"mqtt\".\"port\" must be 1 to 65535";
    }
    if (!developer || !error.empty()) return error;
    error = misfit(body, "user_access", userAccessRows());
    if (error.empty()) error = misfit(body, "ocpp", ocppRows());
    if (!error.empty() || !body.contains("ocpp")) return error;
    const json& ocpp = body["ocpp"];
    if (ocpp.contains("version") && ocpp["version"] != "1.6" && ocpp["version"] != "2.0.1") {
        return "\"ocpp\".\"version\" must be \"1.6\" or \"2.0.1\"";
    }
    for (const char* version : {"ocpp16", "ocpp20"}) {
        const auto it = ocpp.find(version);
        if (it == ocpp.end()) continue;
        const std::string name = std::string("\"ocpp\".\"") + version + "\"";
        if (!it->is_object()) return name + " must be an object";
        if (const f::FieldRow* bad = f::firstMisfit(perVersionRows(), *it)) {
            return name + ".\"" + bad->key + "\" has the wrong type";
        }
        for (auto member = it->begin(); member != it->end(); ++member) {
            if (!plainValue(member.value())) return name + ".\"" + member.key() + "\" must be a plain value";
        }
    }
    return std::string();
}

// Copies the members `rows` take from body[section] into section[section].
void mergeRows(json& stored, const json& body, const char* section, const f::FieldTable& rows) {
    const auto it = body.find(section);
    if (it == body.end()) return;
    if (!stored[section].is_object()) stored[section] = json::object();
    stored[section].update(f::mergeSet(rows, *it, AccessLevel::User));
}

using Merge = void (*)(json& stored, const json& body);

void mergeConfig(json& stored, const json& body) {
    mergeRows(stored, body, "modbus_tcp", modbusRows());
    mergeRows(stored, body, "mqtt", mqttRows());
}

void mergeDeveloper(json& stored, const json& body) {
    mergeRows(stored, body, "user_access", userAccessRows());
    mergeConfig(stored, body);
    mergeRows(stored, body, "ocpp", ocppRows());
    if (!body.contains("ocpp")) return;
    for (const char* version : {"ocpp16", "ocpp20"}) {
        const auto it = body["ocpp"].find(version);
        if (it == body["ocpp"].end()) continue;
        json& target = stored["ocpp"][version];
        if (!target.is_object()) target = json::object();
        target.update(*it);
    }
}

// Checks, merges and stores the body in one hold of the configuration lock. Fills the
// failure reply and returns false, or returns true with the stored section in `saved`.
bool storeProtocols(Endpoint& ep, bool developer, Merge merge, json& saved) {
    const json& body = ep.body();
    const std::string error = protocolBodyError(body, developer);
    if (!error.empty()) {
        ENDPOINT_LOG(ep, logging::Level::Warn, "Protocol settings refused: {}", error);
        ep.fail(400, "invalid_arguments");
        ep.reply["error"] = error;
        return false;
    }
    // The section handle holds the manager's (recursive) lock from the load to the save.
    auto hold = kesl::ConfigManager::instance().section("protocols");
    saved = Impl::loadProtocolsConfig();
    merge(saved, body);
    if (!Impl::saveProtocolsConfig(saved)) {
        ep.fail(500, "general_error");
        return false;
    }
    return true;
}

// "2.0.1" and "2.1" name the 2.0.1 service, any other text the 1.6 service.
ProtocolTypeE requestedOcppType(const std::string& version) {
    return (version == "2.0.1" || version == "2.1") ? ProtocolTypeE::ocpp201 : ProtocolTypeE::ocpp16;
}

// The body, or null after the 400 reply with `message` when it is not JSON.
const json* parsedOr400(Endpoint& ep, const char* message) {
    try {
        return &ep.body();
    } catch (const json::exception& e) {
        ENDPOINT_LOG(ep, logging::Level::Error, "Exception caught on line {}: {}", __LINE__, e.what());
        ep.fail(400, "", message);
        return nullptr;
    }
}

// "version" of the body when it is a text, else "1.6"; a body that is not JSON reads as none.
std::string bodyVersion(Endpoint& ep) {
    try {
        const json& body = ep.body();
        const auto it = body.is_object() ? body.find("version") : body.end();
        if (body.is_object() && it != body.end() && it->is_string()) return it->get<std::string>();
    } catch (const json::exception&) {
    }
    return "1.6";
}

EndpointSpec messageSpec(const char* name) {
    EndpointSpec spec{name, ReplyStyle::Action};
    spec.errorKey = "message";
    return spec;
}

}  // namespace

void Impl::handleProtocolsConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleProtocolsConfigSet", ReplyStyle::Status,
                                    "Protocols config POST received: {}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        json saved;
        if (!storeProtocols(ep, false, &mergeConfig, saved)) return;
        ep.reply = {{"success", true}};
        const json& body = ep.body();
        ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
        if (body.contains("mqtt")) proxy.applyConfig(ProtocolTypeE::mqtt, saved["mqtt"]);
        if (body.contains("modbus_tcp")) proxy.applyConfig(ProtocolTypeE::modbus_tcp, saved["modbus_tcp"]);
    });
}

void Impl::handleProtocolsDeveloperSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleProtocolsDeveloperSet", ReplyStyle::Status,
                                    "Protocols developer POST received: {}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        json saved;
        if (!storeProtocols(ep, true, &mergeDeveloper, saved)) return;
        ep.reply = {{"success", true}};
        startApplyTask(saved, ep.body());
    });
}

void Impl::handleProtocolRestart(const Request& req, Response& res) {
    static const EndpointSpec kSpec = messageSpec("handleProtocolRestart");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json* body = parsedOr400(ep, "Invalid JSON request body");
        if (body == nullptr) return;
        const auto it = body->is_object() ? body->find("type") : body->end();
        if (!body->is_object() || (it != body->end() && !it->is_string())) {
            ENDPOINT_LOG(ep, logging::Level::Error, "Exception caught on line {}: {}", __LINE__,
                         "\"type\" is not a text");
            return ep.fail(400, "", "Invalid JSON request body");
        }
        const std::string name = it == body->end() ? std::string() : it->get<std::string>();
        if (name.empty()) return ep.fail(400, "", "Missing 'type' field");
        bool known = false;
        ProtocolTypeE type = ProtocolTypeE::cloud_stream;
        for (ProtocolTypeE each : {ProtocolTypeE::cloud_stream, ProtocolTypeE::ocpp16, ProtocolTypeE::ocpp201,
                                   ProtocolTypeE::modbus_tcp, ProtocolTypeE::mqtt}) {
            if (name == kesl::protocol::protocolTypeName(each)) {
                known = true;
                type = each;
            }
        }
        if (!known) return ep.fail(400, "", "Unknown protocol type: " + name);

        ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
        proxy.stopService(type);
        if (proxy.startService(type)) {
            ep.reply = {{"success", true}, {"message", "Protocol '" + name + "' restarted successfully"}};
            return;
        }
        std::string lastError;
        proxy.withServiceConst(type,
                               [&lastError](const IProtocolService& service) { lastError = service.lastError().c_str(); });
        ep.fail(500, "", "Failed to start protocol '" + name + "'");
        if (!lastError.empty()) ep.reply["last_error"] = lastError;
    });
}

void Impl::handleOcppStart(const Request& req, Response& res) {
    static const EndpointSpec kSpec = messageSpec("handleOcppStart");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const std::string version = bodyVersion(ep);
        if (ProtocolProxyManager::instance().startService(requestedOcppType(version))) {
            ep.reply = {{"success", true}, {"message", "OCPP service started"}, {"version", version}};
        } else {
            ep.fail(500, "", "Failed to start OCPP service");
            ep.reply["version"] = version;
        }
    });
}

void Impl::handleOcppStop(const Request& req, Response& res) {
    static const EndpointSpec kSpec = messageSpec("handleOcppStop");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const std::string version = bodyVersion(ep);
        ProtocolProxyManager::instance().stopService(requestedOcppType(version));
        ep.reply = {{"success", true}, {"message", "OCPP service stopped"}, {"version", version}};
    });
}

void Impl::handleOcppTest(const Request& req, Response& res) {
    static const EndpointSpec kSpec = messageSpec("handleOcppTest");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json* body = parsedOr400(ep, "Invalid request format");
        if (body == nullptr) return;
        auto text = [body](const char* key, const char* fallback) {
            const auto it = body->is_object() ? body->find(key) : body->end();
            return body->is_object() && it != body->end() && it->is_string() ? it->get<std::string>()
                                                                                : std::string(fallback);
        };
        const std::string version = text("version", "1.6");
        unsigned timeout = 10000;
        if (body->is_object() && body->contains("timeout") && (*body)["timeout"].is_number()) {
            timeout = (*body)["timeout"].get<uint32_t>();
        }
        ep.reply = ProtocolProxyManager::instance().testConnection(
            requestedOcppType(version), text("server_url", "").c_str(), text("station_id", "").c_str(), timeout);
        if (!ep.reply.is_object()) ep.reply = json::object();
        ep.reply["version"] = version;
    });
}

void Impl::handleCloudConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleCloudConfigSet", ReplyStyle::Action};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object()) return ep.fail(400, "invalid_arguments", "Body must be a JSON object");
        const auto it = body.find("kesl_info_communication");
        const bool enabled = it != body.end() ? it->get<bool>() : true;
        {
            kesl::ConfigManager& config = kesl::ConfigManager::instance();
            auto cloud = config.section("cloud_stream");
            json& section = cloud.get();
            if (!section.is_object()) section = json::object();
            const auto previous = section.find("enabled");
            const json before = previous == section.end() ? json() : *previous;
            section["enabled"] = enabled;
            config.markDirty();
            if (config.save() != zyl::ErrorE::Ok) {
                // The stored file and the running setting stay as they were.
                if (before.is_null()) {
                    section.erase("enabled");
                } else {
                    section["enabled"] = before;
                }
                ENDPOINT_LOG(ep, logging::Level::Error, "Cloud switch not saved: the configuration cannot be written");
                return ep.fail(500, "", "Failed to save the configuration");
            }
        }
        ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
        proxy.stopService(ProtocolTypeE::cloud_stream);
        if (enabled) proxy.startService(ProtocolTypeE::cloud_stream);
        ep.reply = {{"success", true}, {"kesl_info_communication", enabled}};
    });
}

}  // namespace kesl::http
