// OCPP 2.0.1 sampled values, meter values and transactions
#include <cmath>
#include <limits>

#include "messages/ocpp20/meter_value_converters.h"
#include "ocpp20_records_support.h"

using namespace ocpp::types::ocpp20;
using records20::fixture;
using records20::refusal;
using records20::rewrite;

namespace {

// A member with its name but without braces, to be placed first inside an object. AT below is only
// a value, with its JSON quotes included, and needs "timestamp": in front of it.
const std::string CD = R"("customData":{"vendorId":"acme"})";
const std::string AT = R"("2024-01-31T12:34:56Z")";
// All four texts are needed: the refusal test leaves out publicKey and the read throws. The one
// object therefore serves as a fixture of its own and as the nested member in SAMPLE_MAX.
const std::string SIGNED =
    R"({"signedMeterData":"ZGF0YQ==","signingMethod":"ECDSA","encodingMethod":"OCMF","publicKey":"a2V5"})";
// The value 16777217 is 2^24 + 1, the first whole number that a float cannot hold; it would come
// back as 16777216. The text is built from CD and SIGNED, which must stay defined above it, as the
// strings of one source file are initialised from top to bottom.
const std::string SAMPLE_MAX =
    R"({)" + CD +
    R"(,"value":16777217.0,"context":"Sample.Periodic","measurand":"Energy.Active.Import.Register",)"
    R"("phase":"L1-N","location":"Outlet","signedMeterValue":)" +
    SIGNED + R"(,"unitOfMeasure":{)" + CD + R"(,"unit":"Wh","multiplier":3}})";

// The negative reading and the negative timeSpentCharging show that signs are kept and no lower
// limit is applied. The fuller meter value puts a sample with all members before one with three,
// so members left over from the first would show up in the second.
TEST(Ocpp20MeterValueRecords, MinimalAndMaximalFixturesComeBackValid) {
    // Sampled values have to be given with a fraction, as in -5.0, because that is how a whole
    // double is written. A fixture with -5 would come back changed.
    records20::checkFixtures({
        fixture<SignedMeterValueTypeConverter>("SignedMeterValueType", SIGNED),
        fixture<UnitOfMeasureTypeConverter>("UnitOfMeasureType", "{}"),
        fixture<SampledValueTypeConverter>("SampledValueType", R"({"value":0.1})"),
        fixture<SampledValueTypeConverter>("SampledValueType", SAMPLE_MAX),
        fixture<MeterValueTypeConverter>("MeterValueType",
                                         R"({"sampledValue":[{"value":-5.0}],"timestamp":)" + AT + "}"),
        fixture<MeterValueTypeConverter>(
            "MeterValueType", R"({)" + CD + R"(,"sampledValue":[)" + SAMPLE_MAX +
                                  R"(,{"value":230.1,"measurand":"Voltage","phase":"L3-N"}],"timestamp":)" +
                                  AT + "}"),
        fixture<TransactionTypeConverter>("TransactionType", R"({"transactionId":"tx-1"})"),
        fixture<TransactionTypeConverter>(
            "TransactionType",
            R"({)" + CD +
                R"(,"transactionId":"tx-1","chargingState":"SuspendedEVSE","timeSpentCharging":-5,)"
                R"("stoppedReason":"EVDisconnected","remoteStartId":7})"),
    });
}

// These inputs are accepted but do not come back as they were given; the first text is read and
// the second is what must be written.
TEST(Ocpp20MeterValueRecords, WhatIsWrittenBack) {
    // One character over the bound of 36 for transactionId, so the last one is cut off without a
    // refusal.
    const std::string id37(37, 'T');
    // An empty unitOfMeasure object stays present as {}, while a missing sampledValue list turns
    // into []. Optional records keep the difference between absent and empty; the list does not.
    records20::checkCases({
        // Values are doubles, written in the shortest text that reads back the same
        rewrite<SampledValueTypeConverter>(R"({"value":5})", R"({"value":5.0})"),
        rewrite<SampledValueTypeConverter>(R"({"value":16777217})", R"({"value":16777217.0})"),
        rewrite<SampledValueTypeConverter>(R"({"value":123456789.1})", R"({"value":123456789.1})"),
        rewrite<SampledValueTypeConverter>(R"({"value":1,"unitOfMeasure":{}})",
                                           R"({"value":1.0,"unitOfMeasure":{}})"),
        rewrite<MeterValueTypeConverter>(R"({"timestamp":)" + AT + "}",
                                         R"({"sampledValue":[],"timestamp":)" + AT + "}"),
        rewrite<TransactionTypeConverter>(R"({"transactionId":")" + id37 + R"("})",
                                          R"({"transactionId":")" + id37.substr(0, 36) + R"("})"),
    });
    // A record that nobody filled is still written in full: the list is empty and the time stamp
    // is that of zero seconds since 1970. Neither member is left out for being unset.
    EXPECT_EQ(records20::write<MeterValueTypeConverter>(MeterValueType()).json,
              R"({"sampledValue":[],"timestamp":"1970-01-01T00:00:00Z"})");
}

// There are two ways to fail. A value that breaks a rule comes back as a code and a message, while
// JSON of the wrong shape throws. The thrown texts are mostly the conditions of RapidJSON
// assertions, so "throws false" is a member that was not found and "throws IsArray()" is a value
// of another type.
TEST(Ocpp20MeterValueRecords, RefusalsAndStructuralFaults) {
    // A number with a fraction, such as 1.0 or 12.0, is a double to RapidJSON and fails the
    // integer check even though it is whole. The multiplier 3000000000 is an integer but exceeds
    // 2147483647, and the converter reports that with a message of its own. In the list case the
    // first sample is good and the second has no value, so the fault is met midway.
    records20::checkCases({
        refusal<SampledValueTypeConverter>(
            R"({"value":1,"context":"Periodic"})",
            "TypeConstraintViolation: context parameter is not a valid enumeration value"),
        refusal<TransactionTypeConverter>(
            R"({"transactionId":"t","chargingState":"Paused"})",
            "TypeConstraintViolation: chargingState parameter is not a valid enumeration value"),
        // A bad time stamp is found after every sampled value was read
        refusal<MeterValueTypeConverter>(
            R"({"sampledValue":[{"value":1},{"value":2}],"timestamp":5})",
            "TypeConstraintViolation: timestamp parameter is not a valid date-time object"),
        refusal<MeterValueTypeConverter>(
            R"({"sampledValue":[{"value":1}],"timestamp":"noon"})",
            "TypeConstraintViolation: timestamp parameter is not a valid date-time object"),
        refusal<MeterValueTypeConverter>(
            R"({"sampledValue":[{"value":1},{"phase":"L1"}],"timestamp":)" + AT + "}", "throws false"),
        refusal<MeterValueTypeConverter>(R"({"sampledValue":{"value":1},"timestamp":)" + AT + "}",
                                         "throws IsArray()"),
        refusal<MeterValueTypeConverter>(R"({"sampledValue":[]})", "throws false"),
        refusal<SampledValueTypeConverter>(R"({"value":"5"})", "throws IsNumber()"),
        refusal<SampledValueTypeConverter>(R"({})", "throws false"),
        refusal<SampledValueTypeConverter>(R"([])", "throws IsObject()"),
        refusal<SampledValueTypeConverter>(R"({"value":1,"unitOfMeasure":{"multiplier":1.0}})",
                                           "throws data_.f.flags & kIntFlag"),
        refusal<SampledValueTypeConverter>(R"({"value":1,"unitOfMeasure":{"multiplier":3000000000}})",
                                           "throws multiplier parameter is out of range"),
        refusal<SampledValueTypeConverter>(
            R"({"value":1,"signedMeterValue":{"signedMeterData":"d","signingMethod":"m","encodingMethod":"e"}})",
            "throws false"),
        refusal<TransactionTypeConverter>(R"({})", "throws false"),
        refusal<TransactionTypeConverter>(R"({"transactionId":"t","timeSpentCharging":12.0})",
                                          "throws data_.f.flags & kIntFlag"),
        refusal<TransactionTypeConverter>(R"({"transactionId":"t","remoteStartId":"1"})",
                                          "throws data_.f.flags & kIntFlag"),
    });
}

// Meter registers grow large while their steps stay small, so precision lost in the record or in
// its JSON text would distort the energy read. The values go through a full write and read and
// must come back bit for bit.
TEST(Ocpp20MeterValueRecords, RegistersAndFractionsSurviveAWrittenFrame) {
    MeterValueType meter;
    meter.timestamp.assign("2024-01-31T12:34:56Z");
    // 16777217 and 16777216.5 lie just past 2^24, where a float runs out of digits. 4294967297.25
    // is past the 32-bit integers and has a fraction too. 0.1, 12345.678 and -0.001 have no exact
    // binary form and test the shortest text.
    const std::vector<double> values{16777217.0, 16777216.5, 4294967297.25, 0.1, 12345.678, -0.001};
    for (const double value : values) {
        meter.sampledValue.emplace_back();
        meter.sampledValue.back().value = value;
        // setValue() hands out the member to assign to. Having a measurand in the record also puts
        // a comma after the value, which the searches below rely on.
        meter.sampledValue.back().measurand.setValue() = MeasurandEnumType::EnergyActiveImportRegister;
    }
    const records20::Written written = records20::write<MeterValueTypeConverter>(meter);
    ASSERT_TRUE(written.ok);
    // The comma belongs to the search: it shows that the digits stop there. A value that had
    // passed through a float would read 0.10000000149011612.
    EXPECT_NE(written.json.find(R"("value":0.1,)"), std::string::npos) << written.json;
    EXPECT_NE(written.json.find(R"("value":16777217.0,)"), std::string::npos) << written.json;
    MeterValueType back;
    // The read and the size are asserted, because the loop indexes the list by the number of
    // original values and would run past the end of a shorter one.
    ASSERT_EQ(records20::verdict(records20::read<MeterValueTypeConverter>(written.json, back)), "ok");
    ASSERT_EQ(back.sampledValue.size(), values.size());
    for (std::size_t i = 0; i < values.size(); i++) {
        // Exact equality is meant here; a tolerance would hide the loss that the test looks for.
        EXPECT_EQ(back.sampledValue[i].value, values[i]) << i;
    }

    // A value with no JSON text makes the writing fail
    for (const double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        // Only the last sample is spoilt and the others stay valid, so a single bad value fails
        // the whole record. JSON has no notation for infinity or NaN.
        meter.sampledValue.back().value = bad;
        EXPECT_FALSE(records20::write<MeterValueTypeConverter>(meter).ok);
    }
}

// The record is checked by itself and then inside a complete request, because the empty list must
// be caught at either level.
TEST(Ocpp20MeterValueRecords, WhatTheRulesWriteTheSchemasRefuse) {
    records20::Validator validator;
    ASSERT_TRUE(validator.started());
    const std::string empty = R"({"sampledValue":[],"timestamp":)" + AT + "}";
    // The same text is input and expected output: an empty list is read without a fault and
    // written back unchanged, so only the schema objects to it.
    records20::expectRefused(validator, "MeterValueType",
                             records20::roundTrip<MeterValueTypeConverter>(empty), empty,
                             records20::TOO_FEW_ITEMS);
    // The refusal is searched for as a word, which leaves the rest of the message free to change.
    EXPECT_NE(records20::projectCheck("MeterValuesRequest", R"({"evseId":1,"meterValue":[)" + empty + "]}")
                  .find("refused"),
              std::string::npos);
    // This request differs from the one above only in having a sample, so the empty list is what
    // the other was refused for.
    EXPECT_EQ(records20::projectCheck(
                  "MeterValuesRequest",
                  R"({"evseId":1,"meterValue":[{"sampledValue":[{"value":1.0}],"timestamp":)" + AT + "}]}"),
              "");

    SampledValueType sample;
    // A value past the end of the phase table. The member counts as set, so it is written with an
    // empty text and not left out; the sample's own value shows its default of 0.0.
    sample.phase.setValue() = static_cast<PhaseEnumType>(10);
    records20::expectRefused(validator, "SampledValueType",
                             records20::write<SampledValueTypeConverter>(sample).json,
                             R"({"value":0.0,"phase":""})", records20::NOT_IN_TABLE);
}

}  // namespace
