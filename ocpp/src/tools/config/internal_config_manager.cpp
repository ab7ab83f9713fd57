/*
 * Keeps key/value settings in an SQL table through three prepared statements. initDatabaseTable()
 * has to run first, since the statements stay null until then and the accessors cannot reach the
 * table. Each accessor then holds the mutex while it binds, executes, reads the result and resets
 * its statement. keyExist() and getKey() share one SELECT, so neither may leave it in use.
 */
#include "tools/config/internal_config_manager.h"

#include "tools/log/logger.h"

namespace ocpp {
namespace config {

InternalConfigManager::InternalConfigManager(ocpp::database::Database& database)
    : m_database(database), m_mutex(), m_find_query(), m_insert_query(), m_update_query() {}

InternalConfigManager::~InternalConfigManager() {}

void InternalConfigManager::initDatabaseTable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto create = m_database.query(
        "CREATE TABLE IF NOT EXISTS InternalConfig "
        "([id]\tINTEGER,[key]\tVARCHAR(20),[value]\tVARCHAR(20),PRIMARY KEY([id] AUTOINCREMENT));");
    if (create && !create->exec()) {
        OCPP_LOG_ERROR << "Could not create internal configuration table : " << m_database.lastError();
    }

    // Prepared after CREATE TABLE has run, because SQLite cannot compile a statement that names a
    // missing table.
    m_find_query = m_database.query("SELECT * FROM InternalConfig WHERE key=?;");
    // The NULL id lets SQLite assign the number. The key column has no uniqueness rule, so
    // creating a key twice leaves two rows.
    m_insert_query = m_database.query("INSERT INTO InternalConfig VALUES (NULL, ?, ?);");
    m_update_query = m_database.query("UPDATE InternalConfig SET [value]=? WHERE key=?;");
}

bool InternalConfigManager::keyExist(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_find_query) {
        return false;
    }
    bool ret = false;
    m_find_query->bind(0, key);
    if (m_find_query->exec()) {
        ret = m_find_query->hasRows();
    } else {
        OCPP_LOG_ERROR << "Could not search key [" << key << "] : " << m_database.lastError();
    }
    m_find_query->reset();
    return ret;
}

bool InternalConfigManager::createKey(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_insert_query) {
        return true;
    }
    m_insert_query->bind(0, key);
    m_insert_query->bind(1, value);
    bool ret = m_insert_query->exec();
    if (!ret) {
        OCPP_LOG_ERROR << "Could not insert key [" << key << "] : " << m_database.lastError();
    }
    m_insert_query->reset();
    return ret;
}

bool InternalConfigManager::setKey(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_update_query) {
        return true;
    }
    // Placeholders count from 0 in the order of the SQL text: value first, then key, the reverse
    // of createKey().
    m_update_query->bind(0, value);
    m_update_query->bind(1, key);
    bool ret = m_update_query->exec();
    if (!ret) {
        OCPP_LOG_ERROR << "Could not update key [" << key << "] : " << m_database.lastError();
    }
    m_update_query->reset();
    return ret;
}

bool InternalConfigManager::getKey(const std::string& key, std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_find_query) {
        return true;
    }
    bool ret = true;
    m_find_query->bind(0, key);
    if (!m_find_query->exec()) {
        OCPP_LOG_ERROR << "Could not search key [" << key << "] : " << m_database.lastError();
        ret = false;
    } else if (m_find_query->hasRows()) {
        // Columns count from 0 in table order: id 0, key 1, value 2. A NULL is read as an empty
        // string.
        value = m_find_query->isNull(2) ? std::string() : m_find_query->getString(2);
    } else {
        // A missing key leaves value untouched and still returns true, so callers that must tell
        // the difference need keyExist().
        OCPP_LOG_WARNING << "Key [" << key << "] does not exist: " << m_database.lastError();
    }
    m_find_query->reset();
    return ret;
}

}  // namespace config
}  // namespace ocpp
