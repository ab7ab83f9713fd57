#ifndef OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_H
#define OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_H

#include "tools/helpers/queue.h"
#include "websockets/iwebsocket_client.h"
#include "websockets/url.h"
#include "websockets/websocket_common.h"

#include <libwebsockets.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace ocpp {
namespace websockets {

/** @brief Websocket client on libwebsockets with one service thread per client */
class LibWebsocketClient : public IWebsocketClient
{
  public:
    using SendMsg = ocpp::websockets::SendMsg;

    LibWebsocketClient();
    virtual ~LibWebsocketClient();

    LibWebsocketClient(const LibWebsocketClient&)            = delete;
    LibWebsocketClient& operator=(const LibWebsocketClient&) = delete;

    bool connect(const std::string&        url,
                 const std::string&        protocol,
                 const Credentials&        credentials,
                 std::chrono::milliseconds connect_timeout,
                 std::chrono::milliseconds retry_interval,
                 std::chrono::milliseconds ping_interval) override;
    /** @brief True when a service thread existed and was stopped */
    bool disconnect() override;
    bool isConnected() override { return m_connected; }
    bool send(const void* data, size_t size) override;
    void registerListener(IListener& listener) override { m_listener = &listener; }

  private:
    /** @brief Longest wait for the close handshake when disconnecting */
    static constexpr unsigned int CLOSE_HANDSHAKE_TIMEOUT_MS = 2000u;

    IListener*                   m_listener;
    std::unique_ptr<std::thread> m_thread;
    std::atomic<bool>            m_end;
    std::uint32_t                m_retry_interval;
    std::uint16_t                m_ping_interval;
    bool                         m_connection_error_report;
    Url                          m_url;
    std::string                  m_protocol;
    Credentials                  m_credentials;
    std::atomic<bool>            m_connected;
    struct lws_context*          m_context;
    lws_sorted_usec_list_t       m_schedule_data;
    struct lws*                  m_wsi;
    lws_retry_bo_t               m_retry_policy;
    std::uint16_t                m_retry_count;
    SendQueue                    m_send_msgs;
    MessageAssembler             m_rx;

    /** @brief Authorization header value built at connect, empty without basic authentication */
    std::string m_auth_header;
    /** @brief CA bundle used when no CA certificate is configured */
    std::string m_ca_bundle;
    /** @brief Guards the context pointer between send() and the context's destruction */
    std::mutex m_context_mutex;
    /** @brief Bound to the close handshake started by a disconnect */
    lws_sorted_usec_list_t m_close_timer;
    /** @brief Close status sent on the next writeable step, 0 while the link stays open */
    std::uint16_t          m_close_status;
    /** @brief Whether the close frame went out: the peer's close frame then ends the connection */
    bool                   m_close_sent;
    bool                   m_close_started;
    bool                   m_close_expired;
    struct lws_protocols   m_protocols[2];

    void        process();
    void        scheduleReconnect(struct lws* wsi);
    static void connectCallback(struct lws_sorted_usec_list* sul);
    static void closeTimeoutCallback(struct lws_sorted_usec_list* sul);
    static int  eventCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
    int         onEvent(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
};

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_H
