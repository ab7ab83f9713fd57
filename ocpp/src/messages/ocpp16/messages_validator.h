#ifndef OCPP_MESSAGES_OCPP16_MESSAGESVALIDATOR_H
#define OCPP_MESSAGES_OCPP16_MESSAGESVALIDATOR_H

#include <string>

#include "messages/generic_messages_validator.h"

namespace ocpp {
namespace messages {
namespace ocpp16 {

/**
 * @brief Compiled request and confirmation schemas of the OCPP 1.6 actions
 *
 * For an action A of a schema folder D the request schema is D/A.json and the confirmation
 * schema D/AResponse.json. Filled by load on the starting thread, then only read.
 */
class MessagesValidator : public GenericMessagesValidator {
public:
    MessagesValidator();
    ~MessagesValidator() override;

    /**
     * @brief Empties both tables and loads the two schemas of every action from the folder,
     *        trying every file
     * @return true when all of them were loaded
     */
    bool load(const std::string& schemas_path);

    /** @brief Loads the request and the confirmation schema of one action; true when both loaded */
    bool addValidator(const std::string& schemas_path, const std::string& action);
    using GenericMessagesValidator::addValidator;
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_MESSAGESVALIDATOR_H
