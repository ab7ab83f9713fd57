#ifndef OCPP_CHARGEPOINT_OCPP16_ISO15118MANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_ISO15118MANAGER_H

#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/datatransfer/idata_transfer_manager.h"
#include "chargepoint/ocpp16/maintenance/maintenance_clock.h"
#include "ocpp16/authorization_types.h"
#include "ocpp16/certificate_hash_data.h"
#include "ocpp16/security_enums.h"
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
class GenericMessagesConverter;
class GenericMessageSender;
namespace ocpp16 {
struct CertificateSignedReq;
struct CertificateSignedConf;
struct DeleteCertificateReq;
struct DeleteCertificateConf;
struct Iso15118InstallCertificateReq;
struct Iso15118InstallCertificateConf;
struct Iso15118GetInstalledCertificateIdsReq;
struct Iso15118GetInstalledCertificateIdsConf;
struct Iso15118TriggerMessageReq;
struct Iso15118TriggerMessageConf;
}  // namespace ocpp16
}  // namespace messages
namespace x509 {
class Certificate;
class CertificateRequest;
}  // namespace x509

namespace chargepoint {

class IChargePointEventsHandler;
class IAuthentManager;
class ISecurityManager;

/**
 * @brief The ISO 15118 Plug and Charge messages tunnelled in DataTransfer, both ways
 *
 * The charge point's requests (Authorize, Get15118EVCertificate, GetCertificateStatus,
 * SignCertificate with its repetition) run on the caller's thread; the central system's ones
 * arrive through the data transfer manager. The payload in data is compact JSON, parsed
 * without recursion.
 */
class Iso15118Manager : public IDataTransferManager::IDataTransferHandler {
public:
    Iso15118Manager(ocpp::config::IOcppConfig& ocpp_config,
                    IChargePointEventsHandler& events_handler,
                    ocpp::helpers::ITimerPool& timer_pool,
                    ocpp::helpers::WorkerThreadPool& worker_pool,
                    const ocpp::messages::GenericMessagesConverter& messages_converter,
                    ocpp::messages::GenericMessageSender& msg_sender,
                    IAuthentManager& authent_manager,
                    IDataTransferManager& datatransfer_manager,
                    ISecurityManager& security);
    ~Iso15118Manager() override;

    Iso15118Manager(const Iso15118Manager&) = delete;
    Iso15118Manager& operator=(const Iso15118Manager&) = delete;

    /** @brief Stops the signing timer and waits for a running job; no job runs after it. Safe twice. */
    void stop();

    // Requests of the charge point
    ocpp::types::ocpp16::AuthorizationStatus authorize(
        const ocpp::x509::Certificate& certificate,
        const std::string& id_token,
        const std::vector<ocpp::types::ocpp16::OcspRequestDataType>& cert_hash_data,
        ocpp::types::Optional<ocpp::types::ocpp16::AuthorizeCertificateStatusEnumType>& cert_status);
    ocpp::types::ocpp16::Iso15118EVCertificateStatusEnumType get15118EVCertificate(
        const std::string& iso15118_schema_version,
        ocpp::types::ocpp16::CertificateActionEnumType action,
        const std::string& exi_request,
        std::string& exi_response);
    ocpp::types::ocpp16::GetCertificateStatusEnumType getCertificateStatus(
        const ocpp::types::ocpp16::OcspRequestDataType& ocsp_request, std::string& ocsp_result);
    /** @brief Sends the request and repeats it until CertificateSigned; true when accepted */
    bool signCertificate(const ocpp::x509::CertificateRequest& csr);

    // IDataTransferHandler
    ocpp::types::ocpp16::DataTransferStatus onDataTransferRequest(const std::string& vendor_id,
                                                                 const std::string& message_id,
                                                                 const std::string& request_data,
                                                                 std::string& response_data) override;

private:
    bool sendSignCertificate();
    template <typename Req, typename Conf>
    bool send(const std::string& type, const std::string& action, const Req& request, Conf& response);
    template <typename Req, typename Conf>
    ocpp::types::ocpp16::DataTransferStatus handle(const std::string& type,
                                                   const std::string& request_data,
                                                   std::string& response_data);

    void handle(const ocpp::messages::ocpp16::CertificateSignedReq& request,
                ocpp::messages::ocpp16::CertificateSignedConf& response);
    void handle(const ocpp::messages::ocpp16::DeleteCertificateReq& request,
                ocpp::messages::ocpp16::DeleteCertificateConf& response);
    void handle(const ocpp::messages::ocpp16::Iso15118InstallCertificateReq& request,
                ocpp::messages::ocpp16::Iso15118InstallCertificateConf& response);
    void handle(const ocpp::messages::ocpp16::Iso15118GetInstalledCertificateIdsReq& request,
                ocpp::messages::ocpp16::Iso15118GetInstalledCertificateIdsConf& response);
    void handle(const ocpp::messages::ocpp16::Iso15118TriggerMessageReq& request,
                ocpp::messages::ocpp16::Iso15118TriggerMessageConf& response);
    /** @brief The certificate chains to an installed V2G root and carries the pending request's key */
    bool isExpectedChargePointCertificate(const ocpp::x509::Certificate& certificate);

    ocpp::config::IOcppConfig& m_ocpp_config;
    IChargePointEventsHandler& m_events_handler;
    ocpp::helpers::WorkerThreadPool& m_worker_pool;
    const ocpp::messages::GenericMessagesConverter& m_messages_converter;
    ocpp::messages::GenericMessageSender& m_msg_sender;
    IAuthentManager& m_authent_manager;
    ISecurityManager& m_security;

    /** @brief Guards the pending request, the counter, the signed flag and the arming of the timer */
    std::mutex m_signing_mutex;
    std::string m_pending_csr;
    unsigned int m_sign_retries;
    /** @brief A CertificateSigned was accepted for the pending request */
    bool m_signed;
    ocpp::helpers::Timer m_signing_timer;
    /** @brief Ends the trigger job's delay */
    StopSignal m_stop;
    /** @brief Liveness of the signing repetition and trigger jobs */
    ocpp::helpers::JobGuard m_jobs;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_ISO15118MANAGER_H
