#ifndef OCPP_RPC_RPC_CLIENT_H
#define OCPP_RPC_RPC_CLIENT_H

#include "rpc/rpc_base.h"
#include "websockets/iwebsocket_client.h"

#include <mutex>
#include <string>

namespace ocpp {
namespace rpc {

/** @brief OCPP-J RPC over one websocket client */
class RpcClient : public RpcBase, public ocpp::websockets::IWebsocketClient::IListener
{
  public:
    class IListener;

    /** @brief Registers itself as the websocket client's listener */
    RpcClient(ocpp::websockets::IWebsocketClient& websocket,
              const std::string&                    protocol,
              RpcPool*                              pool             = nullptr,
              std::chrono::milliseconds             late_result_keep = LATE_RESULT_KEEP);
    virtual ~RpcClient();

    void registerClientListener(IListener& listener) { m_listener = &listener; }

    /** @brief Starts connecting; true means connecting has begun, not that the link is up */
    bool start(const std::string&                                       url,
               const ocpp::websockets::IWebsocketClient::Credentials& credentials,
               std::chrono::milliseconds                                connect_timeout,
               std::chrono::milliseconds                                retry_interval,
               std::chrono::milliseconds                                ping_interval);
    bool stop();

    bool isConnected() const override;

    void wsClientConnected() override;
    void wsClientFailed() override;
    void wsClientDisconnected() override;
    void wsClientError() override;
    void wsClientDataReceived(const void* data, size_t size) override;

  protected:
    bool doSend(const std::string& msg) override;

  private:
    ocpp::websockets::IWebsocketClient& m_websocket;
    std::string                         m_protocol;
    IListener*                          m_listener;
    bool                                m_started;
    std::mutex                          m_stop_mutex;
};

/** @brief Receiver of the connection events (called on the websocket's service thread) */
class RpcClient::IListener
{
  public:
    virtual ~IListener() { }
    virtual void rpcClientConnected() = 0;
    virtual void rpcClientFailed()    = 0;
};

} // namespace rpc
} // namespace ocpp

#endif // OCPP_RPC_RPC_CLIENT_H
