#include "messages/ocpp20/messages_converter20_parts.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

template void MessagesConverter20::addPart<1>();

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp
