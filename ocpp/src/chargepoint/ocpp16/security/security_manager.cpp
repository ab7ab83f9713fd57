/*
 * Handles the certificate and security event side of an OCPP 1.6 charge point: it answers the
 * central system's certificate messages, checks two configuration keys, logs events and requests a
 * new client certificate when triggered. One configuration switch decides whether certificates
 * live in the own databases or with the events handler, and nearly every path branches on it. A
 * trigger leads to a stored key and request, then to SignCertificate; the later CertificateSigned
 * message is matched against that stored request. start publishes the sender and stop withdraws
 * it, waiting for running jobs and calls.
 */
#include "chargepoint/ocpp16/security/security_manager.h"

#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/ichargepoint.h"
#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "chargepoint/ocpp16/security_events.h"
#include "messages/generic_message_sender.h"
#include "messages/irequest_fifo.h"
#include "messages/ocpp16/action_names.h"
#include "tools/helpers/string_helpers.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"
#include "tools/x509/certificate.h"
#include "tools/x509/certificate_request.h"
#include "tools/x509/private_key.h"
#include "tools/x509/sha2.h"

namespace ocpp {
namespace chargepoint {

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;
using ocpp::messages::CallResult;
using ocpp::messages::GenericMessageHandler;
using ocpp::types::DateTime;
using ocpp::types::Optional;

namespace {

const char* const NOT_STARTED = "Stack is not started";

using CertificateSignedHandler = GenericMessageHandler<CertificateSignedReq, CertificateSignedConf>;
using DeleteCertificateHandler = GenericMessageHandler<DeleteCertificateReq, DeleteCertificateConf>;
using GetInstalledCertificateIdsHandler =
    GenericMessageHandler<GetInstalledCertificateIdsReq, GetInstalledCertificateIdsConf>;
using InstallCertificateHandler = GenericMessageHandler<InstallCertificateReq, InstallCertificateConf>;

/** Decimal digits only, else 0 */
unsigned int parseProfile(const std::string& value) {
    // Nine digits at most keep the value within 999999999, which fits a 32-bit unsigned int. "3"
    // gives 3, while "-1", " 3" and an empty text give 0, which checkSecurityProfileParameter
    // rejects because it is never above the current profile.
    if (value.empty() || (value.size() > 9u) || (value.find_first_not_of("0123456789") != std::string::npos)) {
        return 0;
    }
    return static_cast<unsigned int>(std::strtoul(value.c_str(), nullptr, 10));
}

/** Hexadecimal text in lowercase without its leading zeros */
std::string significantHex(const std::string& hex) {
    // "00A1" gives "a1", and a text of zeros only gives an empty one, so two zero serial numbers
    // compare equal whatever their length.
    const size_t start = hex.find_first_not_of('0');
    return (start == std::string::npos) ? std::string() : ocpp::helpers::tolower(hex.substr(start));
}

// An algorithm missing here is hashed with SHA256 by fillHashInfo.
const std::map<HashAlgorithmEnumType, ocpp::x509::Sha2::Type> s_hash_types = {
    {HashAlgorithmEnumType::SHA256, ocpp::x509::Sha2::Type::SHA256},
    {HashAlgorithmEnumType::SHA384, ocpp::x509::Sha2::Type::SHA384},
    {HashAlgorithmEnumType::SHA512, ocpp::x509::Sha2::Type::SHA512}};

// Both ends of the validity period count as valid, and a certificate that does not parse is
// refused before its dates are read.
bool isValidNow(const ocpp::x509::Certificate& certificate) {
    const std::time_t now = std::time(nullptr);
    return certificate.isValid() && (certificate.validityFrom() <= now) && (certificate.validityTo() >= now);
}

// No text is dropped, even one that does not parse, so testing validity is left to the users of
// the list.
std::vector<ocpp::x509::Certificate> parseAll(const std::vector<std::string>& pems) {
    std::vector<ocpp::x509::Certificate> certificates;
    certificates.reserve(pems.size());
    for (const auto& pem : pems) {
        certificates.emplace_back(pem);
    }
    return certificates;
}

}  // namespace

// Nothing is registered yet: the object only keeps references, fetches the event converter and
// builds its stores. The null sender marks it as stopped until start.
SecurityManager::SecurityManager(const ocpp::config::IChargePointConfig& stack_config,
                                 ocpp::config::IOcppConfig& ocpp_config, ocpp::database::Database& database,
                                 IChargePointEventsHandler& events_handler,
                                 ocpp::helpers::WorkerThreadPool& worker_pool,
                                 const ocpp::messages::GenericMessagesConverter& messages_converter,
                                 ocpp::messages::IRequestFifo& requests_fifo, IChargePoint& charge_point)
    : CertificateSignedHandler(CERTIFICATE_SIGNED_ACTION, messages_converter),
      DeleteCertificateHandler(DELETE_CERTIFICATE_ACTION, messages_converter),
      GetInstalledCertificateIdsHandler(GET_INSTALLED_CERTIFICATE_IDS_ACTION, messages_converter),
      InstallCertificateHandler(INSTALL_CERTIFICATE_ACTION, messages_converter),
      m_stack_config(stack_config),
      m_ocpp_config(ocpp_config),
      m_events_handler(events_handler),
      m_worker_pool(worker_pool),
      m_requests_fifo(requests_fifo),
      m_event_converter(
          messages_converter.getRequestConverter<SecurityEventNotificationReq>(SECURITY_EVENT_NOTIFICATION_ACTION)),
      m_event_converter_mutex(),
      m_charge_point(charge_point),
      m_security_logs(stack_config, database),
      m_ca_certificates(stack_config, database),
      m_cp_certificates(stack_config, database),
      m_sender(nullptr),
      m_sender_use(),
      m_jobs() {}

// Wrapped jobs hold a pointer to this object, so they have to be finished before the members go,
// even when stop was never called.
SecurityManager::~SecurityManager() { m_jobs.close(); }

// Has to run before events are logged, since the log store returns false until its statements are
// prepared.
void SecurityManager::initDatabaseTable() {
    m_security_logs.initDatabaseTable();
    m_ca_certificates.initDatabaseTable();
    m_cp_certificates.initDatabaseTable();
}

bool SecurityManager::start(ocpp::messages::GenericMessageSender& msg_sender,
                            ocpp::messages::IMessageDispatcher& msg_dispatcher, ITriggerMessageManager& trigger_manager,
                            IConfigManager& config_manager) {
    // A second start without a stop in between changes nothing and registers no handler twice.
    if (m_sender.load() != nullptr) {
        return false;
    }
    // stop closes the jobs, so a restart has to reopen them. This and the sender come before the
    // registrations, because a trigger may arrive as soon as its handler is known and needs both.
    m_jobs.reopen();
    m_sender = &msg_sender;

    // This object is four message handlers at once; each cast picks the base class that decodes
    // the action being registered.
    msg_dispatcher.registerHandler(CERTIFICATE_SIGNED_ACTION, static_cast<CertificateSignedHandler&>(*this), false);
    msg_dispatcher.registerHandler(DELETE_CERTIFICATE_ACTION, static_cast<DeleteCertificateHandler&>(*this), false);
    msg_dispatcher.registerHandler(GET_INSTALLED_CERTIFICATE_IDS_ACTION,
                                   static_cast<GetInstalledCertificateIdsHandler&>(*this), false);
    msg_dispatcher.registerHandler(INSTALL_CERTIFICATE_ACTION, static_cast<InstallCertificateHandler&>(*this), false);
    trigger_manager.registerHandler(MessageTriggerEnumType::SignChargePointCertificate, *this);
    // The check functions capture this, so the manager has to outlive their use by the
    // configuration manager.
    config_manager.registerCheckFunction("AuthorizationKey", [this](const std::string& key, const std::string& value) {
        return checkAuthorizationKeyParameter(key, value);
    });
    config_manager.registerCheckFunction("SecurityProfile", [this](const std::string& key, const std::string& value) {
        return checkSecurityProfileParameter(key, value);
    });
    return true;
}

bool SecurityManager::stop() {
    // The exchange lets just one of several concurrent stops go on. It also has to precede the
    // waiting below: a signCertificate call that takes its lock later then finds a null sender and
    // gives up, so no new use can begin.
    if (m_sender.exchange(nullptr) == nullptr) {
        return false;
    }
    // A triggered request being made ends first, then every call still using the sender
    m_jobs.close();
    // signCertificate holds this lock shared for its whole call, so getting it exclusively proves
    // that no such call is left. The caller may destroy the sender once stop has returned.
    std::unique_lock<std::shared_mutex> lock(m_sender_use);
    return true;
}

// Configuration checks

ConfigurationStatus SecurityManager::checkAuthorizationKeyParameter(const std::string& key, const std::string& value) {
    (void)key;
    // The limits count hexadecimal characters, two to a byte: 16 characters are a key of 8 bytes
    // and 40 are one of 20.
    const size_t length = value.size();
    if ((length < 16u) || (length > 40u)) {
        return ConfigurationStatus::Rejected;
    }
    // The decoded size shows whether the text was hexadecimal: 32 characters have to yield 16
    // bytes, and any other size means rejection.
    if (ocpp::helpers::fromHexString(value).size() != (length / 2u)) {
        return ConfigurationStatus::Rejected;
    }
    return ConfigurationStatus::Accepted;
}

ConfigurationStatus SecurityManager::checkSecurityProfileParameter(const std::string& key, const std::string& value) {
    (void)key;
    const unsigned int profile = parseProfile(value);
    // The profile can only be raised through this check. With profile 2 active, "1" and "2" are
    // rejected and "3" goes on to the tests below; text that is not a number counts as 0 and ends
    // here.
    if (profile <= m_ocpp_config.securityProfile()) {
        return ConfigurationStatus::Rejected;
    }
    const bool internal = m_stack_config.internalCertificateManagementEnabled();
    const bool has_key = !m_ocpp_config.authorizationKey().empty();
    bool accepted = false;
    // Each profile is accepted only when its credentials are already in place, as the charge point
    // could not connect with it otherwise. Profile 1 needs the authorization key, profile 2 the
    // key and a central system root, profile 3 the root and an own certificate but no key.
    // Profiles above 3 stay rejected.
    switch (profile) {
        case 1u:
            accepted = has_key;
            break;
        case 2u:
            accepted = has_key && (internal ? (m_ca_certificates.getCertificateCount(
                                                   CertificateUseEnumType::CentralSystemRootCertificate, true) > 0)
                                            : m_events_handler.hasCentralSystemCaCertificateInstalled());
            break;
        case 3u:
            accepted = internal
                           ? ((m_ca_certificates.getCertificateCount(CertificateUseEnumType::CentralSystemRootCertificate,
                                                                     true) > 0) &&
                              m_cp_certificates.isValidCertificateInstalled())
                           : (m_events_handler.hasCentralSystemCaCertificateInstalled() &&
                              m_events_handler.hasChargePointCertificateInstalled());
            break;
        default:
            break;
    }
    return accepted ? ConfigurationStatus::Accepted : ConfigurationStatus::Rejected;
}

// Security events

bool SecurityManager::logSecurityEvent(const std::string& type, const std::string& message, bool critical) {
    // Taken once, so the notification and the stored row carry the same time.
    const DateTime now = DateTime::now();
    // For a known type the table's flag replaces the caller's.
    const auto known = s_security_events.find(type);
    if (known != s_security_events.end()) {
        critical = known->second;
    }
    // This choice affects the log level only: a critical type listed as routine is written as
    // information, yet is still stored and notified like other critical events.
    if (!critical || s_routine_security_events.count(type) != 0) {
        OCPP_LOG_INFO << "Security Event : type = " << type << ", message = " << message;
    } else {
        OCPP_LOG_WARNING << "Security Event : type = " << type << ", message = " << message;
    }
    if (!critical) {
        return m_security_logs.log(type, message, false, now);
    }
    // With notifications switched off, the event is still stored and keeps its critical flag.
    if (!m_stack_config.securityEventNotificationEnabled()) {
        return m_security_logs.log(type, message, true, now);
    }

    SecurityEventNotificationReq request;
    request.type.assign(type);
    request.timestamp = now;
    // An empty message leaves techInfo unset instead of sending an empty text.
    if (!message.empty()) {
        ocpp::types::CiStringType<255> tech_info;
        tech_info.assign(message);
        request.techInfo = tech_info;
    }
    // Queued, never awaited: the request queue sends it once the link is up, and whoever logs the
    // event (the service's session worker among others) goes on at once
    bool notified = false;
    {
        rapidjson::Document payload;
        payload.SetObject();
        // The converter is shared by the threads that log events, and setAllocator ties it to this
        // call's payload. The lock therefore has to span both calls; otherwise another thread
        // could redirect the converter to its own document before toJson runs.
        std::lock_guard<std::mutex> converter_lock(m_event_converter_mutex);
        if (m_event_converter) {
            m_event_converter->setAllocator(&payload.GetAllocator());
            if (m_event_converter->toJson(request, payload)) {
                m_requests_fifo.push(0u, SECURITY_EVENT_NOTIFICATION_ACTION, payload);
                notified = true;
            }
        }
    }
    // Stored even when the notification could not be built, so the local log does not depend on
    // the converter. The result is true only if both steps worked.
    const bool stored = m_security_logs.log(type, message, true, now);
    return notified && stored;
}

bool SecurityManager::clearSecurityEvents() {
    if (!m_security_logs.clear()) {
        return false;
    }
    OCPP_LOG_INFO << "Security logs cleared";
    // Recorded after the deletion, because the record would otherwise be deleted with the rest. A
    // failure to record it does not change the result, as the log has been cleared by then.
    static_cast<ISecurityManager*>(this)->logSecurityEvent("SecurityLogWasCleared", "", false);
    return true;
}

bool SecurityManager::exportSecurityEvents(const std::string& path, const Optional<DateTime>& from,
                                           const Optional<DateTime>& to) {
    return m_security_logs.exportSecurityEvents(path, from, to);
}

std::string SecurityManager::getCaCertificates(CertificateUseEnumType type) {
    if (!m_stack_config.internalCertificateManagementEnabled()) {
        return std::string();
    }
    return m_ca_certificates.getCertificateListPem(type);
}

// CA certificates

void SecurityManager::fillHashInfo(const ocpp::x509::Certificate& certificate, CertificateHashDataType& info,
                                   HashAlgorithmEnumType algorithm) {
    // An algorithm outside the table falls back to SHA256, and hashAlgorithm then names SHA256
    // too, so the info always states the algorithm its hashes were really made with.
    const auto type = s_hash_types.find(algorithm);
    ocpp::x509::Sha2 sha((type != s_hash_types.end()) ? type->second : ocpp::x509::Sha2::Type::SHA256);
    info.hashAlgorithm = (type != s_hash_types.end()) ? algorithm : HashAlgorithmEnumType::SHA256;
    sha.compute(certificate.issuerDer().data(), certificate.issuerDer().size());
    info.issuerNameHash.assign(sha.resultString());
    // The certificate's own key: for a root, its issuer's
    sha.compute(certificate.publicKey().data(), certificate.publicKey().size());
    info.issuerKeyHash.assign(sha.resultString());
    // Hexadecimal without separators: a serial of 20 bytes, the most a certificate may have, fits
    info.serialNumber.assign(certificate.serialNumberHexString());
}

// The certificate's hashes are computed afresh with the algorithm named in the given data, since
// hashes of different algorithms could never match. Letter case is ignored throughout, and leading
// zeros in the serial number as well, so "0A1" matches "a1".
bool SecurityManager::isSameCertificate(const ocpp::x509::Certificate& certificate,
                                        const CertificateHashDataType& hash) {
    CertificateHashDataType own;
    fillHashInfo(certificate, own, hash.hashAlgorithm);
    return (ocpp::helpers::tolower(own.issuerNameHash.str()) == ocpp::helpers::tolower(hash.issuerNameHash.str())) &&
           (ocpp::helpers::tolower(own.issuerKeyHash.str()) == ocpp::helpers::tolower(hash.issuerKeyHash.str())) &&
           (significantHex(own.serialNumber.str()) == significantHex(hash.serialNumber.str()));
}

bool SecurityManager::handleMessage(const InstallCertificateReq& request, InstallCertificateConf& response,
                                    std::string& error_code, std::string& error_message) {
    (void)error_code;
    (void)error_message;
    OCPP_LOG_INFO << "Install certificate request received : certificateType = "
                  << CertificateUseEnumTypeHelper.toString(request.certificateType)
                  << " - certificate size = " << request.certificate.size();
    // Refusals below only log and leave this status in place. The outcome travels in the status;
    // the function returns true even when nothing was installed.
    response.status = CertificateStatusEnumType::Rejected;
    ocpp::x509::Certificate certificate(request.certificate.str());
    if (!certificate.isValid()) {
        OCPP_LOG_ERROR << "Install certificate : the certificate does not parse";
    } else if (!m_stack_config.internalCertificateManagementEnabled()) {
        // With external management the events handler decides alone: the store limit and the
        // additional root check below are not applied.
        response.status = m_events_handler.caCertificateReceived(request.certificateType, certificate);
    } else if ((m_ca_certificates.getCertificateCount(CertificateUseEnumType::CentralSystemRootCertificate, false) +
                m_ca_certificates.getCertificateCount(CertificateUseEnumType::ManufacturerRootCertificate, false)) >=
               m_ocpp_config.certificateStoreMaxLength()) {
        OCPP_LOG_ERROR << "Install certificate : the certificate store is full";
    } else if ((request.certificateType == CertificateUseEnumType::CentralSystemRootCertificate) &&
               m_ocpp_config.additionalRootCertificateCheck()) {
        OCPP_LOG_ERROR << "Install certificate : central system roots are not installed while "
                          "AdditionalRootCertificateCheck is set";
    } else {
        CertificateHashDataType hash;
        // The hashes are handed over with the certificate because the central system later names a
        // certificate by them, not by its text.
        fillHashInfo(certificate, hash);
        if (m_ca_certificates.addCertificate(request.certificateType, certificate, hash)) {
            response.status = CertificateStatusEnumType::Accepted;
            // Only a central system root whose validity has begun causes a reconnect. A
            // manufacturer root, or a root that becomes valid later, leaves the current connection
            // alone.
            if ((request.certificateType == CertificateUseEnumType::CentralSystemRootCertificate) &&
                (certificate.validityFrom() <= std::time(nullptr))) {
                m_charge_point.reconnect();
            }
        } else {
            // Failed means that an acceptable certificate could not be stored, as opposed to
            // Rejected for one that was refused.
            response.status = CertificateStatusEnumType::Failed;
        }
    }
    OCPP_LOG_INFO << "Install certificate : " << CertificateStatusEnumTypeHelper.toString(response.status);
    return true;
}

// The list is expected to contain the certificate itself, so a count of 1 means that no other
// usable root remains. With one valid and one expired root, deleting the valid one is reported as
// the last, while the expired one returns false at once. Certificates that are not self-signed are
// never counted.
bool SecurityManager::isLastCentralSystemRoot(const ocpp::x509::Certificate& certificate,
                                              const std::vector<ocpp::x509::Certificate>& roots) {
    if (!certificate.isSelfSigned() || !isValidNow(certificate)) {
        return false;
    }
    unsigned int valid_roots = 0;
    for (const auto& root : roots) {
        if (root.isSelfSigned() && isValidNow(root)) {
            valid_roots++;
        }
    }
    return valid_roots <= 1u;
}

DeleteCertificateStatusEnumType SecurityManager::deleteInternal(const CertificateHashDataType& hash) {
    // From profile 2 on, the connection depends on a central system root, so deleting the last
    // usable one would cut the charge point off. Lower profiles skip the check.
    if (m_ocpp_config.securityProfile() >= 2u) {
        CaCertificatesDatabase::Entry entry;
        // The order matters: entry is filled only when findCertificate succeeds. If nothing
        // matches, the guard is passed and deleteCertificate supplies the status for the answer.
        if (m_ca_certificates.findCertificate(hash, entry) &&
            (entry.type == CertificateUseEnumType::CentralSystemRootCertificate) &&
            isLastCentralSystemRoot(
                ocpp::x509::Certificate(entry.pem),
                parseAll(m_ca_certificates.getCertificates(CertificateUseEnumType::CentralSystemRootCertificate, false)))) {
            OCPP_LOG_ERROR << "Could not delete the requested CA certificate : last central system root certificate";
            return DeleteCertificateStatusEnumType::Failed;
        }
    }
    return m_ca_certificates.deleteCertificate(hash);
}

// The events handler offers no search by hash, so each of its roots is hashed and compared to find
// the one meant. A match that is not the last root, or no match at all, leaves the decision to the
// handler.
DeleteCertificateStatusEnumType SecurityManager::deleteExternal(const CertificateHashDataType& hash) {
    if (m_ocpp_config.securityProfile() >= 2u) {
        std::vector<ocpp::x509::Certificate> roots;
        m_events_handler.getInstalledCertificates(CertificateUseEnumType::CentralSystemRootCertificate, roots);
        for (const auto& root : roots) {
            // Skipped because a certificate that did not parse has no usable fields to hash.
            if (!root.isValid()) {
                continue;
            }
            if (isSameCertificate(root, hash) && isLastCentralSystemRoot(root, roots)) {
                OCPP_LOG_ERROR << "Could not delete the requested CA certificate : last central system root certificate";
                return DeleteCertificateStatusEnumType::Failed;
            }
        }
    }
    return m_events_handler.deleteCertificate(hash.hashAlgorithm, hash.issuerNameHash.str(), hash.issuerKeyHash.str(),
                                              hash.serialNumber.str());
}

bool SecurityManager::handleMessage(const DeleteCertificateReq& request, DeleteCertificateConf& response,
                                    std::string& error_code, std::string& error_message) {
    (void)error_code;
    (void)error_message;
    const CertificateHashDataType& hash = request.certificateHashData;
    OCPP_LOG_INFO << "Delete certificate request received : hashAlgorithm = "
                  << HashAlgorithmEnumTypeHelper.toString(hash.hashAlgorithm)
                  << " - issuerKeyHash = " << hash.issuerKeyHash.str()
                  << " - issuerNameHash = " << hash.issuerNameHash.str() << " - serialNumber = " << hash.serialNumber.str();
    response.status =
        m_stack_config.internalCertificateManagementEnabled() ? deleteInternal(hash) : deleteExternal(hash);
    OCPP_LOG_INFO << "Delete certificate : " << DeleteCertificateStatusEnumTypeHelper.toString(response.status);
    return true;
}

bool SecurityManager::handleMessage(const GetInstalledCertificateIdsReq& request,
                                    GetInstalledCertificateIdsConf& response, std::string& error_code,
                                    std::string& error_message) {
    (void)error_code;
    (void)error_message;
    OCPP_LOG_INFO << "Get installed certificate ids request received : certificateType = "
                  << CertificateUseEnumTypeHelper.toString(request.certificateType);
    // Emptied first because the status below is derived from whether this list has entries.
    response.certificateHashData.clear();
    if (m_stack_config.internalCertificateManagementEnabled()) {
        m_ca_certificates.getCertificateList(request.certificateType, response.certificateHashData);
    } else {
        std::vector<ocpp::x509::Certificate> certificates;
        m_events_handler.getInstalledCertificates(request.certificateType, certificates);
        for (const auto& certificate : certificates) {
            // Unparseable certificates are left out, so if the handler returns nothing else, the
            // answer is NotFound.
            if (certificate.isValid()) {
                CertificateHashDataType hash;
                fillHashInfo(certificate, hash);
                response.certificateHashData.push_back(hash);
            }
        }
    }
    response.status = response.certificateHashData.empty() ? GetInstalledCertificateStatusEnumType::NotFound
                                                            : GetInstalledCertificateStatusEnumType::Accepted;
    OCPP_LOG_INFO << "Get installed certificate ids : status = "
                  << GetInstalledCertificateStatusEnumTypeHelper.toString(response.status)
                  << " - count = " << response.certificateHashData.size();
    return true;
}

// Charge point certificate

std::vector<ocpp::x509::Certificate> SecurityManager::centralSystemRoots() {
    // The roots come from wherever InstallCertificate put them, so verification uses the same set
    // that the central system manages.
    if (m_stack_config.internalCertificateManagementEnabled()) {
        return parseAll(m_ca_certificates.getCertificates(CertificateUseEnumType::CentralSystemRootCertificate, false));
    }
    std::vector<ocpp::x509::Certificate> roots;
    m_events_handler.getInstalledCertificates(CertificateUseEnumType::CentralSystemRootCertificate, roots);
    return roots;
}

bool SecurityManager::verifyAgainstRoots(const ocpp::x509::Certificate& certificate) {
    std::vector<ocpp::x509::Certificate> roots = centralSystemRoots();
    // Without a root nothing can be verified, which counts as a failure and not as a pass.
    if (roots.empty()) {
        OCPP_LOG_ERROR << "No central system root certificate installed to verify the certificate";
        return false;
    }
    // A certificate valid from a later time is checked at that time, an expired one fails now
    const std::time_t now = std::time(nullptr);
    // With now at 1000, a start at 1500 is checked at 1500, and a start at 200 is checked at 1000.
    const std::time_t at = (certificate.validityFrom() > now) ? certificate.validityFrom() : now;
    return certificate.verify(roots, at);
}

CertificateSignedStatusEnumType SecurityManager::installChargePointCertificate(
    const ocpp::x509::Certificate& certificate) {
    std::int64_t id = 0;
    // id is set only when a request is pending, so the empty text has to be tested before id is
    // used.
    const std::string request_pem = m_cp_certificates.getCertificateRequest(id);
    if (request_pem.empty()) {
        OCPP_LOG_ERROR << "No certificate request found";
        return CertificateSignedStatusEnumType::Rejected;
    }
    ocpp::x509::CertificateRequest request(request_pem);
    // Equal public keys show that the certificate answers the pending request, whose private key
    // is stored on the same row. Any other certificate would be installed beside a key that does
    // not belong to it.
    if (!request.isValid() || (request.publicKey() != certificate.publicKey())) {
        OCPP_LOG_ERROR << "No matching certificate request found";
        return CertificateSignedStatusEnumType::Rejected;
    }
    // A new trigger may replace the pending request after it was read above. The row is then no
    // longer pending, the installation fails and the certificate is rejected.
    if (!m_cp_certificates.installCertificate(id, certificate)) {
        return CertificateSignedStatusEnumType::Rejected;
    }
    // A certificate that starts later is installed and accepted, but the connection keeps running
    // as it is.
    if (certificate.validityFrom() <= std::time(nullptr)) {
        m_charge_point.reconnect();
    }
    return CertificateSignedStatusEnumType::Accepted;
}

bool SecurityManager::handleMessage(const CertificateSignedReq& request, CertificateSignedConf& response,
                                    std::string& error_code, std::string& error_message) {
    (void)error_code;
    (void)error_message;
    OCPP_LOG_INFO << "Certificate signed message received : certificate size = " << request.certificateChain.size();
    response.status = CertificateSignedStatusEnumType::Rejected;
    // Tested before parsing, so an overlong chain costs no decoding.
    if (request.certificateChain.size() >= m_ocpp_config.certificateSignedMaxChainSize()) {
        OCPP_LOG_ERROR << "Certificate signed : the chain is too long";
    } else {
        ocpp::x509::Certificate certificate(request.certificateChain.str());
        if (!certificate.isValid()) {
            OCPP_LOG_ERROR << "Certificate signed : the chain does not parse";
        } else if (!verifyAgainstRoots(certificate)) {
            OCPP_LOG_ERROR << "Certificate signed : the chain does not verify against the installed roots";
        } else if (m_stack_config.internalCertificateManagementEnabled()) {
            response.status = installChargePointCertificate(certificate);
        } else if (m_events_handler.chargePointCertificateReceived(certificate)) {
            response.status = CertificateSignedStatusEnumType::Accepted;
        }
    }
    // Covers every refusal above, from an overlong chain to a missing request, with one event.
    if (response.status != CertificateSignedStatusEnumType::Accepted) {
        logSecurityEvent("InvalidChargePointCertificate", "", false);
    }
    OCPP_LOG_INFO << "Certificate signed message : " << CertificateSignedStatusEnumTypeHelper.toString(response.status);
    return true;
}

bool SecurityManager::onTriggerMessage(MessageTriggerEnumType message, const Optional<unsigned int>& connector_id) {
    (void)connector_id;
    // A false result tells the caller that this trigger is not handled here; true means only that
    // the work was queued, not that it succeeded.
    if (message != MessageTriggerEnumType::SignChargePointCertificate) {
        return false;
    }
    // signCertificate waits for the central system's answer, so the work runs on the pool and not
    // on the thread that delivered the trigger. Wrapping it in m_jobs lets stop and the destructor
    // wait for it, which the captured this requires.
    m_worker_pool.run<void>(m_jobs.wrap([this]() {
        // The ExtendedTriggerMessage answer goes out first
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (m_stack_config.internalCertificateManagementEnabled()) {
            generateCertificateRequest();
        } else {
            std::string csr;
            // The result is not checked here: a text that does not parse is stopped by the
            // validity test in signCertificate.
            m_events_handler.generateCsr(csr);
            signCertificate(ocpp::x509::CertificateRequest(csr));
        }
    }));
    return true;
}

bool SecurityManager::signCertificate(const ocpp::x509::CertificateRequest& certificate_request) {
    OCPP_LOG_INFO << "Sign certificate : valid = " << (certificate_request.isValid() ? "true" : "false")
                  << " - subject = " << certificate_request.subjectString();
    if (!certificate_request.isValid()) {
        OCPP_LOG_ERROR << "Invalid certificate request";
        return false;
    }
    // Held until the answer has arrived, so stop cannot return while the sender is in use. Being
    // shared, it lets several calls run side by side. The sender has to be loaded after locking;
    // loaded earlier, it could be withdrawn and destroyed in between.
    std::shared_lock<std::shared_mutex> lock(m_sender_use);
    ocpp::messages::GenericMessageSender* sender = m_sender.load();
    if (sender == nullptr) {
        OCPP_LOG_ERROR << NOT_STARTED;
        return false;
    }
    SignCertificateReq request;
    request.csr.assign(certificate_request.pem());
    SignCertificateConf response;
    std::string error_code;
    std::string error_message;
    // true means that an answer came, even one that refuses the request; the status in it is only
    // logged. The certificate itself arrives later in a CertificateSigned message.
    if (sender->call(SIGN_CERTIFICATE_ACTION, request, response, error_code, error_message, nullptr, 0u) !=
        CallResult::Ok) {
        return false;
    }
    OCPP_LOG_INFO << "Sign certificate : " << GenericStatusEnumTypeHelper.toString(response.status);
    return true;
}

// Makes a fresh key pair and a request signed with it, stores both and only then sends the
// request. Each run replaces the pending request, so a certificate signed for an earlier one no
// longer matches.
bool SecurityManager::generateCertificateRequest() {
    OCPP_LOG_INFO << "Generating new certificate request";
    const std::string passphrase = m_stack_config.tlsClientCertificatePrivateKeyPassphrase();
    std::unique_ptr<ocpp::x509::PrivateKey> key;
    if (m_stack_config.clientCertificateRequestKeyType() == "rsa") {
        // 2048 bits is the floor: a configured 1024 is raised to 2048, while 3072 is used as it
        // is.
        const unsigned int bits = m_stack_config.clientCertificateRequestRsaKeyLength();
        key.reset(new ocpp::x509::PrivateKey(ocpp::x509::PrivateKey::Type::RSA, (bits > 2048u) ? bits : 2048u,
                                             passphrase));
    } else {
        // Any key type other than "rsa" leads here. A curve name missing from the table is passed
        // on as 0.
        const auto curve = s_ec_curves.find(m_stack_config.clientCertificateRequestEcCurve());
        key.reset(new ocpp::x509::PrivateKey(ocpp::x509::PrivateKey::Type::EC,
                                             (curve != s_ec_curves.end()) ? curve->second : 0u, passphrase));
    }
    ocpp::x509::X509Document::Subject subject;
    subject.country = m_stack_config.clientCertificateRequestSubjectCountry();
    subject.state = m_stack_config.clientCertificateRequestSubjectState();
    subject.locality = m_stack_config.clientCertificateRequestSubjectLocation();
    // The organization comes from the OCPP configuration and the other fields from the stack's
    // own; the common name carries the serial number, which ties the certificate to this charge
    // point.
    subject.organization = m_ocpp_config.cpoName();
    subject.organizationUnit = m_stack_config.clientCertificateRequestSubjectOrganizationUnit();
    subject.commonName = m_stack_config.chargePointSerialNumber();
    subject.emailAddress = m_stack_config.clientCertificateRequestSubjectEmail();
    // An unknown hash name falls back to SHA256 instead of failing the request.
    const auto sha = s_shas.find(m_stack_config.clientCertificateRequestHashType());
    ocpp::x509::CertificateRequest request(subject, *key,
                                           (sha != s_shas.end()) ? sha->second : ocpp::x509::Sha2::Type::SHA256);
    // Stored before sending, because installChargePointCertificate looks up this row when the
    // signed certificate comes back.
    if (!m_cp_certificates.saveCertificateRequest(request, *key)) {
        // Its key would be lost: the request is not sent
        return false;
    }
    // If sending fails, the stored request stays pending until the next run replaces it.
    return signCertificate(request);
}

std::string SecurityManager::getChargePointCertificate(std::string& private_key) {
    // Cleared first, so a caller that reuses its string never pairs an empty certificate with an
    // old key.
    private_key.clear();
    if (!m_stack_config.internalCertificateManagementEnabled()) {
        return std::string();
    }
    return m_cp_certificates.getChargePointCertificate(private_key);
}

}  // namespace chargepoint
}  // namespace ocpp
