#ifndef OCPP_CHARGEPOINT_OCPP16_CONNECTORS_H
#define OCPP_CHARGEPOINT_OCPP16_CONNECTORS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "date_time.h"
#include "database/database.h"
#include "ocpp16/core_profile_enums.h"
#include "tools/helpers/timer.h"

namespace ocpp {
namespace config {
class IOcppConfig;
}  // namespace config

namespace chargepoint {

/** @brief State of one connector; id 0 is the charge point as a whole.
 *         Users lock mutex around every read-modify-save and save through Connectors. */
struct Connector {
    Connector(unsigned int connector_id, ocpp::helpers::ITimerPool& timer_pool);
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    unsigned int id;
    std::mutex mutex;
    ocpp::types::ocpp16::AvailabilityType availability;
    ocpp::types::ocpp16::ChargePointStatus status;
    // Not persisted: data of the last status change
    ocpp::types::ocpp16::ChargePointErrorCode error_code;
    ocpp::types::DateTime status_timestamp;
    std::string info;
    std::string vendor_id;
    std::string vendor_error_code;
    /** @brief Delays the StatusNotification of a change by MinimumStatusDuration */
    ocpp::helpers::Timer status_timer;
    ocpp::types::ocpp16::ChargePointStatus last_notified_status;
    /** @brief Not persisted: the status was set since the record was loaded */
    bool status_set;
    /** @brief > 0 running, 0 none, < 0 while its StartTransaction waits in the request queue */
    int transaction_id;
    int transaction_id_offline;
    /** @brief The timestamp of the StartTransaction whose answer gave transaction_id_offline */
    ocpp::types::DateTime transaction_id_offline_start;
    /** @brief The key of that StartTransaction (see startKeyOf) */
    std::int64_t transaction_id_offline_start_key;
    ocpp::types::DateTime transaction_start;
    /** @brief The key of the open transaction's StartTransaction (see startKeyOf) */
    std::int64_t transaction_start_key;
    std::string transaction_id_tag;
    std::string transaction_parent_id_tag;
    /** @brief Time and meter of the open transaction's last record: its start or its last meter value */
    ocpp::types::DateTime transaction_last_record;
    int transaction_last_meter;
    int reservation_id;
    std::string reservation_id_tag;
    std::string reservation_parent_id_tag;
    ocpp::types::DateTime reservation_expiry_date;
    ocpp::helpers::Timer meter_values_timer;
};

/** @brief What names a queued StartTransaction among its connector's: the key it was queued with,
 *         or for one stored without (key 0) its timestamp's second */
inline std::int64_t startKeyOf(std::int64_t key, const ocpp::types::DateTime& timestamp) {
    return (key != 0) ? key : static_cast<std::int64_t>(timestamp.timestamp());
}

/** @brief The connector records, indexed by id (0 to NumberOfConnectors), persisted in table Connectors */
class Connectors {
public:
    Connectors(ocpp::config::IOcppConfig& ocpp_config,
               ocpp::database::Database& database,
               ocpp::helpers::ITimerPool& timer_pool);
    virtual ~Connectors();

    Connectors(const Connectors&) = delete;
    Connectors& operator=(const Connectors&) = delete;

    /** @brief Creates or repairs the table, prepares the statements and loads the connectors */
    void initDatabaseTable();

    bool isValid(unsigned int id) const { return id < m_connectors.size(); }
    /** @brief Number of physical connectors */
    unsigned int getCount() const { return m_connectors.empty() ? 0u : static_cast<unsigned int>(m_connectors.size() - 1u); }
    /** @brief Null for an invalid id; good until the next load or reset */
    Connector* getConnector(unsigned int id) { return isValid(id) ? m_connectors[id].get() : nullptr; }
    Connector* getChargePointConnector() { return m_connectors.front().get(); }
    /** @brief All records, connector 0 first */
    const std::vector<std::unique_ptr<Connector>>& getConnectors() const { return m_connectors; }

    bool saveConnector(const Connector& connector);
    bool saveConnector(unsigned int id);
    bool createConnector(const Connector& connector);
    bool loadConnector(Connector& connector);
    /** @brief Fresh default records, written over the table; invalidates every record pointer */
    void resetConnectors();
    /** @brief Rebuilds the list from the configuration and fills it from the table */
    void loadConnectors();

private:
    void createDefaults();
    void rewriteTable();

    ocpp::config::IOcppConfig& m_ocpp_config;
    ocpp::database::Database& m_database;
    ocpp::helpers::ITimerPool& m_timer_pool;
    std::vector<std::unique_ptr<Connector>> m_connectors;
    // Each statement is used from its first bind to its reset under its own lock
    std::mutex m_find_mutex;
    std::unique_ptr<ocpp::database::Database::Query> m_find_query;
    std::mutex m_insert_mutex;
    std::unique_ptr<ocpp::database::Database::Query> m_insert_query;
    std::mutex m_update_mutex;
    std::unique_ptr<ocpp::database::Database::Query> m_update_query;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_CONNECTORS_H
