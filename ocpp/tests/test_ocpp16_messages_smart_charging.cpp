// Converters of the smart-charging messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/smart_charging_messages.h"
#include "ocpp16_converter_cases.h"

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;
using namespace convtest;

namespace {

// Tests the smart-charging converters with two tables. Read rows give a JSON input, the result, an
// error code, a message and the JSON form of the record left behind; write rows give a record and
// the text it must become. Both row types carry their own run function, so one test body per table
// serves converters of different types. The builders after the read table fill records for the
// write table, where schedule() must match the SCHEDULE text, and the last test passes the write
// rows to the payload validators.
const char* const TCV = "TypeConstraintViolation";

// Serves as input, as expected output and as the written form of schedule(), so a change here must
// be made there too. Members stand in the order in which they are written, and numbers have their
// written form, which is why the limit is 16.0 and not 16. The second period has no numberPhases,
// so an unset member has to stay absent.
const std::string SCHEDULE =
    R"({"startSchedule":"2024-03-01T06:00:00Z","duration":3600,"chargingRateUnit":"A","minChargingRate":6.1,)"
    R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":16.0,"numberPhases":3},{"startPeriod":600,"limit":0.7}]})";

// The period array is a parameter because input and expected text can differ there: an input limit
// of 32 is expected back as 32.0. The argument is pasted in as raw JSON and must be a complete
// array.
std::string profile(const std::string& periods) {
    // The -34 shows that transactionId is signed, and 4294967295 that stackLevel covers the full
    // unsigned 32-bit range.
    return R"({"chargingProfileId":12,"transactionId":-34,"stackLevel":4294967295,)"
           R"("chargingProfilePurpose":"TxProfile","chargingProfileKind":"Recurring","recurrencyKind":"Weekly",)"
           R"("validFrom":"2024-01-01T00:00:00Z","validTo":"2024-12-31T23:59:59Z",)"
           R"("chargingSchedule":{"chargingRateUnit":"W","chargingSchedulePeriod":)" +
           periods + "}}";
}
// The limit is already in its written form, so the SetFull read row can use one text both as input
// and as expected result.
const std::string PERIODS = R"([{"startPeriod":0,"limit":32.0}])";
// A profile as its converter writes the default record
const std::string DEFAULT_PROFILE =
    R"({"chargingProfileId":0,"stackLevel":0,"chargingProfilePurpose":"ChargePointMaxProfile",)"
    R"("chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"W","chargingSchedulePeriod":[]}})";

// Ties the suite to ReadRow and holds no state. The rows differ in what a refused value leaves
// behind: a negative connectorId becomes 0 and a bad date becomes the epoch, but an out-of-range
// numberPhases stays, so 4 goes in and 4 is expected back.
class ReadTest : public ::testing::TestWithParam<ReadRow> {};
// A refused row still compares the record, which pins how far reading went. For
// ClearChargingProfile with connectorId -1, the connector becomes 0, the purpose is read and the
// stackLevel of 2 is skipped. With a valid connector, a stackLevel of -1 is tried, refused and
// left as 0. Throwing rows leave code, message and record blank, as there is nothing to compare.
TEST_P(ReadTest, ResultCodeMessageAndRecord) { GetParam().run(GetParam()); }

// What a refusal skips differs by message. In the composite request, connector -1 skips duration,
// so its absence does not throw, yet the unit is read. In the confirmation, connector -1 skips
// scheduleStart but not chargingSchedule. When scheduleStart "x" and numberPhases 0 are both
// refused, the later message, for numberPhases, is reported. In SetChargingProfile a refused
// connector leaves the default profile, though a missing profile still throws. A refused validTo
// leaves the default schedule, which is why the unit comes back as W and not as the A of the
// input.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadTest,
    ::testing::Values(
        // Clearing profiles
        readCase<ClearChargingProfileReqConverter>("ClearEmpty", "{}", Result::True, "", "", "{}"),
        readCase<ClearChargingProfileReqConverter>("ClearNegativeId", R"({"id":-5})", Result::True, "", "",
                                                   R"({"id":-5})"),
        readCase<ClearChargingProfileReqConverter>(
            "ClearConnectorNegativeKeepsPurposeSkipsStackLevel",
            R"({"connectorId":-1,"chargingProfilePurpose":"TxProfile","stackLevel":2})", Result::False, TCV,
            "connectorId parameter is not an unsigned integer",
            R"({"connectorId":0,"chargingProfilePurpose":"TxProfile"})"),
        readCase<ClearChargingProfileReqConverter>("ClearStackLevelNegative",
                                                   R"({"connectorId":1,"stackLevel":-1})", Result::False, TCV,
                                                   "stackLevel parameter is not an unsigned integer",
                                                   R"({"connectorId":1,"stackLevel":0})"),
        readCase<ClearChargingProfileReqConverter>("ClearStackLevelBeyond32Bits",
                                                   R"({"stackLevel":4294967296})", Result::Throws, "", "",
                                                   ""),
        readCase<ClearChargingProfileConfConverter>("ClearStatus", R"({"status":"Unknown"})", Result::True,
                                                    "", "", R"({"status":"Unknown"})"),

        // Composite schedule
        readCase<GetCompositeScheduleReqConverter>("CompositeWithoutUnit",
                                                   R"({"connectorId":0,"duration":3600})", Result::True, "",
                                                   "", R"({"connectorId":0,"duration":3600})"),
        readCase<GetCompositeScheduleReqConverter>(
            "CompositeDurationNegativeUnitStillRead",
            R"({"connectorId":1,"duration":-1,"chargingRateUnit":"A"})", Result::False, TCV,
            "duration parameter is not an unsigned integer",
            R"({"connectorId":1,"duration":0,"chargingRateUnit":"A"})"),
        readCase<GetCompositeScheduleReqConverter>(
            "CompositeConnectorNegativeDurationSkipped", R"({"connectorId":-1,"chargingRateUnit":"W"})",
            Result::False, TCV, "connectorId parameter is not an unsigned integer",
            R"({"connectorId":0,"duration":0,"chargingRateUnit":"W"})"),
        readCase<GetCompositeScheduleReqConverter>("CompositeWithoutDuration", R"({"connectorId":1})",
                                                   Result::Throws, "", "", ""),
        readCase<GetCompositeScheduleConfConverter>("CompositeConfStatusOnly", R"({"status":"Rejected"})",
                                                    Result::True, "", "", R"({"status":"Rejected"})"),
        readCase<GetCompositeScheduleConfConverter>(
            "CompositeConfFullInAnyOrder",
            R"({"chargingSchedule":)" + SCHEDULE +
                R"(,"scheduleStart":"2024-03-01T06:00:00Z","connectorId":4294967295,"status":"Accepted"})",
            Result::True, "", "",
            R"({"status":"Accepted","connectorId":4294967295,"scheduleStart":"2024-03-01T06:00:00Z","chargingSchedule":)" +
                SCHEDULE + "}"),
        readCase<GetCompositeScheduleConfConverter>(
            "CompositeConfConnectorNegativeScheduleStillRead",
            R"({"status":"Accepted","connectorId":-1,"scheduleStart":"x","chargingSchedule":)" + SCHEDULE +
                "}",
            Result::False, TCV, "connectorId parameter is not an unsigned integer",
            R"({"status":"Accepted","connectorId":0,"chargingSchedule":)" + SCHEDULE + "}"),
        readCase<GetCompositeScheduleConfConverter>(
            "CompositeConfScheduleRefusalAfterStartRefusal",
            R"({"status":"Accepted","scheduleStart":"x","chargingSchedule":{"chargingRateUnit":"A",)"
            R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":8,"numberPhases":0}]}})",
            Result::False, TCV, "numberPhases parameter must be in interval [1;3]",
            R"({"status":"Accepted","scheduleStart":"1970-01-01T00:00:00Z","chargingSchedule":{"chargingRateUnit":"A",)"
            R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":8.0,"numberPhases":0}]}})"),
        readCase<GetCompositeScheduleConfConverter>(
            "CompositeConfScheduleStartNumber", R"({"status":"Accepted","scheduleStart":1})", Result::False,
            TCV, "scheduleStart parameter is not a valid date-time object",
            R"({"status":"Accepted","scheduleStart":"1970-01-01T00:00:00Z"})"),

        // Setting a profile
        readCase<SetChargingProfileReqConverter>(
            "SetFull", R"({"connectorId":0,"csChargingProfiles":)" + profile(PERIODS) + "}", Result::True, "",
            "", R"({"connectorId":0,"csChargingProfiles":)" + profile(PERIODS) + "}"),
        readCase<SetChargingProfileReqConverter>(
            "SetConnectorNegativeProfileNotRead",
            R"({"connectorId":-1,"csChargingProfiles":)" + profile(PERIODS) + "}", Result::False, TCV,
            "connectorId parameter is not an unsigned integer",
            R"({"connectorId":0,"csChargingProfiles":)" + DEFAULT_PROFILE + "}"),
        readCase<SetChargingProfileReqConverter>("SetConnectorNegativeWithoutProfile",
                                                 R"({"connectorId":-1})", Result::Throws, "", "", ""),
        readCase<SetChargingProfileReqConverter>(
            "SetNumberPhasesFour",
            R"({"connectorId":1,"csChargingProfiles":)" +
                profile(R"([{"startPeriod":0,"limit":32},{"startPeriod":60,"limit":16,"numberPhases":4}])") +
                "}",
            Result::False, TCV, "numberPhases parameter must be in interval [1;3]",
            R"({"connectorId":1,"csChargingProfiles":)" +
                profile(
                    R"([{"startPeriod":0,"limit":32.0},{"startPeriod":60,"limit":16.0,"numberPhases":4}])") +
                "}"),
        readCase<SetChargingProfileReqConverter>(
            "SetProfileValidToRefused",
            R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,)"
            R"("chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Relative","validTo":"soon",)"
            R"("chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[]}}})",
            Result::False, TCV, "validTo parameter is not a valid date-time object",
            R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,)"
            R"("chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Relative",)"
            R"("validTo":"1970-01-01T00:00:00Z","chargingSchedule":{"chargingRateUnit":"W","chargingSchedulePeriod":[]}}})"),
        readCase<SetChargingProfileConfConverter>("SetStatus", R"({"status":"NotSupported"})", Result::True,
                                                  "", "", R"({"status":"NotSupported"})")),
    caseName<ReadRow>);

// Writing

ChargingSchedule schedule() {
    // Assigning an optional member marks it as set; those not assigned below stay unset and are
    // left out of the JSON.
    ChargingSchedule s;
    s.duration = 3600;
    s.startSchedule = date("2024-03-01T06:00:00Z");
    s.chargingRateUnit = ChargingRateUnitType::A;
    // 6.1 has no exact float form, and widened to double it is about 6.0999999. The expected text
    // is 6.1, so the writer must give the short form. The limit of 0.7 below tests the same.
    s.minChargingRate = 6.1f;
    ChargingSchedulePeriod first;
    first.startPeriod = 0;
    first.limit = 16.0f;
    first.numberPhases = 3u;
    // numberPhases is not assigned, so the second period is written with startPeriod and limit
    // alone.
    ChargingSchedulePeriod second;
    second.startPeriod = 600;
    second.limit = 0.7f;
    // Copies both periods, so they must be complete by this point; their order here is the order
    // of the JSON array.
    s.chargingSchedulePeriod = {first, second};
    return s;
}

ClearChargingProfileReq fullClear() {
    ClearChargingProfileReq r;
    // The id is signed, unlike connectorId and stackLevel, for which the read rows expect a
    // refusal of negative numbers.
    r.id = -5;
    // Assigning 0 still marks the field as set, so it is written as 0. The ClearEmpty row shows
    // the opposite case, where a default record gives an object without members.
    r.connectorId = 0u;
    r.chargingProfilePurpose = ChargingProfilePurposeType::ChargePointMaxProfile;
    // The largest unsigned 32-bit value, which signed handling would turn into -1.
    r.stackLevel = 4294967295u;
    return r;
}

GetCompositeScheduleReq composite(bool with_unit) {
    GetCompositeScheduleReq r;
    r.connectorId = 1u;
    r.duration = 86400u;
    // Without the unit the JSON must end after duration; connectorId and duration are written in
    // both cases.
    if (with_unit) {
        r.chargingRateUnit = ChargingRateUnitType::W;
    }
    return r;
}

GetCompositeScheduleConf fullCompositeConf() {
    // Fills all four members. The status-only row is its counterpart and expects the other three
    // to be left out.
    GetCompositeScheduleConf r;
    r.status = GetCompositeScheduleStatus::Accepted;
    r.connectorId = 1u;
    r.scheduleStart = date("2024-03-01T06:00:00Z");
    r.chargingSchedule = schedule();
    return r;
}

SetChargingProfileReq setProfile(bool full) {
    SetChargingProfileReq r;
    r.connectorId = 1u;
    // A reference into r and not a copy, since the assignments through p have to reach the record
    // that is returned.
    ChargingProfile& p = r.csChargingProfiles;
    p.chargingProfileId = 12;
    p.stackLevel = 2u;
    p.chargingProfilePurpose = ChargingProfilePurposeType::TxProfile;
    p.chargingProfileKind = ChargingProfileKindType::Absolute;
    // In the short form transactionId, recurrencyKind, validFrom and validTo stay unset, so the
    // expected JSON goes straight from chargingProfileId to stackLevel and from
    // chargingProfileKind to chargingSchedule.
    if (full) {
        p.transactionId = 34;
        // Replaces the Absolute set above, because the recurrencyKind on the next line belongs to
        // a recurring profile.
        p.chargingProfileKind = ChargingProfileKindType::Recurring;
        p.recurrencyKind = RecurrencyKindType::Daily;
        p.validFrom = date("2024-01-01T00:00:00Z");
        p.validTo = date("2024-12-31T23:59:59Z");
        p.chargingSchedule = schedule();
    } else {
        p.chargingSchedule.chargingRateUnit = ChargingRateUnitType::W;
        // Adds one default period, which is written with startPeriod 0 and limit 0.0. Plain
        // members appear even at zero, while the unset numberPhases does not.
        p.chargingSchedule.chargingSchedulePeriod.resize(1);
    }
    return r;
}

// Returns a reference to one list, built on the first call and used by both the parameterised test
// and the validator test, so the two work on the same rows.
const std::vector<WriteRow>& writeCases() {
    // A row holds a name, the action, true for a request or false for a confirmation, the record
    // and the expected text. GoogleTest needs distinct names within one instantiation; SetFull may
    // appear again because the read table belongs to another suite. A bare {} as the record stands
    // for a default one.
    static const std::vector<WriteRow> cases = {
        writeCase<ClearChargingProfileReqConverter>(
            "ClearFull", CLEAR_CHARGING_PROFILE_ACTION, true, fullClear(),
            R"({"id":-5,"connectorId":0,"chargingProfilePurpose":"ChargePointMaxProfile","stackLevel":4294967295})"),
        writeCase<ClearChargingProfileReqConverter>("ClearEmpty", CLEAR_CHARGING_PROFILE_ACTION, true, {},
                                                    "{}"),
        writeCase<ClearChargingProfileConfConverter>(
            "ClearConf", CLEAR_CHARGING_PROFILE_ACTION, false,
            status<ClearChargingProfileConf>(ClearChargingProfileStatus::Accepted),
            R"({"status":"Accepted"})"),
        writeCase<GetCompositeScheduleReqConverter>(
            "CompositeFull", GET_COMPOSITE_SCHEDULE_ACTION, true, composite(true),
            R"({"connectorId":1,"duration":86400,"chargingRateUnit":"W"})"),
        writeCase<GetCompositeScheduleReqConverter>("CompositeMinimal", GET_COMPOSITE_SCHEDULE_ACTION, true,
                                                    composite(false),
                                                    R"({"connectorId":1,"duration":86400})"),
        writeCase<GetCompositeScheduleConfConverter>(
            "CompositeConfFull", GET_COMPOSITE_SCHEDULE_ACTION, false, fullCompositeConf(),
            R"({"status":"Accepted","connectorId":1,"scheduleStart":"2024-03-01T06:00:00Z","chargingSchedule":)" +
                SCHEDULE + "}"),
        writeCase<GetCompositeScheduleConfConverter>(
            "CompositeConfStatusOnly", GET_COMPOSITE_SCHEDULE_ACTION, false,
            status<GetCompositeScheduleConf>(GetCompositeScheduleStatus::Rejected),
            R"({"status":"Rejected"})"),
        writeCase<SetChargingProfileReqConverter>(
            "SetFull", SET_CHARGING_PROFILE_ACTION, true, setProfile(true),
            R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":12,"transactionId":34,"stackLevel":2,)"
            R"("chargingProfilePurpose":"TxProfile","chargingProfileKind":"Recurring","recurrencyKind":"Daily",)"
            R"("validFrom":"2024-01-01T00:00:00Z","validTo":"2024-12-31T23:59:59Z","chargingSchedule":)" +
                SCHEDULE + "}}"),
        writeCase<SetChargingProfileReqConverter>(
            "SetMinimal", SET_CHARGING_PROFILE_ACTION, true, setProfile(false),
            R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":12,"stackLevel":2,)"
            R"("chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute","chargingSchedule":)"
            R"({"chargingRateUnit":"W","chargingSchedulePeriod":[{"startPeriod":0,"limit":0.0}]}}})"),
        writeCase<SetChargingProfileConfConverter>(
            "SetConf", SET_CHARGING_PROFILE_ACTION, false,
            status<SetChargingProfileConf>(ChargingProfileStatus::Rejected), R"({"status":"Rejected"})"),
    };
    return cases;
}

// A second fixture is needed because TestWithParam fixes the type that GetParam() returns, here
// WriteRow instead of ReadRow.
class WriteTest : public ::testing::TestWithParam<WriteRow> {};
// The row runs itself, since the converter type is known to the row and not to this body.
TEST_P(WriteTest, WrittenAndReadBack) { GetParam().run(GetParam()); }
// A row added to writeCases() becomes a test of its own here without further registration.
INSTANTIATE_TEST_SUITE_P(Table, WriteTest, ::testing::ValuesIn(writeCases()), caseName<WriteRow>);

// Takes the whole table at once, so a new write row must hold a payload that the validators
// accept, not just one that the converter can write.
TEST(Ocpp16SmartChargingMessages, WrittenPayloadsPassBothValidators) { expectValidPayloads(writeCases()); }

}  // namespace
