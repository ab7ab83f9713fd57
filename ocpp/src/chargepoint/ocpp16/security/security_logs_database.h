#ifndef OCPP_CHARGEPOINT_OCPP16_SECURITYLOGSDATABASE_H
#define OCPP_CHARGEPOINT_OCPP16_SECURITYLOGSDATABASE_H

#include <memory>
#include <mutex>
#include <string>

#include "database/database.h"
#include "date_time.h"
#include "optional.h"

namespace ocpp {
namespace config {
class IChargePointConfig;
}  // namespace config
namespace chargepoint {

/**
 * @brief The security log: table SecurityLogs, bounded to SecurityLogMaxEntriesCount rows (the
 *        oldest go first), and its CSV export. With a bound of 0 the log keeps nothing.
 *
 * The prepared statements are used under the store's lock, each reset after use.
 */
class SecurityLogsDatabase {
public:
    SecurityLogsDatabase(const ocpp::config::IChargePointConfig& stack_config, ocpp::database::Database& database);
    virtual ~SecurityLogsDatabase();

    SecurityLogsDatabase(const SecurityLogsDatabase&) = delete;
    SecurityLogsDatabase& operator=(const SecurityLogsDatabase&) = delete;

    /** @brief Creates the table, sets its bound (a changed bound trims at once) and prepares the statements */
    void initDatabaseTable();
    /** @brief Stores one event, texts whole */
    bool log(const std::string& type, const std::string& message, bool critical, const ocpp::types::DateTime& time);
    /** @brief Deletes every event */
    bool clear();
    /**
     * @brief Writes the header "Timestamp,Type,Message" and one line per event whose time lies
     *        within the given bounds (both inclusive), LF line ends, fields quoted as in RFC 4180
     *
     * The file is created with mode 0600, or truncated when it is a regular file already; a
     * symbolic link, or any other kind of file, at the path is refused.
     */
    bool exportSecurityEvents(const std::string& path, const ocpp::types::Optional<ocpp::types::DateTime>& from,
                              const ocpp::types::Optional<ocpp::types::DateTime>& to);

private:
    const ocpp::config::IChargePointConfig& m_stack_config;
    ocpp::database::Database& m_database;
    std::mutex m_mutex;
    std::unique_ptr<ocpp::database::Database::Query> m_clear_query;
    std::unique_ptr<ocpp::database::Database::Query> m_insert_query;
};

/** @brief One CSV field: as it is, or within double quotes (inner quotes doubled) when it holds
 *         a comma, a double quote, a CR or a LF */
std::string csvField(const std::string& text);

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_SECURITYLOGSDATABASE_H
