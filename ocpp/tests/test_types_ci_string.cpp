// Bounded strings: bounds in bytes, cuts on whole UTF-8 characters, exact comparison.
#include <gtest/gtest.h>

#include <string>

#include "ci_string_type.h"
#include "optional.h"

using ocpp::types::CiStringType;
using ocpp::types::ICiStringType;

namespace {

// One assign() call: fits is its expected return value, false when the text was cut, and stored is
// what must be left. name also becomes part of the test's name.
struct AssignCase {
    const char* name;
    std::string value;
    bool fits;
    std::string stored;
};

// Runs a case through the copying and the moving assign(), which must agree. The moved-from source
// has to end up empty even when only a part of it was kept.
template <std::size_t N>
void checkBothForms(const AssignCase& param) {
    CiStringType<N> copied;
    EXPECT_EQ(copied.assign(param.value), param.fits);
    EXPECT_EQ(copied.str(), param.stored);
    EXPECT_EQ(copied.size(), param.stored.size());

    CiStringType<N> moved;
    std::string source = param.value;
    EXPECT_EQ(moved.assign(std::move(source)), param.fits);
    EXPECT_EQ(moved.str(), param.stored);
    EXPECT_TRUE(source.empty());
}

}  // namespace

class CiString20Test : public ::testing::TestWithParam<AssignCase> {};

// The bound counts bytes, not characters: "€€€€€€😀" is 18 + 4 = 22 bytes, and a cut at 20 would
// split the last character, so 18 stay. Stray continuation bytes have no lead byte to go back to,
// so there the plain cut at 20 stands.
TEST_P(CiString20Test, AssignKeepsAtMostTwentyBytes) { checkBothForms<20>(GetParam()); }

// "é" is 2 bytes, "€" 3 bytes, "😀" 4 bytes
INSTANTIATE_TEST_SUITE_P(
    Table, CiString20Test,
    ::testing::Values(
        AssignCase{"Empty", "", true, ""}, AssignCase{"Short", "Accepted", true, "Accepted"},
        AssignCase{"ExactlyTwenty", std::string(20, 'a'), true, std::string(20, 'a')},
        AssignCase{"TwentyOne", std::string(21, 'a'), false, std::string(20, 'a')},
        AssignCase{"MultiByteEndingAtBound", std::string(18, 'a') + "é", true, std::string(18, 'a') + "é"},
        AssignCase{"TwoByteAcrossBound", std::string(19, 'a') + "é", false, std::string(19, 'a')},
        AssignCase{"ThreeByteAcrossBoundByOne", std::string(18, 'a') + "€", false, std::string(18, 'a')},
        AssignCase{"ThreeByteAcrossBoundByTwo", std::string(19, 'a') + "€", false, std::string(19, 'a')},
        AssignCase{"FourByteAcrossBound", std::string(17, 'a') + "😀", false, std::string(17, 'a')},
        AssignCase{"FourByteAfterWholeOnes", "€€€€€€😀", false, "€€€€€€"},
        AssignCase{"WholeCharactersBeforeAsciiTail", "ééééééééééx", false, "éééééééééé"},
        AssignCase{"StrayContinuationBytesCutAtBound", std::string(19, 'a') + "\x80\x80", false,
                   std::string(19, 'a') + "\x80"}),
    [](const ::testing::TestParamInfo<AssignCase>& info) { return info.param.name; });

TEST(CiStringTest, SixByteBoundDropsCharacterSplitAtSixthByte) {
    // Sixth and seventh bytes form one character: the five bytes before it stay
    checkBothForms<6>(AssignCase{"", "abcde\xc3\xa9", false, "abcde"});
    checkBothForms<6>(AssignCase{"", "abcd\xc3\xa9", true, "abcd\xc3\xa9"});
    // The cut falls between two characters here, so all six bytes stay.
    checkBothForms<6>(AssignCase{"", "abcdef\xc3\xa9", false, "abcdef"});
}

TEST(CiStringTest, ComparisonIsExactAndCaseSensitive) {
    CiStringType<50> value;
    value.assign("Accepted");
    // Compared through the base class, which doesn't carry the bound in its type; max() still
    // reports the 50 of the object behind it.
    const ICiStringType& base = value;
    EXPECT_TRUE(base == "Accepted");
    EXPECT_FALSE(base == "accepted");
    EXPECT_TRUE(base != "accepted");
    EXPECT_FALSE(base == "Accepted ");
    EXPECT_EQ(base.max(), 50u);
    EXPECT_EQ(static_cast<const std::string&>(base), "Accepted");
    EXPECT_STREQ(base.c_str(), "Accepted");
}

TEST(OptionalTest, FlagFollowsTheValue) {
    ocpp::types::Optional<CiStringType<8>> absent;
    EXPECT_FALSE(absent.isSet());

    ocpp::types::Optional<CiStringType<8>> present;
    // setValue() marks the value as present and gives access to it in one call. A copy has to
    // carry both the flag and the text.
    present.setValue().assign("abc");
    const auto copy = present;
    EXPECT_TRUE(copy.isSet());
    EXPECT_EQ(copy.value().str(), "abc");
}
