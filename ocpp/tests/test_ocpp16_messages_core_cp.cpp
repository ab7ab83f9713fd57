// Converters of the core actions that the charge point calls. The StartTransaction, StopTransaction
// and MeterValues forms below are what the request queue stores and sends again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/core_cp_converters.h"
#include "ocpp16_converter_checks.h"

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types;
using namespace ocpp::types::ocpp16;
using namespace convtest;

namespace {

// Both texts start with a blank because the field name is put in front: "interval" + UNSIGNED
// gives "interval parameter is not an unsigned integer".
const std::string UNSIGNED = " parameter is not an unsigned integer";
const std::string NOT_A_DATE = " parameter is not a valid date-time object";

// Sets all the members that the JSON below spells out, the optional ones included. Samples for
// Authorize, StartTransaction and StopTransaction share the pair, so the record and its text have
// to change together.
IdTagInfo idTagInfo() {
    IdTagInfo info;
    info.expiryDate = date("2024-03-31T23:59:59Z");
    // setValue() without an argument marks the optional as set and hands back the value inside it,
    // which assign() then fills.
    info.parentIdTag.setValue().assign("PARENT");
    info.status = AuthorizationStatus::Blocked;
    return info;
}
const std::string ID_TAG_INFO_JSON = R"({"expiryDate":"2024-03-31T23:59:59Z","parentIdTag":"PARENT","status":"Blocked"})";

// Two entries: the first holds a sample with its optional members set and a bare one, the second a
// bare one alone. This covers lists of more than one element at both levels. METER_VALUES_JSON is
// the same data as text and must follow any change here.
std::vector<MeterValue> meterValues() {
    MeterValue first;
    first.timestamp = date("2024-03-01T12:00:00Z");
    SampledValue full;
    full.value = "1234.5";
    // Enumerators and wire texts differ in spelling here: TransactionBegin is written as
    // "Transaction.Begin", and EnergyActiveImportRegister below as
    // "Energy.Active.Import.Register".
    full.context = ReadingContext::TransactionBegin;
    full.format = ValueFormat::Raw;
    full.measurand = Measurand::EnergyActiveImportRegister;
    full.phase = Phase::L1;
    full.location = Location::Outlet;
    full.unit = UnitOfMeasure::Wh;
    // With value alone set, the written object is {"value":"6.1"}: unset members are left out, not
    // written as null or as a default.
    SampledValue bare;
    bare.value = "6.1";
    first.sampledValue = {full, bare};
    MeterValue second;
    second.timestamp = date("2024-03-01T12:15:00Z");
    second.sampledValue = {bare};
    return {first, second};
}
const std::string METER_VALUES_JSON =
    R"([{"timestamp":"2024-03-01T12:00:00Z","sampledValue":[{"value":"1234.5","context":"Transaction.Begin",)"
    R"("format":"Raw","measurand":"Energy.Active.Import.Register","phase":"L1","location":"Outlet","unit":"Wh"},)"
    R"({"value":"6.1"}]},{"timestamp":"2024-03-01T12:15:00Z","sampledValue":[{"value":"6.1"}]}])";

// Each entry ties a converter to its action, a flag that is true for the request and false for the
// response, a filled record and the JSON expected for it. The three tests that call this function
// share the list, so a new sample has to satisfy all of them.
std::vector<Sample> samples() {
    std::vector<Sample> s;

    AuthorizeReq authorize;
    authorize.idTag.assign("TAG-1");
    s.push_back(sample<AuthorizeReqConverter>(AUTHORIZE_ACTION, true, authorize, R"({"idTag":"TAG-1"})"));
    AuthorizeConf authorize_conf;
    authorize_conf.idTagInfo = idTagInfo();
    s.push_back(sample<AuthorizeConfConverter>(AUTHORIZE_ACTION, false, authorize_conf,
                                               R"({"idTagInfo":)" + ID_TAG_INFO_JSON + "}"));
    // A default record still writes idTagInfo, because that member is required here, with the
    // default status Accepted. The optional expiryDate and parentIdTag vanish.
    s.push_back(sample<AuthorizeConfConverter>(AUTHORIZE_ACTION, false, AuthorizeConf{},
                                               R"({"idTagInfo":{"status":"Accepted"}})"));

    BootNotificationReq boot;
    boot.chargeBoxSerialNumber.setValue().assign("BOX-1");
    boot.chargePointModel.assign("Model");
    boot.chargePointSerialNumber.setValue().assign("CP-1");
    boot.chargePointVendor.assign("Vendor");
    boot.firmwareVersion.setValue().assign("1.2.3");
    boot.iccid.setValue().assign("8901");
    boot.imsi.setValue().assign("2620");
    boot.meterSerialNumber.setValue().assign("M-1");
    boot.meterType.setValue().assign("DC");
    s.push_back(sample<BootNotificationReqConverter>(
        BOOT_NOTIFICATION_ACTION, true, boot,
        R"({"chargeBoxSerialNumber":"BOX-1","chargePointModel":"Model","chargePointSerialNumber":"CP-1",)"
        R"("chargePointVendor":"Vendor","firmwareVersion":"1.2.3","iccid":"8901","imsi":"2620",)"
        R"("meterSerialNumber":"M-1","meterType":"DC"})"));
    BootNotificationReq boot_bare;
    boot_bare.chargePointModel.assign("Model");
    boot_bare.chargePointVendor.assign("Vendor");
    s.push_back(sample<BootNotificationReqConverter>(BOOT_NOTIFICATION_ACTION, true, boot_bare,
                                                     R"({"chargePointModel":"Model","chargePointVendor":"Vendor"})"));
    // Set but empty is not the same as unset: firmwareVersion is now written as "", while the
    // sample before leaves the member out.
    boot_bare.firmwareVersion.setValue();
    s.push_back(sample<BootNotificationReqConverter>(
        BOOT_NOTIFICATION_ACTION, true, boot_bare,
        R"({"chargePointModel":"Model","chargePointVendor":"Vendor","firmwareVersion":""})"));
    BootNotificationConf boot_conf;
    boot_conf.currentTime = date("2024-03-01T12:00:00Z");
    // 4294967295 is 2^32 - 1, the top of a 32-bit unsigned range. A converter that went through a
    // signed int would write -1 instead.
    boot_conf.interval = 4294967295u;
    boot_conf.status = RegistrationStatus::Pending;
    s.push_back(sample<BootNotificationConfConverter>(
        BOOT_NOTIFICATION_ACTION, false, boot_conf,
        R"({"currentTime":"2024-03-01T12:00:00Z","interval":4294967295,"status":"Pending"})"));

    DataTransferReq transfer;
    transfer.vendorId.assign("com.vendor");
    transfer.messageId.setValue().assign("Id");
    // The value is plain text that happens to look like JSON. It has to be written as one string
    // with its quotes escaped, not embedded as an object.
    transfer.data = R"({"a":[1,"b"]})";
    s.push_back(sample<DataTransferReqConverter>(DATA_TRANSFER_ACTION, true, transfer,
                                                 R"({"vendorId":"com.vendor","messageId":"Id","data":"{\"a\":[1,\"b\"]}"})"));
    DataTransferReq transfer_bare;
    transfer_bare.vendorId.assign("com.vendor");
    s.push_back(sample<DataTransferReqConverter>(DATA_TRANSFER_ACTION, true, transfer_bare,
                                                 R"({"vendorId":"com.vendor"})"));
    DataTransferConf transfer_conf;
    transfer_conf.status = DataTransferStatus::UnknownMessageId;
    // An empty but set data is written as "". The default record in the next sample has no data,
    // and the member disappears.
    transfer_conf.data = "";
    s.push_back(sample<DataTransferConfConverter>(DATA_TRANSFER_ACTION, false, transfer_conf,
                                                  R"({"status":"UnknownMessageId","data":""})"));
    s.push_back(sample<DataTransferConfConverter>(DATA_TRANSFER_ACTION, false, DataTransferConf{},
                                                  R"({"status":"Accepted"})"));

    s.push_back(sample<HeartbeatReqConverter>(HEARTBEAT_ACTION, true, HeartbeatReq{}, "{}"));
    HeartbeatConf heartbeat_conf;
    // The last second of a leap day, which a calendar conversion that misses 29 February would
    // shift.
    heartbeat_conf.currentTime = date("2024-02-29T23:59:59Z");
    s.push_back(sample<HeartbeatConfConverter>(HEARTBEAT_ACTION, false, heartbeat_conf,
                                               R"({"currentTime":"2024-02-29T23:59:59Z"})"));

    MeterValuesReq meter;
    meter.connectorId = 2u;
    // Transaction ids are signed, so a negative one has to be written and read back unchanged,
    // unlike the connector, which is unsigned.
    meter.transactionId = -7;
    meter.meterValue = meterValues();
    s.push_back(sample<MeterValuesReqConverter>(
        METER_VALUES_ACTION, true, meter,
        R"({"connectorId":2,"transactionId":-7,"meterValue":)" + METER_VALUES_JSON + "}"));
    // An empty meterValue is still written as [], since reading throws when the member is absent.
    // The unset transactionId is omitted. The empty transactionData of StopTransaction behaves
    // differently and is left out.
    s.push_back(sample<MeterValuesReqConverter>(METER_VALUES_ACTION, true, MeterValuesReq{},
                                                R"({"connectorId":0,"meterValue":[]})"));
    s.push_back(sample<MeterValuesConfConverter>(METER_VALUES_ACTION, false, MeterValuesConf{}, "{}"));

    StartTransactionReq start;
    // The top of the unsigned range for the connector. Both StartTransaction requests use a
    // connector above 0, because the reader refuses 0 and the round trip would fail.
    start.connectorId = 4294967295u;
    start.idTag.assign("TAG-1");
    start.meterStart = -1;
    start.reservationId = 12;
    start.timestamp = date("2024-03-01T12:00:00Z");
    s.push_back(sample<StartTransactionReqConverter>(
        START_TRANSACTION_ACTION, true, start,
        R"({"connectorId":4294967295,"idTag":"TAG-1","meterStart":-1,"reservationId":12,)"
        R"("timestamp":"2024-03-01T12:00:00Z"})"));
    start.connectorId = 1u;
    // Assigning an empty Optional clears the 12 set above, so reservationId has to vanish from the
    // JSON while the other members stay.
    start.reservationId = Optional<int>();
    s.push_back(sample<StartTransactionReqConverter>(
        START_TRANSACTION_ACTION, true, start,
        R"({"connectorId":1,"idTag":"TAG-1","meterStart":-1,"timestamp":"2024-03-01T12:00:00Z"})"));
    StartTransactionConf start_conf;
    start_conf.idTagInfo = idTagInfo();
    // 2147483647 is 2^31 - 1, the largest 32-bit signed value, written without loss.
    start_conf.transactionId = 2147483647;
    s.push_back(sample<StartTransactionConfConverter>(
        START_TRANSACTION_ACTION, false, start_conf,
        R"({"idTagInfo":)" + ID_TAG_INFO_JSON + R"(,"transactionId":2147483647})"));

    StatusNotificationReq status;
    status.connectorId = 1u;
    status.errorCode = ChargePointErrorCode::OtherError;
    status.info.setValue().assign("info");
    // Members are written in the converter's order, not in the order set here: status and
    // timestamp come before info in the expected text.
    status.status = ChargePointStatus::SuspendedEVSE;
    status.timestamp = date("2024-03-01T12:00:00Z");
    status.vendorId.setValue().assign("com.vendor");
    status.vendorErrorCode.setValue().assign("E42");
    s.push_back(sample<StatusNotificationReqConverter>(
        STATUS_NOTIFICATION_ACTION, true, status,
        R"({"connectorId":1,"errorCode":"OtherError","status":"SuspendedEVSE","timestamp":"2024-03-01T12:00:00Z",)"
        R"("info":"info","vendorId":"com.vendor","vendorErrorCode":"E42"})"));
    // The default record shows which enumerators a fresh request carries, ConnectorLockFailure and
    // Available, so callers have to set both. Connector 0 is acceptable in this message, unlike in
    // StartTransaction.
    s.push_back(sample<StatusNotificationReqConverter>(
        STATUS_NOTIFICATION_ACTION, true, StatusNotificationReq{},
        R"({"connectorId":0,"errorCode":"ConnectorLockFailure","status":"Available"})"));
    s.push_back(sample<StatusNotificationConfConverter>(STATUS_NOTIFICATION_ACTION, false, StatusNotificationConf{},
                                                        "{}"));

    StopTransactionReq stop;
    stop.idTag.setValue().assign("TAG-1");
    stop.meterStop = 2000;
    stop.timestamp = date("2024-03-01T13:00:00Z");
    stop.transactionId = -1;
    stop.reason = Reason::EVDisconnected;
    stop.transactionData = meterValues();
    s.push_back(sample<StopTransactionReqConverter>(
        STOP_TRANSACTION_ACTION, true, stop,
        R"({"idTag":"TAG-1","meterStop":2000,"timestamp":"2024-03-01T13:00:00Z","transactionId":-1,)"
        R"("reason":"EVDisconnected","transactionData":)" + METER_VALUES_JSON + "}"));
    // Defaults are written for the required members, and the default DateTime appears as
    // 1970-01-01T00:00:00Z. The unset idTag and reason and the empty transactionData produce no
    // members.
    s.push_back(sample<StopTransactionReqConverter>(
        STOP_TRANSACTION_ACTION, true, StopTransactionReq{},
        R"({"meterStop":0,"timestamp":"1970-01-01T00:00:00Z","transactionId":0})"));
    StopTransactionConf stop_conf;
    stop_conf.idTagInfo = idTagInfo();
    s.push_back(sample<StopTransactionConfConverter>(STOP_TRANSACTION_ACTION, false, stop_conf,
                                                     R"({"idTagInfo":)" + ID_TAG_INFO_JSON + "}"));
    // idTagInfo is optional in this response, so a default record gives {}. The Authorize
    // response, where it is required, writes the object even by default.
    s.push_back(sample<StopTransactionConfConverter>(STOP_TRANSACTION_ACTION, false, StopTransactionConf{}, "{}"));
    return s;
}

// The two entries differ in the timestamp alone, so a refusal of the second can come only from its
// date.
const std::string METER_ENTRY = R"({"timestamp":"2024-03-01T12:00:00Z","sampledValue":[{"value":"1"}]})";
const std::string BAD_METER_ENTRY = R"({"timestamp":"noon","sampledValue":[{"value":"1"}]})";

}  // namespace

// Builds the list afresh and checks that what the converters write can be read again; the two
// tests below put the same forms through the schemas and the validator.
TEST(Ocpp16CoreChargePointMessages, WrittenFormsReadBack) { checkRoundTrips(samples()); }

TEST(Ocpp16CoreChargePointMessages, WrittenFormsPassTheStackSchemas) { checkWithSchemas(samples()); }

TEST(Ocpp16CoreChargePointMessages, WrittenFormsPassOcppRpcValidator) { checkWithOcppRpc(samples()); }

// Each row gives a converter with an optional check of the record, the JSON to read, the outcome
// and the expected error text. Refused rows may inspect the record too, since reading goes on
// after some errors and leaves it partly filled. Throws rows mostly name the RapidJSON assertion
// that failed: "false" stands for a required member that is not there, "IsArray()" for a wrong
// type.
TEST(Ocpp16CoreChargePointMessages, Reading) {
    // Texts longer than their fields can hold. The rows below expect them to be cut and accepted,
    // not refused: 254 characters remain of the vendor and 19 of the tag, one less than the first
    // number passed.
    const std::string vendor = acrossBound(255, 265);
    const std::string tag = acrossBound(20, 30);
    checkReads({
        // Authorize
        {on<AuthorizeReqConverter>([&](const AuthorizeReq& r) { EXPECT_EQ(r.idTag.str(), tag.substr(0, 19)); }),
         R"({"idTag":")" + tag + R"("})", Outcome::Ok, ""},
        {on<AuthorizeConfConverter>([&](const AuthorizeConf& r) {
             // The cut applies to a nested optional text as well. Expired differs from the default
             // Accepted, so it proves that status was really read.
             EXPECT_EQ(r.idTagInfo.parentIdTag.value().str(), tag.substr(0, 19));
             EXPECT_EQ(r.idTagInfo.status, AuthorizationStatus::Expired);
         }),
         R"({"idTagInfo":{"parentIdTag":")" + tag + R"(","status":"Expired"}})", Outcome::Ok, ""},
        {on<AuthorizeConfConverter>(), R"({"idTagInfo":{"expiryDate":"01/03/2024","status":"Accepted"}})",
         Outcome::Refused, "expiryDate" + NOT_A_DATE},
        {on<AuthorizeConfConverter>(), R"({})", Outcome::Throws, "false"},

        // BootNotification: interval skipped after a refused currentTime; status always read
        {on<BootNotificationConfConverter>([](const BootNotificationConf& r) {
             // The interval in this payload is a text. Had it been read, its own error would have
             // appeared, but the value stays 0 and the message is still about currentTime.
             EXPECT_EQ(r.interval, 0u);
             EXPECT_EQ(r.status, RegistrationStatus::Rejected);
         }),
         R"({"currentTime":"01/03/2024","interval":"not read","status":"Rejected"})", Outcome::Refused,
         "currentTime" + NOT_A_DATE},
        {on<BootNotificationConfConverter>(), R"({"currentTime":1709294400,"interval":1,"status":"Accepted"})",
         Outcome::Refused, "currentTime" + NOT_A_DATE},
        {on<BootNotificationConfConverter>([](const BootNotificationConf& r) {
             // A refused interval does not stop the reader: status comes after it and is still
             // taken from the payload.
             EXPECT_EQ(r.status, RegistrationStatus::Pending);
         }),
         R"({"currentTime":"2024-03-01T12:00:00Z","interval":-1,"status":"Pending"})", Outcome::Refused,
         "interval" + UNSIGNED},
        {on<BootNotificationConfConverter>([](const BootNotificationConf& r) {
             // 2147483648 is 2^31, one above the signed maximum, and is still valid. The next row
             // has 4294967296, which is 2^32 and no longer fits, so it throws instead of wrapping
             // to 0. The 5.0 after it throws as well, since RapidJSON keeps it as a double and not
             // as an integer.
             EXPECT_EQ(r.interval, 2147483648u);
         }),
         R"({"currentTime":"2024-03-01T12:00:00Z","interval":2147483648,"status":"Pending"})", Outcome::Ok, ""},
        {on<BootNotificationConfConverter>(),
         R"({"currentTime":"2024-03-01T12:00:00Z","interval":4294967296,"status":"Pending"})", Outcome::Throws,
         "interval parameter is out of range"},
        {on<BootNotificationConfConverter>(), R"({"currentTime":"2024-03-01T12:00:00Z","interval":5.0,"status":"Pending"})",
         Outcome::Throws, "data_.f.flags & kIntFlag"},
        {on<BootNotificationReqConverter>(), R"({"chargePointModel":"M"})", Outcome::Throws, "false"},

        // DataTransfer: data is text; JSON inside it stays text; other JSON types refused
        {on<DataTransferReqConverter>([&](const DataTransferReq& r) {
             // The vendor is cut to 254 characters without an error, while data comes back with
             // its escapes resolved, as the text {"k":1}. An absent messageId stays unset.
             EXPECT_EQ(r.vendorId.str(), vendor.substr(0, 254));
             EXPECT_EQ(r.data.value(), R"({"k":1})");
             EXPECT_FALSE(r.messageId.isSet());
         }),
         R"({"vendorId":")" + vendor + R"(","data":"{\"k\":1}"})", Outcome::Ok, ""},
        {on<DataTransferReqConverter>(), R"({"vendorId":"v","data":{"k":1}})", Outcome::Throws, "IsString()"},
        {on<DataTransferConfConverter>(), R"({"status":"Accepted","data":[1]})", Outcome::Throws, "IsString()"},

        // Heartbeat: fractions dropped, numeric offsets applied
        {on<HeartbeatConfConverter>([](const HeartbeatConf& r) { EXPECT_EQ(r.currentTime.str(), "2024-03-01T12:00:00Z"); }),
         R"({"currentTime":"2024-03-01T12:00:00.250Z"})", Outcome::Ok, ""},
        {on<HeartbeatConfConverter>([](const HeartbeatConf& r) { EXPECT_EQ(r.currentTime.str(), "2024-03-01T12:00:00Z"); }),
         R"({"currentTime":"2024-03-01T13:00:00+01:00"})", Outcome::Ok, ""},
        {on<HeartbeatConfConverter>(), R"({"currentTime":"yesterday"})", Outcome::Refused, "currentTime" + NOT_A_DATE},
        {on<HeartbeatReqConverter>(), R"({"any":1})", Outcome::Ok, ""},

        // MeterValues: no entry read after a refused connector; the failed entry stays, later ones not read
        {on<MeterValuesReqConverter>([](const MeterValuesReq& r) {
             // transactionId is read in spite of the refused connector, but the valid entry in the
             // payload is not. The list's type still counts: in the next row the connector is
             // refused as well, yet an object in place of the array throws.
             EXPECT_EQ(r.transactionId.value(), 3);
             EXPECT_TRUE(r.meterValue.empty());
         }),
         R"({"connectorId":-1,"transactionId":3,"meterValue":[)" + METER_ENTRY + "]}", Outcome::Refused,
         "connectorId" + UNSIGNED},
        {on<MeterValuesReqConverter>(), R"({"connectorId":-1,"meterValue":{}})", Outcome::Throws, "IsArray()"},
        {on<MeterValuesReqConverter>([](const MeterValuesReq& r) { EXPECT_EQ(r.meterValue.size(), 2u); }),
         R"({"connectorId":1,"meterValue":[)" + METER_ENTRY + "," + BAD_METER_ENTRY + "," + METER_ENTRY + "]}",
         Outcome::Refused, "timestamp" + NOT_A_DATE},
        {on<MeterValuesReqConverter>([](const MeterValuesReq& r) { EXPECT_FALSE(r.transactionId.isSet()); }),
         R"({"connectorId":1,"meterValue":[]})", Outcome::Ok, ""},
        {on<MeterValuesReqConverter>(), R"({"connectorId":1})", Outcome::Throws, "false"},

        // StartTransaction: connector 0 stored and refused; connector and tag read whatever happened
        {on<StartTransactionReqConverter>([](const StartTransactionReq& r) {
             // The other members are filled although the connector is refused. The timestamp is
             // the exception: the payload holds a valid one, yet the record keeps the default
             // DateTime, so a caller must not use it after a refusal.
             EXPECT_EQ(r.connectorId, 0u);
             EXPECT_EQ(r.idTag.str(), "TAG");
             EXPECT_EQ(r.meterStart, 10);
             EXPECT_EQ(r.reservationId.value(), 4);
             EXPECT_EQ(r.timestamp, DateTime());
         }),
         R"({"connectorId":0,"idTag":"TAG","meterStart":10,"reservationId":4,"timestamp":"2024-03-01T12:00:00Z"})",
         Outcome::Refused, "connectorId field must be > 0"},
        {on<StartTransactionReqConverter>([](const StartTransactionReq& r) {
             // The -1 is not stored, so the connector is 0 and not a wrapped 4294967295. The bad
             // timestamp goes unreported, because the connector's error came first and the date is
             // not read after it.
             EXPECT_EQ(r.connectorId, 0u);
             EXPECT_EQ(r.idTag.str(), "TAG");
         }),
         R"({"connectorId":-1,"idTag":"TAG","meterStart":10,"timestamp":"bad"})", Outcome::Refused,
         "connectorId" + UNSIGNED},
        {on<StartTransactionReqConverter>(), R"({"connectorId":1,"idTag":"TAG","meterStart":10,"timestamp":"bad"})",
         Outcome::Refused, "timestamp" + NOT_A_DATE},
        {on<StartTransactionReqConverter>(), R"({"connectorId":1,"idTag":"TAG","timestamp":"2024-03-01T12:00:00Z"})",
         Outcome::Throws, "false"},
        {on<StartTransactionConfConverter>([](const StartTransactionConf& r) { EXPECT_EQ(r.transactionId, 9); }),
         R"({"idTagInfo":{"expiryDate":"never","status":"Accepted"},"transactionId":9})", Outcome::Refused,
         "expiryDate" + NOT_A_DATE},

        // StatusNotification: timestamp skipped after a refused connector, the vendor texts still read
        {on<StatusNotificationReqConverter>([&](const StatusNotificationReq& r) {
             // Members on both sides of the skipped timestamp are still read. Its "bad" text
             // raises no error and leaves the optional unset, so the reported error remains the
             // connector's.
             EXPECT_EQ(r.errorCode, ChargePointErrorCode::WeakSignal);
             EXPECT_EQ(r.status, ChargePointStatus::Faulted);
             EXPECT_EQ(r.info.value().str(), "i");
             EXPECT_FALSE(r.timestamp.isSet());
             EXPECT_EQ(r.vendorId.value().str(), vendor.substr(0, 254));
             EXPECT_EQ(r.vendorErrorCode.value().str(), "E1");
         }),
         R"({"connectorId":-2,"errorCode":"WeakSignal","info":"i","status":"Faulted","timestamp":"bad",)"
         R"("vendorId":")" + vendor + R"(","vendorErrorCode":"E1"})",
         Outcome::Refused, "connectorId" + UNSIGNED},
        {on<StatusNotificationReqConverter>([](const StatusNotificationReq& r) {
             // The optional is set although its date was refused, so isSet() alone does not mean
             // that a valid time was read; the result of the read decides. The last
             // StopTransaction row shows the same for idTagInfo with an empty expiryDate.
             EXPECT_TRUE(r.timestamp.isSet());
             EXPECT_EQ(r.vendorErrorCode.value().str(), "E1");
         }),
         R"({"connectorId":1,"errorCode":"NoError","status":"Available","timestamp":5,"vendorErrorCode":"E1"})",
         Outcome::Refused, "timestamp" + NOT_A_DATE},

        // StopTransaction: no entry read after a refused timestamp; the list optional in JSON
        {on<StopTransactionReqConverter>([](const StopTransactionReq& r) {
             // transactionId and reason are still read after the bad timestamp, while the valid
             // meter entry is left out. The list must be an array even then: a later row with the
             // same bad timestamp and the number 1 in its place throws.
             EXPECT_EQ(r.transactionId, 5);
             EXPECT_EQ(r.reason.value(), Reason::Local);
             EXPECT_TRUE(r.transactionData.empty());
         }),
         R"({"meterStop":1,"timestamp":"bad","transactionId":5,"reason":"Local","transactionData":[)" + METER_ENTRY +
             "]}",
         Outcome::Refused, "timestamp" + NOT_A_DATE},
        {on<StopTransactionReqConverter>([](const StopTransactionReq& r) {
             // Absent optional members stay unset, and an empty array is accepted and leaves the
             // list empty. In the next row, one bad entry is refused but remains in the list, so
             // its size is 1.
             EXPECT_FALSE(r.idTag.isSet());
             EXPECT_FALSE(r.reason.isSet());
             EXPECT_TRUE(r.transactionData.empty());
         }),
         R"({"meterStop":1,"timestamp":"2024-03-01T12:00:00Z","transactionId":5,"transactionData":[]})", Outcome::Ok,
         ""},
        {on<StopTransactionReqConverter>([](const StopTransactionReq& r) { EXPECT_EQ(r.transactionData.size(), 1u); }),
         R"({"meterStop":1,"timestamp":"2024-03-01T12:00:00Z","transactionId":5,"transactionData":[)" +
             BAD_METER_ENTRY + "]}",
         Outcome::Refused, "timestamp" + NOT_A_DATE},
        {on<StopTransactionReqConverter>(), R"({"meterStop":1,"timestamp":"bad","transactionId":5,"transactionData":1})",
         Outcome::Throws, "IsArray()"},
        {on<StopTransactionConfConverter>([](const StopTransactionConf& r) { EXPECT_FALSE(r.idTagInfo.isSet()); }),
         "{}", Outcome::Ok, ""},
        {on<StopTransactionConfConverter>([](const StopTransactionConf& r) { EXPECT_TRUE(r.idTagInfo.isSet()); }),
         R"({"idTagInfo":{"expiryDate":"","status":"Invalid"}})", Outcome::Refused, "expiryDate" + NOT_A_DATE},
    });
}
