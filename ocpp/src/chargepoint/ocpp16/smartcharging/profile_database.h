#ifndef OCPP_CHARGEPOINT_OCPP16_PROFILEDATABASE_H
#define OCPP_CHARGEPOINT_OCPP16_PROFILEDATABASE_H

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "database/database.h"
#include "ocpp16/charging_profile.h"
#include "optional.h"

namespace ocpp {
namespace config {
class IOcppConfig;
}  // namespace config

namespace chargepoint {

/**
 * @brief Whether a schedule can be used: period starts 0 or more and strictly increasing,
 *        finite limits and minimum rate not negative, duration not negative, 1 to 3 phases
 */
bool isValidChargingSchedule(const ocpp::types::ocpp16::ChargingSchedule& schedule);

/**
 * @brief The installed charging profiles, one ordered set per purpose, kept in table ChargingProfiles
 *
 * No lock of its own: its owner serializes every call.
 */
class ProfileDatabase {
public:
    /** @brief Connector the profile is installed for, and the profile */
    using ChargingProfileInfo = std::pair<unsigned int, ocpp::types::ocpp16::ChargingProfile>;

    /** @brief Highest stack level first; within one level a specific connector before connector 0 */
    struct ChargingProfileInfoLess {
        bool operator()(const ChargingProfileInfo& lhs, const ChargingProfileInfo& rhs) const {
            if (lhs.second.stackLevel != rhs.second.stackLevel) {
                return lhs.second.stackLevel > rhs.second.stackLevel;
            }
            return lhs.first > rhs.first;
        }
    };
    using ChargingProfileList = std::multiset<ChargingProfileInfo, ChargingProfileInfoLess>;

    /** @brief Prepares the table and loads it */
    ProfileDatabase(ocpp::config::IOcppConfig& ocpp_config, ocpp::database::Database& database);
    virtual ~ProfileDatabase();

    ProfileDatabase(const ProfileDatabase&) = delete;
    ProfileDatabase& operator=(const ProfileDatabase&) = delete;

    /**
     * @brief Installs the profile, replacing the one of the same id and the one of its set with the
     *        same connector and stack level
     * @return false, with nothing changed, when the profiles kept and the new one would exceed
     *         MaxChargingProfilesInstalled
     */
    bool install(unsigned int connector_id, const ocpp::types::ocpp16::ChargingProfile& profile);

    /**
     * @brief Removes profiles: by id alone when given; everything without criteria; otherwise
     *        those matching every given criterion (connector compared exactly)
     * @return true when at least one profile was removed
     */
    bool clear(const ocpp::types::Optional<int>& id,
               const ocpp::types::Optional<unsigned int>& connector_id,
               const ocpp::types::Optional<ocpp::types::ocpp16::ChargingProfilePurposeType>& purpose,
               const ocpp::types::Optional<unsigned int>& stack_level);

    /** @brief Binds the TxProfiles without transaction of the connector and of connector 0 to the
     *         transaction, installing them for the connector */
    void assignPendingTxProfiles(unsigned int connector_id, int transaction_id);

    /** @brief Binds the connector's TxProfiles of transaction from_id to transaction to_id */
    void rebindTxProfiles(unsigned int connector_id, int from_id, int to_id);

    const ChargingProfileList& chargePointMaxProfiles() const { return m_chargepoint_max_profiles; }
    const ChargingProfileList& txDefaultProfiles() const { return m_txdefault_profiles; }
    const ChargingProfileList& txProfiles() const { return m_tx_profiles; }

private:
    void initDatabaseTable();
    void load();
    std::string serialize(const ocpp::types::ocpp16::ChargingProfile& profile) const;
    bool deserialize(const std::string& text, ocpp::types::ocpp16::ChargingProfile& profile) const;

    ChargingProfileList& setOf(ocpp::types::ocpp16::ChargingProfilePurposeType purpose);
    size_t count() const;
    /** @brief Installs without the bound: for a profile that takes the place of one of the same id */
    void replace(unsigned int connector_id, const ocpp::types::ocpp16::ChargingProfile& profile);
    /** @brief The profile of that id, its set in set (null when none) */
    ChargingProfileList::iterator findById(int id, ChargingProfileList*& set);
    /** @brief The first entry of the set for that connector and stack level, or end */
    static ChargingProfileList::iterator findPlace(ChargingProfileList& set, unsigned int connector_id,
                                                  unsigned int stack_level);
    void erase(ChargingProfileList& set, ChargingProfileList::iterator it);
    void deleteRow(int id);
    void insertRow(unsigned int connector_id, const ocpp::types::ocpp16::ChargingProfile& profile);

    ocpp::config::IOcppConfig& m_ocpp_config;
    ocpp::database::Database& m_database;
    std::unique_ptr<ocpp::database::Database::Query> m_delete_query;
    std::unique_ptr<ocpp::database::Database::Query> m_insert_query;
    ChargingProfileList m_chargepoint_max_profiles;
    ChargingProfileList m_txdefault_profiles;
    ChargingProfileList m_tx_profiles;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_PROFILEDATABASE_H
