#ifndef OCPP_CHARGEPOINT_OCPP16_STATUSMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_STATUSMANAGER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/status/istatus_manager.h"
#include "tools/helpers/job_guard.h"
#include "chargepoint/ocpp16/trigger/itrigger_message_manager.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/core_cp_messages.h"
#include "messages/ocpp16/core_cs_messages.h"
#include "tools/helpers/timer.h"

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

namespace chargepoint {

class IChargePointEventsHandler;
class Connectors;
struct Connector;

/** @brief Boot notification loop, heartbeat, connector status notifications and availability */
class StatusManager
    : public IStatusManager,
      public ITriggerMessageManager::ITriggerMessageHandler,
      public ITriggerMessageManager::IExtendedTriggerMessageHandler,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::ChangeAvailabilityReq,
                                                   ocpp::messages::ocpp16::ChangeAvailabilityConf> {
public:
    StatusManager(const ocpp::config::IChargePointConfig& stack_config,
                  ocpp::config::IOcppConfig& ocpp_config,
                  IChargePointEventsHandler& events_handler,
                  ocpp::config::IInternalConfigManager& internal_config,
                  ocpp::helpers::ITimerPool& timer_pool,
                  ocpp::helpers::WorkerThreadPool& worker_pool,
                  Connectors& connectors,
                  ocpp::messages::IMessageDispatcher& msg_dispatcher,
                  ocpp::messages::GenericMessageSender& msg_sender,
                  const ocpp::messages::GenericMessagesConverter& messages_converter,
                  ITriggerMessageManager& trigger_manager);
    ~StatusManager() override;

    StatusManager(const StatusManager&) = delete;
    StatusManager& operator=(const StatusManager&) = delete;

    /** @brief Stops the timers, neutralises the queued jobs and waits for a running one; safe twice */
    void stop();
    /** @brief Called each time a BootNotification is answered Accepted (after the events handler) */
    void setAcceptedCallback(std::function<void()> callback);

    // IStatusManager
    ocpp::types::ocpp16::RegistrationStatus getRegistrationStatus() override { return m_registration_status; }
    void forceRegistrationStatus(ocpp::types::ocpp16::RegistrationStatus status) override;
    void updateConnectionStatus(bool connected) override;
    bool updateConnectorStatus(unsigned int connector_id,
                               ocpp::types::ocpp16::ChargePointStatus status,
                               ocpp::types::ocpp16::ChargePointErrorCode error_code,
                               const std::string& info,
                               const std::string& vendor_id,
                               const std::string& vendor_error) override;
    bool updateConnectorStatusFrom(unsigned int connector_id,
                                   ocpp::types::ocpp16::ChargePointStatus expected,
                                   ocpp::types::ocpp16::ChargePointStatus status) override;
    void resetHeartBeatTimer() override;

    // ITriggerMessageHandler, IExtendedTriggerMessageHandler
    bool onTriggerMessage(ocpp::types::ocpp16::MessageTrigger message,
                          const ocpp::types::Optional<unsigned int>& connector_id) override;
    bool onTriggerMessage(ocpp::types::ocpp16::MessageTriggerEnumType message,
                          const ocpp::types::Optional<unsigned int>& connector_id) override;

    // GenericMessageHandler
    bool handleMessage(const ocpp::messages::ocpp16::ChangeAvailabilityReq& request,
                       ocpp::messages::ocpp16::ChangeAvailabilityConf& response,
                       std::string& error_code,
                       std::string& error_message) override;

    /** @brief Delay between a trigger's answer and the triggered messages */
    static constexpr std::chrono::milliseconds TRIGGER_DELAY{250};

private:
    enum class Triggered { Boot, Heartbeat, Status };

    /** @brief Queues a function on the worker pool, guarded */
    void queue(std::function<void()> job);
    bool trigger(Triggered message, const ocpp::types::Optional<unsigned int>& connector_id);
    void fillBootNotification(ocpp::messages::ocpp16::BootNotificationReq& request) const;
    /** @brief A status change; with an expected status, only from that one */
    bool changeStatus(unsigned int connector_id,
                      const ocpp::types::ocpp16::ChargePointStatus* expected,
                      ocpp::types::ocpp16::ChargePointStatus status,
                      ocpp::types::ocpp16::ChargePointErrorCode error_code,
                      const std::string& info,
                      const std::string& vendor_id,
                      const std::string& vendor_error);
    void bootNotificationProcess();
    void sendBootNotification();
    void reconnectionStep();
    void heartBeatProcess();
    /** @brief At the first accepted boot: a connector whose status was not set since the stack
     *         loaded it takes the one its stored availability, transaction and reservation give */
    void takeStoredStatus(unsigned int connector_id);
    void statusNotificationProcess(unsigned int connector_id);
    /** @brief Under the connector's lock: its notification leaves after the minimum status duration */
    void armStatusTimer(Connector& connector, std::chrono::seconds duration);
    /** @brief The heartbeat period a boot answer gives (stored when the answer carries one) */
    std::chrono::seconds heartbeatPeriod(const ocpp::messages::ocpp16::BootNotificationConf& response);
    /** @brief Starts (or, when restart is set, restarts) the heartbeat; a period of 0 stops it */
    void startHeartbeat(std::chrono::seconds period, bool restart);
    void persistRegistrationStatus(ocpp::types::ocpp16::RegistrationStatus status);

    const ocpp::config::IChargePointConfig& m_stack_config;
    ocpp::config::IOcppConfig& m_ocpp_config;
    IChargePointEventsHandler& m_events_handler;
    ocpp::config::IInternalConfigManager& m_internal_config;
    ocpp::helpers::WorkerThreadPool& m_worker_pool;
    Connectors& m_connectors;
    ocpp::messages::GenericMessageSender& m_msg_sender;

    std::atomic<ocpp::types::ocpp16::RegistrationStatus> m_registration_status;
    std::atomic<bool> m_force_registration_status;
    std::atomic<bool> m_boot_accepted;

    ocpp::helpers::JobGuard m_guard;
    ocpp::helpers::Timer m_boot_notification_timer;
    ocpp::helpers::Timer m_heartbeat_timer;
    /** @brief One-shot delay of the triggered messages */
    ocpp::helpers::Timer m_trigger_timer;
    std::mutex m_triggered_mutex;
    std::vector<std::function<void()>> m_triggered;
    std::mutex m_accepted_mutex;
    std::function<void()> m_accepted;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_STATUSMANAGER_H
