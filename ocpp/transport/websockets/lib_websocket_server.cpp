/*
 * Accepts websocket connections through libwebsockets and hands them to a registered listener,
 * which must be set before start(). start() builds the context and a service thread running
 * process(), on which library events reach onEvent(); that method finds the connection's Client in
 * a map keyed by the library handle. send() and disconnect() may come from other threads, so they
 * change the Client's state and wake the service loop, which requests a writeable event and does
 * the writing there. One mutex protects waking the context against its destruction, and another in
 * the Client does so for the handle.
 */
#include "websockets/lib_websocket_server.h"

#include "tools/helpers/thread_name.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>

namespace ocpp {
namespace websockets {

/** @brief Server served by the calling service thread */
static thread_local LibWebsocketServer* server = nullptr;

/** @brief Context options: SKIP_SERVER_CANONICAL_NAME, DO_SSL_GLOBAL_INIT and bit 28 */
static constexpr unsigned long long SERVER_OPTIONS = 268439556ull;

/** @brief Longest Authorization header looked at, and longest decoded "user:password" */
static constexpr int MAX_AUTH_HEADER_SIZE = 160;
static constexpr int MAX_PLAIN_AUTH_SIZE  = 119;

/** @brief Remote address text of an accepted socket */
static std::string addressText(const struct sockaddr_storage& address)
{
    char text[64] = {0};
    if (address.ss_family == AF_INET)
    {
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    }
    else if (address.ss_family == AF_INET6)
    {
        const struct in6_addr& ip = reinterpret_cast<const struct sockaddr_in6*>(&address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&ip))
        {
            // IPv4 peer of the dual-stack socket
            inet_ntop(AF_INET, &ip.s6_addr[12], text, sizeof(text));
        }
        else
        {
            inet_ntop(AF_INET6, &ip, text, sizeof(text));
        }
    }
    return text;
}

/** @brief Request URI of a connection, empty when it has none */
static std::string requestUri(struct lws* wsi)
{
    std::string uri;
    const int   uri_length = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI);
    if (uri_length > 0)
    {
        // One byte more than the length, because lws_hdr_copy() also writes a terminator. For
        // "/ocpp/CP1" the string grows to 10 bytes, 9 are reported as copied and the second resize
        // cuts it back to 9.
        uri.resize(static_cast<size_t>(uri_length) + 1u);
        const int copied = lws_hdr_copy(wsi, &uri[0], uri_length + 1, WSI_TOKEN_GET_URI);
        uri.resize((copied > 0) ? static_cast<size_t>(copied) : 0u);
    }
    return uri;
}

LibWebsocketServer::LibWebsocketServer()
    : m_listener(nullptr),
      m_thread(),
      m_end(false),
      m_url(),
      m_protocol(),
      m_credentials(),
      m_context(nullptr),
      m_client_ssl_ctx(nullptr),
      m_retry_policy(),
      m_protocols(),
      m_remote_addresses(),
      m_pending_address(),
      m_clients()
{
    std::memset(&m_retry_policy, 0, sizeof(m_retry_policy));
    // The second entry stays all zero: it ends the protocol list that libwebsockets walks.
    std::memset(m_protocols, 0, sizeof(m_protocols));
}

LibWebsocketServer::~LibWebsocketServer()
{
    stop();
}

// Returns false without a listener, while a service thread is still held, for a URL that is not ws
// or wss, or when no context can be created. Names, protocol table and retry policy live in
// members because the running context points to them.
bool LibWebsocketServer::start(const std::string&        url,
                               const std::string&        protocol,
                               const Credentials&        credentials,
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
    int        port   = static_cast<int>(m_url.port());
    if (port == 0)
    {
        port = secure ? 443 : 80;
    }

    // Assigned before its c_str() is taken: a later assignment could move the text and leave the
    // protocol table with a dangling pointer.
    m_protocol                 = protocol;
    m_protocols[0].name        = m_protocol.c_str();
    m_protocols[0].callback    = &LibWebsocketServer::eventCallback;
    m_credentials              = credentials;
    // Whole seconds, rounded down: 60500 ms gives a ping after 60 s without valid traffic and a
    // hang-up after 120 s.
    const std::uint16_t ping_s = static_cast<std::uint16_t>(ping_interval.count() / 1000);
    std::memset(&m_retry_policy, 0, sizeof(m_retry_policy));
    m_retry_policy.secs_since_valid_ping   = ping_s;
    m_retry_policy.secs_since_valid_hangup = static_cast<std::uint16_t>(2u * ping_s);
    setupLwsLogs();

    struct lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.port                  = port;
    info.protocols             = m_protocols;
    info.options               = SERVER_OPTIONS;
    info.retry_and_idle_policy = &m_retry_policy;
    if (!secure)
    {
        // No TLS set-up for ws (see the client)
        info.options &= ~static_cast<unsigned long long>(LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT);
    }
    else
    {
        // The server makes no client connections: an own, empty client TLS context keeps
        // libwebsockets from loading the system CA bundle into one it cannot release
        m_client_ssl_ctx              = SSL_CTX_new(TLS_client_method());
        info.provided_client_ssl_ctx  = m_client_ssl_ctx;
        if (m_credentials.require_client_certificate)
        {
            info.options |= LWS_SERVER_OPTION_REQUIRE_VALID_OPENSSL_CLIENT_CERT;
        }
        // An empty setting leaves the pointer null from the memset above, so the library's default
        // applies.
        if (!m_credentials.tls_cipher_list.empty())
        {
            info.ssl_cipher_list = m_credentials.tls_cipher_list.c_str();
        }
        if (!m_credentials.tls13_cipher_suites.empty())
        {
            info.tls1_3_plus_cipher_list = m_credentials.tls13_cipher_suites.c_str();
        }
        if (!m_credentials.ecdh_curve.empty())
        {
            info.ecdh_curve = m_credentials.ecdh_curve.c_str();
        }
        if (m_credentials.pem_in_memory)
        {
            info.server_ssl_cert_mem            = m_credentials.server_certificate.c_str();
            info.server_ssl_cert_mem_len        = static_cast<unsigned int>(m_credentials.server_certificate.size());
            info.server_ssl_private_key_mem     = m_credentials.server_private_key.c_str();
            info.server_ssl_private_key_mem_len = static_cast<unsigned int>(m_credentials.server_private_key.size());
            if (!m_credentials.ca_certificate.empty())
            {
                info.server_ssl_ca_mem     = m_credentials.ca_certificate.c_str();
                info.server_ssl_ca_mem_len = static_cast<unsigned int>(m_credentials.ca_certificate.size());
            }
        }
        else
        {
            info.ssl_cert_filepath        = m_credentials.server_certificate.c_str();
            info.ssl_private_key_filepath = m_credentials.server_private_key.c_str();
            if (!m_credentials.ca_certificate.empty())
            {
                info.ssl_ca_filepath = m_credentials.ca_certificate.c_str();
            }
        }
        if (!m_credentials.server_private_key_passphrase.empty())
        {
            info.ssl_private_key_password = m_credentials.server_private_key_passphrase.c_str();
        }
    }

    m_context = lws_create_context(&info);
    if (m_context == nullptr)
    {
        // process() normally frees this TLS context, but no thread runs after a failure here.
        // m_thread stays empty, so start() may be called again.
        freeClientSslContext();
        return false;
    }
    // Cleared before the thread exists; left set from an earlier stop, it would end the new loop
    // at once.
    m_end    = false;
    m_thread = std::make_unique<std::thread>(&LibWebsocketServer::process, this);
    return true;
}

// Ends the loop in three steps: set the flag, wake lws_service() so that the flag gets read, then
// wait for the thread. Returns false when nothing is running. process() also calls it on the
// service thread itself, where releaseThread() detaches instead of joining.
bool LibWebsocketServer::stop()
{
    if (!m_thread)
    {
        return false;
    }
    m_end = true;
    {
        // The service thread destroys the context under this lock once its loop ended
        std::lock_guard<std::mutex> lock(m_context_mutex);
        if (m_context != nullptr)
        {
            lws_cancel_service(m_context);
        }
    }
    // Must run outside the lock: process() takes the same mutex to destroy the context, so a join
    // with it held would never finish.
    releaseThread(m_thread);
    return true;
}

// Services events until stop() or a service error, then destroys the context on the same thread
// that used it.
void LibWebsocketServer::process()
{
    ocpp::helpers::setThreadName("OCPP-WS-Server");
    server = this;
    blockSigPipe();

    struct lws_context* context = m_context;
    while (!m_end)
    {
        if (lws_service(context, 0) < 0)
        {
            stop();
            if (m_listener != nullptr)
            {
                m_listener->wsServerError();
            }
            break;
        }
    }
    sleepMs(50u);
    {
        std::lock_guard<std::mutex> lock(m_context_mutex);
        // Destroying the context closes the open connections and raises their last events, which
        // still need the thread-local pointer, the client map and the addresses. These are
        // therefore cleared afterwards, and the TLS context is freed once the library has stopped
        // using it.
        lws_context_destroy(context);
        if (m_context == context)
        {
            m_context = nullptr;
        }
    }
    freeClientSslContext();
    m_clients.clear();
    m_remote_addresses.clear();
    server = nullptr;
}

void LibWebsocketServer::freeClientSslContext()
{
    if (m_client_ssl_ctx != nullptr)
    {
        SSL_CTX_free(m_client_ssl_ctx);
        m_client_ssl_ctx = nullptr;
    }
}

int LibWebsocketServer::eventCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len)
{
    LibWebsocketServer* self = server;
    // Events raised on a thread that is not inside process(), such as any during
    // lws_create_context() in start(), find no server and get the neutral answer 0.
    if (self == nullptr)
    {
        return 0;
    }
    return self->onEvent(wsi, reason, user, in, len);
}

// Runs on the service thread, which is why the two maps need no lock. An accepted connection
// passes address filter, handle creation, upgrade check, established, receive and writeable,
// closed, and destroy. Returning 0 lets the library go on, -1 drops the connection.
int LibWebsocketServer::onEvent(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len)
{
    switch (reason)
    {
        case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
        {
            const auto* args  = static_cast<const struct lws_filter_network_conn_args*>(user);
            // The address waits in this member until the creation event stores it under the
            // connection's handle. A refusal clears it, or the next handle created would inherit
            // the refused peer's address.
            m_pending_address = (args != nullptr) ? addressText(args->cli_addr) : std::string();
            if ((m_listener == nullptr) || !m_listener->wsServerAcceptAddress(m_pending_address))
            {
                m_pending_address.clear();
                return -1;
            }
            return 0;
        }

        case LWS_CALLBACK_WSI_CREATE:
        {
            if (!m_pending_address.empty())
            {
                m_remote_addresses[wsi] = m_pending_address;
                m_pending_address.clear();
            }
            return 0;
        }

        case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
            return checkUpgrade(wsi, static_cast<const char*>(in));

        case LWS_CALLBACK_ESTABLISHED:
        {
            auto address = m_remote_addresses.find(wsi);
            // Shared between the map and the listener, so the object can outlive the connection.
            // Data received while no listener is registered on the client is dropped, so
            // registration belongs inside wsServerClientConnected().
            auto client  = std::make_shared<Client>(wsi, (address != m_remote_addresses.end()) ? address->second : "");
            m_clients[wsi] = client;
            const std::string uri = requestUri(wsi);
            if (m_listener != nullptr)
            {
                m_listener->wsServerClientConnected(uri, client);
            }
            return 0;
        }

        case LWS_CALLBACK_RECEIVE:
        {
            auto found = m_clients.find(wsi);
            if (found == m_clients.end())
            {
                return 0;
            }
            Client&                      client   = static_cast<Client&>(*found->second);
            IWebsocketServer::IClient::IListener* listener = client.m_listener;
            if ((listener == nullptr) || (client.m_close_status != 0u) || client.m_close_sent)
            {
                return 0;
            }
            auto deliver = [listener](const void* data, size_t size) { listener->wsRemoteDataReceived(data, size); };
            if (!client.m_rx.receive(wsi, in, len, deliver))
            {
                lwsl_err("message larger than %u bytes\n",
                         static_cast<unsigned int>(MessageAssembler::MAX_MESSAGE_SIZE));
                // The close waits for the writeable event. The status set here makes that step
                // send 1009 instead of queued messages, and makes further input be ignored.
                client.m_close_status = LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE;
                lws_callback_on_writable(wsi);
            }
            return 0;
        }

        case LWS_CALLBACK_SERVER_WRITEABLE:
        {
            auto found = m_clients.find(wsi);
            if (found == m_clients.end())
            {
                return 0;
            }
            Client& client = static_cast<Client&>(*found->second);
            // Closing goes ahead of queued messages. A plain disconnect() leaves the status at 0
            // and sends the normal status 1000, while an oversized message sends its own 1009.
            if (!client.m_connected || (client.m_close_status != 0u))
            {
                if (client.m_close_sent)
                {
                    return 0;
                }
                const std::uint16_t status =
                    (client.m_close_status != 0u) ? client.m_close_status : static_cast<std::uint16_t>(LWS_CLOSE_STATUS_NORMAL);
                client.m_close_sent = true;
                return sendCloseFrame(wsi, status) ? 0 : -1;
            }
            if (!client.m_send_msgs.write(wsi))
            {
                IWebsocketServer::IClient::IListener* listener = client.m_listener;
                // Keeps the listener and wakes the loop, whose cancel event asks for another
                // writeable step; that one finds the client disconnected and sends the close
                // frame.
                client.disconnect(true);
                if (listener != nullptr)
                {
                    listener->wsRemoteError();
                }
            }
            return 0;
        }

        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        {
            auto found = m_clients.find(wsi);
            if ((found != m_clients.end()) && static_cast<Client&>(*found->second).m_close_sent)
            {
                // The answer to our close frame: the handshake is complete
                return -1;
            }
            return 0;
        }

        case LWS_CALLBACK_CLOSED:
        {
            auto found = m_clients.find(wsi);
            if (found != m_clients.end())
            {
                Client& client = static_cast<Client&>(*found->second);
                // Marked closed before the notice, so a listener that calls send() or
                // isConnected() from it already gets false.
                client.closed();
                IWebsocketServer::IClient::IListener* listener = client.m_listener;
                if (listener != nullptr)
                {
                    listener->wsRemoteDisconnected();
                }
            }
            return 0;
        }

        case LWS_CALLBACK_WSI_DESTROY:
        {
            // Last event for this handle. A connection without a client never completed its
            // upgrade and is reported as rejected, provided its address was recorded.
            auto found = m_clients.find(wsi);
            if (found != m_clients.end())
            {
                // Clears the handle first: erasing may drop the last reference, and the
                // destructor's disconnect() must not wake the loop through a handle that is going
                // away.
                static_cast<Client&>(*found->second).closed();
                m_clients.erase(found);
            }
            else
            {
                auto address = m_remote_addresses.find(wsi);
                if ((address != m_remote_addresses.end()) && (m_listener != nullptr))
                {
                    m_listener->wsServerClientRejected(address->second);
                }
            }
            m_remote_addresses.erase(wsi);
            return 0;
        }

        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        {
            // Reached after a wake-up from send() or disconnect(). Requesting a writeable event
            // belongs on the service thread, so those methods leave it to this loop. With three
            // connected clients and one queued message, one request is made.
            for (auto& entry : m_clients)
            {
                Client& client = static_cast<Client&>(*entry.second);
                if ((client.m_wsi != nullptr) && (!client.m_connected || !client.m_send_msgs.isEmpty()))
                {
                    lws_callback_on_writable(entry.first);
                }
            }
            return 0;
        }

        default:
            return 0;
    }
}

// Checks the handshake in order: upgrade type, path, certificate name, credentials, then the
// listener's verdict. Type and path errors drop the connection with -1, while failed
// authentication is answered through refuseUpgrade(); 0 accepts.
int LibWebsocketServer::checkUpgrade(struct lws* wsi, const char* upgrade)
{
    if ((upgrade == nullptr) || (std::strcmp(upgrade, "websocket") != 0))
    {
        lwsl_err("invalid protocol\n");
        return -1;
    }

    const std::string uri = requestUri(wsi);
    // Prefix match: with the server path "/ocpp/", a request for "/ocpp/CP1" passes and "/other"
    // does not. An empty server path admits any URI.
    if ((uri.size() < m_url.path().size()) || (uri.compare(0, m_url.path().size(), m_url.path()) != 0))
    {
        lwsl_err("invalid URI\n");
        return -1;
    }

    std::string certificate_name;
    if (lws_is_ssl(wsi) != 0)
    {
        // The name is the last field of the library's result and may run beyond its declared
        // array, so the union reserves 256 more bytes behind it.
        constexpr size_t NAME_SIZE = 256u;
        union
        {
            union lws_tls_cert_info_results info;
            char                            bytes[sizeof(union lws_tls_cert_info_results) + NAME_SIZE];
        } result;
        std::memset(&result, 0, sizeof(result));
        if (lws_tls_peer_cert_info(wsi, LWS_TLS_CERT_INFO_COMMON_NAME, &result.info, NAME_SIZE) == 0)
        {
            certificate_name.assign(result.info.ns.name, strnlen(result.info.ns.name, NAME_SIZE));
        }
    }

    std::string user;
    std::string password;
    if (m_credentials.basic_auth_enabled)
    {
        // A missing header, like a scheme other than Basic, leaves user and password empty and the
        // decision to the listener; a malformed Basic header is refused here.
        if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_AUTHORIZATION) <= 0)
        {
            lwsl_warn("missing basic authent header\n");
        }
        else
        {
            char      header[MAX_AUTH_HEADER_SIZE + 1] = {0};
            const int size = lws_hdr_copy(wsi, header, sizeof(header), WSI_TOKEN_HTTP_AUTHORIZATION);
            // The copy fails with a negative size when the header exceeds 160 characters, and a
            // size of 6 leaves nothing behind "Basic ", so one comparison covers both.
            if (size < 7)
            {
                lwsl_err("b64 auth too long\n");
                return refuseUpgrade(wsi);
            }
            if (strncasecmp(header, "Basic ", 6) != 0)
            {
                // Only the scheme: the rest of the header is a credential
                lwsl_err("auth missing basic: %s\n", authorizationScheme(header).c_str());
            }
            else
            {
                char      plain[MAX_PLAIN_AUTH_SIZE + 1] = {0};
                const int plain_size = lws_b64_decode_string(&header[6], plain, sizeof(plain));
                if (plain_size < 0)
                {
                    lwsl_err("plain auth too long\n");
                    return refuseUpgrade(wsi);
                }
                // The first colon splits, so a password may contain more of them: "a:b:c" has 5
                // bytes and gives user "a" and a password of 5 - 1 - 1 = 3 bytes, "b:c".
                const char* colon = static_cast<const char*>(std::memchr(plain, ':', static_cast<size_t>(plain_size)));
                if (colon == nullptr)
                {
                    lwsl_err("basic auth format broken\n");
                    return refuseUpgrade(wsi);
                }
                user.assign(plain, static_cast<size_t>(colon - plain));
                password.assign(colon + 1, static_cast<size_t>(plain_size) - user.size() - 1u);
            }
        }
    }

    if ((m_listener != nullptr) && m_listener->wsServerCheckCredentials(uri, user, password, certificate_name))
    {
        return 0;
    }
    return refuseUpgrade(wsi);
}

// Writes an empty 401 response asking for Basic credentials. The header calls move p forward and
// fail when the buffer is full; -1 then drops the connection.
int LibWebsocketServer::refuseUpgrade(struct lws* wsi)
{
    unsigned char  buffer[LWS_PRE + 512];
    unsigned char* start = &buffer[LWS_PRE];
    unsigned char* p     = start;
    unsigned char* end   = &buffer[sizeof(buffer) - 1];
    static const char realm[] = "Basic realm=\"OCPP\"";
    if ((lws_add_http_header_status(wsi, HTTP_STATUS_UNAUTHORIZED, &p, end) != 0) ||
        (lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_WWW_AUTHENTICATE,
                                      reinterpret_cast<const unsigned char*>(realm), static_cast<int>(sizeof(realm) - 1u),
                                      &p, end) != 0) ||
        (lws_add_http_header_content_length(wsi, 0, &p, end) != 0) ||
        (lws_finalize_write_http_header(wsi, start, &p, end) != 0))
    {
        return -1;
    }
    // The response is written: libwebsockets ends the transaction and refuses the upgrade
    return 1;
}

LibWebsocketServer::Client::Client(struct lws* wsi, const std::string& ip_address)
    : m_wsi(wsi), m_ip_address(ip_address), m_connected(true), m_listener(nullptr), m_send_msgs(), m_rx(),
      m_wsi_mutex(), m_close_status(0u), m_close_sent(false)
{
}

LibWebsocketServer::Client::~Client()
{
    disconnect(true);
}

// Requests the close rather than performing it: the client is marked, the service thread woken and
// the queue emptied, and the close frame follows from the writeable event. With notify false the
// listener is forgotten and hears nothing more. A second call leaves the listener alone and
// returns false.
bool LibWebsocketServer::Client::disconnect(bool notify)
{
    bool was_connected = false;
    {
        std::lock_guard<std::mutex> lock(m_wsi_mutex);
        was_connected = m_connected;
        if (m_connected)
        {
            m_connected = false;
            if (!notify)
            {
                m_listener = nullptr;
            }
            if (m_wsi != nullptr)
            {
                lws_cancel_service_pt(m_wsi);
            }
        }
    }
    m_send_msgs.clear();
    return was_connected;
}

// True means queued, not sent. The push comes before the wake-up, because the cancel event
// requests writing for a connected client when its queue is not empty.
bool LibWebsocketServer::Client::send(const void* data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_wsi_mutex);
    if (!m_connected || (m_wsi == nullptr))
    {
        return false;
    }
    m_send_msgs.push(data, size);
    lws_cancel_service_pt(m_wsi);
    return true;
}

// Waits for a send() or disconnect() in progress on another thread; afterwards neither touches the
// handle. The listener stays registered for the disconnect notice.
void LibWebsocketServer::Client::closed()
{
    std::lock_guard<std::mutex> lock(m_wsi_mutex);
    m_connected = false;
    m_wsi       = nullptr;
}

} // namespace websockets
} // namespace ocpp
