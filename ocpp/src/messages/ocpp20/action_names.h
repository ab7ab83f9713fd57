#ifndef OCPP_MESSAGES_OCPP20_ACTION_NAMES_H
#define OCPP_MESSAGES_OCPP20_ACTION_NAMES_H

#include <string>

namespace ocpp {
namespace messages {
namespace ocpp20 {

/**
 * Every action, in byte-wise order of its name: ACTION(CONSTANT, Name). CONSTANT is the name in
 * upper case; the list generates the name constants below, and users that need one entry per
 * action (registries, handlers) expand it with their own ACTION.
 */
#define OCPP20_ACTIONS(ACTION)                                                   \
    ACTION(AUTHORIZE, Authorize)                                                 \
    ACTION(BOOTNOTIFICATION, BootNotification)                                   \
    ACTION(CANCELRESERVATION, CancelReservation)                                 \
    ACTION(CERTIFICATESIGNED, CertificateSigned)                                 \
    ACTION(CHANGEAVAILABILITY, ChangeAvailability)                               \
    ACTION(CLEARCACHE, ClearCache)                                               \
    ACTION(CLEARCHARGINGPROFILE, ClearChargingProfile)                           \
    ACTION(CLEARDISPLAYMESSAGE, ClearDisplayMessage)                             \
    ACTION(CLEARVARIABLEMONITORING, ClearVariableMonitoring)                     \
    ACTION(CLEAREDCHARGINGLIMIT, ClearedChargingLimit)                           \
    ACTION(COSTUPDATED, CostUpdated)                                             \
    ACTION(CUSTOMERINFORMATION, CustomerInformation)                             \
    ACTION(DATATRANSFER, DataTransfer)                                           \
    ACTION(DELETECERTIFICATE, DeleteCertificate)                                 \
    ACTION(FIRMWARESTATUSNOTIFICATION, FirmwareStatusNotification)               \
    ACTION(GET15118EVCERTIFICATE, Get15118EVCertificate)                         \
    ACTION(GETBASEREPORT, GetBaseReport)                                         \
    ACTION(GETCERTIFICATESTATUS, GetCertificateStatus)                           \
    ACTION(GETCHARGINGPROFILES, GetChargingProfiles)                             \
    ACTION(GETCOMPOSITESCHEDULE, GetCompositeSchedule)                           \
    ACTION(GETDISPLAYMESSAGES, GetDisplayMessages)                               \
    ACTION(GETINSTALLEDCERTIFICATEIDS, GetInstalledCertificateIds)               \
    ACTION(GETLOCALLISTVERSION, GetLocalListVersion)                             \
    ACTION(GETLOG, GetLog)                                                       \
    ACTION(GETMONITORINGREPORT, GetMonitoringReport)                             \
    ACTION(GETREPORT, GetReport)                                                 \
    ACTION(GETTRANSACTIONSTATUS, GetTransactionStatus)                           \
    ACTION(GETVARIABLES, GetVariables)                                           \
    ACTION(HEARTBEAT, Heartbeat)                                                 \
    ACTION(INSTALLCERTIFICATE, InstallCertificate)                               \
    ACTION(LOGSTATUSNOTIFICATION, LogStatusNotification)                         \
    ACTION(METERVALUES, MeterValues)                                             \
    ACTION(NOTIFYCHARGINGLIMIT, NotifyChargingLimit)                             \
    ACTION(NOTIFYCUSTOMERINFORMATION, NotifyCustomerInformation)                 \
    ACTION(NOTIFYDISPLAYMESSAGES, NotifyDisplayMessages)                         \
    ACTION(NOTIFYEVCHARGINGNEEDS, NotifyEVChargingNeeds)                         \
    ACTION(NOTIFYEVCHARGINGSCHEDULE, NotifyEVChargingSchedule)                   \
    ACTION(NOTIFYEVENT, NotifyEvent)                                             \
    ACTION(NOTIFYMONITORINGREPORT, NotifyMonitoringReport)                       \
    ACTION(NOTIFYREPORT, NotifyReport)                                           \
    ACTION(PUBLISHFIRMWARE, PublishFirmware)                                     \
    ACTION(PUBLISHFIRMWARESTATUSNOTIFICATION, PublishFirmwareStatusNotification) \
    ACTION(REPORTCHARGINGPROFILES, ReportChargingProfiles)                       \
    ACTION(REQUESTSTARTTRANSACTION, RequestStartTransaction)                     \
    ACTION(REQUESTSTOPTRANSACTION, RequestStopTransaction)                       \
    ACTION(RESERVATIONSTATUSUPDATE, ReservationStatusUpdate)                     \
    ACTION(RESERVENOW, ReserveNow)                                               \
    ACTION(RESET, Reset)                                                         \
    ACTION(SECURITYEVENTNOTIFICATION, SecurityEventNotification)                 \
    ACTION(SENDLOCALLIST, SendLocalList)                                         \
    ACTION(SETCHARGINGPROFILE, SetChargingProfile)                               \
    ACTION(SETDISPLAYMESSAGE, SetDisplayMessage)                                 \
    ACTION(SETMONITORINGBASE, SetMonitoringBase)                                 \
    ACTION(SETMONITORINGLEVEL, SetMonitoringLevel)                               \
    ACTION(SETNETWORKPROFILE, SetNetworkProfile)                                 \
    ACTION(SETVARIABLEMONITORING, SetVariableMonitoring)                         \
    ACTION(SETVARIABLES, SetVariables)                                           \
    ACTION(SIGNCERTIFICATE, SignCertificate)                                     \
    ACTION(STATUSNOTIFICATION, StatusNotification)                               \
    ACTION(TRANSACTIONEVENT, TransactionEvent)                                   \
    ACTION(TRIGGERMESSAGE, TriggerMessage)                                       \
    ACTION(UNLOCKCONNECTOR, UnlockConnector)                                     \
    ACTION(UNPUBLISHFIRMWARE, UnpublishFirmware)                                 \
    ACTION(UPDATEFIRMWARE, UpdateFirmware)

// Name constants <CONSTANT>_ACTION. Namespace-scope constants have internal linkage: every unit
// that includes this header builds its own copy before any of its code that follows, so no
// unit's start-up depends on another unit's globals.
#define OCPP20_ACTION_CONSTANT(CONSTANT, Name) const std::string CONSTANT##_ACTION = #Name;
OCPP20_ACTIONS(OCPP20_ACTION_CONSTANT)
#undef OCPP20_ACTION_CONSTANT

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_ACTION_NAMES_H
