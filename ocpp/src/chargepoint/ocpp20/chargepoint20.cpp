// The OCPP 2.0.1 charge point: typed calls and incoming calls handed to the events handler
#include "chargepoint/ocpp20/chargepoint20.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "messages/generic_message_sender.h"
#include "messages/message_dispatcher.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"

using namespace ocpp::messages::ocpp20;

namespace ocpp {
namespace chargepoint {
namespace ocpp20 {

namespace {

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
      ChargePointBase(config, std::move(timer_pool), std::move(worker_pool)),
      // The handler bases take their converters from the registry before this object owns it
      OCPP20_ACTIONS(OCPP20_CHARGEPOINT_HANDLER_INIT) m_config(config),
      m_events_handler(events_handler),
      m_messages_converter(std::move(messages_converter)),
      m_messages_validator(),
      m_stop(false),
      m_link_mutex() {
    if (!m_config.databasePath().empty()) {
        openDatabase();
    }
}

#undef OCPP20_CHARGEPOINT_HANDLER_INIT

ChargePoint20::~ChargePoint20() {
    // Only a started stack is stopped: destroying a stopped one is no misuse
    if (m_rpc_client) {
        stop();
    }
    endLifeCycle();
}

std::uint32_t ChargePoint20::readCount(const std::string& text) const { return parseCount(text); }

bool ChargePoint20::resetData() {
    std::unique_lock<std::shared_mutex> lock(m_link_mutex);
    if (m_rpc_client) {
        return false;
    }
    OCPP_LOG_INFO << "Reset all data";
    if (m_config.databasePath().empty()) {
        return true;
    }
    return recreateDatabase();
}

// Life cycle

bool ChargePoint20::start() {
    std::unique_lock<std::shared_mutex> lock(m_link_mutex);
    if (!prepareStart([this](const std::string& path) { return m_messages_validator.load(path); })) {
        return false;
    }
    createLink("ocpp2.0.1", *m_messages_converter, m_messages_validator);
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
        beginSession();
        // Started once the RPC client exists: each tick asks it whether it is connected
        m_uptime_timer.start(std::chrono::milliseconds(1000));
    }
    // Under the lock: a stop from another thread waits until the link objects are in use
    return doConnect();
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

    endSession();
    if (m_database_open) {
        saveUptime();
    }

    // Ends the exchange of a typed call waiting for its answer, and the receive thread
    const bool result = m_rpc_client->stop();

    std::unique_lock<std::shared_mutex> lock(m_link_mutex);
    releaseLink();
    return result;
}

bool ChargePoint20::reconnect() {
    std::shared_lock<std::shared_mutex> lock(m_link_mutex);
    if (m_stop) {
        OCPP_LOG_ERROR << "Stack stopped";
        return false;
    }
    return requestReconnect();
}

bool ChargePoint20::isConnected() const {
    std::shared_lock<std::shared_mutex> lock(m_link_mutex);
    return m_rpc_client && m_rpc_client->isConnected();
}

// Connection

unsigned int ChargePoint20::securityProfile() const { return m_config.securityProfile(); }

std::chrono::seconds ChargePoint20::webSocketPingInterval() const { return m_config.webSocketPingInterval(); }

bool ChargePoint20::checkSecurityProfile(unsigned int profile, const std::string& url) const {
    if ((profile == 1u || profile == 2u) && m_config.basicAuthPassword().empty()) {
        OCPP_LOG_ERROR << "Security profile " << profile << " needs a basic authentication password: not connecting";
        return false;
    }
    if ((profile >= 2u) && !isSecureUrl(url)) {
        OCPP_LOG_ERROR << "Security profile " << profile << " needs a wss:// URL: not connecting";
        return false;
    }
    return true;
}

bool ChargePoint20::basicAuthPassword(std::string& password) const {
    password = m_config.basicAuthPassword();
    return !password.empty();
}

bool ChargePoint20::isStopping() const { return m_stop; }

void ChargePoint20::connected() { m_events_handler.connectionStateChanged(true); }

void ChargePoint20::connectionFailed() { m_events_handler.connectionFailed(); }

void ChargePoint20::disconnected() { m_events_handler.connectionStateChanged(false); }

bool ChargePoint20::acceptsCall(std::string& error_code, std::string& error_message) const {
    (void)error_code;
    (void)error_message;
    return !m_stop;
}

// Typed calls

template <typename Request, typename Response>
bool ChargePoint20::call(const std::string& action, const Request& request, Response& response, std::string& error,
                         std::string& message, ocpp::messages::CallAttempts* attempts) {
    const std::string identifier = m_config.chargePointIdentifier();
    // Held for the whole exchange: stop releases the sender only after the call ended
    std::shared_lock<std::shared_mutex> lock(m_link_mutex);
    if (!m_msg_sender || m_stop) {
        return false;
    }
    const ocpp::messages::CallResult result =
        (attempts != nullptr) ? m_msg_sender->call(action, request, response, error, message, *attempts)
                              : m_msg_sender->call(action, request, response, error, message, nullptr, 0u);
    if (result == ocpp::messages::CallResult::Ok) {
        return true;
    }
    if ((attempts != nullptr) && (result == ocpp::messages::CallResult::Failed)) {
        // Sent again or answered late, the answer is still taken
        OCPP_LOG_WARNING << "[" << identifier << "] - " << action << " => Timeout";
    } else {
        OCPP_LOG_ERROR << "[" << identifier << "] - " << action << " => "
                       << ((result == ocpp::messages::CallResult::Failed) ? "Timeout" : "Error");
    }
    return false;
}

#define OCPP20_CHARGEPOINT_CALL(CONSTANT, Name, INCOMING, OUTGOING)                                            \
    OCPP20_WHEN(OUTGOING, bool ChargePoint20::call(const Name##Req& request, Name##Conf& response,          \
                                                   std::string& error, std::string& message) {                 \
        return call<Name##Req, Name##Conf>(CONSTANT##_ACTION, request, response, error, message);           \
    })
OCPP20_ACTIONS(OCPP20_CHARGEPOINT_CALL)
#undef OCPP20_CHARGEPOINT_CALL

bool ChargePoint20::call(const TransactionEventReq& request, TransactionEventConf& response, std::string& error,
                         std::string& message, ocpp::messages::CallAttempts& attempts) {
    return call<TransactionEventReq, TransactionEventConf>(TRANSACTIONEVENT_ACTION, request, response, error, message,
                                                           &attempts);
}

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
