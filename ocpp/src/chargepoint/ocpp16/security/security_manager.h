#ifndef OCPP_CHARGEPOINT_OCPP16_SECURITYMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_SECURITYMANAGER_H

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/config/iconfig_manager.h"
#include "chargepoint/ocpp16/security/ca_certificates_database.h"
#include "chargepoint/ocpp16/security/cp_certificates_database.h"
#include "chargepoint/ocpp16/security/isecurity_manager.h"
#include "chargepoint/ocpp16/security/security_logs_database.h"
#include "chargepoint/ocpp16/trigger/itrigger_message_manager.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/security_messages.h"
#include "tools/helpers/job_guard.h"

namespace ocpp {
namespace config {
class IChargePointConfig;
class IOcppConfig;
}  // namespace config
namespace helpers {
class WorkerThreadPool;
}  // namespace helpers
namespace messages {
class GenericMessageSender;
class IRequestFifo;
}  // namespace messages
namespace x509 {
class Certificate;
class CertificateRequest;
}  // namespace x509
namespace chargepoint {

class IChargePoint;
class IChargePointEventsHandler;

/**
 * @brief Security of the stack: the checks of AuthorizationKey and SecurityProfile, security
 *        events (stored, and the critical ones notified), the CA certificates, and the charge
 *        point's own client certificate (key, request, signing, installation)
 *
 * Certificates live in the stack's tables while internal certificate management is enabled and
 * with the events handler otherwise; the mode is read at each operation.
 */
class SecurityManager
    : public ISecurityManager,
      public ITriggerMessageManager::IExtendedTriggerMessageHandler,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::CertificateSignedReq,
                                                   ocpp::messages::ocpp16::CertificateSignedConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::DeleteCertificateReq,
                                                   ocpp::messages::ocpp16::DeleteCertificateConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::GetInstalledCertificateIdsReq,
                                                   ocpp::messages::ocpp16::GetInstalledCertificateIdsConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::InstallCertificateReq,
                                                   ocpp::messages::ocpp16::InstallCertificateConf> {
public:
    SecurityManager(const ocpp::config::IChargePointConfig& stack_config, ocpp::config::IOcppConfig& ocpp_config,
                    ocpp::database::Database& database, IChargePointEventsHandler& events_handler,
                    ocpp::helpers::WorkerThreadPool& worker_pool,
                    const ocpp::messages::GenericMessagesConverter& messages_converter,
                    ocpp::messages::IRequestFifo& requests_fifo, IChargePoint& charge_point);
    virtual ~SecurityManager();

    /** @brief Security log, then CA store, then client certificate store */
    void initDatabaseTable();
    /** @brief Registers the handlers, the SignChargePointCertificate trigger and the two check
     *         functions; false when already started */
    bool start(ocpp::messages::GenericMessageSender& msg_sender, ocpp::messages::IMessageDispatcher& msg_dispatcher,
               ITriggerMessageManager& trigger_manager, IConfigManager& config_manager);
    /** @brief Waits for a triggered request being made and for calls in flight; false when stopped */
    bool stop();

    // ISecurityManager
    bool logSecurityEvent(const std::string& type, const std::string& message, bool critical) override;
    bool clearSecurityEvents() override;
    bool exportSecurityEvents(const std::string& path, const ocpp::types::Optional<ocpp::types::DateTime>& from,
                              const ocpp::types::Optional<ocpp::types::DateTime>& to) override;
    std::string getCaCertificates(ocpp::types::ocpp16::CertificateUseEnumType type) override;

    /** @brief Sends SignCertificate; true when it was answered, whatever the status */
    bool signCertificate(const ocpp::x509::CertificateRequest& certificate_request);
    /** @brief Makes a key and a request from the settings, keeps them pending and sends the request */
    bool generateCertificateRequest();
    /** @brief PEM text of the installed client certificate valid now (the latest), and its key's
     *         PEM; empty outside internal certificate management */
    std::string getChargePointCertificate(std::string& private_key);

    ocpp::types::ocpp16::ConfigurationStatus checkAuthorizationKeyParameter(const std::string& key,
                                                                            const std::string& value);
    ocpp::types::ocpp16::ConfigurationStatus checkSecurityProfileParameter(const std::string& key,
                                                                           const std::string& value);

    /** @brief Hash data of a certificate: its issuer name and its own public key, hashed with the
     *         algorithm (SHA-256 for an unknown one) */
    static void fillHashInfo(
        const ocpp::x509::Certificate& certificate, ocpp::types::ocpp16::CertificateHashDataType& info,
        ocpp::types::ocpp16::HashAlgorithmEnumType algorithm = ocpp::types::ocpp16::HashAlgorithmEnumType::SHA256);
    /** @brief The hash data names the certificate: hashes with its algorithm, hexadecimal in any
     *         case, the serial without its leading zeros */
    static bool isSameCertificate(const ocpp::x509::Certificate& certificate,
                                  const ocpp::types::ocpp16::CertificateHashDataType& hash);

    // IExtendedTriggerMessageHandler
    bool onTriggerMessage(ocpp::types::ocpp16::MessageTriggerEnumType message,
                          const ocpp::types::Optional<unsigned int>& connector_id) override;

    bool handleMessage(const ocpp::messages::ocpp16::CertificateSignedReq& request,
                       ocpp::messages::ocpp16::CertificateSignedConf& response, std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::DeleteCertificateReq& request,
                       ocpp::messages::ocpp16::DeleteCertificateConf& response, std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::GetInstalledCertificateIdsReq& request,
                       ocpp::messages::ocpp16::GetInstalledCertificateIdsConf& response, std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::InstallCertificateReq& request,
                       ocpp::messages::ocpp16::InstallCertificateConf& response, std::string& error_code,
                       std::string& error_message) override;

private:
    /** @brief Installed central-system roots: the CA store's, or those the events handler lists */
    std::vector<ocpp::x509::Certificate> centralSystemRoots();
    /** @brief The chain verifies against the installed central-system roots, at its start or now
     *         whichever is later; its further certificates serve only as intermediates */
    bool verifyAgainstRoots(const ocpp::x509::Certificate& certificate);
    /** @brief Deleting that certificate would leave no valid self-signed central-system root */
    bool isLastCentralSystemRoot(const ocpp::x509::Certificate& certificate,
                                 const std::vector<ocpp::x509::Certificate>& roots);
    ocpp::types::ocpp16::DeleteCertificateStatusEnumType deleteInternal(
        const ocpp::types::ocpp16::CertificateHashDataType& hash);
    ocpp::types::ocpp16::DeleteCertificateStatusEnumType deleteExternal(
        const ocpp::types::ocpp16::CertificateHashDataType& hash);
    ocpp::types::ocpp16::CertificateSignedStatusEnumType installChargePointCertificate(
        const ocpp::x509::Certificate& certificate);

    const ocpp::config::IChargePointConfig& m_stack_config;
    ocpp::config::IOcppConfig& m_ocpp_config;
    IChargePointEventsHandler& m_events_handler;
    ocpp::helpers::WorkerThreadPool& m_worker_pool;
    ocpp::messages::IRequestFifo& m_requests_fifo;
    /** @brief Writes an event's request while stopped, for the request queue */
    std::unique_ptr<ocpp::messages::IMessageConverter<ocpp::messages::ocpp16::SecurityEventNotificationReq>>
        m_event_converter;
    std::mutex m_event_converter_mutex;
    IChargePoint& m_charge_point;
    SecurityLogsDatabase m_security_logs;
    CaCertificatesDatabase m_ca_certificates;
    CpCertificatesDatabase m_cp_certificates;

    /** @brief Null while stopped */
    std::atomic<ocpp::messages::GenericMessageSender*> m_sender;
    /** @brief Held shared while the sender is used, alone by stop once it cleared the sender */
    std::shared_mutex m_sender_use;
    /** @brief Triggered certificate requests of the current start */
    ocpp::helpers::JobGuard m_jobs;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_SECURITYMANAGER_H
