// OCPP 2.0.1 custom data, status info, EVSE, component, variable, report and get/set records
#include "messages/ocpp20/device_model_converters.h"
#include "ocpp20_records_support.h"

using namespace ocpp::types::ocpp20;
using records20::fixture;
using records20::read;
using records20::write;

namespace {

// The fragments hold a member with its name but no outer braces, so they can be joined with commas
// at whatever place a record writes that member. CD goes first in the fuller texts because
// customData is the first member written. Changing a fragment changes both the input and the
// expected text of the tests that use it.
const std::string CD = R"("customData":{"vendorId":"acme"})";
const std::string C = R"("component":{"name":"EVSE"})";
const std::string V = R"("variable":{"name":"Power"})";
// Adds the braces only; the commas are the caller's. object(C + "," + V) gives
// {"component":{"name":"EVSE"},"variable":{"name":"Power"}}, and texts appended straight after CD
// therefore start with a comma of their own.
std::string object(const std::string& members) { return "{" + members + "}"; }

// Most records appear twice, first with few members and then with customData and the optional
// ones. Texts such as "instance":"" and "attributeValue":"" are there because a member that is
// present but empty must not be confused with one that is absent.
TEST(Ocpp20DeviceModelRecords, MinimalAndMaximalFixturesComeBackValid) {
    // The template argument picks the converter and the string names the record. Nothing in the
    // call ties the two together, so they have to be changed as a pair. Members stand in the order
    // the converter writes them, not in alphabetical or logical order.
    records20::checkFixtures({
        fixture<CustomDataTypeConverter>("CustomDataType", R"({"vendorId":"acme"})"),
        fixture<StatusInfoTypeConverter>("StatusInfoType", R"({"reasonCode":"Busy"})"),
        fixture<StatusInfoTypeConverter>("StatusInfoType",
                                         object(CD + R"(,"reasonCode":"Busy","additionalInfo":"later")")),
        fixture<EVSETypeConverter>("EVSEType", R"({"id":0})"),
        fixture<EVSETypeConverter>("EVSEType", object(CD + R"(,"id":1,"connectorId":2)")),
        fixture<ComponentTypeConverter>("ComponentType", R"({"name":"EVSE"})"),
        fixture<ComponentTypeConverter>(
            "ComponentType", object(CD + R"(,"evse":{"id":1,"connectorId":1},"name":"EVSE","instance":"")")),
        fixture<VariableTypeConverter>("VariableType", R"({"name":"Power"})"),
        fixture<VariableTypeConverter>("VariableType", object(CD + R"(,"name":"Power","instance":"L1")")),
        fixture<ComponentVariableTypeConverter>("ComponentVariableType", object(C)),
        fixture<ComponentVariableTypeConverter>("ComponentVariableType", object(CD + "," + C + "," + V)),
        fixture<VariableAttributeTypeConverter>("VariableAttributeType", "{}"),
        fixture<VariableAttributeTypeConverter>(
            "VariableAttributeType",
            object(
                CD +
                R"(,"type":"Target","value":"42","mutability":"ReadOnly","persistent":true,"constant":false)")),
        fixture<VariableCharacteristicsTypeConverter>("VariableCharacteristicsType",
                                                      R"({"dataType":"decimal","supportsMonitoring":true})"),
        fixture<VariableCharacteristicsTypeConverter>(
            "VariableCharacteristicsType",
            object(CD + R"(,"unit":"W","dataType":"MemberList","minLimit":-0.5,"maxLimit":22000.0,)"
                        R"("valuesList":"a,b,c","supportsMonitoring":false)")),
        fixture<ReportDataTypeConverter>("ReportDataType",
                                         object(C + "," + V + R"(,"variableAttribute":[{}])")),
        fixture<ReportDataTypeConverter>(
            "ReportDataType",
            object(CD + "," + C + "," + V +
                   R"(,"variableAttribute":[{"type":"Actual","value":"1"},{"type":"MaxSet"}],)"
                   R"("variableCharacteristics":{"dataType":"integer","supportsMonitoring":true})")),
        fixture<GetVariableDataTypeConverter>("GetVariableDataType", object(C + "," + V)),
        fixture<GetVariableDataTypeConverter>("GetVariableDataType",
                                              object(CD + R"(,"attributeType":"Target",)" + C + "," + V)),
        // The status info before the status here, after it in the result of a set
        fixture<GetVariableResultTypeConverter>("GetVariableResultType",
                                                object(R"("attributeStatus":"Accepted",)" + C + "," + V)),
        fixture<GetVariableResultTypeConverter>(
            "GetVariableResultType",
            object(
                CD +
                R"(,"attributeStatusInfo":{"reasonCode":"r"},"attributeStatus":"NotSupportedAttributeType",)"
                R"("attributeType":"MaxSet","attributeValue":"",)" +
                C + "," + V)),
        fixture<SetVariableDataTypeConverter>("SetVariableDataType",
                                              object(R"("attributeValue":"",)" + C + "," + V)),
        fixture<SetVariableDataTypeConverter>(
            "SetVariableDataType",
            object(CD + R"(,"attributeType":"MinSet","attributeValue":"16",)" + C + "," + V)),
        fixture<SetVariableResultTypeConverter>("SetVariableResultType",
                                                object(R"("attributeStatus":"Rejected",)" + C + "," + V)),
        fixture<SetVariableResultTypeConverter>(
            "SetVariableResultType",
            object(CD +
                   R"(,"attributeType":"MaxSet","attributeStatus":"RebootRequired",)"
                   R"("attributeStatusInfo":{"reasonCode":"r","additionalInfo":"i"},)" +
                   C + "," + V)),
    });
}

// The converters are more lenient than the schemas in two ways: a required list may be missing
// when read, and an enumeration value without a text is still written. Both leave JSON that the
// schema turns down, and the test pins the exact text as well as the refusal.
TEST(Ocpp20DeviceModelRecords, WhatTheRulesWriteTheSchemasRefuse) {
    records20::Validator validator;
    // An ASSERT ends the test here, since the refusal checks below depend on a running validator.
    ASSERT_TRUE(validator.started());
    // A report read without attributes writes an empty array back
    ReportDataType report;
    // The input has no variableAttribute at all, yet the read must succeed: a missing list counts
    // as an empty one.
    ASSERT_TRUE(read<ReportDataTypeConverter>(object(C + "," + V), report).ok);
    // The list is written even when empty, in its usual place after the variable. Reading and
    // writing back thus turns an absent member into "variableAttribute":[], which breaks the
    // schema's minimum number of items.
    records20::expectRefused(validator, "ReportDataType", write<ReportDataTypeConverter>(report).json,
                             object(C + "," + V + R"(,"variableAttribute":[])"), records20::TOO_FEW_ITEMS);
    // A status outside its table is written as ""
    GetVariableResultType result;
    // Reading cannot produce such a value, because an unknown text is refused and leaves the
    // member as it was. The cast is the way to reach this branch of the writer.
    result.attributeStatus = static_cast<GetVariableStatusEnumType>(5);
    // These names repeat the ones in C and V, so that the status is the only odd member in the
    // expected text.
    result.component.name.assign(std::string("EVSE"));
    result.variable.name.assign(std::string("Power"));
    records20::expectRefused(validator, "GetVariableResultType",
                             write<GetVariableResultTypeConverter>(result).json,
                             object(R"("attributeStatus":"",)" + C + "," + V), records20::NOT_IN_TABLE);
}

// Text bounds count bytes, not characters. When a bound falls inside a multi-byte UTF-8 character,
// the whole character is dropped, since keeping its first bytes would leave text that is not valid
// UTF-8. The result may therefore be a byte or two shorter than the bound.
TEST(Ocpp20DeviceModelRecords, BoundsCutOnAWholeCharacter) {
    // N bytes, the last character crossing the bound
    const std::string e_acute = "\xC3\xA9";
    // Three bytes long, against two for e_acute, so the cut is tried with one and with two bytes
    // left unused below the bound.
    const std::string euro = "\xE2\x82\xAC";
    // The JSON is put together as before + text + after. The round trip is a plain function
    // pointer because the instantiations for different converters share one signature and so fit
    // in one table.
    struct Case {
        std::string (*roundTrip)(const std::string&);
        std::string before;
        std::size_t bound;
        std::string character;
        std::string after;
    };
    // The attributeValue case carries the component and variable in its tail, as that record needs
    // them to be read; the other three records need only the bounded text.
    const std::vector<Case> cases{
        {&records20::roundTrip<StatusInfoTypeConverter>, R"({"reasonCode":")", 20u, e_acute, R"("})"},
        {&records20::roundTrip<ComponentTypeConverter>, R"({"name":")", 50u, euro, R"("})"},
        {&records20::roundTrip<CustomDataTypeConverter>, R"({"vendorId":")", 255u, euro, R"("})"},
        {&records20::roundTrip<SetVariableDataTypeConverter>, R"({"attributeValue":")", 1000u, e_acute,
         R"(",)" + C + "," + V + "}"},
    };
    // With the bound 20 and a two-byte character, the fitting text is 18 letters plus the
    // character, 20 bytes. The other text has 19 letters, so the character would take bytes 20 and
    // 21.
    for (const Case& c : cases) {
        // Ending on the bound: kept whole; one byte over: the whole character goes
        const std::string fits = std::string(c.bound - c.character.size(), 'a') + c.character;
        // A cut that dropped the last character whenever the text merely reached the bound would
        // fail here.
        EXPECT_EQ(c.roundTrip(c.before + fits + c.after), c.before + fits + c.after) << c.bound;
        // One letter more than in the fitting text: 19 for the bound 20, or 48 for the bound 50
        // with a three-byte character.
        const std::string ascii(c.bound - c.character.size() + 1u, 'a');
        // The "tail" shows that the text ends at the cut. A converter that skipped the crossing
        // character and went on filling the free bytes would leave a "t" behind the letters.
        EXPECT_EQ(c.roundTrip(c.before + ascii + c.character + "tail" + c.after), c.before + ascii + c.after)
            << c.bound;
    }
}

// A refused value does not end the read. The plain members are still taken, but nested records are
// passed over, and the first fault is the one reported.
TEST(Ocpp20DeviceModelRecords, NestedRecordsAreSkippedAfterAFault) {
    // An unknown status keeps its old value; the component and variable are then neither looked
    // up nor read, while the texts after the fault still are
    GetVariableResultType result;
    // Set beforehand so that the check below can tell a member left alone from one that was
    // overwritten.
    result.attributeStatus = GetVariableStatusEnumType::UnknownVariable;
    // The component is missing and the variable's name is a number. Either would make the read
    // throw if it were looked at, so getting an ordinary refusal back is itself the proof that
    // both were skipped.
    const records20::Outcome out = read<GetVariableResultTypeConverter>(
        R"({"attributeStatus":"Unknown","attributeValue":"v","variable":{"name":5}})", result);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, "TypeConstraintViolation");
    EXPECT_EQ(out.message, "attributeStatus parameter is not a valid enumeration value");
    EXPECT_EQ(result.attributeStatus, GetVariableStatusEnumType::UnknownVariable);
    // The value comes after the refused status in the record, so this shows that plain members are
    // read past the fault.
    EXPECT_EQ(result.attributeValue.value().str(), "v");
    EXPECT_EQ(result.variable.name.str(), "");
    // The status info comes before the status: a fault in a nested record stops the rest
    SetVariableResultType set;
    // Here the nested attributeStatusInfo is well formed and is skipped all the same: what matters
    // is the earlier fault, not the nested record's own content. The missing component and
    // variable raise nothing for the same reason.
    const records20::Outcome later = read<SetVariableResultTypeConverter>(
        R"({"attributeType":"Nope","attributeStatus":"Accepted","attributeStatusInfo":{"reasonCode":"r"}})",
        set);
    EXPECT_EQ(later.message, "attributeType parameter is not a valid enumeration value");
    // An optional enumeration member stays unset when its text is refused.
    EXPECT_FALSE(set.attributeType.isSet());
    EXPECT_FALSE(set.attributeStatusInfo.isSet());
}

}  // namespace
