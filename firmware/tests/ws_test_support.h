#pragma once

// Test helpers for the local websocket server: node `ws` clients driven through the line
// protocol of peers/ws_clients.js, and a server on a free port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "../../ocpp/tests/node_peer.h"
#include "kesl/ws/kesl_websocket_service.h"

namespace wstest {

using Clock = std::chrono::steady_clock;

// Clients of one node process, told apart by an id.
class WsClients {
public:
    WsClients() {
        m_started = m_peer.startProgram("node", {std::string(KESL_SOURCE_DIR) + "/firmware/tests/peers/ws_clients.js"});
    }
    bool started() const { return m_started; }

    void connect(std::string const& id, std::string const& url, std::string const& origin = "") {
        connectFrom(id, url, "", "", origin);
    }
    // From a local address of the test's choice (another loopback address: a client other than
    // the station itself), with an Authorization header when not empty.
    void connectFrom(std::string const& id, std::string const& url, std::string const& from,
                     std::string const& authorization = "", std::string const& origin = "") {
        nlohmann::json cmd = {{"cmd", "connect"}, {"id", id}, {"url", url}};
        if (!origin.empty()) cmd["origin"] = origin;
        if (!from.empty()) cmd["from"] = from;
        if (!authorization.empty()) cmd["authorization"] = authorization;
        m_peer.command(cmd.dump());
    }
    void send(std::string const& id, std::string const& text) {
        m_peer.command(nlohmann::json{{"cmd", "send"}, {"id", id}, {"text", text}}.dump());
    }
    void close(std::string const& id) { m_peer.command(nlohmann::json{{"cmd", "close"}, {"id", id}}.dump()); }

    // 101 for an open connection, the HTTP status of a refused handshake, 0 when neither came.
    int handshake(std::string const& id) {
        auto event = take("handshake", id);
        return event ? (*event)["status"].GetInt() : 0;
    }
    bool opened(std::string const& id) { return handshake(id) == 101; }
    // Close code, 0 when the connection did not close in time.
    int closed(std::string const& id) {
        auto event = take("close", id);
        return event ? (*event)["code"].GetInt() : 0;
    }

    // The next message of the client (of the given "event" kind when not empty), or null.
    nlohmann::json next(std::string const& id, std::string const& kind = "",
                        std::chrono::milliseconds timeout = peertest::EVENT_TIMEOUT) {
        auto event = m_peer.waitFor(
            "message",
            [&](rapidjson::Document const& doc) {
                if (peertest::text(doc, "id") != id) return false;
                if (kind.empty()) return true;
                nlohmann::json const parsed = nlohmann::json::parse(peertest::text(doc, "text"), nullptr, false);
                return parsed.is_object() && parsed.value("event", "") == kind;
            },
            timeout);
        if (!event) return nullptr;
        return nlohmann::json::parse(peertest::text(*event, "text"), nullptr, false);
    }
    // The next message of the client that has the member, or null.
    nlohmann::json nextHaving(std::string const& id, std::string const& member) {
        auto event = m_peer.waitFor("message", [&](rapidjson::Document const& doc) {
            if (peertest::text(doc, "id") != id) return false;
            nlohmann::json const parsed = nlohmann::json::parse(peertest::text(doc, "text"), nullptr, false);
            return parsed.is_object() && parsed.contains(member);
        });
        if (!event) return nullptr;
        return nlohmann::json::parse(peertest::text(*event, "text"), nullptr, false);
    }
    int count(std::string const& name) { return m_peer.count(name); }

private:
    peertest::NodePeer::Event take(char const* name, std::string const& id) {
        return m_peer.waitFor(name, [&](rapidjson::Document const& doc) { return peertest::text(doc, "id") == id; });
    }

    peertest::NodePeer m_peer;
    bool m_started = false;
};

// A TCP port free on the dual-stack wildcard when asked (for a child process's config).
inline uint16_t freeTcpPort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin6_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

// True once something accepts TCP connections on 127.0.0.1:port.
inline bool acceptsConnections(uint16_t port) {
    return peertest::waitUntil([port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    });
}

// Settings for a server on a free port of the dual-stack wildcard.
inline kesl::ws::WebsocketSettings freePortSettings() {
    kesl::ws::WebsocketSettings settings;
    settings.port = 0;
    return settings;
}

// A started server; the url of a client's connection to it.
class Server {
public:
    explicit Server(kesl::ws::WebsocketSettings settings = freePortSettings()) : service(std::move(settings)) {
        EXPECT_TRUE(service.start());
        EXPECT_TRUE(peertest::waitUntil([this] { return service.boundPort() != 0; }));
    }
    ~Server() { service.stop(); }

    std::string url(std::string const& host = "127.0.0.1") const {
        return "ws://" + host + ":" + std::to_string(service.boundPort()) + "/";
    }

    kesl::ws::KESLWebsocketService service;
};

// A websocket client on a plain socket with a small receive buffer, which reads only when
// told to: the client that stops reading after its handshake.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || !write(request)) return;
        // The answer's head, byte by byte, so that no frame behind it is taken along.
        std::string head;
        char byte = 0;
        while (head.find("\r\n\r\n") == std::string::npos && readSome(&byte, 1) == 1) head += byte;
        m_open = head.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~RawClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RawClient(RawClient const&) = delete;
    RawClient& operator=(RawClient const&) = delete;

    bool open() const { return m_open; }

    // One masked text frame (mask 0: the payload goes as it is).
    bool sendText(std::string const& text) {
        std::string frame = {'\x81'};
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xFF);
        }
        frame += std::string(4, '\0');
        return write(frame + text);
    }

    // Reads on until the server's close frame and returns its code; 0 when the connection
    // ended without one or nothing came for `idle`. `texts` counts the text frames before it.
    int readUntilClose(size_t& texts, std::chrono::milliseconds idle = std::chrono::milliseconds(20000)) {
        texts = 0;
        for (;;) {
            uint8_t head[2];
            if (!readAll(head, 2, idle)) return 0;
            uint64_t length = head[1] & 0x7F;
            if (length >= 126) {
                uint8_t extended[8];
                const size_t n = length == 126 ? 2 : 8;
                if (!readAll(extended, n, idle)) return 0;
                length = 0;
                for (size_t i = 0; i < n; ++i) length = (length << 8) | extended[i];
            }
            std::string payload(length, '\0');
            if (!readAll(reinterpret_cast<uint8_t*>(payload.data()), length, idle)) return 0;
            const int opcode = head[0] & 0x0F;
            if (opcode == 0x8) {
                return payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1])
                                           : 1005;
            }
            if (opcode == 0x1) ++texts;
        }
    }

private:
    bool write(std::string const& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    ssize_t readSome(void* out, size_t n, std::chrono::milliseconds idle = std::chrono::milliseconds(20000)) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(idle.count())) <= 0) return -1;
        return ::recv(m_fd, out, n, 0);
    }
    bool readAll(uint8_t* out, size_t n, std::chrono::milliseconds idle) {
        for (size_t have = 0; have < n;) {
            const ssize_t got = readSome(out + have, n - have, idle);
            if (got <= 0) return false;
            have += static_cast<size_t>(got);
        }
        return true;
    }

    int m_fd = -1;
    bool m_open = false;
};

}  // namespace wstest
