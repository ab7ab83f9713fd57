/*
 * Works out the charging limit that holds for a connector, now or over a coming time window, from
 * the installed profiles, and answers the central system's requests to set, clear and combine
 * them. Profiles sit in one ordered set per purpose, so the calculations walk them from the
 * highest stack level down. m_mutex guards these sets: setpoint calls, request handlers and the
 * cleanup take it first, and a connector's own mutex is taken briefly inside it. Composite
 * schedules are built as timelines of periods, in seconds from now, which the merge helpers
 * combine before the result is converted to the answer's unit.
 */
#include "chargepoint/ocpp16/smartcharging/smart_charging_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "messages/ocpp16/action_names.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/log/logger.h"

namespace ocpp {
namespace chargepoint {

using namespace ocpp::types;
using namespace ocpp::types::ocpp16;
using namespace ocpp::messages::ocpp16;

namespace {
using ClearHandler = ocpp::messages::GenericMessageHandler<ClearChargingProfileReq, ClearChargingProfileConf>;
using SetHandler = ocpp::messages::GenericMessageHandler<SetChargingProfileReq, SetChargingProfileConf>;
using CompositeHandler = ocpp::messages::GenericMessageHandler<GetCompositeScheduleReq, GetCompositeScheduleConf>;

constexpr std::chrono::milliseconds CLEANUP_INTERVAL(60000);
// Largest duration that fits the signed 32-bit fields of a schedule, 2147483647 seconds. Durations
// are computed in 64 bits and clamped to this value before they are narrowed.
constexpr std::int64_t MAX_SECONDS = std::numeric_limits<std::int32_t>::max();

// Relies on std::to_string, so it serves optionals holding a number; the purpose enumeration goes
// through its own string helper instead.
template <typename T>
std::string textOrNotSet(const Optional<T>& value) {
    return value.isSet() ? std::to_string(value.value()) : std::string("not set");
}
}  // namespace

// An empty clock falls back to DateTime::now. Setpoints, composite schedules and cleanup all read
// the time through m_clock, so a supplied clock drives them together.
SmartChargingManager::SmartChargingManager(const ocpp::config::IChargePointConfig& stack_config,
                                           ocpp::config::IOcppConfig& ocpp_config,
                                           ocpp::database::Database& database,
                                           IChargePointEventsHandler& events_handler,
                                           ocpp::helpers::ITimerPool& timer_pool,
                                           ocpp::helpers::WorkerThreadPool& worker_pool,
                                           Connectors& connectors,
                                           const ocpp::messages::GenericMessagesConverter& messages_converter,
                                           ocpp::messages::IMessageDispatcher& msg_dispatcher,
                                           Clock clock)
    : ClearHandler(CLEAR_CHARGING_PROFILE_ACTION, messages_converter),
      SetHandler(SET_CHARGING_PROFILE_ACTION, messages_converter),
      CompositeHandler(GET_COMPOSITE_SCHEDULE_ACTION, messages_converter),
      m_stack_config(stack_config),
      m_ocpp_config(ocpp_config),
      m_events_handler(events_handler),
      m_worker_pool(worker_pool),
      m_connectors(connectors),
      m_clock(clock ? std::move(clock) : Clock(&DateTime::now)),
      m_mutex(),
      m_profile_db(ocpp_config, database),
      m_guard(),
      m_cleanup_timer(timer_pool, "Profile cleanup") {
    // This object derives from three instances of the same handler template, one per request type.
    // The cast picks the base whose handleMessage overload matches the action.
    msg_dispatcher.registerHandler(CLEAR_CHARGING_PROFILE_ACTION, static_cast<ClearHandler&>(*this), false);
    msg_dispatcher.registerHandler(SET_CHARGING_PROFILE_ACTION, static_cast<SetHandler&>(*this), false);
    msg_dispatcher.registerHandler(GET_COMPOSITE_SCHEDULE_ACTION, static_cast<CompositeHandler&>(*this), false);

    // The timer thread only queues the job
    m_cleanup_timer.setCallback(m_guard.wrap(
        [this] { m_worker_pool.run<void>(m_guard.wrap([this] { cleanupProfiles(); })); }));
    // The job queued on the worker pool is wrapped in m_guard separately from the timer callback,
    // because it can still be waiting in the queue when stop() closes the guard.
    m_cleanup_timer.start(CLEANUP_INTERVAL);
    // A first pass right away, without waiting for the timer: profiles loaded from the database
    // may have run out while the program was not running.
    cleanupProfiles();
}

SmartChargingManager::~SmartChargingManager() { stop(); }

// The timer is stopped before the guard is closed, so that it does not go on queuing jobs for a
// closed guard. The destructor calls this again after an explicit stop, so both steps have to
// tolerate being repeated.
void SmartChargingManager::stop() {
    m_cleanup_timer.stop();
    m_guard.close();
}

// Profiles in force

bool SmartChargingManager::getSetpoint(unsigned int connector_id,
                                       Optional<SmartChargingSetpoint>& charge_point_setpoint,
                                       Optional<SmartChargingSetpoint>& connector_setpoint,
                                       ChargingRateUnitType unit) {
    // Computes the station limit first, then the connector limit, and lowers the second to the
    // first. The caller must not hold the connector's mutex: transactionOf() locks it while
    // m_mutex is held, and std::mutex is not recursive. For an unknown connector the result is
    // false and both setpoints keep their previous content.
    std::lock_guard<std::mutex> lock(m_mutex);
    Connector* connector = m_connectors.getConnector(connector_id);
    if (connector == nullptr) {
        return false;
    }
    // Read once, so that all profiles are judged at the same instant.
    const std::time_t now = m_clock().timestamp();

    charge_point_setpoint.clear();
    for (const auto& entry : m_profile_db.chargePointMaxProfiles()) {
        // The station maximum may have to be timed from a transaction, which needs a connector to
        // read. When the entry's connector is not found, the charge point's own connector stands
        // in, so transactionOf() gets an object to lock.
        Connector* owner = m_connectors.getConnector(entry.first);
        size_t index = 0;
        if (isProfileActive(owner ? owner : m_connectors.getChargePointConnector(), entry.second, index, now)) {
            SmartChargingSetpoint setpoint;
            if (fillSetpoint(setpoint, unit, entry.second, entry.second.chargingSchedule.chargingSchedulePeriod[index])) {
                charge_point_setpoint = setpoint;
            }
            // The set is ordered by falling stack level, so the first active profile is the one in
            // force. The search ends here even if its limit could not be converted; a lower level
            // does not take its place.
            break;
        }
    }

    connector_setpoint.clear();
    computeSetpoint(connector, connector_setpoint, unit, m_profile_db.txProfiles(), now);
    // TxDefault profiles count only when the TxProfiles gave no setpoint. The two purposes are not
    // compared by limit: a TxProfile of 32 A prevails over a TxDefaultProfile of 16 A.
    if (!connector_setpoint.isSet()) {
        computeSetpoint(connector, connector_setpoint, unit, m_profile_db.txDefaultProfiles(), now);
    }

    // Both values were filled in the requested unit, so they compare directly. With 32 A for the
    // connector and 16 A for the station the connector gets 16 A; without a connector setpoint it
    // takes the station's. The whole setpoint is copied, so phases and minimum rate come from the
    // station profile too.
    if (charge_point_setpoint.isSet() &&
        (!connector_setpoint.isSet() || (connector_setpoint.value().value > charge_point_setpoint.value().value))) {
        connector_setpoint = charge_point_setpoint.value();
    }
    return true;
}

// Must be called with m_mutex held, since it iterates a set of the profile database. The first
// active profile for this connector or for connector 0 decides alone, and the set's order puts the
// specific connector first within a level. If nothing is active or the unit cannot be converted,
// setpoint is left as the caller passed it.
void SmartChargingManager::computeSetpoint(Connector* connector,
                                           Optional<SmartChargingSetpoint>& setpoint,
                                           ChargingRateUnitType unit,
                                           const ProfileDatabase::ChargingProfileList& profiles,
                                           std::time_t now) const {
    for (const auto& entry : profiles) {
        if ((entry.first != 0u) && (entry.first != connector->id)) {
            continue;
        }
        size_t index = 0;
        if (isProfileActive(connector, entry.second, index, now)) {
            SmartChargingSetpoint value;
            if (fillSetpoint(value, unit, entry.second, entry.second.chargingSchedule.chargingSchedulePeriod[index])) {
                setpoint = value;
            }
            return;
        }
    }
}

// An Absolute profile without a start has nothing to count from, so it is treated as Relative.
// This also protects getProfileStartTime(), whose Absolute case reads startSchedule without
// testing it.
ChargingProfileKindType SmartChargingManager::getProfileKind(const ChargingProfile& profile) const {
    if ((profile.chargingProfileKind == ChargingProfileKindType::Absolute) &&
        !profile.chargingSchedule.startSchedule.isSet()) {
        return ChargingProfileKindType::Relative;
    }
    return profile.chargingProfileKind;
}

// Both bounds are inclusive: a profile with validTo at 12:00:00 is still valid at that second and
// no longer at 12:00:01. A bound that is not set does not restrict.
bool SmartChargingManager::isProfileValid(const ChargingProfile& profile, std::time_t t) const {
    if (profile.validFrom.isSet() && (profile.validFrom.value().timestamp() > t)) {
        return false;
    }
    if (profile.validTo.isSet()) {
        return t <= profile.validTo.value().timestamp();
    }
    return true;
}

// Gives the instant from which the schedule's startPeriod offsets count. The kind must come from
// getProfileKind(), not straight from the profile, and the connector must not be null for a
// Relative profile.
std::time_t SmartChargingManager::getProfileStartTime(Connector* connector,
                                                      const ChargingProfile& profile,
                                                      ChargingProfileKindType kind,
                                                      std::time_t now) const {
    switch (kind) {
        case ChargingProfileKindType::Absolute:
            return profile.chargingSchedule.startSchedule.value().timestamp();
        case ChargingProfileKindType::Recurring:
            return getRecurringStartTime(profile, now);
        default: {
            int transaction_id = 0;
            std::time_t transaction_start = 0;
            transactionOf(connector, transaction_id, transaction_start);
            // Without a transaction a Relative schedule starts at now, whatever now is. Its offset
            // zero therefore stays current as time passes, and its later periods come into play
            // once a transaction gives a fixed start.
            return (transaction_id != 0) ? transaction_start : now;
        }
    }
}

std::time_t SmartChargingManager::getRecurringStartTime(const ChargingProfile& profile, std::time_t now) const {
    // Occurrences fall at the local time of day of the schedule's start, every day or on its
    // weekday; the one in force is the latest begun, until its duration has run out
    const ChargingSchedule& schedule = profile.chargingSchedule;
    // Only the weekday and time of day of this instant matter, not its date. The request handler
    // rejects recurring profiles without a start, since the fallback would take the time of day of
    // the epoch.
    const std::time_t reference = schedule.startSchedule.isSet() ? schedule.startSchedule.value().timestamp() : 0;
    std::tm reference_tm{};
    std::tm now_tm{};
    localtime_r(&reference, &reference_tm);
    localtime_r(&now, &now_tm);
    const bool weekly = profile.recurrencyKind.isSet() && (profile.recurrencyKind.value() == RecurrencyKindType::Weekly);
    const int period_days = weekly ? 7 : 1;
    // Moves today's date by whole calendar days rather than by 86400 seconds, so the local hour
    // stays the same across a clock change. mktime normalizes a day outside the month, and
    // tm_isdst = -1 makes it work out daylight saving for the resulting date instead of reusing
    // today's.
    auto occurrence = [&](int day_offset) {
        std::tm t = now_tm;
        t.tm_mday += day_offset;
        t.tm_hour = reference_tm.tm_hour;
        t.tm_min = reference_tm.tm_min;
        t.tm_sec = reference_tm.tm_sec;
        t.tm_isdst = -1;
        return std::mktime(&t);
    };
    // Days back to the latest reference weekday, 0 to 6. With Wednesday (3) now and Friday (5) as
    // reference, (3 - 5 + 7) % 7 = 5, which gives last Friday. Adding 7 keeps the left side of %
    // from being negative.
    int offset = weekly ? -((now_tm.tm_wday - reference_tm.tm_wday + 7) % 7) : 0;
    std::time_t latest = occurrence(offset);
    // Today's occurrence may still be ahead. For a daily start at 22:00 and a time of 06:00,
    // offset 0 gives 22:00 tonight, so one period back gives 22:00 yesterday, which is the
    // occurrence that covers the night.
    if (latest > now) {
        offset -= period_days;
        latest = occurrence(offset);
    }
    // Once the occurrence has run out, the next one is returned, which lies in the future. With a
    // start at 22:00 and a duration of 28800 s, 07:00 yields 22:00 tonight: isProfileActive() then
    // says no, while getProfilePeriods() can still place that occurrence in its window.
    if (schedule.duration.isSet() && (now > latest + schedule.duration.value())) {
        return occurrence(offset + period_days);
    }
    return latest;
}

// Tells whether the profile applies at now and which of its periods is current. period_index is
// written only when the result is true. A schedule that has begun but whose first period starts
// later is not active yet.
bool SmartChargingManager::isProfileActive(Connector* connector,
                                           const ChargingProfile& profile,
                                           size_t& period_index,
                                           std::time_t now) const {
    if (!isProfileValid(profile, now)) {
        return false;
    }
    const ChargingSchedule& schedule = profile.chargingSchedule;
    const std::time_t start = getProfileStartTime(connector, profile, getProfileKind(profile), now);
    if (start > now) {
        return false;
    }
    // The last second is included: a schedule of 3600 s is still active exactly 3600 s after its
    // start. cleanupProfiles() uses the matching strict comparison, so it does not remove a
    // schedule that this test still accepts.
    if (schedule.duration.isSet() && (now > start + schedule.duration.value())) {
        return false;
    }
    // Searched from the back, so the first hit is the latest period begun; this relies on strictly
    // increasing startPeriod values. With periods at 0, 3600 and 7200 and 4000 s elapsed, 7200 is
    // not reached, 3600 is, and the index is 1. The loop tests i > 0 and uses i - 1 because size_t
    // cannot go below zero.
    for (size_t i = schedule.chargingSchedulePeriod.size(); i > 0u; i--) {
        if (start + schedule.chargingSchedulePeriod[i - 1u].startPeriod <= now) {
            period_index = i - 1u;
            return true;
        }
    }
    return false;
}

// Limit and minimum rate are converted together, with the same number of phases, and one failure
// makes the whole result false. The setpoint may be partly written by then, so callers keep it
// only on true.
bool SmartChargingManager::fillSetpoint(SmartChargingSetpoint& setpoint,
                                        ChargingRateUnitType unit,
                                        const ChargingProfile& profile,
                                        const ChargingSchedulePeriod& period) const {
    const ChargingSchedule& schedule = profile.chargingSchedule;
    // Three phases are assumed when the period names none. The number also enters the conversion:
    // at an operating voltage of 230, 16 A becomes 11040 W with three phases and 3680 W with one.
    setpoint.number_phases = period.numberPhases.isSet() ? period.numberPhases.value() : 3u;
    setpoint.min_charging_rate = schedule.minChargingRate;
    if (schedule.chargingRateUnit == unit) {
        setpoint.value = period.limit;
        return true;
    }
    bool converted = convertToUnit(period.limit, setpoint.value, unit, setpoint.number_phases);
    if (converted && schedule.minChargingRate.isSet()) {
        converted = convertToUnit(schedule.minChargingRate.value(), setpoint.min_charging_rate.value(), unit,
                                  setpoint.number_phases);
    }
    if (!converted) {
        OCPP_LOG_WARNING << "Charging profile " << profile.chargingProfileId << " : limit cannot be expressed in "
                         << ChargingRateUnitTypeHelper.toString(unit) << " with an operating voltage of "
                         << m_stack_config.operatingVoltage() << " V";
    }
    return converted;
}

// Converts to unit from the other of the two units, so it must not be called when the value is
// already in unit: it would scale it regardless. On failure converted keeps its old content.
bool SmartChargingManager::convertToUnit(float value,
                                         float& converted,
                                         ChargingRateUnitType unit,
                                         unsigned int number_phases) const {
    const float factor = m_stack_config.operatingVoltage() * static_cast<float>(number_phases);
    // Written as a negated test so that NaN is refused too, along with a voltage or phase count of
    // zero, which would otherwise lead to a division by zero.
    if (!(std::isfinite(factor) && (factor > 0.0f))) {
        return false;
    }
    const float result = (unit == ChargingRateUnitType::A) ? (value / factor) : (value * factor);
    if (!std::isfinite(result)) {
        return false;
    }
    converted = result;
    return true;
}

// Copies id and start under one lock, so the pair belongs to the same transaction. It is called
// with m_mutex held, which fixes the lock order as m_mutex first, then the connector; taking them
// the other way round elsewhere could deadlock.
void SmartChargingManager::transactionOf(Connector* connector, int& transaction_id, std::time_t& transaction_start) {
    std::lock_guard<std::mutex> lock(connector->mutex);
    transaction_id = connector->transaction_id;
    transaction_start = connector->transaction_start.timestamp();
}

// Transaction profiles

bool SmartChargingManager::installTxProfile(unsigned int connector_id, const ChargingProfile& profile) {
    // Takes only a TxProfile that is not yet bound to a transaction. It waits in the database
    // without an id until assignPendingTxProfiles() binds it to the transaction that starts.
    if ((profile.chargingProfilePurpose != ChargingProfilePurposeType::TxProfile) || profile.transactionId.isSet()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connectors.isValid(connector_id)) {
        OCPP_LOG_ERROR << "Transaction charging profile for an invalid connector : " << connector_id;
        return false;
    }
    // Checked before storing because the period search and the timelines depend on ordered,
    // non-negative period starts.
    if (!isValidChargingSchedule(profile.chargingSchedule)) {
        OCPP_LOG_ERROR << "Transaction charging profile " << profile.chargingProfileId << " has an invalid schedule";
        return false;
    }
    return m_profile_db.install(connector_id, profile);
}

void SmartChargingManager::assignPendingTxProfiles(unsigned int connector_id, int transaction_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_profile_db.assignPendingTxProfiles(connector_id, transaction_id);
}

void SmartChargingManager::clearTxProfiles(unsigned int connector_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The connector is compared exactly, so TxProfiles installed for connector 0 stay in place.
    m_profile_db.clear(Optional<int>(), connector_id, ChargingProfilePurposeType::TxProfile, Optional<unsigned int>());
}

void SmartChargingManager::rebindTxProfiles(unsigned int connector_id, int transaction_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Moves the connector's profiles held under transaction id -1 to the given id; those under
    // other ids are untouched. cleanupProfiles() compares these ids with the connector's current
    // one, so a profile left under an old id is dropped on a later pass.
    m_profile_db.rebindTxProfiles(connector_id, -1, transaction_id);
}

// Requests of the central system

bool SmartChargingManager::handleMessage(const ClearChargingProfileReq& request,
                                         ClearChargingProfileConf& response,
                                         std::string& error_code,
                                         std::string& error_message) {
    (void)error_code;
    (void)error_message;
    OCPP_LOG_INFO << "Clear charging profile requested : id = " << textOrNotSet(request.id)
                  << " - connectorId = " << textOrNotSet(request.connectorId) << " - chargingProfilePurpose = "
                  << (request.chargingProfilePurpose.isSet()
                          ? ChargingProfilePurposeTypeHelper.toString(request.chargingProfilePurpose.value())
                          : std::string("not set"))
                  << " - stackLevel = " << textOrNotSet(request.stackLevel);

    std::lock_guard<std::mutex> lock(m_mutex);
    // A given id takes precedence over the other criteria, and a request without criteria clears
    // everything. When nothing matched, the answer is Unknown; the handler still returns true, as
    // the request itself was processed.
    const bool cleared =
        m_profile_db.clear(request.id, request.connectorId, request.chargingProfilePurpose, request.stackLevel);
    response.status = cleared ? ClearChargingProfileStatus::Accepted : ClearChargingProfileStatus::Unknown;
    OCPP_LOG_INFO << "Clear charging profile status : " << ClearChargingProfileStatusHelper.toString(response.status);
    return true;
}

bool SmartChargingManager::handleMessage(const SetChargingProfileReq& request,
                                         SetChargingProfileConf& response,
                                         std::string& error_code,
                                         std::string& error_message) {
    (void)error_code;
    (void)error_message;
    const ChargingProfile& profile = request.csChargingProfiles;
    const ChargingSchedule& schedule = profile.chargingSchedule;
    OCPP_LOG_INFO << "Set charging profile requested : chargingProfileId = " << profile.chargingProfileId
                  << " - connectorId = " << request.connectorId
                  << " - chargingProfilePurpose = " << ChargingProfilePurposeTypeHelper.toString(profile.chargingProfilePurpose)
                  << " - stackLevel = " << profile.stackLevel;

    std::lock_guard<std::mutex> lock(m_mutex);
    // Null means accepted. A branch below that sets it, whatever the text, turns the answer into
    // Rejected, and the text goes to the log, not into the response.
    const char* refusal = nullptr;
    Connector* connector = m_connectors.getConnector(request.connectorId);
    const std::string allowed_units = m_ocpp_config.chargingScheduleAllowedChargingRateUnit();
    const char* unit_text = (schedule.chargingRateUnit == ChargingRateUnitType::A) ? "Current" : "Power";
    int transaction_id = 0;
    std::time_t transaction_start = 0;
    // Read before the checks because the TxProfile rule needs the running transaction. The id
    // stays 0 when the connector is unknown, a case the first check rejects.
    if (connector != nullptr) {
        transactionOf(connector, transaction_id, transaction_start);
    }
    // The order matters: the first failing check decides the logged reason, and install() comes
    // last because it changes the database. It runs only once all other checks have passed.
    if (connector == nullptr) {
        refusal = "Invalid connector id";
    } else if (profile.stackLevel > m_ocpp_config.chargeProfileMaxStackLevel()) {
        refusal = "Stack level exceeds ChargeProfileMaxStackLevel";
    } else if (schedule.chargingSchedulePeriod.size() > m_ocpp_config.chargingScheduleMaxPeriods()) {
        refusal = "Number of schedule periods exceeds ChargingScheduleMaxPeriods";
    } else if (!isValidChargingSchedule(schedule)) {
        refusal = "Invalid charging schedule";
    } else if (allowed_units.find(unit_text) == std::string::npos) {
        refusal = "Unsupported charging rate unit";
    } else if ((profile.chargingProfilePurpose == ChargingProfilePurposeType::ChargePointMaxProfile) &&
               (request.connectorId != 0u)) {
        refusal = "Connector id must be 0";
    } else if ((profile.chargingProfilePurpose == ChargingProfilePurposeType::TxProfile) &&
               ((transaction_id == 0) ||
                (profile.transactionId.isSet() && (profile.transactionId.value() != transaction_id)))) {
        refusal = "";
    } else if ((profile.chargingProfileKind == ChargingProfileKindType::Recurring) &&
               (!schedule.duration.isSet() || !schedule.startSchedule.isSet())) {
        refusal = "Recurring profiles must have a start schedule and a duration";
    } else if (!m_profile_db.install(request.connectorId, profile)) {
        refusal = "Number of charging profiles exceeds MaxChargingProfilesInstalled";
    }

    if (refusal == nullptr) {
        response.status = ChargingProfileStatus::Accepted;
        OCPP_LOG_INFO << "Set charging profile status : Accepted";
    } else {
        response.status = ChargingProfileStatus::Rejected;
        OCPP_LOG_INFO << "Set charging profile status rejected : " << refusal;
    }
    return true;
}

// Cleanup

void SmartChargingManager::cleanupProfiles() {
    // Removes the profiles that can no longer apply: past validTo, past the end of an absolute
    // schedule, or bound to a transaction that is not the connector's current one.
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::time_t now = m_clock().timestamp();

    // Ids are collected first and removed afterwards, because clear() erases from the very sets
    // being iterated. A profile that meets two of the conditions enters the set once.
    std::set<int> expired;
    for (const auto* set : {&m_profile_db.chargePointMaxProfiles(), &m_profile_db.txDefaultProfiles(),
                            &m_profile_db.txProfiles()}) {
        for (const auto& entry : *set) {
            const ChargingProfile& profile = entry.second;
            const ChargingSchedule& schedule = profile.chargingSchedule;
            if (profile.validTo.isSet() && (profile.validTo.value().timestamp() < now)) {
                expired.insert(profile.chargingProfileId);
            } else if ((profile.chargingProfileKind == ChargingProfileKindType::Absolute) &&
                       schedule.startSchedule.isSet() && schedule.duration.isSet() &&
                       (schedule.startSchedule.value().timestamp() + schedule.duration.value() < now)) {
                expired.insert(profile.chargingProfileId);
            }
        }
    }
    for (const auto& entry : m_profile_db.txProfiles()) {
        Connector* connector = m_connectors.getConnector(entry.first);
        // A TxProfile without a transaction id is still waiting to be bound, so it is kept. An
        // idle connector reports id 0, so profiles bound to its finished transaction are dropped
        // here.
        if ((connector != nullptr) && entry.second.transactionId.isSet()) {
            int transaction_id = 0;
            std::time_t transaction_start = 0;
            transactionOf(connector, transaction_id, transaction_start);
            if (entry.second.transactionId.value() != transaction_id) {
                expired.insert(entry.second.chargingProfileId);
            }
        }
    }
    for (int id : expired) {
        m_profile_db.clear(id, Optional<unsigned int>(), Optional<ChargingProfilePurposeType>(),
                           Optional<unsigned int>());
    }
}

// Composite schedule

bool SmartChargingManager::handleMessage(const GetCompositeScheduleReq& request,
                                         GetCompositeScheduleConf& response,
                                         std::string& error_code,
                                         std::string& error_message) {
    (void)error_code;
    (void)error_message;
    // The unit is the requested one, else W when the configuration allows "Power", else A. It
    // affects only the final conversion; until then periods keep the unit of their own profile.
    const bool unit_requested = request.chargingRateUnit.isSet();
    ChargingRateUnitType unit = ChargingRateUnitType::A;
    if (unit_requested) {
        unit = request.chargingRateUnit.value();
    } else if (m_ocpp_config.chargingScheduleAllowedChargingRateUnit().find("Power") != std::string::npos) {
        unit = ChargingRateUnitType::W;
    }
    OCPP_LOG_INFO << "GetCompositeSchedule requested : connectorId = " << request.connectorId
                  << " - duration = " << request.duration
                  << " - chargingRateUnit = " << ChargingRateUnitTypeHelper.toString(unit)
                  << (unit_requested ? "" : " (from allowed charging unit)");

    std::lock_guard<std::mutex> lock(m_mutex);
    // Rejected is the starting value, so an unknown connector, an empty timeline or a failed
    // conversion needs no assignment of its own. Accepted is set in one place, together with the
    // other response fields.
    response.status = GetCompositeScheduleStatus::Rejected;
    Connector* connector = m_connectors.getConnector(request.connectorId);
    if (connector == nullptr) {
        OCPP_LOG_ERROR << "Invalid connector id : " << request.connectorId;
    } else {
        const DateTime now = m_clock();
        // Offsets of the answer are 32-bit
        const unsigned int duration = static_cast<unsigned int>(std::min<std::int64_t>(request.duration, MAX_SECONDS));
        int transaction_id = 0;
        std::time_t transaction_start = 0;
        transactionOf(connector, transaction_id, transaction_start);

        // Order is priority: what TxProfiles cover is settled first, and TxDefault profiles then
        // fill the time before and after. Without a transaction the TxProfiles are left out.
        std::vector<const ProfileDatabase::ChargingProfileList*> sets;
        if (transaction_id != 0) {
            sets.push_back(&m_profile_db.txProfiles());
        }
        sets.push_back(&m_profile_db.txDefaultProfiles());

        std::vector<Period> merged;
        bool failed = false;
        for (const auto* set : sets) {
            // Level of the last profile merged from this set. If connector 1 has a profile at
            // level 3, a connector 0 profile at level 3 is skipped, while one at level 2 still
            // fills what is left. This works because the set lists the specific connector before
            // connector 0.
            Optional<unsigned int> stack_level;
            for (const auto& entry : *set) {
                if (entry.first != request.connectorId) {
                    // A profile of connector 0 gives way to one of this connector at its level
                    if ((entry.first != 0u) || (stack_level.isSet() && (stack_level.value() == entry.second.stackLevel))) {
                        continue;
                    }
                }
                // The timeline so far holds higher priority and goes first; the new profile only
                // fills time outside it. A failure returns an empty timeline and sets failed.
                merged = mergeProfilePeriods(merged, getProfilePeriods(connector, entry.second, now, duration), failed);
                stack_level = entry.second.stackLevel;
                if (failed) {
                    break;
                }
            }
            if (failed) {
                break;
            }
        }
        // The station's own maximum caps whatever the transaction profiles allow
        if (!failed) {
            // Station profiles are layered by stack level among themselves before being compared
            // with the others. A low-level maximum thus applies only where no higher-level one
            // does, rather than lowering it.
            std::vector<Period> station_max;
            for (const auto& entry : m_profile_db.chargePointMaxProfiles()) {
                Connector* owner = m_connectors.getConnector(entry.first);
                station_max = mergeProfilePeriods(
                    station_max,
                    getProfilePeriods(owner ? owner : m_connectors.getChargePointConnector(), entry.second, now, duration),
                    failed);
                if (failed) {
                    break;
                }
            }
            merged = failed ? std::vector<Period>() : mergeMinimumPeriods(merged, station_max);
        }
        if (merged.empty()) {
            OCPP_LOG_INFO << "No charging profiles for the requested period";
        }

        ChargingSchedule local_schedule;
        // Called with m_mutex held, so an implementation must not call back into a method of this
        // class that locks it.
        if (m_events_handler.getLocalLimitationsSchedule(request.connectorId, request.duration, local_schedule) &&
            !local_schedule.chargingSchedulePeriod.empty()) {
            // The schedule comes from the application and has not passed the checks of a request,
            // while getProfilePeriods() depends on ordered period starts. An invalid one is
            // ignored and the profile timeline stands alone.
            if (isValidChargingSchedule(local_schedule)) {
                ChargingProfile local_profile;
                local_profile.chargingProfileId = 0;
                local_profile.stackLevel = 0;
                local_profile.chargingProfilePurpose = ChargingProfilePurposeType::TxDefaultProfile;
                local_profile.chargingProfileKind = ChargingProfileKindType::Absolute;
                local_profile.chargingSchedule = local_schedule;
                // Start and duration supplied by the application are overwritten, so the period
                // offsets count from now and the schedule spans the whole window. Absolute kind
                // with a start set keeps it independent of a transaction.
                local_profile.chargingSchedule.duration = static_cast<std::int32_t>(duration);
                local_profile.chargingSchedule.startSchedule = now;
                merged = mergeLocalPeriods(merged, getProfilePeriods(connector, local_profile, now, duration));
            } else {
                OCPP_LOG_WARNING << "Invalid local limitations schedule, ignored";
            }
        } else {
            OCPP_LOG_INFO << "No local limitations for the requested period";
        }

        if (!merged.empty()) {
            const Period& first = merged.front();
            ChargingSchedule schedule;
            schedule.chargingRateUnit = unit;
            // The schedule starts with its first period, not necessarily now, and the period
            // offsets are shifted to match. Periods at 600 and 1800 give a start of now + 600 and
            // startPeriod values of 0 and 1200.
            schedule.startSchedule = DateTime(now.timestamp() + first.start);
            std::int64_t total = 0;
            bool converted = true;
            for (const Period& period : merged) {
                ChargingSchedulePeriod out;
                out.startPeriod = static_cast<std::int32_t>(period.start - first.start);
                out.limit = period.limit;
                // One period that cannot be converted rejects the complete answer, as a schedule
                // cannot mix units.
                if ((period.unit != unit) && !convertToUnit(period.limit, out.limit, unit, period.number_phases)) {
                    converted = false;
                }
                out.numberPhases = period.number_phases;
                schedule.chargingSchedulePeriod.push_back(out);
                total += period.duration;
            }
            schedule.duration = static_cast<std::int32_t>(std::min(total, MAX_SECONDS));
            if (converted) {
                response.status = GetCompositeScheduleStatus::Accepted;
                response.connectorId = request.connectorId;
                response.scheduleStart = now;
                response.chargingSchedule = schedule;
            } else {
                OCPP_LOG_WARNING << "Unable to express the composite schedule in "
                                 << ChargingRateUnitTypeHelper.toString(unit) << " with an operating voltage of "
                                 << m_stack_config.operatingVoltage() << " V";
            }
        }
    }
    OCPP_LOG_INFO << "GetCompositeSchedule status : " << GetCompositeScheduleStatusHelper.toString(response.status);
    return true;
}

// Turns a profile into periods with starts relative to now, cut to the window and to the
// schedule's duration. Now 1000, start 400, periods at 0 (32 A) and 900 (16 A), duration 1800 and
// a window of 3600: the end is min(4600, 2200) = 2200, and the result is 32 A from 0 for 300 s,
// then 16 A from 300 for 900 s.
std::vector<SmartChargingManager::Period> SmartChargingManager::getProfilePeriods(Connector* connector,
                                                                                  const ChargingProfile& profile,
                                                                                  const DateTime& now,
                                                                                  unsigned int duration) const {
    std::vector<Period> periods;
    const ChargingSchedule& schedule = profile.chargingSchedule;
    const std::vector<ChargingSchedulePeriod>& entries = schedule.chargingSchedulePeriod;
    if (entries.empty()) {
        return periods;
    }
    const std::int64_t t_now = now.timestamp();
    const std::int64_t start = getProfileStartTime(connector, profile, getProfileKind(profile), now.timestamp());
    std::int64_t end = t_now + duration;
    if (schedule.duration.isSet()) {
        end = std::min<std::int64_t>(end, start + schedule.duration.value());
    }

    size_t begin = 0;
    // An inactive profile may still begin within the window, or have begun with its first period
    // yet to come. It is kept from its first period on if its start is not beyond the end, its end
    // is not past and it is valid at its start.
    if (!isProfileActive(connector, profile, begin, now.timestamp())) {
        if ((start > end) || (end < t_now) || !isProfileValid(profile, static_cast<std::time_t>(start))) {
            return periods;
        }
        begin = 0;
    }

    const std::int64_t rel_start = start - t_now;
    const std::int64_t rel_end = end - t_now;
    // Nothing before the begin period's own start (a first period may start after the schedule)
    std::int64_t cursor = std::max<std::int64_t>(rel_start + entries[begin].startPeriod, 0);
    for (size_t i = begin; (i < entries.size()) && (cursor < rel_end); i++) {
        Period period{cursor, 0, entries[i].limit, schedule.chargingRateUnit,
                      entries[i].numberPhases.isSet() ? entries[i].numberPhases.value() : 3u};
        // A following period that would start at or after the end does not count: the current one
        // is stretched to the end instead, and the cursor reaching rel_end stops the loop.
        if ((i + 1u < entries.size()) && (rel_start + entries[i + 1u].startPeriod < rel_end)) {
            const std::int64_t next = rel_start + entries[i + 1u].startPeriod;
            period.duration = next - cursor;
            cursor = next;
        } else {
            period.duration = rel_end - cursor;
            cursor = rel_end;
        }
        periods.push_back(period);
    }
    return periods;
}

// Keeps the higher timeline whole and takes from the lower one what lies before and after it.
// Higher 600 to 1200 at 10 A and lower 0 to 3600 at 16 A give 16 A to 600, 10 A to 1200 and 16 A
// to 3600. If either is empty, the other is returned unchanged.
std::vector<SmartChargingManager::Period> SmartChargingManager::mergeProfilePeriods(const std::vector<Period>& higher,
                                                                                    const std::vector<Period>& lower,
                                                                                    bool& failed) const {
    if (higher.empty()) {
        return lower;
    }
    if (lower.empty()) {
        return higher;
    }
    auto fail = [&failed]() {
        OCPP_LOG_WARNING << "Unable to compute the composite schedule due to non continuous profiles periods";
        failed = true;
        return std::vector<Period>();
    };
    // The lower timeline is not fitted into holes of the higher one, so a hole there is a failure.
    // Since the result of one merge is the higher timeline of the next, this also checks earlier
    // results.
    for (size_t i = 1u; i < higher.size(); i++) {
        if (higher[i].start != higher[i - 1u].end()) {
            return fail();
        }
    }
    const std::int64_t higher_start = higher.front().start;
    const std::int64_t higher_end = higher.back().end();

    std::vector<Period> merged;
    // The lower timeline before the higher one, which it must reach
    if (lower.front().start < higher_start) {
        // Touching is enough: a lower timeline ending at 600 joins a higher one starting at 600,
        // while one ending at 500 leaves a gap and fails.
        if (lower.back().end() < higher_start) {
            return fail();
        }
        for (const Period& period : lower) {
            if (period.start >= higher_start) {
                break;
            }
            Period piece = period;
            piece.duration = std::min(piece.end(), higher_start) - piece.start;
            merged.push_back(piece);
        }
    }
    merged.insert(merged.end(), higher.begin(), higher.end());
    // The lower timeline after the higher one, from its end on
    for (const Period& period : lower) {
        if (period.end() <= higher_end) {
            continue;
        }
        Period piece = period;
        // A period straddling the end of the higher timeline loses its covered part. The duration
        // is computed before start is moved, because end() depends on start.
        if (piece.start < higher_end) {
            piece.duration = piece.end() - higher_end;
            piece.start = higher_end;
        } else if (piece.start > merged.back().end()) {
            return fail();
        }
        merged.push_back(piece);
    }
    return merged;
}

// Lays the local limitation over the profile timeline and keeps the lower limit where both exist.
// The result covers exactly the local periods. Local 20 A from 0 to 3600 with a profile of 32 A to
// 1800 and 16 A after it gives 20 A, then 16 A. Both inputs must be in time order, as index only
// moves forward.
std::vector<SmartChargingManager::Period> SmartChargingManager::mergeLocalPeriods(
    const std::vector<Period>& profile_periods, const std::vector<Period>& local_periods) const {
    if (profile_periods.empty()) {
        return local_periods;
    }
    std::vector<Period> merged;
    size_t index = 0;
    for (const Period& local : local_periods) {
        std::int64_t cursor = local.start;
        const std::int64_t local_end = local.end();
        while (cursor < local_end) {
            // Skips profile periods already passed. One that reaches beyond the current local
            // period is not skipped, so the next local period meets it again.
            while ((index < profile_periods.size()) && (profile_periods[index].end() <= cursor)) {
                index++;
            }
            if ((index >= profile_periods.size()) || (profile_periods[index].start >= local_end)) {
                addMergedPeriod(Period{cursor, local_end - cursor, local.limit, local.unit, local.number_phases}, merged);
                break;
            }
            const Period& profile = profile_periods[index];
            // The profile period starts inside this local period: the local limit holds alone up
            // to that point, then the loop goes on from there with both.
            if (profile.start > cursor) {
                addMergedPeriod(Period{cursor, profile.start - cursor, local.limit, local.unit, local.number_phases},
                                merged);
                cursor = profile.start;
                continue;
            }
            Period piece{};
            mergeSetpoint(profile, local, piece);
            piece.start = cursor;
            const std::int64_t piece_end = std::min(profile.end(), local_end);
            piece.duration = piece_end - cursor;
            addMergedPeriod(piece, merged);
            cursor = piece_end;
        }
    }
    return merged;
}

// Cuts time at each start and end found in either timeline, so limits are constant between two
// neighbouring cuts. First 0 to 3600 at 32 A and second 1800 to 5400 at 16 A give cuts 0, 1800,
// 3600 and 5400, and after joining equal neighbours 32 A to 1800, then 16 A to 5400. Where one
// timeline is absent, the other holds alone.
std::vector<SmartChargingManager::Period> SmartChargingManager::mergeMinimumPeriods(const std::vector<Period>& first,
                                                                                    const std::vector<Period>& second) const {
    if (first.empty()) {
        return second;
    }
    if (second.empty()) {
        return first;
    }
    std::vector<std::int64_t> cuts;
    for (const auto* timeline : {&first, &second}) {
        for (const Period& period : *timeline) {
            cuts.push_back(period.start);
            cuts.push_back(period.end());
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    auto covering = [](const std::vector<Period>& timeline, std::int64_t t) -> const Period* {
        for (const Period& period : timeline) {
            if ((period.start <= t) && (t < period.end())) {
                return &period;
            }
        }
        return nullptr;
    };
    std::vector<Period> merged;
    for (size_t i = 1u; i < cuts.size(); i++) {
        const Period* a = covering(first, cuts[i - 1u]);
        const Period* b = covering(second, cuts[i - 1u]);
        if ((a == nullptr) && (b == nullptr)) {
            continue;
        }
        Period piece = (a != nullptr) ? *a : *b;
        if ((a != nullptr) && (b != nullptr)) {
            mergeSetpoint(*a, *b, piece);
        }
        piece.start = cuts[i - 1u];
        piece.duration = cuts[i] - cuts[i - 1u];
        // Stretches covered by neither timeline are left out, which can leave a gap. The period
        // after a gap is pushed directly, because addMergedPeriod() would join it to an equal one
        // before the gap.
        if (!merged.empty() && (merged.back().end() != piece.start)) {
            merged.push_back(piece);
        } else {
            addMergedPeriod(piece, merged);
        }
    }
    return merged;
}

// Picks the period with the lower limit; on a tie the first argument wins. Conversion serves the
// comparison only, and the result keeps the source's own unit: at 230 V, 11040 W on three phases
// compares as 16 A against a local 20 A and is returned as 11040 W. Start and duration are left to
// the caller.
void SmartChargingManager::mergeSetpoint(const Period& profile_period, const Period& local_period, Period& out) const {
    float profile_limit = profile_period.limit;
    bool comparable = true;
    if (profile_period.unit != local_period.unit) {
        comparable = convertToUnit(profile_period.limit, profile_limit, local_period.unit, profile_period.number_phases);
    }
    // Without a comparable value the local limitation, a physical one, holds
    const Period& source = (!comparable || (local_period.limit < profile_limit)) ? local_period : profile_period;
    out.limit = source.limit;
    out.unit = source.unit;
    out.number_phases = source.number_phases;
}

// Extends the last period when limit, unit and phases are equal, which keeps the answer short. It
// does not compare times, so the caller must pass a period that begins where the last one ends.
void SmartChargingManager::addMergedPeriod(const Period& period, std::vector<Period>& timeline) {
    if (!timeline.empty()) {
        Period& last = timeline.back();
        if ((last.limit == period.limit) && (last.unit == period.unit) && (last.number_phases == period.number_phases)) {
            last.duration += period.duration;
            return;
        }
    }
    timeline.push_back(period);
}

}  // namespace chargepoint
}  // namespace ocpp
