#ifndef OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINTEVENTSHANDLER_H
#define OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINTEVENTSHANDLER_H

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "date_time.h"
#include "ocpp16/charging_profile.h"
#include "ocpp16/core_profile_enums.h"
#include "ocpp16/feature_profile_enums.h"
#include "ocpp16/meter_value.h"
#include "ocpp16/security_enums.h"
#include "optional.h"

namespace ocpp {
namespace x509 {
class Certificate;
}  // namespace x509

namespace chargepoint {

/** @brief How the OCPP 1.6 stack reports to the firmware and asks it to act.
 *         Called from the stack's threads; the object outlives the stack. */
class IChargePointEventsHandler {
public:
    using DateTime = ocpp::types::DateTime;
    template <typename T>
    using Optional = ocpp::types::Optional<T>;

    virtual ~IChargePointEventsHandler() = default;

    /** @brief The stack connects with another URL than last time */
    virtual void connectionUrlChanged(const std::string& url) = 0;
    /** @brief A connection attempt failed; status of the last BootNotification */
    virtual void connectionFailed(ocpp::types::ocpp16::RegistrationStatus status) = 0;
    virtual void connectionStateChanged(bool connected) = 0;
    /** @brief Answer of a BootNotification of the boot process */
    virtual void bootNotification(ocpp::types::ocpp16::RegistrationStatus status, const DateTime& time) = 0;
    /** @brief Current time of a Heartbeat answer */
    virtual void datetimeReceived(const DateTime& time) = 0;
    virtual ocpp::types::ocpp16::AvailabilityStatus changeAvailabilityRequested(
        unsigned int connector, ocpp::types::ocpp16::AvailabilityType availability) = 0;
    /** @brief Energy register in Wh for meterStart and meterStop */
    virtual unsigned int getTxStartStopMeterValue(unsigned int connector) = 0;
    virtual void reservationStarted(unsigned int connector) = 0;
    /** @brief canceled: by CancelReservation, else by expiry */
    virtual void reservationEnded(unsigned int connector, bool canceled) = 0;
    /** @brief A ReserveNow of a connector no other reservation holds: true when the handler gives
     *         the answer (judged as of the sessions it has yet to decide), false to leave it to the
     *         connector's status */
    virtual bool reservationRequested(unsigned int connector, int reservation_id, const std::string& id_tag,
                                      const std::string& parent_id_tag,
                                      ocpp::types::ocpp16::ReservationStatus& status) {
        (void)connector;
        (void)reservation_id;
        (void)id_tag;
        (void)parent_id_tag;
        (void)status;
        return false;
    }
    /** @brief A DataTransfer no stack component took */
    virtual ocpp::types::ocpp16::DataTransferStatus dataTransferRequested(const std::string& vendorId,
                                                                         const std::string& messageId,
                                                                         const std::string& data,
                                                                         std::string& responseData) = 0;
    /** @brief Appends the sampled values of the measurand (and phase when given); false without reading */
    virtual bool getMeterValue(
        unsigned int connector,
        const std::pair<ocpp::types::ocpp16::Measurand, Optional<ocpp::types::ocpp16::Phase>>& measurand,
        ocpp::types::ocpp16::MeterValue& value) = 0;
    virtual bool remoteStartTransactionRequested(unsigned int connector, const std::string& idTag) = 0;
    /**
     * @brief The session of the connector's open transaction (or of the start it waits for) has
     *        already ended at the charge point, its end not yet told to the stack: a remote start
     *        is judged as after that end. No lock of the stack held.
     */
    virtual bool sessionEndQueued(unsigned int connector) {
        (void)connector;
        return false;
    }
    virtual bool remoteStopTransactionRequested(unsigned int connector) = 0;
    /** @brief Called with the connector's lock held: must not call back into the stack for it */
    virtual void transactionDeAuthorized(unsigned int connector) = 0;
    /** @brief A StartTransaction answered after startTransaction() returned refused its idTag: the
     *         connector's transaction, which holds the id the answer gave, is deauthorised;
     *         start_key names that start (getOpenTransactionStartKey), so that a transaction its
     *         owner opened since is told apart. As transactionDeAuthorized by default */
    virtual void transactionStartRefused(unsigned int connector, std::int64_t start_key) {
        (void)start_key;
        transactionDeAuthorized(connector);
    }
    /**
     * @brief A queued StartTransaction whose startTransaction() had already returned (provisional
     *        id -1, or queued before a restart) was answered with transaction_id, or dropped
     *        unanswered (transaction_id 0); start: the timestamp of that StartTransaction, start_key
     *        what names it (getOpenTransactionStartKey). Also called when the transaction has ended
     *        meanwhile. No lock of the stack held.
     */
    virtual void transactionIdReceived(unsigned int connector, const DateTime& start, std::int64_t start_key,
                                       int transaction_id) {
        (void)connector;
        (void)start;
        (void)start_key;
        (void)transaction_id;
    }
    virtual bool getLocalLimitationsSchedule(unsigned int connector,
                                             unsigned int duration,
                                             ocpp::types::ocpp16::ChargingSchedule& schedule) = 0;
    virtual bool resetRequested(ocpp::types::ocpp16::ResetType type) = 0;
    virtual ocpp::types::ocpp16::UnlockStatus unlockConnectorRequested(unsigned int connector) = 0;
    /** @brief Local file to upload, empty for none */
    virtual std::string getDiagnostics(const Optional<DateTime>& start, const Optional<DateTime>& stop) = 0;
    /** @brief Local path where the firmware is to be downloaded */
    virtual std::string updateFirmwareRequested() = 0;
    virtual void installFirmware(const std::string& file) = 0;
    virtual bool uploadFile(const std::string& file, const std::string& url) = 0;
    virtual bool downloadFile(const std::string& url, const std::string& file) = 0;

    // Certificates, when the stack does not manage them itself
    virtual ocpp::types::ocpp16::CertificateStatusEnumType caCertificateReceived(
        ocpp::types::ocpp16::CertificateUseEnumType type, const ocpp::x509::Certificate& certificate) = 0;
    virtual bool chargePointCertificateReceived(const ocpp::x509::Certificate& certificate) = 0;
    virtual ocpp::types::ocpp16::DeleteCertificateStatusEnumType deleteCertificate(
        ocpp::types::ocpp16::HashAlgorithmEnumType algorithm,
        const std::string& issuerNameHash,
        const std::string& issuerKeyHash,
        const std::string& serialNumber) = 0;
    virtual void generateCsr(std::string& csr) = 0;
    virtual void getInstalledCertificates(ocpp::types::ocpp16::CertificateUseEnumType type,
                                          std::vector<ocpp::x509::Certificate>& certificates) = 0;
    /** @brief Diagnostics: the file to upload; security log: a folder ending in "/"; empty: none */
    virtual std::string getLog(ocpp::types::ocpp16::LogEnumType type,
                               const Optional<DateTime>& start,
                               const Optional<DateTime>& stop) = 0;
    virtual bool hasCentralSystemCaCertificateInstalled() = 0;
    virtual bool hasChargePointCertificateInstalled() = 0;
    virtual ocpp::types::ocpp16::UpdateFirmwareStatusEnumType checkFirmwareSigningCertificate(
        const ocpp::x509::Certificate& signingCertificate) = 0;

    // ISO 15118
    virtual bool iso15118CheckEvCertificate(const ocpp::x509::Certificate& certificate) = 0;
    virtual bool iso15118ChargePointCertificateReceived(const ocpp::x509::Certificate& certificate) = 0;
    virtual ocpp::types::ocpp16::DeleteCertificateStatusEnumType iso15118DeleteCertificate(
        ocpp::types::ocpp16::HashAlgorithmEnumType algorithm,
        const std::string& issuerNameHash,
        const std::string& issuerKeyHash,
        const std::string& serialNumber) = 0;
    virtual void iso15118GetInstalledCertificates(
        bool v2gRoot,
        bool moRoot,
        bool v2gChain,
        bool oemRoot,
        std::vector<std::tuple<ocpp::types::ocpp16::GetCertificateIdUseEnumType,
                               ocpp::x509::Certificate,
                               std::vector<ocpp::x509::Certificate>>>& certificates) = 0;
    virtual ocpp::types::ocpp16::InstallCertificateStatusEnumType iso15118CertificateReceived(
        ocpp::types::ocpp16::InstallCertificateUseEnumType type, const ocpp::x509::Certificate& certificate) = 0;
    virtual void iso15118GenerateCsr(std::string& csr) = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINTEVENTSHANDLER_H
