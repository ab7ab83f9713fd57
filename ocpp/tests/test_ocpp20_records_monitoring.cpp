// OCPP 2.0.1 variable monitoring and event records
#include "messages/ocpp20/monitoring_converters.h"
#include "ocpp20_records_support.h"

using namespace ocpp::types::ocpp20;
using records20::fixture;
using records20::read;
using records20::write;

namespace {

const std::string CD = R"("customData":{"vendorId":"acme"})";
// The name stands before the evse here, and the other way round in CW. Reading finds members by
// name and takes either order, but writing has one fixed order, so C serves as input and CW as
// expected output.
const std::string C = R"("component":{"name":"EVSE","evse":{"id":1}})";
const std::string CW = R"("component":{"evse":{"id":1},"name":"EVSE"})";  // as written: the JSON order
const std::string V = R"("variable":{"name":"Power"})";
// A complete member with its name, ready to be joined with commas like the fragments above.
const std::string T = R"("timestamp":"2024-01-31T12:34:56Z")";
std::string object(const std::string& members) { return "{" + members + "}"; }

// The position of a member differs between related records, and the fixtures pin it: the severity
// stands before the component in the data of a set but last in its result. Negative ids and a
// severity of 12 are taken as they are, with no range applied when reading.
TEST(Ocpp20MonitoringRecords, MinimalAndMaximalFixturesComeBackValid) {
    const std::string monitor =
        R"({"id":1,"transaction":false,"value":230.5,"type":"UpperThreshold","severity":0})";
    // 0.0010000000474974514 is what 0.001 becomes when it is held as a float and then written as a
    // double. The fixture starts from the long form because the short one would not come back
    // unchanged; 230.5, -0.25 and 5.0 are exact in a float and have no such problem. Two identical
    // monitors in one list must both survive.
    records20::checkFixtures({
        fixture<VariableMonitoringTypeConverter>("VariableMonitoringType", monitor),
        fixture<VariableMonitoringTypeConverter>(
            "VariableMonitoringType",
            object(CD + R"(,"id":-1,"transaction":true,"value":-0.25,"type":"Delta","severity":12)")),
        fixture<MonitoringDataTypeConverter>(
            "MonitoringDataType", object(CW + "," + V + R"(,"variableMonitoring":[)" + monitor + "]")),
        fixture<MonitoringDataTypeConverter>(
            "MonitoringDataType",
            object(CD + "," + CW + "," + V + R"(,"variableMonitoring":[)" + monitor + "," + monitor + "]")),
        fixture<SetMonitoringDataTypeConverter>(
            "SetMonitoringDataType", object(R"("value":5.0,"type":"Periodic","severity":9,)" + CW + "," + V)),
        fixture<SetMonitoringDataTypeConverter>(
            "SetMonitoringDataType",
            object(
                CD +
                R"(,"id":3,"transaction":true,"value":0.0010000000474974514,"type":"LowerThreshold","severity":1,)" +
                CW + "," + V)),
        // The severity comes last here, after the variable
        fixture<SetMonitoringResultTypeConverter>(
            "SetMonitoringResultType",
            object(R"("status":"Accepted","type":"Delta",)" + CW + "," + V + R"(,"severity":2)")),
        fixture<SetMonitoringResultTypeConverter>(
            "SetMonitoringResultType",
            object(
                CD +
                R"(,"id":4,"statusInfo":{"reasonCode":"r"},"status":"Duplicate","type":"PeriodicClockAligned",)" +
                CW + "," + V + R"(,"severity":8)")),
        // The status before the id
        fixture<ClearMonitoringResultTypeConverter>("ClearMonitoringResultType",
                                                    R"({"status":"Accepted","id":1})"),
        fixture<ClearMonitoringResultTypeConverter>(
            "ClearMonitoringResultType",
            object(CD +
                   R"(,"status":"NotFound","id":2,"statusInfo":{"reasonCode":"r","additionalInfo":"i"})")),
        fixture<EventDataTypeConverter>(
            "EventDataType", object(R"("eventId":1,)" + T + R"(,"trigger":"Alerting","actualValue":"on",)" +
                                    CW + R"(,"eventNotificationType":"HardWiredNotification",)" + V)),
        fixture<EventDataTypeConverter>(
            "EventDataType",
            object(
                CD + R"(,"eventId":2,)" + T +
                R"(,"trigger":"Periodic","cause":1,"actualValue":"","techCode":"E1","techInfo":"i","cleared":false,)"
                R"("transactionId":"tx-1",)" +
                CW + R"(,"variableMonitoringId":5,"eventNotificationType":"CustomMonitor",)" + V)),
    });
}

// Both cases are accepted or written by the converters without complaint and are caught by the
// schema alone.
TEST(Ocpp20MonitoringRecords, WhatTheRulesWriteTheSchemasRefuse) {
    records20::Validator validator;
    ASSERT_TRUE(validator.started());
    MonitoringDataType data;
    // The input has no variableMonitoring and its component is in the other order; the read
    // accepts both.
    ASSERT_TRUE(read<MonitoringDataTypeConverter>(object(C + "," + V), data).ok);
    // The expected text shows two changes against the input: the component in its written order
    // and the list added as [].
    records20::expectRefused(validator, "MonitoringDataType", write<MonitoringDataTypeConverter>(data).json,
                             object(CW + "," + V + R"(,"variableMonitoring":[])"), records20::TOO_FEW_ITEMS);
    ClearMonitoringResultType cleared;
    // The id is never set and is written as 0, after the status. A required member is written with
    // its default, so forgetting to fill one in does not show up as a missing member.
    cleared.status = static_cast<ClearMonitoringStatusEnumType>(3);
    records20::expectRefused(validator, "ClearMonitoringResultType",
                             write<ClearMonitoringResultTypeConverter>(cleared).json,
                             R"({"status":"","id":0})", records20::NOT_IN_TABLE);
}

// The fault lies in an early member, with plain and nested members mixed behind it, so the read
// has to step over the nested ones and carry on.
TEST(Ocpp20MonitoringRecords, ARefusedTimestampSkipsTheNestedRecords) {
    // The component and variable after it are neither looked up nor read; plain members are
    EventDataType event;
    // There is no component and the variable's name is a number. Both would throw if they were
    // touched, so reaching the checks below with a plain refusal shows that they were not.
    const records20::Outcome out = read<EventDataTypeConverter>(
        R"({"eventId":7,"timestamp":"yesterday","trigger":"Delta","actualValue":"off","variable":{"name":1},)"
        R"("variableMonitoringId":3,"eventNotificationType":"PreconfiguredMonitor"})",
        event);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, "TypeConstraintViolation");
    EXPECT_EQ(out.message, "timestamp parameter is not a valid date-time object");
    EXPECT_EQ(event.trigger, EventTriggerEnumType::Delta);
    EXPECT_EQ(event.actualValue.str(), "off");
    // In the record this member comes after the component and before the variable, so it proves
    // that skipping a nested record does not end the read.
    EXPECT_EQ(event.variableMonitoringId.value(), 3);
    EXPECT_EQ(event.eventNotificationType, EventNotificationEnumType::PreconfiguredMonitor);
    // The name is still empty, so nothing of the variable was taken. The skipping covers nested
    // records only: the next check leaves out the trigger, a plain required member, and that
    // throws in spite of the earlier refusal.
    EXPECT_EQ(event.variable.name.str(), "");
    // A missing plain member still throws
    EXPECT_EQ(
        read<EventDataTypeConverter>(R"({"eventId":7,"timestamp":"yesterday","actualValue":"off"})", event)
            .thrown,
        "false");
}

}  // namespace
