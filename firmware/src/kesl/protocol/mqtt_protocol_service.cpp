#include "kesl/protocol/mqtt_protocol_service.h"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "kesl/config/config_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/rfid/uid_mask.h"
#include "log/logging.h"

namespace kesl::protocol {

using json = nlohmann::json;
using Guard = zyl::LockGuard<zyl::Mutex>;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::common::AuthorizedByE;
using LinkStateE = kesl::mqtt::MqttClientBase::LinkStateE;

namespace {

constexpr const char* kClientIdPrefix = "KESLMqttClient";

const char* const kStringKeys[] = {"broker_address", "client_id", "topic",       "username",
                                   "password",       "ca_cert",   "client_cert", "client_key"};
const char* const kBoolKeys[] = {"enabled", "use_tls", "insecure_skip_verify"};

std::string text(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Empty when the settings may start the client, else the reason.
std::string checkSettings(const json& config) {
    for (const char* key : kStringKeys) {
        if (config.contains(key) && !config[key].is_string())
            return std::string("MQTT setting '") + key + "' must be a string";
    }
    for (const char* key : kBoolKeys) {
        if (config.contains(key) && !config[key].is_boolean())
            return std::string("MQTT setting '") + key + "' must be true or false";
    }
    if (config.contains("port")) {
        const json& port = config["port"];
        if (!port.is_number_unsigned() || port.get<uint64_t>() == 0 || port.get<uint64_t>() > 65535) {
            return "MQTT port must be 1-65535";
        }
    }
    if (text(config, "broker_address").empty()) return "MQTT broker address not configured";
    const std::string topic = text(config, "topic");
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos) {
        return "MQTT topic must name one topic, without '+' or '#'";
    }
    if (text(config, "username").empty() != text(config, "password").empty()) {
        return "MQTT username and password must be given together";
    }
    if (text(config, "client_cert").empty() != text(config, "client_key").empty()) {
        return "MQTT client certificate and key must be given together";
    }
    return std::string();
}

}  // namespace

MqttProtocolService::~MqttProtocolService() {
    // Before the base goes: no callback may reach processMessage() afterwards.
    disband();
}

bool MqttProtocolService::refuse(const char* error) {
    m_lastError = error;
    return false;
}

bool MqttProtocolService::start() {
    Guard lock(m_mutex);
    if (m_running.load()) return true;

    const json protocols = kesl::ConfigManager::instance().getSection("protocols");
    const json config =
        protocols.is_object() && protocols.contains("mqtt") ? protocols["mqtt"] : json::object();
    if (!config.is_object()) {
        LOG_WARN("MQTT: the \"mqtt\" section is not an object — cannot start");
        return refuse("MQTT config is not an object");
    }
    if (config.empty()) {
        LOG_WARN("MQTT: no config found in protocols section");
        return refuse("No MQTT config found in protocols section");
    }
    if (config.contains("enabled") && config["enabled"].is_boolean() && !config["enabled"].get<bool>()) {
        LOG_INFO("MQTT: disabled in config");
        return refuse("MQTT disabled in config");
    }
    const std::string problem = checkSettings(config);
    if (!problem.empty()) {
        LOG_WARN("MQTT: {} — cannot start", problem);
        return refuse(problem.c_str());
    }

    json settings = json::object();
    settings["broker_ip"] = text(config, "broker_address");
    if (config.contains("port")) settings["broker_port"] = config["port"];
    std::string clientId = text(config, "client_id");
    if (clientId.empty()) {
        const zyl::String serial = kesl::DeviceManager::instance().deviceGet().info.serial_number.value();
        clientId = serial.empty() ? kClientIdPrefix : std::string(kClientIdPrefix) + "-" + serial.c_str();
    }
    settings["client_id"] = clientId;
    for (const char* key : {"topic", "username", "password", "ca_cert", "client_cert", "client_key"}) {
        if (config.contains(key)) settings[key] = config[key];
    }
    for (const char* key : {"use_tls", "insecure_skip_verify"}) {
        if (config.contains(key)) settings[key] = config[key];
    }

    if (!init(settings)) {
        LOG_ERROR("MQTT: failed to initialize client");
        return refuse("Failed to initialize MQTT client");
    }
    if (!establish()) {
        LOG_ERROR("MQTT: failed to establish connection");
        return refuse("Failed to establish MQTT connection");
    }
    m_lastError = "";
    m_running.store(true);
    LOG_INFO("MQTT protocol service started");
    return true;
}

void MqttProtocolService::stop() {
    Guard lock(m_mutex);
    if (!m_running.load()) return;
    try {
        disband();
    } catch (const std::exception& e) {
        LOG_WARN("[MQTT] Exception during stop: {}", e.what());
    } catch (...) {
        LOG_WARN("[MQTT] Unknown exception during stop");
    }
    m_running.store(false);
    LOG_INFO("MQTT protocol service stopped");
}

ProtocolConnectionStatusE MqttProtocolService::connectionStatus() const {
    if (!m_running.load()) return ProtocolConnectionStatusE::Disconnected;
    switch (linkState()) {
        case LinkStateE::Up:
            return ProtocolConnectionStatusE::Connected;
        case LinkStateE::SubscribeRefused:
            return ProtocolConnectionStatusE::Error;
        case LinkStateE::Down:
        case LinkStateE::Connecting:
            break;
    }
    return ProtocolConnectionStatusE::Connecting;
}

nlohmann::json MqttProtocolService::statusJson() const {
    const ProtocolConnectionStatusE status = connectionStatus();
    json out = {
        {"running", running()},
        {"connection_status", protocolConnectionStatusToString(status)},
        {"connected", status == ProtocolConnectionStatusE::Connected},
    };
    const zyl::String error = lastError();
    if (!error.empty()) out["last_error"] = std::string(error.c_str());
    return out;
}

nlohmann::json MqttProtocolService::configJson() const { return json{{"type", "mqtt"}}; }

zyl::String MqttProtocolService::lastError() const {
    {
        Guard lock(m_mutex);
        if (!m_lastError.empty() || !m_running.load()) return m_lastError;
    }
    return zyl::String(linkError().c_str());
}

void MqttProtocolService::processMessage(zyl::String topic, zyl::String payload) {
    LOG_DEBUG("MQTT message received on '{}': {}", topic, payload);
    applyMqttCommand(payload);
}

void applyMqttCommand(const zyl::String& payload) {
    try {
        const json message = json::parse(payload.c_str(), payload.c_str() + payload.length());
        if (!message.is_object()) throw std::invalid_argument("the payload is not a JSON object");
        const std::string cmd = message.value("cmd", std::string());
        GeneralCPManager& manager = GeneralCPManager::instance();
        if (cmd == "authorize") {
            const std::string token = message.value("token", std::string());
            if (token.empty()) {
                LOG_WARN("MQTT authorize: missing token");
                return;
            }
            zyl::Optional<InternalId> target;
            const auto id = message.find("internal_id");
            if (id != message.end() && id->is_number_unsigned()) {
                const uint64_t value = id->get<uint64_t>();
                if (value > UINT32_MAX) {
                    LOG_WARN("MQTT authorize: internal_id {} is out of range, message dropped", value);
                    return;
                }
                target = InternalId(static_cast<uint32_t>(value));
            }
            const zyl::ErrorE result = manager.authorizeSession(token.c_str(), AuthorizedByE::mqtt, target);
            LOG_INFO("MQTT: authorize session with token {}: {}", kesl::rfid::maskedUid(token), result);
        } else if (cmd == "deauthorize") {
            for (const InternalId& cp : manager.getIds()) manager.deauthorize(cp, AuthorizedByE::mqtt);
            LOG_INFO("MQTT: deauthorize all");
        } else if (!cmd.empty()) {
            LOG_DEBUG("MQTT: unknown command '{}'", cmd);
        }
    } catch (const std::exception& e) {
        LOG_WARN("MQTT: failed to parse message: {}", e.what());
    }
}

}  // namespace kesl::protocol
