#ifndef OCPP_MESSAGES_OCPP20_MESSAGESVALIDATOR20_H
#define OCPP_MESSAGES_OCPP20_MESSAGESVALIDATOR20_H

#include <string>

#include "messages/generic_messages_validator.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

/**
 * @brief Compiled request and response schemas of every OCPP 2.0.1 action
 *
 * For an action A of a schema folder D the request schema is D/ARequest.json and the response
 * schema D/AResponse.json. The dispatcher and the sender keep the validators handed out, so
 * load only before either exists; afterwards the registry is only read.
 */
class MessagesValidator20 : public GenericMessagesValidator {
public:
    MessagesValidator20();
    ~MessagesValidator20() override;

    /**
     * @brief Empties both tables and loads the two schemas of every action from the folder,
     *        trying every file (an empty folder is the working directory)
     * @return true when all of them were loaded
     */
    bool load(const std::string& schemas_path);

    /** @brief Loads the request and the response schema of one action; true when both loaded */
    bool addValidator(const std::string& schemas_path, const std::string& action);
    using GenericMessagesValidator::addValidator;
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_MESSAGESVALIDATOR20_H
