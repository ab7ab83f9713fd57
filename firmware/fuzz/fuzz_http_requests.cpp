// Bytes a client sends on one connection to the HTTP server with its connection bounds (the
// service's settings, three routes), over 127.0.0.1; the client then ends its side and reads
// until the server closes. Every reply answers a request of its own: the routes' replies are as
// many as the routes served, a refused request (400, 414) is the last reply and says
// "Connection: close", nothing follows a reply that says so, and a connection carries at most
// the keep-alive count of replies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "kesl/http/guarded_server.h"

namespace {

constexpr size_t kKeepAliveMax = 20;

std::atomic<unsigned> g_served{0};

struct Server {
    kesl::http::GuardedServer server;
    int port = 0;
    std::thread thread;
};

Server& server() {
    static Server* const s_server = [] {
        auto* s = new Server();
        kesl::http::applyServerSettings(s->server, 4, 64 * 1024);
        kesl::http::GuardedServer::Limits limits;
        limits.receive = std::chrono::seconds(2);
        limits.idle = std::chrono::seconds(2);
        s->server.setLimits(limits);
        auto served = [](const char* body) {
            return [body](const httplib::Request&, httplib::Response& res) {
                g_served.fetch_add(1);
                res.set_content(body, "text/plain");
            };
        };
        s->server.Get("/ping", served("pong"));
        s->server.Get("/info", served("info"));
        s->server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            g_served.fetch_add(1);
            res.set_content(std::to_string(req.body.size()), "text/plain");
        });
        s->server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) res.set_content("error " + std::to_string(res.status), "text/plain");
        });
        s->port = s->server.bind_to_any_port("127.0.0.1");
        kesl::fuzz::check(s->port > 0, "the server does not bind");
        s->thread = std::thread([s] { s->server.listen_after_bind(); });
        while (!s->server.is_running()) std::this_thread::yield();
        return s;
    }();
    return *s_server;
}

// Everything the server sends until it closes the connection.
std::string exchange(const uint8_t* data, size_t size) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each run from the next address of 127.1.0.0/16: the server ends the connection, so its
    // side waits out TIME_WAIT, which on one address would use up the ports of a long run.
    static uint32_t s_source = 0;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (1 + s_source++ % 65534));
    kesl::fuzz::check(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0, "no source address:",
                      std::strerror(errno));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server().port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    kesl::fuzz::check(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "no connection:", std::strerror(errno));
    size_t sent = 0;
    std::string got;
    bool writing = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (writing && sent == size) {
            ::shutdown(fd, SHUT_WR);
            writing = false;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        kesl::fuzz::check(left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0, "the server did not close");
        if ((p.revents & POLLOUT) != 0) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

struct Reply {
    int status = 0;
    bool close = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned servedBefore = g_served.load();
    const std::string got = exchange(data, size);
    // The reply count is known once the server closed: every handler has returned by then.
    const unsigned served = g_served.load() - servedBefore;

    size_t at = 0;
    unsigned final = 0;
    unsigned routed = 0;
    bool closed = false;
    while (at < got.size()) {
        kesl::fuzz::check(!closed, "a reply after one that closes the connection:", got);
        kesl::fuzz::check(got.compare(at, 9, "HTTP/1.1 ") == 0, "not a reply:", got.substr(at));
        const size_t headEnd = got.find("\r\n\r\n", at);
        kesl::fuzz::check(headEnd != std::string::npos, "a reply without its end:", got.substr(at));
        const std::string head = got.substr(at, headEnd + 2 - at);
        Reply reply;
        reply.status = std::atoi(head.c_str() + 9);
        reply.close = head.find("\r\nConnection: close\r\n") != std::string::npos;
        // The reply to a HEAD request has the length of a body it does not carry; no body
        // begins like a reply.
        size_t length = 0;
        const size_t field = head.find("\r\nContent-Length: ");
        if (field != std::string::npos && got.compare(headEnd + 4, 9, "HTTP/1.1 ") != 0) {
            length = std::strtoul(head.c_str() + field + 18, nullptr, 10);
        }
        at = headEnd + 4 + length;
        if (reply.status == 100) continue;
        ++final;
        if (reply.status == 200) ++routed;
        if (reply.status == 400 || reply.status == 414) {
            kesl::fuzz::check(reply.close, "a refused request leaves the connection open:", got);
        }
        closed = reply.close;
    }
    kesl::fuzz::check(routed == served, "replies of the routes and requests they served differ:", got);
    kesl::fuzz::check(final <= kKeepAliveMax, "more replies than the keep-alive count:", got);
    return 0;
}
