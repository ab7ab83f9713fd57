#ifndef OCPP_MESSAGES_OCPP16_MESSAGESCONVERTER_H
#define OCPP_MESSAGES_OCPP16_MESSAGESCONVERTER_H

#include "messages/generic_messages_converter.h"

namespace ocpp {
namespace messages {
namespace ocpp16 {

/**
 * @brief Request and confirmation converters of every OCPP 1.6 action and of the ISO 15118
 *        messages carried inside DataTransfer
 *
 * Filled once by the constructor and read-only afterwards, so lookups from any thread need no
 * lock; each lookup hands out a clone owned by the caller. The base owns and frees the converters.
 */
class MessagesConverter : public GenericMessagesConverter {
public:
    MessagesConverter();
    ~MessagesConverter() override;
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_MESSAGESCONVERTER_H
