#include "kesl/protocol/modbus_tcp_protocol_adapter.h"

#include <string>

#include "kesl/modbus/modbus_tcp_service.h"

namespace kesl::protocol {

using kesl::modbus::ModbusTCPService;

bool ModbusTcpProtocolAdapter::start() { return ModbusTCPService::instance().start(); }

void ModbusTcpProtocolAdapter::stop() { ModbusTCPService::instance().stop(); }

bool ModbusTcpProtocolAdapter::running() const { return ModbusTCPService::instance().running(); }

zyl::ErrorE ModbusTcpProtocolAdapter::configLoad() { return ModbusTCPService::instance().configLoad(); }

zyl::ErrorE ModbusTcpProtocolAdapter::configSave() const { return ModbusTCPService::instance().configSave(); }

ProtocolConnectionStatusE ModbusTcpProtocolAdapter::connectionStatus() const {
    return running() ? ProtocolConnectionStatusE::Connected : ProtocolConnectionStatusE::Disconnected;
}

nlohmann::json ModbusTcpProtocolAdapter::statusJson() const {
    const bool isRunning = running();
    nlohmann::json status = {
        {"running", isRunning},
        {"connection_status", protocolConnectionStatusToString(connectionStatus())},
        {"connected", isRunning},
    };
    const zyl::String error = lastError();
    if (!error.empty()) status["last_error"] = std::string(error.c_str());
    return status;
}

nlohmann::json ModbusTcpProtocolAdapter::configJson() const { return nlohmann::json{{"type", "modbus_tcp"}}; }

zyl::String ModbusTcpProtocolAdapter::lastError() const { return ModbusTCPService::instance().lastError(); }

}  // namespace kesl::protocol
