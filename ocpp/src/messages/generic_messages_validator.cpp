/*
 * Loads schema files into a request or a response table and lends the stored validators by action,
 * so a lookup finds a schema only with the is_request flag it was added with.
 */
#include "messages/generic_messages_validator.h"

#include "tools/json/json_validator.h"
#include "tools/log/logger.h"

namespace ocpp {
namespace messages {

GenericMessagesValidator::GenericMessagesValidator() : m_request_validators(), m_response_validators() {}

GenericMessagesValidator::~GenericMessagesValidator() = default;

ocpp::json::JsonValidator* GenericMessagesValidator::getValidator(const std::string& action,
                                                                  bool is_request) const {
    const Table& table = is_request ? m_request_validators : m_response_validators;
    const auto it = table.find(action);
    return (it != table.end()) ? it->second.get() : nullptr;
}

bool GenericMessagesValidator::addValidator(const std::filesystem::path& schema_file,
                                            const std::string& action, bool is_request) {
    // Built outside the table, so that a failed init discards only this object.
    auto validator = std::make_shared<ocpp::json::JsonValidator>();
    if (!validator->init(schema_file.string())) {
        // A path streams in double quotes, its quotes and backslashes escaped
        OCPP_LOG_ERROR << "[" << action << "] Unable to load validator : " << schema_file;
        return false;
    }
    (is_request ? m_request_validators : m_response_validators)[action] = std::move(validator);
    return true;
}

// Destroys the validators, so pointers got from getValidator, such as those kept by
// MessageDispatcher, must not be used afterwards.
void GenericMessagesValidator::clear() {
    m_request_validators.clear();
    m_response_validators.clear();
}

}  // namespace messages
}  // namespace ocpp
