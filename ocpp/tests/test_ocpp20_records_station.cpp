// OCPP 2.0.1 network connection profile, station, modem, firmware and log records
#include "messages/ocpp20/station_converters.h"
#include "ocpp20_records_support.h"

using namespace ocpp::types::ocpp20;
using records20::fixture;
using records20::read;
using records20::write;

namespace {

// A bare member without braces, so it can be spliced straight after an opening brace; the piece
// that follows must then begin with a comma. It is defined before the longer fixtures because
// constants in one source file are initialised in order of definition, and they copy its text.
const std::string CD = R"("customData":{"vendorId":"acme"})";
// Carries its own quotes, so it is joined in as a complete JSON value.
const std::string AT = R"("2024-01-31T12:34:56Z")";
const std::string APN = R"({"apn":"internet","apnAuthentication":"AUTO"})";
const std::string APN_MAX =
    R"({)" + CD +
    R"(,"apn":"internet","apnUserName":"user","apnPassword":"secret","simPin":1234,)"
    R"("preferredNetwork":"26201","useOnlyPreferredNetwork":false,"apnAuthentication":"CHAP"})";
const std::string VPN = R"({"server":"vpn.example.com","user":"u","password":"p","key":"k","type":"IKEv2"})";
const std::string VPN_MAX =
    R"({)" + CD +
    R"(,"server":"vpn.example.com","user":"u","group":"g","password":"p","key":"k","type":"PPTP"})";
// Also the starting text of the out-of-table test below, which searches it for Wired0; taking that
// word out would make the replace there throw std::out_of_range.
const std::string PROFILE =
    R"({"ocppVersion":"OCPP20","ocppTransport":"JSON","ocppCsmsUrl":"wss://csms.example.com/ocpp",)"
    R"("messageTimeout":30,"securityProfile":2,"ocppInterface":"Wired0"})";

// Pairs each schema type name with JSON read by the matching converter, first with few members and
// then with the optional ones filled in. The larger texts also carry edge values: a negative
// timeout, security profile 0 and a modem object with no members.
TEST(Ocpp20StationRecords, MinimalAndMaximalFixturesComeBackValid) {
    records20::checkFixtures({
        fixture<APNTypeConverter>("APNType", APN),
        fixture<APNTypeConverter>("APNType", APN_MAX),
        fixture<VPNTypeConverter>("VPNType", VPN),
        fixture<VPNTypeConverter>("VPNType", VPN_MAX),
        fixture<NetworkConnectionProfileTypeConverter>("NetworkConnectionProfileType", PROFILE),
        fixture<NetworkConnectionProfileTypeConverter>(
            "NetworkConnectionProfileType",
            R"({)" + CD + R"(,"apn":)" + APN_MAX +
                R"(,"ocppVersion":"OCPP16","ocppTransport":"SOAP",)"
                R"("ocppCsmsUrl":"ws://10.0.0.1:8080/","messageTimeout":-1,"securityProfile":0,)"
                R"("ocppInterface":"Wireless3","vpn":)" +
                VPN_MAX + "}"),
        fixture<ModemTypeConverter>("ModemType", "{}"),
        fixture<ModemTypeConverter>(
            "ModemType", R"({)" + CD + R"(,"iccid":"89490200001234567890","imsi":"262011234567890"})"),
        fixture<ChargingStationTypeConverter>("ChargingStationType", R"({"model":"W1","vendorName":"Acme"})"),
        // The modem between the model and the vendor
        fixture<ChargingStationTypeConverter>(
            "ChargingStationType",
            R"({)" + CD +
                R"(,"serialNumber":"SN-1","model":"W1","modem":{},"vendorName":"Acme","firmwareVersion":"1.2.3"})"),
        fixture<FirmwareTypeConverter>(
            "FirmwareType", R"({"location":"https://fw.example.com/1.bin","retrieveDateTime":)" + AT + "}"),
        fixture<FirmwareTypeConverter>(
            "FirmwareType", R"({)" + CD + R"(,"location":"ftp://fw/1.bin","retrieveDateTime":)" + AT +
                                R"(,"installDateTime":"2024-02-01T00:00:00Z",)"
                                R"("signingCertificate":"-----BEGIN","signature":"c2ln"})"),
        fixture<LogParametersTypeConverter>("LogParametersType",
                                            R"({"remoteLocation":"https://logs.example.com/"})"),
        fixture<LogParametersTypeConverter>(
            "LogParametersType", R"({)" + CD + R"(,"remoteLocation":"ftp://logs/","oldestTimestamp":)" + AT +
                                     R"(,"latestTimestamp":"2024-02-01T00:00:00Z"})"),
    });
}

// Starts from a profile that reads cleanly and spoils one member, so the schema's refusal can only
// come from the interface text.
TEST(Ocpp20StationRecords, WhatTheRulesWriteTheSchemasRefuse) {
    records20::Validator validator;
    ASSERT_TRUE(validator.started());
    NetworkConnectionProfileType profile;
    ASSERT_TRUE(read<NetworkConnectionProfileTypeConverter>(PROFILE, profile).ok);
    // The cast puts in a number that has no row in the text table; writing it gives an empty
    // string instead of failing.
    profile.ocppInterface = static_cast<OCPPInterfaceEnumType>(8);
    std::string expected = PROFILE;
    // Six is the length of Wired0. Only the letters go and the quotes stay, which leaves
    // "ocppInterface":"" as the expected output.
    expected.replace(expected.find("Wired0"), 6, "");
    records20::expectRefused(validator, "NetworkConnectionProfileType",
                             write<NetworkConnectionProfileTypeConverter>(profile).json, expected,
                             records20::NOT_IN_TABLE);
}

// Shows that one refused date-time stops the lookup of the date-times after it, while plain
// members are still read.
TEST(Ocpp20StationRecords, DateTimesAfterARefusalAreNotLookedUp) {
    struct Case {
        std::string input;
        std::string message;
        // Text of the failed assertion, or empty when the read should end in an ordinary refusal
        // with a message.
        std::string thrown;
    };
    // In the first two rows both timestamps are bad, yet the message names only the oldest. The
    // last row lacks remoteLocation, so the read throws before its bad timestamp can be reported.
    const std::vector<Case> cases{
        {R"({"remoteLocation":"x","oldestTimestamp":"old","latestTimestamp":5})",
         "oldestTimestamp parameter is not a valid date-time object", ""},
        {R"({"remoteLocation":"x","oldestTimestamp":null,"latestTimestamp":"new"})",
         "oldestTimestamp parameter is not a valid date-time object", ""},
        {R"({"remoteLocation":"x","latestTimestamp":"noon"})",
         "latestTimestamp parameter is not a valid date-time object", ""},
        {R"({"oldestTimestamp":"old"})", "", "false"},
    };
    for (const Case& c : cases) {
        LogParametersType log;
        const records20::Outcome out = read<LogParametersTypeConverter>(c.input, log);
        EXPECT_EQ(out.thrown, c.thrown) << c.input;
        // When the read throws, no error has been filled in yet, so message and code still hold
        // the word preset.
        EXPECT_EQ(out.message, c.thrown.empty() ? c.message : "preset") << c.input;
        EXPECT_EQ(out.code, c.thrown.empty() ? "TypeConstraintViolation" : "preset") << c.input;
        // Being set means the member was looked up, not that it was valid: "noon" is refused and
        // still leaves it set. In the first two rows latestTimestamp is present but stays unset,
        // which proves the lookup was skipped.
        EXPECT_EQ(log.latestTimestamp.isSet(), c.input.find("noon") != std::string::npos) << c.input;
    }
    // A refused retrieval time: the plain members after it are still read
    FirmwareType firmware;
    // Both dates are bad here. The message names the first, the second stays unset, and the
    // signature behind them still arrives.
    const records20::Outcome out = read<FirmwareTypeConverter>(
        R"({"location":"l","retrieveDateTime":"now","installDateTime":"later","signature":"s"})", firmware);
    EXPECT_EQ(out.message, "retrieveDateTime parameter is not a valid date-time object");
    EXPECT_FALSE(firmware.installDateTime.isSet());
    EXPECT_EQ(firmware.signature.value().str(), "s");
}

}  // namespace
