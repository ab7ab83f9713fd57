// Connection state and libwebsockets event handling shared by the single websocket client and the pool's clients
#ifndef OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_CORE_H
#define OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_CORE_H

#include "websockets/iwebsocket_client.h"
#include "websockets/url.h"
#include "websockets/websocket_common.h"

#include <libwebsockets.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace ocpp {
namespace websockets {

/**
 * @brief One libwebsockets client connection: its settings, its state and the handling of the
 *        client events. The owner supplies the service thread, the scheduling and the tear-down.
 */
class LibWebsocketClientCore : public IWebsocketClient
{
  public:
    using SendMsg = ocpp::websockets::SendMsg;

    LibWebsocketClientCore();
    ~LibWebsocketClientCore() override;

    LibWebsocketClientCore(const LibWebsocketClientCore&)            = delete;
    LibWebsocketClientCore& operator=(const LibWebsocketClientCore&) = delete;

    /** @brief Hands the parameters to open() */
    bool connect(const std::string&        url,
                 const std::string&        protocol,
                 const Credentials&        credentials,
                 std::chrono::milliseconds connect_timeout,
                 std::chrono::milliseconds retry_interval,
                 std::chrono::milliseconds ping_interval) override;
    bool isConnected() override { return m_connected; }
    void registerListener(IListener& listener) override { m_listener = &listener; }

  protected:
    /** @brief Parameters of a connect call */
    struct ConnectRequest
    {
        const std::string&        url;
        const std::string&        protocol;
        const Credentials&        credentials;
        std::chrono::milliseconds connect_timeout;
        std::chrono::milliseconds retry_interval;
        std::chrono::milliseconds ping_interval;
    };

    /** @brief Longest wait for the close handshake when disconnecting */
    static constexpr unsigned int CLOSE_HANDSHAKE_TIMEOUT_MS = 2000u;

    /** @brief The connection of a connect call; false when refused */
    virtual bool open(const ConnectRequest& request) = 0;
    /** @brief A disconnect is under way: failures and losses are not reported */
    virtual bool ending() const = 0;
    /** @brief Whether a link established while ending is dropped at once */
    virtual bool dropLateLink() { return false; }
    /** @brief Called on the closing of the link; true when the close was the disconnect's */
    virtual bool closedOnRequest() = 0;
    /** @brief Next connection attempt after a failure or a loss */
    virtual void scheduleReconnect(struct lws* wsi) = 0;

    /** @brief Parses the URL and builds the Authorization header; false when either is wrong */
    bool prepareLink(const ConnectRequest& request);
    /** @brief State of a new connection: not connected, nothing reported, no close pending */
    void resetLinkState();
    /** @brief Starts a connection attempt on context (and vhost); false when it could not start */
    bool startAttempt(struct lws_context* context, struct lws_vhost* vhost, const char* local_protocol_name);
    /** @brief Handles a client event; returns what the libwebsockets callback returns */
    int clientEvent(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

    IListener*        m_listener;
    std::uint32_t     m_retry_interval;
    std::uint16_t     m_ping_interval;
    bool              m_connection_error_report;
    Url               m_url;
    std::string       m_protocol;
    Credentials       m_credentials;
    std::atomic<bool> m_connected;
    struct lws*       m_wsi;
    lws_retry_bo_t    m_retry_policy;
    std::uint16_t     m_retry_count;
    SendQueue         m_send_msgs;
    MessageAssembler  m_rx;
    /** @brief Authorization header value built at connect, empty without basic authentication */
    std::string m_auth_header;
    /** @brief CA bundle used when no CA certificate is configured */
    std::string m_ca_bundle;
    /** @brief Close status sent on the next writeable step, 0 while the link stays open */
    std::uint16_t m_close_status;
    /** @brief Whether the close frame went out: the peer's close frame then ends the connection */
    bool m_close_sent;
};

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_CORE_H
