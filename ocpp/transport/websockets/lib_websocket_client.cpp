// Websocket client on libwebsockets with its own context and service thread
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
    : LibWebsocketClientCore(),
      m_thread(),
      m_end(false),
      m_context(nullptr),
      m_schedule_data(),
      m_context_mutex(),
      m_close_timer(),
      m_close_started(false),
      m_close_expired(false),
      m_protocols()
{
    std::memset(&m_schedule_data, 0, sizeof(m_schedule_data));
    std::memset(&m_close_timer, 0, sizeof(m_close_timer));
    // libwebsockets reads the protocol list up to an entry with a null name, so whatever follows
    // entry 0 must stay zero.
    std::memset(m_protocols, 0, sizeof(m_protocols));
    m_protocols[0].name     = LOCAL_PROTOCOL_NAME;
    m_protocols[0].callback = &LibWebsocketClient::eventCallback;
}

LibWebsocketClient::~LibWebsocketClient()
{
    disconnect();
}

// Prepares everything on the calling thread and leaves the connecting to the service thread. True
// therefore means that the attempt is scheduled; its outcome arrives through the listener. Refused
// while a service thread exists or when no listener is registered.
bool LibWebsocketClient::open(const ConnectRequest& request)
{
    if (m_thread || (m_listener == nullptr))
    {
        return false;
    }

    m_credentials = request.credentials;
    if (!prepareLink(request))
    {
        return false;
    }
    const bool secure = (m_url.protocol() == "wss");
    setupLwsLogs();

    struct lws_context_creation_info info;
    // The timeout is cut to whole seconds: 2500 ms becomes 2, and 999 ms becomes 0.
    fillClientContextInfo(info, m_protocols, secure, static_cast<unsigned int>(request.connect_timeout.count() / 1000),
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
    // Due after one microsecond, but it fires only once process services the context, and so on
    // the thread where connectCallback can find its client.
    lws_sul_schedule(m_context, 0, &m_schedule_data, &LibWebsocketClient::connectCallback, 1);

    m_end = false;
    resetLinkState();
    m_close_started  = false;
    m_close_expired  = false;
    m_wsi            = nullptr;
    m_retry_count    = 0u;
    m_retry_interval = static_cast<std::uint32_t>(request.retry_interval.count());
    // Unlike the retry interval, which stays in milliseconds, this is cut to whole seconds and
    // held in 16 bits: 30500 ms gives 30.
    m_ping_interval  = static_cast<std::uint16_t>(request.ping_interval.count() / 1000);
    m_protocol       = request.protocol;
    // Started last, because the new thread uses the fields set above.
    m_thread         = std::make_unique<std::thread>(&LibWebsocketClient::process, this);
    return true;
}

bool LibWebsocketClient::disconnect()
{
    if (!m_thread)
    {
        return false;
    }

    // Set before the wake-up below, so that the service thread sees the request when it handles
    // the event. Messages still queued are dropped.
    m_end = true;
    m_send_msgs.clear();
    {
        // The service thread destroys the context and clears the pointer under this mutex, so the
        // wake-up cannot reach a destroyed context.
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

// Only queues the message and wakes the service thread, which then asks for a writeable callback
// in onEvent. True means queued, not delivered.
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
    // The static callbacks find their object through this thread-local pointer, so it must be set
    // before the first lws_service.
    client = this;
    blockSigPipe();

    struct lws_context* context = m_context;
    // After a disconnect request the loop goes on until the close handshake ends or times out
    while (!m_end || (m_connected && !m_close_expired))
    {
        if (lws_service(context, 0) < 0)
        {
            // A service failure is reported as an error only when no disconnect was requested.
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
    // Cleared only if it is still the context destroyed here, so a newer one is not lost.
    if (m_context == context)
    {
        m_context = nullptr;
    }
    client = nullptr;
}

void LibWebsocketClient::scheduleReconnect(struct lws* wsi)
{
    // Starting again from zero keeps earlier failures from lengthening the delay or using up the
    // attempts of the retry policy.
    m_retry_count = 0u;
    lws_retry_sul_schedule_retry_wsi(wsi, &m_schedule_data, &LibWebsocketClient::connectCallback, &m_retry_count);
}

void LibWebsocketClient::connectCallback(struct lws_sorted_usec_list* sul)
{
    LibWebsocketClient* self = client;
    // The timer can fire after a disconnect request; no new link may be opened then.
    if ((self == nullptr) || self->m_end)
    {
        return;
    }

    fillClientRetryPolicy(self->m_retry_policy, self->m_retry_interval, self->m_ping_interval);
    // With a retry interval of 0, an attempt that cannot be started is not repeated.
    if (!self->startAttempt(self->m_context, nullptr, LOCAL_PROTOCOL_NAME) && (self->m_retry_interval != 0u))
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
        // Lets the loop in process end even if the peer never completes the close handshake.
        self->m_close_expired = true;
    }
}

int LibWebsocketClient::eventCallback(
    struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len)
{
    LibWebsocketClient* self = client;
    // On a thread that serves no client, the event gets the library's default handling.
    if (self == nullptr)
    {
        return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
    return self->onEvent(wsi, reason, user, in, len);
}

// Tells a close that was asked for from a lost link, and in the first case empties the send queue.
bool LibWebsocketClient::closedOnRequest()
{
    if (!m_end)
    {
        return false;
    }
    m_send_msgs.clear();
    return true;
}

int LibWebsocketClient::onEvent(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len)
{
    // This event is the wake-up raised by send and disconnect; all others go to clientEvent.
    // Handling it here keeps the calls on the connection on the service thread.
    if (reason != LWS_CALLBACK_EVENT_WAIT_CANCELLED)
    {
        return clientEvent(wsi, reason, user, in, len);
    }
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
        // A close status set earlier is kept; 0 means that none was chosen.
        if (m_close_status == 0u)
        {
            m_close_status = LWS_CLOSE_STATUS_NORMAL;
        }
        lws_callback_on_writable(m_wsi);
        // Limits the wait for the close handshake. m_close_started keeps further wake-ups from
        // arming the timer again and extending the limit.
        lws_sul_schedule(lws_get_context(wsi), 0, &m_close_timer, &LibWebsocketClient::closeTimeoutCallback,
                         static_cast<lws_usec_t>(CLOSE_HANDSHAKE_TIMEOUT_MS) * LWS_US_PER_MS);
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

} // namespace websockets
} // namespace ocpp
