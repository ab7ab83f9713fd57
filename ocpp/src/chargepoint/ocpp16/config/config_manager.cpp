/*
 * Answers GetConfiguration and ChangeConfiguration requests from the firmware's key store. A
 * change passes through three gates in order: the built-in list check, the check function
 * registered for the key, and the store itself; only a plain Accepted from the store reaches the
 * key's listener. The maps use lower-case keys, while the store receives the key as it was sent.
 * The maps have no lock, so registrations must be finished before messages arrive.
 */
#include "chargepoint/ocpp16/config/config_manager.h"

#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "messages/ocpp16/action_names.h"
#include "tools/helpers/string_helpers.h"
#include "ocpp16/core_profile_enums.h"

#include <algorithm>
#include <iterator>

namespace ocpp {
namespace chargepoint {

using namespace ocpp::messages::ocpp16;
using ocpp::types::ocpp16::ConfigurationStatus;
using ocpp::types::ocpp16::MeasurandHelper;
using ocpp::types::ocpp16::PhaseHelper;

namespace {
/** @brief Lower-case name of the key whose value is never read back */
const std::string AUTHORIZATION_KEY = "authorizationkey";

/** @brief A measurand, alone or with a phase after a dot ("Current.Import.L1") */
bool isMeasurandItem(const std::string& item) {
    // The whole item is tried first because measurand names contain dots themselves:
    // "Current.Import" would otherwise be split into "Current" and a phase "Import".
    if (MeasurandHelper.isValid(item)) {
        return true;
    }
    // The last dot separates the phase: "Current.Import.L1" gives "Current.Import" and "L1".
    const size_t dot = item.rfind('.');
    // The npos test must come first, since npos + 1 wraps to 0 and the whole item would be taken
    // as a phase.
    return (dot != std::string::npos) && PhaseHelper.isValid(item.substr(dot + 1)) &&
           MeasurandHelper.isValid(item.substr(0, dot));
}

/** @brief A connector's phase rotation: connector id, a dot and the rotation ("1.RST") */
bool isPhaseRotationItem(const std::string& item) {
    static const char* const ROTATIONS[] = {"NotApplicable", "Unknown", "RST", "RTS", "SRT", "STR", "TRS", "TSR"};
    const size_t dot = item.find('.');
    // Allows one to five characters before the dot: "12345.RST" has its dot at index 5 and passes,
    // "123456.RST" and ".RST" fail. Whether such a connector exists is not checked.
    if ((dot == 0) || (dot == std::string::npos) || (dot > 5u)) {
        return false;
    }
    for (size_t i = 0; i < dot; i++) {
        if ((item[i] < '0') || (item[i] > '9')) {
            return false;
        }
    }
    // Splitting at the first dot leaves any further dot in the rotation, so "1.RST.2" yields
    // "RST.2" and matches nothing. The comparison is case-sensitive.
    const std::string rotation = item.substr(dot + 1);
    for (const char* known : ROTATIONS) {
        if (rotation == known) {
            return true;
        }
    }
    return false;
}

/**
 * @brief Whether every member of a comma-separated list is known and the list holds at most
 *        max_count members; blanks around members are ignored, an empty list is allowed
 */
bool isValidList(const std::string& value, unsigned int max_count, bool (*isItem)(const std::string&)) {
    // Only spaces are dropped, also those inside a member, and only in this copy: the store later
    // receives the value with its blanks.
    std::string compact;
    std::remove_copy(value.begin(), value.end(), std::back_inserter(compact), ' ');
    // Without this exit an empty value would be read as one empty member and refused.
    if (compact.empty()) {
        return true;
    }
    size_t count = 0;
    size_t begin = 0;
    while (true) {
        const size_t comma = compact.find(',', begin);
        const std::string item =
            compact.substr(begin, (comma == std::string::npos) ? std::string::npos : comma - begin);
        // Empty members fail here, so "A,,B" and "A," are refused. Only known members are counted:
        // with max_count 2, the third one raises count to 3 and ends the check.
        if (!isItem(item) || (++count > max_count)) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        // After a trailing comma begin equals the length, which substr accepts; the next round
        // then sees an empty member.
        begin = comma + 1;
    }
}
}  // namespace

// The key must already be in lower case, as the comparisons are exact. The limits are read from
// the configuration at each call.
bool ConfigManager::isValidListValue(const std::string& key, const std::string& value) const {
    if (key == "metervaluessampleddata") {
        return isValidList(value, m_ocpp_config.meterValuesSampledDataMaxLength(), isMeasurandItem);
    }
    if (key == "metervaluesaligneddata") {
        return isValidList(value, m_ocpp_config.meterValuesAlignedDataMaxLength(), isMeasurandItem);
    }
    if (key == "stoptxnsampleddata") {
        return isValidList(value, m_ocpp_config.stopTxnSampledDataMaxLength(), isMeasurandItem);
    }
    if (key == "stoptxnaligneddata") {
        return isValidList(value, m_ocpp_config.stopTxnAlignedDataMaxLength(), isMeasurandItem);
    }
    if (key == "connectorphaserotation") {
        return isValidList(value, m_ocpp_config.connectorPhaseRotationMaxLength(), isPhaseRotationItem);
    }
    // Other keys pass here and are left to the check functions and the store.
    return true;
}

ConfigManager::ConfigManager(ocpp::config::IOcppConfig& ocpp_config,
                             const ocpp::messages::GenericMessagesConverter& messages_converter,
                             ocpp::messages::IMessageDispatcher& msg_dispatcher)
    : GenericMessageHandler<GetConfigurationReq, GetConfigurationConf>(GET_CONFIGURATION_ACTION, messages_converter),
      GenericMessageHandler<ChangeConfigurationReq, ChangeConfigurationConf>(CHANGE_CONFIGURATION_ACTION,
                                                                             messages_converter),
      m_ocpp_config(ocpp_config),
      m_check_functions(),
      m_listeners() {
    // The class has two handler bases made from the same template, so the cast picks the one for
    // this action. The dispatcher is given this object itself, which must therefore outlive its
    // use there.
    msg_dispatcher.registerHandler(
        GET_CONFIGURATION_ACTION,
        *static_cast<GenericMessageHandler<GetConfigurationReq, GetConfigurationConf>*>(this), false);
    msg_dispatcher.registerHandler(
        CHANGE_CONFIGURATION_ACTION,
        *static_cast<GenericMessageHandler<ChangeConfigurationReq, ChangeConfigurationConf>*>(this), false);
}

ConfigManager::~ConfigManager() = default;

void ConfigManager::registerCheckFunction(const std::string& key, CheckFunction function) {
    m_check_functions[ocpp::helpers::tolower(key)] = std::move(function);
}

void ConfigManager::registerConfigChangedListener(const std::string& key, IConfigChangedListener& listener) {
    // Stores only the address: the listener must stay alive for as long as changes can arrive.
    m_listeners[ocpp::helpers::tolower(key)] = &listener;
}

bool ConfigManager::handleMessage(const GetConfigurationReq& request,
                                  GetConfigurationConf& response,
                                  std::string& error_code,
                                  std::string& error_message) {
    (void)error_code;
    (void)error_message;
    // Both arrays always travel, possibly empty
    auto& keys = response.configurationKey.setValue();
    auto& unknown = response.unknownKey.setValue();
    static const std::vector<ocpp::types::CiStringType<50>> all_keys;
    // A request without keys is passed on as an empty list, the same as a request whose list is
    // present but empty.
    m_ocpp_config.getConfiguration(request.key.isSet() ? request.key.value() : all_keys, keys, unknown);
    for (auto& key_value : keys) {
        // Compared in lower case because the store may spell the key its own way. The entry stays
        // in the answer with an empty value.
        if (ocpp::helpers::tolower(key_value.key.str()) == AUTHORIZATION_KEY) {
            key_value.value.clear();
        }
    }
    return true;
}

bool ConfigManager::handleMessage(const ChangeConfigurationReq& request,
                                  ChangeConfigurationConf& response,
                                  std::string& error_code,
                                  std::string& error_message) {
    (void)error_code;
    (void)error_message;
    const std::string key = ocpp::helpers::tolower(request.key.str());
    // A refusal travels in the status, so the handler still returns true and leaves the error
    // fields alone.
    if (!isValidListValue(key, request.value.str())) {
        response.status = ConfigurationStatus::Rejected;
        return true;
    }
    const auto check = m_check_functions.find(key);
    if (check != m_check_functions.end()) {
        const ConfigurationStatus status = check->second(key, request.value.str());
        // Any other status, RebootRequired included, is answered as it stands and setConfiguration
        // is not called.
        if (status != ConfigurationStatus::Accepted) {
            response.status = status;
            return true;
        }
    }
    // The firmware gets the key as received: its own lookup compares exactly
    response.status = m_ocpp_config.setConfiguration(request.key.str(), request.value.str());
    // A RebootRequired from the store does not notify the listener.
    if (response.status == ConfigurationStatus::Accepted) {
        const auto listener = m_listeners.find(key);
        if (listener != m_listeners.end()) {
            // Runs before the answer is returned and passes only the key, so the listener has to
            // read the new value from the configuration.
            listener->second->configurationValueChanged(key);
        }
    }
    return true;
}

}  // namespace chargepoint
}  // namespace ocpp
