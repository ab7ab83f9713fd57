#ifndef OCPP_CHARGEPOINT_OCPP16_TRANSACTIONMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_TRANSACTIONMANAGER_H

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "chargepoint/ocpp16/requestfifo/request_fifo_manager.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/core_cp_messages.h"
#include "messages/ocpp16/core_cs_messages.h"

namespace ocpp {
namespace config {
class IOcppConfig;
}  // namespace config
namespace messages {
class IMessageDispatcher;
}  // namespace messages

namespace chargepoint {

class Connectors;
struct Connector;
class IChargePointEventsHandler;
class IMeterValuesManager;
class RequestFifo;
class ISmartChargingManager;
class ReservationManager;

/**
 * @brief Starts and stops the transactions and answers the remote start and stop requests
 *
 * Every StartTransaction and StopTransaction is queued before it leaves, so none is lost; a start
 * runs under the provisional id -1 from the moment it is queued until its answer comes: nothing
 * here waits for the central system.
 */
class TransactionManager
    : public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::RemoteStartTransactionReq,
                                                   ocpp::messages::ocpp16::RemoteStartTransactionConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::RemoteStopTransactionReq,
                                                   ocpp::messages::ocpp16::RemoteStopTransactionConf>,
      public IStartTransactionListener {
public:
    TransactionManager(ocpp::config::IOcppConfig& ocpp_config,
                       IChargePointEventsHandler& events_handler,
                       Connectors& connectors,
                       const ocpp::messages::GenericMessagesConverter& messages_converter,
                       ocpp::messages::IMessageDispatcher& msg_dispatcher,
                       RequestFifo& fifo,
                       ReservationManager& reservation_manager,
                       IMeterValuesManager& meter_values_manager,
                       ISmartChargingManager& smart_charging_manager);
    ~TransactionManager() override;

    /** @brief Starts a transaction; on Accepted transaction_id gets its id, -1 while not yet answered */
    ocpp::types::ocpp16::AuthorizationStatus startTransaction(unsigned int connector_id,
                                                              const std::string& id_tag,
                                                              int& transaction_id);
    /** @brief As startTransaction, for a transaction that began at `at` with the meter `meter_start` */
    ocpp::types::ocpp16::AuthorizationStatus startTransactionAt(unsigned int connector_id,
                                                                const std::string& id_tag,
                                                                const ocpp::types::DateTime& at,
                                                                int meter_start,
                                                                int& transaction_id);
    /** @brief The greatest key a StartTransaction of the connector is known by: its open or last
     *         answered transaction's, or one still queued (0: none) */
    std::int64_t latestStartKey(unsigned int connector_id);
    /** @brief Stops the connector's transaction; false when none runs */
    bool stopTransaction(unsigned int connector_id, const std::string& id_tag, ocpp::types::ocpp16::Reason reason);
    /** @brief Stops the connector's transaction as it ended at `at` with the meter `meter_stop`; its
     *         readings queued after that time are dropped. False when none runs */
    bool stopTransactionAt(unsigned int connector_id,
                           const std::string& id_tag,
                           ocpp::types::ocpp16::Reason reason,
                           const ocpp::types::DateTime& at,
                           int meter_stop);

    bool handleMessage(const ocpp::messages::ocpp16::RemoteStartTransactionReq& request,
                       ocpp::messages::ocpp16::RemoteStartTransactionConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::RemoteStopTransactionReq& request,
                       ocpp::messages::ocpp16::RemoteStopTransactionConf& response,
                       std::string& error_code,
                       std::string& error_message) override;

    void startTransactionEnded(const ocpp::messages::ocpp16::StartTransactionReq& request,
                               std::int64_t key,
                               const ocpp::messages::ocpp16::StartTransactionConf* response) override;
    void requestsDrained() override;

private:
    /** @brief A startTransaction waiting for its queued request */
    struct Waiter {
        unsigned int connector_id;
        std::int64_t key;
        bool ended;
        bool answered;
        ocpp::messages::ocpp16::StartTransactionConf response;
    };

    /**
     * @brief Gives the connector's transaction, while it runs under a provisional id, its real id:
     *        its stop samples move in the same step, then its TxProfiles; a refused one is
     *        de-authorised. start_key: only the transaction of that start; transaction_id 0: the id
     *        the connector learned from its replayed start. Only a positive id is taken.
     */
    void takeTransactionId(Connector& connector, const std::int64_t* start_key, int transaction_id, bool refused);
    /** @brief Whether a StartTransaction of the connector is still queued */
    bool startQueued(unsigned int connector_id);
    /** @brief The timestamp of a start, now (or `from` when given, not before the connector's last
     *         start or stop), and the new key that names it among the connector's starts */
    std::int64_t stampStart(unsigned int connector_id, const ocpp::types::DateTime* from,
                            ocpp::types::DateTime& timestamp);
    /** @brief Starts a transaction, at `at` with `meter_start` when given, else now with its meter */
    ocpp::types::ocpp16::AuthorizationStatus start(unsigned int connector_id,
                                                   const std::string& id_tag,
                                                   const ocpp::types::DateTime* at,
                                                   int meter_start,
                                                   int& transaction_id);
    /** @brief Closes the transactions whose StopTransaction was queued before a restart cut the stop short */
    void closeStoppedTransactions();
    /** @brief Stops the connector's transaction, at `at` with `meter_stop` when given, else now with its meter */
    bool stop(unsigned int connector_id,
              const std::string& id_tag,
              ocpp::types::ocpp16::Reason reason,
              const ocpp::types::DateTime* at,
              int meter_stop);
    /** @brief Drops the queued meter values of the transaction read after `at` */
    void dropReadingsAfter(unsigned int connector_id, int transaction_id, const ocpp::types::DateTime& at);

    template <typename RequestType>
    bool queue(unsigned int connector_id, const std::string& action, const RequestType& request,
               std::int64_t key = 0);

    ocpp::config::IOcppConfig& m_ocpp_config;
    IChargePointEventsHandler& m_events_handler;
    Connectors& m_connectors;
    const ocpp::messages::GenericMessagesConverter& m_messages_converter;
    RequestFifo& m_fifo;
    ReservationManager& m_reservation_manager;
    IMeterValuesManager& m_meter_values_manager;
    ISmartChargingManager& m_smart_charging_manager;
    std::mutex m_mutex;
    std::list<Waiter> m_waiters;
    /** @brief Each connector's last start key, and the time no later start goes before (its last
     *         start's or stop's timestamp) in this run */
    struct Stamps {
        std::int64_t key = 0;
        std::time_t floor = 0;
    };
    std::mutex m_stamps_mutex;
    std::map<unsigned int, Stamps> m_stamps;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_TRANSACTIONMANAGER_H
