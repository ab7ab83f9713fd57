#include "messages/ocpp20/messages_converter20.h"

#include "messages/ocpp20/all_messages.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

MessagesConverter20::MessagesConverter20() : GenericMessagesConverter() {
#define OCPP20_REGISTER(CONSTANT, Name, INCOMING, OUTGOING)                      \
    addRequestConverter<Name##Req>(CONSTANT##_ACTION, new Name##ReqConverter()); \
    addResponseConverter<Name##Conf>(CONSTANT##_ACTION, new Name##ConfConverter());
    OCPP20_ACTIONS(OCPP20_REGISTER)
#undef OCPP20_REGISTER
}

MessagesConverter20::~MessagesConverter20() = default;

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp
