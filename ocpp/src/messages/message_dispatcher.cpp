/*
 * Answers an incoming request by looking up its action, checking the payload and calling the
 * handler, in that order, so a handler called from here gets only payloads that passed the schema.
 * Registration resolves the schema once and keeps its address next to the handler's, which leaves
 * a single lookup for dispatch. The schemas must therefore be loaded before registerHandler runs,
 * and both they and the handlers must outlive the last dispatch.
 */
#include "messages/message_dispatcher.h"

#include <exception>

#include "tools/json/json_validator.h"
#include "tools/log/logger.h"

namespace ocpp {
namespace messages {

MessageDispatcher::MessageDispatcher(const IMessagesValidator& messages_validator)
    : m_messages_validator(messages_validator), m_handlers() {}

MessageDispatcher::~MessageDispatcher() { m_handlers.clear(); }

bool MessageDispatcher::registerHandler(const std::string& action, IMessageHandler& handler,
                                        bool allow_replace) {
    // Without allow_replace the first handler of an action stays. With it, schema and handler are
    // replaced together, and a failed schema lookup leaves the earlier pair in place.
    if (!allow_replace && (m_handlers.find(action) != m_handlers.end())) {
        return false;
    }
    ocpp::json::JsonValidator* validator = m_messages_validator.getValidator(action, true);
    if (validator == nullptr) {
        OCPP_LOG_ERROR << "[" << action << "] Unable to load validator";
        return false;
    }
    m_handlers[action] = std::make_pair(validator, &handler);
    return true;
}

bool MessageDispatcher::dispatchMessage(const std::string& action, const rapidjson::Value& payload,
                                        rapidjson::Document& response, std::string& error_code,
                                        std::string& error_message) {
    const auto it = m_handlers.find(action);
    if (it == m_handlers.end()) {
        error_code = "NotImplemented";
        return false;
    }

    bool handled = false;
    try {
        ocpp::json::JsonValidator& validator = *it->second.first;
        if (!validator.isValid(payload)) {
            error_code = validator.lastErrorCode();
            error_message = validator.lastError();
            return false;
        }
        handled = it->second.second->handle(action, payload, response, error_code, error_message);
    } catch (const rapidjson::parse_exception& e) {
        // Catch clauses are tried in order, so this one stands first to keep the failed check's
        // text, which the two below clear.
        OCPP_LOG_ERROR << "[" << action << "] Exception caught: " << e.what();
        error_code = "TypeConstraintViolation";
        error_message = e.what();
        return false;
    } catch (const std::exception& e) {
        OCPP_LOG_ERROR << "[" << action << "] Exception caught: " << e.what();
        error_code = "InternalError";
        error_message.clear();
        return false;
    } catch (...) {
        OCPP_LOG_ERROR << "[" << action << "] Unknown exception caught";
        error_code = "InternalError";
        error_message.clear();
        return false;
    }

    // A failure without a code must still be answered
    if (!handled && error_code.empty()) {
        // A handler that returns false with only a message ends here, and its message is kept.
        error_code = "InternalError";
    }
    return handled;
}

}  // namespace messages
}  // namespace ocpp
