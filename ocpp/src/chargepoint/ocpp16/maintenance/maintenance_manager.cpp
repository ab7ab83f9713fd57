#include "chargepoint/ocpp16/maintenance/maintenance_manager.h"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <utility>
#include <vector>

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "chargepoint/ocpp16/security/isecurity_manager.h"
#include "messages/generic_message_sender.h"
#include "messages/ocpp16/action_names.h"
#include "tools/config/iinternal_config_manager.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"
#include "tools/x509/base64.h"
#include "tools/x509/certificate.h"

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;
using ocpp::types::DateTime;
using ocpp::types::Optional;

namespace ocpp {
namespace chargepoint {

namespace {

/** Last path component; empty when the path ends with "/" */
std::string fileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos) ? path : path.substr(slash + 1);
}

/** The server location followed by the local file's name, with one "/" between */
std::string uploadUrl(std::string location, const std::string& file) {
    if (location.empty() || (location.back() != '/')) {
        location += '/';
    }
    return location + fileNamePart(file);
}

/** A requestId as the key holds it: a signed decimal number read from the start of the text */
int parseRequestId(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::max<long>(std::numeric_limits<int>::min(),
                                           std::min<long>(std::numeric_limits<int>::max(), value)));
}

}  // namespace

const char* const MaintenanceManager::SIGNED_FIRMWARE_UPDATE_ID_KEY = "SignedFirmwareUpdateId";
constexpr std::chrono::milliseconds MaintenanceManager::TRIGGER_DELAY;
constexpr std::chrono::seconds MaintenanceManager::MIN_RETRY_INTERVAL;

MaintenanceManager::MaintenanceManager(const ocpp::config::IChargePointConfig& stack_config,
                                       ocpp::config::IOcppConfig& ocpp_config,
                                       ocpp::config::IInternalConfigManager& internal_config,
                                       IChargePointEventsHandler& events_handler,
                                       ocpp::helpers::WorkerThreadPool& worker_pool,
                                       const ocpp::messages::GenericMessagesConverter& messages_converter,
                                       ocpp::messages::IMessageDispatcher& msg_dispatcher,
                                       ocpp::messages::GenericMessageSender& msg_sender,
                                       Connectors& connectors,
                                       ITriggerMessageManager& trigger_manager,
                                       ISecurityManager& security,
                                       std::shared_ptr<IMaintenanceClock> clock)
    : GenericMessageHandler<ResetReq, ResetConf>(RESET_ACTION, messages_converter),
      GenericMessageHandler<UnlockConnectorReq, UnlockConnectorConf>(UNLOCK_CONNECTOR_ACTION, messages_converter),
      GenericMessageHandler<GetDiagnosticsReq, GetDiagnosticsConf>(GET_DIAGNOSTICS_ACTION, messages_converter),
      GenericMessageHandler<UpdateFirmwareReq, UpdateFirmwareConf>(UPDATE_FIRMWARE_ACTION, messages_converter),
      GenericMessageHandler<GetLogReq, GetLogConf>(GET_LOG_ACTION, messages_converter),
      GenericMessageHandler<SignedUpdateFirmwareReq, SignedUpdateFirmwareConf>(SIGNED_UPDATE_FIRMWARE_ACTION,
                                                                               messages_converter),
      m_stack_config(stack_config),
      m_ocpp_config(ocpp_config),
      m_internal_config(internal_config),
      m_events_handler(events_handler),
      m_worker_pool(worker_pool),
      m_msg_sender(msg_sender),
      m_connectors(connectors),
      m_security(security),
      m_clock(clock ? std::move(clock) : std::make_shared<SystemMaintenanceClock>()),
      m_diagnostics_status(DiagnosticsStatus::Idle),
      m_upload_log_status(UploadLogStatusEnumType::Idle),
      m_firmware_status(FirmwareStatus::Idle),
      m_signed_firmware_status(FirmwareStatusEnumType::Idle),
      m_mutex(),
      m_log_request_id(),
      m_signed_firmware_update_request_id(),
      m_upload(),
      m_firmware(),
      m_stop(),
      m_jobs() {
    msg_dispatcher.registerHandler(RESET_ACTION, *static_cast<GenericMessageHandler<ResetReq, ResetConf>*>(this), false);
    msg_dispatcher.registerHandler(
        UNLOCK_CONNECTOR_ACTION, *static_cast<GenericMessageHandler<UnlockConnectorReq, UnlockConnectorConf>*>(this),
        false);
    msg_dispatcher.registerHandler(
        GET_DIAGNOSTICS_ACTION, *static_cast<GenericMessageHandler<GetDiagnosticsReq, GetDiagnosticsConf>*>(this),
        false);
    msg_dispatcher.registerHandler(
        UPDATE_FIRMWARE_ACTION, *static_cast<GenericMessageHandler<UpdateFirmwareReq, UpdateFirmwareConf>*>(this),
        false);
    msg_dispatcher.registerHandler(GET_LOG_ACTION, *static_cast<GenericMessageHandler<GetLogReq, GetLogConf>*>(this),
                                   false);
    msg_dispatcher.registerHandler(
        SIGNED_UPDATE_FIRMWARE_ACTION,
        *static_cast<GenericMessageHandler<SignedUpdateFirmwareReq, SignedUpdateFirmwareConf>*>(this), false);

    trigger_manager.registerHandler(MessageTrigger::DiagnosticsStatusNotification,
                                    *static_cast<ITriggerMessageManager::ITriggerMessageHandler*>(this));
    trigger_manager.registerHandler(MessageTrigger::FirmwareStatusNotification,
                                    *static_cast<ITriggerMessageManager::ITriggerMessageHandler*>(this));
    trigger_manager.registerHandler(MessageTriggerEnumType::LogStatusNotification,
                                    *static_cast<ITriggerMessageManager::IExtendedTriggerMessageHandler*>(this));
    trigger_manager.registerHandler(MessageTriggerEnumType::FirmwareStatusNotification,
                                    *static_cast<ITriggerMessageManager::IExtendedTriggerMessageHandler*>(this));

    if (!m_internal_config.keyExist(SIGNED_FIRMWARE_UPDATE_ID_KEY)) {
        m_internal_config.createKey(SIGNED_FIRMWARE_UPDATE_ID_KEY, "");
    } else {
        std::string value;
        if (!m_internal_config.getKey(SIGNED_FIRMWARE_UPDATE_ID_KEY, value)) {
            OCPP_LOG_ERROR << "Unable to retrieve current signed firmare update request id";
        } else if (!value.empty()) {
            m_signed_firmware_update_request_id = parseRequestId(value);
        }
    }
}

MaintenanceManager::~MaintenanceManager() { stop(); }

void MaintenanceManager::stop() {
    // Raised before the slots are read: no worker starts after this
    m_stop.raise();
    m_jobs.close();
    std::thread upload;
    std::thread firmware;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        upload.swap(m_upload.thread);
        firmware.swap(m_firmware.thread);
    }
    if (upload.joinable()) {
        upload.join();
    }
    if (firmware.joinable()) {
        firmware.join();
    }
}

// Firmware reports

bool MaintenanceManager::notifyFirmwareUpdateStatus(bool success) {
    m_firmware_status = success ? FirmwareStatus::Installed : FirmwareStatus::InstallationFailed;
    const bool result = sendFirmwareStatusNotification();
    m_firmware_status = FirmwareStatus::Idle;
    return result;
}

bool MaintenanceManager::notifySignedUpdateFirmwareStatus(FirmwareStatusEnumType status) {
    m_signed_firmware_status = status;
    const bool result = sendSignedFirmwareStatusNotification();
    endSignedUpdate();
    return result;
}

// Triggers

bool MaintenanceManager::onTriggerMessage(MessageTrigger message, const Optional<unsigned int>& connector_id) {
    (void)connector_id;
    switch (message) {
        case MessageTrigger::DiagnosticsStatusNotification:
            return queueTriggered([this] { sendDiagnosticStatusNotification(); });
        case MessageTrigger::FirmwareStatusNotification:
            return queueTriggered([this] { sendFirmwareStatusNotification(); });
        default:
            return false;
    }
}

bool MaintenanceManager::onTriggerMessage(MessageTriggerEnumType message, const Optional<unsigned int>& connector_id) {
    (void)connector_id;
    switch (message) {
        case MessageTriggerEnumType::LogStatusNotification:
            return queueTriggered([this] { sendLogStatusNotification(); });
        case MessageTriggerEnumType::FirmwareStatusNotification:
            return queueTriggered([this] { sendSignedFirmwareStatusNotification(); });
        default:
            return false;
    }
}

bool MaintenanceManager::queueTriggered(std::function<void()> send) {
    m_worker_pool.run<void>(m_jobs.wrap([this, send = std::move(send)] {
        // The state at send time, not at the trigger's
        if (m_stop.waitFor(TRIGGER_DELAY)) {
            send();
        }
    }));
    return true;
}

// Reset and unlock

bool MaintenanceManager::handleMessage(const ResetReq& request, ResetConf& response, std::string&, std::string&) {
    OCPP_LOG_INFO << "Reset request received : type = " << ResetTypeHelper.toString(request.type);
    response.status = m_events_handler.resetRequested(request.type) ? ResetStatus::Accepted : ResetStatus::Rejected;
    OCPP_LOG_INFO << "Reset request " << ResetStatusHelper.toString(response.status);
    return true;
}

bool MaintenanceManager::handleMessage(const UnlockConnectorReq& request,
                                       UnlockConnectorConf& response,
                                       std::string&,
                                       std::string&) {
    OCPP_LOG_INFO << "Unlock connector request received : connectorId = " << request.connectorId;
    if (m_connectors.isValid(request.connectorId)) {
        response.status = m_events_handler.unlockConnectorRequested(request.connectorId);
    } else {
        OCPP_LOG_ERROR << "Unlock connector : unknown connector id";
        response.status = UnlockStatus::NotSupported;
    }
    OCPP_LOG_INFO << "Unlock connector request " << UnlockStatusHelper.toString(response.status);
    return true;
}

// Workers

bool MaintenanceManager::startWorker(Slot& slot, std::function<void()> worker) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (slot.busy || stopped()) {
        return false;
    }
    // The previous worker passed its last step: this join is immediate
    if (slot.thread.joinable()) {
        slot.thread.join();
    }
    slot.busy = true;
    slot.thread = std::thread(std::move(worker));
    return true;
}

void MaintenanceManager::freeSlot(Slot& slot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        slot.busy = false;
        slot.finishing = false;
    }
    m_slot_freed.notify_all();
}

void MaintenanceManager::finishing(Slot& slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    slot.finishing = true;
}

bool MaintenanceManager::busy(Slot& slot, std::unique_lock<std::mutex>& lock) {
    // The central system may answer the final notification with the next request at once
    if (slot.busy && slot.finishing) {
        m_slot_freed.wait_for(lock, std::chrono::seconds(2), [&slot] { return !slot.busy; });
    }
    return slot.busy;
}

bool MaintenanceManager::transfer(const Optional<std::uint32_t>& retries,
                                  const Optional<std::uint32_t>& retry_interval,
                                  const std::function<bool()>& operation,
                                  const TransferTexts& texts) {
    const std::uint32_t attempts = retries.isSet() ? retries.value() : 1u;
    const std::chrono::seconds interval =
        std::max<std::chrono::seconds>(MIN_RETRY_INTERVAL,
                                       std::chrono::seconds(retry_interval.isSet() ? retry_interval.value() : 1u));
    std::uint32_t left = (attempts == 0) ? 0u : attempts - 1u;
    for (;;) {
        if (stopped()) {
            return false;
        }
        if (operation()) {
            return true;
        }
        if (attempts == 0) {
            return false;
        }
        if (left == 0) {
            OCPP_LOG_WARNING << texts.none_left;
            return false;
        }
        OCPP_LOG_WARNING << texts.retry << left << " retrie(s) left - next retry in " << interval.count() << "s)";
        if (!m_clock->wait(interval, m_stop)) {
            return false;
        }
        left--;
    }
}

bool MaintenanceManager::waitUntil(const DateTime& date) {
    for (;;) {
        if (stopped()) {
            return false;
        }
        const DateTime now = m_clock->now();
        if (now >= date) {
            return true;
        }
        if (!m_clock->wait(std::chrono::seconds(date.timestamp() - now.timestamp()), m_stop)) {
            return false;
        }
    }
}

// Diagnostics and logs

bool MaintenanceManager::handleMessage(const GetDiagnosticsReq& request,
                                       GetDiagnosticsConf& response,
                                       std::string&,
                                       std::string&) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (busy(m_upload, lock)) {
            OCPP_LOG_ERROR << "GetDiagnostics operation already in progress";
            return true;
        }
    }
    const std::string file = m_events_handler.getDiagnostics(request.startTime, request.stopTime);
    if (file.empty()) {
        OCPP_LOG_WARNING << "GetDiagnostics : No diagnostics available";
        return true;
    }
    const std::string url = uploadUrl(request.location, file);
    const Optional<std::uint32_t> retries = request.retries;
    const Optional<std::uint32_t> retry_interval = request.retryInterval;
    if (!startWorker(m_upload, [this, url, retries, retry_interval, file] {
            processGetDiagnostics(url, retries, retry_interval, file);
        })) {
        OCPP_LOG_ERROR << "GetDiagnostics operation already in progress";
        return true;
    }
    ocpp::types::CiStringType<255> name;
    name.assign(fileNamePart(file));
    response.fileName = name;
    return true;
}

void MaintenanceManager::processGetDiagnostics(std::string url,
                                               Optional<std::uint32_t> retries,
                                               Optional<std::uint32_t> retry_interval,
                                               std::string file) {
    OCPP_LOG_INFO << "GetDiagnostics : URL = " << url << " - retries = " << (retries.isSet() ? retries.value() : 1u)
                  << " - retryInterval = " << (retry_interval.isSet() ? retry_interval.value() : 1u)
                  << " - diagnostic file = " << file;
    m_diagnostics_status = DiagnosticsStatus::Uploading;
    sendDiagnosticStatusNotification();

    static const TransferTexts texts = {"GetDiagnostics : upload failed (",
                                        "GetDiagnostics : upload failed no retries left"};
    if (transfer(retries, retry_interval, [this, &file, &url] { return m_events_handler.uploadFile(file, url); },
                 texts)) {
        m_diagnostics_status = DiagnosticsStatus::Uploaded;
        OCPP_LOG_INFO << "GetDiagnostics : success";
    } else {
        m_diagnostics_status = DiagnosticsStatus::UploadFailed;
        OCPP_LOG_ERROR << "GetDiagnostics : failed";
    }
    finishing(m_upload);
    sendDiagnosticStatusNotification();
    m_diagnostics_status = DiagnosticsStatus::Idle;
    freeSlot(m_upload);
}

bool MaintenanceManager::handleMessage(const GetLogReq& request, GetLogConf& response, std::string&, std::string&) {
    response.status = LogStatusEnumType::Rejected;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (busy(m_upload, lock)) {
            OCPP_LOG_ERROR << "GetLog operation already in progress";
            return true;
        }
    }
    std::string path =
        m_events_handler.getLog(request.logType, request.log.oldestTimestamp, request.log.latestTimestamp);
    if (path.empty()) {
        OCPP_LOG_WARNING << "GetLog : No logs available";
        return true;
    }
    if ((request.logType == LogEnumType::SecurityLog) && (m_stack_config.securityLogMaxEntriesCount() > 0)) {
        // The stack keeps the security log: the firmware names the folder of the export
        if (path.back() != '/') {
            path += '/';
        }
        path += "security_logs.csv";
        OCPP_LOG_INFO << "Generate security logs export : " << std::quoted(path);
        if (!m_security.exportSecurityEvents(path, request.log.oldestTimestamp, request.log.latestTimestamp)) {
            return true;
        }
    }
    const std::string url = uploadUrl(request.log.remoteLocation.str(), path);
    const Optional<std::uint32_t> retries = request.retries;
    const Optional<std::uint32_t> retry_interval = request.retryInterval;
    const LogEnumType type = request.logType;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log_request_id = request.requestId;
    }
    if (!startWorker(m_upload, [this, type, url, retries, retry_interval, path] {
            processGetLog(type, url, retries, retry_interval, path);
        })) {
        OCPP_LOG_ERROR << "GetLog operation already in progress";
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log_request_id.clear();
        return true;
    }
    response.filename.assign(fileNamePart(path));
    response.status = LogStatusEnumType::Accepted;
    return true;
}

void MaintenanceManager::processGetLog(LogEnumType type,
                                       std::string url,
                                       Optional<std::uint32_t> retries,
                                       Optional<std::uint32_t> retry_interval,
                                       std::string file) {
    Optional<int> request_id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        request_id = m_log_request_id;
    }
    OCPP_LOG_INFO << "GetLog : type = " << LogEnumTypeHelper.toString(type) << " - URL = " << url
                  << " - retries = " << (retries.isSet() ? retries.value() : 1u)
                  << " - retryInterval = " << (retry_interval.isSet() ? retry_interval.value() : 1u)
                  << " - log file = " << file << " - requestId = "
                  << (request_id.isSet() ? std::to_string(request_id.value()) : std::string("not set"));
    m_upload_log_status = UploadLogStatusEnumType::Uploading;
    sendLogStatusNotification();

    static const TransferTexts texts = {"GetLog : upload failed (", "GetLog : upload failed no retries left"};
    if (transfer(retries, retry_interval, [this, &file, &url] { return m_events_handler.uploadFile(file, url); },
                 texts)) {
        m_upload_log_status = UploadLogStatusEnumType::Uploaded;
        OCPP_LOG_INFO << "GetLog : success";
    } else {
        m_upload_log_status = UploadLogStatusEnumType::UploadFailure;
        OCPP_LOG_ERROR << "GetLog : failed";
    }
    finishing(m_upload);
    sendLogStatusNotification();
    m_upload_log_status = UploadLogStatusEnumType::Idle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log_request_id.clear();
    }
    freeSlot(m_upload);
}

// Firmware

bool MaintenanceManager::handleMessage(const UpdateFirmwareReq& request,
                                       UpdateFirmwareConf& response,
                                       std::string& error_code,
                                       std::string& error_message) {
    (void)response;
    OCPP_LOG_INFO << "Firmare update requested : location = " << request.location
                  << " - retrieveDate = " << request.retrieveDate.str();
    const unsigned int profile = m_ocpp_config.securityProfile();
    if (profile >= 1) {
        // Neither the location nor the file is authenticated: only the signed update is offered
        OCPP_LOG_WARNING << "UpdateFirmware refused under security profile " << profile
                         << " : use SignedUpdateFirmware";
        error_code = "NotSupported";
        error_message = "Use SignedUpdateFirmware";
        return false;
    }
    const std::string location = request.location;
    const Optional<std::uint32_t> retries = request.retries;
    const Optional<std::uint32_t> retry_interval = request.retryInterval;
    const DateTime retrieve_date = request.retrieveDate;
    if (!startWorker(m_firmware, [this, location, retries, retry_interval, retrieve_date] {
            processUpdateFirmware(location, retries, retry_interval, retrieve_date);
        })) {
        OCPP_LOG_ERROR << "Firmware update already in progress";
    }
    return true;
}

void MaintenanceManager::processUpdateFirmware(std::string location,
                                               Optional<std::uint32_t> retries,
                                               Optional<std::uint32_t> retry_interval,
                                               DateTime retrieve_date) {
    OCPP_LOG_INFO << "UpdateFirmware : Waiting until retrieve date (" << retrieve_date.timestamp() << ") from now ("
                  << m_clock->now().timestamp() << ")";
    if (waitUntil(retrieve_date)) {
        const std::string file = m_events_handler.updateFirmwareRequested();
        m_firmware_status = FirmwareStatus::Downloading;
        sendFirmwareStatusNotification();

        static const TransferTexts texts = {"FirmwareUpdate : download failed (",
                                            "FirmwareUpdate : download failed no retries left"};
        const bool downloaded = transfer(
            retries, retry_interval, [this, &location, &file] { return m_events_handler.downloadFile(location, file); },
            texts);
        if (stopped()) {
            // Nothing is reported or installed after a stop
        } else if (!downloaded) {
            m_firmware_status = FirmwareStatus::DownloadFailed;
            OCPP_LOG_ERROR << "FirmwareUpdate download : failed";
            sendFirmwareStatusNotification();
            m_firmware_status = FirmwareStatus::Idle;
        } else {
            m_firmware_status = FirmwareStatus::Downloaded;
            OCPP_LOG_INFO << "FirmwareUpdate download : success";
            sendFirmwareStatusNotification();
            // Stays Installing until the firmware reports the end of the installation
            m_firmware_status = FirmwareStatus::Installing;
            sendFirmwareStatusNotification();
            if (!stopped()) {
                m_events_handler.installFirmware(file);
            }
        }
    }
    freeSlot(m_firmware);
}

bool MaintenanceManager::handleMessage(const SignedUpdateFirmwareReq& request,
                                       SignedUpdateFirmwareConf& response,
                                       std::string&,
                                       std::string&) {
    OCPP_LOG_INFO << "Signed firmare update requested : location = " << request.firmware.location.str()
                  << " - retrieveDate = " << request.firmware.retrieveDateTime.str()
                  << " - signature = " << request.firmware.signature.str();
    response.status = UpdateFirmwareStatusEnumType::Rejected;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_firmware.busy) {
            OCPP_LOG_ERROR << "Firmware update already in progress";
            return true;
        }
    }

    const ocpp::x509::Certificate certificate(request.firmware.signingCertificate.str());
    const std::time_t now = DateTime::now().timestamp();
    UpdateFirmwareStatusEnumType status = UpdateFirmwareStatusEnumType::InvalidCertificate;
    if (certificate.isValid() && (now >= certificate.validityFrom()) && (now <= certificate.validityTo()) &&
        (certificate.issuerString() != certificate.subjectString())) {
        if (m_stack_config.internalCertificateManagementEnabled()) {
            ocpp::x509::Certificate ca(m_security.getCaCertificates(CertificateUseEnumType::ManufacturerRootCertificate));
            if (ca.isValid()) {
                if (certificate.verify(ca.certificateChain())) {
                    status = UpdateFirmwareStatusEnumType::Accepted;
                }
            } else {
                OCPP_LOG_ERROR << "No valid Manufacturer CA certificates installed";
            }
        } else {
            status = m_events_handler.checkFirmwareSigningCertificate(certificate);
        }
    }

    if (status == UpdateFirmwareStatusEnumType::Accepted) {
        const std::string location = request.firmware.location.str();
        const Optional<std::uint32_t> retries = request.retries;
        const Optional<std::uint32_t> retry_interval = request.retryInterval;
        const DateTime retrieve_date = request.firmware.retrieveDateTime;
        const Optional<DateTime> install_date = request.firmware.installDateTime;
        const std::string signature = request.firmware.signature.str();
        const auto request_id = request.requestId;
        if (!startWorker(m_firmware, [=] {
                // Stored only for an update that runs: a refused request leaves the previous id
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_signed_firmware_update_request_id = request_id;
                }
                m_internal_config.setKey(SIGNED_FIRMWARE_UPDATE_ID_KEY, std::to_string(request_id));
                processSignedUpdateFirmware(location, retries, retry_interval, retrieve_date, install_date,
                                            certificate, signature);
            })) {
            OCPP_LOG_ERROR << "Firmware update already in progress";
            return true;
        }
        response.status = status;
    } else if (status == UpdateFirmwareStatusEnumType::InvalidCertificate) {
        m_security.logSecurityEvent("InvalidFirmwareSigningCertificate", "", false);
        response.status = status;
    } else {
        response.status = status;
    }
    return true;
}

void MaintenanceManager::processSignedUpdateFirmware(std::string location,
                                                     Optional<std::uint32_t> retries,
                                                     Optional<std::uint32_t> retry_interval,
                                                     DateTime retrieve_date,
                                                     Optional<DateTime> install_date,
                                                     const ocpp::x509::Certificate& signing_certificate,
                                                     std::string signature) {
    bool go_on = true;
    if (m_clock->now() < retrieve_date) {
        OCPP_LOG_INFO << "SignedUpdateFirmware : Waiting until retrieve date";
        m_signed_firmware_status = FirmwareStatusEnumType::DownloadScheduled;
        sendSignedFirmwareStatusNotification();
        go_on = waitUntil(retrieve_date);
    }
    if (go_on) {
        const std::string file = m_events_handler.updateFirmwareRequested();
        m_signed_firmware_status = FirmwareStatusEnumType::Downloading;
        sendSignedFirmwareStatusNotification();

        static const TransferTexts texts = {"SignedUpdateFirmware : download failed (",
                                            "SignedUpdateFirmware : download failed no retries left"};
        const bool downloaded = transfer(
            retries, retry_interval, [this, &location, &file] { return m_events_handler.downloadFile(location, file); },
            texts);
        if (stopped()) {
            // Nothing is reported or installed after a stop; the stored requestId stays for the next start
        } else if (!downloaded) {
            m_signed_firmware_status = FirmwareStatusEnumType::DownloadFailed;
            OCPP_LOG_ERROR << "SignedUpdateFirmware download : failed";
            sendSignedFirmwareStatusNotification();
            endSignedUpdate();
        } else {
            m_signed_firmware_status = FirmwareStatusEnumType::Downloaded;
            OCPP_LOG_INFO << "SignedUpdateFirmware download : success";
            sendSignedFirmwareStatusNotification();

            const std::vector<uint8_t> signature_bytes = ocpp::x509::base64::decode(signature);
            if (signature_bytes.empty() ||
                !signing_certificate.verify(signature_bytes, file, ocpp::x509::Sha2::Type::SHA256)) {
                m_signed_firmware_status = FirmwareStatusEnumType::InvalidSignature;
                OCPP_LOG_ERROR << "SignedUpdateFirmware verify : failed";
                sendSignedFirmwareStatusNotification();
                endSignedUpdate();
            } else {
                m_signed_firmware_status = FirmwareStatusEnumType::SignatureVerified;
                OCPP_LOG_INFO << "SignedUpdateFirmware verify : success";
                sendSignedFirmwareStatusNotification();
                bool install = true;
                if (install_date.isSet() && (install_date.value() > m_clock->now())) {
                    OCPP_LOG_INFO << "SignedUpdateFirmware : Waiting until install date";
                    m_signed_firmware_status = FirmwareStatusEnumType::InstallScheduled;
                    sendSignedFirmwareStatusNotification();
                    install = waitUntil(install_date.value());
                }
                if (install) {
                    m_signed_firmware_status = FirmwareStatusEnumType::Installing;
                    sendSignedFirmwareStatusNotification();
                    if (!stopped()) {
                        m_events_handler.installFirmware(file);
                    }
                }
            }
        }
    }
    freeSlot(m_firmware);
}

void MaintenanceManager::endSignedUpdate() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signed_firmware_update_request_id.clear();
    }
    m_signed_firmware_status = FirmwareStatusEnumType::Idle;
    m_internal_config.setKey(SIGNED_FIRMWARE_UPDATE_ID_KEY, "");
}

// Notifications, never queued: one that cannot be sent is lost

void MaintenanceManager::sendDiagnosticStatusNotification() {
    if (stopped()) {
        return;
    }
    DiagnosticsStatusNotificationReq request;
    request.status = m_diagnostics_status;
    OCPP_LOG_INFO << "GetDiagnostics status : " << DiagnosticsStatusHelper.toString(request.status);
    DiagnosticsStatusNotificationConf response;
    std::string error_code;
    std::string error_message;
    (void)m_msg_sender.call(DIAGNOSTIC_STATUS_NOTIFICATION_ACTION, request, response, error_code, error_message,
                            nullptr, 0);
}

void MaintenanceManager::sendLogStatusNotification() {
    if (stopped()) {
        return;
    }
    LogStatusNotificationReq request;
    request.status = m_upload_log_status;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        request.requestId = m_log_request_id;
    }
    OCPP_LOG_INFO << "GetLogs status : " << UploadLogStatusEnumTypeHelper.toString(request.status);
    LogStatusNotificationConf response;
    std::string error_code;
    std::string error_message;
    (void)m_msg_sender.call(LOG_STATUS_NOTIFICATION_ACTION, request, response, error_code, error_message, nullptr, 0);
}

bool MaintenanceManager::sendFirmwareStatusNotification() {
    if (stopped()) {
        return false;
    }
    FirmwareStatusNotificationReq request;
    request.status = m_firmware_status;
    OCPP_LOG_INFO << "FirmwareUpdate status : " << FirmwareStatusHelper.toString(request.status);
    FirmwareStatusNotificationConf response;
    std::string error_code;
    std::string error_message;
    return m_msg_sender.call(FIRMWARE_STATUS_NOTIFICATION_ACTION, request, response, error_code, error_message,
                             nullptr, 0) == ocpp::messages::CallResult::Ok;
}

bool MaintenanceManager::sendSignedFirmwareStatusNotification() {
    if (stopped()) {
        return false;
    }
    SignedFirmwareStatusNotificationReq request;
    request.status = m_signed_firmware_status;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        request.requestId = m_signed_firmware_update_request_id;
    }
    OCPP_LOG_INFO << "SignedUpdateFirmware status : " << FirmwareStatusEnumTypeHelper.toString(request.status);
    SignedFirmwareStatusNotificationConf response;
    std::string error_code;
    std::string error_message;
    return m_msg_sender.call(SIGNED_FIRMWARE_STATUS_NOTIFICATION_ACTION, request, response, error_code,
                             error_message, nullptr, 0) == ocpp::messages::CallResult::Ok;
}

}  // namespace chargepoint
}  // namespace ocpp
