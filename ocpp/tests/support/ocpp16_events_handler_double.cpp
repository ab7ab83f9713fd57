/*
 * Turns each callback of the charge point into one text line and a preset or fixed answer. A
 * callback first passes its line to record, which stores it under the mutex, wakes waiting threads
 * and then runs on_call; only after that does the callback read its answer. Tests look at the
 * lines from their own thread through calls, count and waitFor, which take the same mutex. Lines
 * start with the callback's name, followed by chosen arguments separated by spaces, and that
 * layout is what the prefix searches rely on.
 */
#include "ocpp16_events_handler_double.h"

#include <algorithm>

#include "ocpp16/feature_profile_enums.h"
#include "tools/x509/certificate.h"

using namespace ocpp::types::ocpp16;

namespace ocpp16test {

// Copies the list under the lock, so a test can walk through the result while other threads go on
// recording.
std::vector<std::string> EventsHandler::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

// Lines recorded before the call count too, so an old match returns true at once; call clear first
// to wait for a fresh one. A true result means that the line is stored, not that on_call has run
// or that the callback has returned.
bool EventsHandler::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before the first wait and after each wake-up, which covers early
    // calls and spurious wake-ups. At the deadline its last result is returned.
    return m_cv.wait_for(lock, timeout, [&] {
        // A line shorter than the prefix simply compares unequal. The match is purely textual:
        // "getMeterValue 1" also finds "getMeterValue 10 ...", so end the prefix with a space to
        // pin the connector.
        return std::any_of(m_calls.begin(), m_calls.end(),
                           [&](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; });
    });
}

// Uses the same prefix rule as waitFor, so the two agree on what matches. The result is a snapshot
// and may be outdated as soon as the lock is released.
size_t EventsHandler::count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_calls.begin(), m_calls.end(), [&](const std::string& c) {
        return c.compare(0, prefix.size(), prefix) == 0;
    }));
}

// Drops the recorded lines only; the answers, on_call and the running sample number keep their
// values.
void EventsHandler::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

// Every callback goes through here before it answers, so on_call can still change the answer to
// the very call it is told about.
void EventsHandler::record(const std::string& line) {
    {
        // The inner block ends the lock before on_call runs. std::mutex is not recursive, so an
        // on_call that used count or calls would otherwise lock it twice on one thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(line);
    }
    // Comes after the line is stored, so a woken waiter finds it. All waiters are woken because
    // they may be looking for different prefixes.
    m_cv.notify_all();
    // Calling an empty std::function throws std::bad_function_call, so a test that sets no hook
    // needs this check.
    if (on_call) {
        on_call(line);
    }
}

void EventsHandler::connectionUrlChanged(const std::string& url) { record("connectionUrlChanged " + url); }
void EventsHandler::connectionFailed(RegistrationStatus status) {
    record("connectionFailed " + RegistrationStatusHelper.toString(status));
}
void EventsHandler::connectionStateChanged(bool connected) {
    // The std::string is needed because two character pointers cannot be joined with +. The line
    // ends in 1 or 0, so a test waits for "connectionStateChanged 1" to see a connection.
    record(std::string("connectionStateChanged ") + (connected ? "1" : "0"));
}
// The time is left out of the line; a test can check the status but not the received date.
void EventsHandler::bootNotification(RegistrationStatus status, const DateTime&) {
    record("bootNotification " + RegistrationStatusHelper.toString(status));
}
void EventsHandler::datetimeReceived(const DateTime&) { record("datetimeReceived"); }
AvailabilityStatus EventsHandler::changeAvailabilityRequested(unsigned int connector, AvailabilityType availability) {
    record("changeAvailabilityRequested " + std::to_string(connector) + " " +
           AvailabilityTypeHelper.toString(availability));
    return availability_answer;
}
// The same meter value is given for each connector; the line shows which one was asked for.
unsigned int EventsHandler::getTxStartStopMeterValue(unsigned int connector) {
    record("getTxStartStopMeterValue " + std::to_string(connector));
    return meter_value_answer;
}
void EventsHandler::reservationStarted(unsigned int connector) {
    record("reservationStarted " + std::to_string(connector));
}
// The cause is written as a word: connector 2 with canceled set gives "reservationEnded 2
// canceled", otherwise "reservationEnded 2 expired".
void EventsHandler::reservationEnded(unsigned int connector, bool canceled) {
    record("reservationEnded " + std::to_string(connector) + (canceled ? " canceled" : " expired"));
}
DataTransferStatus EventsHandler::dataTransferRequested(const std::string& vendorId,
                                                        const std::string& messageId,
                                                        const std::string& data,
                                                        std::string& responseData) {
    // Empty arguments still leave their separators: vendor "V", no message id and data "D" give
    // two spaces between V and D.
    record("dataTransferRequested " + vendorId + " " + messageId + " " + data);
    // Filled in whatever the status is, so a test can pair response data with a refusal as well.
    responseData = data_transfer_response;
    return data_transfer_status;
}
bool EventsHandler::getMeterValue(unsigned int connector,
                                  const std::pair<Measurand, Optional<Phase>>& measurand,
                                  MeterValue& value) {
    record("getMeterValue " + std::to_string(connector) + " " + MeasurandHelper.toString(measurand.first));
    // When samples are off, the value object is left untouched and the running number does not
    // advance.
    if (!deliver_samples) {
        return false;
    }
    // Static, so the number is shared by all EventsHandler objects in the process and goes on from
    // one test to the next; compare samples with each other instead of expecting a fixed start.
    // Being atomic, it gives concurrent calls different numbers.
    static std::atomic<int> count{0};
    SampledValue sample;
    // Increments first, so the first sample in the process is "1" and the next "2". Only the value
    // is assigned: the measurand asked for appears in the recorded line, not in the sample.
    sample.value = std::to_string(++count);
    value.sampledValue.push_back(sample);
    return true;
}
bool EventsHandler::remoteStartTransactionRequested(unsigned int connector, const std::string& idTag) {
    record("remoteStartTransactionRequested " + std::to_string(connector) + " " + idTag);
    return remote_start_answer;
}
bool EventsHandler::remoteStopTransactionRequested(unsigned int connector) {
    record("remoteStopTransactionRequested " + std::to_string(connector));
    return remote_stop_answer;
}
void EventsHandler::transactionDeAuthorized(unsigned int connector) {
    record("transactionDeAuthorized " + std::to_string(connector));
}
void EventsHandler::transactionIdReceived(unsigned int connector, const DateTime& start, std::int64_t,
                                          int transaction_id) {
    // The start time is written as its numeric timestamp: connector 1, timestamp 1000 and
    // transaction 42 give "transactionIdReceived 1 1000 42". The 64-bit argument is not recorded.
    record("transactionIdReceived " + std::to_string(connector) + " " + std::to_string(start.timestamp()) + " " +
           std::to_string(transaction_id));
}
bool EventsHandler::getLocalLimitationsSchedule(unsigned int connector, unsigned int duration, ChargingSchedule& schedule) {
    record("getLocalLimitationsSchedule " + std::to_string(connector) + " " + std::to_string(duration));
    // Without a preset schedule the caller's object stays as it was, and false tells it that there
    // is none.
    if (!local_limitations.isSet()) {
        return false;
    }
    // The same preset is handed out for any connector and duration; it is not cut to the requested
    // duration.
    schedule = local_limitations.value();
    return true;
}
bool EventsHandler::resetRequested(ResetType type) {
    record("resetRequested " + ResetTypeHelper.toString(type));
    return reset_answer;
}
UnlockStatus EventsHandler::unlockConnectorRequested(unsigned int connector) {
    record("unlockConnectorRequested " + std::to_string(connector));
    return unlock_answer;
}
// The requested time range is not recorded, and the returned name is empty each time.
std::string EventsHandler::getDiagnostics(const Optional<DateTime>&, const Optional<DateTime>&) {
    record("getDiagnostics");
    return std::string();
}
std::string EventsHandler::updateFirmwareRequested() {
    record("updateFirmwareRequested");
    return std::string();
}
void EventsHandler::installFirmware(const std::string& file) { record("installFirmware " + file); }
// Nothing is transferred: the call is recorded and reported as failed. The file comes first in the
// line here, the URL first in downloadFile.
bool EventsHandler::uploadFile(const std::string& file, const std::string& url) {
    record("uploadFile " + file + " " + url);
    return false;
}
bool EventsHandler::downloadFile(const std::string& url, const std::string& file) {
    record("downloadFile " + url + " " + file);
    return false;
}
// The certificate callbacks have fixed negative answers and do not record the certificate itself,
// so a test can check that they were called but not with what.
CertificateStatusEnumType EventsHandler::caCertificateReceived(CertificateUseEnumType, const ocpp::x509::Certificate&) {
    record("caCertificateReceived");
    return CertificateStatusEnumType::Rejected;
}
bool EventsHandler::chargePointCertificateReceived(const ocpp::x509::Certificate&) {
    record("chargePointCertificateReceived");
    return false;
}
DeleteCertificateStatusEnumType EventsHandler::deleteCertificate(HashAlgorithmEnumType,
                                                                 const std::string&,
                                                                 const std::string&,
                                                                 const std::string& serialNumber) {
    // Only the serial number identifies the certificate in the line; the algorithm and the two
    // hashes are dropped.
    record("deleteCertificate " + serialNumber);
    return DeleteCertificateStatusEnumType::NotFound;
}
// The output string is not written, so the caller keeps whatever it passed in.
void EventsHandler::generateCsr(std::string&) { record("generateCsr"); }
void EventsHandler::getInstalledCertificates(CertificateUseEnumType, std::vector<ocpp::x509::Certificate>&) {
    record("getInstalledCertificates");
}
std::string EventsHandler::getLog(LogEnumType type, const Optional<DateTime>&, const Optional<DateTime>&) {
    record("getLog " + LogEnumTypeHelper.toString(type));
    return std::string();
}
bool EventsHandler::hasCentralSystemCaCertificateInstalled() {
    record("hasCentralSystemCaCertificateInstalled");
    return false;
}
bool EventsHandler::hasChargePointCertificateInstalled() {
    record("hasChargePointCertificateInstalled");
    return false;
}
UpdateFirmwareStatusEnumType EventsHandler::checkFirmwareSigningCertificate(const ocpp::x509::Certificate&) {
    record("checkFirmwareSigningCertificate");
    return UpdateFirmwareStatusEnumType::InvalidCertificate;
}
bool EventsHandler::iso15118CheckEvCertificate(const ocpp::x509::Certificate&) {
    record("iso15118CheckEvCertificate");
    return false;
}
bool EventsHandler::iso15118ChargePointCertificateReceived(const ocpp::x509::Certificate&) {
    record("iso15118ChargePointCertificateReceived");
    return false;
}
DeleteCertificateStatusEnumType EventsHandler::iso15118DeleteCertificate(HashAlgorithmEnumType,
                                                                         const std::string&,
                                                                         const std::string&,
                                                                         const std::string& serialNumber) {
    record("iso15118DeleteCertificate " + serialNumber);
    return DeleteCertificateStatusEnumType::NotFound;
}
// The four selection flags are ignored and the vector is left unchanged, so a caller that passes
// an empty vector sees no certificates.
void EventsHandler::iso15118GetInstalledCertificates(
    bool, bool, bool, bool,
    std::vector<std::tuple<GetCertificateIdUseEnumType, ocpp::x509::Certificate, std::vector<ocpp::x509::Certificate>>>&) {
    record("iso15118GetInstalledCertificates");
}
InstallCertificateStatusEnumType EventsHandler::iso15118CertificateReceived(InstallCertificateUseEnumType,
                                                                            const ocpp::x509::Certificate&) {
    record("iso15118CertificateReceived");
    return InstallCertificateStatusEnumType::Rejected;
}
void EventsHandler::iso15118GenerateCsr(std::string&) { record("iso15118GenerateCsr"); }

}  // namespace ocpp16test
