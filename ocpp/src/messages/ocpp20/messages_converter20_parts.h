#ifndef OCPP_MESSAGES_OCPP20_MESSAGESCONVERTER20_PARTS_H
#define OCPP_MESSAGES_OCPP20_MESSAGESCONVERTER20_PARTS_H

// The registrations of MessagesConverter20, for the units that each compile one part of them:
// the 128 converters in a single unit take more memory than a small build machine has

#include "messages/ocpp20/all_messages.h"
#include "messages/ocpp20/messages_converter20.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

namespace action_list {
/** @brief Part of the action of that name: its place in the list, modulo the number of parts */
constexpr int partOf(const char* name, int parts) {
    for (std::size_t i = 0; i < kCount; ++i) {
        if (same(kRows[i].name, name)) {
            return static_cast<int>(i % static_cast<std::size_t>(parts));
        }
    }
    return -1;
}
}  // namespace action_list

template <int Part, typename Req, typename ReqConverter, typename Conf, typename ConfConverter>
void MessagesConverter20::addPair(const std::string& action) {
    addRequestConverter<Req>(action, new ReqConverter());
    addResponseConverter<Conf>(action, new ConfConverter());
}

// Only the rows of the part are compiled: the others are discarded branches whose calls depend
// on Part
template <int Part>
void MessagesConverter20::addPart() {
#define OCPP20_REGISTER(CONSTANT, Name, INCOMING, OUTGOING)                                               \
    if constexpr (action_list::partOf(#Name, kParts) == Part) {                                           \
        addPair<Part, Name##Req, Name##ReqConverter, Name##Conf, Name##ConfConverter>(CONSTANT##_ACTION); \
    }
    OCPP20_ACTIONS(OCPP20_REGISTER)
#undef OCPP20_REGISTER
}

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_MESSAGESCONVERTER20_PARTS_H
