#include "messages/ocpp20/messages_validator20.h"

#include <filesystem>

#include "messages/ocpp20/action_names.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

MessagesValidator20::MessagesValidator20() : GenericMessagesValidator() {}

MessagesValidator20::~MessagesValidator20() = default;

bool MessagesValidator20::load(const std::string& schemas_path) {
    clear();
    bool ok = true;
#define OCPP20_LOAD(CONSTANT, Name, INCOMING, OUTGOING) \
    ok = addValidator(schemas_path, CONSTANT##_ACTION) && ok;
    OCPP20_ACTIONS(OCPP20_LOAD)
#undef OCPP20_LOAD
    return ok;
}

bool MessagesValidator20::addValidator(const std::string& schemas_path, const std::string& action) {
    const std::filesystem::path folder(schemas_path);
    const bool request = addValidator(folder / (action + "Request.json"), action, true);
    const bool response = addValidator(folder / (action + "Response.json"), action, false);
    return request && response;
}

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp
