#ifndef OCPP_TYPES_OCPP20_TRANSACTION_ENUMS_H
#define OCPP_TYPES_OCPP20_TRANSACTION_ENUMS_H

#include "ocpp20/enum_rows.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Authorization, local list, transactions, meter values and reservations: enumerations numbered by row
// position, and their text tables

#define OCPP20_AUTHORIZATION_STATUS_ROWS(ROW)     \
    ROW(Accepted, "Accepted")                     \
    ROW(Blocked, "Blocked")                       \
    ROW(ConcurrentTx, "ConcurrentTx")             \
    ROW(Expired, "Expired")                       \
    ROW(Invalid, "Invalid")                       \
    ROW(NoCredit, "NoCredit")                     \
    ROW(NotAllowedTypeEVSE, "NotAllowedTypeEVSE") \
    ROW(NotAtThisLocation, "NotAtThisLocation")   \
    ROW(NotAtThisTime, "NotAtThisTime")           \
    ROW(Unknown, "Unknown")
OCPP20_ENUM_TYPE(AuthorizationStatus, OCPP20_AUTHORIZATION_STATUS_ROWS)

#define OCPP20_AUTHORIZE_CERTIFICATE_STATUS_ROWS(ROW)     \
    ROW(Accepted, "Accepted")                             \
    ROW(SignatureError, "SignatureError")                 \
    ROW(CertificateExpired, "CertificateExpired")         \
    ROW(CertificateRevoked, "CertificateRevoked")         \
    ROW(NoCertificateAvailable, "NoCertificateAvailable") \
    ROW(CertChainError, "CertChainError")                 \
    ROW(ContractCancelled, "ContractCancelled")
OCPP20_ENUM_TYPE(AuthorizeCertificateStatus, OCPP20_AUTHORIZE_CERTIFICATE_STATUS_ROWS)

#define OCPP20_ID_TOKEN_ROWS(ROW) \
    ROW(Central, "Central")       \
    ROW(eMAID, "eMAID")           \
    ROW(ISO14443, "ISO14443")     \
    ROW(ISO15693, "ISO15693")     \
    ROW(KeyCode, "KeyCode")       \
    ROW(Local, "Local")           \
    ROW(MacAddress, "MacAddress") \
    ROW(NoAuthorization, "NoAuthorization")
OCPP20_ENUM_TYPE(IdToken, OCPP20_ID_TOKEN_ROWS)

#define OCPP20_CLEAR_CACHE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")               \
    ROW(Rejected, "Rejected")
OCPP20_ENUM_TYPE(ClearCacheStatus, OCPP20_CLEAR_CACHE_STATUS_ROWS)

#define OCPP20_SEND_LOCAL_LIST_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                   \
    ROW(Failed, "Failed")                       \
    ROW(VersionMismatch, "VersionMismatch")
OCPP20_ENUM_TYPE(SendLocalListStatus, OCPP20_SEND_LOCAL_LIST_STATUS_ROWS)

#define OCPP20_UPDATE_ROWS(ROW)       \
    ROW(Differential, "Differential") \
    ROW(Full, "Full")
OCPP20_ENUM_TYPE(Update, OCPP20_UPDATE_ROWS)

#define OCPP20_REQUEST_START_STOP_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                      \
    ROW(Rejected, "Rejected")
OCPP20_ENUM_TYPE(RequestStartStopStatus, OCPP20_REQUEST_START_STOP_STATUS_ROWS)

#define OCPP20_TRANSACTION_EVENT_ROWS(ROW) \
    ROW(Ended, "Ended")                    \
    ROW(Started, "Started")                \
    ROW(Updated, "Updated")
OCPP20_ENUM_TYPE(TransactionEvent, OCPP20_TRANSACTION_EVENT_ROWS)

#define OCPP20_TRIGGER_REASON_ROWS(ROW)               \
    ROW(Authorized, "Authorized")                     \
    ROW(CablePluggedIn, "CablePluggedIn")             \
    ROW(ChargingRateChanged, "ChargingRateChanged")   \
    ROW(ChargingStateChanged, "ChargingStateChanged") \
    ROW(Deauthorized, "Deauthorized")                 \
    ROW(EnergyLimitReached, "EnergyLimitReached")     \
    ROW(EVCommunicationLost, "EVCommunicationLost")   \
    ROW(EVConnectTimeout, "EVConnectTimeout")         \
    ROW(MeterValueClock, "MeterValueClock")           \
    ROW(MeterValuePeriodic, "MeterValuePeriodic")     \
    ROW(TimeLimitReached, "TimeLimitReached")         \
    ROW(Trigger, "Trigger")                           \
    ROW(UnlockCommand, "UnlockCommand")               \
    ROW(StopAuthorized, "StopAuthorized")             \
    ROW(EVDeparted, "EVDeparted")                     \
    ROW(EVDetected, "EVDetected")                     \
    ROW(RemoteStop, "RemoteStop")                     \
    ROW(RemoteStart, "RemoteStart")                   \
    ROW(AbnormalCondition, "AbnormalCondition")       \
    ROW(SignedDataReceived, "SignedDataReceived")     \
    ROW(ResetCommand, "ResetCommand")
OCPP20_ENUM_TYPE(TriggerReason, OCPP20_TRIGGER_REASON_ROWS)

#define OCPP20_REASON_ROWS(ROW)                   \
    ROW(DeAuthorized, "DeAuthorized")             \
    ROW(EmergencyStop, "EmergencyStop")           \
    ROW(EnergyLimitReached, "EnergyLimitReached") \
    ROW(EVDisconnected, "EVDisconnected")         \
    ROW(GroundFault, "GroundFault")               \
    ROW(ImmediateReset, "ImmediateReset")         \
    ROW(Local, "Local")                           \
    ROW(LocalOutOfCredit, "LocalOutOfCredit")     \
    ROW(MasterPass, "MasterPass")                 \
    ROW(Other, "Other")                           \
    ROW(OvercurrentFault, "OvercurrentFault")     \
    ROW(PowerLoss, "PowerLoss")                   \
    ROW(PowerQuality, "PowerQuality")             \
    ROW(Reboot, "Reboot")                         \
    ROW(Remote, "Remote")                         \
    ROW(SOCLimitReached, "SOCLimitReached")       \
    ROW(StoppedByEV, "StoppedByEV")               \
    ROW(TimeLimitReached, "TimeLimitReached")     \
    ROW(Timeout, "Timeout")
OCPP20_ENUM_TYPE(Reason, OCPP20_REASON_ROWS)

#define OCPP20_CHARGING_STATE_ROWS(ROW) \
    ROW(Charging, "Charging")           \
    ROW(EVConnected, "EVConnected")     \
    ROW(SuspendedEV, "SuspendedEV")     \
    ROW(SuspendedEVSE, "SuspendedEVSE") \
    ROW(Idle, "Idle")
OCPP20_ENUM_TYPE(ChargingState, OCPP20_CHARGING_STATE_ROWS)

#define OCPP20_MEASURAND_ROWS(ROW)                                       \
    ROW(CurrentExport, "Current.Export")                                 \
    ROW(CurrentImport, "Current.Import")                                 \
    ROW(CurrentOffered, "Current.Offered")                               \
    ROW(EnergyActiveExportRegister, "Energy.Active.Export.Register")     \
    ROW(EnergyActiveImportRegister, "Energy.Active.Import.Register")     \
    ROW(EnergyReactiveExportRegister, "Energy.Reactive.Export.Register") \
    ROW(EnergyReactiveImportRegister, "Energy.Reactive.Import.Register") \
    ROW(EnergyActiveExportInterval, "Energy.Active.Export.Interval")     \
    ROW(EnergyActiveImportInterval, "Energy.Active.Import.Interval")     \
    ROW(EnergyActiveNet, "Energy.Active.Net")                            \
    ROW(EnergyReactiveExportInterval, "Energy.Reactive.Export.Interval") \
    ROW(EnergyReactiveImportInterval, "Energy.Reactive.Import.Interval") \
    ROW(EnergyReactiveNet, "Energy.Reactive.Net")                        \
    ROW(EnergyApparentNet, "Energy.Apparent.Net")                        \
    ROW(EnergyApparentImport, "Energy.Apparent.Import")                  \
    ROW(EnergyApparentExport, "Energy.Apparent.Export")                  \
    ROW(Frequency, "Frequency")                                          \
    ROW(PowerActiveExport, "Power.Active.Export")                        \
    ROW(PowerActiveImport, "Power.Active.Import")                        \
    ROW(PowerFactor, "Power.Factor")                                     \
    ROW(PowerOffered, "Power.Offered")                                   \
    ROW(PowerReactiveExport, "Power.Reactive.Export")                    \
    ROW(PowerReactiveImport, "Power.Reactive.Import")                    \
    ROW(SoC, "SoC")                                                      \
    ROW(Voltage, "Voltage")
OCPP20_ENUM_TYPE(Measurand, OCPP20_MEASURAND_ROWS)

#define OCPP20_PHASE_ROWS(ROW) \
    ROW(L1, "L1")              \
    ROW(L2, "L2")              \
    ROW(L3, "L3")              \
    ROW(N, "N")                \
    ROW(L1_N, "L1-N")          \
    ROW(L2_N, "L2-N")          \
    ROW(L3_N, "L3-N")          \
    ROW(L1_L2, "L1-L2")        \
    ROW(L2_L3, "L2-L3")        \
    ROW(L3_L1, "L3-L1")
OCPP20_ENUM_TYPE(Phase, OCPP20_PHASE_ROWS)

#define OCPP20_READING_CONTEXT_ROWS(ROW)         \
    ROW(InterruptionBegin, "Interruption.Begin") \
    ROW(InterruptionEnd, "Interruption.End")     \
    ROW(Other, "Other")                          \
    ROW(SampleClock, "Sample.Clock")             \
    ROW(SamplePeriodic, "Sample.Periodic")       \
    ROW(TransactionBegin, "Transaction.Begin")   \
    ROW(TransactionEnd, "Transaction.End")       \
    ROW(Trigger, "Trigger")
OCPP20_ENUM_TYPE(ReadingContext, OCPP20_READING_CONTEXT_ROWS)

#define OCPP20_LOCATION_ROWS(ROW) \
    ROW(Body, "Body")             \
    ROW(Cable, "Cable")           \
    ROW(EV, "EV")                 \
    ROW(Inlet, "Inlet")           \
    ROW(Outlet, "Outlet")
OCPP20_ENUM_TYPE(Location, OCPP20_LOCATION_ROWS)

#define OCPP20_RESERVE_NOW_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")               \
    ROW(Faulted, "Faulted")                 \
    ROW(Occupied, "Occupied")               \
    ROW(Rejected, "Rejected")               \
    ROW(Unavailable, "Unavailable")
OCPP20_ENUM_TYPE(ReserveNowStatus, OCPP20_RESERVE_NOW_STATUS_ROWS)

#define OCPP20_CANCEL_RESERVATION_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                      \
    ROW(Rejected, "Rejected")
OCPP20_ENUM_TYPE(CancelReservationStatus, OCPP20_CANCEL_RESERVATION_STATUS_ROWS)

#define OCPP20_RESERVATION_UPDATE_STATUS_ROWS(ROW) \
    ROW(Expired, "Expired")                        \
    ROW(Removed, "Removed")
OCPP20_ENUM_TYPE(ReservationUpdateStatus, OCPP20_RESERVATION_UPDATE_STATUS_ROWS)

#define OCPP20_CONNECTOR_ROWS(ROW)          \
    ROW(cCCS1, "cCCS1")                     \
    ROW(cCCS2, "cCCS2")                     \
    ROW(cG105, "cG105")                     \
    ROW(cTesla, "cTesla")                   \
    ROW(cType1, "cType1")                   \
    ROW(cType2, "cType2")                   \
    ROW(s309_1P_16A, "s309-1P-16A")         \
    ROW(s309_1P_32A, "s309-1P-32A")         \
    ROW(s309_3P_16A, "s309-3P-16A")         \
    ROW(s309_3P_32A, "s309-3P-32A")         \
    ROW(sBS1361, "sBS1361")                 \
    ROW(sCEE_7_7, "sCEE-7-7")               \
    ROW(sType2, "sType2")                   \
    ROW(sType3, "sType3")                   \
    ROW(Other1PhMax16A, "Other1PhMax16A")   \
    ROW(Other1PhOver16A, "Other1PhOver16A") \
    ROW(Other3Ph, "Other3Ph")               \
    ROW(Pan, "Pan")                         \
    ROW(wInductive, "wInductive")           \
    ROW(wResonant, "wResonant")             \
    ROW(Undetermined, "Undetermined")       \
    ROW(Unknown, "Unknown")
OCPP20_ENUM_TYPE(Connector, OCPP20_CONNECTOR_ROWS)

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_TRANSACTION_ENUMS_H
