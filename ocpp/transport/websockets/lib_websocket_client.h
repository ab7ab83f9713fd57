// Websocket client on libwebsockets with its own context and service thread
#ifndef OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_H
#define OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_H

#include "websockets/lib_websocket_client_core.h"

#include <libwebsockets.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace ocpp {
namespace websockets {

/** @brief Websocket client on libwebsockets with one service thread per client */
class LibWebsocketClient : public LibWebsocketClientCore
{
  public:
    LibWebsocketClient();
    ~LibWebsocketClient() override;

    /** @brief True when a service thread existed and was stopped */
    bool disconnect() override;
    bool send(const void* data, size_t size) override;

  private:
    std::unique_ptr<std::thread> m_thread;
    std::atomic<bool>            m_end;
    struct lws_context*          m_context;
    lws_sorted_usec_list_t       m_schedule_data;
    /** @brief Guards the context pointer between send() and the context's destruction */
    std::mutex m_context_mutex;
    /** @brief Bound to the close handshake started by a disconnect */
    lws_sorted_usec_list_t m_close_timer;
    bool                   m_close_started;
    bool                   m_close_expired;
    struct lws_protocols   m_protocols[2];

    bool        open(const ConnectRequest& request) override;
    bool        ending() const override { return m_end; }
    /** @brief The disconnect came during the handshake, before a close could be started: else
     *         the service loop would wait for a close nobody starts */
    bool        dropLateLink() override { return m_end; }
    bool        closedOnRequest() override;
    void        scheduleReconnect(struct lws* wsi) override;
    void        process();
    static void connectCallback(struct lws_sorted_usec_list* sul);
    static void closeTimeoutCallback(struct lws_sorted_usec_list* sul);
    static int  eventCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
    int         onEvent(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
};

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_LIB_WEBSOCKET_CLIENT_H
