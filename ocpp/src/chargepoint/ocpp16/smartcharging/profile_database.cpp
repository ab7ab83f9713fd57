/*
 * Keeps charging profiles in three in-memory sets, one per purpose, and mirrors each change to a
 * database table. Construction creates the table and loads the readable rows; after that, lookups
 * use memory alone. Changes to single profiles go through erase and insertRow, so that set and
 * table stay in step. Two rules hold across changes: an id occurs once over all the sets, and a
 * connector and stack level pair occurs once within a set.
 */
#include "chargepoint/ocpp16/smartcharging/profile_database.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <exception>
#include <vector>

#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "messages/ocpp16/charging_profile_converters.h"
#include "tools/log/logger.h"

namespace ocpp {
namespace chargepoint {

using namespace ocpp::types;
using namespace ocpp::types::ocpp16;

// Checks ranges and ordering only: an empty period list passes, and the first period may start
// later than 0.
bool isValidChargingSchedule(const ChargingSchedule& schedule) {
    if (schedule.duration.isSet() && (schedule.duration.value() < 0)) {
        return false;
    }
    // The finite test is what rejects infinity, which would pass the comparison with zero; NaN
    // fails as well. A rate of exactly 0 is valid.
    if (schedule.minChargingRate.isSet() &&
        !(std::isfinite(schedule.minChargingRate.value()) && (schedule.minChargingRate.value() >= 0.0f))) {
        return false;
    }
    // Starting at -1 lets a first period at 0 through while refusing negative starts. Starts must
    // then strictly increase: 0, 60, 120 passes, 0, 60, 60 fails at the third period.
    std::int64_t previous_start = -1;
    for (const auto& period : schedule.chargingSchedulePeriod) {
        if (period.startPeriod <= previous_start) {
            return false;
        }
        previous_start = period.startPeriod;
        if (!(std::isfinite(period.limit) && (period.limit >= 0.0f))) {
            return false;
        }
        if (period.numberPhases.isSet() && ((period.numberPhases.value() < 1u) || (period.numberPhases.value() > 3u))) {
            return false;
        }
    }
    return true;
}

ProfileDatabase::ProfileDatabase(ocpp::config::IOcppConfig& ocpp_config, ocpp::database::Database& database)
    : m_ocpp_config(ocpp_config), m_database(database) {
    // The table and the prepared statements must exist before load reads the rows.
    initDatabaseTable();
    load();
}

ProfileDatabase::~ProfileDatabase() = default;

// Applies the limit on installed profiles and then hands over to replace; a refusal leaves sets
// and table untouched.
bool ProfileDatabase::install(unsigned int connector_id, const ChargingProfile& profile) {
    ChargingProfileList& set = setOf(profile.chargingProfilePurpose);
    // The profiles this one takes the place of count as gone already
    ChargingProfileList* same_id_set = nullptr;
    const auto same_id = findById(profile.chargingProfileId, same_id_set);
    const auto same_place = findPlace(set, connector_id, profile.stackLevel);
    // The same entry can match both by id and by place, and must then count once. The sets are
    // compared first because iterators of different containers may not be compared, nor may the
    // empty iterator findById gives when nothing matches.
    const bool distinct = (same_place != set.end()) && !((same_id_set == &set) && (same_id == same_place));
    const size_t replaced = ((same_id_set != nullptr) ? 1u : 0u) + (distinct ? 1u : 0u);
    // With a limit of 10 and 10 stored, a profile with a new id and place gives 10 - 0 >= 10 and
    // is refused, while one reusing an id gives 10 - 1 = 9 and is accepted. The subtraction cannot
    // wrap, since each replaced entry is included in count().
    if ((count() - replaced) >= m_ocpp_config.maxChargingProfilesInstalled()) {
        return false;
    }
    replace(connector_id, profile);
    return true;
}

// Does no limit check, so binding a waiting profile to a transaction cannot fail on a full store.
void ProfileDatabase::replace(unsigned int connector_id, const ChargingProfile& profile) {
    ChargingProfileList* same_id_set = nullptr;
    const auto same_id = findById(profile.chargingProfileId, same_id_set);
    if (same_id_set != nullptr) {
        erase(*same_id_set, same_id);
    }
    ChargingProfileList& set = setOf(profile.chargingProfilePurpose);
    // Searched only after the erase by id, because that may have removed this very entry and an
    // iterator found earlier would then dangle.
    const auto same_place = findPlace(set, connector_id, profile.stackLevel);
    if (same_place != set.end()) {
        erase(set, same_place);
    }
    set.emplace(connector_id, profile);
    insertRow(connector_id, profile);
}

// Searches all three sets, as an id is unique across purposes. Callers must test set for null
// before using the iterator: on a miss it belongs to no container.
ProfileDatabase::ChargingProfileList::iterator ProfileDatabase::findById(int id, ChargingProfileList*& set) {
    for (ChargingProfileList* candidate : {&m_chargepoint_max_profiles, &m_txdefault_profiles, &m_tx_profiles}) {
        for (auto it = candidate->begin(); it != candidate->end(); ++it) {
            if (it->second.chargingProfileId == id) {
                set = candidate;
                return it;
            }
        }
    }
    set = nullptr;
    return ChargingProfileList::iterator();
}

ProfileDatabase::ChargingProfileList::iterator ProfileDatabase::findPlace(ChargingProfileList& set,
                                                                         unsigned int connector_id,
                                                                         unsigned int stack_level) {
    for (auto it = set.begin(); it != set.end(); ++it) {
        if ((it->first == connector_id) && (it->second.stackLevel == stack_level)) {
            return it;
        }
    }
    return set.end();
}

bool ProfileDatabase::clear(const Optional<int>& id,
                            const Optional<unsigned int>& connector_id,
                            const Optional<ChargingProfilePurposeType>& purpose,
                            const Optional<unsigned int>& stack_level) {
    // An id decides alone: the other criteria are ignored, and at most one profile goes.
    if (id.isSet()) {
        ChargingProfileList* set = nullptr;
        const auto it = findById(id.value(), set);
        if (set != nullptr) {
            erase(*set, it);
        }
        return set != nullptr;
    }

    // Without criteria, one statement empties the table instead of one delete per profile. It also
    // removes rows that load had skipped, provided at least one profile is in memory.
    if (!connector_id.isSet() && !purpose.isSet() && !stack_level.isSet()) {
        if (count() == 0u) {
            return false;
        }
        m_chargepoint_max_profiles.clear();
        m_txdefault_profiles.clear();
        m_tx_profiles.clear();
        auto query = m_database.query("DELETE FROM ChargingProfiles WHERE TRUE;");
        if (!query || !query->exec()) {
            OCPP_LOG_ERROR << "Could not clear the charging profiles table : " << m_database.lastError();
        }
        return true;
    }

    std::vector<ChargingProfileList*> sets;
    if (purpose.isSet()) {
        sets.push_back(&setOf(purpose.value()));
    } else {
        sets = {&m_chargepoint_max_profiles, &m_txdefault_profiles, &m_tx_profiles};
    }
    bool removed = false;
    for (ChargingProfileList* set : sets) {
        for (auto it = set->begin(); it != set->end();) {
            // An unset criterion matches everything, and set ones must all hold. Connector 0 is
            // matched as a plain value, not as a wildcard for all connectors.
            const bool match = (!connector_id.isSet() || (it->first == connector_id.value())) &&
                               (!stack_level.isSet() || (it->second.stackLevel == stack_level.value()));
            if (match) {
                // The successor is taken first because erase invalidates the current iterator.
                auto next = std::next(it);
                erase(*set, it);
                it = next;
                removed = true;
            } else {
                ++it;
            }
        }
    }
    return removed;
}

void ProfileDatabase::assignPendingTxProfiles(unsigned int connector_id, int transaction_id) {
    // Profiles are copied out and changed after the loop, since replace erases from and inserts
    // into the set being iterated.
    std::vector<ChargingProfile> pending;
    std::set<unsigned int> own_levels;
    for (const auto& entry : m_tx_profiles) {
        if (entry.second.transactionId.isSet()) {
            continue;
        }
        if (entry.first == connector_id) {
            own_levels.insert(entry.second.stackLevel);
            // own_levels only works if iteration meets this connector's entries before those of
            // connector 0, so the result depends on the ordering of the set. Example: with level 1
            // waiting on both connector 2 and connector 0, a start on connector 2 binds its own
            // profile and leaves the other waiting.
            pending.push_back(entry.second);
        } else if ((entry.first == 0u) && (own_levels.count(entry.second.stackLevel) == 0u)) {
            // A profile of this very connector at the same level, met first, wins; the other keeps waiting
            pending.push_back(entry.second);
        }
    }
    for (auto& profile : pending) {
        profile.transactionId = transaction_id;
        // The id is unchanged, so replace first removes the waiting entry. One from connector 0
        // thereby moves to this connector and no longer serves others. A profile already at the
        // same level on this connector is displaced.
        replace(connector_id, profile);
    }
}

// Only profiles bound to exactly from_id are touched; waiting ones without a transaction id stay
// as they are. Copies are collected first for the same reason as in assignPendingTxProfiles.
void ProfileDatabase::rebindTxProfiles(unsigned int connector_id, int from_id, int to_id) {
    std::vector<ChargingProfile> bound;
    for (const auto& entry : m_tx_profiles) {
        if ((entry.first == connector_id) && entry.second.transactionId.isSet() &&
            (entry.second.transactionId.value() == from_id)) {
            bound.push_back(entry.second);
        }
    }
    for (auto& profile : bound) {
        profile.transactionId = to_id;
        replace(connector_id, profile);
    }
}

void ProfileDatabase::initDatabaseTable() {
    auto create = m_database.query(
        "CREATE TABLE IF NOT EXISTS ChargingProfiles ([id] INTEGER,[connector] INTEGER,[profile] VARCHAR(1024),"
        "PRIMARY KEY([id]));");
    if (create) {
        create->exec();
    }
    // The creating statement is released before the two long-lived ones are prepared on the table.
    create.reset();
    m_delete_query = m_database.query("DELETE FROM ChargingProfiles WHERE id=?;");
    m_insert_query = m_database.query("INSERT INTO ChargingProfiles VALUES (?, ?, ?);");
}

void ProfileDatabase::load() {
    auto query = m_database.query("SELECT * FROM ChargingProfiles WHERE TRUE;");
    if (!query || !query->exec() || !query->hasRows()) {
        return;
    }
    do {
        const int id = query->getInt32(0);
        if (query->isNull(2)) {
            OCPP_LOG_WARNING << "Charging profile " << id << " has no content, ignored";
            // In a do-while loop, continue jumps to the condition, so query->next() still advances
            // to the following row.
            continue;
        }
        const unsigned int connector_id = query->getUInt32(1);
        ChargingProfile profile;
        // The id inside the JSON must equal the key column, because deleteRow finds rows by the
        // profile's own id. A skipped row stays in the table until a profile with its id is stored
        // or the table is emptied.
        if (!deserialize(query->getString(2), profile) || (profile.chargingProfileId != id) ||
            !isValidChargingSchedule(profile.chargingSchedule)) {
            OCPP_LOG_WARNING << "Charging profile " << id << " cannot be read, ignored";
            continue;
        }
        setOf(profile.chargingProfilePurpose).emplace(connector_id, profile);
    } while (query->next());
}

std::string ProfileDatabase::serialize(const ChargingProfile& profile) const {
    rapidjson::Document document;
    document.SetObject();
    ocpp::messages::ocpp16::ChargingProfileConverter converter;
    // The converter builds its JSON values with the document's allocator, so it has to be set
    // before toJson.
    converter.setAllocator(&document.GetAllocator());
    converter.toJson(profile, document);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool ProfileDatabase::deserialize(const std::string& text, ChargingProfile& profile) const {
    rapidjson::Document document;
    document.Parse(text.c_str());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    try {
        ocpp::messages::ocpp16::ChargingProfileConverter converter;
        std::string error_code;
        std::string error_message;
        return converter.fromJson(document, profile, error_code, error_message);
    } catch (const std::exception&) {
        // A member missing or of another JSON type
        return false;
    }
}

ProfileDatabase::ChargingProfileList& ProfileDatabase::setOf(ChargingProfilePurposeType purpose) {
    switch (purpose) {
        case ChargingProfilePurposeType::ChargePointMaxProfile:
            return m_chargepoint_max_profiles;
        case ChargingProfilePurposeType::TxDefaultProfile:
            return m_txdefault_profiles;
        // TxProfile and any value not named above share this set.
        default:
            return m_tx_profiles;
    }
}

size_t ProfileDatabase::count() const {
    return m_chargepoint_max_profiles.size() + m_txdefault_profiles.size() + m_tx_profiles.size();
}

void ProfileDatabase::erase(ChargingProfileList& set, ChargingProfileList::iterator it) {
    // The row goes first because the id is read through the iterator, which set.erase invalidates.
    deleteRow(it->second.chargingProfileId);
    set.erase(it);
}

void ProfileDatabase::deleteRow(int id) {
    if (!m_delete_query) {
        return;
    }
    m_delete_query->bind(0, id);
    if (!m_delete_query->exec()) {
        OCPP_LOG_ERROR << "Could not delete charging profile " << id << " : " << m_database.lastError();
    }
    // Reset also after a failure, so that the shared statement can be bound again for the next
    // profile.
    m_delete_query->reset();
}

void ProfileDatabase::insertRow(unsigned int connector_id, const ChargingProfile& profile) {
    if (!m_insert_query) {
        return;
    }
    // A row of that id left over from a profile that could not be read makes way
    deleteRow(profile.chargingProfileId);
    m_insert_query->bind(0, profile.chargingProfileId);
    m_insert_query->bind(1, connector_id);
    m_insert_query->bind(2, serialize(profile));
    if (!m_insert_query->exec()) {
        // A failed write is only logged: the profile remains in its set and in use, but will not
        // be there after a reload.
        OCPP_LOG_ERROR << "Could not store charging profile " << profile.chargingProfileId << " : "
                       << m_database.lastError();
    }
    m_insert_query->reset();
}

}  // namespace chargepoint
}  // namespace ocpp
