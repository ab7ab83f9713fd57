/*
 * Keeps the OCPP 2.0 actions in one macro list and derives everything else from it. The list is
 * expanded twice here: once into string constants for use at run time, and once into a constexpr
 * table that exists for the checks at the end. Those static_asserts verify the number of actions,
 * their order and their directions in each unit that includes the header, so an edit that breaks a
 * rule stops the build. Adding an action means inserting its line at the sorted place and
 * adjusting the expected counts.
 */
#ifndef OCPP_MESSAGES_OCPP20_ACTION_NAMES_H
#define OCPP_MESSAGES_OCPP20_ACTION_NAMES_H

#include <cstddef>
#include <string>

namespace ocpp {
namespace messages {
namespace ocpp20 {

/**
 * Every action, in byte-wise order of its name: ACTION(CONSTANT, Name, INCOMING, OUTGOING).
 * CONSTANT is the name in upper case; INCOMING is 1 when the central system calls the station
 * with it (the station answers through a handler), OUTGOING is 1 when the station calls the
 * central system with it (a typed call). The list generates the name constants below; users that
 * need one entry per action (registries, schema files, handlers, typed calls) expand it with
 * their own ACTION, and OCPP20_WHEN(INCOMING, ...) keeps what belongs to one direction only.
 */
#define OCPP20_ACTIONS(ACTION)                                                         \
    ACTION(AUTHORIZE, Authorize, 0, 1)                                                 \
    ACTION(BOOTNOTIFICATION, BootNotification, 0, 1)                                   \
    ACTION(CANCELRESERVATION, CancelReservation, 1, 0)                                 \
    ACTION(CERTIFICATESIGNED, CertificateSigned, 1, 0)                                 \
    ACTION(CHANGEAVAILABILITY, ChangeAvailability, 1, 0)                               \
    ACTION(CLEARCACHE, ClearCache, 1, 0)                                               \
    ACTION(CLEARCHARGINGPROFILE, ClearChargingProfile, 1, 0)                           \
    ACTION(CLEARDISPLAYMESSAGE, ClearDisplayMessage, 1, 0)                             \
    ACTION(CLEARVARIABLEMONITORING, ClearVariableMonitoring, 1, 0)                     \
    ACTION(CLEAREDCHARGINGLIMIT, ClearedChargingLimit, 0, 1)                           \
    ACTION(COSTUPDATED, CostUpdated, 0, 1)                                             \
    ACTION(CUSTOMERINFORMATION, CustomerInformation, 1, 0)                             \
    ACTION(DATATRANSFER, DataTransfer, 1, 1)                                           \
    ACTION(DELETECERTIFICATE, DeleteCertificate, 1, 0)                                 \
    ACTION(FIRMWARESTATUSNOTIFICATION, FirmwareStatusNotification, 0, 1)               \
    ACTION(GET15118EVCERTIFICATE, Get15118EVCertificate, 1, 0)                         \
    ACTION(GETBASEREPORT, GetBaseReport, 1, 0)                                         \
    ACTION(GETCERTIFICATESTATUS, GetCertificateStatus, 1, 0)                           \
    ACTION(GETCHARGINGPROFILES, GetChargingProfiles, 1, 0)                             \
    ACTION(GETCOMPOSITESCHEDULE, GetCompositeSchedule, 1, 0)                           \
    ACTION(GETDISPLAYMESSAGES, GetDisplayMessages, 1, 0)                               \
    ACTION(GETINSTALLEDCERTIFICATEIDS, GetInstalledCertificateIds, 1, 0)               \
    ACTION(GETLOCALLISTVERSION, GetLocalListVersion, 1, 0)                             \
    ACTION(GETLOG, GetLog, 1, 0)                                                       \
    ACTION(GETMONITORINGREPORT, GetMonitoringReport, 1, 0)                             \
    ACTION(GETREPORT, GetReport, 1, 0)                                                 \
    ACTION(GETTRANSACTIONSTATUS, GetTransactionStatus, 1, 0)                           \
    ACTION(GETVARIABLES, GetVariables, 1, 0)                                           \
    ACTION(HEARTBEAT, Heartbeat, 0, 1)                                                 \
    ACTION(INSTALLCERTIFICATE, InstallCertificate, 1, 0)                               \
    ACTION(LOGSTATUSNOTIFICATION, LogStatusNotification, 0, 1)                         \
    ACTION(METERVALUES, MeterValues, 0, 1)                                             \
    ACTION(NOTIFYCHARGINGLIMIT, NotifyChargingLimit, 0, 1)                             \
    ACTION(NOTIFYCUSTOMERINFORMATION, NotifyCustomerInformation, 0, 1)                 \
    ACTION(NOTIFYDISPLAYMESSAGES, NotifyDisplayMessages, 0, 1)                         \
    ACTION(NOTIFYEVCHARGINGNEEDS, NotifyEVChargingNeeds, 0, 1)                         \
    ACTION(NOTIFYEVCHARGINGSCHEDULE, NotifyEVChargingSchedule, 0, 1)                   \
    ACTION(NOTIFYEVENT, NotifyEvent, 0, 1)                                             \
    ACTION(NOTIFYMONITORINGREPORT, NotifyMonitoringReport, 0, 1)                       \
    ACTION(NOTIFYREPORT, NotifyReport, 0, 1)                                           \
    ACTION(PUBLISHFIRMWARE, PublishFirmware, 1, 0)                                     \
    ACTION(PUBLISHFIRMWARESTATUSNOTIFICATION, PublishFirmwareStatusNotification, 0, 1) \
    ACTION(REPORTCHARGINGPROFILES, ReportChargingProfiles, 0, 1)                       \
    ACTION(REQUESTSTARTTRANSACTION, RequestStartTransaction, 1, 0)                     \
    ACTION(REQUESTSTOPTRANSACTION, RequestStopTransaction, 1, 0)                       \
    ACTION(RESERVATIONSTATUSUPDATE, ReservationStatusUpdate, 0, 1)                     \
    ACTION(RESERVENOW, ReserveNow, 1, 0)                                               \
    ACTION(RESET, Reset, 1, 0)                                                         \
    ACTION(SECURITYEVENTNOTIFICATION, SecurityEventNotification, 0, 1)                 \
    ACTION(SENDLOCALLIST, SendLocalList, 1, 0)                                         \
    ACTION(SETCHARGINGPROFILE, SetChargingProfile, 1, 0)                               \
    ACTION(SETDISPLAYMESSAGE, SetDisplayMessage, 1, 0)                                 \
    ACTION(SETMONITORINGBASE, SetMonitoringBase, 1, 0)                                 \
    ACTION(SETMONITORINGLEVEL, SetMonitoringLevel, 1, 0)                               \
    ACTION(SETNETWORKPROFILE, SetNetworkProfile, 1, 0)                                 \
    ACTION(SETVARIABLEMONITORING, SetVariableMonitoring, 1, 0)                         \
    ACTION(SETVARIABLES, SetVariables, 1, 0)                                           \
    ACTION(SIGNCERTIFICATE, SignCertificate, 0, 1)                                     \
    ACTION(STATUSNOTIFICATION, StatusNotification, 0, 1)                               \
    ACTION(TRANSACTIONEVENT, TransactionEvent, 0, 1)                                   \
    ACTION(TRIGGERMESSAGE, TriggerMessage, 1, 0)                                       \
    ACTION(UNLOCKCONNECTOR, UnlockConnector, 1, 0)                                     \
    ACTION(UNPUBLISHFIRMWARE, UnpublishFirmware, 1, 0)                                 \
    ACTION(UPDATEFIRMWARE, UpdateFirmware, 1, 0)

/** Expands to the arguments after FLAG when FLAG is 1, to nothing when it is 0 */
#define OCPP20_WHEN(FLAG, ...) OCPP20_WHEN_##FLAG(__VA_ARGS__)
// Chosen by pasting the flag onto the macro name, so the flag must arrive as the bare token 0 or
// 1. An expression such as (1) or a constant's name would not form either of these two names.
#define OCPP20_WHEN_0(...)
// The variadic form lets the kept text contain commas: OCPP20_WHEN(1, a, b) becomes
// OCPP20_WHEN_1(a, b) and then a, b, while the same call with 0 leaves nothing.
#define OCPP20_WHEN_1(...) __VA_ARGS__

// Name constants <CONSTANT>_ACTION. Namespace-scope constants have internal linkage: every unit
// that includes this header builds its own copy before any of its code that follows, so no
// unit's start-up depends on another unit's globals.
#define OCPP20_ACTION_CONSTANT(CONSTANT, Name, INCOMING, OUTGOING) \
    const std::string CONSTANT##_ACTION = #Name;
// No semicolon follows because each expansion brings its own. The line for Reset becomes const
// std::string RESET_ACTION = "Reset"; so the second argument is the exact text of the action name,
// including its case, while the two direction flags are dropped.
OCPP20_ACTIONS(OCPP20_ACTION_CONSTANT)
#undef OCPP20_ACTION_CONSTANT

namespace action_list {

// One action in a form usable in constant expressions; name is a pointer to the literal, so the
// table can be constexpr.
struct Row {
    const char* name;
    bool incoming;
    bool outgoing;
};
// The line for Reset becomes {"Reset", true, false}, with its comma; the comma after the last row
// is allowed in an initialiser list. Any flag other than 1 would become false here.
#define OCPP20_ACTION_ROW(CONSTANT, Name, INCOMING, OUTGOING) {#Name, INCOMING == 1, OUTGOING == 1},
constexpr Row kRows[] = {OCPP20_ACTIONS(OCPP20_ACTION_ROW)};
#undef OCPP20_ACTION_ROW
// Taken from the array itself, so it follows the list without being kept by hand.
constexpr std::size_t kCount = sizeof(kRows) / sizeof(kRows[0]);

// Strict byte-wise comparison: equal names give false in both directions, and a name that is a
// prefix of the other comes first. Upper case sorts ahead of lower case, which is why
// ClearVariableMonitoring precedes ClearedChargingLimit: after the common Clear, V (0x56) is less
// than e (0x65).
constexpr bool before(const char* a, const char* b) {
    // Stops at the first difference or at the end of a. If b ends first, its 0 differs from the
    // character in a, so neither pointer runs past its terminator.
    for (; (*a != 0) && (*a == *b); ++a, ++b) {
    }
    // Plain char may be signed, which would sort bytes from 0x80 upwards ahead of ASCII; the casts
    // keep the order the same on every platform.
    return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}
// Comparing neighbours is enough, since the order is transitive. Because before is strict, a name
// listed twice fails as well as one out of place.
constexpr bool ascending() {
    for (std::size_t i = 1; i < kCount; ++i) {
        if (!before(kRows[i - 1].name, kRows[i].name)) {
            return false;
        }
    }
    return true;
}
// The pointer to member selects which flag is counted, so one loop serves both directions.
constexpr std::size_t count(bool Row::*direction) {
    std::size_t n = 0;
    for (const Row& row : kRows) {
        n += (row.*direction) ? 1u : 0u;
    }
    return n;
}
// Compares the text; == on the pointers would compare addresses, and equal literals need not share
// one.
constexpr bool same(const char* a, const char* b) { return !before(a, b) && !before(b, a); }
/** Each action goes at least one way; only DataTransfer goes both */
constexpr bool directions() {
    for (const Row& row : kRows) {
        // The first part refuses an action with flags 0, 0. The second refuses a mismatch between
        // going both ways and being DataTransfer: Reset with 1, 1 fails, and so does DataTransfer
        // with 1, 0. A list without DataTransfer would pass here, but no longer reach the expected
        // number of actions.
        if (!(row.incoming || row.outgoing) ||
            ((row.incoming && row.outgoing) != same(row.name, "DataTransfer"))) {
            return false;
        }
    }
    return true;
}

// The expected numbers are written out on purpose of the check: a line lost or added by accident
// changes kCount and stops the build.
static_assert(kCount == 64, "64 actions");
static_assert(ascending(), "actions in byte-wise ascending order of their names");
// The two direction counts add up to 65, one more than the 64 actions, because DataTransfer is
// counted in both. A new one-way action raises the total and one of these counts.
static_assert(count(&Row::incoming) == 41, "41 actions called by the central system");
static_assert(count(&Row::outgoing) == 24, "24 actions called by the station");
static_assert(directions(), "DataTransfer alone goes both ways");

}  // namespace action_list

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_ACTION_NAMES_H
