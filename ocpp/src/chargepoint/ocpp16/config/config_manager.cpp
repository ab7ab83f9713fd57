#include "chargepoint/ocpp16/config/config_manager.h"

#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "messages/ocpp16/action_names.h"
#include "tools/helpers/string_helpers.h"

namespace ocpp {
namespace chargepoint {

using namespace ocpp::messages::ocpp16;
using ocpp::types::ocpp16::ConfigurationStatus;

namespace {
/** @brief Lower-case name of the key whose value is never read back */
const std::string AUTHORIZATION_KEY = "authorizationkey";
}  // namespace

ConfigManager::ConfigManager(ocpp::config::IOcppConfig& ocpp_config,
                             const ocpp::messages::GenericMessagesConverter& messages_converter,
                             ocpp::messages::IMessageDispatcher& msg_dispatcher)
    : GenericMessageHandler<GetConfigurationReq, GetConfigurationConf>(GET_CONFIGURATION_ACTION, messages_converter),
      GenericMessageHandler<ChangeConfigurationReq, ChangeConfigurationConf>(CHANGE_CONFIGURATION_ACTION,
                                                                             messages_converter),
      m_ocpp_config(ocpp_config),
      m_check_functions(),
      m_listeners() {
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
    m_ocpp_config.getConfiguration(request.key.isSet() ? request.key.value() : all_keys, keys, unknown);
    for (auto& key_value : keys) {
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
    const auto check = m_check_functions.find(key);
    if (check != m_check_functions.end()) {
        const ConfigurationStatus status = check->second(key, request.value.str());
        if (status != ConfigurationStatus::Accepted) {
            response.status = status;
            return true;
        }
    }
    // The firmware gets the key as received: its own lookup compares exactly
    response.status = m_ocpp_config.setConfiguration(request.key.str(), request.value.str());
    if (response.status == ConfigurationStatus::Accepted) {
        const auto listener = m_listeners.find(key);
        if (listener != m_listeners.end()) {
            listener->second->configurationValueChanged(key);
        }
    }
    return true;
}

}  // namespace chargepoint
}  // namespace ocpp
