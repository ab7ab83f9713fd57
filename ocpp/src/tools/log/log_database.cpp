#include "tools/log/log_database.h"

#include <iostream>

#include "database/bounded_table.h"

namespace ocpp {
namespace log {

LogDatabase::LogDatabase(ocpp::database::Database& database, const std::string& name,
                         unsigned int max_entries)
    : m_database(database), m_insert_query() {
    initDatabaseTable(name, max_entries);
}

LogDatabase::~LogDatabase() {}

void LogDatabase::log(std::int64_t timestamp, unsigned int level, const std::string& file,
                      const std::string& message) {
    if (!m_insert_query) {
        return;
    }
    m_insert_query->bind(0, static_cast<long>(timestamp));
    m_insert_query->bind(1, level);
    m_insert_query->bind(2, file);
    m_insert_query->bind(3, message);
    m_insert_query->exec();
    m_insert_query->reset();
}

void LogDatabase::initDatabaseTable(const std::string& name, unsigned int max_entries) {
    if (!ocpp::database::isIdentifier(name)) {
        return;
    }

    auto create = m_database.query(
        "CREATE TABLE IF NOT EXISTS " + name +
        " ([id]\tINTEGER,[timestamp] BIGINT,[level] INT UNSIGNED,[file] VARCHAR(64),[message] "
        "VARCHAR(1024),PRIMARY KEY([id] AUTOINCREMENT));");
    if (create) {
        create->exec();
    }

    // A bound changed since the last start replaces the trigger and trims the table at once
    std::string error;
    if (!ocpp::database::boundTable(m_database, name, max_entries, error)) {
        std::cerr << "Could not bound log table " << name << " : " << error << std::endl;
    }

    m_insert_query = m_database.query("INSERT INTO " + name + " VALUES (NULL, ?, ?, ?, ?);");
}

}  // namespace log
}  // namespace ocpp
