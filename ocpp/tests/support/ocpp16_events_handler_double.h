#ifndef OCPP_TESTS_SUPPORT_OCPP16EVENTSHANDLERDOUBLE_H
#define OCPP_TESTS_SUPPORT_OCPP16EVENTSHANDLERDOUBLE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/ichargepoint_events_handler.h"

namespace ocpp16test {

/** @brief Records every call as one text line ("connectionStateChanged 1") and gives settable answers */
class EventsHandler : public ocpp::chargepoint::IChargePointEventsHandler {
public:
    // Answers
    ocpp::types::ocpp16::AvailabilityStatus availability_answer = ocpp::types::ocpp16::AvailabilityStatus::Accepted;
    // One value for all connectors; it does not grow by itself, so a test that needs a consumption
    // between start and stop has to raise it in between.
    unsigned int meter_value_answer = 0;
    /** @brief getMeterValue delivers one sample per measurand, valued by a running count */
    std::atomic<bool> deliver_samples{false};
    // By default the double acts like a station that knows no vendor; a test of a successful
    // transfer has to change this.
    ocpp::types::ocpp16::DataTransferStatus data_transfer_status = ocpp::types::ocpp16::DataTransferStatus::UnknownVendorId;
    // Copied to the caller together with each status, including the default refusal.
    std::string data_transfer_response;
    // This and the next two answers accept by default, so a test of a refusal must set them to
    // false. Accepting starts, stops or resets nothing here: the call is recorded and the bool
    // returned.
    bool remote_start_answer = true;
    bool remote_stop_answer = true;
    bool reset_answer = true;
    // Returned for each connector alike; no lock state is kept between calls.
    ocpp::types::ocpp16::UnlockStatus unlock_answer = ocpp::types::ocpp16::UnlockStatus::Unlocked;
    /** @brief Answer of getLocalLimitationsSchedule; unset: it answers false */
    Optional<ocpp::types::ocpp16::ChargingSchedule> local_limitations;

    /** @brief Told of each recorded call, on the calling thread; set before the stack runs */
    std::function<void(const std::string&)> on_call;
    /** @brief Recorded calls so far */
    std::vector<std::string> calls() const;
    /** @brief Waits until a recorded call begins with the prefix; false at the deadline */
    bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /** @brief Number of recorded calls beginning with the prefix */
    size_t count(const std::string& prefix) const;
    // Use it between the phases of a test, before triggering the next event: cleared afterwards,
    // the awaited line could be lost and waitFor would run to its deadline.
    void clear();

    // The overrides below can be called from the stack's own threads, and they block that thread
    // for as long as on_call takes.
    void connectionUrlChanged(const std::string& url) override;
    void connectionFailed(ocpp::types::ocpp16::RegistrationStatus status) override;
    void connectionStateChanged(bool connected) override;
    void bootNotification(ocpp::types::ocpp16::RegistrationStatus status, const DateTime& time) override;
    void datetimeReceived(const DateTime& time) override;
    ocpp::types::ocpp16::AvailabilityStatus changeAvailabilityRequested(
        unsigned int connector, ocpp::types::ocpp16::AvailabilityType availability) override;
    unsigned int getTxStartStopMeterValue(unsigned int connector) override;
    void reservationStarted(unsigned int connector) override;
    void reservationEnded(unsigned int connector, bool canceled) override;
    // The answer comes back in two parts, data_transfer_status as the result and
    // data_transfer_response through responseData.
    ocpp::types::ocpp16::DataTransferStatus dataTransferRequested(const std::string& vendorId,
                                                                 const std::string& messageId,
                                                                 const std::string& data,
                                                                 std::string& responseData) override;
    // Adds to the sampled values already in value and does not replace them, so repeated calls
    // with one object collect one sample each.
    bool getMeterValue(unsigned int connector,
                       const std::pair<ocpp::types::ocpp16::Measurand, Optional<ocpp::types::ocpp16::Phase>>& measurand,
                       ocpp::types::ocpp16::MeterValue& value) override;
    bool remoteStartTransactionRequested(unsigned int connector, const std::string& idTag) override;
    bool remoteStopTransactionRequested(unsigned int connector) override;
    void transactionDeAuthorized(unsigned int connector) override;
    void transactionIdReceived(unsigned int connector, const DateTime& start, std::int64_t start_key,
                               int transaction_id) override;
    // A true result overwrites schedule with local_limitations; a false one leaves it alone.
    bool getLocalLimitationsSchedule(unsigned int connector,
                                     unsigned int duration,
                                     ocpp::types::ocpp16::ChargingSchedule& schedule) override;
    bool resetRequested(ocpp::types::ocpp16::ResetType type) override;
    ocpp::types::ocpp16::UnlockStatus unlockConnectorRequested(unsigned int connector) override;
    // The file-related callbacks from here to downloadFile have no settable answer: those that
    // return a name give an empty one and the transfers report false.
    std::string getDiagnostics(const Optional<DateTime>& start, const Optional<DateTime>& stop) override;
    std::string updateFirmwareRequested() override;
    void installFirmware(const std::string& file) override;
    bool uploadFile(const std::string& file, const std::string& url) override;
    bool downloadFile(const std::string& url, const std::string& file) override;
    // Certificates are refused by a fixed status. A test that needs an accepted one must derive
    // from this class and override the method, since no member changes the result.
    ocpp::types::ocpp16::CertificateStatusEnumType caCertificateReceived(
        ocpp::types::ocpp16::CertificateUseEnumType type, const ocpp::x509::Certificate& certificate) override;
    bool chargePointCertificateReceived(const ocpp::x509::Certificate& certificate) override;
    ocpp::types::ocpp16::DeleteCertificateStatusEnumType deleteCertificate(
        ocpp::types::ocpp16::HashAlgorithmEnumType algorithm,
        const std::string& issuerNameHash,
        const std::string& issuerKeyHash,
        const std::string& serialNumber) override;
    void generateCsr(std::string& csr) override;
    void getInstalledCertificates(ocpp::types::ocpp16::CertificateUseEnumType type,
                                  std::vector<ocpp::x509::Certificate>& certificates) override;
    std::string getLog(ocpp::types::ocpp16::LogEnumType type,
                       const Optional<DateTime>& start,
                       const Optional<DateTime>& stop) override;
    bool hasCentralSystemCaCertificateInstalled() override;
    bool hasChargePointCertificateInstalled() override;
    ocpp::types::ocpp16::UpdateFirmwareStatusEnumType checkFirmwareSigningCertificate(
        const ocpp::x509::Certificate& signingCertificate) override;
    bool iso15118CheckEvCertificate(const ocpp::x509::Certificate& certificate) override;
    bool iso15118ChargePointCertificateReceived(const ocpp::x509::Certificate& certificate) override;
    ocpp::types::ocpp16::DeleteCertificateStatusEnumType iso15118DeleteCertificate(
        ocpp::types::ocpp16::HashAlgorithmEnumType algorithm,
        const std::string& issuerNameHash,
        const std::string& issuerKeyHash,
        const std::string& serialNumber) override;
    // The vector is an output that this class leaves as it is; the flags say which kinds are
    // wanted but have no effect on it.
    void iso15118GetInstalledCertificates(
        bool v2gRoot,
        bool moRoot,
        bool v2gChain,
        bool oemRoot,
        std::vector<std::tuple<ocpp::types::ocpp16::GetCertificateIdUseEnumType,
                               ocpp::x509::Certificate,
                               std::vector<ocpp::x509::Certificate>>>& certificates) override;
    ocpp::types::ocpp16::InstallCertificateStatusEnumType iso15118CertificateReceived(
        ocpp::types::ocpp16::InstallCertificateUseEnumType type, const ocpp::x509::Certificate& certificate) override;
    void iso15118GenerateCsr(std::string& csr) override;

private:
    // Private, yet the one way into the list: a new override has to call it before reading its
    // answer, or waitFor, count and on_call will miss the event.
    void record(const std::string& line);

    // Mutable because the const readers lock it. It must not be held while on_call runs, as the
    // hook may use those readers.
    mutable std::mutex m_mutex;
    // Mutable because waitFor is const but waiting changes the condition variable. It is notified
    // when a line is added, not on clear.
    mutable std::condition_variable m_cv;
    // Holds lines in the order in which their threads got the lock, so for callbacks on one thread
    // this is the order of the calls. It grows until clear is called.
    std::vector<std::string> m_calls;
};

}  // namespace ocpp16test

#endif  // OCPP_TESTS_SUPPORT_OCPP16EVENTSHANDLERDOUBLE_H
