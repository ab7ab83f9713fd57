/*
 * Creates websocket clients and servers, either standalone or spread over a set of shared client
 * pools. The pools must be created before they can be started or supply a client, and one mutex
 * serialises creation, selection, starting and stopping.
 */
#include "websockets/websocket_factory.h"

#include "websockets/lib_websocket_client.h"
#include "websockets/lib_websocket_client_pool.h"
#include "websockets/lib_websocket_server.h"

namespace ocpp {
namespace websockets {

std::vector<std::unique_ptr<LibWebsocketClientPool>> s_client_pools;
std::mutex                                           s_client_pools_mutex;
bool                                                 s_force_clients_from_pool = false;

IWebsocketClient* WebsocketFactory::newClient()
{
    // With the flag set and no pools created, the result is null, so callers must check it.
    if (s_force_clients_from_pool)
    {
        return newClientFromPool();
    }
    return new LibWebsocketClient();
}

IWebsocketClient* WebsocketFactory::newClientFromPool()
{
    // Held until the chosen pool has made its client, so concurrent calls here cannot choose from
    // the same counts.
    std::lock_guard<std::mutex> lock(s_client_pools_mutex);
    LibWebsocketClientPool*     selected = nullptr;
    unsigned int                fewest   = 0u;
    for (auto& pool : s_client_pools)
    {
        const unsigned int count = pool->getClientsCount();
        // The null test takes the first pool whatever its count; the strict comparison keeps the
        // earlier pool on a tie: counts 3, 1, 1 select the second.
        if ((selected == nullptr) || (count < fewest))
        {
            selected = pool.get();
            fewest   = count;
        }
    }
    return (selected != nullptr) ? selected->newClient() : nullptr;
}

IWebsocketServer* WebsocketFactory::newServer()
{
    return new LibWebsocketServer();
}

bool WebsocketFactory::setClientPoolCount(size_t count)
{
    std::lock_guard<std::mutex> lock(s_client_pools_mutex);
    if ((count == 0u) || !s_client_pools.empty())
    {
        return false;
    }
    for (size_t i = 0; i < count; i++)
    {
        s_client_pools.push_back(std::make_unique<LibWebsocketClientPool>());
    }
    return true;
}

bool WebsocketFactory::startClientPools()
{
    std::lock_guard<std::mutex> lock(s_client_pools_mutex);
    bool                        ret = true;
    for (auto& pool : s_client_pools)
    {
        // The call stands left of && so that a failed pool doesn't keep later ones from starting.
        ret = pool->start() && ret;
    }
    return ret;
}

bool WebsocketFactory::stopClientPools()
{
    std::lock_guard<std::mutex> lock(s_client_pools_mutex);
    bool                        ret = true;
    for (auto& pool : s_client_pools)
    {
        ret = pool->stop() && ret;
    }
    return ret;
}

void WebsocketFactory::forceClientPoolsUsage()
{
    s_force_clients_from_pool = true;
}

} // namespace websockets
} // namespace ocpp
