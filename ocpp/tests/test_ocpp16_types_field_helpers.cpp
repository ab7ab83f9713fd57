/*
 * Pins how the JSON field helpers of the message converters write and read single members, and
 * what they do with input that does not fit. A small derived converter makes the protected helpers
 * callable, and the fixture gives each test an empty JSON object with the helpers bound to its
 * allocator. Refusals come in two kinds: a false return with a message in the caller's string, or
 * a rapidjson::parse_exception whose text a wrapper returns for comparison. The allocator has to
 * be set before a member is written and must outlive the values made with it.
 */
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <limits>
#include <string>

#include "messages/imessage_converter.h"

using ocpp::messages::IMessageConverter;
using ocpp::types::CiStringType;
using ocpp::types::DateTime;
using ocpp::types::Optional;

namespace {

/** Gives the tests the protected field helpers */
class Helpers : public IMessageConverter<int> {
public:
    using IMessageConverter<int>::extract;
    using IMessageConverter<int>::fill;
    // The caller owns the new object, which starts without the allocator set on this one.
    IMessageConverter<int>* clone() const override { return new Helpers(); }
    // Both whole-message conversions are stubs; the tests call the field helpers directly.
    bool fromJson(const rapidjson::Value&, int&, std::string&, std::string&) override { return true; }
    bool toJson(const int&, rapidjson::Document&) override { return true; }
};

// RapidJSON documents can be moved but not copied, so the result is handed over by move. A parse
// error is recorded as a failure, yet the document is still returned.
rapidjson::Document parse(const char* text) {
    rapidjson::Document doc;
    doc.Parse(text);
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

std::string text(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Other exception types pass through and fail the test. The closing text makes a missing exception
// readable in the comparison.
template <typename F>
std::string thrown(F&& f) {
    try {
        f();
    } catch (const rapidjson::parse_exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

class FieldHelpers : public ::testing::Test {
protected:
    // A new Document is null, and filling a null raises, so it is made an object first.
    FieldHelpers() : doc(), helpers() {
        doc.SetObject();
        helpers.setAllocator(&doc.GetAllocator());
    }
    rapidjson::Document doc;
    Helpers helpers;
};

}  // namespace

TEST_F(FieldHelpers, WritesMembersInCallOrderWithoutReplacing) {
    helpers.fill(doc, "a", std::string("x"));
    helpers.fill(doc, "n", std::int32_t{-5});
    // A second member named "a" is appended, not substituted, so a converter has to write each
    // name once.
    helpers.fill(doc, "a", true);
    // Five characters with a zero in the middle go out as "ab": the text ends at the first zero.
    helpers.fill(doc, "t", std::string("ab\0cd", 5));
    EXPECT_EQ(text(doc), R"({"a":"x","n":-5,"a":true,"t":"ab"})");
}

TEST_F(FieldHelpers, WholeUnsignedRangeGoesOutAndComesBack) {
    // The values lie on both sides of the signed limit; a detour through a signed type would turn
    // 4294967295 into -1.
    for (const std::uint32_t value : {0u, 2147483647u, 2147483648u, 4294967295u}) {
        rapidjson::Document out;
        out.SetObject();
        // The allocator belongs to this round's document and dies with it, so each round binds the
        // helpers anew.
        helpers.setAllocator(&out.GetAllocator());
        helpers.fill(out, "u", value);
        const rapidjson::Document in = parse(text(out).c_str());
        std::uint32_t read = 7u;
        std::string message;
        EXPECT_TRUE(helpers.extract(in, "u", read, message)) << value;
        EXPECT_EQ(read, value);
    }
    EXPECT_EQ(text(parse(R"({"u":4294967295})")), R"({"u":4294967295})");
}

TEST_F(FieldHelpers, UnsignedRefusals) {
    std::uint32_t value = 7u;
    std::string message = "earlier";
    // A negative number is refused by the return value: the earlier message is replaced and the
    // target keeps its 7. One past the range, 4294967296, raises instead.
    EXPECT_FALSE(helpers.extract(parse(R"({"u":-1})"), "u", value, message));
    EXPECT_EQ(message, "u parameter is not an unsigned integer");
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(thrown([&] { helpers.extract(parse(R"({"u":4294967296})"), "u", value, message); }),
              "u parameter is out of range");
    // The expected text is the condition of an assertion inside RapidJSON's integer getter, so it
    // depends on the library's wording.
    EXPECT_EQ(thrown([&] { helpers.extract(parse(R"({"u":1.5})"), "u", value, message); }),
              "data_.f.flags & kIntFlag");
}

TEST_F(FieldHelpers, DecimalIsRoundedToTheNearestTenth) {
    helpers.fill(doc, "a", 6.1f);
    helpers.fill(doc, "b", 0.7f);
    helpers.fill(doc, "c", 16.25f);
    helpers.fill(doc, "d", 32.0f);
    // The payload writer keeps one digit after the point
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // This limit cuts digits off and does not round, so the rounding has to happen in fill: 16.25
    // is stored as 16.3, where cutting alone would give 16.2.
    writer.SetMaxDecimalPlaces(1);
    doc.Accept(writer);
    EXPECT_STREQ(buffer.GetString(), R"({"a":6.1,"b":0.7,"c":16.3,"d":32.0})");
    float value = 0.0f;
    helpers.extract(parse(buffer.GetString()), "a", value);
    EXPECT_EQ(value, 6.1f);
    helpers.extract(parse(R"({"i":16})"), "i", value);
    EXPECT_EQ(value, 16.0f);
}

TEST_F(FieldHelpers, TextReaders) {
    CiStringType<5> bounded;
    // Text beyond the bound is dropped without a refusal.
    helpers.extract(parse(R"({"s":"abcdefg"})"), "s", bounded);
    EXPECT_EQ(bounded.str(), "abcde");
    std::string plain;
    // Two rules in one payload: the first of two equal names is read, and the text ends at the
    // zero character.
    helpers.extract(parse(R"({"s":"ab\u0000cd","s":"second"})"), "s", plain);
    EXPECT_EQ(plain, "ab");
}

TEST_F(FieldHelpers, DateTimeRefusals) {
    DateTime value;
    std::string message;
    EXPECT_FALSE(helpers.extract(parse(R"({"d":5})"), "d", value, message));
    EXPECT_EQ(message, "d parameter is not a valid date-time object");
    // Emptied so that the same message in the next check must come from the next call.
    message.clear();
    EXPECT_FALSE(helpers.extract(parse(R"({"d":"2024-01-31"})"), "d", value, message));
    EXPECT_EQ(message, "d parameter is not a valid date-time object");
    EXPECT_TRUE(helpers.extract(parse(R"({"d":"2024-01-31T23:59:59Z"})"), "d", value, message));
    EXPECT_EQ(value.str(), "2024-01-31T23:59:59Z");
}

TEST_F(FieldHelpers, OptionalReaders) {
    Optional<DateTime> date;
    std::string message;
    EXPECT_TRUE(helpers.extract(parse(R"({})"), "d", date, message));
    EXPECT_FALSE(date.isSet());
    // A malformed date returns false but leaves the optional set, so the result has to be looked
    // at before isSet. A missing member, as above, is a success that leaves it unset.
    EXPECT_FALSE(helpers.extract(parse(R"({"d":"no"})"), "d", date, message));
    EXPECT_TRUE(date.isSet());
    Optional<std::int32_t> number;
    EXPECT_TRUE(helpers.extract(parse(R"({"n":3})"), "n", number));
    EXPECT_TRUE(number.isSet());
    EXPECT_EQ(number.value(), 3);
}

// Here the readers have no message argument or the payload has the wrong shape, and the helpers
// raise. Most expected texts are the failed conditions themselves.
TEST_F(FieldHelpers, StructuralFaultsRaise) {
    rapidjson::Value array(rapidjson::kArrayType);
    rapidjson::Value null;
    std::int32_t i = 0;
    bool b = false;
    float f = 0.0f;
    std::string s;
    CiStringType<8> c;
    EXPECT_EQ(thrown([&] { helpers.fill(array, "a", std::int32_t{1}); }), "IsObject()");
    EXPECT_EQ(thrown([&] { helpers.fill(null, "a", std::string("x")); }), "IsObject()");
    EXPECT_EQ(thrown([&] { helpers.fill(doc, nullptr, true); }), "str != 0");
    EXPECT_EQ(thrown([&] { helpers.extract(parse(R"({})"), nullptr, i); }), "str != 0");
    EXPECT_EQ(thrown([&] { helpers.extract(parse(R"([])"), "a", i); }), "IsObject()");
    // RapidJSON's member lookup asserts plain false for a name that is not there, hence this text.
    EXPECT_EQ(thrown([&] { helpers.extract(parse(R"({})"), "a", s); }), "false");
    EXPECT_EQ(thrown([&] { helpers.extract(parse(R"({"a":1})"), "a", s); }), "IsString()");
    EXPECT_EQ(thrown([&] { helpers.extract(parse(R"({"a":1})"), "a", c); }), "IsString()");
    // 3000000000 would fit an unsigned field but is above 2147483647.
    EXPECT_EQ(thrown([&] { helpers.extract(parse(R"({"a":3000000000})"), "a", i); }), "a parameter is out of range");
    EXPECT_EQ(thrown([&] { helpers.extract(parse(R"({"a":1})"), "a", b); }), "IsBool()");
    EXPECT_EQ(thrown([&] { helpers.extract(parse(R"({"a":"1"})"), "a", f); }), "IsNumber()");
}
