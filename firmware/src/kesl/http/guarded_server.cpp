#include "kesl/http/guarded_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "log/logging.h"
#include "zyl/wake_fd.h"

namespace kesl::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string numericHost(const sockaddr_storage& addr, socklen_t length, int& port) {
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        port = 0;
        return std::string();
    }
    port = std::atoi(service);
    return host;
}

std::string peerOf(socket_t sock, int& port) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        port = 0;
        return std::string();
    }
    return numericHost(addr, length, port);
}

// Waits until `sock` has `events` or `until` passes; false on timeout or error.
bool waitFor(socket_t sock, short events, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fd{sock, events, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100000)));
        if (ready > 0) return (fd.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Waits until a request begins on `sock`, `until` passes or `wake` is raised; true when the
// connection has something to read (or has ended). Without a wake descriptor the stop is seen
// within 100 ms.
bool waitIdle(socket_t sock, const zyl::WakeFd& wake, Clock::time_point until) {
    while (!wake.raised()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, wake.fd() >= 0 ? 100000 : 100)));
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

// One accepted connection as the library's stream: reads are buffered and end at the receive
// deadline of the request being read (or after the read timeout without data); the writes of a
// response are gathered and sent when it is complete (or before the next read), each send
// waiting at most the write timeout. The socket is tried first and polled only when it is not
// ready. The peer's address is the connection's own, read once.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, std::string remoteIp, int remotePort, std::chrono::microseconds readTimeout,
                     std::chrono::microseconds writeTimeout)
        : m_sock(sock),
          m_remoteIp(std::move(remoteIp)),
          m_remotePort(remotePort),
          m_readTimeout(readTimeout),
          m_writeTimeout(writeTimeout) {}

    void startRequest(Clock::time_point deadline) { m_deadline = deadline; }
    bool buffered() const { return m_offset < m_size; }

    bool is_readable() const override {
        return buffered() || waitFor(m_sock, POLLIN, std::min(m_deadline, Clock::now() + m_readTimeout));
    }
    bool is_writable() const override { return waitFor(m_sock, POLLOUT, Clock::now() + m_writeTimeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (!buffered()) {
            if (!flush()) return -1;
            // Past the receive deadline nothing more is read, even what has arrived.
            if (Clock::now() >= m_deadline) return -1;
            ssize_t got;
            for (;;) {
                got = ::recv(m_sock, m_buffer, sizeof m_buffer, MSG_DONTWAIT);
                if (got >= 0) break;
                if (errno == EINTR) continue;
                if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_readable()) return -1;
            }
            if (got == 0) return 0;
            m_offset = 0;
            m_size = static_cast<size_t>(got);
        }
        const size_t n = std::min(size, m_size - m_offset);
        std::memcpy(ptr, m_buffer + m_offset, n);
        m_offset += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (m_out.size() + size <= kGatherMax) {
            m_out.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        if (!flush()) return -1;
        return send(ptr, size);
    }

    // Sends what the writes gathered; false (and nothing kept) if the peer does not take it.
    bool flush() {
        size_t done = 0;
        while (done < m_out.size()) {
            const ssize_t sent = send(m_out.data() + done, m_out.size() - done);
            if (sent <= 0) {
                m_out.clear();
                return false;
            }
            done += static_cast<size_t>(sent);
        }
        m_out.clear();
        return true;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = m_remoteIp;
        port = m_remotePort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (!m_localKnown) {
            sockaddr_storage addr{};
            socklen_t length = sizeof addr;
            if (::getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
                m_localIp = numericHost(addr, length, m_localPort);
            } else {
                m_localIp.clear();
                m_localPort = 0;
            }
            m_localKnown = true;
        }
        ip = m_localIp;
        port = m_localPort;
    }
    socket_t socket() const override { return m_sock; }

private:
    // A response up to this size leaves in one send; a larger write goes out on its own.
    static constexpr size_t kGatherMax = 16 * 1024;

    ssize_t send(const char* ptr, size_t size) {
        for (;;) {
            const ssize_t sent = ::send(m_sock, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) return sent;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) return -1;
        }
    }

    socket_t m_sock;
    std::string m_remoteIp;
    int m_remotePort;
    std::chrono::microseconds m_readTimeout;
    std::chrono::microseconds m_writeTimeout;
    Clock::time_point m_deadline = Clock::time_point::max();
    char m_buffer[4096];
    size_t m_offset = 0;
    size_t m_size = 0;
    std::string m_out;
    mutable bool m_localKnown = false;
    mutable std::string m_localIp;
    mutable int m_localPort = 0;
};

}  // namespace

void applyServerSettings(httplib::Server& server, unsigned threads, size_t payloadMax) {
    server.set_default_headers(
        {{"Access-Control-Allow-Headers",
          "Content-Type, X-Key, Authorization, Access-Control-Allow-Origin, Origin, X-Requested-With, "
          "Access-Control-Allow-Credentials"},
         {"Access-Control-Allow-Methods", "POST"}});
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_tcp_nodelay(true);
    // Address reuse only: the library's default also sets SO_REUSEPORT, which lets a second
    // process bind the same port (and take a share of its connections) instead of failing.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_idle_interval(0, 0);
    server.set_keep_alive_max_count(20);
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(payloadMax);
}

void GuardedServer::setLimits(const Limits& limits) { m_limits = limits; }

bool GuardedServer::setBacklog(int backlog) {
    const socket_t sock = svr_sock_;
    return sock != INVALID_SOCKET && ::listen(sock, backlog) == 0;
}

bool GuardedServer::listen_after_bind() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wake = std::make_shared<zyl::WakeFd>();
    }
    return httplib::Server::listen_after_bind();
}

void GuardedServer::stop() {
    std::shared_ptr<zyl::WakeFd> wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wake = m_wake;
    }
    httplib::Server::stop();
    if (wake) wake->raise();
}

void GuardedServer::exemptAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exempt.insert(address);
}

bool GuardedServer::admit(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_exempt.count(address) != 0) return true;
    unsigned& open = m_open[address];
    if (open >= m_limits.perAddress) {
        if (open == 0) m_open.erase(address);
        return false;
    }
    ++open;
    return true;
}

void GuardedServer::release(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_open.find(address);
    if (it == m_open.end()) return;
    if (--it->second == 0) m_open.erase(it);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    int port = 0;
    const std::string address = peerOf(sock, port);
    bool ok = false;
    if (!admit(address)) {
        LOG_WARN("HTTP connection from {} refused: {} connections of that address are open", address,
                 m_limits.perAddress);
    } else {
        std::shared_ptr<zyl::WakeFd> wake;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            wake = m_wake ? m_wake : std::make_shared<zyl::WakeFd>();
        }
        ConnectionStream stream(sock, address, port,
                                std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
                                std::chrono::seconds(write_timeout_sec_) +
                                    std::chrono::microseconds(write_timeout_usec_));
        ok = true;
        for (size_t served = 0; served < keep_alive_max_count_ && svr_sock_ != INVALID_SOCKET; ++served) {
            // Idle until the next request begins; the stop wakes the wait at once.
            const Clock::time_point idleEnd = Clock::now() + m_limits.idle;
            const bool begun =
                stream.buffered() || (svr_sock_ != INVALID_SOCKET && waitIdle(sock, *wake, idleEnd));
            if (!begun || svr_sock_ == INVALID_SOCKET) break;
            stream.startRequest(Clock::now() + m_limits.receive);
            bool closed = false;
            const bool last = served + 1 == keep_alive_max_count_;
            ok = process_request(stream, last, closed, nullptr);
            if (!stream.flush()) ok = false;
            if (!ok || closed) break;
        }
        release(address);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace kesl::http
