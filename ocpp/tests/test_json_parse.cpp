// In-place parse of received texts: one document reused across texts, strings that outlive the
// caller's buffer, deep nesting.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "tools/json/json_parse.h"

using ocpp::json::parseInPlace;

namespace {

bool parse(rapidjson::Document& document, const std::string& text) {
    return parseInPlace(document, text.data(), text.size());
}

std::string str(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

}  // namespace

TEST(JsonParseInPlace, AReusedDocumentHoldsOnlyTheLatestText) {
    rapidjson::Document document;
    ASSERT_TRUE(parse(document, R"({"a":"first","b":[1,2,{"c":"x"}]})"));
    ASSERT_EQ(str(document["b"][2]["c"]), "x");

    {
        std::string text = R"({"c":"\u00e9\"q\u0000z","n":-7})";
        ASSERT_TRUE(parse(document, text));
        text.assign(text.size(), '#');  // the caller's buffer is gone: the document has its own copy
    }
    ASSERT_TRUE(document.IsObject());
    EXPECT_EQ(document.MemberCount(), 2u);
    EXPECT_FALSE(document.HasMember("a"));
    EXPECT_FALSE(document.HasMember("b"));
    EXPECT_EQ(str(document["c"]), std::string("\xC3\xA9\"q\0z", 6));
    EXPECT_EQ(document["n"].GetInt(), -7);

    // A failed text leaves nothing of the one before
    for (const char* bad : {R"({"d":)", "", "[1] 2", "[\"a\nb\"]"}) {
        EXPECT_FALSE(parse(document, bad)) << bad;
        EXPECT_TRUE(document.HasParseError()) << bad;
        EXPECT_FALSE(document.IsObject()) << bad;
    }
    ASSERT_TRUE(parse(document, R"(["again"])"));
    EXPECT_EQ(str(document[0]), "again");
}

TEST(JsonParseInPlace, StringsLiveWithTheDocumentMemoryAcrossASwap) {
    // As a CALLRESULT reaches its caller: the frame's document is swapped into the caller's
    rapidjson::Document caller;
    rapidjson::Value payload;
    {
        rapidjson::Document frame;
        ASSERT_TRUE(parse(frame, R"([3,"19",{"status":"Accepted","idTagInfo":{"status":"Blocked"}}])"));
        caller.Swap(frame);
        payload.Swap(caller[2]);
    }
    EXPECT_EQ(str(payload["status"]), "Accepted");
    EXPECT_EQ(str(payload["idTagInfo"]["status"]), "Blocked");
    EXPECT_EQ(str(caller[1]), "19");
}

TEST(JsonParseInPlace, DeepNestingIsParsedWithoutRecursion) {
    const std::size_t depth = 200000u;
    rapidjson::Document document;
    ASSERT_TRUE(parse(document, std::string(depth, '[') + std::string(depth, ']')));
    EXPECT_TRUE(document.IsArray());
    EXPECT_FALSE(parse(document, std::string(depth, '[') + std::string(depth - 1u, ']')));
}
