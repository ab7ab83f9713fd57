#ifndef OCPP_WEBSOCKETS_WEBSOCKET_FACTORY_H
#define OCPP_WEBSOCKETS_WEBSOCKET_FACTORY_H

#include "websockets/iwebsocket_client.h"
#include "websockets/iwebsocket_server.h"

#include <memory>
#include <mutex>
#include <vector>

namespace ocpp {
namespace websockets {

class LibWebsocketClientPool;

/** @brief Client pools made by setClientPoolCount */
extern std::vector<std::unique_ptr<LibWebsocketClientPool>> s_client_pools;
/** @brief Guards s_client_pools */
extern std::mutex s_client_pools_mutex;
/** @brief Whether newClient takes its clients from the pools */
extern bool s_force_clients_from_pool;

/** @brief Maker of the stack's websocket clients and servers */
class WebsocketFactory
{
  public:
    /** @brief A new client owned by the caller (from a pool when pool use is forced) */
    static IWebsocketClient* newClient();
    /** @brief A new client of the pool with the fewest clients; null without pools */
    static IWebsocketClient* newClientFromPool();
    /** @brief A new server owned by the caller */
    static IWebsocketServer* newServer();
    /** @brief Creates count pools, once; false when count is 0 or pools exist */
    static bool setClientPoolCount(size_t count);
    /** @brief Starts every pool; true when all succeeded */
    static bool startClientPools();
    /** @brief Stops every pool; true when all succeeded */
    static bool stopClientPools();
    /** @brief From now on newClient takes its clients from the pools */
    static void forceClientPoolsUsage();
};

} // namespace websockets
} // namespace ocpp

#endif // OCPP_WEBSOCKETS_WEBSOCKET_FACTORY_H
