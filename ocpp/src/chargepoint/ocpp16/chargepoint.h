#ifndef OCPP_CHARGEPOINT_OCPP16_CHARGEPOINT_H
#define OCPP_CHARGEPOINT_OCPP16_CHARGEPOINT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/config/iconfig_manager.h"
#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/ichargepoint.h"
#include "chargepoint/ocpp16/maintenance/maintenance_clock.h"
#include "chargepoint/ocpp16/requestfifo/request_fifo.h"
#include "chargepoint/ocpp16/security/security_manager.h"
#include "database/database.h"
#include "messages/ocpp16/messages_converter.h"
#include "messages/ocpp16/messages_validator.h"
#include "rpc/rpc_client.h"
#include "tools/config/internal_config_manager.h"
#include "tools/helpers/job_guard.h"
#include "tools/helpers/timer.h"
#include "websockets/iwebsocket_client.h"

namespace ocpp {
namespace messages {
class MessageDispatcher;
class GenericMessageSender;
}  // namespace messages

namespace chargepoint {

class ConfigManager;
class StatusManager;
class AuthentManager;
class TriggerMessageManager;
class ReservationManager;
class DataTransferManager;
class SmartChargingManager;
class MeterValuesManager;
class TransactionManager;
class RequestFifoManager;
class MaintenanceManager;
class Iso15118Manager;

/** @brief The OCPP 1.6 charge point: database, connection to the central system and managers */
class ChargePoint : public IChargePoint,
                    public ocpp::rpc::IRpc::IListener,
                    public ocpp::rpc::IRpc::ISpy,
                    public ocpp::rpc::RpcClient::IListener,
                    public IConfigManager::IConfigChangedListener {
public:
    ChargePoint(const ocpp::config::IChargePointConfig& stack_config,
                ocpp::config::IOcppConfig& ocpp_config,
                IChargePointEventsHandler& events_handler,
                std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool);
    virtual ~ChargePoint();

    ChargePoint(const ChargePoint&) = delete;
    ChargePoint& operator=(const ChargePoint&) = delete;

    // IChargePoint
    ocpp::helpers::ITimerPool& getTimerPool() override { return *m_timer_pool; }
    ocpp::helpers::WorkerThreadPool& getWorkerPool() override { return *m_worker_pool; }
    bool resetData() override;
    bool resetConnectorData() override;
    bool start() override;
    bool stop() override;
    bool reconnect() override;
    ocpp::types::ocpp16::RegistrationStatus getRegistrationStatus() override;
    ocpp::types::ocpp16::ChargePointStatus getConnectorStatus(unsigned int connector_id) override;
    bool statusNotification(unsigned int connector_id,
                            ocpp::types::ocpp16::ChargePointStatus status,
                            ocpp::types::ocpp16::ChargePointErrorCode error_code,
                            const std::string& info,
                            const std::string& vendor_id,
                            const std::string& vendor_error) override;
    ocpp::types::ocpp16::AuthorizationStatus authorize(unsigned int connector_id,
                                                       const std::string& id_tag,
                                                       std::string& parent_id) override;
    ocpp::types::ocpp16::AuthorizationStatus startTransaction(unsigned int connector_id,
                                                              const std::string& id_tag,
                                                              int& transaction_id) override;
    bool stopTransaction(unsigned int connector_id,
                         const std::string& id_tag,
                         ocpp::types::ocpp16::Reason reason) override;
    bool dataTransfer(const std::string& vendor_id,
                      const std::string& message_id,
                      const std::string& request_data,
                      ocpp::types::ocpp16::DataTransferStatus& status,
                      std::string& response_data) override;
    bool sendMeterValues(unsigned int connector_id,
                         const std::vector<ocpp::types::ocpp16::MeterValue>& values) override;
    bool getSetpoint(unsigned int connector_id,
                     ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& charge_point_setpoint,
                     ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& connector_setpoint,
                     ocpp::types::ocpp16::ChargingRateUnitType unit) override;
    bool getActiveTransaction(unsigned int connector_id, int& transaction_id, std::string& id_tag) override;
    bool getOpenTransaction(unsigned int connector_id, int& transaction_id, std::string& id_tag) override;
    bool getOpenTransactionStart(unsigned int connector_id, ocpp::types::DateTime& start) override;
    bool transactionRequestsPending() override { return !m_requests_fifo.empty(); }
    bool notifyFirmwareUpdateStatus(bool success) override;
    bool logSecurityEvent(const std::string& type, const std::string& message, bool critical) override;
    bool clearSecurityEvents() override;
    bool signCertificate(const ocpp::x509::CertificateRequest& certificate_request) override;
    bool signCertificate() override;
    bool notifySignedUpdateFirmwareStatus(ocpp::types::ocpp16::FirmwareStatusEnumType status) override;
    ocpp::types::ocpp16::AuthorizationStatus iso15118Authorize(
        const ocpp::x509::Certificate& certificate,
        const std::string& emaid,
        const std::vector<ocpp::types::ocpp16::OcspRequestDataType>& cert_hash_data,
        ocpp::types::Optional<ocpp::types::ocpp16::AuthorizeCertificateStatusEnumType>& cert_status) override;
    bool iso15118GetEVCertificate(const std::string& iso15118_schema_version,
                                  ocpp::types::ocpp16::CertificateActionEnumType action,
                                  const std::string& exi_request,
                                  std::string& exi_response) override;
    bool iso15118GetCertificateStatus(const ocpp::types::ocpp16::OcspRequestDataType& ocsp_request,
                                      std::string& ocsp_result) override;
    bool iso15118SignCertificate(const ocpp::x509::CertificateRequest& certificate_request) override;

    // RpcClient::IListener
    void rpcClientConnected() override;
    void rpcClientFailed() override;
    // IRpc::IListener
    void rpcDisconnected() override;
    void rpcError() override;
    bool rpcCallReceived(const std::string& action,
                         const rapidjson::Value& payload,
                         rapidjson::Document& response,
                         std::string& error_code,
                         std::string& error_message) override;
    // IRpc::ISpy
    void rcpMessageReceived(const std::string& msg) override;
    void rcpMessageSent(const std::string& msg) override;
    // IConfigChangedListener
    void configurationValueChanged(const std::string& key) override;

    /** @brief Manager accessors; std::runtime_error "Stack is not started!" while the manager does not exist */
    ConfigManager& getConfigManager() const;
    StatusManager& getStatusManager() const;
    AuthentManager& getAuthentManager() const;
    TransactionManager& getTransactionManager() const;
    TriggerMessageManager& getTriggerManager() const;
    ReservationManager& getReservationManager() const;
    DataTransferManager& getDataTransferManager() const;
    MeterValuesManager& getMeterValuesManager() const;
    SmartChargingManager& getSmartChargingManager() const;
    RequestFifoManager& getRequestsFifoManager() const;

    /** @brief Time source of the maintenance workers from the next start on; null: the system clock */
    void setMaintenanceClock(std::shared_ptr<IMaintenanceClock> clock);

private:
    bool openDatabase();
    void closeDatabase();
    void initDatabase();
    bool doConnect();
    /** Credentials of the security profile; false when the connection must not be made */
    bool buildCredentials(unsigned int profile, ocpp::websockets::IWebsocketClient::Credentials& credentials);
    void scheduleReconnect();
    void processUptime();
    void saveUptime();
    void saveUptime(std::uint32_t uptime, std::uint32_t disconnected, std::uint32_t total_uptime,
                    std::uint32_t total_disconnected);
    void stopManagers();
    void destroyManagers();
    /** @brief Logs the refusal and returns false when the status manager does not exist */
    bool isStarted() const;
    /** @brief Started and the registration status is Accepted (or, when not_rejected, not Rejected) */
    bool isRegistered(bool not_rejected) const;

    const ocpp::config::IChargePointConfig& m_stack_config;
    ocpp::config::IOcppConfig& m_ocpp_config;
    IChargePointEventsHandler& m_events_handler;
    std::shared_ptr<ocpp::helpers::ITimerPool> m_timer_pool;
    std::shared_ptr<ocpp::helpers::WorkerThreadPool> m_worker_pool;
    ocpp::database::Database m_database;
    bool m_database_open;
    ocpp::config::InternalConfigManager m_internal_config;
    ocpp::messages::ocpp16::MessagesConverter m_messages_converter;
    ocpp::messages::ocpp16::MessagesValidator m_messages_validator;
    /** @brief Transaction requests waiting to be sent, kept in the database */
    RequestFifo m_requests_fifo;
    /** @brief Lives with the charge point: security events are recorded while it is stopped too */
    SecurityManager m_security_manager;

    /** @brief A reconnection job waits in the worker pool */
    std::atomic<bool> m_reconnect_scheduled;
    std::unique_ptr<ocpp::websockets::IWebsocketClient> m_websocket;
    /** @brief Exists exactly while the stack is started */
    std::unique_ptr<ocpp::rpc::RpcClient> m_rpc_client;
    std::unique_ptr<ocpp::messages::MessageDispatcher> m_msg_dispatcher;
    std::unique_ptr<ocpp::messages::GenericMessageSender> m_msg_sender;
    Connectors m_connectors;

    // Managers, null while stopped
    std::unique_ptr<ConfigManager> m_config_manager;
    std::unique_ptr<StatusManager> m_status_manager;
    std::unique_ptr<AuthentManager> m_authent_manager;
    std::unique_ptr<TransactionManager> m_transaction_manager;
    std::unique_ptr<TriggerMessageManager> m_trigger_manager;
    std::unique_ptr<ReservationManager> m_reservation_manager;
    std::unique_ptr<DataTransferManager> m_data_transfer_manager;
    std::unique_ptr<MeterValuesManager> m_meter_values_manager;
    std::unique_ptr<SmartChargingManager> m_smart_charging_manager;
    std::unique_ptr<MaintenanceManager> m_maintenance_manager;
    std::unique_ptr<RequestFifoManager> m_requests_fifo_manager;
    std::unique_ptr<Iso15118Manager> m_iso15118_manager;
    std::shared_ptr<IMaintenanceClock> m_maintenance_clock;

    /** @brief Runs (every second) exactly while the stack is started */
    ocpp::helpers::Timer m_uptime_timer;
    /** @brief One shot: the scheduled reconnection, a second after its first trigger */
    ocpp::helpers::Timer m_reconnect_timer;
    std::atomic<std::uint32_t> m_uptime;
    std::atomic<std::uint32_t> m_disconnected_time;
    std::atomic<std::uint32_t> m_total_uptime;
    std::atomic<std::uint32_t> m_total_disconnected_time;

    /** @brief Set while stop holds the managers alone: operations refuse instead of waiting */
    std::atomic<bool> m_stopping;
    /** @brief Operations share it; start and stop hold it alone while they replace the managers */
    mutable std::shared_mutex m_managers_mutex;
    /** @brief Reconnection and uptime-save jobs of the current start; closed by stop */
    ocpp::helpers::JobGuard m_jobs;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_CHARGEPOINT_H
