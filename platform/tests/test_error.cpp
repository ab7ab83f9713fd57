#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zyl/error.h"
#include "zyl/string_conv.h"

TEST(ErrorE, TextForEveryBoundary) {
    struct Case {
        uint32_t value;
        const char* text;
    };
    const Case cases[] = {{1, "Ok"},       {2, "FileNotOpen"},      {35, "NotFound"},
                          {84, "Timeout"}, {87, "NotConfigSynced"}, {0, "Unknown"},
                          {88, "Unknown"}, {0xFFFFFFFFu, "Unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(zylErrorToString(static_cast<zyl::ErrorE>(c.value)), c.text) << c.value;
    }
}

TEST(ErrorE, StringConversionAndFormatAgreeWithLookup) {
    for (uint32_t v : {0u, 1u, 40u, 87u, 88u}) {
        const auto e = static_cast<zyl::ErrorE>(v);
        EXPECT_STREQ(zyl::string::toString(e).c_str(), zylErrorToString(e)) << v;
        EXPECT_EQ(fmt::format("{}", e), zylErrorToString(e)) << v;
    }
    EXPECT_EQ(fmt::format("[{:<9}]", zyl::ErrorE::Ok), "[Ok       ]");
}
