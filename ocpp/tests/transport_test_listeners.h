// Test helpers: listeners of the websocket client and of the RPC client that record what they see.
#ifndef OCPP_TESTS_TRANSPORT_TEST_LISTENERS_H
#define OCPP_TESTS_TRANSPORT_TEST_LISTENERS_H

#include "node_peer.h"
#include "rpc/rpc_client.h"
#include "websockets/iwebsocket_client.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace peertest {

/** Counts and messages seen by a websocket client's listener */
struct WsEvents
{
    // Counters start at zero and only grow, so a condition such as connected >= 2 stays true once
    // the second connection has been reported.
    int                      connected    = 0;
    int                      failed       = 0;
    int                      disconnected = 0;
    int                      errors       = 0;
    // One entry per wsClientDataReceived call, in the order in which the callbacks took the lock.
    std::vector<std::string> messages;
};

/** Recording listener of a websocket client */
class WsRecorder : public ocpp::websockets::IWebsocketClient::IListener
{
  public:
    // Each callback hands its single change to update, which applies it under the lock and wakes
    // the waiting tests.
    void wsClientConnected() override { update([](WsEvents& e) { e.connected++; }); }
    void wsClientFailed() override { update([](WsEvents& e) { e.failed++; }); }
    void wsClientDisconnected() override { update([](WsEvents& e) { e.disconnected++; }); }
    void wsClientError() override { update([](WsEvents& e) { e.errors++; }); }
    void wsClientDataReceived(const void* data, size_t size) override
    {
        // The size is given explicitly, so zero bytes inside the data are kept instead of ending
        // the text.
        const std::string text(static_cast<const char*>(data), size);
        update([&](WsEvents& e) { e.messages.push_back(text); });
    }

    /** Waits until the condition, evaluated under the recorder's lock, holds */
    bool wait(const std::function<bool(const WsEvents&)>& condition, std::chrono::milliseconds timeout = EVENT_TIMEOUT)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before the first sleep, so an event that came before the call
        // still counts. The result is false if the condition does not hold by the timeout. It runs
        // with m_mutex held, which is not recursive, so it must look only at its argument and not
        // call snapshot or wait.
        return m_cond.wait_for(lock, timeout, [&] { return condition(m_events); });
    }

    WsEvents snapshot()
    {
        // The copy is made under the lock, so its counts and messages belong to the same moment
        // and stay fixed while later events arrive.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

  private:
    std::mutex              m_mutex;
    std::condition_variable m_cond;
    WsEvents                m_events;

    void update(const std::function<void(WsEvents&)>& change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_events);
        // Wakes all waiters, since each may be waiting for a different condition.
        m_cond.notify_all();
    }
};

/** Counts and frames seen by the listeners and the spy of an RPC client */
struct RpcEvents
{
    int                      connected    = 0;
    int                      failed       = 0;
    int                      disconnected = 0;
    int                      errors       = 0;
    // received and sent are filled by the spy callbacks; calls is filled by rpcCallReceived and
    // holds the action names without their payloads.
    std::vector<std::string> received;
    std::vector<std::string> sent;
    std::vector<std::string> calls;
};

/** Recording listener and spy of an RPC client; incoming CALLs go to the handler */
class RpcRecorder : public ocpp::rpc::RpcClient::IListener,
                    public ocpp::rpc::IRpc::IListener,
                    public ocpp::rpc::IRpc::ISpy
{
  public:
    using Handler = std::function<bool(const std::string&, const rapidjson::Value&, rapidjson::Document&,
                                       std::string&, std::string&)>;

    // Set this before calls can arrive: rpcCallReceived reads it without taking the lock.
    Handler handler;

    void rpcClientConnected() override { update([](RpcEvents& e) { e.connected++; }); }
    void rpcClientFailed() override { update([](RpcEvents& e) { e.failed++; }); }
    void rpcDisconnected() override { update([](RpcEvents& e) { e.disconnected++; }); }
    void rpcError() override { update([](RpcEvents& e) { e.errors++; }); }
    bool rpcCallReceived(const std::string&      action,
                         const rapidjson::Value& payload,
                         rapidjson::Document&    response,
                         std::string&            error_code,
                         std::string&            error_description) override
    {
        // Recorded before the handler runs, so a test woken by this entry may find the handler
        // still at work.
        update([&](RpcEvents& e) { e.calls.push_back(action); });
        if (!handler)
        {
            error_code = "NotImplemented";
            return false;
        }
        // update has released the lock by now, so the handler may itself call snapshot, and a slow
        // one does not hold up the other callbacks.
        return handler(action, payload, response, error_code, error_description);
    }
    void rcpMessageReceived(const std::string& msg) override { update([&](RpcEvents& e) { e.received.push_back(msg); }); }
    void rcpMessageSent(const std::string& msg) override { update([&](RpcEvents& e) { e.sent.push_back(msg); }); }

    bool wait(const std::function<bool(const RpcEvents&)>& condition, std::chrono::milliseconds timeout = EVENT_TIMEOUT)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return condition(m_events); });
    }

    RpcEvents snapshot()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

  private:
    std::mutex              m_mutex;
    std::condition_variable m_cond;
    RpcEvents               m_events;

    void update(const std::function<void(RpcEvents&)>& change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_events);
        m_cond.notify_all();
    }
};

} // namespace peertest

#endif // OCPP_TESTS_TRANSPORT_TEST_LISTENERS_H
