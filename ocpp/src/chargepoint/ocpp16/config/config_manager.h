#ifndef OCPP_CHARGEPOINT_OCPP16_CONFIGMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_CONFIGMANAGER_H

#include <string>
#include <unordered_map>

#include "chargepoint/ocpp16/config/iconfig_manager.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/core_cs_messages.h"

namespace ocpp {
namespace config {
class IOcppConfig;
}  // namespace config

namespace chargepoint {

/**
 * @brief Answers GetConfiguration and ChangeConfiguration over the firmware's keys, with the
 *        stack's own check functions and change listeners
 *
 * The AuthorizationKey value never leaves in a GetConfiguration answer, whatever the firmware gives.
 * Registrations happen before the connection opens; afterwards the maps are only read.
 */
class ConfigManager
    : public IConfigManager,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::GetConfigurationReq,
                                                   ocpp::messages::ocpp16::GetConfigurationConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::ChangeConfigurationReq,
                                                   ocpp::messages::ocpp16::ChangeConfigurationConf> {
public:
    ConfigManager(ocpp::config::IOcppConfig& ocpp_config,
                  const ocpp::messages::GenericMessagesConverter& messages_converter,
                  ocpp::messages::IMessageDispatcher& msg_dispatcher);
    ~ConfigManager() override;

    void registerCheckFunction(const std::string& key, CheckFunction function) override;
    void registerConfigChangedListener(const std::string& key, IConfigChangedListener& listener) override;

    bool handleMessage(const ocpp::messages::ocpp16::GetConfigurationReq& request,
                       ocpp::messages::ocpp16::GetConfigurationConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::ChangeConfigurationReq& request,
                       ocpp::messages::ocpp16::ChangeConfigurationConf& response,
                       std::string& error_code,
                       std::string& error_message) override;

private:
    /**
     * @brief Checks a value of a comma-separated list key (key in lower case): every member
     *        against its enumeration, the count against the key's maximum length
     */
    bool isValidListValue(const std::string& key, const std::string& value) const;

    ocpp::config::IOcppConfig& m_ocpp_config;
    /** @brief By key in lower case */
    std::unordered_map<std::string, CheckFunction> m_check_functions;
    /** @brief By key in lower case; not owned */
    std::unordered_map<std::string, IConfigChangedListener*> m_listeners;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_CONFIGMANAGER_H
