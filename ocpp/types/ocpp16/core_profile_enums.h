/*
 * Declares the core-profile enumerations, each paired with the constant table that converts it to
 * and from text. Code holds the typed value and goes through the matching table whenever it needs
 * the text. A new enumerator also needs a row in its table: without one, toString() returns an
 * empty string and fromString() gives the fallback for its text. The tables are built at run time
 * during static initialisation, so a static initialiser in another source file cannot rely on them
 * being ready.
 */
#ifndef OCPP_TYPES_OCPP16_CORE_PROFILE_ENUMS_H
#define OCPP_TYPES_OCPP16_CORE_PROFILE_ENUMS_H

#include <cstdint>

#include "enum_to_string_from_string.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

// Core profile: enumerations and their text tables

enum class AuthorizationStatus : std::int32_t {
    // Zero is what a value-initialised status holds, so IdTagInfo and IdTokenInfoType start out as
    // Accepted until a status is set. Renumbering would change that default.
    Accepted = 0,
    Blocked = 1,
    Expired = 2,
    Invalid = 3,
    // This value is last here but third in the table; the two orders are independent because each
    // row names its enumerator.
    ConcurrentTx = 4,
};
extern const EnumToStringFromString<AuthorizationStatus> AuthorizationStatusHelper;

enum class RegistrationStatus : std::int32_t {
    // The zero value and the text fallback differ: RegistrationStatus{} is Accepted, while an
    // unknown text reads as Rejected.
    Accepted = 0,
    Pending = 1,
    Rejected = 2,
};
extern const EnumToStringFromString<RegistrationStatus> RegistrationStatusHelper;

enum class AvailabilityType : std::int32_t {
    Inoperative = 0,
    Operative = 1,
};
extern const EnumToStringFromString<AvailabilityType> AvailabilityTypeHelper;

enum class AvailabilityStatus : std::int32_t {
    Accepted = 0,
    Rejected = 1,
    Scheduled = 2,
};
extern const EnumToStringFromString<AvailabilityStatus> AvailabilityStatusHelper;

enum class ConfigurationStatus : std::int32_t {
    Accepted = 0,
    Rejected = 1,
    RebootRequired = 2,
    NotSupported = 3,
};
extern const EnumToStringFromString<ConfigurationStatus> ConfigurationStatusHelper;

enum class ClearCacheStatus : std::int32_t {
    Accepted = 0,
    Rejected = 1,
};
extern const EnumToStringFromString<ClearCacheStatus> ClearCacheStatusHelper;

enum class DataTransferStatus : std::int32_t {
    Accepted = 0,
    Rejected = 1,
    UnknownMessageId = 2,
    UnknownVendorId = 3,
};
extern const EnumToStringFromString<DataTransferStatus> DataTransferStatusHelper;

enum class ReadingContext : std::int32_t {
    // Names leave out the dots of the texts, as in InterruptionBegin for "Interruption.Begin", so
    // a text cannot be derived from the name; it has to come from the table.
    InterruptionBegin = 0,
    InterruptionEnd = 1,
    Other = 2,
    SampleClock = 3,
    SamplePeriodic = 4,
    TransactionBegin = 5,
    TransactionEnd = 6,
    Trigger = 7,
};
extern const EnumToStringFromString<ReadingContext> ReadingContextHelper;

enum class ValueFormat : std::int32_t {
    Raw = 0,
    SignedData = 1,
};
extern const EnumToStringFromString<ValueFormat> ValueFormatHelper;

enum class Measurand : std::int32_t {
    CurrentExport = 0,
    CurrentImport = 1,
    CurrentOffered = 2,
    // Register values are numbered before the interval ones, unlike the rows of the table, so a
    // row's position must not be used as a value.
    EnergyActiveExportRegister = 3,
    EnergyActiveImportRegister = 4,
    EnergyReactiveExportRegister = 5,
    EnergyReactiveImportRegister = 6,
    EnergyActiveExportInterval = 7,
    EnergyActiveImportInterval = 8,
    EnergyReactiveExportInterval = 9,
    EnergyReactiveImportInterval = 10,
    Frequency = 11,
    PowerActiveExport = 12,
    PowerActiveImport = 13,
    PowerFactor = 14,
    PowerOffered = 15,
    PowerReactiveExport = 16,
    PowerReactiveImport = 17,
    RPM = 18,
    SoC = 19,
    Temperature = 20,
    Voltage = 21,
};
extern const EnumToStringFromString<Measurand> MeasurandHelper;

enum class Phase : std::int32_t {
    L1 = 0,
    L2 = 1,
    L3 = 2,
    N = 3,
    // Values from here on join two names with an underscore, which the table writes as a hyphen.
    L1_N = 4,
    L2_N = 5,
    L3_N = 6,
    L1_L2 = 7,
    L2_L3 = 8,
    L3_L1 = 9,
};
extern const EnumToStringFromString<Phase> PhaseHelper;

enum class Location : std::int32_t {
    Body = 0,
    Cable = 1,
    EV = 2,
    Inlet = 3,
    Outlet = 4,
};
extern const EnumToStringFromString<Location> LocationHelper;

enum class UnitOfMeasure : std::int32_t {
    // UnitOfMeasure{} is Wh, whereas an unknown text reads as Celsius, value 12.
    Wh = 0,
    kWh = 1,
    varh = 2,
    kvarh = 3,
    W = 4,
    kW = 5,
    VA = 6,
    kVA = 7,
    var = 8,
    kvar = 9,
    A = 10,
    V = 11,
    Celsius = 12,
    Fahrenheit = 13,
    K = 14,
    Percent = 15,
};
extern const EnumToStringFromString<UnitOfMeasure> UnitOfMeasureHelper;

enum class RemoteStartStopStatus : std::int32_t {
    Accepted = 0,
    Rejected = 1,
};
extern const EnumToStringFromString<RemoteStartStopStatus> RemoteStartStopStatusHelper;

enum class ResetType : std::int32_t {
    Hard = 0,
    Soft = 1,
};
extern const EnumToStringFromString<ResetType> ResetTypeHelper;

enum class ResetStatus : std::int32_t {
    Accepted = 0,
    Rejected = 1,
};
extern const EnumToStringFromString<ResetStatus> ResetStatusHelper;

enum class ChargePointErrorCode : std::int32_t {
    ConnectorLockFailure = 0,
    EVCommunicationError = 1,
    GroundFailure = 2,
    HighTemperature = 3,
    InternalError = 4,
    LocalListConflict = 5,
    // NoError is 6, not 0: a value-initialised ChargePointErrorCode is ConnectorLockFailure, so
    // code that means no error has to set it explicitly.
    NoError = 6,
    OtherError = 7,
    OverCurrentFailure = 8,
    OverVoltage = 9,
    PowerMeterFailure = 10,
    PowerSwitchFailure = 11,
    ReaderFailure = 12,
    ResetFailure = 13,
    UnderVoltage = 14,
    WeakSignal = 15,
};
extern const EnumToStringFromString<ChargePointErrorCode> ChargePointErrorCodeHelper;

enum class ChargePointStatus : std::int32_t {
    Available = 0,
    // Preparing has value 1 but is not the text fallback; that follows the table's row order,
    // where Charging comes second.
    Preparing = 1,
    Charging = 2,
    SuspendedEVSE = 3,
    SuspendedEV = 4,
    Finishing = 5,
    Reserved = 6,
    Unavailable = 7,
    Faulted = 8,
};
extern const EnumToStringFromString<ChargePointStatus> ChargePointStatusHelper;

enum class Reason : std::int32_t {
    DeAuthorized = 0,
    EmergencyStop = 1,
    EVDisconnected = 2,
    HardReset = 3,
    Local = 4,
    Other = 5,
    PowerLoss = 6,
    Reboot = 7,
    Remote = 8,
    SoftReset = 9,
    UnlockCommand = 10,
};
extern const EnumToStringFromString<Reason> ReasonHelper;

enum class UnlockStatus : std::int32_t {
    Unlocked = 0,
    UnlockFailed = 1,
    NotSupported = 2,
};
extern const EnumToStringFromString<UnlockStatus> UnlockStatusHelper;

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP16_CORE_PROFILE_ENUMS_H
