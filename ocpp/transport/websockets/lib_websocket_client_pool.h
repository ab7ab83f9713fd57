#ifndef OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_POOL_H
#define OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_POOL_H

#include "tools/helpers/queue.h"
#include "websockets/iwebsocket_client.h"
#include "websockets/url.h"
#include "websockets/websocket_common.h"

#include <libwebsockets.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace ocpp {
namespace websockets {

/** @brief Many websocket clients served by one libwebsockets context and one service thread */
class LibWebsocketClientPool
{
  public:
    class Client;

    LibWebsocketClientPool();
    virtual ~LibWebsocketClientPool();

    LibWebsocketClientPool(const LibWebsocketClientPool&)            = delete;
    LibWebsocketClientPool& operator=(const LibWebsocketClientPool&) = delete;

    /** @brief False when already started or when the context cannot be created */
    bool start();
    /** @brief False when not started */
    bool stop();
    /** @brief A new client owned by the caller; the pool must be started */
    IWebsocketClient* newClient();
    unsigned int      getClientsCount();

  private:
    using ClientQueue = ocpp::helpers::Queue<Client*, std::numeric_limits<size_t>::max()>;

    struct lws_context*          m_context;
    std::unique_ptr<std::thread> m_thread;
    std::atomic<bool>            m_end;
    std::atomic<bool>            m_running;
    std::thread::id              m_thread_id;
    /** @brief Live clients; a queued request is served only for a client still in it */
    std::unordered_set<Client*> m_clients;
    std::mutex                  m_clients_mutex;
    ClientQueue                 m_connect_requests;
    ClientQueue                 m_disconnect_requests;
    ClientQueue                 m_send_requests;
    struct lws_vhost*           m_vhost;
    struct lws_protocols        m_protocols[2];

    void       process();
    void       processRequests();
    static int eventCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
};

/** @brief Websocket client of a pool, with its own libwebsockets vhost */
class LibWebsocketClientPool::Client : public IWebsocketClient
{
    friend class LibWebsocketClientPool;

  public:
    using SendMsg = ocpp::websockets::SendMsg;

    explicit Client(LibWebsocketClientPool& pool);
    virtual ~Client();

    Client(const Client&)            = delete;
    Client& operator=(const Client&) = delete;

    bool connect(const std::string&        url,
                 const std::string&        protocol,
                 const Credentials&        credentials,
                 std::chrono::milliseconds connect_timeout,
                 std::chrono::milliseconds retry_interval,
                 std::chrono::milliseconds ping_interval) override;
    /** @brief Always true */
    bool disconnect() override;
    bool isConnected() override { return m_connected; }
    bool send(const void* data, size_t size) override;
    void registerListener(IListener& listener) override { m_listener = &listener; }

  private:
    /** @brief Scheduling entry of a libwebsockets timer, with the client it belongs to */
    struct ScheduleEntry
    {
        Client*                self;
        lws_sorted_usec_list_t sul;
    };

    static constexpr unsigned int CLOSE_HANDSHAKE_TIMEOUT_MS = 2000u;
    /** @brief Protocol table of every pool client's vhost */
    static const struct lws_protocols s_protocols[2];

    LibWebsocketClientPool& m_pool;
    IListener*              m_listener;
    std::uint32_t           m_connect_timeout;
    std::uint32_t           m_retry_interval;
    std::uint16_t           m_ping_interval;
    bool                    m_connection_error_report;
    Url                     m_url;
    std::string             m_protocol;
    Credentials             m_credentials;
    std::atomic<bool>       m_connected;
    std::condition_variable m_disconnect_cond;
    std::mutex              m_mutex;
    std::atomic<bool>       m_disconnect_requested;
    bool                    m_disconnect_done;
    struct lws_context*     m_context;
    struct lws_vhost*       m_vhost;
    struct lws*             m_wsi;
    lws_retry_bo_t          m_retry_policy;
    std::uint16_t           m_retry_count;
    ScheduleEntry           m_schedule;
    ScheduleEntry           m_close_timer;
    SendQueue               m_send_msgs;
    MessageAssembler        m_rx;
    std::string             m_auth_header;
    std::string             m_ca_bundle;
    std::uint16_t           m_close_status;
    /** @brief Whether the close frame went out: the peer's close frame then ends the connection */
    bool                    m_close_sent;

    void        connectStep();
    void        processDisconnect();
    void        finishDisconnect();
    void        scheduleReconnect(struct lws* wsi);
    static void connectCallback(struct lws_sorted_usec_list* sul);
    static void closeTimeoutCallback(struct lws_sorted_usec_list* sul);
    static int  eventCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
    int         onEvent(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
};

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_POOL_H
