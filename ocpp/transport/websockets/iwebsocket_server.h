#ifndef OCPP_WEBSOCKETS_IWEBSOCKET_SERVER_H
#define OCPP_WEBSOCKETS_IWEBSOCKET_SERVER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace ocpp {
namespace websockets {

/** @brief Websocket server accepting connections */
class IWebsocketServer
{
  public:
    class IListener;
    class IClient;

    /** @brief Security settings of the server (TLS fields are ignored for ws) */
    struct Credentials
    {
        /** @brief Parse HTTP basic authentication on the upgrade request */
        bool basic_auth_enabled = false;
        std::string tls_cipher_list;
        std::string tls13_cipher_suites;
        std::string ecdh_curve;
        /** @brief True: certificate, key and CA fields hold PEM text; false: file paths */
        bool        pem_in_memory = false;
        std::string server_certificate;
        std::string server_private_key;
        std::string server_private_key_passphrase;
        /** @brief CA certificate(s) for client certificates */
        std::string ca_certificate;
        bool        require_client_certificate = false;
    };

    virtual ~IWebsocketServer() { }

    virtual bool start(const std::string&        url,
                       const std::string&        protocol,
                       const Credentials&        credentials,
                       std::chrono::milliseconds ping_interval) = 0;
    virtual bool stop()                                         = 0;
    virtual void registerListener(IListener& listener)          = 0;
};

/** @brief Receiver of the server's events (called on its service thread) */
class IWebsocketServer::IListener
{
  public:
    virtual ~IListener() { }
    virtual bool wsServerAcceptAddress(const std::string& address) = 0;
    virtual bool wsServerCheckCredentials(const std::string& uri,
                                          const std::string& user,
                                          const std::string& password,
                                          const std::string& certificate_name)           = 0;
    virtual void wsServerClientConnected(const std::string& uri, std::shared_ptr<IClient> client) = 0;
    virtual void wsServerClientRejected(const std::string& address)                      = 0;
    virtual void wsServerError()                                                          = 0;
};

/** @brief One connection accepted by the server */
class IWebsocketServer::IClient
{
  public:
    class IListener;

    virtual ~IClient() { }
    virtual const std::string& ipAddress() const                = 0;
    virtual bool               disconnect(bool notify)          = 0;
    virtual bool               isConnected()                    = 0;
    virtual bool               send(const void* data, size_t size) = 0;
    virtual void               registerListener(IListener& listener) = 0;
};

/** @brief Receiver of one accepted connection's events */
class IWebsocketServer::IClient::IListener
{
  public:
    virtual ~IListener() { }
    virtual void wsRemoteDisconnected()                              = 0;
    virtual void wsRemoteError()                                     = 0;
    virtual void wsRemoteDataReceived(const void* data, size_t size) = 0;
};

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_IWEBSOCKET_SERVER_H
