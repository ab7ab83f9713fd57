#ifndef OCPP_MESSAGES_MESSAGEDISPATCHER_H
#define OCPP_MESSAGES_MESSAGEDISPATCHER_H

#include <string>
#include <unordered_map>
#include <utility>

#include "messages/imessage_dispatcher.h"
#include "messages/imessages_validator.h"

namespace ocpp {
namespace messages {

/**
 * @brief Finds the handler of an incoming CALL, checks its payload against the action's request
 *        schema and lets the handler answer
 *
 * The table is filled before the connection opens and only read afterwards, by one thread.
 */
class MessageDispatcher : public IMessageDispatcher {
public:
    explicit MessageDispatcher(const IMessagesValidator& messages_validator);
    virtual ~MessageDispatcher();

    MessageDispatcher(const MessageDispatcher&) = delete;
    MessageDispatcher& operator=(const MessageDispatcher&) = delete;

    bool registerHandler(const std::string& action, IMessageHandler& handler, bool allow_replace) override;

    /**
     * Failures: "NotImplemented" for an action without handler, the validator's OCPP-J code and text
     * for an invalid payload, the handler's own code, "InternalError" for a handler
     * failing without a code; an exception of the handler is logged and answered
     * "TypeConstraintViolation" (a failed RapidJSON check, its text as message) or "InternalError".
     */
    bool dispatchMessage(const std::string& action, const rapidjson::Value& payload,
                         rapidjson::Document& response, std::string& error_code,
                         std::string& error_message) override;

private:
    const IMessagesValidator& m_messages_validator;
    /** @brief Request schema and handler by action name */
    std::unordered_map<std::string, std::pair<ocpp::json::JsonValidator*, IMessageHandler*>> m_handlers;
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_MESSAGEDISPATCHER_H
