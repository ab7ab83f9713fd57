/*
 * Provides what websocket endpoints on libwebsockets need around the library: message buffering,
 * context and connection settings, authentication headers, close handling and thread helpers.
 * Outgoing data is copied into SendMsg objects, which SendQueue passes to lws_write() in the
 * writeable step; incoming fragments are collected by MessageAssembler. An oversized message sets
 * a close status while receiving, and the next writeable step sends the close frame. The fill
 * functions store pointers to the caller's strings, which must therefore outlive the library's use
 * of them.
 */
#include "websocket_common.h"

#include "tools/log/logger.h"
#include "tools/x509/base64.h"

#include <libwebsockets.h>
#include <openssl/x509.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>

namespace ocpp {
namespace websockets {

// Copies the data behind a free headroom, because lws_write() puts the frame header into the bytes
// in front of the payload.
SendMsg::SendMsg(const void* data, std::size_t size) : m_buffer(HEADROOM + size), m_size(size)
{
    static_assert(HEADROOM >= LWS_PRE, "lws_write needs LWS_PRE bytes in front of the payload");
    // An empty message may come with a null pointer, which memcpy() must not be given.
    if (size != 0u)
    {
        std::memcpy(m_buffer.data() + HEADROOM, data, size);
    }
}

void SendQueue::clear()
{
    std::unique_ptr<SendMsg> msg;
    while (m_msgs.pop(msg, 0u))
    {
        msg.reset();
    }
}

void SendQueue::dropOne()
{
    std::unique_ptr<SendMsg> msg;
    m_msgs.pop(msg, 0u);
}

// Sends until the queue is empty, which also counts as success. A popped message is owned here and
// released whether or not it was written. A short count is a failure, since the rest of that
// message is not sent again.
bool SendQueue::write(struct lws* wsi)
{
    std::unique_ptr<SendMsg> msg;
    while (m_msgs.pop(msg, 0u))
    {
        const int written = lws_write(wsi, msg->payload(), msg->size(), LWS_WRITE_TEXT);
        if ((written < 0) || (static_cast<std::size_t>(written) < msg->size()))
        {
            return false;
        }
    }
    return true;
}

// Collects the pieces of one message. A message that arrives in one piece returns WHOLE and is not
// copied, so the caller still has it in data; otherwise PENDING asks for more and COMPLETE means
// the buffer holds it all. TOO_LARGE discards what was collected.
MessageAssembler::Result MessageAssembler::add(
    bool first, bool final, std::size_t remaining, const void* data, std::size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (first)
    {
        m_buffer.clear();
        if (final)
        {
            return Result::WHOLE;
        }
        // Counts the bytes still to come in the frame, so an oversized message is refused before
        // it is stored. A first piece of 1000 bytes with 3000 remaining is judged, and reserved,
        // as 4000.
        if (size + remaining > MAX_MESSAGE_SIZE)
        {
            clear();
            return Result::TOO_LARGE;
        }
        m_buffer.reserve(size + remaining);
    }
    else if (m_buffer.size() + size + remaining > MAX_MESSAGE_SIZE)
    {
        clear();
        return Result::TOO_LARGE;
    }
    m_buffer.insert(m_buffer.end(), bytes, bytes + size);
    return final ? Result::COMPLETE : Result::PENDING;
}

MessageAssembler::Result MessageAssembler::add(struct lws* wsi, const void* data, std::size_t size)
{
    const bool        first     = (lws_is_first_fragment(wsi) != 0);
    const bool        final     = (lws_is_final_fragment(wsi) != 0);
    const std::size_t remaining = lws_remaining_packet_payload(wsi);
    return add(first, final, remaining, data, size);
}

void MessageAssembler::clear()
{
    // Swapping with an empty vector gives the memory back; vector::clear() would keep the capacity
    // of the largest message.
    std::vector<unsigned char> empty;
    m_buffer.swap(empty);
}

bool buildBasicAuthHeader(const std::string& user, const std::string& password, std::string& header)
{
    const std::string credentials = user + ":" + password;
    // The limit applies to the raw text, before base64 lengthens it: "user:pw" has 7 bytes,
    // encodes to 12 characters and gives a header of 18. On failure the header is left as it was.
    if (credentials.size() > MAX_BASIC_AUTH_CREDENTIALS_SIZE)
    {
        return false;
    }
    header = "Basic " + ocpp::x509::base64::encode(credentials.data(), credentials.size());
    return true;
}

// Overwrites parsed even when it returns false, so a caller cannot keep an earlier URL in it.
bool parseWebsocketUrl(const std::string& url, Url& parsed)
{
    parsed = Url(url);
    return parsed.isValid() && ((parsed.protocol() == "ws") || (parsed.protocol() == "wss"));
}

// An empty user means no authentication: the header ends up empty and the result is still true.
bool buildClientAuthHeader(const IWebsocketClient::Credentials& credentials, std::string& header)
{
    header.clear();
    if (!credentials.basic_auth_user.empty() &&
        !buildBasicAuthHeader(credentials.basic_auth_user, credentials.basic_auth_password, header))
    {
        OCPP_LOG_ERROR << "Websocket: basic authentication credentials longer than "
                       << MAX_BASIC_AUTH_CREDENTIALS_SIZE << " bytes, connection refused";
        return false;
    }
    return true;
}

// Needs a non-null pointer to a thread not yet joined or detached. A thread cannot join itself, so
// a call from that very thread detaches it. One of the two must happen before reset(), because
// destroying a joinable std::thread terminates the process.
void releaseThread(std::unique_ptr<std::thread>& thread)
{
    if (std::this_thread::get_id() == thread->get_id())
    {
        thread->detach();
    }
    else
    {
        thread->join();
    }
    thread.reset();
}

/** @brief Writes a libwebsockets line to stderr, one line at a time for every context of the process */
static void emitLwsLine(int level, const char* line)
{
    static std::mutex           mutex;
    std::lock_guard<std::mutex> lock(mutex);
    lwsl_emit_stderr(level, line);
}

void setupLwsLogs()
{
    // The level and emitter are process-wide: set once, never while a context logs. Notices stay
    // off: the library formats each line in one shared buffer, and every context start prints some.
    static std::once_flag once;
    std::call_once(once, [] { lws_set_log_level(LLL_ERR | LLL_WARN, &emitLwsLine); });
}

// Affects the calling thread. Writing to a connection the peer has closed then returns an error
// instead of ending the process by signal.
void blockSigPipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void sleepMs(unsigned int ms)
{
    struct timespec request;
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns. A
    // signal that interrupts the sleep makes the loop continue with the time left.
    request.tv_sec  = static_cast<time_t>(ms / 1000u);
    request.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    struct timespec remaining;
    while ((nanosleep(&request, &remaining) != 0) && (errno == EINTR))
    {
        request = remaining;
    }
}

// The environment variable that OpenSSL itself names takes precedence over its built-in path; an
// empty value counts as unset.
std::string systemCaBundle()
{
    const char* from_env = std::getenv(X509_get_default_cert_file_env());
    if ((from_env != nullptr) && (from_env[0] != '\0'))
    {
        return from_env;
    }
    return X509_get_default_cert_file();
}

void fillClientTlsInfo(struct lws_context_creation_info&     info,
                       const IWebsocketClient::Credentials& credentials,
                       std::string&                         ca_bundle)
{
    if (!credentials.tls_cipher_list.empty())
    {
        info.client_ssl_cipher_list = credentials.tls_cipher_list.c_str();
    }
    if (!credentials.tls13_cipher_suites.empty())
    {
        info.client_tls_1_3_plus_cipher_list = credentials.tls13_cipher_suites.c_str();
    }
    // The same credential fields hold PEM text in this branch and file names in the other. Empty
    // ones leave the library's fields untouched.
    if (credentials.pem_in_memory)
    {
        if (!credentials.ca_certificate.empty())
        {
            info.client_ssl_ca_mem     = credentials.ca_certificate.c_str();
            info.client_ssl_ca_mem_len = static_cast<unsigned int>(credentials.ca_certificate.size());
        }
        if (!credentials.client_certificate.empty())
        {
            info.client_ssl_cert_mem     = credentials.client_certificate.c_str();
            info.client_ssl_cert_mem_len = static_cast<unsigned int>(credentials.client_certificate.size());
        }
        if (!credentials.client_private_key.empty())
        {
            info.client_ssl_key_mem     = credentials.client_private_key.c_str();
            info.client_ssl_key_mem_len = static_cast<unsigned int>(credentials.client_private_key.size());
        }
    }
    else
    {
        if (!credentials.ca_certificate.empty())
        {
            info.client_ssl_ca_filepath = credentials.ca_certificate.c_str();
        }
        if (!credentials.client_certificate.empty())
        {
            info.client_ssl_cert_filepath = credentials.client_certificate.c_str();
        }
        if (!credentials.client_private_key.empty())
        {
            info.client_ssl_private_key_filepath = credentials.client_private_key.c_str();
        }
    }
    // Applies to both branches. The path is stored in the caller's string because info keeps just
    // the pointer, which would dangle if it referred to a local.
    if (credentials.ca_certificate.empty())
    {
        // The library's built-in CA path is relative: verify against the system bundle instead
        ca_bundle                   = systemCaBundle();
        info.client_ssl_ca_filepath = ca_bundle.c_str();
    }
    if (!credentials.client_private_key_passphrase.empty())
    {
        info.client_ssl_private_key_password = credentials.client_private_key_passphrase.c_str();
    }
}

void fillClientContextInfo(struct lws_context_creation_info&     info,
                           const struct lws_protocols*          protocols,
                           bool                                 secure,
                           unsigned int                         timeout_secs,
                           const IWebsocketClient::Credentials& credentials,
                           std::string&                         ca_bundle)
{
    // Wipes the whole structure, so a caller's own additions must be made after this call.
    std::memset(&info, 0, sizeof(info));
    info.port                 = CONTEXT_PORT_NO_LISTEN;
    info.protocols            = protocols;
    info.options              = secure ? LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT : 0;
    info.timeout_secs         = timeout_secs;
    info.connect_timeout_secs = timeout_secs;
    if (secure)
    {
        fillClientTlsInfo(info, credentials, ca_bundle);
    }
}

// The policy keeps the address of retry_interval, so the caller's variable must live as long as
// the policy; a temporary would dangle. With ping_secs 30, a ping goes out after 30 s without
// valid traffic and the hang-up comes after 60 s. Jitter lengthens a 10000 ms retry by up to 2000
// ms.
void fillClientRetryPolicy(struct lws_retry_bo& policy, const std::uint32_t& retry_interval, std::uint16_t ping_secs)
{
    policy.retry_ms_table          = &retry_interval;
    policy.retry_ms_table_count    = 1u;
    policy.conceal_count           = 1u;
    policy.secs_since_valid_ping   = ping_secs;
    policy.secs_since_valid_hangup = static_cast<std::uint16_t>(2u * ping_secs);
    policy.jitter_percent          = 20u;
}

// Fills in fields without clearing the structure first, so the caller has to supply an initialised
// one. For ws, ssl_connection keeps the caller's value.
void fillClientConnectInfo(struct lws_client_connect_info&      info,
                           const Url&                           url,
                           const IWebsocketClient::Credentials& credentials,
                           const std::string&                   protocol)
{
    const bool secure = (url.protocol() == "wss");
    info.address      = url.address().c_str();
    info.port         = static_cast<int>(url.port());
    if (info.port == 0)
    {
        info.port = secure ? 443 : 80;
    }
    if (secure)
    {
        info.ssl_connection = LCCSCF_USE_SSL;
        if (credentials.allow_self_signed)
        {
            info.ssl_connection |= LCCSCF_ALLOW_SELFSIGNED;
        }
        if (credentials.allow_expired)
        {
            info.ssl_connection |= LCCSCF_ALLOW_EXPIRED;
        }
        if (credentials.allow_insecure)
        {
            info.ssl_connection |= LCCSCF_ALLOW_INSECURE;
        }
        if (credentials.skip_hostname_check)
        {
            info.ssl_connection |= LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK;
        }
    }
    // An empty path would make an invalid HTTP request line
    info.path     = url.path().empty() ? "/" : url.path().c_str();
    // An override changes the Host header, while the connection still goes to the URL's address.
    info.host     = credentials.host_override.empty() ? url.address().c_str() : credentials.host_override.c_str();
    info.origin   = url.address().c_str();
    info.protocol = protocol.c_str();
}

// False when the peer selected no protocol, a different one, or a name longer than the 63
// characters that fit beside the terminator.
bool checkSelectedProtocol(struct lws* wsi, const std::string& protocol)
{
    char      selected[64] = {0};
    const int size         = lws_hdr_copy(wsi, selected, sizeof(selected), WSI_TOKEN_PROTOCOL);
    return (size > 0) && (protocol == selected);
}

// The library passes its write position through in, as a pointer to a pointer; adding the header
// moves that position forward. False means the header did not fit into the len bytes left.
bool appendAuthorizationHeader(struct lws* wsi, const std::string& header, void* in, std::size_t len)
{
    unsigned char** p   = static_cast<unsigned char**>(in);
    unsigned char*  end = (*p) + len;
    return lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_AUTHORIZATION,
                                        reinterpret_cast<const unsigned char*>(header.c_str()),
                                        static_cast<int>(header.size()), p, end) == 0;
}

void clientReceive(struct lws*                  wsi,
                   const void*                  in,
                   std::size_t                  len,
                   MessageAssembler&            rx,
                   IWebsocketClient::IListener* listener,
                   std::uint16_t&               close_status)
{
    // After a close status is set, the remaining fragments of the refused message are ignored.
    if ((listener == nullptr) || (close_status != 0u))
    {
        return;
    }
    auto deliver = [listener](const void* data, std::size_t size) { listener->wsClientDataReceived(data, size); };
    if (!rx.receive(wsi, in, len, deliver))
    {
        // Closed from the writeable step: closing inside the receive step crashes libwebsockets
        OCPP_LOG_ERROR << "Websocket: received message larger than " << MessageAssembler::MAX_MESSAGE_SIZE
                       << " bytes, closing the connection";
        close_status = LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE;
        lws_callback_on_writable(wsi);
    }
}

/**
 * @brief lws_write type of a close frame: libwebsockets 4.1 writes its own close frames so, and left
 *        the value out of the public enum when lws_close_reason() took over
 */
static const enum lws_write_protocol WRITE_CLOSE = static_cast<enum lws_write_protocol>(4);

bool sendCloseFrame(struct lws* wsi, std::uint16_t status)
{
    unsigned char frame[LWS_PRE + 2u];
    // The status goes in network byte order: 1009 is 0x03F1 and is sent as 0x03, 0xF1.
    frame[LWS_PRE]      = static_cast<unsigned char>(status >> 8u);
    frame[LWS_PRE + 1u] = static_cast<unsigned char>(status & 0xFFu);
    if (lws_write(wsi, &frame[LWS_PRE], 2u, WRITE_CLOSE) < 0)
    {
        return false;
    }
    // Without this limit a peer that does not answer the close frame could hold the connection
    // open.
    lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_ACK, static_cast<int>(CLOSE_ANSWER_TIMEOUT_SECS));
    return true;
}

// A close status takes precedence over queued messages. close_sent is the caller's variable, so
// later writeable steps see it and do not send a second close frame. False reports a failed write.
bool clientWriteable(struct lws* wsi, std::uint16_t close_status, bool& close_sent, SendQueue& queue)
{
    if (close_status != 0u)
    {
        if (close_sent)
        {
            return true;
        }
        close_sent = true;
        return sendCloseFrame(wsi, close_status);
    }
    if (!queue.write(wsi))
    {
        queue.dropOne();
        return false;
    }
    return true;
}

// Returns the first word, so "Bearer abc" gives "Bearer". Leading spaces are skipped, and a text
// without further spaces is returned to its end.
std::string authorizationScheme(const std::string& header)
{
    const std::size_t start = header.find_first_not_of(' ');
    if (start == std::string::npos)
    {
        return "";
    }
    const std::size_t end = header.find(' ', start);
    return header.substr(start, (end == std::string::npos) ? std::string::npos : (end - start));
}

} // namespace websockets
} // namespace ocpp
