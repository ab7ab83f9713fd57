/*
 * Fills the inherited validator with a request and a confirmation schema for each OCPP 1.6 action
 * of a fixed table. load empties the validator and walks the table; for each name the two-argument
 * addValidator builds two file paths and hands them to the inherited three-argument overload,
 * whose flag tells request from confirmation. A failure is remembered but does not stop the walk,
 * so a false result can leave a partly filled validator.
 */
#include "messages/ocpp16/messages_validator.h"

#include "messages/ocpp16/action_names.h"

namespace ocpp {
namespace messages {
namespace ocpp16 {

namespace {

/** @brief The actions that have schemas, in key order */
const std::string* const s_actions[] = {
    &AUTHORIZE_ACTION,
    &BOOT_NOTIFICATION_ACTION,
    &CANCEL_RESERVATION_ACTION,
    &CERTIFICATE_SIGNED_ACTION,
    &CHANGE_AVAILABILITY_ACTION,
    &CHANGE_CONFIGURATION_ACTION,
    &CLEAR_CACHE_ACTION,
    &CLEAR_CHARGING_PROFILE_ACTION,
    &DATA_TRANSFER_ACTION,
    &DELETE_CERTIFICATE_ACTION,
    &DIAGNOSTIC_STATUS_NOTIFICATION_ACTION,
    &EXTENDED_TRIGGER_MESSAGE_ACTION,
    &FIRMWARE_STATUS_NOTIFICATION_ACTION,
    &GET_COMPOSITE_SCHEDULE_ACTION,
    &GET_CONFIGURATION_ACTION,
    &GET_DIAGNOSTICS_ACTION,
    &GET_INSTALLED_CERTIFICATE_IDS_ACTION,
    &GET_LOCAL_LIST_VERSION_ACTION,
    &GET_LOG_ACTION,
    &HEARTBEAT_ACTION,
    &INSTALL_CERTIFICATE_ACTION,
    &LOG_STATUS_NOTIFICATION_ACTION,
    &METER_VALUES_ACTION,
    &REMOTE_START_TRANSACTION_ACTION,
    &REMOTE_STOP_TRANSACTION_ACTION,
    &RESERVE_NOW_ACTION,
    &RESET_ACTION,
    &SECURITY_EVENT_NOTIFICATION_ACTION,
    &SEND_LOCAL_LIST_ACTION,
    &SET_CHARGING_PROFILE_ACTION,
    &SIGN_CERTIFICATE_ACTION,
    &SIGNED_FIRMWARE_STATUS_NOTIFICATION_ACTION,
    &SIGNED_UPDATE_FIRMWARE_ACTION,
    &START_TRANSACTION_ACTION,
    &STATUS_NOTIFICATION_ACTION,
    &STOP_TRANSACTION_ACTION,
    &TRIGGER_MESSAGE_ACTION,
    &UNLOCK_CONNECTOR_ACTION,
    &UPDATE_FIRMWARE_ACTION,
};

}  // namespace

MessagesValidator::MessagesValidator() : GenericMessagesValidator() {}

MessagesValidator::~MessagesValidator() = default;

bool MessagesValidator::load(const std::string& schemas_path) {
    // Without this, a second load from another folder would mix with the schemas of the first.
    clear();
    bool ok = true;
    for (const std::string* action : s_actions) {
        // The call stands left of &&, so it runs even when ok is already false: after a failure at
        // the third of the 39 actions the other 36 are still tried.
        ok = addValidator(schemas_path, *action) && ok;
    }
    return ok;
}

bool MessagesValidator::addValidator(const std::string& schemas_path, const std::string& action) {
    const std::filesystem::path folder(schemas_path);
    // Both results are taken before they are combined, so a failed request schema does not skip
    // the response. An action named Reset leads to Reset.json and ResetResponse.json.
    const bool request = addValidator(folder / (action + ".json"), action, true);
    const bool response = addValidator(folder / (action + "Response.json"), action, false);
    return request && response;
}

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp
