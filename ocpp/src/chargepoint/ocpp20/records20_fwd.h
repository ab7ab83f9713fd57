#ifndef OCPP_CHARGEPOINT_OCPP20_RECORDS20FWD_H
#define OCPP_CHARGEPOINT_OCPP20_RECORDS20FWD_H

#include "messages/ocpp20/action_names.h"

// Declarations of the request and response records of every action, so that the interfaces of
// the stack name them without the converters; users include the action headers they fill
// (messages/ocpp20/<action>.h) or all of them (messages/ocpp20/all_messages.h).

namespace ocpp {
namespace messages {
namespace ocpp20 {

#define OCPP20_RECORDS_DECLARE(CONSTANT, Name, INCOMING, OUTGOING) \
    struct Name##Req;                                              \
    struct Name##Conf;
OCPP20_ACTIONS(OCPP20_RECORDS_DECLARE)
#undef OCPP20_RECORDS_DECLARE

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP20_RECORDS20FWD_H
