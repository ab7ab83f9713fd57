// The OCPP 1.6 charge point: its managers and message set over the shared connection life cycle
#ifndef OCPP_CHARGEPOINT_OCPP16_CHARGEPOINT_H
#define OCPP_CHARGEPOINT_OCPP16_CHARGEPOINT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chargepoint/chargepoint_base.h"
#include "chargepoint/ocpp16/config/iconfig_manager.h"
#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/ichargepoint.h"
#include "chargepoint/ocpp16/maintenance/maintenance_clock.h"
#include "chargepoint/ocpp16/requestfifo/request_fifo.h"
#include "chargepoint/ocpp16/security/security_manager.h"
#include "messages/ocpp16/messages_converter.h"
#include "messages/ocpp16/messages_validator.h"

namespace ocpp {
namespace chargepoint {

// Joins the OCPP 1.6 managers to the connection life cycle of ChargePointBase. The managers exist
// only between a start and a stop, while the request queue, the security manager and the
// connectors are plain members that stay for the life of the object. Operations reach the managers
// under a shared hold of m_managers_mutex; start and stop take that mutex alone to replace them,
// and m_stopping turns operations away in the meantime. The private overrides are the hooks
// through which the base asks for version-specific answers and reports connection events. Accepted
// configuration changes come back from ConfigManager through configurationValueChanged.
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

/** @brief The OCPP 1.6 charge point: its connectors, managers and operations over the shared connection life cycle */
class ChargePoint : public IChargePoint, public ChargePointBase, public IConfigManager::IConfigChangedListener {
public:
    // Both configurations and the events handler are kept as references, so the caller must keep
    // them alive longer than this object. The two pools are shared pointers, so they can serve
    // other owners as well.
    ChargePoint(const ocpp::config::IChargePointConfig& stack_config,
                ocpp::config::IOcppConfig& ocpp_config,
                IChargePointEventsHandler& events_handler,
                std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool,
                const ChargePointWaits& waits = ChargePointWaits());
    // Has to be defined where the manager classes are complete: the unique_ptr members below hold
    // types that are only forward declared here, and deleting an incomplete type does not compile.
    virtual ~ChargePoint();

    // IChargePoint
    ocpp::helpers::ITimerPool& getTimerPool() override { return *m_timer_pool; }
    // Hands out a plain reference without a share of ownership, so the pool pointer must be
    // non-null and callers must not use the reference beyond the life of the pool.
    ocpp::helpers::WorkerThreadPool& getWorkerPool() override { return *m_worker_pool; }
    bool resetData() override;
    bool resetConnectorData() override;
    // Check functions and change listeners must be registered before the connection opens, since
    // ConfigManager keeps them in maps without a lock and reads them when messages arrive.
    bool start() override;
    // Needs the managers mutex alone. A thread already inside an operation holds it shared and
    // must not call this: std::shared_mutex cannot be upgraded, so the thread would wait for
    // itself.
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
    // The status tells the refusals apart (Blocked, Expired, Invalid, ConcurrentTx), so compare
    // with Accepted rather than treating the result as a yes or no. The parent tag comes back
    // through parent_id.
    ocpp::types::ocpp16::AuthorizationStatus authorize(unsigned int connector_id,
                                                       const std::string& id_tag,
                                                       std::string& parent_id) override;
    ocpp::types::ocpp16::AuthorizationStatus startTransaction(unsigned int connector_id,
                                                              const std::string& id_tag,
                                                              int& transaction_id) override;
    // Unlike startTransaction, the caller supplies the moment and the meter reading, which suits a
    // start that took place earlier than this call.
    ocpp::types::ocpp16::AuthorizationStatus startTransactionAt(unsigned int connector_id,
                                                                const std::string& id_tag,
                                                                const ocpp::types::DateTime& at,
                                                                int meter_start,
                                                                int& transaction_id) override;
    bool stopTransaction(unsigned int connector_id,
                         const std::string& id_tag,
                         ocpp::types::ocpp16::Reason reason) override;
    // Counterpart of startTransactionAt: the stop time and the final meter reading come from the
    // caller.
    bool stopTransactionAt(unsigned int connector_id,
                           const std::string& id_tag,
                           ocpp::types::ocpp16::Reason reason,
                           const ocpp::types::DateTime& at,
                           int meter_stop) override;
    // There are two results to test: the returned bool and the OCPP status, which can be for
    // example UnknownVendorId.
    bool dataTransfer(const std::string& vendor_id,
                      const std::string& message_id,
                      const std::string& request_data,
                      ocpp::types::ocpp16::DataTransferStatus& status,
                      std::string& response_data) override;
    bool sendMeterValues(unsigned int connector_id,
                         const std::vector<ocpp::types::ocpp16::MeterValue>& values) override;
    // The charge point and connector setpoints are reported separately and either may be absent,
    // so test isSet before reading a value.
    bool getSetpoint(unsigned int connector_id,
                     ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& charge_point_setpoint,
                     ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& connector_setpoint,
                     ocpp::types::ocpp16::ChargingRateUnitType unit) override;
    bool getActiveTransaction(unsigned int connector_id, int& transaction_id, std::string& id_tag) override;
    bool getOpenTransaction(unsigned int connector_id, int& transaction_id, std::string& id_tag) override;
    bool getOpenTransactionStart(unsigned int connector_id, ocpp::types::DateTime& start) override;
    // The 64-bit key is separate from the int transaction id, which in OCPP 1.6 the central system
    // assigns in its StartTransaction answer. A start can thus be referred to before that answer
    // arrives.
    bool getOpenTransactionStartKey(unsigned int connector_id, std::int64_t& start_key) override;
    // Gives the start key and the transaction id together, so a caller that knows a start by its
    // key can link it to the id.
    bool getAnsweredStart(unsigned int connector_id, std::int64_t& start_key, int& transaction_id) override;
    // Returns the tag directly, with no separate success flag as its neighbours have.
    std::string getOpenTransactionParentIdTag(unsigned int connector_id) override;
    bool getReservation(unsigned int connector_id, int& reservation_id, std::string& id_tag,
                        std::string& parent_id_tag) override;
    bool getOpenTransactionLastRecord(unsigned int connector_id, ocpp::types::DateTime& at, int& meter) override;
    bool resumeTransaction(unsigned int connector_id) override;
    // Looks only at the queue, which is a direct member, so it needs no manager and answers while
    // stopped too. Held requests count as pending: m_requests_held plays no part in the result.
    bool transactionRequestsPending() override { return !m_requests_fifo.empty(); }
    // True holds the queued requests and false releases them; the state is in m_requests_held,
    // outside the managers that a stop destroys.
    void holdTransactionRequests(bool held) override;
    bool getLatestStartKey(unsigned int connector_id, std::int64_t& start_key) override;
    bool notifyFirmwareUpdateStatus(bool success) override;
    bool logSecurityEvent(const std::string& type, const std::string& message, bool critical) override;
    bool clearSecurityEvents() override;
    bool signCertificate(const ocpp::x509::CertificateRequest& certificate_request) override;
    // Takes no request, so the subject and key settings cannot come from the caller as they do in
    // the overload above.
    bool signCertificate() override;
    bool notifySignedUpdateFirmwareStatus(ocpp::types::ocpp16::FirmwareStatusEnumType status) override;
    // Yields two verdicts: the returned status for the identifier and cert_status for the
    // certificate, which stays optional because the answer may not carry one.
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

    // IConfigChangedListener
    void configurationValueChanged(const std::string& key) override;

    /** @brief Manager accessors; std::runtime_error "Stack is not started!" while the manager does not exist */
    ConfigManager& getConfigManager() const;
    // The reference points into a unique_ptr member, so do not keep it across a stop: the next
    // start creates a different object.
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
    // ChargePointBase
    unsigned int securityProfile() const override;
    // These overrides are private because the base calls them through virtual dispatch; code that
    // holds a ChargePoint cannot call them directly.
    std::chrono::seconds webSocketPingInterval() const override;
    std::uint32_t readCount(const std::string& text) const override;
    void initOwnTables() override;
    void initOwnKeys() override;
    /** @brief A new URL resets the last registration status */
    void checkConnectionUrl(const std::string& url) override;
    bool basicAuthPassword(std::string& password) const override;
    /** @brief With internal certificate management, the stored certificates in memory */
    bool tlsCredentials(unsigned int profile, ocpp::websockets::IWebsocketClient::Credentials& credentials) override;
    // Concerns the time when stop holds the managers mutex alone, so waiting for that mutex here
    // would defeat the purpose; the atomic m_stopping can be read without it.
    bool isStopping() const override;
    void connected() override;
    void connectionFailed() override;
    void disconnected() override;
    /** @brief A call must be answered even while the stack stops */
    bool acceptsCall(std::string& error_code, std::string& error_message) const override;
    void messageSent() override;

    void stopManagers();
    // Leaves the manager pointers null, after which the accessors throw. The managers mutex must
    // be held alone, or a running operation could lose the manager it is using.
    void destroyManagers();
    /** @brief Logs the refusal and returns false when the status manager does not exist */
    bool isStarted() const;
    /** @brief Started and the registration status is Accepted (or, when not_rejected, not Rejected) */
    bool isRegistered(bool not_rejected) const;

    const ocpp::config::IChargePointConfig& m_config;
    // Not const, because an accepted ChangeConfiguration request writes through it.
    ocpp::config::IOcppConfig& m_ocpp_config;
    IChargePointEventsHandler& m_events_handler;
    // Declared ahead of the managers and therefore destroyed after them; ConfigManager, for one,
    // is constructed with a reference to a converter.
    ocpp::messages::ocpp16::MessagesConverter m_messages_converter;
    ocpp::messages::ocpp16::MessagesValidator m_messages_validator;
    /** @brief Transaction requests waiting to be sent, kept in the database */
    RequestFifo m_requests_fifo;
    /** @brief Whether the queued transaction requests are held (holdTransactionRequests) */
    std::atomic<bool> m_requests_held{false};
    /** @brief Lives with the charge point: security events are recorded while it is stopped too */
    SecurityManager m_security_manager;
    // A direct member and not a manager, so the object itself is not replaced by a stop and a new
    // start.
    Connectors m_connectors;

    // Managers, null while stopped
    std::unique_ptr<ConfigManager> m_config_manager;
    // Also stands for the whole set: isStarted looks at this pointer only, so the managers have to
    // be created and destroyed together.
    std::unique_ptr<StatusManager> m_status_manager;
    std::unique_ptr<AuthentManager> m_authent_manager;
    std::unique_ptr<TransactionManager> m_transaction_manager;
    std::unique_ptr<TriggerMessageManager> m_trigger_manager;
    std::unique_ptr<ReservationManager> m_reservation_manager;
    std::unique_ptr<DataTransferManager> m_data_transfer_manager;
    std::unique_ptr<MeterValuesManager> m_meter_values_manager;
    std::unique_ptr<SmartChargingManager> m_smart_charging_manager;
    std::unique_ptr<MaintenanceManager> m_maintenance_manager;
    // Replaced at each start, while m_requests_fifo stays, so requests queued under one manager
    // are still there for the next.
    std::unique_ptr<RequestFifoManager> m_requests_fifo_manager;
    // Like the maintenance manager, it has no public accessor. Being the last manager declared, it
    // is the first to go if the members are destroyed implicitly, in reverse order of declaration.
    std::unique_ptr<Iso15118Manager> m_iso15118_manager;
    // Not a manager: null here means the system clock and says nothing about whether the stack is
    // started.
    std::shared_ptr<IMaintenanceClock> m_maintenance_clock;

    // Held by value because the constructor's default argument is a temporary, and a reference to
    // it would dangle once the constructor call ends.
    const ChargePointWaits m_waits;
    /** @brief Set while stop holds the managers alone: operations refuse instead of waiting */
    std::atomic<bool> m_stopping;
    /** @brief Operations share it; start and stop hold it alone while they replace the managers */
    mutable std::shared_mutex m_managers_mutex;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_CHARGEPOINT_H
