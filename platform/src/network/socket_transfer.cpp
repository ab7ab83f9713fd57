/*
 * Moves bytes over stream and datagram sockets, and opens the connections they use. Client
 * connects given a host name or an address funnel into _connect, which makes the system call and
 * waits while it is pending; a listening socket accepts a peer and hands its descriptor to a
 * Session. The transfer calls expect an open socket and report through zyl::ErrorE, recording the
 * system error beside it. Stream calls share a connected flag: a completed connect sets it, while
 * end of stream or a lasting error clears it.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/logging.h"
#include "network/socket.h"
#include "zyl/assert.h"

namespace network {

namespace {

// Limit for one transfer call, so the byte count still fits a signed 32-bit value. A length of
// 2147483648 is refused with InvalidParam before the system call is made.
constexpr unsigned long kMaxTransfer = 0x7FFFFFFFul;  // 2^31 - 1
constexpr unsigned long kMaxBacklog = 4096;

}  // namespace

// ---------------------------------------------------------------- ClientSocketCommon

uint64_t ClientSocketCommon::available() {
    ZYL_ASSERT(isOpen());
    int count = 0;
    // FIONREAD asks the kernel how much can be read without taking anything out of the queue. A
    // result of 0 stands for both an empty queue and a failed query, so it must not be read as a
    // closed connection.
    if (::ioctl(fd(), FIONREAD, &count) != 0) {
        _recordSysError(__LINE__);
        return 0;
    }
    return count > 0 ? static_cast<uint64_t>(count) : 0;
}

// ---------------------------------------------------------------- stream transfer

zyl::ErrorE ConnectionOrientedClientSocketBase::send(const unsigned char* data, unsigned long length,
                                                     unsigned long& sent) {
    ZYL_ASSERT(isOpen());
    ZYL_ASSERT(data != nullptr);
    if (length > kMaxTransfer) return zyl::ErrorE::InvalidParam;
    // MSG_NOSIGNAL: a reset peer gives EPIPE instead of a SIGPIPE that would end the process.
    const ssize_t rc = ::send(fd(), data, length, MSG_NOSIGNAL);
    // The kernel may take less than was offered, and that still counts as Ok. If 1000 of 4000
    // bytes are accepted, sent is 1000 and the caller has to send the remaining 3000 itself.
    if (rc > 0) {
        sent = static_cast<unsigned long>(rc);
        return zyl::ErrorE::Ok;
    }
    sent = 0;
    // errno has a meaning only when the call returned a negative value, so a return of 0 is
    // recorded as error 0 and not as a leftover from an earlier call.
    _recordSysError(rc < 0 ? errno : 0, __LINE__);
    const zyl::ErrorE result = translateSysError();
    // A full send buffer is a passing state and leaves the connected flag alone; other errors mark
    // the connection as gone.
    if (result != zyl::ErrorE::Ok && result != zyl::ErrorE::OpWouldBlock) _setConnected(false);
    return result;
}

zyl::ErrorE ConnectionOrientedClientSocketBase::receive(unsigned char* buffer, unsigned long capacity,
                                                        unsigned long& received) {
    ZYL_ASSERT(isOpen());
    ZYL_ASSERT(buffer != nullptr);
    if (capacity > kMaxTransfer) return zyl::ErrorE::InvalidParam;
    const ssize_t rc = ::recv(fd(), buffer, capacity, 0);
    // On a stream, 0 bytes means that the peer finished sending. It is reported as
    // ConnectionClosed, so a caller can tell it from OpWouldBlock, where data may still follow.
    if (rc == 0) {
        received = 0;
        _setConnected(false);
        return zyl::ErrorE::ConnectionClosed;
    }
    // On this path received keeps its old value, so read it only after Ok or ConnectionClosed.
    if (rc < 0) {
        const zyl::ErrorE result = _failSys(__LINE__);
        if (result != zyl::ErrorE::Ok && result != zyl::ErrorE::OpWouldBlock) _setConnected(false);
        return result;
    }
    received = static_cast<unsigned long>(rc);
    return zyl::ErrorE::Ok;
}

// ---------------------------------------------------------------- datagram transfer

zyl::ErrorE ConnectionlessClientSocketBase::sendTo(const NetworkAddress& to, const unsigned char* data,
                                                   unsigned long length, unsigned long& sent) {
    ZYL_ASSERT(isOpen());
    ZYL_ASSERT(data != nullptr);
    if (length > kMaxTransfer) return zyl::ErrorE::InvalidParam;
    // One call sends one datagram to the given address. Failures do not touch a connected flag
    // here, unlike in the stream version.
    const ssize_t rc = ::sendto(fd(), data, length, 0, to.sockAddr(), to.size());
    if (rc > 0) {
        sent = static_cast<unsigned long>(rc);
        return zyl::ErrorE::Ok;
    }
    sent = 0;
    _recordSysError(rc < 0 ? errno : 0, __LINE__);
    return translateSysError();
}

zyl::ErrorE ConnectionlessClientSocketBase::receiveFrom(unsigned char* buffer, unsigned long capacity,
                                                        NetworkAddress& from, unsigned long& received) {
    ZYL_ASSERT(isOpen());
    ZYL_ASSERT(buffer != nullptr);
    if (capacity > kMaxTransfer) return zyl::ErrorE::InvalidParam;
    // In-out value: the kernel reads the room available for the sender's address and writes back
    // the size it used, so it must be set before each call.
    socklen_t len = NetworkAddress::sizeMax();
    // MSG_TRUNC makes the call report the datagram's full length, so a cut one is noticed.
    const ssize_t rc = ::recvfrom(fd(), buffer, capacity, MSG_TRUNC, from.sockAddr(), &len);
    if (rc == 0) return zyl::ErrorE::ConnectionClosed;
    if (rc < 0) {
        received = 0;
        return _failSys(__LINE__);
    }
    // Flow label and scope id are cleared, so that the stored addresses of one peer cannot differ
    // in these two fields.
    if (from.getIPVer() == IPVerE::IPv6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(from.sockAddr());
        sa->sin6_flowinfo = 0;
        sa->sin6_scope_id = 0;
    }
    // The reported length can exceed what was written to the buffer. With a capacity of 512 and a
    // datagram of 1400 bytes, rc is 1400, received becomes 512, and the other 888 bytes are lost
    // because the kernel drops the rest of a datagram. The result is still Ok, so the log line is
    // the one sign of the cut.
    if (static_cast<unsigned long>(rc) > capacity) {
        LOG_WARN("[{}] Datagram truncated: {} of {} bytes received", zyl::string::toString(from), capacity, rc);
        received = capacity;
        return zyl::ErrorE::Ok;
    }
    received = static_cast<unsigned long>(rc);
    return zyl::ErrorE::Ok;
}

// ---------------------------------------------------------------- client connect

ConnectionOrientedClientSocket::ConnectionOrientedClientSocket() : m_connectTimeout(zyl::time::Millis(30000)) {}

ConnectionOrientedClientSocket& ConnectionOrientedClientSocket::operator=(
    ConnectionOrientedClientSocket&& other) noexcept {
    // The cast to the base moves the base part alone, which is why the timeout of other can still
    // be read on the next line.
    SocketBase::operator=(std::move(other));
    m_connectTimeout = other.m_connectTimeout;
    return *this;
}

zyl::ErrorE ConnectionOrientedClientSocket::postConnectAction() { return zyl::ErrorE::Ok; }

zyl::ErrorE ConnectionOrientedClientSocket::_connect(const NetworkAddress& target, const char* ipText, bool v6) {
    ZYL_ASSERT(isOpen());
    const unsigned short port = target.getPort();
    const int rc = ::connect(fd(), target.sockAddr(), target.size());
    // errno is copied at once, because the timeout and logging calls below may overwrite it.
    const int error = errno;
    m_connectTimeout.reset();
    if (rc == 0) {
        if (v6) {
            LOG_INFO("Connected to [{}]:{}", ipText, port);
        } else {
            LOG_INFO("Connected to {}:{}", ipText, port);
        }
        _setConnected(true);
        return zyl::ErrorE::Ok;
    }

    _recordSysError(error, __LINE__);
    // EINPROGRESS comes from a non-blocking socket whose handshake has started but not finished.
    // Any other error is final and is returned without waiting.
    if (error != EINPROGRESS) return translateSysError();

    // Wait for the connect to complete in rounds of at most one second.
    for (;;) {
        pollfd pfd{fd(), POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, 1000);
        // A signal that interrupts poll is no failure. It falls through to the timeout check, so
        // frequent signals cannot extend the wait beyond the limit.
        if (ready < 0 && errno != EINTR) return _failSys(__LINE__);
        if (ready > 0) break;
        // The timeout is looked at between rounds, so an expiry can be noticed up to about a
        // second late.
        m_connectTimeout.check();
        if (!m_connectTimeout.running()) {
            m_connectTimeout.expired();
            m_connectTimeout.stop();
            return zyl::ErrorE::OperationTimedOut;
        }
    }
    m_connectTimeout.stop();

    // Writability says that the attempt has ended, not that it succeeded. SO_ERROR holds the
    // outcome: 0 for an established connection, or an error such as ECONNREFUSED. Without this
    // query a refused connection would be taken for a good one.
    int soError = 0;
    socklen_t len = sizeof(soError);
    if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return _failSys(__LINE__);
    _recordSysError(soError, __LINE__);
    if (soError != 0) return translateSysError();
    if (v6) {
        LOG_DEBUG("Connected to [{}]:{}", ipText, port);
    } else {
        LOG_DEBUG("Connected to {}:{}", ipText, port);
    }
    _setConnected(true);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE ConnectionOrientedClientSocket::connect(const IPv4& address, unsigned short port) {
    // The flag is cleared before the attempt, so a failed connect cannot leave the state of an
    // earlier connection behind.
    _setConnected(false);
    NetworkAddress target;
    target.set(address, port);
    return _connect(target, address.ipStr(), false);
}

zyl::ErrorE ConnectionOrientedClientSocket::connect(const IPv6& address, unsigned short port) {
    _setConnected(false);
    NetworkAddress target;
    target.set(address, port);
    return _connect(target, address.ipStr(), true);
}

zyl::ErrorE ConnectionOrientedClientSocket::connect(const NetworkAddress& address) {
    // The target is stored before the version is examined, then the call goes to the overload for
    // that version. An address that is neither IPv4 nor IPv6 gives InvalidParam without a
    // connection attempt.
    _setAddress(address);
    switch (address.getIPVer()) {
        case IPVerE::IPv4:
            return connect(address.getAsIPv4(), address.getPort());
        case IPVerE::IPv6:
            return connect(address.getAsIPv6(), address.getPort());
        default:
            return zyl::ErrorE::InvalidParam;
    }
}

zyl::ErrorE ConnectionOrientedClientSocket::connect(const char* host, unsigned short port) {
    ZYL_ASSERT(host != nullptr);
    if (*host == '\0') return zyl::ErrorE::InvalidParam;

    // Numeric addresses skip the resolver, which may block. Text that looks like an address but
    // does not parse falls through to name resolution.
    const IPVerE literal = NetworkAddress::detectIpVersion(host);
    if (literal == IPVerE::IPv4) {
        IPv4 ip;
        if (ip.parse(host)) return connect(ip, port);
    } else if (literal == IPVerE::IPv6) {
        IPv6 ip;
        if (ip.parse(host)) return connect(ip, port);
    }

    addrinfo hints{};
    // A socket bound to one IP version asks for addresses of that family alone; otherwise the
    // resolver may return both kinds.
    hints.ai_family = ipVersion() == IPVerE::IPv4 ? AF_INET : ipVersion() == IPVerE::IPv6 ? AF_INET6 : AF_UNSPEC;
    const auto type = static_cast<uint32_t>(comType());
    const auto proto = static_cast<uint32_t>(protocol());
    // The bound check keeps the table index within 0 to 2. Larger values become 0, which tells
    // getaddrinfo to accept any type or protocol.
    hints.ai_socktype = type <= 2 ? _typeLUT[type] : 0;
    hints.ai_protocol = proto <= 2 ? _protoLUT[proto] : 0;
    hints.ai_flags = 0;

    const zyl::String service = zyl::string::toString(port);
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host, service.c_str(), &hints, &list);
    if (rc != 0) {
        LOG_ERROR("DNS resolution failed for \"{}\": {}", host, gai_strerror(rc));
        return zyl::ErrorE::HostNotFound;
    }
    // Frees the resolver's list on leaving the function, including the early end of the loop and
    // an exception.
    struct ListGuard {
        addrinfo* list;
        ~ListGuard() {
            if (list != nullptr) freeaddrinfo(list);
        }
    } guard{list};

    // This value survives if the list holds no usable entry. Otherwise the result is that of the
    // last address tried, and the loop stops at the first success.
    zyl::ErrorE result = zyl::ErrorE::HostNotFound;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr) continue;
        if (ai->ai_family == AF_INET) {
            // The address is passed on in network byte order, just as the resolver stored it.
            const IPv4 ip(static_cast<unsigned int>(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr));
            LOG_DEBUG("Trying to connect to {} (IPv4: {})", host, ip.ipStr());
            result = connect(ip, port);
        } else if (ai->ai_family == AF_INET6) {
            const IPv6 ip(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr));
            LOG_DEBUG("Trying to connect to {} (IPv6: {})", host, ip.ipStr());
            result = connect(ip, port);
        } else {
            continue;
        }
        if (result == zyl::ErrorE::Ok) break;
    }
    return result;
}

// ---------------------------------------------------------------- server side

zyl::ErrorE ServerSocketCommon::listen(unsigned long backlog) {
    ZYL_ASSERT(isOpen());
    // The bound also makes the narrowing cast to int below lossless.
    ZYL_ASSERT(backlog <= kMaxBacklog);
    if (::listen(fd(), static_cast<int>(backlog)) != 0) return _failSys(__LINE__);
    return zyl::ErrorE::Ok;
}

ServerSocket& ServerSocket::operator=(ServerSocket&& other) noexcept {
    SocketBase::operator=(std::move(other));
    return *this;
}

// Takes one pending connection. On failure session keeps what it held; on success its previous
// socket is released and replaced by the new one.
zyl::ErrorE ServerSocket::accept(Session& session) {
    ZYL_ASSERT(isOpen());
    LOG_WARN("Accepting incoming connection");
    NetworkAddress remote;
    socklen_t len = NetworkAddress::sizeMax();
    // Close-on-exec, as for every socket the library opens.
    const int client = ::accept4(fd(), remote.sockAddr(), &len, SOCK_CLOEXEC);
    if (client < 0) return _failSys(__LINE__);
    if (remote.getIPVer() == IPVerE::IPv6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(remote.sockAddr());
        sa->sin6_flowinfo = 0;
        sa->sin6_scope_id = 0;
    }

    SocketContainerT container = zyl::makeUnique<SocketDataContainer>();
    // From here the container carries the descriptor, and ownership passes on through the socket
    // object into the session.
    container->fd = client;
    zyl::UniquePtr<ServerClientSocket> socket(new ServerClientSocket(std::move(container)));
    // The text is built now because the next line moves remote away, and the log line still needs
    // it.
    const zyl::String remoteText = zyl::string::toString(remote);
    session = Session(std::move(socket), std::move(remote));
    LOG_INFO("[{}] SOCKET accepted {}", remoteText, client);
    return zyl::ErrorE::Ok;
}

ServerClientSocket::ServerClientSocket(SocketContainerT&& container) : SocketBase(std::move(container)) {
    LOG_DEBUG("ServerClientSocket SocketContainerT const");
}

ServerClientSocket& ServerClientSocket::operator=(ServerClientSocket&& other) noexcept {
    SocketBase::operator=(std::move(other));
    return *this;
}

zyl::ErrorE ServerClientSocket::postAcceptAction() { return zyl::ErrorE::Ok; }

ConnectionlessClientSocket& ConnectionlessClientSocket::operator=(ConnectionlessClientSocket&& other) noexcept {
    SocketBase::operator=(std::move(other));
    return *this;
}

ConnectionlessServerSocket& ConnectionlessServerSocket::operator=(ConnectionlessServerSocket&& other) noexcept {
    SocketBase::operator=(std::move(other));
    return *this;
}

// ---------------------------------------------------------------- Session

Session::Session() : m_timeout(zyl::time::Millis(15000)) {}

// Takes ownership of a socket that must not be null, and starts with the same 15000 ms timeout as
// an empty session.
Session::Session(zyl::UniquePtr<ServerClientSocket>&& socket, NetworkAddress&& remote)
    : m_socket(std::move(socket)), m_remote(std::move(remote)), m_timeout(zyl::time::Millis(15000)) {
    ZYL_ASSERT(m_socket);
}

Session::Session(Session&& other) noexcept
    : m_socket(std::move(other.m_socket)), m_remote(other.m_remote), m_timeout(other.m_timeout) {}

Session& Session::operator=(Session&& other) noexcept {
    // Without this check, moving a session onto itself would destroy its socket in the reset
    // below.
    if (this == &other) return *this;
    m_socket.reset();
    m_socket = std::move(other.m_socket);
    m_remote = other.m_remote;
    m_timeout = other.m_timeout;
    return *this;
}

// An empty session has no socket to return, so test hasSocket() before calling this on a session
// that may be default-constructed.
ServerClientSocket& Session::socket() {
    ZYL_ASSERT(m_socket);
    return *m_socket;
}

}  // namespace network
