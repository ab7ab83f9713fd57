#ifndef OCPP_WEBSOCKETS_IWEBSOCKET_CLIENT_H
#define OCPP_WEBSOCKETS_IWEBSOCKET_CLIENT_H

#include <chrono>
#include <cstddef>
#include <string>

namespace ocpp {
namespace websockets {

/** @brief Websocket client as seen by the RPC layer */
class IWebsocketClient
{
  public:
    class IListener;

    /** @brief Security settings of a connection (TLS fields are ignored for ws) */
    struct Credentials
    {
        /** @brief User of HTTP basic authentication; empty: no Authorization header */
        std::string basic_auth_user;
        /** @brief Password of HTTP basic authentication; any bytes */
        std::string basic_auth_password;
        /** @brief Cipher list for TLS 1.2 and below; empty: library default */
        std::string tls_cipher_list;
        /** @brief Cipher suites for TLS 1.3; empty: library default */
        std::string tls13_cipher_suites;
        /** @brief True: the next three fields hold PEM text; false: file paths */
        bool pem_in_memory = false;
        /** @brief CA certificate(s) the server is verified against; empty: system bundle */
        std::string ca_certificate;
        /** @brief Client certificate for mutual TLS; empty: none */
        std::string client_certificate;
        /** @brief Client private key; empty: none */
        std::string client_private_key;
        /** @brief Passphrase of the client private key; empty: none */
        std::string client_private_key_passphrase;
        bool        allow_self_signed   = false;
        bool        allow_expired       = false;
        bool        allow_insecure      = false;
        bool        skip_hostname_check = false;
        /** @brief When not empty, the host given for the connection instead of the URL's address */
        std::string host_override;
    };

    virtual ~IWebsocketClient() { }

    /** @brief Starts connecting; true when the attempt is set up (not when the link is up) */
    virtual bool connect(const std::string&        url,
                         const std::string&        protocol,
                         const Credentials&        credentials,
                         std::chrono::milliseconds connect_timeout,
                         std::chrono::milliseconds retry_interval,
                         std::chrono::milliseconds ping_interval) = 0;
    virtual bool disconnect()                                     = 0;
    virtual bool isConnected()                                    = 0;
    /** @brief Queues one text message; false when not connected */
    virtual bool send(const void* data, size_t size) = 0;
    virtual void registerListener(IListener& listener) = 0;
};

/** @brief Receiver of a websocket client's events (called on its service thread) */
class IWebsocketClient::IListener
{
  public:
    virtual ~IListener() { }
    virtual void wsClientConnected()                              = 0;
    virtual void wsClientFailed()                                 = 0;
    virtual void wsClientDisconnected()                           = 0;
    virtual void wsClientError()                                  = 0;
    virtual void wsClientDataReceived(const void* data, size_t size) = 0;
};

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_IWEBSOCKET_CLIENT_H
