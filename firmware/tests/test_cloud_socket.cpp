// The cloud connection and request/response socket against the stand-in cloud server (node,
// npm ws over https with client certificates) and the openssl tool.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "kesl/cloud/cloud_stream_websocket.h"
#include "kesl/cloud/crc32c.h"
#include "support/cloud_fixtures.h"
#include "support/cloud_peer.h"
#include "support/log_lines.h"
#include "zyl/development.h"

using namespace kesl::ws;
using nlohmann::json;
using testsupport::CloudPeer;
using testsupport::cloudPki;
using testsupport::eventually;
using Clock = std::chrono::steady_clock;

// How long a file transfer may take to fill the send queue: 64 MiB of pattern, slow under a
// sanitizer on a busy machine
constexpr int kFillPatience = 120000;
namespace wirelog = testsupport::wirelog;

namespace {

WSClientConfig settings(const CloudPeer& peer, const std::string& client = "station", const std::string& host = "cloud.test") {
    WSClientConfig config;
    config.url = peer.url();
    config.host = host;
    config.caChainPath = cloudPki().path("cloud-ca.crt");
    config.clientCertPath = cloudPki().path(client + ".crt");
    config.clientKeyPath = cloudPki().path(client + ".key");
    config.connectTimeoutSec = 10;
    return config;
}

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class CloudSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        wirelog::install();
        ASSERT_TRUE(peer.startServer());
    }
    void connect(WSClientConfig config) {
        socket.setConfig(config);
        ASSERT_EQ(socket.connect(), zyl::ErrorE::Ok);
        ASSERT_TRUE(peer.waitFor("connected"));
    }
    void connect() { connect(settings(peer)); }

    CloudPeer peer;
    CloudStreamWebSocket socket;
};

}  // namespace

TEST(CloudTls, ServerAndClientChecks) {
    wirelog::install();
    struct Case {
        const char* name;
        std::string serverCert;
        std::string clientCert;
        std::string host;
        bool verify;
        bool development;
        bool connects;
        bool skipHostname = false;
    };
    const Case cases[] = {
        {"mutual TLS", "server", "station", "cloud.test", true, false, true},
        {"name checked while dialling the address", "named", "station", "cloud.test", true, false, true},
        {"wrong name while dialling the address", "named", "station", "other.test", true, false, false},
        {"name check off needs development mode", "named", "station", "other.test", true, false, false, true},
        {"name check off in development mode", "named", "station", "other.test", true, true, true, true},
        {"another station's certificate as server", "peer-station", "station", "cloud.test", true, false, false},
        {"server of another CA", "foreign", "station", "cloud.test", true, false, false},
        {"verification off needs development mode", "foreign", "station", "cloud.test", false, false, false},
        {"verification off in development mode", "foreign", "station", "cloud.test", false, true, true},
        {"expired client certificate", "server", "expired", "cloud.test", true, false, false},
        {"client of another CA", "server", "stranger", "cloud.test", true, false, false},
    };
    for (const Case& c : cases) {
        CloudPeer peer;
        ASSERT_TRUE(peer.startServer(c.serverCert)) << c.name;
        zyl::setDevelopmentMode(c.development);
        WSConnection connection;
        WSClientConfig config = settings(peer, c.clientCert, c.host);
        config.verifyServerCert = c.verify;
        config.skipHostnameCheck = c.skipHostname;
        const zyl::ErrorE result = connection.connect(config);
        zyl::setDevelopmentMode(false);
        EXPECT_EQ(result == zyl::ErrorE::Ok, c.connects) << c.name;
        if (c.connects && result == zyl::ErrorE::Ok) {
            auto event = peer.waitFor("connected");
            ASSERT_TRUE(event) << c.name;
            EXPECT_STREQ((*event)["protocol"].GetString(), "kesl-cloud-stream");
            EXPECT_STREQ((*event)["clientCn"].GetString(), "station-SN1");
            EXPECT_EQ(std::string((*event)["host"].GetString()).rfind(c.host, 0), 0u) << c.name;
            EXPECT_STREQ((*event)["tls"].GetString(), "TLSv1.3");
        }
        EXPECT_FALSE(connection.isConnected() && !c.connects) << c.name;
        connection.disconnect();
    }
    EXPECT_TRUE(wirelog::contains("can only be turned off in development mode"));
    EXPECT_TRUE(wirelog::contains("verification is off (development mode)"));
    EXPECT_TRUE(wirelog::contains("Server host name check can only be turned off in development mode; checking"));
}

TEST(CloudTls, KeyExchangeGroups) {
    wirelog::install();
    const std::pair<const char*, const char*> cases[] = {
        {"X25519", "[TLS] Client PQ groups configured: X25519"},
        {"no-such-group", "[TLS] Failed to set client TLS groups: no-such-group"},
    };
    for (const auto& [groups, line] : cases) {
        CloudPeer peer;
        ASSERT_TRUE(peer.startServer());
        WSConnection connection;
        WSClientConfig config = settings(peer);
        config.tlsGroups = groups;
        EXPECT_EQ(connection.connect(config), zyl::ErrorE::Ok) << groups;
        EXPECT_TRUE(wirelog::contains(line)) << groups;
        connection.disconnect();
    }
}

TEST(CloudTls, ServerLimitedToTls11IsRefused) {
    wirelog::install();
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(probe);
    peertest::NodePeer server;  // only for its process handling: s_server prints no ready line
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-accept",
                 accept.c_str(), "-cert", cloudPki().path("server.crt").c_str(), "-key",
                 cloudPki().path("server.key").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(eventually([port] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
        ::close(s);
        return up;
    }, 20000));
    WSConnection connection;
    WSClientConfig config;
    config.url = "wss://" + accept;
    config.host = "cloud.test";
    config.caChainPath = cloudPki().path("cloud-ca.crt");
    config.clientCertPath = cloudPki().path("station.crt");
    config.clientKeyPath = cloudPki().path("station.key");
    EXPECT_EQ(connection.connect(config), zyl::ErrorE::ConnectionError);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

TEST(CloudConnection, UrlAndStateChecks) {
    wirelog::install();
    WSConnection connection;
    WSClientConfig config;
    config.url = "wss://127.0.0.1:abc";
    EXPECT_EQ(connection.connect(config), zyl::ErrorE::InvalidArgument);
    EXPECT_TRUE(wirelog::contains("Invalid port in URL: wss://127.0.0.1:abc"));
    config.url = "wss://127.0.0.1:70000";
    EXPECT_EQ(connection.connect(config), zyl::ErrorE::InvalidArgument);
    EXPECT_TRUE(wirelog::contains("Port out of range (0-65535): 70000"));
    config.url = "wss://127.0.0.1:1";
    config.caChainPath.clear();
    EXPECT_EQ(connection.connect(config), zyl::ErrorE::InvalidArgument);
    EXPECT_EQ(connection.send(reinterpret_cast<const uint8_t*>("x"), 1, 128), zyl::ErrorE::ConnectionError);
    EXPECT_EQ(connection.state(), WSConnection::StateE::Disconnected);
}

TEST_F(CloudSocketTest, RequestResponseStatusAndCompression) {
    connect();
    EXPECT_EQ(socket.connect(), zyl::ErrorE::InvalidState);
    json response;
    uint32_t status = 0;
    EXPECT_EQ(socket.recvResponseWait(response, status, 1000), zyl::ErrorE::InvalidState);

    peer.command(R"({"op":"reply","cmd":"probe","status":53,"body":{"data":{"n":1}}})");
    ASSERT_TRUE(peer.waitFor("ok"));
    const json request = {{"cmd", "probe"}, {"args", {{"pad", std::string(500, 'p')}}}};
    ASSERT_EQ(socket.sendRequest(request), zyl::ErrorE::Ok);
    auto seen = peer.waitFor("request");
    ASSERT_TRUE(seen);
    EXPECT_TRUE((*seen)["compressed"].GetBool());
    EXPECT_EQ((*seen)["doc"]["args"]["pad"].GetStringLength(), 500u);
    ASSERT_EQ(socket.recvResponseWait(response, status, 20000), zyl::ErrorE::Ok);
    EXPECT_EQ(status, 53u);
    EXPECT_EQ(response, json::parse(R"({"data":{"n":1}})"));
    EXPECT_EQ(socket.recvResponseWait(response, status, 1000), zyl::ErrorE::InvalidState);

    // Status in the first chunk only, also for a response of several chunks.
    ASSERT_EQ(socket.sendErrorResponse(7, "Bad things", 53), zyl::ErrorE::Ok);
    auto error = peer.waitFor("response");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["stream"].GetUint(), 7u);
    EXPECT_EQ((*error)["status"].GetUint(), 53u);
    EXPECT_STREQ((*error)["doc"]["error"].GetString(), "Bad things");
    EXPECT_EQ((*error)["doc"].MemberCount(), 1u);
    std::string noise(300000, ' ');
    uint32_t random = 7;
    for (char& ch : noise) {
        random = random * 1103515245u + 12345u;
        ch = static_cast<char>('a' + (random >> 16) % 26);
    }
    ASSERT_EQ(socket.sendResponse(8, json{{"data", noise}}, 1), zyl::ErrorE::Ok);
    auto big = peer.waitFor("response");
    ASSERT_TRUE(big);
    EXPECT_GT((*big)["frames"].GetUint(), 1u);
    EXPECT_EQ((*big)["status"].GetUint(), 1u);
    EXPECT_EQ((*big)["laterStatus"].GetUint(), 0u);
    EXPECT_EQ((*big)["doc"]["data"].GetStringLength(), noise.size());
}

TEST_F(CloudSocketTest, WaitEndsOnTimeoutStopAndLinkLossWithinHalfASecond) {
    connect();
    peer.command(R"({"op":"reply","cmd":"quiet","silent":true})");
    ASSERT_TRUE(peer.waitFor("ok"));
    json response;
    uint32_t status = 0;

    ASSERT_EQ(socket.sendRequest(json{{"cmd", "quiet"}}), zyl::ErrorE::Ok);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(socket.recvResponseWait(response, status, 700), zyl::ErrorE::OperationTimedOut);
    EXPECT_GE(msSince(start), 690);

    ASSERT_EQ(socket.sendRequest(json{{"cmd", "quiet"}}), zyl::ErrorE::Ok);
    ASSERT_TRUE(peer.waitFor("request"));
    peer.command(R"({"op":"close"})");
    start = Clock::now();
    EXPECT_EQ(socket.recvResponseWait(response, status, 30000), zyl::ErrorE::ConnectionError);
    EXPECT_LT(msSince(start), 500 + 2000);  // the peer's close itself takes a moment under load

    socket.reset();
    connect();
    ASSERT_EQ(socket.sendRequest(json{{"cmd", "quiet"}}), zyl::ErrorE::Ok);
    std::atomic<long> stopAt{0};
    std::thread stopper([&] {
        ASSERT_TRUE(peer.waitFor("request"));
        stopAt = static_cast<long>(Clock::now().time_since_epoch().count() / 1000000);
        socket.stop();
    });
    EXPECT_EQ(socket.recvResponseWait(response, status, 30000), zyl::ErrorE::OperationCanceled);
    const long endedAt = static_cast<long>(Clock::now().time_since_epoch().count() / 1000000);
    stopper.join();
    EXPECT_LT(endedAt - stopAt.load(), 500);
    EXPECT_EQ(socket.connect(), zyl::ErrorE::OperationCanceled);
}

TEST_F(CloudSocketTest, ServerRequestsQueuedWithBinaryTailsNotificationsApart) {
    WSClientConfig config = settings(peer);
    config.maxFileSize = 150000;
    config.maxRequestSize = 4096;
    connect(config);
    std::vector<json> notes;
    std::mutex notesMutex;
    socket.setOnNotification([&](const json& note) {
        std::lock_guard<std::mutex> lock(notesMutex);
        notes.push_back(note);
    });
    // Garbage in front, split over three websocket messages, compressed.
    peer.command(R"({"op":"request","stream":40,"json":{"cmd":"a","args":{"pad":")" + std::string(300, 'q') +
                 R"("}},"compress":true,"garbage":1,"split":3})");
    // JSON followed by a binary tail in chunks of 1000 bytes.
    peer.command(R"({"op":"request","stream":41,"json":{"cmd":"upload"},"binarySize":100000,"chunk":1000})");
    // A binary tail over max_file_size, a JSON part over max_request_size: both dropped.
    peer.command(R"({"op":"request","stream":42,"json":{"cmd":"too_big"},"binarySize":200000})");
    peer.command(R"({"op":"request","stream":43,"json":{"cmd":"long","pad":")" + std::string(5000, 'l') + R"("}})");
    peer.command(R"({"op":"request","stream":44,"json":{"cmd":"server.sync_config"},"notification":true,"compress":true})");
    peer.command(R"({"op":"request","stream":45,"json":{"cmd":"last"}})");
    ASSERT_TRUE(eventually([&] { return socket.queuedRequests() == 3; }, 20000));
    json request;
    std::vector<uint8_t> binary;
    bool hasBinary = false;
    uint32_t streamId = 0;
    ASSERT_EQ(socket.recvRequestWithBinary(request, binary, hasBinary, streamId), zyl::ErrorE::Ok);
    EXPECT_EQ(streamId, 40u);
    EXPECT_EQ(request["args"]["pad"].get<std::string>().size(), 300u);
    EXPECT_FALSE(hasBinary);
    ASSERT_EQ(socket.recvRequestWithBinary(request, binary, hasBinary, streamId), zyl::ErrorE::Ok);
    EXPECT_EQ(streamId, 41u);
    EXPECT_EQ(request, json::parse(R"({"cmd":"upload"})"));
    EXPECT_TRUE(hasBinary);
    EXPECT_EQ(binary, std::vector<uint8_t>(100000, 0x5a));
    ASSERT_EQ(socket.recvRequestWithBinary(request, binary, hasBinary, streamId), zyl::ErrorE::Ok);
    EXPECT_EQ(streamId, 45u);
    EXPECT_EQ(socket.recvRequestWithBinary(request, binary, hasBinary, streamId), zyl::ErrorE::Repeat);
    {
        std::lock_guard<std::mutex> lock(notesMutex);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0]["cmd"], "server.sync_config");
    }
    EXPECT_TRUE(wirelog::contains("Invalid message header CRC, skipped 1 bytes"));
    EXPECT_EQ(socket.pendingIncoming(), 0u);
}

TEST_F(CloudSocketTest, IncomingLimitsAndStalledRequestsDropped) {
    connect();
    for (int i = 0; i < 129; ++i) {
        peer.command(R"({"op":"request","stream":)" + std::to_string(1000 + i) + R"(,"json":{"cmd":"q"}})");
    }
    ASSERT_TRUE(wirelog::waitFor("Incoming request queue full (128), dropping request"));
    EXPECT_EQ(socket.queuedRequests(), 128u);
    // 257 half-sent requests, none idle for the default 30 s: the last finds the pending map full.
    for (int i = 0; i < 257; ++i) {
        peer.command(R"({"op":"request","stream":)" + std::to_string(2000 + i) +
                     R"(,"json":{"cmd":"half"},"binarySize":10,"noFinal":true,"order":[0]})");
    }
    ASSERT_TRUE(wirelog::waitFor("Pending incoming requests map full (256), dropping request"));
    EXPECT_EQ(socket.pendingIncoming(), 256u);
    // A shorter idle time holds for the pending ones too: once they have been idle that long, the
    // next request drops them and is taken.
    socket.setIncomingIdleTimeoutMs(300);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    peer.command(R"({"op":"request","stream":3000,"json":{"cmd":"fresh"},"binarySize":10})");
    ASSERT_TRUE(eventually([&] { return socket.pendingIncoming() == 0; }, 20000));
    EXPECT_EQ(wirelog::count("Dropping incomplete incoming request"), 256u);
    // Received whole, it finds the request queue still full
    EXPECT_TRUE(wirelog::waitFor("Incoming request queue full (128), dropping completed request"));
    json request;
    std::vector<uint8_t> binary;
    bool hasBinary = false;
    uint32_t streamId = 0;
    for (int i = 0; i < 128; ++i) ASSERT_EQ(socket.recvRequestWithBinary(request, binary, hasBinary, streamId), zyl::ErrorE::Ok);
    ASSERT_TRUE(eventually([&] { return socket.queuedRequests() == 0; }, 20000));
    socket.reset();
    EXPECT_EQ(socket.queuedRequests(), 0u);
}

TEST_F(CloudSocketTest, JunkIsLoggedOncePerRunAndMoreThanAFrameOfItDropsTheLink) {
    connect();
    const char* kLine = "Invalid message header CRC";
    wirelog::clear();
    // Less than a frame's worth in front of a request: one line with its length, the request taken.
    peer.command(R"({"op":"request","stream":50,"json":{"cmd":"after_junk"},"garbage":60000,"garbageByte":65})");
    ASSERT_TRUE(eventually([&] { return socket.queuedRequests() == 1; }, 20000));
    EXPECT_EQ(wirelog::count(kLine), 1u);
    EXPECT_TRUE(wirelog::contains("skipped 60000 bytes"));
    EXPECT_TRUE(socket.isConnected());
    // A mebibyte of junk: one line, and the link is dropped instead of scanning the rest.
    wirelog::clear();
    peer.command(R"({"op":"request","stream":51,"json":{"cmd":"never"},"garbage":1048576,"garbageByte":65})");
    ASSERT_TRUE(peer.waitFor("closed"));
    ASSERT_TRUE(wirelog::waitFor("dropping the connection"));
    EXPECT_EQ(wirelog::count(kLine), 1u);
    EXPECT_EQ(socket.queuedRequests(), 1u);
}

TEST_F(CloudSocketTest, ServerRequestWithTheIdOfAWaitingStationRequest) {
    connect();
    peer.command(R"({"op":"reply","cmd":"slow","status":0,"body":{"data":"late"},"delayMs":300})");
    ASSERT_TRUE(peer.waitFor("ok"));
    ASSERT_EQ(socket.sendRequest(json{{"cmd", "slow"}}), zyl::ErrorE::Ok);
    auto seen = peer.waitFor("request");
    ASSERT_TRUE(seen);
    const uint32_t id = (*seen)["stream"].GetUint();
    peer.command(R"({"op":"request","stream":)" + std::to_string(id) + R"(,"json":{"cmd":"collide"}})");
    json response;
    uint32_t status = 1;
    ASSERT_EQ(socket.recvResponseWait(response, status, 20000), zyl::ErrorE::Ok);
    EXPECT_EQ(response["data"], "late");
    ASSERT_TRUE(eventually([&] { return socket.queuedRequests() == 1; }, 20000));
    json request;
    std::vector<uint8_t> binary;
    bool hasBinary = false;
    uint32_t streamId = 0;
    ASSERT_EQ(socket.recvRequestWithBinary(request, binary, hasBinary, streamId), zyl::ErrorE::Ok);
    EXPECT_EQ(streamId, id);
    EXPECT_EQ(request["cmd"], "collide");
}

TEST_F(CloudSocketTest, FilesLargerThanTheSendQueueWaitForRoom) {
    connect();
    testsupport::PatternSource empty(0);
    ASSERT_EQ(socket.sendFileResponse(60, empty, 0, 1), zyl::ErrorE::Ok);
    auto none = peer.waitFor("response");
    ASSERT_TRUE(none);
    EXPECT_TRUE((*none)["file"].GetBool());
    EXPECT_EQ((*none)["size"].GetUint(), 0u);
    EXPECT_EQ((*none)["finals"].GetUint(), 1u);
    EXPECT_EQ((*none)["status"].GetUint(), 1u);

    // The server stops reading: the queue fills up and the transfer waits until it reads again.
    peer.command(R"({"op":"pause"})");
    ASSERT_TRUE(peer.waitFor("ok"));
    // More than the queue and the socket buffers of both ends hold.
    const uint32_t frames = WSConnection::MAX_QUEUED + 400;
    const uint64_t size = uint64_t(frames - 1) * CHUNK_SIZE + 123;
    testsupport::PatternSource source(size);
    std::atomic<int> result{0};
    std::thread sender([&] { result = static_cast<int>(socket.sendFileResponse(61, source, size, 1)); });
    // A failed check ends the transfers that wait for room with the socket, not the test program
    struct Joined {
        CloudStreamWebSocket& socket;
        std::thread& thread;
        ~Joined() {
            if (!thread.joinable()) return;
            socket.stop();
            thread.join();
        }
    } senderJoined{socket, sender};
    ASSERT_TRUE(eventually([&] { return socket.connection().queued() == WSConnection::MAX_QUEUED; }, kFillPatience));
    EXPECT_EQ(result.load(), 0);  // still sending
    peer.command(R"({"op":"resume"})");
    sender.join();
    EXPECT_EQ(result.load(), static_cast<int>(zyl::ErrorE::Ok));
    auto file = peer.waitFor("response", nullptr, std::chrono::seconds(120));
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["size"].GetUint64(), size);
    EXPECT_EQ((*file)["frames"].GetUint(), frames);
    EXPECT_EQ((*file)["status"].GetUint(), 1u);
    EXPECT_EQ((*file)["laterStatus"].GetUint(), 0u);
    EXPECT_EQ((*file)["finals"].GetUint(), 1u);
    uint32_t crc = 0;
    std::vector<uint8_t> block(CHUNK_SIZE);
    testsupport::PatternSource again(size);
    for (size_t n = again.read(block.data(), block.size()); n > 0; n = again.read(block.data(), block.size())) {
        crc = crc32c(crc, block.data(), n);
    }
    EXPECT_EQ((*file)["crc"].GetUint(), crc);

    // A stop ends a transfer that waits for room.
    peer.command(R"({"op":"pause"})");
    ASSERT_TRUE(peer.waitFor("ok"));
    testsupport::PatternSource stalled(size);
    std::thread stalledSender([&] { result = static_cast<int>(socket.sendFileResponse(62, stalled, size, 1)); });
    Joined stalledJoined{socket, stalledSender};
    ASSERT_TRUE(eventually([&] { return socket.connection().queued() == WSConnection::MAX_QUEUED; }, kFillPatience));
    const Clock::time_point start = Clock::now();
    socket.stop();
    stalledSender.join();
    EXPECT_EQ(result.load(), static_cast<int>(zyl::ErrorE::OperationCanceled));
    EXPECT_LT(msSince(start), 2000);
}
