/*
 * Runs the string helpers on literal inputs and tables of cases and compares the results with
 * fixed texts. The trimming and replacing helpers get a modifiable string, so those tests start
 * from copies of the table's input. The others are judged by what they return, and a failed hex
 * conversion shows as an empty vector, not as an exception.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/helpers/string_helpers.h"

using namespace ocpp::helpers;

TEST(StringHelpers, TolowerChangesOnlyAsciiCapitals) {
    EXPECT_EQ(tolower("HeartbeatInterval"), "heartbeatinterval");
    // The two bytes after the digits are one UTF-8 letter, a capital É. They must come back
    // unchanged, as only ASCII letters are lowered.
    EXPECT_EQ(tolower("A-Z_09\xC3\x89"), "a-z_09\xC3\x89");
}

TEST(StringHelpers, Trim) {
    struct Case {
        std::string in;
        std::string chars;
        std::string left;
        std::string right;
        std::string both;
    };
    const std::vector<Case> cases = {
        {"  a b  ", " ", "a b  ", "  a b", "a b"},
        {"    ", " ", "", "", ""},
        {"", " ", "", "", ""},
        {"\t x\r\n", " \t\r\n", "x\r\n", "\t x", "x"},
        {"xxaxx", "x", "axx", "xxa", "a"},
        {"abc", "", "abc", "abc", "abc"},
    };
    for (const auto& c : cases) {
        // One copy per function, because trimming changes the string it is given: with a shared
        // copy rtrim would see what ltrim had already shortened.
        std::string l = c.in, r = c.in, b = c.in;
        EXPECT_EQ(ltrim(l, c.chars), c.left) << c.in;
        EXPECT_EQ(rtrim(r, c.chars), c.right) << c.in;
        EXPECT_EQ(trim(b, c.chars), c.both) << c.in;
        EXPECT_EQ(&trim(b, c.chars), &b);
    }
}

TEST(StringHelpers, Replace) {
    struct Case {
        std::string in;
        std::string what;
        std::string with;
        bool all;
        std::string out;
    };
    // "abb" shows where the search goes on: replacing at 0 gives "aab", whose last two bytes form
    // a new "ab", and that gives "aaa". In "xax" the inserted a is not replaced again. An empty
    // search text leaves the string as it is.
    const std::vector<Case> cases = {
        {"ftps://a/ftps://b", "ftps://", "ftp://", false, "ftp://a/ftps://b"},
        {"ftps://a/ftps://b", "ftps://", "ftp://", true, "ftp://a/ftp://b"},
        {"Energy.Active.Import.Register, Voltage , SoC", " ", "", true,
         "Energy.Active.Import.Register,Voltage,SoC"},
        {"abc", "x", "y", true, "abc"},
        // Removal takes consecutive occurrences too
        {"a  b   c", " ", "", true, "abc"},
        {"aaa", "a", "", true, ""},
        // A match may begin inside the inserted text
        {"abb", "ab", "aa", true, "aaa"},
        // Replacement containing the searched text past its first byte still ends
        {"xax", "a", "ba", true, "xbax"},
        {"abc", "", "z", true, "abc"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(replace(s, c.what, c.with, c.all), c.out) << c.in << " / " << c.what << " -> " << c.with;
    }
}

TEST(StringHelpers, StartsAndEndsWith) {
    EXPECT_TRUE(startsWith("ca_cert.pem", "ca_"));
    EXPECT_TRUE(startsWith("x", ""));
    EXPECT_FALSE(startsWith("my_ca_cert", "ca_"));
    EXPECT_FALSE(startsWith("ca", "ca_"));
    EXPECT_TRUE(endsWith("cert.pem", ".pem"));
    EXPECT_TRUE(endsWith("", ""));
    EXPECT_FALSE(endsWith("pem", ".pem"));
    EXPECT_FALSE(endsWith("a.pem.bak", ".pem"));
}

TEST(StringHelpers, Split) {
    struct Case {
        std::string in;
        std::vector<std::string> pieces;
    };
    // A separator ends a piece, so a trailing one adds nothing: "a,b,,c," gives four pieces, ","
    // one empty piece and "" none.
    const std::vector<Case> cases = {
        {"a,b,,c,", {"a", "b", "", "c"}},
        {",a", {"", "a"}},
        {"a", {"a"}},
        {"", {}},
        {",", {""}},
        {",,", {"", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.in, ','), c.pieces) << c.in;
    }
}

TEST(StringHelpers, HexRoundTripAndRejections) {
    const std::uint8_t bytes[] = {0x00, 0xAB};
    EXPECT_EQ(toHexString(bytes, sizeof(bytes)), "00ab");
    EXPECT_EQ(fromHexString("00ab"), std::vector<std::uint8_t>({0x00, 0xAB}));
    EXPECT_EQ(fromHexString("0aFF"), std::vector<std::uint8_t>({0x0A, 0xFF}));
    EXPECT_EQ(toHexString(nullptr, 4), "");
    EXPECT_EQ(toHexString(bytes, 0), "");

    // "00 1" and "00-1" have an even length, so only a check of the characters catches them. The
    // empty input gives the same empty vector as a refusal, so a caller can't tell the two apart.
    for (const std::string bad : {"", "abc", "0g", "00 1", "zz00", "00-1"}) {
        EXPECT_TRUE(fromHexString(bad).empty()) << bad;
    }

    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; i++) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(fromHexString(toHexString(all.data(), all.size())), all);
}
