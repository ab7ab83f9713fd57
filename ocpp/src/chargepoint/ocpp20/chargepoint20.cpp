#include "chargepoint/ocpp20/chargepoint20.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "date_time.h"
#include "messages/generic_message_sender.h"
#include "messages/message_dispatcher.h"
#include "tools/helpers/file_helpers.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"
#include "websockets/url.h"
#include "websockets/websocket_factory.h"

using namespace ocpp::messages::ocpp20;

namespace ocpp {
namespace chargepoint {
namespace ocpp20 {

namespace {

const char* const STACK_VERSION = "2.0.0";

const char* const KEY_STACK_VERSION = "StackVersion";
const char* const KEY_LAST_SESSION_START_DATE = "LastSessionStartDate";
const char* const KEY_LAST_SESSION_UPTIME = "LastSessionUpTime";
const char* const KEY_LAST_SESSION_DISCONNECTED_TIME = "LastSessionDisconnectedTime";
const char* const KEY_TOTAL_UPTIME = "TotalUpTime";
const char* const KEY_TOTAL_DISCONNECTED_TIME = "TotalDisconnectedTime";
const char* const KEY_LAST_CONNECTION_URL = "LastConnectionUrl";

/** @brief Leading decimal number of a text as strtol reads it, low 32 bits kept */
std::uint32_t parseCount(const std::string& text) {
    return static_cast<std::uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

/** @brief The URL names the TLS scheme */
bool isSecureUrl(const std::string& url) {
    static const std::string WSS = "wss://";
    if (url.size() < WSS.size()) {
        return false;
    }
    for (size_t i = 0; i < WSS.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != WSS[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Factories

std::unique_ptr<IChargePoint20> IChargePoint20::create(const ocpp::config::IChargePointConfig20& config,
                                                       IChargePointEventsHandler20& handler) {
    std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool = std::make_shared<ocpp::helpers::TimerPool>();
    std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool = std::make_shared<ocpp::helpers::WorkerThreadPool>(2u);
    return create(config, handler, timer_pool, worker_pool);
}

std::unique_ptr<IChargePoint20> IChargePoint20::create(const ocpp::config::IChargePointConfig20& config,
                                                       IChargePointEventsHandler20& handler,
                                                       std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                                                       std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool) {
    return std::unique_ptr<IChargePoint20>(new ChargePoint20(config, handler, std::move(timer_pool), std::move(worker_pool),
                                                             std::make_unique<MessagesConverter20>()));
}

// Construction

#define OCPP20_CHARGEPOINT_HANDLER_INIT(CONSTANT, Name, INCOMING, OUTGOING) \
    OCPP20_WHEN(INCOMING, ocpp::messages::GenericMessageHandler<Name##Req, Name##Conf>(CONSTANT##_ACTION, *messages_converter), )

ChargePoint20::ChargePoint20(const ocpp::config::IChargePointConfig20& config,
                             IChargePointEventsHandler20& events_handler,
                             std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                             std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool,
                             std::unique_ptr<MessagesConverter20>&& messages_converter)
    : IChargePoint20(),
      ocpp::rpc::IRpc::IListener(),
      ocpp::rpc::IRpc::ISpy(),
      ocpp::rpc::RpcClient::IListener(),
      // The handler bases take their converters from the registry before this object owns it
      OCPP20_ACTIONS(OCPP20_CHARGEPOINT_HANDLER_INIT) m_config(config),
      m_events_handler(events_handler),
      m_timer_pool(std::move(timer_pool)),
      m_worker_pool(std::move(worker_pool)),
      m_database(),
      m_database_open(false),
      m_internal_config(m_database),
      m_messages_converter(std::move(messages_converter)),
      m_messages_validator(),
      m_stop(false),
      m_reconnect_pending(false),
      m_link_mutex(),
      m_websocket(),
      m_rpc_client(),
      m_msg_dispatcher(),
      m_msg_sender(),
      m_uptime_timer(*m_timer_pool, "Uptime timer"),
      m_reconnect_timer(*m_timer_pool, "Reconnect timer"),
      m_uptime(0),
      m_disconnected_time(0),
      m_total_uptime(0),
      m_total_disconnected_time(0),
      m_jobs() {
    if (!m_config.databasePath().empty()) {
        openDatabase();
    }
    m_uptime_timer.setCallback([this]() { processUptime(); });
    // The timer thread only queues: the connection is made on a worker
    m_reconnect_timer.setCallback([this]() { m_worker_pool->run<void>(m_jobs.wrap([this]() { doConnect(); })); });
    std::srand(static_cast<unsigned int>(std::time(nullptr)));
}

#undef OCPP20_CHARGEPOINT_HANDLER_INIT

ChargePoint20::~ChargePoint20() {
    stop();
    // Their callbacks use members released before them
    m_reconnect_timer.stop();
    m_uptime_timer.stop();
    m_jobs.close();
    closeDatabase();
}

// Database

bool ChargePoint20::openDatabase() {
    const std::string path = m_config.databasePath();
    ocpp::helpers::createParentFolders(path);
    if (!m_database.open(path)) {
        OCPP_LOG_ERROR << "Unable to open database";
        m_database.close();
        return false;
    }
    m_database_open = true;
    if (m_config.logMaxEntriesCount() != 0) {
        ocpp::log::Logger::registerDefaultLogger(m_database, m_config.logMaxEntriesCount());
    }
    initDatabase();
    return true;
}

void ChargePoint20::closeDatabase() {
    if (!m_database_open) {
        return;
    }
    // The log table's statement lives on this connection
    if (m_config.logMaxEntriesCount() != 0) {
        ocpp::log::Logger::unregisterDefaultLogger();
    }
    m_database.close();
    m_database_open = false;
}

void ChargePoint20::initDatabase() {
    m_internal_config.initDatabaseTable();

    if (m_internal_config.keyExist(KEY_STACK_VERSION)) {
        m_internal_config.setKey(KEY_STACK_VERSION, STACK_VERSION);
    } else {
        m_internal_config.createKey(KEY_STACK_VERSION, STACK_VERSION);
    }
    const char* const session_keys[][2] = {{KEY_LAST_SESSION_START_DATE, ""},
                                           {KEY_LAST_SESSION_UPTIME, "0"},
                                           {KEY_LAST_SESSION_DISCONNECTED_TIME, "0"}};
    for (const auto& key : session_keys) {
        if (!m_internal_config.keyExist(key[0])) {
            m_internal_config.createKey(key[0], key[1]);
        }
    }
    std::pair<const char*, std::atomic<std::uint32_t>*> totals[] = {
        {KEY_TOTAL_UPTIME, &m_total_uptime}, {KEY_TOTAL_DISCONNECTED_TIME, &m_total_disconnected_time}};
    for (auto& total : totals) {
        if (m_internal_config.keyExist(total.first)) {
            std::string value;
            m_internal_config.getKey(total.first, value);
            *total.second = parseCount(value);
        } else {
            m_internal_config.createKey(total.first, "0");
        }
    }
    if (!m_internal_config.keyExist(KEY_LAST_CONNECTION_URL)) {
        m_internal_config.createKey(KEY_LAST_CONNECTION_URL, "");
    }
}

bool ChargePoint20::resetData() {
    std::unique_lock<std::shared_mutex> lock(m_link_mutex);
    if (m_rpc_client) {
        return false;
    }
    OCPP_LOG_INFO << "Reset all data";
    const std::string path = m_config.databasePath();
    if (path.empty()) {
        return true;
    }
    closeDatabase();
    if (::unlink(path.c_str()) != 0) {
        OCPP_LOG_ERROR << "Unable to delete database";
        return false;
    }
    // A journal left beside the file would be applied to the new database
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        (void)::unlink((path + suffix).c_str());
    }
    m_total_uptime = 0;
    m_total_disconnected_time = 0;
    return openDatabase();
}

// Life cycle

bool ChargePoint20::start() {
    {
        std::unique_lock<std::shared_mutex> lock(m_link_mutex);
        if (m_rpc_client) {
            OCPP_LOG_ERROR << "Stack already started";
            return false;
        }
        OCPP_LOG_INFO << "Starting OCPP stack v" << STACK_VERSION << " - Central System : " << m_config.connexionUrl()
                      << " - Charge Point identifier : " << m_config.chargePointIdentifier();
        if (!m_messages_validator.load(m_config.jsonSchemasPath())) {
            OCPP_LOG_ERROR << "Unable to load all the messages validators";
            return false;
        }

        m_websocket.reset(ocpp::websockets::WebsocketFactory::newClient());
        m_rpc_client.reset(new ocpp::rpc::RpcClient(*m_websocket, "ocpp2.0.1"));
        m_rpc_client->registerListener(*this);
        m_rpc_client->registerClientListener(*this);
        m_rpc_client->registerSpy(*this);
        m_msg_dispatcher.reset(new ocpp::messages::MessageDispatcher(m_messages_validator));
        m_msg_sender.reset(new ocpp::messages::GenericMessageSender(*m_rpc_client, *m_messages_converter,
                                                                    m_messages_validator, m_config.callRequestTimeout()));
#define OCPP20_CHARGEPOINT_REGISTER(CONSTANT, Name, INCOMING, OUTGOING)                                     \
    OCPP20_WHEN(INCOMING, m_msg_dispatcher->registerHandler(                                                \
                              CONSTANT##_ACTION,                                                            \
                              static_cast<ocpp::messages::GenericMessageHandler<Name##Req, Name##Conf>&>(*this), \
                              false);)
        OCPP20_ACTIONS(OCPP20_CHARGEPOINT_REGISTER)
#undef OCPP20_CHARGEPOINT_REGISTER

        m_reconnect_pending = false;
        m_jobs.reopen();
        m_stop = false;
        // A stopped stack runs without storage: its database stays closed
        if (m_database_open) {
            m_uptime = 0;
            m_disconnected_time = 0;
            m_internal_config.setKey(KEY_LAST_SESSION_START_DATE, ocpp::types::DateTime::now().str());
            // Started once the RPC client exists: each tick asks it whether it is connected
            m_uptime_timer.start(std::chrono::milliseconds(1000));
        }
        // Under the lock: a stop from another thread waits until the link objects are in use
        return doConnect();
    }
}

bool ChargePoint20::stop() {
    {
        std::shared_lock<std::shared_mutex> lock(m_link_mutex);
        if (!m_rpc_client || m_stop.exchange(true)) {
            OCPP_LOG_ERROR << "Stack already stopped";
            return false;
        }
    }
    OCPP_LOG_INFO << "Stopping OCPP stack";

    // No reconnection or uptime job of this start runs after this
    m_reconnect_timer.stop();
    m_uptime_timer.stop();
    m_jobs.close();
    if (m_database_open) {
        saveUptime();
    }

    // Ends the exchange of a typed call waiting for its answer, and the receive thread
    const bool result = m_rpc_client->stop();

    std::unique_lock<std::shared_mutex> lock(m_link_mutex);
    m_msg_sender.reset();
    m_msg_dispatcher.reset();
    m_rpc_client.reset();
    m_websocket.reset();
    closeDatabase();
    return result;
}

bool ChargePoint20::reconnect() {
    std::shared_lock<std::shared_mutex> lock(m_link_mutex);
    if (!m_rpc_client || m_stop) {
        OCPP_LOG_ERROR << "Stack stopped";
        return false;
    }
    OCPP_LOG_INFO << "Reconnect triggered";
    scheduleReconnect();
    return true;
}

bool ChargePoint20::isConnected() const {
    std::shared_lock<std::shared_mutex> lock(m_link_mutex);
    return m_rpc_client && m_rpc_client->isConnected();
}

// Connection

bool ChargePoint20::doConnect() {
    if (m_rpc_client->isConnected()) {
        m_rpc_client->stop();
    }
    const unsigned int profile = m_config.securityProfile();

    std::string url = m_config.connexionUrl();
    if (url.empty() || (url.back() != '/')) {
        url += '/';
    }
    url += ocpp::websockets::Url::encode(m_config.chargePointIdentifier());

    ocpp::websockets::IWebsocketClient::Credentials credentials;
    const bool allowed = buildCredentials(profile, url, credentials);
    m_reconnect_pending = false;
    if (!allowed) {
        return false;
    }
    const std::chrono::milliseconds ping_interval = m_config.webSocketPingInterval();
    return m_rpc_client->start(url, credentials, m_config.connectionTimeout(), m_config.retryInterval(), ping_interval);
}

bool ChargePoint20::buildCredentials(unsigned int profile, const std::string& url,
                                     ocpp::websockets::IWebsocketClient::Credentials& credentials) {
    const std::string password = m_config.basicAuthPassword();
    if ((profile == 1u || profile == 2u) && password.empty()) {
        OCPP_LOG_ERROR << "Security profile " << profile << " needs a basic authentication password: not connecting";
        return false;
    }
    if ((profile >= 2u) && !isSecureUrl(url)) {
        OCPP_LOG_ERROR << "Security profile " << profile << " needs a wss:// URL: not connecting";
        return false;
    }
    if (!password.empty() && (profile <= 2u)) {
        credentials.basic_auth_user = m_config.chargePointIdentifier();
        credentials.basic_auth_password = password;
    }
    if (profile == 1u) {
        return true;
    }
    credentials.tls_cipher_list = m_config.tlsv12CipherList();
    credentials.tls13_cipher_suites = m_config.tlsv13CipherList();
    credentials.ca_certificate = m_config.tlsServerCertificateCa();
    if ((profile == 0u) || (profile == 3u)) {
        credentials.client_certificate = m_config.tlsClientCertificate();
        credentials.client_private_key = m_config.tlsClientCertificatePrivateKey();
        credentials.client_private_key_passphrase = m_config.tlsClientCertificatePrivateKeyPassphrase();
    }
    const bool allow_self_signed = m_config.tlsAllowSelfSignedCertificates();
    const bool allow_expired = m_config.tlsAllowExpiredCertificates();
    const bool allow_insecure = m_config.tlsAcceptNonTrustedCertificates();
    const bool skip_hostname_check = m_config.tlsSkipServerNameCheck();
    if (profile == 0u) {
        // Development setting: the server may go unchecked
        credentials.allow_self_signed = allow_self_signed;
        credentials.allow_expired = allow_expired;
        credentials.allow_insecure = allow_insecure;
        credentials.skip_hostname_check = skip_hostname_check;
    } else if (allow_self_signed || allow_expired || allow_insecure || skip_hostname_check) {
        OCPP_LOG_ERROR << "TLS settings accepting unchecked server certificates are ignored with security profile "
                       << profile;
    }
    return true;
}

void ChargePoint20::scheduleReconnect() {
    // The calls within the second before the attempt share that one attempt
    if (!m_jobs.isOpen() || m_reconnect_pending.exchange(true)) {
        return;
    }
    m_reconnect_timer.restart(std::chrono::milliseconds(1000), true);
}

void ChargePoint20::rpcClientConnected() {
    OCPP_LOG_INFO << "Connected to Central System";
    m_events_handler.connectionStateChanged(true);
}

void ChargePoint20::rpcClientFailed() {
    OCPP_LOG_ERROR << "Connection failed with Central System";
    m_events_handler.connectionFailed();
}

void ChargePoint20::rpcDisconnected() {
    // The disconnection made by stop is not reported
    if (m_stop) {
        return;
    }
    OCPP_LOG_ERROR << "Connection lost with Central System";
    m_events_handler.connectionStateChanged(false);
}

void ChargePoint20::rpcError() { OCPP_LOG_ERROR << "Connection error with Central System"; }

bool ChargePoint20::rpcCallReceived(const std::string& action,
                                    const rapidjson::Value& payload,
                                    rapidjson::Document& response,
                                    std::string& error_code,
                                    std::string& error_message) {
    // Runs on the receive thread, which stop joins before it releases the dispatcher
    if (m_stop) {
        return false;
    }
    return m_msg_dispatcher->dispatchMessage(action, payload, response, error_code, error_message);
}

void ChargePoint20::rcpMessageReceived(const std::string& msg) { OCPP_LOG_COM << "RX : " << msg; }

void ChargePoint20::rcpMessageSent(const std::string& msg) { OCPP_LOG_COM << "TX : " << msg; }

// Uptime

void ChargePoint20::processUptime() {
    m_uptime++;
    m_total_uptime++;
    if (!m_rpc_client->isConnected()) {
        m_disconnected_time++;
        m_total_disconnected_time++;
    }
    if ((m_uptime % 15u) == 0) {
        // The counters of this tick, however late the worker writes them
        const std::uint32_t uptime = m_uptime;
        const std::uint32_t disconnected = m_disconnected_time;
        const std::uint32_t total_uptime = m_total_uptime;
        const std::uint32_t total_disconnected = m_total_disconnected_time;
        m_worker_pool->run<void>(m_jobs.wrap([this, uptime, disconnected, total_uptime, total_disconnected]() {
            saveUptime(uptime, disconnected, total_uptime, total_disconnected);
        }));
    }
}

void ChargePoint20::saveUptime() {
    saveUptime(m_uptime, m_disconnected_time, m_total_uptime, m_total_disconnected_time);
}

void ChargePoint20::saveUptime(std::uint32_t uptime, std::uint32_t disconnected, std::uint32_t total_uptime,
                               std::uint32_t total_disconnected) {
    m_internal_config.setKey(KEY_LAST_SESSION_UPTIME, std::to_string(uptime));
    m_internal_config.setKey(KEY_LAST_SESSION_DISCONNECTED_TIME, std::to_string(disconnected));
    m_internal_config.setKey(KEY_TOTAL_UPTIME, std::to_string(total_uptime));
    m_internal_config.setKey(KEY_TOTAL_DISCONNECTED_TIME, std::to_string(total_disconnected));
}

// Typed calls

template <typename Request, typename Response>
bool ChargePoint20::call(const std::string& action, const Request& request, Response& response, std::string& error,
                         std::string& message) {
    const std::string identifier = m_config.chargePointIdentifier();
    // Held for the whole exchange: stop releases the sender only after the call ended
    std::shared_lock<std::shared_mutex> lock(m_link_mutex);
    if (!m_msg_sender || m_stop) {
        return false;
    }
    const ocpp::messages::CallResult result =
        m_msg_sender->call(action, request, response, error, message, nullptr, 0u);
    if (result == ocpp::messages::CallResult::Ok) {
        return true;
    }
    OCPP_LOG_ERROR << "[" << identifier << "] - " << action << " => "
                   << ((result == ocpp::messages::CallResult::Failed) ? "Timeout" : "Error");
    return false;
}

#define OCPP20_CHARGEPOINT_CALL(CONSTANT, Name, INCOMING, OUTGOING)                                            \
    OCPP20_WHEN(OUTGOING, bool ChargePoint20::call(const Name##Req& request, Name##Conf& response,          \
                                                   std::string& error, std::string& message) {                 \
        return call<Name##Req, Name##Conf>(CONSTANT##_ACTION, request, response, error, message);           \
    })
OCPP20_ACTIONS(OCPP20_CHARGEPOINT_CALL)
#undef OCPP20_CHARGEPOINT_CALL

// Incoming calls: handed to the events handler as they are

#define OCPP20_CHARGEPOINT_HANDLE(CONSTANT, Name, INCOMING, OUTGOING)                                              \
    OCPP20_WHEN(INCOMING, bool ChargePoint20::handleMessage(const Name##Req& request, Name##Conf& response,      \
                                                            std::string& error_code, std::string& error_message) { \
        return m_events_handler.on##Name(request, response, error_code, error_message);                         \
    })
OCPP20_ACTIONS(OCPP20_CHARGEPOINT_HANDLE)
#undef OCPP20_CHARGEPOINT_HANDLE

}  // namespace ocpp20
}  // namespace chargepoint
}  // namespace ocpp
