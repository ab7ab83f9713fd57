/*
 * Checks the address types from text to socket address and back, then name resolution and the
 * reachability probe built on them. IPv4 and IPv6 hold the raw bytes along with a text form, and
 * NetworkAddress stores one of them with a port in the layout that the system's socket calls
 * expect. Failures are checked twice, by return value or resulting state and by the captured log
 * line, and where silence is expected the capture must be empty. Name lookups run in a separate
 * network namespace, and the reachability tests use listeners on the loopback address.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "network/address.h"
#include "network/socket.h"

using network::IPv4;
using network::IPv6;
using network::IPVerE;
using network::NetworkAddress;
using nettest::contains;
using nettest::LogCapture;
using zyl::ErrorE;

namespace {

// Gives two lower-case digits per byte in memory order, so expected addresses can be written as
// plain hex strings.
std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // The high half comes first: 0xc0 becomes "c0".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// The captured line holding `message`, or an empty text.
std::string lineWith(const std::string& log, const std::string& message) {
    // Uses the first occurrence only, so a message that was logged twice yields its earlier line.
    const size_t pos = log.find(message);
    if (pos == std::string::npos) return {};
    // No line end before the match means that it sits on the first line, which starts at 0.
    // Otherwise the line starts one character after that line end.
    const size_t before = log.rfind('\n', pos);
    const size_t start = before == std::string::npos ? 0 : before + 1;
    const size_t end = log.find('\n', pos);
    // The line end itself is left out, so a caller can compare the end of the line with a message.
    // A last line without a line end runs to the end of the text.
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<unsigned char> fromHex(const std::string& text) {
    std::vector<unsigned char> out;
    // Takes two digits at a time, and an odd digit at the end is ignored. std::stoi throws when a
    // pair does not begin with a hex digit.
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- IPv4

TEST(IPv4, ParsesDottedTextIntoNetworkOrder) {
    IPv4 ip;
    ASSERT_TRUE(ip.parse("192.168.1.10"));
    const unsigned int addr = ip.netAddr();
    // Compares the bytes as they lie in memory, which makes the check independent of the host's
    // byte order. As an integer on a little-endian machine the same value reads 0x0a01a8c0.
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(&addr), 4), "c0a8010a");
    in_addr expected{};
    inet_pton(AF_INET, "192.168.1.10", &expected);
    EXPECT_EQ(addr, expected.s_addr);
    EXPECT_STREQ(ip.ipStr(), "192.168.1.10");
    // The length does not count the terminating zero.
    EXPECT_EQ(ip.ipStrLen(), 12u);
    EXPECT_EQ(std::string(zyl::string::toString(ip).c_str()), "192.168.1.10");
}

TEST(IPv4, RejectsMalformedTextAndResets) {
    // Covers too few and too many parts, an empty part, a value above 255, four digits, letters,
    // empty text, a trailing dot and no dot at all.
    const char* bad[] = {"1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.256", "1.2.3.1234", "a.b.c.d", "", "1.2.3.4.", "1234"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        IPv4 ip;
        ASSERT_TRUE(ip.parse("9.9.9.9"));
        LogCapture log;
        EXPECT_FALSE(ip.parse(text));
        // Including the closing quote makes the match exact, so "1.2.3" is not found in a message
        // about "1.2.3.4.5".
        const std::string line = lineWith(log.text(), std::string("Failed to parse IPv4 address from \"") + text + "\"");
        EXPECT_FALSE(line.empty());
        EXPECT_TRUE(contains(line, "crit"));
        EXPECT_EQ(ip.netAddr(), 0u);
        EXPECT_STREQ(ip.ipStr(), "0.0.0.0");
        EXPECT_EQ(ip.ipStrLen(), 7u);
    }
}

TEST(IPv4, KeepsInputTextButRebuildsFromBytes) {
    IPv4 ip("010.001.1.1");
    EXPECT_STREQ(ip.ipStr(), "010.001.1.1");
    ip.set(ip.netAddr());
    EXPECT_STREQ(ip.ipStr(), "10.1.1.1");

    // The longest dotted text there is, 15 characters, to exercise the full width of the text
    // buffer.
    IPv4 fromBytes(htonl(0xFFFFFFFFu));
    EXPECT_STREQ(fromBytes.ipStr(), "255.255.255.255");
    EXPECT_EQ(fromBytes.ipStrLen(), 15u);
    EXPECT_STREQ(IPv4().ipStr(), "0.0.0.0");
}

// ---------------------------------------------------------------- IPv6 formatting

TEST(IPv6, FormatsCanonicalText) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    // The longest run of zero groups becomes "::". In 1:0:0:2:0:0:0:3 that is the second run, of
    // three groups. When two runs are equally long the first one wins, and a single zero group is
    // written as 0. Only the ::ffff: prefix gets a dotted tail: the same kind of low bytes without
    // it print as "::102:304".
    const Case cases[] = {
        {"20010db8000000000000000000000001", "2001:db8::1"},
        {"00000000000000000000000000000001", "::1"},
        {"00010000000000020000000000000003", "1:0:0:2::3"},
        {"00010000000000020000000000030004", "1::2:0:0:3:4"},
        {"00010000000200030004000500060007", "1:0:2:3:4:5:6:7"},
        {"00000000000000000000000000000000", "::"},
        {"00000000000000000000ffffc0a8010a", "::ffff:192.168.1.10"},
        {"fe800000000000000000000000000001", "fe80::1"},
        {"20010db8000000000000000000000000", "2001:db8::"},
        {"ffffffffffffffffffffffffffffffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"00000000000000000000000001020304", "::102:304"},
        {"0abc000000000000000000000000000f", "abc::f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<unsigned char> bytes = fromHex(c.bytes);
        // The constructor gets a bare pointer without a length, so the hex text in the table must
        // describe all 16 bytes.
        IPv6 ip(bytes.data());
        EXPECT_STREQ(ip.ipStr(), c.text);
        EXPECT_EQ(ip.ipStrLen(), std::strlen(c.text));
    }
}

TEST(IPv6, DefaultAndNullInput) {
    IPv6 ip;
    // A default address shows "::0", whereas formatting sixteen zero bytes gives "::" in the table
    // above. Comparing texts therefore does not tell whether two addresses are equal.
    EXPECT_STREQ(ip.ipStr(), "::0");
    EXPECT_EQ(ip.ipStrLen(), 3u);

    LogCapture log;
    IPv6 fromNull(nullptr);
    EXPECT_TRUE(contains(lineWith(log.text(), "IPv6 set: netAddr is null"), "erro"));
    // After a null input the text is empty and not "::0", although the bytes are zero just as in a
    // default address.
    EXPECT_EQ(fromNull.ipStrLen(), 0u);
    EXPECT_STREQ(fromNull.ipStr(), "");
    EXPECT_EQ(hex(fromNull.netAddr(), 16), std::string(32, '0'));
}

// ---------------------------------------------------------------- IPv6 parsing

TEST(IPv6, ParsesTextOrReportsEachFault) {
    // Exactly one of bytes and message is set in each row, and a null message selects the success
    // checks.
    struct Case {
        const char* text;
        const char* bytes;    // expected address on success
        const char* message;  // expected error on failure
    };
    const Case cases[] = {
        {"::", "00000000000000000000000000000000", nullptr},
        {"::1", "00000000000000000000000000000001", nullptr},
        {"1::", "00010000000000000000000000000000", nullptr},
        {"fe80::1:2", "fe800000000000000000000000010002", nullptr},
        {"2001:db8::8a2e:370:7334", "20010db80000000000008a2e03707334", nullptr},
        {"FE80::0001", "fe800000000000000000000000000001", nullptr},
        {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008", nullptr},
        {"::ffff:1.2.3.4", "00000000000000000000ffff01020304", nullptr},
        {"64:ff9b::192.0.0.33", "0064ff9b0000000000000000c0000021", nullptr},
        {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304", nullptr},
        {"1:2:3:4:5:6:7::", "00010002000300040005000600070000", nullptr},
        {"::2:3:4:5:6:7:8", "00000002000300040005000600070008", nullptr},
        {"", nullptr, "IPv6 parse: empty input"},
        {":1::", nullptr, "IPv6 parse: leading single ':' is invalid"},
        {":::", nullptr, "IPv6 parse: multiple '::' not allowed"},
        {"1::2::3", nullptr, "IPv6 parse: multiple '::' not allowed"},
        {"1:g::", nullptr, "IPv6 parse: empty hextet"},
        {"1:2", nullptr, "IPv6 parse: address must be exactly 16 bytes without compression"},
        {"1:2:1.2.3.4", nullptr, "IPv6 parse: address must be exactly 16 bytes without compression"},
        {"1:", nullptr, "IPv6 parse: trailing ':' is invalid"},
        {"1::2:", nullptr, "IPv6 parse: trailing ':' is invalid"},
        {"12345::", nullptr, "IPv6 parse: expected ':' between hextets"},
        {"1:2:3:4:5:6:7:8:9", nullptr, "IPv6 parse: unexpected trailing characters"},
        {"1:2:3:4:5:6:7:8::1", nullptr, "IPv6 parse: unexpected trailing characters"},
        {"::1:2:3:4:5:6:7:8:9", nullptr, "IPv6 parse: unexpected trailing characters"},
        {"1:::", nullptr, "IPv6 parse: empty hextet on right side"},
        {"1::g", nullptr, "IPv6 parse: empty hextet on right side"},
        {"1::2x", nullptr, "IPv6 parse: expected ':' between right hextets"},
        {"::1..2.3", nullptr, "IPv6 parse: IPv4 segment does not start with digit"},
        {"::1.2.3.1234", nullptr, "IPv6 parse: IPv4 octet too long"},
        {"64:ff9b::192.0.02.33", nullptr, "IPv6 parse: IPv4 octet too long"},
        {"1:2:3:4:5:6:00.1.2.3", nullptr, "IPv6 parse: IPv4 octet too long"},
        {"::1.2.3.256", nullptr, "IPv6 parse: IPv4 octet out of range"},
        {"::1.2.3", nullptr, "IPv6 parse: IPv4 requires '.' delimiter"},
        {"::1.2:3.4", nullptr, "IPv6 parse: IPv4 requires '.' delimiter"},
        {"1:2:3:4:5:6:1.2.3.4:5", nullptr, "IPv6 parse: IPv4 tail must end the address"},
        {"::1.2.3.4:5", nullptr, "IPv6 parse: embedded IPv4 must terminate the address"},
        // "::" stands for one group at least, as for inet_pton.
        {"::1:2:3:4:5:6:7:8", nullptr, "IPv6 parse: '::' must stand for at least one zero group"},
        {"1:2:3:4:5:6:7:8::", nullptr, "IPv6 parse: '::' must stand for at least one zero group"},
        {"1:2:3:4::5:6:7:8", nullptr, "IPv6 parse: '::' must stand for at least one zero group"},
        {"1:2:3:4:5:6::1.2.3.4", nullptr, "IPv6 parse: '::' must stand for at least one zero group"},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr, "IPv6 parse: not enough space for embedded IPv4 in left side"},
        {"1:2:3:4:5:6:7::1.2.3.4", nullptr, "IPv6 parse: not enough room for embedded IPv4 on right side"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IPv6 ip;
        // A non-zero start value shows both that success replaces all bytes and that failure
        // clears them.
        const std::vector<unsigned char> seed = fromHex("20010db8000000000000000000000099");
        ip.set(seed.data());
        LogCapture log;
        const bool ok = ip.parse(c.text);
        const std::string out = log.text();
        if (c.message == nullptr) {
            ASSERT_TRUE(ok) << out;
            EXPECT_EQ(hex(ip.netAddr(), 16), c.bytes);
            // Parsing keeps the text as it was typed: "FE80::0001" is not rewritten to "fe80::1".
            EXPECT_STREQ(ip.ipStr(), c.text);
            EXPECT_FALSE(contains(out, "IPv6 parse"));
        } else {
            ASSERT_FALSE(ok);
            const std::string line = lineWith(out, c.message);
            // Has to end the test here: with an empty line the subtraction below would wrap around
            // and substr would throw.
            ASSERT_FALSE(line.empty()) << out;
            // The message is the whole text of its line.
            EXPECT_EQ(line.substr(line.size() - std::strlen(c.message)), c.message);
            EXPECT_TRUE(contains(line, "erro"));
            // Parsing stops at the first problem, so a bad address produces one message and not a
            // series of them.
            EXPECT_EQ(nettest::countOf(out, "IPv6 parse"), 1u);
            EXPECT_EQ(hex(ip.netAddr(), 16), std::string(32, '0'));
            EXPECT_STREQ(ip.ipStr(), "::0");
        }
    }
}

TEST(IPv6, NullTextIsEmptyInput) {
    IPv6 ip;
    LogCapture log;
    // The cast gives the null the type const char*. It is handled like "" and must not be
    // dereferenced.
    EXPECT_FALSE(ip.parse(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(contains(log.text(), "IPv6 parse: empty input"));
}

TEST(IPv6, KeepsAtMost39CharactersOfTheInput) {
    // The limit of 39 is the longest pure hex form: 8 groups of 4 digits and 7 colons. This mixed
    // form has 30 characters up to the dotted part and 15 in it.
    const std::string text = "0000:0000:0000:0000:0000:ffff:192.168.100.200";  // 45 characters
    ASSERT_EQ(text.size(), 45u);
    IPv6 ip;
    ASSERT_TRUE(ip.parse(text.c_str()));
    EXPECT_EQ(ip.ipStrLen(), 39u);
    // Only 9 characters of the dotted part remain, so the kept text ends in "192.168.1". The bytes
    // are complete all the same, which is why the full address has to be rebuilt from them and not
    // from the text.
    EXPECT_EQ(std::string(ip.ipStr()), text.substr(0, 39));
    EXPECT_EQ(hex(ip.netAddr(), 16), "00000000000000000000ffffc0a864c8");
    EXPECT_STREQ(IPv6(ip.netAddr()).ipStr(), "::ffff:192.168.100.200");
}

// ---------------------------------------------------------------- NetworkAddress

TEST(NetworkAddress, BuildsSocketAddressesFromText) {
    struct Case {
        const char* text;
        unsigned short port;
        IPVerE version;
        unsigned int size;
        const char* ip;
        const char* full;
    };
    // The sizes 16 and 28 are those of sockaddr_in and sockaddr_in6. The text is rebuilt from the
    // stored bytes, so "0:0:0:0:0:0:0:1" comes back as "::1", unlike IPv6::ipStr after a parse.
    // The port follows a plain colon in both families, with no brackets around an IPv6 address,
    // and port 0 is accepted.
    const Case cases[] = {
        {"10.0.0.5", 502, IPVerE::IPv4, 16, "10.0.0.5", "10.0.0.5:502"},
        {"127.0.0.1", 0, IPVerE::IPv4, 16, "127.0.0.1", "127.0.0.1:0"},
        {"fe80::1", 8080, IPVerE::IPv6, 28, "fe80::1", "fe80::1:8080"},
        {"0:0:0:0:0:0:0:1", 65535, IPVerE::IPv6, 28, "::1", "::1:65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NetworkAddress a(c.text, c.port);
        EXPECT_TRUE(a.valid());
        EXPECT_EQ(a.getIPVer(), c.version);
        EXPECT_EQ(a.size(), c.size);
        EXPECT_EQ(a.getPort(), c.port);
        EXPECT_STREQ(a.getIPStr().c_str(), c.ip);
        EXPECT_STREQ(zyl::string::toString(a).c_str(), c.full);
        EXPECT_EQ(a.sockAddr()->sa_family, c.version == IPVerE::IPv4 ? AF_INET : AF_INET6);
    }
}

TEST(NetworkAddress, StorageMatchesTheSystemLayout) {
    NetworkAddress v4("192.168.1.10", 502);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // The storage holds the port in network order, as bytes 01 f6 for 502, while getPort returns
    // it in host order.
    in.sin_port = htons(502);
    inet_pton(AF_INET, "192.168.1.10", &in.sin_addr);
    // Compares the entire structure, including the padding after the address, so the storage has
    // to be zeroed and not just have its fields filled in.
    EXPECT_EQ(std::memcmp(v4.sockAddr(), &in, sizeof(in)), 0);
    EXPECT_EQ(v4.getIPv4NetworkAddr(), in.sin_addr.s_addr);

    NetworkAddress v6("2001:db8::1", 443);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(443);
    inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
    // This also covers the flow information and the scope id, which must both be zero.
    EXPECT_EQ(std::memcmp(v6.sockAddr(), &in6, sizeof(in6)), 0);
    EXPECT_EQ(NetworkAddress::sizeMax(), sizeof(sockaddr_in6));

    // A later set of the other family clears what the first left behind.
    v6.set(IPv4("1.2.3.4"), 7);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(v6.sockAddr());
    // Family, port and IPv4 address take up the first 8 bytes, and 16 - 8 = 8 is where the padding
    // starts. The earlier IPv6 address also began at offset 8, so a missing clear would leave its
    // 20 01 0d b8 there.
    for (size_t i = sizeof(sockaddr_in) - 8; i < NetworkAddress::sizeMax(); ++i) EXPECT_EQ(raw[i], 0) << i;
}

TEST(NetworkAddress, EmptyAndInvalidAddresses) {
    NetworkAddress empty;
    // valid() is true here although no address is stored, so it does not tell whether there is
    // something to connect to. For that, look at the version or at size().
    EXPECT_TRUE(empty.valid());
    EXPECT_EQ(empty.getIPVer(), IPVerE::Any);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.getPort(), 0);
    EXPECT_TRUE(empty.getIPStr().empty());
    EXPECT_STREQ(zyl::string::toString(empty).c_str(), "<unknown address version>");

    struct Case {
        const char* text;
        const char* detectLine;  // error from the version detection, if any
        const char* warning;
    };
    const Case cases[] = {
        {"localhost", "detectIpVersion: neither ':' nor '.' present",
         "Could not detect IP version for address \"localhost\"."},
        {"1.2.3", "detectIpVersion: malformed IPv4 candidate", "Could not detect IP version for address \"1.2.3\"."},
        {"1.2.3.999", nullptr, "Could not parse IPv4 address \"1.2.3.999\"."},
        {"1::2::3", nullptr, "Could not parse IPv6 address \"1::2::3\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        NetworkAddress a(c.text, 80);
        const std::string out = log.text();
        EXPECT_FALSE(a.valid());
        // A failed construction leaves no version behind, so code that looks only at the version
        // sees the same as for an empty address.
        EXPECT_EQ(a.getIPVer(), IPVerE::Any);
        if (c.detectLine != nullptr) {
            EXPECT_TRUE(contains(lineWith(out, c.detectLine), "erro"));
        }
        EXPECT_TRUE(contains(lineWith(out, c.warning), "warn")) << out;

        // A later successful set makes it valid again.
        EXPECT_TRUE(a.set(IPv4("127.0.0.1"), 80));
        EXPECT_TRUE(a.valid());
    }
}

TEST(NetworkAddress, DetectsIpVersion) {
    struct Case {
        const char* text;
        IPVerE version;
        const char* message;
    };
    // Detection looks at punctuation only. A colon decides for IPv6 even when dots follow, as in
    // "host:1.2". Without a colon there must be exactly three dots, so "a.b.c.d" counts as IPv4,
    // while "example.com" with one dot and "1.2.3.4.5" with four are refused. A result other than
    // Any therefore does not mean that the text will parse.
    const Case cases[] = {
        {"1.2.3.4", IPVerE::IPv4, nullptr},
        {"a.b.c.d", IPVerE::IPv4, nullptr},
        {"::1", IPVerE::IPv6, nullptr},
        {"host:1.2", IPVerE::IPv6, nullptr},
        {"", IPVerE::Any, "detectIpVersion: empty string"},
        {nullptr, IPVerE::Any, "detectIpVersion: empty string"},
        {"1.2.3.4.5", IPVerE::Any, "detectIpVersion: malformed IPv4 candidate"},
        {"example.com", IPVerE::Any, "detectIpVersion: malformed IPv4 candidate"},
        {"localhost", IPVerE::Any, "detectIpVersion: neither ':' nor '.' present"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        LogCapture log;
        EXPECT_EQ(NetworkAddress::detectIpVersion(c.text), c.version);
        const std::string out = log.text();
        if (c.message == nullptr) {
            EXPECT_FALSE(contains(out, "detectIpVersion"));
        } else {
            EXPECT_TRUE(contains(lineWith(out, c.message), "erro"));
        }
    }
}

TEST(NetworkAddress, IPVersionText) {
    EXPECT_STREQ(zyl::string::toString(IPVerE::IPv4).c_str(), "IPv4");
    EXPECT_STREQ(zyl::string::toString(IPVerE::IPv6).c_str(), "IPv6");
    EXPECT_STREQ(zyl::string::toString(IPVerE::Any).c_str(), "<unknown IP version>");
    // A value outside the enum must still give the fallback text.
    EXPECT_STREQ(zyl::string::toString(static_cast<IPVerE>(7)).c_str(), "<unknown IP version>");
}

TEST(NetworkAddress, TextValidators) {
    struct Case {
        const char* text;
        bool v4;
        bool v6;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false}, {"010.1.1.1", false, false}, {"::1", false, true},
        {"::ffff:1.2.3.4", false, true}, {"1.2.3", false, false}, {"", false, false},
        {nullptr, false, false}, {"fe80::1%lo", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        LogCapture log;
        EXPECT_EQ(network::isValidIPv4(c.text), c.v4);
        EXPECT_EQ(network::isValidIPv6(c.text), c.v6);
        // They answer without logging, even for bad input, so they can be used to test text that
        // may well not be an address.
        EXPECT_TRUE(log.text().empty());
    }
    EXPECT_TRUE(network::isValidIPv4(zyl::String("1.2.3.4")));
    EXPECT_TRUE(network::isValidIPv6(zyl::String("::")));
}

// ---------------------------------------------------------------- resolve

TEST(Resolve, LiteralsSkipTheNameService) {
    zyl::Optional<NetworkAddress> out;
    std::vector<NetworkAddress> all;
    // The wanted version does not apply to literals: an IPv4 address is accepted although IPv6 was
    // asked for.
    EXPECT_EQ(network::resolve("192.168.0.1", out, IPVerE::IPv6, &all), ErrorE::Ok);
    ASSERT_TRUE(out.hasValue());
    // resolve takes no port, so its results carry port 0 and the caller has to supply the real
    // one.
    EXPECT_STREQ(zyl::string::toString(*out).c_str(), "192.168.0.1:0");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].getIPVer(), IPVerE::IPv4);

    EXPECT_EQ(network::resolve(zyl::String("::1"), out, IPVerE::IPv4, &all), ErrorE::Ok);
    EXPECT_STREQ(zyl::string::toString(*out).c_str(), "::1:0");
    // The list is appended to and not cleared, so the entry from the first call is still in it.
    EXPECT_EQ(all.size(), 2u);

    zyl::Optional<NetworkAddress> untouched;
    EXPECT_EQ(network::resolve("", untouched, IPVerE::Any, nullptr), ErrorE::InvalidParam);
    EXPECT_EQ(network::resolve(static_cast<const char*>(nullptr), untouched, IPVerE::Any, nullptr),
              ErrorE::InvalidParam);
    // Invalid input leaves the output without a value.
    EXPECT_FALSE(untouched.hasValue());
}

// Name lookups run inside a namespace of their own so that no query leaves the machine.
TEST(Resolve, NamesThroughTheNameService) {
    nettest::Netns ns("resolve");
    NETTEST_ENTER_NETNS(ns);

    zyl::Optional<NetworkAddress> out;
    // Filled beforehand to check that results from the name service are also added behind existing
    // entries.
    std::vector<NetworkAddress> all = {NetworkAddress("10.9.9.9", 1)};
    EXPECT_EQ(network::resolve("localhost", out, IPVerE::Any, &all), ErrorE::Ok);
    ASSERT_TRUE(out.hasValue());
    EXPECT_STREQ(out->getIPStr().c_str(), "127.0.0.1");
    EXPECT_EQ(out->getPort(), 0);
    // A lower bound, because the name may resolve to more than one address. The checks below only
    // fix which one comes first.
    ASSERT_GE(all.size(), 2u);
    EXPECT_STREQ(zyl::string::toString(all[0]).c_str(), "10.9.9.9:1");  // existing entries stay
    EXPECT_STREQ(all[1].getIPStr().c_str(), "127.0.0.1");

    zyl::Optional<NetworkAddress> kept;
    // Holds a value so that the failed lookup can be seen to leave it alone.
    kept = NetworkAddress("1.1.1.1", 5);
    LogCapture log;
    // The top-level name "invalid" is reserved and never assigned, so this lookup cannot succeed.
    EXPECT_EQ(network::resolve("no-such-host.invalid", kept, IPVerE::Any, nullptr), ErrorE::HostNotFound);
    const std::string text = log.text();
    EXPECT_TRUE(contains(lineWith(text, "DNS resolution failed for \"no-such-host.invalid\": "), "erro")) << text;
    EXPECT_STREQ(zyl::string::toString(*kept).c_str(), "1.1.1.1:5");

    // Shaped like an IPv4 literal but not one: parse errors, then the name service.
    LogCapture log2;
    // Three dots make this look like IPv4, so the parser is tried and logs its errors before the
    // lookup starts. Those lines alone do not mean that resolving failed.
    EXPECT_EQ(network::resolve("a.b.c.d", kept, IPVerE::IPv4, nullptr), ErrorE::HostNotFound);
    const std::string text2 = log2.text();
    EXPECT_TRUE(contains(text2, "Failed to parse IPv4 address from \"a.b.c.d\""));
    EXPECT_TRUE(contains(text2, "Could not parse IPv4 address \"a.b.c.d\"."));
    EXPECT_TRUE(contains(text2, "DNS resolution failed for \"a.b.c.d\""));
}

// ---------------------------------------------------------------- isReachable

class Reachable : public ::testing::Test {
protected:
    // A listener on 127.0.0.1 with an ephemeral port.
    NetworkAddress listen(network::ServerSocket& s, unsigned long backlog) {
        // These are EXPECT checks because the ASSERT forms return without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(s.open(IPVerE::IPv4, network::ComTypeE::Stream, network::IPProtoE::TCP), ErrorE::Ok);
        // Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
        // The number is only known through getSockName afterwards.
        EXPECT_EQ(s.bind(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
        EXPECT_EQ(s.listen(backlog), ErrorE::Ok);
        NetworkAddress bound;
        EXPECT_EQ(s.getSockName(bound), ErrorE::Ok);
        return bound;
    }
};

TEST_F(Reachable, ReportsEachOutcomeAndClosesItsSocket) {
    network::ServerSocket open;
    const NetworkAddress openAddr = listen(open, 16);

    network::ServerSocket closed;
    // Binding and then closing yields a port number that was free a moment ago, where a connection
    // attempt should be refused.
    NetworkAddress closedAddr = listen(closed, 16);
    closed.close();

    // A listener whose queue is full never answers a further connection attempt.
    network::ServerSocket full;
    // With a backlog of 0 Linux still queues one finished connection. The filler takes that place
    // and nobody accepts it, so further attempts go unanswered until they time out.
    const NetworkAddress fullAddr = listen(full, 0);
    network::ConnectionOrientedClientSocket filler;
    ASSERT_EQ(filler.open(IPVerE::IPv4, network::ComTypeE::Stream, network::IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(filler.connect(fullAddr), ErrorE::Ok);

    // Counted after the helper sockets are open, so that any difference at the end comes from the
    // probes.
    const int fds = nettest::openFdCount();
    LogCapture log;
    EXPECT_EQ(network::isReachable(openAddr, 2000), ErrorE::Ok);
    EXPECT_EQ(network::isReachable(closedAddr, 2000), ErrorE::ConnectionRefused);
    // Uses the smaller limit because this call has to wait until it runs out.
    EXPECT_EQ(network::isReachable(fullAddr, 300), ErrorE::OperationTimedOut);
    // An address without a version gives an error code of its own and is not treated as a timeout.
    EXPECT_EQ(network::isReachable(NetworkAddress(), 300), ErrorE::NetworkNotReachable);
    EXPECT_EQ(network::isReachable("127.0.0.1", openAddr.getPort(), 2000), ErrorE::Ok);
    EXPECT_EQ(network::isReachable("::1", closedAddr.getPort(), 2000), ErrorE::ConnectionRefused);
    // Empty text is HostNotFound here, whereas resolve itself returns InvalidParam for it.
    EXPECT_EQ(network::isReachable("", 80, 300), ErrorE::HostNotFound);
    // The outcomes are reported through the return value alone, so repeated probing does not fill
    // the log.
    EXPECT_TRUE(log.text().empty());
    // An equal count means that each probe closed its socket, on the refused and timed-out paths
    // too.
    EXPECT_EQ(nettest::openFdCount(), fds);
}
