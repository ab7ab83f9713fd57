#include "kesl/protocol/cloud_stream_protocol_adapter.h"

#include "kesl/cloud/cloud_stream_client.h"
#include "kesl/kesl_device/device_manager.h"

namespace kesl::protocol {

using kesl::CloudStreamClient;

ProtocolConnectionStatusE CloudStreamProtocolAdapter::statusOf(int clientStatus) {
    switch (clientStatus) {
        case CloudStreamClient::NotConnected: return ProtocolConnectionStatusE::Disconnected;
        case CloudStreamClient::CertificateNotFound:
        case CloudStreamClient::Failed: return ProtocolConnectionStatusE::Error;
        default: return ProtocolConnectionStatusE::Connected;
    }
}

bool CloudStreamProtocolAdapter::start() {
    if (m_client.configLoad() != zyl::ErrorE::Ok) return false;
    return m_client.start(kesl::DeviceManager::instance());
}

void CloudStreamProtocolAdapter::stop() { m_client.stop(); }

bool CloudStreamProtocolAdapter::running() const { return m_client.running(); }

zyl::ErrorE CloudStreamProtocolAdapter::configLoad() { return m_client.configLoad(); }

ProtocolConnectionStatusE CloudStreamProtocolAdapter::connectionStatus() const {
    // A client that is not running has no link to fail: off on purpose, or its start was refused
    if (!m_client.running()) return ProtocolConnectionStatusE::Disconnected;
    return statusOf(m_client.connectionStatus());
}

nlohmann::json CloudStreamProtocolAdapter::statusJson() const {
    const ProtocolConnectionStatusE status = connectionStatus();
    return nlohmann::json{
        {"running", running()},
        {"connection_status", protocolConnectionStatusToString(status)},
        {"connected", status == ProtocolConnectionStatusE::Connected},
    };
}

}  // namespace kesl::protocol
