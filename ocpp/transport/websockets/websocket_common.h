#ifndef OCPP_WEBSOCKETS_WEBSOCKET_COMMON_H
#define OCPP_WEBSOCKETS_WEBSOCKET_COMMON_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/helpers/queue.h"
#include "websockets/iwebsocket_client.h"
#include "websockets/url.h"

struct lws;
struct lws_context_creation_info;
struct lws_client_connect_info;
struct lws_protocols;
struct lws_retry_bo;

namespace ocpp {
namespace websockets {

/** @brief One outgoing message with the headroom lws_write needs in front of the payload */
class SendMsg
{
  public:
    static constexpr std::size_t HEADROOM = 16u;

    SendMsg(const void* data, std::size_t size);
    virtual ~SendMsg() { }

    unsigned char* payload() { return m_buffer.data() + HEADROOM; }
    std::size_t    size() const { return m_size; }

  private:
    std::vector<unsigned char> m_buffer;
    std::size_t                m_size;
};

/** @brief Outgoing messages of one connection, written on its writeable step */
class SendQueue
{
  public:
    bool push(const void* data, std::size_t size) { return m_msgs.push(std::make_unique<SendMsg>(data, size)); }
    bool isEmpty() { return m_msgs.isEmpty(); }
    /** @brief Drops every queued message */
    void clear();
    /** @brief Drops the oldest queued message, if any */
    void dropOne();
    /** @brief Writes the queued messages as text frames; false at the first incomplete write */
    bool write(struct lws* wsi);

  private:
    ocpp::helpers::Queue<std::unique_ptr<SendMsg>, std::numeric_limits<std::size_t>::max()> m_msgs;
};

/**
 * @brief Rebuilds messages that libwebsockets hands over in pieces (frame fragments and
 *        continuation frames), up to MAX_MESSAGE_SIZE bytes per message
 */
class MessageAssembler
{
  public:
    /** @brief Largest message accepted; a longer one closes the connection with 1009 */
    static constexpr std::size_t MAX_MESSAGE_SIZE = 1024u * 1024u;

    enum class Result
    {
        /** @brief The piece is a whole message: deliver it as it is */
        WHOLE,
        /** @brief More pieces are expected */
        PENDING,
        /** @brief The buffer holds a complete message */
        COMPLETE,
        /** @brief The message exceeds MAX_MESSAGE_SIZE; the buffer was emptied */
        TOO_LARGE
    };

    MessageAssembler() : m_buffer() { }

    /** @brief Takes one received piece; remaining is what is left of the current frame */
    Result add(bool first, bool final, std::size_t remaining, const void* data, std::size_t size);
    /** @brief Takes the received piece of the connection wsi, with its fragment state */
    Result add(struct lws* wsi, const void* data, std::size_t size);

    /**
     * @brief Takes the piece received on wsi and hands each complete message to deliver(data, size);
     *        false when the message exceeds MAX_MESSAGE_SIZE
     */
    template <typename Deliver>
    bool receive(struct lws* wsi, const void* data, std::size_t size, Deliver deliver)
    {
        switch (add(wsi, data, size))
        {
            case Result::WHOLE:
                deliver(data, size);
                break;
            case Result::COMPLETE:
                deliver(m_buffer.data(), m_buffer.size());
                clear();
                break;
            case Result::TOO_LARGE:
                return false;
            case Result::PENDING:
            default:
                break;
        }
        return true;
    }

    const void* data() const { return m_buffer.data(); }
    std::size_t size() const { return m_buffer.size(); }
    /** @brief Empties the buffer and gives its memory back */
    void clear();

  private:
    std::vector<unsigned char> m_buffer;
};

/** @brief Longest "user:password" that fits the 128-byte Authorization header value */
constexpr std::size_t MAX_BASIC_AUTH_CREDENTIALS_SIZE = 90u;

/**
 * @brief Builds the Authorization header value "Basic <base64(user:password)>"; the password
 *        may hold any bytes. False when user:password exceeds MAX_BASIC_AUTH_CREDENTIALS_SIZE.
 */
bool buildBasicAuthHeader(const std::string& user, const std::string& password, std::string& header);

/** @brief Parses a websocket URL; false when it is invalid or its scheme is neither ws nor wss */
bool parseWebsocketUrl(const std::string& url, Url& parsed);

/**
 * @brief Builds the Authorization header of a client, left empty without a basic authentication
 *        user; false (and logged) when the credentials are too long
 */
bool buildClientAuthHeader(const IWebsocketClient::Credentials& credentials, std::string& header);

/** @brief Gives up a service thread: detached when called from it, else joined */
void releaseThread(std::unique_ptr<std::thread>& thread);

/** @brief Sets, once per process, the libwebsockets log levels (error, warning) and the emitter (stderr, one lock) */
void setupLwsLogs();

/** @brief Blocks SIGPIPE for the calling thread */
void blockSigPipe();

/** @brief Sleeps the given milliseconds, resuming after signal interruptions */
void sleepMs(unsigned int ms);

/**
 * @brief CA bundle for server verification when none is configured: the file named by the
 *        SSL_CERT_FILE environment variable, else OpenSSL's default certificate file
 */
std::string systemCaBundle();

/**
 * @brief Fills the client TLS fields of a context or vhost creation record from the credentials;
 *        without a configured CA the server is verified against ca_bundle, set to the system bundle
 */
void fillClientTlsInfo(struct lws_context_creation_info&     info,
                       const IWebsocketClient::Credentials& credentials,
                       std::string&                         ca_bundle);

/**
 * @brief Fills the creation record of a client context or vhost: no listening port, the protocols,
 *        the time-outs and, for wss only, the TLS set-up (each global TLS init of libwebsockets 4.1
 *        makes the client TLS contexts of the contexts alive at that moment unreleasable)
 */
void fillClientContextInfo(struct lws_context_creation_info&     info,
                           const struct lws_protocols*          protocols,
                           bool                                 secure,
                           unsigned int                         timeout_secs,
                           const IWebsocketClient::Credentials& credentials,
                           std::string&                         ca_bundle);

/** @brief Client retry policy: retry_interval (referenced, not copied), ping and hang-up times */
void fillClientRetryPolicy(struct lws_retry_bo& policy, const std::uint32_t& retry_interval, std::uint16_t ping_secs);

/** @brief Fills address, port, TLS flags, path, host, origin and subprotocol of a client connection */
void fillClientConnectInfo(struct lws_client_connect_info&      info,
                           const Url&                           url,
                           const IWebsocketClient::Credentials& credentials,
                           const std::string&                   protocol);

/** @brief Whether the server selected the requested subprotocol (libwebsockets accepts none) */
bool checkSelectedProtocol(struct lws* wsi, const std::string& protocol);

/** @brief Adds the Authorization header to a client handshake; false when it does not fit */
bool appendAuthorizationHeader(struct lws* wsi, const std::string& header, void* in, std::size_t len);

/**
 * @brief Client receive step: hands complete messages to the listener; a too large one sets
 *        close_status to 1009 and asks for the writeable step, which closes
 */
void clientReceive(struct lws*                  wsi,
                   const void*                  in,
                   std::size_t                  len,
                   MessageAssembler&            rx,
                   IWebsocketClient::IListener* listener,
                   std::uint16_t&               close_status);

/** @brief Longest wait for the peer's close frame once ours is sent */
constexpr unsigned int CLOSE_ANSWER_TIMEOUT_SECS = 5u;

/**
 * @brief Sends a close frame with the status and keeps the connection open, up to
 *        CLOSE_ANSWER_TIMEOUT_SECS, for the peer's close frame: the caller ends the connection on
 *        that answer (LWS_CALLBACK_WS_PEER_INITIATED_CLOSE returning -1) and ignores the data
 *        before it. libwebsockets' own close drops the connection at the next data frame that
 *        arrives: the unread rest makes that a reset, and a peer still sending may then lose the
 *        close frame. False when the frame could not be written.
 */
bool sendCloseFrame(struct lws* wsi, std::uint16_t status);

/**
 * @brief Client writeable step: the pending close (sent once, then nothing more is written), else the
 *        queued messages; false closes the connection
 */
bool clientWriteable(struct lws* wsi, std::uint16_t close_status, bool& close_sent, SendQueue& queue);

/** @brief Scheme of an Authorization header value (the text before the first blank) */
std::string authorizationScheme(const std::string& header);

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_WEBSOCKET_COMMON_H
