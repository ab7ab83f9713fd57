/*
 * Checks conversion between values and text in both directions, along with hex output and percent
 * decoding. Parsing reports three things, the value, a success flag and the number of bytes
 * consumed, and the tables check them together because a failed parse may still return a value and
 * a count. The helpers set the flag and count beforehand, so that a parser leaving them unwritten
 * on failure is noticed. Texts at the edges of a type's range and of the parser's read limit make
 * up many of the cases.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "zyl/color.h"
#include "zyl/string_conv.h"

using zyl::String;
namespace zs = zyl::string;

namespace {

// Keeps the bytes after an embedded NUL, which a comparison through c_str() alone would drop.
std::string str(const String& s) { return std::string(s.c_str(), s.length()); }

template <typename T>
struct Parsed {
    T value;
    bool ok;
    size_t consumed;
};

template <typename T>
Parsed<T> parseText(const char* text) {
    Parsed<T> p{};
    p.ok = true;
    // No case expects 99, so a count the parser failed to set stands out. The flag starts as true
    // for the same reason: a failure has to clear it.
    p.consumed = 99;
    p.value = zs::stringTo<T>(String(text), p.ok, p.consumed);
    return p;
}

// Takes the length separately, so a test can pass text without a terminator, a null pointer, or a
// length shorter than the text.
template <typename T>
Parsed<T> parsePointer(const char* text, size_t length) {
    Parsed<T> p{};
    p.ok = true;
    p.consumed = 99;
    p.value = zs::stringTo<T>(text, length, p.ok, p.consumed);
    return p;
}

template <typename T>
Parsed<T> parsePointer(const char* text) {
    return parsePointer<T>(text, std::strlen(text));
}

}  // namespace

TEST(ToString, Numbers) {
    EXPECT_EQ(str(zs::toString<int>(-42)), "-42");
    EXPECT_EQ(str(zs::toString(0)), "0");
    EXPECT_EQ(str(zs::toString<unsigned char>(7)), "7");
    // An unsigned char is treated as a number, so 65 gives "65" and not "A". A plain char gives
    // the character.
    EXPECT_EQ(str(zs::toString<unsigned char>(65)), "65");
    EXPECT_EQ(str(zs::toString<short>(-32768)), "-32768");
    EXPECT_EQ(str(zs::toString<unsigned short>(65535)), "65535");
    EXPECT_EQ(str(zs::toString<unsigned int>(4294967295u)), "4294967295");
    // The expected digits assume a 64-bit long.
    EXPECT_EQ(str(zs::toString<long>(LONG_MIN)), "-9223372036854775808");
    EXPECT_EQ(str(zs::toString<unsigned long>(ULONG_MAX)), "18446744073709551615");
    EXPECT_EQ(str(zs::toString<long long>(-1)), "-1");
    EXPECT_EQ(str(zs::toString<unsigned long long>(12345678901234ull)), "12345678901234");
    EXPECT_EQ(str(zs::toString<float>(1.5f)), "1.500000");
    EXPECT_EQ(str(zs::toString<double>(0.1)), "0.100000");
    EXPECT_EQ(str(zs::toString<double>(-2.5)), "-2.500000");
    EXPECT_EQ(str(zs::toString<double>(1e20)), "100000000000000000000.000000");
    // 1e300 has 301 digits before the point; the point and six decimals add 7. The result must not
    // be cut to a fixed small buffer.
    EXPECT_EQ(zs::toString<double>(1e300).length(), 301u + 7u);
}

TEST(ToString, TextsAndFlags) {
    EXPECT_EQ(str(zs::toString<bool>(true)), "true");
    EXPECT_EQ(str(zs::toString<bool>(false)), "false");
    EXPECT_EQ(str(zs::toString<char>('x')), "x");
    EXPECT_EQ(str(zs::toString("lit")), "lit");
    const char* cp = "ptr";
    EXPECT_EQ(str(zs::toString(cp)), "ptr");
    char buffer[] = "buf";
    EXPECT_EQ(str(zs::toString<char*>(buffer)), "buf");
    // A std::string is cut at its first NUL, while the library's own string in the next check
    // keeps its three bytes.
    EXPECT_EQ(str(zs::toString(std::string("a\0b", 3))), "a");
    EXPECT_EQ(str(zs::toString(String("a\0b", 3))), std::string("a\0b", 3));
    EXPECT_EQ(str(zs::toString(zyl::ErrorE::Timeout)), "Timeout");
    // A value without a name gives a fixed text instead of failing.
    EXPECT_EQ(str(zs::toString(static_cast<zyl::ErrorE>(0))), "Unknown");
}

TEST(ToString, ColourCodes) {
    struct Case {
        uint32_t value;
        const char* code;
    };
    // From 2 to 13 neighbouring values share a code, so 8 and 9 both give 31. Values of 16 and
    // above fall back to 0, the terminal reset, so an arbitrary number still yields a valid
    // sequence.
    const Case cases[] = {{0, "30"},  {1, "37"},  {2, "34"},  {3, "34"},  {4, "32"},  {5, "32"},
                          {6, "36"},  {7, "36"},  {8, "31"},  {9, "31"},  {10, "35"}, {11, "35"},
                          {12, "33"}, {13, "33"}, {14, "37"}, {15, "37"}, {16, "0"},  {0xFFFFFFFFu, "0"}};
    for (const auto& c : cases) {
        EXPECT_EQ(str(zs::toString(static_cast<zyl::ClrE>(c.value))), std::string("\x1b[") + c.code + "m")
            << c.value;
    }
}

TEST(ToStringDeathTest, NullTextAsserts) {
    // Redirected to standard error, because the death test matches that output and the assertion
    // text goes to standard output.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(2, 1);
            (void)zs::toString<const char*>(nullptr);
        },
        testing::ExitedWithCode(255), "\\[assert\\] string_conv\\.cpp:[0-9]+\n");
}

TEST(StringTo, Long) {
    struct Case {
        const char* text;
        long value;
        bool ok;
        size_t consumed;
    };
    // The count includes skipped white space and the sign: for " -12abc" it is 1 + 1 + 2 = 4. Out
    // of range, the value is clamped to the nearest limit, the flag is false, and the digits still
    // count as consumed.
    const Case cases[] = {
        {" -12abc", -12, true, 4},
        {"+7", 7, true, 2},
        {"\t\n 5", 5, true, 4},
        {"abc", 0, false, 0},
        {"", 0, false, 0},
        {"-", 0, false, 0},
        {"9223372036854775807", LONG_MAX, true, 19},
        {"9223372036854775808", LONG_MAX, false, 19},
        {"-9223372036854775809", LONG_MIN, false, 20},
    };
    for (const auto& c : cases) {
        const auto p = parseText<long>(c.text);
        EXPECT_EQ(p.value, c.value) << c.text;
        EXPECT_EQ(p.ok, c.ok) << c.text;
        EXPECT_EQ(p.consumed, c.consumed) << c.text;
    }
}

TEST(StringTo, UnsignedLong) {
    struct Case {
        const char* text;
        unsigned long value;
        bool ok;
        size_t consumed;
    };
    // The C function strtoul accepts a minus and wraps the value, so "-1" would become the
    // maximum. Here it fails with nothing consumed. The read limit can also change a result
    // without an error: of 31 zeros followed by a 7 only the zeros are read, giving 0 with the
    // flag still true.
    const Case cases[] = {
        {"42", 42, true, 2},
        {"  42xyz", 42, true, 4},
        {"-1", 0, false, 0},
        {" \t-1", 0, false, 0},
        // A minus after any white space is rejected, not wrapped around.
        {"\n-1", 0, false, 0},
        {"\r\v\f-5", 0, false, 0},
        {"18446744073709551615", ULONG_MAX, true, 20},
        {"18446744073709551616", ULONG_MAX, false, 20},
        // Forty digits: only the first 31 are read, which is still out of range.
        {"1234567890123456789012345678901234567890", ULONG_MAX, false, 31},
        {"0000000000000000000000000000007", 7, true, 31},
        {"00000000000000000000000000000007", 0, true, 31},
        {"x1", 0, false, 0},
    };
    for (const auto& c : cases) {
        const auto p = parseText<unsigned long>(c.text);
        EXPECT_EQ(p.value, c.value) << c.text;
        EXPECT_EQ(p.ok, c.ok) << c.text;
        EXPECT_EQ(p.consumed, c.consumed) << c.text;
    }
}

TEST(StringTo, UnsignedInt) {
    struct Case {
        const char* text;
        unsigned int value;
        bool ok;
        size_t consumed;
    };
    // Out of range, the value keeps the low 32 bits instead of being clamped: 4294967301 -
    // 4294967296 = 5. It looks plausible, so callers must check the flag before using it.
    const Case cases[] = {
        {"4294967295", 4294967295u, true, 10},
        {"4294967296", 0, false, 10},
        {"4294967301", 5, false, 10},
        {"-1", 0, false, 0},
        {"\n-1", 0, false, 0},
        {"12.5", 12, true, 2},
        {"", 0, false, 0},
    };
    for (const auto& c : cases) {
        const auto p = parseText<unsigned int>(c.text);
        EXPECT_EQ(p.value, c.value) << c.text;
        EXPECT_EQ(p.ok, c.ok) << c.text;
        EXPECT_EQ(p.consumed, c.consumed) << c.text;
    }
}

TEST(StringTo, UnsignedIntAtPosition) {
    struct Case {
        const char* text;
        size_t pos;
        unsigned int value;
        bool ok;
        size_t consumed;
    };
    // The count is relative to the start position: at 2, "1.25.3" yields 25 with 2 consumed, and
    // the caller adds the two to reach the next dot. A position at or beyond the end fails quietly
    // instead of asserting.
    const Case cases[] = {
        {"1.25.3", 2, 25, true, 2},  {"1.25.3", 5, 3, true, 1}, {"1.25.3", 6, 0, false, 0},
        {"1.25.3", 60, 0, false, 0}, {"1.-2", 2, 0, false, 0},  {"1. 7", 2, 7, true, 2},
    };
    for (const auto& c : cases) {
        bool ok = true;
        size_t consumed = 99;
        const unsigned int v = zs::stringTo<unsigned int>(c.pos, String(c.text), ok, consumed);
        EXPECT_EQ(v, c.value) << c.text << " @" << c.pos;
        EXPECT_EQ(ok, c.ok) << c.text << " @" << c.pos;
        EXPECT_EQ(consumed, c.consumed) << c.text << " @" << c.pos;
    }
}

TEST(StringTo, UnsignedChar) {
    struct Case {
        const char* text;
        unsigned char value;
        bool ok;
        size_t consumed;
    };
    // The low eight bits remain on overflow: 300 - 256 = 44. A minus is refused even for -0, and
    // trailing white space is not consumed.
    const Case cases[] = {
        {"255", 255, true, 3}, {"256", 0, false, 3}, {"300", 44, false, 3},
        {"-1", 0, false, 0},   {"7 ", 7, true, 1},   {"\t\t-0", 0, false, 0},
    };
    for (const auto& c : cases) {
        const auto p = parsePointer<unsigned char>(c.text);
        EXPECT_EQ(p.value, c.value) << c.text;
        EXPECT_EQ(p.ok, c.ok) << c.text;
        EXPECT_EQ(p.consumed, c.consumed) << c.text;
    }
}

TEST(StringTo, PointerFormReadsOnlyTheGivenLength) {
    // Not NUL-terminated: the digits beyond the length are ignored.
    const char digits[] = {'1', '2', '3', '4'};
    auto p = parsePointer<unsigned char>(digits, 2);
    EXPECT_EQ(p.value, 12);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.consumed, 2u);

    // A null pointer is a failed parse even when a length is given, unlike the null text that
    // makes toString assert.
    p = parsePointer<unsigned char>(nullptr, 3);
    EXPECT_EQ(p.value, 0);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.consumed, 0u);

    // With length 0 the text must not be looked at, even though it holds a valid number.
    const auto d = parsePointer<double>("3.25", 0);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.consumed, 0u);
}

TEST(StringTo, Bool) {
    struct Case {
        const char* text;
        size_t length;
        bool value;
        bool ok;
        size_t consumed;
    };
    // Words match as prefixes in either case, and what follows is left unconsumed, so "10" is true
    // with one byte used. Leading white space is not skipped here, unlike in the numeric parsers.
    const Case cases[] = {
        {"TRUE", 4, true, true, 4},    {"true!", 5, true, true, 4}, {"False", 5, false, true, 5},
        {"fALSEx", 6, false, true, 5}, {"1", 1, true, true, 1},     {"0", 1, false, true, 1},
        {"10", 2, true, true, 1},      {"yes", 3, false, false, 0}, {"tru", 3, false, false, 0},
        {"false", 4, false, false, 0},  // "fals" only: too short for false
        {" true", 5, false, false, 0}, {"", 0, false, false, 0},
    };
    for (const auto& c : cases) {
        const auto p = parsePointer<bool>(c.text, c.length);
        EXPECT_EQ(p.value, c.value) << c.text;
        EXPECT_EQ(p.ok, c.ok) << c.text;
        EXPECT_EQ(p.consumed, c.consumed) << c.text;
    }
}

TEST(StringTo, Floating) {
    struct Case {
        const char* text;
        double value;
        bool ok;
        size_t consumed;
    };
    // The count for " -1.5e2x" is 7: the space and the six characters of the number. Hexadecimal
    // input is accepted. Overflow gives infinity with the flag false.
    const Case doubles[] = {
        {"3.25", 3.25, true, 4}, {" -1.5e2x", -150.0, true, 7}, {"0x10", 16.0, true, 4},
        {"abc", 0.0, false, 0},  {"1e999", HUGE_VAL, false, 5}, {".5", 0.5, true, 2},
    };
    for (const auto& c : doubles) {
        const auto p = parsePointer<double>(c.text);
        EXPECT_EQ(p.value, c.value) << c.text;
        EXPECT_EQ(p.ok, c.ok) << c.text;
        EXPECT_EQ(p.consumed, c.consumed) << c.text;
    }

    const auto f = parsePointer<float>("1.5");
    EXPECT_EQ(f.value, 1.5f);
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.consumed, 3u);
    // 1e39 fits a double but not a float.
    const auto big = parsePointer<float>("1e39");
    EXPECT_FALSE(big.ok);
    EXPECT_EQ(big.consumed, 4u);
    // The same text passes as a double, so the float limit must be checked separately.
    EXPECT_TRUE(parsePointer<double>("1e39").ok);
    // Infinity written out is a valid value. The flag tells it apart from an overflow.
    const auto inf = parsePointer<float>("inf");
    EXPECT_TRUE(inf.ok);
    EXPECT_TRUE(std::isinf(inf.value));
    const auto nan = parsePointer<double>("nan");
    EXPECT_TRUE(nan.ok);
    // NaN is unequal even to itself, so it cannot be checked with a plain comparison.
    EXPECT_TRUE(std::isnan(nan.value));
}

TEST(StringTo, FloatingPrefixBound) {
    // A float reads at most 63 bytes, a double at most 127.
    std::string longText =
        "1." + std::string(61, '0') + "9";  // 64 bytes: the final 9 lies beyond the float prefix
    const auto f = parsePointer<float>(longText.c_str());
    EXPECT_EQ(f.consumed, 63u);
    const auto d = parsePointer<double>(longText.c_str());
    // The double limit is higher, so the same 64 bytes are read in full.
    EXPECT_EQ(d.consumed, 64u);
    const std::string longer = "2" + std::string(130, '0');
    // The text has 131 digits, so the last four are left unread.
    EXPECT_EQ(parsePointer<double>(longer.c_str()).consumed, 127u);
}

TEST(Hex, Digits) {
    EXPECT_EQ(zs::nibbleToHex(0x0A, true), 'A');
    // Only the low four bits count: 0xFA gives the digit for 0xA.
    EXPECT_EQ(zs::nibbleToHex(0xFA, false), 'a');
    EXPECT_EQ(zs::nibbleToHex(9, false), '9');

    const unsigned char data[] = {0x01, 0xAB};
    EXPECT_EQ(str(zs::toHex(data, 2, false)), "01ab");
    EXPECT_EQ(str(zs::toHex(data, 2, true)), "01AB");
    // Zero bytes give an empty string.
    EXPECT_EQ(str(zs::toHex(data, 0, true)), "");
    EXPECT_EQ(str(zs::toHex<unsigned char>(0x0F, false)), "0f");
    // The width follows the type, not the value: four bytes give eight digits, padded with zeros
    // and with the most significant digit first.
    EXPECT_EQ(str(zs::toHex<unsigned int>(0x1A2B, true)), "00001A2B");
    EXPECT_EQ(str(zs::toHex<unsigned int>(0xDEADBEEF, false)), "deadbeef");
}

TEST(PercentDecoded, DecodesOnlyWholeEscapes) {
    // A percent sign without two hex digits after it is copied as it stands, so malformed input
    // passes through without an error. A plus is not turned into a space, which differs from form
    // decoding.
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b", "a b"}, {"%7e%7E", "~~"}, {"a+b", "a+b"}, {"%", "%"},
        {"%4", "%4"},     {"%zz1", "%zz1"}, {"50%25", "50%"}, {"", ""},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(zs::percentDecoded(text), decoded) << text;
}
