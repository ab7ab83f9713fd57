#ifndef OCPP_RPC_RPC_POOL_H
#define OCPP_RPC_RPC_POOL_H

#include "rpc/rpc_base.h"

#include <memory>
#include <thread>
#include <vector>

namespace ocpp {
namespace rpc {

/** @brief Receive threads shared by several RPC objects */
class RpcPool
{
    friend class RpcBase;

  public:
    RpcPool();
    virtual ~RpcPool();

    RpcPool(const RpcPool&)            = delete;
    RpcPool& operator=(const RpcPool&) = delete;

    /** @brief Starts count receive threads; false when started or count is 0 */
    bool start(unsigned int count);
    /** @brief Stops the threads; false when not started */
    bool stop();

  private:
    /** @brief The requests of every link the pool serves */
    static constexpr std::size_t REQUESTS_MAX = 4u * RpcBase::REQUESTS_MAX;
    ocpp::helpers::Queue<std::shared_ptr<RpcBase::RpcMessage>, REQUESTS_MAX> m_requests_queue;
    std::vector<std::unique_ptr<std::thread>> m_threads;
    std::atomic<bool>                         m_running;

    void rxThread();
};

} // namespace rpc
} // namespace ocpp

#endif // OCPP_RPC_RPC_POOL_H
