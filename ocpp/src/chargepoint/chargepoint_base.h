// Connection life cycle both OCPP charge points share: database, link to the central system, reconnection, uptime
#ifndef OCPP_CHARGEPOINT_CHARGEPOINT_BASE_H
#define OCPP_CHARGEPOINT_CHARGEPOINT_BASE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "database/database.h"
#include "rpc/rpc_client.h"
#include "tools/config/internal_config_manager.h"
#include "tools/helpers/job_guard.h"
#include "tools/helpers/timer.h"
#include "websockets/iwebsocket_client.h"

namespace ocpp {
namespace config {
class IStackConfig;
}  // namespace config
namespace helpers {
class ITimerPool;
class WorkerThreadPool;
}  // namespace helpers
namespace messages {
class MessageDispatcher;
class GenericMessageSender;
class GenericMessagesConverter;
class IMessagesValidator;
}  // namespace messages

namespace chargepoint {

/**
 * @brief What a charge point of either version does the same: its database with the log table,
 *        the internal configuration and the uptime counters, the RPC client and websocket with the
 *        credentials of the security profile, the reconnection and the connection state reports.
 *
 * The version supplies its settings, its checks and what a connection change means to it through
 * the hooks; it calls the steps from its own start, stop and destructor, under its own lock.
 */
class ChargePointBase : public ocpp::rpc::IRpc::IListener,
                        public ocpp::rpc::IRpc::ISpy,
                        public ocpp::rpc::RpcClient::IListener {
public:
    ChargePointBase(const ChargePointBase&) = delete;
    ChargePointBase& operator=(const ChargePointBase&) = delete;

    // RpcClient::IListener
    void rpcClientConnected() override;
    void rpcClientFailed() override;
    // IRpc::IListener
    void rpcDisconnected() override;
    void rpcError() override;
    /** @brief Hands the call to the dispatcher unless the version refuses it */
    bool rpcCallReceived(const std::string& action,
                         const rapidjson::Value& payload,
                         rapidjson::Document& response,
                         std::string& error_code,
                         std::string& error_message) override;
    // IRpc::ISpy
    void rcpMessageReceived(const std::string& msg) override;
    void rcpMessageSent(const std::string& msg) override;

protected:
    /** @brief Internal configuration key of the URL of the last connection attempt */
    static const char* const KEY_LAST_CONNECTION_URL;

    ChargePointBase(const ocpp::config::IStackConfig& stack_config,
                    std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                    std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool);
    ~ChargePointBase() override;

    // Hooks of the version

    virtual unsigned int securityProfile() const = 0;
    virtual std::chrono::seconds webSocketPingInterval() const = 0;
    /** @brief Counter stored in the database as the version reads it */
    virtual std::uint32_t readCount(const std::string& text) const = 0;
    /** @brief Tables of the version, made before the shared keys */
    virtual void initOwnTables() {}
    /** @brief Keys of the version, made after the shared ones */
    virtual void initOwnKeys() {}
    /** @brief Sees the connection URL before each attempt */
    virtual void checkConnectionUrl(const std::string& url) { (void)url; }
    /** @brief False (with a line) when the profile forbids connecting to url */
    virtual bool checkSecurityProfile(unsigned int profile, const std::string& url) const;
    /** @brief Basic authentication password for profiles 0 to 2; false for none */
    virtual bool basicAuthPassword(std::string& password) const = 0;
    /** @brief TLS certificates of profiles 0, 2 and 3; false (with a line) when not to connect */
    virtual bool tlsCredentials(unsigned int profile, ocpp::websockets::IWebsocketClient::Credentials& credentials);
    /** @brief The disconnection then comes from stop and is not reported */
    virtual bool isStopping() const = 0;
    virtual void connected() = 0;
    virtual void connectionFailed() = 0;
    virtual void disconnected() = 0;
    /** @brief False (with the error to answer, if any) when an incoming call is refused */
    virtual bool acceptsCall(std::string& error_code, std::string& error_message) const = 0;
    /** @brief Sees each message sent, before it is logged */
    virtual void messageSent() {}

    // Steps

    bool openDatabase();
    void closeDatabase();
    /** @brief Deletes the database file with its journals and opens a new one */
    bool recreateDatabase();
    /** @brief Refusal of a second start, the start line and the schemas; false when not to start */
    bool prepareStart(const std::function<bool(const std::string&)>& load_schemas);
    /** @brief The websocket, the RPC client speaking protocol, the dispatcher and the sender */
    void createLink(const char* protocol,
                    const ocpp::messages::GenericMessagesConverter& converter,
                    const ocpp::messages::IMessagesValidator& validator,
                    std::chrono::milliseconds late_result_keep = ocpp::rpc::IRpc::LATE_RESULT_KEEP);
    /** @brief Releases what createLink made, then closes the database */
    void releaseLink();
    /** @brief New session counters and its start date */
    void beginSession();
    /** @brief Ends the timers and the jobs of this start; none runs after it */
    void endSession();
    /** @brief Destructor part: the timers and jobs use members released before this object */
    void endLifeCycle();
    /** @brief Composes URL and credentials, starts the link; false when refused */
    bool doConnect();
    /** @brief Logs the trigger and schedules a reconnection */
    bool requestReconnect();
    void scheduleReconnect();
    void saveUptime();

    const ocpp::config::IStackConfig& m_stack_config;
    std::shared_ptr<ocpp::helpers::ITimerPool> m_timer_pool;
    std::shared_ptr<ocpp::helpers::WorkerThreadPool> m_worker_pool;
    ocpp::database::Database m_database;
    /** @brief The database is open */
    bool m_database_open;
    ocpp::config::InternalConfigManager m_internal_config;

    /** @brief A reconnection is armed or queued */
    std::atomic<bool> m_reconnect_pending;
    std::unique_ptr<ocpp::websockets::IWebsocketClient> m_websocket;
    /** @brief Exists exactly while the stack is started */
    std::unique_ptr<ocpp::rpc::RpcClient> m_rpc_client;
    std::unique_ptr<ocpp::messages::MessageDispatcher> m_msg_dispatcher;
    std::unique_ptr<ocpp::messages::GenericMessageSender> m_msg_sender;

    /** @brief Every second while started with a database */
    ocpp::helpers::Timer m_uptime_timer;
    /** @brief One shot, a second after the first trigger of a series */
    ocpp::helpers::Timer m_reconnect_timer;
    std::atomic<std::uint32_t> m_uptime;
    std::atomic<std::uint32_t> m_disconnected_time;
    std::atomic<std::uint32_t> m_total_uptime;
    std::atomic<std::uint32_t> m_total_disconnected_time;
    /** @brief Reconnection and uptime-save jobs of the current start; closed (and awaited) by stop */
    ocpp::helpers::JobGuard m_jobs;

private:
    void initDatabase();
    /** @brief Credentials of the security profile; false (with a line) when not to connect */
    bool buildCredentials(unsigned int profile, const std::string& url,
                          ocpp::websockets::IWebsocketClient::Credentials& credentials);
    void processUptime();
    void saveUptime(std::uint32_t uptime, std::uint32_t disconnected, std::uint32_t total_uptime,
                    std::uint32_t total_disconnected);
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_CHARGEPOINT_BASE_H
