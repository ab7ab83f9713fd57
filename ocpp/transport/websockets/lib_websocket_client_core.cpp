// Connection state and libwebsockets event handling shared by the websocket clients
#include "websockets/lib_websocket_client_core.h"

#include "tools/log/logger.h"

#include <cstring>

namespace ocpp {
namespace websockets {

// Holds one connection's settings and state, and turns libwebsockets client events into listener
// calls and reconnects. A connect call goes to the derived class through open(), which can check
// the request with prepareLink(), clear old state with resetLinkState() and later begin a link
// with startAttempt(). Events then arrive in clientEvent(), which asks the derived class through
// ending(), dropLateLink() and closedOnRequest() whether a disconnect explains them, and leaves
// the timing of the next attempt to scheduleReconnect(). The close status and close-sent flag
// carry the close handshake from one event to the next.
LibWebsocketClientCore::LibWebsocketClientCore()
    : m_listener(nullptr),
      m_retry_interval(0u),
      m_ping_interval(0u),
      m_connection_error_report(false),
      m_url(),
      m_protocol(),
      m_credentials(),
      m_connected(false),
      m_wsi(nullptr),
      m_retry_policy(),
      m_retry_count(0u),
      m_send_msgs(),
      m_rx(),
      m_auth_header(),
      m_ca_bundle(),
      m_close_status(0u),
      m_close_sent(false)
{
    std::memset(&m_retry_policy, 0, sizeof(m_retry_policy));
}

LibWebsocketClientCore::~LibWebsocketClientCore() = default;

bool LibWebsocketClientCore::connect(const std::string&        url,
                                     const std::string&        protocol,
                                     const Credentials&        credentials,
                                     std::chrono::milliseconds connect_timeout,
                                     std::chrono::milliseconds retry_interval,
                                     std::chrono::milliseconds ping_interval)
{
    // The request holds references to the caller's strings and credentials, so open() must copy
    // whatever it needs after this call returns.
    const ConnectRequest request{url, protocol, credentials, connect_timeout, retry_interval, ping_interval};
    return open(request);
}

bool LibWebsocketClientCore::prepareLink(const ConnectRequest& request)
{
    // The header is built only once the URL has parsed. Both results stay in members, so later
    // attempts reuse them without the request.
    return parseWebsocketUrl(request.url, m_url) && buildClientAuthHeader(request.credentials, m_auth_header);
}

void LibWebsocketClientCore::resetLinkState()
{
    m_connection_error_report = false;
    m_connected               = false;
    m_close_status            = 0u;
    m_close_sent              = false;
}

bool LibWebsocketClientCore::startAttempt(struct lws_context* context,
                                          struct lws_vhost*   vhost,
                                          const char*         local_protocol_name)
{
    struct lws_client_connect_info info;
    std::memset(&info, 0, sizeof(info));
    info.context = context;
    info.vhost   = vhost;
    fillClientConnectInfo(info, m_url, m_credentials, m_protocol);
    // Comes back as the user argument of the connection's callbacks, which is how a static
    // callback finds its object.
    info.userdata              = this;
    // libwebsockets stores the handle here early, even before the call below returns, so a
    // handshake still in progress can be found and aborted through m_wsi.
    info.pwsi                  = &m_wsi;
    info.local_protocol_name   = local_protocol_name;
    info.retry_and_idle_policy = &m_retry_policy;
    return lws_client_connect_via_info(&info) != nullptr;
}

int LibWebsocketClientCore::clientEvent(
    struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len)
{
    switch (reason)
    {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        // A connection closed before the upgrade (a refused TLS handshake may end so) failed as well
        case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        {
            m_wsi = nullptr;
            if (ending())
            {
                break;
            }
            // Nothing in this handler clears the flag, so a series of failed retries reaches the
            // listener as one failure.
            if (!m_connection_error_report)
            {
                m_connection_error_report = true;
                if (m_listener != nullptr)
                {
                    m_listener->wsClientFailed();
                }
            }
            // An interval of 0 means no reconnecting: the event then just falls through to the
            // default handler.
            if (m_retry_interval != 0u)
            {
                scheduleReconnect(wsi);
                return 0;
            }
            break;
        }

        case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH:
        {
            if (!checkSelectedProtocol(wsi, m_protocol))
            {
                OCPP_LOG_ERROR << "Websocket: server did not select the subprotocol " << m_protocol;
                // A non-zero result here makes libwebsockets abandon the handshake, so ESTABLISHED
                // does not follow.
                return 1;
            }
            break;
        }

        case LWS_CALLBACK_CLIENT_ESTABLISHED:
        {
            if (dropLateLink())
            {
                m_wsi = nullptr;
                return -1;
            }
            m_wsi          = wsi;
            m_close_status = 0u;
            m_close_sent   = false;
            // Set before the listener is told, because a send() made from within
            // wsClientConnected() may test this flag.
            m_connected    = true;
            if (m_listener != nullptr)
            {
                m_listener->wsClientConnected();
            }
            break;
        }

        case LWS_CALLBACK_CLIENT_RECEIVE:
            clientReceive(wsi, in, len, m_rx, m_listener, m_close_status);
            break;

        case LWS_CALLBACK_CLIENT_WRITEABLE:
            if (!clientWriteable(wsi, m_close_status, m_close_sent, m_send_msgs))
            {
                return -1;
            }
            break;

        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            if (m_close_sent)
            {
                // The answer to our close frame: the handshake is complete
                return -1;
            }
            break;

        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        {
            if (!m_auth_header.empty() && !appendAuthorizationHeader(wsi, m_auth_header, in, len))
            {
                return -1;
            }
            break;
        }

        case LWS_CALLBACK_CLIENT_CLOSED:
        {
            // The link state is cleared before any hook or listener runs, so they already see the
            // connection as gone.
            m_connected    = false;
            m_wsi          = nullptr;
            m_close_status = 0u;
            m_close_sent   = false;
            m_rx.clear();
            // A requested close ends here: the listener hears no loss and no reconnect is
            // scheduled.
            if (closedOnRequest())
            {
                break;
            }
            if (m_listener != nullptr)
            {
                m_listener->wsClientDisconnected();
            }
            // Messages queued for the lost link are dropped, so they do not go out on the next
            // one.
            m_send_msgs.clear();
            if (m_retry_interval != 0u)
            {
                scheduleReconnect(wsi);
                return 0;
            }
            break;
        }

        default:
            break;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

} // namespace websockets
} // namespace ocpp
