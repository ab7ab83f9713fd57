#include "chargepoint/ocpp16/chargepoint.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "chargepoint/ocpp16/authent/authent_manager.h"
#include "chargepoint/ocpp16/config/config_manager.h"
#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/datatransfer/data_transfer_manager.h"
#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "chargepoint/ocpp16/iso15118/iso15118_manager.h"
#include "chargepoint/ocpp16/maintenance/maintenance_manager.h"
#include "chargepoint/ocpp16/reservation/reservation_manager.h"
#include "chargepoint/ocpp16/metervalues/meter_values_manager.h"
#include "chargepoint/ocpp16/requestfifo/request_fifo_manager.h"
#include "chargepoint/ocpp16/smartcharging/smart_charging_manager.h"
#include "chargepoint/ocpp16/transaction/transaction_manager.h"
#include "chargepoint/ocpp16/status/status_manager.h"
#include "chargepoint/ocpp16/trigger/trigger_message_manager.h"
#include "date_time.h"
#include "messages/generic_message_sender.h"
#include "messages/message_dispatcher.h"
#include "tools/helpers/file_helpers.h"
#include "tools/helpers/string_helpers.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"
#include "tools/x509/private_key.h"
#include "websockets/url.h"
#include "websockets/websocket_factory.h"

using namespace ocpp::types;
using namespace ocpp::types::ocpp16;

namespace ocpp {
namespace chargepoint {

namespace {

const char* const STACK_VERSION = "2.0.0";

const char* const KEY_STACK_VERSION = "StackVersion";
const char* const KEY_LAST_SESSION_START_DATE = "LastSessionStartDate";
const char* const KEY_LAST_SESSION_UPTIME = "LastSessionUpTime";
const char* const KEY_LAST_SESSION_DISCONNECTED_TIME = "LastSessionDisconnectedTime";
const char* const KEY_TOTAL_UPTIME = "TotalUpTime";
const char* const KEY_TOTAL_DISCONNECTED_TIME = "TotalDisconnectedTime";
const char* const KEY_LAST_CONNECTION_URL = "LastConnectionUrl";
const char* const KEY_LAST_REGISTRATION_STATUS = "LastRegistrationStatus";

const char* const NOT_STARTED = "Stack is not started";
const char* const NOT_ACCEPTED = "Charge Point has not been accepted by Central System";

/** @brief Decimal text of an unsigned 32-bit count; 0 for any other text */
std::uint32_t parseCount(const std::string& text) {
    if (text.empty() || (text.size() > 10u) || (text.find_first_not_of("0123456789") != std::string::npos)) {
        return 0;
    }
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return (value > 0xFFFFFFFFull) ? 0u : static_cast<std::uint32_t>(value);
}

/**
 * @brief Shared hold on the managers for one operation. While stop holds them alone the
 *        operation does not wait (a job that stop waits for may be the caller) and sees none.
 */
class ManagersHold {
public:
    ManagersHold(std::shared_mutex& mutex, const std::atomic<bool>& stopping) : m_lock(mutex, std::try_to_lock) {
        if (!m_lock.owns_lock() && !stopping) {
            m_lock.lock();
        }
    }
    bool held() const { return m_lock.owns_lock(); }

private:
    std::shared_lock<std::shared_mutex> m_lock;
};

}  // namespace

std::unique_ptr<IChargePoint> IChargePoint::create(const ocpp::config::IChargePointConfig& stack_config,
                                                   ocpp::config::IOcppConfig& ocpp_config,
                                                   IChargePointEventsHandler& events_handler) {
    std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool = std::make_shared<ocpp::helpers::TimerPool>();
    std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool = std::make_shared<ocpp::helpers::WorkerThreadPool>(2u);
    return create(stack_config, ocpp_config, events_handler, timer_pool, worker_pool);
}

std::unique_ptr<IChargePoint> IChargePoint::create(const ocpp::config::IChargePointConfig& stack_config,
                                                   ocpp::config::IOcppConfig& ocpp_config,
                                                   IChargePointEventsHandler& events_handler,
                                                   std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                                                   std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool) {
    return std::unique_ptr<IChargePoint>(
        new ChargePoint(stack_config, ocpp_config, events_handler, timer_pool, worker_pool));
}

ChargePoint::ChargePoint(const ocpp::config::IChargePointConfig& stack_config,
                         ocpp::config::IOcppConfig& ocpp_config,
                         IChargePointEventsHandler& events_handler,
                         std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                         std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool)
    : m_stack_config(stack_config),
      m_ocpp_config(ocpp_config),
      m_events_handler(events_handler),
      m_timer_pool(timer_pool),
      m_worker_pool(worker_pool),
      m_database(),
      m_database_open(false),
      m_internal_config(m_database),
      m_messages_converter(),
      m_messages_validator(),
      m_requests_fifo(m_database),
      m_security_manager(stack_config, ocpp_config, m_database, events_handler, *worker_pool, m_messages_converter,
                         m_requests_fifo, *this),
      m_reconnect_scheduled(false),
      m_websocket(),
      m_rpc_client(),
      m_msg_dispatcher(),
      m_msg_sender(),
      m_connectors(ocpp_config, m_database, *timer_pool),
      m_uptime_timer(*timer_pool, "Uptime timer"),
      m_reconnect_timer(*timer_pool, "Reconnect timer"),
      m_uptime(0),
      m_disconnected_time(0),
      m_total_uptime(0),
      m_total_disconnected_time(0),
      m_stopping(false),
      m_managers_mutex(),
      m_jobs() {
    openDatabase();
    m_uptime_timer.setCallback([this]() { processUptime(); });
    // Timer callbacks only queue: the connection is set up on a worker
    m_reconnect_timer.setCallback([this]() { m_worker_pool->run<void>(m_jobs.wrap([this]() { doConnect(); })); });
    std::srand(static_cast<unsigned int>(std::time(nullptr)));
}

ChargePoint::~ChargePoint() {
    stop();
    // Their callbacks use the members destroyed before them
    m_reconnect_timer.stop();
    m_uptime_timer.stop();
    m_jobs.close();
    closeDatabase();
}

// Database

bool ChargePoint::openDatabase() {
    const std::string path = m_stack_config.databasePath();
    ocpp::helpers::createParentFolders(path);
    if (!m_database.open(path)) {
        OCPP_LOG_ERROR << "Unable to open database";
        m_database.close();
        return false;
    }
    m_database_open = true;
    if (m_stack_config.logMaxEntriesCount() != 0) {
        ocpp::log::Logger::registerDefaultLogger(m_database, m_stack_config.logMaxEntriesCount());
    }
    initDatabase();
    return true;
}

void ChargePoint::closeDatabase() {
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

void ChargePoint::initDatabase() {
    m_internal_config.initDatabaseTable();
    m_connectors.initDatabaseTable();
    m_requests_fifo.initDatabaseTable();
    m_security_manager.initDatabaseTable();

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
    std::pair<const char*, std::atomic<std::uint32_t>*> totals[] = {{KEY_TOTAL_UPTIME, &m_total_uptime},
                                                                     {KEY_TOTAL_DISCONNECTED_TIME, &m_total_disconnected_time}};
    for (auto& total : totals) {
        if (m_internal_config.keyExist(total.first)) {
            std::string value;
            m_internal_config.getKey(total.first, value);
            *total.second = parseCount(value);
        } else {
            m_internal_config.createKey(total.first, "0");
            *total.second = 0;
        }
    }
    if (!m_internal_config.keyExist(KEY_LAST_CONNECTION_URL)) {
        m_internal_config.createKey(KEY_LAST_CONNECTION_URL, "");
    }
    if (!m_internal_config.keyExist(KEY_LAST_REGISTRATION_STATUS)) {
        m_internal_config.createKey(KEY_LAST_REGISTRATION_STATUS,
                                    RegistrationStatusHelper.toString(RegistrationStatus::Rejected));
    }
}

bool ChargePoint::resetData() {
    std::unique_lock<std::shared_mutex> lock(m_managers_mutex);
    if (m_rpc_client) {
        return false;
    }
    OCPP_LOG_INFO << "Reset all data";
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
    m_total_uptime = 0;
    m_total_disconnected_time = 0;
    return openDatabase();
}

bool ChargePoint::resetConnectorData() {
    std::unique_lock<std::shared_mutex> lock(m_managers_mutex);
    if (m_rpc_client) {
        return false;
    }
    m_connectors.resetConnectors();
    return true;
}

// Life cycle

bool ChargePoint::start() {
    {
        std::unique_lock<std::shared_mutex> lock(m_managers_mutex);
        if (m_rpc_client) {
            OCPP_LOG_ERROR << "Stack already started";
            return false;
        }
        OCPP_LOG_INFO << "Starting OCPP stack v" << STACK_VERSION
                      << " - Central System : " << m_stack_config.connexionUrl()
                      << " - Charge Point identifier : " << m_stack_config.chargePointIdentifier();
        if (!m_messages_validator.load(m_stack_config.jsonSchemasPath())) {
            OCPP_LOG_ERROR << "Unable to load all the messages validators";
            return false;
        }
        // A start after a stop works on the reopened database
        if (!m_database_open) {
            openDatabase();
        }

        m_uptime = 0;
        m_disconnected_time = 0;
        m_internal_config.setKey(KEY_LAST_SESSION_START_DATE, DateTime::now().str());
        m_reconnect_scheduled = false;
        m_stopping = false;
        m_jobs.reopen();

        m_websocket.reset(ocpp::websockets::WebsocketFactory::newClient());
        m_rpc_client.reset(new ocpp::rpc::RpcClient(*m_websocket, "ocpp1.6"));
        m_rpc_client->registerListener(*this);
        m_rpc_client->registerClientListener(*this);
        m_rpc_client->registerSpy(*this);
        m_msg_dispatcher.reset(new ocpp::messages::MessageDispatcher(m_messages_validator));
        m_msg_sender.reset(new ocpp::messages::GenericMessageSender(
            *m_rpc_client, m_messages_converter, m_messages_validator, m_stack_config.callRequestTimeout()));

        // The managers register their handlers with the dispatcher as they are built
        m_config_manager.reset(new ConfigManager(m_ocpp_config, m_messages_converter, *m_msg_dispatcher));
        m_trigger_manager.reset(new TriggerMessageManager(m_connectors, m_messages_converter, *m_msg_dispatcher));
        m_authent_manager.reset(new AuthentManager(m_stack_config, m_ocpp_config, m_database, m_internal_config,
                                                   m_messages_converter, *m_msg_dispatcher, *m_msg_sender));
        m_status_manager.reset(new StatusManager(m_stack_config, m_ocpp_config, m_events_handler, m_internal_config,
                                                 *m_timer_pool, *m_worker_pool, m_connectors, *m_msg_dispatcher,
                                                 *m_msg_sender, m_messages_converter, *m_trigger_manager));
        m_reservation_manager.reset(new ReservationManager(m_ocpp_config, m_events_handler, *m_timer_pool,
                                                           *m_worker_pool, m_connectors, m_messages_converter,
                                                           *m_msg_dispatcher, *m_status_manager, *m_authent_manager));
        m_meter_values_manager.reset(new MeterValuesManager(m_ocpp_config, m_database, m_events_handler,
                                                            *m_timer_pool, *m_worker_pool, m_connectors,
                                                            *m_msg_sender, m_requests_fifo, *m_status_manager,
                                                            *m_trigger_manager, *m_config_manager));
        m_smart_charging_manager.reset(new SmartChargingManager(m_stack_config, m_ocpp_config, m_database,
                                                                m_events_handler, *m_timer_pool, *m_worker_pool,
                                                                m_connectors, m_messages_converter, *m_msg_dispatcher));
        m_transaction_manager.reset(new TransactionManager(
            m_ocpp_config, m_events_handler, m_connectors, m_messages_converter, *m_msg_dispatcher, m_requests_fifo,
            *m_reservation_manager, *m_meter_values_manager, *m_smart_charging_manager,
            m_stack_config.callRequestTimeout()));
        m_data_transfer_manager.reset(
            new DataTransferManager(m_events_handler, m_messages_converter, *m_msg_dispatcher, *m_msg_sender));
        m_maintenance_manager.reset(new MaintenanceManager(
            m_stack_config, m_ocpp_config, m_internal_config, m_events_handler, *m_worker_pool, m_messages_converter,
            *m_msg_dispatcher, *m_msg_sender, m_connectors, *m_trigger_manager, m_security_manager,
            m_maintenance_clock));
        m_requests_fifo_manager.reset(new RequestFifoManager(m_ocpp_config, *m_timer_pool,
                                                             *m_worker_pool, m_connectors, *m_msg_sender,
                                                             m_requests_fifo, *m_status_manager, *m_authent_manager));
        m_requests_fifo_manager->setStartTransactionListener(m_transaction_manager.get());
        m_iso15118_manager.reset(new Iso15118Manager(m_ocpp_config, m_events_handler, *m_timer_pool, *m_worker_pool,
                                                     m_messages_converter, *m_msg_sender, *m_authent_manager,
                                                     *m_data_transfer_manager, m_security_manager));

        m_config_manager->registerConfigChangedListener("AuthorizationKey", *this);
        m_config_manager->registerConfigChangedListener("SecurityProfile", *this);
        m_security_manager.start(*m_msg_sender, *m_msg_dispatcher, *m_trigger_manager, *m_config_manager);

        // Started after the RPC client exists: each tick asks it whether it is connected
        m_uptime_timer.start(std::chrono::milliseconds(1000));
    }
    return doConnect();
}

bool ChargePoint::stop() {
    if (!m_rpc_client) {
        OCPP_LOG_ERROR << "Stack already stopped";
        return false;
    }
    OCPP_LOG_INFO << "Stopping OCPP stack";

    m_uptime_timer.stop();
    m_reconnect_timer.stop();
    // No reconnection or uptime job of this start runs after this
    m_jobs.close();
    saveUptime();

    const bool result = m_rpc_client->stop();
    // A configuration change received until then may have armed it again
    m_reconnect_timer.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    m_stopping = true;
    {
        std::unique_lock<std::shared_mutex> lock(m_managers_mutex);
        // Every manager ends its timers and jobs before any is destroyed: they call each other
        stopManagers();
        destroyManagers();
        m_security_manager.stop();
        m_msg_sender.reset();
        m_msg_dispatcher.reset();
        m_rpc_client.reset();
        m_websocket.reset();
        closeDatabase();
    }
    m_stopping = false;
    return result;
}

void ChargePoint::stopManagers() {
    if (m_requests_fifo_manager) {
        m_requests_fifo_manager->setStartTransactionListener(nullptr);
        m_requests_fifo_manager->stop();
    }
    if (m_meter_values_manager) {
        m_meter_values_manager->stop();
    }
    if (m_status_manager) {
        m_status_manager->stop();
    }
    if (m_reservation_manager) {
        m_reservation_manager->stop();
    }
    if (m_smart_charging_manager) {
        m_smart_charging_manager->stop();
    }
    // Ends the waits and joins the workers: a transfer in flight is awaited
    if (m_maintenance_manager) {
        m_maintenance_manager->stop();
    }
    if (m_iso15118_manager) {
        m_iso15118_manager->stop();
    }
}

void ChargePoint::destroyManagers() {
    m_config_manager.reset();
    m_authent_manager.reset();
    m_reservation_manager.reset();
    m_trigger_manager.reset();
    m_status_manager.reset();
    m_transaction_manager.reset();
    m_data_transfer_manager.reset();
    m_meter_values_manager.reset();
    m_smart_charging_manager.reset();
    m_maintenance_manager.reset();
    m_requests_fifo_manager.reset();
    m_iso15118_manager.reset();
}

bool ChargePoint::reconnect() {
    if (!m_rpc_client) {
        OCPP_LOG_ERROR << "Stack stopped";
        return false;
    }
    OCPP_LOG_INFO << "Reconnect triggered";
    scheduleReconnect();
    return true;
}

// Connection

bool ChargePoint::doConnect() {
    if (m_rpc_client->isConnected()) {
        m_rpc_client->stop();
    }
    const unsigned int profile = m_ocpp_config.securityProfile();

    std::string url = m_stack_config.connexionUrl();
    if (url.empty() || (url.back() != '/')) {
        url += '/';
    }
    url += ocpp::websockets::Url::encode(m_stack_config.chargePointIdentifier());

    std::string last_url;
    m_internal_config.getKey(KEY_LAST_CONNECTION_URL, last_url);
    if (last_url != url) {
        m_internal_config.setKey(KEY_LAST_CONNECTION_URL, url);
        m_internal_config.setKey(KEY_LAST_REGISTRATION_STATUS,
                                 RegistrationStatusHelper.toString(RegistrationStatus::Rejected));
        m_events_handler.connectionUrlChanged(url);
        OCPP_LOG_INFO << "Connection URL has changed, reset registration status";
    }

    ocpp::websockets::IWebsocketClient::Credentials credentials;
    if (!buildCredentials(profile, credentials)) {
        m_reconnect_scheduled = false;
        return false;
    }

    m_reconnect_scheduled = false;
    return m_rpc_client->start(url, credentials, m_stack_config.connectionTimeout(), m_stack_config.retryInterval(),
                               std::chrono::milliseconds(m_ocpp_config.webSocketPingInterval()));
}

bool ChargePoint::buildCredentials(unsigned int profile, ocpp::websockets::IWebsocketClient::Credentials& credentials) {
    const std::string authorization_key = m_ocpp_config.authorizationKey();
    if (!authorization_key.empty() && (profile <= 2u)) {
        std::vector<std::uint8_t> password = ocpp::helpers::fromHexString(authorization_key);
        if (password.empty()) {
            OCPP_LOG_ERROR << "AuthorizationKey is not a hexadecimal text: connecting with an empty password";
        }
        credentials.basic_auth_user = m_stack_config.chargePointIdentifier();
        credentials.basic_auth_password.assign(password.begin(), password.end());
    }
    if (profile == 1u) {
        return true;
    }
    credentials.tls_cipher_list = m_stack_config.tlsv12CipherList();
    credentials.tls13_cipher_suites = m_stack_config.tlsv13CipherList();
    if ((profile == 0u) || !m_stack_config.internalCertificateManagementEnabled()) {
        credentials.ca_certificate = m_stack_config.tlsServerCertificateCa();
        if ((profile == 0u) || (profile == 3u)) {
            credentials.client_certificate = m_stack_config.tlsClientCertificate();
            credentials.client_private_key = m_stack_config.tlsClientCertificatePrivateKey();
            credentials.client_private_key_passphrase = m_stack_config.tlsClientCertificatePrivateKeyPassphrase();
        }
        const bool allow_self_signed = m_stack_config.tlsAllowSelfSignedCertificates();
        const bool allow_expired = m_stack_config.tlsAllowExpiredCertificates();
        const bool allow_insecure = m_stack_config.tlsAcceptNonTrustedCertificates();
        const bool skip_hostname_check = m_stack_config.tlsSkipServerNameCheck();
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
    } else {
        // Certificates stored by the stack, handed over in memory: no key is written to a file
        credentials.pem_in_memory = true;
        credentials.ca_certificate =
            m_security_manager.getCaCertificates(CertificateUseEnumType::CentralSystemRootCertificate);
        if (credentials.ca_certificate.empty()) {
            // An empty list would leave the server to the system's CAs
            OCPP_LOG_ERROR << "No valid central system root certificate installed: not connecting with security "
                              "profile "
                           << profile;
            return false;
        }
        if (profile == 3u) {
            const std::string passphrase = m_stack_config.tlsClientCertificatePrivateKeyPassphrase();
            std::string private_key;
            credentials.client_certificate = m_security_manager.getChargePointCertificate(private_key);
            if (!private_key.empty()) {
                const ocpp::x509::PrivateKey key(private_key, passphrase);
                if (key.isValid()) {
                    credentials.client_private_key = key.privatePemUnencrypted();
                } else {
                    OCPP_LOG_ERROR << "The stored client certificate private key does not open with "
                                      "TlsClientCertificatePrivateKeyPassphrase: connecting without it";
                }
            }
            credentials.client_private_key_passphrase = passphrase;
        }
    }
    return true;
}

void ChargePoint::scheduleReconnect() {
    // Triggers within the second before the attempt give that one attempt
    if (!m_jobs.isOpen() || m_reconnect_scheduled.exchange(true)) {
        return;
    }
    m_reconnect_timer.restart(std::chrono::milliseconds(1000), true);
}

void ChargePoint::rpcClientConnected() {
    OCPP_LOG_INFO << "Connected to Central System";
    if (m_status_manager) {
        m_status_manager->updateConnectionStatus(true);
    }
    if (m_requests_fifo_manager) {
        m_requests_fifo_manager->updateConnectionStatus(true);
    }
    m_events_handler.connectionStateChanged(true);
}

void ChargePoint::rpcClientFailed() {
    OCPP_LOG_ERROR << "Connection failed with Central System";
    std::string text;
    m_internal_config.getKey(KEY_LAST_REGISTRATION_STATUS, text);
    const RegistrationStatus status = RegistrationStatusHelper.fromString(text);
    if (status == RegistrationStatus::Accepted) {
        OCPP_LOG_INFO << "Last registration status was accepted, offline actions are allowed";
        if (m_status_manager) {
            m_status_manager->forceRegistrationStatus(RegistrationStatus::Accepted);
        }
    }
    m_events_handler.connectionFailed(status);
}

void ChargePoint::rpcDisconnected() {
    // The disconnection made by stop is silent
    if (!m_uptime_timer.isStarted()) {
        return;
    }
    OCPP_LOG_ERROR << "Connection lost with Central System";
    if (m_status_manager) {
        m_status_manager->updateConnectionStatus(false);
    }
    if (m_requests_fifo_manager) {
        m_requests_fifo_manager->updateConnectionStatus(false);
    }
    m_events_handler.connectionStateChanged(false);
}

void ChargePoint::rpcError() { OCPP_LOG_ERROR << "Connection error with Central System"; }

bool ChargePoint::rpcCallReceived(const std::string& action,
                                  const rapidjson::Value& payload,
                                  rapidjson::Document& response,
                                  std::string& error_code,
                                  std::string& error_message) {
    if (m_uptime_timer.isStarted()) {
        return m_msg_dispatcher->dispatchMessage(action, payload, response, error_code, error_message);
    }
    // A call must be answered even while the stack stops
    error_code = "InternalError";
    error_message = NOT_STARTED;
    return false;
}

void ChargePoint::rcpMessageReceived(const std::string& msg) { OCPP_LOG_COM << "RX : " << msg; }

void ChargePoint::rcpMessageSent(const std::string& msg) {
    if (m_status_manager) {
        m_status_manager->resetHeartBeatTimer();
    }
    OCPP_LOG_COM << "TX : " << msg;
}

void ChargePoint::configurationValueChanged(const std::string& key) {
    if (key == "authorizationkey") {
        // With profile 3 the key is not used for the connection
        if (m_ocpp_config.securityProfile() != 3u) {
            OCPP_LOG_INFO << "AuthorizationKey modified, reconnect with new credentials";
            scheduleReconnect();
        }
        m_security_manager.logSecurityEvent("ReconfigurationOfSecurityParameters", "AuthorizationKey", false);
    } else if (key == "securityprofile") {
        OCPP_LOG_INFO << "SecurityProfile modified, reconnect with new security profile";
        scheduleReconnect();
        m_security_manager.logSecurityEvent("ReconfigurationOfSecurityParameters",
                                            "SecurityProfile : " + std::to_string(m_ocpp_config.securityProfile()),
                                            false);
    }
}

// Uptime

void ChargePoint::processUptime() {
    m_uptime++;
    m_total_uptime++;
    if (m_rpc_client && !m_rpc_client->isConnected()) {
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

void ChargePoint::saveUptime() {
    saveUptime(m_uptime, m_disconnected_time, m_total_uptime, m_total_disconnected_time);
}

void ChargePoint::saveUptime(std::uint32_t uptime, std::uint32_t disconnected, std::uint32_t total_uptime,
                             std::uint32_t total_disconnected) {
    m_internal_config.setKey(KEY_LAST_SESSION_UPTIME, std::to_string(uptime));
    m_internal_config.setKey(KEY_LAST_SESSION_DISCONNECTED_TIME, std::to_string(disconnected));
    m_internal_config.setKey(KEY_TOTAL_UPTIME, std::to_string(total_uptime));
    m_internal_config.setKey(KEY_TOTAL_DISCONNECTED_TIME, std::to_string(total_disconnected));
}

// Manager accessors

namespace {
template <typename Manager>
Manager& existing(const std::unique_ptr<Manager>& manager) {
    if (!manager) {
        throw std::runtime_error("Stack is not started!");
    }
    return *manager;
}
}  // namespace

ConfigManager& ChargePoint::getConfigManager() const { return existing(m_config_manager); }
StatusManager& ChargePoint::getStatusManager() const { return existing(m_status_manager); }
AuthentManager& ChargePoint::getAuthentManager() const { return existing(m_authent_manager); }
TriggerMessageManager& ChargePoint::getTriggerManager() const { return existing(m_trigger_manager); }
ReservationManager& ChargePoint::getReservationManager() const { return existing(m_reservation_manager); }
DataTransferManager& ChargePoint::getDataTransferManager() const { return existing(m_data_transfer_manager); }
SmartChargingManager& ChargePoint::getSmartChargingManager() const { return existing(m_smart_charging_manager); }
TransactionManager& ChargePoint::getTransactionManager() const { return existing(m_transaction_manager); }
MeterValuesManager& ChargePoint::getMeterValuesManager() const { return existing(m_meter_values_manager); }
RequestFifoManager& ChargePoint::getRequestsFifoManager() const { return existing(m_requests_fifo_manager); }

// Operations

bool ChargePoint::isStarted() const {
    if (!m_status_manager) {
        OCPP_LOG_ERROR << NOT_STARTED;
        return false;
    }
    return true;
}

bool ChargePoint::isRegistered(bool not_rejected) const {
    if (!isStarted()) {
        return false;
    }
    const RegistrationStatus status = m_status_manager->getRegistrationStatus();
    const bool allowed = not_rejected ? (status != RegistrationStatus::Rejected) : (status == RegistrationStatus::Accepted);
    if (!allowed) {
        OCPP_LOG_ERROR << NOT_ACCEPTED;
    }
    return allowed;
}

/** @brief Guard of an operation: hold the managers, then check the stack's state */
#define OCPP16_GUARD(check, refusal)                  \
    ManagersHold hold(m_managers_mutex, m_stopping); \
    if (!hold.held()) {                              \
        OCPP_LOG_ERROR << NOT_STARTED;               \
        return refusal;                              \
    }                                                \
    if (!(check)) {                                  \
        return refusal;                              \
    }

/** @brief Refusal of an operation whose manager does not exist (yet) */
#define OCPP16_NEEDS(manager, refusal)  \
    if (!(manager)) {                   \
        OCPP_LOG_ERROR << NOT_STARTED;  \
        return refusal;                 \
    }

RegistrationStatus ChargePoint::getRegistrationStatus() {
    ManagersHold hold(m_managers_mutex, m_stopping);
    if (!hold.held() || !m_status_manager) {
        return RegistrationStatus::Rejected;
    }
    return m_status_manager->getRegistrationStatus();
}

ChargePointStatus ChargePoint::getConnectorStatus(unsigned int connector_id) {
    ManagersHold hold(m_managers_mutex, m_stopping);
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        OCPP_LOG_ERROR << "Invalid connector id : " << connector_id;
        return ChargePointStatus::Unavailable;
    }
    std::lock_guard<std::mutex> lock(connector->mutex);
    return connector->status;
}

bool ChargePoint::statusNotification(unsigned int connector_id,
                                     ChargePointStatus status,
                                     ChargePointErrorCode error_code,
                                     const std::string& info,
                                     const std::string& vendor_id,
                                     const std::string& vendor_error) {
    OCPP16_GUARD(isStarted(), false);
    return m_status_manager->updateConnectorStatus(connector_id, status, error_code, info, vendor_id, vendor_error);
}

AuthorizationStatus ChargePoint::authorize(unsigned int connector_id, const std::string& id_tag, std::string& parent_id) {
    OCPP16_GUARD(isRegistered(false), AuthorizationStatus::Invalid);
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return AuthorizationStatus::Invalid;
    }
    ChargePointStatus status;
    int transaction_id;
    std::string transaction_id_tag;
    std::string transaction_parent_id_tag;
    {
        std::lock_guard<std::mutex> lock(connector->mutex);
        status = connector->status;
        transaction_id = connector->transaction_id;
        transaction_id_tag = connector->transaction_id_tag;
        transaction_parent_id_tag = connector->transaction_parent_id_tag;
    }
    if (status == ChargePointStatus::Reserved) {
        OCPP16_NEEDS(m_reservation_manager, AuthorizationStatus::Invalid);
        return m_reservation_manager->isTransactionAllowed(connector_id, id_tag);
    }
    OCPP16_NEEDS(m_authent_manager, AuthorizationStatus::Invalid);
    if (transaction_id == 0) {
        return m_authent_manager->authorize(id_tag, parent_id);
    }
    // While a transaction runs only its own tag or one of the same group is accepted
    if (id_tag == transaction_id_tag) {
        parent_id = transaction_parent_id_tag;
        return AuthorizationStatus::Accepted;
    }
    if (!transaction_parent_id_tag.empty()) {
        if ((m_authent_manager->authorize(id_tag, parent_id) == AuthorizationStatus::Accepted) &&
            (parent_id == transaction_parent_id_tag)) {
            return AuthorizationStatus::Accepted;
        }
    }
    return AuthorizationStatus::Invalid;
}

AuthorizationStatus ChargePoint::startTransaction(unsigned int connector_id, const std::string& id_tag, int& transaction_id) {
    // Queued whatever the registration: the request queue holds it until the registration is Accepted
    OCPP16_GUARD(isStarted(), AuthorizationStatus::Invalid);
    OCPP16_NEEDS(m_transaction_manager, AuthorizationStatus::Invalid);
    return m_transaction_manager->startTransaction(connector_id, id_tag, transaction_id);
}

bool ChargePoint::stopTransaction(unsigned int connector_id, const std::string& id_tag, Reason reason) {
    // A stop made while Pending or during a boot call must not vanish: it is queued
    OCPP16_GUARD(isStarted(), false);
    OCPP16_NEEDS(m_transaction_manager, false);
    return m_transaction_manager->stopTransaction(connector_id, id_tag, reason);
}

bool ChargePoint::dataTransfer(const std::string& vendor_id,
                               const std::string& message_id,
                               const std::string& request_data,
                               DataTransferStatus& status,
                               std::string& response_data) {
    OCPP16_GUARD(isRegistered(true), false);
    OCPP16_NEEDS(m_data_transfer_manager, false);
    return m_data_transfer_manager->dataTransfer(vendor_id, message_id, request_data, status, response_data);
}

bool ChargePoint::sendMeterValues(unsigned int connector_id, const std::vector<MeterValue>& values) {
    // Queued whatever the registration, like the transaction messages
    OCPP16_GUARD(isStarted(), false);
    OCPP16_NEEDS(m_meter_values_manager, false);
    return m_meter_values_manager->sendMeterValues(connector_id, values);
}

bool ChargePoint::getSetpoint(unsigned int connector_id,
                              Optional<SmartChargingSetpoint>& charge_point_setpoint,
                              Optional<SmartChargingSetpoint>& connector_setpoint,
                              ChargingRateUnitType unit) {
    ManagersHold hold(m_managers_mutex, m_stopping);
    if (!hold.held() || !m_smart_charging_manager) {
        OCPP_LOG_ERROR << NOT_STARTED;
        return false;
    }
    return m_smart_charging_manager->getSetpoint(connector_id, charge_point_setpoint, connector_setpoint, unit);
}

bool ChargePoint::getActiveTransaction(unsigned int connector_id, int& transaction_id, std::string& id_tag) {
    int id = 0;
    std::string tag;
    if (!getOpenTransaction(connector_id, id, tag) || (id <= 0)) {
        return false;
    }
    transaction_id = id;
    id_tag = tag;
    return true;
}

bool ChargePoint::getOpenTransaction(unsigned int connector_id, int& transaction_id, std::string& id_tag) {
    ManagersHold hold(m_managers_mutex, m_stopping);
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(connector->mutex);
    if (connector->transaction_id == 0) {
        return false;
    }
    transaction_id = connector->transaction_id;
    id_tag = connector->transaction_id_tag;
    return true;
}

bool ChargePoint::notifyFirmwareUpdateStatus(bool success) {
    OCPP16_GUARD(isRegistered(true), false);
    OCPP16_NEEDS(m_maintenance_manager, false);
    return m_maintenance_manager->notifyFirmwareUpdateStatus(success);
}

bool ChargePoint::logSecurityEvent(const std::string& type, const std::string& message, bool critical) {
    // Whether started or not
    return m_security_manager.logSecurityEvent(type, message, critical);
}

bool ChargePoint::clearSecurityEvents() { return m_security_manager.clearSecurityEvents(); }

bool ChargePoint::signCertificate(const ocpp::x509::CertificateRequest& certificate_request) {
    OCPP16_GUARD(isRegistered(true), false);
    if (m_stack_config.internalCertificateManagementEnabled()) {
        OCPP_LOG_ERROR << "Not allowed when internal certificate management is enabled";
        return false;
    }
    return m_security_manager.signCertificate(certificate_request);
}

bool ChargePoint::signCertificate() {
    OCPP16_GUARD(isRegistered(true), false);
    if (!m_stack_config.internalCertificateManagementEnabled()) {
        OCPP_LOG_ERROR << "Not allowed when internal certificate management is disabled";
        return false;
    }
    return m_security_manager.generateCertificateRequest();
}

bool ChargePoint::notifySignedUpdateFirmwareStatus(FirmwareStatusEnumType status) {
    OCPP16_GUARD(isRegistered(true), false);
    OCPP16_NEEDS(m_maintenance_manager, false);
    return m_maintenance_manager->notifySignedUpdateFirmwareStatus(status);
}

AuthorizationStatus ChargePoint::iso15118Authorize(const ocpp::x509::Certificate& certificate,
                                                   const std::string& emaid,
                                                   const std::vector<OcspRequestDataType>& cert_hash_data,
                                                   Optional<AuthorizeCertificateStatusEnumType>& cert_status) {
    OCPP16_GUARD(isRegistered(true), AuthorizationStatus::Invalid);
    OCPP16_NEEDS(m_iso15118_manager, AuthorizationStatus::Invalid);
    return m_iso15118_manager->authorize(certificate, emaid, cert_hash_data, cert_status);
}

bool ChargePoint::iso15118GetEVCertificate(const std::string& iso15118_schema_version,
                                           CertificateActionEnumType action,
                                           const std::string& exi_request,
                                           std::string& exi_response) {
    OCPP16_GUARD(isRegistered(true), false);
    OCPP16_NEEDS(m_iso15118_manager, false);
    return m_iso15118_manager->get15118EVCertificate(iso15118_schema_version, action, exi_request, exi_response) ==
           Iso15118EVCertificateStatusEnumType::Accepted;
}

bool ChargePoint::iso15118GetCertificateStatus(const OcspRequestDataType& ocsp_request, std::string& ocsp_result) {
    OCPP16_GUARD(isRegistered(true), false);
    OCPP16_NEEDS(m_iso15118_manager, false);
    return m_iso15118_manager->getCertificateStatus(ocsp_request, ocsp_result) == GetCertificateStatusEnumType::Accepted;
}

bool ChargePoint::iso15118SignCertificate(const ocpp::x509::CertificateRequest& certificate_request) {
    OCPP16_GUARD(isRegistered(true), false);
    OCPP16_NEEDS(m_iso15118_manager, false);
    return m_iso15118_manager->signCertificate(certificate_request);
}

void ChargePoint::setMaintenanceClock(std::shared_ptr<IMaintenanceClock> clock) {
    std::unique_lock<std::shared_mutex> lock(m_managers_mutex);
    m_maintenance_clock = std::move(clock);
}

}  // namespace chargepoint
}  // namespace ocpp
