#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "zyl/version.h"

using zyl::String;
using zyl::Version;

namespace {

// Parses `text` into a version pre-set to 7.7.7, capturing the log output.
struct ParseResult {
    bool ok;
    Version version;
    std::string log;
};

ParseResult parse(const char* text) {
    ParseResult r{false, Version(7, 7, 7), {}};
    testing::internal::CaptureStdout();
    r.ok = r.version.parse(String(text));
    r.log = testing::internal::GetCapturedStdout();
    return r;
}

std::string str(const String& s) { return std::string(s.c_str(), s.length()); }

}  // namespace

TEST(Version, ParsesOneToThreeParts) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"2.5.1", "2.5.1"},        {"2.5", "2.5.0"},      {"2", "2.0.0"},         {"2.5.1-rc1", "2.5.1"},
        {"10.0.25", "10.0.25"},    {"007.01.2", "7.1.2"}, {" 1. 2.\t3", "1.2.3"}, {"+1.2.3", "1.2.3"},
        {"1.2.3.4", "1.2.3"},       // bytes after the revision are ignored
        {"4294967297.0", "1.0.0"},  // the range flag is not consulted: low 32 bits
    };
    for (const auto& c : cases) {
        const auto r = parse(c.text);
        EXPECT_TRUE(r.ok) << c.text;
        EXPECT_EQ(str(r.version.toString()), c.expected) << c.text;
        EXPECT_EQ(r.log, "") << c.text;
    }
}

TEST(Version, RejectsMalformedTextsAndKeepsFields) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"ver2.5", "Failed to parse major version"},   {"", "Failed to parse major version"},
        {"-1.0", "Failed to parse major version"},     {"2x5", "Unexpected character at offset 1"},
        {"2.5x1", "Unexpected character at offset 3"}, {"1.", "Failed to parse minor version"},
        {"1.-2", "Failed to parse minor version"},     {"1.2.", "Failed to parse revision version"},
        {"1.2.x", "Failed to parse revision version"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.version, Version(7, 7, 7)) << c.text;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.text << ": " << r.log;
        EXPECT_NE(r.log.find("version.cpp"), std::string::npos) << r.log;
    }
}

TEST(Version, ConstructionFromText) {
    testing::internal::CaptureStdout();
    const Version bad(String("ver2.5"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bad, Version(0, 0, 0));
    EXPECT_NE(log.find("Failed to parse major version"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to parse version string"), std::string::npos) << log;

    EXPECT_EQ(Version(String("3.0.0")), Version(3, 0, 0));
    EXPECT_EQ(Version(String("3")), Version(3, 0, 0));
}

TEST(Version, DefaultAccessorsAndText) {
    Version v;
    EXPECT_EQ(str(v.toString()), "1.0.0");
    EXPECT_EQ(str(zyl::string::toString(v)), "1.0.0");
    v.minor() = 4;
    v.revision() = 12;
    const Version& cv = v;
    EXPECT_EQ(cv.major(), 1u);
    EXPECT_EQ(cv.minor(), 4u);
    EXPECT_EQ(cv.revision(), 12u);
    EXPECT_EQ(fmt::format("v{}", v), "v1.4.12");
    EXPECT_EQ(fmt::format("[{:>7}]", Version(1, 2, 3)), "[  1.2.3]");
}

TEST(Version, Ordering) {
    EXPECT_GT(Version(1, 10, 0), Version(1, 9, 9));
    EXPECT_LT(Version(1, 9, 9), Version(1, 10, 0));
    EXPECT_GE(Version(2, 0, 0), Version(2, 0, 0));
    EXPECT_LE(Version(2, 0, 0), Version(2, 0, 0));
    EXPECT_NE(Version(2, 0, 0), Version(2, 0, 1));
    EXPECT_LT(Version(2, 0, 0), Version(2, 0, 1));
    EXPECT_GT(Version(3, 0, 0), Version(2, 99, 99));
    EXPECT_FALSE(Version(2, 0, 1) <= Version(2, 0, 0));
    EXPECT_FALSE(Version(4000000000u, 0, 0) < Version(1, 0, 0));  // unsigned comparison
}
