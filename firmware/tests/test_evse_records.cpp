// Text forms of the Didodoza board vocabulary and the copy rules of its records.

#include <gtest/gtest.h>

#include <string>

#include "kesl/cp/manufacturer/didodoza/evse/evse_device.h"
#include "support/log_lines.h"

using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEGridTypeE;
using hardware::evse::EVSEOutletTypeE;
using Device = kesl::EVSE::EVSEDevice;

// The parser ignores case, takes a hyphen, an underscore or no separator, and knows the short
// forms "1F" and "3F". Text it does not know, empty text and a null pointer all end in Unknown, so
// a caller needs no null check before it.
TEST(EvseText, ChargingModeFromText) {
    struct Case {
        const char* text;
        EVSEChargingModeE mode;
    };
    const Case cases[] = {
        {"off", EVSEChargingModeE::Off},         {"OFF", EVSEChargingModeE::Off},
        {"1-phase", EVSEChargingModeE::OnePhase}, {"1_Phase", EVSEChargingModeE::OnePhase},
        {"1phase", EVSEChargingModeE::OnePhase},  {"1F", EVSEChargingModeE::OnePhase},
        {"3-PHASE", EVSEChargingModeE::ThreePhase}, {"3_phase", EVSEChargingModeE::ThreePhase},
        {"3phase", EVSEChargingModeE::ThreePhase}, {"3F", EVSEChargingModeE::ThreePhase},
        {"three", EVSEChargingModeE::Unknown},    {"", EVSEChargingModeE::Unknown},
        {nullptr, EVSEChargingModeE::Unknown},
    };
    for (const Case& c : cases) {
        // The null row needs a label of its own, so that a failure message tells it from the row
        // with the empty text.
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(hardware::evse::evseChargingModeFromString(c.text), c.mode);
    }
}

// Case is ignored here as well, but the separator counts: "cable_t2" is found while "cable-t2"
// falls back to NotSet. The charging mode parser accepts both separators, so the two are not
// interchangeable in what they tolerate.
TEST(EvseText, OutletTypeFromText) {
    struct Case {
        const char* text;
        EVSEOutletTypeE type;
    };
    const Case cases[] = {
        {"socket", EVSEOutletTypeE::Socket},
        {"CABLE", EVSEOutletTypeE::Cable},
        {"Socket_With_Lock", EVSEOutletTypeE::SocketWithLock},
        {"cable_t2", EVSEOutletTypeE::CableT2},
        {"cable-t2", EVSEOutletTypeE::NotSet},
        {nullptr, EVSEOutletTypeE::NotSet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(hardware::evse::evseOutletTypeFromString(c.text), c.type);
    }
}

// The texts are compared by content with EXPECT_STREQ, because EXPECT_EQ on two C strings would
// compare their addresses.
TEST(EvseText, EnumerationTexts) {
    EXPECT_STREQ(hardware::evse::toString(EVSEAuthorizedByE::Unknown), "Unknown");
    EXPECT_STREQ(hardware::evse::toString(EVSEAuthorizedByE::PnC), "PnC");
    EXPECT_STREQ(hardware::evse::toString(EVSEAuthorizedByE::Auto), "Auto");
    // A number outside the enumeration reads "Invalid", which keeps it apart from the named value
    // Unknown.
    EXPECT_STREQ(hardware::evse::toString(static_cast<EVSEAuthorizedByE>(9)), "Invalid");
    EXPECT_STREQ(hardware::evse::toString(EVSEChargingModeE::Off), "off");
    EXPECT_STREQ(hardware::evse::toString(EVSEChargingModeE::OnePhase), "1-phase");
    EXPECT_STREQ(hardware::evse::toString(EVSEChargingModeE::ThreePhase), "3-phase");
    EXPECT_STREQ(hardware::evse::toString(EVSEChargingModeE::Unknown), "unknown");
}

// These parsers match the exact spelling, unlike the ones above: "1-phase" is known and "1-Phase"
// is not. A measurement type with the wrong case gives 1, the same result as "none", so the return
// value alone does not show that the text was unknown.
TEST(EvseText, VendorStringParsers) {
    EXPECT_EQ(Device::stringToPhase("1-phase"), EVSEChargingModeE::OnePhase);
    EXPECT_EQ(Device::stringToPhase("3-phase"), EVSEChargingModeE::ThreePhase);
    EXPECT_EQ(Device::stringToPhase("1-Phase"), EVSEChargingModeE::Unknown);
    EXPECT_EQ(Device::stringToCurrentMeasurementType("basic"), 2u);
    EXPECT_EQ(Device::stringToCurrentMeasurementType("none"), 1u);
    EXPECT_EQ(Device::stringToCurrentMeasurementType("Basic"), 1u);

    struct Case {
        const char* text;
        EVSEGridTypeE grid;
        // "no-change" and an unknown text such as "TT" both return NoChange; only the log line
        // tells them apart, so it is part of the expected result.
        bool warned;
    };
    const Case cases[] = {
        {"TN-S", EVSEGridTypeE::TN_S, false},   {"IT", EVSEGridTypeE::IT, false},
        {"USA-IT", EVSEGridTypeE::USA_IT, false}, {"no-change", EVSEGridTypeE::NoChange, false},
        {"TT", EVSEGridTypeE::NoChange, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Declared inside the loop, so that a row is judged by its own capture and not by a
        // warning left from an earlier row.
        testsupport::LogLines log;
        EXPECT_EQ(Device::stringToGridType(c.text), c.grid);
        // Comparing with the flag checks both directions: an unknown text must be logged, and a
        // known one must not be.
        EXPECT_EQ(log.contains("[EVSE] Unknown grid type string: '" + std::string(c.text) + "'"), c.warned);
    }
}

// A raw register byte goes in and a text comes out for undefined codes too. Zero depends on the
// register: the grid and meter settings read "No Change", their confirmations "Error/Unknown". The
// PWM rows sit on the range borders: 80 is still a current, 81 and 251 are reserved, and 252 has a
// meaning of its own.
TEST(EvseText, RegisterPrinters) {
    struct Case {
        zyl::String (*printer)(unsigned char);
        unsigned char value;
        const char* text;
    };
    const Case cases[] = {
        {kesl::gridTypeToString, 0, "No Change"},
        {kesl::gridTypeToString, 6, "TN-S - UK grid - NC relay"},
        {kesl::gridTypeToString, 7, "<Unknown>"},
        {kesl::gridTypeConfirmToString, 0, "Error/Unknown"},
        {kesl::whMeasurementToString, 0, "No Change"},
        {kesl::whMeasurementToString, 15, "SDM630 ModBus"},
        {kesl::whMeasurementToString, 11, "<Unknown>"},
        {kesl::whMeasurementConfirmToString, 0, "Error/Unknown"},
        {kesl::whMeasurementConfirmToString, 10, "2000"},
        {kesl::evseTypeConfirmToString, 0, "Error/Unknown"},
        {kesl::evseTypeToString, 1, "EVSE with cable (no socket)"},
        {kesl::chargingAuthorizedToString, 134, "Start 5% PWM for ISO (priority)"},
        {kesl::chargingAuthorizedToString, 6, "<Unknown>"},
        {kesl::ppResistanceToString, 0, "<220 ohm (64A) or cable type"},
        {kesl::inputAdapterToString, 0, "<220 ohm (64A)"},
        {kesl::inputAdapterToString, 6, ">1500 ohm (not connected)"},
        {kesl::emergencyStopToString, 2, "Released but blocked (replug needed)"},
        {kesl::cpPwmToString, 0, "0A signaled"},
        {kesl::cpPwmToString, 80, "80A signaled"},
        {kesl::cpPwmToString, 81, "Reserved (81)"},
        {kesl::cpPwmToString, 251, "Reserved (251)"},
        {kesl::cpPwmToString, 252, "5% PWM (ISO 15118)"},
        {kesl::cpPwmToString, 255, "Continuous 12V"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The printer returns a temporary string; it lives until the end of this statement, so the
        // pointer from c_str() stays valid for the comparison.
        EXPECT_STREQ(c.printer(c.value).c_str(), c.text);
    }
}

// Set bits are turned into texts joined by a comma and a space: 0x30 has two bits set and gives
// two texts. Bits without a text leave no trace, so 0xC0 in the second warning byte and 0x0E in
// the second error byte read "None", just like zero.
TEST(EvseText, BitFieldPrinters) {
    struct Case {
        zyl::String (*printer)(unsigned char);
        unsigned char value;
        const char* text;
    };
    const Case cases[] = {
        {kesl::warningToString, 0x00, "No Warning"},
        {kesl::warningToString, 0x81,
         "Relay B (phase 2 and 3) could not close, Receiving data from another communication channel"},
        {kesl::warnings2ToString, 0x00, "None"},
        {kesl::warnings2ToString, 0xC0, "None"},
        {kesl::warnings2ToString, 0x21, "Low voltage, Paused by regular comm"},
        {kesl::errorToString, 0x00, "No Error"},
        {kesl::errorToString, 0x30, "Overvoltage, Overcurrent"},
        {kesl::errors2ToString, 0x0E, "None"},
        {kesl::errors2ToString, 0x11, "Overcurrent, Magnetic sensor error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(c.printer(c.value).c_str(), c.text);
    }
}

TEST(EvseRecords, AssignmentCopiesFlagsAndEmptiesZone) {
    kesl::EVSEInternalConfig source;
    kesl::EVSEInternalConfig target;
    // The zone starts filled, since an empty one could not show whether the assignment emptied it
    // or left it alone.
    target.ledZoneIndex.set(zyl::Optional<uint32_t>(3u));
    // The two records start with opposite states. For evseId the target's flag is cleared and the
    // source's value is set; for priority the source's flag is cleared and the target holds 7.
    // Only a copy of both value and flag gives the results below.
    target.evseId.clearChanged();
    source.evseId.set(5u);
    source.priority.clearChanged();
    target.priority.set(7u);

    target = source;
    EXPECT_FALSE(target.ledZoneIndex.value().hasValue());
    EXPECT_EQ(target.evseId.value(), 5u);
    EXPECT_TRUE(target.evseId.isChanged());
    // The source's priority was never set, so its 0 replaces the target's 7: the copy does not
    // skip unchanged fields.
    EXPECT_EQ(target.priority.value(), 0u);
    EXPECT_FALSE(target.priority.isChanged());
}
