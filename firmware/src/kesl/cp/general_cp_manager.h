#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "kesl/cp/cp_common.h"
#include "kesl/cp/cp_event.h"
#include "kesl/cp/cp_factory.h"
#include "kesl/cp/cp_records.h"
#include "kesl/cp/internal_id.h"
#include "kesl/cp/vendor_manager.h"
#include "kesl/event/event_base.h"
#include "kesl/event/event_channel.h"
#include "zyl/error.h"
#include "zyl/function.h"
#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/optional.h"
#include "zyl/string.h"
#include "zyl/time.h"

namespace kesl {
class CurrentConsumerBase;
}

namespace kesl::cp {

// The manager's live record of one charge point.
struct RegisteredCP {
    // Per-session price overrides; empty members keep the configured value.
    struct SessionPricing {
        zyl::Optional<float> pricePerKwh;
        zyl::Optional<float> feePerSession;
        zyl::Optional<zyl::String> feeCurrency;
        zyl::Optional<float> feeOccupancyAfterChargingDone;
        zyl::Optional<unsigned int> feeOccupancyAfterChargingDoneSec;
        zyl::Optional<float> feeOccupancyAfterSessionStart;
        zyl::Optional<unsigned int> feeOccupancyAfterSessionStartSec;

        void clear();
    };

    static constexpr uint64_t NO_ENERGY_CAP = 4294967295u;

    InternalId id;
    common::CurrentFlowE currentFlow = common::CurrentFlowE::ac;
    general::DeveloperConfig config;
    general::GeneralStatus status;
    general::GeneralInfo info;
    bool sessionActive = false;
    ChargingSessionData session;
    // The charge point's register as of `session.lastEnergy` (Wh); negative when its reading
    // came without one. Status reports move the register between session readings.
    float readingRegisterWh = -1.0f;
    kesl::CurrentConsumerBase* consumer = nullptr;  // not owned
    // Up-time of the hardware's last status report; 0 means none yet.
    zyl::time::Millis lastStatusUpdate{0};
    // When a non-empty object, what configSave() writes for this charge point.
    nlohmann::json vendorConfig;
    common::AuthorizedByE authorizedBy = common::AuthorizedByE::not_charging;
    // Counts the authorisations the record took: one taken while a deauthorisation goes through
    // the vendor is not withdrawn by it.
    uint64_t authorizations = 0;
    // UID of the card behind the authorisation (given or pending); empty for other sources.
    zyl::String cardUid;
    // Why the session ends when the stop a deauthorisation asked for arrives; unknown: none asked.
    common::StopReasonE requestedStopReason = common::StopReasonE::unknown;
    std::vector<zyl::String> emergencyPauseReasons;
    // Wh; above NO_ENERGY_CAP - 1 means no cap.
    uint64_t sessionEnergyCapWh = NO_ENERGY_CAP;
    SessionPricing pricing;
    // Charging-report row of the open session; 0 when the session has none.
    unsigned long reportId = 0;
    // The open session was taken back at start-up and its charge point has not yet told whether
    // the car is still there; `restoredLastRecord` is the UTC ms of its report's last record.
    bool restoredUnconfirmed = false;
    int64_t restoredLastRecord = 0;
};

// Registry of the station's charge points and owner of their sessions. No thread of its
// own: every operation runs on its caller's thread under `mutex`.
//
// Lock order: `mutex`, then the device model, then the configuration manager; `mutex`, then
// the current limiter (a consumer releases its own lock before it calls the limiter), the
// database and the LEDs. Vendor managers, listeners and the event callback are called with
// `mutex` released; listeners run under `listenerMutex` alone. Neither mutex is recursive.
// `noticeMutex` is taken last, under either.
class GeneralCPManager {
public:
    // A vendor call decided under `mutex` and made after its release.
    struct DeferredVendorAction {
        InternalId id;
        zyl::String token;
        common::AuthorizedByE authorizedBy = common::AuthorizedByE::unknown;
        bool authorize = false;  // true: authorize(id, token, authorizedBy); false: deauthorize(id)
    };

    // The process-wide manager. Further instances exist only in tests.
    static GeneralCPManager& instance();

    GeneralCPManager();
    virtual ~GeneralCPManager();
    GeneralCPManager(GeneralCPManager const&) = delete;
    GeneralCPManager& operator=(GeneralCPManager const&) = delete;

    // Under `mutex`: factories, configuration and the charge points it names.
    void init();
    // Start-up wiring. registerFactories(), configLoad(), configSave() and
    // bootstrapFromConfig() expect the caller to hold `mutex`.
    void registerFactories();
    void registerVendorManager(IVendorManager* manager);
    IVendorManager* findVendorManager(InternalId id) const;
    zyl::ErrorE configLoad();
    zyl::ErrorE configSave() const;

    // Registry.
    zyl::ErrorE registerCP(InternalId id, common::CurrentFlowE flow, kesl::CurrentConsumerBase* consumer);
    // As registerCP with `mutex` held by the caller; also shows the Init effect.
    zyl::ErrorE registerCPNoLock(InternalId id, common::CurrentFlowE flow,
                                 kesl::CurrentConsumerBase* consumer);
    // Drops the record (completing an open session) without touching the configuration.
    void unregisterCP(InternalId id);
    // Deletes the charge point for good: tombstone, id released, configuration saved.
    zyl::ErrorE removeCP(InternalId id, bool force);
    // Applies the keys of `data` that `privilege` may change. Every applicable key is checked
    // first: a wrongly typed value changes nothing and gives ParserError.
    zyl::ErrorE updateCP(InternalId id, nlohmann::json const& data, PrivilegesE privilege);

    // Views; an unknown id gives NotFound and leaves `out` untouched.
    zyl::ErrorE userGetConfig(InternalId id, general::UserConfig& out) const;
    zyl::ErrorE userSetConfig(InternalId id, general::UserConfig const& in);
    zyl::ErrorE developerGetConfig(InternalId id, general::DeveloperConfig& out) const;
    zyl::ErrorE developerSetConfig(InternalId id, general::DeveloperConfig const& in,
                                   nlohmann::json const* extra);
    zyl::ErrorE userGetInfo(InternalId id, general::GeneralInfo& out) const;
    zyl::ErrorE userGetStatus(InternalId id, general::GeneralStatus& out) const;

    nlohmann::json vendorConfigJsonGet(InternalId id) const;
    // Merges each update into the charge point's vendor document (one without a document starts
    // from its serialised configuration), then saves the section; returns the save's result.
    zyl::ErrorE updateVendorConfigsAndSave(std::vector<std::pair<InternalId, nlohmann::json>> const& updates);
    std::vector<InternalId> getIds() const;
    CPList list() const;
    // The charge point of connector `connectorId` (1-based) in connectorMap(), or none.
    zyl::Optional<InternalId> findByConnectorId(unsigned int connectorId) const;
    // The connector numbering every protocol uses: element i is the charge point of connector i + 1.
    // A configured connector id in 1..N (N charge points) that no other charge point has is kept;
    // the others take the free numbers in ascending id order.
    std::vector<InternalId> connectorMap() const;
    // The connector number of a charge point; 0 when it has none.
    unsigned int connectorIdOf(InternalId const& id) const;

    // Authorisation.
    // `cardUid`: the UID of the card read for this authorisation, empty when no card was read;
    // the session's charging report names it. `authorized`, when given, gets the charge point
    // authorised with its car (none when the token was only made pending).
    zyl::ErrorE authorizeSession(zyl::String const& token, common::AuthorizedByE source,
                                 zyl::Optional<InternalId> target, zyl::String const& cardUid = zyl::String(),
                                 zyl::Optional<InternalId>* authorized = nullptr);
    zyl::ErrorE authorize(InternalId const& id, zyl::String const& token, common::AuthorizedByE source);
    zyl::ErrorE authorizeByConnectorId(unsigned int connectorId, zyl::String const& token,
                                       common::AuthorizedByE source);
    // `reason`: what the charging report (and the protocols) give as the end of a session this
    // deauthorisation stops, where the charge point reports no more specific reason.
    zyl::ErrorE deauthorize(InternalId const& id, common::AuthorizedByE source,
                            common::StopReasonE reason = common::StopReasonE::local);
    zyl::ErrorE deauthorize(zyl::String const& token);
    // Drops the charge point's pending authorisation (any source); false when it held none.
    bool dropPendingAuthorization(InternalId const& id);
    // deauthorize() on the charge point found as by authorizeByConnectorId; NotFound when none.
    zyl::ErrorE deauthorizeByConnectorId(unsigned int connectorId, common::AuthorizedByE source,
                                         common::StopReasonE reason = common::StopReasonE::local);
    void deauthorizeBySource(common::AuthorizedByE source);
    // Periodic check of maintenance mode, authorisation timers and automatic authorisation.
    void checkAuthTimers(bool autoAuthorize, bool maintenanceMode);
    std::vector<InternalId> getCPsWithToken(zyl::String const& token, common::AuthorizedByE source) const;
    void showRfidAcceptedEffect(std::vector<InternalId> const& ids);
    void showRfidRejectedEffect();
    void addEventListener(CPEventListener* listener);
    // Runs `reading`, then adds the listener: the events of changes made meanwhile are held back
    // and told after it, to the listener too (no event falls between what it read and what it hears).
    void addEventListener(CPEventListener* listener, zyl::Function<void()> const& reading);
    void removeEventListener(CPEventListener* listener);
    static bool rfidEventFilter(zyl::event::EventBase& event);

    // Events and sessions.
    void handleCPEvent(CPEventData const& event);
    void setEmergencyPause(InternalId id, bool pause, zyl::String const& reason);
    void updateCPStatus(InternalId id, general::GeneralStatus const& status);
    // The caller holds `mutex`.
    void applyPushedStatus(RegisteredCP& record, general::GeneralStatus const& pushed);
    // The caller holds `mutex`.
    void endChargingSession(InternalId id);
    void handleChargingStarted(RegisteredCP& record, CPEventData const& event);
    void handleChargingUpdate(RegisteredCP& record, CPEventData const& event);
    void handleChargingStopped(RegisteredCP& record, CPEventData const& event);
    void propagatePowerLimitToConsumer(RegisteredCP& record);
    // The charging report of a session that ended before its charge point delivered energy (a
    // protocol's transaction open from `startTime` until `stopTime`, UTC ms): its row, 0 when none
    // was written.
    unsigned long reportSessionWithoutEnergy(InternalId id, int64_t startTime, int64_t stopTime,
                                             zyl::String const& token, common::AuthorizedByE authorizedBy,
                                             common::StopReasonE reason);
    // Queues the event and tells the listeners (`mutex` released).
    void notifyEventListeners(CPEventData const& event);
    // The caller holds `mutex`: the event is told after every event queued before it, in the
    // order the changes they tell were made, whichever thread tells them.
    void queueForListeners(CPEventData const& event);
    // Tells the listeners the queued events, oldest first (`mutex` released, takes
    // `listenerMutex`). Once it returns, each event queued before the call has been told, by
    // this thread or another, unless a reading of addEventListener holds them: they are told
    // as it ends.
    void tellListeners();

    // Start-up and shutdown.
    zyl::ErrorE bootstrapFromConfig();
    void restoreInterruptedSessions(bool restore, long maxDowntimeSec);
    // The caller holds `mutex`. Once the charge point of a restored session is heard from, the
    // session goes on when the car is there; otherwise it ends at its last record (reason
    // power_loss) and `ended` is the ChargingEnded event for the listeners, with true returned.
    bool settleRestoredSession(RegisteredCP& record, CPEventData& ended);
    void finalizeAllActiveSessions();

    // Held alone by every change and most reads; list() shares it, so that the HTTP API's
    // request threads asking for the list do not queue behind each other.
    mutable zyl::SharedMutex mutex;
    mutable zyl::Mutex listenerMutex;
    mutable zyl::Mutex noticeMutex;
    std::deque<CPEventData> notices;  // queued for the listeners, under `noticeMutex`
    int noticesHeld = 0;              // readings of addEventListener under way, under `listenerMutex`
    std::map<InternalId, RegisteredCP, zyl::Less<InternalId>> cps;
    std::set<CPEventListener*, zyl::Less<CPEventListener*>> listeners;
    std::vector<zyl::Function<void(CPFactoryRegistry&)>> factoryRegistrars;
    // Registered during start-up only, then read without a lock.
    std::vector<IVendorManager*> vendorManagers;
    zyl::Function<void(CPEventData const&)> eventCallback;
    zyl::event::channel::EventReceiver rfidEventReceiver;

    // Charging-report row of the charge point's open session; 0 when none (or no such charge point).
    unsigned long reportIdOf(InternalId const& id) const;
    // The open session's report ends now (with `reason`) and the charge goes on in a new one
    // under `token`: a session that changes hands without a pause. The new row; 0 when no
    // session with a report is open.
    // `at`: the session's reading when it changed hands, when not negative and not above the
    // reading now (a worker that got to it late): the energy since goes to the new report.
    // `row`, when not 0: the report the caller knows the charge by; an open report that is
    // another one (that charge ended, a later one began meanwhile) is not split.
    unsigned long splitReport(InternalId const& id, zyl::String const& token, common::AuthorizedByE authorizedBy,
                              common::StopReasonE reason, float at = -1.0f, unsigned long row = 0);
    // The reading of the charge point's open session (Wh); negative when none. Given
    // `registerWh`, the charge point's own register as the caller read it, the reading as of that
    // register: a status report can move the register before the session's reading follows.
    float sessionReadingOf(InternalId const& id, float registerWh = -1.0f) const;

private:
    zyl::ErrorE _registerLocked(InternalId id, common::CurrentFlowE flow, kesl::CurrentConsumerBase* consumer,
                                bool showInit);
    // Vendor deauthorisation of one charge point and recording of its outcome; no permission check.
    zyl::ErrorE _deauthorizeThroughVendor(InternalId id, common::StopReasonE reason);
    void _runDeferred(std::vector<DeferredVendorAction> const& actions);
    void _authorizeAutomatically(std::vector<InternalId> const& ids, char const* token,
                                 common::AuthorizedByE source, char const* reason);
    // connectorMap() with `mutex` held.
    std::vector<InternalId> _connectorMapLocked() const;
    // connectorIdOf() with `mutex` held.
    unsigned int _connectorIdOfLocked(InternalId const& id) const;

    // Vendor calls decided while an event is applied (guarded by `mutex`); handleCPEvent runs
    // them after the release.
    std::vector<DeferredVendorAction> m_deferred;
    // State of checkAuthTimers between passes (guarded by `mutex`): each condition acts
    // once per transition.
    enum class TimerWindowE { Unknown, Open, Closed };
    bool m_maintenanceHandled = false;
    TimerWindowE m_timerWindow = TimerWindowE::Unknown;
    // Charge points whose last automatic authorisation the vendor refused; retried quietly.
    std::set<InternalId, zyl::Less<InternalId>> m_automaticRetries;
    // Charge points whose configured connector id was warned about, with that id and the
    // charge-point count then (guarded by `mutex`): one warning per configuration.
    mutable std::map<InternalId, std::pair<uint32_t, size_t>, zyl::Less<InternalId>> m_connectorWarnings;
};

}  // namespace kesl::cp
