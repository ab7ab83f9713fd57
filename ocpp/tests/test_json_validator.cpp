/*
 * Checks the verdicts, message texts and error codes of JsonValidator against installed OCPP
 * schemas, small schemas given as text and schemas built in code. The usual path is that init
 * loads a schema file, isValid judges a RapidJSON document, and lastError or lastErrorCode is read
 * after a refusal. That order matters, because an accepted payload leaves the earlier failure's
 * text in place. Schemas given as text are first written to a folder owned by the running test,
 * since init takes a path. The texts are compared in full, so a change of wording or of the
 * reported location fails here.
 */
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

// The macro is a string literal set by the build, which the compiler joins to the folder name. The
// trailing slash lets the tests append a relative path directly.
const std::string SCHEMAS = KESL_SOURCE_DIR "/schemas/";

const char* const REQUIRED_A = "Object is missing the following members required by the schema: 'a'.";
const char* const TEXT_ENUM = "Property has a value that is not one of its allowed enumerated values.";
const char* const TEXT_ADDITIONAL_Q = "Object has an additional member 'q' that is not allowed by the schema.";

// A payload that is itself broken is reported with its text, but the expectation does not end the
// test, and the document is still returned.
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
        // The process id keeps test programs running at the same time apart, and the test name
        // does the same for tests within one program.
        m_dir = fs::temp_directory_path() / ("ocpp_json_validator_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so files left by an earlier run under the same name
        // are cleared first.
        fs::remove_all(m_dir);
        // The name of a parameterised test contains a slash before its index, as in
        // ReportTheTemplateOfTheFailedCheck/0, so the path can be two new levels deep and needs
        // the call that creates parents too.
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string write(const std::string& name, const std::string& text) {
        std::string path = (m_dir / name).string();
        // Binary mode writes the bytes as given, which matters for the byte order mark case. The
        // stream is closed when the function returns, so the text is on file before the caller
        // passes the path to init.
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
    // This schema asks only for the member a, so the pair {"a":1} and {"b":1} shows at any later
    // point whether it is still the one in force.
    ASSERT_TRUE(validator.init(write("object.json", R"({"type":"object","required":["a"]})")));
    EXPECT_EQ(validator.lastError(), "");

    struct Case {
        std::string path;
        std::string error;
    };
    // The parent folder does not exist either, so opening must fail, and the expected text repeats
    // the full path.
    const std::string missing = (m_dir / "nowhere" / "missing.json").string();
    // Apart from the file that cannot be opened, the expected texts are RapidJSON's own parse
    // messages. A byte order mark is not skipped, so its first byte counts as an invalid value.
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
        // The text has to be read before the isValid calls below, because the refused payload
        // replaces it with a validation message.
        EXPECT_EQ(validator.lastError(), c.error) << c.path;
        // The schema loaded first is still in force
        EXPECT_TRUE(validator.isValid(parse(R"({"a":1})")));
        // A refusal is needed as well as the acceptance above: a validator left with no schema, or
        // with an empty one, might accept both payloads.
        EXPECT_FALSE(validator.isValid(parse(R"({"b":1})")));
    }

    // A successful init replaces the schema and clears the text
    ASSERT_TRUE(validator.init(write("string.json", R"({"type":"string"})")));
    EXPECT_EQ(validator.lastError(), "");
    // The object schema loaded first would refuse a string, so this acceptance proves that the new
    // schema took its place.
    EXPECT_TRUE(validator.isValid(parse(R"("x")")));
}

TEST_F(SchemaFiles, SuccessfulValidationKeepsTheEarlierFailureText) {
    JsonValidator validator;
    ASSERT_TRUE(validator.init(write("s.json", R"({"type":"object","required":["a"]})")));
    EXPECT_FALSE(validator.isValid(parse("{}")));
    EXPECT_EQ(validator.lastError(), REQUIRED_A);
    // The spelling with a single r is the one OCPP 1.6 defines for this error code, and the
    // comparison is exact, so correcting it would break the match.
    EXPECT_EQ(validator.lastErrorCode(), "OccurenceConstraintViolation");
    EXPECT_TRUE(validator.isValid(parse(R"({"a":true})")));
    // An accepted payload clears neither text nor code. A caller therefore has to go by the result
    // of isValid and may read these two only after a refusal.
    EXPECT_EQ(validator.lastError(), REQUIRED_A);
    EXPECT_EQ(validator.lastErrorCode(), "OccurenceConstraintViolation");
}

TEST(JsonValidatorSchemas, EveryInstalledSchemaLoads) {
    std::size_t count16 = 0;
    std::size_t count20 = 0;
    for (const auto& dir : {std::string("ocpp16"), std::string("ocpp20")}) {
        // The assertion ends the test with a hint on how to install the schemas; without it the
        // directory iterator would throw on a missing folder.
        ASSERT_TRUE(fs::is_directory(SCHEMAS + dir)) << "schemas not installed: run scripts/install-deps.sh";
        for (const auto& entry : fs::directory_iterator(SCHEMAS + dir)) {
            // A new validator for each file means that no schema or error text from the previous
            // file can hide a failure.
            JsonValidator validator;
            EXPECT_TRUE(validator.init(entry.path().string()))
                << entry.path() << ": " << validator.lastError();
            (dir == "ocpp16" ? count16 : count20)++;
        }
    }
    // The loop only proves that the files present can be loaded. The exact counts also catch a
    // missing or surplus file, and must be changed along with the set of installed schemas.
    EXPECT_EQ(count16, 78u);
    EXPECT_EQ(count20, 128u);
}

// ------------------------------------------------------------------ official schemas

struct PayloadCase {
    // A path relative to the schema folder, with the version's subfolder in front, such as
    // ocpp16/MeterValues.json.
    const char* schema;
    const char* payload;
    const char* error;  // nullptr: valid
};

// GoogleTest finds this overload through the namespace of its argument and uses it to describe a
// failing case. Without it the struct would be printed as raw bytes, which are only pointers here.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.schema << " " << c.payload; }

class OfficialSchemas : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(OfficialSchemas, ValidateAsSpecified) {
    const PayloadCase& c = GetParam();
    JsonValidator validator;
    // The assertion stops the case when the schema does not load, since the verdicts below would
    // then say nothing about the payload.
    ASSERT_TRUE(validator.init(SCHEMAS + c.schema)) << validator.lastError();
    bool valid = validator.isValid(parse(c.payload));
    if (c.error == nullptr) {
        EXPECT_TRUE(valid) << c.payload << " -> " << validator.lastError();
    } else {
        EXPECT_FALSE(valid) << c.payload;
        // The whole text is compared, including the location at its end. A violation in the root
        // value has no location, while a nested one ends in a path such as
        // '/meterValue/0/sampledValue/0', with array elements given by index.
        EXPECT_EQ(validator.lastError(), c.error) << c.payload;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ocpp16, OfficialSchemas, ::testing::Values(
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":"M"})", nullptr},
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V"})", "Object is missing the following members required by the schema: 'chargePointModel'."},
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":5})", "Property has a type 'integer' that is not in the following list: 'string' at '/chargePointModel'."},
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":"M","extra":1})", "Object has an additional member 'extra' that is not allowed by the schema."},
    // 50 characters fit, 51 do not; maxLength counts characters, not bytes
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":"12345678901234567890123456789012345678901234567890"})", nullptr},
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":"123456789012345678901234567890123456789012345678901"})", "String of length '51' is longer than the 'maxLength' value '50' at '/chargePointModel'."},
    PayloadCase{"ocpp16/BootNotification.json", R"({"chargePointVendor":"V","chargePointModel":"ééééééééééééééééééééééééééééééééééééééééééééééééé"})", nullptr},
    PayloadCase{"ocpp16/BootNotification.json", R"(["V","M"])", "Property has a type 'array' that is not in the following list: 'object'."},
    PayloadCase{"ocpp16/BootNotificationResponse.json", R"({"status":"Accepted","currentTime":"2024-01-01T00:00:00Z","interval":300})", nullptr},
    PayloadCase{"ocpp16/BootNotificationResponse.json", R"({"status":"Accepted","currentTime":"2024-01-01T00:00:00Z","interval":300.5})", nullptr},
    PayloadCase{"ocpp16/BootNotificationResponse.json", R"({"status":"accepted","currentTime":"2024-01-01T00:00:00Z","interval":300})", "Property has a value that is not one of its allowed enumerated values at '/status'."},
    PayloadCase{"ocpp16/StatusNotification.json", R"({"connectorId":1,"errorCode":"NoError","status":"Charging"})", nullptr},
    PayloadCase{"ocpp16/StatusNotification.json", R"({"connectorId":1,"errorCode":"NoError","status":"Plugged"})", "Property has a value that is not one of its allowed enumerated values at '/status'."},
    PayloadCase{"ocpp16/StatusNotification.json", R"({"connectorId":1.0,"errorCode":"NoError","status":"Charging"})", "Property has a type 'number' that is not in the following list: 'integer' at '/connectorId'."},
    // The first violation in document order is reported
    PayloadCase{"ocpp16/StatusNotification.json", R"({"connectorId":"1","errorCode":"Bad","status":"Charging"})", "Property has a type 'string' that is not in the following list: 'integer' at '/connectorId'."},
    PayloadCase{"ocpp16/MeterValues.json", R"({"connectorId":1,"meterValue":[{"timestamp":"2024-01-01T00:00:00Z","sampledValue":[{"value":"1","measurand":"Voltage"}]}]})", nullptr},
    PayloadCase{"ocpp16/MeterValues.json", R"({"connectorId":1,"meterValue":[{"timestamp":"2024-01-01T00:00:00Z","sampledValue":[{"measurand":"Voltage"}]}]})", "Object is missing the following members required by the schema: 'value' at '/meterValue/0/sampledValue/0'."},
    PayloadCase{"ocpp16/MeterValues.json", R"({"connectorId":1,"meterValue":[{"timestamp":"2024-01-01T00:00:00Z","sampledValue":[{"value":"1","unit":"Volt"}]}]})", "Property has a value that is not one of its allowed enumerated values at '/meterValue/0/sampledValue/0/unit'."},
    PayloadCase{"ocpp16/GetConfigurationResponse.json", R"({"configurationKey":[{"key":"HeartbeatInterval","readonly":false,"value":"300"}],"unknownKey":["X"]})", nullptr},
    PayloadCase{"ocpp16/GetConfigurationResponse.json", R"({"configurationKey":[{"key":"HeartbeatInterval","readonly":"no"}]})", "Property has a type 'string' that is not in the following list: 'boolean' at '/configurationKey/0/readonly'."}
));

// Charging limits carry multipleOf 0.1: decimal values must pass despite binary rounding
INSTANTIATE_TEST_SUITE_P(MultipleOf, OfficialSchemas, ::testing::Values(
    PayloadCase{"ocpp16/SetChargingProfile.json", R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.2},{"startPeriod":60,"limit":6.1},{"startPeriod":120,"limit":0.3},{"startPeriod":180,"limit":0.7},{"startPeriod":240,"limit":32},{"startPeriod":300,"limit":0}],"minChargingRate":6.1}}})", nullptr},
    PayloadCase{"ocpp16/SetChargingProfile.json", R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.05}]}}})", "Number '16.05' is not a multiple of the 'multipleOf' value '0.1' at '/csChargingProfiles/chargingSchedule/chargingSchedulePeriod/0/limit'."},
    PayloadCase{"ocpp16/SetChargingProfile.json", R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":10.0},{"startPeriod":1,"limit":-7.3},{"startPeriod":2,"limit":3.33}]}}})", "Number '3.33' is not a multiple of the 'multipleOf' value '0.1' at '/csChargingProfiles/chargingSchedule/chargingSchedulePeriod/2/limit'."},
    PayloadCase{"ocpp16/RemoteStartTransaction.json", R"({"idTag":"TAG","chargingProfile":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative","chargingSchedule":{"chargingRateUnit":"W","chargingSchedulePeriod":[{"startPeriod":0,"limit":11000.1}]}}})", nullptr},
    PayloadCase{"ocpp16/GetCompositeScheduleResponse.json", R"({"status":"Accepted","connectorId":1,"chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.2}],"minChargingRate":0.1}})", nullptr}
));

// 2.0.1 schemas reach their types through local "$ref"s to "#/definitions/..."
INSTANTIATE_TEST_SUITE_P(Ocpp201, OfficialSchemas, ::testing::Values(
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","chargingStation":{"model":"M","vendorName":"V","modem":{"iccid":"1"}}})", nullptr},
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"Switched","chargingStation":{"model":"M","vendorName":"V"}})", "Property has a value that is not one of its allowed enumerated values at '/reason'."},
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","chargingStation":{"model":"M"}})", "Object is missing the following members required by the schema: 'vendorName' at '/chargingStation'."},
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","chargingStation":{"model":"M","vendorName":"V","colour":"red"}})", "Object has an additional member 'colour' that is not allowed by the schema at '/chargingStation'."},
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","chargingStation":{"model":"M","vendorName":"V","modem":{"iccid":"123456789012345678901"}}})", "String of length '21' is longer than the 'maxLength' value '20' at '/chargingStation/modem/iccid'."},
    // customData is open for vendor extensions, but needs its vendorId
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","customData":{"vendorId":"X","anything":[1,2]},"chargingStation":{"model":"M","vendorName":"V"}})", nullptr},
    PayloadCase{"ocpp20/BootNotificationRequest.json", R"({"reason":"PowerUp","customData":{"anything":1},"chargingStation":{"model":"M","vendorName":"V"}})", "Object is missing the following members required by the schema: 'vendorId' at '/customData'."},
    PayloadCase{"ocpp20/SetChargingProfileRequest.json", R"({"evseId":1,"chargingProfile":{"id":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":[{"id":1,"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.2}]}]}})", nullptr},
    PayloadCase{"ocpp20/SetChargingProfileRequest.json", R"({"evseId":1,"chargingProfile":{"id":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":[]}})", "Array of length '0' is shorter than the 'minItems' value '1' at '/chargingProfile/chargingSchedule'."}
));
// clang-format on

// ------------------------------------------------------------------ every check's text

struct KeywordCase {
    // This is the schema's own JSON text and not a file name as in PayloadCase; the test writes it
    // to a file before loading it.
    const char* schema;
    const char* payload;
    const char* error;  // nullptr: valid
};

void PrintTo(const KeywordCase& c, std::ostream* os) { *os << c.schema << " " << c.payload; }

// SchemaFiles already derives from the GoogleTest base class, so only the parameter interface is
// added. Deriving from TestWithParam as well would bring in that base class a second time and make
// it ambiguous.
class Keywords : public SchemaFiles, public ::testing::WithParamInterface<KeywordCase> {};

TEST_P(Keywords, ReportTheTemplateOfTheFailedCheck) {
    const KeywordCase& c = GetParam();
    JsonValidator validator;
    // The file name can be the same for every case because each case runs in its own folder.
    ASSERT_TRUE(validator.init(write("schema.json", c.schema))) << validator.lastError();
    bool valid = validator.isValid(parse(c.payload));
    if (c.error == nullptr) {
        EXPECT_TRUE(valid) << c.schema << " / " << c.payload << " -> " << validator.lastError();
    } else {
        EXPECT_FALSE(valid) << c.schema << " / " << c.payload;
        // The schema and the payload are printed with a mismatch, because many cases share one
        // wording and the text alone would not tell which case failed.
        EXPECT_EQ(validator.lastError(), c.error) << c.schema << " / " << c.payload;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Numbers, Keywords, ::testing::Values(
    KeywordCase{R"({"maximum":10})", "10", nullptr},
    KeywordCase{R"({"maximum":10})", "10.5", "Number '10.5' is greater than the 'maximum' value '10'."},
    KeywordCase{R"({"maximum":10,"exclusiveMaximum":true})", "10", "Number '10' is greater than or equal to the 'exclusiveMaximum' value '10'."},
    KeywordCase{R"({"minimum":-1})", "-2", "Number '-2' is less than the 'minimum' value '-1'."},
    KeywordCase{R"({"minimum":0,"exclusiveMinimum":true})", "0.0", "Number '0' is less than or equal to the 'exclusiveMinimum' value '0'."},
    KeywordCase{R"({"minimum":0})", "18446744073709551615", nullptr},
    KeywordCase{R"({"maximum":9223372036854775807})", "18446744073709551615", "Number '18446744073709551615' is greater than the 'maximum' value '9223372036854775807'."},
    KeywordCase{R"({"multipleOf":5})", "-15", nullptr},
    KeywordCase{R"({"multipleOf":5})", "7", "Number '7' is not a multiple of the 'multipleOf' value '5'."},
    KeywordCase{R"({"multipleOf":0.01})", "19.99", nullptr},
    KeywordCase{R"({"multipleOf":0.01})", "19.995", "Number '19.995' is not a multiple of the 'multipleOf' value '0.01'."},
    KeywordCase{R"({"multipleOf":0.1})", "123456789.1", nullptr},
    KeywordCase{R"({"type":"integer"})", "3", nullptr},
    KeywordCase{R"({"type":"integer"})", "3.0", "Property has a type 'number' that is not in the following list: 'integer'."},
    KeywordCase{R"({"type":"number"})", "3", nullptr},
    KeywordCase{R"({"type":["string","null"]})", "null", nullptr},
    KeywordCase{R"({"type":["string","null"]})", "false", "Property has a type 'boolean' that is not in the following list: 'null, string'."}
));

// Lengths count characters: two escaped accented letters take four bytes in UTF-8 and still fit a
// maxLength of 2. The last case shows that string keywords do not apply to other types, so the
// number 12345 passes a maxLength of 3.
INSTANTIATE_TEST_SUITE_P(Strings, Keywords, ::testing::Values(
    KeywordCase{R"({"minLength":2})", R"("a")", "String of length '1' is shorter than the 'minLength' value '2'."},
    KeywordCase{R"({"maxLength":2})", R"("abc")", "String of length '3' is longer than the 'maxLength' value '2'."},
    KeywordCase{R"({"maxLength":2})", R"("\u00e9\u00e9")", nullptr},
    KeywordCase{R"({"pattern":"^[0-9]+$"})", R"("123")", nullptr},
    KeywordCase{R"({"pattern":"^[0-9]+$"})", R"("12a")", "String does not match the 'pattern' regular expression."},
    KeywordCase{R"({"maxLength":3,"minLength":1})", "12345", nullptr}
));

// Two objects count as duplicates whatever the order of their members, while 1 and "1" differ by
// type. An items list describes elements by position: with one entry, index 0 must be a string,
// and everything from index 1 on falls to additionalItems, which either forbids it or gives its
// schema.
INSTANTIATE_TEST_SUITE_P(Arrays, Keywords, ::testing::Values(
    KeywordCase{R"({"maxItems":1})", "[1,2]", "Array of length '2' is longer than the 'maxItems' value '1'."},
    KeywordCase{R"({"minItems":3})", "[1,2]", "Array of length '2' is shorter than the 'minItems' value '3'."},
    KeywordCase{R"({"uniqueItems":true})", R"([{"a":1,"b":[2]},{"b":[2],"a":1}])", "Array has duplicate items at indices '0, 1' but 'uniqueItems' is true."},
    KeywordCase{R"({"uniqueItems":true})", R"([1,"1",true,null,[1]])", nullptr},
    KeywordCase{R"({"items":[{"type":"string"}],"additionalItems":false})", R"(["a",2])", "Array has an additional item at index '1' that is not allowed by the schema."},
    KeywordCase{R"({"items":[{"type":"string"}],"additionalItems":{"type":"integer"}})", R"(["a",2,3])", nullptr},
    KeywordCase{R"({"items":{"type":"integer"}})", R"([1,"2"])", "Property has a type 'string' that is not in the following list: 'integer' at '/1'."}
));

// A member that matches a pattern but fails its schema is reported differently from one that
// matches no pattern: x-a with the value 1 fails under patternProperties at its own location,
// while y is an additional member of the root. A dependency applies only when the member it is
// named after is present, so {"a":1} fails for want of b or c.
INSTANTIATE_TEST_SUITE_P(Objects, Keywords, ::testing::Values(
    KeywordCase{R"({"maxProperties":1})", R"({"a":1,"b":2})", "Object has '2' members which is more than 'maxProperties' value '1'."},
    KeywordCase{R"({"minProperties":1})", "{}", "Object has '0' members which is less than 'minProperties' value '1'."},
    KeywordCase{R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})", R"({"x-a":"s"})", nullptr},
    KeywordCase{R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})", R"({"x-a":1})", "Object has 'patternProperties' that are not allowed by the schema at '/x-a'."},
    KeywordCase{R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})", R"({"y":1})", "Object has an additional member 'y' that is not allowed by the schema."},
    KeywordCase{R"({"additionalProperties":{"type":"integer"}})", R"({"a":1,"b":"2"})", "Property has a type 'string' that is not in the following list: 'integer' at '/b'."},
    KeywordCase{R"({"dependencies":{"a":["b"]}})", R"({"a":1})", "Object has missing property or schema dependencies, refer to following errors."},
    KeywordCase{R"({"dependencies":{"a":{"required":["c"]}}})", R"({"a":1,"c":2})", nullptr},
    KeywordCase{R"({"dependencies":{"a":{"required":["c"]}}})", R"({"a":1})", "Object has missing property or schema dependencies, refer to following errors."}
));

// Enumerated numbers compare by value, so 1.0 matches 1, although the type check in the Numbers
// cases refuses 3.0 as an integer. For oneOf the count of matches decides: 5 is an integer and at
// least 3, so both sub-schemas match and the value is refused, while true matches neither and is
// refused with another text.
INSTANTIATE_TEST_SUITE_P(Combinations, Keywords, ::testing::Values(
    KeywordCase{R"({"enum":[1,"a",{"k":[true]}]})", R"({"k":[true]})", nullptr},
    KeywordCase{R"({"enum":[1,"a"]})", "1.0", nullptr},
    KeywordCase{R"({"enum":[1,"a"]})", R"("b")", TEXT_ENUM},
    KeywordCase{R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "5", "Property matched more than one of the sub-schemas specified by 'oneOf', indices '0, 1'."},
    KeywordCase{R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "true", "Property did not match any of the sub-schemas specified by 'oneOf', refer to following errors."},
    KeywordCase{R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "1", nullptr},
    KeywordCase{R"({"allOf":[{"type":"integer"},{"minimum":3}]})", "2", "Property did not match all of the sub-schemas specified by 'allOf', refer to following errors."},
    KeywordCase{R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "2", "Property did not match any of the sub-schemas specified by 'anyOf', refer to following errors."},
    KeywordCase{R"({"not":{"type":"null"}})", "null", "Property matched the sub-schema specified by 'not'."},
    // An inner failure is reported before the checks that follow the whole value
    KeywordCase{R"({"properties":{"a":{"type":"string"}},"enum":[{"a":"x"}]})", R"({"a":1})", "Property has a type 'integer' that is not in the following list: 'string' at '/a'."}
));

// The location in a message follows the payload and not the schema, so an error found through a
// reference is still reported at '/a'. In the recursive schema each next enters the same
// definition again, and the unknown member is found two levels down, at '/next/next'.
INSTANTIATE_TEST_SUITE_P(References, Keywords, ::testing::Values(
    KeywordCase{R"({"definitions":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"#/definitions/n"}}})", R"({"a":"x"})", "Property has a type 'string' that is not in the following list: 'integer' at '/a'."},
    // A reference to a reference, and a recursive schema
    KeywordCase{R"({"definitions":{"n":{"$ref":"#/definitions/m"},"m":{"type":"integer"}},"properties":{"a":{"$ref":"#/definitions/n"}}})", R"({"a":"x"})", "Property has a type 'string' that is not in the following list: 'integer' at '/a'."},
    KeywordCase{R"({"definitions":{"node":{"type":"object","properties":{"next":{"$ref":"#/definitions/node"}},"additionalProperties":false}},"$ref":"#/definitions/node"})", R"({"next":{"next":{"other":1}}})", "Object has an additional member 'other' that is not allowed by the schema at '/next/next'."},
    // Siblings of a resolved "$ref" are ignored; a reference cycle or a missing target accepts anything
    KeywordCase{R"({"definitions":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"#/definitions/n","type":"string"}}})", R"({"a":1})", nullptr},
    KeywordCase{R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},"properties":{"x":{"$ref":"#/definitions/a"}}})", R"({"x":1})", nullptr},
    KeywordCase{R"({"properties":{"x":{"$ref":"#/definitions/none"}}})", R"({"x":1})", nullptr},
    // A reference to another document does not resolve: the object's own keywords apply
    KeywordCase{R"({"properties":{"x":{"$ref":"other.json#/n","type":"string"}}})", R"({"x":1})", "Property has a type 'integer' that is not in the following list: 'string' at '/x'."}
));
// clang-format on

// ------------------------------------------------------------------ depth

TEST_F(SchemaFiles, UnconstrainedContentIsNotWalked) {
    // A frame of up to a mebibyte may nest this deep where the schema says nothing
    const std::size_t depth = 200000u;
    // The text takes 400000 bytes, well within a mebibyte.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    // The first schema says nothing about the value of a, and the second only that it is an array.
    // Neither describes the elements, so the verdict needs no visit to the nested arrays.
    for (const char* schema : {R"({"properties":{"a":{}},"required":["a"]})",
                               R"({"properties":{"a":{"type":"array"}},"required":["a"]})"}) {
        JsonValidator validator;
        ASSERT_TRUE(validator.init(write("schema.json", schema)));
        rapidjson::Document document;
        // RapidJSON's default parser calls itself for each level and could exhaust the stack here
        // before the validator was reached. The iterative mode keeps its state on the heap, which
        // is why the parse helper above is not used.
        document.Parse<rapidjson::kParseIterativeFlag>(("{\"a\":" + nested + "}").c_str());
        ASSERT_FALSE(document.HasParseError());
        EXPECT_TRUE(validator.isValid(document)) << schema;
        // This refusal shows that the schema is really enforced, and that the deep payload was not
        // accepted merely because nothing was checked.
        EXPECT_FALSE(validator.isValid(parse(R"({"b":1})"))) << schema;
        EXPECT_EQ(validator.lastError(), REQUIRED_A);
    }
}

TEST_F(SchemaFiles, ObjectsOfManyPropertiesAreCheckedAlike) {
    // Past 64 properties the seen members are not kept in one word
    for (const unsigned count : {8u, 70u}) {
        // The schema is put together as text: every property from p0 to the last is an integer,
        // and no others are allowed.
        std::string schema = R"({"type":"object","additionalProperties":false,"properties":{)";
        for (unsigned i = 0; i < count; i++) {
            // The comma goes in front of every name but the first, so the list has no trailing
            // comma, which would make the schema unreadable.
            schema += (i ? ",\"p" : "\"p") + std::to_string(i) + R"(":{"type":"integer"})";
        }
        // This is p7 for 8 properties and p69 for 70. In the larger schema the two required
        // members thus lie on either side of the 64th, so a check that lost track beyond that
        // point would miss one of them.
        const std::string last = "p" + std::to_string(count - 1u);
        schema += R"(},"required":["p0",")" + last + R"("]})";
        JsonValidator validator;
        ASSERT_TRUE(validator.init(write("schema.json", schema)));
        // The payloads cover a valid object with its members in reverse order, a missing last
        // member, a wrong type in the last member, and an unknown one. The same four are tried at
        // both sizes and must give the same results.
        const struct {
            std::string payload;
            std::string error;  // empty: valid
        } cases[] = {
            {R"({")" + last + R"(":2,"p0":1})", ""},
            {R"({"p0":1})", "Object is missing the following members required by the schema: '" + last + "'."},
            {R"({"p0":1,")" + last + R"(":"x"})",
             "Property has a type 'string' that is not in the following list: 'integer' at '/" + last + "'."},
            {R"({"p0":1,")" + last + R"(":2,"q":3})", TEXT_ADDITIONAL_Q}};
        for (const auto& c : cases) {
            // An empty text doubles as the expected verdict, so one comparison serves both valid
            // and invalid payloads.
            EXPECT_EQ(validator.isValid(parse(c.payload)), c.error.empty()) << count << " " << c.payload;
            if (!c.error.empty()) {
                EXPECT_EQ(validator.lastError(), c.error) << count << " " << c.payload;
            }
        }
    }
}

// ------------------------------------------------------------------ threads

TEST(JsonValidatorThreads, EachFailingThreadReadsItsOwnText) {
    // Both threads share this one validator. It is loaded before they start, so during the test
    // they only validate and read the text.
    JsonValidator validator;
    ASSERT_TRUE(validator.init(SCHEMAS + "ocpp16/BootNotification.json"));
    const std::string missing = R"({"chargePointVendor":"V"})";
    const std::string extra = R"({"chargePointVendor":"V","chargePointModel":"M","x":1})";

    // Each thread refuses its own payload, and the two payloads break different rules, so reading
    // the other thread's text would be noticed at once.
    auto worker = [&](const std::string& payload, const char* expected, bool& ok) {
        // The document is parsed once, outside the loop, so that the rounds consist of validation
        // and reading the text and the threads overlap more closely.
        rapidjson::Document document = parse(payload);
        ok = true;
        for (int i = 0; i < 2000; i++) {
            // The text is read right after the refusal, while the other thread keeps failing with
            // its own. Once ok is false it stays false, and the remaining rounds no longer call
            // the validator.
            ok = ok && !validator.isValid(document) && (validator.lastError() == expected);
        }
    };
    // Each thread has a flag of its own, so neither writes to memory the other uses, and plain
    // bools are enough.
    bool ok1 = false;
    bool ok2 = false;
    // A thread copies its arguments unless they are wrapped. The flag has to be passed by std::ref
    // for the worker's result to arrive here, and the strings outlive both threads because of the
    // joins below.
    std::thread t1(worker, std::cref(missing),
                   "Object is missing the following members required by the schema: 'chargePointModel'.", std::ref(ok1));
    std::thread t2(worker, std::cref(extra), "Object has an additional member 'x' that is not allowed by the schema.",
                   std::ref(ok2));
    // The flags may be read only after both joins, which also make the workers' last writes
    // visible to this thread.
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

// ------------------------------------------------------------------ error codes

struct CodeCase {
    // Every case uses the same schema, and the pointer is kept with the payload only to make each
    // row complete; the test loads the schema once.
    const char* schema;
    const char* payload;
    const char* code;
    /** Text the message must not hold: a string value is never repeated */
    const char* hidden;
};

TEST_F(SchemaFiles, EachFailureCarriesItsOcppErrorCodeAndNoStringValue) {
    // One schema offers a way to fail for each code: a closed object with a required member, a
    // length and a pattern on key, a list of allowed values, a lower limit, and an array that must
    // hold at least one integer.
    const char* const schema =
        R"({"type":"object","additionalProperties":false,"required":["key"],"properties":{)"
        R"("key":{"type":"string","maxLength":8,"pattern":"^[A-Z]*$"},"kind":{"type":"string","enum":["A","B"]},)"
        R"("count":{"type":"integer","minimum":0},"list":{"type":"array","minItems":1,"items":{"type":"integer"}}}})";
    // A wrong root type or an unknown member counts as a formation error, a missing member or too
    // short an array as an occurrence error, and a wrong type further down as a type error. Limits
    // on the value itself give a property error: TOPSECRETKEY fits the pattern but has 12
    // characters where 8 are allowed, while secret is short enough and fails the pattern.
    const std::vector<CodeCase> cases = {
        {schema, R"(["key"])", "FormationViolation", nullptr},
        {schema, R"({"key":"A","other":1})", "FormationViolation", nullptr},
        {schema, R"({"kind":"A"})", "OccurenceConstraintViolation", nullptr},
        {schema, R"({"key":"A","list":[]})", "OccurenceConstraintViolation", nullptr},
        {schema, R"({"key":5})", "TypeConstraintViolation", nullptr},
        {schema, R"({"key":"A","list":[1,"secret"]})", "TypeConstraintViolation", "secret"},
        {schema, R"({"key":"TOPSECRETKEY"})", "PropertyConstraintViolation", "TOPSECRETKEY"},
        {schema, R"({"key":"secret"})", "PropertyConstraintViolation", "secret"},
        {schema, R"({"key":"A","kind":"secret"})", "PropertyConstraintViolation", "secret"},
        {schema, R"({"key":"A","count":-1})", "PropertyConstraintViolation", nullptr},
    };
    JsonValidator validator;
    ASSERT_TRUE(validator.init(write("schema.json", schema)));
    for (const auto& c : cases) {
        EXPECT_FALSE(validator.isValid(parse(c.payload))) << c.payload;
        // The code is compared for every case, including those with no hidden text, and always
        // after a refusal, since the validator keeps the last code otherwise.
        EXPECT_EQ(validator.lastErrorCode(), c.code) << c.payload;
        // RapidJSON's message templates mark their placeholders with a percent sign. No schema or
        // payload here contains one, so finding it would mean that a placeholder was left
        // unfilled.
        EXPECT_EQ(validator.lastError().find('%'), std::string::npos) << validator.lastError();
        if (c.hidden != nullptr) {
            // Messages may name types, lengths and member names, but not the refused string, which
            // could be a key or a password. For the list [1,"secret"] the text may say that a
            // string stands at '/list/1' and no more.
            EXPECT_EQ(validator.lastError().find(c.hidden), std::string::npos) << validator.lastError();
        }
    }
}
