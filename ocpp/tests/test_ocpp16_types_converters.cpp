/*
 * Checks the OCPP 1.6 record converters in both directions: records are written to JSON and
 * compared as exact text, and JSON is read back into records. The helpers write and read build a
 * fresh converter and document for each call, and roundTrip chains them as write, read, write
 * again. Failure tests pin down which bad input makes a converter return false with a code and
 * message and which makes it throw, and what a refused record already holds by then. The last
 * tests nest written records in whole message payloads and validate these against the JSON schemas
 * in the source tree.
 */
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <memory>
#include <utility>
#include <string>

#include "messages/ocpp16/authorization_converters.h"
#include "messages/ocpp16/certificate_hash_converters.h"
#include "messages/ocpp16/charging_profile_converters.h"
#include "messages/ocpp16/meter_value_converter.h"
#include "tools/json/json_validator.h"

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types;
using namespace ocpp::types::ocpp16;

namespace {

// The macro has to expand to a string literal, since it is joined to the path by literal
// concatenation. The closing slash is needed because expectValid appends the schema name directly.
const std::string SCHEMAS = KESL_SOURCE_DIR "/schemas/ocpp16/";

// Prints compact JSON with members in the order in which they were added. The expected texts
// therefore fix the member order as well as the values, and reordering the writes in a converter
// breaks them.
std::string text(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

template <typename C, typename T>
std::string write(const T& record) {
    rapidjson::Document doc;
    // A new Document is null, and members can only be added to an object.
    doc.SetObject();
    C converter;
    // The converter has to allocate from the document it writes into. Without an allocator toJson
    // throws, as CloneHasNoAllocator shows.
    converter.setAllocator(&doc.GetAllocator());
    EXPECT_TRUE(converter.toJson(record, doc));
    return text(doc);
}

template <typename C, typename T>
bool read(const std::string& json, T& record, std::string& code, std::string& message) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    // Keeps a typing error in a test's JSON from passing as a refusal by the converter. It cannot
    // be an ASSERT, because those return without a value and this function returns bool.
    EXPECT_FALSE(doc.HasParseError()) << json;
    // Reading adds nothing to the document, so no allocator is set here.
    C converter;
    return converter.fromJson(doc, record, code, message);
}

/** Writes the record, checks the text, reads it back and checks that it writes the same text */
template <typename C, typename T>
void roundTrip(const T& record, const std::string& expected) {
    const std::string written = write<C>(record);
    // This comparison gives the later one its meaning: a field missing from both written texts
    // would otherwise go unnoticed.
    EXPECT_EQ(written, expected);
    T back;
    std::string code;
    std::string message;
    // A fatal failure leaves only this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(read<C>(written, back, code, message)) << message;
    // Records are compared through their text, so the record types need no comparison operator.
    EXPECT_EQ(write<C>(back), written);
    // A successful read must leave code and message untouched, as they were passed in empty.
    EXPECT_TRUE(code.empty());
    EXPECT_TRUE(message.empty());
}

DateTime date(const char* text) {
    DateTime value;
    EXPECT_TRUE(value.assign(text));
    return value;
}

IdTagInfo idTagInfo() {
    IdTagInfo info;
    info.expiryDate = date("2024-01-31T23:59:59Z");
    // setValue marks the optional as set and gives access to the text inside, which is then filled
    // in place.
    info.parentIdTag.setValue().assign("PARENT");
    info.status = AuthorizationStatus::ConcurrentTx;
    return info;
}

ChargingProfile chargingProfile() {
    ChargingProfile profile;
    profile.chargingProfileId = 12;
    profile.transactionId = 34;
    // The largest 32-bit unsigned value. A converter that passed it through a signed int would
    // write -1 instead of 4294967295.
    profile.stackLevel = 4294967295u;
    profile.chargingProfilePurpose = ChargingProfilePurposeType::TxProfile;
    profile.chargingProfileKind = ChargingProfileKindType::Recurring;
    profile.recurrencyKind = RecurrencyKindType::Weekly;
    profile.validFrom = date("2024-01-01T00:00:00Z");
    profile.validTo = date("2024-12-31T23:59:59Z");
    ChargingSchedule& schedule = profile.chargingSchedule;
    schedule.duration = 3600;
    schedule.startSchedule = date("2024-01-01T06:00:00Z");
    schedule.chargingRateUnit = ChargingRateUnitType::A;
    // 6.1 has no exact float form. Widened to double it would print as 6.099999904632568, while
    // the expected text is 6.1, so the converter has to write floats in their short form. The 0.7
    // limit below checks the same.
    schedule.minChargingRate = 6.1f;
    ChargingSchedulePeriod first;
    first.startPeriod = 0;
    first.limit = 16.0f;
    first.numberPhases = 3u;
    // numberPhases stays unset here, so one schedule covers a period with the member and one
    // without it.
    ChargingSchedulePeriod second;
    second.startPeriod = 600;
    second.limit = 0.7f;
    schedule.chargingSchedulePeriod = {first, second};
    return profile;
}

MeterValue meterValue() {
    MeterValue meter;
    meter.timestamp = date("2024-02-29T12:00:00Z");
    // One sample sets its optional fields and the other has only a value, so one record shows both
    // that set options are written and that unset ones are left out.
    SampledValue full;
    full.value = "1234.5";
    full.context = ReadingContext::SampleClock;
    full.format = ValueFormat::Raw;
    full.measurand = Measurand::EnergyActiveImportRegister;
    full.phase = Phase::L1_N;
    full.location = Location::Outlet;
    full.unit = UnitOfMeasure::kWh;
    SampledValue bare;
    bare.value = "7";
    meter.sampledValue = {full, bare};
    return meter;
}

// The serial number is the only part that varies, which lets a test tell the entries of a
// certificate chain apart.
CertificateHashDataType hashData(const char* serial) {
    CertificateHashDataType hash;
    hash.hashAlgorithm = HashAlgorithmEnumType::SHA384;
    hash.issuerNameHash.assign("name");
    hash.issuerKeyHash.assign("key");
    hash.serialNumber.assign(serial);
    return hash;
}

/** Record type of a converter */
template <typename T, typename D>
T recordOf(const ocpp::messages::RecordConverter<T, D>&);

using Reader = std::function<bool(const std::string&, std::string&, std::string&)>;

/** Reads a fresh record of the converter's type */
template <typename C>
Reader reader(C) {
    // The converter argument only serves to deduce C, so a table row can name its converter by a
    // temporary. The lambda captures nothing and can be kept after that temporary is gone.
    return [](const std::string& json, std::string& code, std::string& message) {
        // recordOf has no body and needs none, as it is used only inside decltype. Overload
        // deduction finds T through the RecordConverter base: for IdTagInfoConverter the record is
        // an IdTagInfo. It is created anew for each call, so no row sees values left by another.
        decltype(recordOf(std::declval<C>())) record;
        return read<C>(json, record, code, message);
    };
}

}  // namespace

TEST(Ocpp16Converters, IdTagInfoRoundTrip) {
    roundTrip<IdTagInfoConverter>(
        idTagInfo(), R"({"expiryDate":"2024-01-31T23:59:59Z","parentIdTag":"PARENT","status":"ConcurrentTx"})");
    IdTagInfo bare;
    bare.status = AuthorizationStatus::Blocked;
    // Unset optionals are left out altogether, not written as null or as an empty text.
    roundTrip<IdTagInfoConverter>(bare, R"({"status":"Blocked"})");
}

TEST(Ocpp16Converters, AuthorizationDataRoundTrip) {
    AuthorizationData data;
    data.idTag.assign("TAG1");
    roundTrip<AuthorizationDataConverter>(data, R"({"idTag":"TAG1"})");
    // The same record is written again with the nested part set, so the two texts differ only by
    // the idTagInfo member.
    data.idTagInfo = idTagInfo();
    roundTrip<AuthorizationDataConverter>(
        data,
        R"({"idTag":"TAG1","idTagInfo":{"expiryDate":"2024-01-31T23:59:59Z","parentIdTag":"PARENT","status":"ConcurrentTx"}})");
}

TEST(Ocpp16Converters, IdTokenInfoTypeRoundTrip) {
    IdTokenInfoType info;
    info.status = AuthorizationStatus::Expired;
    roundTrip<IdTokenInfoTypeConverter>(info, R"({"status":"Expired"})");
    info.cacheExpiryDateTime = date("2030-05-05T05:05:05Z");
    // The status comes before the date here, whereas IdTagInfoConverter writes its expiryDate
    // first.
    roundTrip<IdTokenInfoTypeConverter>(info, R"({"status":"Expired","cacheExpiryDateTime":"2030-05-05T05:05:05Z"})");
}

TEST(Ocpp16Converters, ChargingProfileRoundTrip) {
    // The text follows the converter's order, not the order of the assignments in chargingProfile:
    // startSchedule is written before duration. The limit 16.0f keeps its decimal point, while
    // integers such as 3600 have none.
    roundTrip<ChargingProfileConverter>(
        chargingProfile(),
        R"({"chargingProfileId":12,"transactionId":34,"stackLevel":4294967295,"chargingProfilePurpose":"TxProfile",)"
        R"("chargingProfileKind":"Recurring","recurrencyKind":"Weekly","validFrom":"2024-01-01T00:00:00Z",)"
        R"("validTo":"2024-12-31T23:59:59Z","chargingSchedule":{"startSchedule":"2024-01-01T06:00:00Z",)"
        R"("duration":3600,"chargingRateUnit":"A","minChargingRate":6.1,"chargingSchedulePeriod":[)"
        R"({"startPeriod":0,"limit":16.0,"numberPhases":3},{"startPeriod":600,"limit":0.7}]}})");
    // Only the rate unit is set. The other members in the expected text are the record's defaults,
    // which shows that required members are written even if nobody filled them, and that an empty
    // period list becomes [] instead of being dropped.
    ChargingProfile bare;
    bare.chargingSchedule.chargingRateUnit = ChargingRateUnitType::W;
    roundTrip<ChargingProfileConverter>(
        bare,
        R"({"chargingProfileId":0,"stackLevel":0,"chargingProfilePurpose":"ChargePointMaxProfile",)"
        R"("chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"W","chargingSchedulePeriod":[]}})");
}

TEST(Ocpp16Converters, MeterValueRoundTrip) {
    roundTrip<MeterValueConverter>(
        meterValue(),
        R"({"timestamp":"2024-02-29T12:00:00Z","sampledValue":[{"value":"1234.5","context":"Sample.Clock",)"
        R"("format":"Raw","measurand":"Energy.Active.Import.Register","phase":"L1-N","location":"Outlet",)"
        R"("unit":"kWh"},{"value":"7"}]})");
    // An untouched timestamp is written as the start of the Unix epoch, so a record whose time was
    // never set still gives a well-formed date.
    MeterValue empty;
    roundTrip<MeterValueConverter>(empty, R"({"timestamp":"1970-01-01T00:00:00Z","sampledValue":[]})");
}

TEST(Ocpp16Converters, CertificateHashRoundTrips) {
    // issuerKeyHash is written before issuerNameHash, the reverse of the order in which hashData
    // fills them.
    roundTrip<CertificateHashDataTypeConverter>(
        hashData("01"), R"({"hashAlgorithm":"SHA384","issuerKeyHash":"key","issuerNameHash":"name","serialNumber":"01"})");
    OcspRequestDataType ocsp;
    ocsp.hashAlgorithm = HashAlgorithmEnumType::SHA512;
    ocsp.issuerNameHash.assign("n");
    ocsp.issuerKeyHash.assign("k");
    ocsp.serialNumber.assign("s");
    ocsp.responderURL.assign("http://ocsp.example");
    roundTrip<OcspRequestDataTypeConverter>(
        ocsp,
        R"({"hashAlgorithm":"SHA512","issuerKeyHash":"k","issuerNameHash":"n","serialNumber":"s",)"
        R"("responderURL":"http://ocsp.example"})");
    CertificateHashDataChainType chain;
    chain.certificateType = GetCertificateIdUseEnumType::V2GCertificateChain;
    chain.certificateHashData = hashData("01");
    // The child list is written even when empty. It has to be, because reading requires the
    // member: the "chain without children" row in FailureCases throws.
    roundTrip<CertificateHashDataChainTypeConverter>(
        chain,
        R"({"certificateType":"V2GCertificateChain","certificateHashData":{"hashAlgorithm":"SHA384",)"
        R"("issuerKeyHash":"key","issuerNameHash":"name","serialNumber":"01"},"childCertificateHashData":[]})");
    chain.childCertificateHashData = {hashData("02"), hashData("03")};
    const std::string written = write<CertificateHashDataChainTypeConverter>(chain);
    CertificateHashDataChainType back;
    std::string code;
    std::string message;
    ASSERT_TRUE(read<CertificateHashDataChainTypeConverter>(written, back, code, message));
    ASSERT_EQ(back.childCertificateHashData.size(), 2u);
    // Looking at the second child shows that both were read as separate entries and in order; a
    // converter that repeated the first would give "02".
    EXPECT_EQ(back.childCertificateHashData[1].serialNumber.str(), "03");
}

// Writing does not fail on an enumeration value that has no text: toJson still returns true, as
// write checks, and the member is present with an empty string.
TEST(Ocpp16Converters, ValuesOutsideTheirTablesAreWrittenEmpty) {
    IdTagInfo info;
    info.status = static_cast<AuthorizationStatus>(99);
    EXPECT_EQ(write<IdTagInfoConverter>(info), R"({"status":""})");
    CertificateHashDataType hash;
    hash.hashAlgorithm = static_cast<HashAlgorithmEnumType>(7);
    EXPECT_EQ(write<CertificateHashDataTypeConverter>(hash),
              R"({"hashAlgorithm":"","issuerKeyHash":"","issuerNameHash":"","serialNumber":""})");
}

TEST(Ocpp16Converters, OverlongTextsAreCutSilently) {
    IdTagInfo info;
    std::string code;
    std::string message;
    ASSERT_TRUE(read<IdTagInfoConverter>(R"({"parentIdTag":"0123456789012345678901234","status":"Accepted"})",
                                         info, code, message));
    // The 25 characters given are cut to the first 20, and the read still succeeds with no hint of
    // the loss.
    EXPECT_EQ(info.parentIdTag.value().str(), "01234567890123456789");
    CertificateHashDataType hash;
    ASSERT_TRUE(read<CertificateHashDataTypeConverter>(
        R"({"hashAlgorithm":"SHA256","issuerKeyHash":"k","issuerNameHash":"n","serialNumber":")" +
            std::string(45, '9') + R"("})",
        hash, code, message));
    // The limit belongs to the field: 45 digits are cut to 40 here, against 20 for parentIdTag.
    EXPECT_EQ(hash.serialNumber.size(), 40u);
}

// A converter can refuse input in two ways, and callers have to be ready for both. Values it
// checks itself, such as dates, give false with a code and message, while a missing member or a
// wrong JSON type mostly ends in an exception.
TEST(Ocpp16Converters, FailureCases) {
    struct Case {
        const char* label;
        Reader read;
        std::string json;
        // Mostly the condition of a failed RapidJSON assertion. "IsString()" means a value of
        // another type, and "false" a missing member, because operator[] asserts false when the
        // name is not found. The out of range text for stackLevel 4294967296 is thrown the same
        // way.
        std::string thrown;   // exception text, or empty
        std::string message;  // message of a false result
    };
    // Left open after the limit so that a row can finish it. Adding }]} gives one plain period,
    // while adding ,"numberPhases":0}]} puts a bad phase count into that same period.
    const std::string periods = R"(,"chargingSchedulePeriod":[{"startPeriod":0,"limit":1)";
    // Rows with two defects fix the order of the checks. A profile with bad validFrom and validTo,
    // and no schedule either, reports validFrom only. A schedule with a bad startSchedule whose
    // periods are not an array throws IsArray(), so the list is fetched before the date error is
    // returned; meter values behave alike.
    const Case cases[] = {
        {"idTagInfo bad date", reader(IdTagInfoConverter()), R"({"expiryDate":5,"status":"Accepted"})", "",
         "expiryDate parameter is not a valid date-time object"},
        {"idTagInfo no status", reader(IdTagInfoConverter()), R"({})", "false", ""},
        {"idTagInfo status not a string", reader(IdTagInfoConverter()), R"({"status":1})", "IsString()", ""},
        {"idTagInfo not an object", reader(IdTagInfoConverter()), R"([])", "IsObject()", ""},
        {"authorizationData nested date", reader(AuthorizationDataConverter()),
         R"({"idTag":"A","idTagInfo":{"expiryDate":"x","status":"Accepted"}})", "",
         "expiryDate parameter is not a valid date-time object"},
        {"authorizationData no idTag", reader(AuthorizationDataConverter()), R"({"idTagInfo":{"status":"Accepted"}})",
         "false", ""},
        {"idTokenInfo bad date", reader(IdTokenInfoTypeConverter()),
         R"({"status":"Blocked","cacheExpiryDateTime":"no"})", "", "cacheExpiryDateTime parameter is not a valid date-time object"},
        {"idTokenInfo no status", reader(IdTokenInfoTypeConverter()), R"({})", "false", ""},
        {"profile negative stackLevel", reader(ChargingProfileConverter()),
         R"({"chargingProfileId":1,"stackLevel":-1,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute",)"
         R"("validFrom":"2024-01-01T00:00:00Z","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[]}})",
         "", "stackLevel parameter is not an unsigned integer"},
        {"profile stackLevel beyond 32 bits", reader(ChargingProfileConverter()),
         R"({"chargingProfileId":1,"stackLevel":4294967296})", "stackLevel parameter is out of range", ""},
        {"profile id not an integer", reader(ChargingProfileConverter()), R"({"chargingProfileId":1.5})",
         "data_.f.flags & kIntFlag", ""},
        {"profile bad validFrom and validTo", reader(ChargingProfileConverter()),
         R"({"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute",)"
         R"("validFrom":"x","validTo":"y"})",
         "", "validFrom parameter is not a valid date-time object"},
        {"profile no schedule", reader(ChargingProfileConverter()),
         R"({"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute"})",
         "false", ""},
        {"schedule bad start", reader(ChargingScheduleConverter()),
         R"({"startSchedule":"x","chargingRateUnit":"A")" + periods + "}]}", "",
         "startSchedule parameter is not a valid date-time object"},
        {"period numberPhases 0", reader(ChargingScheduleConverter()),
         R"({"chargingRateUnit":"A")" + periods + R"(,"numberPhases":0}]})", "",
         "numberPhases parameter must be in interval [1;3]"},
        {"period numberPhases 4", reader(ChargingScheduleConverter()),
         R"({"chargingRateUnit":"A")" + periods + R"(},{"startPeriod":1,"limit":2,"numberPhases":4}]})", "",
         "numberPhases parameter must be in interval [1;3]"},
        {"period numberPhases -1", reader(ChargingScheduleConverter()),
         R"({"chargingRateUnit":"A")" + periods + R"(,"numberPhases":-1}]})", "",
         "numberPhases parameter is not an unsigned integer"},
        {"period limit a string", reader(ChargingScheduleConverter()),
         R"({"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":"1"}]})", "IsNumber()", ""},
        {"schedule duration not an integer", reader(ChargingScheduleConverter()),
         R"({"duration":1.5,"chargingRateUnit":"A","chargingSchedulePeriod":[]})", "data_.f.flags & kIntFlag", ""},
        {"schedule periods not an array", reader(ChargingScheduleConverter()),
         R"({"startSchedule":"x","chargingRateUnit":"A","chargingSchedulePeriod":{}})", "IsArray()", ""},
        {"meter bad timestamp", reader(MeterValueConverter()), R"({"timestamp":"x","sampledValue":[{"value":"1"}]})", "",
         "timestamp parameter is not a valid date-time object"},
        {"meter samples not an array", reader(MeterValueConverter()), R"({"timestamp":"x","sampledValue":{}})",
         "IsArray()", ""},
        {"meter sample without value", reader(MeterValueConverter()),
         R"({"timestamp":"2024-01-01T00:00:00Z","sampledValue":[{"unit":"Wh"}]})", "false", ""},
        {"meter sample not an object", reader(MeterValueConverter()),
         R"({"timestamp":"2024-01-01T00:00:00Z","sampledValue":[1]})", "IsObject()", ""},
        {"meter enumeration not a string", reader(MeterValueConverter()),
         R"({"timestamp":"2024-01-01T00:00:00Z","sampledValue":[{"value":"1","unit":4}]})", "IsString()", ""},
        {"hash without serial", reader(CertificateHashDataTypeConverter()),
         R"({"hashAlgorithm":"SHA256","issuerKeyHash":"k","issuerNameHash":"n"})", "false", ""},
        {"chain without children", reader(CertificateHashDataChainTypeConverter()),
         R"({"certificateType":"V2GRootCertificate","certificateHashData":{"hashAlgorithm":"SHA256",)"
         R"("issuerKeyHash":"k","issuerNameHash":"n","serialNumber":"s"}})",
         "false", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string code;
        std::string message;
        if (!c.thrown.empty()) {
            try {
                c.read(c.json, code, message);
                // Reached only if the read returned normally. Without it a converter that merely
                // returned false would pass the row.
                ADD_FAILURE() << "nothing thrown";
            } catch (const rapidjson::parse_exception& e) {
                EXPECT_EQ(std::string(e.what()), c.thrown);
            }
        } else {
            EXPECT_FALSE(c.read(c.json, code, message));
            // Refusals share this one code, even for a number outside its interval such as
            // numberPhases 4; only the message tells them apart.
            EXPECT_EQ(code, "TypeConstraintViolation");
            EXPECT_EQ(message, c.message);
        }
    }
}

// A refused record is not rolled back: it keeps what was read before the check that failed.
// Callers must not use a record after a false result, and moving a check inside a converter
// changes what these expectations see.
TEST(Ocpp16Converters, RefusedRecordsStopWhereTheNextCheckWouldBe) {
    std::string code;
    std::string message;
    IdTagInfo info;
    EXPECT_FALSE(read<IdTagInfoConverter>(R"({"expiryDate":5,"status":"Blocked"})", info, code, message));
    // The optional counts as set although 5 is not a date, so isSet alone does not prove a valid
    // value. The status is filled too, which places the date check after it.
    EXPECT_TRUE(info.expiryDate.isSet());
    EXPECT_EQ(info.status, AuthorizationStatus::Blocked);

    ChargingProfile profile;
    EXPECT_FALSE(read<ChargingProfileConverter>(
        R"({"chargingProfileId":1,"stackLevel":-1,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative",)"
        R"("recurrencyKind":"Daily","validFrom":"2024-01-01T00:00:00Z","chargingSchedule":{}})",
        profile, code, message));
    // The negative stackLevel is reported late: kind and recurrencyKind, which follow it in the
    // text, are already stored, while validFrom is not. The check therefore sits between
    // recurrencyKind and validFrom.
    EXPECT_EQ(profile.chargingProfileKind, ChargingProfileKindType::Relative);
    EXPECT_TRUE(profile.recurrencyKind.isSet());
    EXPECT_FALSE(profile.validFrom.isSet());

    ChargingSchedule schedule;
    EXPECT_FALSE(read<ChargingScheduleConverter>(
        R"({"startSchedule":"x","duration":5,"chargingRateUnit":"W","minChargingRate":1,)"
        R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":1}]})",
        schedule, code, message));
    // The bad startSchedule stops the read only after duration and minChargingRate are stored, and
    // before any period is.
    EXPECT_EQ(schedule.duration.value(), 5);
    EXPECT_TRUE(schedule.minChargingRate.isSet());
    EXPECT_TRUE(schedule.chargingSchedulePeriod.empty());

    ChargingSchedule second;
    EXPECT_FALSE(read<ChargingScheduleConverter>(
        R"({"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":1},)"
        R"({"startPeriod":1,"limit":1,"numberPhases":0},{"startPeriod":2,"limit":1}]})",
        second, code, message));
    // The second period has the bad numberPhases. It is in the list all the same, and the third is
    // never added, so the count is 2 and not 1 or 3.
    EXPECT_EQ(second.chargingSchedulePeriod.size(), 2u);

    MeterValue meter;
    EXPECT_FALSE(read<MeterValueConverter>(R"({"timestamp":"x","sampledValue":[{"value":"1"}]})", meter, code, message));
    // The sample itself is well formed; it is missing because the bad timestamp ends the read
    // first.
    EXPECT_TRUE(meter.sampledValue.empty());
}

TEST(Ocpp16Converters, ReadingLeavesAbsentOptionalsUnset) {
    MeterValue meter;
    std::string code;
    std::string message;
    ASSERT_TRUE(read<MeterValueConverter>(R"({"timestamp":"2024-01-01T00:00:00Z","sampledValue":[{"value":"1"}]})",
                                          meter, code, message));
    ASSERT_EQ(meter.sampledValue.size(), 1u);
    // An absent member has to stay unset instead of taking a default, or writing the record again
    // would add members that were never received.
    EXPECT_FALSE(meter.sampledValue[0].unit.isSet());
    EXPECT_FALSE(meter.sampledValue[0].context.isSet());
    ChargingSchedule schedule;
    ASSERT_TRUE(read<ChargingScheduleConverter>(
        R"({"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":32}]})", schedule, code,
        message));
    EXPECT_FALSE(schedule.chargingSchedulePeriod[0].numberPhases.isSet());
    // The limit is a JSON integer here. Whole numbers are accepted for float fields, so 32 needs
    // no decimal point.
    EXPECT_EQ(schedule.chargingSchedulePeriod[0].limit, 32.0f);
}

TEST(Ocpp16Converters, CloneHasNoAllocator) {
    ChargingProfileConverter converter;
    rapidjson::Document doc;
    // Set before cloning, so the exception below shows that the clone does not take the allocator
    // over. An allocator belongs to one document, so a clone needs its own setAllocator call
    // before it can write.
    converter.setAllocator(&doc.GetAllocator());
    std::unique_ptr<ocpp::messages::IMessageConverter<ChargingProfile>> clone(converter.clone());
    // Makes the target a proper object, which leaves the missing allocator as the reason for the
    // exception.
    doc.SetObject();
    EXPECT_THROW(clone->toJson(chargingProfile(), doc), rapidjson::parse_exception);
}

namespace {

/** Adds a record written by its converter to the payload under a member name */
template <typename C, typename T>
rapidjson::Value nested(rapidjson::Document& payload, const T& record) {
    // The part borrows the payload's allocator instead of owning one, so what the converter builds
    // lives in the payload's memory and not in this local document.
    rapidjson::Document part(&payload.GetAllocator());
    part.SetObject();
    C converter;
    converter.setAllocator(&payload.GetAllocator());
    EXPECT_TRUE(converter.toJson(record, part));
    // A Document cannot be copied as such, hence the cast to its Value base. The copy is made with
    // the payload's allocator and so remains usable after the local part is gone, for as long as
    // the payload exists.
    return rapidjson::Value(static_cast<rapidjson::Value&>(part), payload.GetAllocator());
}

void expectValid(const std::string& schema, const rapidjson::Value& payload) {
    ocpp::json::JsonValidator validator;
    // If the schema cannot be loaded the helper returns here, so a missing file is reported as
    // such and not as an invalid payload.
    ASSERT_TRUE(validator.init(SCHEMAS + schema + ".json")) << schema;
    EXPECT_TRUE(validator.isValid(payload)) << schema << ": " << validator.lastError() << " in " << text(payload);
}

}  // namespace

// Each block builds a complete message around the written records, because the schemas describe
// whole payloads and not single records. Members outside the converter under test are added by
// hand.
TEST(Ocpp16Converters, WrittenRecordsSatisfyTheOfficialSchemas) {
    {
        rapidjson::Document payload;
        payload.SetObject();
        auto& a = payload.GetAllocator();
        // The nested value has to come from the same document it is added to, which is why nested
        // takes the payload as well as the record.
        payload.AddMember("idTagInfo", nested<IdTagInfoConverter>(payload, idTagInfo()), a);
        expectValid("AuthorizeResponse", payload);
    }
    {
        rapidjson::Document payload;
        payload.SetObject();
        auto& a = payload.GetAllocator();
        AuthorizationData data;
        data.idTag.assign("TAG1");
        data.idTagInfo = idTagInfo();
        rapidjson::Value list(rapidjson::kArrayType);
        list.PushBack(nested<AuthorizationDataConverter>(payload, data), a);
        payload.AddMember("listVersion", 3, a);
        // AddMember moves the list into the payload and leaves the local value null, so entries
        // have to be pushed before this call.
        payload.AddMember("localAuthorizationList", list, a);
        payload.AddMember("updateType", "Full", a);
        expectValid("SendLocalList", payload);
    }
    {
        rapidjson::Document payload;
        payload.SetObject();
        auto& a = payload.GetAllocator();
        ChargingProfile profile = chargingProfile();
        profile.stackLevel = 2u;
        payload.AddMember("connectorId", 1, a);
        payload.AddMember("csChargingProfiles", nested<ChargingProfileConverter>(payload, profile), a);
        expectValid("SetChargingProfile", payload);

        // A second document with its own allocator. Values for the response have to be made with
        // b, and the schedule is written anew for it instead of being taken from the request.
        rapidjson::Document response;
        response.SetObject();
        auto& b = response.GetAllocator();
        response.AddMember("status", "Accepted", b);
        response.AddMember("connectorId", 1, b);
        response.AddMember("scheduleStart", "2024-01-01T06:00:00Z", b);
        // This response carries a bare schedule, so the schedule converter is checked on its own
        // and not only inside a profile.
        response.AddMember("chargingSchedule",
                           nested<ChargingScheduleConverter>(response, profile.chargingSchedule), b);
        expectValid("GetCompositeScheduleResponse", response);
    }
    {
        rapidjson::Document payload;
        payload.SetObject();
        auto& a = payload.GetAllocator();
        rapidjson::Value list(rapidjson::kArrayType);
        // The schema's meterValue member is a list, so the single record is wrapped in an array
        // first. It holds the full sample as well as the bare one, which puts both forms before
        // the schema.
        list.PushBack(nested<MeterValueConverter>(payload, meterValue()), a);
        payload.AddMember("connectorId", 1, a);
        payload.AddMember("meterValue", list, a);
        expectValid("MeterValues", payload);
    }
    {
        rapidjson::Document payload;
        payload.SetObject();
        auto& a = payload.GetAllocator();
        // Only the plain hash record is validated here; the chain and OCSP records are covered by
        // their round trips alone.
        payload.AddMember("certificateHashData", nested<CertificateHashDataTypeConverter>(payload, hashData("01")), a);
        expectValid("DeleteCertificate", payload);
    }
}
