/*
 * Defines the constant text tables for the enumerations of the firmware, local-list, reservation,
 * smart-charging and trigger profiles. Every lookup is an exact match of the whole text. Only the
 * reservation table names its fallback; in the others the second row serves as the result for an
 * unknown text, so a new row belongs after it unless that result is meant to change.
 */
#include "ocpp16/feature_profile_enums.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

const EnumToStringFromString<CancelReservationStatus> CancelReservationStatusHelper(
    {
        {CancelReservationStatus::Accepted, "Accepted"},
        {CancelReservationStatus::Rejected, "Rejected"},
    });

// An unknown purpose reads as TxDefaultProfile. Use isValid() or find() where an unknown text has
// to be refused.
const EnumToStringFromString<ChargingProfilePurposeType> ChargingProfilePurposeTypeHelper(
    {
        {ChargingProfilePurposeType::ChargePointMaxProfile, "ChargePointMaxProfile"},
        {ChargingProfilePurposeType::TxDefaultProfile, "TxDefaultProfile"},
        {ChargingProfilePurposeType::TxProfile, "TxProfile"},
    });

// Here the second row is Unknown, so an unrecognised text and the exact text "Unknown" give the
// same value.
const EnumToStringFromString<ClearChargingProfileStatus> ClearChargingProfileStatusHelper(
    {
        {ClearChargingProfileStatus::Accepted, "Accepted"},
        {ClearChargingProfileStatus::Unknown, "Unknown"},
    });

// An unknown text reads as Uploaded, the second row, and not as Idle or UploadFailed.
const EnumToStringFromString<DiagnosticsStatus> DiagnosticsStatusHelper(
    {
        {DiagnosticsStatus::Idle, "Idle"},
        {DiagnosticsStatus::Uploaded, "Uploaded"},
        {DiagnosticsStatus::UploadFailed, "UploadFailed"},
        {DiagnosticsStatus::Uploading, "Uploading"},
    });

// An unknown text reads as DownloadFailed. "Installing" and "Installed" share a beginning but are
// matched as whole texts.
const EnumToStringFromString<FirmwareStatus> FirmwareStatusHelper(
    {
        {FirmwareStatus::Downloaded, "Downloaded"},
        {FirmwareStatus::DownloadFailed, "DownloadFailed"},
        {FirmwareStatus::Downloading, "Downloading"},
        {FirmwareStatus::Idle, "Idle"},
        {FirmwareStatus::InstallationFailed, "InstallationFailed"},
        {FirmwareStatus::Installing, "Installing"},
        {FirmwareStatus::Installed, "Installed"},
    });

const EnumToStringFromString<GetCompositeScheduleStatus> GetCompositeScheduleStatusHelper(
    {
        {GetCompositeScheduleStatus::Accepted, "Accepted"},
        {GetCompositeScheduleStatus::Rejected, "Rejected"},
    });

// The explicit fallback is needed because Rejected is the fourth row; the default rule would read
// an unknown text as Faulted.
const EnumToStringFromString<ReservationStatus> ReservationStatusHelper(
    {
        {ReservationStatus::Accepted, "Accepted"},
        {ReservationStatus::Faulted, "Faulted"},
        {ReservationStatus::Occupied, "Occupied"},
        {ReservationStatus::Rejected, "Rejected"},
        {ReservationStatus::Unavailable, "Unavailable"},
    },
    ReservationStatus::Rejected);

// An unknown text reads as Full, so swapping the rows would make it Differential.
const EnumToStringFromString<UpdateType> UpdateTypeHelper(
    {
        {UpdateType::Differential, "Differential"},
        {UpdateType::Full, "Full"},
    });

// Failed in second place covers unknown texts; NotSupported and VersionMismatch need their exact
// texts.
const EnumToStringFromString<UpdateStatus> UpdateStatusHelper(
    {
        {UpdateStatus::Accepted, "Accepted"},
        {UpdateStatus::Failed, "Failed"},
        {UpdateStatus::NotSupported, "NotSupported"},
        {UpdateStatus::VersionMismatch, "VersionMismatch"},
    });

const EnumToStringFromString<ChargingProfileStatus> ChargingProfileStatusHelper(
    {
        {ChargingProfileStatus::Accepted, "Accepted"},
        {ChargingProfileStatus::Rejected, "Rejected"},
        {ChargingProfileStatus::NotSupported, "NotSupported"},
    });

// An unknown kind reads as Recurring, although a value-initialised one is Absolute.
const EnumToStringFromString<ChargingProfileKindType> ChargingProfileKindTypeHelper(
    {
        {ChargingProfileKindType::Absolute, "Absolute"},
        {ChargingProfileKindType::Recurring, "Recurring"},
        {ChargingProfileKindType::Relative, "Relative"},
    });

const EnumToStringFromString<RecurrencyKindType> RecurrencyKindTypeHelper(
    {
        {RecurrencyKindType::Daily, "Daily"},
        {RecurrencyKindType::Weekly, "Weekly"},
    });

// Both texts are single capital letters and case counts: "w" is not found and reads as A, the
// second row.
const EnumToStringFromString<ChargingRateUnitType> ChargingRateUnitTypeHelper(
    {
        {ChargingRateUnitType::W, "W"},
        {ChargingRateUnitType::A, "A"},
    });

// An unknown trigger reads as DiagnosticsStatusNotification, so a caller has to check with
// isValid() or find() before acting on the result if it must not mistake one for the other.
const EnumToStringFromString<MessageTrigger> MessageTriggerHelper(
    {
        {MessageTrigger::BootNotification, "BootNotification"},
        {MessageTrigger::DiagnosticsStatusNotification, "DiagnosticsStatusNotification"},
        {MessageTrigger::FirmwareStatusNotification, "FirmwareStatusNotification"},
        {MessageTrigger::Heartbeat, "Heartbeat"},
        {MessageTrigger::MeterValues, "MeterValues"},
        {MessageTrigger::StatusNotification, "StatusNotification"},
    });

// NotImplemented is the second row although its value is 2, so an unknown text reads as
// NotImplemented and not as Rejected, whose value is 1.
const EnumToStringFromString<TriggerMessageStatus> TriggerMessageStatusHelper(
    {
        {TriggerMessageStatus::Accepted, "Accepted"},
        {TriggerMessageStatus::NotImplemented, "NotImplemented"},
        {TriggerMessageStatus::Rejected, "Rejected"},
    });

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp
