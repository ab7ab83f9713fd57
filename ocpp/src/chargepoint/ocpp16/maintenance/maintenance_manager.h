#ifndef OCPP_CHARGEPOINT_OCPP16_MAINTENANCEMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_MAINTENANCEMANAGER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chargepoint/ocpp16/maintenance/maintenance_clock.h"
#include "chargepoint/ocpp16/trigger/itrigger_message_manager.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/core_cs_messages.h"
#include "messages/ocpp16/firmware_messages.h"
#include "messages/ocpp16/log_firmware_messages.h"
#include "tools/helpers/job_guard.h"

namespace ocpp {
namespace config {
class IChargePointConfig;
class IOcppConfig;
class IInternalConfigManager;
}  // namespace config
namespace helpers {
class WorkerThreadPool;
}  // namespace helpers
namespace messages {
class GenericMessageSender;
}  // namespace messages
namespace x509 {
class Certificate;
}  // namespace x509

namespace chargepoint {

class IChargePointEventsHandler;
class ISecurityManager;
class Connectors;

/**
 * @brief Reset, UnlockConnector, diagnostics and log uploads, firmware updates, and their status
 *        notifications (also when triggered)
 *
 * One upload (GetDiagnostics or GetLog) and one firmware update (UpdateFirmware or
 * SignedUpdateFirmware) run at a time, each on a worker thread of its own. stop() (and the
 * destructor) ends the waits at once, lets a transfer in flight finish, and joins the workers:
 * after it no attempt, notification or installation follows.
 */
class MaintenanceManager
    : public ITriggerMessageManager::ITriggerMessageHandler,
      public ITriggerMessageManager::IExtendedTriggerMessageHandler,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::ResetReq, ocpp::messages::ocpp16::ResetConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::UnlockConnectorReq,
                                                   ocpp::messages::ocpp16::UnlockConnectorConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::GetDiagnosticsReq,
                                                   ocpp::messages::ocpp16::GetDiagnosticsConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::UpdateFirmwareReq,
                                                   ocpp::messages::ocpp16::UpdateFirmwareConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::GetLogReq,
                                                   ocpp::messages::ocpp16::GetLogConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::SignedUpdateFirmwareReq,
                                                   ocpp::messages::ocpp16::SignedUpdateFirmwareConf> {
public:
    MaintenanceManager(const ocpp::config::IChargePointConfig& stack_config,
                       ocpp::config::IOcppConfig& ocpp_config,
                       ocpp::config::IInternalConfigManager& internal_config,
                       IChargePointEventsHandler& events_handler,
                       ocpp::helpers::WorkerThreadPool& worker_pool,
                       const ocpp::messages::GenericMessagesConverter& messages_converter,
                       ocpp::messages::IMessageDispatcher& msg_dispatcher,
                       ocpp::messages::GenericMessageSender& msg_sender,
                       Connectors& connectors,
                       ITriggerMessageManager& trigger_manager,
                       ISecurityManager& security,
                       std::shared_ptr<IMaintenanceClock> clock = nullptr);
    ~MaintenanceManager() override;

    MaintenanceManager(const MaintenanceManager&) = delete;
    MaintenanceManager& operator=(const MaintenanceManager&) = delete;

    /** @brief Ends the waits, waits for a running transfer and joins the workers; safe twice */
    void stop();

    /** @brief End of an UpdateFirmware installation, reported by the firmware */
    bool notifyFirmwareUpdateStatus(bool success);
    /** @brief A status of the signed update reported by the firmware; ends the update */
    bool notifySignedUpdateFirmwareStatus(ocpp::types::ocpp16::FirmwareStatusEnumType status);

    // ITriggerMessageHandler, IExtendedTriggerMessageHandler
    bool onTriggerMessage(ocpp::types::ocpp16::MessageTrigger message,
                          const ocpp::types::Optional<unsigned int>& connector_id) override;
    bool onTriggerMessage(ocpp::types::ocpp16::MessageTriggerEnumType message,
                          const ocpp::types::Optional<unsigned int>& connector_id) override;

    // GenericMessageHandler
    bool handleMessage(const ocpp::messages::ocpp16::ResetReq& request,
                       ocpp::messages::ocpp16::ResetConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::UnlockConnectorReq& request,
                       ocpp::messages::ocpp16::UnlockConnectorConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::GetDiagnosticsReq& request,
                       ocpp::messages::ocpp16::GetDiagnosticsConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    /** @brief Under a security profile above 0 a CALLERROR NotSupported: only the signed update is offered */
    bool handleMessage(const ocpp::messages::ocpp16::UpdateFirmwareReq& request,
                       ocpp::messages::ocpp16::UpdateFirmwareConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::GetLogReq& request,
                       ocpp::messages::ocpp16::GetLogConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::SignedUpdateFirmwareReq& request,
                       ocpp::messages::ocpp16::SignedUpdateFirmwareConf& response,
                       std::string& error_code,
                       std::string& error_message) override;

    /** @brief Delay between a trigger's answer and the triggered notification */
    static constexpr std::chrono::milliseconds TRIGGER_DELAY{250};
    /** @brief Shortest wait between two attempts of a transfer */
    static constexpr std::chrono::seconds MIN_RETRY_INTERVAL{1};
    /** @brief Internal key of the signed update's requestId */
    static const char* const SIGNED_FIRMWARE_UPDATE_ID_KEY;

private:
    /** @brief Texts of one kind of transfer */
    struct TransferTexts {
        const char* retry;
        const char* none_left;
    };
    /** @brief A worker slot: busy from the handler that starts the worker to the worker's last step */
    struct Slot {
        bool busy = false;
        bool finishing = false;  // the worker sends only its last notification
        std::thread thread;
    };

    /** @brief Attempts the transfer as the retries allow; false on failure or stop */
    bool transfer(const ocpp::types::Optional<std::uint32_t>& retries,
                  const ocpp::types::Optional<std::uint32_t>& retry_interval,
                  const std::function<bool()>& operation,
                  const TransferTexts& texts);
    /** @brief Waits until the date (clock time); false when stopped */
    bool waitUntil(const ocpp::types::DateTime& date);
    /** @brief Takes the slot and starts the worker; false when the slot is busy or stopped */
    bool startWorker(Slot& slot, std::function<void()> worker);
    void freeSlot(Slot& slot);
    /** @brief The worker's last step is the final notification: a request after it does not find the slot busy */
    void finishing(Slot& slot);
    /** @brief Under m_mutex: true when the slot stays busy (briefly waits out a worker that is finishing) */
    bool busy(Slot& slot, std::unique_lock<std::mutex>& lock);
    bool stopped() const { return m_stop.raised(); }
    /** @brief Queues the notification on the worker pool, sent after the trigger delay */
    bool queueTriggered(std::function<void()> send);

    void processGetDiagnostics(std::string url,
                               ocpp::types::Optional<std::uint32_t> retries,
                               ocpp::types::Optional<std::uint32_t> retry_interval,
                               std::string file);
    void processGetLog(ocpp::types::ocpp16::LogEnumType type,
                       std::string url,
                       ocpp::types::Optional<std::uint32_t> retries,
                       ocpp::types::Optional<std::uint32_t> retry_interval,
                       std::string file);
    void processUpdateFirmware(std::string location,
                               ocpp::types::Optional<std::uint32_t> retries,
                               ocpp::types::Optional<std::uint32_t> retry_interval,
                               ocpp::types::DateTime retrieve_date);
    void processSignedUpdateFirmware(std::string location,
                                     ocpp::types::Optional<std::uint32_t> retries,
                                     ocpp::types::Optional<std::uint32_t> retry_interval,
                                     ocpp::types::DateTime retrieve_date,
                                     ocpp::types::Optional<ocpp::types::DateTime> install_date,
                                     const ocpp::x509::Certificate& signing_certificate,
                                     std::string signature);
    /** @brief Back to Idle without a notification; the stored requestId is emptied */
    void endSignedUpdate();

    void sendDiagnosticStatusNotification();
    void sendLogStatusNotification();
    bool sendFirmwareStatusNotification();
    bool sendSignedFirmwareStatusNotification();

    const ocpp::config::IChargePointConfig& m_stack_config;
    ocpp::config::IOcppConfig& m_ocpp_config;
    ocpp::config::IInternalConfigManager& m_internal_config;
    IChargePointEventsHandler& m_events_handler;
    ocpp::helpers::WorkerThreadPool& m_worker_pool;
    ocpp::messages::GenericMessageSender& m_msg_sender;
    Connectors& m_connectors;
    ISecurityManager& m_security;
    std::shared_ptr<IMaintenanceClock> m_clock;

    std::atomic<ocpp::types::ocpp16::DiagnosticsStatus> m_diagnostics_status;
    std::atomic<ocpp::types::ocpp16::UploadLogStatusEnumType> m_upload_log_status;
    std::atomic<ocpp::types::ocpp16::FirmwareStatus> m_firmware_status;
    std::atomic<ocpp::types::ocpp16::FirmwareStatusEnumType> m_signed_firmware_status;
    /** @brief Guards the requestIds and the slots */
    mutable std::mutex m_mutex;
    std::condition_variable m_slot_freed;
    ocpp::types::Optional<int> m_log_request_id;
    ocpp::types::Optional<int> m_signed_firmware_update_request_id;
    Slot m_upload;
    Slot m_firmware;

    StopSignal m_stop;
    /** @brief Liveness of the triggered notification jobs */
    ocpp::helpers::JobGuard m_jobs;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_MAINTENANCEMANAGER_H
