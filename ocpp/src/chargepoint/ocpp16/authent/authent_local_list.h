#ifndef OCPP_CHARGEPOINT_OCPP16_AUTHENTLOCALLIST_H
#define OCPP_CHARGEPOINT_OCPP16_AUTHENTLOCALLIST_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/authent/authent_table.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/local_list_messages.h"

namespace ocpp {
namespace config {
class IInternalConfigManager;
class IOcppConfig;
}  // namespace config
namespace chargepoint {

/**
 * @brief Local authorisation list (table AuthentLocalList, version in the internal setting
 *        "LocalListVersion"); answers GetLocalListVersion and SendLocalList
 *
 * Each SendLocalList update is one database transaction: it applies whole or not at all. Every
 * operation holds the list's lock from the first bind to the last reset.
 */
class AuthentLocalList
    : public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::GetLocalListVersionReq,
                                                   ocpp::messages::ocpp16::GetLocalListVersionConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::SendLocalListReq,
                                                   ocpp::messages::ocpp16::SendLocalListConf> {
public:
    AuthentLocalList(ocpp::config::IOcppConfig& ocpp_config, ocpp::database::Database& database,
                     ocpp::config::IInternalConfigManager& internal_config,
                     const ocpp::messages::GenericMessagesConverter& messages_converter,
                     ocpp::messages::IMessageDispatcher& msg_dispatcher);
    virtual ~AuthentLocalList();

    /** @brief True with the entry when the tag is listed and not expired; expired entries stay */
    bool check(const std::string& id_tag, ocpp::types::ocpp16::IdTagInfo& id_tag_info);

    bool handleMessage(const ocpp::messages::ocpp16::GetLocalListVersionReq& request,
                       ocpp::messages::ocpp16::GetLocalListVersionConf& response, std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::SendLocalListReq& request,
                       ocpp::messages::ocpp16::SendLocalListConf& response, std::string& error_code,
                       std::string& error_message) override;

private:
    using Entries = std::vector<ocpp::types::ocpp16::AuthorizationData>;

    /** @brief Replaces the list, inside the running transaction */
    bool performFullUpdate(const Entries& entries);
    /** @brief Adds, changes and removes entries, inside the running transaction */
    bool performPartialUpdate(const Entries& entries);

    ocpp::config::IOcppConfig& m_ocpp_config;
    ocpp::config::IInternalConfigManager& m_internal_config;
    std::mutex m_mutex;
    AuthentTable m_table;
    std::int32_t m_version;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_AUTHENTLOCALLIST_H
