#ifndef OCPP_CHARGEPOINT_OCPP16_RESERVATIONMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_RESERVATIONMANAGER_H

#include <string>

#include "tools/helpers/job_guard.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/reservation_messages.h"
#include "ocpp16/authorization_types.h"
#include "tools/helpers/timer.h"

namespace ocpp {
namespace config {
class IOcppConfig;
}  // namespace config
namespace helpers {
class WorkerThreadPool;
}  // namespace helpers

namespace chargepoint {

class IChargePointEventsHandler;
class IStatusManager;
class IAuthentManager;
class Connectors;
struct Connector;

/** @brief ReserveNow, CancelReservation, expiry of the reservations and the check of an id tag against them */
class ReservationManager
    : public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::ReserveNowReq,
                                                   ocpp::messages::ocpp16::ReserveNowConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::CancelReservationReq,
                                                   ocpp::messages::ocpp16::CancelReservationConf> {
public:
    ReservationManager(ocpp::config::IOcppConfig& ocpp_config,
                       IChargePointEventsHandler& events_handler,
                       ocpp::helpers::ITimerPool& timer_pool,
                       ocpp::helpers::WorkerThreadPool& worker_pool,
                       Connectors& connectors,
                       const ocpp::messages::GenericMessagesConverter& messages_converter,
                       ocpp::messages::IMessageDispatcher& msg_dispatcher,
                       IStatusManager& status_manager,
                       IAuthentManager& authent_manager,
                       std::chrono::milliseconds expiry_check_period = EXPIRY_CHECK_PERIOD);
    ~ReservationManager() override;

    ReservationManager(const ReservationManager&) = delete;
    ReservationManager& operator=(const ReservationManager&) = delete;

    /** @brief Stops the expiry timer, neutralises the queued jobs and waits for a running one; safe twice */
    void stop();

    /** @brief Accepted or Invalid: whether id_tag may start a transaction on the connector */
    ocpp::types::ocpp16::AuthorizationStatus isTransactionAllowed(unsigned int connector_id, const std::string& id_tag);
    /** @brief Forgets the connector's reservation without reporting its end */
    void clearReservation(unsigned int connector_id);
    /**
     * @brief Ends the reservation reservation_id of the connector and reports it; does nothing when
     *        the connector no longer holds it. Available is reported only while the status is Reserved.
     */
    void endReservation(unsigned int connector_id, int reservation_id, bool canceled);
    /** @brief Queues one job that ends the expired reservations */
    void checkExpiries();

    bool handleMessage(const ocpp::messages::ocpp16::ReserveNowReq& request,
                       ocpp::messages::ocpp16::ReserveNowConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::CancelReservationReq& request,
                       ocpp::messages::ocpp16::CancelReservationConf& response,
                       std::string& error_code,
                       std::string& error_message) override;

    /** @brief Period of the expiry check */
    static constexpr std::chrono::milliseconds EXPIRY_CHECK_PERIOD{10000};

private:
    /** @brief Drops the connector's reservation and saves it; the connector's lock is held */
    void releaseLocked(Connector& connector);
    void queue(std::function<void()> job);
    void endExpired();
    void startReservation(unsigned int connector_id, int reservation_id);

    ocpp::config::IOcppConfig& m_ocpp_config;
    IChargePointEventsHandler& m_events_handler;
    ocpp::helpers::WorkerThreadPool& m_worker_pool;
    Connectors& m_connectors;
    IStatusManager& m_status_manager;
    IAuthentManager& m_authent_manager;
    ocpp::helpers::JobGuard m_guard;
    ocpp::helpers::Timer m_expiry_timer;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_RESERVATIONMANAGER_H
