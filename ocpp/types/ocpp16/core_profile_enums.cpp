/*
 * Defines the constant tables that turn the core-profile enumerations into their texts and back.
 * Each table is built from its rows during static initialisation and is then only read, through
 * toString(), fromString(), isValid() or find(). Two tables name their fallback value; the others
 * pass rows alone, so their second row is what fromString() returns for an unknown text, and
 * reordering rows can change behaviour. The header has to be included here because its extern
 * declarations give these namespace-scope const objects external linkage; without them, other
 * files could not link to the tables.
 */
#include "ocpp16/core_profile_enums.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

// The explicit fallback makes an unrecognised status read as Invalid; the default rule would pick
// the second row, Blocked. Matching is case-sensitive, so "accepted" also gives Invalid.
const EnumToStringFromString<AuthorizationStatus> AuthorizationStatusHelper(
    {
        {AuthorizationStatus::Accepted, "Accepted"},
        {AuthorizationStatus::Blocked, "Blocked"},
        {AuthorizationStatus::ConcurrentTx, "ConcurrentTx"},
        {AuthorizationStatus::Expired, "Expired"},
        {AuthorizationStatus::Invalid, "Invalid"},
    },
    AuthorizationStatus::Invalid);

// An unknown text gives Rejected, the third row. Without the last argument it would give Pending.
const EnumToStringFromString<RegistrationStatus> RegistrationStatusHelper(
    {
        {RegistrationStatus::Accepted, "Accepted"},
        {RegistrationStatus::Pending, "Pending"},
        {RegistrationStatus::Rejected, "Rejected"},
    },
    RegistrationStatus::Rejected);

// With no fallback argument the second row decides: fromString("operative") finds no exact match
// and still returns Operative, just as the exact text does. Only isValid() or find() tells the two
// cases apart.
const EnumToStringFromString<AvailabilityType> AvailabilityTypeHelper(
    {
        {AvailabilityType::Inoperative, "Inoperative"},
        {AvailabilityType::Operative, "Operative"},
    });

// Rejected has to stay second, since that position makes it the result for an unknown text.
const EnumToStringFromString<AvailabilityStatus> AvailabilityStatusHelper(
    {
        {AvailabilityStatus::Accepted, "Accepted"},
        {AvailabilityStatus::Rejected, "Rejected"},
        {AvailabilityStatus::Scheduled, "Scheduled"},
    });

// Keeping Rejected in second place makes an unknown text read as a plain refusal and not as
// RebootRequired or NotSupported.
const EnumToStringFromString<ConfigurationStatus> ConfigurationStatusHelper(
    {
        {ConfigurationStatus::Accepted, "Accepted"},
        {ConfigurationStatus::Rejected, "Rejected"},
        {ConfigurationStatus::RebootRequired, "RebootRequired"},
        {ConfigurationStatus::NotSupported, "NotSupported"},
    });

// A row inserted between these two would become the fallback in place of Rejected.
const EnumToStringFromString<ClearCacheStatus> ClearCacheStatusHelper(
    {
        {ClearCacheStatus::Accepted, "Accepted"},
        {ClearCacheStatus::Rejected, "Rejected"},
    });

// An unknown text reads as Rejected, so the two Unknown values come back only for their own exact
// texts.
const EnumToStringFromString<DataTransferStatus> DataTransferStatusHelper(
    {
        {DataTransferStatus::Accepted, "Accepted"},
        {DataTransferStatus::Rejected, "Rejected"},
        {DataTransferStatus::UnknownMessageId, "UnknownMessageId"},
        {DataTransferStatus::UnknownVendorId, "UnknownVendorId"},
    });

// The texts contain dots that the enumerator names cannot have. "SampleClock" without its dot is
// therefore unknown and reads as InterruptionEnd, the second row; Other, in third place, is not
// the fallback.
const EnumToStringFromString<ReadingContext> ReadingContextHelper(
    {
        {ReadingContext::InterruptionBegin, "Interruption.Begin"},
        {ReadingContext::InterruptionEnd, "Interruption.End"},
        {ReadingContext::Other, "Other"},
        {ReadingContext::SampleClock, "Sample.Clock"},
        {ReadingContext::SamplePeriodic, "Sample.Periodic"},
        {ReadingContext::TransactionBegin, "Transaction.Begin"},
        {ReadingContext::TransactionEnd, "Transaction.End"},
        {ReadingContext::Trigger, "Trigger"},
    });

// An unknown text reads as SignedData. A caller that must notice this can use find(), which
// returns false and leaves its output value untouched.
const EnumToStringFromString<ValueFormat> ValueFormatHelper(
    {
        {ValueFormat::Raw, "Raw"},
        {ValueFormat::SignedData, "SignedData"},
    });

// Rows follow the order of the texts, not of the numeric values, and lookups do not depend on
// either. For example, "Energy.Active.Import.Register" is the seventh row but maps to value 4, and
// toString() of that value returns the same text. Position matters only for the second row: an
// unknown text reads as CurrentImport.
const EnumToStringFromString<Measurand> MeasurandHelper(
    {
        {Measurand::CurrentExport, "Current.Export"},
        {Measurand::CurrentImport, "Current.Import"},
        {Measurand::CurrentOffered, "Current.Offered"},
        {Measurand::EnergyActiveExportInterval, "Energy.Active.Export.Interval"},
        {Measurand::EnergyActiveExportRegister, "Energy.Active.Export.Register"},
        {Measurand::EnergyActiveImportInterval, "Energy.Active.Import.Interval"},
        {Measurand::EnergyActiveImportRegister, "Energy.Active.Import.Register"},
        {Measurand::EnergyReactiveExportInterval, "Energy.Reactive.Export.Interval"},
        {Measurand::EnergyReactiveExportRegister, "Energy.Reactive.Export.Register"},
        {Measurand::EnergyReactiveImportInterval, "Energy.Reactive.Import.Interval"},
        {Measurand::EnergyReactiveImportRegister, "Energy.Reactive.Import.Register"},
        {Measurand::Frequency, "Frequency"},
        {Measurand::PowerActiveExport, "Power.Active.Export"},
        {Measurand::PowerActiveImport, "Power.Active.Import"},
        {Measurand::PowerFactor, "Power.Factor"},
        {Measurand::PowerOffered, "Power.Offered"},
        {Measurand::PowerReactiveExport, "Power.Reactive.Export"},
        {Measurand::PowerReactiveImport, "Power.Reactive.Import"},
        {Measurand::RPM, "RPM"},
        {Measurand::SoC, "SoC"},
        {Measurand::Temperature, "Temperature"},
        {Measurand::Voltage, "Voltage"},
    });

// An underscore in a name stands for a hyphen in the text: L1_N is written "L1-N". The spelling
// "L1_N" is not in the table and reads as L2, the second row.
const EnumToStringFromString<Phase> PhaseHelper(
    {
        {Phase::L1, "L1"},
        {Phase::L2, "L2"},
        {Phase::L3, "L3"},
        {Phase::N, "N"},
        {Phase::L1_N, "L1-N"},
        {Phase::L2_N, "L2-N"},
        {Phase::L3_N, "L3-N"},
        {Phase::L1_L2, "L1-L2"},
        {Phase::L2_L3, "L2-L3"},
        {Phase::L3_L1, "L3-L1"},
    });

// An unknown text reads as Cable, the second row.
const EnumToStringFromString<Location> LocationHelper(
    {
        {Location::Body, "Body"},
        {Location::Cable, "Cable"},
        {Location::EV, "EV"},
        {Location::Inlet, "Inlet"},
        {Location::Outlet, "Outlet"},
    });

// Several texts differ only by a prefix or suffix, such as "var", "varh", "kvar" and "kvarh", so
// whole-text matching is what separates them. Case counts too: "kwh" does not match "kWh" and
// reads as Celsius, the second row.
const EnumToStringFromString<UnitOfMeasure> UnitOfMeasureHelper(
    {
        {UnitOfMeasure::A, "A"},
        {UnitOfMeasure::Celsius, "Celsius"},
        {UnitOfMeasure::Fahrenheit, "Fahrenheit"},
        {UnitOfMeasure::K, "K"},
        {UnitOfMeasure::kVA, "kVA"},
        {UnitOfMeasure::kvar, "kvar"},
        {UnitOfMeasure::kvarh, "kvarh"},
        {UnitOfMeasure::kW, "kW"},
        {UnitOfMeasure::kWh, "kWh"},
        {UnitOfMeasure::Percent, "Percent"},
        {UnitOfMeasure::V, "V"},
        {UnitOfMeasure::VA, "VA"},
        {UnitOfMeasure::var, "var"},
        {UnitOfMeasure::varh, "varh"},
        {UnitOfMeasure::W, "W"},
        {UnitOfMeasure::Wh, "Wh"},
    });

const EnumToStringFromString<RemoteStartStopStatus> RemoteStartStopStatusHelper(
    {
        {RemoteStartStopStatus::Accepted, "Accepted"},
        {RemoteStartStopStatus::Rejected, "Rejected"},
    });

// An unknown text reads as Soft; swapping the two rows would turn it into Hard.
const EnumToStringFromString<ResetType> ResetTypeHelper(
    {
        {ResetType::Hard, "Hard"},
        {ResetType::Soft, "Soft"},
    });

const EnumToStringFromString<ResetStatus> ResetStatusHelper(
    {
        {ResetStatus::Accepted, "Accepted"},
        {ResetStatus::Rejected, "Rejected"},
    });

// NoError and OtherError play no special part in the lookup. An unknown text reads as
// EVCommunicationError because that row is second.
const EnumToStringFromString<ChargePointErrorCode> ChargePointErrorCodeHelper(
    {
        {ChargePointErrorCode::ConnectorLockFailure, "ConnectorLockFailure"},
        {ChargePointErrorCode::EVCommunicationError, "EVCommunicationError"},
        {ChargePointErrorCode::GroundFailure, "GroundFailure"},
        {ChargePointErrorCode::HighTemperature, "HighTemperature"},
        {ChargePointErrorCode::InternalError, "InternalError"},
        {ChargePointErrorCode::LocalListConflict, "LocalListConflict"},
        {ChargePointErrorCode::NoError, "NoError"},
        {ChargePointErrorCode::OtherError, "OtherError"},
        {ChargePointErrorCode::OverCurrentFailure, "OverCurrentFailure"},
        {ChargePointErrorCode::OverVoltage, "OverVoltage"},
        {ChargePointErrorCode::PowerMeterFailure, "PowerMeterFailure"},
        {ChargePointErrorCode::PowerSwitchFailure, "PowerSwitchFailure"},
        {ChargePointErrorCode::ReaderFailure, "ReaderFailure"},
        {ChargePointErrorCode::ResetFailure, "ResetFailure"},
        {ChargePointErrorCode::UnderVoltage, "UnderVoltage"},
        {ChargePointErrorCode::WeakSignal, "WeakSignal"},
    });

// "SuspendedEV" is the beginning of "SuspendedEVSE"; the lookup compares whole texts, so neither
// is taken for the other. An unknown text reads as Charging.
const EnumToStringFromString<ChargePointStatus> ChargePointStatusHelper(
    {
        {ChargePointStatus::Available, "Available"},
        {ChargePointStatus::Charging, "Charging"},
        {ChargePointStatus::Faulted, "Faulted"},
        {ChargePointStatus::Finishing, "Finishing"},
        {ChargePointStatus::Preparing, "Preparing"},
        {ChargePointStatus::Reserved, "Reserved"},
        {ChargePointStatus::SuspendedEV, "SuspendedEV"},
        {ChargePointStatus::SuspendedEVSE, "SuspendedEVSE"},
        {ChargePointStatus::Unavailable, "Unavailable"},
    });

// Other is returned for the text "Other" alone; an unknown reason reads as EmergencyStop, the
// second row.
const EnumToStringFromString<Reason> ReasonHelper(
    {
        {Reason::DeAuthorized, "DeAuthorized"},
        {Reason::EmergencyStop, "EmergencyStop"},
        {Reason::EVDisconnected, "EVDisconnected"},
        {Reason::HardReset, "HardReset"},
        {Reason::Local, "Local"},
        {Reason::Other, "Other"},
        {Reason::PowerLoss, "PowerLoss"},
        {Reason::Reboot, "Reboot"},
        {Reason::Remote, "Remote"},
        {Reason::SoftReset, "SoftReset"},
        {Reason::UnlockCommand, "UnlockCommand"},
    });

// UnlockFailed in second place makes an unknown text read as a failure, never as Unlocked.
const EnumToStringFromString<UnlockStatus> UnlockStatusHelper(
    {
        {UnlockStatus::Unlocked, "Unlocked"},
        {UnlockStatus::UnlockFailed, "UnlockFailed"},
        {UnlockStatus::NotSupported, "NotSupported"},
    });

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp
