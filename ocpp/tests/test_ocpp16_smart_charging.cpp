// Smart charging manager: the limits in force over an injected clock, SetChargingProfile and
// ClearChargingProfile from an ocpp-rpc central system in strict mode, the profile table read
// with the sqlite3 tool, and the transaction profiles' life cycle.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ocpp16_smart_charging_support.h"
#include "stdout_capture.h"

using namespace smarttest;
using ocpp::types::ocpp16::ChargingProfile;
using ocpp::types::ocpp16::ChargingProfileKindType;
using ocpp::types::ocpp16::ChargingProfilePurposeType;
using ocpp::types::ocpp16::ChargingSchedulePeriod;

namespace {

constexpr ChargingRateUnitType A = ChargingRateUnitType::A;
constexpr ChargingRateUnitType W = ChargingRateUnitType::W;

// Takes off the line end and spaces that follow the last id, so that an empty table compares equal
// to "".
std::string trimmed(std::string text) {
    while (!text.empty() && ((text.back() == '\n') || (text.back() == ' '))) {
        text.pop_back();
    }
    return text;
}

// A schedule in amperes with a single period and no duration.
std::string amps(int start_s, double limit) { return schedule("A", period(start_s, limit)); }

// The comma before schedule_extra is added only when there is something to follow it, which keeps
// the JSON valid.
std::string absolute(int id, const char* purpose, unsigned int stack, const std::string& start_utc, double limit,
                     const std::string& schedule_extra = "") {
    return profile(id, purpose, stack, "Absolute",
                   schedule("A", period(0, limit), quoted("startSchedule", start_utc) +
                                                       (schedule_extra.empty() ? "" : "," + schedule_extra)));
}

/** A TxProfile for installTxProfile: 6 A from the transaction's start */
ChargingProfile txProfile(int id, unsigned int stack = 0) {
    // transactionId and numberPhases stay unset. A profile that already names a transaction is
    // refused by installTxProfile; assignPendingTxProfiles writes the id later.
    ChargingProfile p;
    p.chargingProfileId = id;
    p.stackLevel = stack;
    p.chargingProfilePurpose = ChargingProfilePurposeType::TxProfile;
    p.chargingProfileKind = ChargingProfileKindType::Relative;
    p.chargingSchedule.chargingRateUnit = ChargingRateUnitType::A;
    ChargingSchedulePeriod first;
    first.startPeriod = 0;
    first.limit = 6.0f;
    p.chargingSchedule.chargingSchedulePeriod.push_back(first);
    return p;
}

}  // namespace

// Limits in force

struct SetpointCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits or underscores.
    const char* name;
    /** Installed in order through SetChargingProfile: connector and profile */
    std::vector<std::pair<unsigned int, std::string>> profiles;
    // The time at which the limit is asked for, set after the profiles are installed.
    const char* now;
    /** Transaction on connector 1: id (0 none) and its start */
    int transaction_id;
    // Parsed only when transaction_id isn't 0, so it may be empty otherwise.
    const char* transaction_start;
    // Value of OperatingVoltage, needed to convert between amperes and watts. With "0" only a
    // limit in the profile's own unit can be given.
    const char* voltage;
    unsigned int connector;
    ChargingRateUnitType unit;
    // Written as limit, phases and, where there is one, the minimum rate: "3680.00:1:min1380.00".
    // "none" means that no limit is in force, "false" that the call itself failed.
    const char* connector_setpoint;
    // The limit of the ChargePointMaxProfile alone, in the same notation; "untouched" when the
    // call fails and leaves the output as it was.
    const char* charge_point_setpoint;
};

class SetpointTest : public ::testing::TestWithParam<SetpointCase> {};

// Installs the profiles through the normal request path, moves the clock to the case's time, then
// asks for both limits in one call.
TEST_P(SetpointTest, LimitInForce) {
    const SetpointCase& param = GetParam();
    Station st;
    st.stack.set("OperatingVoltage", param.voltage);
    // The transaction is in place before the station starts and before any profile is set, since a
    // TxProfile is rejected on a connector without one.
    if (param.transaction_id != 0) {
        st.transaction(1, param.transaction_id, utc(param.transaction_start));
    }
    st.start();
    for (const auto& entry : param.profiles) {
        ASSERT_EQ(st.set(entry.first, entry.second), "Accepted") << entry.second;
    }
    // The clock moves only now, so the profiles are accepted at the station's initial time
    // whatever moment the case looks at.
    st.now = utc(param.now);
    // A marker that no limit can look like, to tell an output left alone from one set to "none".
    std::string charge_point = "untouched";
    // Conversion uses voltage times phases, three when the period gives none: 11000 W / (230 V x
    // 3) is 15.94 A. With one phase 16 A become 3680 W, and the minimum of 6 A becomes 1380 W.
    EXPECT_EQ(st.setpoint(param.connector, param.unit, &charge_point), param.connector_setpoint);
    EXPECT_EQ(charge_point, param.charge_point_setpoint);
}

// Now is Monday 2026-03-30 10:00Z (12:00 summer time). Recurring profiles start at 22:00 local
// time, taken from a start in winter time (21:00Z).
const std::string DAILY_22H_8H = profile(1, "TxDefaultProfile", 0, "Recurring",
                                         schedule("A", period(0, 16), quoted("startSchedule", "2026-03-20T21:00:00Z") +
                                                                          ",\"duration\":28800"),
                                         "\"recurrencyKind\":\"Daily\"");
// The one-hour window tells local time from a fixed UTC offset. On 29 March, after summer time
// began, 22:00 local is 20:00Z, so 20:30Z is inside and 21:30Z outside; with the winter offset it
// would be the other way round.
const std::string DAILY_22H_1H = profile(1, "TxDefaultProfile", 0, "Recurring",
                                         schedule("A", period(0, 16), quoted("startSchedule", "2026-03-20T21:00:00Z") +
                                                                          ",\"duration\":3600"),
                                         "\"recurrencyKind\":\"Daily\"");
// Monday 2026-03-16 22:00 local, for 4 hours
const std::string WEEKLY_MON_22H_4H = profile(
    1, "TxDefaultProfile", 0, "Recurring",
    schedule("A", period(0, 16), quoted("startSchedule", "2026-03-16T21:00:00Z") + ",\"duration\":14400"),
    "\"recurrencyKind\":\"Weekly\"");
// With a transaction begun at 08:59Z, 3660 seconds have passed at 10:00Z, so the second period
// gives 8 A. Without a transaction the schedule counts from now and gives 16 A.
const std::string RELATIVE_16_THEN_8 =
    profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", period(0, 16) + "," + period(3600, 8)));
// A start a full day before the usual time of the cases, so that the schedule itself is surely
// running.
const std::string YESTERDAY = "2026-03-29T10:00:00Z";

// Ends are inclusive: 09:00:00Z plus 3600 seconds is still in force at 10:00:00Z, not a second
// later, and validTo behaves alike. A first period at 600 seconds begins at 10:00:00Z for a start
// at 09:50:00Z. A recurrence may run past midnight: the daily 8 hours cover 23:00Z, which is 01:00
// local, and are over at 04:30Z, 06:30 local. The weekly one still holds at 22:30Z on Monday,
// though it is Tuesday locally. When limits combine, the lower one counts, with its own phases.
INSTANTIATE_TEST_SUITE_P(
    SmartCharging, SetpointTest,
    ::testing::Values(
        SetpointCase{"AbsoluteInForce", {{0, absolute(1, "TxDefaultProfile", 0, YESTERDAY, 16)}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "16.00:3", "none"},
        SetpointCase{"FirstPeriodNotBegun",
                     {{0, profile(1, "TxDefaultProfile", 0, "Absolute",
                                  schedule("A", period(600, 16), quoted("startSchedule", "2026-03-30T09:50:01Z")))}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "none", "none"},
        SetpointCase{"FirstPeriodBegun",
                     {{0, profile(1, "TxDefaultProfile", 0, "Absolute",
                                  schedule("A", period(600, 16), quoted("startSchedule", "2026-03-30T09:50:00Z")))}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "16.00:3", "none"},
        SetpointCase{"AtTheDurationEnd",
                     {{0, absolute(1, "TxDefaultProfile", 0, "2026-03-30T09:00:00Z", 16, "\"duration\":3600")}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "16.00:3", "none"},
        SetpointCase{"OneSecondAfterTheDurationEnd",
                     {{0, absolute(1, "TxDefaultProfile", 0, "2026-03-30T09:00:00Z", 16, "\"duration\":3600")}},
                     "2026-03-30T10:00:01Z", 0, "", "230", 1, A, "none", "none"},
        SetpointCase{"RelativeFromTheTransactionStart", {{0, RELATIVE_16_THEN_8}}, "2026-03-30T10:00:00Z", 5,
                     "2026-03-30T08:59:00Z", "230", 1, A, "8.00:3", "none"},
        SetpointCase{"RelativeWithoutTransactionFromNow", {{0, RELATIVE_16_THEN_8}}, "2026-03-30T10:00:00Z", 0, "",
                     "230", 1, A, "16.00:3", "none"},
        SetpointCase{"AbsoluteWithoutStartIsRelative",
                     {{0, profile(1, "TxDefaultProfile", 0, "Absolute", schedule("A", period(0, 16) + "," + period(3600, 8)))}},
                     "2026-03-30T10:00:00Z", 5, "2026-03-30T08:59:00Z", "230", 1, A, "8.00:3", "none"},
        SetpointCase{"DailyAfterMidnight", {{0, DAILY_22H_8H}}, "2026-03-30T23:00:00Z", 0, "", "230", 1, A, "16.00:3",
                     "none"},
        SetpointCase{"DailyAfterItsEnd", {{0, DAILY_22H_8H}}, "2026-03-31T04:30:00Z", 0, "", "230", 1, A, "none",
                     "none"},
        SetpointCase{"DailyNotYetToday", {{0, DAILY_22H_8H}}, "2026-03-30T19:59:59Z", 0, "", "230", 1, A, "none",
                     "none"},
        SetpointCase{"DailyAtLocalTimeAfterSummerTimeBegan", {{0, DAILY_22H_1H}}, "2026-03-29T20:30:00Z", 0, "", "230",
                     1, A, "16.00:3", "none"},
        SetpointCase{"DailyNotAtTheWinterOffset", {{0, DAILY_22H_1H}}, "2026-03-29T21:30:00Z", 0, "", "230", 1, A,
                     "none", "none"},
        SetpointCase{"WeeklyAfterMidnight", {{0, WEEKLY_MON_22H_4H}}, "2026-03-30T22:30:00Z", 0, "", "230", 1, A,
                     "16.00:3", "none"},
        SetpointCase{"WeeklyOnAnotherWeekday", {{0, WEEKLY_MON_22H_4H}}, "2026-03-31T20:30:00Z", 0, "", "230", 1, A,
                     "none", "none"},
        SetpointCase{"WeeklyAWeekLater", {{0, WEEKLY_MON_22H_4H}}, "2026-04-06T20:30:00Z", 0, "", "230", 1, A,
                     "16.00:3", "none"},
        SetpointCase{"ValidFromInTheFuture",
                     {{0, absolute(1, "TxDefaultProfile", 0, YESTERDAY, 16).insert(1, quoted("validFrom", "2026-03-30T10:00:01Z") + ",")}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "none", "none"},
        SetpointCase{"ValidToNow",
                     {{0, absolute(1, "TxDefaultProfile", 0, YESTERDAY, 16).insert(1, quoted("validTo", "2026-03-30T10:00:00Z") + ",")}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "16.00:3", "none"},
        SetpointCase{"ValidToASecondAgo",
                     {{0, absolute(1, "TxDefaultProfile", 0, YESTERDAY, 16).insert(1, quoted("validTo", "2026-03-30T09:59:59Z") + ",")}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "none", "none"},
        SetpointCase{"WattsAskedInAmperes",
                     {{0, profile(1, "TxDefaultProfile", 0, "Relative", schedule("W", period(0, 11000)))}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "15.94:3", "none"},
        SetpointCase{"AmperesAskedInWattsWithMinimum",
                     {{0, profile(1, "TxDefaultProfile", 0, "Relative",
                                  schedule("A", period(0, 16, 1), "\"minChargingRate\":6"))}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, W, "3680.00:1:min1380.00", "none"},
        SetpointCase{"SameUnitKeepsPhasesAndMinimum",
                     {{0, profile(1, "TxDefaultProfile", 0, "Relative",
                                  schedule("A", period(0, 16, 2), "\"minChargingRate\":6.5"))}},
                     "2026-03-30T10:00:00Z", 0, "", "0", 1, A, "16.00:2:min6.50", "none"},
        SetpointCase{"NoVoltageNoValueInTheOtherUnit",
                     {{0, profile(1, "TxDefaultProfile", 0, "Relative", schedule("W", period(0, 11000)))}},
                     "2026-03-30T10:00:00Z", 0, "", "0", 1, A, "none", "none"},
        SetpointCase{"ChargePointCapsTheConnector",
                     {{0, profile(1, "TxDefaultProfile", 0, "Relative", amps(0, 32))},
                      {0, profile(2, "ChargePointMaxProfile", 0, "Relative", schedule("A", period(0, 16, 1)))}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "16.00:1", "16.00:1"},
        SetpointCase{"ChargePointCapAloneGivesTheConnectorLimit",
                     {{0, profile(2, "ChargePointMaxProfile", 0, "Relative", amps(0, 16))}}, "2026-03-30T10:00:00Z", 0,
                     "", "230", 2, A, "16.00:3", "16.00:3"},
        SetpointCase{"ConnectorBelowTheCap",
                     {{0, profile(1, "TxDefaultProfile", 0, "Relative", amps(0, 10))},
                      {0, profile(2, "ChargePointMaxProfile", 0, "Relative", amps(0, 16))}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "10.00:3", "16.00:3"},
        SetpointCase{"HighestStackLevelFirst",
                     {{0, profile(1, "ChargePointMaxProfile", 5, "Relative", amps(0, 20))},
                      {0, profile(2, "ChargePointMaxProfile", 2, "Relative", amps(0, 30))},
                      {0, profile(3, "TxDefaultProfile", 1, "Relative", amps(0, 12))},
                      {0, profile(4, "TxDefaultProfile", 3, "Relative", amps(0, 14))}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "14.00:3", "20.00:3"},
        SetpointCase{"ConnectorProfileBeforeConnectorZero",
                     {{0, profile(1, "TxDefaultProfile", 1, "Relative", amps(0, 12))},
                      {1, profile(2, "TxDefaultProfile", 1, "Relative", amps(0, 8))}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 1, A, "8.00:3", "none"},
        SetpointCase{"OtherConnectorTakesConnectorZero",
                     {{0, profile(1, "TxDefaultProfile", 1, "Relative", amps(0, 12))},
                      {1, profile(2, "TxDefaultProfile", 1, "Relative", amps(0, 8))}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 2, A, "12.00:3", "none"},
        SetpointCase{"TxProfileBeforeTxDefaultProfile",
                     {{0, profile(1, "TxDefaultProfile", 5, "Relative", amps(0, 12))},
                      {1, profile(2, "TxProfile", 0, "Relative", amps(0, 6))}},
                     "2026-03-30T10:00:00Z", 42, "2026-03-30T09:00:00Z", "230", 1, A, "6.00:3", "none"},
        SetpointCase{"UnknownConnector", {{0, absolute(1, "TxDefaultProfile", 0, YESTERDAY, 16)}},
                     "2026-03-30T10:00:00Z", 0, "", "230", 3, A, "false", "untouched"}),
    [](const ::testing::TestParamInfo<SetpointCase>& info) { return std::string(info.param.name); });

// SetChargingProfile from the central system

struct RuleCase {
    // Suffix of the test's name, with the same restrictions as in SetpointCase.
    const char* name;
    // OCPP configuration keys and values, applied after profile 1 is in place so that they bear on
    // the tested request alone.
    std::vector<std::pair<const char*, const char*>> config;
    /** Transaction on connector 1 */
    int transaction_id;
    // Connector named in the request; the station has connectors 1 and 2, and 0 stands for the
    // charge point as a whole.
    unsigned int connector;
    std::string profile_json;
    /** "Accepted", "Rejected" or the code of a CALLERROR */
    const char* answer;
    /** Reason logged for a rejection */
    const char* reason;
};

class SetChargingProfileTest : public ::testing::TestWithParam<RuleCase> {};

// Sends one request through the central system and checks the answer, the table, the limit in
// force and the log together, so that a refusal that still changes something is caught.
TEST_P(SetChargingProfileTest, RuleAtItsBoundary) {
    const RuleCase& param = GetParam();
    Station st;
    // Called for every case; an id of 0 leaves the connector without a transaction.
    st.transaction(1, param.transaction_id, st.now.load());
    st.start();
    // Profile 1 is in place: a refused request must leave it as it is
    ASSERT_EQ(st.set(0, profile(1, "TxDefaultProfile", 0, "Relative", amps(0, 32))), "Accepted");
    for (const auto& entry : param.config) {
        st.ocpp.set(entry.first, entry.second);
    }
    // Taken after the set-up, as the state that a refused request must leave behind.
    const std::string rows_before = st.rows();
    ASSERT_TRUE(st.connect());

    // The capture starts after profile 1 was accepted, so that the log line of that acceptance
    // isn't counted with the one expected below.
    StdoutCapture log;
    const std::string request = setRequest(param.connector, param.profile_json);
    // A rule broken in the profile is answered with a status, a message that breaks the schema
    // with a CALLERROR; each needs its own helper to read the answer.
    const std::string answer = (std::string(param.answer) == "Accepted") || (std::string(param.answer) == "Rejected")
                                   ? st.callStatus("SetChargingProfile", request)
                                   : st.callError("SetChargingProfile", request);
    EXPECT_EQ(answer, param.answer);
    if (answer == "Accepted") {
        // An accepted profile must differ from profile 1 as stored, or this comparison would fail
        // although the request worked.
        EXPECT_NE(st.rows(), rows_before);
        EXPECT_EQ(log.count("Set charging profile status : Accepted\n"), 1u);
    } else {
        EXPECT_EQ(st.rows(), rows_before);
        // 32 A on three phases is the limit of profile 1, so the profiles in memory are unchanged
        // as well as the rows.
        EXPECT_EQ(st.setpoint(1, A), "32.00:3");
    }
    if (answer == "Rejected") {
        // With an empty reason the line must end right after the colon and space. An accepted or
        // schema-breaking case never gets here.
        EXPECT_EQ(log.count(std::string("Set charging profile status rejected : ") + param.reason + "\n"), 1u)
            << log.text();
    }
}

// Start periods rise by 600 seconds from 0 to 1800, so the lists built on this one differ in their
// number of periods and break no other rule.
const std::string TWO_PERIODS = period(0, 16) + "," + period(600, 10);
const std::string THREE_PERIODS = TWO_PERIODS + "," + period(1200, 8);
const std::string FOUR_PERIODS = THREE_PERIODS + "," + period(1800, 6);

// Most rules come as a pair on both sides of a limit. With a maximum of 1 installed, profile 2 at
// stack level 0 takes the place of profile 1 and the count stays 1, while at level 1 it would be a
// second profile and is rejected. A TxProfile needs a running transaction, and its transactionId
// may be left out but must match if given. Phase counts of 0 and 4 are answered with
// TypeConstraintViolation, not with a status.
INSTANTIATE_TEST_SUITE_P(
    SmartCharging, SetChargingProfileTest,
    ::testing::Values(
        RuleCase{"LastConnector", {}, 0, 2, profile(2, "TxDefaultProfile", 0, "Relative", amps(0, 16)), "Accepted", ""},
        RuleCase{"ConnectorBeyondTheLast", {}, 0, 3, profile(1, "TxDefaultProfile", 0, "Relative", amps(0, 16)),
                 "Rejected", "Invalid connector id"},
        RuleCase{"StackLevelAtTheMaximum", {{"ChargeProfileMaxStackLevel", "4"}}, 0, 0,
                 profile(1, "TxDefaultProfile", 4, "Relative", amps(0, 16)), "Accepted", ""},
        RuleCase{"StackLevelAboveTheMaximum", {{"ChargeProfileMaxStackLevel", "4"}}, 0, 0,
                 profile(1, "TxDefaultProfile", 5, "Relative", amps(0, 16)), "Rejected",
                 "Stack level exceeds ChargeProfileMaxStackLevel"},
        RuleCase{"PeriodsAtTheMaximum", {{"ChargingScheduleMaxPeriods", "3"}}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", THREE_PERIODS)), "Accepted", ""},
        RuleCase{"PeriodsAboveTheMaximum", {{"ChargingScheduleMaxPeriods", "3"}}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", FOUR_PERIODS)), "Rejected",
                 "Number of schedule periods exceeds ChargingScheduleMaxPeriods"},
        RuleCase{"WattsWhereOnlyPowerIsAllowed", {{"ChargingScheduleAllowedChargingRateUnit", "Power"}}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Relative", schedule("W", period(0, 11000))), "Accepted", ""},
        RuleCase{"AmperesWhereOnlyPowerIsAllowed", {{"ChargingScheduleAllowedChargingRateUnit", "Power"}}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Relative", amps(0, 16)), "Rejected", "Unsupported charging rate unit"},
        RuleCase{"WattsWhereOnlyCurrentIsAllowed", {{"ChargingScheduleAllowedChargingRateUnit", "Current"}}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Relative", schedule("W", period(0, 11000))), "Rejected",
                 "Unsupported charging rate unit"},
        RuleCase{"ChargePointMaxProfileForConnectorZero", {}, 0, 0,
                 profile(2, "ChargePointMaxProfile", 0, "Relative", amps(0, 16)), "Accepted", ""},
        RuleCase{"ChargePointMaxProfileForAConnector", {}, 0, 1,
                 profile(1, "ChargePointMaxProfile", 0, "Relative", amps(0, 16)), "Rejected", "Connector id must be 0"},
        RuleCase{"TxProfileWithoutTransaction", {}, 0, 1, profile(1, "TxProfile", 0, "Relative", amps(0, 16)),
                 "Rejected", ""},
        RuleCase{"TxProfileOfAnotherTransaction", {}, 42, 1,
                 profile(1, "TxProfile", 0, "Relative", amps(0, 16), "\"transactionId\":41"), "Rejected", ""},
        RuleCase{"TxProfileOfTheTransaction", {}, 42, 1,
                 profile(1, "TxProfile", 0, "Relative", amps(0, 16), "\"transactionId\":42"), "Accepted", ""},
        RuleCase{"TxProfileDuringATransaction", {}, 42, 1, profile(1, "TxProfile", 0, "Relative", amps(0, 16)),
                 "Accepted", ""},
        RuleCase{"RecurringWithStartAndDuration", {}, 0, 0, DAILY_22H_8H, "Accepted", ""},
        RuleCase{"RecurringWithoutDuration", {}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Recurring",
                         schedule("A", period(0, 16), quoted("startSchedule", "2026-03-20T21:00:00Z")),
                         "\"recurrencyKind\":\"Daily\""),
                 "Rejected", "Recurring profiles must have a start schedule and a duration"},
        RuleCase{"RecurringWithoutStart", {}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Recurring", schedule("A", period(0, 16), "\"duration\":3600"),
                         "\"recurrencyKind\":\"Daily\""),
                 "Rejected", "Recurring profiles must have a start schedule and a duration"},
        RuleCase{"ReplacementAtTheMaximumInstalled", {{"MaxChargingProfilesInstalled", "1"}}, 0, 0,
                 profile(2, "TxDefaultProfile", 0, "Relative", amps(0, 16)), "Accepted", ""},
        RuleCase{"OneMoreThanTheMaximumInstalled", {{"MaxChargingProfilesInstalled", "1"}}, 0, 0,
                 profile(2, "TxDefaultProfile", 1, "Relative", amps(0, 16)), "Rejected",
                 "Number of charging profiles exceeds MaxChargingProfilesInstalled"},
        RuleCase{"NegativeStartPeriod", {}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", period(-60, 16))), "Rejected",
                 "Invalid charging schedule"},
        RuleCase{"DecreasingStartPeriods", {}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", period(600, 16) + "," + period(0, 8))),
                 "Rejected", "Invalid charging schedule"},
        RuleCase{"RepeatedStartPeriod", {}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", period(0, 16) + "," + period(0, 8))),
                 "Rejected", "Invalid charging schedule"},
        RuleCase{"NegativeLimit", {}, 0, 0, profile(1, "TxDefaultProfile", 0, "Relative", amps(0, -16)), "Rejected",
                 "Invalid charging schedule"},
        RuleCase{"NegativeDuration", {}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", period(0, 16), "\"duration\":-1")),
                 "Rejected", "Invalid charging schedule"},
        RuleCase{"NegativeMinimumRate", {}, 0, 0,
                 profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", period(0, 16), "\"minChargingRate\":-0.1")),
                 "Rejected", "Invalid charging schedule"},
        RuleCase{"NoPhase", {}, 0, 0, profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", period(0, 16, 0))),
                 "TypeConstraintViolation", ""},
        RuleCase{"FourPhases", {}, 0, 0, profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", period(0, 16, 4))),
                 "TypeConstraintViolation", ""}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// ClearChargingProfile from the central system

struct ClearCase {
    // Suffix of the test's name, unique in the table.
    const char* name;
    // Skips the five profiles, to show the answer when there is nothing to remove.
    bool empty_store;
    // The ClearChargingProfile payload as JSON; "{}" gives no criterion.
    const char* criteria;
    // "Accepted" if at least one profile was removed, otherwise "Unknown".
    const char* status;
    /** Rows left, "id:connector" by id */
    const char* rows;
};

class ClearChargingProfileTest : public ::testing::TestWithParam<ClearCase> {};

// Clears from a fixed set of five profiles, then compares the table with the rows expected to
// stay.
TEST_P(ClearChargingProfileTest, CriteriaRemoveTheirRows) {
    const ClearCase& param = GetParam();
    Station st;
    // Without this transaction the TxProfile with id 5 would be rejected.
    st.transaction(1, 42, st.now.load());
    st.start();
    if (!param.empty_store) {
        // The five share values on purpose: connector 0 has 1 and 2, connector 1 has 3 and 5,
        // level 1 has 2 and 3, level 2 has 4 and 5. A criterion that is ignored or read too widely
        // therefore removes other rows.
        ASSERT_EQ(st.set(0, profile(1, "ChargePointMaxProfile", 0, "Relative", amps(0, 32))), "Accepted");
        ASSERT_EQ(st.set(0, profile(2, "TxDefaultProfile", 1, "Relative", amps(0, 16))), "Accepted");
        ASSERT_EQ(st.set(1, profile(3, "TxDefaultProfile", 1, "Relative", amps(0, 14))), "Accepted");
        ASSERT_EQ(st.set(2, profile(4, "TxDefaultProfile", 2, "Relative", amps(0, 12))), "Accepted");
        ASSERT_EQ(st.set(1, profile(5, "TxProfile", 2, "Relative", amps(0, 10))), "Accepted");
        // Makes sure that none of the five replaced another before the criteria are tried.
        ASSERT_EQ(trimmed(st.rowIds()), "1:0 2:0 3:1 4:2 5:1");
    }
    ASSERT_TRUE(st.connect());
    EXPECT_EQ(st.callStatus("ClearChargingProfile", param.criteria), param.status);
    EXPECT_EQ(trimmed(st.rowIds()), param.rows);
    // What the table holds is what the store holds
    st.restart();
    // Clearing everything after a reload answers "Unknown" only if no profile was loaded, so the
    // answer must agree with the rows left.
    EXPECT_EQ(st.dispatch("ClearChargingProfile", "{}"), std::string(param.rows).empty() ? "Unknown" : "Accepted");
}

// An id decides alone: id 3 is removed although the connector, purpose and level beside it don't
// fit. Other criteria must all match: ChargePointMaxProfile exists and level 1 exists, but no row
// has both, so nothing goes. Connector 0 isn't a wildcard: with TxDefaultProfile it removes row 2
// and leaves 3 and 4 on their connectors. Without a purpose, level 2 removes 4 and 5 although
// their purposes differ.
INSTANTIATE_TEST_SUITE_P(
    SmartCharging, ClearChargingProfileTest,
    ::testing::Values(
        ClearCase{"NoCriterionClearsAll", false, "{}", "Accepted", ""},
        ClearCase{"NoCriterionOnAnEmptyStore", true, "{}", "Unknown", ""},
        ClearCase{"IdAlone", false, "{\"id\":3}", "Accepted", "1:0 2:0 4:2 5:1"},
        ClearCase{"IdDecidesOverOtherCriteria", false,
                  "{\"id\":3,\"connectorId\":2,\"chargingProfilePurpose\":\"ChargePointMaxProfile\",\"stackLevel\":7}",
                  "Accepted", "1:0 2:0 4:2 5:1"},
        ClearCase{"UnknownId", false, "{\"id\":9}", "Unknown", "1:0 2:0 3:1 4:2 5:1"},
        ClearCase{"ConnectorZeroOfAPurpose", false, "{\"connectorId\":0,\"chargingProfilePurpose\":\"TxDefaultProfile\"}",
                  "Accepted", "1:0 3:1 4:2 5:1"},
        ClearCase{"ConnectorMatchedExactly", false, "{\"connectorId\":1}", "Accepted", "1:0 2:0 4:2"},
        ClearCase{"StackLevelAcrossPurposes", false, "{\"stackLevel\":2}", "Accepted", "1:0 2:0 3:1"},
        ClearCase{"PurposeAndStackLevel", false, "{\"chargingProfilePurpose\":\"TxDefaultProfile\",\"stackLevel\":1}",
                  "Accepted", "1:0 4:2 5:1"},
        ClearCase{"NothingMatches", false, "{\"chargingProfilePurpose\":\"ChargePointMaxProfile\",\"stackLevel\":1}",
                  "Unknown", "1:0 2:0 3:1 4:2 5:1"}),
    [](const ::testing::TestParamInfo<ClearCase>& info) { return std::string(info.param.name); });

// Store

struct ReplacementCase {
    // Suffix of the test's name, unique in the table.
    const char* name;
    // Connector and profile, installed in this order; for the replacement cases the order decides
    // which one stays.
    std::vector<std::pair<unsigned int, std::string>> profiles;
    // Rows expected afterwards, "id:connector" by id.
    const char* rows;
    // Limit in amperes expected on connector 1; the next field is that of connector 2.
    const char* connector1;
    const char* connector2;
};

class ProfileReplacementTest : public ::testing::TestWithParam<ReplacementCase> {};

// Looks at the same rows and limits twice, so a replacement made only in memory or only in the
// table shows up.
TEST_P(ProfileReplacementTest, RowsAndLimitsAfterRestart) {
    const ReplacementCase& param = GetParam();
    Station st;
    st.start();
    for (const auto& entry : param.profiles) {
        ASSERT_EQ(st.set(entry.first, entry.second), "Accepted") << entry.second;
    }
    // The first pass sees the profiles as installed, the second as read back from the table by the
    // restart that ends the first.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "installed" : "after a restart");
        EXPECT_EQ(trimmed(st.rowIds()), param.rows);
        std::string charge_point;
        EXPECT_EQ(st.setpoint(1, A, &charge_point), param.connector1);
        EXPECT_EQ(st.setpoint(2, A), param.connector2);
        st.restart();
    }
}

// A new profile replaces one with the same purpose, connector and stack level, and also one with
// the same id, whatever its purpose. The same level on connectors 0 and 1 is no conflict:
// connector 1 gets its own 8 A, connector 2 the 12 A of connector 0. Between connectors the stack
// level decides first: the 7 A at level 4 for connector 0 win over connector 1's own level 2, but
// not over connector 2's level 5.
INSTANTIATE_TEST_SUITE_P(
    SmartCharging, ProfileReplacementTest,
    ::testing::Values(
        ReplacementCase{"SamePurposeConnectorAndStackLevel",
                        {{1, profile(1, "TxDefaultProfile", 2, "Relative", amps(0, 10))},
                         {1, profile(2, "TxDefaultProfile", 2, "Relative", amps(0, 12))}},
                        "2:1", "12.00:3", "none"},
        ReplacementCase{"SameIdInAnotherPurposeAndStackLevel",
                        {{0, profile(1, "TxDefaultProfile", 1, "Relative", amps(0, 10))},
                         {0, profile(1, "ChargePointMaxProfile", 3, "Relative", amps(0, 12))}},
                        "1:0", "12.00:3", "12.00:3"},
        ReplacementCase{"SameStackLevelOnConnectorOneAndZero",
                        {{1, profile(2, "TxDefaultProfile", 1, "Relative", amps(0, 8))},
                         {0, profile(1, "TxDefaultProfile", 1, "Relative", amps(0, 12))}},
                        "1:0 2:1", "8.00:3", "12.00:3"},
        ReplacementCase{"StackLevelsOrderedWhateverTheInstallationOrder",
                        {{0, profile(3, "TxDefaultProfile", 4, "Relative", amps(0, 7))},
                         {1, profile(1, "TxDefaultProfile", 2, "Relative", amps(0, 9))},
                         {2, profile(2, "TxDefaultProfile", 5, "Relative", amps(0, 11))}},
                        "1:1 2:2 3:0", "7.00:3", "11.00:3"}),
    [](const ::testing::TestParamInfo<ReplacementCase>& info) { return std::string(info.param.name); });

// Fixes the stored text itself, since rows written this way have to be readable at the next start.
TEST(SmartCharging, RowHoldsTheProfileAsWritten) {
    Station st;
    st.start();
    ASSERT_EQ(st.set(1, profile(4, "TxDefaultProfile", 2, "Absolute",
                                schedule("W", period(0, 7400, 1) + "," + period(600, 3680),
                                         quoted("startSchedule", "2026-03-30T09:00:00Z") +
                                             ",\"duration\":7200,\"minChargingRate\":1380"),
                                quoted("validTo", "2026-04-30T00:00:00Z"))),
              "Accepted");
    // Id, connector and JSON, parted by the tool's "|". Fields that weren't given are left out
    // instead of written as null: the second period has no numberPhases, and the profile has no
    // validFrom. Rates are written with a decimal point, so 1380 becomes 1380.0.
    EXPECT_EQ(st.rows(),
              "4|1|{\"chargingProfileId\":4,\"stackLevel\":2,\"chargingProfilePurpose\":\"TxDefaultProfile\","
              "\"chargingProfileKind\":\"Absolute\",\"validTo\":\"2026-04-30T00:00:00Z\",\"chargingSchedule\":{"
              "\"startSchedule\":\"2026-03-30T09:00:00Z\",\"duration\":7200,\"chargingRateUnit\":\"W\","
              "\"minChargingRate\":1380.0,\"chargingSchedulePeriod\":[{\"startPeriod\":0,\"limit\":7400.0,"
              "\"numberPhases\":1},{\"startPeriod\":600,\"limit\":3680.0}]}}\n");
}

// Lowers the maximum below what is already stored: loading keeps it all, and only new requests are
// measured against the new value.
TEST(SmartCharging, BoundLoweredBetweenStarts) {
    Station st;
    st.start();
    ASSERT_EQ(st.set(0, profile(1, "TxDefaultProfile", 0, "Relative", amps(0, 10))), "Accepted");
    ASSERT_EQ(st.set(0, profile(2, "TxDefaultProfile", 1, "Relative", amps(0, 12))), "Accepted");
    ASSERT_EQ(st.set(0, profile(3, "TxDefaultProfile", 2, "Relative", amps(0, 14))), "Accepted");
    // Snapshot of the three profiles, to show that the rejected requests below write nothing.
    const std::string rows = st.rows();

    st.ocpp.set("MaxChargingProfilesInstalled", "2");
    st.restart();
    // Everything stored is loaded; a replacement that still leaves too many changes nothing
    EXPECT_EQ(st.setpoint(1, A), "14.00:3");
    // Either request would replace profile 3, by its id or by its stack level, and leave three
    // profiles where two are allowed. What counts is the number after the replacement, not whether
    // it grows.
    EXPECT_EQ(st.set(0, profile(3, "TxDefaultProfile", 2, "Relative", amps(0, 6))), "Rejected");
    EXPECT_EQ(st.set(0, profile(4, "TxDefaultProfile", 2, "Relative", amps(0, 6))), "Rejected");
    EXPECT_EQ(st.rows(), rows);
    EXPECT_EQ(st.setpoint(1, A), "14.00:3");

    st.ocpp.set("MaxChargingProfilesInstalled", "3");
    // With room for three, the same request is accepted: profile 4 takes the place of profile 3 at
    // level 2, and the count stays 3.
    EXPECT_EQ(st.set(0, profile(4, "TxDefaultProfile", 2, "Relative", amps(0, 6))), "Accepted");
    EXPECT_EQ(trimmed(st.rowIds()), "1:0 2:0 4:0");
    // Profile 4 now has the highest stack level, so its 6 A replace the 14 A.
    EXPECT_EQ(st.setpoint(1, A), "6.00:3");
}

// Writes rows into the table past the manager, as a damaged table would hold them, and checks that
// the readable ones still take effect.
TEST(SmartCharging, UnreadableRowsAreSkippedAndLeftInTheTable) {
    Station st;
    st.start();
    ASSERT_EQ(st.set(0, profile(1, "TxDefaultProfile", 0, "Relative", amps(0, 10))), "Accepted");
    // The row's id and the id inside the profile are separate arguments, so that a row can be made
    // in which they disagree.
    auto row = [](int id, int profile_id, unsigned int stack, int start_s, double limit) {
        return "INSERT INTO ChargingProfiles VALUES (" + std::to_string(id) + ", 0, '" +
               profile(profile_id, "TxDefaultProfile", stack, "Relative", amps(start_s, limit)) + "');";
    };
    // Row 21 holds a profile with id 22, row 23 a negative start period, row 26 lacks required
    // fields, and 20 and 25 hold no profile at all. Rows 21 and 23 have higher stack levels than
    // the valid row 24, so if either were loaded its 3 A or 4 A would show instead of 11 A.
    const std::string sql = "INSERT INTO ChargingProfiles VALUES (20, 0, 'not json');" + row(21, 22, 6, 0, 3) +
                            row(23, 23, 5, -9, 4) + row(24, 24, 3, 0, 11) +
                            "INSERT INTO ChargingProfiles VALUES (25, 0, NULL);"
                            "INSERT INTO ChargingProfiles VALUES (26, 0, '{\"chargingProfileId\":26,\"stackLevel\":7}');";
    // The tool prints nothing when all inserts succeed; any text here would be its error message.
    EXPECT_EQ(sqlite(st.db_path, sql), "");
    st.restart();
    // Skipping a row doesn't delete it: all seven are still there after the restart.
    EXPECT_EQ(trimmed(st.rowIds()), "1:0 20:0 21:0 23:0 24:0 25:0 26:0");
    // Profile 24 is the highest readable one
    EXPECT_EQ(st.setpoint(1, A), "11.00:3");
    // A new profile takes the place of an unreadable row of its id
    EXPECT_EQ(st.set(0, profile(20, "TxDefaultProfile", 7, "Relative", amps(0, 8))), "Accepted");
    // The restart proves that the new profile was written over row 20 and isn't just held in
    // memory.
    st.restart();
    EXPECT_EQ(st.setpoint(1, A), "8.00:3");
}

// Transaction profiles

TEST(SmartCharging, PendingTxProfilesBindToTheStartingConnector) {
    Station st;
    st.start();
    // Connector 0 here means whichever connector starts next. 7 and 8 wait for any connector at
    // levels 0 and 1, while 9 and 10 wait for connectors 2 and 1 at level 0.
    ASSERT_TRUE(st.manager->installTxProfile(0, txProfile(7, 0)));
    ASSERT_TRUE(st.manager->installTxProfile(0, txProfile(8, 1)));
    ASSERT_TRUE(st.manager->installTxProfile(2, txProfile(9, 0)));
    ASSERT_TRUE(st.manager->installTxProfile(1, txProfile(10, 0)));
    EXPECT_EQ(trimmed(st.rowIds()), "7:0 8:0 9:2 10:1");

    st.transaction(2, 42, st.now.load());
    // Gives the transaction id to the profiles waiting for this connector and moves those of
    // connector 0 over to it. Only 8 moves: level 0 on connector 2 is already taken by 9, so 7
    // keeps waiting.
    st.manager->assignPendingTxProfiles(2, 42);
    // Connector 2's own profile wins at its level; connector 0's of that level waits on
    EXPECT_EQ(trimmed(st.rowIds()), "7:0 8:2 9:2 10:1");
    // Reads the id from the stored JSON, so the binding is known to be in the table. Rows 7 and 10
    // have no transactionId yet and don't match.
    EXPECT_EQ(trimmed(sqlite(st.db_path, "SELECT group_concat(id, ' ') FROM ChargingProfiles WHERE "
                                            "json_extract(profile, '$.transactionId') = 42;")),
              "8 9");
    // Cleanup must leave both kinds alone: the ones bound to the running transaction 42, and the
    // ones still waiting, which have no transaction to compare with.
    st.manager->cleanupProfiles();
    st.restart();
    EXPECT_EQ(trimmed(st.rowIds()), "7:0 8:2 9:2 10:1");

    // Removes what was bound on connector 2, including 8, which came from connector 0. The waiting
    // profiles 7 and 10 stay for later transactions.
    st.manager->clearTxProfiles(2);
    EXPECT_EQ(trimmed(st.rowIds()), "7:0 10:1");
}

struct InstallCase {
    // Suffix of the test's name, unique in the table.
    const char* name;
    // Connector passed to installTxProfile; 0 stands for any connector.
    unsigned int connector;
    // Alters one thing in a profile that would otherwise be installed, so a refusal can only come
    // from that change.
    std::function<void(ChargingProfile&)> change;
    // Expected return value, which also decides whether row 2 must be in the table.
    bool installed;
};

class InstallTxProfileTest : public ::testing::TestWithParam<InstallCase> {};

// Installs one profile, then tries a second with the case's change, and checks the return value
// against the table.
TEST_P(InstallTxProfileTest, Refusals) {
    const InstallCase& param = GetParam();
    Station st;
    // Leaves room for exactly one more profile, so the maximum isn't what refuses the second.
    st.ocpp.set("MaxChargingProfilesInstalled", "2");
    st.start();
    ASSERT_TRUE(st.manager->installTxProfile(1, txProfile(1, 3)));
    // Another id and another stack level than the first profile, so it can't replace that one and
    // row 1 has to stay in every case.
    ChargingProfile p = txProfile(2, 0);
    param.change(p);
    EXPECT_EQ(st.manager->installTxProfile(param.connector, p), param.installed);
    // The row must carry the connector that was asked for: 0 gives "1:1 2:0", so a profile for any
    // connector is stored as such.
    EXPECT_EQ(trimmed(st.rowIds()), param.installed ? "1:1 2:" + std::to_string(param.connector) : "1:1");
}

// These profiles come from a direct call and haven't passed the message checks that answer a phase
// count of 0 with a CALLERROR, so the manager has to refuse it itself. Infinity and NaN have no
// form in JSON, in which the profiles are stored, and NaN isn't less than 0, so a check for
// negative values alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    SmartCharging, InstallTxProfileTest,
    ::testing::Values(
        InstallCase{"Installed", 2, [](ChargingProfile&) {}, true},
        InstallCase{"ForAnyConnector", 0, [](ChargingProfile&) {}, true},
        InstallCase{"OtherPurpose", 2,
                    [](ChargingProfile& p) { p.chargingProfilePurpose = ChargingProfilePurposeType::TxDefaultProfile; },
                    false},
        InstallCase{"BoundToATransaction", 2, [](ChargingProfile& p) { p.transactionId = 5; }, false},
        InstallCase{"UnknownConnector", 3, [](ChargingProfile&) {}, false},
        InstallCase{"NoPhase", 2, [](ChargingProfile& p) { p.chargingSchedule.chargingSchedulePeriod[0].numberPhases = 0u; },
                    false},
        InstallCase{"InfiniteLimit", 2,
                    [](ChargingProfile& p) {
                        p.chargingSchedule.chargingSchedulePeriod[0].limit = std::numeric_limits<float>::infinity();
                    },
                    false},
        InstallCase{"NotANumberMinimum", 2,
                    [](ChargingProfile& p) { p.chargingSchedule.minChargingRate = std::numeric_limits<float>::quiet_NaN(); },
                    false}),
    [](const ::testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.name); });

// The maximum also holds for profiles installed by a direct call, and as with requests it counts
// what is left after a replacement.
TEST(SmartCharging, InstallBeyondTheMaximum) {
    Station st;
    st.ocpp.set("MaxChargingProfilesInstalled", "2");
    st.start();
    ASSERT_TRUE(st.manager->installTxProfile(1, txProfile(1, 0)));
    ASSERT_TRUE(st.manager->installTxProfile(2, txProfile(2, 0)));
    // A third id on a connector that has no profile yet: it replaces nothing, and three would
    // exceed the maximum of 2.
    EXPECT_FALSE(st.manager->installTxProfile(0, txProfile(3, 0)));
    // Taking the place of one installed is not beyond it
    EXPECT_TRUE(st.manager->installTxProfile(0, txProfile(2, 0)));
    // Profile 2 has moved from connector 2 to connector 0 because its id was used again; there is
    // no second copy.
    EXPECT_EQ(trimmed(st.rowIds()), "1:1 2:0");
}

struct OfflineCase {
    // Suffix of the test's name, unique in the table.
    const char* name;
    // Whether rebindTxProfiles is called once the real id is known.
    bool rebind;
    // Rows left after the cleanup that follows; empty when the profile was removed.
    const char* rows;
    // Limit on connector 1 after that cleanup, and again after a restart.
    const char* setpoint;
};

class OfflineTransactionTest : public ::testing::TestWithParam<OfflineCase> {};

// Follows a profile through a transaction whose id changes while it runs, from a provisional -1 to
// the 57 given later.
TEST_P(OfflineTransactionTest, TxProfileAfterTheIdIsResolved) {
    const OfflineCase& param = GetParam();
    Station st;
    st.start();
    ASSERT_TRUE(st.manager->installTxProfile(1, txProfile(5)));
    // Started while the central system cannot be reached
    st.transaction(1, -1, st.now.load());
    // Binds the profile to the provisional id. The cleanup right after must keep it, as the
    // connector's transaction still has that same id.
    st.manager->assignPendingTxProfiles(1, -1);
    st.manager->cleanupProfiles();
    ASSERT_EQ(trimmed(st.rowIds()), "5:1");
    ASSERT_EQ(st.setpoint(1, A), "6.00:3");

    // The queued start is answered with the real id
    st.transaction(1, 57, st.now.load());
    if (param.rebind) {
        // Moves the connector's bound profiles to the new id. It has to come before the next
        // cleanup, which removes profiles whose transaction isn't the connector's current one.
        st.manager->rebindTxProfiles(1, 57);
    }
    st.manager->cleanupProfiles();
    EXPECT_EQ(trimmed(st.rowIds()), param.rows);
    EXPECT_EQ(st.setpoint(1, A), param.setpoint);
    st.restart();
    // Still the same after a restart, so the new id is in the stored row and not only in memory.
    EXPECT_EQ(st.setpoint(1, A), param.setpoint);
}

// The second case shows that the first depends on the call: left at -1, the profile no longer
// matches transaction 57, is removed, and its 6 A limit goes with it.
INSTANTIATE_TEST_SUITE_P(SmartCharging, OfflineTransactionTest,
                         ::testing::Values(OfflineCase{"Rebound", true, "5:1", "6.00:3"},
                                           OfflineCase{"NotRebound", false, "", "none"}),
                         [](const ::testing::TestParamInfo<OfflineCase>& info) { return std::string(info.param.name); });

// Runs the cleanup at the last valid second, one second later, and after a change of transaction,
// to show which event removes which profile.
TEST(SmartCharging, CleanupRemovesWhatCanNoLongerApply) {
    Station st;
    // Both transactions must run before the TxProfiles below are set, or those would be rejected.
    st.transaction(1, 42, st.now.load());
    st.transaction(2, 43, st.now.load());
    st.start();
    const std::string in_an_hour = "2026-03-30T11:00:00Z";
    // 1: ends in an hour by validity, 2: by its duration, 3: Absolute without duration,
    // 4: Recurring (its schedule never expires), 5 and 6: TxProfiles of the running transactions
    ASSERT_EQ(st.set(0, absolute(1, "TxDefaultProfile", 0, YESTERDAY, 16).insert(1, quoted("validTo", in_an_hour) + ",")),
              "Accepted");
    // 90000 seconds are 25 hours, so with its start at 10:00Z the day before, this schedule ends
    // at 11:00Z, the same second as the validTo of profile 1.
    ASSERT_EQ(st.set(0, absolute(2, "ChargePointMaxProfile", 1, YESTERDAY, 16, "\"duration\":90000")), "Accepted");
    ASSERT_EQ(st.set(0, absolute(3, "TxDefaultProfile", 2, YESTERDAY, 16)), "Accepted");
    // Its first run ended at 12:00Z the day before. Taken as an Absolute schedule it would be long
    // over, but the daily recurrence keeps it.
    ASSERT_EQ(st.set(0, profile(4, "TxDefaultProfile", 3, "Recurring",
                                schedule("A", period(0, 16), quoted("startSchedule", "2026-03-29T09:00:00Z") +
                                                                 ",\"duration\":10800"),
                                "\"recurrencyKind\":\"Daily\"")),
              "Accepted");
    ASSERT_EQ(st.set(1, profile(5, "TxProfile", 0, "Relative", amps(0, 16), "\"transactionId\":42")), "Accepted");
    ASSERT_EQ(st.set(2, profile(6, "TxProfile", 0, "Relative", amps(0, 16), "\"transactionId\":43")), "Accepted");

    // At the very second in which 1 and 2 end they still apply, so the cleanup may not remove
    // anything yet.
    st.now = utc(in_an_hour);
    st.manager->cleanupProfiles();
    EXPECT_EQ(trimmed(st.rowIds()), "1:0 2:0 3:0 4:0 5:1 6:2");

    // A second later; the transaction of connector 1 has ended, without clearTxProfiles
    st.now = utc(in_an_hour) + 1;
    // Ends the transaction without the usual clearTxProfiles, so the cleanup alone has to find
    // that profile 5 has nothing left to apply to.
    st.transaction(1, 0);
    st.manager->cleanupProfiles();
    // 1 went by its validity, 2 by its duration and 5 with its transaction. 6 stays, as
    // transaction 43 still runs.
    EXPECT_EQ(trimmed(st.rowIds()), "3:0 4:0 6:2");

    // Connector 2 is busy again, but with another transaction. A check for just any transaction
    // would keep profile 6, which belongs to 43.
    st.transaction(2, 44, st.now.load());
    st.manager->cleanupProfiles();
    EXPECT_EQ(trimmed(st.rowIds()), "3:0 4:0");
}
