/*
 * Keeps the charge point's authorisation list in a database table and its version number in the
 * internal configuration, and answers the two central system requests that read the version or
 * change the list. The constructor prepares the table, registers both handlers and loads the
 * stored version. An update request is checked first, then applied inside one transaction, and
 * only a successful commit moves the version on. Tag lookups and both handlers take the same
 * mutex, so a lookup sees the list before or after an update, never in between.
 */
#include "chargepoint/ocpp16/authent/authent_local_list.h"

#include <stdexcept>

#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "messages/ocpp16/action_names.h"
#include "tools/config/iinternal_config_manager.h"
#include "tools/log/logger.h"
#include "tools/log/secret_mask.h"

namespace ocpp {
namespace chargepoint {

using ocpp::messages::ocpp16::GET_LOCAL_LIST_VERSION_ACTION;
using ocpp::messages::ocpp16::GetLocalListVersionConf;
using ocpp::messages::ocpp16::GetLocalListVersionReq;
using ocpp::messages::ocpp16::SEND_LOCAL_LIST_ACTION;
using ocpp::messages::ocpp16::SendLocalListConf;
using ocpp::messages::ocpp16::SendLocalListReq;
using ocpp::types::DateTime;
using ocpp::types::ocpp16::IdTagInfo;
using ocpp::types::ocpp16::UpdateStatus;
using ocpp::types::ocpp16::UpdateStatusHelper;
using ocpp::types::ocpp16::UpdateType;
using ocpp::types::ocpp16::UpdateTypeHelper;

namespace {
// Names the setting that carries the version across restarts; under another name the constructor
// would find no stored value and begin again at 0.
const std::string VERSION_KEY = "LocalListVersion";
}

AuthentLocalList::AuthentLocalList(ocpp::config::IOcppConfig& ocpp_config, ocpp::database::Database& database,
                                   ocpp::config::IInternalConfigManager& internal_config,
                                   const ocpp::messages::GenericMessagesConverter& messages_converter,
                                   ocpp::messages::IMessageDispatcher& msg_dispatcher)
    : GenericMessageHandler<GetLocalListVersionReq, GetLocalListVersionConf>(GET_LOCAL_LIST_VERSION_ACTION,
                                                                             messages_converter),
      GenericMessageHandler<SendLocalListReq, SendLocalListConf>(SEND_LOCAL_LIST_ACTION, messages_converter),
      m_ocpp_config(ocpp_config),
      m_internal_config(internal_config),
      m_mutex(),
      m_table(database, "AuthentLocalList"),
      m_version(0) {
    // A failure here is only logged and construction goes on; lookups and updates then report
    // failure by themselves when their statements could not be prepared.
    if (!m_table.created()) {
        OCPP_LOG_ERROR << "Could not create authent local list table : " << m_table.createError();
    }
    // On a first start the key is created with "0", so the read below finds a valid number.
    if (!m_internal_config.keyExist(VERSION_KEY)) {
        m_internal_config.createKey(VERSION_KEY, std::to_string(m_version));
    }

    // The class inherits the handler template twice, so each cast picks the base that serves the
    // action being registered.
    msg_dispatcher.registerHandler(
        GET_LOCAL_LIST_VERSION_ACTION,
        *static_cast<GenericMessageHandler<GetLocalListVersionReq, GetLocalListVersionConf>*>(this), false);
    msg_dispatcher.registerHandler(
        SEND_LOCAL_LIST_ACTION, *static_cast<GenericMessageHandler<SendLocalListReq, SendLocalListConf>*>(this),
        false);

    std::string version;
    bool read = m_internal_config.getKey(VERSION_KEY, version);
    if (read) {
        // std::stol throws on text without a number or beyond long, and stops quietly at trailing
        // characters: "12a" gives 12 with end at 2 while the size is 3, so it is refused. The
        // range test matters where long is wider than 32 bits. After any refusal m_version stays
        // 0.
        try {
            std::size_t end = 0;
            const long value = std::stol(version, &end, 10);
            read = (end == version.size()) && (value >= INT32_MIN) && (value <= INT32_MAX);
            if (read) {
                m_version = static_cast<std::int32_t>(value);
            }
        } catch (const std::exception&) {
            read = false;
        }
    }
    if (!read) {
        OCPP_LOG_ERROR << "Unable to retrieve current authent local list version";
    }
}

AuthentLocalList::~AuthentLocalList() {}

// A database error counts as not listed. An expired entry is still copied to id_tag_info although
// the result is false, so callers must go by the return value. An entry whose expiry equals the
// current time is still valid.
bool AuthentLocalList::check(const std::string& id_tag, IdTagInfo& id_tag_info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    IdTagInfo info;
    std::int64_t id = 0;
    if (m_table.find(id_tag, info, id) != AuthentTable::Lookup::Found) {
        return false;
    }
    id_tag_info = info;
    return !info.expiryDate.isSet() || (info.expiryDate.value() >= DateTime::now());
}

bool AuthentLocalList::handleMessage(const GetLocalListVersionReq& request, GetLocalListVersionConf& response,
                                     std::string& error_code, std::string& error_message) {
    (void)request;
    (void)error_code;
    (void)error_message;
    std::lock_guard<std::mutex> lock(m_mutex);
    OCPP_LOG_INFO << "Local list version requested : " << m_version;
    // While the list is disabled the answer is -1, but m_version keeps its value and is reported
    // again once the list is enabled.
    response.listVersion = m_ocpp_config.localAuthListEnabled() ? m_version : -1;
    return true;
}

// Refusals travel in response.status, so the return value is true on every path. The lock is held
// from the version check to the version change, which keeps two updates from passing the check
// against the same old version.
bool AuthentLocalList::handleMessage(const SendLocalListReq& request, SendLocalListConf& response,
                                     std::string& error_code, std::string& error_message) {
    (void)error_code;
    (void)error_message;
    std::lock_guard<std::mutex> lock(m_mutex);
    OCPP_LOG_INFO << "Local list update requested : listVersion = " << request.listVersion
                  << " - updateType = " << UpdateTypeHelper.toString(request.updateType);

    const bool full = (request.updateType == UpdateType::Full);
    // The order of the tests decides the status reported. With m_version at 5, a partial update
    // numbered 5 gives VersionMismatch and one numbered 6 goes on, while a full update numbered 3
    // is also let through because it replaces everything. A negative number gives Failed for
    // either type.
    if (!m_ocpp_config.localAuthListEnabled()) {
        response.status = UpdateStatus::NotSupported;
    } else if ((request.listVersion < 0) ||
               (request.localAuthorizationList.size() > m_ocpp_config.sendLocalListMaxLength())) {
        response.status = UpdateStatus::Failed;
    } else if (!full && (request.listVersion <= m_version)) {
        response.status = UpdateStatus::VersionMismatch;
    } else {
        // All or nothing: a failure or a stop half-way leaves the previous list
        ocpp::database::Database::Transaction transaction(m_table.database());
        bool done = transaction.began();
        if (!done) {
            OCPP_LOG_ERROR << "Could not start the authent local list update : " << m_table.database().lastError();
            transaction.rollback();
        } else {
            done = full ? performFullUpdate(request.localAuthorizationList)
                        : performPartialUpdate(request.localAuthorizationList);
            if (done) {
                // The commit can fail too, so its result decides whether the update counts as
                // done.
                done = transaction.commit();
            } else {
                transaction.rollback();
            }
        }
        response.status = done ? UpdateStatus::Accepted : UpdateStatus::Failed;
        // The version follows the commit, so after a failed update the old number still describes
        // the old list.
        if (done) {
            m_version = request.listVersion;
            if (!m_internal_config.setKey(VERSION_KEY, std::to_string(m_version))) {
                OCPP_LOG_ERROR << "Unable to save authent local list version";
            }
        }
    }
    OCPP_LOG_INFO << "Local list update status : " << UpdateStatusHelper.toString(response.status);
    return true;
}

// Size and content are checked before the table is cleared. The first loop does not stop at an
// incomplete entry, so each one is logged before the update is refused. Returning false after the
// clear relies on the caller's rollback to bring the old rows back.
bool AuthentLocalList::performFullUpdate(const Entries& entries) {
    if (entries.size() > m_ocpp_config.localAuthListMaxLength()) {
        return false;
    }
    bool complete = true;
    for (const auto& entry : entries) {
        if (!entry.idTagInfo.isSet()) {
            OCPP_LOG_ERROR << "IdTagInfo field is mandatory when performing a full update";
            complete = false;
        }
    }
    if (!complete) {
        return false;
    }
    if (!m_table.clear()) {
        OCPP_LOG_ERROR << "Could not clear authent local list table";
        return false;
    }
    for (const auto& entry : entries) {
        if (!m_table.insert(entry.idTag, entry.idTagInfo.value())) {
            OCPP_LOG_ERROR << "Could not insert idTag [" << ocpp::log::maskedIdToken(entry.idTag.str()) << "]";
            return false;
        }
    }
    return true;
}

// An entry with idTagInfo is added or changed, one without it is removed. From a list of A and B,
// the entries A with info, B without and C with info leave A and C.
bool AuthentLocalList::performPartialUpdate(const Entries& entries) {
    if (!m_table.ready()) {
        OCPP_LOG_ERROR << "Could not update authent local list table";
        return false;
    }
    for (const auto& entry : entries) {
        const std::string& tag = entry.idTag.str();
        if (!entry.idTagInfo.isSet()) {
            // Removing a tag that is not listed is no error, since a DELETE may match no rows.
            if (!m_table.remove(tag)) {
                OCPP_LOG_ERROR << "Could not delete idTag [" << ocpp::log::maskedIdToken(tag) << "]";
                return false;
            }
            continue;
        }
        IdTagInfo stored;
        std::int64_t id = 0;
        // The tag column has no unique constraint, so the lookup is what prevents a second row for
        // a listed tag. A tag repeated in the request finds the row written by its earlier entry,
        // and the last one wins.
        switch (m_table.find(tag, stored, id)) {
            case AuthentTable::Lookup::Missing:
                if (!m_table.insert(tag, entry.idTagInfo.value())) {
                    OCPP_LOG_ERROR << "Could not insert idTag [" << ocpp::log::maskedIdToken(tag) << "]";
                    return false;
                }
                break;
            case AuthentTable::Lookup::Found:
                if (!m_table.update(id, entry.idTagInfo.value())) {
                    OCPP_LOG_ERROR << "Could not update idTag [" << ocpp::log::maskedIdToken(tag) << "]";
                    return false;
                }
                break;
            // A failed lookup cannot tell whether to insert or update, so the whole update is
            // given up.
            default:
                return false;
        }
    }
    return true;
}

}  // namespace chargepoint
}  // namespace ocpp
