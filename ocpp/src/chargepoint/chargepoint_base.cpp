// Connection life cycle both OCPP charge points share
#include "chargepoint/chargepoint_base.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "chargepoint/istack_config.h"
#include "date_time.h"
#include "messages/generic_message_sender.h"
#include "messages/message_dispatcher.h"
#include "tools/helpers/file_helpers.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"
#include "websockets/url.h"
#include "websockets/websocket_factory.h"

namespace ocpp {
namespace chargepoint {

// This class only creates the key, empty. The URL of an attempt is handed to checkConnectionUrl,
// and storing or comparing it is up to the version.
const char* const ChargePointBase::KEY_LAST_CONNECTION_URL = "LastConnectionUrl";

namespace {

/** @brief Version written at each database opening and in the start line */
const char* const STACK_VERSION = "2.0.0";

// Keys of the internal configuration
const char* const KEY_STACK_VERSION = "StackVersion";
// The LastSession keys describe one session and are overwritten by the next, while the Total keys
// accumulate over all sessions of the same database file.
const char* const KEY_LAST_SESSION_START_DATE = "LastSessionStartDate";
const char* const KEY_LAST_SESSION_UPTIME = "LastSessionUpTime";
const char* const KEY_LAST_SESSION_DISCONNECTED_TIME = "LastSessionDisconnectedTime";
const char* const KEY_TOTAL_UPTIME = "TotalUpTime";
const char* const KEY_TOTAL_DISCONNECTED_TIME = "TotalDisconnectedTime";

}  // namespace

// Opens and connects nothing. The member order matters: m_internal_config refers to m_database,
// and both timers dereference m_timer_pool, so the pool pointer must not be null and must be set
// before them.
ChargePointBase::ChargePointBase(const ocpp::config::IStackConfig& stack_config,
                                 std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                                 std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool)
    : ocpp::rpc::IRpc::IListener(),
      ocpp::rpc::IRpc::ISpy(),
      ocpp::rpc::RpcClient::IListener(),
      m_stack_config(stack_config),
      m_timer_pool(std::move(timer_pool)),
      m_worker_pool(std::move(worker_pool)),
      m_database(),
      m_database_open(false),
      m_internal_config(m_database),
      m_reconnect_pending(false),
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
    // Runs on the timer itself, so processUptime only counts there and leaves the database writes
    // to a worker.
    m_uptime_timer.setCallback([this]() { processUptime(); });
    // The timer thread only queues: the connection is made on a worker
    m_reconnect_timer.setCallback([this]() { m_worker_pool->run<void>(m_jobs.wrap([this]() { doConnect(); })); });
    std::srand(static_cast<unsigned int>(std::time(nullptr)));
}

// Defaulted here and not in the header, where the dispatcher and the sender are only forward
// declared: their unique_ptr members need the complete types to delete them. It stops nothing
// itself, which is why the version must call endLifeCycle first.
ChargePointBase::~ChargePointBase() = default;

// To be called from the destructor of the version: a reconnection job calls hooks such as
// securityProfile, which no longer exist once the derived part is gone. Timers stop first so that
// they queue no more jobs, then the jobs end, and only then goes the database they write to.
void ChargePointBase::endLifeCycle() {
    m_reconnect_timer.stop();
    m_uptime_timer.stop();
    m_jobs.close();
    closeDatabase();
}

// Database

bool ChargePointBase::openDatabase() {
    const std::string path = m_stack_config.databasePath();
    ocpp::helpers::createParentFolders(path);
    if (!m_database.open(path)) {
        OCPP_LOG_ERROR << "Unable to open database";
        // m_database_open is still false here, so a later closeDatabase would return early and not
        // release what the failed open left.
        m_database.close();
        return false;
    }
    m_database_open = true;
    // The logger needs the open connection, and registering it before initDatabase lets lines
    // logged during the table setup reach the database too.
    if (m_stack_config.logMaxEntriesCount() != 0) {
        ocpp::log::Logger::registerDefaultLogger(m_database, m_stack_config.logMaxEntriesCount());
    }
    initDatabase();
    return true;
}

void ChargePointBase::closeDatabase() {
    // Makes a second call harmless: releaseLink closes the database, and endLifeCycle may then ask
    // for it again.
    if (!m_database_open) {
        return;
    }
    // The log table's statement lives on this connection
    if (m_stack_config.logMaxEntriesCount() != 0) {
        ocpp::log::Logger::unregisterDefaultLogger();
    }
    m_database.close();
    m_database_open = false;
}

// The configuration table has to come first, because each key below is looked up and written in
// it. Tables of the version precede the shared keys and its own keys follow them, so initOwnKeys
// can rely on everything made before.
void ChargePointBase::initDatabase() {
    m_internal_config.initDatabaseTable();
    initOwnTables();

    if (m_internal_config.keyExist(KEY_STACK_VERSION)) {
        m_internal_config.setKey(KEY_STACK_VERSION, STACK_VERSION);
    } else {
        m_internal_config.createKey(KEY_STACK_VERSION, STACK_VERSION);
    }
    const char* const session_keys[][2] = {{KEY_LAST_SESSION_START_DATE, ""},
                                           {KEY_LAST_SESSION_UPTIME, "0"},
                                           {KEY_LAST_SESSION_DISCONNECTED_TIME, "0"}};
    for (const auto& key : session_keys) {
        // Only missing keys are created, so the figures of the previous session stay readable
        // after a restart until beginSession and saveUptime replace them.
        if (!m_internal_config.keyExist(key[0])) {
            m_internal_config.createKey(key[0], key[1]);
        }
    }
    std::pair<const char*, std::atomic<std::uint32_t>*> totals[] = {
        {KEY_TOTAL_UPTIME, &m_total_uptime}, {KEY_TOTAL_DISCONNECTED_TIME, &m_total_disconnected_time}};
    // Totals go on from the stored value: if readCount gives 3600, the next tick makes it 3601.
    // With a new database the key is missing and counting starts at 0.
    for (auto& total : totals) {
        if (m_internal_config.keyExist(total.first)) {
            std::string value;
            m_internal_config.getKey(total.first, value);
            *total.second = readCount(value);
        } else {
            m_internal_config.createKey(total.first, "0");
            *total.second = 0;
        }
    }
    if (!m_internal_config.keyExist(KEY_LAST_CONNECTION_URL)) {
        m_internal_config.createKey(KEY_LAST_CONNECTION_URL, "");
    }
    initOwnKeys();
}

bool ChargePointBase::recreateDatabase() {
    // The file must not be deleted under an open connection. If the deletion fails, a missing file
    // included, the method returns false and the database stays closed.
    closeDatabase();
    const std::string path = m_stack_config.databasePath();
    if (::unlink(path.c_str()) != 0) {
        OCPP_LOG_ERROR << "Unable to delete database";
        return false;
    }
    // A journal left beside the file would be applied to the new database
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        (void)::unlink((path + suffix).c_str());
    }
    // Reset here as well as in initDatabase, which is not reached when the opening fails.
    m_total_uptime = 0;
    m_total_disconnected_time = 0;
    return openDatabase();
}

// Life cycle

bool ChargePointBase::prepareStart(const std::function<bool(const std::string&)>& load_schemas) {
    // The RPC client lives from createLink to releaseLink, so its presence doubles as the started
    // flag.
    if (m_rpc_client) {
        OCPP_LOG_ERROR << "Stack already started";
        return false;
    }
    OCPP_LOG_INFO << "Starting OCPP stack v" << STACK_VERSION << " - Central System : " << m_stack_config.connexionUrl()
                  << " - Charge Point identifier : " << m_stack_config.chargePointIdentifier();
    // Nothing has been created at this point, so a failed start leaves nothing to undo.
    if (!load_schemas(m_stack_config.jsonSchemasPath())) {
        OCPP_LOG_ERROR << "Unable to load all the messages validators";
        return false;
    }
    return true;
}

void ChargePointBase::createLink(const char* protocol,
                                 const ocpp::messages::GenericMessagesConverter& converter,
                                 const ocpp::messages::IMessagesValidator& validator,
                                 std::chrono::milliseconds late_result_keep) {
    // Each object is built on the one before: the RPC client refers to the websocket and the
    // sender to the RPC client. Calling this on a started stack would destroy the websocket under
    // its client, which prepareStart prevents by refusing a second start.
    m_websocket.reset(ocpp::websockets::WebsocketFactory::newClient());
    m_rpc_client.reset(new ocpp::rpc::RpcClient(*m_websocket, protocol, nullptr, late_result_keep));
    // The listeners are registered before doConnect can start the client, so the first connection
    // event already reaches this object.
    m_rpc_client->registerListener(*this);
    m_rpc_client->registerClientListener(*this);
    m_rpc_client->registerSpy(*this);
    m_msg_dispatcher.reset(new ocpp::messages::MessageDispatcher(validator));
    m_msg_sender.reset(
        new ocpp::messages::GenericMessageSender(*m_rpc_client, converter, validator, m_stack_config.callRequestTimeout()));
}

// Undoes createLink in reverse, users before what they use. endSession has to come first, since a
// reconnection job dereferences m_rpc_client without a check.
void ChargePointBase::releaseLink() {
    m_msg_sender.reset();
    m_msg_dispatcher.reset();
    m_rpc_client.reset();
    m_websocket.reset();
    closeDatabase();
}

void ChargePointBase::beginSession() {
    // Only the session counters restart; the totals keep running. The start date is written at
    // once, so the database must already be open.
    m_uptime = 0;
    m_disconnected_time = 0;
    m_internal_config.setKey(KEY_LAST_SESSION_START_DATE, ocpp::types::DateTime::now().str());
}

void ChargePointBase::endSession() {
    // With the timers stopped first, no tick can queue a job while the guard is being closed.
    // Afterwards scheduleReconnect ignores triggers, because m_jobs is no longer open.
    m_uptime_timer.stop();
    m_reconnect_timer.stop();
    // No reconnection or uptime job of this start runs after this
    m_jobs.close();
}

bool ChargePointBase::requestReconnect() {
    if (!m_rpc_client) {
        OCPP_LOG_ERROR << "Stack stopped";
        return false;
    }
    OCPP_LOG_INFO << "Reconnect triggered";
    // True means the request was taken, possibly by joining an attempt already pending; it says
    // nothing about the outcome of the connection.
    scheduleReconnect();
    return true;
}

void ChargePointBase::scheduleReconnect() {
    // Triggers within the second before the attempt share that one attempt
    if (!m_jobs.isOpen() || m_reconnect_pending.exchange(true)) {
        return;
    }
    m_reconnect_timer.restart(std::chrono::milliseconds(1000), true);
}

// Connection

bool ChargePointBase::doConnect() {
    // An open link is dropped first, so that the URL, profile and credentials read below apply to
    // a new connection.
    if (m_rpc_client->isConnected()) {
        m_rpc_client->stop();
    }
    const unsigned int profile = securityProfile();

    std::string url = m_stack_config.connexionUrl();
    if (url.empty() || (url.back() != '/')) {
        url += '/';
    }
    // The identifier is encoded so that it stays one path segment: a base ending in "/ocpp" and
    // the identifier "CP 1" give "/ocpp/CP%201". The slash is added above only when the base lacks
    // it.
    url += ocpp::websockets::Url::encode(m_stack_config.chargePointIdentifier());
    // Called before the profile is checked, so the hook also sees the URL of an attempt that is
    // then refused.
    checkConnectionUrl(url);

    ocpp::websockets::IWebsocketClient::Credentials credentials;
    const bool allowed = buildCredentials(profile, url, credentials);
    // Cleared before the start and on refusal alike, so that a later trigger can arm another
    // attempt. Left set, it would make scheduleReconnect ignore every further trigger.
    m_reconnect_pending = false;
    // The former link is already stopped by now, and no retry is scheduled here. A reconnection
    // job drops this result, so only the log tells of it.
    if (!allowed) {
        return false;
    }
    return m_rpc_client->start(url, credentials, m_stack_config.connectionTimeout(), m_stack_config.retryInterval(),
                               webSocketPingInterval());
}

bool ChargePointBase::checkSecurityProfile(unsigned int profile, const std::string& url) const {
    (void)profile;
    (void)url;
    // By default no profile is forbidden; a version overrides this to restrict them.
    return true;
}

bool ChargePointBase::buildCredentials(unsigned int profile, const std::string& url,
                                       ocpp::websockets::IWebsocketClient::Credentials& credentials) {
    // Profile 1 gets the password without TLS settings, profile 2 the password and TLS, profile 3
    // TLS with a client certificate and no password. Profile 0 can have all of them.
    if (!checkSecurityProfile(profile, url)) {
        return false;
    }
    std::string password;
    // The hook is not asked for a password with profile 3. Without a password the user name is
    // left out too.
    if ((profile <= 2u) && basicAuthPassword(password)) {
        credentials.basic_auth_user = m_stack_config.chargePointIdentifier();
        credentials.basic_auth_password = password;
    }
    if (profile == 1u) {
        return true;
    }
    credentials.tls_cipher_list = m_stack_config.tlsv12CipherList();
    credentials.tls13_cipher_suites = m_stack_config.tlsv13CipherList();
    return tlsCredentials(profile, credentials);
}

bool ChargePointBase::tlsCredentials(unsigned int profile, ocpp::websockets::IWebsocketClient::Credentials& credentials) {
    credentials.ca_certificate = m_stack_config.tlsServerCertificateCa();
    // Profile 2 takes only the CA, since there the station identifies itself by password and not
    // by certificate.
    if ((profile == 0u) || (profile == 3u)) {
        credentials.client_certificate = m_stack_config.tlsClientCertificate();
        credentials.client_private_key = m_stack_config.tlsClientCertificatePrivateKey();
        credentials.client_private_key_passphrase = m_stack_config.tlsClientCertificatePrivateKeyPassphrase();
    }
    const bool allow_self_signed = m_stack_config.tlsAllowSelfSignedCertificates();
    const bool allow_expired = m_stack_config.tlsAllowExpiredCertificates();
    const bool allow_insecure = m_stack_config.tlsAcceptNonTrustedCertificates();
    const bool skip_hostname_check = m_stack_config.tlsSkipServerNameCheck();
    // The relaxations are copied for profile 0 alone. With another profile they are logged and
    // left out, and the connection still goes ahead with the checks in place.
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

// Connection state

void ChargePointBase::rpcClientConnected() {
    OCPP_LOG_INFO << "Connected to Central System";
    connected();
}

void ChargePointBase::rpcClientFailed() {
    OCPP_LOG_ERROR << "Connection failed with Central System";
    connectionFailed();
}

void ChargePointBase::rpcDisconnected() {
    // The disconnection made by stop is not reported
    if (isStopping()) {
        // Skips the hook as well as the log line, so the version does not take its own stop for a
        // lost link.
        return;
    }
    OCPP_LOG_ERROR << "Connection lost with Central System";
    disconnected();
}

// An error is only logged; state changes reach the version through the other callbacks.
void ChargePointBase::rpcError() { OCPP_LOG_ERROR << "Connection error with Central System"; }

bool ChargePointBase::rpcCallReceived(const std::string& action,
                                      const rapidjson::Value& payload,
                                      rapidjson::Document& response,
                                      std::string& error_code,
                                      std::string& error_message) {
    // On refusal the dispatcher is not involved, and the error fields go back as acceptsCall left
    // them.
    if (!acceptsCall(error_code, error_message)) {
        return false;
    }
    return m_msg_dispatcher->dispatchMessage(action, payload, response, error_code, error_message);
}

void ChargePointBase::rcpMessageReceived(const std::string& msg) { OCPP_LOG_COM << "RX : " << msg; }

void ChargePointBase::rcpMessageSent(const std::string& msg) {
    messageSent();
    OCPP_LOG_COM << "TX : " << msg;
}

// Uptime

void ChargePointBase::processUptime() {
    // One tick is one second. Without an RPC client the time counts as uptime but not as
    // disconnected.
    m_uptime++;
    m_total_uptime++;
    if (m_rpc_client && !m_rpc_client->isConnected()) {
        m_disconnected_time++;
        m_total_disconnected_time++;
    }
    // Saves at 15, 30, 45 and so on, which limits database writes; a sudden power loss costs
    // roughly the last 15 seconds of counting.
    if ((m_uptime % 15u) == 0) {
        // The counters of this tick, however late the worker writes them
        const std::uint32_t uptime = m_uptime;
        const std::uint32_t disconnected = m_disconnected_time;
        const std::uint32_t total_uptime = m_total_uptime;
        const std::uint32_t total_disconnected = m_total_disconnected_time;
        // Wrapped by m_jobs so that endSession can end it before the database is closed.
        m_worker_pool->run<void>(m_jobs.wrap([this, uptime, disconnected, total_uptime, total_disconnected]() {
            saveUptime(uptime, disconnected, total_uptime, total_disconnected);
        }));
    }
}

void ChargePointBase::saveUptime() {
    // Writes the current counters in the calling thread, without the queue, so the seconds since
    // the last multiple of 15 can be stored too.
    saveUptime(m_uptime, m_disconnected_time, m_total_uptime, m_total_disconnected_time);
}

void ChargePointBase::saveUptime(std::uint32_t uptime, std::uint32_t disconnected, std::uint32_t total_uptime,
                                 std::uint32_t total_disconnected) {
    // These keys were all created by initDatabase, so setting them is enough.
    m_internal_config.setKey(KEY_LAST_SESSION_UPTIME, std::to_string(uptime));
    m_internal_config.setKey(KEY_LAST_SESSION_DISCONNECTED_TIME, std::to_string(disconnected));
    m_internal_config.setKey(KEY_TOTAL_UPTIME, std::to_string(total_uptime));
    m_internal_config.setKey(KEY_TOTAL_DISCONNECTED_TIME, std::to_string(total_disconnected));
}

}  // namespace chargepoint
}  // namespace ocpp
