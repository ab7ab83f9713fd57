#pragma once

// The HTTP server with bounded connections: a request's headers and body must arrive within the
// receive limit, an idle keep-alive connection is closed after the idle limit, and one client
// address holds at most a fixed number of connections at a time (the station's own loopback
// clients excepted, as in the rate limiter). A connection whose next request head has not come
// within a short grace leaves its request thread and waits in one shared poll until the head is
// complete, so slow or idle clients of any address cannot hold the request threads. A request
// the server cannot tell the end of (a refused head, an unread or unknown body) gets its one
// reply with "Connection: close", and nothing after it on the connection is read as a request.
// Only the HTTP service's own sources include this header.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace zyl {
class WakeFd;
}

namespace kesl::http {

// The HTTP service's settings of a server: its default CORS headers, `threads` request threads,
// no delay, address reuse only, 5 s read and write timeouts, 20 requests per connection with a
// 2 s keep-alive, bodies up to `payloadMax` bytes, and an accept that blocks until a connection
// comes or the stop closes the listener (the pool has nothing to do when idle).
void applyServerSettings(httplib::Server& server, unsigned threads, size_t payloadMax);

class GuardedServer : public httplib::Server {
public:
    struct Limits {
        std::chrono::milliseconds receive{5000};  // first byte of a request to the end of its body
        std::chrono::milliseconds idle{2000};     // between two requests of one connection
        unsigned perAddress = 16;                 // open connections of one client address
        unsigned waiting = 512;                   // connections waiting outside request threads
    };

    void setLimits(const Limits& limits);
    // After a bind: lets the bound socket queue `backlog` connections that wait for the accept
    // loop (the library listens with a backlog of 5; a connection beyond it waits for the
    // client's SYN retry, a second or more). False if the socket is not bound.
    bool setBacklog(int backlog);
    // Addresses the per-address bound does not apply to.
    void exemptAddress(const std::string& address);

    // The library's own, with a wake of the run: the stop wakes every idle keep-alive
    // connection at once.
    bool listen_after_bind();
    void stop();

    // An accepted connection (defined with the server's code).
    struct Connection;

private:
    class Waiting;
    class Queue;

    bool process_and_close_socket(socket_t sock) override;
    bool admit(const std::string& address);
    void release(const std::string& address);
    // Serves the requests of a connection on the calling request thread until it closes or
    // waits for its next head outside.
    void serve(std::shared_ptr<Connection> connection, const std::shared_ptr<zyl::WakeFd>& wake);
    // Hands a connection whose head is complete to a request thread; false once the run ends.
    bool resume(const std::shared_ptr<Connection>& connection);

    Limits m_limits;
    std::mutex m_mutex;
    std::map<std::string, unsigned> m_open;  // open connections by address
    std::set<std::string> m_exempt;
    std::shared_ptr<zyl::WakeFd> m_wake;  // one per run, raised by stop()
    std::shared_ptr<Waiting> m_waiting;   // one per run
    Queue* m_queue = nullptr;             // the run's request threads, while they take work
};

}  // namespace kesl::http
