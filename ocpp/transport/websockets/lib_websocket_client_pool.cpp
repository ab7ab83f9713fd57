// Websocket clients sharing one libwebsockets context and one service thread
#include "websockets/lib_websocket_client_pool.h"

#include "tools/helpers/thread_name.h"
#include "tools/log/logger.h"

#include <cstddef>
#include <cstring>

namespace ocpp {
namespace websockets {

/** @brief Pool served by the calling service thread */
static thread_local LibWebsocketClientPool* pool = nullptr;

// Static, since libwebsockets may read it after the client is gone while a vhost destruction completes
const struct lws_protocols LibWebsocketClientPool::Client::s_protocols[2] = {
    {"LibWebsocketClientPoolClient", &LibWebsocketClientPool::Client::eventCallback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0}};

/** @brief The client of a scheduling entry */
template <typename Entry>
static Entry* entryOf(struct lws_sorted_usec_list* sul)
{
    // Steps back from the embedded timer to the structure around it. With 8-byte pointers, sul
    // sits at offset 8 of a ScheduleEntry, so a sul at 0x1008 yields the entry at 0x1000. The
    // argument must really be the sul member of an Entry.
    return reinterpret_cast<Entry*>(reinterpret_cast<char*>(sul) - offsetof(Entry, sul));
}

// The pool divides work between threads: callers queue clients in the request queues and wake the
// loop, and the service thread does the libwebsockets work in processRequests() and the timer
// callbacks. The zeroed second protocol slot ends the table, which lives in the pool because the
// pool's vhost refers to it.
LibWebsocketClientPool::LibWebsocketClientPool()
    : m_context(nullptr),
      m_thread(),
      m_end(false),
      m_running(false),
      m_thread_id(),
      m_clients(),
      m_clients_mutex(),
      m_connect_requests(),
      m_disconnect_requests(),
      m_send_requests(),
      m_vhost(nullptr),
      m_protocols()
{
    std::memset(m_protocols, 0, sizeof(m_protocols));
    m_protocols[0].name     = "LibWebsocketClientPool";
    m_protocols[0].callback = &LibWebsocketClientPool::eventCallback;
    m_protocols[0].user     = this;
}

LibWebsocketClientPool::~LibWebsocketClientPool()
{
    stop();
}

bool LibWebsocketClientPool::start()
{
    if (m_thread)
    {
        return false;
    }
    setupLwsLogs();

    struct lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.port    = CONTEXT_PORT_NO_LISTEN;
    info.user    = this;
    // With explicit vhosts the context gets no default one: process() creates the pool's own
    // vhost, and a client creates its own on its first attempt.
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    m_context    = lws_create_context(&info);
    if (m_context == nullptr)
    {
        return false;
    }
    // Both flags must be set before the thread exists, since process() loops on m_end and clears
    // m_running when it leaves.
    m_end       = false;
    m_running   = true;
    m_thread    = std::make_unique<std::thread>(&LibWebsocketClientPool::process, this);
    // Lets disconnect() recognise a call made on the service thread, where waiting would block the
    // thread it waits for.
    m_thread_id = m_thread->get_id();
    return true;
}

bool LibWebsocketClientPool::stop()
{
    if (!m_thread)
    {
        return false;
    }
    // Set before the wake-up, so that the loop finds it true when lws_service() returns.
    m_end = true;
    lws_cancel_service(m_context);
    releaseThread(m_thread);
    return true;
}

IWebsocketClient* LibWebsocketClientPool::newClient()
{
    Client*                     client = new Client(*this);
    std::lock_guard<std::mutex> lock(m_clients_mutex);
    // processRequests() ignores clients that are not in this set, so the client must be entered
    // before the caller can connect it.
    m_clients.insert(client);
    return client;
}

unsigned int LibWebsocketClientPool::getClientsCount()
{
    std::lock_guard<std::mutex> lock(m_clients_mutex);
    return static_cast<unsigned int>(m_clients.size());
}

void LibWebsocketClientPool::process()
{
    ocpp::helpers::setThreadName("OCPP-WS-Pool");
    // eventCallback() finds the pool through this thread-local pointer, so it has to be set before
    // the vhost is created and events begin.
    pool = this;
    blockSigPipe();

    struct lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.port      = CONTEXT_PORT_NO_LISTEN;
    info.protocols = m_protocols;
    info.user      = this;
    // This vhost carries no connection of its own. Its protocol callback receives the wake-up
    // event that lws_cancel_service() causes, and so runs processRequests().
    m_vhost        = lws_create_vhost(m_context, &info);

    while (!m_end)
    {
        if (lws_service(m_context, 0) < 0)
        {
            stop();
            break;
        }
    }

    // Cleared before the notification, because waiting clients test it again when they wake.
    m_running = false;
    // Wake the clients waiting for a disconnect hand-over
    {
        std::lock_guard<std::mutex> lock(m_clients_mutex);
        for (Client* client : m_clients)
        {
            // Taking the client's mutex prevents a lost wake-up: a client that has just tested its
            // condition still holds it until it is really waiting. The order, pool mutex before
            // client mutex, is the same as in processRequests() when a disconnect finishes, and
            // must stay so.
            std::lock_guard<std::mutex> client_lock(client->m_mutex);
            client->m_disconnect_cond.notify_all();
        }
    }
    sleepMs(50u);
    if (m_vhost != nullptr)
    {
        lws_vhost_destroy(m_vhost);
        m_vhost = nullptr;
    }
    lws_context_destroy(m_context);
    pool = nullptr;
}

void LibWebsocketClientPool::processRequests()
{
    // Held for the whole pass, so a client found in the set cannot finish its destructor while it
    // is being served. Requests are taken by kind, not by arrival: if a connect and a disconnect
    // wait together, the connect timer is set first and processDisconnect() then cancels it.
    std::lock_guard<std::mutex> lock(m_clients_mutex);
    Client*                     client = nullptr;
    while (m_connect_requests.pop(client, 0u))
    {
        // The queue may still hold the address of a deleted client; it is looked up here before
        // being dereferenced.
        if (m_clients.count(client) != 0u)
        {
            // The delay of one microsecond makes connectStep() run from the service loop, after
            // m_clients_mutex has been released, rather than inside this pass.
            lws_sul_schedule(m_context, 0, &client->m_schedule.sul, &Client::connectCallback, 1);
        }
    }
    while (m_send_requests.pop(client, 0u))
    {
        // The link may have been lost between send() and this pass, in which case there is no
        // handle to ask for a writeable event.
        if ((m_clients.count(client) != 0u) && client->m_connected && (client->m_wsi != nullptr))
        {
            lws_callback_on_writable(client->m_wsi);
        }
    }
    while (m_disconnect_requests.pop(client, 0u))
    {
        if (m_clients.count(client) != 0u)
        {
            client->processDisconnect();
        }
    }
}

int LibWebsocketClientPool::eventCallback(
    struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len)
{
    // Queued requests are picked up on this event. The pointer is null on threads other than a
    // pool's service thread.
    if ((reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) && (pool != nullptr))
    {
        pool->processRequests();
    }
    return 0;
}

LibWebsocketClientPool::Client::Client(LibWebsocketClientPool& pool)
    : LibWebsocketClientCore(),
      m_pool(pool),
      m_connect_timeout(0u),
      m_disconnect_cond(),
      m_mutex(),
      m_disconnect_requested(false),
      m_disconnect_done(false),
      m_context(pool.m_context),
      m_vhost(nullptr),
      m_schedule(),
      m_close_timer()
{
    std::memset(&m_schedule.sul, 0, sizeof(m_schedule.sul));
    std::memset(&m_close_timer.sul, 0, sizeof(m_close_timer.sul));
    // A timer callback receives just the sul, so the entry's back pointer is its way to the
    // client.
    m_schedule.self    = this;
    m_close_timer.self = this;
}

LibWebsocketClientPool::Client::~Client()
{
    // The disconnect must come before the erase: processRequests() would skip a client no longer
    // in the set, and the wait in disconnect() would go on until the pool stops.
    disconnect();
    std::lock_guard<std::mutex> lock(m_pool.m_clients_mutex);
    m_pool.m_clients.erase(this);
}

bool LibWebsocketClientPool::Client::open(const ConnectRequest& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A connection exists (or is being made) until disconnect has completed; a client made
    // before its pool started has no context
    if ((m_vhost != nullptr) || !m_protocol.empty() || (m_listener == nullptr) || (m_context == nullptr))
    {
        return false;
    }
    if (!prepareLink(request))
    {
        return false;
    }

    // Copied because the attempt runs later on the service thread, when the request's references
    // may be gone. A non-empty m_protocol also marks the client as in use until finishDisconnect()
    // clears it.
    m_protocol       = request.protocol;
    m_credentials    = request.credentials;
    m_retry_interval = static_cast<std::uint32_t>(request.retry_interval.count());
    // Milliseconds become whole seconds, rounded down: 1500 gives 1. The connect timeout below is
    // converted the same way, while the retry interval stays in milliseconds.
    m_ping_interval  = static_cast<std::uint16_t>(request.ping_interval.count() / 1000);
    fillClientRetryPolicy(m_retry_policy, m_retry_interval, m_ping_interval);
    m_connect_timeout = static_cast<std::uint32_t>(request.connect_timeout.count() / 1000);
    // Zeroing a timer entry is allowed only while it is not in libwebsockets' list;
    // finishDisconnect() cancelled both before it let a new open() through.
    std::memset(&m_schedule.sul, 0, sizeof(m_schedule.sul));
    std::memset(&m_close_timer.sul, 0, sizeof(m_close_timer.sul));
    resetLinkState();
    m_disconnect_done = false;

    // Queued before the wake-up, otherwise the service thread could wake, find nothing and sleep
    // again.
    m_pool.m_connect_requests.push(this);
    lws_cancel_service(m_context);
    return true;
}

bool LibWebsocketClientPool::Client::disconnect()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A client that was never connected has nothing to tear down, and a second call while a
    // disconnect is pending neither queues nor waits.
    if (!m_disconnect_requested && !m_protocol.empty())
    {
        m_disconnect_requested = true;
        m_disconnect_done      = false;
        m_pool.m_disconnect_requests.push(this);
        lws_cancel_service(m_context);
        if (std::this_thread::get_id() != m_pool.m_thread_id)
        {
            // The wait releases m_mutex, which finishDisconnect() needs to report completion. A
            // loop that has ended also releases the caller, as nobody would finish the request
            // then.
            m_disconnect_cond.wait(lock, [this] { return m_disconnect_done || !m_pool.m_running; });
        }
    }
    lock.unlock();
    m_send_msgs.clear();
    return true;
}

bool LibWebsocketClientPool::Client::send(const void* data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected || m_disconnect_requested)
    {
        return false;
    }
    // True means queued, not sent: the service thread asks for a writeable event, and the message
    // is written from there.
    m_send_msgs.push(data, size);
    m_pool.m_send_requests.push(this);
    lws_cancel_service(m_context);
    return true;
}

void LibWebsocketClientPool::Client::connectStep()
{
    // The queued disconnect does the tear-down, so no new link may be started here.
    if (m_disconnect_requested)
    {
        return;
    }
    const bool secure = (m_url.protocol() == "wss");
    // The vhost is created on the first attempt and kept for reconnects until finishDisconnect()
    // destroys it.
    if (m_vhost == nullptr)
    {
        struct lws_context_creation_info info;
        fillClientContextInfo(info, s_protocols, secure, m_connect_timeout, m_credentials, m_ca_bundle);
        struct lws_vhost* vhost = lws_create_vhost(m_context, &info);
        if (vhost == nullptr)
        {
            return;
        }
        // Only the assignment needs the lock, because open() reads m_vhost on the caller's thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vhost = vhost;
    }

    if (!startAttempt(m_context, m_vhost, s_protocols[0].name) && (m_retry_interval != 0u) && !m_disconnect_requested)
    {
        // Counting from zero takes the policy's first delay again instead of moving further along
        // its back-off.
        m_retry_count = 0u;
        lws_retry_sul_schedule(m_context, 0, &m_schedule.sul, &m_retry_policy, &Client::connectCallback,
                               &m_retry_count);
    }
}

void LibWebsocketClientPool::Client::processDisconnect()
{
    // A reconnect that is still waiting must not start a link during the tear-down.
    lws_sul_cancel(&m_schedule.sul);
    if (m_connected && (m_wsi != nullptr))
    {
        // Close handshake with status 1000; the tear-down ends on CLIENT_CLOSED or the time-out
        if (m_close_status == 0u)
        {
            m_close_status = LWS_CLOSE_STATUS_NORMAL;
        }
        lws_callback_on_writable(m_wsi);
        // 2000 ms times 1000 gives 2,000,000 microseconds. The cast comes first so that the
        // product is computed in the wider type.
        lws_sul_schedule(m_context, 0, &m_close_timer.sul, &Client::closeTimeoutCallback,
                         static_cast<lws_usec_t>(CLOSE_HANDSHAKE_TIMEOUT_MS) * LWS_US_PER_MS);
        return;
    }
    if (m_wsi != nullptr)
    {
        // The handshake is still running, so there is no close frame to exchange. The synchronous
        // kill closes the link inside this call, and clientEvent() neither reports nor retries
        // because ending() is true.
        lws_set_timeout(m_wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_SYNC);
        m_wsi = nullptr;
    }
    finishDisconnect();
}

void LibWebsocketClientPool::Client::finishDisconnect()
{
    // Both timers go before the vhost, so neither can fire on a client that has been torn down.
    lws_sul_cancel(&m_close_timer.sul);
    lws_sul_cancel(&m_schedule.sul);
    if (m_vhost != nullptr)
    {
        lws_vhost_destroy(m_vhost);
    }
    // The state is published after the vhost is gone, so an open() let in by the cleared
    // m_protocol starts afresh. The thread released here may be running the client's destructor,
    // hence the callers do not use the client afterwards.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_protocol.clear();
    m_connected            = false;
    m_disconnect_requested = false;
    m_disconnect_done      = true;
    m_vhost                = nullptr;
    m_wsi                  = nullptr;
    m_disconnect_cond.notify_all();
}

void LibWebsocketClientPool::Client::scheduleReconnect(struct lws* wsi)
{
    m_retry_count = 0u;
    // The delays come from the policy that startAttempt() attached to the connection, so the
    // closing wsi is enough to schedule from.
    lws_retry_sul_schedule_retry_wsi(wsi, &m_schedule.sul, &Client::connectCallback, &m_retry_count);
}

void LibWebsocketClientPool::Client::connectCallback(struct lws_sorted_usec_list* sul)
{
    entryOf<ScheduleEntry>(sul)->self->connectStep();
}

void LibWebsocketClientPool::Client::closeTimeoutCallback(struct lws_sorted_usec_list* sul)
{
    // Serves both the handshake time-out and the deferred finish. On a time-out m_wsi is still
    // set: the kill leads to CLIENT_CLOSED, closedOnRequest() sets this timer again, and the
    // second run finds m_wsi null and finishes.
    Client* self = entryOf<ScheduleEntry>(sul)->self;
    if (self->m_wsi != nullptr)
    {
        // Closing calls CLIENT_CLOSED, which ends the disconnect
        lws_set_timeout(self->m_wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_SYNC);
    }
    else
    {
        self->finishDisconnect();
    }
}

int LibWebsocketClientPool::Client::eventCallback(
    struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len)
{
    switch (reason)
    {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH:
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
        case LWS_CALLBACK_CLIENT_RECEIVE:
        case LWS_CALLBACK_CLIENT_WRITEABLE:
        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        case LWS_CALLBACK_CLIENT_CLOSED:
            // Events that belong to the vhost rather than to a connection carry no client and go
            // to the default handler.
            if (user != nullptr)
            {
                return static_cast<Client*>(user)->clientEvent(wsi, reason, user, in, len);
            }
            break;
        default:
            break;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

bool LibWebsocketClientPool::Client::closedOnRequest()
{
    m_send_msgs.clear();
    if (!m_disconnect_requested)
    {
        // The link was lost without a request, so clientEvent() goes on to tell the listener and
        // reconnect.
        return false;
    }
    // The vhost is destroyed once the connection is gone: a vhost destroyed while a connection is
    // bound to it is never freed
    lws_sul_schedule(m_context, 0, &m_close_timer.sul, &Client::closeTimeoutCallback, 1);
    return true;
}

} // namespace websockets
} // namespace ocpp
