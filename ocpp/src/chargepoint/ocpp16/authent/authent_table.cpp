/*
 * Stores id tags with their parent, expiry and status in one SQL table, through statements
 * prepared once and reused. The constructor creates the table before preparing them, because they
 * refer to it. Each use binds, executes and then resets its statement, so that the next caller can
 * bind again. A statement that could not be prepared makes its operation report failure.
 */
#include "chargepoint/ocpp16/authent/authent_table.h"

namespace ocpp {
namespace chargepoint {

using ocpp::types::DateTime;
using ocpp::types::ocpp16::AuthorizationStatus;
using ocpp::types::ocpp16::IdTagInfo;

// The name is joined into the SQL text because an identifier cannot be a bound parameter. The
// error text is fetched before further queries are made on the database.
AuthentTable::AuthentTable(ocpp::database::Database& database, const std::string& name)
    : m_database(database), m_name(name), m_created(false), m_create_error() {
    auto create = m_database.query("CREATE TABLE IF NOT EXISTS " + m_name +
                                   " ([id] INTEGER, [tag] VARCHAR(20), [parent] VARCHAR(20), [expiry] INTEGER, "
                                   "[status] INTEGER, PRIMARY KEY([id] AUTOINCREMENT));");
    m_created = create && create->exec();
    if (!m_created) {
        m_create_error = m_database.lastError();
    }
    create.reset();
    // SELECT * ties find() to the column order of the CREATE statement: id 0, tag 1, parent 2,
    // expiry 3, status 4.
    m_find = m_database.query("SELECT * FROM " + m_name + " WHERE tag=?;");
    m_delete = m_database.query("DELETE FROM " + m_name + " WHERE tag=?;");
    m_insert = m_database.query("INSERT INTO " + m_name + " VALUES (NULL, ?, ?, ?, ?);");
    m_update = m_database.query("UPDATE " + m_name + " SET [parent]=?, [expiry]=?, [status]=? WHERE id=?;");
}

AuthentTable::~AuthentTable() {}

// Writes info and id for Found only; on Missing or Error both keep what the caller had.
AuthentTable::Lookup AuthentTable::find(const std::string& tag, IdTagInfo& info, std::int64_t& id) {
    if (!m_find) {
        return Lookup::Error;
    }
    Lookup lookup = Lookup::Error;
    if (m_find->bind(0, tag) && m_find->exec()) {
        lookup = Lookup::Missing;
        if (m_find->hasRows()) {
            lookup = Lookup::Found;
            id = m_find->getInt64(0);
            info = IdTagInfo();
            if (!m_find->isNull(2)) {
                const std::string parent = m_find->getString(2);
                // An unset parent is stored as an empty string by bindInfo(), so empty text is
                // read back as unset.
                if (!parent.empty()) {
                    info.parentIdTag.setValue().assign(parent);
                }
            }
            if (!m_find->isNull(3)) {
                info.expiryDate = DateTime(static_cast<std::time_t>(m_find->getInt64(3)));
            }
            // A number outside the table of statuses reads as Invalid
            const int status = m_find->getInt32(4);
            info.status = ((status >= 0) && (status <= static_cast<int>(AuthorizationStatus::ConcurrentTx)))
                              ? static_cast<AuthorizationStatus>(status)
                              : AuthorizationStatus::Invalid;
        }
    }
    m_find->reset();
    return lookup;
}

// Uses three consecutive indexes: insert() passes 1, after the tag at 0, and update() passes 0,
// leaving 3 for the row id. Each bind stands before "&& ok", so it runs even when an earlier one
// failed.
bool AuthentTable::bindInfo(ocpp::database::Database::Query& query, int first, const IdTagInfo& info) {
    bool ok = query.bind(first, info.parentIdTag.isSet() ? info.parentIdTag.value().str() : std::string());
    if (info.expiryDate.isSet()) {
        ok = query.bind(first + 1, static_cast<long>(info.expiryDate.value().timestamp())) && ok;
    } else {
        ok = query.bind(first + 1) && ok;
    }
    return query.bind(first + 2, static_cast<int>(info.status)) && ok;
}

bool AuthentTable::insert(const std::string& tag, const IdTagInfo& info) {
    if (!m_insert) {
        return false;
    }
    // The first failing bind skips the execution, while the reset below still runs.
    const bool ok = m_insert->bind(0, tag) && bindInfo(*m_insert, 1, info) && m_insert->exec();
    m_insert->reset();
    return ok;
}

bool AuthentTable::update(std::int64_t id, const IdTagInfo& info) {
    if (!m_update) {
        return false;
    }
    const bool ok = bindInfo(*m_update, 0, info) && m_update->bind(3, static_cast<long>(id)) && m_update->exec();
    m_update->reset();
    return ok;
}

bool AuthentTable::remove(const std::string& tag) {
    if (!m_delete) {
        return false;
    }
    const bool ok = m_delete->bind(0, tag) && m_delete->exec();
    m_delete->reset();
    return ok;
}

bool AuthentTable::clear() { return run("DELETE FROM " + m_name + " WHERE TRUE;"); }

// The statement is prepared for this call and released on return. A failed preparation gives
// false.
bool AuthentTable::run(const std::string& sql) {
    auto query = m_database.query(sql);
    return query && query->exec();
}

}  // namespace chargepoint
}  // namespace ocpp
