/*
 * Keeps authorization results by id tag in a database table, so that they outlive a restart.
 * Callers store a result through update and ask for it through check, which drops an entry found
 * expired; a ClearCache request from the central system empties the table. One mutex covers the
 * table in these operations, so a lookup and the write that follows it form one step. Whether the
 * cache is enabled is looked at only for ClearCache, so callers of check and update decide that
 * for themselves.
 */
#include "chargepoint/ocpp16/authent/authent_cache.h"

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "database/bounded_table.h"
#include "messages/ocpp16/action_names.h"
#include "tools/log/logger.h"
#include "tools/log/secret_mask.h"

namespace ocpp {
namespace chargepoint {

using ocpp::messages::ocpp16::CLEAR_CACHE_ACTION;
using ocpp::types::DateTime;
using ocpp::types::ocpp16::AuthorizationStatus;
using ocpp::types::ocpp16::ClearCacheStatus;
using ocpp::types::ocpp16::ClearCacheStatusHelper;
using ocpp::types::ocpp16::IdTagInfo;

AuthentCache::AuthentCache(const ocpp::config::IChargePointConfig& stack_config,
                           ocpp::config::IOcppConfig& ocpp_config, ocpp::database::Database& database,
                           const ocpp::messages::GenericMessagesConverter& messages_converter,
                           ocpp::messages::IMessageDispatcher& msg_dispatcher)
    : GenericMessageHandler<ocpp::messages::ocpp16::ClearCacheReq, ocpp::messages::ocpp16::ClearCacheConf>(
          CLEAR_CACHE_ACTION, messages_converter),
      m_ocpp_config(ocpp_config),
      m_mutex(),
      m_table(database, "AuthentCache") {
    if (!m_table.created()) {
        OCPP_LOG_ERROR << "Could not create authent cache table : " << m_table.createError();
    } else {
        // A changed bound takes effect at once, the oldest entries going first
        std::string error;
        if (!ocpp::database::boundTable(database, "AuthentCache", stack_config.authentCacheMaxEntriesCount(),
                                        error)) {
            OCPP_LOG_ERROR << "Could not create authent cache trigger  : " << error;
        }
    }
    // Registered last, once the table is set up, since a request may be dispatched from then on.
    // It happens even if the table could not be created.
    msg_dispatcher.registerHandler(CLEAR_CACHE_ACTION, *this, false);
}

AuthentCache::~AuthentCache() {}

bool AuthentCache::check(const std::string& id_tag, IdTagInfo& id_tag_info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    IdTagInfo info;
    std::int64_t id = 0;
    // A failed lookup counts as a miss, like an absent tag, and id_tag_info is then left
    // untouched.
    if (m_table.find(id_tag, info, id) != AuthentTable::Lookup::Found) {
        return false;
    }
    // Valid up to and including its expiry second
    if (info.expiryDate.isSet() && (info.expiryDate.value() < DateTime::now())) {
        m_table.remove(id_tag);
        return false;
    }
    id_tag_info = info;
    // True means that an entry exists, not that the tag is accepted: a stored refusal is returned
    // too, so the caller must read the status.
    return true;
}

void AuthentCache::update(const std::string& id_tag, const IdTagInfo& id_tag_info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    IdTagInfo info = id_tag_info;
    // ConcurrentTx describes a transaction running at that moment, not the tag. Stored as it is,
    // it would keep refusing the tag after that transaction ended.
    if (info.status == AuthorizationStatus::ConcurrentTx) {
        info.status = AuthorizationStatus::Accepted;
    }
    IdTagInfo stored;
    std::int64_t id = 0;
    switch (m_table.find(id_tag, stored, id)) {
        case AuthentTable::Lookup::Missing:
            if (!m_table.insert(id_tag, info)) {
                OCPP_LOG_ERROR << "Could not insert idTag [" << ocpp::log::maskedIdToken(id_tag) << "]";
            }
            break;
        case AuthentTable::Lookup::Found:
            if (!m_table.update(id, info)) {
                OCPP_LOG_ERROR << "Could not update idTag [" << ocpp::log::maskedIdToken(id_tag) << "]";
            }
            break;
        // After a failed lookup it is unknown whether the tag has a row, so nothing is written.
        default:
            break;
    }
}

void AuthentCache::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_table.clear();
}

bool AuthentCache::handleMessage(const ocpp::messages::ocpp16::ClearCacheReq& request,
                                 ocpp::messages::ocpp16::ClearCacheConf& response, std::string& error_code,
                                 std::string& error_message) {
    (void)request;
    (void)error_code;
    (void)error_message;
    OCPP_LOG_INFO << "Clear cache requested";
    // The handler does not lock: clear takes the mutex itself, and std::mutex must not be locked
    // twice by one thread.
    if (m_ocpp_config.authorizationCacheEnabled()) {
        clear();
        response.status = ClearCacheStatus::Accepted;
    } else {
        response.status = ClearCacheStatus::Rejected;
    }
    OCPP_LOG_INFO << "Clear cache status : " << ClearCacheStatusHelper.toString(response.status);
    // A rejected request is still a regular answer carried by the status, so no error is reported.
    return true;
}

}  // namespace chargepoint
}  // namespace ocpp
