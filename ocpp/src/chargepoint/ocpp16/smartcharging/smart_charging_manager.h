/*
 * Declares the component that holds the charging profiles and turns them into limits for a charge
 * point and its connectors. It answers the set, clear and composite schedule requests, and serves
 * setpoints and transaction profile changes through ISmartChargingManager. The private helpers
 * form two groups: one judges profiles at a single instant to fill a setpoint, the other builds
 * and merges timelines of Period for a composite schedule. A timer, a guard and the worker pool
 * serve the profile cleanup, which stop() ends.
 */
#ifndef OCPP_CHARGEPOINT_OCPP16_SMARTCHARGINGMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_SMARTCHARGINGMANAGER_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/smartcharging/ismart_charging_manager.h"
#include "chargepoint/ocpp16/smartcharging/profile_database.h"
#include "date_time.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/smart_charging_messages.h"
#include "tools/helpers/job_guard.h"
#include "tools/helpers/timer.h"

namespace ocpp {
namespace config {
// These types appear below only as references or pointers, so a declaration is enough and a change
// in their headers does not rebuild the users of this one. ProfileDatabase, JobGuard and Timer are
// held by value and need their full definitions.
class IChargePointConfig;
class IOcppConfig;
}  // namespace config
namespace database {
class Database;
}  // namespace database
namespace helpers {
class ITimerPool;
class WorkerThreadPool;
}  // namespace helpers

namespace chargepoint {

class Connectors;
struct Connector;
class IChargePointEventsHandler;

/**
 * @brief Charging profiles of the central system: installation, the limits in force, the
 *        composite schedule, and the removal of profiles that can no longer apply
 *
 * One mutex serializes every operation, the store included.
 */
class SmartChargingManager
    : public ISmartChargingManager,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::ClearChargingProfileReq,
                                                   ocpp::messages::ocpp16::ClearChargingProfileConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::SetChargingProfileReq,
                                                   ocpp::messages::ocpp16::SetChargingProfileConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::GetCompositeScheduleReq,
                                                   ocpp::messages::ocpp16::GetCompositeScheduleConf> {
public:
    /** @brief Source of the current UTC time */
    using Clock = std::function<ocpp::types::DateTime()>;

    // The database, timer pool, converter and dispatcher have no reference member of their own
    // here: they serve the bases and the members built from them. The clock defaults to the
    // system's UTC time, and another function can be passed to run the time rules at a chosen
    // moment.
    SmartChargingManager(const ocpp::config::IChargePointConfig& stack_config,
                         ocpp::config::IOcppConfig& ocpp_config,
                         ocpp::database::Database& database,
                         IChargePointEventsHandler& events_handler,
                         ocpp::helpers::ITimerPool& timer_pool,
                         ocpp::helpers::WorkerThreadPool& worker_pool,
                         Connectors& connectors,
                         const ocpp::messages::GenericMessagesConverter& messages_converter,
                         ocpp::messages::IMessageDispatcher& msg_dispatcher,
                         Clock clock = &ocpp::types::DateTime::now);
    ~SmartChargingManager() override;

    // The mutex and the reference members tie an instance to one place and one set of
    // collaborators, so there is exactly one owner of the store and of the cleanup timer.
    SmartChargingManager(const SmartChargingManager&) = delete;
    SmartChargingManager& operator=(const SmartChargingManager&) = delete;

    /** @brief Stops the cleanup timer and its queued job, waiting for a running one; safe to call twice */
    void stop();

    // ISmartChargingManager

    bool getSetpoint(unsigned int connector_id,
                     ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& charge_point_setpoint,
                     ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& connector_setpoint,
                     ocpp::types::ocpp16::ChargingRateUnitType unit) override;
    bool installTxProfile(unsigned int connector_id, const ocpp::types::ocpp16::ChargingProfile& profile) override;
    void assignPendingTxProfiles(unsigned int connector_id, int transaction_id) override;
    void clearTxProfiles(unsigned int connector_id) override;
    void rebindTxProfiles(unsigned int connector_id, int transaction_id) override;

    // Handlers

    bool handleMessage(const ocpp::messages::ocpp16::ClearChargingProfileReq& request,
                       ocpp::messages::ocpp16::ClearChargingProfileConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::SetChargingProfileReq& request,
                       ocpp::messages::ocpp16::SetChargingProfileConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    bool handleMessage(const ocpp::messages::ocpp16::GetCompositeScheduleReq& request,
                       ocpp::messages::ocpp16::GetCompositeScheduleConf& response,
                       std::string& error_code,
                       std::string& error_message) override;

    /** @brief Removes the profiles that have expired and those of ended transactions */
    void cleanupProfiles();

private:
    /** @brief One piece of a timeline, in seconds from the request time */
    struct Period {
        // Signed 64 bits, so a time that falls before the request stays a negative number instead
        // of wrapping round to a huge one.
        std::int64_t start;
        std::int64_t duration;
        // The number means nothing without the unit, and cannot be compared across units without
        // the phases: 16 A at 230 V is 3680 W on one phase but 11040 W on three.
        float limit;
        ocpp::types::ocpp16::ChargingRateUnitType unit;
        unsigned int number_phases;

        // First second after the piece: start 60 and duration 30 give 90, so a piece that starts
        // at 90 follows with neither gap nor overlap.
        std::int64_t end() const { return start + duration; }
    };

    ocpp::types::ocpp16::ChargingProfileKindType getProfileKind(const ocpp::types::ocpp16::ChargingProfile& profile) const;
    // The time comes in as a parameter rather than from m_clock, so a caller can judge a whole
    // list of profiles at one and the same instant.
    bool isProfileValid(const ocpp::types::ocpp16::ChargingProfile& profile, std::time_t t) const;
    std::time_t getProfileStartTime(Connector* connector,
                                    const ocpp::types::ocpp16::ChargingProfile& profile,
                                    ocpp::types::ocpp16::ChargingProfileKindType kind,
                                    std::time_t now) const;
    std::time_t getRecurringStartTime(const ocpp::types::ocpp16::ChargingProfile& profile, std::time_t now) const;
    // Gives two results: the return value tells whether the profile holds at this time, and
    // period_index names the schedule period through the reference. Use the index only after true.
    bool isProfileActive(Connector* connector,
                         const ocpp::types::ocpp16::ChargingProfile& profile,
                         size_t& period_index,
                         std::time_t now) const;
    bool fillSetpoint(ocpp::types::ocpp16::SmartChargingSetpoint& setpoint,
                      ocpp::types::ocpp16::ChargingRateUnitType unit,
                      const ocpp::types::ocpp16::ChargingProfile& profile,
                      const ocpp::types::ocpp16::ChargingSchedulePeriod& period) const;
    // The setpoint is optional so that no limit at all can be told from a limit of 0, which would
    // forbid charging.
    void computeSetpoint(Connector* connector,
                         ocpp::types::Optional<ocpp::types::ocpp16::SmartChargingSetpoint>& setpoint,
                         ocpp::types::ocpp16::ChargingRateUnitType unit,
                         const ProfileDatabase::ChargingProfileList& profiles,
                         std::time_t now) const;
    /** @brief False when the value has no finite image in the other unit (no voltage or phases) */
    bool convertToUnit(float value,
                       float& converted,
                       ocpp::types::ocpp16::ChargingRateUnitType unit,
                       unsigned int number_phases) const;
    bool isValidProfile(const ocpp::types::ocpp16::ChargingProfile& profile, std::string& message) const;

    std::vector<Period> getProfilePeriods(Connector* connector,
                                          const ocpp::types::ocpp16::ChargingProfile& profile,
                                          const ocpp::types::DateTime& now,
                                          unsigned int duration) const;
    // The failure has its own flag because an empty timeline is a legitimate value and could not
    // signal it.
    std::vector<Period> mergeProfilePeriods(const std::vector<Period>& higher,
                                            const std::vector<Period>& lower,
                                            bool& failed) const;
    std::vector<Period> mergeLocalPeriods(const std::vector<Period>& profile_periods,
                                          const std::vector<Period>& local_periods) const;
    /** @brief Both timelines together, the lower limit where both hold (the second where units do not compare) */
    std::vector<Period> mergeMinimumPeriods(const std::vector<Period>& first, const std::vector<Period>& second) const;
    void mergeSetpoint(const Period& profile_period, const Period& local_period, Period& out) const;
    // Works on the given timeline alone and touches no state of the manager, hence static.
    static void addMergedPeriod(const Period& period, std::vector<Period>& timeline);

    /** @brief Transaction id and start of a connector, read under its lock */
    static void transactionOf(Connector* connector, int& transaction_id, std::time_t& transaction_start);

    // The references are not owned: the objects behind them must outlive the manager, and with it
    // any cleanup job that still uses them.
    const ocpp::config::IChargePointConfig& m_stack_config;
    ocpp::config::IOcppConfig& m_ocpp_config;
    IChargePointEventsHandler& m_events_handler;
    ocpp::helpers::WorkerThreadPool& m_worker_pool;
    Connectors& m_connectors;
    Clock m_clock;
    // A std::mutex is not recursive: a method that holds it must not call another one that locks
    // it, or the thread blocks itself.
    std::mutex m_mutex;
    ProfileDatabase m_profile_db;
    // Stands before the timer on purpose: members are destroyed in reverse order, so the guard is
    // still there while the timer goes.
    ocpp::helpers::JobGuard m_guard;
    // Last member, so the first to be destroyed: its callback can then no longer find the guard,
    // the store or the mutex already gone. Keep new members that the cleanup uses above it.
    ocpp::helpers::Timer m_cleanup_timer;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_SMARTCHARGINGMANAGER_H
