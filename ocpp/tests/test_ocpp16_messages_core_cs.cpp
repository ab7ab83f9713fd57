// Converters of the core actions that the central system calls
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/core_cs_converters.h"
#include "ocpp16_converter_checks.h"

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;
using namespace convtest;

namespace {

// Error text expected when a negative connectorId is refused, shared by the ChangeAvailability,
// RemoteStartTransaction and UnlockConnector cases in the Reading test. Zero is a different case:
// UnlockConnector refuses it with an empty text, and the other two accept it.
const std::string UNSIGNED = "connectorId parameter is not an unsigned integer";

// Builds the profile whose written form is PROFILE_JSON. The two must be changed together, since
// samples() puts this object and that text into the same RemoteStartTransaction sample. Optional
// parts left unset here, such as an end of validity, have no member in the text.
ChargingProfile profile() {
    ChargingProfile p;
    p.chargingProfileId = 7;
    p.transactionId = 42;
    p.stackLevel = 2u;
    p.chargingProfilePurpose = ChargingProfilePurposeType::TxProfile;
    p.chargingProfileKind = ChargingProfileKindType::Relative;
    p.validFrom = date("2024-03-01T12:00:00Z");
    p.chargingSchedule.duration = 600;
    p.chargingSchedule.chargingRateUnit = ChargingRateUnitType::A;
    // 6.1 has no exact binary form, so the float holds a value near it, yet the expected text is
    // the short 6.1. The Reading test therefore compares this rate with EXPECT_FLOAT_EQ.
    p.chargingSchedule.minChargingRate = 6.1f;
    ChargingSchedulePeriod period;
    period.startPeriod = 0;
    period.limit = 16.0f;
    period.numberPhases = 3u;
    p.chargingSchedule.chargingSchedulePeriod = {period};
    return p;
}

// The pieces are joined by the compiler with nothing in between, so each one has to carry its own
// commas and quotes. As this is a plain pointer, users wrap the text before it in std::string;
// adding it to a bare literal would not compile.
const char* const PROFILE_JSON =
    R"({"chargingProfileId":7,"transactionId":42,"stackLevel":2,"chargingProfilePurpose":"TxProfile",)"
    R"("chargingProfileKind":"Relative","validFrom":"2024-03-01T12:00:00Z","chargingSchedule":{"duration":600,)"
    R"("chargingRateUnit":"A","minChargingRate":6.1,"chargingSchedulePeriod":[{"startPeriod":0,"limit":16.0,)"
    R"("numberPhases":3}]}})";

// Pairs filled messages with the exact JSON expected for them; the flag is true for a request and
// false for a confirmation. The three WrittenForms tests all take this list, so an entry added
// here is run through the round trip, the schemas and the ocpp rpc validator alike. Each entry
// must therefore be a message that is valid as a whole, and odd input belongs in the Reading test.
std::vector<Sample> samples() {
    std::vector<Sample> s;

    ChangeAvailabilityReq availability;
    // Largest 32-bit unsigned value. It does not fit a signed int, so writing it through one would
    // show up as a negative number. The Reading test covers the next value, 4294967296, which
    // throws.
    availability.connectorId = 4294967295u;
    availability.type = AvailabilityType::Operative;
    s.push_back(sample<ChangeAvailabilityReqConverter>(CHANGE_AVAILABILITY_ACTION, true, availability,
                                                       R"({"connectorId":4294967295,"type":"Operative"})"));
    // Relies on the defaults of the struct: connector 0 and Inoperative. Changing either default
    // breaks this sample even if the converter is untouched.
    s.push_back(sample<ChangeAvailabilityReqConverter>(CHANGE_AVAILABILITY_ACTION, true, ChangeAvailabilityReq{},
                                                       R"({"connectorId":0,"type":"Inoperative"})"));
    ChangeAvailabilityConf availability_conf;
    availability_conf.status = AvailabilityStatus::Scheduled;
    s.push_back(sample<ChangeAvailabilityConfConverter>(CHANGE_AVAILABILITY_ACTION, false, availability_conf,
                                                        R"({"status":"Scheduled"})"));

    ChangeConfigurationReq configuration;
    configuration.key.assign("HeartbeatInterval");
    // An empty text in a required field is still written as "value":"", whereas an unset optional
    // field is left out altogether.
    configuration.value.assign("");
    s.push_back(sample<ChangeConfigurationReqConverter>(CHANGE_CONFIGURATION_ACTION, true, configuration,
                                                        R"({"key":"HeartbeatInterval","value":""})"));
    ChangeConfigurationConf configuration_conf;
    configuration_conf.status = ConfigurationStatus::RebootRequired;
    s.push_back(sample<ChangeConfigurationConfConverter>(CHANGE_CONFIGURATION_ACTION, false, configuration_conf,
                                                         R"({"status":"RebootRequired"})"));

    s.push_back(sample<ClearCacheReqConverter>(CLEAR_CACHE_ACTION, true, ClearCacheReq{}, "{}"));
    ClearCacheConf clear_conf;
    clear_conf.status = ClearCacheStatus::Rejected;
    s.push_back(sample<ClearCacheConfConverter>(CLEAR_CACHE_ACTION, false, clear_conf, R"({"status":"Rejected"})"));

    // The three requests that follow cover the states of an optional list: filled, unset and set
    // but empty. Unset gives {} and empty gives "key":[], so the converter has to test whether the
    // list is set, not whether it has elements.
    GetConfigurationReq get;
    // setValue() marks the optional as set and hands back the list inside it. The resize has to
    // come before the indexing below, because operator[] on a vector does not add elements.
    get.key.setValue().resize(2);
    get.key.value()[0].assign("A");
    get.key.value()[1].assign("B");
    s.push_back(sample<GetConfigurationReqConverter>(GET_CONFIGURATION_ACTION, true, get, R"({"key":["A","B"]})"));
    s.push_back(sample<GetConfigurationReqConverter>(GET_CONFIGURATION_ACTION, true, GetConfigurationReq{}, "{}"));
    GetConfigurationReq get_empty;
    // The returned list is left alone on purpose of the sample: the call by itself turns an absent
    // list into a present, empty one.
    get_empty.key.setValue();
    s.push_back(sample<GetConfigurationReqConverter>(GET_CONFIGURATION_ACTION, true, get_empty, R"({"key":[]})"));
    GetConfigurationConf get_conf;
    KeyValue with_value;
    with_value.key.assign("HeartbeatInterval");
    // readonly is not assigned for this key, so the "readonly":false in the expected text comes
    // from the default of KeyValue.
    with_value.value.setValue().assign("10");
    KeyValue read_only;
    read_only.key.assign("NumberOfConnectors");
    // No value is set for this key. Its expected object has just key and readonly, which shows
    // that value is optional per key while readonly is written even when false.
    read_only.readonly = true;
    get_conf.configurationKey = std::vector<KeyValue>{with_value, read_only};
    get_conf.unknownKey.setValue().resize(1);
    get_conf.unknownKey.value()[0].assign("Nope");
    s.push_back(sample<GetConfigurationConfConverter>(
        GET_CONFIGURATION_ACTION, false, get_conf,
        R"({"configurationKey":[{"key":"HeartbeatInterval","readonly":false,"value":"10"},)"
        R"({"key":"NumberOfConnectors","readonly":true}],"unknownKey":["Nope"]})"));
    s.push_back(sample<GetConfigurationConfConverter>(GET_CONFIGURATION_ACTION, false, GetConfigurationConf{}, "{}"));
    GetConfigurationConf get_conf_empty;
    // Both lists are set without elements, so both appear as []; the default confirmation just
    // above has neither and is written as {}.
    get_conf_empty.configurationKey.setValue();
    get_conf_empty.unknownKey.setValue();
    s.push_back(sample<GetConfigurationConfConverter>(GET_CONFIGURATION_ACTION, false, get_conf_empty,
                                                      R"({"configurationKey":[],"unknownKey":[]})"));

    RemoteStartTransactionReq start;
    start.connectorId = 2u;
    start.idTag.assign("TAG-1");
    start.chargingProfile = profile();
    s.push_back(sample<RemoteStartTransactionReqConverter>(
        REMOTE_START_TRANSACTION_ACTION, true, start,
        std::string(R"({"connectorId":2,"idTag":"TAG-1","chargingProfile":)") + PROFILE_JSON + "}"));
    // With connectorId and chargingProfile unset, idTag is the one member left. Neither a null nor
    // a zero connector may be written in their place.
    RemoteStartTransactionReq start_bare;
    start_bare.idTag.assign("TAG-1");
    s.push_back(sample<RemoteStartTransactionReqConverter>(REMOTE_START_TRANSACTION_ACTION, true, start_bare,
                                                           R"({"idTag":"TAG-1"})"));
    RemoteStartTransactionConf start_conf;
    start_conf.status = RemoteStartStopStatus::Rejected;
    s.push_back(sample<RemoteStartTransactionConfConverter>(REMOTE_START_TRANSACTION_ACTION, false, start_conf,
                                                            R"({"status":"Rejected"})"));

    RemoteStopTransactionReq stop;
    // Transaction ids are signed and a negative one is written unchanged, unlike connector ids,
    // which are unsigned.
    stop.transactionId = -5;
    s.push_back(sample<RemoteStopTransactionReqConverter>(REMOTE_STOP_TRANSACTION_ACTION, true, stop,
                                                          R"({"transactionId":-5})"));
    // Uses the default status, which the expected text fixes as Accepted.
    s.push_back(sample<RemoteStopTransactionConfConverter>(REMOTE_STOP_TRANSACTION_ACTION, false,
                                                           RemoteStopTransactionConf{}, R"({"status":"Accepted"})"));

    ResetReq reset;
    reset.type = ResetType::Soft;
    s.push_back(sample<ResetReqConverter>(RESET_ACTION, true, reset, R"({"type":"Soft"})"));
    ResetConf reset_conf;
    reset_conf.status = ResetStatus::Rejected;
    s.push_back(sample<ResetConfConverter>(RESET_ACTION, false, reset_conf, R"({"status":"Rejected"})"));

    UnlockConnectorReq unlock;
    unlock.connectorId = 1u;
    s.push_back(sample<UnlockConnectorReqConverter>(UNLOCK_CONNECTOR_ACTION, true, unlock, R"({"connectorId":1})"));
    UnlockConnectorConf unlock_conf;
    unlock_conf.status = UnlockStatus::NotSupported;
    s.push_back(sample<UnlockConnectorConfConverter>(UNLOCK_CONNECTOR_ACTION, false, unlock_conf,
                                                     R"({"status":"NotSupported"})"));
    return s;
}

}  // namespace

// samples() builds a new list on each call, so the three tests share no message objects and can
// run alone or in any order.
TEST(Ocpp16CoreCentralSystemMessages, WrittenFormsReadBack) { checkRoundTrips(samples()); }

TEST(Ocpp16CoreCentralSystemMessages, WrittenFormsPassTheStackSchemas) { checkWithSchemas(samples()); }

TEST(Ocpp16CoreCentralSystemMessages, WrittenFormsPassOcppRpcValidator) { checkWithOcppRpc(samples()); }

// Each case gives a check on the message read, the JSON, the outcome and the expected error text.
// Refused stands for a value the converter rejects, and the message can still be checked
// afterwards; Throws stands for input of the wrong type, out of range or missing. Texts such as
// "IsString()", "false" and "data_.f.flags & kIntFlag" are conditions asserted inside RapidJSON,
// so they depend on the library's own wording. on<...>() without a lambda checks no fields.
TEST(Ocpp16CoreCentralSystemMessages, Reading) {
    // These texts have a character lying across the bound. Cutting at byte 50 or 500 would split
    // it, so the whole character is dropped and 49 or 499 bytes are expected back.
    const std::string key60 = acrossBound(50, 60);
    const std::string value510 = acrossBound(500, 510);
    // One-byte characters, so the cut falls exactly on the bound and all 50 bytes are kept,
    // against 49 for key60.
    const std::string longKey = std::string(60, 'k');
    checkReads({
        // ChangeAvailability: 0 accepted; a negative connector is refused, type still read
        {on<ChangeAvailabilityReqConverter>([](const ChangeAvailabilityReq& r) {
             EXPECT_EQ(r.connectorId, 0u);
             EXPECT_EQ(r.type, AvailabilityType::Inoperative);
         }),
         R"({"connectorId":0,"type":"Inoperative"})", Outcome::Ok, ""},
        {on<ChangeAvailabilityReqConverter>([](const ChangeAvailabilityReq& r) {
             // The refused -1 must leave 0 here and not wrap round to 4294967295, which is itself
             // an accepted connector id.
             EXPECT_EQ(r.connectorId, 0u);
             EXPECT_EQ(r.type, AvailabilityType::Operative);
         }),
         R"({"connectorId":-1,"type":"Operative"})", Outcome::Refused, UNSIGNED},
        {on<ChangeAvailabilityReqConverter>([](const ChangeAvailabilityReq& r) {
             EXPECT_EQ(r.connectorId, 4294967295u);
         }),
         R"({"connectorId":4294967295,"type":"Operative"})", Outcome::Ok, ""},
        {on<ChangeAvailabilityReqConverter>(), R"({"connectorId":4294967296,"type":"Operative"})", Outcome::Throws,
         "connectorId parameter is out of range"},
        {on<ChangeAvailabilityReqConverter>(), R"({"connectorId":1.5,"type":"Operative"})", Outcome::Throws,
         "data_.f.flags & kIntFlag"},
        {on<ChangeAvailabilityReqConverter>(), R"({"connectorId":1})", Outcome::Throws, "false"},

        // ChangeConfiguration: texts cut to their bounds on a whole character
        {on<ChangeConfigurationReqConverter>([&](const ChangeConfigurationReq& r) {
             EXPECT_EQ(r.key.str(), longKey.substr(0, 50));
             EXPECT_EQ(r.value.str(), value510.substr(0, 499));
         }),
         R"({"key":")" + longKey + R"(","value":")" + value510 + R"("})", Outcome::Ok, ""},
        {on<ChangeConfigurationReqConverter>([&](const ChangeConfigurationReq& r) {
             EXPECT_EQ(r.key.str(), key60.substr(0, 49));
         }),
         R"({"key":")" + key60 + R"(","value":"1"})", Outcome::Ok, ""},
        {on<ChangeConfigurationReqConverter>(), R"({"key":"K","value":10})", Outcome::Throws, "IsString()"},

        // ClearCache: nothing to read
        {on<ClearCacheReqConverter>(), R"({"unknown":1})", Outcome::Ok, ""},

        // GetConfiguration: lists absent, empty, one; keys cut
        {on<GetConfigurationReqConverter>([](const GetConfigurationReq& r) { EXPECT_FALSE(r.key.isSet()); }), "{}",
         Outcome::Ok, ""},
        {on<GetConfigurationReqConverter>([](const GetConfigurationReq& r) {
             // ASSERT_TRUE leaves the lambda on failure, so value() is not reached for an unset
             // list. EXPECT_TRUE would carry on to it.
             ASSERT_TRUE(r.key.isSet());
             EXPECT_TRUE(r.key.value().empty());
         }),
         R"({"key":[]})", Outcome::Ok, ""},
        {on<GetConfigurationReqConverter>([&](const GetConfigurationReq& r) {
             ASSERT_EQ(r.key.value().size(), 1u);
             EXPECT_EQ(r.key.value()[0].str(), key60.substr(0, 49));
         }),
         R"({"key":[")" + key60 + R"("]})", Outcome::Ok, ""},
        {on<GetConfigurationReqConverter>(), R"({"key":"A"})", Outcome::Throws, "IsArray()"},
        {on<GetConfigurationReqConverter>(), R"({"key":[1]})", Outcome::Throws, "IsString()"},
        {on<GetConfigurationConfConverter>([](const GetConfigurationConf& r) {
             ASSERT_TRUE(r.configurationKey.isSet());
             const auto& keys = r.configurationKey.value();
             // The size has to be asserted before keys[0] and keys[1] are used, since indexing
             // past the end of a vector is undefined.
             ASSERT_EQ(keys.size(), 2u);
             EXPECT_EQ(keys[0].key.str(), "A");
             EXPECT_TRUE(keys[0].readonly);
             ASSERT_TRUE(keys[0].value.isSet());
             EXPECT_EQ(keys[0].value.value().str(), "10");
             EXPECT_EQ(keys[1].key.str(), "B");
             // A key without a value is accepted. A key without readonly is not: a later case
             // leaves it out and expects a throw.
             EXPECT_FALSE(keys[1].value.isSet());
             EXPECT_FALSE(r.unknownKey.isSet());
         }),
         R"({"configurationKey":[{"key":"A","readonly":true,"value":"10"},{"key":"B","readonly":false}]})",
         Outcome::Ok, ""},
        {on<GetConfigurationConfConverter>([](const GetConfigurationConf& r) {
             // A list missing from the JSON stays unset, while the empty unknownKey is set with no
             // elements, so a reader can tell the two apart.
             EXPECT_FALSE(r.configurationKey.isSet());
             ASSERT_TRUE(r.unknownKey.isSet());
             EXPECT_TRUE(r.unknownKey.value().empty());
         }),
         R"({"unknownKey":[]})", Outcome::Ok, ""},
        {on<GetConfigurationConfConverter>(), R"({"configurationKey":[{"key":"A"}]})", Outcome::Throws, "false"},
        {on<GetConfigurationConfConverter>(), R"({"configurationKey":[{"key":"A","readonly":"yes"}]})",
         Outcome::Throws, "IsBool()"},

        // RemoteStartTransaction: connector optional, 0 accepted; no profile read after a refusal
        {on<RemoteStartTransactionReqConverter>([](const RemoteStartTransactionReq& r) {
             EXPECT_FALSE(r.connectorId.isSet());
             EXPECT_FALSE(r.chargingProfile.isSet());
             EXPECT_EQ(r.idTag.str(), "TAG");
         }),
         R"({"idTag":"TAG"})", Outcome::Ok, ""},
        {on<RemoteStartTransactionReqConverter>([](const RemoteStartTransactionReq& r) {
             // Connector 0 given explicitly must be set, in contrast to the previous case, where
             // the member is absent and the optional stays unset.
             ASSERT_TRUE(r.connectorId.isSet());
             EXPECT_EQ(r.connectorId.value(), 0u);
         }),
         R"({"connectorId":0,"idTag":"TAG"})", Outcome::Ok, ""},
        {on<RemoteStartTransactionReqConverter>([](const RemoteStartTransactionReq& r) {
             // The connector is stored as 0 and idTag is still read despite the refusal. The
             // profile text is valid, as the next case reads it with connector 1, so its absence
             // here is due to the -1 alone.
             EXPECT_EQ(r.connectorId.value(), 0u);
             EXPECT_EQ(r.idTag.str(), "TAG");
             EXPECT_FALSE(r.chargingProfile.isSet());
         }),
         std::string(R"({"connectorId":-1,"idTag":"TAG","chargingProfile":)") + PROFILE_JSON + "}", Outcome::Refused,
         UNSIGNED},
        {on<RemoteStartTransactionReqConverter>([](const RemoteStartTransactionReq& r) {
             // Reading goes down into the nested schedule. The case after this one shows that a
             // refusal raised inside the profile, for validTo "tomorrow", becomes the outcome of
             // the whole request along with its text.
             ASSERT_TRUE(r.chargingProfile.isSet());
             EXPECT_EQ(r.chargingProfile.value().chargingProfileId, 7);
             EXPECT_FLOAT_EQ(r.chargingProfile.value().chargingSchedule.minChargingRate.value(), 6.1f);
         }),
         std::string(R"({"connectorId":1,"idTag":"TAG","chargingProfile":)") + PROFILE_JSON + "}", Outcome::Ok, ""},
        {on<RemoteStartTransactionReqConverter>(),
         R"({"idTag":"T","chargingProfile":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile",)"
         R"("chargingProfileKind":"Absolute","validTo":"tomorrow","chargingSchedule":{"chargingRateUnit":"W",)"
         R"("chargingSchedulePeriod":[]}}})",
         Outcome::Refused, "validTo parameter is not a valid date-time object"},
        {on<RemoteStartTransactionReqConverter>(), R"({"connectorId":1})", Outcome::Throws, "false"},

        // RemoteStopTransaction: signed, unchecked
        {on<RemoteStopTransactionReqConverter>([](const RemoteStopTransactionReq& r) {
             // The sign is kept and no minimum applies. The limit is that of the type: 2147483648
             // in the next case is one more than a 32-bit signed integer can hold, and it throws.
             EXPECT_EQ(r.transactionId, -5);
         }),
         R"({"transactionId":-5})", Outcome::Ok, ""},
        {on<RemoteStopTransactionReqConverter>(), R"({"transactionId":2147483648})", Outcome::Throws,
         "transactionId parameter is out of range"},

        // Reset
        {on<ResetReqConverter>([](const ResetReq& r) { EXPECT_EQ(r.type, ResetType::Hard); }), R"({"type":"Hard"})",
         Outcome::Ok, ""},
        {on<ResetReqConverter>(), R"({"type":0})", Outcome::Throws, "IsString()"},

        // UnlockConnector: 0 stored and refused with the code only
        {on<UnlockConnectorReqConverter>([](const UnlockConnectorReq& r) { EXPECT_EQ(r.connectorId, 0u); }),
         R"({"connectorId":0})", Outcome::Refused, ""},
        {on<UnlockConnectorReqConverter>([](const UnlockConnectorReq& r) { EXPECT_EQ(r.connectorId, 0u); }),
         R"({"connectorId":-3})", Outcome::Refused, UNSIGNED},
        {on<UnlockConnectorReqConverter>([](const UnlockConnectorReq& r) { EXPECT_EQ(r.connectorId, 1u); }),
         R"({"connectorId":1})", Outcome::Ok, ""},

        // Confirmations: a missing status
        {on<UnlockConnectorConfConverter>(), "{}", Outcome::Throws, "false"},
    });
}

// Covers a status value that has no name. The member is still written, with an empty string,
// instead of being left out or causing a throw. It stands apart from samples() because just the
// written text is checked, with no reading back or schema.
TEST(Ocpp16CoreCentralSystemMessages, EnumerationWithoutTextIsWrittenEmpty) {
    ResetConf conf;
    conf.status = static_cast<ResetStatus>(9);
    EXPECT_EQ(write<ResetConfConverter>(conf), R"({"status":""})");
}
