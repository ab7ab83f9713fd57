#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "network/tcp_server.h"

using network::ComTypeE;
using network::ConnectionOrientedClientSocket;
using network::IPProtoE;
using network::IPVerE;
using network::NetworkAddress;
using network::ServerSocket;
using network::Session;
using nettest::contains;
using nettest::eventually;
using nettest::LogCapture;
using zyl::ErrorE;

namespace {

std::string text(const NetworkAddress& a) { return zyl::string::toString(a).c_str(); }

// Keeps every connection it is handed.
class RecordingServer : public network::TCPServer {
public:
    std::vector<Session> sessions;

protected:
    void handleConnection(Session&& session) override { sessions.push_back(std::move(session)); }
};

NetworkAddress boundAddress(ServerSocket& endpoint) {
    NetworkAddress bound;
    EXPECT_EQ(endpoint.getSockName(bound), ErrorE::Ok);
    return bound;
}

}  // namespace

TEST(TCPServer, BeginOpensBindsAndListens) {
    ServerSocket endpoint;
    network::TCPServer server;
    server.setEndpoint(endpoint);
    LogCapture log;
    ASSERT_EQ(server.begin(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    const std::string out = log.text();
    const char* steps[] = {"Opening TCP socket: IPv4", "Starting TCP server ->", "Binding address ..",
                           "Opening server socket for listening ..", "TCP server ready!"};
    size_t at = 0;
    for (const char* step : steps) {
        const size_t pos = out.find(step, at);
        ASSERT_NE(pos, std::string::npos) << step << "\n" << out;
        at = pos;
    }
    int reuse = 0;
    socklen_t len = sizeof(reuse);
    getsockopt(endpoint.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 1);
    int listening = 0;
    getsockopt(endpoint.fd(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(server.end(), ErrorE::Ok);
    EXPECT_TRUE(endpoint.isOpen());  // closing is the owner's
}

TEST(TCPServer, BeginOnAPortInUseReportsTheBindFailure) {
    ServerSocket holder;
    network::TCPServer first;
    first.setEndpoint(holder);
    ASSERT_EQ(first.begin(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    const NetworkAddress taken = boundAddress(holder);

    ServerSocket endpoint;
    network::TCPServer second;
    second.setEndpoint(endpoint);
    LogCapture log;
    EXPECT_EQ(second.begin(taken), ErrorE::UnknownError);
    const std::string out = log.text();
    EXPECT_TRUE(contains(out, "Could not bind address " + text(taken) + " {UnknownError}")) << out;
    EXPECT_FALSE(contains(out, "TCP server ready!"));
}

TEST(TCPServer, UpdateWithoutAClientReturnsQuicklyAndQuietly) {
    ServerSocket endpoint;
    RecordingServer server;
    server.setEndpoint(endpoint);
    ASSERT_EQ(server.begin(NetworkAddress("::1", 0)), ErrorE::Ok);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.update(), ErrorE::Ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(log.text().empty());
    EXPECT_TRUE(server.sessions.empty());
}

TEST(TCPServer, HandsEachClientToTheHandlerWithItsAddress) {
    ServerSocket endpoint;
    RecordingServer server;
    server.setEndpoint(endpoint);
    ASSERT_EQ(server.begin(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    const NetworkAddress addr = boundAddress(endpoint);

    nettest::Socat peer({"-t", "5", "STDIO", "TCP:127.0.0.1:" + std::to_string(addr.getPort())});
    ASSERT_TRUE(peer.started());
    peer.write("ping\n");

    LogCapture log;
    ASSERT_TRUE(eventually([&] {
        server.update();
        return !server.sessions.empty();
    }));
    const std::string out = log.text();
    Session& session = server.sessions.front();
    ASSERT_TRUE(session.hasSocket());
    EXPECT_STREQ(session.remoteAddress().getIPStr().c_str(), "127.0.0.1");
    EXPECT_TRUE(contains(out, "Client " + text(session.remoteAddress()) + " accepted!")) << out;

    std::string got;
    unsigned char buf[32];
    while (got.size() < 5) {
        unsigned long received = 0;
        ASSERT_EQ(session.socket().receive(buf, sizeof(buf), received), ErrorE::Ok);
        got.append(reinterpret_cast<char*>(buf), received);
    }
    EXPECT_EQ(got, "ping\n");
    unsigned long sent = 0;
    ASSERT_EQ(session.socket().send(reinterpret_cast<const unsigned char*>("pong\n"), 5, sent), ErrorE::Ok);
    EXPECT_EQ(peer.read(5), "pong\n");

    // A second client on a later update.
    ConnectionOrientedClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(client.connect(addr), ErrorE::Ok);
    NetworkAddress clientName;
    ASSERT_EQ(client.getSockName(clientName), ErrorE::Ok);
    ASSERT_TRUE(eventually([&] {
        server.update();
        return server.sessions.size() == 2;
    }));
    EXPECT_EQ(text(server.sessions.back().remoteAddress()), text(clientName));
}

TEST(TCPServer, TheDefaultHandlerClosesEveryConnection) {
    ServerSocket endpoint;
    network::TCPServer server;
    server.setEndpoint(endpoint);
    ASSERT_EQ(server.begin(NetworkAddress("::1", 0)), ErrorE::Ok);
    ASSERT_EQ(endpoint.blocking(false), ErrorE::Ok);
    const NetworkAddress addr = boundAddress(endpoint);

    ConnectionOrientedClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv6, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(client.connect(addr), ErrorE::Ok);

    ASSERT_EQ(client.blocking(false), ErrorE::Ok);
    unsigned char buf[4];
    unsigned long received = 0;
    ErrorE rc = ErrorE::OpWouldBlock;
    EXPECT_TRUE(eventually([&] {
        server.update();
        rc = client.receive(buf, sizeof(buf), received);
        return rc != ErrorE::OpWouldBlock;
    }));
    EXPECT_EQ(rc, ErrorE::ConnectionClosed);
}

TEST(TCPServer, UpdateLogsAFailingEndpointAndPauses) {
    ServerSocket endpoint;
    RecordingServer server;
    server.setEndpoint(endpoint);
    ASSERT_EQ(server.begin(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    ASSERT_EQ(endpoint.shutdown(network::SockDirE::Both), ErrorE::Ok);  // no longer listening: hung up

    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.update(), ErrorE::Ok);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
    EXPECT_TRUE(contains(log.text(), "Accept failed {ConnectionReset:0}")) << log.text();
    EXPECT_TRUE(server.sessions.empty());
}
