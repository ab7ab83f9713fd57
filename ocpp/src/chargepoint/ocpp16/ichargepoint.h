#ifndef OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINT_H
#define OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ocpp16/certificate_hash_data.h"
#include "ocpp16/charging_profile.h"
#include "ocpp16/core_profile_enums.h"
#include "ocpp16/feature_profile_enums.h"
#include "ocpp16/meter_value.h"
#include "ocpp16/security_enums.h"
#include "ocpp16/smart_charging_setpoint.h"
#include "optional.h"

namespace ocpp {
namespace config {
class IChargePointConfig;
class IOcppConfig;
}  // namespace config
namespace helpers {
class ITimerPool;
class WorkerThreadPool;
}  // namespace helpers
namespace x509 {
class Certificate;
class CertificateRequest;
}  // namespace x509

namespace chargepoint {

class IChargePointEventsHandler;

/** @brief How long the stack waits for what may come late; shorter ones than the defaults for tests */
struct ChargePointWaits {
    /** @brief A StartTransaction whose last send got no answer waits so long for a late one; at
     *         most late_result_keep */
    std::chrono::milliseconds late_answer_wait = std::chrono::minutes(10);
    /** @brief The link keeps a call that gave up so long for its late result */
    std::chrono::milliseconds late_result_keep = std::chrono::minutes(10);
    /** @brief The reservations' expiry dates are checked so often */
    std::chrono::milliseconds reservation_check_period = std::chrono::seconds(10);
};

/**
 * @brief The OCPP 1.6 stack as the firmware drives it
 *
 * Refused operations log one error line and return their refusal value: "Stack is not started"
 * before start and after stop, "Charge Point has not been accepted by Central System" while the
 * registration does not allow the operation.
 */
class IChargePoint {
public:
    /** @brief A charge point with its own timer pool and a worker pool of 2 threads; not started */
    static std::unique_ptr<IChargePoint> create(const ocpp::config::IChargePointConfig& stack_config,
                                                ocpp::config::IOcppConfig& ocpp_config,
                                                IChargePointEventsHandler& events_handler,
                                                const ChargePointWaits& waits = ChargePointWaits());
    /** @brief The same with pools shared with other stacks; std::invalid_argument when waits'
     *         late_answer_wait exceeds its late_result_keep */
    static std::unique_ptr<IChargePoint> create(const ocpp::config::IChargePointConfig& stack_config,
                                                ocpp::config::IOcppConfig& ocpp_config,
                                                IChargePointEventsHandler& events_handler,
                                                std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                                                std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool,
                                                const ChargePointWaits& waits = ChargePointWaits());

    virtual ~IChargePoint() = default;

    virtual ocpp::helpers::ITimerPool& getTimerPool() = 0;
    virtual ocpp::helpers::WorkerThreadPool& getWorkerPool() = 0;

    /** @brief Only while stopped: deletes the database file and creates every table and key afresh */
    virtual bool resetData() = 0;
    /** @brief Only while stopped: connectors back to their defaults */
    virtual bool resetConnectorData() = 0;

    /** @brief Loads the schemas, builds the managers and launches the connection.
     *         False when already started, when the schemas cannot be loaded (not started then)
     *         or when the connection cannot be launched (started anyway). */
    virtual bool start() = 0;
    virtual bool stop() = 0;
    /** @brief Connects again with the current settings about 1 s later; false while stopped */
    virtual bool reconnect() = 0;

    /** @brief Rejected while not started */
    virtual ocpp::types::ocpp16::RegistrationStatus getRegistrationStatus() = 0;
    /** @brief Unavailable for a connector that does not exist */
    virtual ocpp::types::ocpp16::ChargePointStatus getConnectorStatus(unsigned int connector_id) = 0;

    virtual bool statusNotification(unsigned int connector_id,
                                    ocpp::types::ocpp16::ChargePointStatus status,
                                    ocpp::types::ocpp16::ChargePointErrorCode error_code,
                                    const std::string& info,
                                    const std::string& vendor_id,
                                    const std::string& vendor_error) = 0;

    /** @brief Verdict for an id tag on a connector; blocks at most the call timeout */
    virtual ocpp::types::ocpp16::AuthorizationStatus authorize(unsigned int connector_id,
                                                               const std::string& id_tag,
                                                               std::string& parent_id) = 0;
    /** @brief transaction_id: the id the answer gave, also of a start the central system refused */
    virtual ocpp::types::ocpp16::AuthorizationStatus startTransaction(unsigned int connector_id,
                                                                      const std::string& id_tag,
                                                                      int& transaction_id) = 0;
    /** @brief As startTransaction, for a transaction that began at `at` with the meter `meter_start`
     *         (a start the caller could make only later) */
    virtual ocpp::types::ocpp16::AuthorizationStatus startTransactionAt(unsigned int connector_id,
                                                                        const std::string& id_tag,
                                                                        const ocpp::types::DateTime& at,
                                                                        int meter_start,
                                                                        int& transaction_id) {
        (void)at;
        (void)meter_start;
        return startTransaction(connector_id, id_tag, transaction_id);
    }
    virtual bool stopTransaction(unsigned int connector_id,
                                 const std::string& id_tag,
                                 ocpp::types::ocpp16::Reason reason) = 0;
    /** @brief Stops the connector's transaction as it ended at `at` with the meter `meter_stop` (an end
     *         that came before this run); its readings queued after that time are dropped */
    virtual bool stopTransactionAt(unsigned int connector_id,
                                   const std::string& id_tag,
                                   ocpp::types::ocpp16::Reason reason,
                                   const ocpp::types::DateTime& at,
                                   int meter_stop) {
        (void)at;
        (void)meter_stop;
        return stopTransaction(connector_id, id_tag, reason);
    }

    virtual bool dataTransfer(const std::string& vendor_id,
                              const std::string& message_id,
                              const std::string& request_data,
                              ocpp::types::ocpp16::DataTransferStatus& status,
                              std::string& response_data) = 0;

    virtual bool sendMeterValues(unsigned int connector_id,
                                 const std::vector<ocpp::types::ocpp16::MeterValue>& values) = 0;

    virtual bool getSetpoint(unsigned int connector_id,
                             ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& charge_point_setpoint,
                             ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& connector_setpoint,
                             ocpp::types::ocpp16::ChargingRateUnitType unit) = 0;

    /** @brief True with the id and tag of the connector's transaction when its id is above 0 */
    virtual bool getActiveTransaction(unsigned int connector_id, int& transaction_id, std::string& id_tag) = 0;
    /** @brief As getActiveTransaction, and also for a transaction still under the provisional id -1 */
    virtual bool getOpenTransaction(unsigned int connector_id, int& transaction_id, std::string& id_tag) {
        return getActiveTransaction(connector_id, transaction_id, id_tag);
    }
    /** @brief The timestamp of the StartTransaction of the connector's open transaction; false when none is open */
    virtual bool getOpenTransactionStart(unsigned int connector_id, ocpp::types::DateTime& start) {
        (void)connector_id;
        (void)start;
        return false;
    }
    /** @brief What names the StartTransaction of the connector's open transaction among the
     *         connector's starts, told with its answer (transactionIdReceived); false when none is open */
    virtual bool getOpenTransactionStartKey(unsigned int connector_id, std::int64_t& start_key) {
        (void)connector_id;
        (void)start_key;
        return false;
    }
    /** @brief The id the connector's last answered queued StartTransaction got, and what names that
     *         start (its later queued messages take the id); false when none is known */
    virtual bool getAnsweredStart(unsigned int connector_id, std::int64_t& start_key, int& transaction_id) {
        (void)connector_id;
        (void)start_key;
        (void)transaction_id;
        return false;
    }
    /** @brief The parent id tag of the connector's open transaction; empty when none is open or known */
    virtual std::string getOpenTransactionParentIdTag(unsigned int connector_id) {
        (void)connector_id;
        return std::string();
    }
    /** @brief The reservation the connector holds; false when it holds none */
    virtual bool getReservation(unsigned int connector_id, int& reservation_id, std::string& id_tag,
                                std::string& parent_id_tag) {
        (void)connector_id;
        (void)reservation_id;
        (void)id_tag;
        (void)parent_id_tag;
        return false;
    }
    /** @brief The connector's open transaction, taken over from an earlier run, goes on: its meter is
     *         sampled again (not before). False when none is open */
    virtual bool resumeTransaction(unsigned int connector_id) {
        (void)connector_id;
        return false;
    }
    /** @brief The time and meter of the last record of the connector's open transaction (its start or
     *         its last meter value) as stored; also before start(). False when none is open or recorded */
    virtual bool getOpenTransactionLastRecord(unsigned int connector_id, ocpp::types::DateTime& at, int& meter) {
        (void)connector_id;
        (void)at;
        (void)meter;
        return false;
    }
    /** @brief True while transaction related requests wait in the queue to be sent */
    virtual bool transactionRequestsPending() { return false; }
    /** @brief While held (also before start()), the queued transaction related requests are kept
     *         and none is sent; released, they go out in their order */
    virtual void holdTransactionRequests(bool held) { (void)held; }
    /** @brief The greatest key a StartTransaction of the connector is known by: its open or last
     *         answered transaction's, or one still queued (0: none); false for an unknown connector */
    virtual bool getLatestStartKey(unsigned int connector_id, std::int64_t& start_key) {
        (void)connector_id;
        (void)start_key;
        return false;
    }

    virtual bool notifyFirmwareUpdateStatus(bool success) = 0;

    virtual bool logSecurityEvent(const std::string& type, const std::string& message, bool critical) = 0;
    virtual bool clearSecurityEvents() = 0;

    /** @brief Certificate request made by the firmware (stack without its own certificate management) */
    virtual bool signCertificate(const ocpp::x509::CertificateRequest& certificate_request) = 0;
    /** @brief Key and request made by the stack (stack with its own certificate management) */
    virtual bool signCertificate() = 0;

    virtual bool notifySignedUpdateFirmwareStatus(ocpp::types::ocpp16::FirmwareStatusEnumType status) = 0;

    virtual ocpp::types::ocpp16::AuthorizationStatus iso15118Authorize(
        const ocpp::x509::Certificate& certificate,
        const std::string& emaid,
        const std::vector<ocpp::types::ocpp16::OcspRequestDataType>& cert_hash_data,
        ocpp::types::Optional<ocpp::types::ocpp16::AuthorizeCertificateStatusEnumType>& cert_status) = 0;
    virtual bool iso15118GetEVCertificate(const std::string& iso15118_schema_version,
                                          ocpp::types::ocpp16::CertificateActionEnumType action,
                                          const std::string& exi_request,
                                          std::string& exi_response) = 0;
    virtual bool iso15118GetCertificateStatus(const ocpp::types::ocpp16::OcspRequestDataType& ocsp_request,
                                              std::string& ocsp_result) = 0;
    virtual bool iso15118SignCertificate(const ocpp::x509::CertificateRequest& certificate_request) = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINT_H
