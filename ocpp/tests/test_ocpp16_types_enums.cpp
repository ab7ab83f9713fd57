/*
 * Pins the text tables of the OCPP 1.6 enumerations and a few action-name constants. A shared
 * template takes one table, its texts in the numeric order of the enumerators and the number
 * expected for an unknown text, and checks both directions; one long test feeds it table after
 * table. The smaller tests cover what that walk leaves open: exact matching, texts that belong to
 * a sibling table, refusing results for damaged stored statuses, and rows that repeat a value. The
 * tables are only read, so the tests do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "messages/ocpp16/action_names.h"
#include "ocpp16/core_profile_enums.h"
#include "ocpp16/feature_profile_enums.h"
#include "ocpp16/security_enums.h"

using namespace ocpp::types;
using namespace ocpp::types::ocpp16;
using namespace ocpp::messages::ocpp16;

namespace {

/** Checks a table against its texts in numeric order and the value of an unknown text */
template <typename E>
void walk(const char* name, const EnumToStringFromString<E>& table, const std::vector<std::string>& texts,
          std::int32_t fallback) {
    // The assertions sit in a shared template, so file and line alone would not tell which table
    // failed; this adds the table's name to each failure message.
    SCOPED_TRACE(name);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The index is taken as the enumerator's number, so a list must follow the enum without
        // gaps: the texts Hard, Soft demand Hard = 0 and Soft = 1. An enumerator inserted in the
        // middle shifts the later ones and fails here until the list is changed too.
        const E value = static_cast<E>(i);
        EXPECT_EQ(table.toString(value), texts[i]) << i;
        EXPECT_EQ(table.fromString(texts[i]), value) << texts[i];
        EXPECT_TRUE(table.isValid(texts[i])) << texts[i];
    }
    // One past the last listed text must have no text of its own, which makes the list a
    // completeness check. With the two ResetType texts this probes number 2, so a third row added
    // to that table alone would be noticed.
    EXPECT_EQ(table.toString(static_cast<E>(texts.size())), "");
    EXPECT_EQ(table.toString(static_cast<E>(-1)), "");
    // A known text with a trailing blank, such as "Accepted ", has to be unknown as well: input is
    // not trimmed before the lookup.
    for (const std::string& unknown : {std::string("NotAText"), std::string(""), texts[0] + " "}) {
        EXPECT_FALSE(table.isValid(unknown)) << unknown;
        // fromString gives no sign of failure, since an unknown text comes back as an ordinary
        // enumerator. A caller that must tell the two apart has to ask isValid.
        EXPECT_EQ(table.fromString(unknown), static_cast<E>(fallback)) << unknown;
    }
}

}  // namespace

// The last argument of each call is the position, in the list before it, of the enumerator an
// unknown text turns into. For AuthorizationStatus, 3 points at Invalid. An enumerator added in
// front of that position moves the argument along with the texts.
TEST(Ocpp16Enums, EveryTableBothWays) {
    // Core profile
    walk("AuthorizationStatus", AuthorizationStatusHelper,
         {"Accepted", "Blocked", "Expired", "Invalid", "ConcurrentTx"}, 3);
    // Position 2 is Rejected. The value 1 used by many other tables would mean Pending here.
    walk("RegistrationStatus", RegistrationStatusHelper, {"Accepted", "Pending", "Rejected"}, 2);
    walk("AvailabilityType", AvailabilityTypeHelper, {"Inoperative", "Operative"}, 1);
    walk("AvailabilityStatus", AvailabilityStatusHelper, {"Accepted", "Rejected", "Scheduled"}, 1);
    walk("ConfigurationStatus", ConfigurationStatusHelper, {"Accepted", "Rejected", "RebootRequired", "NotSupported"},
         1);
    walk("ClearCacheStatus", ClearCacheStatusHelper, {"Accepted", "Rejected"}, 1);
    walk("DataTransferStatus", DataTransferStatusHelper,
         {"Accepted", "Rejected", "UnknownMessageId", "UnknownVendorId"}, 1);
    // An unknown context becomes Interruption.End at 1, not Other at 2: the fallback is a plain
    // position and need not be a neutral value.
    walk("ReadingContext", ReadingContextHelper,
         {"Interruption.Begin", "Interruption.End", "Other", "Sample.Clock", "Sample.Periodic", "Transaction.Begin",
          "Transaction.End", "Trigger"},
         1);
    walk("ValueFormat", ValueFormatHelper, {"Raw", "SignedData"}, 1);
    // The 22 texts take the numbers 0 to 21, so the probe behind the end uses 22. An unknown
    // measurand reads as Current.Import.
    walk("Measurand", MeasurandHelper,
         {"Current.Export", "Current.Import", "Current.Offered", "Energy.Active.Export.Register",
          "Energy.Active.Import.Register", "Energy.Reactive.Export.Register", "Energy.Reactive.Import.Register",
          "Energy.Active.Export.Interval", "Energy.Active.Import.Interval", "Energy.Reactive.Export.Interval",
          "Energy.Reactive.Import.Interval", "Frequency", "Power.Active.Export", "Power.Active.Import",
          "Power.Factor", "Power.Offered", "Power.Reactive.Export", "Power.Reactive.Import", "RPM", "SoC",
          "Temperature", "Voltage"},
         1);
    walk("Phase", PhaseHelper, {"L1", "L2", "L3", "N", "L1-N", "L2-N", "L3-N", "L1-L2", "L2-L3", "L3-L1"}, 1);
    walk("Location", LocationHelper, {"Body", "Cable", "EV", "Inlet", "Outlet"}, 1);
    // Counting from Wh at 0, position 12 is Celsius.
    walk("UnitOfMeasure", UnitOfMeasureHelper,
         {"Wh", "kWh", "varh", "kvarh", "W", "kW", "VA", "kVA", "var", "kvar", "A", "V", "Celsius", "Fahrenheit", "K",
          "Percent"},
         12);
    walk("RemoteStartStopStatus", RemoteStartStopStatusHelper, {"Accepted", "Rejected"}, 1);
    walk("ResetType", ResetTypeHelper, {"Hard", "Soft"}, 1);
    walk("ResetStatus", ResetStatusHelper, {"Accepted", "Rejected"}, 1);
    // An unknown code turns into EVCommunicationError at 1 and not into NoError at 6, so an
    // unreadable error still reads as an error.
    walk("ChargePointErrorCode", ChargePointErrorCodeHelper,
         {"ConnectorLockFailure", "EVCommunicationError", "GroundFailure", "HighTemperature", "InternalError",
          "LocalListConflict", "NoError", "OtherError", "OverCurrentFailure", "OverVoltage", "PowerMeterFailure",
          "PowerSwitchFailure", "ReaderFailure", "ResetFailure", "UnderVoltage", "WeakSignal"},
         1);
    // Position 2 is Charging, so an unknown status does not read as Available, which is 0.
    walk("ChargePointStatus", ChargePointStatusHelper,
         {"Available", "Preparing", "Charging", "SuspendedEVSE", "SuspendedEV", "Finishing", "Reserved",
          "Unavailable", "Faulted"},
         2);
    walk("Reason", ReasonHelper,
         {"DeAuthorized", "EmergencyStop", "EVDisconnected", "HardReset", "Local", "Other", "PowerLoss", "Reboot",
          "Remote", "SoftReset", "UnlockCommand"},
         1);
    walk("UnlockStatus", UnlockStatusHelper, {"Unlocked", "UnlockFailed", "NotSupported"}, 1);

    // Firmware, local-list, reservation, smart-charging and trigger profiles
    walk("CancelReservationStatus", CancelReservationStatusHelper, {"Accepted", "Rejected"}, 1);
    walk("ChargingProfilePurposeType", ChargingProfilePurposeTypeHelper,
         {"ChargePointMaxProfile", "TxDefaultProfile", "TxProfile"}, 1);
    walk("ClearChargingProfileStatus", ClearChargingProfileStatusHelper, {"Accepted", "Unknown"}, 1);
    walk("DiagnosticsStatus", DiagnosticsStatusHelper, {"Idle", "Uploaded", "UploadFailed", "Uploading"}, 1);
    walk("FirmwareStatus", FirmwareStatusHelper,
         {"Downloaded", "DownloadFailed", "Downloading", "Idle", "InstallationFailed", "Installing", "Installed"}, 1);
    walk("GetCompositeScheduleStatus", GetCompositeScheduleStatusHelper, {"Accepted", "Rejected"}, 1);
    // Rejected stands at 3 in this table, behind Faulted and Occupied, hence the different
    // fallback number.
    walk("ReservationStatus", ReservationStatusHelper, {"Accepted", "Faulted", "Occupied", "Rejected", "Unavailable"},
         3);
    walk("UpdateType", UpdateTypeHelper, {"Differential", "Full"}, 1);
    walk("UpdateStatus", UpdateStatusHelper, {"Accepted", "Failed", "NotSupported", "VersionMismatch"}, 1);
    walk("ChargingProfileStatus", ChargingProfileStatusHelper, {"Accepted", "Rejected", "NotSupported"}, 1);
    walk("ChargingProfileKindType", ChargingProfileKindTypeHelper, {"Absolute", "Recurring", "Relative"}, 1);
    walk("RecurrencyKindType", RecurrencyKindTypeHelper, {"Daily", "Weekly"}, 1);
    // Numbers belong to their own table: W and A are 0 and 1 here but 4 and 10 in UnitOfMeasure,
    // so casting one enum to the other gives a wrong unit.
    walk("ChargingRateUnitType", ChargingRateUnitTypeHelper, {"W", "A"}, 1);
    walk("MessageTrigger", MessageTriggerHelper,
         {"BootNotification", "DiagnosticsStatusNotification", "FirmwareStatusNotification", "Heartbeat",
          "MeterValues", "StatusNotification"},
         1);
    walk("TriggerMessageStatus", TriggerMessageStatusHelper, {"Accepted", "Rejected", "NotImplemented"}, 2);

    // Security extension and ISO 15118
    walk("CertificateSignedStatusEnumType", CertificateSignedStatusEnumTypeHelper, {"Accepted", "Rejected"}, 1);
    walk("DeleteCertificateStatusEnumType", DeleteCertificateStatusEnumTypeHelper,
         {"Accepted", "Failed", "NotFound"}, 1);
    // Position 1 is LogStatusNotification here and DiagnosticsStatusNotification in
    // MessageTrigger, so the same unknown text gives a different trigger in each table.
    walk("MessageTriggerEnumType", MessageTriggerEnumTypeHelper,
         {"BootNotification", "LogStatusNotification", "FirmwareStatusNotification", "Heartbeat", "MeterValues",
          "SignChargePointCertificate", "StatusNotification"},
         1);
    walk("TriggerMessageStatusEnumType", TriggerMessageStatusEnumTypeHelper,
         {"Accepted", "Rejected", "NotImplemented"}, 2);
    walk("CertificateActionEnumType", CertificateActionEnumTypeHelper, {"Install", "Update"}, 1);
    walk("Iso15118EVCertificateStatusEnumType", Iso15118EVCertificateStatusEnumTypeHelper, {"Accepted", "Failed"},
         1);
    walk("GetCertificateStatusEnumType", GetCertificateStatusEnumTypeHelper, {"Accepted", "Failed"}, 1);
    walk("CertificateUseEnumType", CertificateUseEnumTypeHelper,
         {"CentralSystemRootCertificate", "ManufacturerRootCertificate"}, 1);
    walk("GetInstalledCertificateStatusEnumType", GetInstalledCertificateStatusEnumTypeHelper,
         {"Accepted", "NotFound"}, 1);
    walk("LogEnumType", LogEnumTypeHelper, {"DiagnosticsLog", "SecurityLog"}, 1);
    walk("LogStatusEnumType", LogStatusEnumTypeHelper, {"Accepted", "Rejected", "AcceptedCanceled"}, 1);
    walk("CertificateStatusEnumType", CertificateStatusEnumTypeHelper, {"Accepted", "Failed", "Rejected"}, 1);
    // Position 5 is CertChainError, so an unknown result is still a refusal.
    walk("AuthorizeCertificateStatusEnumType", AuthorizeCertificateStatusEnumTypeHelper,
         {"Accepted", "SignatureError", "CertificateExpired", "CertificateRevoked", "NoCertificateAvailable",
          "CertChainError", "ContractCancelled"},
         5);
    // The one table in this test that falls back to its first entry, V2GRootCertificate.
    walk("InstallCertificateUseEnumType", InstallCertificateUseEnumTypeHelper,
         {"V2GRootCertificate", "MORootCertificate", "OEMRootCertificate"}, 0);
    walk("InstallCertificateStatusEnumType", InstallCertificateStatusEnumTypeHelper,
         {"Accepted", "Rejected", "Failed"}, 2);
    walk("UploadLogStatusEnumType", UploadLogStatusEnumTypeHelper,
         {"BadMessage", "Idle", "NotSupportedOperation", "PermissionDenied", "Uploaded", "UploadFailure",
          "Uploading"},
         1);
    walk("GenericStatusEnumType", GenericStatusEnumTypeHelper, {"Accepted", "Rejected"}, 1);
    walk("FirmwareStatusEnumType", FirmwareStatusEnumTypeHelper,
         {"Downloaded", "DownloadFailed", "Downloading", "DownloadScheduled", "DownloadPaused", "Idle",
          "InstallationFailed", "Installing", "Installed", "InstallRebooting", "InstallScheduled",
          "InstallVerificationFailed", "InvalidSignature", "SignatureVerified"},
         1);
    walk("UpdateFirmwareStatusEnumType", UpdateFirmwareStatusEnumTypeHelper,
         {"Accepted", "Rejected", "AcceptedCanceled", "InvalidCertificate", "RevokedCertificate"}, 1);
    // V2GCertificateChain takes 2 and pushes OEMRootCertificate to 3, while
    // InstallCertificateUseEnumType has OEMRootCertificate at 2. The two enums cannot be exchanged
    // by number.
    walk("GetCertificateIdUseEnumType", GetCertificateIdUseEnumTypeHelper,
         {"V2GRootCertificate", "MORootCertificate", "V2GCertificateChain", "OEMRootCertificate"}, 2);
    walk("HashAlgorithmEnumType", HashAlgorithmEnumTypeHelper, {"SHA256", "SHA384", "SHA512"}, 1);
}

// Sibling tables share many texts, so a mix-up between them would pass for the shared ones. The
// texts chosen here exist in one sibling and not in the other.
TEST(Ocpp16Enums, TextsAreExactAndPerTable) {
    EXPECT_FALSE(HashAlgorithmEnumTypeHelper.isValid("sha256"));
    // Soft comes back through the fallback, as position 1 of ResetType, and not because case is
    // ignored: the walk expects the same value for "NotAText".
    EXPECT_EQ(ResetTypeHelper.fromString("soft"), ResetType::Soft);
    EXPECT_FALSE(InstallCertificateUseEnumTypeHelper.isValid("V2GCertificateChain"));
    EXPECT_FALSE(MessageTriggerHelper.isValid("LogStatusNotification"));
    EXPECT_FALSE(MessageTriggerEnumTypeHelper.isValid("DiagnosticsStatusNotification"));
    EXPECT_FALSE(FirmwareStatusHelper.isValid("SignatureVerified"));
    // The near twin UploadFailed belongs to this table; UploadFailure is a text of
    // UploadLogStatusEnumType.
    EXPECT_FALSE(DiagnosticsStatusHelper.isValid("UploadFailure"));
}

// A lower-case first letter is enough to make a stored text unknown, so both results are the
// fallbacks of their tables, 2 and 3 in the walk.
TEST(Ocpp16Enums, UnknownTextOfAStoredStatusIsRefusing) {
    // The stored last registration status and cached authorisations must not unlock anything
    EXPECT_EQ(RegistrationStatusHelper.fromString("accepted"), RegistrationStatus::Rejected);
    EXPECT_EQ(AuthorizationStatusHelper.fromString("accepted"), AuthorizationStatus::Invalid);
}

TEST(EnumToStringFromString, LaterRowsOverrideEarlierOnes) {
    enum class E : std::int32_t { A = 0, B = 1 };
    // A has two rows. The later one decides what toString gives, while both texts keep leading to
    // A, so an old spelling stays readable when it is placed before the current one.
    const EnumToStringFromString<E> table({{E::A, "a"}, {E::B, "b"}, {E::A, "alpha"}});
    EXPECT_EQ(table.toString(E::A), "alpha");
    EXPECT_EQ(table.fromString("a"), E::A);
    EXPECT_EQ(table.fromString("alpha"), E::A);
    // No fallback is passed to this table, and an unknown text gives B, the enumerator numbered 1,
    // rather than A from the last row.
    EXPECT_EQ(table.fromString("x"), E::B);
}

// The ISO15118_ constants hold the same text as the plain ones, so an action text alone does not
// tell which variant of a message is meant.
TEST(Ocpp16ActionNames, ConstantsWhoseNameDiffersFromTheirText) {
    EXPECT_EQ(DIAGNOSTIC_STATUS_NOTIFICATION_ACTION, "DiagnosticsStatusNotification");
    EXPECT_EQ(GET_15118_EV_CERTIFICATE_ACTION, "Get15118EVCertificate");
    EXPECT_EQ(ISO15118_AUTHORIZE_ACTION, AUTHORIZE_ACTION);
    EXPECT_EQ(ISO15118_TRIGGER_MESSAGE_ACTION, TRIGGER_MESSAGE_ACTION);
    EXPECT_EQ(ISO15118_GET_INSTALLED_CERTIFICATE_IDS_ACTION, GET_INSTALLED_CERTIFICATE_IDS_ACTION);
    EXPECT_EQ(ISO15118_INSTALL_CERTIFICATE_ACTION, INSTALL_CERTIFICATE_ACTION);
}
