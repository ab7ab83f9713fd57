/*
 * Decides whether an id tag may charge, using the local list, the cache, an Authorize request to
 * the central system and, failing those, the offline settings. When connected, a local match may
 * settle the matter at once; otherwise the central system is asked and its answer is passed on to
 * the cache. The offline rules apply when there is no connection or no reply. ISO 15118 tokens use
 * the same offline rules and the same cache, but send no request from here.
 */
#include "chargepoint/ocpp16/authent/authent_manager.h"

#include "chargepoint/ocpp16/authent/authent_cache.h"
#include "chargepoint/ocpp16/authent/authent_local_list.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "messages/generic_message_sender.h"
#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/core_cp_messages.h"
#include "tools/log/logger.h"
#include "tools/log/secret_mask.h"

namespace ocpp {
namespace chargepoint {

using ocpp::messages::CallFailure;
using ocpp::messages::CallResult;
using ocpp::messages::ocpp16::AUTHORIZE_ACTION;
using ocpp::messages::ocpp16::AuthorizeConf;
using ocpp::messages::ocpp16::AuthorizeReq;
using ocpp::types::ocpp16::AuthorizationStatus;
using ocpp::types::ocpp16::AuthorizationStatusHelper;
using ocpp::types::ocpp16::IdTagInfo;
using ocpp::types::ocpp16::IdTokenInfoType;

// The configuration and the sender are kept as references and must outlive this object. The local
// list registers its message handlers while it is being built here.
AuthentManager::AuthentManager(const ocpp::config::IChargePointConfig& stack_config,
                               ocpp::config::IOcppConfig& ocpp_config, ocpp::database::Database& database,
                               ocpp::config::IInternalConfigManager& internal_config,
                               const ocpp::messages::GenericMessagesConverter& messages_converter,
                               ocpp::messages::IMessageDispatcher& msg_dispatcher,
                               ocpp::messages::GenericMessageSender& msg_sender)
    : m_ocpp_config(ocpp_config),
      m_msg_sender(msg_sender),
      m_cache(std::make_unique<AuthentCache>(stack_config, ocpp_config, database, messages_converter,
                                             msg_dispatcher)),
      m_local_list(std::make_unique<AuthentLocalList>(ocpp_config, database, internal_config, messages_converter,
                                                      msg_dispatcher)) {}

// The explicit resets destroy the cache before the list, whereas the members' own order would
// destroy the list first. The destructor also has to be defined where both classes are complete
// types, as the header only declares them.
AuthentManager::~AuthentManager() {
    m_cache.reset();
    m_local_list.reset();
}

// The list takes precedence over the cache. A listed but expired tag fails the list check and is
// still looked for in the cache. With Source::None, info may hold that expired entry and must not
// be used.
AuthentManager::Source AuthentManager::lookup(const std::string& id_tag, IdTagInfo& info) {
    if (m_ocpp_config.localAuthListEnabled() && m_local_list->check(id_tag, info)) {
        return Source::List;
    }
    if (m_ocpp_config.authorizationCacheEnabled() && m_cache->check(id_tag, info)) {
        return Source::Cache;
    }
    return Source::None;
}

// A tag found locally gets its stored status, whatever it is: a Blocked tag stays Blocked even if
// unknown ids are allowed. The setting for unknown ids decides when nothing is found, or when
// localAuthorizeOffline is off and no lookup is made.
AuthorizationStatus AuthentManager::offline(const std::string& id_tag, std::string& parent_id) {
    parent_id.clear();
    if (m_ocpp_config.localAuthorizeOffline()) {
        IdTagInfo info;
        if (lookup(id_tag, info) != Source::None) {
            if (info.parentIdTag.isSet()) {
                parent_id = info.parentIdTag.value().str();
            }
            return info.status;
        }
    }
    return m_ocpp_config.allowOfflineTxForUnknownId() ? AuthorizationStatus::Accepted : AuthorizationStatus::Invalid;
}

// Works in up to three stages, each skipped once decided is true: local lookup, request to the
// central system, offline rules. parent_id is filled along with the status and is empty when no
// parent is known.
AuthorizationStatus AuthentManager::authorize(const std::string& id_tag, std::string& parent_id) {
    parent_id.clear();
    AuthorizationStatus status = AuthorizationStatus::Invalid;
    bool decided = false;
    bool connected = m_msg_sender.isConnected();

    if (connected && m_ocpp_config.localPreAuthorize()) {
        IdTagInfo info;
        const Source source = lookup(id_tag, info);
        // A cached tag that is not Accepted, say Blocked, leaves decided false so the central
        // system can give a newer verdict. The status and parent set here are then provisional,
        // and each outcome of the call replaces both.
        if (source != Source::None) {
            if (info.parentIdTag.isSet()) {
                parent_id = info.parentIdTag.value().str();
            }
            status = info.status;
            // A listed tag, or a cached Accepted one, needs no exchange
            decided = (source == Source::List) || (status == AuthorizationStatus::Accepted);
        }
    }

    if (connected && !decided) {
        AuthorizeReq request;
        request.idTag.assign(id_tag);
        AuthorizeConf response;
        std::string error_code;
        std::string error_message;
        CallFailure failure = CallFailure::None;
        const CallResult result = m_msg_sender.call(AUTHORIZE_ACTION, request, response, error_code, error_message,
                                                    nullptr, 0, &failure);
        decided = true;
        if (result == CallResult::Ok) {
            parent_id = response.idTagInfo.parentIdTag.isSet() ? response.idTagInfo.parentIdTag.value().str() : "";
            // Passes the answer to the cache whatever its status, subject to the conditions in
            // update().
            update(id_tag, response.idTagInfo);
            status = response.idTagInfo.status;
        } else if ((result == CallResult::Failed) && (failure == CallFailure::NoAnswer)) {
            OCPP_LOG_WARNING << "No response to Authorize request for IdTag [" << ocpp::log::maskedIdToken(id_tag)
                             << "], use offline procedure";
            connected = false;
            // Clearing decided again is what sends an unanswered request on to the offline rules
            // below.
            decided = false;
        } else {
            // The central system answered but gave no verdict: never charge on it
            OCPP_LOG_WARNING << "Unusable response to Authorize request for IdTag [" << ocpp::log::maskedIdToken(id_tag) << "]"
                             << (error_code.empty() ? std::string() : " : " + error_code);
            parent_id.clear();
            status = AuthorizationStatus::Invalid;
        }
    }

    if (!decided) {
        status = offline(id_tag, parent_id);
    }
    OCPP_LOG_INFO << "Authorization for idTag [" << ocpp::log::maskedIdToken(id_tag) << "] : " << AuthorizationStatusHelper.toString(status);
    return status;
}

// A tag with a valid list entry is not cached, since lookup() would prefer the list anyway. An
// expired list entry does not count, so that tag can be cached.
void AuthentManager::update(const std::string& id_tag, const IdTagInfo& id_tag_info) {
    if (!m_ocpp_config.authorizationCacheEnabled()) {
        return;
    }
    IdTagInfo listed;
    if (m_ocpp_config.localAuthListEnabled() && m_local_list->check(id_tag, listed)) {
        return;
    }
    m_cache->update(id_tag, id_tag_info);
}

// With localAuthorizeOffline off the result is Invalid, and the setting for unknown ids is not
// consulted. With it on, a token found nowhere can still be Accepted through that setting. The
// parent id is dropped.
AuthorizationStatus AuthentManager::iso15118Authorize(const std::string& token) {
    AuthorizationStatus status = AuthorizationStatus::Invalid;
    if (m_ocpp_config.localAuthorizeOffline()) {
        std::string parent_id;
        status = offline(token, parent_id);
    }
    OCPP_LOG_INFO << "Authorization for token [" << ocpp::log::maskedIdToken(token)
                  << "] : " << AuthorizationStatusHelper.toString(status);
    return status;
}

// Carries over the status and the cache expiry alone. Without an expiry the field stays unset, and
// the parent is left unset too.
void AuthentManager::iso15118Update(const std::string& token, const IdTokenInfoType& id_token_info) {
    IdTagInfo info;
    info.status = id_token_info.status;
    if (id_token_info.cacheExpiryDateTime.isSet()) {
        info.expiryDate = id_token_info.cacheExpiryDateTime.value();
    }
    update(token, info);
}

}  // namespace chargepoint
}  // namespace ocpp
