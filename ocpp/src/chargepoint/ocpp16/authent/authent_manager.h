#ifndef OCPP_CHARGEPOINT_OCPP16_AUTHENTMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_AUTHENTMANAGER_H

#include <memory>
#include <string>

#include "chargepoint/ocpp16/authent/iauthent_manager.h"

namespace ocpp {
namespace config {
class IChargePointConfig;
class IInternalConfigManager;
class IOcppConfig;
}  // namespace config
namespace database {
class Database;
}
namespace messages {
class GenericMessageSender;
class GenericMessagesConverter;
class IMessageDispatcher;
}  // namespace messages
namespace chargepoint {

class AuthentCache;
class AuthentLocalList;

/**
 * @brief Authorises id tags from the local list, the cache, the central system and the offline
 *        rules, and keeps the cache up to date
 *
 * Only a missing link or an unanswered Authorize takes the offline rules; a CALLERROR or an
 * unusable answer refuses the tag (Invalid) and leaves the cache as it was.
 */
class AuthentManager : public IAuthentManager {
public:
    AuthentManager(const ocpp::config::IChargePointConfig& stack_config, ocpp::config::IOcppConfig& ocpp_config,
                   ocpp::database::Database& database, ocpp::config::IInternalConfigManager& internal_config,
                   const ocpp::messages::GenericMessagesConverter& messages_converter,
                   ocpp::messages::IMessageDispatcher& msg_dispatcher,
                   ocpp::messages::GenericMessageSender& msg_sender);
    virtual ~AuthentManager();

    AuthentManager(const AuthentManager&) = delete;
    AuthentManager& operator=(const AuthentManager&) = delete;

    ocpp::types::ocpp16::AuthorizationStatus authorize(const std::string& id_tag, std::string& parent_id) override;
    void update(const std::string& id_tag, const ocpp::types::ocpp16::IdTagInfo& id_tag_info) override;
    ocpp::types::ocpp16::AuthorizationStatus iso15118Authorize(const std::string& token) override;
    void iso15118Update(const std::string& token,
                        const ocpp::types::ocpp16::IdTokenInfoType& id_token_info) override;

private:
    /** @brief Where a local lookup found the tag */
    enum class Source { List, Cache, None };

    /** @brief Looks in the local list, then in the cache, each when enabled */
    Source lookup(const std::string& id_tag, ocpp::types::ocpp16::IdTagInfo& info);
    /** @brief Verdict without the central system */
    ocpp::types::ocpp16::AuthorizationStatus offline(const std::string& id_tag, std::string& parent_id);

    ocpp::config::IOcppConfig& m_ocpp_config;
    ocpp::messages::GenericMessageSender& m_msg_sender;
    std::unique_ptr<AuthentCache> m_cache;
    std::unique_ptr<AuthentLocalList> m_local_list;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_AUTHENTMANAGER_H
