#include "chargepoint/ocpp16/transaction/transaction_manager.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "chargepoint/ocpp16/metervalues/imeter_values_manager.h"
#include "chargepoint/ocpp16/requestfifo/request_fifo.h"
#include "chargepoint/ocpp16/reservation/reservation_manager.h"
#include "chargepoint/ocpp16/smartcharging/ismart_charging_manager.h"
#include "chargepoint/ocpp16/status/istatus_manager.h"
#include "messages/imessage_dispatcher.h"
#include "messages/ocpp16/action_names.h"
#include "tools/log/logger.h"
#include "tools/log/secret_mask.h"

using namespace ocpp::messages;
using namespace ocpp::messages::ocpp16;
using namespace ocpp::types;
using namespace ocpp::types::ocpp16;

namespace ocpp {
namespace chargepoint {

namespace {

/** @brief Parses a queued payload and reads its timestamp; false when either fails */
bool parseTimestamped(const std::string& text, rapidjson::Document& payload, DateTime& at) {
    payload.Parse(text.c_str());
    if (payload.HasParseError() || !payload.IsObject()) {
        return false;
    }
    const auto timestamp = payload.FindMember("timestamp");
    return (timestamp != payload.MemberEnd()) && timestamp->value.IsString() && at.assign(timestamp->value.GetString());
}

/** @brief The connector holds the queued transaction (-1) of a start; its mutex is held */
void holdQueued(Connector& connector, const DateTime& start, std::int64_t key, int meter_start,
                const std::string& id_tag) {
    connector.transaction_id = -1;
    connector.transaction_start = start;
    connector.transaction_start_key = key;
    connector.transaction_last_record = start;
    connector.transaction_last_meter = meter_start;
    connector.transaction_id_tag = id_tag;
    connector.transaction_parent_id_tag.clear();
}

/** @brief The connector holds no transaction; its mutex is held */
void clearTransaction(Connector& connector) {
    connector.transaction_id = 0;
    connector.transaction_start = DateTime();
    connector.transaction_start_key = 0;
    connector.transaction_last_record = DateTime();
    connector.transaction_id_tag.clear();
    connector.transaction_parent_id_tag.clear();
}

}  // namespace

TransactionManager::TransactionManager(ocpp::config::IOcppConfig& ocpp_config,
                                       IChargePointEventsHandler& events_handler,
                                       Connectors& connectors,
                                       const GenericMessagesConverter& messages_converter,
                                       IMessageDispatcher& msg_dispatcher,
                                       RequestFifo& fifo,
                                       ReservationManager& reservation_manager,
                                       IMeterValuesManager& meter_values_manager,
                                       ISmartChargingManager& smart_charging_manager)
    : GenericMessageHandler<RemoteStartTransactionReq, RemoteStartTransactionConf>(REMOTE_START_TRANSACTION_ACTION,
                                                                                   messages_converter),
      GenericMessageHandler<RemoteStopTransactionReq, RemoteStopTransactionConf>(REMOTE_STOP_TRANSACTION_ACTION,
                                                                                 messages_converter),
      m_ocpp_config(ocpp_config),
      m_events_handler(events_handler),
      m_connectors(connectors),
      m_messages_converter(messages_converter),
      m_fifo(fifo),
      m_reservation_manager(reservation_manager),
      m_meter_values_manager(meter_values_manager),
      m_smart_charging_manager(smart_charging_manager),
      m_mutex(),
      m_waiters(),
      m_stamps_mutex(),
      m_stamps() {
    // Every transaction message goes out from the request queue; its replay hands the answers back
    msg_dispatcher.registerHandler(
        REMOTE_START_TRANSACTION_ACTION,
        *static_cast<GenericMessageHandler<RemoteStartTransactionReq, RemoteStartTransactionConf>*>(this), false);
    msg_dispatcher.registerHandler(
        REMOTE_STOP_TRANSACTION_ACTION,
        *static_cast<GenericMessageHandler<RemoteStopTransactionReq, RemoteStopTransactionConf>*>(this), false);
    closeStoppedTransactions();
}

void TransactionManager::closeStoppedTransactions() {
    // The queued starts and stops, read once: connector, timestamp, for a start its key, for a stop its id
    struct Queued {
        unsigned int connector_id;
        bool start;
        DateTime at;
        std::int64_t key;    // a start's
        int transaction_id;
        int meter_start;     // a start's
        std::string id_tag;  // a start's
    };
    std::vector<Queued> queued;
    m_fifo.forEach([&](unsigned int connector_id, const std::string& action, const std::string& text, std::int64_t key) {
        const bool start = (action == START_TRANSACTION_ACTION);
        if (!start && (action != STOP_TRANSACTION_ACTION)) {
            return;
        }
        rapidjson::Document payload;
        Queued entry{connector_id, start, DateTime(), 0, 0, 0, {}};
        if (!parseTimestamped(text, payload, entry.at)) {
            return;
        }
        entry.key = start ? startKeyOf(key, entry.at) : 0;
        if (start) {
            const auto meter = payload.FindMember("meterStart");
            const auto id_tag = payload.FindMember("idTag");
            if ((meter == payload.MemberEnd()) || !meter->value.IsInt() || (id_tag == payload.MemberEnd()) ||
                !id_tag->value.IsString()) {
                return;
            }
            entry.meter_start = meter->value.GetInt();
            entry.id_tag = id_tag->value.GetString();
        } else {
            const auto id = payload.FindMember("transactionId");
            if ((id == payload.MemberEnd()) || !id->value.IsInt()) {
                return;
            }
            entry.transaction_id = id->value.GetInt();
        }
        queued.push_back(entry);
    });
    if (queued.empty()) {
        return;
    }
    for (const auto& connector : m_connectors.getConnectors()) {
        int transaction_id = 0;
        DateTime start;
        std::int64_t start_key = 0;
        {
            std::lock_guard<std::mutex> lock(connector->mutex);
            transaction_id = connector->transaction_id;
            start = connector->transaction_start;
            start_key = startKeyOf(connector->transaction_start_key, start);
        }
        if (transaction_id == 0) {
            // The connector's last queued start with no stop behind it: the restart came while it
            // waited for its answer, before the connector recorded it. It may have reached the central
            // system, so the connector takes it up as queued (-1) and its owner ends it
            const Queued* cut_short = nullptr;
            for (const Queued& entry : queued) {
                if (entry.connector_id == connector->id) {
                    cut_short = entry.start ? &entry : nullptr;
                }
            }
            if (cut_short != nullptr) {
                OCPP_LOG_WARNING << "StartTransaction of connector " << connector->id
                                 << " was still unanswered at the restart : the connector takes it up";
                std::lock_guard<std::mutex> lock(connector->mutex);
                holdQueued(*connector, cut_short->at, cut_short->key, cut_short->meter_start, cut_short->id_tag);
                m_connectors.saveConnector(*connector);
            }
            continue;
        }
        // A queued stop of this transaction: its id, not earlier than its start, and for a
        // provisional id after the transaction's own queued start (earlier ones share -1). A start
        // that has left the queue (answered before its connector took the id, or dropped) took
        // every entry queued before it along: each provisional stop still queued is then this one's.
        const bool own_start_queued = std::any_of(queued.begin(), queued.end(), [&](const Queued& entry) {
            return entry.start && (entry.connector_id == connector->id) && (entry.key == start_key);
        });
        bool start_seen = !own_start_queued;
        bool stopped = false;
        for (const Queued& entry : queued) {
            if (entry.connector_id != connector->id) {
                continue;
            }
            if (entry.start) {
                start_seen = start_seen || (entry.key == start_key);
            } else if ((entry.transaction_id == transaction_id) && (entry.at >= start) &&
                       ((transaction_id > 0) || start_seen)) {
                stopped = true;
            }
        }
        if (!stopped) {
            continue;
        }
        OCPP_LOG_WARNING << "Transaction " << transaction_id << " of connector " << connector->id
                         << " was stopped before the restart : closing it";
        m_meter_values_manager.stopSampledMeterValues(connector->id);
        {
            std::lock_guard<std::mutex> lock(connector->mutex);
            clearTransaction(*connector);
            m_connectors.saveConnector(*connector);
        }
        m_meter_values_manager.removeTxStopMeterValues(connector->id, transaction_id);
        m_smart_charging_manager.clearTxProfiles(connector->id);
    }
}

TransactionManager::~TransactionManager() = default;

std::int64_t TransactionManager::latestStartKey(unsigned int connector_id) {
    std::int64_t known = 0;
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector != nullptr) {
        std::lock_guard<std::mutex> lock(connector->mutex);
        known = std::max(connector->transaction_start_key, connector->transaction_id_offline_start_key);
    }
    m_fifo.forEach([&](unsigned int queued_connector, const std::string& action, const std::string&, std::int64_t key) {
        if ((queued_connector == connector_id) && (action == START_TRANSACTION_ACTION)) {
            known = std::max(known, key);
        }
    });
    return known;
}

std::int64_t TransactionManager::stampStart(unsigned int connector_id, const DateTime* from, DateTime& timestamp) {
    // A queued start is known by its connector and its key, stored with the request and with the
    // connector: the moment it is made in ms, above every key the connector still knows (its last
    // start's, its queued starts', its last answered start's, whose late answer or id its owner may
    // still take), so that no answer goes to another start. A start stored without a key is known
    // by its timestamp's second, far below any key.
    const std::int64_t known = latestStartKey(connector_id);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // Its timestamp is its own moment: a start made as of an earlier one (its step waited behind
    // others) keeps it, after the connector's last start and stop
    std::lock_guard<std::mutex> lock(m_stamps_mutex);
    Stamps& last = m_stamps[connector_id];
    timestamp = (from != nullptr) ? DateTime(std::max(from->timestamp(), last.floor)) : DateTime::now();
    last.floor = std::max(last.floor, timestamp.timestamp());
    last.key = std::max({now, known + 1, last.key + 1});
    return last.key;
}

template <typename RequestType>
bool TransactionManager::queue(unsigned int connector_id, const std::string& action, const RequestType& request,
                               std::int64_t key) {
    auto converter = m_messages_converter.getRequestConverter<RequestType>(action);
    rapidjson::Document payload;
    payload.SetObject();
    if (!converter) {
        OCPP_LOG_ERROR << "No converter for " << action;
        return false;
    }
    converter->setAllocator(&payload.GetAllocator());
    if (!converter->toJson(request, payload)) {
        OCPP_LOG_ERROR << "Could not convert " << action << " of connector " << connector_id;
        return false;
    }
    m_fifo.push(connector_id, action, payload, key);
    return true;
}

AuthorizationStatus TransactionManager::startTransaction(unsigned int connector_id,
                                                         const std::string& id_tag,
                                                         int& transaction_id) {
    return start(connector_id, id_tag, nullptr, 0, transaction_id);
}

AuthorizationStatus TransactionManager::startTransactionAt(unsigned int connector_id,
                                                           const std::string& id_tag,
                                                           const DateTime& at,
                                                           int meter_start,
                                                           int& transaction_id) {
    return start(connector_id, id_tag, &at, meter_start, transaction_id);
}

AuthorizationStatus TransactionManager::start(unsigned int connector_id,
                                              const std::string& id_tag,
                                              const DateTime* at,
                                              int meter_start,
                                              int& transaction_id) {
    Connector* connector = m_connectors.getConnector(connector_id);
    if ((connector_id == 0) || (connector == nullptr)) {
        return AuthorizationStatus::Invalid;
    }
    const AuthorizationStatus allowed = m_reservation_manager.isTransactionAllowed(connector_id, id_tag);
    if (allowed != AuthorizationStatus::Accepted) {
        return allowed;
    }

    StartTransactionReq request;
    request.connectorId = connector_id;
    request.idTag.assign(id_tag);
    request.meterStart =
        (at != nullptr) ? meter_start : static_cast<int>(m_events_handler.getTxStartStopMeterValue(connector_id));
    const std::int64_t key = stampStart(connector_id, at, request.timestamp);

    bool reserved = false;
    {
        std::lock_guard<std::mutex> lock(connector->mutex);
        if (!connector->reservation_id_tag.empty()) {
            reserved = true;
            request.reservationId = connector->reservation_id;
        }
    }
    if (reserved) {
        m_reservation_manager.clearReservation(connector_id);
    } else if (m_ocpp_config.reserveConnectorZeroSupported()) {
        Connector* charge_point = m_connectors.getChargePointConnector();
        bool zero_reserved = false;
        int reservation_id = 0;
        {
            std::lock_guard<std::mutex> lock(charge_point->mutex);
            zero_reserved = !charge_point->reservation_id_tag.empty();
            reservation_id = charge_point->reservation_id;
        }
        if (zero_reserved && (m_reservation_manager.isTransactionAllowed(0, id_tag) == AuthorizationStatus::Accepted)) {
            request.reservationId = reservation_id;
            // The transaction consumes the reservation: connector 0 is free again, and says so
            m_reservation_manager.clearReservation(0);
        }
    }

    OCPP_LOG_INFO << "Start transaction requested : connector = " << connector_id << " - idTag = " << ocpp::log::maskedIdToken(id_tag);

    // Registered before the push: the answer may come before the wait starts
    std::unique_lock<std::mutex> lock(m_mutex);
    auto waiter = m_waiters.insert(m_waiters.end(), Waiter{connector_id, key, false, false, {}});
    lock.unlock();
    const bool queued = queue(connector_id, START_TRANSACTION_ACTION, request, key);
    if (queued) {
        // Held as queued (-1) on disk from now on: a restart before the answer is taken here finds
        // the transaction, and its stop takes the id the replay learns
        std::lock_guard<std::mutex> connector_lock(connector->mutex);
        if (connector->transaction_id == 0) {
            holdQueued(*connector, request.timestamp, key, request.meterStart, request.idTag.str());
            m_connectors.saveConnector(*connector);
        }
    }
    // Never waited for: the start goes on at once under the provisional id, unless its answer
    // already came (the queue sends on its own thread)
    lock.lock();
    const bool answered = waiter->answered;
    const StartTransactionConf response = waiter->response;
    int id = -1;
    std::string parent_id_tag;
    if (answered) {
        const AuthorizationStatus status = response.idTagInfo.status;
        if (status != AuthorizationStatus::Accepted) {
            {
                // The connector holds no transaction after all. Cleared while this start is still
                // waited for, so that a drained queue meanwhile hands the connector no id
                std::lock_guard<std::mutex> connector_lock(connector->mutex);
                if (startKeyOf(connector->transaction_start_key, connector->transaction_start) == key) {
                    clearTransaction(*connector);
                    m_connectors.saveConnector(*connector);
                }
            }
            m_waiters.erase(waiter);
            lock.unlock();
            OCPP_LOG_WARNING << "Start transaction refused : connector = " << connector_id
                             << " - authorizationStatus = " << AuthorizationStatusHelper.toString(status);
            // Stopped now: the energy drawn while the answer was awaited is the transaction's
            StopTransactionReq stop;
            stop.meterStop =
                std::max(request.meterStart, static_cast<int>(m_events_handler.getTxStartStopMeterValue(connector_id)));
            stop.timestamp = std::max(request.timestamp, DateTime::now());
            stop.transactionId = response.transactionId;
            stop.reason = Reason::DeAuthorized;
            queue(0, STOP_TRANSACTION_ACTION, stop);
            // The id the stop names, for the caller's own record of the refused transaction
            transaction_id = response.transactionId;
            return status;
        }
        id = response.transactionId;
        if (response.idTagInfo.parentIdTag.isSet()) {
            parent_id_tag = response.idTagInfo.parentIdTag.value().str();
        }
    }

    // Still under the lock: a late answer finds the connector at -1 and gives it its id
    if (answered) {
        OCPP_LOG_INFO << "Start transaction accepted : connector = " << connector_id << " - transactionId = " << id;
    } else {
        OCPP_LOG_INFO << "Start transaction waits for its answer : connector = " << connector_id
                      << " - its messages wait behind it for its transactionId";
    }
    {
        std::lock_guard<std::mutex> connector_lock(connector->mutex);
        connector->transaction_id = id;
        connector->transaction_start = request.timestamp;
        connector->transaction_start_key = key;
        connector->transaction_last_record = request.timestamp;
        connector->transaction_last_meter = request.meterStart;
        connector->transaction_id_tag = request.idTag.str();
        connector->transaction_parent_id_tag = parent_id_tag;
        m_connectors.saveConnector(*connector);
    }
    m_waiters.erase(waiter);
    lock.unlock();
    transaction_id = id;
    m_smart_charging_manager.assignPendingTxProfiles(connector_id, id);
    m_meter_values_manager.startSampledMeterValues(connector_id);
    return AuthorizationStatus::Accepted;
}

void TransactionManager::startTransactionEnded(const StartTransactionReq& request, std::int64_t key,
                                               const StartTransactionConf* response) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto waiter = std::find_if(m_waiters.begin(), m_waiters.end(), [&](const Waiter& w) {
        return !w.ended && (w.connector_id == request.connectorId) && (w.key == key);
    });
    if (waiter != m_waiters.end()) {
        waiter->ended = true;
        if (response != nullptr) {
            waiter->answered = true;
            waiter->response = *response;
            // The id is the connector's as the answer comes, before the waiting start wakes: a
            // RemoteStopTransaction read next names a transaction the connector holds
            Connector* connector = m_connectors.getConnector(request.connectorId);
            if ((connector != nullptr) && (response->idTagInfo.status == AuthorizationStatus::Accepted) &&
                (response->transactionId > 0)) {
                std::lock_guard<std::mutex> connector_lock(connector->mutex);
                if ((connector->transaction_id == -1) &&
                    (startKeyOf(connector->transaction_start_key, connector->transaction_start) == key)) {
                    connector->transaction_id = response->transactionId;
                    m_connectors.saveConnector(*connector);
                }
            }
        }
        return;
    }
    lock.unlock();
    // Answered after startTransaction returned, or before a restart
    Connector* connector = m_connectors.getConnector(request.connectorId);
    if ((response != nullptr) && (connector != nullptr)) {
        takeTransactionId(*connector, &key, response->transactionId,
                          response->idTagInfo.status != AuthorizationStatus::Accepted);
    }
    // Also for a transaction that has ended: its owner records the id where it keeps the session
    m_events_handler.transactionIdReceived(request.connectorId, request.timestamp, key,
                                           (response != nullptr) ? response->transactionId : 0);
}

void TransactionManager::requestsDrained() {
    for (const auto& connector : m_connectors.getConnectors()) {
        {
            // A start still in startTransaction takes its id from its own answer there
            std::lock_guard<std::mutex> lock(m_mutex);
            if (std::any_of(m_waiters.begin(), m_waiters.end(),
                            [&](const Waiter& w) { return w.connector_id == connector->id; })) {
                continue;
            }
        }
        takeTransactionId(*connector, nullptr, 0, false);
    }
}

bool TransactionManager::startQueued(unsigned int connector_id) {
    bool queued = false;
    m_fifo.forEach([&](unsigned int queued_connector, const std::string& action, const std::string&, std::int64_t) {
        queued = queued || ((queued_connector == connector_id) && (action == START_TRANSACTION_ACTION));
    });
    return queued;
}

void TransactionManager::takeTransactionId(Connector& connector, const std::int64_t* start_key, int transaction_id,
                                           bool refused) {
    int taken = 0;
    {
        std::lock_guard<std::mutex> lock(connector.mutex);
        const int id = (transaction_id != 0) ? transaction_id : connector.transaction_id_offline;
        if ((connector.transaction_id >= 0) || (id <= 0) ||
            ((start_key != nullptr) &&
             (startKeyOf(connector.transaction_start_key, connector.transaction_start) != *start_key))) {
            return;
        }
        if ((start_key == nullptr) && startQueued(connector.id)) {
            // The learned id is an earlier start's: this transaction's own start is still to be answered
            return;
        }
        const int provisional_id = connector.transaction_id;
        connector.transaction_id = id;
        m_meter_values_manager.rekeyTxStopMeterValues(connector.id, provisional_id, id);
        m_connectors.saveConnector(connector);
        taken = id;
    }
    OCPP_LOG_INFO << "Transaction of connector " << connector.id << " takes its id " << taken;
    // After the connector's lock: these take other locks
    m_smart_charging_manager.rebindTxProfiles(connector.id, taken);
    if (refused && (start_key != nullptr)) {
        m_events_handler.transactionStartRefused(connector.id, *start_key);
    }
}

bool TransactionManager::stopTransaction(unsigned int connector_id, const std::string& id_tag, Reason reason) {
    return stop(connector_id, id_tag, reason, nullptr, 0);
}

bool TransactionManager::stopTransactionAt(unsigned int connector_id,
                                           const std::string& id_tag,
                                           Reason reason,
                                           const DateTime& at,
                                           int meter_stop) {
    return stop(connector_id, id_tag, reason, &at, meter_stop);
}

bool TransactionManager::stop(unsigned int connector_id,
                              const std::string& id_tag,
                              Reason reason,
                              const DateTime* at,
                              int meter_stop) {
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return false;
    }
    int transaction_id = 0;
    {
        std::lock_guard<std::mutex> lock(connector->mutex);
        transaction_id = connector->transaction_id;
    }
    if (transaction_id == 0) {
        return false;
    }
    m_meter_values_manager.stopSampledMeterValues(connector_id);

    StopTransactionReq request;
    if (!id_tag.empty()) {
        request.idTag = CiStringType<20>();
        request.idTag.value().assign(id_tag);
    }
    request.meterStop =
        (at != nullptr) ? meter_stop : static_cast<int>(m_events_handler.getTxStartStopMeterValue(connector_id));
    request.timestamp = (at != nullptr) ? *at : DateTime::now();
    request.reason = reason;
    {
        std::lock_guard<std::mutex> lock(m_stamps_mutex);
        Stamps& last = m_stamps[connector_id];
        last.floor = std::max(last.floor, request.timestamp.timestamp());
    }
    {
        // The id read under the lock that clears it: the replay may have just given the real one
        std::lock_guard<std::mutex> lock(connector->mutex);
        request.transactionId = connector->transaction_id;
        request.transactionData = m_meter_values_manager.getTxStopMeterValues(connector_id, request.transactionId);
        OCPP_LOG_INFO << "Stop transaction : "
                      << ((request.transactionId > 0) ? "transactionId = " + std::to_string(request.transactionId)
                                                      : std::string("its start waits for its answer, so does the stop"))
                      << " - idTag = "
                      << (id_tag.empty() ? std::string("empty") : ocpp::log::maskedIdToken(id_tag))
                      << " - reason = " << ReasonHelper.toString(reason);
        if (at != nullptr) {
            dropReadingsAfter(connector_id, request.transactionId, *at);
        }
        // On disk before the connector is cleared and the samples deleted
        queue(connector_id, STOP_TRANSACTION_ACTION, request);
        clearTransaction(*connector);
        m_connectors.saveConnector(*connector);
        m_meter_values_manager.removeTxStopMeterValues(connector_id, request.transactionId);
    }
    m_smart_charging_manager.clearTxProfiles(connector_id);
    return true;
}

void TransactionManager::dropReadingsAfter(unsigned int connector_id, int transaction_id, const DateTime& at) {
    const std::size_t dropped =
        m_fifo.removeIf([&](unsigned int queued_connector, const std::string& action, const std::string& text) {
            if ((queued_connector != connector_id) || (action != METER_VALUES_ACTION)) {
                return false;
            }
            rapidjson::Document payload;
            payload.Parse(text.c_str());
            if (payload.HasParseError() || !payload.IsObject()) {
                return false;
            }
            const auto id = payload.FindMember("transactionId");
            const auto values = payload.FindMember("meterValue");
            if ((id == payload.MemberEnd()) || !id->value.IsInt() || (id->value.GetInt() != transaction_id) ||
                (values == payload.MemberEnd()) || !values->value.IsArray() || values->value.Empty()) {
                return false;
            }
            // Every value of the request was read after the transaction had ended
            for (const auto& value : values->value.GetArray()) {
                if (!value.IsObject()) {
                    return false;
                }
                DateTime taken;
                const auto timestamp = value.FindMember("timestamp");
                if ((timestamp == value.MemberEnd()) || !timestamp->value.IsString() ||
                    !taken.assign(timestamp->value.GetString()) || (taken <= at)) {
                    return false;
                }
            }
            return true;
        });
    if (dropped != 0) {
        OCPP_LOG_WARNING << dropped << " queued meter values of transaction " << transaction_id
                         << " were read after its end : dropped";
    }
}

bool TransactionManager::handleMessage(const RemoteStartTransactionReq& request,
                                       RemoteStartTransactionConf& response,
                                       std::string& error_code,
                                       std::string& error_message) {
    (void)error_code;
    (void)error_message;
    const unsigned int connector_id = request.connectorId.isSet() ? request.connectorId.value() : 0u;
    OCPP_LOG_INFO << "Remote start transaction requested : connector = " << connector_id
                  << " - idTag = " << ocpp::log::maskedIdToken(request.idTag.str());
    bool accepted = false;
    if (request.connectorId.isSet()) {
        Connector* connector = m_connectors.getConnector(connector_id);
        bool available = false;
        bool busy = false;
        if ((connector_id != 0) && (connector != nullptr)) {
            // Both read in one hold, in the start's lock order: a StartTransaction keeps its waiter,
            // answered or not, until the connector holds the transaction's id
            std::lock_guard<std::mutex> lock(m_mutex);
            std::lock_guard<std::mutex> connector_lock(connector->mutex);
            available = connector->status != ChargePointStatus::Unavailable;
            busy = (connector->transaction_id != 0) ||
                   std::any_of(m_waiters.begin(), m_waiters.end(),
                               [&](const Waiter& w) { return w.connector_id == connector_id; });
        }
        // Busy only until the end the charge point already had reaches the stack
        const bool free = available && (!busy || m_events_handler.sessionEndQueued(connector_id));
        accepted = free && (m_reservation_manager.isTransactionAllowed(connector_id, request.idTag.str()) ==
                            AuthorizationStatus::Accepted);
    } else {
        accepted = true;
    }
    // The start is handed on only after every check that can refuse the request
    bool profile_installed = false;
    if (accepted && request.chargingProfile.isSet()) {
        accepted = m_smart_charging_manager.installTxProfile(connector_id, request.chargingProfile.value());
        profile_installed = accepted;
    }
    if (accepted) {
        accepted = m_events_handler.remoteStartTransactionRequested(connector_id, request.idTag.str());
        if (!accepted && profile_installed) m_smart_charging_manager.clearTxProfiles(connector_id);
    }
    response.status = accepted ? RemoteStartStopStatus::Accepted : RemoteStartStopStatus::Rejected;
    OCPP_LOG_INFO << "Remote start transaction " << RemoteStartStopStatusHelper.toString(response.status)
                  << " : connector = " << connector_id;
    return true;
}

bool TransactionManager::handleMessage(const RemoteStopTransactionReq& request,
                                       RemoteStopTransactionConf& response,
                                       std::string& error_code,
                                       std::string& error_message) {
    (void)error_code;
    (void)error_message;
    OCPP_LOG_INFO << "Remote stop transaction requested : transactionId = " << request.transactionId;
    response.status = RemoteStartStopStatus::Rejected;
    for (const auto& connector : m_connectors.getConnectors()) {
        bool match = false;
        {
            std::lock_guard<std::mutex> lock(connector->mutex);
            match = (connector->transaction_id != 0) && (connector->transaction_id == request.transactionId);
        }
        if (match) {
            if (m_events_handler.remoteStopTransactionRequested(connector->id)) {
                response.status = RemoteStartStopStatus::Accepted;
            }
            break;
        }
    }
    OCPP_LOG_INFO << "Remote stop transaction " << RemoteStartStopStatusHelper.toString(response.status)
                  << " : transactionId = " << request.transactionId;
    return true;
}

}  // namespace chargepoint
}  // namespace ocpp
