#ifndef OCPP_MESSAGES_IMESSAGESVALIDATOR_H
#define OCPP_MESSAGES_IMESSAGESVALIDATOR_H

#include <string>

namespace ocpp {
namespace json {
class JsonValidator;
}  // namespace json

namespace messages {

/** @brief Registry of the compiled JSON schemas of an OCPP version */
class IMessagesValidator {
public:
    virtual ~IMessagesValidator() {}

    /** @brief Schema of the action's request (is_request true) or response, null when none is loaded */
    virtual ocpp::json::JsonValidator* getValidator(const std::string& action, bool is_request) const = 0;
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_IMESSAGESVALIDATOR_H
