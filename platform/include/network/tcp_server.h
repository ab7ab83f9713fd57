#pragma once

#include "network/address.h"
#include "network/socket.h"
#include "zyl/error.h"

namespace network {

// Polled TCP server skeleton: the owner calls update() from its loop; each accepted
// client is handed to handleConnection().
class TCPServer {
public:
    TCPServer() = default;
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;
    virtual ~TCPServer() = default;

    // The socket stays the caller's and must outlive the server's use of it.
    void setEndpoint(ServerSocket& endpoint) { m_endpoint = &endpoint; }

    // Opens the endpoint for the address's version, binds it and listens.
    zyl::ErrorE begin(const NetworkAddress& address);
    // Accepts at most one waiting client; always Ok.
    zyl::ErrorE update();
    zyl::ErrorE end();

protected:
    // The base version closes the connection.
    virtual void handleConnection(Session&& session);

    ServerSocket* endpoint() const { return m_endpoint; }

private:
    ServerSocket* m_endpoint = nullptr;
};

}  // namespace network
