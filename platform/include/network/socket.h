#pragma once

#include <cstdint>

#include "network/address.h"
#include "zyl/countdown.h"
#include "zyl/error.h"
#include "zyl/string.h"
#include "zyl/unique_ptr.h"

namespace network {

enum class ComTypeE : uint32_t { Stream = 0, Datagram = 1, Raw = 2 };
enum class IPProtoE : uint32_t { TCP = 0, UDP = 1, Raw = 2 };
enum class SockDirE : uint32_t { Read = 0, Write = 1, Both = 2 };
enum class SockEventE : uint32_t { Readable = 0, Writable = 1, Either = 2 };

// System constants indexed by ComTypeE, IPProtoE and SockDirE.
extern const int _typeLUT[3];
extern const int _protoLUT[3];
extern const int _dirLUT[3];

struct SocketStats {
    uint32_t rttMs = 0;             // round-trip time in milliseconds
    uint32_t congestionWindow = 0;  // in segments
    bool connected = false;
};

struct KeepAliveConfig {
    bool enabled = false;
    uint32_t idleSec = 0;      // idle time before the first probe
    uint32_t intervalSec = 0;  // time between probes
    uint32_t count = 0;        // number of probes
};

class Session;

// Owns the descriptor: closing, shutdown, binding, options, readiness, error recording.
class SocketBase {
public:
    struct SocketDataContainer {
        int fd = -1;
    };
    using SocketContainerT = zyl::UniquePtr<SocketDataContainer>;

    enum class BoolE : uint32_t { ReuseAddress = 0, MulticastLoop = 1, NoDelay = 2, KeepAlive = 3 };
    enum class U8E : uint32_t { MulticastTTL = 0 };
    enum class U32E : uint32_t {
        SendBufferSize = 0,
        ReceiveBufferSize = 1,
        KeepAliveIdle = 2,
        KeepAliveInterval = 3,
        KeepAliveCount = 4,
    };
    enum class StringE : uint32_t {};

    SocketBase();
    // Around an existing descriptor: open, blocking and connected.
    explicit SocketBase(SocketContainerT&& container);
    SocketBase(SocketBase&& other) noexcept;
    // An open descriptor held before is shut down and closed.
    SocketBase& operator=(SocketBase&& other) noexcept;
    SocketBase(const SocketBase&) = delete;
    SocketBase& operator=(const SocketBase&) = delete;
    virtual ~SocketBase();

    virtual zyl::ErrorE preCloseAction();
    // Readable within 10 ms: Ok; otherwise OperationTimedOut.
    virtual zyl::ErrorE readReady();
    virtual zyl::ErrorE setString(StringE option, const zyl::String& value);

    bool isOpen() const;
    int fd() const;

    zyl::ErrorE close();
    zyl::ErrorE shutdown(SockDirE direction);
    zyl::ErrorE bind(const NetworkAddress& address);
    zyl::ErrorE blocking(bool on);

    zyl::ErrorE setBool(BoolE option, bool value);
    zyl::ErrorE setU8(U8E option, unsigned char value);
    zyl::ErrorE setU32(U32E option, unsigned int value);
    zyl::ErrorE setKeepAlive(const KeepAliveConfig& config);

    zyl::ErrorE joinMulticast(IPv4 group);
    zyl::ErrorE joinMulticast(IPv6 group);

    zyl::ErrorE getPeerName(NetworkAddress& address);
    zyl::ErrorE getSockName(NetworkAddress& address);

    // One 1 ms poll; nothing ready gives OpWouldBlock and leaves result unchanged.
    zyl::ErrorE is(SockEventE event, bool& result);
    // One 10 ms poll, retried while interrupted.
    zyl::ErrorE waitFor(SockEventE event);
    zyl::ErrorE select();
    zyl::ErrorE poll();

    zyl::ErrorE getStats(SocketStats& stats) const;

    int getLastSysError() const { return m_lastSysError; }
    zyl::ErrorE translateSysError() const;

    IPVerE ipVersion() const { return m_ipVer; }
    ComTypeE comType() const { return m_comType; }
    IPProtoE protocol() const { return m_protocol; }
    uint8_t openDirections() const { return m_openDirs; }
    bool isBlocking() const { return m_blocking; }
    bool isConnected() const { return m_connected; }
    const NetworkAddress& address() const { return m_address; }

    static const uint8_t m_dirBitLUT[3];

protected:
    // Stores errno (or the given number) as the last system error and logs it
    // unless it is 0, EAGAIN or EINPROGRESS; `line` names the failing call.
    void _recordSysError(unsigned long line);
    void _recordSysError(int error, unsigned long line);
    // Records errno and logs it as a warning: for a failure the caller carries on without.
    void _recordSysWarning(unsigned long line);
    // Records and translates in one step.
    zyl::ErrorE _failSys(unsigned long line);

    void _setConnected(bool connected) { m_connected = connected; }
    void _setAddress(const NetworkAddress& address) { m_address = address; }
    void _recordOpen(IPVerE version, ComTypeE type, IPProtoE protocol);
    bool _hasContainer() const { return static_cast<bool>(m_data); }
    void _setFd(int fd) { m_data->fd = fd; }

private:
    void _release();

    SocketContainerT m_data;
    IPVerE m_ipVer = IPVerE::Any;
    ComTypeE m_comType = static_cast<ComTypeE>(3);
    IPProtoE m_protocol = static_cast<IPProtoE>(3);
    uint8_t m_openDirs = 0;
    int m_lastSysError = 0;
    NetworkAddress m_address;
    bool m_blocking = true;
    bool m_connected = false;
};

// Creates the descriptor.
class SocketOpenerBase : public virtual SocketBase {
public:
    SocketOpenerBase() = default;
    SocketOpenerBase(SocketOpenerBase&&) noexcept = default;
    ~SocketOpenerBase() override = default;

    zyl::ErrorE open(IPVerE version, ComTypeE type, IPProtoE protocol);
    virtual zyl::ErrorE postOpenAction();

protected:
    // Stateless: the most derived class moves the one SocketBase.
    SocketOpenerBase& operator=(SocketOpenerBase&&) noexcept { return *this; }
};

class ClientSocketCommon : public virtual SocketBase {
public:
    ClientSocketCommon() = default;
    ClientSocketCommon(ClientSocketCommon&&) noexcept = default;
    ~ClientSocketCommon() override = default;

    // Bytes readable without blocking; 0 when the query fails.
    uint64_t available();

protected:
    // Stateless: the most derived class moves the one SocketBase.
    ClientSocketCommon& operator=(ClientSocketCommon&&) noexcept { return *this; }
};

class ConnectionlessClientSocketBase : public ClientSocketCommon {
public:
    ConnectionlessClientSocketBase() = default;
    ConnectionlessClientSocketBase(ConnectionlessClientSocketBase&&) noexcept = default;
    ~ConnectionlessClientSocketBase() override = default;

    virtual zyl::ErrorE sendTo(const NetworkAddress& to, const unsigned char* data, unsigned long length,
                               unsigned long& sent);
    virtual zyl::ErrorE receiveFrom(unsigned char* buffer, unsigned long capacity, NetworkAddress& from,
                                    unsigned long& received);

protected:
    // Stateless: the most derived class moves the one SocketBase.
    ConnectionlessClientSocketBase& operator=(ConnectionlessClientSocketBase&&) noexcept { return *this; }
};

class ConnectionOrientedClientSocketBase : public ClientSocketCommon {
public:
    ConnectionOrientedClientSocketBase() = default;
    ConnectionOrientedClientSocketBase(ConnectionOrientedClientSocketBase&&) noexcept = default;
    ~ConnectionOrientedClientSocketBase() override = default;

    // Partial sends are the caller's to complete.
    virtual zyl::ErrorE send(const unsigned char* data, unsigned long length, unsigned long& sent);
    virtual zyl::ErrorE receive(unsigned char* buffer, unsigned long capacity, unsigned long& received);

protected:
    // Stateless: the most derived class moves the one SocketBase.
    ConnectionOrientedClientSocketBase& operator=(ConnectionOrientedClientSocketBase&&) noexcept { return *this; }
};

// UDP client.
class ConnectionlessClientSocket : public virtual ConnectionlessClientSocketBase, public virtual SocketOpenerBase {
public:
    ConnectionlessClientSocket() = default;
    ConnectionlessClientSocket(ConnectionlessClientSocket&&) noexcept = default;
    ConnectionlessClientSocket& operator=(ConnectionlessClientSocket&& other) noexcept;
    ~ConnectionlessClientSocket() override = default;
};

// TCP client with a 30 s connect time-out.
class ConnectionOrientedClientSocket : public virtual ConnectionOrientedClientSocketBase, public SocketOpenerBase {
public:
    ConnectionOrientedClientSocket();
    ConnectionOrientedClientSocket(ConnectionOrientedClientSocket&&) noexcept = default;
    ConnectionOrientedClientSocket& operator=(ConnectionOrientedClientSocket&& other) noexcept;
    ~ConnectionOrientedClientSocket() override = default;

    zyl::ErrorE connect(const IPv4& address, unsigned short port);
    zyl::ErrorE connect(const IPv6& address, unsigned short port);
    zyl::ErrorE connect(const NetworkAddress& address);
    zyl::ErrorE connect(const char* host, unsigned short port);

    virtual zyl::ErrorE postConnectAction();

private:
    zyl::ErrorE _connect(const NetworkAddress& target, const char* ipText, bool v6);

    zyl::timer::Countdown m_connectTimeout;
};

class ServerSocketCommon : public virtual SocketOpenerBase {
public:
    ServerSocketCommon() = default;
    ServerSocketCommon(ServerSocketCommon&&) noexcept = default;
    ~ServerSocketCommon() override = default;

    // backlog at most 4096.
    zyl::ErrorE listen(unsigned long backlog);

protected:
    // Stateless: the most derived class moves the one SocketBase.
    ServerSocketCommon& operator=(ServerSocketCommon&&) noexcept { return *this; }
};

// TCP listener.
class ServerSocket : public ServerSocketCommon {
public:
    ServerSocket() = default;
    ServerSocket(ServerSocket&&) noexcept = default;
    ServerSocket& operator=(ServerSocket&& other) noexcept;
    ~ServerSocket() override = default;

    // On success the session is replaced by one holding the new connection.
    zyl::ErrorE accept(Session& session);
};

// Connection socket of an accepted client.
class ServerClientSocket : public virtual ConnectionOrientedClientSocketBase {
public:
    explicit ServerClientSocket(SocketContainerT&& container);
    ServerClientSocket(ServerClientSocket&&) noexcept = default;
    ServerClientSocket& operator=(ServerClientSocket&& other) noexcept;
    ~ServerClientSocket() override = default;

    virtual zyl::ErrorE postAcceptAction();
};

// UDP server (bound, optionally joined to groups).
class ConnectionlessServerSocket : public ServerSocketCommon, public ConnectionlessClientSocketBase {
public:
    ConnectionlessServerSocket() = default;
    ConnectionlessServerSocket(ConnectionlessServerSocket&&) noexcept = default;
    ConnectionlessServerSocket& operator=(ConnectionlessServerSocket&& other) noexcept;
    ~ConnectionlessServerSocket() override = default;
};

// An accepted connection: its socket, the peer's address and an idle time-out of 15 s.
class Session {
public:
    // No connection yet (filled by ServerSocket::accept).
    Session();
    // The socket must not be null.
    Session(zyl::UniquePtr<ServerClientSocket>&& socket, NetworkAddress&& remote);
    Session(Session&& other) noexcept;
    // The socket held so far is shut down and closed.
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() = default;

    bool hasSocket() const { return static_cast<bool>(m_socket); }
    ServerClientSocket& socket();
    const NetworkAddress& remoteAddress() const { return m_remote; }
    zyl::timer::Countdown& timeout() { return m_timeout; }

private:
    zyl::UniquePtr<ServerClientSocket> m_socket;
    NetworkAddress m_remote;
    zyl::timer::Countdown m_timeout;
};

}  // namespace network
