#pragma once

#include "kesl/protocol/protocol_service.h"

namespace kesl {
class CloudStreamClient;
}

namespace kesl::protocol {

// The cloud stream client as a protocol service. The client belongs to the service and outlives
// the adapter, which owns nothing and only forwards.
class CloudStreamProtocolAdapter : public IProtocolService {
public:
    explicit CloudStreamProtocolAdapter(kesl::CloudStreamClient& client) : m_client(client) {}

    // Loads the "cloud_stream" section first; an unusable one starts nothing.
    bool start() override;
    void stop() override;
    bool running() const override;
    zyl::ErrorE configLoad() override;
    zyl::ErrorE configSave() const override { return zyl::ErrorE::Ok; }
    ProtocolTypeE type() const override { return ProtocolTypeE::cloud_stream; }
    const char* name() const override { return "cloud_stream"; }
    ProtocolConnectionStatusE connectionStatus() const override;
    nlohmann::json statusJson() const override;
    nlohmann::json configJson() const override { return nlohmann::json{{"type", "cloud_stream"}}; }
    // A new cloud configuration takes effect by stopping and starting the service.
    bool applyConfig(const nlohmann::json& config) override { return false; }

    // The client's connection status (kesl::CloudStreamClient::ConnectionStatusE) as a protocol status.
    static ProtocolConnectionStatusE statusOf(int clientStatus);

private:
    kesl::CloudStreamClient& m_client;
};

}  // namespace kesl::protocol
