// Charge-point manager: events, charging sessions, emergency pauses and status pushes.

#include <algorithm>
#include <exception>
#include <vector>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/general_cp_manager_detail.h"
#include "kesl/database/kesl_database.h"
#include "log/logging.h"

namespace kesl::cp {

using common::AuthorizedByE;
using common::ConnectionStateE;
using common::CurrentFlowE;
using common::VehicleStateE;

namespace {

// The series gets one point for each ChargingUpdate of an open session, so this limit counts
// updates and is not a span of time.
constexpr size_t kMaxPowerSamples = 3600;

// The state is a plain string that other code compares literally: isCandidate, the Authorized
// event and applyPushedStatus all look for "charging_done". Changing a spelling here means
// changing those comparisons too.
void setState(RegisteredCP& record, char const* state) {
    record.status.charging_state.set(zyl::String(state));
}

// At a start or a resume no phase currents have been looked at yet, so any flow other than DC
// begins as "charging_1f". The next handleChargingUpdate replaces it with "charging_3f" if the
// measured currents call for that.
char const* startedState(RegisteredCP const& record) {
    return record.currentFlow == CurrentFlowE::dc ? "charging_dc" : "charging_1f";
}

// Counts only increases of the meter reading.
void accountEnergy(ChargingSessionData& session, float reading) {
    // Readings of 1000, 1200, 50 and 150 after a start at 1000 add 0, 200, 0 and 100, which makes
    // 300 for the session. A meter that falls back therefore never lowers the total.
    float const delta = reading - session.lastEnergy;
    if (delta > 0.0f) {
        session.sessionEnergy += delta;
    }
    // The base follows the reading down as well as up. If it stayed at the highest value, nothing
    // would be counted after a meter restart until the old value was passed again.
    session.lastEnergy = reading;
}

// The reason a session ends with: the one a deauthorisation asked for when the charge point tells
// no more than that it was deauthorised; the request is used up.
common::StopReasonE takeStopReason(RegisteredCP& record, common::StopReasonE reported) {
    // A specific reported reason wins over the request: `other` is returned as it is, while
    // `unknown` or `deauthorized` gives way to what was requested. The request is reset in both
    // cases, so it cannot colour the end of a later session.
    common::StopReasonE const requested = record.requestedStopReason;
    record.requestedStopReason = common::StopReasonE::unknown;
    if (requested != common::StopReasonE::unknown &&
        (reported == common::StopReasonE::unknown || reported == common::StopReasonE::deauthorized)) {
        return requested;
    }
    return reported;
}

// Works the effect out again from the status alone, for events that end a temporary display such
// as an error. Charging comes first, and an authorisation shows only while a vehicle is present.
void refreshLed(RegisteredCP const& record) {
    PersistentEffectE effect = PersistentEffectE::AuthorizationRequired;
    if (record.status.charging.value()) {
        effect = PersistentEffectE::Charging;
    } else if (detail::vehiclePresent(record) && record.status.authorized.value()) {
        effect = PersistentEffectE::AuthorizationNotRequired;
    }
    detail::persistentEffect(record, effect);
}

// Each price is chosen on its own: a value set for the session wins, otherwise the configured one
// is used. If a session sets only pricePerKwh, the report carries that price together with the
// configured fee, currency and occupancy fees.
ChargingRecordPricing reportPricing(RegisteredCP const& record) {
    RegisteredCP::SessionPricing const& p = record.pricing;
    general::DeveloperConfig const& c = record.config;
    ChargingRecordPricing out;
    out.price_per_kwh = p.pricePerKwh.hasValue() ? *p.pricePerKwh : c.price_per_kwh.value();
    out.fee_per_session = p.feePerSession.hasValue() ? *p.feePerSession : c.fee.value();
    out.fee_currency = p.feeCurrency.hasValue() ? *p.feeCurrency : c.fee_currency.value();
    out.fee_occupancy_after_charging_done = p.feeOccupancyAfterChargingDone.hasValue()
                                                ? *p.feeOccupancyAfterChargingDone
                                                : c.occupancy_fee.value();
    out.fee_occupancy_after_charging_done_sec = p.feeOccupancyAfterChargingDoneSec.hasValue()
                                                    ? *p.feeOccupancyAfterChargingDoneSec
                                                    : c.occupancy_fee_threshold.value();
    out.fee_occupancy_after_session_start = p.feeOccupancyAfterSessionStart.hasValue()
                                                ? *p.feeOccupancyAfterSessionStart
                                                : c.occupancy_fee_session_start.value();
    out.fee_occupancy_after_session_start_sec = p.feeOccupancyAfterSessionStartSec.hasValue()
                                                    ? *p.feeOccupancyAfterSessionStartSec
                                                    : c.occupancy_fee_session_start_sec.value();
    return out;
}

}  // namespace

// The record is changed, and the notice queued, under the mutex. Listeners and vendor managers are
// called after it is released, so neither runs with the charge points locked. The helpers called
// from the switch rely on the lock taken here and take none themselves.
void GeneralCPManager::handleCPEvent(CPEventData const& ev) {
    std::vector<DeferredVendorAction> actions;
    // What the listeners are told: the event with the reason the session ended with
    CPEventData told = ev;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        std::vector<DeferredVendorAction>& deferred = m_deferred;
        // The list is a member so that handleChargingUpdate can add to it too. Each event starts
        // with it empty, so that it runs only the vendor calls it caused itself.
        deferred.clear();
        auto it = cps.find(ev.internalId);
        if (it == cps.end()) {
            LOG_WARN("[GeneralCPManager] Event for unregistered CP {}", ev.internalId.toString());
            // An event for an unknown charge point ends here, before the queueing, so listeners do
            // not hear of it.
            return;
        }
        RegisteredCP& record = it->second;
        general::GeneralStatus& status = record.status;
        zyl::String const idText = record.id.toString();
        if (ev.event == CPEventE::ChargingUpdate) {
            LOG_TRACE("[GeneralCPManager] CP {} event: ChargingUpdate", idText);
        } else {
            LOG_DEBUG("[GeneralCPManager] CP {} event: {}", idText, static_cast<uint32_t>(ev.event));
        }
        long const now = detail::nowUtcMs();

        switch (ev.event) {
            case CPEventE::VehicleConnected: {
                status.vehicle_state.set(VehicleStateE::connected);
                setState(record, "not_charging");
                // Called after the state has been set, because it is handed the record and should
                // work from the new state. The other events that change the state or the claims
                // keep the same order.
                propagatePowerLimitToConsumer(record);
                LOG_INFO("[GeneralCPManager] Vehicle connected on CP {}", idText);
                status.last_session_start.set(now);
                status.session_start.set(0);
                status.session_duration.set(0);
                status.session_energy.set(0.0f);
                // The energy cap and the requested stop reason belong to one plug-in, so whatever
                // an earlier vehicle left behind is dropped before this one can start.
                record.sessionEnergyCapWh = RegisteredCP::NO_ENERGY_CAP;
                record.requestedStopReason = common::StopReasonE::unknown;
                // A pending authorisation already holds its token and source in the status, so
                // promoting it only flips the two flags. The vendor's authorize call is put off
                // until the mutex is released.
                if (status.auth_pending.value()) {
                    status.auth_pending.set(false);
                    status.authorized.set(true);
                    ++record.authorizations;
                    LOG_INFO("[GeneralCPManager] Promoted pending auth to authorized on CP {}", idText);
                    deferred.push_back(DeferredVendorAction{record.id, status.token.value(),
                                                            status.authorized_by.value(), true});
                    // The same authorisation waits on every charge point it was made for: this
                    // car takes it up there too. Other cards' pending authorisations stay.
                    for (auto& [otherId, other] : cps) {
                        // A match needs both the same token and the same source. With one card
                        // pending on charge points 1 and 2, a car plugged into 1 is authorised
                        // there and the entry on 2 is removed, while another card's entry on 3
                        // stays.
                        if (otherId == record.id || !other.status.auth_pending.value() ||
                            other.status.token.value() != status.token.value() ||
                            other.authorizedBy != record.authorizedBy) {
                            continue;
                        }
                        // This flag has to be reset separately, because clearAuthorization leaves
                        // auth_pending alone.
                        other.status.auth_pending.set(false);
                        detail::clearAuthorization(other);
                        LOG_INFO("[GeneralCPManager] Cleared pending auth on CP {} — car connected to CP {}",
                                 otherId.toString(), idText);
                    }
                }
                // This also runs for a charge point that was authorised before the car came, not
                // just for a promotion. Other charge points lose their authorisation if they hold
                // one with no vehicle and no open session; tokens are not compared here.
                if (status.authorized.value()) {
                    for (auto& [otherId, other] : cps) {
                        if (otherId == record.id || !other.status.authorized.value() ||
                            detail::vehiclePresent(other) || other.sessionActive) {
                            continue;
                        }
                        // Only the values in the map change, and no entry is added or removed, so
                        // the loop over cps stays valid.
                        detail::clearAuthorization(other);
                        deferred.push_back(
                            DeferredVendorAction{otherId, zyl::String(), AuthorizedByE::unknown, false});
                        LOG_INFO("[GeneralCPManager] Deauthorized CP {} — car connected to CP {}",
                                 otherId.toString(), idText);
                    }
                }
                detail::persistentEffect(record, status.authorized.value()
                                                     ? PersistentEffectE::AuthorizationNotRequired
                                                     : PersistentEffectE::AuthorizationRequired);
                break;
            }
            case CPEventE::VehicleDisconnected:
                LOG_INFO("[GeneralCPManager] Vehicle disconnected from CP {}", idText);
                // The session has to be closed before the lines below wipe the authorisation and
                // the requested stop reason, since takeStopReason still needs that request.
                if (record.sessionActive) {
                    // An unplug that names no session tells no reading (the charge point's stop,
                    // which would, was lost or is told after it): the charge ends at the energy
                    // last heard, not at none
                    CPEventData ended = ev;
                    if (ev.session.internalId.value() == 0) ended.session.energy = record.session.lastEnergy;
                    handleChargingStopped(record, ended);
                    told.session.stopReason = record.session.stopReason;
                }
                // Reset here as well because, without an open session, handleChargingStopped did
                // not run and the request would still be waiting.
                record.requestedStopReason = common::StopReasonE::unknown;
                status.vehicle_state.set(VehicleStateE::not_connected);
                setState(record, "not_charging");
                status.auth_pending.set(false);
                detail::clearAuthorization(record);
                status.charging.set(false);
                // The cap and the session prices outlive a stop and end with the unplug. A second
                // session on the same plug-in is thus reported with the same session prices as the
                // first.
                record.sessionEnergyCapWh = RegisteredCP::NO_ENERGY_CAP;
                record.pricing.clear();
                status.last_session_end.set(now);
                propagatePowerLimitToConsumer(record);
                detail::persistentEffect(record, PersistentEffectE::AuthorizationRequired);
                break;
            case CPEventE::ChargingStarted:
                handleChargingStarted(record, ev);
                break;
            case CPEventE::ChargingUpdate:
                handleChargingUpdate(record, ev);
                break;
            case CPEventE::ChargingPaused:
                // A pause leaves sessionActive and the report as they are. After a resume, energy
                // is added to the same session and the same database row.
                status.charging.set(false);
                setState(record, "paused");
                detail::persistentEffect(record, PersistentEffectE::ChargingDone);
                LOG_INFO("[GeneralCPManager] Charging paused on CP {}", idText);
                break;
            case CPEventE::ChargingResumed:
                status.charging.set(true);
                setState(record, startedState(record));
                detail::persistentEffect(record, PersistentEffectE::Charging);
                LOG_INFO("[GeneralCPManager] Charging resumed on CP {}", idText);
                break;
            case CPEventE::ChargingStopped:
            case CPEventE::ChargingEnded:
                // If ChargingStopped and ChargingEnded both arrive for one session, the first
                // closes it. The second finds no open session, so the report and the stored reason
                // stay untouched, and listeners get the second event with the reason it came with.
                if (record.sessionActive) {
                    handleChargingStopped(record, ev);
                    told.session.stopReason = record.session.stopReason;
                }
                propagatePowerLimitToConsumer(record);
                detail::persistentEffect(record, PersistentEffectE::ChargingDone);
                break;
            case CPEventE::Authorized:
                status.authorized.set(true);
                ++record.authorizations;
                // Source and token are overwritten only if the event names them. An Authorized
                // event without a token keeps the one stored by an earlier authorisation. The
                // source is held both in the status and in the record, and both copies must change
                // together.
                if (ev.session.authorizedBy != AuthorizedByE::not_charging) {
                    status.authorized_by.set(ev.session.authorizedBy);
                    record.authorizedBy = ev.session.authorizedBy;
                }
                if (!ev.session.token.empty()) {
                    status.token.set(ev.session.token);
                }
                // A new authorisation on the same plug-in: the previous session is no longer
                // finishing and the next one may draw power
                if (!record.sessionActive && status.charging_state.value() == "charging_done") {
                    setState(record, "not_charging");
                    propagatePowerLimitToConsumer(record);
                }
                detail::persistentEffect(record, PersistentEffectE::AuthorizationNotRequired);
                break;
            case CPEventE::Deauthorized:
            case CPEventE::AuthorizationCancelled:
                // Only the authorisation goes here. An open session stays open until a stop or an
                // unplug is reported, so its last energy can still be counted.
                detail::clearAuthorization(record);
                detail::persistentEffect(record, PersistentEffectE::AuthorizationRequired);
                break;
            case CPEventE::ConnectionStateChanged:
                status.connection_state.set(ev.connectionState);
                refreshLed(record);
                break;
            case CPEventE::Error:
                // Errors are appended without a check for duplicates, and they stay until
                // ErrorsCleared empties the list or a pushed status replaces it.
                if (ev.error != ac::ErrorE::ok) {
                    std::vector<zyl::String> errors = status.errors.value();
                    errors.push_back(ac::errorToString(ev.error));
                    status.errors.set(std::move(errors));
                }
                detail::persistentEffect(record, PersistentEffectE::GeneralError);
                break;
            case CPEventE::Warning:
                // A warning is only recorded; unlike an error it leaves the LED effect as it is.
                if (ev.warning != ac::WarningE::none) {
                    std::vector<zyl::String> warnings = status.warnings.value();
                    warnings.push_back(ac::warningToString(ev.warning));
                    status.warnings.set(std::move(warnings));
                }
                break;
            case CPEventE::ErrorsCleared:
                status.errors.set(std::vector<zyl::String>());
                refreshLed(record);
                break;
            case CPEventE::PowerUpdate:
                status.requested_power.set(ev.requestedPower);
                status.available_power.set(ev.availablePower);
                break;
            case CPEventE::InsufficientCurrent:
                detail::persistentEffect(record, PersistentEffectE::InsufficientCurrent);
                LOG_WARN("[GeneralCPManager] CP {} has insufficient current", idText);
                break;
            default:
                break;
        }
        // Read after the switch, because handleChargingStarted gets the number of the new row only
        // when it writes the report. A resume names the row that is still open.
        if (ev.event == CPEventE::ChargingStarted || ev.event == CPEventE::ChargingResumed) {
            told.reportId = record.reportId;
        }
        // Taken over while the mutex is still held: once it is released, the next event clears
        // m_deferred and these actions would be lost.
        actions.swap(deferred);
        // Told in the order the changes were made: an event another thread brings about
        // meanwhile (a stop the worker of a listener asks for) never reaches them before this one
        queueForListeners(told);
    }
    // Listeners are told before the vendor managers act, so they know of the event by the time its
    // authorize and deauthorize calls go out.
    tellListeners();
    _runDeferred(actions);
}

// Must be called without the mutex, as handleCPEvent does. The actions run in the order they were
// added: after a promotion, the authorize for the plugged-in charge point comes before the
// deauthorize calls for the others. An action whose charge point has no vendor manager is skipped.
void GeneralCPManager::_runDeferred(std::vector<DeferredVendorAction> const& actions) {
    for (DeferredVendorAction const& action : actions) {
        IVendorManager* vendor = findVendorManager(action.id);
        if (vendor == nullptr) {
            continue;
        }
        if (action.authorize) {
            LOG_INFO("[GeneralCPManager] Deferred vendor authorize on CP {}", action.id.toString());
            vendor->authorize(action.id, action.token, action.authorizedBy);
        } else {
            vendor->deauthorize(action.id);
        }
    }
}

// Needs the mutex held by the caller. It closes a session left open, sets up the new one in the
// record and the status, and then opens its database row, which later updates and the stop find
// through reportId.
void GeneralCPManager::handleChargingStarted(RegisteredCP& record, CPEventData const& ev) {
    if (record.sessionActive) {
        // The previous session never reported its end: close its report before the new one.
        LOG_WARN(
            "[GeneralCPManager] CP {} started charging with a session open; closing the previous session",
            record.id.toString());
        CPEventData close;
        close.event = CPEventE::ChargingStopped;
        close.internalId = record.id;
        close.timestamp = ev.timestamp;
        // A copy of the old session, so that it ends at the energy last stored for it and the
        // listeners still get its data after record.session has been overwritten below.
        close.session = record.session;
        // A requested reason cannot replace `other` in takeStopReason, so the old report says
        // `other` even if a deauthorisation had been asked for.
        close.session.stopReason = common::StopReasonE::other;
        handleChargingStopped(record, close);
        // The listeners hear of that end before the new start: a transaction of theirs ends with
        // its report, and none goes on into the new one unnamed
        close.session.stopReason = record.session.stopReason;
        queueForListeners(close);
    }
    // The start time comes from this clock and not from the event. The durations are later
    // computed against the same clock, so both ends fit together.
    long const now = detail::nowUtcMs();
    record.sessionActive = true;
    record.restoredUnconfirmed = false;
    record.requestedStopReason = common::StopReasonE::unknown;
    // The whole session is taken from the event first and the manager's own members are set
    // afterwards; in the other order this assignment would overwrite them.
    record.session = ev.session;
    record.session.sessionEnergy = 0.0f;
    record.session.startTime = now;
    // The meter reading at the start is the base for counting. With a start at 12000 and a first
    // update at 12300, the session has 300 Wh, not 12300.
    record.session.lastEnergy = ev.session.energyStart;
    // A register value of zero or less counts as not reported and is stored as -1, so it cannot be
    // taken for a real reading.
    record.readingRegisterWh = ev.session.overallEnergy > 0.0f ? ev.session.overallEnergy : -1.0f;
    // A session of a card names the card: the UID the card reader passed with the authorisation
    if (record.session.rfidUid.empty() && !record.cardUid.empty() &&
        (ev.session.token.empty() || ev.session.token == record.cardUid)) {
        record.session.rfidUid = record.cardUid;
    }

    general::GeneralStatus& status = record.status;
    status.charging.set(true);
    status.session_start.set(now);
    status.session_energy.set(0.0f);
    status.powerSeries.set(std::vector<general::GeneralStatus::PowerSeriesPoint>());
    setState(record, startedState(record));
    propagatePowerLimitToConsumer(record);

    // The row carries the connector number the protocols use, not the configured one, which
    // the connector map may have renumbered.
    InternalId reportInternalId;
    KESLDatabase::instance().writeChargingStart(
        record.session.rfidUid, ev.session.token, ev.session.energyStart, record.id.toString(),
        ev.session.authorizedBy, _connectorIdOfLocked(record.id), reportPricing(record), record.reportId,
        &reportInternalId);
    // Either number being zero means there is no row to point to, and the history link in the
    // status stays as it was. With reportId at zero, later updates and the stop leave the database
    // alone.
    if (record.reportId != 0 && reportInternalId.value() != 0) {
        status.current_history_record_id.set(zyl::Optional<InternalId>(reportInternalId));
    }
    LOG_INFO("[GeneralCPManager] Charging started on CP {}", record.id.toString());
    detail::persistentEffect(record, PersistentEffectE::Charging);
}

// Needs the mutex held by the caller, and may add a vendor action to m_deferred, which
// handleCPEvent runs after unlocking.
void GeneralCPManager::handleChargingUpdate(RegisteredCP& record, CPEventData const& ev) {
    general::GeneralStatus& status = record.status;
    ChargingSessionData const& in = ev.session;
    // The register belongs to the charge point and not to a session, so it is taken over even with
    // no session open. Zero counts as not reported and keeps the old value.
    if (in.overallEnergy > 0.0f) {
        status.overall_energy.set(in.overallEnergy);
    }
    // An update that comes after the stop must not change the figures of the closed session.
    if (!record.sessionActive) {
        return;
    }
    ChargingSessionData& session = record.session;
    session.energy = in.energy;
    session.activePower = in.activePower;
    session.voltage = in.voltage;
    session.current = in.current;
    accountEnergy(session, in.energy);
    record.readingRegisterWh = in.overallEnergy > 0.0f ? in.overallEnergy : -1.0f;

    // With a cap of 5000 Wh, an update that lifts the session from 4990 to 5010 Wh withdraws the
    // authorisation. The check of `authorized` makes this happen once: the next update finds it
    // cleared and queues no second deauthorize. The session stays open until its stop is reported.
    if (record.sessionEnergyCapWh <= RegisteredCP::NO_ENERGY_CAP - 1 &&
        session.sessionEnergy >= static_cast<float>(record.sessionEnergyCapWh) && status.authorized.value()) {
        LOG_WARN("[GeneralCPManager] CP {} hit session energy cap ({:.0f} Wh >= {} Wh) — deauthorizing",
                 record.id.toString(), session.sessionEnergy, record.sessionEnergyCapWh);
        status.auth_pending.set(false);
        detail::clearAuthorization(record);
        m_deferred.push_back(DeferredVendorAction{record.id, zyl::String(), AuthorizedByE::unknown, false});
    }

    long const now = detail::nowUtcMs();
    status.session_energy.set(session.sessionEnergy);
    status.active_power.set(in.activePower);
    status.voltage_l1.set(in.voltage[0]);
    status.voltage_l2.set(in.voltage[1]);
    status.voltage_l3.set(in.voltage[2]);
    status.current_l1.set(in.current[0]);
    status.current_l2.set(in.current[1]);
    status.current_l3.set(in.current[2]);
    status.temperature_inner.set(in.temperature[0]);
    status.temperature_ambient.set(in.temperature[1]);
    // Times are kept in milliseconds and shown in whole seconds, so 95500 ms becomes 95.
    status.session_duration.set((now - session.startTime) / 1000);

    if (record.currentFlow == CurrentFlowE::dc) {
        setState(record, "charging_dc");
    } else if (in.current[1] > 0.1f || in.current[2] > 0.1f) {
        setState(record, "charging_3f");
    } else {
        setState(record, "charging_1f");
    }

    std::vector<general::GeneralStatus::PowerSeriesPoint> series = status.powerSeries.value();
    // Negative power is stored as 0, because converting a negative float to an unsigned integer is
    // undefined in C++.
    uint32_t const power = in.activePower > 0.0f ? static_cast<uint32_t>(in.activePower) : 0u;
    series.push_back(general::GeneralStatus::PowerSeriesPoint{now, power});
    if (series.size() > kMaxPowerSamples) {
        // Drops the oldest points and keeps the newest. At 3601 points the range from the
        // beginning to 3600 before the end holds exactly one.
        series.erase(series.begin(), series.end() - static_cast<long>(kMaxPowerSamples));
    }
    status.powerSeries.set(std::move(series));

    if (record.reportId != 0) {
        // The report receives the meter reading, as it did at the start, and not the counted
        // session energy.
        KESLDatabase::instance().updateLastCharging(record.reportId, in.energy);
    }
}

// Needs the mutex held by the caller. It fixes the final figures, closes the report and moves the
// live values to the last_* members. record.session itself is kept, because callers read the
// settled stop reason from it afterwards.
void GeneralCPManager::handleChargingStopped(RegisteredCP& record, CPEventData const& ev) {
    if (!record.sessionActive) {
        return;
    }
    long const now = detail::nowUtcMs();
    ChargingSessionData& session = record.session;
    // Settled before anything is written, since the report, the log and the notice to the
    // listeners all use this value.
    session.stopReason = takeStopReason(record, ev.session.stopReason);
    session.stopTime = now;
    session.energyStop = ev.session.energy;
    session.duration = now - session.startTime;
    // The stop may carry a higher reading than the last update. That rest is added here, before
    // the total is copied to last_session_energy.
    accountEnergy(session, ev.session.energy);

    general::GeneralStatus& status = record.status;
    status.last_session_start.set(session.startTime);
    status.last_session_end.set(now);
    status.last_session_duration.set(session.duration / 1000);
    status.last_session_energy.set(session.sessionEnergy);
    if (ev.session.overallEnergy > 0.0f) {
        status.overall_energy.set(ev.session.overallEnergy);
    }
    if (record.reportId != 0) {
        KESLDatabase::instance().updateLastCharging(record.reportId, ev.session.energy, session.stopReason);
        // Once the number is gone, no later update can write into the closed row.
        record.reportId = 0;
    }
    if (status.current_history_record_id.value().hasValue()) {
        status.previous_history_record_id.set(status.current_history_record_id.value());
        status.current_history_record_id.set(zyl::Optional<InternalId>());
    }
    status.charging.set(false);
    VehicleStateE const vehicle = status.vehicle_state.value();
    // "charging_done" keeps isCandidate false, so a card read that names no charge point does not
    // choose this one again. A new Authorized event or an unplug ends that state.
    setState(record, vehicle == VehicleStateE::connected || vehicle == VehicleStateE::wants_to_charge
                         ? "charging_done"
                         : "not_charging");
    status.session_start.set(0);
    status.session_duration.set(0);
    status.session_energy.set(0.0f);
    record.sessionActive = false;
    LOG_INFO("[GeneralCPManager] Charging stopped on CP {}, energy: {} Wh, reason: {}", record.id.toString(),
             status.last_session_energy.value(), common::stopReasonToString(session.stopReason));
}

// Takes no lock, so the caller must hold the mutex. The session ends with its own stored values,
// that is, at the energy last heard. No notice is queued for listeners here.
void GeneralCPManager::endChargingSession(InternalId id) {
    auto it = cps.find(id);
    if (it == cps.end() || !it->second.sessionActive) {
        return;
    }
    CPEventData ev;
    ev.event = CPEventE::ChargingStopped;
    ev.internalId = id;
    ev.session = it->second.session;
    handleChargingStopped(it->second, ev);
}

// Writes a finished row in one step, with the start and stop times the caller gives. The session
// and reportId of the record are not touched, so a report that is open stays open. The result is
// the new row, or 0 if the charge point is unknown or no row was written.
unsigned long GeneralCPManager::reportSessionWithoutEnergy(InternalId id, int64_t startTime, int64_t stopTime,
                                                           zyl::String const& token, AuthorizedByE authorizedBy,
                                                           common::StopReasonE reason) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end()) {
        return 0;
    }
    RegisteredCP& record = it->second;
    // A card's session names the card
    zyl::String const rfidUid = authorizedBy == AuthorizedByE::rfid ? token : zyl::String();
    unsigned long row = 0;
    KESLDatabase::instance().writeChargingWithoutEnergy(
        rfidUid, token, 0.0f, record.id.toString(), authorizedBy, _connectorIdOfLocked(record.id),
        reportPricing(record), static_cast<long>(startTime), static_cast<long>(stopTime), reason, row);
    if (row != 0) {
        LOG_INFO("[GeneralCPManager] Session on CP {} ended before charging, energy: 0 Wh, reason: {}",
                 record.id.toString(), common::stopReasonToString(reason));
    }
    return row;
}

unsigned long GeneralCPManager::splitReport(InternalId const& id, zyl::String const& token,
                                           AuthorizedByE authorizedBy, common::StopReasonE reason, float at,
                                           unsigned long row) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    // A caller that names a row splits only that one. If the charge has meanwhile moved on to
    // another report, the numbers differ and nothing is changed.
    if (it == cps.end() || !it->second.sessionActive || it->second.reportId == 0 ||
        (row != 0 && it->second.reportId != row)) {
        return 0;
    }
    RegisteredCP& record = it->second;
    // The energy up to the change of hands is the earlier report's; the new one starts from the
    // same reading
    float reading = record.session.lastEnergy;
    // With a last reading of 5400, `at` = 5000 ends the old report and starts the new one at 5000.
    // A negative value or 6000 falls back to 5400, so the split is never placed beyond what the
    // meter has told.
    if (at >= 0.0f && at < reading) {
        reading = at;
    }
    // The old row has to be closed first, because writeChargingStart puts the new number into
    // record.reportId.
    KESLDatabase::instance().updateLastCharging(record.reportId, reading, reason);
    // Only the holder changes. The start time and the counted energy stay, so the status goes on
    // showing the charge as a whole while the database has two reports.
    record.session.token = token;
    record.session.authorizedBy = authorizedBy;
    record.session.rfidUid = authorizedBy == AuthorizedByE::rfid ? token : zyl::String();
    InternalId reportInternalId;
    KESLDatabase::instance().writeChargingStart(record.session.rfidUid, token, reading, record.id.toString(),
                                                authorizedBy, _connectorIdOfLocked(record.id), reportPricing(record),
                                                record.reportId, &reportInternalId);
    if (record.reportId != 0 && reportInternalId.value() != 0) {
        record.status.current_history_record_id.set(zyl::Optional<InternalId>(reportInternalId));
    }
    LOG_INFO("[GeneralCPManager] Charging on CP {} goes on in report {}", record.id.toString(), record.reportId);
    return record.reportId;
}

// Each reason is a claim of its own, and the charge point stays paused while at least one is held.
// If A and B acquire and then release in turn, only A's acquire and B's release cause an event.
// Acquiring the same reason twice counts once, and releasing one that is not held does nothing.
void GeneralCPManager::setEmergencyPause(InternalId id, bool pause, zyl::String const& reason) {
    CPEventData ev;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        auto it = cps.find(id);
        if (it == cps.end()) {
            return;
        }
        RegisteredCP& record = it->second;
        std::vector<zyl::String>& claims = record.emergencyPauseReasons;
        bool const wasEmpty = claims.empty();
        auto found = std::find(claims.begin(), claims.end(), reason);
        if (pause) {
            if (found != claims.end()) {
                return;
            }
            claims.push_back(reason);
        } else {
            if (found == claims.end()) {
                return;
            }
            claims.erase(found);
        }
        LOG_WARN("[GeneralCPManager] Emergency-pause claim on CP {}: {} '{}' ({} claim(s) held) -> {}",
                 id.toString(), pause ? "acquire" : "release", reason, claims.size(),
                 claims.empty() ? "RESUMED" : "PAUSED");
        // Equal values mean the list did not change between empty and not empty, so the pause
        // itself is unchanged and needs neither a new limit nor an event.
        if (wasEmpty == claims.empty()) {
            return;
        }
        propagatePowerLimitToConsumer(record);
        ev.event = claims.empty() ? CPEventE::ChargingResumed : CPEventE::ChargingPaused;
        ev.internalId = id;
    }
    // Called after the block, because handleCPEvent takes the same mutex itself.
    handleCPEvent(ev);
}

void GeneralCPManager::updateCPStatus(InternalId id, general::GeneralStatus const& pushed) {
    CPEventData changed;
    changed.event = CPEventE::ConnectionStateChanged;
    changed.internalId = id;
    // Here `unknown` stands for "no change to tell". It is replaced below only if the pushed state
    // differs from the stored one.
    changed.connectionState = ConnectionStateE::unknown;
    CPEventData restoredEnd;
    bool restoredEnded = false;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        auto it = cps.find(id);
        if (it == cps.end()) {
            return;
        }
        // Compared before applyPushedStatus, which overwrites the stored state and would make the
        // two equal.
        if (it->second.status.connection_state.value() != pushed.connection_state.value()) {
            changed.connectionState = pushed.connection_state.value();
        }
        applyPushedStatus(it->second, pushed);
        restoredEnded = settleRestoredSession(it->second, restoredEnd);
        // A charge point that comes online or goes offline is told at once
        if (changed.connectionState != ConnectionStateE::unknown) {
            // Both notices are queued under the mutex, so they keep their place among those of
            // other threads, with the connection change ahead of the session's end.
            queueForListeners(changed);
        }
        if (restoredEnded) {
            queueForListeners(restoredEnd);
        }
    }
    if (changed.connectionState != ConnectionStateE::unknown || restoredEnded) {
        tellListeners();
    }
}

void GeneralCPManager::applyPushedStatus(RegisteredCP& record, general::GeneralStatus const& pushed) {
    InternalId const id = record.id;
    // A full copy is needed, because the assignment below replaces every member of the status.
    general::GeneralStatus const before = record.status;
    AuthorizedByE const recordAuthorizedBy = record.authorizedBy;
    bool const paired = record.config.paired_energymeter_internal_id.value().hasValue();

    // The push replaces the whole status, and what the manager itself decides is then put back
    // from the copy. A new member of that kind must be restored here too, or the next push from
    // the charge point wipes it out.
    record.status = pushed;
    general::GeneralStatus& status = record.status;
    status.authorized.set(before.authorized);
    status.auth_pending.set(before.auth_pending);
    status.authorized_by.set(before.authorized_by);
    status.token.set(before.token);
    status.current_history_record_id.set(before.current_history_record_id);
    status.previous_history_record_id.set(before.previous_history_record_id);
    record.authorizedBy = recordAuthorizedBy;

    // With a paired meter the charge point's own measurements are only logged, and the stored
    // values stay, so the two sources do not overwrite each other in turn.
    if (paired) {
        zyl::Optional<InternalId> const& meter = before.measurement_source_energymeter_id.value();
        LOG_INFO(
            "[CP {} EVSE-internal metering, discarded because paired meter {} is active] P={:.1f}W "
            "V={:.1f}/{:.1f}/{:.1f}V I={:.2f}/{:.2f}/{:.2f}A E={:.3f}Wh",
            id.toString(), meter.hasValue() ? meter->toString() : zyl::String("none"),
            pushed.active_power.value(), pushed.voltage_l1.value(), pushed.voltage_l2.value(),
            pushed.voltage_l3.value(), pushed.current_l1.value(), pushed.current_l2.value(),
            pushed.current_l3.value(), pushed.overall_energy.value());
        status.measurement_source.set(before.measurement_source);
        status.measurement_source_energymeter_id.set(before.measurement_source_energymeter_id);
        status.active_power.set(before.active_power);
        status.voltage_l1.set(before.voltage_l1);
        status.voltage_l2.set(before.voltage_l2);
        status.voltage_l3.set(before.voltage_l3);
        status.current_l1.set(before.current_l1);
        status.current_l2.set(before.current_l2);
        status.current_l3.set(before.current_l3);
        status.input_frequency_l1.set(before.input_frequency_l1);
        status.input_frequency_l2.set(before.input_frequency_l2);
        status.input_frequency_l3.set(before.input_frequency_l3);
        status.charging_frequency_l1.set(before.charging_frequency_l1);
        status.charging_frequency_l2.set(before.charging_frequency_l2);
        status.charging_frequency_l3.set(before.charging_frequency_l3);
        status.charging_current.set(before.charging_current);
        status.charging_voltage.set(before.charging_voltage);
        status.charging_power.set(before.charging_power);
        status.overall_energy.set(before.overall_energy);
    }
    // A push cannot end "charging_done" while the vehicle is there. Presence is judged by the
    // pushed vehicle state, as record.status already holds the push, so a push that reports the
    // vehicle gone lets its own state through.
    if (before.charging_state.value() == "charging_done" && detail::vehiclePresent(record)) {
        setState(record, "charging_done");
    }
}

void GeneralCPManager::notifyEventListeners(CPEventData const& ev) {
    queueForListeners(ev);
    tellListeners();
}

// This lock is held only for the queue itself and no other is taken under it. It can therefore be
// taken while holding the charge-point mutex, as handleCPEvent does, or while a listener is being
// called.
void GeneralCPManager::queueForListeners(CPEventData const& ev) {
    zyl::LockGuard<zyl::Mutex> lock(noticeMutex);
    notices.push_back(ev);
}

void GeneralCPManager::tellListeners() {
    // One thread delivers at a time, which keeps the order of the queue. A thread that waits here
    // may find its notice already delivered by the one before it.
    zyl::LockGuard<zyl::Mutex> lock(listenerMutex);
    // A listener reads the charge points: what changed meanwhile is told once it listens
    if (noticesHeld > 0) {
        return;
    }
    // Each receiver is guarded on its own, so one that throws keeps nothing from the others.
    auto guarded = [](auto&& call) {
        try {
            call();
        } catch (std::exception const& e) {
            LOG_ERROR("[GeneralCPManager] Exception caught: {}", e.what());
        } catch (...) {
            LOG_ERROR("[GeneralCPManager] Unknown exception caught");
        }
    };
    // Runs until the queue is empty, so notices added during the calls are delivered in the same
    // pass.
    for (;;) {
        CPEventData ev;
        {
            zyl::LockGuard<zyl::Mutex> queued(noticeMutex);
            if (notices.empty()) {
                return;
            }
            // Taken out under the queue's lock but delivered after it is released, so other
            // threads can go on queueing while a listener works.
            ev = std::move(notices.front());
            notices.pop_front();
        }
        for (CPEventListener* listener : listeners) {
            if (listener != nullptr) {
                guarded([&] { listener->onCPEvent(ev); });
            }
        }
        if (eventCallback) {
            guarded([&] { eventCallback(ev); });
        }
    }
}

}  // namespace kesl::cp
