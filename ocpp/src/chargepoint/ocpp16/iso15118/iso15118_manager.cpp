/*
 * Carries ISO 15118 certificate messages as JSON text inside DataTransfer messages, in both
 * directions. Requests of the charge point go through send(), which wraps them, waits for the
 * answer and unwraps it; requests of the central system enter at onDataTransferRequest(), which
 * picks a typed handle() by message id. Certificate decisions and storage are left to the events
 * handler. A signing cycle spans both directions: signCertificate() sends a CSR and a timer
 * repeats it until a matching CertificateSigned is accepted or the repetitions run out. The
 * pending CSR, the retry count and the signed flag are shared by these paths under
 * m_signing_mutex.
 */
#include "chargepoint/ocpp16/iso15118/iso15118_manager.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <exception>
#include <memory>
#include <tuple>

#include "chargepoint/ocpp16/authent/iauthent_manager.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "chargepoint/ocpp16/security/isecurity_manager.h"
#include "chargepoint/ocpp16/security/security_manager.h"
#include "messages/generic_message_sender.h"
#include "messages/generic_messages_converter.h"
#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/core_cp_messages.h"
#include "messages/ocpp16/iso15118_messages.h"
#include "messages/ocpp16/security_messages.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/json/json_parse.h"
#include "tools/log/logger.h"
#include "tools/x509/certificate.h"
#include "tools/x509/certificate_request.h"
#include "tools/log/secret_mask.h"

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;
using ocpp::types::Optional;

namespace ocpp {
namespace chargepoint {

namespace {

// Time a triggered CSR job waits before it starts its work.
constexpr std::chrono::milliseconds TRIGGER_DELAY{100};

// Writes the JSON without whitespace. The result becomes the data string of a DataTransfer, so it
// ends up as JSON text within a JSON string.
std::string compactText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Valid JSON is not enough, the root must be an object: "[1]" is refused like malformed text.
// Converters can thus look up members without checking the root first.
bool parse(rapidjson::Document& document, const std::string& text) {
    return ocpp::json::parseInPlace(document, text.c_str(), text.size()) && document.IsObject();
}

}  // namespace

Iso15118Manager::Iso15118Manager(ocpp::config::IOcppConfig& ocpp_config,
                                 IChargePointEventsHandler& events_handler,
                                 ocpp::helpers::ITimerPool& timer_pool,
                                 ocpp::helpers::WorkerThreadPool& worker_pool,
                                 const ocpp::messages::GenericMessagesConverter& messages_converter,
                                 ocpp::messages::GenericMessageSender& msg_sender,
                                 IAuthentManager& authent_manager,
                                 IDataTransferManager& datatransfer_manager,
                                 ISecurityManager& security)
    : m_ocpp_config(ocpp_config),
      m_events_handler(events_handler),
      m_worker_pool(worker_pool),
      m_messages_converter(messages_converter),
      m_msg_sender(msg_sender),
      m_authent_manager(authent_manager),
      m_security(security),
      m_signing_mutex(),
      m_pending_csr(),
      m_sign_retries(0),
      m_signed(false),
      m_signing_timer(timer_pool, "ISO15118 CSR timer"),
      m_stop(),
      m_jobs() {
    // The timer thread only queues the repetition
    m_signing_timer.setCallback(m_jobs.wrap([this] {
        // Sending waits for the answer of the central system, which would hold up the timer
        // thread, hence the second hop to the worker pool. Both callbacks are wrapped by m_jobs
        // because both use this; stop() closes it.
        m_worker_pool.run<void>(m_jobs.wrap([this] {
            {
                // A certificate accepted after the timer fired ends the repetition
                std::lock_guard<std::mutex> lock(m_signing_mutex);
                // Covers the gap between the timer firing and a worker taking the job: stopping
                // the timer in that gap no longer helps, only this flag does.
                if (m_signed) {
                    return;
                }
            }
            OCPP_LOG_ERROR << "Sign certificate timeout, triggering retry...";
            sendSignCertificate();
        }));
    }));
    // Comes last because it hands out *this: requests may arrive from here on, and they need the
    // members and the timer callback to be set up.
    datatransfer_manager.registerHandler(ISO15118_VENDOR_ID, *this);
}

Iso15118Manager::~Iso15118Manager() { stop(); }

// The destructor calls this too, so it has to stand being run twice.
void Iso15118Manager::stop() {
    // Raised before the timer is stopped: a sendSignCertificate() still running sees the flag and
    // does not arm the timer again. It also ends the wait of a triggered CSR job.
    m_stop.raise();
    m_jobs.close();
    m_signing_timer.stop();
}

// Requests of the charge point

template <typename Req, typename Conf>
bool Iso15118Manager::send(const std::string& type, const std::string& action, const Req& request, Conf& response) {
    // type selects the converters while action is the message id on the wire; the two can differ,
    // as for Authorize. True means that the answer arrived, was accepted as a DataTransfer and was
    // decoded into response. After false, callers must not read response, as decoding may have
    // stopped halfway.
    auto request_converter = m_messages_converter.getRequestConverter<Req>(type);
    auto response_converter = m_messages_converter.getResponseConverter<Conf>(type);
    if (!request_converter || !response_converter) {
        return false;
    }
    DataTransferReq transfer;
    transfer.vendorId.assign(ISO15118_VENDOR_ID);
    ocpp::types::CiStringType<50> message_id;
    message_id.assign(action);
    transfer.messageId = message_id;
    {
        rapidjson::Document payload;
        payload.SetObject();
        // The converter allocates from this document, so the allocator has to be set before
        // toJson(). It dies with the block, which is why the text is copied into transfer.data
        // inside it.
        request_converter->setAllocator(&payload.GetAllocator());
        if (!request_converter->toJson(request, payload)) {
            return false;
        }
        transfer.data = compactText(payload);
    }

    DataTransferConf answer;
    std::string error_code;
    std::string error_message;
    if (m_msg_sender.call(DATA_TRANSFER_ACTION, transfer, answer, error_code, error_message, nullptr, 0) !=
        ocpp::messages::CallResult::Ok) {
        return false;
    }
    // This is the status of the envelope only. A DataTransfer that is Accepted but carries a
    // SignCertificate answer of Rejected still makes send() return true; the inner status is for
    // the caller to judge.
    if (answer.status != DataTransferStatus::Accepted) {
        OCPP_LOG_ERROR << "[ISO15118] Data transfer error : " << DataTransferStatusHelper.toString(answer.status);
        return false;
    }
    try {
        rapidjson::Document payload;
        // An accepted answer without data becomes an empty text, which parse() refuses, so it is
        // reported as invalid JSON rather than as an empty response.
        const std::string data = answer.data.isSet() ? answer.data.value() : std::string();
        if (parse(payload, data) && response_converter->fromJson(payload, response, error_code, error_message)) {
            return true;
        }
    } catch (const std::exception&) {
        // A member of the wrong kind: the same refusal
    }
    OCPP_LOG_ERROR << "[ISO15118] << " << action << " : Invalid JSON received";
    return false;
}

// The local certificate check and the connection state choose the path. Offline, a verified
// certificate is judged by the authentication manager if the configuration allows it. Online, the
// central system decides, and an unverified certificate gets there only if central validation is
// allowed. In the remaining cases, and when sending fails, the result stays Invalid. cert_status
// is written only from a central answer, so the caller's value survives otherwise.
AuthorizationStatus Iso15118Manager::authorize(const ocpp::x509::Certificate& certificate,
                                               const std::string& id_token,
                                               const std::vector<OcspRequestDataType>& cert_hash_data,
                                               Optional<AuthorizeCertificateStatusEnumType>& cert_status) {
    OCPP_LOG_INFO << "[ISO15118] Authorize : token = " << ocpp::log::maskedIdToken(id_token);
    AuthorizationStatus result = AuthorizationStatus::Invalid;
    const bool verified = m_events_handler.iso15118CheckEvCertificate(certificate);
    if (!verified) {
        OCPP_LOG_WARNING << "EV certificate couldn't be verified";
    }
    if (!m_msg_sender.isConnected()) {
        // Offline: a certificate that failed its check is never accepted locally
        if (verified && m_ocpp_config.contractValidationOffline()) {
            result = m_authent_manager.iso15118Authorize(id_token);
        }
    } else if (verified || m_ocpp_config.centralContractValidationAllowed()) {
        Iso15118AuthorizeReq request;
        // The full PEM goes along only when the local check failed, so that the central system can
        // do the validation itself. For a verified certificate the token and the hash data are
        // sent without it.
        if (!verified) {
            ocpp::types::CiStringType<5500> pem;
            pem.assign(certificate.pem());
            request.certificate = pem;
        }
        request.idToken.assign(id_token);
        request.iso15118CertificateHashData = cert_hash_data;
        Iso15118AuthorizeConf response;
        // A failed exchange while connected does not fall back to the offline path: the result
        // remains Invalid even if contractValidationOffline() is set.
        if (send("Iso15118Authorize", ISO15118_AUTHORIZE_ACTION, request, response)) {
            cert_status = response.certificateStatus;
            result = response.idTokenInfo.status;
            // Passed on whatever the status is, so that the authentication manager learns of
            // refusals as well as acceptances.
            m_authent_manager.iso15118Update(id_token, response.idTokenInfo);
        }
    }
    OCPP_LOG_INFO << "[ISO15118] Authorize : " << AuthorizationStatusHelper.toString(result);
    return result;
}

// exi_response is written whenever a valid answer arrives, even one whose status is Failed. If the
// exchange itself fails, it is left untouched and Failed is returned.
Iso15118EVCertificateStatusEnumType Iso15118Manager::get15118EVCertificate(const std::string& iso15118_schema_version,
                                                                         CertificateActionEnumType action,
                                                                         const std::string& exi_request,
                                                                         std::string& exi_response) {
    OCPP_LOG_INFO << "[ISO15118] Get EV certificate : schema version = " << iso15118_schema_version
                  << " - action = " << CertificateActionEnumTypeHelper.toString(action);
    Iso15118EVCertificateStatusEnumType result = Iso15118EVCertificateStatusEnumType::Failed;
    Get15118EVCertificateReq request;
    request.iso15118SchemaVersion.assign(iso15118_schema_version);
    request.action = action;
    request.exiRequest.assign(exi_request);
    Get15118EVCertificateConf response;
    if (send(GET_15118_EV_CERTIFICATE_ACTION, GET_15118_EV_CERTIFICATE_ACTION, request, response)) {
        exi_response = response.exiResponse.str();
        result = response.status;
    }
    OCPP_LOG_INFO << "[ISO15118] Get EV certificate : " << Iso15118EVCertificateStatusEnumTypeHelper.toString(result);
    return result;
}

// An answer without an OCSP result clears ocsp_result, while a failed exchange leaves it as the
// caller passed it. The returned status therefore has to be checked before the text is used.
GetCertificateStatusEnumType Iso15118Manager::getCertificateStatus(const OcspRequestDataType& ocsp_request,
                                                                   std::string& ocsp_result) {
    OCPP_LOG_INFO << "[ISO15118] Get certificate status : serial number = " << ocsp_request.serialNumber.str()
                  << " - responder = " << ocsp_request.responderURL.str();
    GetCertificateStatusEnumType result = GetCertificateStatusEnumType::Failed;
    GetCertificateStatusReq request;
    request.ocspRequestData = ocsp_request;
    GetCertificateStatusConf response;
    if (send(GET_CERTIFICATE_STATUS_ACTION, GET_CERTIFICATE_STATUS_ACTION, request, response)) {
        ocsp_result = response.ocspResult.isSet() ? response.ocspResult.value().str() : std::string();
        result = response.status;
    }
    OCPP_LOG_INFO << "[ISO15118] Get certificate status : " << GetCertificateStatusEnumTypeHelper.toString(result);
    return result;
}

// Starts a new signing cycle and drops the previous one. The return value only tells whether the
// central system accepted the request; the certificate itself comes later in a CertificateSigned
// message.
bool Iso15118Manager::signCertificate(const ocpp::x509::CertificateRequest& csr) {
    OCPP_LOG_INFO << "Sign certificate : valid = " << (csr.isValid() ? "true" : "false")
                  << " - subject = " << csr.subjectString();
    {
        std::lock_guard<std::mutex> lock(m_signing_mutex);
        // Kept beyond the first send for two uses: repetitions send the same CSR again, and
        // isExpectedChargePointCertificate() compares its public key with that of the certificate
        // received.
        m_pending_csr = csr.pem();
        m_sign_retries = 0;
        m_signed = false;
    }
    m_signing_timer.stop();
    return sendSignCertificate();
}

// Shared by the first send and the timer's repetitions, so it must not reset the retry count. A
// refused or failed send does not arm the timer, which ends the cycle until signCertificate() is
// called again.
bool Iso15118Manager::sendSignCertificate() {
    SignCertificateReq request;
    {
        // The lock covers only the copy. Held during send(), it would block the handling of a
        // CertificateSigned that arrives while the answer is still awaited.
        std::lock_guard<std::mutex> lock(m_signing_mutex);
        OCPP_LOG_INFO << "Sending sign certificate : retries = " << m_sign_retries;
        request.csr.assign(m_pending_csr);
    }
    SignCertificateConf response;
    GenericStatusEnumType status = GenericStatusEnumType::Rejected;
    if (send(SIGN_CERTIFICATE_ACTION, SIGN_CERTIFICATE_ACTION, request, response)) {
        status = response.status;
    }
    if (status == GenericStatusEnumType::Accepted) {
        const unsigned int repeat_times = m_ocpp_config.certSigningRepeatTimes();
        std::unique_lock<std::mutex> lock(m_signing_mutex);
        // The count includes the repetition about to be armed. With repeat_times = 2, the first
        // send raises it to 1, the first repetition to 2, and the second repetition finds 2 >= 2
        // and stops: three requests in all. With 0 the timer is never armed, and no warning is
        // logged since nothing was retried.
        if (m_sign_retries >= repeat_times) {
            if (m_sign_retries != 0) {
                OCPP_LOG_WARNING << "Max sign certificate retries reached : " << repeat_times;
            }
        } else if (!m_signed) {
            // Armed under the lock: a CertificateSigned accepted meanwhile has set m_signed
            m_sign_retries++;
            const std::chrono::seconds wait = m_ocpp_config.certSigningWaitMinimum();
            // A waiting time of zero turns repetition off. The stop flag is checked right before
            // arming because stop() may already have begun on another thread.
            if ((wait.count() > 0) && !m_stop.raised()) {
                OCPP_LOG_INFO << "Setting timeout for sign certificate to " << wait.count() << "s";
                m_signing_timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(wait), true);
            }
        }
    }
    OCPP_LOG_INFO << "Sign certificate : " << GenericStatusEnumTypeHelper.toString(status);
    return status == GenericStatusEnumType::Accepted;
}

// Requests of the central system

DataTransferStatus Iso15118Manager::onDataTransferRequest(const std::string& vendor_id,
                                                          const std::string& message_id,
                                                          const std::string& request_data,
                                                          std::string& response_data) {
    // With Plug and Charge disabled, the answer is the one for a vendor that is not known at all,
    // and the events handler is not asked either.
    if (!m_ocpp_config.iso15118PnCEnabled()) {
        OCPP_LOG_ERROR << "[ISO15118] Not supported : message_id = " << message_id;
        return DataTransferStatus::UnknownVendorId;
    }
    if (message_id == CERTIFICATE_SIGNED_ACTION) {
        return handle<CertificateSignedReq, CertificateSignedConf>(CERTIFICATE_SIGNED_ACTION, request_data,
                                                                   response_data);
    }
    if (message_id == DELETE_CERTIFICATE_ACTION) {
        return handle<DeleteCertificateReq, DeleteCertificateConf>(DELETE_CERTIFICATE_ACTION, request_data,
                                                                   response_data);
    }
    if (message_id == ISO15118_GET_INSTALLED_CERTIFICATE_IDS_ACTION) {
        // Here and in the two cases below, the converter name differs from the message id compared
        // above: the name finds the converters, the id is what was received.
        return handle<Iso15118GetInstalledCertificateIdsReq, Iso15118GetInstalledCertificateIdsConf>(
            "Iso15118GetInstalledCertificateIds", request_data, response_data);
    }
    if (message_id == ISO15118_INSTALL_CERTIFICATE_ACTION) {
        return handle<Iso15118InstallCertificateReq, Iso15118InstallCertificateConf>("Iso15118InstallCertificate",
                                                                                     request_data, response_data);
    }
    if (message_id == ISO15118_TRIGGER_MESSAGE_ACTION) {
        return handle<Iso15118TriggerMessageReq, Iso15118TriggerMessageConf>("Iso15118TriggerMessage", request_data,
                                                                             response_data);
    }
    OCPP_LOG_WARNING << "[ISO15118] Unknown message : " << message_id << ", forwarding to user";
    // The handler's status and response data go back unchanged, which lets the firmware support
    // further messages under the same vendor id.
    return m_events_handler.dataTransferRequested(vendor_id, message_id, request_data, response_data);
}

// Counterpart of send() for incoming requests: decodes the data, calls the handle() overload
// matching Req and encodes its response. Accepted means only that the request was understood and
// answered. A certificate that is turned down still gives Accepted here, with Rejected inside
// response_data. When this returns Rejected, response_data has not been written.
template <typename Req, typename Conf>
DataTransferStatus Iso15118Manager::handle(const std::string& type,
                                           const std::string& request_data,
                                           std::string& response_data) {
    auto request_converter = m_messages_converter.getRequestConverter<Req>(type);
    auto response_converter = m_messages_converter.getResponseConverter<Conf>(type);
    if (!request_converter || !response_converter) {
        return DataTransferStatus::Rejected;
    }
    // The try block also spans the typed handler, so a standard exception thrown there is answered
    // with Rejected instead of reaching the caller.
    try {
        rapidjson::Document payload;
        Req request;
        std::string error_code;
        std::string error_message;
        if (parse(payload, request_data) && request_converter->fromJson(payload, request, error_code, error_message)) {
            Conf response;
            handle(request, response);
            rapidjson::Document answer;
            answer.SetObject();
            response_converter->setAllocator(&answer.GetAllocator());
            if (!response_converter->toJson(response, answer)) {
                return DataTransferStatus::Rejected;
            }
            response_data = compactText(answer);
            return DataTransferStatus::Accepted;
        }
    } catch (const std::exception&) {
        // A member of the wrong kind: the same refusal
    }
    OCPP_LOG_ERROR << "[ISO15118] << " << type << " : Invalid JSON received";
    return DataTransferStatus::Rejected;
}

// Two conditions must hold: the certificate verifies against an installed V2G root, and it carries
// the public key of the pending CSR. The second one turns away a certificate that is properly
// issued but belongs to another key pair.
bool Iso15118Manager::isExpectedChargePointCertificate(const ocpp::x509::Certificate& certificate) {
    std::vector<std::tuple<GetCertificateIdUseEnumType, ocpp::x509::Certificate, std::vector<ocpp::x509::Certificate>>>
        installed;
    m_events_handler.iso15118GetInstalledCertificates(true, false, false, false, installed);
    std::vector<ocpp::x509::Certificate> roots;
    for (const auto& entry : installed) {
        // Only V2G roots were asked for, yet the list is filled by the events handler, so type and
        // validity are checked again before an entry may serve as a trust anchor.
        if ((std::get<0>(entry) == GetCertificateIdUseEnumType::V2GRootCertificate) && std::get<1>(entry).isValid()) {
            roots.push_back(std::get<1>(entry));
        }
    }
    // Without any usable root nothing can be verified, so the certificate is refused rather than
    // taken unchecked.
    if (roots.empty() || !certificate.verify(roots)) {
        return false;
    }
    std::string pending;
    {
        // Only the copy is made under the lock; parsing the CSR and comparing keys happen outside
        // it.
        std::lock_guard<std::mutex> lock(m_signing_mutex);
        pending = m_pending_csr;
    }
    const ocpp::x509::CertificateRequest request(pending);
    // The check for an empty key matters because two keys that could not be read would otherwise
    // compare as equal.
    return request.isValid() && !certificate.publicKey().empty() && (request.publicKey() == certificate.publicKey());
}

// The conditions run in order and stop at the first failure: length, parsing, root and key match,
// and last the events handler, which therefore sees only a certificate that passed the rest. Its
// refusal leads to Rejected too.
void Iso15118Manager::handle(const CertificateSignedReq& request, CertificateSignedConf& response) {
    const std::string& chain = request.certificateChain.str();
    OCPP_LOG_INFO << "[ISO15118] Certificate signed message received : certificate size = " << chain.size();
    response.status = CertificateSignedStatusEnumType::Rejected;
    if (chain.size() < m_ocpp_config.certificateSignedMaxChainSize()) {
        const ocpp::x509::Certificate certificate(chain);
        if (certificate.isValid() && isExpectedChargePointCertificate(certificate) &&
            m_events_handler.iso15118ChargePointCertificateReceived(certificate)) {
            // The timer's callback never takes this mutex
            std::lock_guard<std::mutex> lock(m_signing_mutex);
            // Flag and timer change under one lock. A sendSignCertificate() that gets the lock
            // later finds the flag set and does not arm the timer; one that got it earlier has its
            // timer stopped here.
            m_signed = true;
            m_signing_timer.stop();
            response.status = CertificateSignedStatusEnumType::Accepted;
        }
    }
    if (response.status != CertificateSignedStatusEnumType::Accepted) {
        // Logged for each kind of refusal above, including an oversized chain and a certificate
        // the events handler did not take.
        m_security.logSecurityEvent("InvalidChargePointCertificate", "", false);
    }
    OCPP_LOG_INFO << "[ISO15118] Certificate signed message : "
                  << CertificateSignedStatusEnumTypeHelper.toString(response.status);
}

void Iso15118Manager::handle(const DeleteCertificateReq& request, DeleteCertificateConf& response) {
    const CertificateHashDataType& hash = request.certificateHashData;
    OCPP_LOG_INFO << "[ISO15118] Delete certificate request received : hashAlgorithm = "
                  << HashAlgorithmEnumTypeHelper.toString(hash.hashAlgorithm)
                  << " - issuerKeyHash = " << hash.issuerKeyHash.str()
                  << " - issuerNameHash = " << hash.issuerNameHash.str()
                  << " - serialNumber = " << hash.serialNumber.str();
    // The name hash comes before the key hash. Both are plain strings, so swapping them would
    // compile and simply match no certificate.
    response.status = m_events_handler.iso15118DeleteCertificate(hash.hashAlgorithm, hash.issuerNameHash.str(),
                                                                 hash.issuerKeyHash.str(), hash.serialNumber.str());
    OCPP_LOG_INFO << "[ISO15118] Delete certificate : " << DeleteCertificateStatusEnumTypeHelper.toString(response.status);
}

// Text that does not parse as a certificate is Rejected without asking the events handler;
// otherwise the handler's status is returned as it is.
void Iso15118Manager::handle(const Iso15118InstallCertificateReq& request, Iso15118InstallCertificateConf& response) {
    OCPP_LOG_INFO << "[ISO15118] Install certificate request received : certificateType = "
                  << InstallCertificateUseEnumTypeHelper.toString(request.certificateType)
                  << " - certificate size = " << request.certificate.str().size();
    response.status = InstallCertificateStatusEnumType::Rejected;
    const ocpp::x509::Certificate certificate(request.certificate.str());
    if (certificate.isValid()) {
        response.status = m_events_handler.iso15118CertificateReceived(request.certificateType, certificate);
    }
    OCPP_LOG_INFO << "Install certificate : " << InstallCertificateStatusEnumTypeHelper.toString(response.status);
}

void Iso15118Manager::handle(const Iso15118GetInstalledCertificateIdsReq& request,
                             Iso15118GetInstalledCertificateIdsConf& response) {
    OCPP_LOG_INFO << "[ISO15118] Get installed certificate ids request received : certificateType count = "
                  << request.certificateType.size();
    response.status = GetInstalledCertificateStatusEnumType::NotFound;
    // An empty type list asks for all types, so the four flags start as true in that case and as
    // false otherwise. A request listing only MORootCertificate ends with mo_root alone set.
    bool v2g_root = request.certificateType.empty();
    bool mo_root = v2g_root;
    bool v2g_chain = v2g_root;
    bool oem_root = v2g_root;
    for (GetCertificateIdUseEnumType type : request.certificateType) {
        switch (type) {
            case GetCertificateIdUseEnumType::V2GRootCertificate:
                v2g_root = true;
                break;
            case GetCertificateIdUseEnumType::MORootCertificate:
                mo_root = true;
                break;
            case GetCertificateIdUseEnumType::V2GCertificateChain:
                v2g_chain = true;
                break;
            case GetCertificateIdUseEnumType::OEMRootCertificate:
                oem_root = true;
                break;
        }
    }
    std::vector<std::tuple<GetCertificateIdUseEnumType, ocpp::x509::Certificate, std::vector<ocpp::x509::Certificate>>>
        installed;
    m_events_handler.iso15118GetInstalledCertificates(v2g_root, mo_root, v2g_chain, oem_root, installed);
    for (const auto& entry : installed) {
        // Unreadable entries are left out and do not count: if the handler returns two entries and
        // neither is valid, the status stays NotFound.
        if (!std::get<1>(entry).isValid()) {
            continue;
        }
        CertificateHashDataChainType chain;
        chain.certificateType = std::get<0>(entry);
        // These hashes have the same form as those DeleteCertificate receives, so the central
        // system can use an entry of this answer to name the certificate to delete.
        SecurityManager::fillHashInfo(std::get<1>(entry), chain.certificateHashData);
        for (const auto& child : std::get<2>(entry)) {
            CertificateHashDataType info;
            SecurityManager::fillHashInfo(child, info);
            chain.childCertificateHashData.push_back(info);
        }
        response.certificateHashDataChain.push_back(chain);
    }
    if (!response.certificateHashDataChain.empty()) {
        response.status = GetInstalledCertificateStatusEnumType::Accepted;
    }
    OCPP_LOG_INFO << "[ISO15118] Get installed certificate ids : status = "
                  << GetInstalledCertificateStatusEnumTypeHelper.toString(response.status)
                  << " - count = " << response.certificateHashDataChain.size();
}

// Accepted only says that the job was queued. Whether a CSR could be generated and was accepted
// shows later, in the SignCertificate exchange.
void Iso15118Manager::handle(const Iso15118TriggerMessageReq&, Iso15118TriggerMessageConf& response) {
    // signCertificate() waits for an answer of the central system, so running it here would delay
    // the response to the trigger. The short wait in the job normally lets that response go out
    // first.
    m_worker_pool.run<void>(m_jobs.wrap([this] {
        if (!m_stop.waitFor(TRIGGER_DELAY)) {
            return;
        }
        std::string csr;
        m_events_handler.iso15118GenerateCsr(csr);
        // Goes through signCertificate() rather than straight to sending, so a trigger replaces
        // the pending CSR and restarts the retry count.
        signCertificate(ocpp::x509::CertificateRequest(csr));
    }));
    response.status = TriggerMessageStatusEnumType::Accepted;
}

}  // namespace chargepoint
}  // namespace ocpp
