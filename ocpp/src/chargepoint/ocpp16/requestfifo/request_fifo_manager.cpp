/*
 * Delivers the queued requests to the central system, one at a time, on worker threads. Pushes, a
 * restored link, the registration and the timer all end in postRun, which starts
 * processFifoRequest: it picks the first entry of a connector that is not backing off, sends it
 * through visit and handle, and then removes it or leaves it for a retry. The answer to a start
 * stores the transaction id on its connector, and the later stop and meter messages take it from
 * there. Starts without an answer hold their connector for a while and are then given up, while
 * surplus answers go to stopExtras. m_mutex serialises the runs and guards the heads and the
 * starts given up.
 */
#include "chargepoint/ocpp16/requestfifo/request_fifo_manager.h"

#include "chargepoint/ocpp16/authent/iauthent_manager.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/requestfifo/request_fifo.h"
#include "chargepoint/ocpp16/status/istatus_manager.h"
#include "messages/generic_message_sender.h"
#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/core_cp_converters.h"
#include "messages/ocpp16/core_cp_messages.h"
#include "messages/ocpp16/security_messages.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"
#include "tools/log/secret_mask.h"
#include "rpc/irpc.h"

#include <algorithm>
#include <stdexcept>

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
    // FindMember may only be called on an object, and a damaged row can parse into another type.
    if (payload.IsObject()) {
        const auto it = payload.FindMember("transactionId");
        if ((it != payload.MemberEnd()) && it->value.IsInt()) {
            return std::to_string(it->value.GetInt());
        }
    }
    return "none";
}

/** @brief The value as compact text */
std::string valueText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

/** @brief The payload as compact text; empty when it did not parse */
std::string payloadText(const rapidjson::Document& payload) {
    if (payload.HasParseError()) {
        return std::string();
    }
    return valueText(payload);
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
constexpr std::chrono::minutes RequestFifoManager::LATE_ANSWER_WAIT;
static_assert(RequestFifoManager::LATE_ANSWER_WAIT <= ocpp::rpc::IRpc::LATE_RESULT_KEEP,
              "a start waits only while its late answer can still come");

RequestFifoManager::RequestFifoManager(ocpp::config::IOcppConfig& ocpp_config,
                                       ocpp::helpers::ITimerPool& timer_pool,
                                       ocpp::helpers::WorkerThreadPool& worker_pool,
                                       Connectors& connectors,
                                       GenericMessageSender& msg_sender,
                                       RequestFifo& fifo,
                                       IStatusManager& status_manager,
                                       IAuthentManager& authent_manager,
                                       std::chrono::milliseconds late_answer_wait)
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
      m_heads(),
      m_link_losses(0),
      m_late_answer_wait(late_answer_wait),
      m_extras(std::make_shared<Extras>()),
      m_mutex_extras(),
      m_stopped_extras(),
      m_run_posted(false),
      m_waiting(false) {
    // Checked before the queue learns of this object, so a throw here leaves no dangling listener
    // behind.
    if (m_late_answer_wait > m_msg_sender.lateResultKeep()) {
        // A start would wait for an answer the link no longer takes
        throw std::invalid_argument("late answer wait longer than the late result keep");
    }
    // The timer only clears the flag and posts a run; sending, which can block for long, is left
    // to a worker.
    m_timer.setCallback(m_guard.wrap([this] {
        m_waiting.store(false);
        postRun();
    }));
    // Comes last because a push on another thread may call requestQueued from this moment on.
    m_fifo.registerListener(*this);
}

RequestFifoManager::~RequestFifoManager() { stop(); }

void RequestFifoManager::stop() {
    // The order matters: first the queue stops calling in, and a push that is just doing so is
    // waited for. Then the guard closes, which ends a running send loop before its next entry, and
    // only then is the timer stopped.
    m_fifo.unregisterListener(*this);
    m_guard.close();
    m_timer.stop();
}

void RequestFifoManager::updateConnectionStatus(bool connected) {
    if (!connected) {
        // No answer to a send on the lost link comes any more
        m_link_losses++;
    }
    if (connected && !m_fifo.empty()) {
        OCPP_LOG_INFO << "Restart transaction related FIFO processing";
        // Drops a pending wait for the registration, so the run checks the status at once instead
        // of at the next timer tick.
        m_waiting.store(false);
        postRun();
    }
}

void RequestFifoManager::hold(bool held) {
    // Read at the start of a run only, so a run already sending goes on through the queue.
    m_held.store(held);
    // As for a link that comes up: a run only for what waits
    if (!held && m_msg_sender.isConnected() && !m_waiting.load() && !m_fifo.empty()) {
        postRun();
    }
}

void RequestFifoManager::registrationAccepted() {
    // Its timer, still armed, finds nothing more to do
    m_waiting.store(false);
    if (m_msg_sender.isConnected() && !m_fifo.empty()) {
        postRun();
    }
}

void RequestFifoManager::requestQueued() {
    // A run waiting for the registration keeps its timer; heads that back off are skipped by the
    // run. No timer call here: the pusher may hold a connector's mutex, which timer callbacks
    // take under the pool's lock.
    if (m_msg_sender.isConnected() && !m_waiting.load()) {
        postRun();
    }
}

void RequestFifoManager::postRun() {
    // At most one run is waiting to start: three pushes in a row post one run, which finds all
    // three entries.
    if (m_guard.isOpen() && !m_run_posted.exchange(true)) {
        m_worker_pool.run<void>(m_guard.wrap([this] { processFifoRequest(); }));
    }
}

void RequestFifoManager::processFifoRequest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared before the queue is read. A request pushed from here on posts another run, which
    // waits for m_mutex, so none is missed between the last look at the queue and the end of this
    // run.
    m_run_posted.store(false);
    if (m_held.load() || m_waiting.load() || !m_msg_sender.isConnected()) {
        return;
    }
    if (m_status_manager.getRegistrationStatus() != RegistrationStatus::Accepted) {
        m_waiting.store(true);
        // m_waiting keeps pushes from posting runs meanwhile; the timer's callback clears it and
        // posts the next check.
        m_timer.restart(REGISTRATION_CHECK_DELAY, true);
        return;
    }
    while (m_guard.isOpen() && m_msg_sender.isConnected()) {
        // The first entry of a connector whose head does not hold back; one without connector
        // only when no entry is older
        const auto now = std::chrono::steady_clock::now();
        std::uint32_t id = 0;
        unsigned int connector_id = 0;
        std::string action;
        rapidjson::Document payload;
        std::int64_t key = 0;
        // Called by firstOf under the queue's lock, so it only reads m_heads. With entries of
        // connectors 1, 0 and 2 queued and 1 backing off, 0 is refused because it is not the
        // oldest, and 2 is sent.
        const auto eligible = [&](unsigned int connector, bool oldest) {
            const auto it = m_heads.find(connector);
            return ((connector != 0) || oldest) && ((it == m_heads.end()) || !holdsBack(it->second, now));
        };
        // The entry is copied out and stays queued, so pushes are not blocked during the send and
        // a kill before the answer loses nothing.
        if (!m_fifo.firstOf(eligible, id, connector_id, action, payload, key)) {
            break;
        }
        Head& head = headOf(connector_id, id, key, action, payloadText(payload));
        head.key = key;
        visit(head, connector_id, action, payload);
    }
    if (m_fifo.empty()) {
        // Heads normally leave with their entry in removeHead; this clears those whose entry was
        // taken out of the queue by another way.
        m_heads.clear();
    }
    armTimer();
    IStartTransactionListener* listener = m_start_listener.load();
    // Asked again because a push may have come since the heads were cleared.
    if (m_fifo.empty() && (listener != nullptr)) {
        listener->requestsDrained();
    }
}

bool RequestFifoManager::holdsBack(const Head& head, std::chrono::steady_clock::time_point now) const {
    // Once the link its last send went out on was lost, it goes again (a waiting start is given up)
    return (now < head.not_before) && !head.attempts->lateAnswer() && (head.link == m_link_losses.load());
}

// Leaves the entry in one of three states: removed together with its head, held back until
// not_before, or ready to be picked again by the next pass of the loop.
void RequestFifoManager::visit(Head& head, unsigned int connector_id, const std::string& action,
                               rapidjson::Document& payload) {
    CallAttempts& attempts = *head.attempts;
    if (head.waits && !attempts.lateAnswer()) {
        // An exhausted start is sent no more: it waits for its answer or is given up
        if (!awaitAnswer(head, connector_id, payload)) {
            removeHead(connector_id);
        }
        return;
    }
    const unsigned int sent_before = attempts.sends();
    // Read before the send: if the link drops during the call, the count has moved on and the head
    // does not sit out its retry interval.
    const unsigned int link_before = m_link_losses.load();
    // Stays Dropped when handle throws, so that a request which fails this way cannot block its
    // connector for good.
    Outcome outcome = Outcome::Dropped;
    try {
        outcome = handle(connector_id, action, head.key, payload, attempts);
    } catch (const std::exception& e) {
        OCPP_LOG_ERROR << "Transaction related request FIFO : dropping " << action << " of connector "
                       << connector_id << " : " << e.what();
    }
    // An attempt that sent nothing neither counts nor changes the link on which an answer may
    // still come.
    if (attempts.sends() != sent_before) {
        // The link the last send went out on
        head.link = link_before;
    }
    if (outcome != Outcome::Failed) {
        removeHead(connector_id);
        return;
    }
    const unsigned int sends = attempts.sends();
    // With a setting of 3, the third failed send still leads to a retry and the fourth ends it;
    // with 0 the first failed send is the last.
    if (sends > m_ocpp_config.transactionMessageAttempts()) {
        if (action == START_TRANSACTION_ACTION) {
            // An answer that came since its send gave up is taken next, at once
            if (attempts.answerToTake()) {
                OCPP_LOG_WARNING << "Transaction related request FIFO : StartTransaction of connector "
                                 << connector_id << " - idTag = " << maskedIdTag(payload) << " got no answer after "
                                 << sends << " send(s) : it waits for its answer, the messages of its connector behind it too";
                head.waits = true;
                head.deadline = std::chrono::steady_clock::now() + m_late_answer_wait;
                // A false result means the start was given up inside awaitAnswer, and control
                // falls through to the removal below.
                if (attempts.lateAnswer() || awaitAnswer(head, connector_id, payload)) {
                    return;
                }
            } else if (attempts.abandon()) {
                OCPP_LOG_ERROR << "Transaction related request FIFO : StartTransaction of connector " << connector_id
                               << " - idTag = " << maskedIdTag(payload) << " got no usable answer after " << sends
                               << " send(s), its transaction has no id";
                dropStart(connector_id, head.key, payload);
            } else {
                // Its answer came meanwhile: taken next, at once
                return;
            }
        } else {
            OCPP_LOG_ERROR << "Transaction related request FIFO : " << action << " of connector " << connector_id
                           << " (transaction " << transactionIdText(payload) << ") dropped after " << sends
                           << " send(s)";
        }
        removeHead(connector_id);
        return;
    }
    // The entry stays at its connector's head until the retry interval passed or an answer came late
    if (m_msg_sender.isConnected() && !attempts.lateAnswer()) {
        head.not_before =
            std::chrono::steady_clock::now() + std::chrono::seconds(m_ocpp_config.transactionMessageRetryInterval());
    }
}

void RequestFifoManager::armTimer() {
    // While m_waiting is set the timer serves the registration check and must not be moved.
    if (!m_guard.isOpen() || m_waiting.load() || !m_msg_sender.isConnected()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    bool any = false;
    std::chrono::steady_clock::time_point first;
    for (const auto& entry : m_heads) {
        // Looks for the earliest time among the heads that hold back: with one due in 20 seconds
        // and one in 5, the timer is set for 5, and the run then arms it for the other.
        if (holdsBack(entry.second, now) && (!any || (entry.second.not_before < first))) {
            any = true;
            first = entry.second.not_before;
        }
    }
    if (any) {
        // The cast cuts off fractions, so 1500.7 ms would become 1500 and the run would find the
        // head still holding back; the extra millisecond puts it past the due time.
        m_timer.restart(std::chrono::duration_cast<std::chrono::milliseconds>(first - now) + std::chrono::milliseconds(1),
                        true);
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
        // The converter allocates from the document it fills, so the allocator has to be set
        // before toJson. The comparison ignores the order of members but catches one that the
        // converter dropped or changed.
        converter.setAllocator(&rebuilt.GetAllocator());
        return converter.toJson(request, rebuilt) && (rebuilt == payload);
    } catch (const std::exception&) {
        // A member of the wrong type
        return false;
    }
}

/** @brief The transactionId of a StartTransaction answer; 0 when it has none */
int idOf(const rapidjson::Value& answer) {
    if (answer.IsObject()) {
        const auto it = answer.FindMember("transactionId");
        if ((it != answer.MemberEnd()) && it->value.IsInt()) {
            return it->value.GetInt();
        }
    }
    return 0;
}

/** @brief Extra ids waiting to be stopped, and stopped ones remembered */
constexpr std::size_t MAX_PENDING_EXTRAS = 64;

}  // namespace

RequestFifoManager::Outcome RequestFifoManager::handle(unsigned int connector_id,
                                                       const std::string& action,
                                                       std::int64_t key,
                                                       rapidjson::Document& payload,
                                                       CallAttempts& attempts) {
    // This check lets the functions called below use FindMember on the payload without testing its
    // type again.
    if (payload.HasParseError() || !payload.IsObject()) {
        OCPP_LOG_ERROR << "Transaction related request FIFO : dropping damaged " << action << " of connector "
                       << connector_id;
        return Outcome::Dropped;
    }
    CallFailure failure = CallFailure::None;
    CallResult result = CallResult::Failed;
    if (action == START_TRANSACTION_ACTION) {
        return sendStart(connector_id, key, payload, attempts);
    } else if (action == STOP_TRANSACTION_ACTION) {
        return sendStop(connector_id, payload, attempts);
    } else if (action == METER_VALUES_ACTION) {
        if (!substituteTransactionId(connector_id, action, payload)) {
            return Outcome::Dropped;
        }
        MeterValuesConf response;
        result = m_msg_sender.call(action, payload, response, &failure, &attempts);
    } else if (action == SECURITY_EVENT_NOTIFICATION_ACTION) {
        SecurityEventNotificationConf response;
        result = m_msg_sender.call(action, payload, response, &failure, &attempts);
    } else {
        OCPP_LOG_ERROR << "Transaction related request FIFO : dropping " << action << " of connector " << connector_id
                       << " : unknown action";
        return Outcome::Dropped;
    }
    // Every result other than Ok counts as Failed, which leaves the entry queued until visit has
    // used up its sends.
    return (result == CallResult::Ok) ? Outcome::Done : Outcome::Failed;
}

RequestFifoManager::Outcome RequestFifoManager::sendStart(unsigned int connector_id, std::int64_t key,
                                                          const rapidjson::Document& payload, CallAttempts& attempts) {
    StartTransactionReq request;
    if (!readStart(payload, request)) {
        OCPP_LOG_ERROR << "Transaction related request FIFO : dropping damaged StartTransaction of connector "
                       << connector_id;
        return Outcome::Dropped;
    }
    // Answered already: the run that took the answer was cut short before it dropped the entry.
    // Sent again it would open a second transaction for the same start
    if (key != 0) {
        Connector* answered = m_connectors.getConnector(request.connectorId);
        int id = 0;
        if (answered != nullptr) {
            // Locked only for the comparison and released before the send, which takes the same
            // mutex after the answer.
            std::lock_guard<std::mutex> lock(answered->mutex);
            if (answered->transaction_id_offline_start_key == key) {
                id = answered->transaction_id_offline;
            }
        }
        if (id > 0) {
            OCPP_LOG_INFO << "Transaction related request FIFO : StartTransaction of connector " << connector_id
                          << " was answered before (transaction " << id << ") : not sent again";
            return Outcome::Done;
        }
    }
    // The connector's messages without id from now on are this start's transaction's
    for (GivenUp& given : m_given_up) {
        if (given.connector_id == connector_id) {
            given.current = false;
        }
    }
    StartTransactionConf response;
    CallFailure failure = CallFailure::None;
    // The central system's requests read after the answer, also a late one (a RemoteStopTransaction
    // naming its id), wait until the connector holds the id
    struct Release {
        GenericMessageSender& sender;
        // A destructor does this so that the hold also ends on a failed call or an exception.
        ~Release() { sender.releaseResult(); }
    } release{m_msg_sender};
    // Has to be set before the call, as the answer may be read by another thread before call
    // returns.
    attempts.holdResult(true);
    const CallResult result = m_msg_sender.call(START_TRANSACTION_ACTION, payload, response, &failure, &attempts);
    if (result != CallResult::Ok) {
        return Outcome::Failed;
    }

    const AuthorizationStatus status = response.idTagInfo.status;
    // ConcurrentTx says that the tag is busy in another transaction, not whether it is valid, so
    // what is known about the tag is left alone.
    if (status != AuthorizationStatus::ConcurrentTx) {
        m_authent_manager.update(request.idTag.str(), response.idTagInfo);
    }
    Connector* connector = m_connectors.getConnector(request.connectorId);
    if (connector != nullptr) {
        // The id the later queued messages of this transaction take
        std::lock_guard<std::mutex> lock(connector->mutex);
        connector->transaction_id_offline = response.transactionId;
        connector->transaction_id_offline_start = request.timestamp;
        connector->transaction_id_offline_start_key = key;
        // Saved before visit removes the entry. A kill between the two leaves the start queued,
        // and the stored key then makes the next run skip it as answered.
        m_connectors.saveConnector(*connector);
    }
    IStartTransactionListener* listener = m_start_listener.load();
    if (listener != nullptr) {
        // Called without the connector's mutex but inside the run, and the answer is a local
        // object: the pointer is valid during this call only.
        listener->startTransactionEnded(request, startKeyOf(key, request.timestamp), &response);
    }
    return Outcome::Done;
}

RequestFifoManager::Outcome RequestFifoManager::sendStop(unsigned int connector_id, rapidjson::Document& payload,
                                                         CallAttempts& attempts) {
    const auto id = payload.FindMember("transactionId");
    // Checked here because substituteTransactionId accepts a payload without the member, which is
    // fine for meter values but not for a stop.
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
    const CallResult result = m_msg_sender.call(STOP_TRANSACTION_ACTION, payload, response, &failure, &attempts);
    if (result != CallResult::Ok) {
        return Outcome::Failed;
    }
    const auto id_tag = payload.FindMember("idTag");
    // A stop may carry no idTag, for example when nobody presented one; then there is no tag to
    // update.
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
        // Meter values taken outside a transaction name none and go out as they are.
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
        // The central system gave its transaction no id: no frame names one. The stop is kept for
        // the id that may still come for the start given up
        if (action == STOP_TRANSACTION_ACTION) {
            for (GivenUp& given : m_given_up) {
                // Only the first stop is kept, and only for a start that no newer one on the
                // connector has followed.
                if ((given.connector_id == connector_id) && given.current && given.stop.empty()) {
                    given.stop = payloadText(payload);
                }
            }
        }
        OCPP_LOG_ERROR << "Transaction related request FIFO : dropping " << action << " of connector "
                       << connector_id << " (transaction " << id->value.GetInt()
                       << ") : its StartTransaction got no id";
        return false;
    }
    // Changes the copy made by firstOf; the queued text keeps its negative number, so a retry
    // looks the id up afresh.
    id->value.SetInt(learned);
    return true;
}

RequestFifoManager::Head& RequestFifoManager::headOf(unsigned int connector_id, std::uint32_t id, std::int64_t key,
                                                     const std::string& action, const std::string& text) {
    Head& head = m_heads[connector_id];
    // The same entry keeps its head through all retries, and with it the count of sends and the
    // answers still open. Another id means the connector's queue has moved on, and everything
    // starts from zero.
    if (!head.attempts || (head.id != id)) {
        head = Head();
        head.id = id;
        head.link = m_link_losses.load();
        head.attempts = std::make_unique<CallAttempts>();
        // An answer that comes during the retry interval is taken at once
        head.attempts->onLateAnswer(m_guard.wrap([this] { postRun(); }));
        rapidjson::Document start;
        start.Parse(text.c_str());
        StartTransactionReq request;
        if ((action == START_TRANSACTION_ACTION) && readStart(start, request)) {
            // Each answer after the first one hands out one more transaction, stopped at once
            std::weak_ptr<Extras> extras = m_extras;
            std::function<void()> poke =
                m_guard.wrap([this] { m_worker_pool.run<void>(m_guard.wrap([this] { stopExtras(); })); });
            // Copied into the callback, which can run after the head and the payload are gone.
            const Extra base{request.connectorId, key, 0, 0, request.meterStart, request.timestamp.str(), std::string()};
            // May be called when this object no longer exists: it reaches the list through a weak
            // pointer and gives up when that has expired.
            head.attempts->onSurplusAnswer([extras, poke, base](const rapidjson::Value& first,
                                                             const rapidjson::Value& surplus) {
                const std::shared_ptr<Extras> box = extras.lock();
                const int extra = idOf(surplus);
                if (!box || (extra == 0)) {
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(box->mutex);
                    if (box->pending.size() >= MAX_PENDING_EXTRAS) {
                        OCPP_LOG_ERROR << "Transaction related request FIFO : StartTransaction was answered again with "
                                       << "transaction " << extra << " while " << MAX_PENDING_EXTRAS
                                       << " extra transactions wait to be stopped : transaction " << extra
                                       << " is left open";
                        return;
                    }
                    Extra entry = base;
                    // Is 0 when the first answer brought no id, which is how stopExtras recognises
                    // a start that was given up.
                    entry.kept = idOf(first);
                    entry.extra = extra;
                    entry.answer = valueText(surplus);
                    box->pending.push_back(entry);
                }
                // Called after the list's lock is released, because stopExtras takes that lock
                // itself.
                poke();
            });
        }
    }
    return head;
}

void RequestFifoManager::removeHead(unsigned int connector_id) {
    const auto it = m_heads.find(connector_id);
    if (it != m_heads.end()) {
        // Removed by id, since entries of other connectors may be older. References to the head
        // are dead after the erase, so visit returns right after calling this.
        m_fifo.remove(it->second.id);
        m_heads.erase(it);
    }
}

// Returns true when the entry must stay, either to wait or because an answer is there to be taken,
// and false once the start has been given up and its head can go.
bool RequestFifoManager::awaitAnswer(Head& head, unsigned int connector_id, const rapidjson::Document& payload) {
    CallAttempts& attempts = *head.attempts;
    const char* why = nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (head.link != m_link_losses.load()) {
        why = "the link it was sent on was lost";
    } else if (now >= head.deadline) {
        why = "none came in time";
    } else if (!attempts.answerToTake()) {
        why = "every send was answered unusably";
    }
    if (why == nullptr) {
        // Moves the retry time to the deadline: holdsBack then keeps the connector quiet until
        // that moment, and armTimer wakes a run for it.
        head.not_before = head.deadline;
        return true;
    }
    if (!attempts.abandon()) {
        // Its answer came as it was being given up: taken next, at once
        return true;
    }
    OCPP_LOG_ERROR << "Transaction related request FIFO : StartTransaction of connector " << connector_id
                   << " - idTag = " << maskedIdTag(payload) << " got no answer after " << attempts.sends()
                   << " send(s) and " << why << " : given up, its transaction has no id";
    dropStart(connector_id, head.key, payload);
    return false;
}

void RequestFifoManager::stopExtras() {
    std::vector<Extra> extras;
    {
        std::lock_guard<std::mutex> lock(m_extras->mutex);
        // Taken out in one swap, so that answers arriving meanwhile can be added while the stops
        // are built.
        extras.swap(m_extras->pending);
    }
    for (const Extra& entry : extras) {
        if (entry.kept == 0) {
            // The start was given up: the id is its transaction's
            std::lock_guard<std::mutex> run(m_mutex);
            if (takeLateId(entry)) {
                std::lock_guard<std::mutex> lock(m_mutex_extras);
                if (m_stopped_extras.size() >= MAX_PENDING_EXTRAS) {
                    m_stopped_extras.erase(m_stopped_extras.begin());
                }
                // Remembered although it is not stopped: if a further answer names the same id,
                // the check below skips it instead of stopping a live transaction.
                m_stopped_extras.push_back(entry.extra);
                continue;
            }
        }
        // An answer repeated with the same id, such as 57 after 57, opened nothing new, and a stop
        // would end the real transaction.
        if (entry.extra == entry.kept) {
            OCPP_LOG_INFO << "Transaction related request FIFO : StartTransaction of connector " << entry.connector_id
                          << " answered again with the id of its transaction " << entry.kept;
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex_extras);
        if (std::find(m_stopped_extras.begin(), m_stopped_extras.end(), entry.extra) != m_stopped_extras.end()) {
            continue;
        }
        if (m_stopped_extras.size() >= MAX_PENDING_EXTRAS) {
            m_stopped_extras.erase(m_stopped_extras.begin());
        }
        // Noted before the stop is queued, so two surplus answers naming 58 lead to one stop.
        m_stopped_extras.push_back(entry.extra);
        StopTransactionReq stop;
        stop.transactionId = entry.extra;
        // Meter value and time are those of the start, so a start at 12000 is stopped at 12000,
        // with no energy and no duration.
        stop.meterStop = entry.meter_start;
        stop.timestamp.assign(entry.timestamp);
        stop.reason = Reason::Other;
        rapidjson::Document stop_payload;
        stop_payload.SetObject();
        StopTransactionReqConverter converter;
        converter.setAllocator(&stop_payload.GetAllocator());
        if (!converter.toJson(stop, stop_payload)) {
            continue;
        }
        OCPP_LOG_WARNING << "Transaction related request FIFO : StartTransaction of connector " << entry.connector_id
                         << " was answered again with transaction " << entry.extra << " (its transaction is "
                         << ((entry.kept > 0) ? std::to_string(entry.kept) : std::string("without id"))
                         << ") : transaction " << entry.extra << " is stopped at once, it delivered nothing";
        // The id is positive, so substituteTransactionId leaves it alone, and the stop takes its
        // turn behind the connector's queued entries.
        m_fifo.push(entry.connector_id, STOP_TRANSACTION_ACTION, stop_payload);
    }
}

// Expects m_mutex to be held. False tells stopExtras that no transaction here can use the id, so
// it is stopped like any other extra.
bool RequestFifoManager::takeLateId(const Extra& entry) {
    const auto it = std::find_if(m_given_up.begin(), m_given_up.end(), [&](const GivenUp& given) {
        return (given.connector_id == entry.connector_id) && (given.key == entry.key);
    });
    if (it == m_given_up.end()) {
        return false;
    }
    // One id per start: a further one is stopped at once
    const GivenUp given = *it;
    m_given_up.erase(it);
    rapidjson::Document start;
    start.Parse(given.start.c_str());
    StartTransactionReq request;
    rapidjson::Document answer;
    answer.Parse(entry.answer.c_str());
    StartTransactionConf response;
    StartTransactionConfConverter converter;
    std::string error_code;
    std::string error_message;
    if (!readStart(start, request) || answer.HasParseError() ||
        !converter.fromJson(answer, response, error_code, error_message)) {
        return false;
    }
    if (!given.stop.empty()) {
        // Its transaction has ended: its own stop goes out with the id, with what it drew
        rapidjson::Document stop;
        stop.Parse(given.stop.c_str());
        if (stop.HasParseError() || !stop.IsObject() || !stop.HasMember("transactionId")) {
            return false;
        }
        // Replaces the negative number in the kept text, so the stop no longer depends on what the
        // connector holds by the time it is sent.
        stop["transactionId"].SetInt(entry.extra);
        OCPP_LOG_WARNING << "Transaction related request FIFO : StartTransaction of connector " << entry.connector_id
                         << ", given up, was answered with transaction " << entry.extra
                         << " : its transaction's stop goes out with it";
        m_fifo.push(entry.connector_id, STOP_TRANSACTION_ACTION, stop);
    } else if (given.current) {
        // Its transaction goes on, or its stop waits in the queue: they take the id
        Connector* connector = m_connectors.getConnector(entry.connector_id);
        if (connector != nullptr) {
            std::lock_guard<std::mutex> lock(connector->mutex);
            connector->transaction_id_offline = entry.extra;
            connector->transaction_id_offline_start = request.timestamp;
            connector->transaction_id_offline_start_key = entry.key;
            m_connectors.saveConnector(*connector);
        }
        OCPP_LOG_WARNING << "Transaction related request FIFO : StartTransaction of connector " << entry.connector_id
                         << ", given up, was answered with transaction " << entry.extra << " : its transaction takes it";
    } else {
        // A newer start has taken over the connector and no stop was kept, so nothing is left that
        // the id could belong to.
        return false;
    }
    IStartTransactionListener* listener = m_start_listener.load();
    if (listener != nullptr) {
        // dropStart reported this start with a null answer before; this second call brings the
        // real one.
        listener->startTransactionEnded(request, startKeyOf(entry.key, request.timestamp), &response);
    }
    return true;
}

void RequestFifoManager::dropStart(unsigned int connector_id, std::int64_t key, const rapidjson::Document& payload) {
    // Kept for the id that may still come
    if (m_given_up.size() >= MAX_PENDING_EXTRAS) {
        // The oldest start is forgotten: should its id still come, takeLateId finds no record and
        // the transaction is stopped as an extra.
        m_given_up.erase(m_given_up.begin());
    }
    // The empty text is filled by substituteTransactionId if the stop is dropped, and the final
    // true lasts until the next start of this connector is sent.
    m_given_up.push_back(GivenUp{connector_id, key, payloadText(payload), std::string(), true});
    // Nothing can give the later messages of this transaction an id any more
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector != nullptr) {
        std::lock_guard<std::mutex> lock(connector->mutex);
        // Without the reset, messages with a negative number would take the id of the connector's
        // previous transaction; with 0 they are dropped. Saving it makes this hold after a restart
        // too.
        connector->transaction_id_offline = 0;
        connector->transaction_id_offline_start = ocpp::types::DateTime();
        connector->transaction_id_offline_start_key = 0;
        m_connectors.saveConnector(*connector);
    }
    IStartTransactionListener* listener = m_start_listener.load();
    StartTransactionReq request;
    if ((listener != nullptr) && readStart(payload, request)) {
        // The null answer tells the listener that the start ended without an id.
        listener->startTransactionEnded(request, startKeyOf(key, request.timestamp), nullptr);
    }
}

}  // namespace chargepoint
}  // namespace ocpp
