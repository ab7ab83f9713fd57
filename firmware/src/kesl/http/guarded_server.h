#pragma once

// The HTTP server with bounded connections: a request's headers and body must arrive within the
// receive limit, an idle keep-alive connection is closed after the idle limit, and one client
// address holds at most a fixed number of connections at a time (the station's own loopback
// clients excepted, as in the rate limiter). Slow or idle clients therefore cannot hold every
// request thread. Only the HTTP service's own sources include this header.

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

private:
    bool process_and_close_socket(socket_t sock) override;
    bool admit(const std::string& address);
    void release(const std::string& address);

    Limits m_limits;
    std::mutex m_mutex;
    std::map<std::string, unsigned> m_open;  // open connections by address
    std::set<std::string> m_exempt;
    std::shared_ptr<zyl::WakeFd> m_wake;  // one per run, raised by stop()
};

}  // namespace kesl::http
