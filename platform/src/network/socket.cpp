#include "network/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/logging.h"
#include "zyl/assert.h"

namespace network {

const int _typeLUT[3] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
const int _protoLUT[3] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_RAW};
const int _dirLUT[3] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
const uint8_t SocketBase::m_dirBitLUT[3] = {1, 2, 3};

namespace {

// strerror_r exists in a GNU (char*) and an XSI (int) form.
const char* errorText(char* (*)(int, char*, size_t), int error, char* buf, size_t size) {
    return strerror_r(error, buf, size);
}
[[maybe_unused]] const char* errorText(int (*)(int, char*, size_t), int error, char* buf, size_t size) {
    if (strerror_r(error, buf, size) != 0) buf[0] = '\0';
    return buf;
}

short pollEvents(SockEventE event) {
    switch (event) {
        case SockEventE::Readable:
            return POLLIN;
        case SockEventE::Writable:
            return POLLOUT;
        default:
            return POLLIN | POLLOUT;
    }
}

constexpr short kErrorEvents = POLLERR | POLLHUP | POLLNVAL | POLLRDHUP;

}  // namespace

// ---------------------------------------------------------------- SocketBase

SocketBase::SocketBase() : m_data(zyl::makeUnique<SocketDataContainer>()) {}

SocketBase::SocketBase(SocketContainerT&& container) : m_data(std::move(container)), m_connected(true) {}

SocketBase::SocketBase(SocketBase&& other) noexcept
    : m_data(std::move(other.m_data)),
      m_ipVer(other.m_ipVer),
      m_comType(other.m_comType),
      m_protocol(other.m_protocol),
      m_openDirs(other.m_openDirs),
      m_lastSysError(other.m_lastSysError),
      m_address(other.m_address),
      m_blocking(other.m_blocking),
      m_connected(other.m_connected) {
    LOG_INFO("SocketBase move const");
}

SocketBase& SocketBase::operator=(SocketBase&& other) noexcept {
    if (this == &other) return *this;
    _release();
    m_data = std::move(other.m_data);
    m_ipVer = other.m_ipVer;
    m_comType = other.m_comType;
    m_protocol = other.m_protocol;
    m_openDirs = other.m_openDirs;
    m_lastSysError = other.m_lastSysError;
    m_address = other.m_address;
    m_blocking = other.m_blocking;
    m_connected = other.m_connected;
    return *this;
}

SocketBase::~SocketBase() { _release(); }

void SocketBase::_release() {
    if (!isOpen()) return;
    if (::shutdown(m_data->fd, SHUT_RDWR) != 0) _recordSysError(__LINE__);
    close();
}

zyl::ErrorE SocketBase::preCloseAction() { return zyl::ErrorE::Ok; }

zyl::ErrorE SocketBase::readReady() {
    ZYL_ASSERT(m_data);
    // poll instead of select: select cannot watch descriptors of FD_SETSIZE (1024) or above.
    pollfd pfd{m_data->fd, POLLIN | POLLPRI, 0};
    const int rc = ::poll(&pfd, 1, 10);
    if (rc < 0) return _failSys(__LINE__);
    if (rc == 0) return zyl::ErrorE::OperationTimedOut;
    if ((pfd.revents & POLLNVAL) != 0) {
        _recordSysError(EBADF, __LINE__);
        return translateSysError();
    }
    // select reports a descriptor with an error or a hang-up as readable.
    if ((pfd.revents & (POLLIN | POLLERR | POLLHUP)) != 0) return zyl::ErrorE::Ok;
    return zyl::ErrorE::OperationTimedOut;
}

zyl::ErrorE SocketBase::setString(StringE, const zyl::String&) { return zyl::ErrorE::UnsupportedParam; }

bool SocketBase::isOpen() const { return m_data && m_data->fd != -1; }

int SocketBase::fd() const { return m_data ? m_data->fd : -1; }

zyl::ErrorE SocketBase::close() {
    ZYL_ASSERT(m_data);
    LOG_DEBUG("Socket closed");
    const int rc = ::close(m_data->fd);
    const int error = errno;
    m_connected = false;
    m_data->fd = -1;
    if (rc != 0) {
        _recordSysError(error, __LINE__);
        return translateSysError();
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SocketBase::shutdown(SockDirE direction) {
    ZYL_ASSERT(m_data);
    LOG_WARN("Calling shutdown..");
    const auto index = static_cast<uint32_t>(direction);
    if (index > 2) return zyl::ErrorE::InvalidParam;
    m_openDirs = static_cast<uint8_t>(m_openDirs & ~m_dirBitLUT[index]);
    if (::shutdown(m_data->fd, _dirLUT[index]) == 0) return zyl::ErrorE::Ok;
    m_connected = false;
    return _failSys(__LINE__);
}

zyl::ErrorE SocketBase::bind(const NetworkAddress& address) {
    ZYL_ASSERT(m_data);
    m_address = address;
    if (m_ipVer != address.getIPVer()) return zyl::ErrorE::InconsistentAddress;
    if (::bind(m_data->fd, address.sockAddr(), address.size()) != 0) return _failSys(__LINE__);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SocketBase::blocking(bool on) {
    ZYL_ASSERT(m_data);
    const int flags = ::fcntl(m_data->fd, F_GETFL, 0);
    if (flags < 0) return _failSys(__LINE__);
    const int wanted = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(m_data->fd, F_SETFL, wanted) < 0) return _failSys(__LINE__);
    m_blocking = on;
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SocketBase::setBool(BoolE option, bool value) {
    ZYL_ASSERT(m_data);
    int level;
    int name;
    bool record = true;
    switch (option) {
        case BoolE::ReuseAddress:
            level = SOL_SOCKET;
            name = SO_REUSEADDR;
            record = false;
            break;
        case BoolE::MulticastLoop:
            if (m_ipVer == IPVerE::IPv6) {
                level = IPPROTO_IPV6;
                name = IPV6_MULTICAST_LOOP;
            } else {
                level = IPPROTO_IP;
                name = IP_MULTICAST_LOOP;
            }
            record = false;
            break;
        case BoolE::NoDelay:
            level = IPPROTO_TCP;
            name = TCP_NODELAY;
            break;
        case BoolE::KeepAlive:
            level = SOL_SOCKET;
            name = SO_KEEPALIVE;
            break;
        default:
            return zyl::ErrorE::UnsupportedParam;
    }
    const int v = value ? 1 : 0;
    if (::setsockopt(m_data->fd, level, name, &v, sizeof(v)) != 0) {
        if (record) _recordSysError(__LINE__);
        return zyl::ErrorE::UnknownError;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SocketBase::setU8(U8E option, unsigned char value) {
    ZYL_ASSERT(m_data);
    if (option != U8E::MulticastTTL) return zyl::ErrorE::UnsupportedParam;
    int rc;
    if (m_ipVer == IPVerE::IPv6) {
        const int hops = value;
        rc = ::setsockopt(m_data->fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
    } else {
        const unsigned char ttl = value;
        rc = ::setsockopt(m_data->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    }
    return rc == 0 ? zyl::ErrorE::Ok : zyl::ErrorE::UnknownError;
}

zyl::ErrorE SocketBase::setU32(U32E option, unsigned int value) {
    if (!m_data) return zyl::ErrorE::NotInitialized;
    int level;
    int name;
    switch (option) {
        case U32E::SendBufferSize:
            level = SOL_SOCKET;
            name = SO_SNDBUF;
            break;
        case U32E::ReceiveBufferSize:
            level = SOL_SOCKET;
            name = SO_RCVBUF;
            break;
        case U32E::KeepAliveIdle:
            level = IPPROTO_TCP;
            name = TCP_KEEPIDLE;
            break;
        case U32E::KeepAliveInterval:
            level = IPPROTO_TCP;
            name = TCP_KEEPINTVL;
            break;
        case U32E::KeepAliveCount:
            level = IPPROTO_TCP;
            name = TCP_KEEPCNT;
            break;
        default:
            return zyl::ErrorE::UnsupportedParam;
    }
    const int v = static_cast<int>(value);
    if (::setsockopt(m_data->fd, level, name, &v, sizeof(v)) != 0) {
        _recordSysError(__LINE__);
        return zyl::ErrorE::UnknownError;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SocketBase::setKeepAlive(const KeepAliveConfig& config) {
    zyl::ErrorE rc = setBool(BoolE::KeepAlive, config.enabled);
    if (rc != zyl::ErrorE::Ok || !config.enabled) return rc;
    if ((rc = setU32(U32E::KeepAliveIdle, config.idleSec)) != zyl::ErrorE::Ok) return rc;
    if ((rc = setU32(U32E::KeepAliveInterval, config.intervalSec)) != zyl::ErrorE::Ok) return rc;
    return setU32(U32E::KeepAliveCount, config.count);
}

zyl::ErrorE SocketBase::joinMulticast(IPv4 group) {
    ZYL_ASSERT(m_data);
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group.netAddr();
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(m_data->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
        // The caller receives unicast only then, and says so
        _recordSysWarning(__LINE__);
        return zyl::ErrorE::UnknownError;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SocketBase::joinMulticast(IPv6 group) {
    ZYL_ASSERT(m_data);
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, group.netAddr(), 16);
    request.ipv6mr_interface = 0;
    if (::setsockopt(m_data->fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
        // The caller receives unicast only then, and says so
        _recordSysWarning(__LINE__);
        return zyl::ErrorE::UnknownError;
    }
    return zyl::ErrorE::Ok;
}

namespace {

// The library keeps flow information and scope identifier at 0.
void clearIPv6Extras(NetworkAddress& address) {
    if (address.getIPVer() != IPVerE::IPv6) return;
    auto* sa = reinterpret_cast<sockaddr_in6*>(address.sockAddr());
    sa->sin6_flowinfo = 0;
    sa->sin6_scope_id = 0;
}

}  // namespace

zyl::ErrorE SocketBase::getPeerName(NetworkAddress& address) {
    ZYL_ASSERT(m_data);
    socklen_t len = NetworkAddress::sizeMax();
    if (::getpeername(m_data->fd, address.sockAddr(), &len) != 0) return _failSys(__LINE__);
    clearIPv6Extras(address);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SocketBase::getSockName(NetworkAddress& address) {
    ZYL_ASSERT(m_data);
    socklen_t len = NetworkAddress::sizeMax();
    if (::getsockname(m_data->fd, address.sockAddr(), &len) != 0) return _failSys(__LINE__);
    clearIPv6Extras(address);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SocketBase::is(SockEventE event, bool& result) {
    ZYL_ASSERT(m_data);
    if (static_cast<uint32_t>(event) > 2) return zyl::ErrorE::InvalidParam;
    pollfd pfd{m_data->fd, static_cast<short>(pollEvents(event) | POLLRDHUP), 0};
    const int rc = ::poll(&pfd, 1, 1);
    if (rc > 0) {
        if ((pfd.revents & kErrorEvents) != 0) {
            errno = ECONNRESET;
            return zyl::ErrorE::ConnectionReset;
        }
        result = true;
        return zyl::ErrorE::Ok;
    }
    if (rc == 0) return zyl::ErrorE::OpWouldBlock;
    if (errno == EINTR) {
        result = false;
        return zyl::ErrorE::Ok;
    }
    return zyl::ErrorE::UnknownError;
}

zyl::ErrorE SocketBase::waitFor(SockEventE event) {
    ZYL_ASSERT(m_data);
    if (static_cast<uint32_t>(event) > 2) return zyl::ErrorE::InvalidParam;
    pollfd pfd{m_data->fd, static_cast<short>(pollEvents(event) | POLLRDHUP), 0};
    int rc;
    do {
        rc = ::poll(&pfd, 1, 10);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return zyl::ErrorE::OpWouldBlock;
    if (rc < 0) {
        _recordSysError(__LINE__);
        return zyl::ErrorE::UnknownError;
    }
    if ((pfd.revents & kErrorEvents) != 0) {
        errno = ECONNRESET;
        return zyl::ErrorE::ConnectionReset;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SocketBase::select() { return zyl::ErrorE::UnsupportedFunction; }

zyl::ErrorE SocketBase::poll() { return zyl::ErrorE::UnsupportedFunction; }

zyl::ErrorE SocketBase::getStats(SocketStats& stats) const {
    if (!m_data) return zyl::ErrorE::NotInitialized;
    stats = SocketStats{};
    stats.connected = m_connected;
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (::getsockopt(m_data->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
        stats.rttMs = info.tcpi_rtt / 1000;
        stats.congestionWindow = info.tcpi_snd_cwnd;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SocketBase::translateSysError() const {
    switch (m_lastSysError) {
        case 0:
            return zyl::ErrorE::Ok;
        case EINTR:
        case EAGAIN:
            return zyl::ErrorE::OpWouldBlock;
        case ENETDOWN:
            return zyl::ErrorE::NetworkDown;
        case ENETUNREACH:
            return zyl::ErrorE::NetworkNotReachable;
        case ECONNRESET:
            return zyl::ErrorE::ConnectionReset;
        case ECONNREFUSED:
            return zyl::ErrorE::ConnectionRefused;
        default:
            return zyl::ErrorE::UnknownError;
    }
}

void SocketBase::_recordSysError(unsigned long line) { _recordSysError(errno, line); }

void SocketBase::_recordSysError(int error, unsigned long line) {
    m_lastSysError = error;
    if (error == 0 || error == EAGAIN || error == EINPROGRESS) return;
    char buf[1024];
    const char* text = errorText(&strerror_r, error, buf, sizeof(buf));
    LOG_ERROR("[{}] Network error: [{}] {} #{}", zyl::string::toString(m_address), error, text, line);
}

void SocketBase::_recordSysWarning(unsigned long line) {
    const int error = errno;
    m_lastSysError = error;
    char buf[1024];
    const char* text = errorText(&strerror_r, error, buf, sizeof(buf));
    LOG_WARN("[{}] Network error: [{}] {} #{}", zyl::string::toString(m_address), error, text, line);
}

zyl::ErrorE SocketBase::_failSys(unsigned long line) {
    _recordSysError(line);
    return translateSysError();
}

void SocketBase::_recordOpen(IPVerE version, ComTypeE type, IPProtoE protocol) {
    m_ipVer = version;
    m_comType = type;
    m_protocol = protocol;
    m_openDirs = 3;
}

// ---------------------------------------------------------------- SocketOpenerBase

zyl::ErrorE SocketOpenerBase::open(IPVerE version, ComTypeE type, IPProtoE protocol) {
    if (isOpen()) close();
    _recordOpen(version, type, protocol);
    ZYL_ASSERT(version == IPVerE::IPv4 || version == IPVerE::IPv6);
    ZYL_ASSERT(static_cast<uint32_t>(type) <= 2 && static_cast<uint32_t>(protocol) <= 2);
    if (!_hasContainer()) return zyl::ErrorE::NotInitialized;
    if (fd() != -1) return zyl::ErrorE::ItemAlreadyExists;
    // Close-on-exec: children started by the service must not inherit the socket.
    const int sock = ::socket(_afLUT[static_cast<uint32_t>(version)],
                              _typeLUT[static_cast<uint32_t>(type)] | SOCK_CLOEXEC,
                              _protoLUT[static_cast<uint32_t>(protocol)]);
    if (sock < 0) return _failSys(__LINE__);
    _setFd(sock);
    return postOpenAction();
}

zyl::ErrorE SocketOpenerBase::postOpenAction() { return zyl::ErrorE::Ok; }

}  // namespace network
