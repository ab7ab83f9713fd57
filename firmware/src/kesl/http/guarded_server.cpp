#include "kesl/http/guarded_server.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "kesl/security/local_access.h"
#include "log/logging.h"
#include "zyl/string_conv.h"
#include "zyl/thread.h"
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

// The client's address as every limit and log judges it (an IPv4 client of a dual-stack socket
// by its IPv4 address).
std::string peerOf(socket_t sock, int& port) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        port = 0;
        return std::string();
    }
    return security::clientAddress(numericHost(addr, length, port));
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

bool startsWithNoCase(const std::string& text, size_t at, const char* prefix) {
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        if (at + i >= text.size() || std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
    }
    return true;
}

bool spaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Why one line of a head is refused (its text without the CRLF that ends it), or null. `first`:
// the request line.
const char* lineFault(const std::string& text, bool first) {
    if (text.find('\0') != std::string::npos) return "holds a NUL";
    if (text.find('\r') != std::string::npos) return "holds a CR that ends no line";
    if (first) return nullptr;
    if (!text.empty() && spaceOrTab(text[0])) return "holds a header line folded onto the one before";
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return nullptr;
    if (colon > 0 && spaceOrTab(text[colon - 1])) return "holds white space before a header's colon";
    if (colon != 14 || !startsWithNoCase(text, 0, "content-length")) return nullptr;
    size_t begin = colon + 1;
    size_t end = text.size();
    while (begin < end && spaceOrTab(text[begin])) ++begin;
    while (end > begin && spaceOrTab(text[end - 1])) --end;
    if (begin == end) return "holds a Content-Length that is not a number";
    for (size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return "holds a Content-Length that is not a number";
    }
    return nullptr;
}

constexpr char kRefusedHeadReply[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 30\r\n"
    "Connection: close\r\n\r\n";
constexpr char kRefusedHeadBody[] = "{\"status\":\"invalid_arguments\"}";

// What is known of the next request head of a connection, judged line by line as it arrives.
//
// The library reads a head a line at a time, each line up to its LF: the request line, then
// header lines up to the first one that is a CRLF alone. It skips a header line ended by a bare
// LF (an empty one does not end the head), takes a header's value up to a NUL and a length up to
// its first byte that is no digit, and reads a head of any length. A proxy in front may read such
// a head otherwise (one request could read as two), so a head with a line ended by a bare LF, a
// NUL, a CR that ends no line, a header line that begins with white space (a folded line, which
// the library reads as a header of its own), white space before a header's colon or a
// Content-Length that is not digits only is refused, and so is one not whole within kMax bytes.
struct HeadScan {
    static constexpr size_t kMax = 64 * 1024;

    size_t next = 0;                // where the first line not yet judged begins
    bool whole = false;             // the head's last line is judged, and none refused it
    const char* refusal = nullptr;  // why the head is refused

    bool done() const { return whole || refusal != nullptr; }
    // For the head that begins at `from`.
    void restart(size_t from) { *this = HeadScan{from}; }
    // The buffer lost its first `removed` bytes.
    void moved(size_t removed) { next = next > removed ? next - removed : 0; }

    // Judges the lines of the head that begins at `from` of `data` not judged yet.
    void scan(const std::string& data, size_t from) {
        const size_t limit = from + kMax;
        while (!done()) {
            const size_t lf = data.find('\n', next);
            if (lf == std::string::npos || lf >= limit) {
                if (data.size() >= limit) refusal = "is longer than 65536 bytes";
                return;
            }
            const bool crlf = lf > next && data[lf - 1] == '\r';
            const std::string text = data.substr(next, lf - next - (crlf ? 1 : 0));
            const bool first = next == from;
            next = lf + 1;
            if (!crlf) {
                refusal = "holds a line ended by a bare LF";
            } else if ((refusal = lineFault(text, first)) == nullptr && text.empty()) {
                // The end of the head; an empty request line, which the library refuses at once.
                whole = true;
            }
        }
    }
};

}  // namespace

// One accepted connection: its socket (closed, and its address's count released, with the last
// holder), what has arrived of it and not been read, and the deadlines of its next request.
struct GuardedServer::Connection {
    Connection(GuardedServer& owner, socket_t socket, std::string peer, int peerPort)
        : server(owner), sock(socket), address(std::move(peer)), port(peerPort) {}
    ~Connection() {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        server.release(address);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    size_t buffered() const { return in.size() - offset; }
    // The next request can be read without waiting: its head is here whole or refused, or the
    // peer has ended.
    bool ready() {
        head.scan(in, offset);
        return ended || head.done();
    }
    // When waiting for the next request ends: its first byte is due within the idle limit, its
    // head within the receive limit.
    Clock::time_point due() const { return buffered() > 0 ? receiveEnd : idleEnd; }

    // Appends what has arrived, without waiting; false on an error. The end of the peer's data
    // sets `ended`.
    bool receive() {
        if (offset == in.size()) {
            head.moved(offset);
            in.clear();
            offset = 0;
        } else if (offset >= 4096 && offset * 2 >= in.size()) {
            in.erase(0, offset);
            head.moved(offset);
            offset = 0;
        }
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
                in.append(chunk, static_cast<size_t>(got));
                return true;
            }
            if (got == 0) {
                ended = true;
                return true;
            }
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    // receive() while waiting for a request: its first byte starts its receive limit.
    bool receiveNext(std::chrono::milliseconds receiveLimit) {
        const bool first = buffered() == 0;
        if (!receive()) return false;
        if (first && buffered() > 0) receiveEnd = Clock::now() + receiveLimit;
        return true;
    }
    // After a reply: the idle limit runs again, or the receive limit of a request already begun.
    void nextRequest(const Limits& limits) {
        const Clock::time_point now = Clock::now();
        idleEnd = now + limits.idle;
        receiveEnd = buffered() > 0 ? now + limits.receive : Clock::time_point::max();
        head.restart(offset);
    }

    GuardedServer& server;
    const socket_t sock;
    const std::string address;
    const int port;
    std::string in;       // received; the bytes before `offset` are read
    size_t offset = 0;
    HeadScan head;        // of the request that begins at `offset`
    bool ended = false;   // the peer sent its end
    size_t served = 0;    // requests answered
    Clock::time_point idleEnd = Clock::time_point::max();
    Clock::time_point receiveEnd = Clock::time_point::max();
};

namespace {

using Connection = GuardedServer::Connection;

// A connection's request as the library's stream: reads take what has arrived and end at the
// request's receive deadline (or after the read timeout without data); the writes of a response
// are gathered and sent when it is complete (or before the next read), each send waiting at
// most the write timeout. The socket is tried first and polled only when it is not ready. The
// peer's address is the connection's own, read once. It counts the bytes the library read.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection& connection, Clock::time_point deadline, std::chrono::microseconds readTimeout,
                     std::chrono::microseconds writeTimeout)
        : m_connection(connection), m_deadline(deadline), m_readTimeout(readTimeout), m_writeTimeout(writeTimeout) {}

    size_t consumed() const { return m_consumed; }

    bool is_readable() const override {
        return m_connection.buffered() > 0 || m_connection.ended ||
               waitFor(m_connection.sock, POLLIN, std::min(m_deadline, Clock::now() + m_readTimeout));
    }
    bool is_writable() const override { return waitFor(m_connection.sock, POLLOUT, Clock::now() + m_writeTimeout); }

    ssize_t read(char* ptr, size_t size) override {
        Connection& c = m_connection;
        if (c.buffered() == 0) {
            if (!flush()) return -1;
            for (;;) {
                if (c.ended) return 0;
                // Past the receive deadline nothing more is read, even what has arrived.
                if (Clock::now() >= m_deadline) return -1;
                if (!c.receive()) return -1;
                if (c.buffered() > 0) break;
                if (!c.ended && !is_readable()) return -1;
            }
        }
        const size_t n = std::min(size, c.buffered());
        std::memcpy(ptr, c.in.data() + c.offset, n);
        c.offset += n;
        m_consumed += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (m_out.size() + size <= kGatherMax) {
            // A final reply's head, not an interim "100 Continue".
            if (m_out.empty() && size > 12 && std::memcmp(ptr, "HTTP/1.1 ", 9) == 0 && ptr[9] != '1') {
                m_replyGathered = true;
            }
            m_out.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        if (!flush()) return -1;
        return send(ptr, size);
    }

    // Sends what the writes gathered; false (and nothing kept) if the peer does not take it.
    bool flush() {
        m_replyGathered = false;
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

    // The gathered reply, written for a connection that stays open, says "Connection: close"
    // instead. Nothing changes once its head has been sent.
    void closeAfterReply() {
        if (!m_replyGathered) return;
        const size_t headEnd = m_out.find("\r\n\r\n");
        if (headEnd == std::string::npos) return;
        std::string out;
        out.reserve(m_out.size() + 20);
        size_t at = 0;
        while (at < headEnd + 2) {
            const size_t lineEnd = m_out.find("\r\n", at) + 2;
            if (at == 0 || (!startsWithNoCase(m_out, at, "keep-alive:") && !startsWithNoCase(m_out, at, "connection:"))) {
                out.append(m_out, at, lineEnd - at);
            }
            at = lineEnd;
        }
        out += "Connection: close\r\n";
        out.append(m_out, headEnd + 2, std::string::npos);
        m_out.swap(out);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = m_connection.address;
        port = m_connection.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (!m_localKnown) {
            sockaddr_storage addr{};
            socklen_t length = sizeof addr;
            if (::getsockname(m_connection.sock, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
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
    socket_t socket() const override { return m_connection.sock; }

private:
    // A response up to this size leaves in one send; a larger write goes out on its own.
    static constexpr size_t kGatherMax = 16 * 1024;

    ssize_t send(const char* ptr, size_t size) {
        for (;;) {
            const ssize_t sent = ::send(m_connection.sock, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) return sent;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) return -1;
        }
    }

    Connection& m_connection;
    Clock::time_point m_deadline;
    std::chrono::microseconds m_readTimeout;
    std::chrono::microseconds m_writeTimeout;
    size_t m_consumed = 0;
    std::string m_out;
    bool m_replyGathered = false;  // m_out begins with a final reply's head
    mutable bool m_localKnown = false;
    mutable std::string m_localIp;
    mutable int m_localPort = 0;
};

// Where the library's reading of a request must end for the connection to go on: the end of
// its head plus its Content-Length; npos when the head was refused or the end is not known
// (a chunked or otherwise encoded body, a length that is not a number).
size_t requestEnd(const httplib::Request& req, size_t headEnd) {
    if (req.has_header("Transfer-Encoding")) return std::string::npos;
    if (!req.has_header("Content-Length")) return headEnd;
    if (req.get_header_value_count("Content-Length") != 1) return std::string::npos;
    const std::string text = req.get_header_value("Content-Length");
    bool ok = false;
    size_t used = 0;
    const unsigned long length = zyl::string::stringTo<unsigned long>(zyl::String(text.c_str()), ok, used);
    if (!ok || used != text.size() || text.empty() || text[0] < '0' || text[0] > '9') return std::string::npos;
    if (length > std::string::npos - 1 - headEnd) return std::string::npos;
    return headEnd + length;
}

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

// The run's request threads: the library's queue, which stops taking resumed connections when
// the run shuts it down.
class GuardedServer::Queue : public httplib::TaskQueue {
public:
    Queue(GuardedServer& server, httplib::TaskQueue* inner) : m_server(server), m_inner(inner) {}

    void enqueue(std::function<void()> fn) override { m_inner->enqueue(std::move(fn)); }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(m_server.m_mutex);
            if (m_server.m_queue == this) m_server.m_queue = nullptr;
        }
        m_inner->shutdown();
    }
    void on_idle() override { m_inner->on_idle(); }

private:
    GuardedServer& m_server;
    std::unique_ptr<httplib::TaskQueue> m_inner;
};

// The connections waiting for their next request head outside the request threads, in one
// poll on a thread of its own: a complete head goes back to a request thread, a deadline that
// passes or the run's stop closes the connection. At most `Limits::waiting` of them.
class GuardedServer::Waiting {
public:
    Waiting(GuardedServer& server, std::shared_ptr<zyl::WakeFd> stop, const Limits& limits)
        : m_server(server),
          m_stop(std::move(stop)),
          m_limits(limits),
          m_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Waiting() {
        finish();
        if (m_event >= 0) ::close(m_event);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    void start() { m_thread = std::thread([this] { run(); }); }
    // After the stop was raised: the thread ends, closing what still waits.
    void finish() {
        if (m_thread.joinable()) m_thread.join();
    }

    // Takes `connection` until its head is complete; false when the wait is full or ended (the
    // caller's drop then closes the connection).
    bool add(std::shared_ptr<Connection> connection) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_ended || m_count >= m_limits.waiting) return false;
            ++m_count;
            m_added.push_back(std::move(connection));
        }
        const uint64_t one = 1;
        if (m_event >= 0 && ::write(m_event, &one, sizeof one) < 0) {
            // The counter is non-zero already: the poll wakes anyway.
        }
        return true;
    }

private:
    void run() {
        zyl::thread::setName("HTTP-Waiting");
        std::vector<std::shared_ptr<Connection>> waiting;
        std::vector<std::shared_ptr<Connection>> kept;
        std::vector<pollfd> fds;
        while (!m_stop->raised()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (auto& connection : m_added) waiting.push_back(std::move(connection));
                m_added.clear();
            }
            fds.assign({{m_stop->fd(), POLLIN, 0}, {m_event, POLLIN, 0}});
            Clock::time_point next = Clock::time_point::max();
            for (const auto& connection : waiting) {
                fds.push_back({connection->sock, POLLIN, 0});
                next = std::min(next, connection->due());
            }
            // Without descriptors of its own the stop is seen within 100 ms.
            long long timeout = m_stop->fd() >= 0 && m_event >= 0 ? 100000 : 100;
            if (next != Clock::time_point::max()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
                timeout = std::max<long long>(0, std::min<long long>(timeout, left));
            }
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
            if (ready < 0 && errno != EINTR) {
                LOG_ERROR("HTTP connections waiting for a request: poll failed: {}", std::strerror(errno));
                break;
            }
            if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                if (::read(m_event, &count, sizeof count) < 0) {
                    // Nothing to clear.
                }
            }
            const Clock::time_point now = Clock::now();
            kept.clear();
            for (size_t i = 0; i < waiting.size(); ++i) {
                std::shared_ptr<Connection>& connection = waiting[i];
                if (ready > 0 && fds[i + 2].revents != 0) {
                    if (!connection->receiveNext(m_limits.receive)) continue;
                    if (connection->ended && connection->buffered() == 0) continue;
                    if (connection->ready()) {
                        m_server.resume(connection);
                        continue;
                    }
                }
                if (now >= connection->due()) continue;
                kept.push_back(std::move(connection));
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_count -= waiting.size() - kept.size();
            }
            // The connections not kept close here unless a request thread holds them now.
            waiting.swap(kept);
            kept.clear();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_count = 0;
        m_added.clear();
        // `waiting` closes the rest as it goes.
    }

    GuardedServer& m_server;
    std::shared_ptr<zyl::WakeFd> m_stop;
    const Limits m_limits;
    const int m_event;  // raised by add()
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Connection>> m_added;
    size_t m_count = 0;  // added and not yet handed back or closed
    bool m_ended = false;
    std::thread m_thread;
};

bool GuardedServer::listen_after_bind() {
    const auto wake = std::make_shared<zyl::WakeFd>();
    const auto waiting = std::make_shared<Waiting>(*this, wake, m_limits);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wake = wake;
        m_waiting = waiting;
    }
    waiting->start();
    const std::function<httplib::TaskQueue*()> inner = new_task_queue;
    new_task_queue = [this, inner] {
        auto* queue = new Queue(*this, inner ? inner() : new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue = queue;
        return queue;
    };
    bool listened = false;
    try {
        listened = httplib::Server::listen_after_bind();
    } catch (...) {
        new_task_queue = inner;
        wake->raise();
        waiting->finish();
        throw;
    }
    new_task_queue = inner;
    // The request threads have ended: what still waits closes.
    wake->raise();
    waiting->finish();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting == waiting) m_waiting.reset();
    }
    return listened;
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

bool GuardedServer::resume(const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue == nullptr) return false;
    const std::shared_ptr<zyl::WakeFd> wake = m_wake;
    m_queue->enqueue([this, connection, wake] { serve(connection, wake); });
    return true;
}

void GuardedServer::serve(std::shared_ptr<Connection> connection, const std::shared_ptr<zyl::WakeFd>& wake) {
    // Request threads do not preempt the running thread when they wake: on one core a woken
    // request thread would otherwise cut into one that holds a lock every request takes (the
    // allocator's), and the others queue behind it for a scheduler round each.
    static thread_local bool batch = false;
    if (!batch) {
        sched_param param{};
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
        batch = true;
    }
    // How long a request thread waits for a head itself before the connection waits outside.
    constexpr auto kGrace = std::chrono::milliseconds(50);
    const auto readTimeout = std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_);
    const auto writeTimeout =
        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
    Connection& c = *connection;
    Clock::time_point graceEnd = Clock::now() + kGrace;
    while (svr_sock_ != INVALID_SOCKET && !wake->raised()) {
        if (!c.ready()) {
            const Clock::time_point due = c.due();
            if (Clock::now() >= due) return;
            if (!waitIdle(c.sock, *wake, std::min(graceEnd, due))) {
                if (wake->raised() || Clock::now() >= due) return;
                std::shared_ptr<Waiting> waiting;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    waiting = m_waiting;
                }
                if (waiting && !waiting->add(connection)) {
                    LOG_WARN("HTTP connection from {} closed: {} connections wait for a request already", c.address,
                             m_limits.waiting);
                }
                return;
            }
            if (!c.receiveNext(m_limits.receive)) return;
            continue;
        }
        if (c.buffered() == 0) return;  // ended between requests

        ConnectionStream stream(c, c.receiveEnd, readTimeout, writeTimeout);
        if (c.head.refusal != nullptr) {
            LOG_WARN("HTTP request from {} refused: its head {}", c.address, c.head.refusal);
            stream.write(kRefusedHeadReply, sizeof kRefusedHeadReply - 1);
            // A reply to HEAD has no body.
            if (c.in.compare(c.offset, 5, "HEAD ") != 0) stream.write(kRefusedHeadBody, sizeof kRefusedHeadBody - 1);
            stream.flush();
            return;
        }
        size_t end = std::string::npos;
        const bool last = c.served + 1 >= keep_alive_max_count_;
        bool closed = false;
        bool ok = process_request(stream, last, closed,
                                  [&](httplib::Request& req) { end = requestEnd(req, stream.consumed()); });
        ++c.served;
        // A refused head, or a request read to another end than its own: the bytes after it are
        // no request of their own.
        if (end != stream.consumed()) {
            LOG_DEBUG("HTTP connection from {} closed after a request not read to its end", c.address);
            stream.closeAfterReply();
            closed = true;
        }
        if (!stream.flush()) ok = false;
        if (!ok || closed || last) return;
        c.nextRequest(m_limits);
        graceEnd = Clock::now() + kGrace;
    }
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    int port = 0;
    std::string address = peerOf(sock, port);
    if (!admit(address)) {
        LOG_WARN("HTTP connection from {} refused: {} connections of that address are open", address,
                 m_limits.perAddress);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return false;
    }
    std::shared_ptr<zyl::WakeFd> wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wake = m_wake ? m_wake : std::make_shared<zyl::WakeFd>();
    }
    auto connection = std::make_shared<Connection>(*this, sock, std::move(address), port);
    connection->idleEnd = Clock::now() + m_limits.idle;
    serve(std::move(connection), wake);
    return true;
}

}  // namespace kesl::http
