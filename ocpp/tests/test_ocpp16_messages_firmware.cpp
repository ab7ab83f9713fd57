// Converters of the diagnostics, firmware, local list, reservation and trigger messages; a large
// diagnostics location through a real central system and the incoming-call dispatcher.
#include <atomic>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/generic_message_handler.h"
#include "messages/generic_messages_converter.h"
#include "messages/message_dispatcher.h"
#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/firmware_messages.h"
#include "messages/ocpp16/local_list_messages.h"
#include "messages/ocpp16/messages_validator.h"
#include "messages/ocpp16/reservation_messages.h"
#include "messages/ocpp16/trigger_messages.h"
#include "messages_test_support.h"
#include "ocpp16_converter_cases.h"

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;
using namespace convtest;

namespace {

const char* const TCV = "TypeConstraintViolation";

// 20 + 10 bytes, a two-byte character across the bound: cut to the 19 bytes before it
const std::string TAG_30 = std::string(19, 'a') + "\xC3\xA9" + std::string(9, 'b');
const std::string TAG_CUT = std::string(19, 'a');
// 255 + 10 bytes, the same way
const std::string FILE_265 = std::string(254, 'f') + "\xC3\xA9" + std::string(9, 'g');
const std::string FILE_CUT = std::string(254, 'f');

class ReadTest : public ::testing::TestWithParam<ReadRow> {};
TEST_P(ReadTest, ResultCodeMessageAndRecord) { GetParam().run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTest,
    ::testing::Values(
        // Diagnostics upload
        readCase<GetDiagnosticsReqConverter>("DiagnosticsLocationOnly",
                                             R"({"location":"ftp://192.168.1.10/upload"})", Result::True, "",
                                             "", R"({"location":"ftp://192.168.1.10/upload"})"),
        readCase<GetDiagnosticsReqConverter>(
            "DiagnosticsFull",
            R"({"location":"ftp://u:p@host/up","retries":4294967295,"retryInterval":0,)"
            R"("startTime":"2024-03-01T12:00:00.250Z","stopTime":"2024-03-01T13:00:00+01:00"})",
            Result::True, "", "",
            R"({"location":"ftp://u:p@host/up","retries":4294967295,"retryInterval":0,)"
            R"("startTime":"2024-03-01T12:00:00Z","stopTime":"2024-03-01T12:00:00Z"})"),
        readCase<GetDiagnosticsReqConverter>(
            "DiagnosticsRetriesNegativeStopTimeNotLookedAt",
            R"({"location":"ftp://host/","retries":-1,"stopTime":"01/03/2024"})", Result::False, TCV,
            "retries parameter is not an unsigned integer", R"({"location":"ftp://host/","retries":0})"),
        readCase<GetDiagnosticsReqConverter>(
            "DiagnosticsStopTimeNumber", R"({"location":"ftp://host/","stopTime":5})", Result::False, TCV,
            "stopTime parameter is not a valid date-time object",
            R"({"location":"ftp://host/","stopTime":"1970-01-01T00:00:00Z"})"),
        readCase<GetDiagnosticsReqConverter>("DiagnosticsBadLocationEndsReading",
                                             R"({"location":"FTP://host/","retries":-1,"startTime":"x"})",
                                             Result::False, TCV, "", R"({"location":"FTP://host/"})"),
        readCase<GetDiagnosticsReqConverter>("DiagnosticsRetriesBeyond32Bits",
                                             R"({"location":"ftp://host/","retries":4294967296})",
                                             Result::Throws, "", "", ""),
        readCase<GetDiagnosticsReqConverter>("DiagnosticsRetriesWithFraction",
                                             R"({"location":"ftp://host/","retries":5.0})", Result::Throws,
                                             "", "", ""),
        readCase<GetDiagnosticsReqConverter>("DiagnosticsWithoutLocation", R"({"retries":1})", Result::Throws,
                                             "", "", ""),
        readCase<GetDiagnosticsConfConverter>("DiagnosticsFileNameCut",
                                              R"({"fileName":")" + FILE_265 + R"("})", Result::True, "", "",
                                              R"({"fileName":")" + FILE_CUT + R"("})"),
        readCase<GetDiagnosticsConfConverter>("DiagnosticsFileNameEmpty", R"({"fileName":""})", Result::True,
                                              "", "", R"({"fileName":""})"),
        readCase<GetDiagnosticsConfConverter>("DiagnosticsNoFileName", R"({})", Result::True, "", "",
                                              R"({})"),
        readCase<DiagnosticsStatusNotificationReqConverter>("DiagnosticsStatus", R"({"status":"Uploading"})",
                                                            Result::True, "", "",
                                                            R"({"status":"Uploading"})"),
        readCase<DiagnosticsStatusNotificationReqConverter>("DiagnosticsStatusMissing", R"({})",
                                                            Result::Throws, "", "", ""),

        // Firmware update
        readCase<UpdateFirmwareReqConverter>(
            "FirmwareFull",
            R"({"retrieveDate":"2024-03-01T12:00:00Z","retryInterval":60,"retries":3,"location":"https://fw.example.com/a.bin"})",
            Result::True, "", "",
            R"({"location":"https://fw.example.com/a.bin","retries":3,"retryInterval":60,"retrieveDate":"2024-03-01T12:00:00Z"})"),
        readCase<UpdateFirmwareReqConverter>(
            "FirmwareRetrieveDateWord", R"({"location":"ftp://host/fw","retrieveDate":"tomorrow"})",
            Result::False, TCV, "retrieveDate parameter is not a valid date-time object",
            R"({"location":"ftp://host/fw","retrieveDate":"1970-01-01T00:00:00Z"})"),
        readCase<UpdateFirmwareReqConverter>(
            "FirmwareRetryIntervalBeforeRetrieveDate",
            R"({"location":"ftp://host/fw","retryInterval":-1,"retrieveDate":"tomorrow"})", Result::False,
            TCV, "retryInterval parameter is not an unsigned integer",
            R"({"location":"ftp://host/fw","retryInterval":0,"retrieveDate":"1970-01-01T00:00:00Z"})"),
        readCase<UpdateFirmwareReqConverter>("FirmwareWithoutRetrieveDate", R"({"location":"ftp://host/fw"})",
                                             Result::Throws, "", "", ""),
        readCase<UpdateFirmwareReqConverter>(
            "FirmwareBadLocationReadsNothingElse", R"({"location":"ftp://Server/fw"})", Result::False, TCV,
            "", R"({"location":"ftp://Server/fw","retrieveDate":"1970-01-01T00:00:00Z"})"),
        readCase<FirmwareStatusNotificationReqConverter>("FirmwareStatus",
                                                         R"({"status":"InstallationFailed"})", Result::True,
                                                         "", "", R"({"status":"InstallationFailed"})"),

        // Records without members accept any payload
        readCase<UpdateFirmwareConfConverter>("EmptyUpdateFirmwareConf", R"({"status":1})", Result::True, "",
                                              "", "{}"),
        readCase<DiagnosticsStatusNotificationConfConverter>("EmptyDiagnosticsStatusConf", R"({"a":[]})",
                                                             Result::True, "", "", "{}"),
        readCase<FirmwareStatusNotificationConfConverter>("EmptyFirmwareStatusConf", "{}", Result::True, "",
                                                          "", "{}"),
        readCase<GetLocalListVersionReqConverter>("EmptyGetLocalListVersionReq", R"({"listVersion":"x"})",
                                                  Result::True, "", "", "{}"),

        // Local list
        readCase<GetLocalListVersionConfConverter>("ListVersionNegative", R"({"listVersion":-1})",
                                                   Result::True, "", "", R"({"listVersion":-1})"),
        readCase<GetLocalListVersionConfConverter>("ListVersionText", R"({"listVersion":"1"})",
                                                   Result::Throws, "", "", ""),
        readCase<SendLocalListReqConverter>("ListAbsent", R"({"listVersion":-1,"updateType":"Full"})",
                                            Result::True, "", "",
                                            R"({"listVersion":-1,"updateType":"Full"})"),
        readCase<SendLocalListReqConverter>(
            "ListEmpty", R"({"listVersion":1,"localAuthorizationList":[],"updateType":"Full"})", Result::True,
            "", "", R"({"listVersion":1,"updateType":"Full"})"),
        readCase<SendLocalListReqConverter>("ListOneTagCut",
                                            R"({"listVersion":1,"localAuthorizationList":[{"idTag":")" +
                                                TAG_30 + R"(","idTagInfo":{"parentIdTag":")" + TAG_30 +
                                                R"(","status":"Blocked"}}],"updateType":"Full"})",
                                            Result::True, "", "",
                                            R"({"listVersion":1,"localAuthorizationList":[{"idTag":")" +
                                                TAG_CUT + R"(","idTagInfo":{"parentIdTag":")" + TAG_CUT +
                                                R"(","status":"Blocked"}}],"updateType":"Full"})"),
        readCase<SendLocalListReqConverter>(
            "ListSecondEntryRefusedStopsTheList",
            R"({"listVersion":2,"localAuthorizationList":[{"idTag":"A"},)"
            R"({"idTag":"B","idTagInfo":{"expiryDate":"never","status":"Accepted"}},{"idTag":"C"}],)"
            R"("updateType":"Differential"})",
            Result::False, TCV, "expiryDate parameter is not a valid date-time object",
            R"({"listVersion":2,"localAuthorizationList":[{"idTag":"A"},)"
            R"({"idTag":"B","idTagInfo":{"expiryDate":"1970-01-01T00:00:00Z","status":"Accepted"}}],)"
            R"("updateType":"Differential"})"),
        readCase<SendLocalListReqConverter>(
            "ListRefusedEntryStillNeedsUpdateType",
            R"({"listVersion":2,"localAuthorizationList":[{"idTag":"B","idTagInfo":{"expiryDate":"never","status":"Accepted"}}]})",
            Result::Throws, "", "", ""),
        readCase<SendLocalListReqConverter>(
            "ListNotAnArray", R"({"listVersion":1,"localAuthorizationList":{},"updateType":"Full"})",
            Result::Throws, "", "", ""),
        readCase<SendLocalListConfConverter>("ListStatus", R"({"status":"VersionMismatch"})", Result::True,
                                             "", "", R"({"status":"VersionMismatch"})"),

        // Reservation
        readCase<CancelReservationReqConverter>("CancelNegativeId", R"({"reservationId":-3})", Result::True,
                                                "", "", R"({"reservationId":-3})"),
        readCase<CancelReservationConfConverter>("CancelStatus", R"({"status":"Rejected"})", Result::True, "",
                                                 "", R"({"status":"Rejected"})"),
        readCase<ReserveNowReqConverter>("ReserveConnectorZeroTagsCut",
                                         R"({"connectorId":0,"expiryDate":"2024-03-01T12:00:00Z","idTag":")" +
                                             TAG_30 + R"(","parentIdTag":")" + TAG_30 +
                                             R"(","reservationId":-7})",
                                         Result::True, "", "",
                                         R"({"connectorId":0,"expiryDate":"2024-03-01T12:00:00Z","idTag":")" +
                                             TAG_CUT + R"(","parentIdTag":")" + TAG_CUT +
                                             R"(","reservationId":-7})"),
        readCase<ReserveNowReqConverter>(
            "ReserveConnectorNegativeKeepsTags",
            R"({"connectorId":-1,"expiryDate":"x","idTag":"TAG","parentIdTag":"P","reservationId":7})",
            Result::False, TCV, "connectorId parameter is not an unsigned integer",
            R"({"connectorId":0,"expiryDate":"1970-01-01T00:00:00Z","idTag":"TAG","parentIdTag":"P","reservationId":7})"),
        readCase<ReserveNowReqConverter>(
            "ReserveExpiryDateRefused",
            R"({"connectorId":4294967295,"expiryDate":"2024-13-01T00:00:00Z","idTag":"TAG","reservationId":7})",
            Result::False, TCV, "expiryDate parameter is not a valid date-time object",
            R"({"connectorId":4294967295,"expiryDate":"1970-01-01T00:00:00Z","idTag":"TAG","reservationId":7})"),
        readCase<ReserveNowReqConverter>("ReserveRefusedWithoutIdTag",
                                         R"({"connectorId":-1,"expiryDate":"x","reservationId":7})",
                                         Result::Throws, "", "", ""),
        readCase<ReserveNowReqConverter>("ReserveRefusedWithoutReservationId",
                                         R"({"connectorId":-1,"expiryDate":"x","idTag":"TAG"})",
                                         Result::Throws, "", "", ""),
        readCase<ReserveNowConfConverter>("ReserveStatus", R"({"status":"Occupied"})", Result::True, "", "",
                                          R"({"status":"Occupied"})"),

        // Trigger
        readCase<TriggerMessageReqConverter>("TriggerWithoutConnector", R"({"requestedMessage":"Heartbeat"})",
                                             Result::True, "", "", R"({"requestedMessage":"Heartbeat"})"),
        readCase<TriggerMessageReqConverter>("TriggerConnectorWrittenFirst",
                                             R"({"requestedMessage":"StatusNotification","connectorId":2})",
                                             Result::True, "", "",
                                             R"({"connectorId":2,"requestedMessage":"StatusNotification"})"),
        readCase<TriggerMessageReqConverter>("TriggerConnectorNegativeKeepsMessage",
                                             R"({"connectorId":-2,"requestedMessage":"Heartbeat"})",
                                             Result::False, TCV,
                                             "connectorId parameter is not an unsigned integer",
                                             R"({"connectorId":0,"requestedMessage":"Heartbeat"})"),
        readCase<TriggerMessageReqConverter>("TriggerRefusedWithoutMessage", R"({"connectorId":-2})",
                                             Result::Throws, "", "", ""),
        readCase<TriggerMessageConfConverter>("TriggerStatus", R"({"status":"NotImplemented"})", Result::True,
                                              "", "", R"({"status":"NotImplemented"})")),
    caseName<ReadRow>);

// Location rule of the diagnostics and firmware requests

TEST(Ocpp16FirmwareLocation, AcceptedAndRefusedLocations) {
    const std::vector<std::string> accepted = {
        "ftp://192.168.1.10/upload", "ftp://diag_user.1-x:secret@192.168.1.10/upload", "ftp://192.168.1.10",
        "ftp://192.168.1.10:65535/upload", "https://fw.example.com:1/a/b?c=d&e=%20#f"};
    const std::vector<std::string> refused = {"FTP://192.168.1.10/upload",
                                              "ftp://Server/upload",
                                              "192.168.1.10/upload",
                                              "ftp://192.168.1.10:0/upload",
                                              "ftp://192.168.1.10:65536/upload",
                                              "",
                                              "ftp://host/up load",
                                              "ftp://u:pa ss@host/",
                                              "ftp://host/a\"b",
                                              "ftp://host/a<b>",
                                              "ftp://host/a\\b",
                                              "ftp://host/a^b",
                                              "ftp://host/a`b",
                                              "ftp://host/a{b}",
                                              "ftp://host/a|b",
                                              "ftp://host/a\tb",
                                              "ftp://host/a\x01"
                                              "b",
                                              "ftp://host/a\x7F"
                                              "b",
                                              "ftp://host/$(reboot)\nx"};
    for (const bool valid : {true, false}) {
        for (const std::string& location : valid ? accepted : refused) {
            SCOPED_TRACE(location);
            rapidjson::Document doc;
            doc.SetObject();
            doc.AddMember("location", rapidjson::Value(location.c_str(), doc.GetAllocator()),
                          doc.GetAllocator());
            doc.AddMember("retrieveDate", "2024-03-01T12:00:00Z", doc.GetAllocator());
            GetDiagnosticsReq diagnostics;
            UpdateFirmwareReq firmware;
            std::string code;
            std::string message;
            EXPECT_EQ(GetDiagnosticsReqConverter().fromJson(doc, diagnostics, code, message), valid);
            EXPECT_EQ(UpdateFirmwareReqConverter().fromJson(doc, firmware, code, message), valid);
            EXPECT_EQ(code, valid ? "" : TCV);
            EXPECT_EQ(message, "");
            EXPECT_EQ(diagnostics.location, location);
            EXPECT_EQ(firmware.location, location);
        }
    }
}

// Writing

GetDiagnosticsReq fullDiagnostics() {
    GetDiagnosticsReq r;
    r.location = "ftp://diag:secret@192.168.1.10:2121/upload";
    r.retries = 4294967295u;
    r.retryInterval = 0u;
    r.startTime = date("2024-03-01T12:00:00Z");
    r.stopTime = date("2024-03-02T12:00:00Z");
    return r;
}

UpdateFirmwareReq fullFirmware() {
    UpdateFirmwareReq r;
    r.location = "https://fw.example.com/kesl-2.1.bin";
    r.retries = 3u;
    r.retrieveDate = date("2024-03-01T12:00:00Z");
    r.retryInterval = 60u;
    return r;
}

UpdateFirmwareReq minimalFirmware() {
    UpdateFirmwareReq r;
    r.location = "ftp://host/fw";
    r.retrieveDate = date("2024-03-01T12:00:00Z");
    return r;
}

GetDiagnosticsReq minimalDiagnostics() {
    GetDiagnosticsReq r;
    r.location = "ftp://host/";
    return r;
}

GetDiagnosticsConf fileName() {
    GetDiagnosticsConf r;
    r.fileName.setValue().assign("diag-2024-03-01.zip");
    return r;
}

SendLocalListReq fullList() {
    SendLocalListReq r;
    r.listVersion = -1;
    r.updateType = UpdateType::Differential;
    AuthorizationData full;
    full.idTag.assign("TAG1");
    IdTagInfo& info = full.idTagInfo.setValue();
    info.expiryDate = date("2024-12-31T23:59:59Z");
    info.parentIdTag.setValue().assign("PARENT");
    info.status = AuthorizationStatus::ConcurrentTx;
    AuthorizationData bare;
    bare.idTag.assign("TAG2");
    r.localAuthorizationList = {full, bare};
    return r;
}

SendLocalListReq emptyList() {
    SendLocalListReq r;
    r.listVersion = 4;
    r.updateType = UpdateType::Full;
    return r;
}

ReserveNowReq fullReservation() {
    ReserveNowReq r;
    r.connectorId = 2u;
    r.expiryDate = date("2024-03-01T12:30:00Z");
    r.idTag.assign("TAG1");
    r.parentIdTag.setValue().assign("");
    r.reservationId = -5;
    return r;
}

ReserveNowReq minimalReservation() {
    ReserveNowReq r = fullReservation();
    r.parentIdTag.clear();
    return r;
}

TriggerMessageReq trigger(MessageTrigger message, bool with_connector) {
    TriggerMessageReq r;
    r.requestedMessage = message;
    if (with_connector) {
        r.connectorId = 1u;
    }
    return r;
}

const std::vector<WriteRow>& writeCases() {
    static const std::vector<WriteRow> cases = {
        writeCase<GetDiagnosticsReqConverter>(
            "DiagnosticsFull", GET_DIAGNOSTICS_ACTION, true, fullDiagnostics(),
            R"({"location":"ftp://diag:secret@192.168.1.10:2121/upload","retries":4294967295,"retryInterval":0,)"
            R"("startTime":"2024-03-01T12:00:00Z","stopTime":"2024-03-02T12:00:00Z"})"),
        writeCase<GetDiagnosticsReqConverter>("DiagnosticsMinimal", GET_DIAGNOSTICS_ACTION, true,
                                              minimalDiagnostics(), R"({"location":"ftp://host/"})"),
        writeCase<GetDiagnosticsConfConverter>("DiagnosticsFileName", GET_DIAGNOSTICS_ACTION, false,
                                               fileName(), R"({"fileName":"diag-2024-03-01.zip"})"),
        writeCase<GetDiagnosticsConfConverter>("DiagnosticsNoFileName", GET_DIAGNOSTICS_ACTION, false, {},
                                               "{}"),
        writeCase<UpdateFirmwareReqConverter>(
            "FirmwareFullRetrieveDateLast", UPDATE_FIRMWARE_ACTION, true, fullFirmware(),
            R"({"location":"https://fw.example.com/kesl-2.1.bin","retries":3,"retryInterval":60,)"
            R"("retrieveDate":"2024-03-01T12:00:00Z"})"),
        writeCase<UpdateFirmwareReqConverter>(
            "FirmwareMinimal", UPDATE_FIRMWARE_ACTION, true, minimalFirmware(),
            R"({"location":"ftp://host/fw","retrieveDate":"2024-03-01T12:00:00Z"})"),
        writeCase<UpdateFirmwareConfConverter>("FirmwareConf", UPDATE_FIRMWARE_ACTION, false, {}, "{}"),
        writeCase<DiagnosticsStatusNotificationReqConverter>(
            "DiagnosticsStatus", DIAGNOSTIC_STATUS_NOTIFICATION_ACTION, true,
            status<DiagnosticsStatusNotificationReq>(DiagnosticsStatus::UploadFailed),
            R"({"status":"UploadFailed"})"),
        writeCase<DiagnosticsStatusNotificationConfConverter>(
            "DiagnosticsStatusConf", DIAGNOSTIC_STATUS_NOTIFICATION_ACTION, false, {}, "{}"),
        writeCase<FirmwareStatusNotificationReqConverter>(
            "FirmwareStatus", FIRMWARE_STATUS_NOTIFICATION_ACTION, true,
            status<FirmwareStatusNotificationReq>(FirmwareStatus::Installed), R"({"status":"Installed"})"),
        writeCase<FirmwareStatusNotificationConfConverter>(
            "FirmwareStatusConf", FIRMWARE_STATUS_NOTIFICATION_ACTION, false, {}, "{}"),
        writeCase<GetLocalListVersionReqConverter>("ListVersionReq", GET_LOCAL_LIST_VERSION_ACTION, true, {},
                                                   "{}"),
        writeCase<GetLocalListVersionConfConverter>("ListVersionConf", GET_LOCAL_LIST_VERSION_ACTION, false,
                                                    GetLocalListVersionConf{-1}, R"({"listVersion":-1})"),
        writeCase<SendLocalListReqConverter>(
            "ListFull", SEND_LOCAL_LIST_ACTION, true, fullList(),
            R"({"listVersion":-1,"localAuthorizationList":[{"idTag":"TAG1","idTagInfo":)"
            R"({"expiryDate":"2024-12-31T23:59:59Z","parentIdTag":"PARENT","status":"ConcurrentTx"}},)"
            R"({"idTag":"TAG2"}],"updateType":"Differential"})"),
        writeCase<SendLocalListReqConverter>("ListEmptyNotWritten", SEND_LOCAL_LIST_ACTION, true, emptyList(),
                                             R"({"listVersion":4,"updateType":"Full"})"),
        writeCase<SendLocalListConfConverter>("ListConf", SEND_LOCAL_LIST_ACTION, false,
                                              status<SendLocalListConf>(UpdateStatus::NotSupported),
                                              R"({"status":"NotSupported"})"),
        writeCase<CancelReservationReqConverter>("CancelReq", CANCEL_RESERVATION_ACTION, true,
                                                 CancelReservationReq{-2}, R"({"reservationId":-2})"),
        writeCase<CancelReservationConfConverter>(
            "CancelConf", CANCEL_RESERVATION_ACTION, false,
            status<CancelReservationConf>(CancelReservationStatus::Accepted), R"({"status":"Accepted"})"),
        writeCase<ReserveNowReqConverter>(
            "ReserveFullEmptyParent", RESERVE_NOW_ACTION, true, fullReservation(),
            R"({"connectorId":2,"expiryDate":"2024-03-01T12:30:00Z","idTag":"TAG1","parentIdTag":"","reservationId":-5})"),
        writeCase<ReserveNowReqConverter>(
            "ReserveMinimal", RESERVE_NOW_ACTION, true, minimalReservation(),
            R"({"connectorId":2,"expiryDate":"2024-03-01T12:30:00Z","idTag":"TAG1","reservationId":-5})"),
        writeCase<ReserveNowConfConverter>("ReserveConf", RESERVE_NOW_ACTION, false,
                                           status<ReserveNowConf>(ReservationStatus::Unavailable),
                                           R"({"status":"Unavailable"})"),
        writeCase<TriggerMessageReqConverter>("TriggerConnectorFirst", TRIGGER_MESSAGE_ACTION, true,
                                              trigger(MessageTrigger::MeterValues, true),
                                              R"({"connectorId":1,"requestedMessage":"MeterValues"})"),
        writeCase<TriggerMessageReqConverter>("TriggerMinimal", TRIGGER_MESSAGE_ACTION, true,
                                              trigger(MessageTrigger::DiagnosticsStatusNotification, false),
                                              R"({"requestedMessage":"DiagnosticsStatusNotification"})"),
        writeCase<TriggerMessageConfConverter>("TriggerConf", TRIGGER_MESSAGE_ACTION, false,
                                               status<TriggerMessageConf>(TriggerMessageStatus::Rejected),
                                               R"({"status":"Rejected"})"),
    };
    return cases;
}

class WriteTest : public ::testing::TestWithParam<WriteRow> {};
TEST_P(WriteTest, WrittenAndReadBack) { GetParam().run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, WriteTest, ::testing::ValuesIn(writeCases()), caseName<WriteRow>);

TEST(Ocpp16FirmwareMessages, WrittenPayloadsPassBothValidators) { expectValidPayloads(writeCases()); }

// A diagnostics location of 512 KiB from a real central system

class DiagnosticsConverters : public ocpp::messages::GenericMessagesConverter {
public:
    DiagnosticsConverters() {
        addRequestConverter<GetDiagnosticsReq>(GET_DIAGNOSTICS_ACTION, new GetDiagnosticsReqConverter());
        addResponseConverter<GetDiagnosticsConf>(GET_DIAGNOSTICS_ACTION, new GetDiagnosticsConfConverter());
    }
};

class DiagnosticsOwner : public ocpp::messages::GenericMessageHandler<GetDiagnosticsReq, GetDiagnosticsConf> {
public:
    explicit DiagnosticsOwner(const ocpp::messages::GenericMessagesConverter& converters)
        : GenericMessageHandler<GetDiagnosticsReq, GetDiagnosticsConf>(GET_DIAGNOSTICS_ACTION, converters) {}
    bool handleMessage(const GetDiagnosticsReq& request, GetDiagnosticsConf& response, std::string&,
                       std::string&) override {
        location_size = request.location.size();
        response.fileName.setValue().assign("diag.zip");
        return true;
    }
    std::atomic<std::size_t> location_size{0};
};

TEST(Ocpp16FirmwareMessages, LargeDiagnosticsLocationsAreAnswered) {
    MessagesValidator validators;
    ASSERT_TRUE(validators.load(std::string(KESL_SOURCE_DIR) + "/schemas/ocpp16"));
    DiagnosticsConverters converters;
    DiagnosticsOwner owner(converters);
    ocpp::messages::MessageDispatcher dispatcher(validators);
    ASSERT_TRUE(dispatcher.registerHandler(GET_DIAGNOSTICS_ACTION, owner, false));

    peertest::NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js"));
    msgtest::Link link;
    link.recorder.handler = [&](const std::string& action, const rapidjson::Value& payload,
                                rapidjson::Document& response, std::string& error_code,
                                std::string& error_message) {
        return dispatcher.dispatchMessage(action, payload, response, error_code, error_message);
    };
    ASSERT_TRUE(link.start(csms));
    ASSERT_TRUE(link.waitConnected());
    ASSERT_TRUE(csms.waitFor("connected"));

    // Both are URIs to the central system's own validator; the upper-case host is not to ours
    const std::string path(512u * 1024u, 'a');
    const std::string valid = "ftp://192.168.1.10/" + path;
    const std::string invalid = "ftp://Server/" + path;

    csms.command(R"({"cmd":"call","method":"GetDiagnostics","params":{"location":")" + valid + R"("}})");
    auto result = csms.waitFor("callResult");
    ASSERT_TRUE(result);
    EXPECT_EQ(msgtest::jsonText((*result)["result"]), R"({"fileName":"diag.zip"})");
    EXPECT_EQ(owner.location_size, valid.size());

    csms.command(R"({"cmd":"call","method":"GetDiagnostics","params":{"location":")" + invalid + R"("}})");
    auto error = csms.waitFor("callError");
    ASSERT_TRUE(error);
    EXPECT_EQ(peertest::text(*error, "code"), TCV) << msgtest::jsonText(*error);
    EXPECT_EQ(owner.location_size, valid.size());

    // Still connected and answering
    csms.command(R"({"cmd":"call","method":"GetDiagnostics","params":{"location":"ftp://host/"}})");
    result = csms.waitFor("callResult");
    ASSERT_TRUE(result);
    EXPECT_EQ(owner.location_size, std::string("ftp://host/").size());
}

}  // namespace
