#ifndef OCPP_CHARGEPOINT_OCPP16_METERVALUESMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_METERVALUESMANAGER_H

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chargepoint/ocpp16/config/iconfig_manager.h"
#include "chargepoint/ocpp16/metervalues/imeter_values_manager.h"
#include "chargepoint/ocpp16/trigger/itrigger_message_manager.h"
#include "database/database.h"
#include "messages/irequest_fifo.h"
#include "optional.h"
#include "tools/helpers/job_guard.h"
#include "tools/helpers/timer.h"

namespace ocpp {
namespace config {
class IOcppConfig;
}  // namespace config
namespace helpers {
class WorkerThreadPool;
}  // namespace helpers
namespace messages {
class GenericMessageSender;
namespace ocpp16 {
struct MeterValuesReq;
}  // namespace ocpp16
}  // namespace messages

namespace chargepoint {

class Connectors;
struct Connector;
class IChargePointEventsHandler;
class IStatusManager;

/** @brief Measurands to sample, each with an optional phase */
using MeasurandList =
    std::vector<std::pair<ocpp::types::ocpp16::Measurand, ocpp::types::Optional<ocpp::types::ocpp16::Phase>>>;

/**
 * @brief Periodic, clock-aligned, triggered and firmware-built meter values, and the stop samples
 *        of the transactions, kept in table TxMeterValues by connector and transaction id
 */
class MeterValuesManager : public IMeterValuesManager,
                           public ITriggerMessageManager::ITriggerMessageHandler,
                           public ITriggerMessageManager::IExtendedTriggerMessageHandler,
                           public IConfigManager::IConfigChangedListener {
public:
    MeterValuesManager(ocpp::config::IOcppConfig& ocpp_config,
                       ocpp::database::Database& database,
                       IChargePointEventsHandler& events_handler,
                       ocpp::helpers::ITimerPool& timer_pool,
                       ocpp::helpers::WorkerThreadPool& worker_pool,
                       Connectors& connectors,
                       ocpp::messages::GenericMessageSender& msg_sender,
                       ocpp::messages::IRequestFifo& fifo,
                       IStatusManager& status_manager,
                       ITriggerMessageManager& trigger_manager,
                       IConfigManager& config_manager);
    ~MeterValuesManager() override;

    MeterValuesManager(const MeterValuesManager&) = delete;
    MeterValuesManager& operator=(const MeterValuesManager&) = delete;

    /** @brief Stops every timer, makes queued jobs do nothing, waits for a running one. Safe twice. */
    void stop();

    bool sendMeterValues(unsigned int connector_id, const std::vector<ocpp::types::ocpp16::MeterValue>& values) override;
    void startSampledMeterValues(unsigned int connector_id) override;
    void stopSampledMeterValues(unsigned int connector_id) override;
    std::vector<ocpp::types::ocpp16::MeterValue> getTxStopMeterValues(unsigned int connector_id,
                                                                      int transaction_id) override;
    void removeTxStopMeterValues(unsigned int connector_id, int transaction_id) override;
    void rekeyTxStopMeterValues(unsigned int connector_id, int provisional_id, int transaction_id) override;

    bool onTriggerMessage(ocpp::types::ocpp16::MessageTrigger message,
                          const ocpp::types::Optional<unsigned int>& connector_id) override;
    bool onTriggerMessage(ocpp::types::ocpp16::MessageTriggerEnumType message,
                          const ocpp::types::Optional<unsigned int>& connector_id) override;
    void configurationValueChanged(const std::string& key) override;

    /** @brief Measurands of a configuration text, at most max_count items read; unknown items skipped */
    static MeasurandList computeMeasurandList(const std::string& text, unsigned int max_count);
    /** @brief Delay from now to the next whole interval counted from local midnight (1 to interval) */
    static std::chrono::seconds alignedDelay(std::time_t now, std::chrono::seconds interval);

    /** @brief Delay before the samples of a trigger, so that the trigger's answer leaves first */
    static constexpr std::chrono::milliseconds TRIGGER_DELAY{250};

private:
    void initDatabaseTable();
    void queueJob(std::function<void()> job);
    void configureClockAlignedTimer();
    void processClockAligned();
    void processSampled(unsigned int connector_id);
    void processTriggered(std::vector<unsigned int> connector_ids);
    bool fillMeterValue(unsigned int connector_id, const MeasurandList& measurands,
                        ocpp::types::ocpp16::MeterValue& meter_value, ocpp::types::ocpp16::ReadingContext context);
    /** @brief Samples a request; false when no value was read */
    bool sampleRequest(unsigned int connector_id, const MeasurandList& measurands,
                       ocpp::types::ocpp16::ReadingContext context, const ocpp::types::Optional<int>& transaction_id,
                       ocpp::messages::ocpp16::MeterValuesReq& request);
    /** @brief Queues a sampled request: it waits for the registration and is never lost */
    void queueSampled(const ocpp::messages::ocpp16::MeterValuesReq& request);
    /** @brief A reading of the connector's transaction taken at `taken`, with the transaction's
     *         meter: its last record unless a later one is kept. Under the connector's lock */
    void keepRecord(Connector& connector, const ocpp::types::DateTime& taken, int meter);
    /** @brief Keeps a request's last reading as its transaction's last record, before it may go out */
    void keepRecordOf(const ocpp::messages::ocpp16::MeterValuesReq& request);
    /** @brief Stores a sample for the transaction's StopTransaction */
    void storeStopSample(unsigned int connector_id, int transaction_id,
                         const ocpp::types::ocpp16::MeterValue& meter_value);
    /** @brief Re-arms a timer that fired on its first, aligned shot with the plain period */
    static void keepPeriod(ocpp::helpers::Timer& timer, std::chrono::seconds interval);

    ocpp::config::IOcppConfig& m_ocpp_config;
    ocpp::database::Database& m_database;
    IChargePointEventsHandler& m_events_handler;
    ocpp::helpers::WorkerThreadPool& m_worker_pool;
    Connectors& m_connectors;
    ocpp::messages::GenericMessageSender& m_msg_sender;
    ocpp::messages::IRequestFifo& m_fifo;
    IStatusManager& m_status_manager;
    ocpp::helpers::JobGuard m_guard;
    ocpp::helpers::Timer m_clock_aligned_timer;
    /** @brief Guards the statements, from bind to reset */
    std::mutex m_db_mutex;
    std::unique_ptr<ocpp::database::Database::Query> m_find_query;
    std::unique_ptr<ocpp::database::Database::Query> m_delete_query;
    std::unique_ptr<ocpp::database::Database::Query> m_insert_query;
    std::unique_ptr<ocpp::database::Database::Query> m_rekey_query;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_METERVALUESMANAGER_H
