// OCPP 2.0.1 provisioning, report, monitoring, event, log and customer information messages:
// fixtures through both validators, the rows against the schema files, the action names, and
// what each converter refuses
#include <algorithm>
#include <cctype>

#include "ocpp20_messages.h"
#include "ocpp20_records_support.h"

using namespace ocpp::messages::ocpp20;
using records20::refusal;
using records20::request;
using records20::response;
using records20::rewrite;

namespace {

// A bare member without braces: "{" + CD + "}" is a whole object, and a member after it needs its
// own comma. It stands first in the maximal payloads and in many of the objects nested in them.
const std::string CD = R"("customData":{"vendorId":"acme"})";
// The quotes are part of the string. The zone letter counts: WhatIsWrittenBack reads the same time
// without the Z and expects this text back.
const std::string AT = R"("2024-01-31T12:34:56Z")";
// A complete member with its name, holding customData and additionalInfo beside the reasonCode.
// The shorter form, with reasonCode alone, appears in the attributeStatusInfo of the GetVariables
// and SetVariables responses.
const std::string INFO = R"("statusInfo":{)" + CD + R"(,"reasonCode":"Busy","additionalInfo":"try later"})";
// The smallest component and variable, a name each. There are no braces around the pair because
// the two are siblings of other members in the list items that use them.
const std::string CV = R"("component":{"name":"OCPPCommCtrlr"},"variable":{"name":"HeartbeatInterval"})";
// The same two members filled out, for use in place of CV: customData and an instance in both, and
// in the component an evse with its connector as well. Only the maximal rows use it, so the
// minimal ones keep showing that a name alone is enough.
const std::string CV_MAX = R"("component":{)" + CD +
                           R"(,"evse":{"id":1,"connectorId":2},"name":"EVSE","instance":"a"},)"
                           R"("variable":{)" +
                           CD + R"(,"name":"Power","instance":"b"})";
// Unlike CV, this is a whole object with its braces and serves as the value of connectionData. It
// leaves out customData, apn and vpn, which shows that the profile is valid without them.
const std::string PROFILE =
    R"({"ocppVersion":"OCPP20","ocppTransport":"JSON","ocppCsmsUrl":"wss://csms.example.com/ocpp",)"
    R"("messageTimeout":30,"securityProfile":2,"ocppInterface":"Wired0"})";
// The profile with its three optional objects. The apn comes before the plain members and the vpn
// after them, and the messageTimeout of -1 takes a negative number through the schema and the
// converter.
const std::string PROFILE_MAX =
    R"({)" + CD +
    R"(,"apn":{"apn":"internet","apnUserName":"u","apnPassword":"p","simPin":1234,"preferredNetwork":"26201",)"
    R"("useOnlyPreferredNetwork":true,"apnAuthentication":"PAP"},"ocppVersion":"OCPP16","ocppTransport":"JSON",)"
    R"("ocppCsmsUrl":"wss://c/","messageTimeout":-1,"securityProfile":3,"ocppInterface":"Wireless0",)"
    R"("vpn":{"server":"vpn","user":"u","group":"g","password":"p","key":"k","type":"IPSec"}})";
// Serves as an item here and as raw material for a refusal: RefusalsAndStructuralFaults replaces
// AT in a copy with "at noon", which gives an event that differs in its timestamp alone. AT
// therefore has to stay in this text; without it find would return npos and replace would throw
// std::out_of_range.
const std::string EVENT = R"({"eventId":1,"timestamp":)" + AT +
                          R"(,"trigger":"Alerting","actualValue":"1","component":{"name":"C"},)"
                          R"("eventNotificationType":"HardWiredNotification","variable":{"name":"V"}})";
// Adds customData, cause, techCode, techInfo, cleared, transactionId and variableMonitoringId to
// the members of EVENT. The component and the variable keep to bare names, since CV_MAX takes
// their full form through other messages.
const std::string EVENT_MAX =
    R"({)" + CD + R"(,"eventId":2,"timestamp":)" + AT +
    R"(,"trigger":"Delta","cause":1,"actualValue":"230","techCode":"E1","techInfo":"info",)"
    R"("cleared":true,"transactionId":"tx","component":{"name":"C"},"variableMonitoringId":4,)"
    R"("eventNotificationType":"CustomMonitor","variable":{"name":"V"}})";
// The value of customerCertificate in the fuller CustomerInformation request; the minimal request
// there names no customer at all.
const std::string HASH =
    R"({"hashAlgorithm":"SHA256","issuerNameHash":"aa","issuerKeyHash":"bb","serialNumber":"01"})";
// Shared by the responses that consist of a status and its statusInfo. It fits only where Rejected
// is one of the message's status values. GetLog and DataTransfer have a further member in their
// responses, so their rows spell out their own text.
const std::string STATUS_CONF_MAX = R"({)" + CD + R"(,"status":"Rejected",)" + INFO + "}";

// An action has four rows: a request and a response with few or no optional members, then the same
// two filled out. The rows are written by hand and not expanded from the message list, so an
// action added to that list is covered here only once its rows are added.
TEST(Ocpp20Messages, MinimalAndMaximalPayloadsComeBackValid) {
    // The converter is a template argument and the action a string, so the compiler does not
    // notice a row that pairs the wrong two. Several rows sit at the edge of what is allowed: an
    // interval of 0, a requestId of -1, an attributeValue that is empty but present, and a
    // DataTransfer text that looks like JSON inside and must remain a string. GetVariables and
    // NotifyEvent also put a full item and a bare one into the same list. An empty object is the
    // minimal form of a message without required members.
    records20::checkMessageFixtures({
        request<BootNotificationReqConverter>(
            "BootNotification",
            R"({"chargingStation":{"model":"W1","vendorName":"Acme"},"reason":"PowerUp"})"),
        request<BootNotificationReqConverter>(
            "BootNotification", R"({)" + CD + R"(,"chargingStation":{)" + CD +
                                    R"(,"serialNumber":"SN","model":"W1","modem":{"iccid":"1","imsi":"2"},)"
                                    R"("vendorName":"Acme","firmwareVersion":"1.0"},"reason":"Watchdog"})"),
        response<BootNotificationConfConverter>(
            "BootNotification", R"({"currentTime":)" + AT + R"(,"interval":300,"status":"Accepted"})"),
        response<BootNotificationConfConverter>(
            "BootNotification",
            R"({)" + CD + R"(,"currentTime":)" + AT + R"(,"interval":0,"status":"Pending",)" + INFO + "}"),
        request<HeartbeatReqConverter>("Heartbeat", "{}"),
        request<HeartbeatReqConverter>("Heartbeat", "{" + CD + "}"),
        response<HeartbeatConfConverter>("Heartbeat", R"({"currentTime":)" + AT + "}"),
        response<HeartbeatConfConverter>("Heartbeat", "{" + CD + R"(,"currentTime":)" + AT + "}"),
        request<GetVariablesReqConverter>("GetVariables", R"({"getVariableData":[{)" + CV + "}]}"),
        request<GetVariablesReqConverter>("GetVariables", R"({)" + CD + R"(,"getVariableData":[{)" + CD +
                                                              R"(,"attributeType":"Actual",)" + CV_MAX +
                                                              "},{" + CV + "}]}"),
        response<GetVariablesConfConverter>(
            "GetVariables", R"({"getVariableResult":[{"attributeStatus":"UnknownVariable",)" + CV + "}]}"),
        response<GetVariablesConfConverter>(
            "GetVariables", R"({)" + CD + R"(,"getVariableResult":[{)" + CD +
                                R"(,"attributeStatusInfo":{"reasonCode":"r"},"attributeStatus":"Accepted",)"
                                R"("attributeType":"Target","attributeValue":"300",)" +
                                CV + "}]}"),
        request<SetVariablesReqConverter>("SetVariables",
                                          R"({"setVariableData":[{"attributeValue":"60",)" + CV + "}]}"),
        request<SetVariablesReqConverter>(
            "SetVariables", R"({)" + CD + R"(,"setVariableData":[{)" + CD +
                                R"(,"attributeType":"MaxSet","attributeValue":"",)" + CV_MAX + "}]}"),
        response<SetVariablesConfConverter>(
            "SetVariables", R"({"setVariableResult":[{"attributeStatus":"RebootRequired",)" + CV + "}]}"),
        response<SetVariablesConfConverter>(
            "SetVariables",
            R"({)" + CD + R"(,"setVariableResult":[{)" + CD +
                R"(,"attributeType":"MinSet","attributeStatus":"Accepted","attributeStatusInfo":{"reasonCode":"r"},)" +
                CV + "}]}"),
        request<GetBaseReportReqConverter>("GetBaseReport",
                                           R"({"requestId":1,"reportBase":"FullInventory"})"),
        request<GetBaseReportReqConverter>(
            "GetBaseReport", R"({)" + CD + R"(,"requestId":-1,"reportBase":"SummaryInventory"})"),
        response<GetBaseReportConfConverter>("GetBaseReport", R"({"status":"NotSupported"})"),
        response<GetBaseReportConfConverter>("GetBaseReport", STATUS_CONF_MAX),
        request<GetReportReqConverter>("GetReport", R"({"requestId":2})"),
        request<GetReportReqConverter>(
            "GetReport", R"({)" + CD + R"(,"componentVariable":[{"component":{"name":"C"}},{)" + CD + "," +
                             CV + R"(}],"requestId":2,"componentCriteria":["Active","Problem"]})"),
        response<GetReportConfConverter>("GetReport", R"({"status":"EmptyResultSet"})"),
        response<GetReportConfConverter>("GetReport", STATUS_CONF_MAX),
        request<NotifyReportReqConverter>("NotifyReport",
                                          R"({"requestId":1,"generatedAt":)" + AT + R"(,"seqNo":0})"),
        request<NotifyReportReqConverter>(
            "NotifyReport",
            R"({)" + CD + R"(,"requestId":1,"generatedAt":)" + AT + R"(,"reportData":[{)" + CD + "," + CV +
                R"(,"variableAttribute":[{"type":"Actual","value":"1","mutability":"ReadOnly","persistent":true,)"
                R"("constant":false}],"variableCharacteristics":{"unit":"W","dataType":"decimal","minLimit":0.5,)"
                R"("maxLimit":22000.0,"valuesList":"a,b","supportsMonitoring":true}}],"tbc":false,"seqNo":3})"),
        response<NotifyReportConfConverter>("NotifyReport", "{}"),
        response<NotifyReportConfConverter>("NotifyReport", "{" + CD + "}"),
        request<ResetReqConverter>("Reset", R"({"type":"Immediate"})"),
        request<ResetReqConverter>("Reset", R"({)" + CD + R"(,"type":"OnIdle","evseId":2})"),
        response<ResetConfConverter>("Reset", R"({"status":"Scheduled"})"),
        response<ResetConfConverter>("Reset", STATUS_CONF_MAX),
        request<DataTransferReqConverter>("DataTransfer", R"({"vendorId":"com.acme"})"),
        request<DataTransferReqConverter>(
            "DataTransfer", R"({)" + CD + R"(,"messageId":"m","data":"{\"x\":1}","vendorId":"com.acme"})"),
        response<DataTransferConfConverter>("DataTransfer", R"({"status":"UnknownVendorId"})"),
        response<DataTransferConfConverter>(
            "DataTransfer", R"({)" + CD + R"(,"status":"Accepted",)" + INFO + R"(,"data":"d"})"),
        request<SetNetworkProfileReqConverter>("SetNetworkProfile",
                                               R"({"configurationSlot":1,"connectionData":)" + PROFILE + "}"),
        request<SetNetworkProfileReqConverter>(
            "SetNetworkProfile",
            R"({)" + CD + R"(,"configurationSlot":2,"connectionData":)" + PROFILE_MAX + "}"),
        response<SetNetworkProfileConfConverter>("SetNetworkProfile", R"({"status":"Failed"})"),
        response<SetNetworkProfileConfConverter>("SetNetworkProfile", STATUS_CONF_MAX),
        request<SetVariableMonitoringReqConverter>(
            "SetVariableMonitoring",
            R"({"setMonitoringData":[{"value":10.5,"type":"UpperThreshold","severity":5,)" + CV + "}]}"),
        request<SetVariableMonitoringReqConverter>(
            "SetVariableMonitoring",
            R"({)" + CD + R"(,"setMonitoringData":[{)" + CD +
                R"(,"id":3,"transaction":true,"value":-1.0,"type":"Periodic","severity":0,)" + CV_MAX +
                "}]}"),
        response<SetVariableMonitoringConfConverter>(
            "SetVariableMonitoring",
            R"({"setMonitoringResult":[{"status":"Accepted","type":"Delta",)" + CV + R"(,"severity":1}]})"),
        response<SetVariableMonitoringConfConverter>(
            "SetVariableMonitoring", R"({)" + CD + R"(,"setMonitoringResult":[{)" + CD + R"(,"id":1,)" +
                                         INFO + R"(,"status":"UnknownComponent","type":"LowerThreshold",)" +
                                         CV + R"(,"severity":9}]})"),
        request<ClearVariableMonitoringReqConverter>("ClearVariableMonitoring", R"({"id":[1]})"),
        request<ClearVariableMonitoringReqConverter>("ClearVariableMonitoring",
                                                     R"({)" + CD + R"(,"id":[1,-2,3]})"),
        response<ClearVariableMonitoringConfConverter>(
            "ClearVariableMonitoring", R"({"clearMonitoringResult":[{"status":"Accepted","id":1}]})"),
        response<ClearVariableMonitoringConfConverter>("ClearVariableMonitoring",
                                                       R"({)" + CD + R"(,"clearMonitoringResult":[{)" + CD +
                                                           R"(,"status":"NotFound","id":2,)" + INFO + "}]}"),
        request<SetMonitoringBaseReqConverter>("SetMonitoringBase", R"({"monitoringBase":"All"})"),
        request<SetMonitoringBaseReqConverter>("SetMonitoringBase",
                                               R"({)" + CD + R"(,"monitoringBase":"HardWiredOnly"})"),
        response<SetMonitoringBaseConfConverter>("SetMonitoringBase", R"({"status":"Accepted"})"),
        response<SetMonitoringBaseConfConverter>("SetMonitoringBase", STATUS_CONF_MAX),
        request<SetMonitoringLevelReqConverter>("SetMonitoringLevel", R"({"severity":9})"),
        request<SetMonitoringLevelReqConverter>("SetMonitoringLevel", R"({)" + CD + R"(,"severity":0})"),
        response<SetMonitoringLevelConfConverter>("SetMonitoringLevel", R"({"status":"Accepted"})"),
        response<SetMonitoringLevelConfConverter>("SetMonitoringLevel", STATUS_CONF_MAX),
        request<GetMonitoringReportReqConverter>("GetMonitoringReport", R"({"requestId":1})"),
        request<GetMonitoringReportReqConverter>(
            "GetMonitoringReport",
            R"({)" + CD + R"(,"componentVariable":[{)" + CV +
                R"(}],"requestId":1,"monitoringCriteria":["DeltaMonitoring","ThresholdMonitoring"]})"),
        response<GetMonitoringReportConfConverter>("GetMonitoringReport", R"({"status":"Accepted"})"),
        response<GetMonitoringReportConfConverter>("GetMonitoringReport", STATUS_CONF_MAX),
        request<NotifyMonitoringReportReqConverter>("NotifyMonitoringReport",
                                                    R"({"requestId":1,"seqNo":0,"generatedAt":)" + AT + "}"),
        request<NotifyMonitoringReportReqConverter>(
            "NotifyMonitoringReport",
            R"({)" + CD + R"(,"monitor":[{)" + CD + "," + CV + R"(,"variableMonitoring":[{)" + CD +
                R"(,"id":1,"transaction":false,"value":230.5,"type":"Delta","severity":4}]}],)"
                R"("requestId":1,"tbc":true,"seqNo":1,"generatedAt":)" +
                AT + "}"),
        response<NotifyMonitoringReportConfConverter>("NotifyMonitoringReport", "{}"),
        response<NotifyMonitoringReportConfConverter>("NotifyMonitoringReport", "{" + CD + "}"),
        request<NotifyEventReqConverter>(
            "NotifyEvent", R"({"generatedAt":)" + AT + R"(,"seqNo":0,"eventData":[)" + EVENT + "]}"),
        request<NotifyEventReqConverter>("NotifyEvent", R"({)" + CD + R"(,"generatedAt":)" + AT +
                                                            R"(,"tbc":false,"seqNo":1,"eventData":[)" +
                                                            EVENT_MAX + "," + EVENT + "]}"),
        response<NotifyEventConfConverter>("NotifyEvent", "{}"),
        response<NotifyEventConfConverter>("NotifyEvent", "{" + CD + "}"),
        request<GetLogReqConverter>(
            "GetLog",
            R"({"log":{"remoteLocation":"https://logs.example.com/"},"logType":"DiagnosticsLog","requestId":1})"),
        request<GetLogReqConverter>(
            "GetLog", R"({)" + CD + R"(,"log":{)" + CD +
                          R"(,"remoteLocation":"ftp://l/","oldestTimestamp":)" + AT +
                          R"(,"latestTimestamp":)" + AT +
                          R"(},"logType":"SecurityLog","requestId":2,"retries":3,"retryInterval":60})"),
        response<GetLogConfConverter>("GetLog", R"({"status":"Accepted"})"),
        response<GetLogConfConverter>("GetLog", R"({)" + CD + R"(,"status":"AcceptedCanceled",)" + INFO +
                                                    R"(,"filename":"log.tar.gz"})"),
        request<LogStatusNotificationReqConverter>("LogStatusNotification", R"({"status":"Uploading"})"),
        request<LogStatusNotificationReqConverter>(
            "LogStatusNotification", R"({)" + CD + R"(,"status":"AcceptedCanceled","requestId":1})"),
        response<LogStatusNotificationConfConverter>("LogStatusNotification", "{}"),
        response<LogStatusNotificationConfConverter>("LogStatusNotification", "{" + CD + "}"),
        request<CustomerInformationReqConverter>("CustomerInformation",
                                                 R"({"requestId":1,"report":true,"clear":false})"),
        request<CustomerInformationReqConverter>(
            "CustomerInformation",
            R"({)" + CD + R"(,"customerCertificate":)" + HASH +
                R"(,"idToken":{"idToken":"04A1","type":"ISO14443"},"requestId":1,"report":false,)"
                R"("clear":true,"customerIdentifier":"cust-1"})"),
        response<CustomerInformationConfConverter>("CustomerInformation", R"({"status":"Invalid"})"),
        response<CustomerInformationConfConverter>("CustomerInformation", STATUS_CONF_MAX),
        request<NotifyCustomerInformationReqConverter>(
            "NotifyCustomerInformation",
            R"({"data":"Name: A","seqNo":0,"generatedAt":)" + AT + R"(,"requestId":1})"),
        request<NotifyCustomerInformationReqConverter>(
            "NotifyCustomerInformation", R"({)" + CD +
                                             R"(,"data":"Name: A","tbc":true,"seqNo":1,"generatedAt":)" + AT +
                                             R"(,"requestId":1})"),
        response<NotifyCustomerInformationConfConverter>("NotifyCustomerInformation", "{}"),
        response<NotifyCustomerInformationConfConverter>("NotifyCustomerInformation", "{" + CD + "}"),
    });
}

// Holds the table of action constants and the schema directory against each other in both
// directions: a constant without its files fails, and so does a file without its constant.
TEST(Ocpp20Messages, ActionNamesAreThoseOfTheSchemaFiles) {
    std::vector<std::string> actions;
    // The list gives file names without their extension, which is why the suffix compared below is
    // the bare word.
    for (const std::string& file : records20::Schemas::get().files()) {
        const std::string suffix = "Request";
        // The size is tested first because the subtraction is unsigned and would wrap for a name
        // shorter than the suffix. The comparison is strict, so a file called just Request does
        // not yield an empty action.
        if ((file.size() > suffix.size()) &&
            (file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)) {
            // ResetRequest has 12 characters; taking off the 7 of the suffix leaves Reset.
            // ResetResponse does not end in the suffix and is passed over, so an action enters the
            // list once.
            actions.push_back(file.substr(0, file.size() - suffix.size()));
        }
    }
    std::vector<std::string> names;
// For each table entry this stores the value of the constant and checks that its upper-case form
// equals the constant's own name: BOOTNOTIFICATION_ACTION holds BootNotification, whose capitals
// give BOOTNOTIFICATION. The inner braces give each expansion its own variable, as the table
// expands many times within one function. The cast to unsigned char is needed because toupper is
// undefined for negative values other than EOF. The last three arguments are not used here, but
// the table passes four, so the macro has to take them.
#define NAME(CONSTANT, Name, IN, OUT)                                           \
    names.push_back(CONSTANT##_ACTION);                                         \
    {                                                                           \
        std::string upper = CONSTANT##_ACTION;                                  \
        for (char& c : upper) {                                                 \
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); \
        }                                                                       \
        EXPECT_EQ(upper, #CONSTANT);                                            \
    }
    // The fixed count checked after this expansion catches what comparing the two lists cannot: an
    // action missing from both the table and the schema directory.
    OCPP20_ACTIONS(NAME)
#undef NAME
    EXPECT_EQ(names.size(), 64u);
    // Vectors compare element by element, so the order counts as well as the content: the table
    // has to list its actions in the order in which the schema files are returned.
    EXPECT_EQ(names, actions);
    // The 128 files: a request and a response schema for each action, nothing else
    std::vector<std::string> files;
    // Goes the other way round and builds the file names that the actions call for. A response
    // schema that is missing shows only here, because the list of actions above was taken from the
    // request files alone.
    for (const std::string& name : names) {
        files.push_back(name + "Request");
        files.push_back(name + "Response");
    }
    // Adding suffixes can break the order when one name begins another: Get and GetLog would give
    // GetRequest before GetLogRequest, while sorting puts GetLogRequest first. The comparison
    // below expects the file list in sorted order.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, records20::Schemas::get().files());
    // The check inside the macro looks at capitals only, so a constant reading Bootnotification
    // would get past it. This line fixes the exact spelling independently of the files on disk.
    EXPECT_EQ(BOOTNOTIFICATION_ACTION, "BootNotification");
    // A name with digits and an abbreviation: toupper leaves the digits alone, so they stand in
    // the constant's name as they do in its value.
    EXPECT_EQ(GET15118EVCERTIFICATE_ACTION, "Get15118EVCertificate");
}

// A row gives the text that is read and the text expected when the resulting record is written
// again. Where the two differ, reading has dropped, cut or normalised something without refusing
// the message.
TEST(Ocpp20Messages, WhatIsWrittenBack) {
    // Far longer than the 512 characters kept by NotifyCustomerInformation, so one string shows
    // both the uncut and the cut case.
    const std::string big(100000, 'd');
    // Longer than both bounds it is used against: 255 characters for the filename and 512 for
    // ocppCsmsUrl.
    const std::string url(600, 'u');
    // An empty list is treated by its kind: the required getVariableData is written as [] even
    // when it was absent on reading, while the optional componentVariable and componentCriteria
    // disappear when empty. A time without a zone comes back with a Z and the same digits. The
    // severity of -3 passes unchanged, so the converter puts no lower limit of zero on it. Texts
    // over their bound are cut silently: 600 characters of filename come back as 255, and no error
    // is raised.
    records20::checkCases({
        // Members the record does not have are dropped; empty required lists are written
        rewrite<HeartbeatReqConverter>(R"({"unexpected":1})", "{}"),
        rewrite<GetVariablesReqConverter>("{}", R"({"getVariableData":[]})"),
        rewrite<NotifyEventReqConverter>(R"({"generatedAt":)" + AT + R"(,"seqNo":0})",
                                         R"({"generatedAt":)" + AT + R"(,"seqNo":0,"eventData":[]})"),
        rewrite<BootNotificationConfConverter>(
            R"({"currentTime":"2024-01-31T12:34:56","interval":300,"status":"Rejected"})",
            R"({"currentTime":)" + AT + R"(,"interval":300,"status":"Rejected"})"),
        rewrite<GetReportReqConverter>(R"({"componentVariable":[],"requestId":7,"componentCriteria":[]})",
                                       R"({"requestId":7})"),
        rewrite<SetMonitoringLevelReqConverter>(R"({"severity":-3})", R"({"severity":-3})"),
        // DataTransfer data has no bound; the texts of the other payloads are cut to theirs
        rewrite<DataTransferReqConverter>(R"({"data":")" + big + R"(","vendorId":"v"})",
                                          R"({"data":")" + big + R"(","vendorId":"v"})"),
        rewrite<NotifyCustomerInformationReqConverter>(
            R"({"data":")" + big + R"(","seqNo":0,"generatedAt":)" + AT + R"(,"requestId":1})",
            R"({"data":")" + big.substr(0, 512) + R"(","seqNo":0,"generatedAt":)" + AT +
                R"(,"requestId":1})"),
        rewrite<GetLogConfConverter>(R"({"status":"Rejected","filename":")" + url + R"("})",
                                     R"({"status":"Rejected","filename":")" + url.substr(0, 255) + R"("})"),
        rewrite<SetNetworkProfileReqConverter>(
            R"({"configurationSlot":1,"connectionData":{"ocppVersion":"OCPP20","ocppTransport":"JSON","ocppCsmsUrl":")" +
                url + R"(","messageTimeout":30,"securityProfile":2,"ocppInterface":"Wired0"}})",
            R"({"configurationSlot":1,"connectionData":{"ocppVersion":"OCPP20","ocppTransport":"JSON","ocppCsmsUrl":")" +
                url.substr(0, 512) +
                R"(","messageTimeout":30,"securityProfile":2,"ocppInterface":"Wired0"}})"),
    });
}

// The expected text has two forms. A value that the converter refuses gives its error code and
// message; a fault in the structure gives "throws" and the text of the exception. Several of those
// texts are RapidJSON's assertion expressions, so a different release of that library or a
// different order of access can change them: "throws false" is what a missing required member
// gives.
TEST(Ocpp20Messages, RefusalsAndStructuralFaults) {
    // The code and the message are joined by a colon and a space, so the rows below add only the
    // message.
    const std::string TCV = "TypeConstraintViolation: ";
    // Shared by NotifyReport, NotifyEvent, NotifyMonitoringReport and NotifyCustomerInformation,
    // which have this member in common.
    const std::string BAD_GENERATED = TCV + "generatedAt parameter is not a valid date-time object";
    // A monitor whose only fault is the type, Sometimes. The request built around it also lacks
    // generatedAt: were that member still looked up after the refusal, the row would end in
    // "throws false" and not in the enumeration message.
    const std::string BAD_MONITOR =
        R"({"component":{"name":"C"},"variable":{"name":"V"},"variableMonitoring":[)"
        R"({"id":1,"transaction":false,"value":1,"type":"Sometimes","severity":1}]})";
    // Several rows carry two faults, and the expected text tells which one is met first. With a
    // bad generatedAt, the list of strings in reportData goes unnoticed, but a missing seqNo or a
    // tbc that is not a boolean still throws. The number rows separate the kinds of fault: 300.0,
    // 1.5 and 1e3 are doubles to the parser and fail its integer check, while 2147483648 is an
    // integer one above the 32-bit maximum and fails the range check. A currentTime of 5 is
    // reported as a bad date-time and not as a wrong type.
    records20::checkCases({
        // An unknown status would read as Accepted (0)
        refusal<BootNotificationConfConverter>(
            R"({"currentTime":)" + AT + R"(,"interval":300,"status":"Welcome"})",
            TCV + "status parameter is not a valid enumeration value"),
        refusal<BootNotificationReqConverter>(
            R"({"chargingStation":{"model":"m","vendorName":"v"},"reason":"Boot"})",
            TCV + "reason parameter is not a valid enumeration value"),
        refusal<ResetReqConverter>(R"({"type":"Hard"})",
                                   TCV + "type parameter is not a valid enumeration value"),
        refusal<GetReportReqConverter>(R"({"requestId":1,"componentCriteria":["Active","Sometimes"]})",
                                       TCV + "componentCriteria parameter is not a valid enumeration value"),
        refusal<LogStatusNotificationReqConverter>(R"({"status":"Done"})",
                                                   TCV + "status parameter is not a valid enumeration value"),
        refusal<CustomerInformationReqConverter>(
            R"({"idToken":{"idToken":"x","type":"Card"},"requestId":1,"report":true,"clear":false})",
            TCV + "type parameter is not a valid enumeration value"),
        // A bad date-time: the checked members after it are not looked up, the plain ones are read
        refusal<BootNotificationConfConverter>(
            R"({"currentTime":"yesterday","interval":300,"status":"Accepted","statusInfo":{"reasonCode":5}})",
            TCV + "currentTime parameter is not a valid date-time object"),
        refusal<BootNotificationConfConverter>(R"({"currentTime":"yesterday","interval":300})",
                                               "throws false"),
        refusal<HeartbeatConfConverter>(R"({"currentTime":5})",
                                        TCV + "currentTime parameter is not a valid date-time object"),
        refusal<NotifyReportReqConverter>(
            R"({"requestId":1,"generatedAt":"now","reportData":["x"],"seqNo":0})", BAD_GENERATED),
        refusal<NotifyReportReqConverter>(R"({"requestId":1,"generatedAt":"now","reportData":["x"]})",
                                          "throws false"),
        refusal<NotifyReportReqConverter>(R"({"requestId":1,"generatedAt":"now","tbc":"yes","seqNo":0})",
                                          "throws IsBool()"),
        refusal<NotifyEventReqConverter>(R"({"generatedAt":5,"seqNo":0,"eventData":[1,{}]})", BAD_GENERATED),
        refusal<NotifyEventReqConverter>(R"({"generatedAt":5,"seqNo":0,"eventData":{}})", "throws IsArray()"),
        refusal<NotifyEventReqConverter>(
            R"({"generatedAt":)" + AT + R"(,"seqNo":0,"eventData":[)" + EVENT + "," +
                std::string(EVENT).replace(EVENT.find(AT), AT.size(), "\"at noon\"") + "]}",
            TCV + "timestamp parameter is not a valid date-time object"),
        // generatedAt comes last here: after a refused monitor it is not looked up
        refusal<NotifyMonitoringReportReqConverter>(
            R"({"monitor":[)" + BAD_MONITOR + R"(],"requestId":1,"seqNo":0})",
            TCV + "type parameter is not a valid enumeration value"),
        refusal<NotifyMonitoringReportReqConverter>(R"({"requestId":1,"seqNo":0,"generatedAt":"x"})",
                                                    BAD_GENERATED),
        refusal<NotifyCustomerInformationReqConverter>(
            R"({"data":"d","seqNo":0,"generatedAt":"x","requestId":1})", BAD_GENERATED),
        refusal<GetLogReqConverter>(
            R"({"log":{"remoteLocation":"r","oldestTimestamp":"old"},"logType":"SecurityLog","requestId":1})",
            TCV + "oldestTimestamp parameter is not a valid date-time object"),
        // Structural faults
        refusal<BootNotificationConfConverter>(
            R"({"currentTime":)" + AT + R"(,"interval":300.0,"status":"Accepted"})",
            "throws data_.f.flags & kIntFlag"),
        refusal<BootNotificationConfConverter>(
            R"({"currentTime":)" + AT + R"(,"interval":2147483648,"status":"Accepted"})",
            "throws interval parameter is out of range"),
        refusal<HeartbeatConfConverter>("{}", "throws false"),
        refusal<HeartbeatReqConverter>("[]", "throws IsObject()"),
        refusal<GetVariablesReqConverter>(R"({"getVariableData":{}})", "throws IsArray()"),
        refusal<GetBaseReportReqConverter>(R"({"requestId":1})", "throws false"),
        refusal<GetBaseReportReqConverter>(R"({"requestId":1.5,"reportBase":"FullInventory"})",
                                           "throws data_.f.flags & kIntFlag"),
        refusal<GetReportReqConverter>(R"({"requestId":1,"componentCriteria":[5]})", "throws IsString()"),
        refusal<ResetReqConverter>(R"({"type":"OnIdle","evseId":"1"})", "throws data_.f.flags & kIntFlag"),
        refusal<DataTransferReqConverter>(R"({"data":{"a":1},"vendorId":"v"})", "throws IsString()"),
        refusal<SetNetworkProfileReqConverter>(R"({"configurationSlot":1})", "throws false"),
        refusal<SetVariableMonitoringReqConverter>(
            R"({"setMonitoringData":[{"value":"high","type":"Delta","severity":1,)" + CV + "}]}",
            "throws IsNumber()"),
        refusal<ClearVariableMonitoringReqConverter>(R"({"id":["1"]})", "throws data_.f.flags & kIntFlag"),
        refusal<SetMonitoringLevelReqConverter>(R"({"severity":1e3})", "throws data_.f.flags & kIntFlag"),
        refusal<GetLogReqConverter>(R"({"logType":"SecurityLog","requestId":1})", "throws false"),
        refusal<GetLogReqConverter>(
            R"({"log":{"remoteLocation":"r"},"logType":"SecurityLog","requestId":1,"retries":1.5})",
            "throws data_.f.flags & kIntFlag"),
        refusal<CustomerInformationReqConverter>(R"({"requestId":1,"report":"true","clear":false})",
                                                 "throws IsBool()"),
        refusal<NotifyEventConfConverter>(R"({"customData":{}})", "throws false"),
    });
}

// Writing does not refuse an incomplete record: the converters turn it into text without
// complaint, and it is the validators that stop it. The three records are built in code because
// reading would turn away the unknown reason.
TEST(Ocpp20Messages, WhatTheRulesWriteTheValidatorsRefuse) {
    records20::Validator validator;
    // Ends the test at once, since the loop at the end needs this validator for each of its cases.
    ASSERT_TRUE(validator.started());
    // Here written is what the converter produced and expected the exact text it should be. The
    // reason is a fragment to be found in the validator's report, not the whole of it.
    struct Case {
        std::string action;
        std::string kind;
        std::string written;
        std::string expected;
        std::string reason;
    };
    // Only the time is set. The list of events stays empty, and the seqNo of 0 in the expected
    // text is the record's initial value.
    NotifyEventReq event;
    event.generatedAt.assign("2024-01-31T12:34:56Z");
    // Left as constructed: its required list of results is empty and is still written, as [].
    GetVariablesConf results;
    BootNotificationReq boot;
    boot.chargingStation.model.assign("W1");
    boot.chargingStation.vendorName.assign("Acme");
    // The value 9 has no text among the boot reasons. The expected output shows the result: the
    // member is written with an empty string, neither left out nor refused by the converter.
    boot.reason = static_cast<ocpp::types::ocpp20::BootReasonEnumType>(9);
    // The records are written while this list is being built, so they have to be filled in before
    // it; a later change to them would not reach the cases.
    const std::vector<Case> cases{
        {"NotifyEvent", "req", records20::write<NotifyEventReqConverter>(event).json,
         R"({"generatedAt":)" + AT + R"(,"seqNo":0,"eventData":[]})", records20::TOO_FEW_ITEMS},
        {"GetVariables", "conf", records20::write<GetVariablesConfConverter>(results).json,
         R"({"getVariableResult":[]})", records20::TOO_FEW_ITEMS},
        {"BootNotification", "req", records20::write<BootNotificationReqConverter>(boot).json,
         R"({"chargingStation":{"model":"W1","vendorName":"Acme"},"reason":""})", records20::NOT_IN_TABLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.written, c.expected);
        // An empty result means that the check found nothing wrong, so a text that is not empty is
        // wanted here. The message is judged against the schema file chosen by the action and by
        // req or conf.
        EXPECT_NE(records20::projectCheck(records20::schemaFile(c.action, c.kind), c.written), "")
            << c.written;
        // The second validator has to refuse the same text and for the stated reason. Looking for
        // the fragment keeps a refusal on other grounds, such as a missing member, from passing as
        // the expected one.
        EXPECT_NE(validator.checkMessage(c.action, c.kind, c.written).find(c.reason), std::string::npos)
            << c.written;
    }
}

}  // namespace
