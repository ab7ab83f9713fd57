// Websocket clients sharing one libwebsockets context and one service thread
#ifndef OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_POOL_H
#define OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_POOL_H

#include "tools/helpers/queue.h"
#include "websockets/lib_websocket_client_core.h"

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
class LibWebsocketClientPool::Client : public LibWebsocketClientCore
{
    friend class LibWebsocketClientPool;

  public:
    explicit Client(LibWebsocketClientPool& pool);
    ~Client() override;

    /** @brief Always true */
    bool disconnect() override;
    bool send(const void* data, size_t size) override;

  private:
    /** @brief Scheduling entry of a libwebsockets timer, with the client it belongs to */
    struct ScheduleEntry
    {
        Client*                self;
        lws_sorted_usec_list_t sul;
    };

    /** @brief Protocol table of every pool client's vhost */
    static const struct lws_protocols s_protocols[2];

    LibWebsocketClientPool& m_pool;
    std::uint32_t           m_connect_timeout;
    std::condition_variable m_disconnect_cond;
    std::mutex              m_mutex;
    std::atomic<bool>       m_disconnect_requested;
    bool                    m_disconnect_done;
    struct lws_context*     m_context;
    struct lws_vhost*       m_vhost;
    ScheduleEntry           m_schedule;
    ScheduleEntry           m_close_timer;

    bool        open(const ConnectRequest& request) override;
    bool        ending() const override { return m_disconnect_requested; }
    bool        closedOnRequest() override;
    void        scheduleReconnect(struct lws* wsi) override;
    void        connectStep();
    void        processDisconnect();
    void        finishDisconnect();
    static void connectCallback(struct lws_sorted_usec_list* sul);
    static void closeTimeoutCallback(struct lws_sorted_usec_list* sul);
    static int  eventCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
};

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_POOL_H
