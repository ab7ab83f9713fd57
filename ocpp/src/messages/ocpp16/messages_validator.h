#ifndef OCPP_MESSAGES_OCPP16_MESSAGESVALIDATOR_H
#define OCPP_MESSAGES_OCPP16_MESSAGESVALIDATOR_H

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "messages/imessages_validator.h"

namespace ocpp {
namespace messages {
namespace ocpp16 {

/**
 * @brief Compiled request and confirmation schemas of the OCPP 1.6 actions
 *
 * For an action A of a schema folder D the request schema is D/A.json and the confirmation
 * schema D/AResponse.json. Filled by load on the starting thread, then only read.
 */
class MessagesValidator : public IMessagesValidator {
public:
    MessagesValidator();
    ~MessagesValidator() override;

    MessagesValidator(const MessagesValidator&) = delete;
    MessagesValidator& operator=(const MessagesValidator&) = delete;

    /** @brief Stored schema, null when none; valid until the next load */
    ocpp::json::JsonValidator* getValidator(const std::string& action, bool is_request) const override;

    /**
     * @brief Empties both tables and loads the two schemas of every action from the folder,
     *        trying every file
     * @return true when all of them were loaded
     */
    bool load(const std::string& schemas_path);

    /** @brief Loads the request and the confirmation schema of one action; true when both loaded */
    bool addValidator(const std::string& schemas_path, const std::string& action);

    /**
     * @brief Loads one schema file under the action in the request table (is_request) or the
     *        confirmation table, replacing what was stored; on failure logs an error line and
     *        leaves the table as it was
     */
    bool addValidator(const std::filesystem::path& schema_file, const std::string& action, bool is_request);

private:
    using Table = std::unordered_map<std::string, std::shared_ptr<ocpp::json::JsonValidator>>;

    Table m_request_validators;
    Table m_response_validators;
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_MESSAGESVALIDATOR_H
