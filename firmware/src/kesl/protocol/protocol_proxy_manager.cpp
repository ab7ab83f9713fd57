#include "kesl/protocol/protocol_proxy_manager.h"

#include <exception>
#include <string>

#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "log/logging.h"
#include "zyl/optional.h"

namespace kesl::protocol {

using json = nlohmann::json;
using Guard = zyl::LockGuard<zyl::Mutex>;

const char* protocolTypeName(ProtocolTypeE type) {
    switch (type) {
        case ProtocolTypeE::cloud_stream: return "cloud_stream";
        case ProtocolTypeE::ocpp16: return "ocpp16";
        case ProtocolTypeE::ocpp201: return "ocpp201";
        case ProtocolTypeE::modbus_tcp: return "modbus_tcp";
        case ProtocolTypeE::mqtt: return "mqtt";
    }
    return "";
}

const char* protocolConnectionStatusToString(ProtocolConnectionStatusE status) {
    switch (status) {
        case ProtocolConnectionStatusE::Disconnected: return "Disconnected";
        case ProtocolConnectionStatusE::Connecting: return "Connecting";
        case ProtocolConnectionStatusE::Connected: return "Connected";
        case ProtocolConnectionStatusE::Rejected: return "Rejected";
        case ProtocolConnectionStatusE::Error: return "Error";
    }
    return "Unknown";
}

json IProtocolService::testConnection(const zyl::String& address, const zyl::String& identity,
                                      unsigned int timeout) {
    return json{{"success", false}, {"message", "Test connection not supported for this protocol"}};
}

namespace {

// The member `key` of `object`, or null when there is none.
const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto const it = object.find(key);
    return it == object.end() ? none : *it;
}

bool enabledFlag(const json& protocols, const char* key) {
    return kesl::config::safeGetBool(member(protocols, key), "enabled", false);
}

bool ocppSelected(const json& protocols, const char* version) {
    const json& ocpp = member(protocols, "ocpp");
    return kesl::config::safeGetBool(ocpp, "enabled", false) &&
           kesl::config::safeGetString(ocpp, "version", "1.6") == version;
}

// `forStatus`: the cloud stream counts as enabled only by its own flag.
bool isEnabled(const IProtocolService& service, const json& protocols, bool forStatus) {
    switch (service.type()) {
        case ProtocolTypeE::cloud_stream: return forStatus ? enabledFlag(protocols, "cloud_stream") : true;
        case ProtocolTypeE::ocpp16: return ocppSelected(protocols, "1.6");
        case ProtocolTypeE::ocpp201: return ocppSelected(protocols, "2.0.1");
        case ProtocolTypeE::modbus_tcp: return enabledFlag(protocols, "modbus_tcp");
        case ProtocolTypeE::mqtt: return enabledFlag(protocols, "mqtt");
    }
    return enabledFlag(protocols, service.name());
}

using kesl::cp::common::AuthorizedByE;

// The source under which sessions started through a protocol are recorded.
zyl::Optional<AuthorizedByE> sessionSource(ProtocolTypeE type) {
    switch (type) {
        case ProtocolTypeE::cloud_stream: return AuthorizedByE::remote;
        case ProtocolTypeE::ocpp16:
        case ProtocolTypeE::ocpp201: return AuthorizedByE::ocpp;
        case ProtocolTypeE::modbus_tcp: return AuthorizedByE::modbus;
        case ProtocolTypeE::mqtt: return AuthorizedByE::mqtt;
    }
    return {};
}

json protocolsSection() { return kesl::ConfigManager::instance().getSection("protocols"); }

// Whether "cloud_stream" names a server, read as the cloud stream client reads it.
bool cloudServerNamed() {
    const json cloud = kesl::ConfigManager::instance().getSection("cloud_stream");
    const json& address = member(cloud, "address");
    const json& server = address.is_string() ? address : member(cloud, "ip");
    return server.is_string() && !server.get_ref<const std::string&>().empty();
}

}  // namespace

ProtocolProxyManager& ProtocolProxyManager::instance() {
    static ProtocolProxyManager manager;
    return manager;
}

ProtocolProxyManager::~ProtocolProxyManager() {
    Guard lock(m_mutex);
    m_services.clear();
}

void ProtocolProxyManager::registerService(zyl::UniquePtr<IProtocolService> service) {
    if (!service) return;
    Guard lock(m_mutex);
    LOG_INFO("ProtocolProxyManager: registering service '{}'", service->name());
    const ProtocolTypeE type = service->type();
    m_services[type] = std::move(service);
}

void ProtocolProxyManager::unregisterService(ProtocolTypeE type) {
    Guard lock(m_mutex);
    m_services.erase(type);
}

IProtocolService* ProtocolProxyManager::getService(ProtocolTypeE type) {
    Guard lock(m_mutex);
    auto const it = m_services.find(type);
    return it == m_services.end() ? nullptr : it->second.get();
}

std::vector<ProtocolTypeE> ProtocolProxyManager::registeredTypes() const {
    Guard lock(m_mutex);
    std::vector<ProtocolTypeE> types;
    types.reserve(m_services.size());
    for (const auto& entry : m_services) types.push_back(entry.first);
    return types;
}

void ProtocolProxyManager::startAll() {
    const json protocols = protocolsSection();
    const bool cloudServer = cloudServerNamed();
    Guard lock(m_mutex);
    for (auto& entry : m_services) {
        IProtocolService& service = *entry.second;
        const char* name = service.name();
        try {
            if (service.running()) continue;
            if (!isEnabled(service, protocols, false)) {
                LOG_DEBUG("ProtocolProxyManager: '{}' not enabled, skipping", name);
                continue;
            }
            if (service.type() == ProtocolTypeE::cloud_stream && !cloudServer) {
                LOG_INFO("ProtocolProxyManager: '{}' not started: \"cloud_stream\".\"address\" names no server "
                         "(a server address and the station's certificates connect the station to its cloud)",
                         name);
                continue;
            }
            LOG_INFO("ProtocolProxyManager: starting '{}'", name);
            if (service.start()) {
                LOG_INFO("ProtocolProxyManager: '{}' started", name);
            } else {
                LOG_WARN("ProtocolProxyManager: '{}' failed to start", name);
            }
        } catch (const std::exception& e) {
            LOG_ERROR("ProtocolProxyManager: '{}' threw exception during start: {}", name, e.what());
        } catch (...) {
            LOG_ERROR("ProtocolProxyManager: '{}' threw unknown exception during start", name);
        }
    }
}

void ProtocolProxyManager::stopAll() {
    Guard lock(m_mutex);
    for (auto& entry : m_services) {
        IProtocolService& service = *entry.second;
        const char* name = service.name();
        try {
            if (!service.running()) continue;
            LOG_INFO("ProtocolProxyManager: stopping '{}'", name);
            service.stop();
            LOG_INFO("ProtocolProxyManager: '{}' stopped", name);
        } catch (const std::exception& e) {
            LOG_WARN("ProtocolProxyManager: '{}' threw exception during stop: {}", name, e.what());
        } catch (...) {
            LOG_WARN("ProtocolProxyManager: '{}' threw unknown exception during stop", name);
        }
    }
}

bool ProtocolProxyManager::startService(ProtocolTypeE type) {
    IProtocolService* service = getService(type);
    if (service == nullptr) {
        LOG_WARN("ProtocolProxyManager: service type {} not registered", static_cast<uint32_t>(type));
        return false;
    }
    const char* name = service->name();
    if (service->running()) return true;

    if (type == ProtocolTypeE::ocpp16 || type == ProtocolTypeE::ocpp201) {
        const ProtocolTypeE otherType = type == ProtocolTypeE::ocpp16 ? ProtocolTypeE::ocpp201 : ProtocolTypeE::ocpp16;
        Guard lock(m_mutex);
        auto const it = m_services.find(otherType);
        if (it != m_services.end()) {
            IProtocolService& other = *it->second;
            try {
                if (other.running()) {
                    LOG_WARN("ProtocolProxyManager: destroying {} \u2014 cannot run concurrently with {}", other.name(),
                             name);
                    other.destroy();
                }
            } catch (...) {
                // A failing engine must not keep the requested protocol from starting.
            }
        }
    }

    // Cleans up a half-started engine.
    try {
        service->stop();
    } catch (...) {
    }

    try {
        return service->start();
    } catch (const std::exception& e) {
        LOG_ERROR("ProtocolProxyManager: '{}' start threw: {}", name, e.what());
    } catch (...) {
        LOG_ERROR("ProtocolProxyManager: '{}' start threw unknown exception", name);
    }
    return false;
}

bool ProtocolProxyManager::stopService(ProtocolTypeE type) {
    IProtocolService* service = getService(type);
    if (service == nullptr) return false;
    if (service->running()) {
        // The sessions end while the protocol still runs, so that it can report their end.
        const zyl::Optional<AuthorizedByE> source = sessionSource(type);
        if (source.hasValue()) kesl::cp::GeneralCPManager::instance().deauthorizeBySource(*source);
        service->stop();
    }
    return true;
}

bool ProtocolProxyManager::applyConfig(ProtocolTypeE type, const json& config) {
    IProtocolService* service = getService(type);
    return service != nullptr && service->applyConfig(config);
}

json ProtocolProxyManager::testConnection(ProtocolTypeE type, const zyl::String& address, const zyl::String& identity,
                                          unsigned int timeout) {
    Guard lock(m_mutex);
    auto const it = m_services.find(type);
    if (it == m_services.end() || !it->second) {
        return json{{"success", false}, {"message", "Protocol service not registered"}};
    }
    return it->second->testConnection(address, identity, timeout);
}

json ProtocolProxyManager::getStatus() const {
    const json protocols = protocolsSection();
    Guard lock(m_mutex);
    json list = json::array();
    for (const auto& entry : m_services) {
        const IProtocolService& service = *entry.second;
        list.push_back(json{
            {"type", service.name()},
            {"running", service.running()},
            {"enabled", isEnabled(service, protocols, true)},
            {"connection_status", protocolConnectionStatusToString(service.connectionStatus())},
            {"last_error", std::string(service.lastError().c_str())},
            {"uptime_sec", service.uptimeSec()},
        });
    }
    return json{{"protocols", std::move(list)}};
}

bool ProtocolProxyManager::withServiceConst(ProtocolTypeE type,
                                            const std::function<void(const IProtocolService&)>& fn) const {
    Guard lock(m_mutex);
    auto const it = m_services.find(type);
    if (it == m_services.end() || !it->second) return false;
    fn(*it->second);
    return true;
}

}  // namespace kesl::protocol
