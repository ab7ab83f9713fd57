/*
 * Handles ReserveNow and CancelReservation requests, ends reservations whose expiry date has
 * passed, and tells whether an id tag may start a transaction on a connector. A reservation lives
 * in the Connector itself, guarded by that connector's mutex, and a non-empty reservation_id_tag
 * is what marks it as present. The message handlers fill the answer, while the status change and
 * the event that follow run later as a job on the worker pool. Since time passes in between,
 * starting and ending a reservation both check again that the connector still holds the same
 * reservation id. Connector mutexes are released before the events handler, the status manager or
 * the authent manager is called.
 */
#include "chargepoint/ocpp16/reservation/reservation_manager.h"

#include <vector>

#include "chargepoint/ocpp16/authent/iauthent_manager.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "chargepoint/ocpp16/status/istatus_manager.h"
#include "messages/ocpp16/action_names.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"

using namespace ocpp::messages;
using namespace ocpp::messages::ocpp16;
using namespace ocpp::types;
using namespace ocpp::types::ocpp16;

namespace ocpp {
namespace chargepoint {

// Before C++17 a static constexpr member needs this definition outside the class as soon as
// something binds a reference to it.
constexpr std::chrono::milliseconds ReservationManager::EXPIRY_CHECK_PERIOD;

ReservationManager::ReservationManager(ocpp::config::IOcppConfig& ocpp_config,
                                       IChargePointEventsHandler& events_handler,
                                       ocpp::helpers::ITimerPool& timer_pool,
                                       ocpp::helpers::WorkerThreadPool& worker_pool,
                                       Connectors& connectors,
                                       const GenericMessagesConverter& messages_converter,
                                       IMessageDispatcher& msg_dispatcher,
                                       IStatusManager& status_manager,
                                       IAuthentManager& authent_manager,
                                       std::chrono::milliseconds expiry_check_period)
    : GenericMessageHandler<ReserveNowReq, ReserveNowConf>(RESERVE_NOW_ACTION, messages_converter),
      GenericMessageHandler<CancelReservationReq, CancelReservationConf>(CANCEL_RESERVATION_ACTION,
                                                                         messages_converter),
      m_ocpp_config(ocpp_config),
      m_events_handler(events_handler),
      m_worker_pool(worker_pool),
      m_connectors(connectors),
      m_status_manager(status_manager),
      m_authent_manager(authent_manager),
      m_guard(),
      m_expiry_timer(timer_pool, "Reservation expiry") {
    // The class has one GenericMessageHandler base per request type, so each cast selects the base
    // that converts and handles that action.
    msg_dispatcher.registerHandler(RESERVE_NOW_ACTION,
                                   *static_cast<GenericMessageHandler<ReserveNowReq, ReserveNowConf>*>(this), false);
    msg_dispatcher.registerHandler(
        CANCEL_RESERVATION_ACTION,
        *static_cast<GenericMessageHandler<CancelReservationReq, CancelReservationConf>*>(this), false);
    // The timer is started last, when the members its callback uses are set. checkExpiries does
    // not rearm it, so the repeated scans rest on this single start.
    m_expiry_timer.setCallback(m_guard.wrap([this] { checkExpiries(); }));
    m_expiry_timer.start(expiry_check_period, false);
}

ReservationManager::~ReservationManager() { stop(); }

// The guard is closed before the timer is stopped, so a tick that falls in between finds queue()
// refusing new jobs. The destructor calls this too, so it has to tolerate a second call.
void ReservationManager::stop() {
    m_guard.close();
    m_expiry_timer.stop();
}

// Jobs capture this, hence the guard around each of them. Once the guard is closed a job is
// dropped silently: a reservation accepted at that moment stays saved on its connector but is not
// announced.
void ReservationManager::queue(std::function<void()> job) {
    if (m_guard.isOpen()) {
        m_worker_pool.run<void>(m_guard.wrap(std::move(job)));
    }
}

// Decides in three steps: a first look under the connector's lock, a question to the events
// handler without the lock, then the decision and the storing under the lock again. Only an
// unknown connector returns false with an error code; every refusal is a normal answer and returns
// true with its status.
bool ReservationManager::handleMessage(const ReserveNowReq& request,
                                       ReserveNowConf& response,
                                       std::string& error_code,
                                       std::string& error_message) {
    Connector* connector = m_connectors.getConnector(request.connectorId);
    if (connector == nullptr) {
        error_code = "PropertyConstraintViolation";
        error_message = "Invalid connector id";
        return false;
    }
    // This value stands for the two early returns below and for a connector held by another
    // reservation, which sets no status of its own further down.
    response.status = ReservationStatus::Rejected;
    if ((request.connectorId == 0) && !m_ocpp_config.reserveConnectorZeroSupported()) {
        return true;
    }
    // A plain substring test on the configured profile list, sensitive to case.
    if (m_ocpp_config.supportedFeatureProfiles().find("Reservation") == std::string::npos) {
        return true;
    }

    // The handler judges a connector no other reservation holds, outside the connector's lock
    bool own = false;
    ReservationStatus verdict = ReservationStatus::Rejected;
    {
        // Works out whether the request is settled here without asking the events handler. With
        // reservation 7 on the connector, a request for 9 makes other true and is settled here,
        // while a request for 7 is a replacement the handler may still judge. A connector with
        // status Reserved but no id tag counts as held by another too.
        std::lock_guard<std::mutex> lock(connector->mutex);
        const bool reserved = !connector->reservation_id_tag.empty();
        const bool other = (reserved && (connector->reservation_id != request.reservationId)) ||
                           (!reserved && (connector->status == ChargePointStatus::Reserved));
        // A fault or an unavailable charge point is the connector's own to tell
        own = other || (request.connectorId == 0) || (connector->status == ChargePointStatus::Faulted) ||
                  (connector->status == ChargePointStatus::Unavailable);
    }
    // When own is true the && skips the call, so the handler is not asked at all. Its verdict
    // counts only if it returns true; otherwise the connector's status decides below.
    const bool decided = !own && m_events_handler.reservationRequested(
                              request.connectorId, request.reservationId, request.idTag.str(),
                              request.parentIdTag.isSet() ? request.parentIdTag.value().str() : "", verdict);

    bool start = false;
    {
        // The lock was free during the handler's call, so the reservation and the status are read
        // afresh instead of reusing what the first look found.
        std::lock_guard<std::mutex> lock(connector->mutex);
        const bool reserved = !connector->reservation_id_tag.empty();
        // To be called with the connector's mutex held. An absent parent tag is stored as an empty
        // string, which isTransactionAllowed reads as no parent to compare with.
        const auto store = [&] {
            connector->reservation_id = request.reservationId;
            connector->reservation_id_tag = request.idTag.str();
            connector->reservation_parent_id_tag = request.parentIdTag.isSet() ? request.parentIdTag.value().str() : "";
            connector->reservation_expiry_date = request.expiryDate;
            // Saved before the answer, so that a restart keeps what was accepted
            m_connectors.saveConnector(*connector);
        };
        if (decided) {
            response.status = verdict;
            if (verdict == ReservationStatus::Accepted) {
                // Replacing a reservation that is already present only updates its data; it is not
                // announced a second time.
                start = !reserved;
                store();
            }
        } else {
            switch (connector->status) {
                case ChargePointStatus::Available:
                case ChargePointStatus::Reserved:
                    // A reservation not yet announced as Reserved counts as one too
                    if (reserved || (connector->status == ChargePointStatus::Reserved)) {
                        // The same id replaces the stored tag, parent and expiry: with 7 present,
                        // a new request for 7 is Accepted and overwrites them, while one for 8
                        // leaves them alone and stays Rejected.
                        if (reserved && (connector->reservation_id == request.reservationId)) {
                            store();
                            response.status = ReservationStatus::Accepted;
                        }
                    } else {
                        store();
                        response.status = ReservationStatus::Accepted;
                        start = true;
                    }
                    break;
                case ChargePointStatus::Preparing:
                case ChargePointStatus::Charging:
                case ChargePointStatus::SuspendedEVSE:
                case ChargePointStatus::SuspendedEV:
                case ChargePointStatus::Finishing:
                    // A connector in use answers Occupied even when the request repeats the id of
                    // the reservation it holds.
                    response.status = ReservationStatus::Occupied;
                    break;
                case ChargePointStatus::Unavailable:
                    response.status = ReservationStatus::Unavailable;
                    break;
                case ChargePointStatus::Faulted:
                default:
                    response.status = ReservationStatus::Faulted;
                    break;
            }
        }
    }
    if (start) {
        // The ids are copied because the job runs later on a worker, when the request reference
        // may no longer be valid.
        const unsigned int id = request.connectorId;
        const int reservation_id = request.reservationId;
        queue([this, id, reservation_id] { startReservation(id, reservation_id); });
    }
    return true;
}

// Announces a stored reservation, if it is still the one that queued this job. For example, when
// reservation 5 is canceled before the worker gets here, the id tag is empty and nothing is
// announced. The event is raised whether or not the status update changed anything.
void ReservationManager::startReservation(unsigned int connector_id, int reservation_id) {
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(connector->mutex);
        if (connector->reservation_id_tag.empty() || (connector->reservation_id != reservation_id)) {
            // Ended before it was announced
            return;
        }
    }
    // A connector that left Available meanwhile (Faulted, Preparing...) is not announced Reserved
    m_status_manager.updateConnectorStatusFrom(connector_id, ChargePointStatus::Available, ChargePointStatus::Reserved);
    m_events_handler.reservationStarted(connector_id);
}

// Answers Accepted as soon as one connector is found holding the id, and Rejected when none does.
// The reservation itself is ended afterwards by the queued job, so it can still be present when
// the answer is given. The search stops at the first match.
bool ReservationManager::handleMessage(const CancelReservationReq& request,
                                       CancelReservationConf& response,
                                       std::string& error_code,
                                       std::string& error_message) {
    (void)error_code;
    (void)error_message;
    response.status = CancelReservationStatus::Rejected;
    for (const auto& connector : m_connectors.getConnectors()) {
        bool found;
        {
            std::lock_guard<std::mutex> lock(connector->mutex);
            found = !connector->reservation_id_tag.empty() && (connector->reservation_id == request.reservationId);
        }
        if (found) {
            response.status = CancelReservationStatus::Accepted;
            const unsigned int id = connector->id;
            const int reservation_id = request.reservationId;
            queue([this, id, reservation_id] { endReservation(id, reservation_id, true); });
            break;
        }
    }
    return true;
}

void ReservationManager::checkExpiries() {
    // The timer thread only queues: the scan takes connector mutexes
    queue([this] { endExpired(); });
}

// Collects the expired reservations first and ends them in a second loop, because endReservation
// locks the connector's mutex itself and a std::mutex must not be locked twice by one thread. An
// expiry date equal to now already counts as expired.
void ReservationManager::endExpired() {
    const DateTime now = DateTime::now();
    std::vector<std::pair<unsigned int, int>> expired;
    for (const auto& connector : m_connectors.getConnectors()) {
        std::lock_guard<std::mutex> lock(connector->mutex);
        if (!connector->reservation_id_tag.empty() && (connector->reservation_expiry_date <= now)) {
            expired.emplace_back(connector->id, connector->reservation_id);
        }
    }
    for (const auto& reservation : expired) {
        endReservation(reservation.first, reservation.second, false);
    }
}

// The caller must hold the connector's mutex. Clearing the id tag is what ends the reservation;
// the id 0 is no marker by itself, as the checks here test the tag first. Saving keeps a restart
// from bringing the ended reservation back.
void ReservationManager::releaseLocked(Connector& connector) {
    connector.reservation_id = 0;
    connector.reservation_id_tag.clear();
    connector.reservation_parent_id_tag.clear();
    connector.reservation_expiry_date = DateTime::now();
    m_connectors.saveConnector(connector);
}

// Drops whatever reservation the connector holds, without comparing ids and without raising
// reservationEnded. Only connector 0 has its status set here; any other connector keeps the status
// it has.
void ReservationManager::clearReservation(unsigned int connector_id) {
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(connector->mutex);
        releaseLocked(*connector);
    }
    if (connector_id == 0) {
        m_status_manager.updateConnectorStatus(0, ChargePointStatus::Available, ChargePointErrorCode::NoError, "", "",
                                               "");
    }
}

// Shared end of cancel and expiry; canceled only selects the log text and is passed on with the
// event. The id check and the release happen under one lock, so of two jobs for the same
// reservation only the first gets past it and raises the event.
void ReservationManager::endReservation(unsigned int connector_id, int reservation_id, bool canceled) {
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(connector->mutex);
        if (connector->reservation_id_tag.empty() || (connector->reservation_id != reservation_id)) {
            // Already ended (cancel and expiry, or two scans)
            return;
        }
        releaseLocked(*connector);
    }
    OCPP_LOG_INFO << "Reservation " << reservation_id << " of connector " << connector_id
                  << (canceled ? " canceled" : " expired");
    // Available only from Reserved: a connector that went Faulted or Preparing stays so
    m_status_manager.updateConnectorStatusFrom(connector_id, ChargePointStatus::Reserved, ChargePointStatus::Available);
    m_events_handler.reservationEnded(connector_id, canceled);
}

// Judges the reservations only: on a connector without one, Accepted says nothing about whether
// the id tag itself is authorized. A connector's own reservation is decided first, and connector
// 0's reservation is looked at only when the connector has none.
AuthorizationStatus ReservationManager::isTransactionAllowed(unsigned int connector_id, const std::string& id_tag) {
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return AuthorizationStatus::Invalid;
    }
    std::string reservation_tag;
    std::string reservation_parent;
    ChargePointStatus status;
    {
        // The values are copied so that the lock can be released before the authorize call further
        // down.
        std::lock_guard<std::mutex> lock(connector->mutex);
        reservation_tag = connector->reservation_id_tag;
        reservation_parent = connector->reservation_parent_id_tag;
        status = connector->status;
    }

    if (!reservation_tag.empty()) {
        if (id_tag == reservation_tag) {
            return AuthorizationStatus::Accepted;
        }
        if (reservation_parent.empty()) {
            return AuthorizationStatus::Invalid;
        }
        // No connector mutex held: this may wait for an Authorize answer
        std::string parent;
        // The authorization supplies the tag's parent. With a reservation for tag A and parent G,
        // tag B is accepted if it is authorized with parent G, and is Invalid with parent H or
        // when not authorized. An empty reservation parent has already returned above, so two
        // empty parents cannot match.
        const AuthorizationStatus verdict = m_authent_manager.authorize(id_tag, parent);
        return ((verdict == AuthorizationStatus::Accepted) && (parent == reservation_parent))
                   ? AuthorizationStatus::Accepted
                   : AuthorizationStatus::Invalid;
    }

    if (!m_ocpp_config.reserveConnectorZeroSupported() || (status == ChargePointStatus::Preparing)) {
        return AuthorizationStatus::Accepted;
    }
    Connector* charge_point = m_connectors.getChargePointConnector();
    {
        // This lock ends with its block, before the loop below takes the connectors' mutexes one
        // by one, so no two are held together.
        std::lock_guard<std::mutex> lock(charge_point->mutex);
        if (charge_point->reservation_id_tag.empty()) {
            return AuthorizationStatus::Accepted;
        }
    }
    for (const auto& c : m_connectors.getConnectors()) {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->status == ChargePointStatus::Available) {
            return AuthorizationStatus::Accepted;
        }
    }
    return AuthorizationStatus::Invalid;
}

}  // namespace chargepoint
}  // namespace ocpp
