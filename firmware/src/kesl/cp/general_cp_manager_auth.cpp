// Charge-point manager: authorisation, the periodic check, RFID feedback and listeners.

#include <atomic>
#include <map>
#include <vector>

#include "kesl/auth_timer_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/general_cp_manager_detail.h"
#include "kesl/cp/pending_authorization.h"
#include "kesl/rfid/uid_mask.h"
#include "log/logging.h"

namespace kesl::cp {

using common::AuthorizedByE;
using common::authorizedByToString;

namespace {

// How long a pending authorisation waits for a vehicle, in ms; 0: without end.
std::atomic<int64_t> g_pendingTimeoutMs{0};
// When each pending authorisation was made (UTC ms); guarded by the manager's mutex.
std::map<InternalId, int64_t, zyl::Less<InternalId>> g_pendingSince;

// The authorisation members that a given authorisation may have to put back.
struct AuthorizationSnapshot {
    bool authorized = false;
    AuthorizedByE authorizedBy = AuthorizedByE::not_charging;
    zyl::String token;
    AuthorizedByE recordAuthorizedBy = AuthorizedByE::not_charging;
    zyl::String cardUid;
    bool chargingDone = false;

    explicit AuthorizationSnapshot(RegisteredCP const& record)
        : authorized(record.status.authorized.value()),
          authorizedBy(record.status.authorized_by.value()),
          token(record.status.token.value()),
          recordAuthorizedBy(record.authorizedBy),
          cardUid(record.cardUid),
          chargingDone(record.status.charging_state.value() == "charging_done") {}

    void restore(RegisteredCP& record) const {
        record.status.authorized.set(authorized);
        record.status.authorized_by.set(authorizedBy);
        record.status.token.set(token);
        record.authorizedBy = recordAuthorizedBy;
        record.cardUid = cardUid;
        if (chargingDone) {
            record.status.charging_state.set(zyl::String("charging_done"));
        }
    }
};

// Authorises now: the record is written, the vendor is told after the lock. A new authorisation
// ends the finished state of the previous session on the same plug-in.
void authorizeRecord(RegisteredCP& record, zyl::String const& token, AuthorizedByE source,
                     zyl::String const& cardUid) {
    detail::giveAuthorization(record, token, source, cardUid);
    if (record.status.charging_state.value() == "charging_done") {
        record.status.charging_state.set(zyl::String("not_charging"));
    }
}

void makePending(RegisteredCP& record, zyl::String const& token, AuthorizedByE source,
                 zyl::String const& cardUid) {
    record.status.auth_pending.set(true);
    record.status.authorized_by.set(source);
    record.authorizedBy = source;
    record.status.token.set(token);
    record.cardUid = cardUid;
    g_pendingSince[record.id] = detail::nowUtcMs();
    LOG_INFO("[GeneralCPManager] CP {} pending auth by {}", record.id.toString(),
             authorizedByToString(source));
}

void clearPending(RegisteredCP& record) {
    record.status.auth_pending.set(false);
    detail::clearAuthorization(record);
}

}  // namespace

zyl::ErrorE GeneralCPManager::authorizeSession(zyl::String const& token, AuthorizedByE source,
                                               zyl::Optional<InternalId> target, zyl::String const& cardUid,
                                               zyl::Optional<InternalId>* authorized) {
    zyl::Optional<DeferredVendorAction> action;
    zyl::Optional<AuthorizationSnapshot> before;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        if (target.hasValue()) {
            auto it = cps.find(*target);
            if (it == cps.end()) {
                return zyl::ErrorE::NotFound;
            }
            RegisteredCP& record = it->second;
            if (detail::vehiclePresent(record) && !record.sessionActive) {
                before = AuthorizationSnapshot(record);
                authorizeRecord(record, token, source, cardUid);
                propagatePowerLimitToConsumer(record);
                action = DeferredVendorAction{record.id, token, source, true};
                LOG_INFO("[GeneralCPManager] CP {} authorized by {} (car connected)", record.id.toString(),
                         authorizedByToString(source));
            } else if (!record.status.authorized.value() && !record.sessionActive) {
                makePending(record, token, source, cardUid);
            }
        } else {
            std::vector<RegisteredCP*> candidates;
            for (auto& entry : cps) {
                if (detail::isCandidate(entry.second)) {
                    candidates.push_back(&entry.second);
                }
            }
            if (candidates.size() == 1) {
                RegisteredCP& record = *candidates.front();
                before = AuthorizationSnapshot(record);
                authorizeRecord(record, token, source, cardUid);
                propagatePowerLimitToConsumer(record);
                action = DeferredVendorAction{record.id, token, source, true};
                LOG_INFO("[GeneralCPManager] CP {} authorized by {} (car was waiting)", record.id.toString(),
                         authorizedByToString(source));
            } else if (candidates.size() > 1) {
                LOG_WARN(
                    "[GeneralCPManager] {} eligible connectors for RFID auth; rejecting (use targeted auth)",
                    candidates.size());
                return zyl::ErrorE::RequestDenied;
            } else {
                for (auto& entry : cps) {
                    RegisteredCP& record = entry.second;
                    if (!record.status.authorized.value() && !record.status.auth_pending.value() &&
                        !record.sessionActive && !detail::vehiclePresent(record) &&
                        record.status.charging_state.value() != "charging_done") {
                        makePending(record, token, source, cardUid);
                    }
                }
            }
        }
    }
    if (!action.hasValue()) {
        return zyl::ErrorE::Ok;
    }
    IVendorManager* vendor = findVendorManager(action->id);
    zyl::ErrorE const result =
        vendor == nullptr ? zyl::ErrorE::Ok : vendor->authorize(action->id, action->token, action->authorizedBy);
    if (result == zyl::ErrorE::Ok) {
        if (authorized != nullptr) *authorized = action->id;
        return result;
    }
    // The vendor refused: put back what this call wrote, unless the record changed meanwhile.
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        auto it = cps.find(action->id);
        if (it != cps.end()) {
            RegisteredCP& record = it->second;
            if (record.status.authorized.value() && record.authorizedBy == action->authorizedBy &&
                record.status.token.value() == action->token) {
                before->restore(record);
                propagatePowerLimitToConsumer(record);
            }
        }
    }
    LOG_DEBUG("[GeneralCPManager] CP {} authorization refused by vendor: {}", action->id.toString(),
              static_cast<int>(result));
    return result;
}

zyl::ErrorE GeneralCPManager::authorize(InternalId const& id, zyl::String const& token,
                                        AuthorizedByE source) {
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        auto it = cps.find(id);
        if (it == cps.end()) {
            LOG_WARN("[GeneralCPManager] authorize: CP {} not found", id.toString());
            return zyl::ErrorE::NotFound;
        }
        RegisteredCP const& record = it->second;
        if (record.status.authorized.value() && record.authorizedBy == source &&
            record.status.token.value() == token) {
            LOG_INFO("[GeneralCPManager] CP {} already authorized by {} with same token; treating as success",
                     id.toString(), authorizedByToString(source));
            return zyl::ErrorE::Ok;
        }
    }
    IVendorManager* vendor = findVendorManager(id);
    if (vendor == nullptr) {
        LOG_WARN("[GeneralCPManager] authorize: no vendor manager for CP {}", id.toString());
        return zyl::ErrorE::NotFound;
    }
    zyl::ErrorE const result = vendor->authorize(id, token, source);
    if (result != zyl::ErrorE::Ok) {
        return result;
    }
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it != cps.end()) {
        authorizeRecord(it->second, token, source, zyl::String());
        propagatePowerLimitToConsumer(it->second);
        LOG_INFO("[GeneralCPManager] CP {} authorized by {} with token {}", id.toString(),
                 authorizedByToString(source), kesl::rfid::maskedUid(token));
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE GeneralCPManager::authorizeByConnectorId(unsigned int connectorId, zyl::String const& token,
                                                     AuthorizedByE source) {
    zyl::Optional<InternalId> const id = findByConnectorId(connectorId);
    if (!id.hasValue()) {
        LOG_WARN("[GeneralCPManager] authorizeByConnectorId: connector {} not found", connectorId);
        return zyl::ErrorE::NotFound;
    }
    return authorize(*id, token, source);
}

zyl::ErrorE GeneralCPManager::deauthorizeByConnectorId(unsigned int connectorId, AuthorizedByE source,
                                                       common::StopReasonE reason) {
    zyl::Optional<InternalId> const id = findByConnectorId(connectorId);
    if (!id.hasValue()) {
        LOG_WARN("[GeneralCPManager] deauthorizeByConnectorId: connector {} not found", connectorId);
        return zyl::ErrorE::NotFound;
    }
    return deauthorize(*id, source, reason);
}

zyl::ErrorE GeneralCPManager::deauthorize(InternalId const& id, AuthorizedByE source, common::StopReasonE reason) {
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        auto it = cps.find(id);
        if (it == cps.end()) {
            return zyl::ErrorE::NotFound;
        }
        RegisteredCP const& record = it->second;
        if (!record.status.authorized.value()) {
            return zyl::ErrorE::Ok;
        }
        bool const permitted = source == AuthorizedByE::unknown || source == AuthorizedByE::remote ||
                               record.authorizedBy == AuthorizedByE::not_charging ||
                               record.authorizedBy == source;
        if (!permitted) {
            LOG_WARN(
                "[GeneralCPManager] Deauthorize rejected for CP {}: requestSource={} does not match "
                "authorizationSource={}",
                id.toString(), authorizedByToString(source), authorizedByToString(record.authorizedBy));
            return zyl::ErrorE::RequestDenied;
        }
    }
    return _deauthorizeThroughVendor(id, reason);
}

zyl::ErrorE GeneralCPManager::_deauthorizeThroughVendor(InternalId id, common::StopReasonE reason) {
    IVendorManager* vendor = findVendorManager(id);
    if (vendor == nullptr) {
        return zyl::ErrorE::NotFound;
    }
    // An authorisation withdrawn before charging began: no stop follows from the charge point,
    // the listeners are told of the end here
    CPEventData withdrawn;
    withdrawn.event = CPEventE::Deauthorized;
    withdrawn.internalId = id;
    withdrawn.session.internalId = id;
    withdrawn.session.stopReason = reason;
    bool withoutSession = false;
    uint64_t authorizations = 0;
    {
        // The stop the vendor reports (at once or later) carries this reason
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        auto it = cps.find(id);
        if (it != cps.end()) {
            authorizations = it->second.authorizations;
        }
        if (it != cps.end() && it->second.sessionActive) {
            it->second.requestedStopReason = reason;
        } else if (it != cps.end() && it->second.status.authorized.value()) {
            withoutSession = true;
            withdrawn.session.token = it->second.status.token.value();
            withdrawn.session.authorizedBy = it->second.authorizedBy;
        }
    }
    zyl::ErrorE const result = vendor->deauthorize(id);
    if (result != zyl::ErrorE::Ok) {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        auto it = cps.find(id);
        if (it != cps.end()) {
            it->second.requestedStopReason = common::StopReasonE::unknown;
        }
        return result;
    }
    bool rememberedZone = false;
    zyl::Optional<uint32_t> zone;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        auto it = cps.find(id);
        // An authorisation the charge point told (or the manager gave) meanwhile came after the
        // withdrawal: the charge point holds it
        if (it != cps.end() && it->second.authorizations != authorizations) {
            LOG_INFO("[GeneralCPManager] CP {} deauthorized, authorized again meanwhile", id.toString());
        } else if (it != cps.end()) {
            RegisteredCP& record = it->second;
            detail::clearAuthorization(record);
            if (detail::vehiclePresent(record)) {
                record.status.charging_state.set(zyl::String("charging_done"));
                record.status.charging.set(false);
                zone = record.config.led_zone_index.value();
                rememberedZone = true;
            }
            LOG_INFO("[GeneralCPManager] CP {} deauthorized", id.toString());
        }
        if (withoutSession) {
            queueForListeners(withdrawn);
        }
    }
    if (rememberedZone) {
        led::setPersistentEffectIfZoned(zone, PersistentEffectE::ChargingDone);
    }
    if (withoutSession) {
        tellListeners();
    }
    return result;
}

zyl::ErrorE GeneralCPManager::deauthorize(zyl::String const& token) {
    zyl::Optional<InternalId> chosen;
    bool clearedPending = false;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        for (auto& [id, record] : cps) {
            if (record.status.token.value() != token) {
                continue;
            }
            if (record.status.auth_pending.value()) {
                clearPending(record);
                clearedPending = true;
                LOG_INFO("[GeneralCPManager] Cleared pending auth for CP {} (token {})", id.toString(),
                         kesl::rfid::maskedUid(token));
            } else if ((record.status.authorized.value() || record.sessionActive) && !chosen.hasValue()) {
                chosen = id;
            }
        }
    }
    if (chosen.hasValue()) {
        return deauthorize(*chosen, AuthorizedByE::unknown);
    }
    return clearedPending ? zyl::ErrorE::Ok : zyl::ErrorE::NotFound;
}

bool GeneralCPManager::dropPendingAuthorization(InternalId const& id) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    auto it = cps.find(id);
    if (it == cps.end() || !it->second.status.auth_pending.value()) {
        return false;
    }
    RegisteredCP& record = it->second;
    // Its members are the pending one's only while nothing else authorised the charge point
    if (record.status.authorized.value()) {
        record.status.auth_pending.set(false);
    } else {
        clearPending(record);
    }
    g_pendingSince.erase(id);
    LOG_INFO("[GeneralCPManager] Pending auth on CP {} dropped", id.toString());
    return true;
}

void GeneralCPManager::deauthorizeBySource(AuthorizedByE source) {
    std::vector<InternalId> ids;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        for (auto const& [id, record] : cps) {
            if (record.status.authorized.value() && record.status.authorized_by.value() == source) {
                ids.push_back(id);
            }
        }
    }
    for (InternalId const& id : ids) {
        LOG_INFO("[GeneralCPManager] Deauthorizing CP {} (protocol {} disabled)", id.toString(),
                 authorizedByToString(source));
        bool stillAuthorized = false;
        {
            zyl::LockGuard<zyl::Mutex> lock(mutex);
            auto it = cps.find(id);
            stillAuthorized = it != cps.end() && it->second.status.authorized.value();
        }
        if (stillAuthorized) {
            _deauthorizeThroughVendor(id, common::StopReasonE::local);
        }
    }
    if (!ids.empty()) {
        LOG_INFO("[GeneralCPManager] Stopped {} charging session(s) for disabled protocol {}", ids.size(),
                 authorizedByToString(source));
    }
}

void GeneralCPManager::checkAuthTimers(bool autoAuthorize, bool maintenanceMode) {
    if (maintenanceMode) {
        // Once on entering maintenance: pending authorisations are dropped, the rest withdrawn.
        std::vector<InternalId> ids;
        {
            zyl::LockGuard<zyl::Mutex> lock(mutex);
            if (m_maintenanceHandled) {
                return;
            }
            m_maintenanceHandled = true;
            for (auto& [id, record] : cps) {
                if (record.status.authorized.value() || record.status.auth_pending.value() ||
                    record.sessionActive) {
                    ids.push_back(id);
                    if (record.status.auth_pending.value()) {
                        clearPending(record);
                    }
                }
            }
        }
        for (InternalId const& id : ids) {
            LOG_INFO("[GeneralCPManager] Maintenance mode — deauthorizing CP {}", id.toString());
            deauthorize(id, AuthorizedByE::unknown);
        }
        return;
    }
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        m_maintenanceHandled = false;
        // A pending authorisation belongs to the charge points it was made for while it waits;
        // after the wait it is dropped, never handed to a later car
        int64_t const timeout = g_pendingTimeoutMs.load();
        int64_t const now = detail::nowUtcMs();
        for (auto& [id, record] : cps) {
            auto const since = g_pendingSince.find(id);
            if (!record.status.auth_pending.value() || since == g_pendingSince.end()) {
                g_pendingSince.erase(id);
            } else if (timeout > 0 && now - since->second >= timeout) {
                LOG_INFO("[GeneralCPManager] Pending auth on CP {} timed out — dropped", id.toString());
                clearPending(record);
                g_pendingSince.erase(since);
            }
        }
    }

    if (AuthTimerManager::enabled()) {
        bool windowOpen = false;
        {
            zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
            InternalId timerId;
            windowOpen = AuthTimerManager::_mayAuthorize(timerId);
        }
        std::vector<InternalId> ids;
        if (windowOpen) {
            {
                zyl::LockGuard<zyl::Mutex> lock(mutex);
                m_timerWindow = TimerWindowE::Open;
                for (auto const& [id, record] : cps) {
                    if (detail::isIdle(record)) {
                        ids.push_back(id);
                    }
                }
            }
            _authorizeAutomatically(ids, "timer", AuthorizedByE::timer, "Timer active");
            return;
        }
        {
            // Once when the window is seen closed: timer authorisations and pending ones go.
            zyl::LockGuard<zyl::Mutex> lock(mutex);
            if (m_timerWindow != TimerWindowE::Closed) {
                m_timerWindow = TimerWindowE::Closed;
                for (auto& [id, record] : cps) {
                    if (record.authorizedBy == AuthorizedByE::timer &&
                        (record.status.authorized.value() || record.status.auth_pending.value())) {
                        ids.push_back(id);
                        if (record.status.auth_pending.value()) {
                            clearPending(record);
                        }
                    }
                }
            }
        }
        for (InternalId const& id : ids) {
            LOG_INFO("[GeneralCPManager] Timer window ended — deauthorizing CP {}", id.toString());
            deauthorize(id, AuthorizedByE::unknown);
        }
    } else {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        m_timerWindow = TimerWindowE::Unknown;
    }

    if (autoAuthorize) {
        std::vector<InternalId> ids;
        {
            zyl::LockGuard<zyl::Mutex> lock(mutex);
            for (auto const& [id, record] : cps) {
                if (detail::isIdle(record)) {
                    ids.push_back(id);
                }
            }
        }
        _authorizeAutomatically(ids, "auto", AuthorizedByE::auto_, "Auto-authorize");
    }
}

void setPendingAuthorizationTimeout(std::chrono::seconds timeout) {
    g_pendingTimeoutMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

std::chrono::seconds pendingAuthorizationTimeout() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(g_pendingTimeoutMs.load()));
}

void GeneralCPManager::_authorizeAutomatically(std::vector<InternalId> const& ids, char const* token,
                                               AuthorizedByE source, char const* reason) {
    for (InternalId const& id : ids) {
        bool retry = false;
        {
            zyl::LockGuard<zyl::Mutex> lock(mutex);
            retry = m_automaticRetries.count(id) != 0;
        }
        // A charge point whose vendor keeps refusing is retried on every pass; logged once.
        if (retry) {
            LOG_DEBUG("[GeneralCPManager] {} — authorizing CP {}", reason, id.toString());
        } else {
            LOG_INFO("[GeneralCPManager] {} — authorizing CP {}", reason, id.toString());
        }
        zyl::ErrorE const result = authorizeSession(token, source, id);
        if (result != zyl::ErrorE::Ok && !retry) {
            LOG_WARN("[GeneralCPManager] CP {} refused authorization by {}: {}", id.toString(),
                     authorizedByToString(source), static_cast<int>(result));
        }
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        if (result == zyl::ErrorE::Ok) {
            m_automaticRetries.erase(id);
        } else if (cps.count(id) != 0) {
            m_automaticRetries.insert(id);
        }
    }
}

std::vector<InternalId> GeneralCPManager::getCPsWithToken(zyl::String const& token,
                                                          AuthorizedByE source) const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    std::vector<InternalId> ids;
    for (auto const& [id, record] : cps) {
        if (record.status.token.value() == token && record.authorizedBy == source &&
            (record.status.authorized.value() || record.status.auth_pending.value() ||
             record.sessionActive)) {
            ids.push_back(id);
        }
    }
    return ids;
}

void GeneralCPManager::showRfidAcceptedEffect(std::vector<InternalId> const& ids) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    for (InternalId const& id : ids) {
        auto it = cps.find(id);
        if (it != cps.end()) {
            led::setTemporaryEffectIfZoned(it->second.config.led_zone_index.value(),
                                           TemporaryEffectE::RFIDAccepted);
        }
    }
}

void GeneralCPManager::showRfidRejectedEffect() {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    for (auto const& entry : cps) {
        led::setTemporaryEffectIfZoned(entry.second.config.led_zone_index.value(),
                                       TemporaryEffectE::RFIDRejected);
    }
}

void GeneralCPManager::addEventListener(CPEventListener* listener) {
    if (listener == nullptr) {
        return;
    }
    zyl::LockGuard<zyl::Mutex> lock(listenerMutex);
    listeners.insert(listener);
}

void GeneralCPManager::addEventListener(CPEventListener* listener, zyl::Function<void()> const& reading) {
    if (listener == nullptr) {
        return;
    }
    {
        zyl::LockGuard<zyl::Mutex> lock(listenerMutex);
        ++noticesHeld;
    }
    struct Release {
        GeneralCPManager& manager;
        CPEventListener* listener;
        bool read = false;
        ~Release() {
            {
                zyl::LockGuard<zyl::Mutex> lock(manager.listenerMutex);
                --manager.noticesHeld;
                if (read) manager.listeners.insert(listener);
            }
            manager.tellListeners();
        }
    } release{*this, listener};
    if (reading) {
        reading();
    }
    release.read = true;
}

void GeneralCPManager::removeEventListener(CPEventListener* listener) {
    zyl::LockGuard<zyl::Mutex> lock(listenerMutex);
    listeners.erase(listener);
}

bool GeneralCPManager::rfidEventFilter(zyl::event::EventBase& event) {
    LOG_DEBUG("[GeneralCPManager] RFID event observed: type={}", event.id());
    return false;
}

}  // namespace kesl::cp
