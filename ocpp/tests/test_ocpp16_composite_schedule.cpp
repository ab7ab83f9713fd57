// Composite schedule asked by an ocpp-rpc central system in strict mode (so every answer
// passes the response schema): profiles ending, starting later, stacked, touching or leaving a
// gap, and the firmware's local limitations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "messages/ocpp16/charging_profile_converters.h"
#include "ocpp16_smart_charging_support.h"

using namespace smarttest;

namespace {

// Has to be the same instant as AT_NOW: offsets become startSchedule through T(), so -1800 means
// half an hour before the request only when the station's clock stands here. DEFAULT_16A is built
// from it during static initialisation, which follows the order of definition, so this line must
// stay above it.
const std::time_t NOW = utc("2026-03-30T10:00:00Z");

/** UTC text of NOW + offset seconds */
std::string T(std::int64_t offset) { return DateTime(NOW + offset).str(); }

std::string amps(double limit, int phases = -1) { return schedule("A", period(0, limit, phases)); }

// extra goes into the schedule, after startSchedule, and not into the profile around it, so it
// suits a duration but not a recurrencyKind; it is passed without a leading comma. With start
// -1800 and a duration of 3600 the profile ends 1800 s into a window asked at NOW.
std::string absolute(int id, const char* purpose, unsigned int stack, std::int64_t start, double limit,
                     const std::string& extra = "") {
    return profile(id, purpose, stack, "Absolute",
                   schedule("A", period(0, limit), quoted("startSchedule", T(start)) + (extra.empty() ? "" : "," + extra)));
}

ocpp::types::ocpp16::ChargingSchedule scheduleOf(const std::string& json) {
    ocpp::types::ocpp16::ChargingSchedule value;
    ocpp::messages::ocpp16::ChargingScheduleConverter converter;
    std::string code;
    std::string message;
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    // Refused text fails the test, but the caller still gets an object.
    EXPECT_TRUE(converter.fromJson(msgtest::parse(json), value, code, message)) << json;
    return value;
}

/** "Accepted <unit> +<start offset from scheduleStart> <duration> [<start>:<limit>:<phases> ...]" or the status */
std::string summary(const rapidjson::Value& answer, std::time_t now) {
    const std::string status = peertest::text(answer, "status");
    // A refusal is reduced to its bare status, the form of the "Rejected" rows. An Accepted answer
    // without a schedule yields just "Accepted", which matches no row.
    if ((status != "Accepted") || !answer.HasMember("chargingSchedule")) {
        return status;
    }
    EXPECT_EQ(peertest::text(answer, "scheduleStart"), DateTime(now).str());
    const rapidjson::Value& schedule = answer["chargingSchedule"];
    DateTime start;
    EXPECT_TRUE(start.assign(peertest::text(schedule, "startSchedule")));
    // Period starts count from startSchedule and not from now. In FirstPeriodStartsLater the
    // schedule begins 600 s late, so the period that takes over 1800 s after now is printed as
    // 1200.
    std::string text = status + " " + peertest::text(schedule, "chargingRateUnit") + " +" +
                       std::to_string(start.timestamp() - now) + " " + std::to_string(schedule["duration"].GetInt()) +
                       " [";
    for (const auto& p : schedule["chargingSchedulePeriod"].GetArray()) {
        char buffer[64];
        // %g drops trailing zeros, so limits read 11040 or 15.9 as in the rows. The text ends in
        // "[" only before the first period, which therefore gets no space.
        std::snprintf(buffer, sizeof(buffer), "%s%d:%g:%d", (text.back() == '[') ? "" : " ", p["startPeriod"].GetInt(),
                      p["limit"].GetDouble(), p["numberPhases"].GetInt());
        text += buffer;
    }
    return text + "]";
}

}  // namespace

struct CompositeCase {
    const char* name;
    // Connector id and profile JSON, installed in this order. Profiles on connector 0 also serve
    // connector 1, unless it has one of the same purpose and level: in
    // ConnectorProfileOverridesConnectorZero the 10 A profile hides the 16 A one even after its
    // own end, so the answer stops at 600 s.
    std::vector<std::pair<unsigned int, std::string>> profiles;
    /** Transaction on connector 1 (0 none), started that many seconds before now */
    int transaction_id;
    // Matters to Relative profiles, which count from the transaction's start. With an age of 600 a
    // duration of 1800 has 1200 s left before the default takes over; with an age of 7200 a
    // duration of 3600 is already over.
    int transaction_age;
    /** Schedule of the local limitations, none when empty */
    std::string local;
    std::vector<std::pair<const char*, const char*>> config;
    const char* now;
    unsigned int connector;
    unsigned int duration;
    /** Unit of the request, none when empty */
    const char* unit;
    // Text of summary(). The rows tell three gaps apart: one before the first limit moves the
    // start and shortens the duration (+600 3000), one after the last limit only shortens it (+0
    // 600), and one between two profiles, as from 600 to 1200 in GapBetweenProfiles, gives
    // "Rejected".
    const char* answer;
};

class CompositeScheduleTest : public ::testing::TestWithParam<CompositeCase> {};

TEST_P(CompositeScheduleTest, Answer) {
    const CompositeCase& param = GetParam();
    Station st;
    st.now = utc(param.now);
    if (param.transaction_id != 0) {
        st.transaction(1, param.transaction_id, st.now.load() - param.transaction_age);
    }
    st.start();
    for (const auto& entry : param.profiles) {
        ASSERT_EQ(st.set(entry.first, entry.second), "Accepted") << entry.second;
    }
    // Applied once the profiles are stored: UnitOfTheAllowedUnits installs a profile in amperes
    // and only then allows just Power, so its answer in watts needs a conversion.
    for (const auto& entry : param.config) {
        st.ocpp.set(entry.first, entry.second);
    }
    if (!param.local.empty()) {
        // Where a profile and these limits both apply, the lower limit counts with its own phases:
        // 10 A on 1 phase replaces 16 A on 3. On a tie the profile is kept, so 16 A on 1 phase
        // still gives 16:3. Watts are converted first: 20000 W is about 29 A on 3 phases and
        // changes nothing, while 6900 W is 10 A and takes over at 1800.
        st.events.local_limitations = scheduleOf(param.local);
    }
    ASSERT_TRUE(st.connect());

    std::string request = "{\"connectorId\":" + std::to_string(param.connector) +
                          ",\"duration\":" + std::to_string(param.duration);
    if (param.unit[0] != '\0') {
        request += std::string(",\"chargingRateUnit\":\"") + param.unit + "\"";
    }
    auto result = st.call("GetCompositeSchedule", request + "}");
    ASSERT_TRUE(result) << "no valid answer";
    EXPECT_EQ(summary((*result)["result"], st.now.load()), param.answer);
    // Connectors 0 to 2 exist on the station. For these the firmware is asked for its limitations
    // exactly once, even when a gap leads to "Rejected"; for connector 3 it must not be asked.
    const bool known = param.connector <= 2u;
    EXPECT_EQ(st.events.count("getLocalLimitationsSchedule " + std::to_string(param.connector) + " " +
                              std::to_string(param.duration)),
              known ? 1u : 0u);
}

const char* const AT_NOW = "2026-03-30T10:00:00Z";
const std::string DEFAULT_16A = absolute(1, "TxDefaultProfile", 0, -86400, 16);
// 21:00Z is 22:00 local in winter time, and occurrences keep the local hour. In summer time the
// profile therefore runs from 20:00Z to 04:00Z: a request at 03:30Z gets the remaining 1800 s, and
// one at 05:00Z gets the next start, 15 hours or 54000 s later. The occurrence that spans the
// change still lasts 28800 s, so at 23:00Z, two hours in, 21600 s are left.
const std::string DAILY_22H_8H = profile(5, "TxDefaultProfile", 0, "Recurring",
                                         schedule("A", period(0, 16), quoted("startSchedule", "2026-03-20T21:00:00Z") +
                                                                          ",\"duration\":28800"),
                                         "\"recurrencyKind\":\"Daily\"");

// Conversions use 230 V per phase: 16 A on 3 phases is 16 * 230 * 3 = 11040 W, and 11000 W is
// 11000 / 690 = 15.94 A, answered as 15.9 with one decimal. WeeklyNextWeekday repeats on Mondays
// at 22:00 local; asked on a Tuesday at 10:00Z, the next start is at 20:00Z, 6 days and 10 hours
// or 554400 s away.
INSTANTIATE_TEST_SUITE_P(
    SmartCharging, CompositeScheduleTest,
    ::testing::Values(
        CompositeCase{"OneDefaultProfile", {{0, DEFAULT_16A}}, 0, 0, "", {}, AT_NOW, 1, 3600, "A",
                      "Accepted A +0 3600 [0:16:3]"},
        CompositeCase{"InWatts", {{0, DEFAULT_16A}}, 0, 0, "", {}, AT_NOW, 1, 3600, "W",
                      "Accepted W +0 3600 [0:11040:3]"},
        CompositeCase{"UnitOfTheAllowedUnits", {{0, DEFAULT_16A}}, 0, 0, "",
                      {{"ChargingScheduleAllowedChargingRateUnit", "Power"}}, AT_NOW, 1, 3600, "",
                      "Accepted W +0 3600 [0:11040:3]"},
        CompositeCase{"ConvertedLimitInTenths",
                      {{0, profile(1, "TxDefaultProfile", 0, "Relative", schedule("W", period(0, 11000)))}}, 0, 0, "",
                      {}, AT_NOW, 1, 3600, "A", "Accepted A +0 3600 [0:15.9:3]"},
        CompositeCase{"HigherLevelEnds",
                      {{0, absolute(2, "TxDefaultProfile", 2, -1800, 10, "\"duration\":3600")}, {0, DEFAULT_16A}}, 0, 0,
                      "", {}, AT_NOW, 1, 3600, "A", "Accepted A +0 3600 [0:10:3 1800:16:3]"},
        CompositeCase{"TxProfileCoversTheWindow",
                      {{0, DEFAULT_16A}, {1, profile(2, "TxProfile", 0, "Relative", amps(8))}}, 42, 600, "", {}, AT_NOW,
                      1, 3600, "A", "Accepted A +0 3600 [0:8:3]"},
        CompositeCase{"TxProfileEndsWhereTheDefaultGoesOn",
                      {{0, DEFAULT_16A},
                       {1, profile(2, "TxProfile", 0, "Relative", schedule("A", period(0, 8), "\"duration\":1800"))}},
                      42, 600, "", {}, AT_NOW, 1, 3600, "A", "Accepted A +0 3600 [0:8:3 1200:16:3]"},
        CompositeCase{"TxProfileStartsLater", {{0, DEFAULT_16A}, {1, absolute(2, "TxProfile", 0, 600, 8)}}, 42, 600, "",
                      {}, AT_NOW, 1, 3600, "A", "Accepted A +0 3600 [0:16:3 600:8:3]"},
        CompositeCase{"StackedDefaults",
                      {{0, DEFAULT_16A}, {0, profile(2, "TxDefaultProfile", 2, "Relative", amps(10, 1))}}, 0, 0, "", {},
                      AT_NOW, 1, 3600, "A", "Accepted A +0 3600 [0:10:1]"},
        CompositeCase{"TouchingProfiles",
                      {{0, absolute(1, "TxDefaultProfile", 2, 0, 10, "\"duration\":600")},
                       {0, absolute(2, "TxDefaultProfile", 1, 600, 16)}},
                      0, 0, "", {}, AT_NOW, 1, 3600, "A", "Accepted A +0 3600 [0:10:3 600:16:3]"},
        CompositeCase{"GapBetweenProfiles",
                      {{0, absolute(1, "TxDefaultProfile", 2, 0, 10, "\"duration\":600")},
                       {0, absolute(2, "TxDefaultProfile", 1, 1200, 16)}},
                      0, 0, "", {}, AT_NOW, 1, 3600, "A", "Rejected"},
        CompositeCase{"LowerProfileEndsBeforeTheHigherBegins",
                      {{0, absolute(1, "TxDefaultProfile", 2, 1200, 10)},
                       {0, absolute(2, "TxDefaultProfile", 1, 0, 16, "\"duration\":600")}},
                      0, 0, "", {}, AT_NOW, 1, 3600, "A", "Rejected"},
        CompositeCase{"GapFilledByLocalLimitations",
                      {{0, absolute(1, "TxDefaultProfile", 2, 0, 10, "\"duration\":600")},
                       {0, absolute(2, "TxDefaultProfile", 1, 1200, 16)}},
                      0, 0, schedule("A", period(0, 20)), {}, AT_NOW, 1, 3600, "A", "Accepted A +0 3600 [0:20:3]"},
        CompositeCase{"ConnectorProfileOverridesConnectorZero",
                      {{0, profile(1, "TxDefaultProfile", 1, "Relative", amps(16))},
                       {1, profile(2, "TxDefaultProfile", 1, "Relative", schedule("A", period(0, 10), "\"duration\":600"))}},
                      0, 0, "", {}, AT_NOW, 1, 3600, "A", "Accepted A +0 600 [0:10:3]"},
        CompositeCase{"ConnectorZeroOnlyForConnectorZero",
                      {{0, profile(1, "TxDefaultProfile", 1, "Relative", amps(16))},
                       {1, profile(2, "TxDefaultProfile", 2, "Relative", amps(10))}},
                      0, 0, "", {}, AT_NOW, 0, 3600, "A", "Accepted A +0 3600 [0:16:3]"},
        CompositeCase{"RelativeEndedBeforeNow",
                      {{0, profile(1, "TxDefaultProfile", 0, "Relative", schedule("A", period(0, 10), "\"duration\":3600"))}},
                      42, 7200, "", {}, AT_NOW, 1, 3600, "A", "Rejected"},
        CompositeCase{"FirstPeriodStartsLater",
                      {{0, profile(1, "TxDefaultProfile", 0, "Absolute",
                                   schedule("A", period(600, 16) + "," + period(1800, 8), quoted("startSchedule", T(0))))}},
                      0, 0, "", {}, AT_NOW, 1, 3600, "A", "Accepted A +600 3000 [0:16:3 1200:8:3]"},
        CompositeCase{"LocalLimitationsLower", {{0, DEFAULT_16A}}, 0, 0, schedule("A", period(0, 10, 1)), {}, AT_NOW, 1,
                      3600, "A", "Accepted A +0 3600 [0:10:1]"},
        CompositeCase{"LocalLimitationsHigher", {{0, DEFAULT_16A}}, 0, 0, schedule("A", period(0, 20, 1)), {}, AT_NOW,
                      1, 3600, "A", "Accepted A +0 3600 [0:16:3]"},
        CompositeCase{"LocalLimitationsEqual", {{0, DEFAULT_16A}}, 0, 0, schedule("A", period(0, 16, 1)), {}, AT_NOW, 1,
                      3600, "A", "Accepted A +0 3600 [0:16:3]"},
        CompositeCase{"LocalLimitationsInWatts", {{0, DEFAULT_16A}}, 0, 0,
                      schedule("W", period(0, 20000) + "," + period(1800, 6900)), {}, AT_NOW, 1, 3600, "A",
                      "Accepted A +0 3600 [0:16:3 1800:10:3]"},
        CompositeCase{"LocalLimitationsOverAShorterProfile",
                      {{0, absolute(1, "TxDefaultProfile", 0, -600, 16, "\"duration\":1800")}}, 0, 0,
                      schedule("A", period(0, 12)), {}, AT_NOW, 1, 3600, "A", "Accepted A +0 3600 [0:12:3]"},
        CompositeCase{"LocalLimitationsAlone", {}, 0, 0, schedule("A", period(0, 10) + "," + period(900, 20)), {},
                      AT_NOW, 1, 3600, "A", "Accepted A +0 3600 [0:10:3 900:20:3]"},
        CompositeCase{"NothingForTheWindow", {}, 0, 0, "", {}, AT_NOW, 1, 3600, "A", "Rejected"},
        CompositeCase{"UnknownConnector", {{0, DEFAULT_16A}}, 0, 0, "", {}, AT_NOW, 3, 3600, "A", "Rejected"},
        CompositeCase{"DailyOccurrenceEndsInTheWindow", {{0, DAILY_22H_8H}}, 0, 0, "", {}, "2026-03-31T03:30:00Z", 1,
                      3600, "A", "Accepted A +0 1800 [0:16:3]"},
        CompositeCase{"DailyNextOccurrenceAtLocalTime", {{0, DAILY_22H_8H}}, 0, 0, "", {}, "2026-03-31T05:00:00Z", 1,
                      86400, "A", "Accepted A +54000 28800 [0:16:3]"},
        // Summer time begins at 01:00Z inside the window: 22:00 local is then 20:00Z
        CompositeCase{"DailyAcrossTheChangeToSummerTime", {{0, DAILY_22H_8H}}, 0, 0, "", {}, "2026-03-28T23:00:00Z", 1,
                      86400, "A", "Accepted A +0 21600 [0:16:3]"},
        CompositeCase{"DailyAfterTheChangeToSummerTime", {{0, DAILY_22H_8H}}, 0, 0, "", {}, "2026-03-29T06:00:00Z", 1,
                      86400, "A", "Accepted A +50400 28800 [0:16:3]"},
        CompositeCase{"WeeklyNextWeekday",
                      {{0, profile(5, "TxDefaultProfile", 0, "Recurring",
                                   schedule("A", period(0, 16), quoted("startSchedule", "2026-03-16T21:00:00Z") +
                                                                    ",\"duration\":14400"),
                                   "\"recurrencyKind\":\"Weekly\"")}},
                      0, 0, "", {}, "2026-03-31T10:00:00Z", 1, 604800, "A", "Accepted A +554400 14400 [0:16:3]"}),
    [](const ::testing::TestParamInfo<CompositeCase>& info) { return std::string(info.param.name); });

// Stacks of every purpose against a composite computed here second by second: per second the
// highest-level profile of each purpose in force, the transaction's profile over the default one,
// and the station's maximum over both

namespace {

struct StackProfile {
    const char* purpose;
    // Used only to install the profile; limitAt() does not look at it. Rows must therefore hold
    // only profiles that apply to connector 1, with none hidden by another of the same purpose and
    // level.
    unsigned int connector;
    unsigned int stack;
    /** Offset of startSchedule from now, and duration (0: none) */
    int start;
    int duration;
    // Offset from start, and limit in amperes. Must not be empty and must ascend: limitAt() reads
    // the first entry unconditionally and lets the last one already begun win.
    std::vector<std::pair<int, double>> periods;
};

struct StackCase {
    const char* name;
    std::vector<StackProfile> profiles;
};

constexpr int WINDOW = 3600;

/** Limit of one purpose at second t, or a negative value when none of its profiles is in force */
double limitAt(const std::vector<StackProfile>& profiles, const std::string& purpose, int t) {
    const StackProfile* best = nullptr;
    for (const StackProfile& p : profiles) {
        // Begins at the first period's offset, while the end counts from start and is exclusive:
        // start 600 with duration 600 covers seconds 600 to 1199.
        const bool covers = (t >= p.start + p.periods.front().first) && ((p.duration == 0) || (t < p.start + p.duration));
        if ((purpose == p.purpose) && covers && ((best == nullptr) || (p.stack > best->stack))) {
            best = &p;
        }
    }
    if (best == nullptr) {
        // Negative and not 0, because 0 is a limit in its own right.
        return -1.0;
    }
    double limit = -1.0;
    // Later periods overwrite earlier ones. With start -60 a period at 1860 begins at second 1800
    // of the window, so 20 A holds up to 1799 and 12 A from 1800.
    for (const auto& period : best->periods) {
        if (best->start + period.first <= t) {
            limit = period.second;
        }
    }
    return limit;
}

/** The expected answer, in the form of summary() */
std::string expectedComposite(const std::vector<StackProfile>& profiles) {
    std::vector<std::pair<int, double>> segments;
    int first = -1;
    for (int t = 0; t < WINDOW; t++) {
        const double tx = limitAt(profiles, "TxProfile", t);
        // The transaction's profile replaces the default even where it is higher: 20 A over a
        // default of 6 A stays 20 A until the station's maximum is applied.
        const double limit = (tx >= 0.0) ? tx : limitAt(profiles, "TxDefaultProfile", t);
        const double station = limitAt(profiles, "ChargePointMaxProfile", t);
        // With one side in force that side counts alone; with neither the result stays negative.
        // In TxProfileEndsUnderStationMax this gives 7 A up to 1500, then min(18, 11) = 11 A until
        // the maximum ends at -60 + 2400 = 2340, then 18 A.
        const double composite = (limit < 0.0) ? station : ((station < 0.0) ? limit : std::min(limit, station));
        if (composite < 0.0) {
            // An uncovered second leaves no mark in the segments, and the duration below runs to
            // the end of the window, so rows must stay covered from their first limit on.
            continue;
        }
        if (first < 0) {
            first = t;
        }
        // Equal neighbours become one segment: in StationMaxBelowTheDefault the default drops from
        // 20 to 12 at 1800, but the maximum of 10 leaves a single period 0:10:3. Exact comparison
        // of doubles works because the limits are copied from the rows, not computed.
        if (segments.empty() || (segments.back().second != composite)) {
            segments.emplace_back(t - first, composite);
        }
    }
    if (segments.empty()) {
        return "Rejected";
    }
    std::string text = "Accepted A +" + std::to_string(first) + " " + std::to_string(WINDOW - first) + " [";
    for (const auto& s : segments) {
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "%s%d:%g:3", (text.back() == '[') ? "" : " ", s.first, s.second);
        text += buffer;
    }
    return text + "]";
}

std::string stackProfileJson(int id, const StackProfile& p) {
    std::string periods;
    for (const auto& entry : p.periods) {
        periods += (periods.empty() ? "" : ",") + period(entry.first, entry.second);
    }
    std::string extra = quoted("startSchedule", T(p.start));
    if (p.duration != 0) {
        extra += ",\"duration\":" + std::to_string(p.duration);
    }
    return profile(id, p.purpose, p.stack, "Absolute", schedule("A", periods, extra));
}

}  // namespace

class CompositeStackTest : public ::testing::TestWithParam<StackCase> {};

TEST_P(CompositeStackTest, MinimumOfEveryPurposeInForce) {
    const StackCase& param = GetParam();
    Station st;
    st.now = NOW;
    // A TxProfile needs a running transaction on its connector; rows without one keep their
    // default profile in force during it.
    st.transaction(1, 42, NOW - 60);
    st.start();
    int id = 1;
    for (const StackProfile& p : param.profiles) {
        // Ids count up because in OCPP 1.6 a profile with a known id takes the place of the stored
        // one.
        ASSERT_EQ(st.set(p.connector, stackProfileJson(id++, p)), "Accepted") << p.purpose;
    }
    ASSERT_TRUE(st.connect());
    auto result = st.call("GetCompositeSchedule", "{\"connectorId\":1,\"duration\":" + std::to_string(WINDOW) +
                                                      ",\"chargingRateUnit\":\"A\"}");
    ASSERT_TRUE(result) << "no valid answer";
    EXPECT_EQ(summary((*result)["result"], NOW), expectedComposite(param.profiles));
}

// In StackedStationMax the default of 10 lies under the level 1 maximum of 14, the level 2 maximum
// of 7 rules from 600 to 1199, and then level 1 returns: [0:10:3 600:7:3 1200:10:3].
INSTANTIATE_TEST_SUITE_P(
    SmartCharging, CompositeStackTest,
    ::testing::Values(
        StackCase{"StationMaxBelowTheDefault",
                  {{"TxDefaultProfile", 0, 0, -60, 0, {{0, 20}, {1860, 12}}},
                   {"ChargePointMaxProfile", 0, 0, -60, 0, {{0, 10}}}}},
        StackCase{"StationMaxBetweenTheDefaultsPeriods",
                  {{"TxDefaultProfile", 1, 0, -60, 0, {{0, 20}, {1860, 12}}},
                   {"ChargePointMaxProfile", 0, 0, -60, 0, {{0, 15}}}}},
        StackCase{"StationMaxEndsInTheWindow",
                  {{"TxDefaultProfile", 0, 0, -60, 0, {{0, 20}, {1860, 12}}},
                   {"ChargePointMaxProfile", 0, 0, 0, 900, {{0, 8}}}}},
        StackCase{"StationMaxStartsLater",
                  {{"TxDefaultProfile", 0, 0, -60, 0, {{0, 20}}}, {"ChargePointMaxProfile", 0, 0, 600, 0, {{0, 6}}}}},
        StackCase{"StackedStationMax",
                  {{"TxDefaultProfile", 0, 0, -60, 0, {{0, 10}}},
                   {"ChargePointMaxProfile", 0, 1, -60, 0, {{0, 14}}},
                   {"ChargePointMaxProfile", 0, 2, 600, 600, {{0, 7}}}}},
        StackCase{"TxProfileUnderStationMax",
                  {{"TxDefaultProfile", 0, 0, -60, 0, {{0, 6}}},
                   {"TxProfile", 1, 0, 0, 0, {{0, 20}, {1200, 9}}},
                   {"ChargePointMaxProfile", 0, 0, -60, 0, {{0, 12}}}}},
        StackCase{"TxProfileEndsUnderStationMax",
                  {{"TxDefaultProfile", 0, 0, -60, 0, {{0, 18}}},
                   {"TxProfile", 1, 0, 0, 1500, {{0, 7}}},
                   {"ChargePointMaxProfile", 0, 0, -60, 2400, {{0, 11}}}}},
        StackCase{"StationMaxAlone", {{"ChargePointMaxProfile", 0, 0, -60, 0, {{0, 11}, {2000, 5}}}}}),
    [](const ::testing::TestParamInfo<StackCase>& info) { return std::string(info.param.name); });
