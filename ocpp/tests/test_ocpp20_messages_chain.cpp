// What the OCPP 2.0.1 converters of the authorization, transaction, remote control, reservation,
// smart charging, certificate, security, firmware and display actions make of faulty and edge
// payloads: once a check failed, nested records and date-times are skipped, scalars are still
// read, arrays still have to be arrays; texts are cut to their bound
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "messages/ocpp20/all_messages.h"
#include "ocpp20_records_support.h"

using namespace ocpp::messages::ocpp20;
namespace t = ocpp::types::ocpp20;
using records20::RecordOf;

namespace {

const std::string TCV = "TypeConstraintViolation: ";
const std::string NOT_DATE = " parameter is not a valid date-time object";
const std::string NOT_ENUM = " parameter is not a valid enumeration value";
const std::string AT = R"("2024-01-31T12:34:56Z")";
const std::string TOKEN = R"({"idToken":"04A1","type":"ISO14443"})";
const std::string BAD_TOKEN = R"({"idToken":"04A1","type":"Badge"})";
const std::string KIND = "throws data_.f.flags & kIntFlag";

/** A text of n bytes whose last character, two bytes long, straddles a bound of n - 1 */
std::string straddling(std::size_t n) { return std::string(n - 2u, 'a') + "\xC3\xA9"; }

/** A payload and what reading it gives ("ok", "throws ...", or the code and message), then,
    when given, chosen fields of the record as read; or the text written back after reading */
struct Row {
    std::function<std::string()> run;
    std::string expected;
    std::string input;
};
template <typename C>
Row read(const std::string& input, const std::string& expected,
         std::function<std::string(const RecordOf<C>&)> fields = nullptr) {
    return {[input, fields] {
                RecordOf<C> record{};
                std::string result = records20::verdict(records20::read<C>(input, record));
                return fields ? result + " | " + fields(record) : result;
            },
            expected, input};
}
template <typename C>
Row back(const std::string& input, const std::string& expected) {
    return {[input] { return records20::roundTrip<C>(input); }, expected, input};
}
void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        EXPECT_EQ(row.run(), row.expected) << row.input.substr(0, 300);
    }
}

std::string flag(bool set) { return set ? "set" : "unset"; }

const std::string PERIOD = R"({"startPeriod":0,"limit":16.5})";
std::string schedule(const std::string& start) {
    return R"({"id":1,)" + start + R"("chargingRateUnit":"A","chargingSchedulePeriod":[)" + PERIOD + "]}";
}
std::string profile(const std::string& valid_from) {
    return R"({"id":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute",)" +
           valid_from + R"("chargingSchedule":[)" + schedule("") + "]}";
}

TEST(Ocpp20MessageChain, AuthorizationAndLocalList) {
    const std::string entry_a = R"({"idToken":{"idToken":"a","type":"Central"}})";
    const std::string entry_bad =
        R"({"idToken":{"idToken":"b","type":"Central"},"idTokenInfo":{"status":"Accepted","cacheExpiryDateTime":"x"}})";
    const std::string list =
        R"("localAuthorizationList":[)" + entry_a + "," + entry_bad + "," + entry_a + "]";
    const auto listed = [](const SendLocalListReq& r) {
        return std::to_string(r.localAuthorizationList.size()) + " entries, version " +
               std::to_string(r.versionNumber) + ", " + t::UpdateEnumTypeHelper.toString(r.updateType);
    };
    check({
        // An unknown verdict would read as Accepted: it is refused
        read<AuthorizeConfConverter>(R"({"idTokenInfo":{"status":"Maybe"}})", TCV + "status" + NOT_ENUM),
        read<AuthorizeConfConverter>("{}", "throws false"),
        // A bad expiry: the group token after it is not read, the certificate status is
        read<AuthorizeConfConverter>(
            R"({"idTokenInfo":{"status":"Blocked","cacheExpiryDateTime":"soon","groupIdToken":)" + BAD_TOKEN +
                R"(},"certificateStatus":"CertChainError"})",
            TCV + "cacheExpiryDateTime" + NOT_DATE + " | group " + "unset, CertChainError",
            [](const AuthorizeConf& r) {
                return "group " + flag(r.idTokenInfo.groupIdToken.isSet()) + ", " +
                       t::AuthorizeCertificateStatusEnumTypeHelper.toString(r.certificateStatus.value());
            }),
        // After a refused token the hash data is not read but must still be an array
        read<AuthorizeReqConverter>(R"({"idToken":)" + BAD_TOKEN + R"(,"iso15118CertificateHashData":[5]})",
                                    TCV + "type" + NOT_ENUM),
        read<AuthorizeReqConverter>(R"({"idToken":)" + BAD_TOKEN + R"(,"iso15118CertificateHashData":{}})",
                                    "throws IsArray()"),
        back<AuthorizeReqConverter>(
            R"({"idToken":{"idToken":")" + straddling(37) + R"(","type":"Central"},"certificate":""})",
            R"({"idToken":{"idToken":")" + std::string(35, 'a') + R"(","type":"Central"},"certificate":""})"),
        // The failed entry stays in the list, the one after it is not read; scalars are
        read<SendLocalListReqConverter>(
            "{" + list + R"(,"versionNumber":3,"updateType":"Full"})",
            TCV + "cacheExpiryDateTime" + NOT_DATE + " | 2 entries, version 3, Full", listed),
        read<SendLocalListReqConverter>("{" + list + R"(,"versionNumber":"3","updateType":"Full"})", KIND),
        read<SendLocalListReqConverter>("{" + list + R"(,"versionNumber":3})", "throws false"),
        back<SendLocalListReqConverter>(
            R"({"localAuthorizationList":[],"versionNumber":1,"updateType":"Differential"})",
            R"({"versionNumber":1,"updateType":"Differential"})"),
        back<GetLocalListVersionConfConverter>(R"({"versionNumber":0})", R"({"versionNumber":0})"),
        back<ClearCacheReqConverter>(R"({"anything":1})", "{}"),
        back<ClearCacheConfConverter>(R"({"status":"Rejected"})", R"({"status":"Rejected"})"),
    });
}

TEST(Ocpp20MessageChain, TransactionsAndMeterValues) {
    const std::string bad_sample = R"("meterValue":[{"timestamp":"later","sampledValue":[{"value":1}]}])";
    const std::string head = R"({"eventType":"Updated",)" + bad_sample + R"(,"timestamp":)" + AT +
                             R"(,"triggerReason":"MeterValuePeriodic",)";
    const std::string info = R"("transactionInfo":{"transactionId":"tx-1"})";
    check({
        // A bad sample: the missing transaction is not looked up, so no throw; scalars still read
        read<TransactionEventReqConverter>(
            head + R"("seqNo":4,"offline":true})",
            TCV + "timestamp" + NOT_DATE + " | 1 value, seqNo 4, offline, at 0",
            [](const TransactionEventReq& r) {
                return std::to_string(r.meterValue.size()) + " value, seqNo " + std::to_string(r.seqNo) +
                       (r.offline.value() ? ", offline" : "") + ", at " +
                       std::to_string(r.timestamp.timestamp());
            }),
        read<TransactionEventReqConverter>(head + R"("seqNo":"4"})", KIND),
        read<TransactionEventReqConverter>(head + R"("seqNo":4,"offline":"no"})", "throws IsBool()"),
        read<TransactionEventReqConverter>(
            R"({"eventType":"Started","timestamp":)" + AT + R"(,"triggerReason":"Authorized","seqNo":0})",
            "throws false"),
        back<TransactionEventReqConverter>(
            R"({"eventType":"Ended","timestamp":"2024-05-01T12:00:00.250Z","triggerReason":"StopAuthorized","seqNo":9,)" +
                info + "}",
            R"({"eventType":"Ended","timestamp":"2024-05-01T12:00:00Z","triggerReason":"StopAuthorized","seqNo":9,)" +
                info + "}"),
        // An unknown verdict on the transaction's token is refused too
        read<TransactionEventConfConverter>(R"({"idTokenInfo":{"status":"Maybe"}})",
                                            TCV + "status" + NOT_ENUM),
        read<TransactionEventConfConverter>(
            R"({"chargingPriority":2})", "ok | token unset",
            [](const TransactionEventConf& r) { return "token " + flag(r.idTokenInfo.isSet()); }),
        back<TransactionEventConfConverter>(R"({"totalCost":12.34})", R"({"totalCost":12.34000015258789})"),
        back<MeterValuesReqConverter>(R"({"evseId":1})", R"({"evseId":1,"meterValue":[]})"),
        read<MeterValuesReqConverter>(
            R"({"evseId":1,"meterValue":[{"timestamp":)" + AT + R"(,"sampledValue":[7]}]})",
            "throws IsObject()"),
        back<CostUpdatedReqConverter>(
            R"({"totalCost":5,"transactionId":")" + straddling(37) + R"("})",
            R"({"totalCost":5.0,"transactionId":")" + std::string(35, 'a') + R"("})"),
        back<GetTransactionStatusReqConverter>(R"({"transactionId":")" + std::string(40, 't') + R"("})",
                                               R"({"transactionId":")" + std::string(36, 't') + R"("})"),
        back<GetTransactionStatusConfConverter>(R"({"messagesInQueue":false})",
                                                R"({"messagesInQueue":false})"),
        read<GetTransactionStatusConfConverter>(R"({"ongoingIndicator":"yes","messagesInQueue":true})",
                                                "throws IsBool()"),
    });
}

TEST(Ocpp20MessageChain, AWriteThatFailsLeavesTheLaterNestedRecordsEmpty) {
    TransactionEventReq event{};
    event.timestamp.assign("2024-01-31T12:34:56Z");
    event.seqNo = 3;
    event.meterValue.resize(2);
    event.meterValue[0].sampledValue.resize(1);
    event.meterValue[0].sampledValue[0].value = std::numeric_limits<double>::quiet_NaN();
    event.meterValue[1].sampledValue.resize(1);
    event.transactionInfo.transactionId.assign(std::string("tx-1"));
    event.evse.setValue().id = 1;
    rapidjson::Document doc;
    doc.SetObject();
    TransactionEventReqConverter converter;
    converter.setAllocator(&doc.GetAllocator());
    EXPECT_FALSE(converter.toJson(event, doc));
    EXPECT_EQ(doc["meterValue"].Size(), 2u);
    EXPECT_TRUE(doc["meterValue"][1].ObjectEmpty());
    EXPECT_TRUE(doc["transactionInfo"].ObjectEmpty());
    EXPECT_TRUE(doc["evse"].ObjectEmpty());
    // Plain members are written all the same
    EXPECT_EQ(doc["seqNo"].GetInt(), 3);
    EXPECT_STREQ(doc["timestamp"].GetString(), "2024-01-31T12:34:56Z");
}

TEST(Ocpp20MessageChain, RemoteControlAndAvailability) {
    check({
        // A numeric time: refused without a throw, the members after it are read
        read<StatusNotificationReqConverter>(
            R"({"timestamp":12345,"connectorStatus":"Faulted","evseId":2,"connectorId":3})",
            TCV + "timestamp" + NOT_DATE + " | Faulted 2/3",
            [](const StatusNotificationReq& r) {
                return t::ConnectorStatusEnumTypeHelper.toString(r.connectorStatus) + " " +
                       std::to_string(r.evseId) + "/" + std::to_string(r.connectorId);
            }),
        read<StatusNotificationReqConverter>(R"({"timestamp":"x","connectorStatus":"Faulted","evseId":2})",
                                             "throws false"),
        back<StatusNotificationReqConverter>(
            R"({"timestamp":"2024-05-01T12:00:00","connectorStatus":"Available","evseId":1,"connectorId":1})",
            R"({"timestamp":"2024-05-01T12:00:00Z","connectorStatus":"Available","evseId":1,"connectorId":1})"),
        back<StatusNotificationConfConverter>("{}", "{}"),
        // A refused group token: the missing token is not looked up, the start id is read
        read<RequestStartTransactionReqConverter>(
            R"({"groupIdToken":)" + BAD_TOKEN + R"(,"remoteStartId":5})", TCV + "type" + NOT_ENUM + " | 5",
            [](const RequestStartTransactionReq& r) { return std::to_string(r.remoteStartId); }),
        read<RequestStartTransactionReqConverter>(R"({"idToken":)" + TOKEN + "}", "throws false"),
        read<RequestStartTransactionReqConverter>(
            R"({"evseId":1.5,"idToken":)" + TOKEN + R"(,"remoteStartId":1})", KIND),
        read<RequestStartTransactionReqConverter>(R"({"idToken":)" + TOKEN +
                                                      R"(,"remoteStartId":1,"chargingProfile":)" +
                                                      profile(R"("validFrom":"x",)") + "}",
                                                  TCV + "validFrom" + NOT_DATE),
        back<RequestStartTransactionReqConverter>(
            R"({"evseId":0,"idToken":)" + TOKEN + R"(,"remoteStartId":-1})",
            R"({"evseId":0,"idToken":)" + TOKEN + R"(,"remoteStartId":-1})"),
        back<RequestStopTransactionReqConverter>(R"({"transactionId":")" + std::string(40, 'x') + R"("})",
                                                 R"({"transactionId":")" + std::string(36, 'x') + R"("})"),
        back<UnlockConnectorReqConverter>(R"({"evseId":0,"connectorId":-1})",
                                          R"({"evseId":0,"connectorId":-1})"),
        read<ChangeAvailabilityReqConverter>(R"({"evse":{"id":"1"},"operationalStatus":"Inoperative"})",
                                             KIND),
        read<ChangeAvailabilityReqConverter>(R"({"operationalStatus":"Off"})",
                                             TCV + "operationalStatus" + NOT_ENUM),
        back<TriggerMessageReqConverter>(R"({"requestedMessage":"StatusNotification"})",
                                         R"({"requestedMessage":"StatusNotification"})"),
    });
}

TEST(Ocpp20MessageChain, Reservations) {
    check({
        // A bad expiry skips the token; the plain members after it are read
        read<ReserveNowReqConverter>(
            R"({"id":7,"expiryDateTime":"tomorrow","connectorType":"cType2","evseId":1,"groupIdToken":)" +
                TOKEN + "}",
            TCV + "expiryDateTime" + NOT_DATE + " | 7 cType2 1, group unset",
            [](const ReserveNowReq& r) {
                return std::to_string(r.id) + " " +
                       t::ConnectorEnumTypeHelper.toString(r.connectorType.value()) + " " +
                       std::to_string(r.evseId.value()) + ", group " + flag(r.groupIdToken.isSet());
            }),
        read<ReserveNowReqConverter>(R"({"id":7,"expiryDateTime":)" + AT + "}", "throws false"),
        back<ReserveNowReqConverter>(R"({"id":7,"expiryDateTime":)" + AT + R"(,"idToken":)" + TOKEN + "}",
                                     R"({"id":7,"expiryDateTime":)" + AT + R"(,"idToken":)" + TOKEN + "}"),
        read<CancelReservationReqConverter>(R"({"reservationId":"1"})", KIND),
        read<CancelReservationReqConverter>(R"({"reservationId":1.5})", KIND),
        back<ReservationStatusUpdateConfConverter>("{}", "{}"),
    });
}

TEST(Ocpp20MessageChain, ChargingProfiles) {
    const std::string report = R"({"requestId":1,"chargingLimitSource":"EMS",)";
    check({
        back<ReportChargingProfilesReqConverter>(report + R"("evseId":1})",
                                                 report + R"("chargingProfile":[],"evseId":1})"),
        back<ReportChargingProfilesReqConverter>(report + R"("tbc":false,"evseId":1})",
                                                 report + R"("chargingProfile":[],"tbc":false,"evseId":1})"),
        read<ReportChargingProfilesReqConverter>(report + R"("chargingProfile":[1],"evseId":1})",
                                                 "throws IsObject()"),
        read<ReportChargingProfilesReqConverter>(report + R"("chargingProfile":{},"evseId":1})",
                                                 "throws IsArray()"),
        // The second profile fails and stays; tbc and evseId after it are read
        read<ReportChargingProfilesReqConverter>(
            report + R"("chargingProfile":[)" + profile("") + "," + profile(R"("validFrom":7,)") + "," +
                profile("") + R"(],"tbc":true,"evseId":2})",
            TCV + "validFrom" + NOT_DATE + " | 2 profiles, tbc, evse 2",
            [](const ReportChargingProfilesReq& r) {
                return std::to_string(r.chargingProfile.size()) + " profiles" +
                       (r.tbc.value() ? ", tbc" : "") + ", evse " + std::to_string(r.evseId);
            }),
        read<GetCompositeScheduleReqConverter>(R"({"duration":1.5,"evseId":0})", KIND),
        read<GetCompositeScheduleReqConverter>(R"({"duration":4294967296,"evseId":0})", KIND),
        back<GetCompositeScheduleReqConverter>(R"({"duration":-60,"evseId":-1})",
                                               R"({"duration":-60,"evseId":-1})"),
        read<SetChargingProfileReqConverter>(R"({"evseId":1})", "throws false"),
        read<GetChargingProfilesReqConverter>(R"({"chargingProfile":{}})", "throws false"),
        back<ClearChargingProfileReqConverter>("{}", "{}"),
        back<GetCompositeScheduleConfConverter>(R"({"status":"Rejected"})", R"({"status":"Rejected"})"),
    });
}

TEST(Ocpp20MessageChain, ChargingLimitsAndNeeds) {
    const auto evse = [](const NotifyEVChargingScheduleReq& r) {
        return "evse " + std::to_string(r.evseId) + ", " +
               std::to_string(r.chargingSchedule.chargingSchedulePeriod.size()) + " periods";
    };
    const std::string rest = R"(,"chargingSchedule":)" + schedule("") + R"(,"evseId":1})";
    check({
        // A bad time base: the schedule is not read, the EVSE is
        read<NotifyEVChargingScheduleReqConverter>(
            R"({"timeBase":"yesterday")" + rest, TCV + "timeBase" + NOT_DATE + " | evse 1, 0 periods", evse),
        read<NotifyEVChargingScheduleReqConverter>(
            R"({"timeBase":5)" + rest, TCV + "timeBase" + NOT_DATE + " | evse 1, 0 periods", evse),
        read<NotifyEVChargingScheduleReqConverter>(R"({"timeBase":"x","evseId":"1"})", KIND),
        read<NotifyEVChargingScheduleReqConverter>(R"({"evseId":1})", "throws false"),
        back<NotifyEVChargingScheduleReqConverter>(R"({"timeBase":"2024-03-01T12:00:00")" + rest,
                                                   R"({"timeBase":"2024-03-01T12:00:00Z")" + rest),
        back<NotifyChargingLimitReqConverter>(
            R"({"chargingSchedule":[],"chargingLimit":{"chargingLimitSource":"SO"}})",
            R"({"chargingLimit":{"chargingLimitSource":"SO"}})"),
        read<NotifyChargingLimitReqConverter>(
            R"({"chargingSchedule":[)" + schedule(R"("startSchedule":"x",)") + R"(],"evseId":"2"})", KIND),
        back<ClearedChargingLimitReqConverter>(R"({"chargingLimitSource":"CSO"})",
                                               R"({"chargingLimitSource":"CSO"})"),
        read<NotifyEVChargingNeedsReqConverter>(
            R"({"chargingNeeds":{"requestedEnergyTransfer":"DC","departureTime":"soon"},"evseId":1})",
            TCV + "departureTime" + NOT_DATE),
        back<NotifyEVChargingNeedsConfConverter>(R"({"status":"Processing"})", R"({"status":"Processing"})"),
    });
}

TEST(Ocpp20MessageChain, Certificates) {
    check({
        back<CertificateSignedReqConverter>(R"({"certificateChain":")" + straddling(10001) + R"("})",
                                            R"({"certificateChain":")" + std::string(9999, 'a') + R"("})"),
        back<InstallCertificateReqConverter>(
            R"({"certificateType":"CSMSRootCertificate","certificate":")" + std::string(5501, 'c') + R"("})",
            R"({"certificateType":"CSMSRootCertificate","certificate":")" + std::string(5500, 'c') + R"("})"),
        read<InstallCertificateReqConverter>(R"({"certificate":"c"})", "throws false"),
        back<GetInstalledCertificateIdsReqConverter>(R"({"certificateType":[]})", "{}"),
        read<GetInstalledCertificateIdsReqConverter>(R"({"certificateType":["CSMSRootCertificate",5]})",
                                                     "throws IsString()"),
        read<GetInstalledCertificateIdsReqConverter>(R"({"certificateType":["CSMSRootCertificate","Mine"]})",
                                                     TCV + "certificateType" + NOT_ENUM),
        read<DeleteCertificateReqConverter>("{}", "throws false"),
        read<DeleteCertificateReqConverter>(R"({"customData":{}})", "throws false"),
        back<GetInstalledCertificateIdsConfConverter>(
            R"({"status":"NotFound","certificateHashDataChain":[]})", R"({"status":"NotFound"})"),
    });
}

TEST(Ocpp20MessageChain, Iso15118SigningAndSecurityEvents) {
    check({
        // A numeric time: refused without a throw, the detail after it is kept
        read<SecurityEventNotificationReqConverter>(
            R"({"type":"FirmwareUpdated","timestamp":12,"techInfo":"i"})",
            TCV + "timestamp" + NOT_DATE + " | i",
            [](const SecurityEventNotificationReq& r) { return r.techInfo.value().str(); }),
        read<SecurityEventNotificationReqConverter>(R"({"type":"FirmwareUpdated"})", "throws false"),
        back<SecurityEventNotificationReqConverter>(
            R"({"type":")" + straddling(51) + R"(","timestamp":)" + AT + R"(,"techInfo":")" +
                std::string(256, 'i') + R"("})",
            R"({"type":")" + std::string(49, 'a') + R"(","timestamp":)" + AT + R"(,"techInfo":")" +
                std::string(255, 'i') + R"("})"),
        back<SignCertificateReqConverter>(R"({"csr":")" + std::string(5501, 'r') + R"("})",
                                          R"({"csr":")" + std::string(5500, 'r') + R"("})"),
        back<Get15118EVCertificateReqConverter>(
            R"({"iso15118SchemaVersion":")" + std::string(51, 'v') + R"(","action":"Update","exiRequest":")" +
                std::string(5601, 'e') + R"("})",
            R"({"iso15118SchemaVersion":")" + std::string(50, 'v') + R"(","action":"Update","exiRequest":")" +
                std::string(5600, 'e') + R"("})"),
        back<Get15118EVCertificateConfConverter>(R"({"status":"Failed","exiResponse":""})",
                                                 R"({"status":"Failed","exiResponse":""})"),
        back<GetCertificateStatusConfConverter>(R"({"status":"Accepted"})", R"({"status":"Accepted"})"),
        read<GetCertificateStatusReqConverter>(
            R"({"ocspRequestData":{"hashAlgorithm":"MD5","issuerNameHash":"a","issuerKeyHash":"b","serialNumber":"c","responderURL":"u"}})",
            TCV + "hashAlgorithm" + NOT_ENUM),
        back<SecurityEventNotificationConfConverter>(R"({"other":1})", "{}"),
    });
}

TEST(Ocpp20MessageChain, Firmware) {
    const std::string firmware = R"("firmware":{"location":"https://f/","retrieveDateTime":)";
    const std::string update = R"({"requestId":1,)" + firmware + AT + "}}";
    check({
        read<UpdateFirmwareReqConverter>(R"({"requestId":1})", "throws false"),
        read<UpdateFirmwareReqConverter>(R"({"retries":2.5,)" + update.substr(1), KIND),
        read<UpdateFirmwareReqConverter>(R"({"retries":3000000000,)" + update.substr(1), KIND),
        back<UpdateFirmwareReqConverter>(R"({"retries":-1,)" + update.substr(1),
                                         R"({"retries":-1,)" + update.substr(1)),
        read<UpdateFirmwareReqConverter>(R"({"requestId":1,)" + firmware + R"("now"}})",
                                         TCV + "retrieveDateTime" + NOT_DATE),
        back<PublishFirmwareReqConverter>(
            R"({"location":"l","checksum":")" + std::string(40, 'c') + R"(","requestId":1})",
            R"({"location":"l","checksum":")" + std::string(32, 'c') + R"(","requestId":1})"),
        // Locations are kept whole
        back<PublishFirmwareStatusNotificationReqConverter>(
            R"({"status":"Published","location":[")" + std::string(1000, 'l') + R"("],"requestId":2})",
            R"({"status":"Published","location":[")" + std::string(1000, 'l') + R"("],"requestId":2})"),
        back<PublishFirmwareStatusNotificationReqConverter>(R"({"status":"Idle","location":[]})",
                                                            R"({"status":"Idle"})"),
        read<PublishFirmwareStatusNotificationReqConverter>(R"({"status":"Idle","location":"x"})",
                                                            "throws IsArray()"),
        read<PublishFirmwareStatusNotificationReqConverter>(R"({"status":"Idle","location":[1]})",
                                                            "throws IsString()"),
        back<UnpublishFirmwareConfConverter>(R"({"status":"Unpublished","statusInfo":{"reasonCode":"r"}})",
                                             R"({"status":"Unpublished"})"),
        back<FirmwareStatusNotificationConfConverter>(R"({"status":"Accepted"})", "{}"),
    });
}

TEST(Ocpp20MessageChain, DisplayMessages) {
    const std::string info =
        R"({"id":1,"priority":"NormalCycle","message":{"format":"UTF8","content":"hi"}})";
    const std::string bad =
        R"({"id":2,"priority":"InFront","startDateTime":"noon","message":{"format":"UTF8","content":"x"}})";
    check({
        back<GetDisplayMessagesReqConverter>(R"({"id":[],"requestId":1})", R"({"requestId":1})"),
        read<GetDisplayMessagesReqConverter>(R"({"id":5,"requestId":1})", "throws IsArray()"),
        read<GetDisplayMessagesReqConverter>(R"({"id":[1,2.5],"requestId":1})", KIND),
        back<ClearDisplayMessageReqConverter>(R"({"id":-5})", R"({"id":-5})"),
        read<SetDisplayMessageReqConverter>("{}", "throws false"),
        read<NotifyDisplayMessagesReqConverter>(R"({"requestId":1,"tbc":"yes"})", "throws IsBool()"),
        // The failed entry stays, the one after it is not read, the request id is
        read<NotifyDisplayMessagesReqConverter>(
            R"({"messageInfo":[)" + info + "," + bad + "," + info + R"(],"requestId":4})",
            TCV + "startDateTime" + NOT_DATE + " | 2 messages, request 4",
            [](const NotifyDisplayMessagesReq& r) {
                return std::to_string(r.messageInfo.size()) + " messages, request " +
                       std::to_string(r.requestId);
            }),
        back<NotifyDisplayMessagesReqConverter>(R"({"messageInfo":[],"requestId":1})", R"({"requestId":1})"),
    });
}

}  // namespace
