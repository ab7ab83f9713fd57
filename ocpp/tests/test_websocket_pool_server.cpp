// Websocket client pool and websocket server, against real peers on 127.0.0.1: ocpp-rpc (strict)
// as central system for pool clients; the stack's own client and an npm ws client for the server.
#include "node_peer.h"
#include "rpc/rpc_client.h"
#include "transport_test_listeners.h"
#include "websockets/lib_websocket_client.h"
#include "websockets/lib_websocket_client_pool.h"
#include "websockets/lib_websocket_server.h"
#include "websockets/websocket_factory.h"
#include "x509_test_pki.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using ocpp::rpc::RpcClient;
using ocpp::websockets::IWebsocketClient;
using ocpp::websockets::IWebsocketServer;
using ocpp::websockets::LibWebsocketClient;
using ocpp::websockets::LibWebsocketClientPool;
using ocpp::websockets::LibWebsocketServer;
using ocpp::websockets::WebsocketFactory;
using peertest::NodePeer;
using peertest::RpcEvents;
using peertest::RpcRecorder;
using peertest::text;
using peertest::WsEvents;
using peertest::WsRecorder;

namespace {

/** A TCP port of 127.0.0.1 that was free a moment ago */
int freePort()
{
    // The socket serves only to have the kernel choose a port. It never listens and is closed
    // before returning, so that the server under test can bind the same port.
    const int          fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address{};
    address.sin_family      = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks bind() for any unused port; getsockname() then reads back which one was chosen.
    address.sin_port        = 0;
    ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    // Passed by pointer to getsockname(), which needs the buffer size on entry and overwrites it
    // with the size of the address.
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size);
    ::close(fd);
    // The kernel stores the port in network byte order, while the URLs need the plain number.
    return ntohs(address.sin_port);
}

// The document keeps its own copy of the strings, so the json argument need not outlive the call.
// Malformed text does not throw; it leaves a document with its parse error set.
rapidjson::Document parse(const std::string& json)
{
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    return doc;
}

/** One BootNotification over an RPC client; true when accepted */
bool boot(RpcClient& rpc)
{
    rapidjson::Document frame;
    rapidjson::Value    payload;
    std::string         code;
    std::string         description;
    // Blocks for up to 10 seconds. Success of the call alone is not enough, as an error answer is
    // told by a non-empty code. The order of the checks matters: rapidjson asserts that a value is
    // an object before looking up a member, and that the member exists before operator[] returns
    // it.
    const bool ok = rpc.call("BootNotification", parse(R"({"chargePointVendor":"V","chargePointModel":"M"})"), frame,
                             payload, code, description, 10000ms);
    return ok && code.empty() && payload.IsObject() && payload.HasMember("status") &&
           (std::string(payload["status"].GetString()) == "Accepted");
}

/** What the server and its connections report */
struct ServerEvents
{
    // Filled before the decision is returned, so refused addresses are listed too.
    std::vector<std::string> addresses;
    // This and the next two lists grow together: the same index in all three belongs to one
    // credential check.
    std::vector<std::string> checked_users;
    std::vector<std::string> checked_passwords;
    std::vector<std::string> checked_certificates;
    // Grows together with clients, so the same index describes one accepted connection.
    std::vector<std::string> uris;
    std::vector<std::string> rejected;
    std::vector<std::string> messages;
    // Counts links that ended without the server asking for it; disconnect() on a client object
    // does not add to it.
    int                      remote_disconnected = 0;
    // Shared ownership keeps the objects usable after their links have ended, which lets a test
    // call send() on a closed one.
    std::vector<std::shared_ptr<IWebsocketServer::IClient>> clients;
};

// Plays the listener of the server and of each accepted connection, and gathers both kinds of
// event in one ServerEvents. Callbacks write through update(), tests read through wait(),
// snapshot() and client(), and m_mutex guards the events between them. The public fields are
// outside the lock, so set them before the server starts.
class ServerRecorder : public IWebsocketServer::IListener, public IWebsocketServer::IClient::IListener
{
  public:
    bool        accept_address = true;
    // The empty defaults of this and the next two fields match a check that brings no user,
    // password or certificate, so tests without authentication can leave them alone.
    std::string user;
    std::string password;
    std::string certificate_name;

    bool wsServerAcceptAddress(const std::string& address) override
    {
        update([&](ServerEvents& e) { e.addresses.push_back(address); });
        return accept_address;
    }
    // All three values must match exactly. Comparing std::string objects includes zero bytes and
    // length, so "pa" does not pass for a password that goes on after a zero byte. The URI is
    // neither compared nor recorded here.
    bool wsServerCheckCredentials(const std::string& uri, const std::string& u, const std::string& p,
                                  const std::string& certificate) override
    {
        update([&](ServerEvents& e) {
            e.checked_users.push_back(u);
            e.checked_passwords.push_back(p);
            e.checked_certificates.push_back(certificate);
        });
        return (u == user) && (p == password) && (certificate == certificate_name);
    }
    void wsServerClientConnected(const std::string& uri, std::shared_ptr<IWebsocketServer::IClient> client) override
    {
        // Must come before update(). A test wakes as soon as the client is listed and may make the
        // peer send or close at once; the listener has to be in place by then.
        client->registerListener(*this);
        update([&](ServerEvents& e) {
            e.uris.push_back(uri);
            e.clients.push_back(client);
        });
    }
    void wsServerClientRejected(const std::string& address) override
    {
        update([&](ServerEvents& e) { e.rejected.push_back(address); });
    }
    void wsServerError() override { }
    void wsRemoteDisconnected() override { update([](ServerEvents& e) { e.remote_disconnected++; }); }
    void wsRemoteError() override { }
    void wsRemoteDataReceived(const void* data, size_t size) override
    {
        // Built from pointer and size, since the data need not end in a zero byte, and copied
        // before the lock is taken.
        const std::string message(static_cast<const char*>(data), size);
        update([&](ServerEvents& e) { e.messages.push_back(message); });
    }

    // Returns at once if the condition already holds, so an event that came before the call is not
    // missed; returns false after EVENT_TIMEOUT. The condition runs with m_mutex held and must not
    // call snapshot() or client(), which would lock it again.
    bool wait(const std::function<bool(const ServerEvents&)>& condition)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, peertest::EVENT_TIMEOUT, [&] { return condition(m_events); });
    }
    // Returns a copy, which stays unchanged while further events arrive. Two calls can therefore
    // give different results.
    ServerEvents snapshot()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // The latest accepted connection, or null before the first. Tests wait for a non-empty clients
    // list before they use the result.
    std::shared_ptr<IWebsocketServer::IClient> client()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.clients.empty() ? nullptr : m_events.clients.back();
    }

  private:
    std::mutex              m_mutex;
    std::condition_variable m_cond;
    ServerEvents            m_events;

    // Sole way to change the events: it applies the change under the lock and wakes the waiting
    // tests to look again. The change itself must not call wait(), snapshot() or client().
    void update(const std::function<void(ServerEvents&)>& change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_events);
        m_cond.notify_all();
    }
};

/** Standard error of this process written to a file while the object lives */
class StderrCapture
{
  public:
    // Redirects descriptor 2 itself rather than a stream object, so output of libraries and other
    // threads of this process is caught as well.
    StderrCapture() : m_path(m_dir / "stderr.txt")
    {
        // Text buffered before the capture still belongs to the old destination.
        std::fflush(stderr);
        // Keeps a second descriptor to the original standard error, the only way back once dup2()
        // has replaced it.
        m_saved      = ::dup(STDERR_FILENO);
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Covers a test that leaves early through a failed ASSERT. The body runs before the members
    // are destroyed, so the directory object still exists when the file is read.
    ~StderrCapture() { restore(); }

    /** Restores standard error and returns what was written */
    std::string restore()
    {
        // The marker makes a second call harmless: after an explicit restore(), the destructor
        // skips the descriptors and just reads the file again.
        if (m_saved >= 0)
        {
            // Pushes buffered text into the file before the descriptor changes back; otherwise it
            // would appear on the real standard error and be absent from the result.
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
        return x509test::readText(m_path);
    }

  private:
    // Has to stay above m_path, which is built from it: members are initialised in the order of
    // their declaration.
    x509test::TempDir m_dir;
    std::string       m_path;
    int               m_saved = -1;
};

} // namespace

// Client pool

class ClientPoolTest : public ::testing::Test
{
  protected:
    // The pool runs before any test asks it for a client. A failed ASSERT here makes googletest
    // skip the test body. The URL ends in a slash so that a test just appends an identity.
    void SetUp() override
    {
        ASSERT_TRUE(pool.start());
        ASSERT_TRUE(csms.start("csms.js"));
        url = "ws://127.0.0.1:" + std::to_string(csms.port()) + "/ocpp/";
    }

    // As a fixture member it outlives the clients, which are local variables of the test bodies.
    LibWebsocketClientPool pool;
    NodePeer               csms;
    std::string            url;
};

// Runs two RPC clients side by side in one pool and checks that they stay independent: own
// credentials, own answers, and closing one leaves the other open.
TEST_F(ClientPoolTest, ClientsOfOnePoolCallTheCentralSystem)
{
    // newClient() hands over a plain pointer, and the caller owns the object.
    std::unique_ptr<IWebsocketClient> first_ws(pool.newClient());
    std::unique_ptr<IWebsocketClient> second_ws(pool.newClient());
    // Clients count from their creation, before either has connected.
    EXPECT_EQ(pool.getClientsCount(), 2u);
    RpcClient   first(*first_ws, "ocpp1.6");
    RpcClient   second(*second_ws, "ocpp1.6");
    RpcRecorder first_events;
    RpcRecorder second_events;
    first.registerListener(first_events);
    first.registerClientListener(first_events);
    second.registerListener(second_events);
    second.registerClientListener(second_events);

    IWebsocketClient::Credentials credentials;
    credentials.basic_auth_user     = "CP002";
    // Three bytes with a zero in the middle, hence the explicit length.
    credentials.basic_auth_password = std::string("x\0y", 3);
    ASSERT_TRUE(first.start(url + "CP001", {}, 5000ms, 0ms, 0ms));
    ASSERT_TRUE(second.start(url + "CP002", credentials, 5000ms, 0ms, 0ms));
    ASSERT_TRUE(first_events.wait([](const RpcEvents& e) { return e.connected == 1; }));
    ASSERT_TRUE(second_events.wait([](const RpcEvents& e) { return e.connected == 1; }));
    EXPECT_TRUE(boot(first));
    EXPECT_TRUE(boot(second));
    // The first client causes an "auth" event too, so the identity picks out the one that belongs
    // to the second.
    auto auth = csms.waitFor("auth", [](const rapidjson::Document& d) { return text(d, "identity") == "CP002"; });
    ASSERT_TRUE(auth);
    // The three bytes in hex: 78 for x, 00, and 79 for y. The password was not cut at the zero
    // byte.
    EXPECT_EQ(text(*auth, "password"), "780079");

    EXPECT_TRUE(first.stop());
    auto closed = csms.waitFor("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(text(*closed, "identity"), "CP001");
    EXPECT_EQ((*closed)["code"].GetInt(), 1000);
    // The first client is gone by now, yet the link of its neighbour in the pool must still be up.
    EXPECT_TRUE(second_ws->isConnected());

    EXPECT_TRUE(second.stop());
    second_ws.reset();
    // Destroying a client removes it from the pool. The first one is stopped but still exists, so
    // one remains.
    EXPECT_EQ(pool.getClientsCount(), 1u);
}

TEST_F(ClientPoolTest, ClientReconnectsAndCanConnectAgainAfterADisconnect)
{
    std::unique_ptr<IWebsocketClient> websocket(pool.newClient());
    WsRecorder                        recorder;
    websocket->registerListener(recorder);
    ASSERT_TRUE(websocket->connect(url + "CP001", "ocpp2.0.1", {}, 5000ms, 300ms, 0ms));
    // Refused because the client is already started, whether or not its link is open yet.
    EXPECT_FALSE(websocket->connect(url + "CP001", "ocpp2.0.1", {}, 5000ms, 300ms, 0ms));
    ASSERT_TRUE(recorder.wait([](const WsEvents& e) { return e.connected == 1; }));
    ASSERT_TRUE(csms.waitFor("connected"));

    // Has the server close the link with 1001, "going away". This is a loss from the client's
    // point of view, so the 300ms retry interval applies.
    csms.command(R"({"cmd":"close","code":1001})");
    ASSERT_TRUE(recorder.wait([](const WsEvents& e) { return e.disconnected == 1; }));
    // The count runs on over the life of the recorder: 2 after the automatic reconnection, 3 after
    // the explicit connect() below.
    ASSERT_TRUE(recorder.wait([](const WsEvents& e) { return e.connected == 2; }));

    EXPECT_TRUE(websocket->disconnect());
    EXPECT_FALSE(websocket->isConnected());
    // Allowed again because disconnect() returned the client to its unstarted state; the same
    // object and listener are reused.
    ASSERT_TRUE(websocket->connect(url + "CP001", "ocpp2.0.1", {}, 5000ms, 0ms, 0ms));
    ASSERT_TRUE(recorder.wait([](const WsEvents& e) { return e.connected == 3; }));
    const std::string heartbeat = "[2,\"1\",\"Heartbeat\",{}]";
    ASSERT_TRUE(websocket->send(heartbeat.data(), heartbeat.size()));
    EXPECT_TRUE(recorder.wait([](const WsEvents& e) { return !e.messages.empty(); }));
}

TEST_F(ClientPoolTest, LongCredentialsAndOtherSchemesAreRefused)
{
    std::unique_ptr<IWebsocketClient> websocket(pool.newClient());
    WsRecorder                        recorder;
    websocket->registerListener(recorder);
    IWebsocketClient::Credentials credentials;
    credentials.basic_auth_user     = "CP001";
    credentials.basic_auth_password = std::string(85, 'k');
    // "CP001:" and 85 bytes make 91, one more than the 90 that fit, the same limit as for the
    // client outside a pool.
    EXPECT_FALSE(websocket->connect(url + "CP001", "ocpp1.6", credentials, 5000ms, 0ms, 0ms));
    EXPECT_FALSE(websocket->connect("http://127.0.0.1:1/", "ocpp1.6", {}, 5000ms, 0ms, 0ms));
    EXPECT_FALSE(websocket->send("x", 1));
    // A pool client that never connected answers true here, whereas LibWebsocketClient returns
    // false after a refused connect().
    EXPECT_TRUE(websocket->disconnect());
}

// The factory keeps its pools in static state shared by the whole process, so the steps depend on
// their order: set the number, start, make clients, destroy them, stop.
TEST(WebsocketFactoryTest, PoolsAreMadeOnceAndShareTheClients)
{
    // Without any pools there is nothing to take a client from, and the result is null.
    EXPECT_EQ(WebsocketFactory::newClientFromPool(), nullptr);
    // Starting zero pools succeeds and does not count as a start, since the real one below is
    // still accepted.
    EXPECT_TRUE(WebsocketFactory::startClientPools());
    EXPECT_FALSE(WebsocketFactory::setClientPoolCount(0));
    // The number can be set once. Zero was turned down without using up that chance, and the
    // repetition below fails even with the same value.
    ASSERT_TRUE(WebsocketFactory::setClientPoolCount(2));
    EXPECT_FALSE(WebsocketFactory::setClientPoolCount(2));
    ASSERT_TRUE(WebsocketFactory::startClientPools());
    EXPECT_FALSE(WebsocketFactory::startClientPools());

    std::unique_ptr<IWebsocketClient> plain(WebsocketFactory::newClient());
    // As long as pool use is not forced, newClient() gives a client of its own that belongs to no
    // pool.
    EXPECT_NE(dynamic_cast<LibWebsocketClient*>(plain.get()), nullptr);
    std::unique_ptr<IWebsocketClient> a(WebsocketFactory::newClientFromPool());
    std::unique_ptr<IWebsocketClient> b(WebsocketFactory::newClientFromPool());
    std::unique_ptr<IWebsocketClient> c(WebsocketFactory::newClientFromPool());
    ASSERT_EQ(ocpp::websockets::s_client_pools.size(), 2u);
    // Three clients over two pools are spread as 2 and 1 instead of filling the first pool.
    EXPECT_EQ(ocpp::websockets::s_client_pools[0]->getClientsCount(), 2u);
    EXPECT_EQ(ocpp::websockets::s_client_pools[1]->getClientsCount(), 1u);

    // From here newClient() draws from the pools as well. Its client goes to the emptier second
    // pool, which makes the counts 2 and 2.
    WebsocketFactory::forceClientPoolsUsage();
    std::unique_ptr<IWebsocketClient> forced(WebsocketFactory::newClient());
    EXPECT_NE(dynamic_cast<LibWebsocketClientPool::Client*>(forced.get()), nullptr);
    EXPECT_EQ(ocpp::websockets::s_client_pools[1]->getClientsCount(), 2u);

    // All pool clients are destroyed before the pools they belong to are stopped.
    forced.reset();
    a.reset();
    b.reset();
    c.reset();
    EXPECT_TRUE(WebsocketFactory::stopClientPools());
    // The pools are already stopped, so a second call reports false.
    EXPECT_FALSE(WebsocketFactory::stopClientPools());
}

// Server

class ServerTest : public ::testing::Test
{
  protected:
    // Registers the listener but does not start the server, because each test starts it with its
    // own URL and credentials. A server without a listener refuses to start.
    void SetUp() override
    {
        port = freePort();
        server.registerListener(recorder);
    }
    // The result is ignored, as a test may have stopped the server itself, in which case stop()
    // returns false.
    void TearDown() override { server.stop(); }

    // Serves both ends: with a base path it is the URL the server listens on, with a full path the
    // one a client requests.
    std::string url(const std::string& path) const
    {
        return "ws://127.0.0.1:" + std::to_string(port) + path;
    }

    int                port = 0;
    // Declared before the server and so destroyed after it, which keeps the listener alive as long
    // as the server may call it.
    ServerRecorder     recorder;
    LibWebsocketServer server;
};

struct ServerAuthCase
{
    const char* name;
    // Path the client asks for. The server is started on "/ocpp/", so a path has to begin with
    // that.
    const char* path;
    std::string user;
    std::string password;
    bool        accepted;
};

class ServerAuthTest : public ServerTest, public ::testing::WithParamInterface<ServerAuthCase>
{
};

// Runs the stack's own client against its own server, and checks each step from both sides.
TEST_P(ServerAuthTest, UpgradeNeedsThePathAndTheCredentials)
{
    const ServerAuthCase& param = GetParam();
    recorder.user               = "CP001";
    // 2 + 1 + 2 + 1 + 1 = 7 bytes, with a zero byte and a colon inside the password.
    recorder.password           = std::string("pa\0ss:1", 7);
    IWebsocketServer::Credentials credentials;
    credentials.basic_auth_enabled = true;
    ASSERT_TRUE(server.start(url("/ocpp/"), "ocpp1.6", credentials, 0ms));

    WsRecorder         client_events;
    LibWebsocketClient client;
    client.registerListener(client_events);
    IWebsocketClient::Credentials client_credentials;
    client_credentials.basic_auth_user     = param.user;
    client_credentials.basic_auth_password = param.password;
    ASSERT_TRUE(client.connect(url(param.path), "ocpp1.6", client_credentials, 5000ms, 0ms, 0ms));

    if (param.accepted)
    {
        ASSERT_TRUE(client_events.wait([](const WsEvents& e) { return e.connected == 1; }));
        // The client can know of the connection before the server's callback has run, so the
        // server's side needs its own wait before clients is used.
        ASSERT_TRUE(recorder.wait([](const ServerEvents& e) { return !e.clients.empty(); }));
        const ServerEvents events = recorder.snapshot();
        // The listener gets the full requested path, from which the identity can be read, and not
        // the part after the base path.
        EXPECT_EQ(events.uris[0], param.path);
        EXPECT_EQ(events.addresses[0], "127.0.0.1");
        EXPECT_EQ(recorder.client()->ipAddress(), "127.0.0.1");

        ASSERT_TRUE(client.send("hello", 5));
        ASSERT_TRUE(recorder.wait([](const ServerEvents& e) { return !e.messages.empty(); }));
        EXPECT_EQ(recorder.snapshot().messages[0], "hello");
        ASSERT_TRUE(recorder.client()->send("world", 5));
        ASSERT_TRUE(client_events.wait([](const WsEvents& e) { return !e.messages.empty(); }));
        EXPECT_EQ(client_events.snapshot().messages[0], "world");

        EXPECT_TRUE(client.disconnect());
        // The peer ended the link, so the server's listener is told, unlike after a disconnect()
        // made on the server's side.
        ASSERT_TRUE(recorder.wait([](const ServerEvents& e) { return e.remote_disconnected == 1; }));
        // The recorder still holds the object although the link is gone. It must report itself
        // closed and refuse to send.
        EXPECT_FALSE(recorder.client()->isConnected());
        EXPECT_FALSE(recorder.client()->send("late", 4));
    }
    else
    {
        ASSERT_TRUE(client_events.wait([](const WsEvents& e) { return e.failed == 1; }));
        // The server reports the refusal by address and creates no client object for it.
        ASSERT_TRUE(recorder.wait([](const ServerEvents& e) { return !e.rejected.empty(); }));
        EXPECT_EQ(recorder.snapshot().rejected[0], "127.0.0.1");
        EXPECT_TRUE(recorder.snapshot().clients.empty());
    }
}

// OtherPath brings the right user and password, so the path alone causes its refusal. The other
// two refusals use the right path and fail on the credentials.
INSTANTIATE_TEST_SUITE_P(
    Upgrades, ServerAuthTest,
    ::testing::Values(ServerAuthCase{"Accepted", "/ocpp/CP001", "CP001", std::string("pa\0ss:1", 7), true},
                      ServerAuthCase{"WrongPassword", "/ocpp/CP001", "CP001", "pass", false},
                      ServerAuthCase{"NoCredentials", "/ocpp/CP001", "", "", false},
                      ServerAuthCase{"OtherPath", "/other/CP001", "CP001", std::string("pa\0ss:1", 7), false}),
    [](const ::testing::TestParamInfo<ServerAuthCase>& info) { return info.param.name; });

TEST_F(ServerTest, RefusedAddressNeverReachesTheCredentialCheck)
{
    // The address is judged first. The credentials would pass here, as the recorder's defaults are
    // empty, so the refusal comes from the address.
    recorder.accept_address = false;
    ASSERT_TRUE(server.start(url("/"), "ocpp1.6", {}, 0ms));
    WsRecorder         client_events;
    LibWebsocketClient client;
    client.registerListener(client_events);
    ASSERT_TRUE(client.connect(url("/CP001"), "ocpp1.6", {}, 5000ms, 0ms, 0ms));
    ASSERT_TRUE(client_events.wait([](const WsEvents& e) { return e.failed == 1; }));
    // Read after the client has seen its failure, when the server has already dealt with the
    // request.
    EXPECT_TRUE(recorder.snapshot().checked_users.empty());
}

TEST_F(ServerTest, OtherAuthorizationSchemeIsLoggedWithoutItsCredentials)
{
    recorder.user     = "CP001";
    recorder.password = "secret";
    IWebsocketServer::Credentials credentials;
    credentials.basic_auth_enabled = true;
    ASSERT_TRUE(server.start(url("/ocpp/"), "ocpp1.6", credentials, 0ms));
    // Started before the peer, so that it covers the whole request. The peer is a separate
    // process; what is captured comes from the server in this one.
    StderrCapture capture;
    NodePeer      client;
    // The third argument is the Authorization header, with a scheme other than Basic.
    ASSERT_TRUE(client.start("ws_client.js", {url("/ocpp/CP001"), "ocpp1.6", "Bearer topsecret-token"}));
    auto refused = client.waitFor("unexpected");
    ASSERT_TRUE(refused);
    // 401 has to come with a challenge that names the scheme the server does accept, checked on
    // the next line by its prefix.
    EXPECT_EQ((*refused)["status"].GetInt(), 401);
    EXPECT_EQ(text(*refused, "authenticate").rfind("Basic realm=", 0), 0u);
    // Ends the redirection before the checks, so later output goes to the real standard error
    // again.
    const std::string logged = capture.restore();
    // The name of the scheme may appear in the log, but nothing of what follows it.
    EXPECT_NE(logged.find("auth missing basic: Bearer"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("topsecret"), std::string::npos) << logged;
    // The listener is still asked, once and with an empty user. The request is refused because
    // that does not match "CP001".
    ASSERT_EQ(recorder.snapshot().checked_users.size(), 1u);
    EXPECT_EQ(recorder.snapshot().checked_users[0], "");
}

TEST_F(ServerTest, ServerSideDisconnectClosesNormallyWithoutNotifying)
{
    ASSERT_TRUE(server.start(url("/"), "ocpp2.0.1", {}, 0ms));
    NodePeer client;
    ASSERT_TRUE(client.start("ws_client.js", {url("/CP001"), "ocpp2.0.1"}));
    auto open = client.waitFor("open");
    ASSERT_TRUE(open);
    EXPECT_EQ(text(*open, "protocol"), "ocpp2.0.1");
    ASSERT_TRUE(recorder.wait([](const ServerEvents& e) { return !e.clients.empty(); }));

    // Closes just this connection; the server keeps running. The second call finds the link
    // already closed and returns false.
    EXPECT_TRUE(recorder.client()->disconnect(false));
    EXPECT_FALSE(recorder.client()->disconnect(false));
    auto closed = client.waitFor("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"].GetInt(), 1000);
    // Checked after the peer has seen the close frame. A close that the server's side asked for is
    // not reported back to it.
    EXPECT_EQ(recorder.snapshot().remote_disconnected, 0);
}

TEST_F(ServerTest, MessageOverTheCapEndsWithCloseCode1009)
{
    ASSERT_TRUE(server.start(url("/"), "ocpp1.6", {}, 0ms));
    NodePeer client;
    ASSERT_TRUE(client.start("ws_client.js", {url("/CP001"), "ocpp1.6"}));
    ASSERT_TRUE(client.waitFor("open"));
    ASSERT_TRUE(recorder.wait([](const ServerEvents& e) { return !e.clients.empty(); }));

    // 2000000 bytes exceed the cap, and no fragment size is given.
    client.command("{\"cmd\":\"sendLarge\",\"size\":2000000}");
    auto closed = client.waitFor("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"].GetInt(), 1009);
    // The server itself closed the link here, but because of what the peer sent, so the listener
    // is told. No part of the message is delivered.
    ASSERT_TRUE(recorder.wait([](const ServerEvents& e) { return e.remote_disconnected == 1; }));
    EXPECT_TRUE(recorder.snapshot().messages.empty());
}

// Goes through the refusals of start() and stop(): no listener, another URL scheme, not started,
// started twice, stopped twice.
TEST_F(ServerTest, StartNeedsAListenerAndAWebsocketUrl)
{
    LibWebsocketServer other;
    EXPECT_FALSE(other.start(url("/"), "ocpp1.6", {}, 0ms));
    other.registerListener(recorder);
    EXPECT_FALSE(other.start("http://127.0.0.1:1/", "ocpp1.6", {}, 0ms));
    // Neither failed start() left the server running, so there is nothing to stop.
    EXPECT_FALSE(other.stop());
    // Uses the port on which the other server was refused, so that refusal must not have kept it
    // occupied.
    ASSERT_TRUE(server.start(url("/"), "ocpp1.6", {}, 0ms));
    EXPECT_FALSE(server.start(url("/"), "ocpp1.6", {}, 0ms));
    EXPECT_TRUE(server.stop());
    EXPECT_FALSE(server.stop());
}

struct ServerTlsCase
{
    const char* name;
    bool        client_certificate;
    bool        accepted;
};

class ServerTlsTest : public ServerTest, public ::testing::WithParamInterface<ServerTlsCase>
{
  protected:
    // Runs once for the suite, because making keys is slow compared with a test. One CA issues
    // both certificates, so each side can verify the other with the same root.
    static void SetUpTestSuite()
    {
        s_pki = new x509test::Pki();
        s_pki->root("ca", "/CN=Test CA");
        s_pki->issue("server", "/CN=127.0.0.1", "ca", "server_ext", "", "", "",
                     "[ server_ext ]\n"
                     "basicConstraints = CA:FALSE\n"
                     "keyUsage = critical, digitalSignature\n"
                     "extendedKeyUsage = serverAuth\n"
                     "subjectAltName = IP:127.0.0.1\n");
        // CP001 in the subject is the name the server is expected to hand to the credential check.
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
    static std::string file(const std::string& name) { return s_pki->path(name).string(); }

    static x509test::Pki* s_pki;
};

x509test::Pki* ServerTlsTest::s_pki = nullptr;

TEST_P(ServerTlsTest, ClientCertificateNameReachesTheCredentialCheck)
{
    // User and password stay empty and Basic authentication is off, so the certificate name
    // decides the check.
    recorder.certificate_name = "CP001";
    IWebsocketServer::Credentials credentials;
    credentials.server_certificate         = file("server.pem");
    credentials.server_private_key         = file("server.key");
    credentials.ca_certificate             = file("ca.pem");
    // Makes the server turn away a client that shows no certificate; ca_certificate is the CA used
    // to verify the one it shows.
    credentials.require_client_certificate = true;
    ASSERT_TRUE(server.start("wss://127.0.0.1:" + std::to_string(port) + "/", "ocpp1.6", credentials, 0ms));

    IWebsocketClient::Credentials client_credentials;
    // Applies to all PEM fields of the client: CA, certificate and key are passed as text, while
    // the server above gets file paths.
    client_credentials.pem_in_memory  = true;
    client_credentials.ca_certificate = s_pki->pem("ca");
    if (GetParam().client_certificate)
    {
        client_credentials.client_certificate = s_pki->pem("client");
        client_credentials.client_private_key = x509test::readText(s_pki->path("client.key"));
    }
    WsRecorder         client_events;
    LibWebsocketClient client;
    client.registerListener(client_events);
    ASSERT_TRUE(client.connect("wss://127.0.0.1:" + std::to_string(port) + "/CP001", "ocpp1.6", client_credentials,
                               5000ms, 0ms, 0ms));
    if (GetParam().accepted)
    {
        ASSERT_TRUE(client_events.wait([](const WsEvents& e) { return e.connected == 1; }));
        // One connection leads to exactly one check, and its name is the common name alone,
        // without the "/CN=" of the subject.
        ASSERT_EQ(recorder.snapshot().checked_certificates.size(), 1u);
        EXPECT_EQ(recorder.snapshot().checked_certificates[0], "CP001");
    }
    else
    {
        ASSERT_TRUE(client_events.wait([](const WsEvents& e) { return e.failed == 1; }));
        // Without a certificate no connection reaches the listener, even though the client trusts
        // the server.
        EXPECT_TRUE(recorder.snapshot().clients.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(MutualTls, ServerTlsTest,
                         ::testing::Values(ServerTlsCase{"WithCertificate", true, true},
                                           ServerTlsCase{"WithoutCertificate", false, false}),
                         [](const ::testing::TestParamInfo<ServerTlsCase>& info) { return info.param.name; });
