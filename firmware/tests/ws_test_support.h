#pragma once

// Test helpers for the local websocket server: node `ws` clients driven through the line
// protocol of peers/ws_clients.js, and a server on a free port.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
        nlohmann::json cmd = {{"cmd", "connect"}, {"id", id}, {"url", url}};
        if (!origin.empty()) cmd["origin"] = origin;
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

}  // namespace wstest
