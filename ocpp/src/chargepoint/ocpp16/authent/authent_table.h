#ifndef OCPP_CHARGEPOINT_OCPP16_AUTHENTTABLE_H
#define OCPP_CHARGEPOINT_OCPP16_AUTHENTTABLE_H

#include <cstdint>
#include <memory>
#include <string>

#include "database/database.h"
#include "ocpp16/authorization_types.h"

namespace ocpp {
namespace chargepoint {

/**
 * @brief Table of id tags with their idTagInfo (columns id, tag, parent, expiry, status), as kept
 *        by the authorisation cache and the local list
 *
 * Not locked: its owner serialises every use of the prepared statements.
 */
class AuthentTable {
public:
    /** @brief Outcome of a lookup */
    enum class Lookup { Found, Missing, Error };

    /** @brief Creates the table when missing (name is a fixed identifier) and prepares the queries */
    AuthentTable(ocpp::database::Database& database, const std::string& name);
    ~AuthentTable();

    AuthentTable(const AuthentTable&) = delete;
    AuthentTable& operator=(const AuthentTable&) = delete;

    /** @brief Whether the table exists; error gets the database's text otherwise */
    bool created() const { return m_created; }
    const std::string& createError() const { return m_create_error; }
    /** @brief Whether all four queries are prepared */
    bool ready() const { return m_find && m_insert && m_update && m_delete; }

    /** @brief First row of the tag; id is its row id */
    Lookup find(const std::string& tag, ocpp::types::ocpp16::IdTagInfo& info, std::int64_t& id);
    bool insert(const std::string& tag, const ocpp::types::ocpp16::IdTagInfo& info);
    bool update(std::int64_t id, const ocpp::types::ocpp16::IdTagInfo& info);
    /** @brief Deletes every row of the tag */
    bool remove(const std::string& tag);
    /** @brief Deletes every row */
    bool clear();

    /** @brief Runs a statement without result (BEGIN, COMMIT, ...) */
    bool run(const std::string& sql);

    ocpp::database::Database& database() { return m_database; }

private:
    /** @brief Binds parent, expiry and status from index first */
    bool bindInfo(ocpp::database::Database::Query& query, int first, const ocpp::types::ocpp16::IdTagInfo& info);

    ocpp::database::Database& m_database;
    const std::string m_name;
    bool m_created;
    std::string m_create_error;
    std::unique_ptr<ocpp::database::Database::Query> m_find;
    std::unique_ptr<ocpp::database::Database::Query> m_insert;
    std::unique_ptr<ocpp::database::Database::Query> m_update;
    std::unique_ptr<ocpp::database::Database::Query> m_delete;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_AUTHENTTABLE_H
