#ifndef OCPP_MESSAGES_GENERICMESSAGESVALIDATOR_H
#define OCPP_MESSAGES_GENERICMESSAGESVALIDATOR_H

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "messages/imessages_validator.h"

namespace ocpp {
namespace messages {

/**
 * @brief Compiled request and response schemas by action name, the tables of an OCPP version's
 *        schema registry
 *
 * Filled on the starting thread, before any dispatcher or sender reads it, then only read.
 */
class GenericMessagesValidator : public IMessagesValidator {
public:
    GenericMessagesValidator();
    ~GenericMessagesValidator() override;

    GenericMessagesValidator(const GenericMessagesValidator&) = delete;
    GenericMessagesValidator& operator=(const GenericMessagesValidator&) = delete;

    /** @brief Stored schema, null when none; valid until the next load or clear */
    ocpp::json::JsonValidator* getValidator(const std::string& action, bool is_request) const override;

    /**
     * @brief Loads one schema file under the action in the request table (is_request) or the
     *        response table, replacing what was stored; on failure logs an error line naming the
     *        action and the quoted path, and leaves the table as it was
     */
    bool addValidator(const std::filesystem::path& schema_file, const std::string& action, bool is_request);

protected:
    /** @brief Empties both tables */
    void clear();

private:
    using Table = std::unordered_map<std::string, std::shared_ptr<ocpp::json::JsonValidator>>;

    Table m_request_validators;
    Table m_response_validators;
};

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_GENERICMESSAGESVALIDATOR_H
