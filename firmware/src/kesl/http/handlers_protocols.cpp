// The "protocols" section, protocol reads, the protocol apply task, and the cloud and OCPP
// status endpoints.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kesl/config/config_manager.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/protocol/ocpp_service_manager.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "kesl/service/kesl_service.h"
#include "kesl/service/process_stop.h"
#include "log/logging.h"

namespace kesl::http {

using kesl::protocol::IProtocolService;
using kesl::protocol::ProtocolConnectionStatusE;
using kesl::protocol::ProtocolProxyManager;
using kesl::protocol::ProtocolTypeE;
using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

constexpr auto kVersionSwitchDelay = std::chrono::seconds(2);

json perVersionDefaults() {
    return {{"server_url", ""},    {"use_ssl", false},    {"insecure_skip_verify", false},
            {"ca_cert", ""},       {"client_cert", ""},   {"client_key", ""}};
}

json mqttDefaults() {
    return {{"enabled", false},   {"broker_address", ""}, {"port", 1883},
            {"username", ""},     {"password", ""},       {"topic", ""},
            {"client_id", ""},    {"use_tls", false},     {"insecure_skip_verify", false},
            {"ca_cert", ""},      {"client_cert", ""},    {"client_key", ""}};
}

json ocppDefaults() {
    return {{"enabled", false},
            {"version", "1.6"},
            {"station_id", ""},
            {"heartbeat_interval", 30},
            {"ignore_offline_rfid_db", false},
            {"ocpp16", perVersionDefaults()},
            {"ocpp20", perVersionDefaults()}};
}

template <typename T>
T member(const json& object, const char* key, T fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

// The OCPP version text of the stored section: "2.0.1" and "2.0" name the 2.0.1 service.
ProtocolTypeE storedOcppType(const std::string& version) {
    return (version == "2.0.1" || version == "2.0") ? ProtocolTypeE::ocpp201 : ProtocolTypeE::ocpp16;
}

void removeSecrets(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            if (isSecretKey(it.key())) {
                it = value.erase(it);
            } else {
                removeSecrets(it.value());
                ++it;
            }
        }
    } else if (value.is_array()) {
        for (json& item : value) removeSecrets(item);
    }
}

const char* connectionStatusText(ProtocolConnectionStatusE status) {
    switch (status) {
        case ProtocolConnectionStatusE::Connecting:
            return "Connecting";
        case ProtocolConnectionStatusE::Connected:
            return "Connected";
        case ProtocolConnectionStatusE::Rejected:
            return "Rejected";
        case ProtocolConnectionStatusE::Error:
            return "Error";
        default:
            return "Disconnected";
    }
}

void applyOne(const json& saved, const json& body, const char* key, ProtocolTypeE type) {
    try {
        if (!body.is_object() || !body.contains(key)) return;
        const bool enabled = member<bool>(saved.value(key, json::object()), "enabled", false);
        ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
        IProtocolService* service = proxy.getService(type);
        if (service != nullptr && service->running()) {
            if (!enabled) {
                LOG_INFO("[Protocols] {} disabled, stopping service", key);
                proxy.stopService(type);
                return;
            }
            bool changed = false;
            const json& part = body[key];
            if (part.is_object()) {
                for (auto it = part.begin(); it != part.end(); ++it) {
                    if (it.key() != "enabled" && it.key() != "connected") changed = true;
                }
            }
            if (changed) {
                LOG_INFO("[Protocols] {} config changed, restarting service", key);
                proxy.applyConfig(type, saved[key]);
            }
        } else if (enabled) {
            LOG_INFO("[Protocols] {} enabled, starting service", key);
            proxy.startService(type);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("[Protocols] Failed to apply {} config: {}", key, e.what());
    } catch (...) {
        LOG_ERROR("[Protocols] Failed to apply {} config: unknown error", key);
    }
}

void versionSwitchExit() {
    std::this_thread::sleep_for(kVersionSwitchDelay);
    LOG_WARN("[Protocols] Restarting for OCPP version switch");
    if (!kesl::service::requestProcessStop()) {
        LOG_ERROR("[Protocols] OCPP version switch: the process cannot be restarted, restart it by hand");
    }
}

void applyOcpp(const json& saved) {
    try {
        const json ocpp = saved.value("ocpp", json::object());
        const bool enabled = member<bool>(ocpp, "enabled", false);
        const std::string version = member<std::string>(ocpp, "version", "1.6");
        if (version != "1.6" && version != "2.0.1") {
            LOG_WARN("[Protocols] OCPP version \"{}\" is not supported (\"1.6\" or \"2.0.1\"), nothing changed",
                     version);
            return;
        }
        const ProtocolTypeE wanted = storedOcppType(version);
        const ProtocolTypeE other = wanted == ProtocolTypeE::ocpp16 ? ProtocolTypeE::ocpp201 : ProtocolTypeE::ocpp16;
        ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
        IProtocolService* service = proxy.getService(wanted);
        const bool wasRunning = service != nullptr && service->running();
        IProtocolService* otherService = proxy.getService(other);
        if (otherService != nullptr && otherService->running()) {
            LOG_WARN("[Protocols] OCPP version switch requires restart (shared LWS context)");
            std::thread(versionSwitchExit).detach();
            return;
        }
        if (!enabled) {
            if (wasRunning) {
                LOG_INFO("[Protocols] OCPP disabled, stopping service");
                proxy.stopService(wanted);
            }
        } else if (wasRunning) {
            LOG_INFO("[Protocols] OCPP config changed, restarting service");
            proxy.applyConfig(wanted, ocpp);
        } else {
            LOG_INFO("[Protocols] OCPP enabled, starting service");
            proxy.startService(wanted);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("[Protocols] Failed to apply OCPP config: {}", e.what());
    } catch (...) {
        LOG_ERROR("[Protocols] Failed to apply OCPP config: unknown error");
    }
}

template <typename F>
void guardedReply(const httplib::Request& req, httplib::Response& res, int line, F body) {
    printRequest(req);
    json reply;
    try {
        body(reply);
        writeJson(res, reply);
    } catch (const std::exception& e) {
        statusReplyException(res, reply, line, e.what());
    } catch (...) {
        statusReplyException(res, reply, line, nullptr);
    }
    printRequestEnd(req);
}

}  // namespace

json Impl::loadProtocolsConfig() {
    json doc = kesl::ConfigManager::instance().getSection("protocols");
    if (!doc.is_object()) doc = json::object();
    if (!doc.contains("user_access")) {
        doc["user_access"] = {{"modbus_tcp", false}, {"mqtt", false}, {"ocpp", false}};
    } else if (doc["user_access"].is_object() && !doc["user_access"].contains("ocpp")) {
        doc["user_access"]["ocpp"] = false;
    }
    // A stored Modbus "port" stays: the routes do not take it, but the server reads it.
    if (!doc.contains("modbus_tcp")) doc["modbus_tcp"] = {{"enabled", false}};
    if (!doc.contains("mqtt")) doc["mqtt"] = mqttDefaults();
    if (!doc.contains("ocpp")) doc["ocpp"] = ocppDefaults();
    return doc;
}

bool Impl::saveProtocolsConfig(const json& doc) {
    kesl::ConfigManager& config = kesl::ConfigManager::instance();
    config.setSection("protocols", doc);
    config.markDirty();
    if (config.saveIfDirty() != zyl::ErrorE::Ok) {
        LOG_ERROR("Failed to save protocols config");
        return false;
    }
    return true;
}

void Impl::handleProtocolsGet(const Request& req, Response& res) {
    guardedReply(req, res, 201, [](json& reply) {
        reply = loadProtocolsConfig();
        ProtocolProxyManager& proxy = ProtocolProxyManager::instance();

        if (!reply["modbus_tcp"].is_object()) reply["modbus_tcp"] = json::object();
        reply["modbus_tcp"].erase("port");
        reply["modbus_tcp"]["running"] = false;
        proxy.withServiceConst(ProtocolTypeE::modbus_tcp, [&reply](const IProtocolService& service) {
            reply["modbus_tcp"]["running"] = service.running();
            const zyl::String error = service.lastError();
            if (!error.empty()) reply["modbus_tcp"]["last_error"] = error.c_str();
        });

        if (!reply["ocpp"].is_object()) reply["ocpp"] = json::object();
        json& ocpp = reply["ocpp"];
        ocpp["running"] = false;
        ocpp["connected"] = false;
        ocpp["connection_status"] = "Disconnected";
        const ProtocolTypeE ocppType = storedOcppType(member<std::string>(ocpp, "version", "1.6"));
        proxy.withServiceConst(ocppType, [&ocpp](const IProtocolService& service) {
            const json status = service.statusJson();
            ocpp["running"] = member<bool>(status, "running", false);
            ocpp["connected"] = member<bool>(status, "connected", false);
            ocpp["connection_status"] = member<std::string>(status, "connection_status", "Disconnected");
        });

        if (!reply["mqtt"].is_object()) reply["mqtt"] = json::object();
        json& mqtt = reply["mqtt"];
        mqtt["running"] = false;
        mqtt["connection_status"] = "Disconnected";
        proxy.withServiceConst(ProtocolTypeE::mqtt, [&mqtt](const IProtocolService& service) {
            const json status = service.statusJson();
            mqtt["running"] = member<bool>(status, "running", false);
            mqtt["connection_status"] = member<std::string>(status, "connection_status", "Disconnected");
            if (status.is_object() && status.contains("last_error") && status["last_error"].is_string()) {
                mqtt["last_error"] = status["last_error"];
            }
        });
        // Secrets stay in the stored section and in use; no reply carries them.
        removeSecrets(reply);
    });
}

void Impl::handleProtocolsStatus(const Request& req, Response& res) {
    guardedReply(req, res, 202, [](json& reply) {
        reply = ProtocolProxyManager::instance().getStatus();
        const json doc = loadProtocolsConfig();
        const json ocppSection = doc.value("ocpp", json());
        const bool enabled = member<bool>(ocppSection, "enabled", false);
        const std::string version = member<std::string>(ocppSection, "version", "1.6");
        bool running = false;
        bool connected = false;
        try {
            kesl::OcppServiceManager ocpp;
            running = ocpp.running(version);
            connected = ocpp.connectionStatus(version) == ProtocolConnectionStatusE::Connected;
        } catch (...) {
            running = false;
            connected = false;
        }
        reply["ocpp"] = {{"connected", connected}, {"enabled", enabled}, {"running", running}, {"version", version}};
    });
}

namespace {

// Apply tasks still running: the service's stop waits for them, so none outlives the
// protocol services it works on. Once cancelled, a task skips the steps it has not begun.
std::mutex g_applyMutex;
std::condition_variable g_applyDone;
unsigned g_applyRunning = 0;
std::atomic<bool> g_applyCancelled{false};

}  // namespace

void Impl::applyProtocols(json saved, json body) {
    if (g_applyCancelled.load()) return;
    applyOne(saved, body, "mqtt", ProtocolTypeE::mqtt);
    if (g_applyCancelled.load()) return;
    applyOne(saved, body, "modbus_tcp", ProtocolTypeE::modbus_tcp);
    if (g_applyCancelled.load()) return;
    if (body.is_object() && body.contains("ocpp") && saved.is_object() && saved.contains("ocpp")) applyOcpp(saved);
}

void Impl::startApplyTask(const json& saved, const json& body) {
    {
        std::lock_guard<std::mutex> lock(g_applyMutex);
        ++g_applyRunning;
    }
    std::thread([saved, body] {
        try {
            applyProtocols(saved, body);
        } catch (const std::exception& e) {
            LOG_ERROR("[Protocols] Applying the settings failed: {}", e.what());
        } catch (...) {
            LOG_ERROR("[Protocols] Applying the settings failed");
        }
        std::lock_guard<std::mutex> lock(g_applyMutex);
        --g_applyRunning;
        g_applyDone.notify_all();
    }).detach();
}

void Impl::cancelApplyTasks(bool cancel) { g_applyCancelled.store(cancel); }

bool Impl::waitForApplyTasks(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(g_applyMutex);
    return g_applyDone.wait_for(lock, limit, [] { return g_applyRunning == 0; });
}

// ---- cloud and OCPP status ----

void Impl::handleOcppStatus(const Request& req, Response& res) {
    printRequest(req);
    kesl::OcppServiceManager ocpp;
    const std::string version = req.has_param("version") ? req.get_param_value("version") : ocpp.currentVersion();
    const bool running = ocpp.running(version);
    const ProtocolConnectionStatusE status = ocpp.connectionStatus(version);
    writeJson(res, json{{"running", running},
                        {"connection_status", connectionStatusText(status)},
                        {"connected", status == ProtocolConnectionStatusE::Connected},
                        {"version", version}});
    printRequestEnd(req);
}

void Impl::handleCloudConnectionStatus(const Request& req, Response& res) {
    printRequest(req);
    // The orchestrator's cloud operations are these proxy calls; they also serve without it.
    const IProtocolService* cloud = ProtocolProxyManager::instance().getService(ProtocolTypeE::cloud_stream);
    const bool running = cloud != nullptr && cloud->running();
    writeJson(res, json{{"status", kesl::network::KESLService::cloudConnectionStatusString()}, {"running", running}});
    printRequestEnd(req);
}

void Impl::handleCloudServiceStart(const Request& req, Response& res) {
    printRequest(req);
    if (ProtocolProxyManager::instance().startService(ProtocolTypeE::cloud_stream)) {
        writeJson(res, json{{"success", true}, {"message", "Cloud service started"}});
    } else {
        writeJson(res, json{{"success", false}, {"message", "Failed to start cloud service"}}, 500);
    }
    printRequestEnd(req);
}

void Impl::handleCloudServiceStop(const Request& req, Response& res) {
    printRequest(req);
    ProtocolProxyManager::instance().stopService(ProtocolTypeE::cloud_stream);
    writeJson(res, json{{"success", true}, {"message", "Cloud service stopped"}});
    printRequestEnd(req);
}

void Impl::handleCloudConfigGet(const Request& req, Response& res) {
    printRequest(req);
    bool enabled = true;
    try {
        auto cloud = kesl::ConfigManager::instance().sectionConst("cloud_stream");
        enabled = cloud->value("enabled", true);
    } catch (...) {
        enabled = true;
    }
    writeJson(res, json{{"kesl_info_communication", enabled}});
    printRequestEnd(req);
}

}  // namespace kesl::http
