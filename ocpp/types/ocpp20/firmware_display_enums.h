#ifndef OCPP_TYPES_OCPP20_FIRMWARE_DISPLAY_ENUMS_H
#define OCPP_TYPES_OCPP20_FIRMWARE_DISPLAY_ENUMS_H

#include "ocpp20/enum_rows.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Firmware, logs, display messages and customer information: enumerations numbered by row position, and their
// text tables

#define OCPP20_FIRMWARE_STATUS_ROWS(ROW)                        \
    ROW(Downloaded, "Downloaded")                               \
    ROW(DownloadFailed, "DownloadFailed")                       \
    ROW(Downloading, "Downloading")                             \
    ROW(DownloadScheduled, "DownloadScheduled")                 \
    ROW(DownloadPaused, "DownloadPaused")                       \
    ROW(Idle, "Idle")                                           \
    ROW(InstallationFailed, "InstallationFailed")               \
    ROW(Installing, "Installing")                               \
    ROW(Installed, "Installed")                                 \
    ROW(InstallRebooting, "InstallRebooting")                   \
    ROW(InstallScheduled, "InstallScheduled")                   \
    ROW(InstallVerificationFailed, "InstallVerificationFailed") \
    ROW(InvalidSignature, "InvalidSignature")                   \
    ROW(SignatureVerified, "SignatureVerified")
OCPP20_ENUM_TYPE(FirmwareStatus, OCPP20_FIRMWARE_STATUS_ROWS)

#define OCPP20_PUBLISH_FIRMWARE_STATUS_ROWS(ROW) \
    ROW(Idle, "Idle")                            \
    ROW(DownloadScheduled, "DownloadScheduled")  \
    ROW(Downloading, "Downloading")              \
    ROW(Downloaded, "Downloaded")                \
    ROW(Published, "Published")                  \
    ROW(DownloadFailed, "DownloadFailed")        \
    ROW(DownloadPaused, "DownloadPaused")        \
    ROW(InvalidChecksum, "InvalidChecksum")      \
    ROW(ChecksumVerified, "ChecksumVerified")    \
    ROW(PublishFailed, "PublishFailed")
OCPP20_ENUM_TYPE(PublishFirmwareStatus, OCPP20_PUBLISH_FIRMWARE_STATUS_ROWS)

#define OCPP20_UNPUBLISH_FIRMWARE_STATUS_ROWS(ROW) \
    ROW(DownloadOngoing, "DownloadOngoing")        \
    ROW(NoFirmware, "NoFirmware")                  \
    ROW(Unpublished, "Unpublished")
OCPP20_ENUM_TYPE(UnpublishFirmwareStatus, OCPP20_UNPUBLISH_FIRMWARE_STATUS_ROWS)

#define OCPP20_UPDATE_FIRMWARE_STATUS_ROWS(ROW)   \
    ROW(Accepted, "Accepted")                     \
    ROW(Rejected, "Rejected")                     \
    ROW(AcceptedCanceled, "AcceptedCanceled")     \
    ROW(InvalidCertificate, "InvalidCertificate") \
    ROW(RevokedCertificate, "RevokedCertificate")
OCPP20_ENUM_TYPE(UpdateFirmwareStatus, OCPP20_UPDATE_FIRMWARE_STATUS_ROWS)

#define OCPP20_LOG_ROWS(ROW)              \
    ROW(DiagnosticsLog, "DiagnosticsLog") \
    ROW(SecurityLog, "SecurityLog")
OCPP20_ENUM_TYPE(Log, OCPP20_LOG_ROWS)

#define OCPP20_LOG_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")       \
    ROW(Rejected, "Rejected")       \
    ROW(AcceptedCanceled, "AcceptedCanceled")
OCPP20_ENUM_TYPE(LogStatus, OCPP20_LOG_STATUS_ROWS)

#define OCPP20_UPLOAD_LOG_STATUS_ROWS(ROW)              \
    ROW(BadMessage, "BadMessage")                       \
    ROW(Idle, "Idle")                                   \
    ROW(NotSupportedOperation, "NotSupportedOperation") \
    ROW(PermissionDenied, "PermissionDenied")           \
    ROW(Uploaded, "Uploaded")                           \
    ROW(UploadFailure, "UploadFailure")                 \
    ROW(Uploading, "Uploading")                         \
    ROW(AcceptedCanceled, "AcceptedCanceled")
OCPP20_ENUM_TYPE(UploadLogStatus, OCPP20_UPLOAD_LOG_STATUS_ROWS)

#define OCPP20_MESSAGE_FORMAT_ROWS(ROW) \
    ROW(ASCII, "ASCII")                 \
    ROW(HTML, "HTML")                   \
    ROW(URI, "URI")                     \
    ROW(UTF8, "UTF8")
OCPP20_ENUM_TYPE(MessageFormat, OCPP20_MESSAGE_FORMAT_ROWS)

#define OCPP20_MESSAGE_PRIORITY_ROWS(ROW) \
    ROW(AlwaysFront, "AlwaysFront")       \
    ROW(InFront, "InFront")               \
    ROW(NormalCycle, "NormalCycle")
OCPP20_ENUM_TYPE(MessagePriority, OCPP20_MESSAGE_PRIORITY_ROWS)

#define OCPP20_MESSAGE_STATE_ROWS(ROW) \
    ROW(Charging, "Charging")          \
    ROW(Faulted, "Faulted")            \
    ROW(Idle, "Idle")                  \
    ROW(Unavailable, "Unavailable")
OCPP20_ENUM_TYPE(MessageState, OCPP20_MESSAGE_STATE_ROWS)

#define OCPP20_DISPLAY_MESSAGE_STATUS_ROWS(ROW)                 \
    ROW(Accepted, "Accepted")                                   \
    ROW(NotSupportedMessageFormat, "NotSupportedMessageFormat") \
    ROW(Rejected, "Rejected")                                   \
    ROW(NotSupportedPriority, "NotSupportedPriority")           \
    ROW(NotSupportedState, "NotSupportedState")                 \
    ROW(UnknownTransaction, "UnknownTransaction")
OCPP20_ENUM_TYPE(DisplayMessageStatus, OCPP20_DISPLAY_MESSAGE_STATUS_ROWS)

#define OCPP20_CLEAR_MESSAGE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                 \
    ROW(Unknown, "Unknown")
OCPP20_ENUM_TYPE(ClearMessageStatus, OCPP20_CLEAR_MESSAGE_STATUS_ROWS)

#define OCPP20_GET_DISPLAY_MESSAGES_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                        \
    ROW(Unknown, "Unknown")
OCPP20_ENUM_TYPE(GetDisplayMessagesStatus, OCPP20_GET_DISPLAY_MESSAGES_STATUS_ROWS)

#define OCPP20_CUSTOMER_INFORMATION_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                        \
    ROW(Rejected, "Rejected")                        \
    ROW(Invalid, "Invalid")
OCPP20_ENUM_TYPE(CustomerInformationStatus, OCPP20_CUSTOMER_INFORMATION_STATUS_ROWS)

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_FIRMWARE_DISPLAY_ENUMS_H
