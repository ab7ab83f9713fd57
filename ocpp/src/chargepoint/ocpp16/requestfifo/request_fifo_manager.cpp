#include "chargepoint/ocpp16/requestfifo/request_fifo_manager.h"

#include "chargepoint/ocpp16/authent/iauthent_manager.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/status/istatus_manager.h"
#include "messages/generic_message_sender.h"
#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/core_cp_converters.h"
#include "messages/ocpp16/core_cp_messages.h"
#include "messages/ocpp16/security_messages.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"
#include "tools/log/secret_mask.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

using namespace ocpp::messages;
using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;

namespace ocpp {
namespace chargepoint {

namespace {

/** @brief The payload's transactionId for a log line */
std::string transactionIdText(const rapidjson::Value& payload) {
    if (payload.IsObject()) {
        const auto it = payload.FindMember("transactionId");
        if ((it != payload.MemberEnd()) && it->value.IsInt()) {
            return std::to_string(it->value.GetInt());
        }
    }
    return "none";
}

/** @brief The payload as compact text; empty when it did not parse */
std::string payloadText(const rapidjson::Document& payload) {
    if (payload.HasParseError()) {
        return std::string();
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    payload.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

/** @brief The payload's idTag, masked, for a log line */
std::string maskedIdTag(const rapidjson::Value& payload) {
    if (payload.IsObject()) {
        const auto it = payload.FindMember("idTag");
        if ((it != payload.MemberEnd()) && it->value.IsString()) {
            return ocpp::log::maskedIdToken(it->value.GetString());
        }
    }
    return "none";
}

}  // namespace

constexpr std::chrono::milliseconds RequestFifoManager::REGISTRATION_CHECK_DELAY;

RequestFifoManager::RequestFifoManager(ocpp::config::IOcppConfig& ocpp_config,
                                       ocpp::helpers::ITimerPool& timer_pool,
                                       ocpp::helpers::WorkerThreadPool& worker_pool,
                                       Connectors& connectors,
                                       GenericMessageSender& msg_sender,
                                       IRequestFifo& fifo,
                                       IStatusManager& status_manager,
                                       IAuthentManager& authent_manager)
    : m_ocpp_config(ocpp_config),
      m_worker_pool(worker_pool),
      m_connectors(connectors),
      m_msg_sender(msg_sender),
      m_fifo(fifo),
      m_status_manager(status_manager),
      m_authent_manager(authent_manager),
      m_start_listener(nullptr),
      m_guard(),
      m_timer(timer_pool, "Requests FIFO"),
      m_mutex(),
      m_head_connector(0),
      m_head_action(),
      m_head_text(),
      m_attempts(),
      m_run_posted(false),
      m_waiting(false) {
    m_timer.setCallback(m_guard.wrap([this] {
        m_waiting.store(false);
        postRun();
    }));
    m_fifo.registerListener(*this);
}

RequestFifoManager::~RequestFifoManager() { stop(); }

void RequestFifoManager::stop() {
    m_fifo.unregisterListener(*this);
    m_guard.close();
    m_timer.stop();
}

void RequestFifoManager::updateConnectionStatus(bool connected) {
    if (connected && !m_fifo.empty()) {
        OCPP_LOG_INFO << "Restart transaction related FIFO processing";
        m_waiting.store(false);
        postRun();
    }
}

void RequestFifoManager::requestQueued() {
    // A run backing off or waiting for the registration keeps its timer. No timer call here: the
    // pusher may hold a connector's mutex, which timer callbacks take under the pool's lock.
    if (m_msg_sender.isConnected() && !m_waiting.load()) {
        postRun();
    }
}

void RequestFifoManager::postRun() {
    if (m_guard.isOpen() && !m_run_posted.exchange(true)) {
        m_worker_pool.run<void>(m_guard.wrap([this] { processFifoRequest(); }));
    }
}

void RequestFifoManager::processFifoRequest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_run_posted.store(false);
    // A run posted while the one before still sent: its head waits out the retry interval, which
    // the timer or a late answer ends
    if (m_waiting.load() || !m_msg_sender.isConnected()) {
        return;
    }
    if (m_status_manager.getRegistrationStatus() != RegistrationStatus::Accepted) {
        m_waiting.store(true);
        m_timer.restart(REGISTRATION_CHECK_DELAY, true);
        return;
    }
    bool backing_off = false;
    while (!backing_off && m_guard.isOpen() && m_msg_sender.isConnected()) {
        unsigned int connector_id = 0;
        std::string action;
        rapidjson::Document payload;
        if (!m_fifo.front(connector_id, action, payload)) {
            break;
        }
        // The sends of the entry as it stands, before its id is substituted
        CallAttempts& attempts = headAttempts(connector_id, action, payloadText(payload));
        Outcome outcome = Outcome::Dropped;
        try {
            outcome = handle(connector_id, action, payload);
        } catch (const std::exception& e) {
            OCPP_LOG_ERROR << "Transaction related request FIFO : dropping " << action << " of connector "
                           << connector_id << " : " << e.what();
        }
        if (outcome != Outcome::Failed) {
            m_fifo.pop();
            forgetHead();
            continue;
        }
        const unsigned int sends = attempts.sends();
        if (sends > m_ocpp_config.transactionMessageAttempts()) {
            if (action == START_TRANSACTION_ACTION) {
                OCPP_LOG_ERROR << "Transaction related request FIFO : StartTransaction of connector " << connector_id
                               << " - idTag = " << maskedIdTag(payload) << " got no usable answer after " << sends
                               << " send(s), its transaction has no id";
                dropStart(connector_id, payload);
            } else {
                OCPP_LOG_ERROR << "Transaction related request FIFO : " << action << " of connector "
                               << connector_id << " (transaction " << transactionIdText(payload)
                               << ") dropped after " << sends << " send(s)";
            }
            m_fifo.pop();
            forgetHead();
            continue;
        }
        // The entry stays at the head until the retry interval passed or an answer came late
        if (m_msg_sender.isConnected() && !attempts.lateAnswer()) {
            m_waiting.store(true);
            m_timer.restart(std::chrono::seconds(m_ocpp_config.transactionMessageRetryInterval()), true);
            backing_off = true;
        }
    }
    IStartTransactionListener* listener = m_start_listener.load();
    if (m_fifo.empty() && (listener != nullptr)) {
        listener->requestsDrained();
    }
}

namespace {

/** @brief The stored request, which must read back into the very payload the stack wrote */
bool readStart(const rapidjson::Value& payload, StartTransactionReq& request) {
    try {
        StartTransactionReqConverter converter;
        std::string error_code;
        std::string error_message;
        if (!converter.fromJson(payload, request, error_code, error_message)) {
            return false;
        }
        rapidjson::Document rebuilt;
        rebuilt.SetObject();
        converter.setAllocator(&rebuilt.GetAllocator());
        return converter.toJson(request, rebuilt) && (rebuilt == payload);
    } catch (const std::exception&) {
        // A member of the wrong type
        return false;
    }
}

}  // namespace

RequestFifoManager::Outcome RequestFifoManager::handle(unsigned int connector_id,
                                                       const std::string& action,
                                                       rapidjson::Document& payload) {
    if (payload.HasParseError() || !payload.IsObject()) {
        OCPP_LOG_ERROR << "Transaction related request FIFO : dropping damaged " << action << " of connector "
                       << connector_id;
        return Outcome::Dropped;
    }
    CallFailure failure = CallFailure::None;
    CallResult result = CallResult::Failed;
    if (action == START_TRANSACTION_ACTION) {
        return sendStart(connector_id, payload);
    } else if (action == STOP_TRANSACTION_ACTION) {
        return sendStop(connector_id, payload);
    } else if (action == METER_VALUES_ACTION) {
        if (!substituteTransactionId(connector_id, action, payload)) {
            return Outcome::Dropped;
        }
        MeterValuesConf response;
        result = m_msg_sender.call(action, payload, response, &failure, m_attempts.get());
    } else if (action == SECURITY_EVENT_NOTIFICATION_ACTION) {
        SecurityEventNotificationConf response;
        result = m_msg_sender.call(action, payload, response, &failure, m_attempts.get());
    } else {
        OCPP_LOG_ERROR << "Transaction related request FIFO : dropping " << action << " of connector " << connector_id
                       << " : unknown action";
        return Outcome::Dropped;
    }
    return (result == CallResult::Ok) ? Outcome::Done : Outcome::Failed;
}

RequestFifoManager::Outcome RequestFifoManager::sendStart(unsigned int connector_id, const rapidjson::Document& payload) {
    StartTransactionReq request;
    if (!readStart(payload, request)) {
        OCPP_LOG_ERROR << "Transaction related request FIFO : dropping damaged StartTransaction of connector "
                       << connector_id;
        return Outcome::Dropped;
    }
    StartTransactionConf response;
    CallFailure failure = CallFailure::None;
    const CallResult result = m_msg_sender.call(START_TRANSACTION_ACTION, payload, response, &failure, m_attempts.get());
    if (result != CallResult::Ok) {
        return Outcome::Failed;
    }

    const AuthorizationStatus status = response.idTagInfo.status;
    if (status != AuthorizationStatus::ConcurrentTx) {
        m_authent_manager.update(request.idTag.str(), response.idTagInfo);
    }
    Connector* connector = m_connectors.getConnector(request.connectorId);
    if (connector != nullptr) {
        // The id the later queued messages of this transaction take
        std::lock_guard<std::mutex> lock(connector->mutex);
        connector->transaction_id_offline = response.transactionId;
        m_connectors.saveConnector(*connector);
    }
    IStartTransactionListener* listener = m_start_listener.load();
    if (listener != nullptr) {
        listener->startTransactionEnded(request, &response);
    }
    return Outcome::Done;
}

RequestFifoManager::Outcome RequestFifoManager::sendStop(unsigned int connector_id, rapidjson::Document& payload) {
    const auto id = payload.FindMember("transactionId");
    if (id == payload.MemberEnd()) {
        OCPP_LOG_ERROR << "Transaction related request FIFO : dropping damaged StopTransaction of connector "
                       << connector_id << " : no transactionId";
        return Outcome::Dropped;
    }
    if (!substituteTransactionId(connector_id, STOP_TRANSACTION_ACTION, payload)) {
        return Outcome::Dropped;
    }
    StopTransactionConf response;
    CallFailure failure = CallFailure::None;
    const CallResult result = m_msg_sender.call(STOP_TRANSACTION_ACTION, payload, response, &failure, m_attempts.get());
    if (result != CallResult::Ok) {
        return Outcome::Failed;
    }
    const auto id_tag = payload.FindMember("idTag");
    if (response.idTagInfo.isSet() && (id_tag != payload.MemberEnd()) && id_tag->value.IsString()) {
        m_authent_manager.update(id_tag->value.GetString(), response.idTagInfo.value());
    }
    return Outcome::Done;
}

bool RequestFifoManager::substituteTransactionId(unsigned int connector_id,
                                                 const std::string& action,
                                                 rapidjson::Document& payload) {
    const auto id = payload.FindMember("transactionId");
    if (id == payload.MemberEnd()) {
        return true;
    }
    if (!id->value.IsInt()) {
        OCPP_LOG_ERROR << "Transaction related request FIFO : dropping damaged " << action << " of connector "
                       << connector_id << " : transactionId is not an integer";
        return false;
    }
    // Under the connector's lock, also for a known id: a stop queued by a stop still closing its
    // transaction leaves only once the connector is cleared on disk, so that a restart either finds
    // the stop queued (and closes the transaction) or the transaction closed, never neither
    int learned = 0;
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector != nullptr) {
        std::lock_guard<std::mutex> lock(connector->mutex);
        learned = connector->transaction_id_offline;
    }
    if (id->value.GetInt() >= 0) {
        return true;
    }
    if (learned <= 0) {
        if (action != STOP_TRANSACTION_ACTION) {
            OCPP_LOG_ERROR << "Transaction related request FIFO : dropping " << action << " of connector "
                           << connector_id << " (transaction " << id->value.GetInt()
                           << ") : its StartTransaction got no id";
            return false;
        }
        // The transaction still ends at the central system, under the id its connector holds
        learned = 0;
        OCPP_LOG_WARNING << "Transaction related request FIFO : StopTransaction of connector " << connector_id
                         << " (transaction " << id->value.GetInt()
                         << ") goes out with transactionId 0 : its StartTransaction got no id";
    }
    id->value.SetInt(learned);
    return true;
}

CallAttempts& RequestFifoManager::headAttempts(unsigned int connector_id, const std::string& action,
                                              const std::string& text) {
    if (!m_attempts || (m_head_connector != connector_id) || (m_head_action != action) || (m_head_text != text)) {
        m_head_connector = connector_id;
        m_head_action = action;
        m_head_text = text;
        m_attempts = std::make_unique<CallAttempts>();
        // An answer that comes during the retry interval is taken at once
        m_attempts->onLateAnswer(m_guard.wrap([this] {
            m_waiting.store(false);
            postRun();
        }));
    }
    return *m_attempts;
}

void RequestFifoManager::forgetHead() {
    m_attempts.reset();
    m_head_action.clear();
    m_head_text.clear();
}

void RequestFifoManager::dropStart(unsigned int connector_id, const rapidjson::Document& payload) {
    // Nothing can give the later messages of this transaction an id any more
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector != nullptr) {
        std::lock_guard<std::mutex> lock(connector->mutex);
        connector->transaction_id_offline = 0;
        m_connectors.saveConnector(*connector);
    }
    IStartTransactionListener* listener = m_start_listener.load();
    StartTransactionReq request;
    if ((listener != nullptr) && readStart(payload, request)) {
        listener->startTransactionEnded(request, nullptr);
    }
}

}  // namespace chargepoint
}  // namespace ocpp
