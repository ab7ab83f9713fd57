/*
 * Pins down the behaviour of the string class: construction, editing, searching, comparing, and
 * the helpers built around it. Most tests run small literals through one operation and compare the
 * text, often with the length and reserved size as well. Embedded NUL bytes come up repeatedly,
 * because some operations keep them and others stop at the first one. The last test covers broken
 * preconditions, which end the process, so its statements run in child processes whose output is
 * matched.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "zyl/less.h"
#include "zyl/string.h"

using zyl::String;

namespace {

// The largest 32-bit value, not the largest size_t, which is why it is spelled out here.
constexpr size_t kNotFound = 4294967295u;

// Built from the stored length, so bytes after an embedded NUL take part in the comparison.
std::string bytes(const String& s) { return std::string(s.c_str(), s.length()); }

// Death tests match what the child writes to standard error, while the assertion text goes to
// standard output, so descriptor 1 is pointed at descriptor 2. The flush comes first, or text
// buffered before the switch would end up in the matched output.
void stdoutToStderr() {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace

TEST(String, DefaultIsEmptyWithTerminator) {
    const String s;
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.reserved(), 0u);
    EXPECT_TRUE(s.empty());
    // Even with nothing reserved the pointer is valid and leads to a terminator, so callers need
    // no null check.
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_STREQ(s.c_str(), "");
}

TEST(String, ConstructionKeepsExplicitBytes) {
    EXPECT_EQ(bytes(String("a\0b", 3)), std::string("a\0b", 3));
    // The numbers are start and count: five bytes from index 6.
    EXPECT_EQ(bytes(String("hello world", 6, 5)), "world");
    EXPECT_EQ(bytes(String('x', 3)), "xxx");
    EXPECT_EQ(String('x', 0).length(), 0u);
    const String copy(String("a\0b", 3));
    EXPECT_EQ(copy.length(), 3u);
    // The terminator follows the counted bytes and is not part of the length of 3.
    EXPECT_EQ(copy.c_str()[3], '\0');
}

TEST(String, MoveLeavesSourceEmptyAndUsable) {
    String a("abc");
    String b(std::move(a));
    EXPECT_EQ(b, "abc");
    EXPECT_TRUE(a.empty());
    EXPECT_STREQ(a.c_str(), "");
    // The source must be fit for new text after the move, not merely fit to be destroyed.
    a.append("x");
    EXPECT_EQ(a, "x");

    String c;
    c = std::move(b);
    EXPECT_EQ(c, "abc");
    EXPECT_TRUE(b.empty());
    b += "y";
    EXPECT_EQ(b, "y");
}

TEST(String, AssignmentFromSelfAndOwnBuffer) {
    String s("hello");
    String& alias = s;
    s = alias;
    EXPECT_EQ(s, "hello");
    // The right side points into the buffer being replaced, so the text has to be copied before
    // the old buffer is given up.
    s = s.c_str() + 2;
    EXPECT_EQ(s, "llo");
    EXPECT_EQ(s.length(), 3u);
}

TEST(String, InsertAppendAndConcatenate) {
    String s("ab");
    s.insert("xy");
    EXPECT_EQ(s, "xyab");

    s = "ab";
    s.append("xy");
    EXPECT_EQ(s, "abxy");

    s = "ad";
    // The arguments are target index, source, source start and count: "bc" is taken from "xbcx"
    // and placed between a and d.
    s.insert(1, String("xbcx"), 1, 2);
    EXPECT_EQ(s, "abcd");
    s.insert(0, "", 0, 0);
    EXPECT_EQ(s, "abcd");

    // Inserting a piece of the string's own text.
    s.append(s.c_str(), 1, 2);
    EXPECT_EQ(s, "abcdbc");

    String t("1");
    t += '2';
    t += "3";
    t += String("4");
    EXPECT_EQ(t, "1234");
    // Appending leaves no spare room, so many small appends mean many reallocations unless the
    // text is built another way.
    EXPECT_EQ(t.reserved(), t.length());

    EXPECT_EQ(String("ab") + 'c', "abc");
    EXPECT_EQ(String("ab") + "cd", "abcd");
    // With a String right operand the left text ends at its first NUL; the right one is kept whole.
    const String joined = String("a\0z", 3) + String("b\0c", 3);
    EXPECT_EQ(bytes(joined), std::string("ab\0c", 4));
    // With a plain text on the right the left side is kept whole: 3 + 1 = 4 bytes. Above, the 4
    // bytes came from 1 + 3.
    EXPECT_EQ(bytes(String("a\0z", 3) + "b"), std::string("a\0zb", 4));
}

TEST(String, AppendOfMovedStringCopies) {
    String s("ab");
    String other("cd");
    // Passing an rvalue does not empty it here, in contrast to move construction and move
    // assignment.
    s.append(std::move(other));
    EXPECT_EQ(s, "abcd");
    EXPECT_EQ(other, "cd");
}

TEST(String, RemoveReplaceAndSubstr) {
    String s("abc");
    s.remove(1, 1);
    EXPECT_EQ(s, "ac");

    String banana("banana");
    // The result is the number of bytes changed, and 0 for an empty string.
    EXPECT_EQ(banana.replace('a', 'b'), 3u);
    EXPECT_EQ(banana, "bbnbnb");
    EXPECT_EQ(String().replace('a', 'b'), 0u);

    const String abc("abc");
    EXPECT_EQ(abc.substr(1), "bc");
    // A start equal to the length is valid and gives an empty string. One further, 4, ends the
    // process, as the death test shows.
    EXPECT_EQ(abc.substr(3), "");
    EXPECT_EQ(abc.substr(0, 2), "ab");
    EXPECT_EQ(abc.substr(3, 0), "");
}

TEST(String, ResizeReserveClear) {
    String s("ab");
    // Growing without a fill character adds NUL bytes, which count towards the length, so the
    // comparison must go through bytes().
    s.resize(5);
    EXPECT_EQ(bytes(s), std::string("ab\0\0\0", 5));
    EXPECT_EQ(s.c_str()[5], '\0');

    s = "ab";
    s.resize(5, 'x');
    EXPECT_EQ(s, "abxxx");
    // The fill character plays no part when the string shrinks.
    s.resize(1, 'y');
    EXPECT_EQ(s, "a");

    s = "ab";
    s.resize(1);
    EXPECT_EQ(s, "a");
    EXPECT_EQ(s.length(), 1u);
    // Shrinking also gives up the reserved room, so it cannot be used to keep a buffer for later.
    EXPECT_EQ(s.reserved(), 1u);

    s = "ab";
    s.reserve(10);
    EXPECT_EQ(s.reserved(), 10u);
    EXPECT_EQ(s, "ab");
    // A smaller request is ignored: the room stays at 10.
    s.reserve(4);
    EXPECT_EQ(s.reserved(), 10u);
    s.append('c');  // appends do not keep the reserved room
    EXPECT_EQ(s.reserved(), 3u);

    EXPECT_TRUE(s.clear());
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.reserved(), 0u);
    EXPECT_STREQ(s.c_str(), "");
}

TEST(String, FindByte) {
    const String s("abc");
    EXPECT_EQ(s.find('c'), 2u);
    EXPECT_EQ(s.find('x'), kNotFound);
    EXPECT_EQ(String::npos, kNotFound);
    // With a 64-bit size_t the two values differ, so a result compared with -1 or
    // std::string::npos would look like a match at a huge index.
    EXPECT_NE(s.find('x'), static_cast<size_t>(-1));
    EXPECT_EQ(s.find('a', 1), kNotFound);
    EXPECT_EQ(s.find('c', 3), kNotFound);
    // Searches scan past embedded NUL bytes.
    EXPECT_EQ(String("a\0b", 3).find('b'), 2u);
}

TEST(String, FindText) {
    struct Case {
        const char* text;
        const char* needle;
        size_t expected;
    };
    // An empty needle is not found, unlike std::string::find, which returns 0. In "aaab" the
    // attempt at index 0 fails on its third byte, and the search has to resume at index 1, not
    // behind the bytes already matched.
    const Case cases[] = {
        {"aab", "ab", 1},      {"ab", "b", 1},
        {"ab", "", kNotFound}, {"abc", "abcd", kNotFound},
        {"abab", "ab", 0},     {"aaab", "aab", 1},
        {"", "a", kNotFound},  {"hello world", "world", 6},
        {"hello", "hello", 0}, {"hello", "Hello", kNotFound},
    };
    for (const auto& c : cases) {
        const String s(c.text);
        EXPECT_EQ(s.find(c.needle), c.expected) << c.text << " / " << c.needle;
        EXPECT_EQ(s.csFind(c.needle), c.expected) << c.text << " / " << c.needle;
    }

    const String s("abcabc");
    // The second argument is a start index for find, but a count for csFind and ciFind. Here the
    // search from 2 skips the match at 1; csFind("bcX", 2) below searches for "bc" from the
    // beginning.
    EXPECT_EQ(s.find("bc", 2), 4u);
    EXPECT_EQ(s.find("abX", 1, 2), 3u);  // counted needle "ab"
    EXPECT_EQ(s.csFind("bcX", 2), 1u);
    EXPECT_EQ(s.csFind("ca", 0), kNotFound);  // count 0 is an empty needle
    EXPECT_EQ(s.csFind("c\0a", 3), 2u);       // the counted needle ends at its NUL
    EXPECT_EQ(String("x\0ab", 4).find("ab"), 2u);

    // A needle longer than the rest of the text is not found (no assertion).
    EXPECT_EQ(s.find("abcabc", 1), kNotFound);
    // From index 4 two bytes remain, too few for the three of the needle.
    EXPECT_EQ(s.find("cab", 4, 3), kNotFound);
    EXPECT_EQ(s.csFind("bc", 5, 2), kNotFound);
    EXPECT_EQ(s.ciFind("BC", 6, 2), kNotFound);
    EXPECT_EQ(s.find("bc\0", 4, 3), 4u);  // the count overshoots, the needle itself fits
}

TEST(String, CaseInsensitiveFind) {
    const String s("hello world");
    EXPECT_EQ(s.ciFind("WORLD"), 6u);
    EXPECT_EQ(s.csFind("WORLD", 5), kNotFound);
    EXPECT_EQ(s.ciFind("WORLDS", 5), 6u);
    // With three arguments the middle one is the start: the o at 4 is skipped and the one at 7 is
    // found.
    EXPECT_EQ(s.ciFind("O", 5, 1), 7u);
    EXPECT_EQ(s.ciFind(String("Lo W")), 3u);
    EXPECT_EQ(s.ciFind(String("LOX"), 2), 3u);
    EXPECT_EQ(s.ciFind(String()), kNotFound);
    // Only A-Z fold: '[' (0x5B) does not match '{' (0x7B).
    EXPECT_EQ(String("{").ciFind("["), kNotFound);
}

TEST(String, Compare) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"abc", "abc", 0}, {"abc", "abd", -1}, {"abc", "ab", 1}, {"ab", "abc", -1},
        {"", "", 0},       {"", "a", -1},      {"\x80", "a", 1},  // bytes compare unsigned
    };
    // Reduces results to -1, 0 or 1, so the test relies on the sign and not on the magnitude.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(String(c.a).csCompare(c.b)), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(String(c.a).csCompare(String(c.b))), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(String("abc").ciCompare("ABC"), 0);
    EXPECT_EQ(String("abc").ciCompare(String("AbC")), 0);
    EXPECT_NE(String("abc").ciCompare("ABD"), 0);
    EXPECT_EQ(String("xxabc").csCompare(2, "abc"), 0);
    // The count limits both sides: "abc" from index 2 is compared with "abc", and neither the d
    // nor the X matters.
    EXPECT_EQ(String("xxabcd").csCompare(2, "abcX", 3), 0);
    EXPECT_EQ(String("abc").csCompare(0, "xyz", 0), 0);
    EXPECT_EQ(String("xxABC").ciCompare(2, String("abc")), 0);
    // An offset equal to the length is valid and compares as empty text.
    EXPECT_EQ(String("abc").csCompare(3, ""), 0);
}

TEST(String, EqualityAndOrdering) {
    const String abc("abc");
    EXPECT_TRUE(abc == "abc");
    EXPECT_TRUE("abc" == abc);
    EXPECT_TRUE(abc != "abd");
    EXPECT_TRUE("ab" != abc);

    EXPECT_LT(String("abc"), String("abd"));
    EXPECT_LT(String("ab"), String("abc"));
    EXPECT_LT(String(), String("a"));
    EXPECT_FALSE(abc < abc);
    EXPECT_FALSE(abc > abc);
    EXPECT_TRUE(abc <= abc);
    EXPECT_TRUE(abc >= abc);
    EXPECT_GT(String("b"), String("abc"));

    // As a map key every distinct text is its own entry, in byte order.
    std::map<String, int, zyl::Less<String>> m;
    // Six insertions make five entries, because "a" comes twice. B (0x42) sorts before a (0x61).
    for (const char* k : {"b", "a", "ab", "", "B", "a"}) m[String(k)]++;
    std::string order;
    for (const auto& [k, v] : m) order += std::string("[") + k.c_str() + "]";
    EXPECT_EQ(order, "[][B][a][ab][b]");
    EXPECT_EQ(m[String("a")], 2);
}

TEST(String, PrefixAndSuffix) {
    const String s("Hello World");
    // The prefix test ignores case while the suffix test below does not, so the two cannot be
    // swapped for one another. An empty text matches in both.
    EXPECT_TRUE(zyl::string::startsWith(s, "hello"));
    EXPECT_TRUE(zyl::string::startsWith(s, String("HELLO W")));
    EXPECT_TRUE(zyl::string::startsWith(s, ""));
    EXPECT_FALSE(zyl::string::startsWith(String("He"), "Hello"));
    EXPECT_FALSE(zyl::string::endsWith(s, "world"));
    EXPECT_TRUE(zyl::string::endsWith(s, "World"));
    EXPECT_TRUE(zyl::string::endsWith(s, String("")));
    EXPECT_FALSE(zyl::string::endsWith(String("ld"), "World"));
}

TEST(String, ReverseAndCopy) {
    char abc[] = "abc";
    zyl::string::reverse(abc);
    EXPECT_STREQ(abc, "cba");
    char empty[] = "";
    zyl::string::reverse(empty);
    EXPECT_STREQ(empty, "");
    char part[] = "abcd";
    zyl::string::reverse(part, 2);
    EXPECT_STREQ(part, "bacd");
    // The zero is typed as size_t because a plain 0 could equally convert to the pointer overload,
    // making the call ambiguous.
    zyl::string::reverse(part, size_t{0});
    EXPECT_STREQ(part, "bacd");
    zyl::string::reverse(part + 2, part + 1);  // first after last: unchanged
    EXPECT_STREQ(part, "bacd");

    const char src[] = "xyz";
    char dest[8];
    std::memset(dest, '#', sizeof(dest));
    // Three characters need four bytes with the terminator. When the room is too small the result
    // is null and the destination stays untouched, as the '#' shows.
    EXPECT_EQ(zyl::string::copy(src, src + 3, dest, 3), nullptr);
    EXPECT_EQ(dest[0], '#');
    EXPECT_EQ(zyl::string::copy(src, src + 3, dest, 4), dest);
    EXPECT_STREQ(dest, "xyz");
    // The copy ends at the NUL inside the source range, although four bytes were offered.
    const char withNul[] = "a\0bc";
    EXPECT_STREQ(zyl::string::copy(withNul, withNul + 4, dest, 8), "a");
}

TEST(String, StreamAndFormat) {
    std::ostringstream os;
    // Stream output stops at the embedded NUL, so the b is lost.
    os << String("a\0b", 3);
    EXPECT_EQ(os.str(), "a");
    EXPECT_EQ(fmt::format("[{}]", String("abc")), "[abc]");
    EXPECT_EQ(fmt::format("[{:>5}]", String("ab")), "[   ab]");
}

TEST(StringDeathTest, PreconditionsEndTheProcess) {
    const String abc("abc");
    // A failed precondition exits with status 255 instead of throwing, so callers cannot recover
    // from it.
    const auto status = testing::ExitedWithCode(255);
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)abc.substr(4);
        },
        status, "\\[assert\\] string\\.cpp:[0-9]+\n");
    // The start is valid, but 2 + 2 = 4 reaches past the length of 3.
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)String("abc").remove(2, 2);
        },
        status, "\\[assert\\] string\\.cpp");
    // Indexing rejects the terminator position, though c_str()[3] may be read.
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)abc[3];
        },
        status, "\\[assert\\] string\\.cpp");
    // Searching from 3, the length, reports not found; 4 is a broken precondition.
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)abc.find('a', 4);
        },
        status, "\\[assert\\] string\\.cpp");
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)abc.find("a", 4);
        },
        status, "\\[assert\\] string\\.cpp");
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)abc.ciFind("a", 4, 1);
        },
        status, "\\[assert\\] string\\.cpp");
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)abc.csCompare(4, "x");
        },
        status, "\\[assert\\] string\\.cpp");
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)String(static_cast<const char*>(nullptr));
        },
        status, "\\[assert\\] string\\.cpp");
    // The length, 2, would be the last valid place to insert.
    EXPECT_EXIT(
        {
            stdoutToStderr();
            (void)String("ab").insert(3, "x", 0, 1);
        },
        status, "\\[assert\\] string\\.cpp");
}
