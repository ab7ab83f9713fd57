#ifndef OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINTEVENTSHANDLER20_H
#define OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINTEVENTSHANDLER20_H

#include <string>

#include "chargepoint/ocpp20/records20_fwd.h"

namespace ocpp {
namespace chargepoint {
namespace ocpp20 {

/**
 * @brief How the OCPP 2.0.1 stack reports to the firmware and hands it the central system's requests
 *
 * One on<Action> per action the central system calls, in the order of the action list. Each is
 * called on the stack's receive thread once the payload passed its schema and converted: true
 * sends the filled response; false sends a CALLERROR with the error code and description when
 * the code was set, else no answer. The stack adds no answer or check of its own. The object
 * outlives the stack.
 *
 * The connection events come on the link's own thread, which also delivers the answers: a typed
 * call made there only ends at its timeout. Stop the stack from another thread than these
 * callbacks and the on<Action> calls.
 */
class IChargePointEventsHandler20 {
public:
    virtual ~IChargePointEventsHandler20() = default;

    /** @brief A connection attempt failed (the first failure after each start of the link) */
    virtual void connectionFailed() = 0;
    /** @brief true: the link came up; false: it was lost (a stop of the stack is not reported) */
    virtual void connectionStateChanged(bool connected) = 0;

#define OCPP20_EVENTS_HANDLER_DECLARE(CONSTANT, Name, INCOMING, OUTGOING)            \
    OCPP20_WHEN(INCOMING, virtual bool on##Name(const ocpp::messages::ocpp20::Name##Req& request, \
                                                ocpp::messages::ocpp20::Name##Conf& response,    \
                                                std::string& error_code,                         \
                                                std::string& error_message) = 0;)
    OCPP20_ACTIONS(OCPP20_EVENTS_HANDLER_DECLARE)
#undef OCPP20_EVENTS_HANDLER_DECLARE
};

}  // namespace ocpp20
}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINTEVENTSHANDLER20_H
