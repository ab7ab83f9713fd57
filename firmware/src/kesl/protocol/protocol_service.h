#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "zyl/error.h"
#include "zyl/string.h"

namespace kesl::protocol {

// The protocols of the station; the text of each value is its key (protocolTypeName).
enum class ProtocolTypeE : uint32_t {
    cloud_stream = 0,
    ocpp16 = 1,
    ocpp201 = 2,
    modbus_tcp = 3,
    mqtt = 4,
};

enum class ProtocolConnectionStatusE : uint32_t {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    Rejected = 3,
    Error = 4,
};

// The protocol's key: "cloud_stream", "ocpp16", "ocpp201", "modbus_tcp", "mqtt"; "" for any other
// value. The OCPP 2.0.1 service's name() differs ("ocpp21").
const char* protocolTypeName(ProtocolTypeE type);

// "Disconnected", "Connecting", "Connected", "Rejected", "Error"; "Unknown" for any other value.
const char* protocolConnectionStatusToString(ProtocolConnectionStatusE status);

// One external protocol of the station, owned by the ProtocolProxyManager.
class IProtocolService {
public:
    // Kind of card identifier handed to authorizeIdTag.
    enum class IdTokenTypeE : uint32_t { ISO14443 = 0, ISO15693 = 1 };

    // Results of authorizeIdTag.
    static constexpr uint32_t AUTH_ACCEPTED = 0;
    static constexpr uint32_t AUTH_REJECTED = 1;
    static constexpr uint32_t AUTH_NOT_CONNECTED = 2;
    static constexpr uint32_t AUTH_NOT_RUNNING = 3;

    virtual ~IProtocolService() = default;

    // True when the service now runs.
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Stops and releases the engine so that another engine may take its resources.
    virtual void destroy() { stop(); }
    virtual bool running() const = 0;
    virtual zyl::ErrorE configLoad() = 0;
    virtual zyl::ErrorE configSave() const = 0;
    virtual ProtocolTypeE type() const = 0;
    // A static text.
    virtual const char* name() const = 0;
    virtual ProtocolConnectionStatusE connectionStatus() const = 0;
    virtual nlohmann::json statusJson() const = 0;
    virtual nlohmann::json configJson() const = 0;
    virtual bool applyConfig(const nlohmann::json& config) = 0;
    virtual zyl::String lastError() const { return zyl::String(); }
    virtual uint64_t uptimeSec() const { return 0; }
    // The texts carry what the protocol needs to check a connection (for OCPP: URL and identity).
    virtual nlohmann::json testConnection(const zyl::String& address, const zyl::String& identity,
                                          unsigned int timeout);
    virtual uint32_t authorizeIdTag(const zyl::String& idTag, IdTokenTypeE type) { return AUTH_NOT_RUNNING; }
};

}  // namespace kesl::protocol
