#include "websocket_common.h"

#include "tools/x509/base64.h"

#include <libwebsockets.h>
#include <openssl/x509.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

namespace ocpp {
namespace websockets {

SendMsg::SendMsg(const void* data, std::size_t size) : m_buffer(HEADROOM + size), m_size(size)
{
    static_assert(HEADROOM >= LWS_PRE, "lws_write needs LWS_PRE bytes in front of the payload");
    if (size != 0u)
    {
        std::memcpy(m_buffer.data() + HEADROOM, data, size);
    }
}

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
    std::vector<unsigned char> empty;
    m_buffer.swap(empty);
}

bool buildBasicAuthHeader(const std::string& user, const std::string& password, std::string& header)
{
    const std::string credentials = user + ":" + password;
    if (credentials.size() > MAX_BASIC_AUTH_CREDENTIALS_SIZE)
    {
        return false;
    }
    header = "Basic " + ocpp::x509::base64::encode(credentials.data(), credentials.size());
    return true;
}

void setupLwsLogs()
{
    lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, lwsl_emit_stderr);
}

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
    request.tv_sec  = static_cast<time_t>(ms / 1000u);
    request.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    struct timespec remaining;
    while ((nanosleep(&request, &remaining) != 0) && (errno == EINTR))
    {
        request = remaining;
    }
}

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
    info.host     = credentials.host_override.empty() ? url.address().c_str() : credentials.host_override.c_str();
    info.origin   = url.address().c_str();
    info.protocol = protocol.c_str();
}

bool checkSelectedProtocol(struct lws* wsi, const std::string& protocol)
{
    char      selected[64] = {0};
    const int size         = lws_hdr_copy(wsi, selected, sizeof(selected), WSI_TOKEN_PROTOCOL);
    return (size > 0) && (protocol == selected);
}

bool appendAuthorizationHeader(struct lws* wsi, const std::string& header, void* in, std::size_t len)
{
    unsigned char** p   = static_cast<unsigned char**>(in);
    unsigned char*  end = (*p) + len;
    return lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_AUTHORIZATION,
                                        reinterpret_cast<const unsigned char*>(header.c_str()),
                                        static_cast<int>(header.size()), p, end) == 0;
}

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
