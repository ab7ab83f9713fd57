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
