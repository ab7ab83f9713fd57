/*
 * Runs the listening side of a TCP service on an endpoint that must be set before any call.
 * begin() opens, configures, binds and listens, in that order; update() is then called repeatedly
 * and accepts at most one client per call. An accepted client travels as a Session into
 * handleConnection, which owns it from then on.
 */
#include "network/tcp_server.h"

#include <fmt/format.h>

#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/thread.h"

namespace network {

zyl::ErrorE TCPServer::begin(const NetworkAddress& address) {
    ZYL_ASSERT(m_endpoint != nullptr);
    LOG_INFO("Opening TCP socket: {}", zyl::string::toString(address.getIPVer()));

    zyl::ErrorE rc = m_endpoint->open(address.getIPVer(), ComTypeE::Stream, IPProtoE::TCP);
    LOG_INFO("Starting TCP server ->");
    if (rc != zyl::ErrorE::Ok) {
        // In fmt a doubled brace prints one literal brace, so "{{{}}}" shows the error name inside
        // braces.
        LOG_ERROR("Could not open socket {{{}}}", zyl::string::toString(rc));
        return rc;
    }

    // This has to come before bind, which is when the option takes effect. It lets a restarted
    // server bind its port while old connections still linger in TIME_WAIT.
    rc = m_endpoint->setBool(SocketBase::BoolE::ReuseAddress, true);
    if (rc != zyl::ErrorE::Ok) {
        LOG_ERROR("Could not set socket option {{{}}}", zyl::string::toString(rc));
        return rc;
    }

    LOG_INFO("Binding address ..");
    rc = m_endpoint->bind(address);
    if (rc != zyl::ErrorE::Ok) {
        LOG_ERROR("Could not bind address {} {{{}}}", zyl::string::toString(address), zyl::string::toString(rc));
        return rc;
    }

    LOG_INFO("Opening server socket for listening ..");
    rc = m_endpoint->listen(4096);
    if (rc != zyl::ErrorE::Ok) {
        LOG_ERROR("Could not enable listening on socket {{{}}}", zyl::string::toString(rc));
        return rc;
    }

    LOG_INFO("TCP server ready!");
    return zyl::ErrorE::Ok;
}

zyl::ErrorE TCPServer::update() {
    ZYL_ASSERT(m_endpoint != nullptr);
    bool readable = false;
    zyl::ErrorE rc = m_endpoint->is(SockEventE::Readable, readable);
    // Nothing is waiting, which is the normal idle case. Returning here keeps a blocking endpoint
    // from hanging in accept.
    if (rc == zyl::ErrorE::OpWouldBlock || (rc == zyl::ErrorE::Ok && !readable)) return zyl::ErrorE::Ok;
    if (rc != zyl::ErrorE::Ok) {
        LOG_ERROR("Accept failed {{{}:{}}}", zyl::string::toString(rc), m_endpoint->getLastSysError());
        // The pause stops a lasting failure from turning the caller's loop into a busy spin that
        // floods the log. Ok is returned so that one failed poll does not end the server.
        zyl::thread::sleepFor(10);
        return zyl::ErrorE::Ok;
    }

    Session session;
    rc = m_endpoint->accept(session);
    if (rc == zyl::ErrorE::Ok) {
        LOG_INFO("Client {} accepted!", zyl::string::toString(session.remoteAddress()));
        handleConnection(std::move(session));
    } else if (rc != zyl::ErrorE::OpWouldBlock) {
        LOG_ERROR("Accept failed {{{}:{}}}", zyl::string::toString(rc), m_endpoint->getLastSysError());
        zyl::thread::sleepFor(10);
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE TCPServer::end() {
    ZYL_ASSERT(m_endpoint != nullptr);
    return zyl::ErrorE::Ok;
}

// This implementation serves nothing: it moves the session into a local, closes the socket if
// there is one, and lets the local release the rest.
void TCPServer::handleConnection(Session&& session) {
    Session closing(std::move(session));
    if (closing.hasSocket()) closing.socket().close();
}

}  // namespace network
