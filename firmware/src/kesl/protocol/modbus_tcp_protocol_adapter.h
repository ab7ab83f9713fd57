#pragma once

#include "kesl/protocol/protocol_service.h"

namespace kesl::protocol {

// The Modbus-TCP server as a protocol service; holds no state and forwards to the server.
class ModbusTcpProtocolAdapter : public IProtocolService {
public:
    bool start() override;
    void stop() override;
    bool running() const override;
    zyl::ErrorE configLoad() override;
    zyl::ErrorE configSave() const override;
    ProtocolTypeE type() const override { return ProtocolTypeE::modbus_tcp; }
    const char* name() const override { return "modbus_tcp"; }
    // Connected while the server's thread runs; a master connection is not considered.
    ProtocolConnectionStatusE connectionStatus() const override;
    nlohmann::json statusJson() const override;
    nlohmann::json configJson() const override;
    bool applyConfig(const nlohmann::json& config) override { return false; }
    zyl::String lastError() const override;
};

}  // namespace kesl::protocol
