#ifndef OCPP_TYPES_OCPP20_PROVISIONING_ENUMS_H
#define OCPP_TYPES_OCPP20_PROVISIONING_ENUMS_H

#include "ocpp20/enum_rows.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Boot, reset, data transfer, availability and remote control: enumerations numbered by row position, and
// their text tables

#define OCPP20_BOOT_REASON_ROWS(ROW)          \
    ROW(ApplicationReset, "ApplicationReset") \
    ROW(FirmwareUpdate, "FirmwareUpdate")     \
    ROW(LocalReset, "LocalReset")             \
    ROW(PowerUp, "PowerUp")                   \
    ROW(RemoteReset, "RemoteReset")           \
    ROW(ScheduledReset, "ScheduledReset")     \
    ROW(Triggered, "Triggered")               \
    ROW(Unknown, "Unknown")                   \
    ROW(Watchdog, "Watchdog")
OCPP20_ENUM_TYPE(BootReason, OCPP20_BOOT_REASON_ROWS)

#define OCPP20_REGISTRATION_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                \
    ROW(Pending, "Pending")                  \
    ROW(Rejected, "Rejected")
OCPP20_ENUM_TYPE(RegistrationStatus, OCPP20_REGISTRATION_STATUS_ROWS)

#define OCPP20_RESET_ROWS(ROW)  \
    ROW(Immediate, "Immediate") \
    ROW(OnIdle, "OnIdle")
OCPP20_ENUM_TYPE(Reset, OCPP20_RESET_ROWS)

#define OCPP20_RESET_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")         \
    ROW(Rejected, "Rejected")         \
    ROW(Scheduled, "Scheduled")
OCPP20_ENUM_TYPE(ResetStatus, OCPP20_RESET_STATUS_ROWS)

#define OCPP20_DATA_TRANSFER_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                 \
    ROW(Rejected, "Rejected")                 \
    ROW(UnknownMessageId, "UnknownMessageId") \
    ROW(UnknownVendorId, "UnknownVendorId")
OCPP20_ENUM_TYPE(DataTransferStatus, OCPP20_DATA_TRANSFER_STATUS_ROWS)

#define OCPP20_GENERIC_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")           \
    ROW(Rejected, "Rejected")
OCPP20_ENUM_TYPE(GenericStatus, OCPP20_GENERIC_STATUS_ROWS)

#define OCPP20_CHANGE_AVAILABILITY_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                       \
    ROW(Rejected, "Rejected")                       \
    ROW(Scheduled, "Scheduled")
OCPP20_ENUM_TYPE(ChangeAvailabilityStatus, OCPP20_CHANGE_AVAILABILITY_STATUS_ROWS)

#define OCPP20_OPERATIONAL_STATUS_ROWS(ROW) \
    ROW(Inoperative, "Inoperative")         \
    ROW(Operative, "Operative")
OCPP20_ENUM_TYPE(OperationalStatus, OCPP20_OPERATIONAL_STATUS_ROWS)

#define OCPP20_CONNECTOR_STATUS_ROWS(ROW) \
    ROW(Available, "Available")           \
    ROW(Occupied, "Occupied")             \
    ROW(Reserved, "Reserved")             \
    ROW(Unavailable, "Unavailable")       \
    ROW(Faulted, "Faulted")
OCPP20_ENUM_TYPE(ConnectorStatus, OCPP20_CONNECTOR_STATUS_ROWS)

#define OCPP20_MESSAGE_TRIGGER_ROWS(ROW)                                  \
    ROW(BootNotification, "BootNotification")                             \
    ROW(LogStatusNotification, "LogStatusNotification")                   \
    ROW(FirmwareStatusNotification, "FirmwareStatusNotification")         \
    ROW(Heartbeat, "Heartbeat")                                           \
    ROW(MeterValues, "MeterValues")                                       \
    ROW(SignChargingStationCertificate, "SignChargingStationCertificate") \
    ROW(SignV2GCertificate, "SignV2GCertificate")                         \
    ROW(StatusNotification, "StatusNotification")                         \
    ROW(TransactionEvent, "TransactionEvent")                             \
    ROW(SignCombinedCertificate, "SignCombinedCertificate")               \
    ROW(PublishFirmwareStatusNotification, "PublishFirmwareStatusNotification")
OCPP20_ENUM_TYPE(MessageTrigger, OCPP20_MESSAGE_TRIGGER_ROWS)

#define OCPP20_TRIGGER_MESSAGE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                   \
    ROW(Rejected, "Rejected")                   \
    ROW(NotImplemented, "NotImplemented")
OCPP20_ENUM_TYPE(TriggerMessageStatus, OCPP20_TRIGGER_MESSAGE_STATUS_ROWS)

#define OCPP20_UNLOCK_STATUS_ROWS(ROW)                                \
    ROW(Unlocked, "Unlocked")                                         \
    ROW(UnlockFailed, "UnlockFailed")                                 \
    ROW(OngoingAuthorizedTransaction, "OngoingAuthorizedTransaction") \
    ROW(UnknownConnector, "UnknownConnector")
OCPP20_ENUM_TYPE(UnlockStatus, OCPP20_UNLOCK_STATUS_ROWS)

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_PROVISIONING_ENUMS_H
