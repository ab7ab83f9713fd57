#ifndef OCPP_CHARGEPOINT_OCPP16_AUTHENTCACHE_H
#define OCPP_CHARGEPOINT_OCPP16_AUTHENTCACHE_H

#include <mutex>
#include <string>

#include "chargepoint/ocpp16/authent/authent_table.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/core_cs_messages.h"

namespace ocpp {
namespace config {
class IChargePointConfig;
class IOcppConfig;
}  // namespace config
namespace chargepoint {

/**
 * @brief Persistent cache of the central system's answers per id tag (table AuthentCache,
 *        bounded to AuthentCacheMaxEntriesCount rows, oldest insert evicted first); answers ClearCache
 *
 * Every operation holds the cache's lock from the first bind to the last reset.
 */
class AuthentCache
    : public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::ClearCacheReq,
                                                   ocpp::messages::ocpp16::ClearCacheConf> {
public:
    AuthentCache(const ocpp::config::IChargePointConfig& stack_config, ocpp::config::IOcppConfig& ocpp_config,
                 ocpp::database::Database& database, const ocpp::messages::GenericMessagesConverter& messages_converter,
                 ocpp::messages::IMessageDispatcher& msg_dispatcher);
    virtual ~AuthentCache();

    /** @brief True with the entry when the tag is cached and not expired; an expired entry is deleted */
    bool check(const std::string& id_tag, ocpp::types::ocpp16::IdTagInfo& id_tag_info);
    /** @brief Stores an answer of the central system (ConcurrentTx is stored as Accepted) */
    void update(const std::string& id_tag, const ocpp::types::ocpp16::IdTagInfo& id_tag_info);
    /** @brief Deletes every entry */
    void clear();

    bool handleMessage(const ocpp::messages::ocpp16::ClearCacheReq& request,
                       ocpp::messages::ocpp16::ClearCacheConf& response, std::string& error_code,
                       std::string& error_message) override;

private:
    ocpp::config::IOcppConfig& m_ocpp_config;
    std::mutex m_mutex;
    AuthentTable m_table;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_AUTHENTCACHE_H
