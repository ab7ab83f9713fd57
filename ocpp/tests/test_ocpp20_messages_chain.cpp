// What the OCPP 2.0.1 converters of the authorization, transaction and remote control actions
// make of faulty and edge payloads: once a check failed, nested records and date-times are
// skipped, scalars are still read, arrays still have to be arrays; texts are cut to their bound
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "messages/ocpp20/authorize.h"
#include "messages/ocpp20/change_availability.h"
#include "messages/ocpp20/clear_cache.h"
#include "messages/ocpp20/cost_updated.h"
#include "messages/ocpp20/get_local_list_version.h"
#include "messages/ocpp20/get_transaction_status.h"
#include "messages/ocpp20/meter_values.h"
#include "messages/ocpp20/request_start_transaction.h"
#include "messages/ocpp20/request_stop_transaction.h"
#include "messages/ocpp20/send_local_list.h"
#include "messages/ocpp20/status_notification.h"
#include "messages/ocpp20/transaction_event.h"
#include "messages/ocpp20/trigger_message.h"
#include "messages/ocpp20/unlock_connector.h"
#include "ocpp20_chain_support.h"

using namespace ocpp::messages::ocpp20;
using namespace chain20;

namespace {

// Each case pairs a payload with its expected outcome in words. Text starting with TCV is a
// refusal that names the member at fault. Text starting with "throws" is an exception, here
// carrying the condition of a RapidJSON assertion: "throws false" comes from looking up a required
// member that is absent, "throws IsArray()" from walking a value that is no array. What follows "
// | " is the lambda's account of the record, which shows how much was still filled in after the
// fault.
TEST(Ocpp20MessageChain, AuthorizationAndLocalList) {
    const std::string entry_a = R"({"idToken":{"idToken":"a","type":"Central"}})";
    // The expiry is the only fault in this entry; its token has the same form as the one in
    // entry_a, so a refusal can only come from the date-time.
    const std::string entry_bad =
        R"({"idToken":{"idToken":"b","type":"Central"},"idTokenInfo":{"status":"Accepted","cacheExpiryDateTime":"x"}})";
    // The order good, bad, good matters: the bad entry in the middle shows both that it is kept
    // and that reading stops behind it. The text has no outer braces, so each case can add its own
    // scalars.
    const std::string list =
        R"("localAuthorizationList":[)" + entry_a + "," + entry_bad + "," + entry_a + "]";
    // Shows the list and the two scalars together, since after a bad entry they behave
    // differently: the list ends early, the scalars are filled in.
    const auto listed = [](const SendLocalListReq& r) {
        return std::to_string(r.localAuthorizationList.size()) + " entries, version " +
               std::to_string(r.versionNumber) + ", " + t::UpdateEnumTypeHelper.toString(r.updateType);
    };
    // The three cases built on the list have the same bad entry and differ only in the scalars.
    // With both present and well formed, the refusal is returned. With versionNumber as text, the
    // KIND outcome replaces it, and with updateType missing the lookup throws. So a failed list
    // hides neither a wrong kind nor an absent scalar. The back cases read a payload and write it
    // again: an empty localAuthorizationList is left out, version 0 is kept, and a member the
    // action does not know is dropped.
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
                // The payload does carry a groupIdToken, so "unset" proves it was skipped, not
                // that it was absent. The certificate status is taken without an isSet() check
                // because this payload supplies one.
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

// The same absent member gives two outcomes here. Without transactionInfo an otherwise good event
// throws, but after a bad meter value the nested record is no longer looked up and the earlier
// refusal is returned instead.
TEST(Ocpp20MessageChain, TransactionsAndMeterValues) {
    // Only the timestamp is wrong. The sampled value is well formed, so the refusal has to name
    // the timestamp.
    const std::string bad_sample = R"("meterValue":[{"timestamp":"later","sampledValue":[{"value":1}]}])";
    // An open fragment: it ends in a comma, and each case adds the remaining scalars and the
    // closing brace. Its own timestamp is valid and transactionInfo is left out on purpose, so
    // that the effect of the bad sample on both can be seen.
    const std::string head = R"({"eventType":"Updated",)" + bad_sample + R"(,"timestamp":)" + AT +
                             R"(,"triggerReason":"MeterValuePeriodic",)";
    const std::string info = R"("transactionInfo":{"transactionId":"tx-1"})";
    // Round trips also pin how values change on the way. Fractions of a second are lost, so
    // 12:00:00.250Z comes back as 12:00:00Z. The cost 12.34 returns as 12.34000015258789, the
    // nearest single precision number widened to double, while 5 is exact and returns as 5.0. A
    // plain ASCII id of 40 letters is cut to 36; the straddling one ends at 35, since a character
    // that crosses the bound is dropped whole. Unlike the local list, an empty meterValue is
    // written as an array.
    check({
        // A bad sample: the missing transaction is not looked up, so no throw; scalars still read
        read<TransactionEventReqConverter>(
            head + R"("seqNo":4,"offline":true})",
            TCV + "timestamp" + NOT_DATE + " | 1 value, seqNo 4, offline, at 0",
            [](const TransactionEventReq& r) {
                // The event's time prints as 0 although the payload has a valid one: it was
                // skipped after the bad sample and kept its initial value.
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

// The writing side of the same rule. Everything but one number is valid and filled in, so an empty
// object in the output means that a record was skipped, not that it had nothing to write.
TEST(Ocpp20MessageChain, AWriteThatFailsLeavesTheLaterNestedRecordsEmpty) {
    TransactionEventReq event{};
    event.timestamp.assign("2024-01-31T12:34:56Z");
    event.seqNo = 3;
    // Two entries are needed: the first one fails, the second shows what happens to those after
    // it.
    event.meterValue.resize(2);
    event.meterValue[0].sampledValue.resize(1);
    // The single fault: JSON has no number for NaN, so this sample cannot be written.
    event.meterValue[0].sampledValue[0].value = std::numeric_limits<double>::quiet_NaN();
    event.meterValue[1].sampledValue.resize(1);
    event.transactionInfo.transactionId.assign(std::string("tx-1"));
    // The optional evse has to be set, otherwise its empty object below could not be told from a
    // record that was never given.
    event.evse.setValue().id = 1;
    rapidjson::Document doc;
    // A new document is null, and RapidJSON adds members only to an object, so this has to come
    // before the write.
    doc.SetObject();
    TransactionEventReqConverter converter;
    // The written values take their memory from the document's own pool, so the allocator must be
    // set before toJson and the document must outlive what is read from it.
    converter.setAllocator(&doc.GetAllocator());
    // The result is false, yet the document is filled as far as the checks below describe. A
    // caller has to look at the result, not at whether there is output.
    EXPECT_FALSE(converter.toJson(event, doc));
    // Reading drops the entries behind a failed one; writing keeps a place for each, so the count
    // stays 2.
    EXPECT_EQ(doc["meterValue"].Size(), 2u);
    EXPECT_TRUE(doc["meterValue"][1].ObjectEmpty());
    EXPECT_TRUE(doc["transactionInfo"].ObjectEmpty());
    EXPECT_TRUE(doc["evse"].ObjectEmpty());
    // Plain members are written all the same
    EXPECT_EQ(doc["seqNo"].GetInt(), 3);
    // Reading left the event's time at 0 after a bad sample; writing still puts it out in full.
    EXPECT_STREQ(doc["timestamp"].GetString(), "2024-01-31T12:34:56Z");
}

// Covers which numbers are allowed where. EVSE 0 is refused for a remote start but accepted for
// unlocking, connector -1 is refused, and a remoteStartId of -1 passes unchanged.
TEST(Ocpp20MessageChain, RemoteControlAndAvailability) {
    // A required scalar is looked up even after a refusal: the bad timestamp "x" with no
    // connectorId ends in a throw, not in the refusal. Nested faults come up under the name of the
    // inner member, as with validFrom inside the charging profile. A time without a zone is
    // accepted and written back with a Z.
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
            R"({"evseId":1,"idToken":)" + TOKEN + R"(,"remoteStartId":-1})",
            R"({"evseId":1,"idToken":)" + TOKEN + R"(,"remoteStartId":-1})"),
        // A transaction starts on an EVSE, never on the station as a whole
        read<RequestStartTransactionReqConverter>(R"({"evseId":0,"idToken":)" + TOKEN + R"(,"remoteStartId":1})",
                                                  TCV + "evseId parameter is out of range"),
        back<RequestStopTransactionReqConverter>(R"({"transactionId":")" + std::string(40, 'x') + R"("})",
                                                 R"({"transactionId":")" + std::string(36, 'x') + R"("})"),
        back<UnlockConnectorReqConverter>(R"({"evseId":0,"connectorId":0})", R"({"evseId":0,"connectorId":0})"),
        read<UnlockConnectorReqConverter>(R"({"evseId":0,"connectorId":-1})",
                                          TCV + "connectorId parameter is out of range"),
        read<ChangeAvailabilityReqConverter>(R"({"evse":{"id":"1"},"operationalStatus":"Inoperative"})",
                                             KIND),
        read<ChangeAvailabilityReqConverter>(R"({"operationalStatus":"Off"})",
                                             TCV + "operationalStatus" + NOT_ENUM),
        back<TriggerMessageReqConverter>(R"({"requestedMessage":"StatusNotification"})",
                                         R"({"requestedMessage":"StatusNotification"})"),
    });
}

}  // namespace
