#include "messages/ocpp20/messages_converter20.h"

#include "messages/ocpp20/action_names.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

MessagesConverter20::MessagesConverter20() : GenericMessagesConverter() {
    // Each part is compiled in its own unit, messages_converter20_part<N>.cpp
    static_assert(kParts == 4, "one call and one unit per part");
    addPart<0>();
    addPart<1>();
    addPart<2>();
    addPart<3>();
}

MessagesConverter20::~MessagesConverter20() = default;

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp
