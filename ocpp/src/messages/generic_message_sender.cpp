#include "messages/generic_message_sender.h"

#include "tools/json/json_validator.h"
#include "tools/log/logger.h"

namespace ocpp {
namespace messages {

GenericMessageSender::GenericMessageSender(ocpp::rpc::IRpc& rpc,
                                           const GenericMessagesConverter& messages_converter,
                                           const IMessagesValidator& messages_validator,
                                           std::chrono::milliseconds timeout)
    : m_rpc(rpc),
      m_messages_converter(messages_converter),
      m_messages_validator(messages_validator),
      m_timeout(timeout) {}

GenericMessageSender::~GenericMessageSender() {}

bool GenericMessageSender::isValidResponse(const std::string& action,
                                           const rapidjson::Value& response_value) const {
    ocpp::json::JsonValidator* validator = m_messages_validator.getValidator(action, false);
    if (validator == nullptr) {
        return false;
    }
    if (!validator->isValid(response_value)) {
        OCPP_LOG_ERROR << "[" << action << "] - Invalid response : " << validator->lastError();
        return false;
    }
    return true;
}

void GenericMessageSender::logException(const std::string& action, const char* what) {
    if (what != nullptr) {
        OCPP_LOG_ERROR << "[" << action << "] - Exception caught: " << what;
    } else {
        OCPP_LOG_ERROR << "[" << action << "] - Unknown exception caught";
    }
}

}  // namespace messages
}  // namespace ocpp
