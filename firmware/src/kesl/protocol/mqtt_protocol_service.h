#pragma once

#include <atomic>

#include "kesl/mqtt/mqtt_client_base.h"
#include "kesl/protocol/protocol_service.h"
#include "zyl/mutex.h"
#include "zyl/string.h"

namespace kesl::protocol {

// Authorise and deauthorise commands from an MQTT broker. Settings in "protocols"."mqtt":
// "enabled", "broker_address", "port", "client_id" (default "KESLMqttClient-" and the serial
// number), "topic" (one topic, no wildcards), "username" and "password" (both or neither),
// "use_tls", "ca_cert", "client_cert", "client_key", "insecure_skip_verify".
// Commands are JSON objects: {"cmd": "authorize", "token": ..., optional "internal_id"} and
// {"cmd": "deauthorize"}; retained messages are ignored.
// Carries out one command payload as described below; a payload that is no command is logged
// and changes nothing.
void applyMqttCommand(const zyl::String& payload);

class MqttProtocolService : public IProtocolService, private kesl::mqtt::MqttClientBase {
public:
    MqttProtocolService() = default;
    ~MqttProtocolService() override;

    bool start() override;
    void stop() override;
    bool running() const override { return m_running.load(); }
    zyl::ErrorE configLoad() override { return zyl::ErrorE::Ok; }
    zyl::ErrorE configSave() const override { return zyl::ErrorE::Ok; }
    ProtocolTypeE type() const override { return ProtocolTypeE::mqtt; }
    const char* name() const override { return "mqtt"; }
    // Connected only while the broker connection is up and subscribed; Connecting while
    // started otherwise; Error when the broker refused the subscription.
    ProtocolConnectionStatusE connectionStatus() const override;
    nlohmann::json statusJson() const override;
    nlohmann::json configJson() const override;
    bool applyConfig(const nlohmann::json& config) override { return false; }
    // The reason of a refused start, else why the broker link is not up.
    zyl::String lastError() const override;

private:
    void processMessage(zyl::String topic, zyl::String payload) override;
    bool refuse(const char* error);

    mutable zyl::Mutex m_mutex;  // start, stop and m_lastError
    std::atomic<bool> m_running{false};
    zyl::String m_lastError;
};

}  // namespace kesl::protocol
