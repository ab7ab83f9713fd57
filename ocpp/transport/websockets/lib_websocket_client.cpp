#include "websockets/lib_websocket_client.h"

#include "tools/helpers/thread_name.h"
#include "tools/log/logger.h"

#include <cstring>

namespace ocpp {
namespace websockets {

/** @brief Client served by the calling service thread */
static thread_local LibWebsocketClient* client = nullptr;

/** @brief Name of the client's local protocol */
static const char LOCAL_PROTOCOL_NAME[] = "LibWebsocketClient";

LibWebsocketClient::LibWebsocketClient()
    : m_listener(nullptr),
      m_thread(),
      m_end(false),
      m_retry_interval(0u),
      m_ping_interval(0u),
      m_connection_error_report(false),
      m_url(),
      m_protocol(),
      m_credentials(),
      m_connected(false),
      m_context(nullptr),
      m_schedule_data(),
      m_wsi(nullptr),
      m_retry_policy(),
      m_retry_count(0u),
      m_send_msgs(),
      m_rx(),
      m_auth_header(),
      m_ca_bundle(),
      m_context_mutex(),
      m_close_timer(),
      m_close_status(0u),
      m_close_sent(false),
      m_close_started(false),
      m_close_expired(false),
      m_protocols()
{
    std::memset(&m_schedule_data, 0, sizeof(m_schedule_data));
    std::memset(&m_close_timer, 0, sizeof(m_close_timer));
    std::memset(&m_retry_policy, 0, sizeof(m_retry_policy));
    std::memset(m_protocols, 0, sizeof(m_protocols));
    m_protocols[0].name     = LOCAL_PROTOCOL_NAME;
    m_protocols[0].callback = &LibWebsocketClient::eventCallback;
}

LibWebsocketClient::~LibWebsocketClient()
{
    disconnect();
}

bool LibWebsocketClient::connect(const std::string&        url,
                                 const std::string&        protocol,
                                 const Credentials&        credentials,
                                 std::chrono::milliseconds connect_timeout,
                                 std::chrono::milliseconds retry_interval,
                                 std::chrono::milliseconds ping_interval)
{
    if (m_thread || (m_listener == nullptr))
    {
        return false;
    }

    if (!parseWebsocketUrl(url, m_url))
    {
        return false;
    }
    const bool secure = (m_url.protocol() == "wss");

    m_credentials = credentials;
    if (!buildClientAuthHeader(m_credentials, m_auth_header))
    {
        return false;
    }
    setupLwsLogs();

    struct lws_context_creation_info info;
    fillClientContextInfo(info, m_protocols, secure, static_cast<unsigned int>(connect_timeout.count() / 1000),
                          m_credentials, m_ca_bundle);

    struct lws_context* context = lws_create_context(&info);
    if (context == nullptr)
    {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_context_mutex);
        m_context = context;
    }

    std::memset(&m_schedule_data, 0, sizeof(m_schedule_data));
    std::memset(&m_close_timer, 0, sizeof(m_close_timer));
    lws_sul_schedule(m_context, 0, &m_schedule_data, &LibWebsocketClient::connectCallback, 1);

    m_end                     = false;
    m_connection_error_report = false;
    m_connected               = false;
    m_close_status            = 0u;
    m_close_sent              = false;
    m_close_started           = false;
    m_close_expired           = false;
    m_wsi                     = nullptr;
    m_retry_count             = 0u;
    m_retry_interval          = static_cast<std::uint32_t>(retry_interval.count());
    m_ping_interval           = static_cast<std::uint16_t>(ping_interval.count() / 1000);
    m_protocol                = protocol;
    m_thread                  = std::make_unique<std::thread>(&LibWebsocketClient::process, this);
    return true;
}

bool LibWebsocketClient::disconnect()
{
    if (!m_thread)
    {
        return false;
    }

    m_end = true;
    m_send_msgs.clear();
    {
        std::lock_guard<std::mutex> lock(m_context_mutex);
        if (m_context != nullptr)
        {
            lws_cancel_service(m_context);
        }
    }
    releaseThread(m_thread);
    m_connected = false;
    return true;
}

bool LibWebsocketClient::send(const void* data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_context_mutex);
    if (!m_connected || (m_context == nullptr))
    {
        return false;
    }
    if (!m_send_msgs.push(data, size))
    {
        return false;
    }
    lws_cancel_service(m_context);
    return true;
}

void LibWebsocketClient::process()
{
    ocpp::helpers::setThreadName("OCPP-WS-Client");
    client = this;
    blockSigPipe();

    struct lws_context* context = m_context;
    // After a disconnect request the loop goes on until the close handshake ends or times out
    while (!m_end || (m_connected && !m_close_expired))
    {
        if (lws_service(context, 0) < 0)
        {
            if (!m_end)
            {
                disconnect();
                if (m_listener != nullptr)
                {
                    m_listener->wsClientError();
                }
            }
            break;
        }
    }

    sleepMs(50u);
    std::lock_guard<std::mutex> lock(m_context_mutex);
    lws_context_destroy(context);
    if (m_context == context)
    {
        m_context = nullptr;
    }
    client = nullptr;
}

void LibWebsocketClient::scheduleReconnect(struct lws* wsi)
{
    m_retry_count = 0u;
    lws_retry_sul_schedule_retry_wsi(wsi, &m_schedule_data, &LibWebsocketClient::connectCallback, &m_retry_count);
}

void LibWebsocketClient::connectCallback(struct lws_sorted_usec_list* sul)
{
    LibWebsocketClient* self = client;
    if ((self == nullptr) || self->m_end)
    {
        return;
    }

    fillClientRetryPolicy(self->m_retry_policy, self->m_retry_interval, self->m_ping_interval);

    struct lws_client_connect_info info;
    std::memset(&info, 0, sizeof(info));
    info.context = self->m_context;
    fillClientConnectInfo(info, self->m_url, self->m_credentials, self->m_protocol);
    info.userdata              = self;
    info.pwsi                  = &self->m_wsi;
    info.local_protocol_name   = LOCAL_PROTOCOL_NAME;
    info.retry_and_idle_policy = &self->m_retry_policy;

    if ((lws_client_connect_via_info(&info) == nullptr) && (self->m_retry_interval != 0u))
    {
        self->m_retry_count = 0u;
        lws_retry_sul_schedule(self->m_context, 0, sul, &self->m_retry_policy, &LibWebsocketClient::connectCallback,
                               &self->m_retry_count);
    }
}

void LibWebsocketClient::closeTimeoutCallback(struct lws_sorted_usec_list* sul)
{
    LibWebsocketClient* self = client;
    if (self != nullptr)
    {
        self->m_close_expired = true;
    }
}

int LibWebsocketClient::eventCallback(
    struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len)
{
    LibWebsocketClient* self = client;
    if (self == nullptr)
    {
        return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
    return self->onEvent(wsi, reason, user, in, len);
}

int LibWebsocketClient::onEvent(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len)
{
    switch (reason)
    {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        // A connection closed before the upgrade (a refused TLS handshake may end so) failed as well
        case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        {
            m_wsi = nullptr;
            if (m_end)
            {
                break;
            }
            if (!m_connection_error_report)
            {
                m_connection_error_report = true;
                if (m_listener != nullptr)
                {
                    m_listener->wsClientFailed();
                }
            }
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
                return 1;
            }
            break;
        }

        case LWS_CALLBACK_CLIENT_ESTABLISHED:
        {
            if (m_end)
            {
                // The disconnect came during the handshake, before a close could be started: drop
                // the link at once, else the service loop would wait for a close nobody starts
                m_wsi = nullptr;
                return -1;
            }
            m_wsi          = wsi;
            m_close_status = 0u;
            m_close_sent   = false;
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

        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        {
            if (!m_end)
            {
                if (m_connected && (m_wsi != nullptr) && !m_send_msgs.isEmpty())
                {
                    lws_callback_on_writable(m_wsi);
                }
            }
            else if (m_connected && (m_wsi != nullptr) && !m_close_started)
            {
                // Disconnect requested: close with status 1000 on the next writeable step
                m_close_started = true;
                if (m_close_status == 0u)
                {
                    m_close_status = LWS_CLOSE_STATUS_NORMAL;
                }
                lws_callback_on_writable(m_wsi);
                lws_sul_schedule(lws_get_context(wsi), 0, &m_close_timer, &LibWebsocketClient::closeTimeoutCallback,
                                 static_cast<lws_usec_t>(CLOSE_HANDSHAKE_TIMEOUT_MS) * LWS_US_PER_MS);
            }
            break;
        }

        case LWS_CALLBACK_CLIENT_CLOSED:
        {
            m_connected    = false;
            m_wsi          = nullptr;
            m_close_status = 0u;
            m_close_sent   = false;
            m_rx.clear();
            if (m_end)
            {
                m_send_msgs.clear();
                break;
            }
            if (m_listener != nullptr)
            {
                m_listener->wsClientDisconnected();
            }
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
