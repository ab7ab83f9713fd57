#ifndef OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINT20_H
#define OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINT20_H

#include <memory>
#include <string>

#include "chargepoint/ocpp20/records20_fwd.h"

namespace ocpp {
namespace config {
class IChargePointConfig20;
}  // namespace config
namespace helpers {
class ITimerPool;
class WorkerThreadPool;
}  // namespace helpers
namespace messages {
class CallAttempts;
}  // namespace messages

namespace chargepoint {
namespace ocpp20 {

class IChargePointEventsHandler20;

// The typed calls come in the order BootNotification, Authorize, then the other actions the
// station sends in the order of the action list. OCPP20_CALL_IS_FIRST(CONSTANT) is 1 for the two
// that lead, 0 for every other action.
#define OCPP20_CALL_FIRST_AUTHORIZE ~, 1
#define OCPP20_CALL_FIRST_BOOTNOTIFICATION ~, 1
#define OCPP20_CALL_PICK(a, b, ...) b
#define OCPP20_CALL_PICK_(...) OCPP20_CALL_PICK(__VA_ARGS__)
#define OCPP20_CALL_IS_FIRST(CONSTANT) OCPP20_CALL_PICK_(OCPP20_CALL_FIRST_##CONSTANT, 0, ~)
#define OCPP20_CALL_SELECT(OUTGOING, FIRST, Name) OCPP20_CALL_SELECT_(OUTGOING, FIRST, Name)
#define OCPP20_CALL_SELECT_(OUTGOING, FIRST, Name) OCPP20_CALL_SELECT_##OUTGOING##FIRST(Name)
#define OCPP20_CALL_SELECT_00(Name)
#define OCPP20_CALL_SELECT_11(Name)
#define OCPP20_CALL_SELECT_10(Name) OCPP20_CALL_DECLARE(Name)
#define OCPP20_CALL_REST(CONSTANT, Name, INCOMING, OUTGOING) \
    OCPP20_CALL_SELECT(OUTGOING, OCPP20_CALL_IS_FIRST(CONSTANT), Name)

/**
 * @brief The OCPP 2.0.1 stack as the firmware drives it: link to the central system, typed
 *        outgoing calls and forwarding of the incoming ones to IChargePointEventsHandler20
 *
 * Expected order: create, optionally resetData, start, calls and reconnect, stop, destroy. A
 * stopped stack is not started again (its database stays closed): create a new one.
 */
class IChargePoint20 {
public:
    /** @brief A stack with its own timer pool and a worker pool of 2 threads; not started */
    static std::unique_ptr<IChargePoint20> create(const ocpp::config::IChargePointConfig20& config,
                                                  IChargePointEventsHandler20& handler);
    /** @brief The same with the caller's pools */
    static std::unique_ptr<IChargePoint20> create(const ocpp::config::IChargePointConfig20& config,
                                                  IChargePointEventsHandler20& handler,
                                                  std::shared_ptr<ocpp::helpers::ITimerPool> timer_pool,
                                                  std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool);

    virtual ~IChargePoint20() = default;

    virtual ocpp::helpers::ITimerPool& getTimerPool() = 0;
    virtual ocpp::helpers::WorkerThreadPool& getWorkerPool() = 0;

    /** @brief Only while not started: deletes the database file and creates it afresh */
    virtual bool resetData() = 0;
    /** @brief Loads the schemas, builds the link objects and launches the connection; true while
     *         the attempt is under way (the link comes later: connectionStateChanged(true)) */
    virtual bool start() = 0;
    /** @brief Waits for the calls and jobs in flight, stops the link, saves the uptime, releases
     *         the link objects and closes the database */
    virtual bool stop() = 0;
    /** @brief Connects again with the current settings about 1 s later; false while not started */
    virtual bool reconnect() = 0;

    /**
     * @brief Typed calls: sends the request and waits at most the call timeout for the answer
     * @return true with the response filled when the central system answered and the answer was
     *         valid; false when not started or stopping (nothing sent, error and message
     *         untouched), when the link is down, on a timeout or an invalid answer, and on a
     *         CALLERROR (error and message then hold its code and description). Never throws
     *         for a request or an answer that does not convert.
     */
#define OCPP20_CALL_DECLARE(Name)                                                          \
    virtual bool call(const ocpp::messages::ocpp20::Name##Req& request,                    \
                      ocpp::messages::ocpp20::Name##Conf& response, std::string& error, \
                      std::string& message) = 0;
    OCPP20_CALL_DECLARE(BootNotification)
    OCPP20_CALL_DECLARE(Authorize)
    OCPP20_ACTIONS(OCPP20_CALL_REST)
#undef OCPP20_CALL_DECLARE

    /**
     * @brief TransactionEvent sent again until it is answered: as the typed call, and the first
     *        answer to any send of attempts, also one that came after its send gave up, is taken
     */
    virtual bool call(const ocpp::messages::ocpp20::TransactionEventReq& request,
                      ocpp::messages::ocpp20::TransactionEventConf& response, std::string& error,
                      std::string& message, ocpp::messages::CallAttempts& attempts) = 0;

    /** @brief The link to the central system is up (false while not started) */
    virtual bool isConnected() const = 0;
};

}  // namespace ocpp20
}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINT20_H
