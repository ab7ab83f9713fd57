/*
 * Exercises the socket classes against the running system: lifecycle, options, error translation,
 * readiness, connecting, accepting, stream and datagram transfer, and finally the byte order of
 * packets. The usual path binds a server to port 0 on loopback, reads the real port back, lets a
 * client connect or send to it, and for streams accepts the connection into a Session. Outcomes
 * are checked through the returned ErrorE, the stored system error and the log text, for which a
 * LogCapture must exist before the call. Output arguments are often preset to odd values, so that
 * a test can tell whether a call wrote them. Where data or a hang-up may arrive late, a check is
 * repeated through eventually.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "network/packet.h"
#include "network/socket.h"

using network::ComTypeE;
using network::ConnectionlessClientSocket;
using network::ConnectionlessServerSocket;
using network::ConnectionOrientedClientSocket;
using network::IPProtoE;
using network::IPv4;
using network::IPv6;
using network::IPVerE;
using network::NetworkAddress;
using network::ServerSocket;
using network::Session;
using network::SockDirE;
using network::SockEventE;
using network::SocketBase;
using nettest::contains;
using nettest::eventually;
using nettest::LogCapture;
using zyl::ErrorE;

namespace {

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

int intOption(int fd, int level, int name) {
    // The result of getsockopt is not looked at; a failed query shows up as the initial -1, which
    // matches none of the values the tests expect.
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(fd, level, name, &value, &len);
    return value;
}

std::string text(const NetworkAddress& a) { return zyl::string::toString(a).c_str(); }

// Listens on the loopback address of the given version with an ephemeral port.
NetworkAddress listenOn(ServerSocket& server, IPVerE version = IPVerE::IPv4, unsigned long backlog = 16) {
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_EQ(server.open(version, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    EXPECT_EQ(server.bind(NetworkAddress(version == IPVerE::IPv4 ? "127.0.0.1" : "::1", 0)), ErrorE::Ok);
    EXPECT_EQ(server.listen(backlog), ErrorE::Ok);
    NetworkAddress bound;
    // Port 0 lets the system pick a free port, so the name must be read after bind; before that
    // there is no port to report.
    EXPECT_EQ(server.getSockName(bound), ErrorE::Ok);
    return bound;
}

// Accepts one client, waiting for it for at most 10 s.
ErrorE acceptOne(ServerSocket& server, Session& session) {
    bool readable = false;
    // Both conditions are needed, since is() can answer something other than Ok and then leaves
    // the flag as it was.
    eventually([&] { return server.is(SockEventE::Readable, readable) == ErrorE::Ok && readable; });
    return server.accept(session);
}

// A connected pair on loopback: client and accepted session.
struct TcpPair {
    // Members are destroyed in reverse order, so the session and the client go before the
    // listener.
    ServerSocket server;
    ConnectionOrientedClientSocket client;
    Session session;
    NetworkAddress serverAddr;

    explicit TcpPair(IPVerE version = IPVerE::IPv4) {
        serverAddr = listenOn(server, version);
        EXPECT_EQ(client.open(version, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
        // A blocking connect returns before anyone calls accept, because the system completes the
        // handshake for a listening socket on its own. That is why one thread can play both sides
        // here.
        EXPECT_EQ(client.connect(serverAddr), ErrorE::Ok);
        EXPECT_EQ(acceptOne(server, session), ErrorE::Ok);
    }
};

// Exposes error recording for the translation table.
class ProbeSocket : public ConnectionlessClientSocket {
public:
    using SocketBase::_recordSysError;
};

}  // namespace

// ---------------------------------------------------------------- lifecycle

TEST(SocketLifecycle, OpenRecordsStateAndReplacesAnEarlierDescriptor) {
    ConnectionlessClientSocket s;
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.fd(), -1);
    EXPECT_FALSE(s.isConnected());

    // The baseline for the leak check below. The first open makes it before + 1, and the second
    // open must leave it there; a forgotten descriptor would give before + 2.
    const int before = nettest::openFdCount();
    ASSERT_EQ(s.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    EXPECT_TRUE(s.isOpen());
    // The directions form a bit mask: 3 means both are open, and shutting down writing leaves 1,
    // the read bit.
    EXPECT_EQ(s.openDirections(), 3);
    EXPECT_TRUE(s.isBlocking());
    EXPECT_EQ(s.ipVersion(), IPVerE::IPv4);
    EXPECT_EQ(intOption(s.fd(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_EQ(nettest::openFdCount(), before + 1);

    LogCapture log;
    ASSERT_EQ(s.open(IPVerE::IPv6, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    EXPECT_TRUE(contains(log.text(), "Socket closed"));
    EXPECT_EQ(nettest::openFdCount(), before + 1);
    // Asked of the descriptor itself, so the check does not depend on the version the object
    // remembers.
    EXPECT_EQ(intOption(s.fd(), SOL_SOCKET, SO_DOMAIN), AF_INET6);
    EXPECT_EQ(s.ipVersion(), IPVerE::IPv6);
}

TEST(SocketLifecycle, MovingHandsOverTheDescriptor) {
    ConnectionlessClientSocket source;
    ASSERT_EQ(source.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    const int fd = source.fd();

    LogCapture log;
    ConnectionlessClientSocket target(std::move(source));
    EXPECT_TRUE(contains(log.text(), "SocketBase move const"));
    EXPECT_EQ(target.fd(), fd);
    EXPECT_EQ(target.openDirections(), 3);

    // A moved-from socket differs from a new one. Both report -1 as descriptor, but open works on
    // a new socket, while here it answers NotInitialized, as do the option and statistics calls.
    // Calling open therefore does not bring the source back into use.
    EXPECT_FALSE(source.isOpen());
    EXPECT_EQ(source.fd(), -1);
    EXPECT_EQ(source.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::NotInitialized);
    EXPECT_EQ(source.setU32(SocketBase::U32E::SendBufferSize, 4096), ErrorE::NotInitialized);
    network::SocketStats stats;
    EXPECT_EQ(source.getStats(stats), ErrorE::NotInitialized);
}

TEST(SocketLifecycle, MoveAssignmentClosesTheDescriptorHeldBefore) {
    ConnectionlessClientSocket a;
    ConnectionlessClientSocket b;
    ASSERT_EQ(a.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    ASSERT_EQ(b.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    const int bFd = b.fd();
    // Counted while both sockets are open. The assignment has to close the descriptor that a held
    // and take over the one of b, which leaves one fewer.
    const int before = nettest::openFdCount();
    a = std::move(b);
    EXPECT_EQ(a.fd(), bFd);
    EXPECT_FALSE(b.isOpen());
    EXPECT_EQ(nettest::openFdCount(), before - 1);

    // The same for the stream class. Reading SO_TYPE from the descriptor proves that it is still
    // open after the move, not merely that the number was copied.
    ConnectionOrientedClientSocket c;
    ConnectionOrientedClientSocket d;
    ASSERT_EQ(c.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(d.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    const int dFd = d.fd();
    c = std::move(d);
    EXPECT_EQ(c.fd(), dFd);
    EXPECT_EQ(intOption(c.fd(), SOL_SOCKET, SO_TYPE), SOCK_STREAM);
}

TEST(SocketLifecycle, CloseWithoutDescriptorFailsWithEbadf) {
    ConnectionlessClientSocket s;
    LogCapture log;
    // The close is attempted with descriptor -1, so the system answers EBADF, number 9, which has
    // no ErrorE of its own and becomes UnknownError. The "Socket closed" line appears even though
    // the close failed.
    EXPECT_EQ(s.close(), ErrorE::UnknownError);
    EXPECT_EQ(s.getLastSysError(), EBADF);
    const std::string out = log.text();
    EXPECT_TRUE(contains(out, "Socket closed"));
    EXPECT_TRUE(contains(out, "] Network error: [9] Bad file descriptor #")) << out;
}

TEST(SocketLifecycle, DestroyingAnOpenUdpSocketShutsDownAndCloses) {
    LogCapture log;
    {
        ConnectionlessClientSocket s;
        ASSERT_EQ(s.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    }
    const std::string out = log.text();
    // Error 107 is ENOTCONN: shutting down a UDP socket without a peer fails. The destructor must
    // go on and close the descriptor all the same, hence the comparison of the two positions in
    // the log.
    const size_t shutdownError = out.find("Network error: [107]");
    const size_t closed = out.find("Socket closed");
    ASSERT_NE(shutdownError, std::string::npos) << out;
    ASSERT_NE(closed, std::string::npos);
    EXPECT_LT(shutdownError, closed);
    // A direct call of shutdown() does log this line, as the next test shows; destruction does
    // not.
    EXPECT_FALSE(contains(out, "Calling shutdown.."));
}

TEST(SocketLifecycle, ShutdownClearsOnlyTheGivenDirection) {
    TcpPair pair;
    LogCapture log;
    // 3 is the mask for both directions but no valid argument here, so the call is refused and the
    // mask stays at 3.
    EXPECT_EQ(pair.client.shutdown(static_cast<SockDirE>(3)), ErrorE::InvalidParam);
    EXPECT_EQ(pair.client.openDirections(), 3);
    EXPECT_EQ(pair.client.shutdown(SockDirE::Write), ErrorE::Ok);
    EXPECT_EQ(pair.client.openDirections(), 1);
    EXPECT_TRUE(contains(log.text(), "Calling shutdown.."));

    unsigned char buf[8];
    unsigned long received = 0;
    // Shutting down writing ends the stream for the peer, so its blocking receive returns at once
    // with ConnectionClosed.
    EXPECT_EQ(pair.session.socket().receive(buf, sizeof(buf), received), ErrorE::ConnectionClosed);

    // The read direction still works.
    unsigned long sent = 0;
    // The session can still send after its own receive has reported ConnectionClosed, because only
    // one direction of the connection has ended.
    ASSERT_EQ(pair.session.socket().send(bytes("up"), 2, sent), ErrorE::Ok);
    ASSERT_EQ(pair.client.receive(buf, sizeof(buf), received), ErrorE::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), received), "up");
}

TEST(SocketLifecycle, BindChecksTheVersionAndReportsSystemFailures) {
    ServerSocket s;
    ASSERT_EQ(s.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    LogCapture log;
    // The version is compared before the system is asked, so no system error is stored and nothing
    // is logged.
    EXPECT_EQ(s.bind(NetworkAddress("::1", 0)), ErrorE::InconsistentAddress);
    EXPECT_EQ(s.getLastSysError(), 0);
    EXPECT_FALSE(contains(log.text(), "Network error"));

    // The holder has to stay open during the bind below, because its listening socket is what
    // makes the port taken. The error line then begins with the address that was asked for, and 98
    // is EADDRINUSE.
    ServerSocket holder;
    const NetworkAddress taken = listenOn(holder);
    LogCapture log2;
    EXPECT_EQ(s.bind(taken), ErrorE::UnknownError);
    EXPECT_EQ(s.getLastSysError(), EADDRINUSE);
    EXPECT_TRUE(contains(log2.text(), "[" + text(taken) + "] Network error: [98]"));
}

TEST(SocketLifecycle, BlockingModeFollowsTheDescriptorFlag) {
    ConnectionlessClientSocket s;
    ASSERT_EQ(s.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    EXPECT_EQ(s.blocking(false), ErrorE::Ok);
    EXPECT_FALSE(s.isBlocking());
    // The flag is read from the descriptor as well, so that isBlocking() and the real mode cannot
    // drift apart unnoticed.
    EXPECT_NE(fcntl(s.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(s.blocking(true), ErrorE::Ok);
    EXPECT_TRUE(s.isBlocking());
    EXPECT_EQ(fcntl(s.fd(), F_GETFL) & O_NONBLOCK, 0);
}

// ---------------------------------------------------------------- options

TEST(SocketOptions, ReachTheDescriptor) {
    ConnectionOrientedClientSocket tcp;
    ASSERT_EQ(tcp.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    EXPECT_EQ(tcp.setBool(SocketBase::BoolE::ReuseAddress, true), ErrorE::Ok);
    EXPECT_EQ(intOption(tcp.fd(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(tcp.setBool(SocketBase::BoolE::NoDelay, true), ErrorE::Ok);
    EXPECT_EQ(intOption(tcp.fd(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(tcp.setU32(SocketBase::U32E::ReceiveBufferSize, 65536), ErrorE::Ok);
    // A lower bound, since Linux doubles the requested size for its own bookkeeping and reports
    // the doubled value: 65536 can read back as 131072.
    EXPECT_GE(intOption(tcp.fd(), SOL_SOCKET, SO_RCVBUF), 65536);
    EXPECT_EQ(tcp.setU32(SocketBase::U32E::SendBufferSize, 65536), ErrorE::Ok);
    EXPECT_GE(intOption(tcp.fd(), SOL_SOCKET, SO_SNDBUF), 65536);

    // With the first field false, the other three must not reach the descriptor. The idle time is
    // therefore compared with the value read beforehand, and 11 must not show up.
    const int defaultIdle = intOption(tcp.fd(), IPPROTO_TCP, TCP_KEEPIDLE);
    network::KeepAliveConfig off{false, 11, 12, 13};
    EXPECT_EQ(tcp.setKeepAlive(off), ErrorE::Ok);
    EXPECT_EQ(intOption(tcp.fd(), SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(intOption(tcp.fd(), IPPROTO_TCP, TCP_KEEPIDLE), defaultIdle);
    // The values differ from one another so that a mix-up would be noticed: 21 is the idle time, 7
    // the interval and 4 the probe count.
    network::KeepAliveConfig on{true, 21, 7, 4};
    EXPECT_EQ(tcp.setKeepAlive(on), ErrorE::Ok);
    EXPECT_EQ(intOption(tcp.fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(tcp.fd(), IPPROTO_TCP, TCP_KEEPIDLE), 21);
    EXPECT_EQ(intOption(tcp.fd(), IPPROTO_TCP, TCP_KEEPINTVL), 7);
    EXPECT_EQ(intOption(tcp.fd(), IPPROTO_TCP, TCP_KEEPCNT), 4);

    ConnectionlessClientSocket v4;
    ASSERT_EQ(v4.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    EXPECT_EQ(v4.setBool(SocketBase::BoolE::MulticastLoop, false), ErrorE::Ok);
    // Only the low byte counts. Because intOption starts from -1, the mask also removes upper
    // bytes that would stay set if the system wrote a single byte.
    EXPECT_EQ(intOption(v4.fd(), IPPROTO_IP, IP_MULTICAST_LOOP) & 0xFF, 0);
    EXPECT_EQ(v4.setU8(SocketBase::U8E::MulticastTTL, 1), ErrorE::Ok);
    unsigned char ttl = 0;
    socklen_t len = sizeof(ttl);
    ASSERT_EQ(getsockopt(v4.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 1);

    ConnectionlessClientSocket v6;
    ASSERT_EQ(v6.open(IPVerE::IPv6, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    EXPECT_EQ(v6.setBool(SocketBase::BoolE::MulticastLoop, false), ErrorE::Ok);
    EXPECT_EQ(intOption(v6.fd(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
    EXPECT_EQ(v6.setU8(SocketBase::U8E::MulticastTTL, 3), ErrorE::Ok);
    // The same MulticastTTL setting ends up in a different option for IPv6, the hop limit, which
    // is read as an int and not as a byte.
    EXPECT_EQ(intOption(v6.fd(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 3);
}

TEST(SocketOptions, UnsupportedValuesAndStrings) {
    ConnectionlessClientSocket s;
    ASSERT_EQ(s.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    // The casts make values that the setters do not handle. The socket is open, so
    // UnsupportedParam comes from the selection of the option and not from a bad descriptor.
    EXPECT_EQ(s.setBool(static_cast<SocketBase::BoolE>(4), true), ErrorE::UnsupportedParam);
    EXPECT_EQ(s.setU8(static_cast<SocketBase::U8E>(1), 1), ErrorE::UnsupportedParam);
    EXPECT_EQ(s.setU32(static_cast<SocketBase::U32E>(5), 1), ErrorE::UnsupportedParam);
    EXPECT_EQ(s.setString(static_cast<SocketBase::StringE>(0), zyl::String("x")), ErrorE::UnsupportedParam);
}

TEST(SocketOptions, FailuresAnswerUnknownErrorAndRecordWhereStated) {
    struct Case {
        const char* name;
        std::function<ErrorE(SocketBase&)> set;
        // True if a failure of this option is stored as the last system error and logged. For the
        // others the ErrorE is the only sign, and getLastSysError() stays at 0.
        bool records;
    };
    const std::vector<Case> cases = {
        {"ReuseAddress", [](SocketBase& s) { return s.setBool(SocketBase::BoolE::ReuseAddress, true); }, false},
        {"MulticastLoop", [](SocketBase& s) { return s.setBool(SocketBase::BoolE::MulticastLoop, true); }, false},
        {"NoDelay", [](SocketBase& s) { return s.setBool(SocketBase::BoolE::NoDelay, true); }, true},
        {"KeepAlive", [](SocketBase& s) { return s.setBool(SocketBase::BoolE::KeepAlive, true); }, true},
        {"MulticastTTL", [](SocketBase& s) { return s.setU8(SocketBase::U8E::MulticastTTL, 1); }, false},
        {"SendBufferSize", [](SocketBase& s) { return s.setU32(SocketBase::U32E::SendBufferSize, 1); }, true},
        {"KeepAliveCount", [](SocketBase& s) { return s.setU32(SocketBase::U32E::KeepAliveCount, 1); }, true},
        {"joinMulticast", [](SocketBase& s) { return s.joinMulticast(IPv4("239.255.0.1")); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new socket for each case keeps a recorded error from leaking into the next one, where
        // 0 may be expected.
        ConnectionlessClientSocket never;  // no descriptor: the system answers EBADF
        LogCapture log;
        EXPECT_EQ(c.set(never), ErrorE::UnknownError);
        EXPECT_EQ(never.getLastSysError(), c.records ? EBADF : 0);
        EXPECT_EQ(contains(log.text(), "Network error: [9]"), c.records);
    }
}

// ---------------------------------------------------------------- error translation

TEST(SocketErrors, SystemErrorsTranslateAndLog) {
    // One row gives a system error, the ErrorE it becomes and whether it is logged. EINTR and
    // EAGAIN both turn into OpWouldBlock, but only EINTR is logged. EINPROGRESS stays out of the
    // log too, being the normal answer of a connect that has merely started. EPIPE has no ErrorE
    // of its own.
    struct Case {
        int error;
        ErrorE result;
        bool logged;
    };
    const Case cases[] = {
        {0, ErrorE::Ok, false},
        {EINTR, ErrorE::OpWouldBlock, true},
        {EAGAIN, ErrorE::OpWouldBlock, false},
        {EINPROGRESS, ErrorE::UnknownError, false},
        {ENETDOWN, ErrorE::NetworkDown, true},
        {ENETUNREACH, ErrorE::NetworkNotReachable, true},
        {ECONNRESET, ErrorE::ConnectionReset, true},
        {ECONNREFUSED, ErrorE::ConnectionRefused, true},
        {EPIPE, ErrorE::UnknownError, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ProbeSocket s;
        LogCapture log;
        // The second argument comes back after the # at the end of the line. For ECONNREFUSED the
        // text is "Network error: [111] Connection refused #4242", and the prefix says that the
        // version is unknown because this socket was not opened.
        s._recordSysError(c.error, 4242);
        EXPECT_EQ(s.getLastSysError(), c.error);
        EXPECT_EQ(s.translateSysError(), c.result);
        const std::string out = log.text();
        if (c.logged) {
            const std::string expected = "[<unknown address version>] Network error: [" + std::to_string(c.error) +
                                         "] " + std::strerror(c.error) + " #4242";
            EXPECT_TRUE(contains(out, expected)) << out;
        } else {
            EXPECT_TRUE(out.empty()) << out;
        }
    }
}

// ---------------------------------------------------------------- readiness

TEST(SocketReadiness, ReportsIdleReadableAndHungUpSockets) {
    TcpPair pair;
    SocketBase& peer = pair.session.socket();

    // Preset to true, so that a call writing false on an idle socket would be caught; the flag may
    // only be relied on after Ok.
    bool readable = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.client.is(SockEventE::Readable, readable), ErrorE::OpWouldBlock);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(readable);  // left as it was
    bool writable = false;
    EXPECT_EQ(pair.client.is(SockEventE::Writable, writable), ErrorE::Ok);
    EXPECT_TRUE(writable);
    EXPECT_EQ(pair.client.waitFor(SockEventE::Readable), ErrorE::OpWouldBlock);
    // The same idle socket gives a different answer here: is() and waitFor() say OpWouldBlock,
    // readReady() says OperationTimedOut. Callers that compare results must know which of them
    // they used.
    EXPECT_EQ(pair.client.readReady(), ErrorE::OperationTimedOut);
    EXPECT_EQ(pair.client.is(static_cast<SockEventE>(3), readable), ErrorE::InvalidParam);
    EXPECT_EQ(pair.client.select(), ErrorE::UnsupportedFunction);
    EXPECT_EQ(pair.client.poll(), ErrorE::UnsupportedFunction);

    unsigned long sent = 0;
    ASSERT_EQ(pair.session.socket().send(bytes("abc"), 3, sent), ErrorE::Ok);
    EXPECT_TRUE(eventually([&] { return pair.client.waitFor(SockEventE::Readable) == ErrorE::Ok; }));
    readable = false;
    EXPECT_EQ(pair.client.is(SockEventE::Readable, readable), ErrorE::Ok);
    EXPECT_TRUE(readable);
    EXPECT_EQ(pair.client.readReady(), ErrorE::Ok);
    // Waiting for readability consumes nothing, so the three bytes are still there to be counted.
    EXPECT_EQ(pair.client.available(), 3u);

    // The three bytes are still unread, yet the hang-up wins and the readiness calls report
    // ConnectionReset. Note that receive() answers ConnectionClosed after an orderly close, so the
    // two kinds of call name the same event differently.
    peer.close();
    EXPECT_TRUE(eventually([&] { return pair.client.is(SockEventE::Readable, readable) == ErrorE::ConnectionReset; }));
    // errno has to be read before the next socket call, which could overwrite it.
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(pair.client.waitFor(SockEventE::Readable), ErrorE::ConnectionReset);
}

// Descriptors of 1024 and above (after the open-file limit is raised) are waited on
// with poll; a select-based wait would write past its fd_set.
TEST(SocketReadiness, HighDescriptorsAreWaitedOnSafely) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    if (limit.rlim_max < 1200) GTEST_SKIP() << "the hard open-file limit is below 1200";
    if (limit.rlim_cur < 1200) {
        // Raises the soft limit to 4096 or to the hard limit if that is lower. A soft limit of
        // 1024 with a hard one of 2048 becomes 2048.
        limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    ServerSocket server;
    const NetworkAddress addr = listenOn(server);

    // Occupy the low descriptors so that the next socket lands above 1024.
    std::vector<int> fillers;
    // Ends with the first descriptor of 1100 or more, or with a failed open, which stores -1. The
    // empty check comes first because back() must not be called on an empty vector.
    while (fillers.empty() || (fillers.back() >= 0 && fillers.back() < 1100)) {
        fillers.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    // The system hands out the lowest free number, so the client must be opened while the fillers
    // still hold theirs. Once it has its descriptor, they can be released.
    ConnectionOrientedClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    for (int fd : fillers) {
        if (fd >= 0) close(fd);
    }
    // Guards the purpose of the test: with a lower number the checks below would pass without
    // proving anything.
    ASSERT_GE(client.fd(), 1024);

    ASSERT_EQ(client.blocking(false), ErrorE::Ok);
    EXPECT_EQ(client.connect(addr), ErrorE::Ok);
    EXPECT_TRUE(client.isConnected());
    Session session;
    ASSERT_EQ(acceptOne(server, session), ErrorE::Ok);
    EXPECT_EQ(client.readReady(), ErrorE::OperationTimedOut);
    unsigned long sent = 0;
    ASSERT_EQ(session.socket().send(bytes("x"), 1, sent), ErrorE::Ok);
    EXPECT_TRUE(eventually([&] { return client.readReady() == ErrorE::Ok; }));

    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(SocketReadiness, StatsOfConnectedAndUnconnectedSockets) {
    TcpPair pair;
    network::SocketStats stats;
    stats.rttMs = 777;
    EXPECT_EQ(pair.client.getStats(stats), ErrorE::Ok);
    EXPECT_TRUE(stats.connected);
    EXPECT_GT(stats.congestionWindow, 0u);
    EXPECT_LT(stats.rttMs, 1000u);

    ConnectionlessClientSocket udp;
    ASSERT_EQ(udp.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    // The structure still holds the TCP values from above. Ok on a socket without TCP statistics
    // therefore has to mean that the fields were reset, not left over.
    EXPECT_EQ(udp.getStats(stats), ErrorE::Ok);
    EXPECT_FALSE(stats.connected);
    EXPECT_EQ(stats.rttMs, 0u);
    EXPECT_EQ(stats.congestionWindow, 0u);
}

// ---------------------------------------------------------------- connecting

TEST(SocketConnect, RefusedPortLeavesTheSocketUnconnected) {
    ServerSocket gone;
    const NetworkAddress addr = listenOn(gone);
    // Binding and closing again yields a port on which nothing listens any more, so the connect is
    // refused. The address must be read before the close.
    gone.close();

    ConnectionOrientedClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    LogCapture log;
    EXPECT_EQ(client.connect(addr), ErrorE::ConnectionRefused);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.getLastSysError(), ECONNREFUSED);
    // The target is named at the start of the error line.
    EXPECT_TRUE(contains(log.text(), "[" + text(addr) + "] Network error: [111] Connection refused"));

    // An empty address and an empty host name are both rejected as parameters, which is a
    // different answer from a connection that was tried and failed.
    EXPECT_EQ(client.connect(NetworkAddress()), ErrorE::InvalidParam);
    EXPECT_EQ(client.connect("", 80), ErrorE::InvalidParam);
}

TEST(SocketConnect, LiteralHostsSkipTheNameService) {
    for (IPVerE version : {IPVerE::IPv4, IPVerE::IPv6}) {
        SCOPED_TRACE(zyl::string::toString(version).c_str());
        ServerSocket server;
        const NetworkAddress addr = listenOn(server, version);
        ConnectionOrientedClientSocket client;
        ASSERT_EQ(client.open(version, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
        LogCapture log;
        // The host is passed as text, but in numeric form. The missing "Trying to connect" line
        // shows that the resolver path, which logs it in the next test, was not taken.
        const char* host = version == IPVerE::IPv4 ? "127.0.0.1" : "::1";
        EXPECT_EQ(client.connect(host, addr.getPort()), ErrorE::Ok);
        EXPECT_TRUE(client.isConnected());
        const std::string out = log.text();
        const std::string port = std::to_string(addr.getPort());
        EXPECT_TRUE(contains(out, version == IPVerE::IPv4 ? "Connected to 127.0.0.1:" + port
                                                          : "Connected to [::1]:" + port))
            << out;
        EXPECT_FALSE(contains(out, "Trying to connect"));
        EXPECT_FALSE(contains(out, "detectIpVersion"));
    }
}

// Name lookups run inside a namespace of their own so that no query leaves the machine.
TEST(SocketConnect, HostNamesThroughTheNameService) {
    nettest::Netns ns("connect");
    // Has to come before the sockets are opened, since a socket belongs to the namespace its
    // thread was in when it was created.
    NETTEST_ENTER_NETNS(ns);

    ServerSocket server;
    const NetworkAddress addr = listenOn(server);
    ConnectionOrientedClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    LogCapture log;
    EXPECT_EQ(client.connect("localhost", addr.getPort()), ErrorE::Ok);
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(contains(log.text(), "Trying to connect to localhost (IPv4: 127.0.0.1)"));

    ConnectionOrientedClientSocket other;
    ASSERT_EQ(other.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    LogCapture log2;
    // The top-level domain .invalid is reserved and does not resolve. The failure comes from the
    // lookup, before any connection is tried, and is reported as HostNotFound.
    EXPECT_EQ(other.connect("no-such-host.invalid", 80), ErrorE::HostNotFound);
    EXPECT_FALSE(other.isConnected());
    EXPECT_TRUE(contains(log2.text(), "DNS resolution failed for \"no-such-host.invalid\": "));
}

TEST(SocketConnect, NonBlockingConnectCompletesThroughTheWait) {
    ServerSocket server;
    const NetworkAddress addr = listenOn(server, IPVerE::IPv6);
    ConnectionOrientedClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv6, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(client.blocking(false), ErrorE::Ok);
    LogCapture log;
    // Although the socket is non-blocking, connect() waits for the handshake and returns with the
    // connection established. Nobody has to accept for that. The intermediate state must not
    // appear as a network error in the log.
    EXPECT_EQ(client.connect(IPv6(addr.getIPv6NetworkAddr()), addr.getPort()), ErrorE::Ok);
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(contains(log.text(), "Connected to [::1]:" + std::to_string(addr.getPort())));
    EXPECT_FALSE(contains(log.text(), "Network error"));
}

TEST(SocketConnect, NonBlockingConnectToASilentPeerTimesOutWithoutSpinning) {
    // A listener whose accept queue is full drops further handshakes: the connect never completes.
    ServerSocket server;
    // Linux treats the accept queue as full once it holds more than the backlog, so 0 still admits
    // one connection. The filler takes that place, and as the server does not accept, it stays
    // taken.
    const NetworkAddress addr = listenOn(server, IPVerE::IPv4, 0);
    ConnectionOrientedClientSocket filler;
    ASSERT_EQ(filler.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(filler.connect(addr), ErrorE::Ok);

    ConnectionOrientedClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(client.blocking(false), ErrorE::Ok);
    // Processor time is measured for this thread only. A loop that polled without sleeping would
    // use close to the full 30 s of waiting, far above the limit of 3 s checked below.
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.connect(addr), ErrorE::OperationTimedOut);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);

    // The wait lasts about 30 s; the bound is 100 ms lower to allow for timer rounding. This makes
    // it by far the slowest test here.
    EXPECT_GE(elapsed, std::chrono::milliseconds(29900));
    EXPECT_LT(elapsed, std::chrono::seconds(45));
    // Seconds and microseconds are subtracted separately, and the microsecond part may be
    // negative. From 1.9 s to 2.1 s the sum is 1 + (-800000 / 1e6) = 0.2 s.
    const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                       ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) / 1e6;
    EXPECT_LT(cpu, 3.0);
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(client.isOpen());  // the caller closes it
}

// ---------------------------------------------------------------- stream transfer

TEST(SocketTransfer, ExchangesDataWithASocatPeerUntilItCloses) {
    ServerSocket server;
    const NetworkAddress addr = listenOn(server);
    // With -t 5 socat keeps the other direction open for up to 5 s after one side has ended, which
    // leaves time for the remaining exchange.
    nettest::Socat peer({"-t", "5", "STDIO", "TCP:127.0.0.1:" + std::to_string(addr.getPort())});
    ASSERT_TRUE(peer.started());

    Session session;
    LogCapture log;
    ASSERT_EQ(acceptOne(server, session), ErrorE::Ok);
    const std::string out = log.text();
    EXPECT_TRUE(contains(out, "Accepting incoming connection"));
    EXPECT_TRUE(contains(out, "[" + text(session.remoteAddress()) + "] SOCKET accepted " +
                                  std::to_string(session.socket().fd())));
    EXPECT_TRUE(session.socket().isConnected());
    EXPECT_EQ(session.remoteAddress().getIPVer(), IPVerE::IPv4);
    NetworkAddress peerName;
    ASSERT_EQ(session.socket().getPeerName(peerName), ErrorE::Ok);
    // The address delivered by accept must agree with what the system reports for the connected
    // descriptor.
    EXPECT_EQ(text(peerName), text(session.remoteAddress()));

    peer.write("hello\n");
    std::string got;
    unsigned char buf[64];
    // TCP keeps no message boundaries, so the six bytes may arrive in several pieces and have to
    // be collected.
    while (got.size() < 6) {
        unsigned long received = 0;
        ASSERT_EQ(session.socket().receive(buf, sizeof(buf), received), ErrorE::Ok);
        got.append(reinterpret_cast<char*>(buf), received);
    }
    EXPECT_EQ(got, "hello\n");

    unsigned long sent = 0;
    ASSERT_EQ(session.socket().send(bytes("world\n"), 6, sent), ErrorE::Ok);
    EXPECT_EQ(sent, 6u);
    EXPECT_EQ(peer.read(6), "world\n");

    peer.closeInput();
    // Preset to 99 to show that an orderly end of the stream writes 0. A reset or a would-block
    // answer leaves the count alone, as the tests below check.
    unsigned long received = 99;
    ErrorE rc;
    do {
        rc = session.socket().receive(buf, sizeof(buf), received);
    } while (rc == ErrorE::Ok);
    EXPECT_EQ(rc, ErrorE::ConnectionClosed);
    EXPECT_EQ(received, 0u);
    EXPECT_FALSE(session.socket().isConnected());
    // Closing this side lets socat finish, so it has to happen before waiting for its exit status.
    session.socket().close();
    EXPECT_EQ(peer.wait(), 0);
}

TEST(SocketTransfer, WouldBlockKeepsTheConnection) {
    TcpPair pair;
    ASSERT_EQ(pair.client.blocking(false), ErrorE::Ok);
    unsigned char buf[8];
    unsigned long received = 5;
    LogCapture log;
    // EAGAIN is stored as the last system error but not logged, the count keeps its 5, and the
    // socket still counts as connected, so the caller may simply try again later.
    EXPECT_EQ(pair.client.receive(buf, sizeof(buf), received), ErrorE::OpWouldBlock);
    EXPECT_EQ(received, 5u);
    EXPECT_TRUE(pair.client.isConnected());
    EXPECT_EQ(pair.client.getLastSysError(), EAGAIN);
    EXPECT_FALSE(contains(log.text(), "Network error"));
}

TEST(SocketTransfer, OversizedTransfersAreRefusedBeforeTheSystem) {
    TcpPair pair;
    unsigned char buf[4] = {};
    unsigned long count = 9;
    // 0x80000000 is 2147483648, one more than the largest signed 32-bit value. The buffer has only
    // four bytes, so the refusal has to come before the system reads or writes it. The count stays
    // at 9, and the connection is not given up.
    EXPECT_EQ(pair.client.send(buf, 0x80000000ul, count), ErrorE::InvalidParam);
    EXPECT_EQ(pair.client.receive(buf, 0x80000000ul, count), ErrorE::InvalidParam);
    EXPECT_EQ(count, 9u);
    EXPECT_TRUE(pair.client.isConnected());

    ConnectionlessClientSocket udp;
    ASSERT_EQ(udp.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    NetworkAddress from;
    EXPECT_EQ(udp.sendTo(NetworkAddress("127.0.0.1", 9), buf, 0x80000000ul, count), ErrorE::InvalidParam);
    EXPECT_EQ(udp.receiveFrom(buf, 0x80000000ul, from, count), ErrorE::InvalidParam);
}

TEST(SocketTransfer, SendingToAResetPeerFailsWithoutEndingTheProcess) {
    struct sigaction dflt {};
    struct sigaction saved {};
    // With the default action SIGPIPE ends the process. Setting it explicitly makes sure that an
    // inherited "ignore" does not hide a send that lets the signal through.
    dflt.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dflt, &saved);

    TcpPair pair;
    // Lingering switched on with a time of 0 makes close() drop the connection with a reset and
    // not with an orderly end.
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(pair.session.socket().fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
    pair.session.socket().close();  // sends a reset

    ErrorE rc = ErrorE::Ok;
    // The first sends may still succeed if the reset has not been processed. Up to 50 tries with
    // pauses of 10 ms allow it about half a second.
    for (int i = 0; i < 50 && rc == ErrorE::Ok; ++i) {
        unsigned long sent = 0;
        rc = pair.client.send(bytes("data"), 4, sent);
        if (rc == ErrorE::Ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Which error comes first depends on timing: ECONNRESET has its own ErrorE, while EPIPE
    // appears as UnknownError and is recognised by the stored system error. Either one must mark
    // the client as no longer connected.
    EXPECT_TRUE(rc == ErrorE::ConnectionReset || (rc == ErrorE::UnknownError && pair.client.getLastSysError() == EPIPE))
        << zyl::string::toString(rc).c_str();
    EXPECT_FALSE(pair.client.isConnected());
    sigaction(SIGPIPE, &saved, nullptr);
}

TEST(SocketTransfer, ReceiveAfterAResetReportsIt) {
    TcpPair pair;
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(pair.client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
    pair.client.close();
    unsigned char buf[8];
    unsigned long received = 3;
    LogCapture log;
    // The roles are swapped here: the client resets and the session reads. Unlike the orderly end,
    // which sets the count to 0 and answers ConnectionClosed, a reset is logged as error 104 and
    // leaves the count at 3.
    EXPECT_EQ(pair.session.socket().receive(buf, sizeof(buf), received), ErrorE::ConnectionReset);
    EXPECT_EQ(received, 3u);
    EXPECT_FALSE(pair.session.socket().isConnected());
    EXPECT_TRUE(contains(log.text(), "Network error: [104]"));
}

// ---------------------------------------------------------------- accepting

TEST(SocketAccept, ListenAcceptsTheLargestBacklog) {
    ServerSocket server;
    ASSERT_EQ(server.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(server.bind(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    // Linux silently lowers a backlog above its configured maximum, so a large value is no error.
    EXPECT_EQ(server.listen(4096), ErrorE::Ok);
}

TEST(SocketAccept, NothingPendingLeavesTheSessionAlone) {
    ServerSocket server;
    const NetworkAddress addr = listenOn(server);
    // Without this the accept below would block, because no client has connected yet.
    ASSERT_EQ(server.blocking(false), ErrorE::Ok);

    Session session;
    LogCapture log;
    EXPECT_EQ(server.accept(session), ErrorE::OpWouldBlock);
    EXPECT_FALSE(session.hasSocket());
    EXPECT_FALSE(contains(log.text(), "Network error"));

    ConnectionOrientedClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(client.connect(addr), ErrorE::Ok);
    ASSERT_EQ(acceptOne(server, session), ErrorE::Ok);
    // The address of the held socket is remembered so that the check covers identity: an accept
    // that finds nothing must neither drop nor replace the connection already in the session.
    network::ServerClientSocket* held = &session.socket();
    EXPECT_EQ(server.accept(session), ErrorE::OpWouldBlock);
    ASSERT_TRUE(session.hasSocket());
    EXPECT_EQ(&session.socket(), held);
    EXPECT_TRUE(session.socket().isOpen());
}

TEST(SocketAccept, AcceptingIntoAnOccupiedSessionClosesTheOldConnection) {
    ServerSocket server;
    const NetworkAddress addr = listenOn(server);
    ConnectionOrientedClientSocket first;
    ConnectionOrientedClientSocket second;
    ASSERT_EQ(first.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(second.open(IPVerE::IPv4, ComTypeE::Stream, IPProtoE::TCP), ErrorE::Ok);
    ASSERT_EQ(first.connect(addr), ErrorE::Ok);

    Session session;
    ASSERT_EQ(acceptOne(server, session), ErrorE::Ok);
    // The second client connects only after the first was accepted, so it is certain which
    // connection each accept returns.
    ASSERT_EQ(second.connect(addr), ErrorE::Ok);
    ASSERT_EQ(acceptOne(server, session), ErrorE::Ok);

    // The local name of a client is the remote address seen by the server, which identifies the
    // connection now in the session.
    NetworkAddress secondName;
    ASSERT_EQ(second.getSockName(secondName), ErrorE::Ok);
    EXPECT_EQ(text(session.remoteAddress()), text(secondName));

    unsigned char buf[4];
    unsigned long received = 0;
    // The first client sees an orderly end of its stream, proof that the replaced connection was
    // really closed and not just forgotten.
    EXPECT_EQ(first.receive(buf, sizeof(buf), received), ErrorE::ConnectionClosed);
    EXPECT_FALSE(first.isConnected());
}

TEST(SocketAccept, SessionsMoveTheirConnection) {
    TcpPair pair;
    const std::string remote = text(pair.session.remoteAddress());
    const int fd = pair.session.socket().fd();

    // The connection and the remote address move together, and the source is left without a
    // socket; socket() should be called only where hasSocket() is true.
    Session moved(std::move(pair.session));
    EXPECT_FALSE(pair.session.hasSocket());
    ASSERT_TRUE(moved.hasSocket());
    EXPECT_EQ(moved.socket().fd(), fd);
    EXPECT_EQ(text(moved.remoteAddress()), remote);

    // After reset() the timeout runs with 15000 ms. The remaining time is checked as a range,
    // above 10000 and up to 15000, since some of it has passed by the time it is read.
    moved.timeout().reset();
    EXPECT_TRUE(moved.timeout().running());
    EXPECT_LE(moved.timeout().remaining(), zyl::time::TimeValue(zyl::time::Millis(15000)));
    EXPECT_GT(moved.timeout().remaining(), zyl::time::TimeValue(zyl::time::Millis(10000)));

    Session target;
    target = std::move(moved);
    EXPECT_FALSE(moved.hasSocket());
    EXPECT_EQ(target.socket().fd(), fd);
}

// ---------------------------------------------------------------- datagrams

TEST(SocketDatagram, CarriesTheSenderAddress) {
    for (IPVerE version : {IPVerE::IPv4, IPVerE::IPv6}) {
        SCOPED_TRACE(zyl::string::toString(version).c_str());
        const char* loopback = version == IPVerE::IPv4 ? "127.0.0.1" : "::1";
        ConnectionlessServerSocket server;
        ASSERT_EQ(server.open(version, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
        ASSERT_EQ(server.bind(NetworkAddress(loopback, 0)), ErrorE::Ok);
        NetworkAddress serverAddr;
        ASSERT_EQ(server.getSockName(serverAddr), ErrorE::Ok);

        ConnectionlessClientSocket client;
        ASSERT_EQ(client.open(version, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
        // Without this bind the client would have the wildcard address as its local name, and the
        // comparison with the sender address seen by the server would fail.
        ASSERT_EQ(client.bind(NetworkAddress(loopback, 0)), ErrorE::Ok);
        NetworkAddress clientAddr;
        ASSERT_EQ(client.getSockName(clientAddr), ErrorE::Ok);

        unsigned long sent = 0;
        ASSERT_EQ(client.sendTo(serverAddr, bytes("query"), 5, sent), ErrorE::Ok);
        EXPECT_EQ(sent, 5u);

        unsigned char buf[32];
        NetworkAddress from;
        unsigned long received = 0;
        ASSERT_EQ(server.receiveFrom(buf, sizeof(buf), from, received), ErrorE::Ok);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), received), "query");
        EXPECT_EQ(text(from), text(clientAddr));
        EXPECT_EQ(from.getPort(), clientAddr.getPort());

        // The reply goes to the address just received, which shows that it can be used as a
        // destination unchanged. The receive after it overwrites the same variable with the
        // address of the server.
        ASSERT_EQ(server.sendTo(from, bytes("reply"), 5, sent), ErrorE::Ok);
        ASSERT_EQ(client.receiveFrom(buf, sizeof(buf), from, received), ErrorE::Ok);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), received), "reply");
        EXPECT_EQ(text(from), text(serverAddr));
    }
}

TEST(SocketDatagram, FromASocatSender) {
    ConnectionlessServerSocket server;
    ASSERT_EQ(server.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    ASSERT_EQ(server.bind(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    NetworkAddress addr;
    ASSERT_EQ(server.getSockName(addr), ErrorE::Ok);

    // With -u the data flows one way only, from standard input to the datagram socket.
    nettest::Socat peer({"-u", "STDIN", "UDP-SENDTO:127.0.0.1:" + std::to_string(addr.getPort())});
    ASSERT_TRUE(peer.started());
    peer.write("station?");
    EXPECT_TRUE(eventually([&] { return server.waitFor(SockEventE::Readable) == ErrorE::Ok; }));
    unsigned char buf[32];
    NetworkAddress from;
    unsigned long received = 0;
    ASSERT_EQ(server.receiveFrom(buf, sizeof(buf), from, received), ErrorE::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), received), "station?");
    EXPECT_STREQ(from.getIPStr().c_str(), "127.0.0.1");
    // The sender was not bound to a port, so the system picks one; only its presence can be
    // checked.
    EXPECT_NE(from.getPort(), 0);
}

TEST(SocketDatagram, EmptyAndTruncatedDatagrams) {
    ConnectionlessServerSocket server;
    ASSERT_EQ(server.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    ASSERT_EQ(server.bind(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    NetworkAddress addr;
    ASSERT_EQ(server.getSockName(addr), ErrorE::Ok);
    ConnectionlessClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);

    unsigned char buf[64] = {};
    unsigned long sent = 9;
    // An empty datagram is legal in UDP, so sending one succeeds with a count of 0.
    EXPECT_EQ(client.sendTo(addr, buf, 0, sent), ErrorE::Ok);
    EXPECT_EQ(sent, 0u);
    NetworkAddress from;
    unsigned long received = 77;
    // On a datagram socket ConnectionClosed stands for a datagram without data, not for the end of
    // the socket: the same server goes on receiving below. The count is not written and keeps its
    // 77, so it must not be used after this answer.
    EXPECT_EQ(server.receiveFrom(buf, sizeof(buf), from, received), ErrorE::ConnectionClosed);
    EXPECT_EQ(received, 77u);

    const std::string big(100, 'z');
    // Both datagrams are queued before the first is read. Reading 10 of the 100 bytes discards the
    // other 90, and the following receive must begin with "next" and not with what was left over.
    ASSERT_EQ(client.sendTo(addr, bytes(big.c_str()), big.size(), sent), ErrorE::Ok);
    ASSERT_EQ(client.sendTo(addr, bytes("next"), 4, sent), ErrorE::Ok);
    LogCapture log;
    EXPECT_EQ(server.receiveFrom(buf, 10, from, received), ErrorE::Ok);
    EXPECT_EQ(received, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), std::string(10, 'z'));
    EXPECT_TRUE(contains(log.text(), "Datagram truncated: 10 of 100 bytes received"));
    EXPECT_EQ(server.receiveFrom(buf, sizeof(buf), from, received), ErrorE::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), received), "next");
}

TEST(SocketDatagram, SendingToTheOtherFamilyFails) {
    ConnectionlessClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    unsigned long sent = 5;
    LogCapture log;
    // Only a failure is asserted, not a particular one. Unlike an oversized length, this reaches
    // the system: the error is stored and logged, and the count is set from 5 to 0.
    EXPECT_NE(client.sendTo(NetworkAddress("::1", 9), bytes("x"), 1, sent), ErrorE::Ok);
    EXPECT_EQ(sent, 0u);
    EXPECT_NE(client.getLastSysError(), 0);
    EXPECT_TRUE(contains(log.text(), "Network error"));
}

// Multicast stays on the loopback device of a namespace of the test's own.
TEST(SocketDatagram, MulticastGroupOnLoopback) {
    // Loopback does not have multicast enabled by default, and a new namespace has no route for
    // the group addresses. Without these commands the send and the joins would find no suitable
    // device.
    nettest::Netns ns("mcast", {"link set lo multicast on", "route add 224.0.0.0/4 dev lo",
                                "-6 route add ff00::/8 dev lo table local"});
    NETTEST_ENTER_NETNS(ns);

    const IPv4 group("239.255.0.1");
    ConnectionlessServerSocket server;
    ASSERT_EQ(server.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    // Address reuse takes effect at bind time, so it is set beforehand.
    ASSERT_EQ(server.setBool(SocketBase::BoolE::ReuseAddress, true), ErrorE::Ok);
    ASSERT_EQ(server.bind(NetworkAddress("0.0.0.0", 0)), ErrorE::Ok);
    NetworkAddress bound;
    ASSERT_EQ(server.getSockName(bound), ErrorE::Ok);
    ASSERT_EQ(server.joinMulticast(group), ErrorE::Ok);

    ConnectionlessClientSocket client;
    ASSERT_EQ(client.open(IPVerE::IPv4, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    ASSERT_EQ(client.setU8(SocketBase::U8E::MulticastTTL, 1), ErrorE::Ok);
    // Sender and receiver share one host, so the datagram arrives only if the system loops
    // multicast back. A TTL of 1 keeps it from being routed further.
    ASSERT_EQ(client.setBool(SocketBase::BoolE::MulticastLoop, true), ErrorE::Ok);
    NetworkAddress target;
    // The group supplies only the address; the port is the one the system chose for the server.
    target.set(group, bound.getPort());
    unsigned long sent = 0;
    ASSERT_EQ(client.sendTo(target, bytes("discover"), 8, sent), ErrorE::Ok);

    EXPECT_TRUE(eventually([&] { return server.waitFor(SockEventE::Readable) == ErrorE::Ok; }));
    unsigned char buf[32];
    NetworkAddress from;
    unsigned long received = 0;
    ASSERT_EQ(server.receiveFrom(buf, sizeof(buf), from, received), ErrorE::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), received), "discover");
    EXPECT_EQ(from.getIPVer(), IPVerE::IPv4);

    ConnectionlessServerSocket server6;
    ASSERT_EQ(server6.open(IPVerE::IPv6, ComTypeE::Datagram, IPProtoE::UDP), ErrorE::Ok);
    IPv6 group6;
    ASSERT_TRUE(group6.parse("ff15::1"));
    EXPECT_EQ(server6.joinMulticast(group6), ErrorE::Ok);
}

// ---------------------------------------------------------------- packets

TEST(Packet, WritesValuesInTheStatedOrder) {
    // Values are appended without padding and in their own width: a two-byte 1 and a four-byte 2
    // give six bytes. In little-endian order the lowest byte comes first, so the 2 is stored as 02
    // 00 00 00.
    zyl::network::Packet<zyl::EndianE::Little> little;
    little <<= static_cast<unsigned short>(1);
    little <<= 2u;
    EXPECT_EQ(std::vector<unsigned char>(little.begin(), little.end()),
              (std::vector<unsigned char>{0x01, 0x00, 0x02, 0x00, 0x00, 0x00}));

    // Chaining works because the operator yields the packet again. The parentheses are required,
    // since <<= groups from the right and would otherwise try to shift the first number by the
    // second.
    zyl::network::Packet<zyl::EndianE::Little> more;
    (more <<= static_cast<unsigned short>(0x1234)) <<= 0x12345678u;
    EXPECT_EQ(std::vector<unsigned char>(more.begin(), more.end()),
              (std::vector<unsigned char>{0x34, 0x12, 0x78, 0x56, 0x34, 0x12}));

    // The same two values as in the first packet, now with the highest byte first: 00 01, followed
    // by 00 00 00 02.
    zyl::network::Packet<zyl::EndianE::Big> big;
    big <<= static_cast<unsigned short>(1);
    big <<= 2u;
    EXPECT_EQ(std::vector<unsigned char>(big.begin(), big.end()),
              (std::vector<unsigned char>{0x00, 0x01, 0x00, 0x00, 0x00, 0x02}));
}
