// Websocket client against real peers on 127.0.0.1: ocpp-rpc (strict) as central system and a raw
// npm ws server for frames, TLS and close codes.
#include "node_peer.h"
#include "transport_test_listeners.h"
#include "websockets/lib_websocket_client.h"
#include "x509_test_pki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace std::chrono_literals;
using ocpp::websockets::IWebsocketClient;
using ocpp::websockets::LibWebsocketClient;
using peertest::NodePeer;
using peertest::text;
using peertest::WsEvents;
using peertest::WsRecorder;

namespace {

// This limit and the two zero values below fill the last three arguments of connect(): timeout,
// retry interval and ping interval.
constexpr auto CONNECT_TIMEOUT = 5000ms;
// Zero turns reconnection off, so one failed attempt is final. Tests that need retries pass their
// own interval, such as 300ms.
constexpr auto NO_RETRY        = 0ms;
// Zero leaves pings off, which keeps them out of the tests that look at frames and close codes.
constexpr auto NO_PING         = 0ms;

// Turns each byte into two lowercase digits, high half first, so "pa" followed by a zero byte
// becomes "706100". In this form a password with a zero byte can travel through an environment
// variable and a JSON event.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string       out;
    // The loop variable must be unsigned: where char is signed, a byte of 0x80 or more would be
    // negative and index before the start of the digits table.
    for (unsigned char c : bytes)
    {
        out.push_back(digits[c >> 4u]);
        out.push_back(digits[c & 0x0Fu]);
    }
    return out;
}

// Condition for WsRecorder::wait(). The counter grows with each connection, so this stays true
// after a link is lost; tests that follow a reconnection compare with an exact count instead.
bool isConnected(const WsEvents& e)
{
    return e.connected >= 1;
}

// Counts failed connection attempts, which are kept apart from the loss of an open link (the
// disconnected counter).
bool hasFailed(const WsEvents& e)
{
    return e.failed >= 1;
}

// The port is read when the function is called, so the peer must have been started before. The
// path is appended as it is: the default ends in the identity CP001 that the central system
// reports back, and an empty string gives a URL without any path.
std::string wsUrl(const NodePeer& peer, const std::string& path = "/ocpp/CP001")
{
    return "ws://127.0.0.1:" + std::to_string(peer.port()) + path;
}

} // namespace

// Subprotocols

struct SubprotocolCase
{
    // The one subprotocol the client offers in its upgrade request.
    const char* protocol;
    bool        accepted;
};

class SubprotocolTest : public ::testing::TestWithParam<SubprotocolCase>
{
};

// connect() returning true means only that an attempt has begun. Whether the subprotocol was
// agreed shows up later, as a connected or failed event in the recorder.
TEST_P(SubprotocolTest, ConnectsOnlyWithTheRequestedSubprotocol)
{
    NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js"));
    WsRecorder         recorder;
    // Declared after the recorder in these tests, so it is destroyed first and cannot report to a
    // listener that is already gone.
    LibWebsocketClient client;
    client.registerListener(recorder);
    ASSERT_TRUE(client.connect(wsUrl(csms), GetParam().protocol, IWebsocketClient::Credentials(), CONNECT_TIMEOUT,
                               NO_RETRY, NO_PING));

    if (GetParam().accepted)
    {
        ASSERT_TRUE(recorder.wait(isConnected));
        // The two ends learn of the connection independently, so the server's event is awaited as
        // well before its fields are compared.
        auto connected = csms.waitFor("connected");
        ASSERT_TRUE(connected);
        EXPECT_EQ(text(*connected, "protocol"), GetParam().protocol);
        EXPECT_EQ(text(*connected, "identity"), "CP001");

        // An OCPP-J call: 2 marks a request, "1" is the message id, then come the action and its
        // payload.
        const std::string heartbeat = "[2,\"1\",\"Heartbeat\",{}]";
        ASSERT_TRUE(client.send(heartbeat.data(), heartbeat.size()));
        ASSERT_TRUE(recorder.wait([](const WsEvents& e) { return !e.messages.empty(); }));
        // rfind() with position 0 tests for a prefix. The answer has type 3 and repeats the id
        // "1"; the time after the prefix changes from run to run, so it is not compared.
        EXPECT_EQ(recorder.snapshot().messages[0].rfind("[3,\"1\",{\"currentTime\":", 0), 0u);
    }
    else
    {
        // ocpp-rpc accepts an unknown subprotocol by answering none, which the client refuses
        ASSERT_TRUE(recorder.wait(hasFailed));
        // The refusal has to come instead of a connection, not after a short-lived one, hence the
        // check that nothing was reported as connected.
        EXPECT_EQ(recorder.snapshot().connected, 0);
        EXPECT_FALSE(client.isConnected());
    }
    // True in both branches: a client whose single attempt failed still counts as started until
    // disconnect() is called.
    EXPECT_TRUE(client.disconnect());
}

INSTANTIATE_TEST_SUITE_P(Protocols, SubprotocolTest,
                         ::testing::Values(SubprotocolCase{"ocpp1.6", true}, SubprotocolCase{"ocpp2.0.1", true},
                                           SubprotocolCase{"ocpp2.1", false}));

// Basic authentication

struct BasicAuthCase
{
    // Becomes the last part of the test name through the lambda in the instantiation, so it may
    // contain only letters, digits and underscores.
    const char* name;
    std::string user;
    // A std::string rather than a C string, because a password may contain a zero byte and its
    // length must survive.
    std::string password;
    bool        accepted;
};

class BasicAuthTest : public ::testing::TestWithParam<BasicAuthCase>
{
};

// The length is given because the literal holds a zero byte: 2 + 1 + 2 + 1 + 4 = 10 bytes. Without
// it the string would end after "pa".
const std::string CSMS_PASSWORD("pa\0ss:w@rd", 10);

// Checks the credentials as the server decoded them, byte for byte, and then the outcome of the
// connection.
TEST_P(BasicAuthTest, CentralSystemSeesThePasswordBytes)
{
    const BasicAuthCase& param = GetParam();
    NodePeer             csms;
    // An accepted case makes the server expect that case's own password. A refused case makes it
    // expect CSMS_PASSWORD, which matches neither "wrong" nor absent credentials.
    const std::string    expected = param.accepted ? param.password : CSMS_PASSWORD;
    // Passed in hex because an environment variable ends at its first zero byte.
    ASSERT_TRUE(csms.start("csms.js", {}, {"CSMS_PASSWORD_HEX=" + hex(expected)}));

    WsRecorder         recorder;
    LibWebsocketClient client;
    client.registerListener(recorder);
    IWebsocketClient::Credentials credentials;
    credentials.basic_auth_user     = param.user;
    credentials.basic_auth_password = param.password;
    ASSERT_TRUE(client.connect(wsUrl(csms), "ocpp1.6", credentials, CONNECT_TIMEOUT, NO_RETRY, NO_PING));

    // The server emits this event for refused requests too, so the password can be checked before
    // looking at the outcome.
    auto auth = csms.waitFor("auth");
    ASSERT_TRUE(auth);
    if (param.user.empty())
    {
        // JSON null means that no credentials arrived at all, which is different from an empty
        // password.
        EXPECT_TRUE((*auth)["password"].IsNull());
    }
    else
    {
        EXPECT_EQ(text(*auth, "password"), hex(param.password));
    }
    if (param.accepted)
    {
        EXPECT_TRUE(recorder.wait(isConnected));
    }
    else
    {
        EXPECT_TRUE(recorder.wait(hasFailed));
        EXPECT_EQ(recorder.snapshot().connected, 0);
    }
}

// ZeroByteAndColon shows that the split between user and password happens at the first colon,
// since the password has one of its own. LongestThatFits sits exactly on the limit: "CP001:" is 6
// bytes, and 6 + 84 = 90. One byte more is refused in RefusedConnectTest.
INSTANTIATE_TEST_SUITE_P(
    Credentials, BasicAuthTest,
    ::testing::Values(BasicAuthCase{"Plain", "CP001", "secret", true},
                      BasicAuthCase{"ZeroByteAndColon", "CP001", std::string("pa\0ss:w@rd", 10), true},
                      BasicAuthCase{"LongestThatFits", "CP001", std::string(84, 'k'), true},
                      BasicAuthCase{"WrongPassword", "CP001", "wrong", false},
                      BasicAuthCase{"NoCredentials", "", "", false}),
    [](const ::testing::TestParamInfo<BasicAuthCase>& info) { return info.param.name; });

// Connection requests refused at once

struct RefusedConnectCase
{
    const char* name;
    // No peer is started for these cases, as connect() has to refuse them before any network
    // exchange matters.
    std::string url;
    std::string user;
    std::string password;
    // False leaves the client without a listener, which is itself a reason for refusal.
    bool        listener;
};

class RefusedConnectTest : public ::testing::TestWithParam<RefusedConnectCase>
{
};

// These requests fail in the connect() call itself, unlike a wrong password or subprotocol, where
// connect() returns true and the failure reaches the listener later.
TEST_P(RefusedConnectTest, ConnectReturnsFalse)
{
    const RefusedConnectCase& param = GetParam();
    WsRecorder                recorder;
    LibWebsocketClient        client;
    if (param.listener)
    {
        client.registerListener(recorder);
    }
    IWebsocketClient::Credentials credentials;
    credentials.basic_auth_user     = param.user;
    credentials.basic_auth_password = param.password;
    EXPECT_FALSE(client.connect(param.url, "ocpp1.6", credentials, CONNECT_TIMEOUT, NO_RETRY, NO_PING));
    // A refused connect() leaves the client unstarted, so there is nothing to disconnect and the
    // result is false.
    EXPECT_FALSE(client.disconnect());
}

// Each case has a single reason to be refused. NoListener has an acceptable URL and lacks just the
// listener; the other three register one and differ in the URL or the password length.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedConnectTest,
    ::testing::Values(RefusedConnectCase{"NoListener", "ws://127.0.0.1:9/ocpp", "", "", false},
                      RefusedConnectCase{"OtherScheme", "ftp://127.0.0.1:9/ocpp", "", "", true},
                      RefusedConnectCase{"InvalidUrl", "ws://Host:9/ocpp", "", "", true},
                      // "CP001:" and 85 bytes exceed the 90 bytes that fit the Authorization header
                      RefusedConnectCase{"CredentialsTooLong", "ws://127.0.0.1:9/ocpp", "CP001",
                                         std::string(85, 'k'), true}),
    [](const ::testing::TestParamInfo<RefusedConnectCase>& info) { return info.param.name; });

// Link state

TEST(WebsocketClientTest, SendNeedsAnOpenLinkAndASecondConnectIsRefused)
{
    NodePeer raw;
    ASSERT_TRUE(raw.start("raw_ws.js"));
    WsRecorder         recorder;
    LibWebsocketClient client;
    client.registerListener(recorder);
    const std::string frame = "[2,\"1\",\"Heartbeat\",{}]";
    // Before connect() there is no link, and send() reports that with false rather than keeping
    // the frame for later.
    EXPECT_FALSE(client.send(frame.data(), frame.size()));

    ASSERT_TRUE(client.connect(wsUrl(raw), "ocpp1.6", {}, CONNECT_TIMEOUT, NO_RETRY, NO_PING));
    // Called while the first attempt may still be under way, and again below once the link is
    // open. Both are refused because the client is already started.
    EXPECT_FALSE(client.connect(wsUrl(raw), "ocpp1.6", {}, CONNECT_TIMEOUT, NO_RETRY, NO_PING));
    ASSERT_TRUE(recorder.wait(isConnected));
    EXPECT_FALSE(client.connect(wsUrl(raw), "ocpp1.6", {}, CONNECT_TIMEOUT, NO_RETRY, NO_PING));
    // The refused calls must not have disturbed the first link, so it still has to carry a frame.
    EXPECT_TRUE(client.send(frame.data(), frame.size()));
    auto message = raw.waitFor("message");
    ASSERT_TRUE(message);
    EXPECT_EQ(text(*message, "data"), frame);
}

TEST(WebsocketClientTest, UrlWithoutPathRequestsTheRoot)
{
    NodePeer raw;
    ASSERT_TRUE(raw.start("raw_ws.js"));
    WsRecorder         recorder;
    LibWebsocketClient client;
    client.registerListener(recorder);
    // The URL ends right after the port. An HTTP request target cannot be empty, so the client has
    // to ask for "/".
    ASSERT_TRUE(client.connect(wsUrl(raw, ""), "ocpp1.6", {}, CONNECT_TIMEOUT, NO_RETRY, NO_PING));
    auto connected = raw.waitFor("connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ(text(*connected, "path"), "/");
}

TEST(WebsocketClientTest, DisconnectClosesWithNormalClosureWithoutTellingTheListener)
{
    NodePeer raw;
    ASSERT_TRUE(raw.start("raw_ws.js"));
    WsRecorder         recorder;
    LibWebsocketClient client;
    client.registerListener(recorder);
    // The 500ms retry interval makes this a client that reconnects after a lost link; a deliberate
    // disconnect() has to end it all the same.
    ASSERT_TRUE(client.connect(wsUrl(raw), "ocpp1.6", {}, CONNECT_TIMEOUT, 500ms, NO_PING));
    ASSERT_TRUE(recorder.wait(isConnected));
    // Waiting for the server's side as well ensures that the close below hits a link both ends
    // regard as open.
    ASSERT_TRUE(raw.waitFor("connected"));

    EXPECT_TRUE(client.disconnect());
    EXPECT_FALSE(client.isConnected());
    auto closed = raw.waitFor("closed");
    ASSERT_TRUE(closed);
    // 1000 is the normal closure code of the websocket protocol, so the server received a close
    // frame and not just a broken TCP connection.
    EXPECT_EQ((*closed)["code"].GetInt(), 1000);
    // The listener hears only about links lost for other reasons; the caller of disconnect()
    // already knows about this one.
    EXPECT_EQ(recorder.snapshot().disconnected, 0);
    // The first call stopped the client, so a second one finds nothing to stop and returns false.
    EXPECT_FALSE(client.disconnect());
}

TEST(WebsocketClientTest, IdleLinkIsPinged)
{
    NodePeer raw;
    ASSERT_TRUE(raw.start("raw_ws.js"));
    WsRecorder         recorder;
    LibWebsocketClient client;
    client.registerListener(recorder);
    // No frame is sent after this, so with an interval of 1000ms the ping the server sees comes
    // from the idle timer.
    ASSERT_TRUE(client.connect(wsUrl(raw), "ocpp1.6", {}, CONNECT_TIMEOUT, NO_RETRY, 1000ms));
    ASSERT_TRUE(recorder.wait(isConnected));
    EXPECT_TRUE(raw.waitFor("ping"));
}

// Reconnection

struct DropCase
{
    const char* name;
    // Signal that ends the server process. SIGTERM can be handled by the process, which may then
    // close its links; SIGKILL cannot, so no closing handshake takes place and the client sees
    // just the connection end.
    int         signal;
};

class ServerDropTest : public ::testing::TestWithParam<DropCase>
{
};

// Follows one client through a lost link: connected, disconnected, retrying, connected again, and
// able to exchange messages. The client is never told to reconnect by the test.
TEST_P(ServerDropTest, ClientReconnectsWhenTheServerComesBack)
{
    // Held by pointer so that the server can be replaced in mid-test while the client and recorder
    // live on.
    auto csms = std::make_unique<NodePeer>();
    ASSERT_TRUE(csms->start("csms.js"));
    // Kept because the replacement has to listen where the client's URL already points.
    const int          port = csms->port();
    WsRecorder         recorder;
    LibWebsocketClient client;
    client.registerListener(recorder);
    ASSERT_TRUE(client.connect(wsUrl(*csms), "ocpp2.0.1", {}, CONNECT_TIMEOUT, 300ms, NO_PING));
    ASSERT_TRUE(recorder.wait(isConnected));

    csms->stop(GetParam().signal);
    // Wait for the loss before starting the new server; otherwise the second connection could not
    // be told apart from a link that never dropped.
    ASSERT_TRUE(recorder.wait([](const WsEvents& e) { return e.disconnected == 1; }));
    EXPECT_FALSE(client.isConnected());

    csms = std::make_unique<NodePeer>();
    ASSERT_TRUE(csms->start("csms.js", {std::to_string(port)}));
    // The counter is cumulative: 1 from the first link, 2 after the reconnection. The failed
    // counter may be 0 or 1 here, depending on whether an attempt ran before the new server was
    // listening.
    ASSERT_TRUE(recorder.wait([](const WsEvents& e) { return e.connected == 2; }));
    EXPECT_TRUE(csms->waitFor("connected"));
    // Only the first failed attempt after connect is reported
    EXPECT_LE(recorder.snapshot().failed, 1);

    // No message was sent on the first link, so any answer recorded now came over the second.
    const std::string heartbeat = "[2,\"9\",\"Heartbeat\",{}]";
    ASSERT_TRUE(client.send(heartbeat.data(), heartbeat.size()));
    EXPECT_TRUE(recorder.wait([](const WsEvents& e) { return !e.messages.empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Drops, ServerDropTest,
                         ::testing::Values(DropCase{"ClosedByServer", SIGTERM}, DropCase{"ServerKilled", SIGKILL}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

// Uses the server's "auth" events as a count of attempts, since the listener hears of one failure
// however many attempts follow.
TEST(WebsocketClientTest, RefusedConnectionIsReportedOnceAndRetriedOnlyWithARetryInterval)
{
    NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js", {}, {"CSMS_PASSWORD_HEX=" + hex("right")}));
    IWebsocketClient::Credentials credentials;
    credentials.basic_auth_user     = "CP001";
    credentials.basic_auth_password = "wrong";

    WsRecorder         retrying;
    LibWebsocketClient retry_client;
    retry_client.registerListener(retrying);
    ASSERT_TRUE(retry_client.connect(wsUrl(csms), "ocpp1.6", credentials, CONNECT_TIMEOUT, 200ms, NO_PING));
    // Three requests mean the first attempt and at least two retries, while the listener must
    // still have been told just once.
    ASSERT_TRUE(peertest::waitUntil([&] { return csms.count("auth") >= 3; }));
    EXPECT_EQ(retrying.snapshot().failed, 1);
    // Stops the retries, so that the count taken next is a fixed base for the second client.
    retry_client.disconnect();

    const int          attempts = csms.count("auth");
    WsRecorder         once;
    LibWebsocketClient once_client;
    once_client.registerListener(once);
    ASSERT_TRUE(once_client.connect(wsUrl(csms), "ocpp1.6", credentials, CONNECT_TIMEOUT, NO_RETRY, NO_PING));
    ASSERT_TRUE(once.wait(hasFailed));
    // That something does not happen can only be checked by waiting. 1000ms is five times the
    // retry interval used above, enough for an unwanted retry to show.
    std::this_thread::sleep_for(1000ms);
    // Exactly one request more than before: the single attempt of the client without a retry
    // interval.
    EXPECT_EQ(csms.count("auth"), attempts + 1);
    EXPECT_EQ(once.snapshot().failed, 1);
}

// Large and fragmented messages

struct LargeMessageCase
{
    const char* name;
    // Length of the whole JSON message in bytes, envelope included.
    size_t      size;
    // Payload bytes per fragment; 0 sends the message as one frame.
    size_t      fragment;
    bool        delivered;
};

class LargeMessageTest : public ::testing::TestWithParam<LargeMessageCase>
{
};

// The limit applies to the reassembled message, not to a single frame. A message within it arrives
// once and whole; one beyond it ends the link and nothing is delivered.
TEST_P(LargeMessageTest, ReassembledUpToOneMebibyte)
{
    const LargeMessageCase& param = GetParam();
    NodePeer                raw;
    ASSERT_TRUE(raw.start("raw_ws.js"));
    WsRecorder         recorder;
    LibWebsocketClient client;
    client.registerListener(recorder);
    ASSERT_TRUE(client.connect(wsUrl(raw), "ocpp1.6", {}, CONNECT_TIMEOUT, NO_RETRY, NO_PING));
    ASSERT_TRUE(recorder.wait(isConnected));
    ASSERT_TRUE(raw.waitFor("connected"));

    // Gives for example {"cmd":"sendLarge","size":300000,"fragment":65536}, which the server
    // process carries out.
    raw.command("{\"cmd\":\"sendLarge\",\"size\":" + std::to_string(param.size) +
                ",\"fragment\":" + std::to_string(param.fragment) + "}");
    if (param.delivered)
    {
        ASSERT_TRUE(recorder.wait([](const WsEvents& e) { return !e.messages.empty(); }));
        const std::string message = recorder.snapshot().messages[0];
        // Must stop the test on a mismatch, because the checks below count back from the end and
        // would wrap around on a shorter message.
        ASSERT_EQ(message.size(), param.size);
        EXPECT_EQ(message.rfind("[2,\"big\",\"DataTransfer\",{\"vendorId\":\"v\",\"data\":\"xxx", 0), 0u);
        EXPECT_EQ(message.substr(message.size() - 6), "xxx\"}]");
        // The text before the first x is 48 characters long, and the message ends in a quote, a
        // brace and a bracket. The first other character after index 48 must therefore be at size
        // - 3, or 299997 for 300000 bytes. Anything foreign left between fragments would be found
        // earlier.
        EXPECT_EQ(message.find_first_not_of('x', 48), message.size() - 3);
    }
    else
    {
        auto closed = raw.waitFor("closed");
        ASSERT_TRUE(closed);
        // 1009 is the protocol's code for a message that is too big; the client sends it when it
        // gives up on the message.
        EXPECT_EQ((*closed)["code"].GetInt(), 1009);
        ASSERT_TRUE(recorder.wait([](const WsEvents& e) { return e.disconnected == 1; }));
        EXPECT_TRUE(recorder.snapshot().messages.empty());
    }
}

// The cap is 1024 * 1024 = 1048576 bytes. That size passes and 1048577 fails, both in fragments of
// 100000 bytes that are far below the cap on their own. SmallFragments needs 200 pieces for its
// 20000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LargeMessageTest,
    ::testing::Values(LargeMessageCase{"OneFrame", 300000, 0, true},
                      LargeMessageCase{"Fragments", 300000, 65536, true},
                      LargeMessageCase{"SmallFragments", 20000, 100, true},
                      LargeMessageCase{"FragmentsUpToTheCap", 1048576, 100000, true},
                      LargeMessageCase{"FragmentsBeyondTheCap", 1048577, 100000, false},
                      LargeMessageCase{"OneFrameBeyondTheCap", 2000000, 0, false}),
    [](const ::testing::TestParamInfo<LargeMessageCase>& info) { return info.param.name; });

TEST(WebsocketClientTest, LargeOutgoingMessageArrivesWhole)
{
    NodePeer raw;
    ASSERT_TRUE(raw.start("raw_ws.js"));
    WsRecorder         recorder;
    LibWebsocketClient client;
    client.registerListener(recorder);
    ASSERT_TRUE(client.connect(wsUrl(raw), "ocpp1.6", {}, CONNECT_TIMEOUT, NO_RETRY, NO_PING));
    ASSERT_TRUE(recorder.wait(isConnected));

    const std::string large(500000, 'y');
    const std::string small = "after";
    ASSERT_TRUE(client.send(large.data(), large.size()));
    // Sent straight after the large message, so the server would notice if the two were mixed,
    // merged or swapped.
    ASSERT_TRUE(client.send(small.data(), small.size()));
    auto first = raw.waitFor("message");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["size"].GetInt(), 500000);
    // Each waitFor() call takes the next event of that kind, so this is the message after the
    // large one.
    auto second = raw.waitFor("message");
    ASSERT_TRUE(second);
    EXPECT_EQ(text(*second, "data"), "after");
}

// TLS

class TlsTest : public ::testing::Test
{
  protected:
    // Creates the keys and certificates once for a suite, not for each test. Both suites derived
    // from this class run it before their first test and TearDownTestSuite() after their last.
    static void SetUpTestSuite()
    {
        s_pki = new x509test::Pki();
        s_pki->root("ca", "/CN=Test CA");
        // Signs nothing here. It stands for a well-formed CA that did not issue the server's
        // certificate.
        s_pki->root("other_ca", "/CN=Other CA");
        s_pki->issue("server", "/CN=127.0.0.1", "ca", "server_ext", "", "", "",
                     "[ server_ext ]\n"
                     "basicConstraints = CA:FALSE\n"
                     "keyUsage = critical, digitalSignature\n"
                     "extendedKeyUsage = serverAuth\n"
                     "subjectAltName = IP:127.0.0.1\n");
        // The common name CP001 is what a server reads from the certificate in MutualTlsTest.
        s_pki->issue("client", "/CN=CP001", "ca", "client_ext", "", "", "",
                     "[ client_ext ]\n"
                     "basicConstraints = CA:FALSE\n"
                     "keyUsage = critical, digitalSignature\n"
                     "extendedKeyUsage = clientAuth\n");
    }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }
    // The variable belongs to the whole process. Left set, it would change the CAs that later
    // tests trust by default.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // Usable only between SetUpTestSuite() and TearDownTestSuite(), while s_pki points to an
    // object.
    static std::string file(const std::string& name) { return s_pki->path(name).string(); }

    // Static because the suite set-up runs before any fixture object exists.
    static x509test::Pki* s_pki;
};

x509test::Pki* TlsTest::s_pki = nullptr;

struct TlsCase
{
    const char* name;
    /** Host of the URL */
    const char* host;
    /** "file", "memory", or "" (none configured) */
    const char* ca_form;
    /** CA the client trusts, or the SSL_CERT_FILE when none is configured */
    const char* ca;
    bool        skip_hostname_check;
    // Accepts a certificate from an unknown CA, as the WrongCaAllowedInsecure case shows.
    bool        allow_insecure;
    bool        accepted;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from TlsTest.
class TlsCaseTest : public TlsTest, public ::testing::WithParamInterface<TlsCase>
{
};

TEST_P(TlsCaseTest, ServerCertificateIsVerified)
{
    const TlsCase& param = GetParam();
    NodePeer       raw;
    ASSERT_TRUE(raw.start("raw_ws.js", {"--tls", file("server.pem"), file("server.key")}));

    IWebsocketClient::Credentials credentials;
    // The path serves two branches: as the configured CA file, and as the value of SSL_CERT_FILE,
    // from which OpenSSL loads its default CAs. The memory branch passes the PEM text instead.
    const std::string             ca = file(std::string(param.ca) + ".pem");
    if (std::string(param.ca_form) == "file")
    {
        credentials.ca_certificate = ca;
    }
    else if (std::string(param.ca_form) == "memory")
    {
        // Tells the client that ca_certificate holds PEM text and not a path.
        credentials.pem_in_memory  = true;
        credentials.ca_certificate = s_pki->pem(param.ca);
    }
    else
    {
        ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    }
    credentials.skip_hostname_check = param.skip_hostname_check;
    credentials.allow_insecure      = param.allow_insecure;

    WsRecorder         recorder;
    LibWebsocketClient client;
    client.registerListener(recorder);
    // The host in the URL is the name the server certificate is checked against.
    const std::string url = std::string("wss://") + param.host + ":" + std::to_string(raw.port()) + "/ocpp/CP001";
    ASSERT_TRUE(client.connect(url, "ocpp1.6", credentials, CONNECT_TIMEOUT, NO_RETRY, NO_PING));
    if (param.accepted)
    {
        ASSERT_TRUE(recorder.wait(isConnected));
        const std::string frame = "over tls";
        ASSERT_TRUE(client.send(frame.data(), frame.size()));
        auto message = raw.waitFor("message");
        ASSERT_TRUE(message);
        EXPECT_EQ(text(*message, "data"), frame);
    }
    else
    {
        // A failed verification arrives as an event, like any failed attempt; connect() had
        // already returned true.
        ASSERT_TRUE(recorder.wait(hasFailed));
        EXPECT_EQ(recorder.snapshot().connected, 0);
    }
}

// Refusals are set beside an accepted twin that changes one thing: WrongCa and
// WrongCaAllowedInsecure, HostNameMismatch and HostNameCheckSkipped, and the two system bundle
// cases, which differ in the CA that SSL_CERT_FILE names.
INSTANTIATE_TEST_SUITE_P(
    Verification, TlsCaseTest,
    ::testing::Values(TlsCase{"CaFile", "127.0.0.1", "file", "ca", false, false, true},
                      TlsCase{"CaInMemory", "127.0.0.1", "memory", "ca", false, false, true},
                      TlsCase{"WrongCa", "127.0.0.1", "file", "other_ca", false, false, false},
                      TlsCase{"WrongCaAllowedInsecure", "127.0.0.1", "file", "other_ca", false, true, true},
                      TlsCase{"SystemBundleWithTheCa", "127.0.0.1", "", "ca", false, false, true},
                      TlsCase{"SystemBundleWithoutTheCa", "127.0.0.1", "", "other_ca", false, false, false},
                      TlsCase{"HostNameMismatch", "localhost", "file", "ca", false, false, false},
                      TlsCase{"HostNameCheckSkipped", "localhost", "file", "ca", true, false, true}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

struct MutualTlsCase
{
    const char* name;
    bool        client_certificate;
    bool        accepted;
};

class MutualTlsTest : public TlsTest, public ::testing::WithParamInterface<MutualTlsCase>
{
};

TEST_P(MutualTlsTest, ServerRequiringAClientCertificate)
{
    const MutualTlsCase& param = GetParam();
    NodePeer             raw;
    // With --client-ca the server asks for a client certificate issued by the given CA.
    ASSERT_TRUE(raw.start("raw_ws.js", {"--tls", file("server.pem"), file("server.key"), "--client-ca", file("ca.pem")}));

    IWebsocketClient::Credentials credentials;
    // Set in both cases, so the server is trusted either way and the client certificate alone
    // decides the outcome.
    credentials.ca_certificate = file("ca.pem");
    if (param.client_certificate)
    {
        credentials.client_certificate = file("client.pem");
        credentials.client_private_key = file("client.key");
    }
    WsRecorder         recorder;
    LibWebsocketClient client;
    client.registerListener(recorder);
    ASSERT_TRUE(client.connect("wss://127.0.0.1:" + std::to_string(raw.port()) + "/ocpp/CP001", "ocpp1.6",
                               credentials, CONNECT_TIMEOUT, NO_RETRY, NO_PING));
    if (param.accepted)
    {
        ASSERT_TRUE(recorder.wait(isConnected));
        auto connected = raw.waitFor("connected");
        ASSERT_TRUE(connected);
        EXPECT_EQ(text(*connected, "clientCn"), "CP001");
    }
    else
    {
        // With TLS 1.3 a client can finish its part of the handshake before the server's refusal
        // arrives. Connected must stay at 0 even then, because the websocket upgrade was never
        // answered.
        ASSERT_TRUE(recorder.wait(hasFailed));
        EXPECT_EQ(recorder.snapshot().connected, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ClientCertificates, MutualTlsTest,
                         ::testing::Values(MutualTlsCase{"WithCertificate", true, true},
                                           MutualTlsCase{"WithoutCertificate", false, false}),
                         [](const ::testing::TestParamInfo<MutualTlsCase>& info) { return info.param.name; });
