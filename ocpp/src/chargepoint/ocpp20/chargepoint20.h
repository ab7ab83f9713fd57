// The OCPP 2.0.1 charge point: typed calls and the forwarding of the central system's calls over the shared connection life cycle
#ifndef OCPP_CHARGEPOINT_OCPP20_CHARGEPOINT20_H
#define OCPP_CHARGEPOINT_OCPP20_CHARGEPOINT20_H

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include "chargepoint/chargepoint_base.h"
#include "chargepoint/ocpp20/ichargepoint20.h"
#include "chargepoint/ocpp20/ichargepoint_config20.h"
#include "chargepoint/ocpp20/ichargepoint_events_handler20.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp20/all_messages.h"
#include "messages/ocpp20/messages_converter20.h"
#include "messages/ocpp20/messages_validator20.h"

namespace ocpp {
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
                      public ChargePointBase OCPP20_ACTIONS(OCPP20_CHARGEPOINT_HANDLER_BASE) {
public:
    /** @brief Opens and prepares the database; starts nothing */
    ChargePoint20(const ocpp::config::IChargePointConfig20& config,
                  IChargePointEventsHandler20& events_handler,
                  std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                  std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool,
                  std::unique_ptr<ocpp::messages::ocpp20::MessagesConverter20>&& messages_converter);
    ~ChargePoint20() override;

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
    bool call(const ocpp::messages::ocpp20::TransactionEventReq& request,
              ocpp::messages::ocpp20::TransactionEventConf& response, std::string& error, std::string& message,
              ocpp::messages::CallAttempts& attempts) override;

#define OCPP20_CHARGEPOINT_HANDLE(CONSTANT, Name, INCOMING, OUTGOING)                            \
    OCPP20_WHEN(INCOMING, bool handleMessage(const ocpp::messages::ocpp20::Name##Req& request,  \
                                             ocpp::messages::ocpp20::Name##Conf& response,      \
                                             std::string& error_code,                            \
                                             std::string& error_message) override;)
    OCPP20_ACTIONS(OCPP20_CHARGEPOINT_HANDLE)
#undef OCPP20_CHARGEPOINT_HANDLE

private:
    /** @brief The call of every typed call: false without a line when not started or stopping,
     *         else the sender's result, a failure logged as "[<id>] - <action> => Timeout|Error"
     *         (a Timeout with attempts, whose late answer is still taken, as a warning) */
    template <typename Request, typename Response>
    bool call(const std::string& action, const Request& request, Response& response, std::string& error,
              std::string& message, ocpp::messages::CallAttempts* attempts = nullptr);

    // ChargePointBase
    unsigned int securityProfile() const override;
    std::chrono::seconds webSocketPingInterval() const override;
    std::uint32_t readCount(const std::string& text) const override;
    /** @brief Profiles 1 and 2 need a password, profiles 2 and 3 a wss:// URL */
    bool checkSecurityProfile(unsigned int profile, const std::string& url) const override;
    bool basicAuthPassword(std::string& password) const override;
    bool isStopping() const override;
    void connected() override;
    void connectionFailed() override;
    void disconnected() override;
    /** @brief Runs on the receive thread, which stop joins before it releases the dispatcher */
    bool acceptsCall(std::string& error_code, std::string& error_message) const override;

    const ocpp::config::IChargePointConfig20& m_config;
    IChargePointEventsHandler20& m_events_handler;
    std::unique_ptr<ocpp::messages::ocpp20::MessagesConverter20> m_messages_converter;
    ocpp::messages::ocpp20::MessagesValidator20 m_messages_validator;

    /** @brief Set from the start of stop; incoming calls, typed calls and link losses are refused */
    std::atomic<bool> m_stop;
    /** @brief Held shared by each typed call (for its whole exchange), isConnected and reconnect;
     *         alone by start and stop while they create or release the link objects */
    mutable std::shared_mutex m_link_mutex;
};

#undef OCPP20_CHARGEPOINT_HANDLER_BASE

}  // namespace ocpp20
}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP20_CHARGEPOINT20_H
