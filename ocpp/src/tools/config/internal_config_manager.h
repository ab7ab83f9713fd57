#ifndef OCPP_CONFIG_INTERNALCONFIGMANAGER_H
#define OCPP_CONFIG_INTERNALCONFIGMANAGER_H

#include <memory>
#include <mutex>

#include "database/database.h"
#include "tools/config/iinternal_config_manager.h"

namespace ocpp {
namespace config {

/** @brief Internal settings kept in the table InternalConfig of the stack database */
class InternalConfigManager : public IInternalConfigManager {
public:
    explicit InternalConfigManager(ocpp::database::Database& database);
    virtual ~InternalConfigManager();

    InternalConfigManager(const InternalConfigManager&) = delete;
    InternalConfigManager& operator=(const InternalConfigManager&) = delete;

    /** @brief Creates the table when missing and prepares the queries; called once the database is open */
    void initDatabaseTable();

    bool keyExist(const std::string& key) override;
    bool createKey(const std::string& key, const std::string& value) override;
    bool setKey(const std::string& key, const std::string& value) override;
    bool getKey(const std::string& key, std::string& value) override;

private:
    ocpp::database::Database& m_database;
    /** @brief The statements are shared by the stack's threads: one use at a time, bind to reset */
    std::mutex m_mutex;
    std::unique_ptr<ocpp::database::Database::Query> m_find_query;
    std::unique_ptr<ocpp::database::Database::Query> m_insert_query;
    std::unique_ptr<ocpp::database::Database::Query> m_update_query;
};

}  // namespace config
}  // namespace ocpp

#endif  // OCPP_CONFIG_INTERNALCONFIGMANAGER_H
