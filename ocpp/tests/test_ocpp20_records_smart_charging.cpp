// OCPP 2.0.1 charging profile, schedule, sales tariff, limit and EV charging needs records
#include "messages/ocpp20/smart_charging_converters.h"
#include "ocpp20_records_support.h"

using namespace ocpp::types::ocpp20;
using records20::fixture;
using records20::read;
using records20::write;

namespace {

// The texts are built from the inside out, each from strings defined above it. Strings at
// namespace scope are initialised from top to bottom within a source file, so moving one above its
// parts would build it from strings that do not exist yet.
const std::string CD = R"("customData":{"vendorId":"acme"})";
const std::string AT = R"("2024-01-31T12:34:56Z")";
// Limits such as 16.5 and 32.0 are exact in binary and carry a fraction, so they come back in the
// same text whether held as float or double.
const std::string PERIOD = R"({"startPeriod":0,"limit":16.5})";
// The _MAX texts add customData and the optional members to the plain ones. Here these are
// numberPhases and phaseToUse.
const std::string PERIOD_MAX =
    R"({)" + CD + R"(,"startPeriod":60,"limit":32.0,"numberPhases":3,"phaseToUse":1})";
const std::string COST = R"({"costKind":"CarbonDioxideEmission","amount":5})";
// The negative amount shows that the sign is kept.
const std::string COST_MAX =
    R"({)" + CD + R"(,"costKind":"RenewableGenerationPercentage","amount":-1,"amountMultiplier":3})";
const std::string CONSUMPTION = R"({"startValue":0.5,"cost":[)" + COST + "]}";
// Holds a plain cost and a full one side by side, so optional members of one element must not turn
// up in its neighbour.
const std::string CONSUMPTION_MAX =
    R"({)" + CD + R"(,"startValue":12.0,"cost":[)" + COST + "," + COST_MAX + "]}";
// A start below zero and a duration, which the plain interval in ENTRY does without.
const std::string INTERVAL_MAX = R"({)" + CD + R"(,"start":-60,"duration":3600})";
const std::string ENTRY = R"({"relativeTimeInterval":{"start":0}})";
// Brings together the full interval and both forms of the consumption cost, so lists within lists
// are covered.
const std::string ENTRY_MAX = R"({)" + CD + R"(,"relativeTimeInterval":)" + INTERVAL_MAX +
                              R"(,"ePriceLevel":2,"consumptionCost":[)" + CONSUMPTION + "," +
                              CONSUMPTION_MAX + "]}";
const std::string TARIFF = R"({"id":1,"salesTariffEntry":[)" + ENTRY + "]}";
// The two entries differ as much as they can: the first has only an interval, the second has
// everything.
const std::string TARIFF_MAX = R"({)" + CD +
                               R"(,"id":2,"salesTariffDescription":"cheap","numEPriceLevels":3,)"
                               R"("salesTariffEntry":[)" +
                               ENTRY + "," + ENTRY_MAX + "]}";
// The smallest schedule used as a list element; the profile texts and the fault cases further down
// reuse it as the known good one.
const std::string SCHEDULE = R"({"id":1,"chargingRateUnit":"A","chargingSchedulePeriod":[)" + PERIOD + "]}";
// The deepest text: the schedule holds a tariff, that holds entries, those hold consumption costs
// and these hold costs. A change in any of the smaller texts shows up here and in the fuller
// profile.
const std::string SCHEDULE_MAX = R"({)" + CD + R"(,"id":2,"startSchedule":)" + AT +
                                 R"(,"duration":86400,"chargingRateUnit":"W","chargingSchedulePeriod":[)" +
                                 PERIOD + "," + PERIOD_MAX + R"(],"minChargingRate":6.0,"salesTariff":)" +
                                 TARIFF_MAX + "}";
const std::string PROFILE = R"({"id":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile",)"
                            R"("chargingProfileKind":"Absolute","chargingSchedule":[)" +
                            SCHEDULE + "]}";
// Used by itself and again inside the charging needs, as DC_MAX is.
const std::string AC = R"({"energyAmount":1,"evMinCurrent":6,"evMaxCurrent":32,"evMaxVoltage":400})";
const std::string DC = R"({"evMaxCurrent":200,"evMaxVoltage":800})";
// The two required values come first and the optional ones follow, which is the order of writing
// and not that of the AC record, where the energy amount leads.
const std::string DC_MAX =
    R"({)" + CD +
    R"(,"evMaxCurrent":200,"evMaxVoltage":800,"energyAmount":50000,)"
    R"("evMaxPower":150000,"stateOfCharge":50,"evEnergyCapacity":80000,"fullSoC":100,"bulkSoC":80})";

// Covers the records from the innermost, a single period, outwards to the whole profile. When an
// inner converter breaks, its own fixtures fail along with those around it, and the smallest
// failing record points to the cause.
TEST(Ocpp20SmartChargingRecords, MinimalAndMaximalFixturesComeBackValid) {
    // Zeros and false, as in "evseId":0, "stackLevel":0 and "isGridCritical":false, are real
    // values of optional members and must be written, not taken for unset. The same goes for an
    // empty object: a criterion or a clearing filter without members is valid. The list [1,-2]
    // shows that ids may be negative.
    records20::checkFixtures({
        fixture<ChargingSchedulePeriodTypeConverter>("ChargingSchedulePeriodType", PERIOD),
        fixture<ChargingSchedulePeriodTypeConverter>("ChargingSchedulePeriodType", PERIOD_MAX),
        fixture<RelativeTimeIntervalTypeConverter>("RelativeTimeIntervalType", R"({"start":0})"),
        fixture<RelativeTimeIntervalTypeConverter>("RelativeTimeIntervalType", INTERVAL_MAX),
        fixture<CostTypeConverter>("CostType", COST),
        fixture<CostTypeConverter>("CostType", COST_MAX),
        fixture<ConsumptionCostTypeConverter>("ConsumptionCostType", CONSUMPTION),
        fixture<ConsumptionCostTypeConverter>("ConsumptionCostType", CONSUMPTION_MAX),
        fixture<SalesTariffEntryTypeConverter>("SalesTariffEntryType", ENTRY),
        fixture<SalesTariffEntryTypeConverter>("SalesTariffEntryType", ENTRY_MAX),
        fixture<SalesTariffTypeConverter>("SalesTariffType", TARIFF),
        fixture<SalesTariffTypeConverter>("SalesTariffType", TARIFF_MAX),
        fixture<ChargingScheduleTypeConverter>("ChargingScheduleType", SCHEDULE),
        fixture<ChargingScheduleTypeConverter>("ChargingScheduleType", SCHEDULE_MAX),
        fixture<ChargingProfileTypeConverter>("ChargingProfileType", PROFILE),
        // The transaction id comes last, after the schedules
        fixture<ChargingProfileTypeConverter>(
            "ChargingProfileType",
            R"({)" + CD +
                R"(,"id":2,"stackLevel":1,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Recurring",)"
                R"("recurrencyKind":"Daily","validFrom":)" +
                AT +
                R"(,"validTo":"2025-01-01T00:00:00Z",)"
                R"("chargingSchedule":[)" +
                SCHEDULE + "," + SCHEDULE_MAX + R"(],"transactionId":"tx-1"})"),
        fixture<ChargingProfileCriterionTypeConverter>("ChargingProfileCriterionType", "{}"),
        fixture<ChargingProfileCriterionTypeConverter>(
            "ChargingProfileCriterionType",
            R"({)" + CD +
                R"(,"chargingProfilePurpose":"ChargingStationMaxProfile","stackLevel":0,)"
                R"("chargingProfileId":[1,-2],"chargingLimitSource":["CSO","EMS"]})"),
        fixture<ClearChargingProfileTypeConverter>("ClearChargingProfileType", "{}"),
        fixture<ClearChargingProfileTypeConverter>(
            "ClearChargingProfileType",
            R"({)" + CD +
                R"(,"evseId":0,"chargingProfilePurpose":"ChargingStationExternalConstraints","stackLevel":2})"),
        // The periods come first
        fixture<CompositeScheduleTypeConverter>("CompositeScheduleType",
                                                R"({"chargingSchedulePeriod":[)" + PERIOD +
                                                    R"(],"evseId":1,"duration":600,"scheduleStart":)" + AT +
                                                    R"(,"chargingRateUnit":"A"})"),
        fixture<CompositeScheduleTypeConverter>(
            "CompositeScheduleType", R"({)" + CD + R"(,"chargingSchedulePeriod":[)" + PERIOD + "," +
                                         PERIOD_MAX + R"(],"evseId":0,"duration":0,"scheduleStart":)" + AT +
                                         R"(,"chargingRateUnit":"W"})"),
        fixture<ChargingLimitTypeConverter>("ChargingLimitType", R"({"chargingLimitSource":"SO"})"),
        fixture<ChargingLimitTypeConverter>(
            "ChargingLimitType", R"({)" + CD + R"(,"chargingLimitSource":"Other","isGridCritical":false})"),
        fixture<ACChargingParametersTypeConverter>("ACChargingParametersType", AC),
        fixture<ACChargingParametersTypeConverter>(
            "ACChargingParametersType",
            R"({)" + CD + R"(,"energyAmount":0,"evMinCurrent":-6,"evMaxCurrent":16,"evMaxVoltage":230})"),
        fixture<DCChargingParametersTypeConverter>("DCChargingParametersType", DC),
        fixture<DCChargingParametersTypeConverter>("DCChargingParametersType", DC_MAX),
        fixture<ChargingNeedsTypeConverter>("ChargingNeedsType", R"({"requestedEnergyTransfer":"DC"})"),
        fixture<ChargingNeedsTypeConverter>(
            "ChargingNeedsType",
            R"({)" + CD + R"(,"acChargingParameters":)" + AC + R"(,"dcChargingParameters":)" + DC_MAX +
                R"(,"requestedEnergyTransfer":"AC_three_phase","departureTime":)" + AT + "}"),
    });
}

// Four records with a required list are read without it. Each read succeeds and writes an empty
// list, which the schema refuses for having too few items.
TEST(Ocpp20SmartChargingRecords, WhatTheRulesWriteTheSchemasRefuse) {
    records20::Validator validator;
    ASSERT_TRUE(validator.started());
    // The definition is named apart from the function pointer, so the two must be kept in step.
    // The pointer lets converters of different types share one table.
    struct Case {
        std::string definition;
        std::string (*roundTrip)(const std::string&);
        std::string input;
        std::string written;
    };
    // The expected texts show where the list is put: at the end for the profile, the tariff and
    // the consumption cost, but in front of evseId for the composite schedule. The start value 1
    // also turns into 1.0, because it is held as a floating-point number.
    const std::vector<Case> cases{
        {"ChargingProfileType", &records20::roundTrip<ChargingProfileTypeConverter>,
         R"({"id":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative"})",
         R"({"id":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative",)"
         R"("chargingSchedule":[]})"},
        {"SalesTariffType", &records20::roundTrip<SalesTariffTypeConverter>, R"({"id":1})",
         R"({"id":1,"salesTariffEntry":[]})"},
        {"ConsumptionCostType", &records20::roundTrip<ConsumptionCostTypeConverter>, R"({"startValue":1})",
         R"({"startValue":1.0,"cost":[]})"},
        {"CompositeScheduleType", &records20::roundTrip<CompositeScheduleTypeConverter>,
         R"({"evseId":1,"duration":1,"scheduleStart":)" + AT + R"(,"chargingRateUnit":"A"})",
         R"({"chargingSchedulePeriod":[],"evseId":1,"duration":1,"scheduleStart":)" + AT +
             R"(,"chargingRateUnit":"A"})"},
    };
    for (const Case& c : cases) {
        // Two things are checked: the text written must be the expected one, and the schema must
        // refuse it because of the empty list.
        records20::expectRefused(validator, c.definition, c.roundTrip(c.input), c.written,
                                 records20::TOO_FEW_ITEMS);
    }
    ChargingLimitType limit;
    // A value past the end of the table, which no JSON text leads to. The member is required and
    // so still appears, with an empty text.
    limit.chargingLimitSource = static_cast<ChargingLimitSourceEnumType>(4);
    records20::expectRefused(validator, "ChargingLimitType", write<ChargingLimitTypeConverter>(limit).json,
                             R"({"chargingLimitSource":""})", records20::NOT_IN_TABLE);
}

// The first half looks at one schedule, the second at schedules nested in a profile, where a
// refusal also has to travel outwards and stop the list it happened in.
TEST(Ocpp20SmartChargingRecords, ARefusalSkipsTheNestedRecordsAfterIt) {
    // A refused start: the periods and the tariff after it are not read, the plain members are
    ChargingScheduleType schedule;
    // The period has no startPeriod and the tariff is an empty object. Both lack required members
    // and would throw if read, so the ordinary refusal shows that they were passed over.
    const records20::Outcome out = read<ChargingScheduleTypeConverter>(
        R"({"id":3,"startSchedule":"soon","chargingRateUnit":"W","chargingSchedulePeriod":[{"limit":1}],)"
        R"("minChargingRate":2.5,"salesTariff":{}})",
        schedule);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, "TypeConstraintViolation");
    EXPECT_EQ(out.message, "startSchedule parameter is not a valid date-time object");
    // The refused start is nevertheless marked as set. A set member is thus no sign that its value
    // was accepted; only the outcome of the read tells, and a record from a failed read should not
    // be used as if it were whole.
    EXPECT_TRUE(schedule.startSchedule.isSet());
    EXPECT_EQ(schedule.chargingRateUnit, ChargingRateUnitEnumType::W);
    // The list stays empty instead of holding one half-read period.
    EXPECT_TRUE(schedule.chargingSchedulePeriod.empty());
    // The rate stands between the skipped periods and the skipped tariff, so the read goes on to
    // plain members after a nested one.
    EXPECT_EQ(schedule.minChargingRate.value(), 2.5f);
    EXPECT_FALSE(schedule.salesTariff.isSet());

    // Deep inside: the refused schedule stays in the profile, the later ones are not read, and
    // the innermost message reaches the top
    struct Case {
        // schedules is the inside of the JSON list without its brackets, and kept is the number of
        // schedules the profile holds afterwards, with the refused one included.
        std::string schedules;
        std::size_t kept;
        std::string message;
    };
    // It has no periods either, but a missing list is accepted, so the start is the only fault.
    const std::string bad_start = R"({"id":2,"startSchedule":"1 May","chargingRateUnit":"A"})";
    // The bad costKind sits four records below the schedule: tariff, entry, consumption cost,
    // cost. The schedule is otherwise acceptable, so the message can only come from the bottom.
    const std::string bad_cost =
        R"({"id":2,"chargingRateUnit":"A","salesTariff":{"id":1,"salesTariffEntry":[)"
        R"({"relativeTimeInterval":{"start":0},"consumptionCost":[{"startValue":0,"cost":[)"
        R"({"costKind":"Price","amount":1}]}]}]}})";
    // In the first case the good schedule and the refused one are kept and the third is dropped,
    // which gives 2. In the second the refused one comes first, so 1 remains and the good one
    // behind it is not read.
    const std::vector<Case> cases{
        {SCHEDULE + "," + bad_start + "," + SCHEDULE, 2u,
         "startSchedule parameter is not a valid date-time object"},
        {bad_cost + "," + SCHEDULE, 1u, "costKind parameter is not a valid enumeration value"},
    };
    for (const Case& c : cases) {
        // A new profile for each case, so that the size counts the schedules of this read alone.
        ChargingProfileType profile;
        const records20::Outcome deep = read<ChargingProfileTypeConverter>(
            R"({"id":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute",)"
            R"("chargingSchedule":[)" +
                c.schedules + R"(],"transactionId":"tx"})",
            profile);
        EXPECT_FALSE(deep.ok);
        // The message names the innermost member and does not say which schedule or entry it was
        // in.
        EXPECT_EQ(deep.message, c.message);
        // The element is added to the list before its content is known to be good and is not taken
        // out again, so after a failed read the last schedule may be incomplete.
        EXPECT_EQ(profile.chargingSchedule.size(), c.kept);
        // The transaction id is read after the schedules, so a fault inside the list still does
        // not keep the outer record from taking its remaining plain members.
        EXPECT_EQ(profile.transactionId.value().str(), "tx");
    }
}

}  // namespace
