#ifndef OCPP_CHARGEPOINT_OCPP20_CHARGEPOINT20_H
#define OCPP_CHARGEPOINT_OCPP20_CHARGEPOINT20_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "chargepoint/ocpp20/ichargepoint20.h"
#include "chargepoint/ocpp20/ichargepoint_config20.h"
#include "chargepoint/ocpp20/ichargepoint_events_handler20.h"
#include "database/database.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp20/all_messages.h"
#include "messages/ocpp20/messages_converter20.h"
#include "messages/ocpp20/messages_validator20.h"
#include "rpc/rpc_client.h"
#include "tools/config/internal_config_manager.h"
#include "tools/helpers/job_guard.h"
#include "tools/helpers/timer.h"
#include "websockets/iwebsocket_client.h"

namespace ocpp {
namespace messages {
class MessageDispatcher;
class GenericMessageSender;
}  // namespace messages

namespace chargepoint {
namespace ocpp20 {

// One handler base per action the central system calls
#define OCPP20_CHARGEPOINT_HANDLER_BASE(CONSTANT, Name, INCOMING, OUTGOING) \
    OCPP20_WHEN(INCOMING, , public ocpp::messages::GenericMessageHandler<     \
                                ocpp::messages::ocpp20::Name##Req, ocpp::messages::ocpp20::Name##Conf>)

/**
 * @brief The OCPP 2.0.1 stack: its database with the internal configuration and the uptime
 *        counters, the link to the central system, the forwarding of the central system's calls
 *        to the events handler and the typed calls of the station
 *
 * Typed calls, isConnected and reconnect share the link objects; stop refuses new ones, lets
 * the running ones end (the link's stop makes a waiting call return) and only then releases them.
 */
class ChargePoint20 : public IChargePoint20,
                      public ocpp::rpc::IRpc::IListener,
                      public ocpp::rpc::IRpc::ISpy,
                      public ocpp::rpc::RpcClient::IListener OCPP20_ACTIONS(OCPP20_CHARGEPOINT_HANDLER_BASE) {
public:
    /** @brief Opens and prepares the database; starts nothing */
    ChargePoint20(const ocpp::config::IChargePointConfig20& config,
                  IChargePointEventsHandler20& events_handler,
                  std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                  std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool,
                  std::unique_ptr<ocpp::messages::ocpp20::MessagesConverter20>&& messages_converter);
    ~ChargePoint20() override;

    ChargePoint20(const ChargePoint20&) = delete;
    ChargePoint20& operator=(const ChargePoint20&) = delete;

    // IChargePoint20
    ocpp::helpers::ITimerPool& getTimerPool() override { return *m_timer_pool; }
    ocpp::helpers::WorkerThreadPool& getWorkerPool() override { return *m_worker_pool; }
    bool resetData() override;
    bool start() override;
    bool stop() override;
    bool reconnect() override;
    bool isConnected() const override;

#define OCPP20_CHARGEPOINT_CALL(CONSTANT, Name, INCOMING, OUTGOING)                                   \
    OCPP20_WHEN(OUTGOING, bool call(const ocpp::messages::ocpp20::Name##Req& request,                \
                                    ocpp::messages::ocpp20::Name##Conf& response, std::string& error, \
                                    std::string& message) override;)
    OCPP20_ACTIONS(OCPP20_CHARGEPOINT_CALL)
#undef OCPP20_CHARGEPOINT_CALL

    // RpcClient::IListener
    void rpcClientConnected() override;
    void rpcClientFailed() override;
    // IRpc::IListener
    void rpcDisconnected() override;
    void rpcError() override;
    bool rpcCallReceived(const std::string& action,
                         const rapidjson::Value& payload,
                         rapidjson::Document& response,
                         std::string& error_code,
                         std::string& error_message) override;
    // IRpc::ISpy
    void rcpMessageReceived(const std::string& msg) override;
    void rcpMessageSent(const std::string& msg) override;

#define OCPP20_CHARGEPOINT_HANDLE(CONSTANT, Name, INCOMING, OUTGOING)                            \
    OCPP20_WHEN(INCOMING, bool handleMessage(const ocpp::messages::ocpp20::Name##Req& request,  \
                                             ocpp::messages::ocpp20::Name##Conf& response,      \
                                             std::string& error_code,                            \
                                             std::string& error_message) override;)
    OCPP20_ACTIONS(OCPP20_CHARGEPOINT_HANDLE)
#undef OCPP20_CHARGEPOINT_HANDLE

private:
    /** @brief The call of every typed call: false without a line when not started or stopping,
     *         else the sender's result, a failure logged as "[<id>] - <action> => Timeout|Error" */
    template <typename Request, typename Response>
    bool call(const std::string& action, const Request& request, Response& response, std::string& error,
              std::string& message);

    bool openDatabase();
    void closeDatabase();
    void initDatabase();
    /** @brief Composes URL and credentials, starts the link; false when refused */
    bool doConnect();
    /** @brief Credentials of the security profile; false (with a line) when not to connect */
    bool buildCredentials(unsigned int profile, const std::string& url,
                          ocpp::websockets::IWebsocketClient::Credentials& credentials);
    void scheduleReconnect();
    void processUptime();
    void saveUptime();
    void saveUptime(std::uint32_t uptime, std::uint32_t disconnected, std::uint32_t total_uptime,
                    std::uint32_t total_disconnected);

    const ocpp::config::IChargePointConfig20& m_config;
    IChargePointEventsHandler20& m_events_handler;
    std::shared_ptr<ocpp::helpers::ITimerPool> m_timer_pool;
    std::shared_ptr<ocpp::helpers::WorkerThreadPool> m_worker_pool;
    ocpp::database::Database m_database;
    /** @brief The database is open: from construction (or resetData) to stop */
    bool m_database_open;
    ocpp::config::InternalConfigManager m_internal_config;
    std::unique_ptr<ocpp::messages::ocpp20::MessagesConverter20> m_messages_converter;
    ocpp::messages::ocpp20::MessagesValidator20 m_messages_validator;

    /** @brief Set from the start of stop; incoming calls, typed calls and link losses are refused */
    std::atomic<bool> m_stop;
    /** @brief A reconnection is armed or queued */
    std::atomic<bool> m_reconnect_pending;
    /** @brief Held shared by each typed call (for its whole exchange), isConnected and reconnect;
     *         alone by start and stop while they create or release the link objects */
    mutable std::shared_mutex m_link_mutex;
    std::unique_ptr<ocpp::websockets::IWebsocketClient> m_websocket;
    /** @brief Exists exactly while the stack is started */
    std::unique_ptr<ocpp::rpc::RpcClient> m_rpc_client;
    std::unique_ptr<ocpp::messages::MessageDispatcher> m_msg_dispatcher;
    std::unique_ptr<ocpp::messages::GenericMessageSender> m_msg_sender;

    /** @brief Every second while started with a database */
    ocpp::helpers::Timer m_uptime_timer;
    /** @brief One shot, a second after the first reconnect() of a series */
    ocpp::helpers::Timer m_reconnect_timer;
    std::atomic<std::uint32_t> m_uptime;
    std::atomic<std::uint32_t> m_disconnected_time;
    std::atomic<std::uint32_t> m_total_uptime;
    std::atomic<std::uint32_t> m_total_disconnected_time;
    /** @brief Reconnection and uptime-save jobs of the current start; closed (and awaited) by stop */
    ocpp::helpers::JobGuard m_jobs;
};

#undef OCPP20_CHARGEPOINT_HANDLER_BASE

}  // namespace ocpp20
}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP20_CHARGEPOINT20_H
