#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/json/json_validator.h"

namespace fs = std::filesystem;
using ocpp::json::JsonValidator;

namespace {

const std::string SCHEMAS = KESL_SOURCE_DIR "/schemas/";

const char* const TEXT_REQUIRED =
    "Object is missing the following members required by the schema: '%missing'.";
const char* const TEXT_TYPE = "Property has a type '%actual' that is not in the following list: '%expected'.";
const char* const TEXT_MAX_LENGTH = "String '%actual' is longer than the 'maxLength' value '%expected'.";
const char* const TEXT_ENUM = "Property has a value that is not one of its allowed enumerated values.";
const char* const TEXT_ADDITIONAL =
    "Object has an additional member '%disallowed' that is not allowed by the schema.";
const char* const TEXT_MULTIPLE = "Number '%actual' is not a multiple of the 'multipleOf' value '%expected'.";

rapidjson::Document parse(const std::string& json) {
    rapidjson::Document document;
    document.Parse(json.c_str());
    EXPECT_FALSE(document.HasParseError()) << json;
    return document;
}

/** @brief A folder of its own for schema files written by a test */
class SchemaFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("ocpp_json_validator_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string write(const std::string& name, const std::string& text) {
        std::string path = (m_dir / name).string();
        std::ofstream file(path, std::ios::binary);
        file << text;
        return path;
    }

    fs::path m_dir;
};

}  // namespace

// ------------------------------------------------------------------ loading

TEST_F(SchemaFiles, InitFailuresReportTheirTextAndKeepThePreviousSchema) {
    JsonValidator validator;
    ASSERT_TRUE(validator.init(write("object.json", R"({"type":"object","required":["a"]})")));
    EXPECT_EQ(validator.lastError(), "");

    struct Case {
        std::string path;
        std::string error;
    };
    const std::string missing = (m_dir / "nowhere" / "missing.json").string();
    const std::vector<Case> cases = {
        {missing, "Unable to open schema file : " + missing},
        {write("empty.json", ""), "The document is empty."},
        {write("two.json", "{} {}"), "The document root must not be followed by other values."},
        {write("comma.json", R"({"type":"object" "x":1})"), "Missing a comma or '}' after an object member."},
        {write("trailing.json", R"({"type":"object",})"), "Missing a name for object member."},
        {write("bom.json", "\xEF\xBB\xBF{}"), "Invalid value."},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(validator.init(c.path)) << c.path;
        EXPECT_EQ(validator.lastError(), c.error) << c.path;
        // The schema loaded first is still in force
        EXPECT_TRUE(validator.isValid(parse(R"({"a":1})")));
        EXPECT_FALSE(validator.isValid(parse(R"({"b":1})")));
    }

    // A successful init replaces the schema and clears the text
    ASSERT_TRUE(validator.init(write("string.json", R"({"type":"string"})")));
    EXPECT_EQ(validator.lastError(), "");
    EXPECT_TRUE(validator.isValid(parse(R"("x")")));
}

TEST_F(SchemaFiles, SuccessfulValidationKeepsTheEarlierFailureText) {
    JsonValidator validator;
    ASSERT_TRUE(validator.init(write("s.json", R"({"type":"object","required":["a"]})")));
    EXPECT_FALSE(validator.isValid(parse("{}")));
    EXPECT_EQ(validator.lastError(), TEXT_REQUIRED);
    EXPECT_TRUE(validator.isValid(parse(R"({"a":true})")));
    EXPECT_EQ(validator.lastError(), TEXT_REQUIRED);
}

TEST(JsonValidatorSchemas, EveryInstalledSchemaLoads) {
    std::size_t count16 = 0;
    std::size_t count20 = 0;
    for (const auto& dir : {std::string("ocpp16"), std::string("ocpp20")}) {
        ASSERT_TRUE(fs::is_directory(SCHEMAS + dir)) << "schemas not installed: run scripts/install-deps.sh";
        for (const auto& entry : fs::directory_iterator(SCHEMAS + dir)) {
            JsonValidator validator;
            EXPECT_TRUE(validator.init(entry.path().string()))
                << entry.path() << ": " << validator.lastError();
            (dir == "ocpp16" ? count16 : count20)++;
        }
    }
    EXPECT_EQ(count16, 78u);
    EXPECT_EQ(count20, 128u);
}

// ------------------------------------------------------------------ official schemas

struct PayloadCase {
    const char* schema;
    const char* payload;
    const char* error;  // nullptr: valid
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.schema << " " << c.payload; }

class OfficialSchemas : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(OfficialSchemas, ValidateAsSpecified) {
    const PayloadCase& c = GetParam();
    JsonValidator validator;
    ASSERT_TRUE(validator.init(SCHEMAS + c.schema)) << validator.lastError();
    bool valid = validator.isValid(parse(c.payload));
    if (c.error == nullptr) {
        EXPECT_TRUE(valid) << c.payload << " -> " << validator.lastError();
    } else {
        EXPECT_FALSE(valid) << c.payload;
        EXPECT_EQ(validator.lastError(), c.error) << c.payload;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ocpp16, OfficialSchemas, ::testing::Values(
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":"M"})", nullptr},
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V"})", TEXT_REQUIRED},
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":5})", TEXT_TYPE},
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":"M","extra":1})", TEXT_ADDITIONAL},
    // 50 characters fit, 51 do not; maxLength counts characters, not bytes
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":"12345678901234567890123456789012345678901234567890"})", nullptr},
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":"123456789012345678901234567890123456789012345678901"})", TEXT_MAX_LENGTH},
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":"ééééééééééééééééééééééééééééééééééééééééééééééééé"})", nullptr},
    PayloadCase{"ocpp16/BootNotification.json", R"(["V","M"])", TEXT_TYPE},
    PayloadCase{"ocpp16/BootNotificationResponse.json", R"({"status":"Accepted","currentTime":"2024-01-01T00:00:00Z","interval":300})", nullptr},
    PayloadCase{"ocpp16/BootNotificationResponse.json", R"({"status":"Accepted","currentTime":"2024-01-01T00:00:00Z","interval":300.5})", nullptr},
    PayloadCase{"ocpp16/BootNotificationResponse.json", R"({"status":"accepted","currentTime":"2024-01-01T00:00:00Z","interval":300})", TEXT_ENUM},
    PayloadCase{"ocpp16/StatusNotification.json", R"({"connectorId":1,"errorCode":"NoError","status":"Charging"})", nullptr},
    PayloadCase{"ocpp16/StatusNotification.json", R"({"connectorId":1,"errorCode":"NoError","status":"Plugged"})", TEXT_ENUM},
    PayloadCase{"ocpp16/StatusNotification.json", R"({"connectorId":1.0,"errorCode":"NoError","status":"Charging"})", TEXT_TYPE},
    // The first violation in document order is reported
    PayloadCase{"ocpp16/StatusNotification.json", R"({"connectorId":"1","errorCode":"Bad","status":"Charging"})", TEXT_TYPE},
    PayloadCase{"ocpp16/MeterValues.json", R"({"connectorId":1,"meterValue":[{"timestamp":"2024-01-01T00:00:00Z","sampledValue":[{"value":"1","measurand":"Voltage"}]}]})", nullptr},
    PayloadCase{"ocpp16/MeterValues.json", R"({"connectorId":1,"meterValue":[{"timestamp":"2024-01-01T00:00:00Z","sampledValue":[{"measurand":"Voltage"}]}]})", TEXT_REQUIRED},
    PayloadCase{"ocpp16/MeterValues.json", R"({"connectorId":1,"meterValue":[{"timestamp":"2024-01-01T00:00:00Z","sampledValue":[{"value":"1","unit":"Volt"}]}]})", TEXT_ENUM},
    PayloadCase{"ocpp16/GetConfigurationResponse.json", R"({"configurationKey":[{"key":"HeartbeatInterval","readonly":false,"value":"300"}],"unknownKey":["X"]})", nullptr},
    PayloadCase{"ocpp16/GetConfigurationResponse.json", R"({"configurationKey":[{"key":"HeartbeatInterval","readonly":"no"}]})", TEXT_TYPE}
));

// Charging limits carry multipleOf 0.1: decimal values must pass despite binary rounding
INSTANTIATE_TEST_SUITE_P(MultipleOf, OfficialSchemas, ::testing::Values(
    PayloadCase{"ocpp16/SetChargingProfile.json", R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.2},{"startPeriod":60,"limit":6.1},{"startPeriod":120,"limit":0.3},{"startPeriod":180,"limit":0.7},{"startPeriod":240,"limit":32},{"startPeriod":300,"limit":0}],"minChargingRate":6.1}}})", nullptr},
    PayloadCase{"ocpp16/SetChargingProfile.json", R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.05}]}}})", TEXT_MULTIPLE},
    PayloadCase{"ocpp16/SetChargingProfile.json", R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":10.0},{"startPeriod":1,"limit":-7.3},{"startPeriod":2,"limit":3.33}]}}})", TEXT_MULTIPLE},
    PayloadCase{"ocpp16/RemoteStartTransaction.json", R"({"idTag":"TAG","chargingProfile":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative","chargingSchedule":{"chargingRateUnit":"W","chargingSchedulePeriod":[{"startPeriod":0,"limit":11000.1}]}}})", nullptr},
    PayloadCase{"ocpp16/GetCompositeScheduleResponse.json", R"({"status":"Accepted","connectorId":1,"chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.2}],"minChargingRate":0.1}})", nullptr}
));

// 2.0.1 schemas reach their types through local "$ref"s to "#/definitions/..."
INSTANTIATE_TEST_SUITE_P(Ocpp201, OfficialSchemas, ::testing::Values(
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","chargingStation":{"model":"M","vendorName":"V","modem":{"iccid":"1"}}})", nullptr},
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"Switched","chargingStation":{"model":"M","vendorName":"V"}})", TEXT_ENUM},
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","chargingStation":{"model":"M"}})", TEXT_REQUIRED},
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","chargingStation":{"model":"M","vendorName":"V","colour":"red"}})", TEXT_ADDITIONAL},
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","chargingStation":{"model":"M","vendorName":"V","modem":{"iccid":"123456789012345678901"}}})", TEXT_MAX_LENGTH},
    // customData is open for vendor extensions, but needs its vendorId
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","customData":{"vendorId":"X","anything":[1,2]},"chargingStation":{"model":"M","vendorName":"V"}})", nullptr},
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","customData":{"anything":1},"chargingStation":{"model":"M","vendorName":"V"}})", TEXT_REQUIRED},
    PayloadCase{"ocpp20/SetChargingProfileRequest.json", R"({"evseId":1,"chargingProfile":{"id":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":[{"id":1,"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.2}]}]}})", nullptr},
    PayloadCase{"ocpp20/SetChargingProfileRequest.json", R"({"evseId":1,"chargingProfile":{"id":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":[]}})", "Array of length '%actual' is shorter than the 'minItems' value '%expected'."}
));
// clang-format on

// ------------------------------------------------------------------ every check's text

struct KeywordCase {
    const char* schema;
    const char* payload;
    const char* error;  // nullptr: valid
};

void PrintTo(const KeywordCase& c, std::ostream* os) { *os << c.schema << " " << c.payload; }

class Keywords : public SchemaFiles, public ::testing::WithParamInterface<KeywordCase> {};

TEST_P(Keywords, ReportTheTemplateOfTheFailedCheck) {
    const KeywordCase& c = GetParam();
    JsonValidator validator;
    ASSERT_TRUE(validator.init(write("schema.json", c.schema))) << validator.lastError();
    bool valid = validator.isValid(parse(c.payload));
    if (c.error == nullptr) {
        EXPECT_TRUE(valid) << c.schema << " / " << c.payload << " -> " << validator.lastError();
    } else {
        EXPECT_FALSE(valid) << c.schema << " / " << c.payload;
        EXPECT_EQ(validator.lastError(), c.error) << c.schema << " / " << c.payload;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Numbers, Keywords, ::testing::Values(
    KeywordCase{R"({"maximum":10})", "10", nullptr},
    KeywordCase{R"({"maximum":10})", "10.5", "Number '%actual' is greater than the 'maximum' value '%expected'."},
    KeywordCase{R"({"maximum":10,"exclusiveMaximum":true})", "10", "Number '%actual' is greater than or equal to the 'exclusiveMaximum' value '%expected'."},
    KeywordCase{R"({"minimum":-1})", "-2", "Number '%actual' is less than the 'minimum' value '%expected'."},
    KeywordCase{R"({"minimum":0,"exclusiveMinimum":true})", "0.0", "Number '%actual' is less than or equal to the 'exclusiveMinimum' value '%expected'."},
    KeywordCase{R"({"minimum":0})", "18446744073709551615", nullptr},
    KeywordCase{R"({"maximum":9223372036854775807})", "18446744073709551615", "Number '%actual' is greater than the 'maximum' value '%expected'."},
    KeywordCase{R"({"multipleOf":5})", "-15", nullptr},
    KeywordCase{R"({"multipleOf":5})", "7", TEXT_MULTIPLE},
    KeywordCase{R"({"multipleOf":0.01})", "19.99", nullptr},
    KeywordCase{R"({"multipleOf":0.01})", "19.995", TEXT_MULTIPLE},
    KeywordCase{R"({"multipleOf":0.1})", "123456789.1", nullptr},
    KeywordCase{R"({"type":"integer"})", "3", nullptr},
    KeywordCase{R"({"type":"integer"})", "3.0", TEXT_TYPE},
    KeywordCase{R"({"type":"number"})", "3", nullptr},
    KeywordCase{R"({"type":["string","null"]})", "null", nullptr},
    KeywordCase{R"({"type":["string","null"]})", "false", TEXT_TYPE}
));

INSTANTIATE_TEST_SUITE_P(Strings, Keywords, ::testing::Values(
    KeywordCase{R"({"minLength":2})", R"("a")", "String '%actual' is shorter than the 'minLength' value '%expected'."},
    KeywordCase{R"({"maxLength":2})", R"("abc")", TEXT_MAX_LENGTH},
    KeywordCase{R"({"maxLength":2})", R"("\u00e9\u00e9")", nullptr},
    KeywordCase{R"({"pattern":"^[0-9]+$"})", R"("123")", nullptr},
    KeywordCase{R"({"pattern":"^[0-9]+$"})", R"("12a")", "String '%actual' does not match the 'pattern' regular expression."},
    KeywordCase{R"({"maxLength":3,"minLength":1})", "12345", nullptr}
));

INSTANTIATE_TEST_SUITE_P(Arrays, Keywords, ::testing::Values(
    KeywordCase{R"({"maxItems":1})", "[1,2]", "Array of length '%actual' is longer than the 'maxItems' value '%expected'."},
    KeywordCase{R"({"minItems":3})", "[1,2]", "Array of length '%actual' is shorter than the 'minItems' value '%expected'."},
    KeywordCase{R"({"uniqueItems":true})", R"([{"a":1,"b":[2]},{"b":[2],"a":1}])", "Array has duplicate items at indices '%duplicates' but 'uniqueItems' is true."},
    KeywordCase{R"({"uniqueItems":true})", R"([1,"1",true,null,[1]])", nullptr},
    KeywordCase{R"({"items":[{"type":"string"}],"additionalItems":false})", R"(["a",2])", "Array has an additional item at index '%disallowed' that is not allowed by the schema."},
    KeywordCase{R"({"items":[{"type":"string"}],"additionalItems":{"type":"integer"}})", R"(["a",2,3])", nullptr},
    KeywordCase{R"({"items":{"type":"integer"}})", R"([1,"2"])", TEXT_TYPE}
));

INSTANTIATE_TEST_SUITE_P(Objects, Keywords, ::testing::Values(
    KeywordCase{R"({"maxProperties":1})", R"({"a":1,"b":2})", "Object has '%actual' members which is more than 'maxProperties' value '%expected'."},
    KeywordCase{R"({"minProperties":1})", "{}", "Object has '%actual' members which is less than 'minProperties' value '%expected'."},
    KeywordCase{R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})", R"({"x-a":"s"})", nullptr},
    KeywordCase{R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})", R"({"x-a":1})", "Object has 'patternProperties' that are not allowed by the schema."},
    KeywordCase{R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})", R"({"y":1})", TEXT_ADDITIONAL},
    KeywordCase{R"({"additionalProperties":{"type":"integer"}})", R"({"a":1,"b":"2"})", TEXT_TYPE},
    KeywordCase{R"({"dependencies":{"a":["b"]}})", R"({"a":1})", "Object has missing property or schema dependencies, refer to following errors."},
    KeywordCase{R"({"dependencies":{"a":{"required":["c"]}}})", R"({"a":1,"c":2})", nullptr},
    KeywordCase{R"({"dependencies":{"a":{"required":["c"]}}})", R"({"a":1})", "Object has missing property or schema dependencies, refer to following errors."}
));

INSTANTIATE_TEST_SUITE_P(Combinations, Keywords, ::testing::Values(
    KeywordCase{R"({"enum":[1,"a",{"k":[true]}]})", R"({"k":[true]})", nullptr},
    KeywordCase{R"({"enum":[1,"a"]})", "1.0", nullptr},
    KeywordCase{R"({"enum":[1,"a"]})", R"("b")", TEXT_ENUM},
    KeywordCase{R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "5", "Property matched more than one of the sub-schemas specified by 'oneOf', indices '%matches'."},
    KeywordCase{R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "true", "Property did not match any of the sub-schemas specified by 'oneOf', refer to following errors."},
    KeywordCase{R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "1", nullptr},
    KeywordCase{R"({"allOf":[{"type":"integer"},{"minimum":3}]})", "2", "Property did not match all of the sub-schemas specified by 'allOf', refer to following errors."},
    KeywordCase{R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "2", "Property did not match any of the sub-schemas specified by 'anyOf', refer to following errors."},
    KeywordCase{R"({"not":{"type":"null"}})", "null", "Property matched the sub-schema specified by 'not'."},
    // An inner failure is reported before the checks that follow the whole value
    KeywordCase{R"({"properties":{"a":{"type":"string"}},"enum":[{"a":"x"}]})", R"({"a":1})", TEXT_TYPE}
));

INSTANTIATE_TEST_SUITE_P(References, Keywords, ::testing::Values(
    KeywordCase{R"({"definitions":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"#/definitions/n"}}})", R"({"a":"x"})", TEXT_TYPE},
    // A reference to a reference, and a recursive schema
    KeywordCase{R"({"definitions":{"n":{"$ref":"#/definitions/m"},"m":{"type":"integer"}},"properties":{"a":{"$ref":"#/definitions/n"}}})", R"({"a":"x"})", TEXT_TYPE},
    KeywordCase{R"({"definitions":{"node":{"type":"object","properties":{"next":{"$ref":"#/definitions/node"}},"additionalProperties":false}},"$ref":"#/definitions/node"})", R"({"next":{"next":{"other":1}}})", TEXT_ADDITIONAL},
    // Siblings of a resolved "$ref" are ignored; a reference cycle or a missing target accepts anything
    KeywordCase{R"({"definitions":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"#/definitions/n","type":"string"}}})", R"({"a":1})", nullptr},
    KeywordCase{R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},"properties":{"x":{"$ref":"#/definitions/a"}}})", R"({"x":1})", nullptr},
    KeywordCase{R"({"properties":{"x":{"$ref":"#/definitions/none"}}})", R"({"x":1})", nullptr},
    // A reference to another document does not resolve: the object's own keywords apply
    KeywordCase{R"({"properties":{"x":{"$ref":"other.json#/n","type":"string"}}})", R"({"x":1})", TEXT_TYPE}
));
// clang-format on

// ------------------------------------------------------------------ depth

TEST_F(SchemaFiles, UnconstrainedContentIsNotWalked) {
    // A frame of up to a mebibyte may nest this deep where the schema says nothing
    const std::size_t depth = 200000u;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    for (const char* schema : {R"({"properties":{"a":{}},"required":["a"]})",
                               R"({"properties":{"a":{"type":"array"}},"required":["a"]})"}) {
        JsonValidator validator;
        ASSERT_TRUE(validator.init(write("schema.json", schema)));
        rapidjson::Document document;
        document.Parse<rapidjson::kParseIterativeFlag>(("{\"a\":" + nested + "}").c_str());
        ASSERT_FALSE(document.HasParseError());
        EXPECT_TRUE(validator.isValid(document)) << schema;
        EXPECT_FALSE(validator.isValid(parse(R"({"b":1})"))) << schema;
        EXPECT_EQ(validator.lastError(), TEXT_REQUIRED);
    }
}

TEST_F(SchemaFiles, ObjectsOfManyPropertiesAreCheckedAlike) {
    // Past 64 properties the seen members are not kept in one word
    for (const unsigned count : {8u, 70u}) {
        std::string schema = R"({"type":"object","additionalProperties":false,"properties":{)";
        for (unsigned i = 0; i < count; i++) {
            schema += (i ? ",\"p" : "\"p") + std::to_string(i) + R"(":{"type":"integer"})";
        }
        const std::string last = "p" + std::to_string(count - 1u);
        schema += R"(},"required":["p0",")" + last + R"("]})";
        JsonValidator validator;
        ASSERT_TRUE(validator.init(write("schema.json", schema)));
        const struct {
            std::string payload;
            const char* error;
        } cases[] = {{R"({")" + last + R"(":2,"p0":1})", nullptr},
                     {R"({"p0":1})", TEXT_REQUIRED},
                     {R"({"p0":1,")" + last + R"(":"x"})", TEXT_TYPE},
                     {R"({"p0":1,")" + last + R"(":2,"q":3})", TEXT_ADDITIONAL}};
        for (const auto& c : cases) {
            EXPECT_EQ(validator.isValid(parse(c.payload)), c.error == nullptr) << count << " " << c.payload;
            if (c.error != nullptr) {
                EXPECT_EQ(validator.lastError(), c.error) << count << " " << c.payload;
            }
        }
    }
}

// ------------------------------------------------------------------ threads

TEST(JsonValidatorThreads, EachFailingThreadReadsItsOwnText) {
    JsonValidator validator;
    ASSERT_TRUE(validator.init(SCHEMAS + "ocpp16/BootNotification.json"));
    const std::string missing = R"({"chargePointVendor":"V"})";
    const std::string extra = R"({"chargePointVendor":"V","chargePointModel":"M","x":1})";

    auto worker = [&](const std::string& payload, const char* expected, bool& ok) {
        rapidjson::Document document = parse(payload);
        ok = true;
        for (int i = 0; i < 2000; i++) {
            ok = ok && !validator.isValid(document) && (validator.lastError() == expected);
        }
    };
    bool ok1 = false;
    bool ok2 = false;
    std::thread t1(worker, std::cref(missing), TEXT_REQUIRED, std::ref(ok1));
    std::thread t2(worker, std::cref(extra), TEXT_ADDITIONAL, std::ref(ok2));
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}
