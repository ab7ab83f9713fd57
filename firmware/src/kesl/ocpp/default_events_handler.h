#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "kesl/ocpp/private_files.h"

namespace ocpp::chargepoint {
class IChargePoint;
}  // namespace ocpp::chargepoint

namespace kesl {

class ChargePointDemoConfig;

// The OCPP 1.6 events handler with self-contained answers: console lines, fixed results, file
// transfers through curl, diagnostics archives through zip, and a PEM certificate store. The
// firmware's handler derives from it and replaces what acts on the charge points.
//
// Its files (certificates, keys, firmware, exports) live in a private folder of the working
// directory; each is written under a fresh name and renamed into place.
class DefaultChargePointEventsHandler : public ::ocpp::chargepoint::IChargePointEventsHandler {
public:
    // Runs argv[0] from PATH with a time limit, `input` on its standard input; its exit status,
    // -1 when it could not run to its end.
    using ProgramRunner =
        std::function<int(const std::vector<std::string>& argv, unsigned timeoutMs, const std::string& input)>;
    using Console = std::function<void(const std::string& line)>;

    static constexpr const char* PRIVATE_FOLDER = "ocpp_private";
    // Largest accepted download.
    static constexpr unsigned long long MAX_DOWNLOAD_SIZE = 512ull * 1024 * 1024;

    DefaultChargePointEventsHandler(ChargePointDemoConfig& config, const std::filesystem::path& workingDirectory);
    ~DefaultChargePointEventsHandler() override;

    DefaultChargePointEventsHandler(const DefaultChargePointEventsHandler&) = delete;
    DefaultChargePointEventsHandler& operator=(const DefaultChargePointEventsHandler&) = delete;

    // Set by the owner right after it created the stack; used to reconnect after a certificate change.
    void setChargePoint(::ocpp::chargepoint::IChargePoint* chargePoint) { m_chargePoint = chargePoint; }
    // Replace before the stack starts (tests).
    void setProgramRunner(ProgramRunner runner) { m_runner = std::move(runner); }
    void setConsole(Console console) { m_console = std::move(console); }

    const std::filesystem::path& privateFolder() const { return m_folder.path(); }
    // Installed files of these kinds: "fw_", "cs_", "iso_" (each file once).
    unsigned int getNumberOfCaCertificateInstalled(bool manufacturer, bool centralSystem, bool iso15118) const;

    void connectionUrlChanged(const std::string& url) override;
    void connectionFailed(::ocpp::types::ocpp16::RegistrationStatus status) override;
    void connectionStateChanged(bool connected) override;
    void bootNotification(::ocpp::types::ocpp16::RegistrationStatus status, const DateTime& time) override;
    void datetimeReceived(const DateTime& time) override;
    ::ocpp::types::ocpp16::AvailabilityStatus changeAvailabilityRequested(
        unsigned int connector, ::ocpp::types::ocpp16::AvailabilityType availability) override;
    unsigned int getTxStartStopMeterValue(unsigned int connector) override;
    void reservationStarted(unsigned int connector) override;
    void reservationEnded(unsigned int connector, bool canceled) override;
    ::ocpp::types::ocpp16::DataTransferStatus dataTransferRequested(const std::string& vendorId,
                                                                   const std::string& messageId,
                                                                   const std::string& data,
                                                                   std::string& responseData) override;
    bool getMeterValue(
        unsigned int connector,
        const std::pair<::ocpp::types::ocpp16::Measurand, Optional<::ocpp::types::ocpp16::Phase>>& measurand,
        ::ocpp::types::ocpp16::MeterValue& value) override;
    bool remoteStartTransactionRequested(unsigned int connector, const std::string& idTag) override;
    bool remoteStopTransactionRequested(unsigned int connector) override;
    void transactionDeAuthorized(unsigned int connector) override;
    bool getLocalLimitationsSchedule(unsigned int connector, unsigned int duration,
                                     ::ocpp::types::ocpp16::ChargingSchedule& schedule) override;
    bool resetRequested(::ocpp::types::ocpp16::ResetType type) override;
    // Nothing is unlocked here: NotSupported.
    ::ocpp::types::ocpp16::UnlockStatus unlockConnectorRequested(unsigned int connector) override;
    // A new archive of the stack's masked log table (only the range when given); empty when
    // none could be made.
    std::string getDiagnostics(const Optional<DateTime>& start, const Optional<DateTime>& stop) override;
    std::string updateFirmwareRequested() override;
    void installFirmware(const std::string& file) override;
    bool uploadFile(const std::string& file, const std::string& url) override;
    bool downloadFile(const std::string& url, const std::string& file) override;

    ::ocpp::types::ocpp16::CertificateStatusEnumType caCertificateReceived(
        ::ocpp::types::ocpp16::CertificateUseEnumType type, const ::ocpp::x509::Certificate& certificate) override;
    bool chargePointCertificateReceived(const ::ocpp::x509::Certificate& certificate) override;
    ::ocpp::types::ocpp16::DeleteCertificateStatusEnumType deleteCertificate(
        ::ocpp::types::ocpp16::HashAlgorithmEnumType algorithm, const std::string& issuerNameHash,
        const std::string& issuerKeyHash, const std::string& serialNumber) override;
    void generateCsr(std::string& csr) override;
    void getInstalledCertificates(::ocpp::types::ocpp16::CertificateUseEnumType type,
                                  std::vector<::ocpp::x509::Certificate>& certificates) override;
    std::string getLog(::ocpp::types::ocpp16::LogEnumType type, const Optional<DateTime>& start,
                       const Optional<DateTime>& stop) override;
    bool hasCentralSystemCaCertificateInstalled() override;
    bool hasChargePointCertificateInstalled() override;
    ::ocpp::types::ocpp16::UpdateFirmwareStatusEnumType checkFirmwareSigningCertificate(
        const ::ocpp::x509::Certificate& signingCertificate) override;

    bool iso15118CheckEvCertificate(const ::ocpp::x509::Certificate& certificate) override;
    bool iso15118ChargePointCertificateReceived(const ::ocpp::x509::Certificate& certificate) override;
    ::ocpp::types::ocpp16::DeleteCertificateStatusEnumType iso15118DeleteCertificate(
        ::ocpp::types::ocpp16::HashAlgorithmEnumType algorithm, const std::string& issuerNameHash,
        const std::string& issuerKeyHash, const std::string& serialNumber) override;
    void iso15118GetInstalledCertificates(
        bool v2gRoot, bool moRoot, bool v2gChain, bool oemRoot,
        std::vector<std::tuple<::ocpp::types::ocpp16::GetCertificateIdUseEnumType, ::ocpp::x509::Certificate,
                               std::vector<::ocpp::x509::Certificate>>>& certificates) override;
    ::ocpp::types::ocpp16::InstallCertificateStatusEnumType iso15118CertificateReceived(
        ::ocpp::types::ocpp16::InstallCertificateUseEnumType type,
        const ::ocpp::x509::Certificate& certificate) override;
    void iso15118GenerateCsr(std::string& csr) override;

protected:
    void console(const std::string& line) const;
    ChargePointDemoConfig& config() { return m_config; }

protected:
    ::ocpp::chargepoint::IChargePoint* chargePoint() const { return m_chargePoint; }

private:
    std::vector<std::filesystem::path> qualifying(const std::string& prefix) const;
    std::filesystem::path pendingKeyPath() const;
    // Stores the certificate under prefix + digest with the pending key beside it, when the
    // certificate carries that key.
    bool storeStationCertificate(const std::string& prefix, const ::ocpp::x509::Certificate& certificate,
                                 std::filesystem::path& path);
    std::string buildDiagnostics(const Optional<DateTime>& start, const Optional<DateTime>& stop);
    bool transfer(bool download, const std::string& url, const std::string& file);

    ChargePointDemoConfig& m_config;
    ::ocpp::chargepoint::IChargePoint* m_chargePoint = nullptr;
    std::filesystem::path m_workingDirectory;
    PrivateFolder m_folder;
    ProgramRunner m_runner;
    Console m_console;
    // One export at a time: a new one removes the older ones
    std::mutex m_exportMutex;
};

}  // namespace kesl
