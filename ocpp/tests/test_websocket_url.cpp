// URL parsing and percent-encoding of the websocket transport.
#include "websockets/url.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>

using ocpp::websockets::Url;

// One row of the parse table. A row that is expected to be invalid lists empty parts and port 0,
// because a rejected text must leave no partly parsed fields behind.
struct UrlCase
{
    const char*   name;
    // A std::string rather than a char pointer, so that a row can hold a NUL byte with more text
    // after it.
    std::string   text;
    bool          valid;
    const char*   protocol;
    const char*   username;
    const char*   password;
    const char*   address;
    // 0 stands for a text without a port. It is unambiguous, since an explicit ":0" makes the
    // whole URL invalid.
    std::uint32_t port;
    const char*   path;
};

class UrlParseTest : public ::testing::TestWithParam<UrlCase>
{
};

TEST_P(UrlParseTest, Fields)
{
    const UrlCase& param = GetParam();
    const Url      url(param.text);
    EXPECT_EQ(url.isValid(), param.valid);
    EXPECT_EQ(url.protocol(), param.protocol);
    EXPECT_EQ(url.username(), param.username);
    EXPECT_EQ(url.password(), param.password);
    EXPECT_EQ(url.address(), param.address);
    EXPECT_EQ(url.port(), param.port);
    EXPECT_EQ(url.path(), param.path);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlParseTest,
    ::testing::Values(
        UrlCase{"HostOnly", "ws://csms.example.com", true, "ws", "", "", "csms.example.com", 0, ""},
        UrlCase{"PortAndEncodedPath", "wss://csms.example.com:8443/ocpp/CP%201", true, "wss", "", "",
                "csms.example.com", 8443, "/ocpp/CP%201"},
        UrlCase{"Ipv4", "ws://127.0.0.1:8080/", true, "ws", "", "", "127.0.0.1", 8080, "/"},
        UrlCase{"UserAndPassword", "ws://user:p:a@ss@host:1/x", true, "ws", "user", "p:a@ss", "host", 1, "/x"},
        UrlCase{"UserOnly", "ws://user@host/x", true, "ws", "user", "", "host", 0, "/x"},
        UrlCase{"HighestPort", "ws://host:65535", true, "ws", "", "", "host", 65535, ""},
        UrlCase{"OtherScheme", "ftp://host/file", true, "ftp", "", "", "host", 0, "/file"},
        UrlCase{"PortZero", "ws://host:0/x", false, "", "", "", "", 0, ""},
        UrlCase{"PortTooHigh", "ws://host:65536/x", false, "", "", "", "", 0, ""},
        UrlCase{"PortOutOfRange", "ws://host:99999999999999999999999/x", false, "", "", "", "", 0, ""},
        UrlCase{"UpperCaseScheme", "WS://host/x", false, "", "", "", "", 0, ""},
        UrlCase{"UpperCaseHost", "ws://Host/x", false, "", "", "", "", 0, ""},
        UrlCase{"UnderscoreInHost", "ws://my_host/x", false, "", "", "", "", 0, ""},
        UrlCase{"NoScheme", "host:80/x", false, "", "", "", "", 0, ""},
        UrlCase{"Empty", "", false, "", "", "", "", 0, ""},
        UrlCase{"TextAfterNulIgnored", std::string("ws://host/a\0junk junk", 20), true, "ws", "", "", "host", 0,
                "/a"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

// A parser that recurses once per character could exhaust the stack on texts of this size. The
// path comes back one longer than the filler because it includes its leading slash.
TEST(UrlTest, LongTextsParseWithoutDeepRecursion)
{
    const std::string path(600u * 1024u, 'p');
    const Url         valid("ftp://user:pw@host:21/" + path);
    EXPECT_TRUE(valid.isValid());
    EXPECT_EQ(valid.path().size(), path.size() + 1u);

    // Many "@" candidates for the end of the password
    std::string ats;
    for (std::size_t i = 0; i < 100000u; ++i)
    {
        ats += "@x/";
    }
    // Each "@" is followed by "x/", so the address is "x" whichever one ends the password.
    const Url many("ftp://u:p" + ats);
    EXPECT_TRUE(many.isValid());
    EXPECT_EQ(many.address(), "x");

    // Both texts turn invalid only at their last byte: a line break is not allowed in the path,
    // and "_" is not allowed in a host.
    EXPECT_FALSE(Url("ftp://host/" + path + "\n").isValid());
    EXPECT_FALSE(Url("ftp://" + path + "_").isValid());
}

/** The same rule as the pattern it replaces, with the same parts, on short random texts */
TEST(UrlTest, SameRuleAsPattern)
{
    // Groups used below: 1 protocol, 3 user name, 5 password, 7 address, 9 port digits, 10 path
    // with its slash.
    const std::regex pattern("([a-z]+):\\/\\/(([a-zA-Z0-9_\\-.]+)(:(.+))?@)?(([a-z0-9.-]+)(:([0-9]+))?)(\\/.*)?",
                             std::regex::ECMAScript);
    const std::string alphabet = "a:/@1.Z-_ \n\r%0b";
    // The fixed seed makes a failing text come back on each run.
    std::mt19937      random(7u);
    for (int i = 0; i < 20000; ++i)
    {
        // Half of the texts get a scheme, since up to 13 random characters would seldom form one.
        std::string text = (random() % 2u) ? "ws://" : "";
        for (unsigned int n = random() % 14u; n > 0u; --n)
        {
            text += alphabet[random() % alphabet.size()];
        }
        std::smatch match;
        bool        valid = std::regex_match(text, match, pattern);
        unsigned long port = 0;
        // The pattern accepts any run of digits, so the range 1 to 65535 is checked apart. errno
        // is cleared first because strtoul does not reset it on success.
        if (valid && match[9].matched)
        {
            errno = 0;
            port  = std::strtoul(match[9].str().c_str(), nullptr, 10);
            valid = (errno != ERANGE) && (port >= 1u) && (port <= 65535u);
        }
        const Url url(text);
        ASSERT_EQ(url.isValid(), valid) << text;
        if (valid)
        {
            EXPECT_EQ(url.protocol(), match[1].str()) << text;
            EXPECT_EQ(url.username(), match[3].str()) << text;
            EXPECT_EQ(url.password(), match[5].str()) << text;
            EXPECT_EQ(url.address(), match[7].str()) << text;
            EXPECT_EQ(url.port(), port) << text;
            EXPECT_EQ(url.path(), match[10].str()) << text;
        }
    }
}

TEST(UrlTest, DefaultIsEmptyAndInvalid)
{
    const Url url;
    EXPECT_FALSE(url.isValid());
    EXPECT_TRUE(url.address().empty());
    EXPECT_EQ(url.port(), 0u);
}

struct EncodeCase
{
    std::string text;
    const char* encoded;
};

class UrlEncodeTest : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(UrlEncodeTest, PercentEncodesAllButUnreservedBytes)
{
    EXPECT_EQ(Url::encode(GetParam().text), GetParam().encoded);
}

// The space byte 0x20 becomes "%20". A slash is encoded too, so encode() suits a single path
// segment and not a whole URL. "\xE9" is negative where char is signed and must still give two
// upper-case digits.
INSTANTIATE_TEST_SUITE_P(Texts, UrlEncodeTest,
                         ::testing::Values(EncodeCase{"CP 1", "CP%201"}, EncodeCase{"a/b", "a%2Fb"},
                                           EncodeCase{"~.-_", "~.-_"}, EncodeCase{"\xE9", "%E9"},
                                           EncodeCase{"Az09", "Az09"}, EncodeCase{std::string("\0:", 2), "%00%3A"},
                                           EncodeCase{"", ""}));
