/*
 * Gives the actions of the OCPP 1.6 messages fixed spellings, fit as keys for the converter,
 * schema and handler tables. Those tables match whole strings, case included, so a wrong letter
 * still compiles and shows only at run time, as an empty converter, a null schema or the answer
 * NotImplemented. The constants are std::string because the registries take const std::string&,
 * for which a literal would build a temporary at each call. The last group repeats some earlier
 * texts, so such a name identifies a message only together with its table.
 */
#ifndef OCPP_MESSAGES_OCPP16_ACTIONNAMES_H
#define OCPP_MESSAGES_OCPP16_ACTIONNAMES_H

#include <string>

namespace ocpp {
namespace messages {
namespace ocpp16 {

// Action names. Namespace-scope constants have internal linkage: every unit that includes this
// header builds its own copy before any of its code that follows, so no unit's start-up depends
// on another unit's globals.

// Core profile
const std::string AUTHORIZE_ACTION = "Authorize";
const std::string BOOT_NOTIFICATION_ACTION = "BootNotification";
const std::string CHANGE_AVAILABILITY_ACTION = "ChangeAvailability";
const std::string CHANGE_CONFIGURATION_ACTION = "ChangeConfiguration";
const std::string CLEAR_CACHE_ACTION = "ClearCache";
// The ISO 15118 messages at the end travel inside this action, so a dispatch by the outer action
// finds the DataTransfer handler for them.
const std::string DATA_TRANSFER_ACTION = "DataTransfer";
const std::string GET_CONFIGURATION_ACTION = "GetConfiguration";
const std::string HEARTBEAT_ACTION = "Heartbeat";
const std::string METER_VALUES_ACTION = "MeterValues";
const std::string REMOTE_START_TRANSACTION_ACTION = "RemoteStartTransaction";
const std::string REMOTE_STOP_TRANSACTION_ACTION = "RemoteStopTransaction";
const std::string RESET_ACTION = "Reset";
const std::string START_TRANSACTION_ACTION = "StartTransaction";
const std::string STATUS_NOTIFICATION_ACTION = "StatusNotification";
const std::string STOP_TRANSACTION_ACTION = "StopTransaction";
const std::string UNLOCK_CONNECTOR_ACTION = "UnlockConnector";

// Firmware, local-list, reservation, smart-charging and trigger profiles
const std::string CANCEL_RESERVATION_ACTION = "CancelReservation";
const std::string CLEAR_CHARGING_PROFILE_ACTION = "ClearChargingProfile";
// The constant says DIAGNOSTIC but the text has Diagnostics; the text is what a lookup compares.
const std::string DIAGNOSTIC_STATUS_NOTIFICATION_ACTION = "DiagnosticsStatusNotification";
const std::string FIRMWARE_STATUS_NOTIFICATION_ACTION = "FirmwareStatusNotification";
const std::string GET_COMPOSITE_SCHEDULE_ACTION = "GetCompositeSchedule";
const std::string GET_DIAGNOSTICS_ACTION = "GetDiagnostics";
const std::string GET_LOCAL_LIST_VERSION_ACTION = "GetLocalListVersion";
const std::string RESERVE_NOW_ACTION = "ReserveNow";
const std::string SEND_LOCAL_LIST_ACTION = "SendLocalList";
const std::string SET_CHARGING_PROFILE_ACTION = "SetChargingProfile";
const std::string TRIGGER_MESSAGE_ACTION = "TriggerMessage";
const std::string UPDATE_FIRMWARE_ACTION = "UpdateFirmware";

// Security extension
const std::string CERTIFICATE_SIGNED_ACTION = "CertificateSigned";
const std::string DELETE_CERTIFICATE_ACTION = "DeleteCertificate";
// A key of its own: a handler registered for TriggerMessage is not found for this action.
const std::string EXTENDED_TRIGGER_MESSAGE_ACTION = "ExtendedTriggerMessage";
const std::string GET_INSTALLED_CERTIFICATE_IDS_ACTION = "GetInstalledCertificateIds";
const std::string GET_LOG_ACTION = "GetLog";
const std::string INSTALL_CERTIFICATE_ACTION = "InstallCertificate";
const std::string LOG_STATUS_NOTIFICATION_ACTION = "LogStatusNotification";
const std::string SECURITY_EVENT_NOTIFICATION_ACTION = "SecurityEventNotification";
const std::string SIGN_CERTIFICATE_ACTION = "SignCertificate";
const std::string SIGNED_FIRMWARE_STATUS_NOTIFICATION_ACTION = "SignedFirmwareStatusNotification";
const std::string SIGNED_UPDATE_FIRMWARE_ACTION = "SignedUpdateFirmware";

// ISO 15118 messages carried inside DataTransfer (their OCPP 2.0.1 names)
const std::string ISO15118_AUTHORIZE_ACTION = "Authorize";
// This name and GetCertificateStatus have no twin in the earlier groups; the other four of this
// group do.
const std::string GET_15118_EV_CERTIFICATE_ACTION = "Get15118EVCertificate";
const std::string GET_CERTIFICATE_STATUS_ACTION = "GetCertificateStatus";
// Same text as GET_INSTALLED_CERTIFICATE_IDS_ACTION: in one converter table the two would be a
// single key, and adding a converter under the second would destroy the one added under the first.
const std::string ISO15118_GET_INSTALLED_CERTIFICATE_IDS_ACTION = "GetInstalledCertificateIds";
const std::string ISO15118_INSTALL_CERTIFICATE_ACTION = "InstallCertificate";
const std::string ISO15118_TRIGGER_MESSAGE_ACTION = "TriggerMessage";
/** Vendor id of the DataTransfer requests that carry them */
const std::string ISO15118_VENDOR_ID = "org.openchargealliance.iso15118pnc";

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_ACTIONNAMES_H
