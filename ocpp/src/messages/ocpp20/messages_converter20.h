#ifndef OCPP_MESSAGES_OCPP20_MESSAGESCONVERTER20_H
#define OCPP_MESSAGES_OCPP20_MESSAGESCONVERTER20_H

#include <string>

#include "messages/generic_messages_converter.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

/**
 * @brief Request and response converters of every OCPP 2.0.1 action, under the action names
 *
 * Filled once by the constructor and read-only afterwards, so lookups from any thread need no
 * lock; each lookup hands out a fresh clone owned by the caller. The registered converters never
 * get an allocator. The base alone owns and frees them.
 */
class MessagesConverter20 : public GenericMessagesConverter {
public:
    MessagesConverter20();
    ~MessagesConverter20() override;

    /** @brief Number of parts the registrations are split into, one compiled unit each */
    static constexpr int kParts = 4;

private:
    /** @brief Registers the actions of one part (defined in messages_converter20_parts.h) */
    template <int Part>
    void addPart();
    template <int Part, typename Req, typename ReqConverter, typename Conf, typename ConfConverter>
    void addPair(const std::string& action);
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_MESSAGESCONVERTER20_H
