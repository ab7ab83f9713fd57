#pragma once

#include <functional>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/protocol/protocol_service.h"
#include "zyl/mutex.h"
#include "zyl/string.h"
#include "zyl/unique_ptr.h"

namespace kesl::protocol {

// Registry of the protocol services, one per type; the only way the firmware starts,
// stops, reconfigures and queries them. Keeps OCPP 1.6 and OCPP 2.0.1 from running together.
// Its mutex is not recursive: a service called under it must not call back into the manager.
class ProtocolProxyManager {
public:
    static ProtocolProxyManager& instance();
    ~ProtocolProxyManager();
    ProtocolProxyManager(const ProtocolProxyManager&) = delete;
    ProtocolProxyManager& operator=(const ProtocolProxyManager&) = delete;

    // Files the service under its type(), destroying a service held there before.
    void registerService(zyl::UniquePtr<IProtocolService> service);
    // Drops the service filed under the type, destroying it.
    void unregisterService(ProtocolTypeE type);
    // Null when the type is not registered; valid while the service stays registered.
    IProtocolService* getService(ProtocolTypeE type);
    // Ascending type order.
    std::vector<ProtocolTypeE> registeredTypes() const;

    // Starts every enabled service that is not running; failures are logged.
    void startAll();
    // Stops every running service; exceptions are logged.
    void stopAll();
    // Starts one service (stopping a running other OCPP service first).
    bool startService(ProtocolTypeE type);
    // Stops one service; false when the type is not registered.
    bool stopService(ProtocolTypeE type);
    bool applyConfig(ProtocolTypeE type, const nlohmann::json& config);
    nlohmann::json testConnection(ProtocolTypeE type, const zyl::String& address, const zyl::String& identity,
                                  unsigned int timeout);
    // {"protocols": [ {type, running, enabled, connection_status, last_error, uptime_sec}, ... ]}
    nlohmann::json getStatus() const;
    // Calls `fn` with the service; false when the type is not registered.
    bool withServiceConst(ProtocolTypeE type, const std::function<void(const IProtocolService&)>& fn) const;

private:
    ProtocolProxyManager() = default;

    mutable zyl::Mutex m_mutex;
    std::map<ProtocolTypeE, zyl::UniquePtr<IProtocolService>> m_services;
};

}  // namespace kesl::protocol
