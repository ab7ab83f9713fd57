/*
 * Declares the enumerations of the optional feature profiles, each with the constant table that
 * maps it to and from text. The charging-profile structures hold some of these types as
 * value-initialised members, so the enumerator numbered 0 is their default. That default is
 * separate from the table's fallback, which applies to unknown texts. Several enumerations share
 * names such as Accepted, but the scoped types keep them from being mixed.
 */
#ifndef OCPP_TYPES_OCPP16_FEATURE_PROFILE_ENUMS_H
#define OCPP_TYPES_OCPP16_FEATURE_PROFILE_ENUMS_H

#include <cstdint>

#include "enum_to_string_from_string.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

// Firmware, local-list, reservation, smart-charging and trigger profiles: enumerations and their text tables

enum class CancelReservationStatus : std::int32_t {
    Accepted = 0,
    Rejected = 1,
};
extern const EnumToStringFromString<CancelReservationStatus> CancelReservationStatusHelper;

enum class ChargingProfilePurposeType : std::int32_t {
    // ChargingProfile value-initialises its purpose, so a new profile starts as
    // ChargePointMaxProfile until the field is set.
    ChargePointMaxProfile = 0,
    TxDefaultProfile = 1,
    TxProfile = 2,
};
extern const EnumToStringFromString<ChargingProfilePurposeType> ChargingProfilePurposeTypeHelper;

enum class ClearChargingProfileStatus : std::int32_t {
    Accepted = 0,
    Unknown = 1,
};
extern const EnumToStringFromString<ClearChargingProfileStatus> ClearChargingProfileStatusHelper;

enum class DiagnosticsStatus : std::int32_t {
    Idle = 0,
    Uploaded = 1,
    UploadFailed = 2,
    Uploading = 3,
};
extern const EnumToStringFromString<DiagnosticsStatus> DiagnosticsStatusHelper;

enum class FirmwareStatus : std::int32_t {
    Downloaded = 0,
    DownloadFailed = 1,
    Downloading = 2,
    // Idle is 3 here but 0 in DiagnosticsStatus, so the numbers cannot be carried from one to the
    // other; FirmwareStatus{} is Downloaded.
    Idle = 3,
    InstallationFailed = 4,
    Installing = 5,
    Installed = 6,
};
extern const EnumToStringFromString<FirmwareStatus> FirmwareStatusHelper;

enum class GetCompositeScheduleStatus : std::int32_t {
    Accepted = 0,
    Rejected = 1,
};
extern const EnumToStringFromString<GetCompositeScheduleStatus> GetCompositeScheduleStatusHelper;

enum class ReservationStatus : std::int32_t {
    Accepted = 0,
    Faulted = 1,
    Occupied = 2,
    Rejected = 3,
    Unavailable = 4,
};
extern const EnumToStringFromString<ReservationStatus> ReservationStatusHelper;

enum class UpdateType : std::int32_t {
    Differential = 0,
    Full = 1,
};
extern const EnumToStringFromString<UpdateType> UpdateTypeHelper;

enum class UpdateStatus : std::int32_t {
    Accepted = 0,
    Failed = 1,
    NotSupported = 2,
    VersionMismatch = 3,
};
extern const EnumToStringFromString<UpdateStatus> UpdateStatusHelper;

enum class ChargingProfileStatus : std::int32_t {
    Accepted = 0,
    Rejected = 1,
    NotSupported = 2,
};
extern const EnumToStringFromString<ChargingProfileStatus> ChargingProfileStatusHelper;

enum class ChargingProfileKindType : std::int32_t {
    // Zero is also the starting kind of a new ChargingProfile.
    Absolute = 0,
    Recurring = 1,
    Relative = 2,
};
extern const EnumToStringFromString<ChargingProfileKindType> ChargingProfileKindTypeHelper;

enum class RecurrencyKindType : std::int32_t {
    // ChargingProfile keeps its recurrency in an Optional, so an absent recurrency stays distinct
    // from Daily despite the value 0.
    Daily = 0,
    Weekly = 1,
};
extern const EnumToStringFromString<RecurrencyKindType> RecurrencyKindTypeHelper;

enum class ChargingRateUnitType : std::int32_t {
    // A new ChargingSchedule starts with W, while an unknown text reads as A.
    W = 0,
    A = 1,
};
extern const EnumToStringFromString<ChargingRateUnitType> ChargingRateUnitTypeHelper;

enum class MessageTrigger : std::int32_t {
    BootNotification = 0,
    DiagnosticsStatusNotification = 1,
    FirmwareStatusNotification = 2,
    Heartbeat = 3,
    MeterValues = 4,
    StatusNotification = 5,
};
extern const EnumToStringFromString<MessageTrigger> MessageTriggerHelper;

enum class TriggerMessageStatus : std::int32_t {
    Accepted = 0,
    // Rejected comes before NotImplemented here but after it in the table; reordering these values
    // leaves the text fallback as it is.
    Rejected = 1,
    NotImplemented = 2,
};
extern const EnumToStringFromString<TriggerMessageStatus> TriggerMessageStatusHelper;

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP16_FEATURE_PROFILE_ENUMS_H
