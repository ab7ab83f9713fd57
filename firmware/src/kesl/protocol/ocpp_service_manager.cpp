#include "kesl/protocol/ocpp_service_manager.h"

#include "kesl/protocol/protocol_proxy_manager.h"

namespace kesl {

using protocol::ProtocolConnectionStatusE;
using protocol::ProtocolTypeE;

namespace {

protocol::IProtocolService* serviceFor(const std::string& version) {
    const ProtocolTypeE type =
        (version == "2.1" || version == "2.0.1") ? ProtocolTypeE::ocpp201 : ProtocolTypeE::ocpp16;
    return protocol::ProtocolProxyManager::instance().getService(type);
}

}  // namespace

ProtocolConnectionStatusE OcppServiceManager::connectionStatus(const std::string& version) const {
    protocol::IProtocolService* service = serviceFor(version);
    if (service == nullptr) return ProtocolConnectionStatusE::Disconnected;
    const ProtocolConnectionStatusE status = service->connectionStatus();
    const auto value = static_cast<uint32_t>(status);
    return (value >= 1 && value <= 4) ? status : ProtocolConnectionStatusE::Disconnected;
}

std::string OcppServiceManager::currentVersion() const {
    if (running("2.0.1")) return "2.0.1";
    if (running("1.6")) return "1.6";
    protocol::ProtocolProxyManager& proxies = protocol::ProtocolProxyManager::instance();
    return proxies.getService(ProtocolTypeE::ocpp201) != nullptr && proxies.getService(ProtocolTypeE::ocpp16) == nullptr
               ? "2.0.1"
               : "1.6";
}

bool OcppServiceManager::running(const std::string& version) const {
    protocol::IProtocolService* service = serviceFor(version);
    return service != nullptr && service->running();
}

}  // namespace kesl
