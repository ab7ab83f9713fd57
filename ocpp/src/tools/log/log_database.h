#ifndef OCPP_LOG_LOGDATABASE_H
#define OCPP_LOG_LOGDATABASE_H

#include <cstdint>
#include <memory>
#include <string>

#include "database/database.h"

namespace ocpp {
namespace log {

/** @brief Log table of a stack database, bounded to a maximum number of rows */
class LogDatabase {
public:
    /** @brief Creates the table and its size trigger when missing; name must be a plain identifier */
    LogDatabase(ocpp::database::Database& database, const std::string& name, unsigned int max_entries);
    virtual ~LogDatabase();

    LogDatabase(const LogDatabase&) = delete;
    LogDatabase& operator=(const LogDatabase&) = delete;

    /** @brief Inserts one row; errors are ignored */
    void log(std::int64_t timestamp, unsigned int level, const std::string& file, const std::string& message);

private:
    void initDatabaseTable(const std::string& name, unsigned int max_entries);

    ocpp::database::Database& m_database;
    std::unique_ptr<ocpp::database::Database::Query> m_insert_query;
};

}  // namespace log
}  // namespace ocpp

#endif  // OCPP_LOG_LOGDATABASE_H
