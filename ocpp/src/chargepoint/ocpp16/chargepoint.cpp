// The OCPP 1.6 charge point: managers, operations and message set
#include "chargepoint/ocpp16/chargepoint.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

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

// These checks tie the defaults of ChargePointWaits to the constants of the classes that use them,
// so changing one side alone stops the build instead of letting the two drift apart.
static_assert(ChargePointWaits().late_answer_wait == RequestFifoManager::LATE_ANSWER_WAIT, "the default wait");
static_assert(ChargePointWaits().late_result_keep == ocpp::rpc::IRpc::LATE_RESULT_KEEP, "the default keep");
static_assert(ChargePointWaits().reservation_check_period == ReservationManager::EXPIRY_CHECK_PERIOD,
              "the default check period");

namespace {

// Key of the internal configuration that outlives a restart. connectionFailed() reads it to decide
// on offline actions, and checkConnectionUrl() sets it back to Rejected when the URL changes.
const char* const KEY_LAST_REGISTRATION_STATUS = "LastRegistrationStatus";

const char* const NOT_STARTED = "Stack is not started";
const char* const NOT_ACCEPTED = "Charge Point has not been accepted by Central System";

/** @brief Decimal text of an unsigned 32-bit count; 0 for any other text */
std::uint32_t parseCount(const std::string& text) {
    // At most ten digits get through, which keeps strtoull far from its own overflow. Signs,
    // blanks and an eleven-character text with leading zeros give 0 too, so a caller cannot tell a
    // stored 0 from a text that was refused.
    if (text.empty() || (text.size() > 10u) || (text.find_first_not_of("0123456789") != std::string::npos)) {
        return 0;
    }
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // Ten digits can still exceed 32 bits: "4294967295" is returned as it is, while "4294967296"
    // becomes 0 rather than wrapping or being capped.
    return (value > 0xFFFFFFFFull) ? 0u : static_cast<std::uint32_t>(value);
}

/**
 * @brief Shared hold on the managers for one operation. While stop holds them alone the
 *        operation does not wait (a job that stop waits for may be the caller) and sees none.
 */
class ManagersHold {
public:
    // The lock is first tried without waiting. If that fails while m_stopping is false, for
    // example because start() is building the managers, the constructor blocks until the lock is
    // free. If it fails while m_stopping is true it gives up, so callers have to test held()
    // before they use a manager.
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

// Builds private pools, with two worker threads, for callers that bring none. The pools are held
// by shared_ptr, so they last as long as the charge point keeps them.
std::unique_ptr<IChargePoint> IChargePoint::create(const ocpp::config::IChargePointConfig& stack_config,
                                                   ocpp::config::IOcppConfig& ocpp_config,
                                                   IChargePointEventsHandler& events_handler,
                                                   const ChargePointWaits& waits) {
    std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool = std::make_shared<ocpp::helpers::TimerPool>();
    std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool = std::make_shared<ocpp::helpers::WorkerThreadPool>(2u);
    return create(stack_config, ocpp_config, events_handler, timer_pool, worker_pool, waits);
}

std::unique_ptr<IChargePoint> IChargePoint::create(const ocpp::config::IChargePointConfig& stack_config,
                                                   ocpp::config::IOcppConfig& ocpp_config,
                                                   IChargePointEventsHandler& events_handler,
                                                   std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                                                   std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool,
                                                   const ChargePointWaits& waits) {
    return std::unique_ptr<IChargePoint>(
        new ChargePoint(stack_config, ocpp_config, events_handler, timer_pool, worker_pool, waits));
}

// Both pools are moved into ChargePointBase, which is built before the members. The parameters are
// empty from then on, so the member initialisers have to reach the pools through m_timer_pool and
// m_worker_pool.
ChargePoint::ChargePoint(const ocpp::config::IChargePointConfig& stack_config,
                         ocpp::config::IOcppConfig& ocpp_config,
                         IChargePointEventsHandler& events_handler,
                         std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                         std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool,
                         const ChargePointWaits& waits)
    : IChargePoint(),
      ChargePointBase(stack_config, std::move(timer_pool), std::move(worker_pool)),
      IConfigManager::IConfigChangedListener(),
      m_config(stack_config),
      m_ocpp_config(ocpp_config),
      m_events_handler(events_handler),
      m_messages_converter(),
      m_messages_validator(),
      m_requests_fifo(m_database),
      m_security_manager(stack_config, ocpp_config, m_database, events_handler, *m_worker_pool, m_messages_converter,
                         m_requests_fifo, *this),
      m_connectors(ocpp_config, m_database, *m_timer_pool),
      m_waits(waits),
      m_stopping(false),
      m_managers_mutex() {
    // Equal waits are accepted, only a longer answer wait is refused. The check comes before
    // openDatabase(), so refused settings leave the database unopened.
    if (m_waits.late_answer_wait > m_waits.late_result_keep) {
        // A start would wait for an answer the link no longer takes
        throw std::invalid_argument("late answer wait longer than the late result keep");
    }
    openDatabase();
}

ChargePoint::~ChargePoint() {
    // Only a started stack is stopped: destroying a stopped one is no misuse
    if (m_rpc_client) {
        stop();
    }
    endLifeCycle();
}

// Database

void ChargePoint::initOwnTables() {
    m_connectors.initDatabaseTable();
    m_requests_fifo.initDatabaseTable();
    m_security_manager.initDatabaseTable();
}

// The key is created only when it is missing, so a status stored by an earlier run survives.
// Starting from Rejected means that a charge point that was never accepted is not allowed offline
// actions when its first connection fails.
void ChargePoint::initOwnKeys() {
    if (!m_internal_config.keyExist(KEY_LAST_REGISTRATION_STATUS)) {
        m_internal_config.createKey(KEY_LAST_REGISTRATION_STATUS,
                                    RegistrationStatusHelper.toString(RegistrationStatus::Rejected));
    }
}

std::uint32_t ChargePoint::readCount(const std::string& text) const { return parseCount(text); }

// Works only on a stopped stack, for which the sign is a null m_rpc_client. The exclusive lock
// covers both the test and the deletion, so start() cannot build managers on a database that is
// being recreated.
bool ChargePoint::resetData() {
    std::unique_lock<std::shared_mutex> lock(m_managers_mutex);
    if (m_rpc_client) {
        return false;
    }
    OCPP_LOG_INFO << "Reset all data";
    return recreateDatabase();
}

// Follows the same rule as resetData(): it returns false while an RPC client exists, and the lock
// keeps a start out until the connectors are reset.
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
        // The lambda lets the shared start code load the message schemas into this version's
        // validator. A refusal here returns before the link or any manager has been created.
        if (!prepareStart([this](const std::string& path) { return m_messages_validator.load(path); })) {
            return false;
        }
        // A start after a stop works on the reopened database
        if (!m_database_open) {
            openDatabase();
        }

        beginSession();
        m_reconnect_pending = false;
        m_stopping = false;
        // Together with the two flags above it, this undoes what an earlier stop left behind,
        // before anything is created that could queue a job or ask for a reconnection.
        m_jobs.reopen();

        // The link has to come first: the managers below are built with the dereferenced
        // m_msg_dispatcher and m_msg_sender. "ocpp1.6" is the WebSocket subprotocol name of this
        // OCPP version. The keep time passed here is the one the constructor compared with the
        // late answer wait.
        createLink("ocpp1.6", m_messages_converter, m_messages_validator, m_waits.late_result_keep);

        // The managers register their handlers with the dispatcher as they are built
        m_config_manager.reset(new ConfigManager(m_ocpp_config, m_messages_converter, *m_msg_dispatcher));
        // From here the building order follows the dependencies, because each constructor
        // dereferences the managers it needs. The trigger manager comes before the status, meter
        // values and maintenance managers, and the authentication and status managers come before
        // the reservation manager. Moving a line above one it depends on would dereference a null
        // pointer.
        m_trigger_manager.reset(new TriggerMessageManager(m_connectors, m_messages_converter, *m_msg_dispatcher));
        m_authent_manager.reset(new AuthentManager(m_config, m_ocpp_config, m_database, m_internal_config,
                                                   m_messages_converter, *m_msg_dispatcher, *m_msg_sender));
        m_status_manager.reset(new StatusManager(m_config, m_ocpp_config, m_events_handler, m_internal_config,
                                                 *m_timer_pool, *m_worker_pool, m_connectors, *m_msg_dispatcher,
                                                 *m_msg_sender, m_messages_converter, *m_trigger_manager));
        m_reservation_manager.reset(new ReservationManager(m_ocpp_config, m_events_handler, *m_timer_pool,
                                                           *m_worker_pool, m_connectors, m_messages_converter,
                                                           *m_msg_dispatcher, *m_status_manager, *m_authent_manager,
                                                           m_waits.reservation_check_period));
        m_meter_values_manager.reset(new MeterValuesManager(m_ocpp_config, m_database, m_events_handler,
                                                            *m_timer_pool, *m_worker_pool, m_connectors,
                                                            *m_msg_sender, m_requests_fifo, *m_status_manager,
                                                            *m_trigger_manager, *m_config_manager));
        m_smart_charging_manager.reset(new SmartChargingManager(m_config, m_ocpp_config, m_database,
                                                                m_events_handler, *m_timer_pool, *m_worker_pool,
                                                                m_connectors, m_messages_converter, *m_msg_dispatcher));
        // Needs the reservation, meter values and smart charging managers, so it can only be built
        // after all three.
        m_transaction_manager.reset(new TransactionManager(
            m_ocpp_config, m_events_handler, m_connectors, m_messages_converter, *m_msg_dispatcher, m_requests_fifo,
            *m_reservation_manager, *m_meter_values_manager, *m_smart_charging_manager));
        m_data_transfer_manager.reset(
            new DataTransferManager(m_events_handler, m_messages_converter, *m_msg_dispatcher, *m_msg_sender));
        m_maintenance_manager.reset(new MaintenanceManager(
            m_config, m_ocpp_config, m_internal_config, m_events_handler, *m_worker_pool, m_messages_converter,
            *m_msg_dispatcher, *m_msg_sender, m_connectors, *m_trigger_manager, m_security_manager,
            m_maintenance_clock));
        m_requests_fifo_manager.reset(new RequestFifoManager(m_ocpp_config, *m_timer_pool,
                                                             *m_worker_pool, m_connectors, *m_msg_sender,
                                                             m_requests_fifo, *m_status_manager, *m_authent_manager,
                                                             m_waits.late_answer_wait));
        // Connects the two managers in the direction their constructors do not cover: the
        // transaction manager gets the answers to its start requests. stopManagers() removes this
        // listener first, before the transaction manager is destroyed.
        m_requests_fifo_manager->setStartTransactionListener(m_transaction_manager.get());
        // Applies a hold that was requested while no request manager existed.
        // holdTransactionRequests() keeps the wish in m_requests_held, which also carries it over
        // a stop and a new start.
        m_requests_fifo_manager->hold(m_requests_held.load());
        // What waited for the registration goes out as it is accepted, not at the next check
        m_status_manager->setAcceptedCallback([this] {
            // The callback runs later and outside the lock of start(), so it takes its own hold.
            // When stop() has the managers to itself the hold fails and the notice is dropped,
            // instead of blocking a job that stop() may be waiting for.
            ManagersHold managers(m_managers_mutex, m_stopping);
            if (managers.held() && m_requests_fifo_manager) {
                m_requests_fifo_manager->registrationAccepted();
            }
        });
        m_iso15118_manager.reset(new Iso15118Manager(m_ocpp_config, m_events_handler, *m_timer_pool, *m_worker_pool,
                                                     m_messages_converter, *m_msg_sender, *m_authent_manager,
                                                     *m_data_transfer_manager, m_security_manager));

        // Changes of these two keys come back through configurationValueChanged(), which schedules
        // a reconnection where the connection depends on them.
        m_config_manager->registerConfigChangedListener("AuthorizationKey", *this);
        m_config_manager->registerConfigChangedListener("SecurityProfile", *this);
        // The security manager is a member that lives through every start and stop. It is
        // therefore not rebuilt but given the sender, dispatcher and managers of this session, and
        // has to be stopped before they go away.
        m_security_manager.start(*m_msg_sender, *m_msg_dispatcher, *m_trigger_manager, *m_config_manager);

        // Started after the RPC client exists: each tick asks it whether it is connected
        m_uptime_timer.start(std::chrono::milliseconds(1000));
    }
    // Called after the block has released the exclusive lock, so operations and callbacks that
    // take a shared hold are not blocked while the connection is made. The uptime timer already
    // runs at this point, and isStopping() and acceptsCall() depend on that.
    return doConnect();
}

// Shuts down in a fixed order: the session, the link with its threads, the managers' timers and
// jobs, the managers themselves, and last the link objects they refer to. A second call finds no
// RPC client and returns false. The result is that of stopping the RPC client.
bool ChargePoint::stop() {
    if (!m_rpc_client) {
        OCPP_LOG_ERROR << "Stack already stopped";
        return false;
    }
    OCPP_LOG_INFO << "Stopping OCPP stack";

    endSession();
    saveUptime();

    // Joins the websocket's and the receive thread: no call or link report comes after it
    const bool result = m_rpc_client->stop();
    // A configuration change received until then may have armed it again
    m_reconnect_timer.stop();

    // Set before the exclusive lock is requested. A worker job may call an operation while
    // stopManagers() waits for that job. If the operation blocked on the lock held here, the two
    // would wait for each other for ever. With the flag set it gives up and returns its refusal
    // value.
    m_stopping = true;
    {
        std::unique_lock<std::shared_mutex> lock(m_managers_mutex);
        // Every manager ends its timers and jobs before any is destroyed: they call each other
        stopManagers();
        // The pointers become null under the same exclusive lock, so an operation that gets its
        // hold afterwards finds no manager and refuses.
        destroyManagers();
        m_security_manager.stop();
        // Released last, because the managers and the security manager were given references to
        // the sender and the dispatcher. It also ends the started state: m_rpc_client is what
        // resetData(), stop() and the destructor look at.
        releaseLink();
    }
    // Cleared only after the lock is free. From here a hold is obtained normally again, and
    // operations are refused because the managers are gone.
    m_stopping = false;
    return result;
}

// Ends the activity of the managers without destroying any of them, so that a job still finishing
// can call into the others. The null checks let it run on a partly built set.
void ChargePoint::stopManagers() {
    if (m_requests_fifo_manager) {
        // Detached before the request manager stops, so an answer that arrives late is no longer
        // passed on to the transaction manager.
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

// This is not the reverse of the building order: the authentication manager goes before the
// reservation manager that was built with a reference to it. That is why stopManagers() has to run
// first, as no manager may still be calling another here.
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

// Only passes the request to the base class. The reconnection made after a change of
// AuthorizationKey or SecurityProfile takes another way, through scheduleReconnect().
bool ChargePoint::reconnect() { return requestReconnect(); }

// Connection

unsigned int ChargePoint::securityProfile() const { return m_ocpp_config.securityProfile(); }

std::chrono::seconds ChargePoint::webSocketPingInterval() const { return m_ocpp_config.webSocketPingInterval(); }

// Compares the URL with the one stored at the last change. An acceptance belongs to the central
// system that gave it, so another URL sets the stored status back to Rejected. Without that, a
// failed first connection to the new system would allow offline actions on the strength of the old
// one.
void ChargePoint::checkConnectionUrl(const std::string& url) {
    std::string last_url;
    m_internal_config.getKey(KEY_LAST_CONNECTION_URL, last_url);
    if (last_url != url) {
        m_internal_config.setKey(KEY_LAST_CONNECTION_URL, url);
        m_internal_config.setKey(KEY_LAST_REGISTRATION_STATUS,
                                 RegistrationStatusHelper.toString(RegistrationStatus::Rejected));
        m_events_handler.connectionUrlChanged(url);
        OCPP_LOG_INFO << "Connection URL has changed, reset registration status";
    }
}

// The key is configured as hexadecimal text, but the password is the bytes it stands for: "4F43"
// gives the two bytes 0x4F 0x43, which is "OC". False means that no key is set. A text that cannot
// be decoded still returns true, with an empty password.
bool ChargePoint::basicAuthPassword(std::string& password) const {
    const std::string authorization_key = m_ocpp_config.authorizationKey();
    if (authorization_key.empty()) {
        return false;
    }
    const std::vector<std::uint8_t> bytes = ocpp::helpers::fromHexString(authorization_key);
    if (bytes.empty()) {
        OCPP_LOG_ERROR << "AuthorizationKey is not a hexadecimal text: connecting with an empty password";
    }
    // The bytes are copied by range and not as a C string, so a zero byte inside the key does not
    // cut the password short.
    password.assign(bytes.begin(), bytes.end());
    return true;
}

// Chooses where the certificates come from. Profile 0 and certificates managed outside the stack
// are left to the base class, otherwise those of the security manager are used. False means that
// no connection is to be attempted with this profile.
bool ChargePoint::tlsCredentials(unsigned int profile, ocpp::websockets::IWebsocketClient::Credentials& credentials) {
    if ((profile == 0u) || !m_config.internalCertificateManagementEnabled()) {
        return ChargePointBase::tlsCredentials(profile, credentials);
    }
    // Certificates stored by the stack, handed over in memory: no key is written to a file
    credentials.pem_in_memory = true;
    credentials.ca_certificate =
        m_security_manager.getCaCertificates(CertificateUseEnumType::CentralSystemRootCertificate);
    // A missing root certificate ends the attempt, unlike a client key that does not open, which
    // is only logged further down.
    if (credentials.ca_certificate.empty()) {
        // An empty list would leave the server to the system's CAs
        OCPP_LOG_ERROR << "No valid central system root certificate installed: not connecting with security "
                          "profile "
                       << profile;
        return false;
    }
    // Only profile 3 identifies the charge point by a client certificate. The lower profiles leave
    // the client fields untouched.
    if (profile == 3u) {
        const std::string passphrase = m_config.tlsClientCertificatePrivateKeyPassphrase();
        std::string private_key;
        credentials.client_certificate = m_security_manager.getChargePointCertificate(private_key);
        if (!private_key.empty()) {
            // The key is stored as the security manager returns it and opened here with the
            // configured passphrase. What goes to the websocket is the decrypted PEM, held in
            // memory only. If the passphrase does not fit, client_private_key stays unset and the
            // method still returns true.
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
    return true;
}

// The uptime timer doubles as the mark of a running stack. start() starts it before it connects,
// so a connection attempt made from there is not taken for one made during a stop.
bool ChargePoint::isStopping() const { return !m_uptime_timer.isStarted(); }

// Tells the status manager first, then the request queue, and the application last, so both
// managers already know the new state when the handler runs. No hold is taken here. That relies on
// stop() ending the link reports before it destroys the managers, an order that has to be kept.
void ChargePoint::connected() {
    if (m_status_manager) {
        m_status_manager->updateConnectionStatus(true);
    }
    if (m_requests_fifo_manager) {
        m_requests_fifo_manager->updateConnectionStatus(true);
    }
    m_events_handler.connectionStateChanged(true);
}

// Uses the stored registration status, since no central system can be asked. Only a stored
// Accepted is forced on the status manager, which then lets operations that need a registration go
// on offline. The handler gets the stored status in every case, so it can see whether offline work
// is allowed.
void ChargePoint::connectionFailed() {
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

// Mirrors connected(), with the same order and the same reliance on stop() ending the link first.
void ChargePoint::disconnected() {
    if (m_status_manager) {
        m_status_manager->updateConnectionStatus(false);
    }
    if (m_requests_fifo_manager) {
        m_requests_fifo_manager->updateConnectionStatus(false);
    }
    m_events_handler.connectionStateChanged(false);
}

// Decides whether a call from the central system is processed. The link can exist before or after
// the period in which the uptime timer runs, and calls that arrive then are refused with the two
// texts set here.
bool ChargePoint::acceptsCall(std::string& error_code, std::string& error_message) const {
    if (m_uptime_timer.isStarted()) {
        return true;
    }
    error_code = "InternalError";
    error_message = NOT_STARTED;
    return false;
}

// Every message sent restarts the heartbeat timer, so a heartbeat only goes out after a quiet
// period.
void ChargePoint::messageSent() {
    if (m_status_manager) {
        m_status_manager->resetHeartBeatTimer();
    }
}

// Expects the key in lower case, although the listeners are registered with the mixed-case names.
// Other keys are ignored.
void ChargePoint::configurationValueChanged(const std::string& key) {
    if (key == "authorizationkey") {
        // With profile 3 the key is not used for the connection
        if (m_ocpp_config.securityProfile() != 3u) {
            OCPP_LOG_INFO << "AuthorizationKey modified, reconnect with new credentials";
            // The reconnection is only scheduled here. stop() stops the reconnect timer a second
            // time after the link has ended, because a change handled late can arm it.
            scheduleReconnect();
        }
        // Logged for profile 3 as well, where no reconnection follows. The event names the key but
        // does not carry its value.
        m_security_manager.logSecurityEvent("ReconfigurationOfSecurityParameters", "AuthorizationKey", false);
    } else if (key == "securityprofile") {
        OCPP_LOG_INFO << "SecurityProfile modified, reconnect with new security profile";
        scheduleReconnect();
        // Unlike the key, the new profile is part of the event, for example "SecurityProfile : 2".
        m_security_manager.logSecurityEvent("ReconfigurationOfSecurityParameters",
                                            "SecurityProfile : " + std::to_string(m_ocpp_config.securityProfile()),
                                            false);
    }
}

// Manager accessors

namespace {
// Turns a missing manager into an exception, where the operations below return a refusal value.
// The accessors take no hold, so a reference obtained from them is valid only until the next
// stop() destroys the manager.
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
    // The status manager stands for the whole set. start() and stop() change the set under the
    // exclusive lock, so the caller needs a hold for the answer to stay true. OCPP16_NEEDS still
    // checks the particular manager an operation uses.
    if (!m_status_manager) {
        OCPP_LOG_ERROR << NOT_STARTED;
        return false;
    }
    return true;
}

// There are two levels of strictness. With not_rejected set, Pending is good enough; without it
// only Accepted is. While the status is Pending, dataTransfer() therefore goes ahead but
// authorize() is refused and logged.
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
    // A stack that is stopped or stopping reports Rejected. The status stored in the internal
    // configuration is not consulted.
    if (!hold.held() || !m_status_manager) {
        return RegistrationStatus::Rejected;
    }
    return m_status_manager->getRegistrationStatus();
}

ChargePointStatus ChargePoint::getConnectorStatus(unsigned int connector_id) {
    ManagersHold hold(m_managers_mutex, m_stopping);
    // The lookup works on m_connectors, a member that exists for the whole life of the charge
    // point, so the status can be read on a stopped stack too.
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
    // The guard declares a local hold that lasts until the method returns, so the manager used on
    // the next line cannot be destroyed during the call. The status is passed on whatever the
    // registration is.
    OCPP16_GUARD(isStarted(), false);
    return m_status_manager->updateConnectorStatus(connector_id, status, error_code, info, vendor_id, vendor_error);
}

// Has three cases: a reserved connector is decided by the reservation, a free one by the
// authentication manager, and one with a transaction by the tag and group of that transaction. On
// a reserved connector parent_id is left as the caller passed it.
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
        // The fields are copied together so that they describe one moment. The mutex is released
        // before the managers are called, since it would otherwise stay locked for as long as an
        // authorisation takes.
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
    // An id of 0 means that no transaction is open. Any other value, negative ones included,
    // counts as a running transaction.
    if (transaction_id == 0) {
        return m_authent_manager->authorize(id_tag, parent_id);
    }
    // While a transaction runs only its own tag or one of the same group is accepted
    if (id_tag == transaction_id_tag) {
        // The tag that started the transaction is accepted from the stored data, without asking
        // the authentication manager, so its owner can still end the transaction offline.
        parent_id = transaction_parent_id_tag;
        return AuthorizationStatus::Accepted;
    }
    if (!transaction_parent_id_tag.empty()) {
        // The order of the two tests matters, because authorize() fills in the parent_id that the
        // second one compares. With a transaction of group "G", an accepted tag of group "G"
        // passes, while an accepted tag of group "H" gets Invalid and leaves "H" in parent_id.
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

// The caller supplies the time and the meter reading of the start. The conditions are those of
// startTransaction(): the stack must be started, the registration does not matter.
AuthorizationStatus ChargePoint::startTransactionAt(unsigned int connector_id,
                                                    const std::string& id_tag,
                                                    const ocpp::types::DateTime& at,
                                                    int meter_start,
                                                    int& transaction_id) {
    OCPP16_GUARD(isStarted(), AuthorizationStatus::Invalid);
    OCPP16_NEEDS(m_transaction_manager, AuthorizationStatus::Invalid);
    return m_transaction_manager->startTransactionAt(connector_id, id_tag, at, meter_start, transaction_id);
}

bool ChargePoint::stopTransaction(unsigned int connector_id, const std::string& id_tag, Reason reason) {
    // A stop made while Pending or during a boot call must not vanish: it is queued
    OCPP16_GUARD(isStarted(), false);
    OCPP16_NEEDS(m_transaction_manager, false);
    return m_transaction_manager->stopTransaction(connector_id, id_tag, reason);
}

// The counterpart of startTransactionAt(), with the time and final reading given by the caller. It
// too needs only a started stack.
bool ChargePoint::stopTransactionAt(unsigned int connector_id,
                                    const std::string& id_tag,
                                    Reason reason,
                                    const ocpp::types::DateTime& at,
                                    int meter_stop) {
    OCPP16_GUARD(isStarted(), false);
    OCPP16_NEEDS(m_transaction_manager, false);
    return m_transaction_manager->stopTransactionAt(connector_id, id_tag, reason, at, meter_stop);
}

bool ChargePoint::dataTransfer(const std::string& vendor_id,
                               const std::string& message_id,
                               const std::string& request_data,
                               DataTransferStatus& status,
                               std::string& response_data) {
    // Pending is enough here, unlike for authorize(). A refusal returns before the manager is
    // called and leaves status and response_data unchanged.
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
    // No registration is asked for, so setpoints can also be read while the central system has not
    // accepted the charge point.
    if (!hold.held() || !m_smart_charging_manager) {
        OCPP_LOG_ERROR << NOT_STARTED;
        return false;
    }
    return m_smart_charging_manager->getSetpoint(connector_id, charge_point_setpoint, connector_setpoint, unit);
}

bool ChargePoint::getActiveTransaction(unsigned int connector_id, int& transaction_id, std::string& id_tag) {
    int id = 0;
    std::string tag;
    // An open transaction may have a negative id, and it is not reported as active. With id -7,
    // getOpenTransaction() returns true while this method returns false. The local copies keep the
    // caller's arguments unchanged in that case.
    if (!getOpenTransaction(connector_id, id, tag) || (id <= 0)) {
        return false;
    }
    transaction_id = id;
    id_tag = tag;
    return true;
}

namespace {

/** @brief Copies the connector's open transaction; false when it has none */
bool readOpenTransaction(Connectors& connectors, unsigned int connector_id, int& transaction_id, std::string& id_tag,
                         ocpp::types::DateTime& start) {
    Connector* connector = connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return false;
    }
    // The id, tag and start time are copied under one lock, so they belong to the same transaction
    // even if another thread ends it right after.
    std::lock_guard<std::mutex> lock(connector->mutex);
    if (connector->transaction_id == 0) {
        return false;
    }
    transaction_id = connector->transaction_id;
    id_tag = connector->transaction_id_tag;
    start = connector->transaction_start;
    return true;
}

}  // namespace

bool ChargePoint::getOpenTransaction(unsigned int connector_id, int& transaction_id, std::string& id_tag) {
    // The outcome does not depend on the stack being started: the connectors exist without the
    // managers, so a transaction left open by an earlier run can be read before start().
    ManagersHold hold(m_managers_mutex, m_stopping);
    ocpp::types::DateTime start;
    return readOpenTransaction(m_connectors, connector_id, transaction_id, id_tag, start);
}

bool ChargePoint::getOpenTransactionStart(unsigned int connector_id, ocpp::types::DateTime& start) {
    ManagersHold hold(m_managers_mutex, m_stopping);
    int transaction_id = 0;
    std::string id_tag;
    return readOpenTransaction(m_connectors, connector_id, transaction_id, id_tag, start);
}

bool ChargePoint::getOpenTransactionStartKey(unsigned int connector_id, std::int64_t& start_key) {
    ManagersHold hold(m_managers_mutex, m_stopping);
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(connector->mutex);
    if (connector->transaction_id == 0) {
        return false;
    }
    // Both values are read under the connector's lock, so the key and the start time handed to
    // startKeyOf() come from the same transaction.
    start_key = startKeyOf(connector->transaction_start_key, connector->transaction_start);
    return true;
}

void ChargePoint::holdTransactionRequests(bool held) {
    // Stored before the hold is taken, which closes the gap with start(). A start that runs in
    // between reads the new value as it builds the request manager, and one that ran earlier has
    // left a manager that is told below. In the other order a start could miss the change.
    m_requests_held.store(held);
    ManagersHold hold(m_managers_mutex, m_stopping);
    if (hold.held() && m_requests_fifo_manager) {
        m_requests_fifo_manager->hold(held);
    }
}

bool ChargePoint::getLatestStartKey(unsigned int connector_id, std::int64_t& start_key) {
    ManagersHold hold(m_managers_mutex, m_stopping);
    // Unlike the getters that read only the connector, this one needs the transaction manager and
    // so a started stack. An unknown connector is refused here because the key returned below
    // carries no sign of failure.
    if (!hold.held() || !m_transaction_manager || m_connectors.getConnector(connector_id) == nullptr) {
        return false;
    }
    start_key = m_transaction_manager->latestStartKey(connector_id);
    return true;
}

bool ChargePoint::getAnsweredStart(unsigned int connector_id, std::int64_t& start_key, int& transaction_id) {
    ManagersHold hold(m_managers_mutex, m_stopping);
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(connector->mutex);
    // Reads the answered start that is kept beside the current transaction, so it can be reported
    // whether or not a transaction is open now. Both a positive id and a start time are required;
    // a timestamp of 0 means that none is recorded.
    if ((connector->transaction_id_offline <= 0) || (connector->transaction_id_offline_start.timestamp() == 0)) {
        return false;
    }
    start_key = startKeyOf(connector->transaction_id_offline_start_key, connector->transaction_id_offline_start);
    transaction_id = connector->transaction_id_offline;
    return true;
}

std::string ChargePoint::getOpenTransactionParentIdTag(unsigned int connector_id) {
    ManagersHold hold(m_managers_mutex, m_stopping);
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return std::string();
    }
    std::lock_guard<std::mutex> lock(connector->mutex);
    // An empty text has several meanings: no such connector, no open transaction, or a transaction
    // without a parent tag. A caller that must tell them apart needs getOpenTransaction() as well.
    return connector->transaction_id != 0 ? connector->transaction_parent_id_tag : std::string();
}

bool ChargePoint::getReservation(unsigned int connector_id, int& reservation_id, std::string& id_tag,
                                 std::string& parent_id_tag) {
    ManagersHold hold(m_managers_mutex, m_stopping);
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(connector->mutex);
    // The tag, not the id, marks a reservation, so a reservation with id 0 is reported like any
    // other.
    if (connector->reservation_id_tag.empty()) {
        return false;
    }
    reservation_id = connector->reservation_id;
    id_tag = connector->reservation_id_tag;
    parent_id_tag = connector->reservation_parent_id_tag;
    return true;
}

// Takes up the sampled meter values of a transaction that is already open, for example one kept
// from before a restart. No new start is made and the transaction's data stays as it is.
bool ChargePoint::resumeTransaction(unsigned int connector_id) {
    OCPP16_GUARD(isStarted(), false);
    OCPP16_NEEDS(m_meter_values_manager, false);
    int transaction_id = 0;
    std::string id_tag;
    ocpp::types::DateTime start;
    // Serves only as the test for an open transaction; the copied values are not used further. The
    // connector's mutex is free again before the meter values manager is called.
    if (!readOpenTransaction(m_connectors, connector_id, transaction_id, id_tag, start)) {
        return false;
    }
    m_meter_values_manager->startSampledMeterValues(connector_id);
    return true;
}

bool ChargePoint::getOpenTransactionLastRecord(unsigned int connector_id, ocpp::types::DateTime& at, int& meter) {
    // The records are loaded with the database: they are read before the start too
    ManagersHold hold(m_managers_mutex, m_stopping);
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(connector->mutex);
    // A transaction may be open without a record yet, which a timestamp of 0 shows. The outputs
    // then stay unchanged, so a meter value of 0 that is returned is a real reading.
    if ((connector->transaction_id == 0) || (connector->transaction_last_record.timestamp() == 0)) {
        return false;
    }
    at = connector->transaction_last_record;
    meter = connector->transaction_last_meter;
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

// This overload is for a request made outside the stack. The two overloads exclude each other
// through the same setting, so exactly one of them is allowed in a given configuration.
bool ChargePoint::signCertificate(const ocpp::x509::CertificateRequest& certificate_request) {
    OCPP16_GUARD(isRegistered(true), false);
    if (m_config.internalCertificateManagementEnabled()) {
        OCPP_LOG_ERROR << "Not allowed when internal certificate management is enabled";
        return false;
    }
    return m_security_manager.signCertificate(certificate_request);
}

bool ChargePoint::signCertificate() {
    OCPP16_GUARD(isRegistered(true), false);
    if (!m_config.internalCertificateManagementEnabled()) {
        OCPP_LOG_ERROR << "Not allowed when internal certificate management is disabled";
        return false;
    }
    // With internal management the security manager makes the request itself, which is why this
    // overload takes no argument.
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
    // The certificate check is passed on while Pending too, whereas authorize() with an id tag
    // needs Accepted. Invalid is returned both for a refusal by the guard and for a missing
    // manager, and cert_status is not set then.
    OCPP16_NEEDS(m_iso15118_manager, AuthorizationStatus::Invalid);
    return m_iso15118_manager->authorize(certificate, emaid, cert_hash_data, cert_status);
}

bool ChargePoint::iso15118GetEVCertificate(const std::string& iso15118_schema_version,
                                           CertificateActionEnumType action,
                                           const std::string& exi_request,
                                           std::string& exi_response) {
    OCPP16_GUARD(isRegistered(true), false);
    OCPP16_NEEDS(m_iso15118_manager, false);
    // The status is reduced to a bool: anything but Accepted gives false, just as a refusal by the
    // guard does, so the reason is not visible to the caller.
    return m_iso15118_manager->get15118EVCertificate(iso15118_schema_version, action, exi_request, exi_response) ==
           Iso15118EVCertificateStatusEnumType::Accepted;
}

bool ChargePoint::iso15118GetCertificateStatus(const OcspRequestDataType& ocsp_request, std::string& ocsp_result) {
    OCPP16_GUARD(isRegistered(true), false);
    OCPP16_NEEDS(m_iso15118_manager, false);
    // Here too only Accepted counts as success, and the other outcomes cannot be told apart from a
    // stack that is not started.
    return m_iso15118_manager->getCertificateStatus(ocsp_request, ocsp_result) == GetCertificateStatusEnumType::Accepted;
}

bool ChargePoint::iso15118SignCertificate(const ocpp::x509::CertificateRequest& certificate_request) {
    OCPP16_GUARD(isRegistered(true), false);
    OCPP16_NEEDS(m_iso15118_manager, false);
    return m_iso15118_manager->signCertificate(certificate_request);
}

// start() hands the clock to the maintenance manager it builds, so it should be set before the
// start that is to use it. The exclusive lock keeps the pointer from changing while that manager
// is being built.
void ChargePoint::setMaintenanceClock(std::shared_ptr<IMaintenanceClock> clock) {
    std::unique_lock<std::shared_mutex> lock(m_managers_mutex);
    m_maintenance_clock = std::move(clock);
}

}  // namespace chargepoint
}  // namespace ocpp
