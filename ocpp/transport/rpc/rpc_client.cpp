/*
 * Ties the OCPP-J call layer to one websocket client: text received from the socket goes into the
 * base class, and frames the base class sends leave through doSend. Connection success and failure
 * are reported to the client listener, while loss of the link and errors go to the RPC listener.
 * Both listeners have to be registered before start, which refuses otherwise. A mutex and
 * m_started keep a start and a stop from overlapping.
 */
#include "rpc/rpc_client.h"

namespace ocpp {
namespace rpc {

RpcClient::RpcClient(ocpp::websockets::IWebsocketClient& websocket,
                     const std::string&                    protocol,
                     RpcPool*                              pool,
                     std::chrono::milliseconds             late_result_keep)
    : RpcBase(pool, late_result_keep), m_websocket(websocket), m_protocol(protocol), m_listener(nullptr), m_started(false), m_stop_mutex()
{
    // Any other protocol string keeps the base class defaults.
    if (m_protocol == "ocpp1.6")
    {
        setFormatViolationCode("FormationViolation");
    }
    else if (m_protocol == "ocpp2.0.1")
    {
        setFormatViolationCode("FormatViolation");
        setOcpp201Codes(true);
    }
    m_websocket.registerListener(*this);
}

RpcClient::~RpcClient()
{
    stop();
}

bool RpcClient::start(const std::string&                                       url,
                      const ocpp::websockets::IWebsocketClient::Credentials& credentials,
                      std::chrono::milliseconds                                connect_timeout,
                      std::chrono::milliseconds                                retry_interval,
                      std::chrono::milliseconds                                ping_interval)
{
    // A start and a stop may come from two threads (the owner's and a reconnection job)
    std::lock_guard<std::mutex> lock(m_stop_mutex);
    if (m_started || (m_listener == nullptr) || (rpcListener() == nullptr))
    {
        return false;
    }
    // Ready to receive before the link can deliver a frame
    RpcBase::start();
    if (!m_websocket.connect(url, m_protocol, credentials, connect_timeout, retry_interval, ping_interval))
    {
        // The receive side is already running here, so it is taken down again; m_started stays
        // false and start can be tried again.
        RpcBase::stop();
        return false;
    }
    m_started = true;
    return true;
}

bool RpcClient::stop()
{
    // Does not wait for the lock: during a running start or stop it returns false at once, so
    // false does not mean that the link is down.
    std::unique_lock<std::mutex> lock(m_stop_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !m_started)
    {
        return false;
    }
    // Reverse order of start: the link closes while the receive side can still take its last
    // frames.
    const bool ret = m_websocket.disconnect();
    RpcBase::stop();
    m_started = false;
    return ret;
}

bool RpcClient::isConnected() const
{
    return m_websocket.isConnected();
}

bool RpcClient::doSend(const std::string& msg)
{
    return m_websocket.send(msg.c_str(), msg.size());
}

void RpcClient::wsClientConnected()
{
    if (m_listener != nullptr)
    {
        m_listener->rpcClientConnected();
    }
}

void RpcClient::wsClientFailed()
{
    if (m_listener != nullptr)
    {
        m_listener->rpcClientFailed();
    }
}

void RpcClient::wsClientDisconnected()
{
    // Ends the call in progress before the listener learns of the loss.
    processDisconnected();
    if (rpcListener() != nullptr)
    {
        rpcListener()->rpcDisconnected();
    }
}

void RpcClient::wsClientError()
{
    if (rpcListener() != nullptr)
    {
        rpcListener()->rpcError();
    }
}

void RpcClient::wsClientDataReceived(const void* data, size_t size)
{
    processReceivedData(data, size);
}

} // namespace rpc
} // namespace ocpp
