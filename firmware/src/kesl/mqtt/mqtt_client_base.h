#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "zyl/error.h"
#include "zyl/string.h"
#include "zyl/thread.h"
#include "zyl/unique_ptr.h"

namespace kesl::mqtt {

// Broker settings of the MQTT client.
struct MqttClientConfig {
    zyl::String brokerIp{"127.0.0.1"};
    uint16_t brokerPort = 1883;
    zyl::String clientId{"KESLMqttClient"};
    zyl::String topic;  // one topic, no default
    uint8_t qos = 2;
    zyl::String username;  // empty: none
    zyl::String password;  // empty: none; never logged
    uint64_t keepAliveInterval = 30;
    uint64_t reconnectDelay = 5;
    uint64_t connectionTimeout = 30;
    uint64_t maxReconnectAttempts = 0;  // 0: without limit
    // TLS: "ssl://" with the CA file (the system store when empty), an optional client
    // certificate and key, and the server certificate and host name verified unless
    // `insecureSkipVerify` in development mode (KESL_DEVELOPMENT=1); elsewhere it is ignored.
    bool useTls = false;
    zyl::String caCert;
    zyl::String clientCert;
    zyl::String clientKey;
    bool insecureSkipVerify = false;

    // ParserError when `json` is not an object (nothing changes); otherwise Ok. Missing or
    // mistyped keys take their default with a warning (the TLS keys quietly).
    zyl::ErrorE deserialize(const nlohmann::json& json);
};

// The station's MQTT client on Paho: MQTT 5 with a clean start, one subscription renewed at
// every connection, messages handed to processMessage() on the library's callback thread.
// A failed first connection is retried every 2.5 s from a thread of its own; once connected,
// the library's automatic reconnect takes over.
class MqttClientBase : private ::mqtt::callback, private ::mqtt::iaction_listener {
public:
    enum class LinkStateE : uint8_t { Down, Connecting, Up, SubscribeRefused };

    MqttClientBase();
    // Derived classes disband() in their own destructor, before processMessage() goes away.
    ~MqttClientBase() override;
    MqttClientBase(const MqttClientBase&) = delete;
    MqttClientBase& operator=(const MqttClientBase&) = delete;

    // Loads the settings, creates the library client and the connect options; no connection.
    bool init(const nlohmann::json& json);
    // Starts the first connection attempt and waits for it up to 10 s; false only when not
    // initialised (a refused or failed attempt is retried in the background).
    bool establish();
    // Disconnects and destroys the library client; a pending retry gives up.
    void disband();

    LinkStateE linkState() const { return m_link.load(); }
    // Why the link is not up, empty while it is.
    std::string linkError() const;
    const MqttClientConfig& config() const { return m_config; }

protected:
    virtual void processMessage(zyl::String topic, zyl::String payload) = 0;

private:
    // mqtt::callback
    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(::mqtt::const_message_ptr message) override;
    void delivery_complete(::mqtt::delivery_token_ptr token) override {}
    // mqtt::iaction_listener
    void on_failure(const ::mqtt::token& token) override;
    void on_success(const ::mqtt::token& token) override;

    void setLinkError(std::string text);
    void requestRetry();
    void retryLoop();
    void stopRetryThread();
    // One connect with a copy of the options, not waited for.
    void connectOnce();
    // Holds the last connect or disconnect token until the client is gone.
    void keepToken(::mqtt::token_ptr token);
    ::mqtt::token_ptr keptToken();

    MqttClientConfig m_config;
    // Guards m_client between the callback thread and disband(), which releases it.
    std::mutex m_clientMutex;
    zyl::UniquePtr<::mqtt::async_client> m_client;
    ::mqtt::connect_options m_connectOptions;
    bool m_initialised = false;
    bool m_unverified = false;  // TLS without certificate checks, development mode only
    std::atomic<bool> m_stopping{false};
    std::atomic<LinkStateE> m_link{LinkStateE::Down};
    std::atomic<bool> m_everConnected{false};

    std::mutex m_retryMutex;  // with m_retryWake: m_retryPending and the stop request
    std::condition_variable m_retryWake;
    bool m_retryPending = false;
    zyl::Thread m_retryThread;

    std::mutex m_tokenMutex;
    ::mqtt::token_ptr m_lastToken;

    mutable std::mutex m_linkErrorMutex;
    std::string m_linkError;
};

}  // namespace kesl::mqtt
