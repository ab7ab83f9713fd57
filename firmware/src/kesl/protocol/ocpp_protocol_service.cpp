#include "kesl/protocol/ocpp_protocol_service.h"

#include <algorithm>

#include "kesl/config/config_manager.h"
#include "log/logging.h"

namespace kesl::protocol {

using nlohmann::json;

const OcppVersionTable OCPP16_VERSION = {ProtocolTypeE::ocpp16,
                                         "ocpp16",
                                         "OCPP 1.6",
                                         {"1.6"},
                                         "ocpp16",
                                         "OCPP version is not 1.6",
                                         "OCPP 1.6 service failed to start",
                                         false};

const OcppVersionTable OCPP201_VERSION = {ProtocolTypeE::ocpp201,
                                          "ocpp21",
                                          "OCPP 2.0.1",
                                          {"2.0.1", "2.0"},
                                          "ocpp20",
                                          "OCPP version is not 2.0.1",
                                          "OCPP 2.0.1 service failed to start",
                                          true};

namespace {

json ocppSection() {
    const json protocols = kesl::ConfigManager::instance().getSection("protocols");
    const auto it = protocols.is_object() ? protocols.find("ocpp") : protocols.end();
    return (protocols.is_object() && it != protocols.end()) ? *it : json::object();
}

}  // namespace

OcppProtocolService::OcppProtocolService(const OcppVersionTable& version, zyl::UniquePtr<IOcppEngine> engine)
    : m_version(version), m_engine(std::move(engine)) {}

OcppProtocolService::~OcppProtocolService() = default;

void OcppProtocolService::setLastError(const char* text) {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_lastError = text;
}

zyl::String OcppProtocolService::lastError() const {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_lastError;
}

json OcppProtocolService::mergedConfig(const json& ocpp, const char* subObject) {
    json merged = ocpp.is_object() ? ocpp : json::object();
    const auto sub = merged.find(subObject);
    if (sub != merged.end() && sub->is_object()) {
        const json over = *sub;
        for (auto it = over.begin(); it != over.end(); ++it) merged[it.key()] = it.value();
    }
    return merged;
}

bool OcppProtocolService::start() {
    const json ocpp = ocppSection();
    if (!ocpp.is_object() || ocpp.empty()) {
        setLastError("OCPP not configured");
        LOG_INFO("{}: no ocpp section in config, not starting", m_version.label);
        return false;
    }
    const auto enabled = ocpp.find("enabled");
    if (enabled == ocpp.end() || !enabled->is_boolean() || !enabled->get<bool>()) {
        setLastError("OCPP disabled in config");
        LOG_INFO("{}: disabled in config, not starting", m_version.label);
        return false;
    }
    const auto versionIt = ocpp.find("version");
    const std::string version =
        versionIt == ocpp.end() ? "1.6" : (versionIt->is_string() ? versionIt->get<std::string>() : versionIt->dump());
    if (std::find(m_version.versions.begin(), m_version.versions.end(), version) == m_version.versions.end()) {
        setLastError(m_version.versionError);
        LOG_INFO("{}: version mismatch ({}), not starting", m_version.label, version);
        return false;
    }
    m_engine->init(mergedConfig(ocpp, m_version.subObject));
    const bool started = m_engine->start();
    setLastError(started ? "" : m_version.startError);
    return started;
}

void OcppProtocolService::stop() { m_engine->stop(); }

void OcppProtocolService::destroy() { m_engine->destroy(); }

bool OcppProtocolService::running() const { return m_engine->running(); }

ProtocolConnectionStatusE OcppProtocolService::connectionStatus() const { return m_engine->connectionStatus(); }

json OcppProtocolService::statusJson() const {
    const ProtocolConnectionStatusE status = connectionStatus();
    return {{"running", running()},
            {"connection_status", protocolConnectionStatusToString(status)},
            {"connected", status == ProtocolConnectionStatusE::Connected}};
}

json OcppProtocolService::configJson() const { return ocppSection(); }

bool OcppProtocolService::applyConfig(const json& config) {
    (void)config;  // the next start reads config.json
    if (!running()) return true;
    LOG_INFO("{}: Restarting to apply new config", m_version.label);
    stop();
    return start();
}

json OcppProtocolService::testConnection(const zyl::String& serverUrl, const zyl::String& stationId,
                                         unsigned int timeout) {
    (void)timeout;  // only the settings are checked
    json answer = {{"success", false}};
    const std::string url = serverUrl.c_str();
    if (url.empty()) {
        answer["message"] = "Server URL is empty";
    } else if (stationId.empty()) {
        answer["message"] = "Station ID is empty";
    } else if (url.rfind("ws://", 0) != 0 && url.rfind("wss://", 0) != 0) {
        answer["message"] = "Invalid server URL. Must start with ws:// or wss://";
    } else {
        answer["success"] = true;
        answer["message"] = "Configuration validated. Server URL and Station ID format are correct.";
        answer["server_url"] = url;
        answer["station_id"] = stationId.c_str();
    }
    return answer;
}

uint32_t OcppProtocolService::authorizeIdTag(const zyl::String& idTag, IdTokenTypeE type) {
    if (!running()) return AUTH_NOT_RUNNING;
    const uint32_t result = m_engine->authorizeIdTag(idTag, m_version.passesTokenType ? type : IdTokenTypeE::ISO14443);
    return result > AUTH_NOT_CONNECTED ? AUTH_NOT_RUNNING : result;
}

CardBinding OcppProtocolService::cardBinding(const zyl::String& idTag) {
    return running() ? m_engine->cardBinding(idTag) : CardBinding{};
}

std::string OcppProtocolService::cardRefusal(const zyl::String& idTag, uint32_t chargePoint) {
    return running() ? m_engine->cardRefusal(idTag, chargePoint) : std::string();
}

}  // namespace kesl::protocol
