// Discovery server and client on real UDP sockets in network namespaces of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <mutex>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "../../ocpp/tests/node_peer.h"
#include "kesl/coordination/discovery_client.h"
#include "kesl/coordination/discovery_server.h"
#include "kesl/kesl_device/device_records.h"
#include "log/logging.h"
#include "discovery_test_frames.h"
#include "net_test_util.h"

using json = nlohmann::json;
using discoverytest::frameOf;
using discoverytest::sendFrom;
using discoverytest::stationDoc;
using discoverytest::testCrc32c;

namespace {

// Log lines of every thread, read under the sink's own lock.
class Lines : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Copies the lines while holding mutex_, the lock base_sink takes around sink_it_, so a test
    // can walk the result while worker threads go on logging.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> guard(mutex_);
        return m_lines;
    }
    // Counts matching lines, not matches: a line that holds the text twice adds 1. The search runs
    // on the copy, so no lock is held during it.
    size_t count(std::string const& part) {
        size_t n = 0;
        for (std::string const& line : snapshot()) n += line.find(part) != std::string::npos;
        return n;
    }

protected:
    // base_sink calls this with mutex_ already held, so taking the lock here again would deadlock.
    // The payload is a view that ends with the call, hence the copy. It is the bare message
    // without level or time.
    void sink_it_(spdlog::details::log_msg const& msg) override { m_lines.emplace_back(msg.payload.data(), msg.payload.size()); }
    void flush_() override {}

private:
    std::vector<std::string> m_lines;
};

// Captures log lines for the lifetime of the object. Messages logged before it is constructed are
// missing, so it has to exist before the action whose lines a test counts.
struct LinesCapture {
    LinesCapture() : sink(std::make_shared<Lines>()) { logging::addSink(sink); }
    ~LinesCapture() { logging::removeSink(sink); }
    std::shared_ptr<Lines> sink;
};

kesl::DeviceGroupConfig groups(uint64_t energy, uint64_t topological) {
    kesl::DeviceGroupConfig g;
    g.energy_group_id.set(energy);
    g.topological_group_id.set(topological);
    return g;
}

// Returns a copy of the entry, or a null json when the serial is not in the table. Indexing that
// null temporary by key yields null again, so a wait may compare a member before the entry has
// arrived.
json entryOf(kesl::KESLDiscoveryServer const& server, std::string const& serial) {
    for (json const& e : server.getSerializedResult()) {
        if (e["serial_number"] == serial) return e;
    }
    return json();
}

}  // namespace

// Feeds one server in group 5 with frames it must drop, then one it must accept, and goes on with
// the rate limit, the expiry and the table limit on a clock the test moves by hand. The steps
// build on each other: later counts and clock offsets depend on the frames sent before.
TEST(Discovery, DropRulesOnOneServer) {
    nettest::Netns ns("disco-rules");
    NETTEST_ENTER_NETNS(ns);
    // In milliseconds, and still until the test adds to it. Rate limit and expiry therefore do not
    // depend on how fast the machine runs.
    std::atomic<int64_t> clock{1767000000000};
    kesl::KESLDiscoveryServer server([&] { return clock.load(); }, [] { return groups(5, 0); });
    LinesCapture logs;
    ASSERT_TRUE(server.start());
    // start() returns before the socket is bound, and a datagram sent earlier would be lost. The
    // log line tells that the server is listening.
    ASSERT_TRUE(peertest::waitUntil([&] { return logs.sink->count("Discovery server started.") == 1; }));

    // A frame is 256 header bytes, the JSON text and 4 CRC bytes. Index 300 lies behind the
    // header, so the length field stays valid and the frame gets as far as the CRC check.
    std::vector<uint8_t> flipped = frameOf(stationDoc("FLIP"));
    flipped[300] ^= 0x10;
    std::vector<uint8_t> lengthBeyond = frameOf(stationDoc("LONG"));
    // Byte 3 is the low byte of the big-endian length, so the header now promises one byte more
    // than the datagram holds. This breaks the CRC as well, but the length check must come first
    // and drop it silently.
    lengthBeyond[3] += 1;
    // Trailing spaces are legal JSON and frameOf computes a matching CRC, so size is the one thing
    // wrong with this frame.
    std::vector<uint8_t> huge = frameOf(stationDoc("HUGE") + std::string(5000, ' '));
    struct Case {
        char const* what;
        std::vector<uint8_t> datagram;
        char const* logLine;  // null: dropped without a warning
    };
    const std::vector<Case> cases = {
        {"259 bytes", std::vector<uint8_t>(259, 0), nullptr},
        {"length beyond the datagram", lengthBeyond, nullptr},
        {"one bit flipped", flipped, "Discovery: CRC mismatch from 127.0.0.4:"},
        {"empty JSON", frameOf(""), "Discovery: JSON parse error:"},
        {"no serial number", frameOf(R"({"device":{}})"), "Discovery: No serial number in payload"},
        {"serial number not a string", frameOf(R"({"device":{"serial_number":5}})"), "Discovery: JSON parse error:"},
        {"other energy group", frameOf(stationDoc("E6", {{"energy_group_id", 6}})),
         "Discovery: Rejecting device E6 with energy_group_id 6 (ours: 5)"},
        {"no group", frameOf(stationDoc("NOGROUP", nullptr)),
         "Discovery: Rejecting device NOGROUP with energy_group_id 0 (ours: 5)"},
        {"negative group id", frameOf(stationDoc("NEG", {{"energy_group_id", -1}})),
         "Discovery: JSON parse error: \"energy_group_id\" from 127.0.0.10 "
         "is not an unsigned 64-bit number"},
        {"group id beyond 64 bits",
         frameOf(stationDoc("BIG", {{"energy_group_id", 5}, {"topological_group_id", 1e20}})),
         "Discovery: JSON parse error: \"topological_group_id\" from 127.0.0.11 "
         "is not an unsigned 64-bit number"},
        {"over 4096 bytes", huge, nullptr},
    };
    // A source address per case keeps the rate limit out of play. With the clock standing still, a
    // second frame from the same address would be dropped before its own rule is reached.
    for (size_t i = 0; i < cases.size(); ++i) sendFrom("127.0.0." + std::to_string(i + 2), cases[i].datagram);
    // Top-level serial, no status, name from "custom_name": accepted.
    sendFrom("127.0.1.1", frameOf(R"({"serial_number":"TOP","config":{"custom_name":"Top"},"group":{"energy_group_id":5}})"));
    // TOP was sent last, so once it is in the table the frames before it have been handled and the
    // counts below are final.
    ASSERT_TRUE(peertest::waitUntil([&] { return !entryOf(server, "TOP").is_null(); }));

    // Exactly one: the frame with the wrong length also has a wrong CRC, and a second warning
    // would mean that the CRC was checked before the length.
    EXPECT_EQ(logs.sink->count("Discovery: CRC mismatch"), 1u);
    for (Case const& c : cases) {
        if (c.logLine != nullptr) { EXPECT_GE(logs.sink->count(c.logLine), 1u) << c.what; }
    }
    // The four are the empty text, the numeric serial, the negative group id and the one beyond 64
    // bits.
    EXPECT_EQ(logs.sink->count("Discovery: JSON parse error:"), 4u);
    // E6 and NOGROUP. A missing group counts as group 0, which differs from 5.
    EXPECT_EQ(logs.sink->count("Discovery: Rejecting"), 2u);
    EXPECT_EQ(server.getSerializedResult().size(), 1u);
    json const top = entryOf(server, "TOP");
    EXPECT_EQ(top["name"], "Top");
    EXPECT_EQ(top["state"], "unknown");
    // The JSON of this frame names no address, so the ip can come only from the datagram's source.
    EXPECT_EQ(top["ip"], "127.0.1.1");
    EXPECT_EQ(top["online"], true);
    // Dropped frames use up no id: the first accepted device gets 1.
    EXPECT_EQ(top["id"], 1);
    // The CRC warning shows both values as 8 upper-case hex digits.
    for (std::string const& line : logs.sink->snapshot()) {
        if (line.find("CRC mismatch") == std::string::npos) continue;
        // The CRC travels in the last four bytes, high byte first. The warning calls this carried
        // value "expected" and the one computed over the rest of the datagram "got".
        const uint32_t carried = (uint32_t(flipped[flipped.size() - 4]) << 24) | (uint32_t(flipped[flipped.size() - 3]) << 16) |
                                 (uint32_t(flipped[flipped.size() - 2]) << 8) | flipped[flipped.size() - 1];
        char expected[64];
        std::snprintf(expected, sizeof expected, "(expected 0x%08X, got 0x%08X)", carried,
                      testCrc32c(flipped.data(), flipped.size() - 4));
        EXPECT_NE(line.find(expected), std::string::npos) << line;
    }

    // One frame per source address per 2 s: 1500 ms later it is limited, 2000 ms later taken.
    const uint32_t before = server.receivedCount();
    clock += 1500;
    // The new state "x" makes acceptance visible: if the limit let this frame through, TOP would
    // no longer read "unknown".
    sendFrom("127.0.1.1", frameOf(R"({"serial_number":"TOP","group":{"energy_group_id":5},"status":{"status":"x"}})"));
    // Comes from another address, so it is not limited. Once it shows up, the TOP frame sent
    // before it has been decided on too.
    sendFrom("127.0.1.2", frameOf(stationDoc("MARK1")));
    ASSERT_TRUE(peertest::waitUntil([&] { return !entryOf(server, "MARK1").is_null(); }));
    EXPECT_EQ(entryOf(server, "TOP")["state"], "unknown") << "rate-limited";
    // Now 2000 ms after the accepted frame but just 500 ms after the limited one. That the next
    // frame is taken shows that a limited frame does not restart the window.
    clock += 500;
    sendFrom("127.0.1.1", frameOf(R"({"serial_number":"TOP","group":{"energy_group_id":5},"status":{"status":"x"}})"));
    ASSERT_TRUE(peertest::waitUntil([&] { return entryOf(server, "TOP")["state"] == "x"; }));
    // The limited frame is not counted, so the counter rises by 2 although three frames were sent.
    EXPECT_EQ(server.receivedCount(), before + 2) << "the marker and the second frame";

    // Expiry on the clock, then the table limit.
    clock += 30001;
    EXPECT_EQ(entryOf(server, "TOP")["online"], false);
    // Empties the table and also sets the received counter back to 0, so the limit test starts
    // from nothing.
    server.clearResults();
    EXPECT_TRUE(server.getSerializedResult().empty());
    EXPECT_EQ(server.receivedCount(), 0u);
    auto sourceOf = [](int i) { return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); };
    for (int i = 0; i < 256; ++i) {
        sendFrom(sourceOf(i), frameOf(stationDoc("S" + std::to_string(1000 + i))));
        // Paced so that the socket's receive buffer never overflows.
        if (i % 32 == 31) {
            // Waits after i = 31, 63 and so on up to 255, for 32, 64 and finally 256 entries. 256
            // is a multiple of 32, so the table is known to be full when the loop ends.
            ASSERT_TRUE(peertest::waitUntil([&] { return server.resultCounts().first == static_cast<uint32_t>(i + 1); }));
        }
    }
    // S9999 would be entry 257 and is refused. S1000 is already listed, so even a full table takes
    // its frame and moves its ip to the new source.
    sendFrom(sourceOf(256), frameOf(stationDoc("S9999")));
    sendFrom(sourceOf(257), frameOf(stationDoc("S1000")));
    // S1000 was sent after S9999, so its new address also tells that S9999 has been dealt with
    // before the counts are read.
    ASSERT_TRUE(peertest::waitUntil([&] { return entryOf(server, "S1000")["ip"] == sourceOf(257); }));
    EXPECT_EQ(server.resultCounts().first, 256u);
    EXPECT_EQ(logs.sink->count("Discovery: Reached max device limit (256), rejecting new device S9999"), 1u);
    server.stop();
    EXPECT_FALSE(server.running());
}

namespace {

// A station's discovery pair started inside its namespace (threads keep the namespace of the
// thread that started them).
struct DiscoveryStation {
    // Both callbacks capture by value because they run later on worker threads, when the
    // constructor's arguments are gone. Nothing starts here; start() has to be called inside the
    // namespace.
    DiscoveryStation(std::string const& serial, uint64_t energy)
        : server(kesl::KESLDiscoveryServer::Clock(), [energy] { return groups(energy, 0); }),
          client([serial, energy] {
              return json{{"device", {{"serial_number", serial}}},
                          {"status", {{"status", "operational"}}},
                          {"config", {{"custom_name", "Station " + serial}}},
                          {"group", {{"energy_group_id", energy}, {"topological_group_id", 0}}}};
          }) {}
    kesl::KESLDiscoveryServer server;
    kesl::KESLDiscoveryClient client;
};

}  // namespace

TEST(Discovery, TwoStationsSeeEachOther) {
    nettest::Netns a("disco-a");
    // Creates veth-b in this namespace and puts its peer veth-a into the first one, which must
    // therefore exist already.
    nettest::Netns b("disco-b", {"link add veth-b type veth peer name veth-a netns " + a.name()});
    if (!a.ok() || !b.ok()) GTEST_SKIP() << a.error() << b.error();
    for (auto [ns, dev, ip] : {std::tuple<nettest::Netns*, char const*, char const*>{&a, "veth-a", "198.18.0.1/15"},
                               {&b, "veth-b", "198.18.0.2/15"}}) {
        // The order is needed: a route through a device can be added only while the link is up.
        // Without the multicast route the kernel has no way to send to a group address from these
        // namespaces.
        for (std::string const& cmd : {std::string("addr add ") + ip + " dev " + dev, std::string("link set ") + dev + " up",
                                       std::string("route add 224.0.0.0/4 dev ") + dev}) {
            ASSERT_EQ(nettest::runShell("ip -n " + ns->name() + " " + cmd), 0) << cmd;
        }
    }
    DiscoveryStation alpha("ALPHA", 5);
    DiscoveryStation bravo("BRAVO", 5);
    for (auto [ns, station] : {std::pair<nettest::Netns*, DiscoveryStation*>{&a, &alpha}, {&b, &bravo}}) {
        NETTEST_ENTER_NETNS(*ns);
        ASSERT_TRUE(station->server.start());
        ASSERT_TRUE(station->client.start(zyl::timer::Countdown(zyl::time::Millis(200))));
        // Leaves before the next round enters the other namespace. The threads started above stay
        // where they were started.
        ns->leave();
    }
    // Waits for both directions, and for alpha to list itself: a station's own frame reaches its
    // own server and is not filtered out.
    ASSERT_TRUE(peertest::waitUntil([&] {
        return !entryOf(alpha.server, "BRAVO").is_null() && !entryOf(bravo.server, "ALPHA").is_null() &&
               !entryOf(alpha.server, "ALPHA").is_null() && alpha.client.sentCount() >= 1;
    }));
    json const seen = entryOf(alpha.server, "BRAVO");
    EXPECT_EQ(seen["ip"], "198.18.0.2");
    EXPECT_EQ(seen["name"], "Station BRAVO");
    EXPECT_EQ(seen["state"], "operational");
    EXPECT_EQ(seen["energy_group_id"], 5);
    EXPECT_EQ(seen["online"], true);
    for (DiscoveryStation* s : {&alpha, &bravo}) {
        s->client.stop();
        s->server.stop();
    }
}

// Takes one datagram from a running client with a plain socket and checks it against the frame
// layout: big-endian text length, zero padding up to byte 256, JSON text, big-endian CRC.
TEST(Discovery, OneClientFrameByteByByte) {
    nettest::Netns ns("disco-frame");
    NETTEST_ENTER_NETNS(ns);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(25400);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound before the client starts, so its first frame finds a receiver. The client is given no
    // port, so this has to be its default one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    const json doc = {{"config", {{"custom_name", "Ünïcode"}}},
                      {"device", {{"serial_number", "F1"}}},
                      {"group", {{"energy_group_id", 2}}},
                      {"status", {{"status", "operational"}}}};
    kesl::KESLDiscoveryClient client([&] { return doc; });
    ASSERT_TRUE(client.start(zyl::timer::Countdown(zyl::time::Millis(100))));
    // Larger than the 4096 bytes servers accept. recv cuts a datagram that does not fit, which
    // would hide an oversized frame.
    std::vector<uint8_t> datagram(8192);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), 0);
    client.stop();
    ::close(fd);
    // Also stops a failed recv here, before -1 is turned into a huge size below.
    ASSERT_GT(n, 260);
    datagram.resize(static_cast<size_t>(n));

    json expected = doc;
    // The client adds this member itself, listing interfaces other than loopback.
    expected["network"] = json::array();  // only the loopback interface here
    // dump(0) puts members on separate lines without indentation, and json objects keep their keys
    // sorted, so the text is predictable. Sizes are in UTF-8 bytes: "Ünïcode" has 7 letters but
    // takes 9.
    const std::string text = expected.dump(0);
    ASSERT_EQ(datagram.size(), text.size() + 260);
    const uint32_t length = (uint32_t(datagram[0]) << 24) | (uint32_t(datagram[1]) << 16) | (uint32_t(datagram[2]) << 8) | datagram[3];
    // The length covers the text alone, without the header and the CRC.
    EXPECT_EQ(length, text.size());
    for (size_t i = 4; i < 256; ++i) ASSERT_EQ(datagram[i], 0) << i;
    EXPECT_EQ(std::string(datagram.begin() + 256, datagram.end() - 4), text);
    EXPECT_NE(text.find("\n\"device\""), std::string::npos) << "members on lines of their own, no indentation";
    // The CRC covers header and text, everything but its own four bytes. The loop below compares
    // from the high byte (shift 24) to the low one (shift 0).
    const uint32_t crc = testCrc32c(datagram.data(), datagram.size() - 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(datagram[datagram.size() - 4 + i], static_cast<uint8_t>(crc >> (24 - 8 * i)));
}

TEST(Discovery, ClientTrimsWhatReceiversWouldDrop) {
    json doc = {{"device", {{"serial_number", "T"}}}, {"config", {{"custom_name", std::string(1000, 'c')}}},
                {"group", json::object()}, {"status", json::object()}};
    LinesCapture logs;
    kesl::KESLDiscoveryClient fits([&] { return doc; });
    json const small = json::parse(fits.frameText());
    EXPECT_TRUE(small.contains("config"));

    // The two strings now make 4000 characters in "config" alone, so leaving out "network" is not
    // enough and "config" has to go too. The serial number must survive, since a server drops a
    // frame without it.
    doc["config"]["operator_name"] = std::string(3000, 'o');
    kesl::KESLDiscoveryClient client([&] { return doc; });
    json const trimmed = json::parse(client.frameText());
    EXPECT_FALSE(trimmed.contains("network"));
    EXPECT_FALSE(trimmed.contains("config"));
    EXPECT_EQ(trimmed["device"]["serial_number"], "T");
    (void)client.frameText();
    // frameText() was called twice on this client; the second call trims again but adds no
    // warning.
    EXPECT_EQ(logs.sink->count("too large, leaving out \"network\""), 1u) << "warned once";
}

TEST(Discovery, FailedBindEndsTheServer) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket stays open
    // during the test, so the server's bind to that port must fail.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t size = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
    LinesCapture logs;
    kesl::KESLDiscoveryServer server(kesl::KESLDiscoveryServer::Clock(), [] { return groups(0, 0); }, ntohs(local.sin_port));
    // start() reports success even here, because the bind happens later on the worker. Its failure
    // shows only in running() and in the log.
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(peertest::waitUntil([&] { return !server.running(); }));
    EXPECT_EQ(logs.sink->count("Discovery server cannot bind"), 1u);
    ::close(fd);
}

TEST(Discovery, BindAddressSettingNarrowsTheListener) {
    struct Case {
        json section;
        std::string address;
        size_t warnings;
    };
    // A missing setting gives the wildcard address silently. A value that is present but is not a
    // dotted IPv4 string (IPv6, host name, empty, number) gives the same address with one warning.
    const std::vector<Case> cases = {
        {json(), "0.0.0.0", 0},
        {json::object(), "0.0.0.0", 0},
        {{{"discovery_bind_address", "127.0.0.2"}}, "127.0.0.2", 0},
        {{{"discovery_bind_address", "10.1.2.3"}}, "10.1.2.3", 0},
        {{{"discovery_bind_address", "::1"}}, "0.0.0.0", 1},
        {{{"discovery_bind_address", "localhost"}}, "0.0.0.0", 1},
        {{{"discovery_bind_address", ""}}, "0.0.0.0", 1},
        {{{"discovery_bind_address", 2130706433}}, "0.0.0.0", 1},
    };
    for (Case const& c : cases) {
        // A new capture per case, so that warnings of earlier cases are not counted.
        LinesCapture logs;
        EXPECT_EQ(std::string(kesl::KESLDiscoveryServer::bindAddressOf(c.section).c_str()), c.address) << c.section;
        EXPECT_EQ(logs.sink->count("\"discovery_bind_address\" must be an IPv4 address"), c.warnings) << c.section;
    }

    nettest::Netns ns("disco-bind");
    NETTEST_ENTER_NETNS(ns);
    kesl::KESLDiscoveryServer server(kesl::KESLDiscoveryServer::Clock(), [] { return groups(5, 0); }, 25400,
                                     [] { return zyl::String("127.0.0.2"); });
    ASSERT_TRUE(server.start());
    auto sendTo = [](char const* source, char const* target, std::string const& serial) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(25400);
        ::inet_pton(AF_INET, target, &to.sin_addr);
        const std::vector<uint8_t> frame = frameOf(stationDoc(serial));
        ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
    };
    // Loopback delivers at the send: once the second frame is in, the first would be too.
    ASSERT_TRUE(peertest::waitUntil([&] {
        // Goes out before the other frame in each round and from a different source, so neither
        // order nor the rate limit can explain its absence. Rounds repeat because the server may
        // not be bound yet when the first one is sent.
        sendTo("127.0.0.5", "127.0.0.1", "OTHER-ADDRESS");
        sendTo("127.0.0.6", "127.0.0.2", "BOUND-ADDRESS");
        return !entryOf(server, "BOUND-ADDRESS").is_null();
    }));
    EXPECT_TRUE(entryOf(server, "OTHER-ADDRESS").is_null()) << server.getSerializedResult();
    server.stop();
}

TEST(Discovery, ClientMulticastsOnTheConfiguredInterfaceOnly) {
    nettest::Netns ns("disco-mcast-if");
    NETTEST_ENTER_NETNS(ns);
    constexpr uint16_t kPort = 25411;
    // Bound to the group: only multicast reaches it, and only what arrives on loopback.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "239.255.0.1", &group.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&group), sizeof group), 0);
    ip_mreq membership{};
    // The membership is tied to the interface that holds this address, so multicast arriving
    // elsewhere is not delivered through it.
    membership.imr_multiaddr = group.sin_addr;
    ::inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);
    const json doc = {{"device", {{"serial_number", "LO"}}}};

    LinesCapture logs;
    {
        // An address no interface holds: no multicast at all, the frame still goes to 127.0.0.1.
        kesl::KESLDiscoveryClient client([&] { return doc; }, kPort, [] { return zyl::String("198.51.100.7"); });
        ASSERT_TRUE(client.start(zyl::timer::Countdown(zyl::time::Millis(50))));
        // After two sends, any multicast would already be queued on the socket, which is why the
        // poll below need not wait.
        ASSERT_TRUE(peertest::waitUntil([&] { return client.sentCount() >= 2; }));
        client.stop();
        EXPECT_EQ(logs.sink->count("cannot send multicast on the interface of 198.51.100.7, sending to 127.0.0.1 only"),
                  1u);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "no multicast was sent";
    }
    kesl::KESLDiscoveryClient client([&] { return doc; }, kPort, [] { return zyl::String("127.0.0.1"); });
    ASSERT_TRUE(client.start(zyl::timer::Countdown(zyl::time::Millis(50))));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    std::vector<uint8_t> datagram(8192);
    const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), 0);
    client.stop();
    ::close(fd);
    ASSERT_GT(n, 260);
    // The buffer was not shrunk to the datagram, so the text has to be bounded by n and not by the
    // vector's end.
    EXPECT_NE(std::string(datagram.begin() + 256, datagram.begin() + n).find("\"LO\""), std::string::npos);
    EXPECT_EQ(logs.sink->count("Discovery client sends multicast on the interface of 127.0.0.1"), 1u);
}

// A server with nothing to receive and a client before its first frame both wait on their stop:
// the stop ends each at once (no thread left behind), and the next run of the server, with its
// own wake, serves again.
TEST(Discovery, StopEndsIdleWorkersAndARestartServes) {
    nettest::Netns ns("disco-stop");
    NETTEST_ENTER_NETNS(ns);
    LinesCapture logs;
    kesl::KESLDiscoveryServer server(kesl::KESLDiscoveryServer::Clock(), [] { return groups(3, 0); });
    kesl::KESLDiscoveryClient client([] { return json{{"device", {{"serial_number", "IDLE"}}}}; });
    // Uses the same server and client objects twice; the second round shows that stop() leaves
    // them fit for another start().
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(server.start());
        // The capture spans both runs, so run 1 must wait for a second "started" line; waiting for
        // one would succeed at once on the line of run 0.
        ASSERT_TRUE(peertest::waitUntil(
            [&] { return logs.sink->count("Discovery server started.") == static_cast<size_t>(run + 1); }));
        const std::string serial = "RUN" + std::to_string(run);
        // A source of its own per run: one frame per source per 2 s
        sendFrom("127.0.0." + std::to_string(9 + run), frameOf(stationDoc(serial, {{"energy_group_id", 3}})));
        ASSERT_TRUE(peertest::waitUntil([&] { return !entryOf(server, serial).is_null(); }));
        // Its first frame would go in an hour.
        ASSERT_TRUE(client.start(zyl::timer::Countdown(zyl::time::Sec(3600))));
        // Makes sure that the client's worker is really running before stop() is called, so the
        // stop has to wake a thread that would otherwise sleep for the hour.
        ASSERT_TRUE(peertest::waitUntil([&] {
            return logs.sink->count("Discovery client started, sending to") == static_cast<size_t>(run + 1);
        }));
        client.stop();
        server.stop();
        EXPECT_FALSE(client.running());
        EXPECT_FALSE(server.running());
        server.clearResults();
    }
    // A stop that runs out of time logs this text, so zero lines means that the workers of both
    // runs ended in time.
    EXPECT_EQ(logs.sink->count("did not stop within"), 0u);
}
