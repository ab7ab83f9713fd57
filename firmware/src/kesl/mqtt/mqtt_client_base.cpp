/*
 * Keeps one MQTT 5 subscription to a broker alive for the station. init() turns JSON settings into
 * a library client and its connect options, establish() starts the first attempt and the retry
 * thread, and disband() ends both. Results arrive through library callbacks, which set the link
 * state, subscribe and hand messages to processMessage(). The calls run in the order init(),
 * establish(), disband(); after disband() the client is gone, so establish() needs a new init()
 * first. Separate mutexes guard the client, the retry flag, the last token and the error text, and
 * the stop flag makes the callbacks return early.
 */
#include "kesl/mqtt/mqtt_client_base.h"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "kesl/config_safe_load.h"
#include "log/logging.h"
#include "zyl/development.h"

#if defined(__SANITIZE_THREAD__)
// The MQTT library takes two locks of its own in both orders (callback registration against
// token completion on its receive thread); none of ours is involved.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:mqtt::async_client::remove_token\n"; }
#endif

namespace kesl::mqtt {

using json = nlohmann::json;

namespace {

// Longest time establish() blocks. After it the attempt goes on in the background and its result
// reaches the callbacks.
constexpr auto kEstablishWait = std::chrono::seconds(10);
// Caps the wait for the disconnect to complete, so that an unresponsive connection does not hold
// disband() there.
constexpr auto kDisconnectWait = std::chrono::seconds(5);
// Pause before each background attempt, so that a broker that refuses at once is not asked again
// without a break.
constexpr auto kRetryPause = std::chrono::milliseconds(2500);

// Returns false and leaves `out` untouched when the key is missing or holds another type;
// deserialize() then restores the default. An empty string in the JSON counts as found.
bool readString(const json& object, const char* key, zyl::String& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get_ref<const std::string&>().c_str();
    return true;
}

// Takes a JSON boolean only: the number 1 or the text "true" counts as not found, and the caller
// falls back to its default.
bool readBool(const json& object, const char* key, bool& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// T comes from the target field, so one helper serves the 8, 16 and 64-bit settings. False covers
// a missing key as well as a value that readNumber() refuses.
template <typename T>
bool readUnsigned(const json& object, const char* key, T& out) {
    const auto it = object.find(key);
    return it != object.end() && kesl::config::readNumber(*it, out, kesl::config::Fraction::Refuse);
}

}  // namespace

zyl::ErrorE MqttClientConfig::deserialize(const json& in) {
    if (!in.is_object()) return zyl::ErrorE::ParserError;
    // A fresh object holding the defaults. The fields are written in place, so a key that fails to
    // read must be reset from here; otherwise a second call would keep the value of the first.
    MqttClientConfig d;
    if (!readString(in, "broker_ip", brokerIp)) {
        brokerIp = d.brokerIp;
        LOG_WARN("MQTT broker IP not found in config, using default {}", brokerIp);
    }
    if (!readUnsigned(in, "broker_port", brokerPort)) {
        brokerPort = d.brokerPort;
        LOG_WARN("MQTT broker port not found in config, using default {}", brokerPort);
    }
    if (!readString(in, "client_id", clientId)) {
        clientId = d.clientId;
        LOG_WARN("MQTT client ID not found in config, using default '{}'", clientId);
    }
    if (!readString(in, "topic", topic)) {
        topic = d.topic;
        LOG_WARN("MQTT topic not found in config, using none");
    }
    // MQTT defines QoS 0, 1 and 2. With 3 in the settings the read itself succeeds and the second
    // test sends the field back to its default of 2.
    if (!readUnsigned(in, "qos", qos) || qos > 2) {
        qos = d.qos;
        LOG_WARN("MQTT QoS not found in config, using default {}", qos);
    }
    if (!readString(in, "username", username)) {
        username = d.username;
        LOG_WARN("MQTT username not found in config, using none");
    }
    if (!readString(in, "password", password)) {
        password = d.password;
        LOG_WARN("MQTT password not found in config, using none");
    }
    if (!readUnsigned(in, "keep_alive_interval", keepAliveInterval)) {
        keepAliveInterval = d.keepAliveInterval;
        LOG_WARN("MQTT keep alive interval not found in config, using default {} seconds", keepAliveInterval);
    }
    if (!readUnsigned(in, "reconnect_delay", reconnectDelay)) {
        reconnectDelay = d.reconnectDelay;
        LOG_WARN("MQTT reconnect delay not found in config, using default {} seconds", reconnectDelay);
    }
    if (!readUnsigned(in, "connection_timeout", connectionTimeout)) {
        connectionTimeout = d.connectionTimeout;
        LOG_WARN("MQTT connection timeout not found in config, using default {} seconds", connectionTimeout);
    }
    if (!readUnsigned(in, "max_reconnect_attempts", maxReconnectAttempts)) {
        maxReconnectAttempts = d.maxReconnectAttempts;
        LOG_WARN("MQTT max reconnect attempts not found in config, using default infinite attempts");
    }
    if (!readBool(in, "use_tls", useTls)) useTls = d.useTls;
    if (!readString(in, "ca_cert", caCert)) caCert = d.caCert;
    if (!readString(in, "client_cert", clientCert)) clientCert = d.clientCert;
    if (!readString(in, "client_key", clientKey)) clientKey = d.clientKey;
    if (!readBool(in, "insecure_skip_verify", insecureSkipVerify)) insecureSkipVerify = d.insecureSkipVerify;
    return zyl::ErrorE::Ok;
}

MqttClientBase::MqttClientBase() = default;

// Covers a client that was not disbanded before. A repeated disband() finds no thread to join and
// no client, and returns early.
MqttClientBase::~MqttClientBase() { disband(); }

bool MqttClientBase::init(const json& in) {
    // Withdraws the stop request of an earlier disband(); with it still set, callbacks and retries
    // would return without doing anything.
    m_stopping.store(false);
    if (m_config.deserialize(in) != zyl::ErrorE::Ok) {
        LOG_ERROR("Failed to parse MQTT client config");
        return false;
    }
    const std::string address = std::string(m_config.useTls ? "ssl://" : "tcp://") +
                                m_config.brokerIp.c_str() + ":" + std::to_string(m_config.brokerPort);
    LOG_INFO("Connecting to MQTT broker at {} with client ID '{}'", address, m_config.clientId);
    try {
        // Built in a local pointer and given its callback before it is published in m_client, so a
        // constructor that throws leaves m_client as it was.
        auto client = zyl::UniquePtr<::mqtt::async_client>(new ::mqtt::async_client(
            address, m_config.clientId.c_str(), ::mqtt::create_options(MQTTVERSION_5), nullptr));
        client->set_callback(*this);
        std::lock_guard<std::mutex> lock(m_clientMutex);
        m_client = std::move(client);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to create MQTT client: {}", e.what());
        return false;
    }

    ::mqtt::connect_options options;
    options.set_mqtt_version(MQTTVERSION_5);
    // The C library refuses MQTT 5 with the 3.1.1 clean-session flag set.
    options.set_clean_session(false);
    // Nothing held for the station while it was away is replayed.
    options.set_clean_start(true);
    options.set_keep_alive_interval(3);
    options.set_automatic_reconnect(1, 60);
    options.set_connect_timeout(30);
    if (!m_config.username.empty()) options.set_user_name(m_config.username.c_str());
    if (!m_config.password.empty()) options.set_password(m_config.password.c_str());
    // Only development mode may connect to a broker whose certificate is not verified.
    m_unverified = m_config.useTls && m_config.insecureSkipVerify && zyl::developmentMode();
    // Asking for an unverified broker outside development mode does not fail init(). The
    // connection goes ahead with the checks on, so a broker whose certificate cannot be verified
    // then fails to connect.
    if (m_config.useTls && m_config.insecureSkipVerify && !m_unverified) {
        LOG_ERROR("[MQTT] The broker certificate can only go unverified in development mode; verifying");
    }
    if (m_config.useTls) {
        ::mqtt::ssl_options ssl;
        if (!m_config.caCert.empty()) ssl.set_trust_store(m_config.caCert.c_str());
        if (!m_config.clientCert.empty()) ssl.set_key_store(m_config.clientCert.c_str());
        if (!m_config.clientKey.empty()) ssl.set_private_key(m_config.clientKey.c_str());
        // Both checks follow the same flag: the first is about the certificate chain, the second
        // adds the match between certificate and host name.
        ssl.set_enable_server_cert_auth(!m_unverified);
        ssl.set_verify(!m_unverified);
        // No error handler: the wrapper hands the library a pointer to the options object, which
        // does not outlive the copy that each connect takes.
        options.set_ssl(std::move(ssl));
    }
    m_connectOptions = std::move(options);
    // Reached only when the client and its options are both in place; establish() tests it.
    m_initialised = true;
    return true;
}

// The library calls back with its own locks held and the callbacks take m_clientMutex, so
// no library call is made here with m_clientMutex held. establish(), disband() and the retry
// thread never run at once (disband() joins the retry thread first), so the client pointer
// does not change under them.
bool MqttClientBase::establish() {
    if (!m_initialised || !m_client) {
        LOG_ERROR("MQTT client not initialized");
        return false;
    }
    // State is reset before connect() is called, because a callback may run on the library's
    // thread before connect() has returned.
    m_everConnected.store(false);
    m_link.store(LinkStateE::Connecting);
    setLinkError("");
    {
        std::lock_guard<std::mutex> retryLock(m_retryMutex);
        // A request left over from an earlier round must not start a second attempt beside this
        // one.
        m_retryPending = false;
    }
    // One thread serves until disband() joins it; a repeated establish() finds it joinable and
    // keeps it.
    if (!m_retryThread.joinable()) {
        m_retryThread = zyl::Thread(std::thread(&MqttClientBase::retryLoop, this), "MQTT-Retry");
    }
    ::mqtt::token_ptr token;
    try {
        // Passing this object as listener brings the outcome to on_success() or on_failure(). The
        // token is needed only for waiting.
        token = m_client->connect(m_connectOptions, nullptr, *this);
        keepToken(token);
    } catch (const std::exception& e) {
        LOG_WARN("[MQTT] Connection failed: {} (will retry in background)", e.what());
        // connect() threw, so no on_failure() is relied on for this attempt and the retry is
        // requested here.
        requestRetry();
        return true;
    }
    try {
        // A failed attempt makes wait_for() throw; on_failure() takes care of the retry, so the
        // handlers below only log. A timeout just returns false, which is ignored because the
        // attempt is still running.
        token->wait_for(kEstablishWait);
    } catch (const ::mqtt::exception& e) {
        LOG_WARN("[MQTT] Connection failed: {} (will retry in background)", e.what());
    } catch (...) {
        LOG_WARN("[MQTT] Connection failed (will retry in background)");
    }
    return true;
}

void MqttClientBase::disband() {
    {
        // The flag is set under the mutex that the retry thread holds while testing it. Without
        // the lock the change could fall between the thread's test and its sleep, and the wake-up
        // would be lost.
        std::lock_guard<std::mutex> lock(m_retryMutex);
        m_stopping.store(true);
    }
    m_retryWake.notify_all();
    // Joined before the client is taken away, because connectOnce() uses m_client without a lock.
    if (m_retryThread.joinable()) m_retryThread.join();

    zyl::UniquePtr<::mqtt::async_client> client;
    {
        // The client is moved out under the lock but closed after it is released. A callback
        // waiting for m_clientMutex can then finish, and connected() finds a null client.
        std::lock_guard<std::mutex> lock(m_clientMutex);
        client = std::move(m_client);
    }
    m_link.store(LinkStateE::Down);
    if (!client) return;
    try {
        if (client->is_connected()) keepToken(client->disconnect());
        const ::mqtt::token_ptr disconnect = keptToken();
        // Without a live connection no disconnect was started, and the kept token may still be the
        // one of a connect; only a disconnect is waited for.
        if (disconnect && disconnect->get_type() == ::mqtt::token::Type::DISCONNECT) {
            disconnect->wait_for(kDisconnectWait);
        }
    } catch (...) {
        LOG_WARN("[MQTT] Disconnect exception (may already be disconnected)");
    }
    // Tokens go after the client: its threads may still complete them until it is destroyed.
    client.reset(nullptr);
    keepToken(nullptr);
    setLinkError("");
}

void MqttClientBase::keepToken(::mqtt::token_ptr token) {
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    m_lastToken = std::move(token);
}

::mqtt::token_ptr MqttClientBase::keptToken() {
    // Returns a copy of the shared pointer, so the caller can wait on the token without holding
    // the mutex.
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    return m_lastToken;
}

std::string MqttClientBase::linkError() const {
    std::lock_guard<std::mutex> lock(m_linkErrorMutex);
    // An up link hides whatever text is stored, so a failure reported late does not show beside a
    // working connection.
    return m_link.load() == LinkStateE::Up ? std::string() : m_linkError;
}

void MqttClientBase::setLinkError(std::string text) {
    std::lock_guard<std::mutex> lock(m_linkErrorMutex);
    m_linkError = std::move(text);
}

// Runs for the first connection and again after automatic reconnects. A clean start discards the
// session with its subscription, so subscribing belongs here and not in establish().
void MqttClientBase::connected(const std::string& cause) {
    if (m_stopping.load()) return;
    m_everConnected.store(true);
    m_link.store(LinkStateE::Up);
    setLinkError("");
    LOG_INFO("Connection success");
    if (m_unverified) {
        LOG_WARN("[MQTT] Broker certificate not verified (development mode): any broker is accepted");
    }
    LOG_INFO("Subscribing to topic '{}' for client {} using QoS{}", m_config.topic, m_config.clientId,
             m_config.qos);
    std::lock_guard<std::mutex> lock(m_clientMutex);
    // disband() may have taken the client since the stop flag was tested above.
    if (!m_client) return;
    try {
        // The answer comes back through the listener with a SUBSCRIBE token, apart from the
        // connect results.
        m_client->subscribe(m_config.topic.c_str(), m_config.qos, nullptr, *this);
    } catch (const std::exception& e) {
        LOG_WARN("[MQTT] Subscribe failed: {}", e.what());
    }
}

void MqttClientBase::connection_lost(const std::string& cause) {
    if (m_stopping.load()) return;
    // The library's automatic reconnect takes it from here.
    m_link.store(LinkStateE::Connecting);
    if (cause.empty()) {
        LOG_WARN("[MQTT] Connection lost");
        setLinkError("Connection lost");
    } else {
        LOG_WARN("[MQTT] Connection lost: {}", cause);
        setLinkError("Connection lost: " + cause);
    }
}

// Serves two kinds of failure. A refused subscription leaves the connection open but without
// messages, so it gets its own link state and no retry; a failed connect may ask for one. Other
// token types are ignored.
void MqttClientBase::on_failure(const ::mqtt::token& token) {
    if (m_stopping.load()) return;
    if (token.get_type() == ::mqtt::token::Type::SUBSCRIBE) {
        LOG_WARN("[MQTT] Subscription to '{}' refused", m_config.topic);
        m_link.store(LinkStateE::SubscribeRefused);
        setLinkError(std::string("Subscription to '") + m_config.topic.c_str() + "' refused");
        return;
    }
    if (token.get_type() != ::mqtt::token::Type::CONNECT) return;
    const int rc = token.get_return_code();
    const std::string why = ::mqtt::exception::printable_error(rc, static_cast<int>(token.get_reason_code()),
                                                               ::mqtt::exception::error_str(rc));
    LOG_WARN("[MQTT] Connection attempt failed, will retry ({})", why);
    // A failure reported late must not mark a link that is already up as connecting.
    if (m_link.load() != LinkStateE::Up) m_link.store(LinkStateE::Connecting);
    setLinkError("Connection failed: " + why);
    // Until the first connection the retries are ours; afterwards the library's.
    if (!m_everConnected.load()) requestRetry();
}

void MqttClientBase::on_success(const ::mqtt::token& token) {
    if (token.get_type() != ::mqtt::token::Type::SUBSCRIBE || m_stopping.load()) return;
    // In MQTT 5 reason codes from 0x80 upward mean refusal, while 0, 1 and 2 are the granted QoS.
    // A refusal can arrive in a completed acknowledgement, such as 0x87 for not authorized, so it
    // is sent down the failure path here.
    if (static_cast<int>(token.get_reason_code()) >= 0x80) {
        on_failure(token);
        return;
    }
    LOG_INFO("[MQTT] Subscribed to '{}'", m_config.topic);
}

void MqttClientBase::message_arrived(::mqtt::const_message_ptr message) {
    if (!message || m_stopping.load()) return;
    const std::string& topic = message->get_topic();
    // A retained message is an older one that the broker stores and sends again on subscribing;
    // handling it would repeat a past message after reconnects.
    if (message->is_retained()) {
        LOG_DEBUG("MQTT: retained message on '{}' ignored", topic);
        return;
    }
    const std::string& payload = message->get_payload_str();
    LOG_INFO("Message arrived");
    LOG_INFO("\ttopic: '{}'", topic);
    LOG_INFO("\tpayload: '{}'", payload);
    // The sizes are passed along so that a payload is not cut at its first zero byte.
    processMessage(zyl::String(topic.c_str(), topic.size()), zyl::String(payload.c_str(), payload.size()));
}

// Only raises a flag, because it is called from library callbacks, where a connect() would run
// under the library's own locks. Several requests made before the thread wakes become one attempt.
void MqttClientBase::requestRetry() {
    {
        std::lock_guard<std::mutex> lock(m_retryMutex);
        m_retryPending = true;
    }
    m_retryWake.notify_all();
}

void MqttClientBase::retryLoop() {
    std::unique_lock<std::mutex> lock(m_retryMutex);
    for (;;) {
        m_retryWake.wait(lock, [this] { return m_stopping.load() || m_retryPending; });
        if (m_stopping.load()) return;
        // Cleared before the attempt, so that a failure reported during it raises the flag again
        // and leads to another round.
        m_retryPending = false;
        // Doubles as the pause and the way out: a stop request ends it at once, a timeout goes on
        // to the attempt.
        if (m_retryWake.wait_for(lock, kRetryPause, [this] { return m_stopping.load(); })) return;
        // Released during the connect, since on_failure() needs this mutex in requestRetry() and
        // disband() needs it to ask for the stop.
        lock.unlock();
        connectOnce();
        lock.lock();
    }
}

void MqttClientBase::connectOnce() {
    // A connection may have come up during the pause. From then on the library reconnects by
    // itself, and a second connect would interfere.
    if (!m_client || m_stopping.load() || m_everConnected.load()) return;
    try {
        keepToken(m_client->connect(m_connectOptions, nullptr, *this));
    } catch (const ::mqtt::exception& e) {
        LOG_ERROR("Error: {}", e.what());
        requestRetry();
    }
}

}  // namespace kesl::mqtt
