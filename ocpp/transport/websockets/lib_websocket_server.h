#ifndef OCPP_WEBSOCKETS_LIB_WEBSOCKET_SERVER_H
#define OCPP_WEBSOCKETS_LIB_WEBSOCKET_SERVER_H

#include "tools/helpers/queue.h"
#include "websockets/iwebsocket_server.h"
#include "websockets/url.h"
#include "websockets/websocket_common.h"

#include <libwebsockets.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ocpp {
namespace websockets {

/** @brief Websocket server on libwebsockets with optional basic authentication and mutual TLS */
class LibWebsocketServer : public IWebsocketServer
{
  public:
    class Client;

    LibWebsocketServer();
    virtual ~LibWebsocketServer();

    LibWebsocketServer(const LibWebsocketServer&)            = delete;
    LibWebsocketServer& operator=(const LibWebsocketServer&) = delete;

    bool start(const std::string&        url,
               const std::string&        protocol,
               const Credentials&        credentials,
               std::chrono::milliseconds ping_interval) override;
    bool stop() override;
    void registerListener(IListener& listener) override { m_listener = &listener; }

  private:
    IListener*                   m_listener;
    std::unique_ptr<std::thread> m_thread;
    std::atomic<bool>            m_end;
    Url                          m_url;
    std::string                  m_protocol;
    Credentials                  m_credentials;
    struct lws_context*          m_context;
    /** @brief Guards m_context between a stop's wake-up and the service thread's destruction */
    std::mutex                   m_context_mutex;
    /** @brief Client TLS context handed to libwebsockets for wss, owned */
    SSL_CTX*                     m_client_ssl_ctx;
    lws_retry_bo_t               m_retry_policy;
    struct lws_protocols         m_protocols[2];
    /** @brief Remote address of each connection, from its network filter step to its destruction */
    std::unordered_map<struct lws*, std::string> m_remote_addresses;
    /** @brief Remote address of the connection being accepted */
    std::string                                                   m_pending_address;
    std::unordered_map<struct lws*, std::shared_ptr<IClient>> m_clients;

    void       process();
    void       freeClientSslContext();
    int        checkUpgrade(struct lws* wsi, const char* upgrade);
    int        refuseUpgrade(struct lws* wsi);
    static int eventCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
    int        onEvent(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
};

/** @brief One connection accepted by the server */
class LibWebsocketServer::Client : public IWebsocketServer::IClient
{
    friend class LibWebsocketServer;

  public:
    using SendMsg = ocpp::websockets::SendMsg;

    Client(struct lws* wsi, const std::string& ip_address);
    virtual ~Client();

    Client(const Client&)            = delete;
    Client& operator=(const Client&) = delete;

    const std::string& ipAddress() const override { return m_ip_address; }
    /** @brief Returns whether the connection was up */
    bool disconnect(bool notify) override;
    bool isConnected() override { return m_connected; }
    bool send(const void* data, size_t size) override;
    void registerListener(IListener& listener) override { m_listener = &listener; }

  private:
    struct lws*             m_wsi;
    std::string             m_ip_address;
    std::atomic<bool>       m_connected;
    std::atomic<IListener*> m_listener;
    SendQueue               m_send_msgs;
    MessageAssembler        m_rx;
    /** @brief Guards the connection handle against its closing while another thread wakes it */
    std::mutex    m_wsi_mutex;
    std::uint16_t m_close_status;
    /** @brief Whether the close frame went out: the peer's close frame then ends the connection */
    bool m_close_sent;

    /** @brief Marks the connection as closed by libwebsockets */
    void closed();
};

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_LIB_WEBSOCKET_SERVER_H
