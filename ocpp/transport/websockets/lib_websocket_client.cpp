#include "websockets/lib_websocket_client.h"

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

    m_url = Url(url);
    if (!m_url.isValid() || ((m_url.protocol() != "ws") && (m_url.protocol() != "wss")))
    {
        return false;
    }
    const bool secure = (m_url.protocol() == "wss");

    m_credentials = credentials;
    m_auth_header.clear();
    if (!m_credentials.basic_auth_user.empty() &&
        !buildBasicAuthHeader(m_credentials.basic_auth_user, m_credentials.basic_auth_password, m_auth_header))
    {
        OCPP_LOG_ERROR << "Websocket: basic authentication credentials longer than "
                       << MAX_BASIC_AUTH_CREDENTIALS_SIZE << " bytes, connection refused";
        return false;
    }
    setupLwsLogs();

    const unsigned int timeout_secs = static_cast<unsigned int>(connect_timeout.count() / 1000);

    struct lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.port                 = CONTEXT_PORT_NO_LISTEN;
    info.protocols            = m_protocols;
    // TLS set-up only for wss: each global TLS init of libwebsockets 4.1 makes the client TLS
    // contexts of the contexts alive at that moment unreleasable
    info.options              = secure ? LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT : 0;
    info.timeout_secs         = timeout_secs;
    info.connect_timeout_secs = timeout_secs;
    if (secure)
    {
        fillClientTlsInfo(info, m_credentials, m_ca_bundle);
    }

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
    freeSendQueue();
    {
        std::lock_guard<std::mutex> lock(m_context_mutex);
        if (m_context != nullptr)
        {
            lws_cancel_service(m_context);
        }
    }
    if (std::this_thread::get_id() == m_thread->get_id())
    {
        m_thread->detach();
    }
    else
    {
        m_thread->join();
    }
    m_thread.reset();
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
    if (!m_send_msgs.push(std::make_unique<SendMsg>(data, size)))
    {
        return false;
    }
    lws_cancel_service(m_context);
    return true;
}

void LibWebsocketClient::process()
{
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

void LibWebsocketClient::freeSendQueue()
{
    std::unique_ptr<SendMsg> msg;
    while (m_send_msgs.pop(msg, 0u))
    {
        msg.reset();
    }
}

void LibWebsocketClient::connectCallback(struct lws_sorted_usec_list* sul)
{
    LibWebsocketClient* self = client;
    if ((self == nullptr) || self->m_end)
    {
        return;
    }

    self->m_retry_policy.retry_ms_table          = &self->m_retry_interval;
    self->m_retry_policy.retry_ms_table_count    = 1u;
    self->m_retry_policy.conceal_count           = 1u;
    self->m_retry_policy.secs_since_valid_ping   = self->m_ping_interval;
    self->m_retry_policy.secs_since_valid_hangup = static_cast<std::uint16_t>(2u * self->m_ping_interval);
    self->m_retry_policy.jitter_percent          = 20u;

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
            m_wsi          = wsi;
            m_close_status = 0u;
            m_connected    = true;
            if (m_listener != nullptr)
            {
                m_listener->wsClientConnected();
            }
            break;
        }

        case LWS_CALLBACK_CLIENT_RECEIVE:
        {
            if ((m_listener == nullptr) || (m_close_status != 0u))
            {
                break;
            }
            switch (m_rx.add(wsi, in, len))
            {
                case MessageAssembler::Result::WHOLE:
                    m_listener->wsClientDataReceived(in, len);
                    break;
                case MessageAssembler::Result::COMPLETE:
                    m_listener->wsClientDataReceived(m_rx.data(), m_rx.size());
                    m_rx.clear();
                    break;
                case MessageAssembler::Result::TOO_LARGE:
                    // Closed from the writeable step: closing inside the receive step crashes libwebsockets
                    OCPP_LOG_ERROR << "Websocket: received message larger than "
                                   << MessageAssembler::MAX_MESSAGE_SIZE << " bytes, closing the connection";
                    m_close_status = LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE;
                    lws_callback_on_writable(wsi);
                    break;
                case MessageAssembler::Result::PENDING:
                default:
                    break;
            }
            break;
        }

        case LWS_CALLBACK_CLIENT_WRITEABLE:
        {
            if (m_close_status != 0u)
            {
                lws_close_reason(wsi, static_cast<enum lws_close_status>(m_close_status), nullptr, 0);
                return -1;
            }
            std::unique_ptr<SendMsg> msg;
            while (m_send_msgs.pop(msg, 0u))
            {
                const int written = lws_write(wsi, msg->payload(), msg->size(), LWS_WRITE_TEXT);
                if ((written < 0) || (static_cast<size_t>(written) < msg->size()))
                {
                    m_send_msgs.pop(msg, 0u);
                    return -1;
                }
            }
            break;
        }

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
            m_rx.clear();
            if (m_end)
            {
                freeSendQueue();
                break;
            }
            if (m_listener != nullptr)
            {
                m_listener->wsClientDisconnected();
            }
            freeSendQueue();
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
