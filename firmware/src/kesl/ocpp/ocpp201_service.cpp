/*
 * Runs the station's side of an OCPP 2.0.1 connection. Ocpp201Service is a thin front that
 * forwards to an Impl created by init(), and answers with a fixed result while there is none. The
 * Impl owns a worker thread that creates the stack's charge point, registers with BootNotification
 * and then, turn by turn, sends statuses, stored events and heartbeats. Charge point events arrive
 * through onCPEvent(), which only notes them in a queue for the worker. Authorisation is the
 * exception: it calls the central system on the caller's own thread, with a shared lock keeping
 * the charge point alive meanwhile.
 */
#include "kesl/ocpp/ocpp201_service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/ocpp/ocpp201_service_impl.h"
#include "log/logging.h"
#include "messages/ocpp20/authorize.h"
#include "messages/ocpp20/boot_notification.h"
#include "messages/ocpp20/heartbeat.h"
#include "messages/ocpp20/status_notification.h"

namespace kesl {

using namespace ::ocpp::types::ocpp20;
using namespace ::ocpp::messages::ocpp20;
using protocol::IProtocolService;
using protocol::ProtocolConnectionStatusE;
using Impl = Ocpp201Service::Ocpp201ServiceImpl;

namespace {

// The rest between two worker turns, and so about the longest a queued event waits on an idle
// worker.
constexpr auto kTurn = std::chrono::milliseconds(100);
constexpr auto kFirstBootBackOff = std::chrono::seconds(5);
// Failed boot calls are retried after 5, 10, 20, 40, 80, 160 and then every 300 seconds.
constexpr auto kMaxBootBackOff = std::chrono::seconds(300);
// Used when the central system answers without accepting and names no interval of its own.
constexpr auto kDefaultBootRetry = std::chrono::seconds(30);
constexpr auto kStatusRetry = std::chrono::seconds(5);
constexpr auto kReconcileEvery = std::chrono::seconds(5);

// Beside the stack's database, which is recreated at every start.
std::filesystem::path storePathFor(const std::string& databasePath) {
    // Only the folder of the configured path is used: "data/stack.db" gives
    // "data/ocpp201-transactions.db", and an empty path falls back to ./ocpp.
    const std::filesystem::path db(databasePath.empty() ? "./ocpp/ocpp201.db" : databasePath);
    return db.parent_path() / "ocpp201-transactions.db";
}

}  // namespace

// ---- the service ---------------------------------------------------------------------------

Ocpp201Service::Ocpp201Service() = default;

// Defined here, where Ocpp201ServiceImpl is a complete type, because destroying m_impl has to
// destroy it.
Ocpp201Service::~Ocpp201Service() = default;

// The clocks reach an Impl only when init() builds it, so they must be set before init() to have
// an effect.
void Ocpp201Service::setClocks(SteadyClock steady, SystemClock system) {
    m_steady = std::move(steady);
    m_system = std::move(system);
}

void Ocpp201Service::init(const nlohmann::json& ocpp) {
    // Copied rather than moved out of the member, so that a later init() still finds the clocks
    // that were set.
    SteadyClock steady = m_steady ? m_steady : SteadyClock([] { return std::chrono::steady_clock::now(); });
    SystemClock system = m_system ? m_system : SystemClock([] { return std::chrono::system_clock::now(); });
    // Two steps on purpose: in a single assignment the new Impl would be constructed while the old
    // one, with its worker, was still alive.
    m_impl = zyl::UniquePtr<Ocpp201ServiceImpl>();  // the old one stops first
    m_impl = zyl::UniquePtr<Ocpp201ServiceImpl>(new Ocpp201ServiceImpl(ocpp, std::move(steady), std::move(system)));
}

// The callback lives in the Impl, so it has to be set after init(), and again after each further
// init().
void Ocpp201Service::setConnectionStateCallback(std::function<void(ProtocolConnectionStatusE)> callback) {
    if (m_impl) m_impl->setConnectionStateCallback(std::move(callback));
}

bool Ocpp201Service::start() {
    if (!m_impl) {
        LOG_ERROR("OCPP 2.0.1 service started before init");
        return false;
    }
    // True means only that the worker was launched; whether it connects shows later in
    // connectionStatus() and the callback.
    m_impl->start();
    return true;
}

void Ocpp201Service::stop() {
    if (m_impl) m_impl->stop();
}

// After this the service is as before init(): start() fails until init() has run again.
void Ocpp201Service::destroy() {
    stop();
    m_impl = zyl::UniquePtr<Ocpp201ServiceImpl>();
    LOG_DEBUG("OCPP 2.0.1 service destroyed (impl released)");
}

bool Ocpp201Service::running() const { return m_impl && m_impl->running(); }

ProtocolConnectionStatusE Ocpp201Service::connectionStatus() const {
    return m_impl ? m_impl->connectionStatus() : ProtocolConnectionStatusE::Disconnected;
}

uint32_t Ocpp201Service::authorizeIdTag(const zyl::String& idTag, IProtocolService::IdTokenTypeE type) {
    if (!m_impl) return IProtocolService::AUTH_NOT_RUNNING;
    // Built with the explicit length, so the tag is not cut at an embedded null character.
    return m_impl->authorizeIdTag(std::string(idTag.c_str(), idTag.length()), type);
}

// ---- life cycle ----------------------------------------------------------------------------

Impl::Ocpp201ServiceImpl(const nlohmann::json& ocpp, SteadyClock steady, SystemClock system)
    : m_config(ocpp),
      m_handler(),
      m_store(storePathFor(m_config.databasePath())),
      m_steady(std::move(steady)),
      m_system(std::move(system)) {
    m_handler.setTransactionView(this);
}

// The worker must be joined before the members go: it uses them, and destroying a joinable
// std::thread ends the process.
Impl::~Ocpp201ServiceImpl() { stop(); }

int64_t Impl::unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(m_system().time_since_epoch()).count();
}

void Impl::setConnectionStateCallback(std::function<void(ProtocolConnectionStatusE)> callback) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = std::move(callback);
}

void Impl::notifyConnectionState() {
    // The callback runs with m_callbackLock held, so it cannot be replaced halfway through, and it
    // must not call setConnectionStateCallback() itself.
    std::lock_guard<std::mutex> lock(m_callbackLock);
    if (m_callback) m_callback(m_connectionStatus.load());
}

void Impl::onLinkChanged(bool connected) {
    if (connected) {
        m_linkUp.store(true);
        // Tells the next online turn to forget what was sent, so every EVSE's status is reported
        // afresh on the new link.
        m_relinked.store(true);
        // Until the registration is accepted the station counts as connecting (or rejected)
        if (m_registered.load()) setStatus(ProtocolConnectionStatusE::Connected);
    } else {
        // m_registered is left as it is: a station accepted before the link dropped counts as
        // Connected as soon as it is back. During a stop the status is left to stop() to set.
        m_linkUp.store(false);
        if (!m_stopRequested.load()) setStatus(ProtocolConnectionStatusE::Disconnected);
    }
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
    }
    m_wake.notify_all();
    notifyConnectionState();
}

void Impl::start() {
    if (m_running.load()) {
        LOG_WARN("OCPP 2.0.1 service already running");
        return;
    }
    // A worker that ended on its own is reaped first
    if (m_worker.joinable()) m_worker.join();
    // Everything left from an earlier run is cleared before the new thread can read it.
    m_stopRequested.store(false);
    m_registered.store(false);
    m_linkUp.store(false);
    setStatus(ProtocolConnectionStatusE::Connecting);
    m_handler.setConnectionStateCallback([this](bool connected) { onLinkChanged(connected); });
    // Set before the thread exists, because the worker clears it on exit. Set afterwards, it could
    // overwrite the false of a worker that failed at once, and the service would seem to run for
    // good.
    m_running.store(true);
    m_worker = std::thread(&Impl::workerLoop, this);
    LOG_INFO("OCPP 2.0.1 service started (worker thread spawned)");
}

void Impl::stop() {
    // A worker that ended on its own has cleared m_running but still needs its join, hence both
    // tests. As it joins, stop() must not be called from the worker thread.
    if (!m_running.load() && !m_worker.joinable()) return;
    LOG_DEBUG("OCPP 2.0.1 service stopping...");
    {
        // Set under the lock that pause() waits with; otherwise the notify could fall between its
        // test and its wait, and be missed.
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_stopRequested.store(true);
    }
    m_wake.notify_all();
    {
        // The stack's stop lets a call in flight on the worker end before it frees what it uses
        std::shared_lock<std::shared_mutex> lock(m_chargePointLock);
        // A shared lock is enough, and needed: authorizeIdTag() holds the same lock shared during
        // its call, and an exclusive one would wait for that call instead of ending it.
        if (m_chargePoint) {
            try {
                m_chargePoint->stop();
            } catch (const std::exception& e) {
                LOG_WARN("OCPP 2.0.1: Exception during stop: {}", e.what());
            } catch (...) {
                LOG_WARN("OCPP 2.0.1: Unknown exception during stop");
            }
        }
    }
    if (m_worker.joinable()) m_worker.join();
    {
        // Exclusive now: this waits until the last authorizeIdTag() has let go before the charge
        // point is freed.
        std::unique_lock<std::shared_mutex> lock(m_chargePointLock);
        m_chargePoint.reset();
    }
    m_running.store(false);
    m_linkUp.store(false);
    setStatus(ProtocolConnectionStatusE::Disconnected);
    notifyConnectionState();
    LOG_INFO("OCPP 2.0.1 service stopped");
}

bool Impl::pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(m_wakeLock);
    // True when the whole time has passed, false when a stop was requested. The predicate also
    // covers spurious wake-ups and a stop requested before the wait began.
    return !m_wake.wait_for(lock, duration, [this] { return m_stopRequested.load(); });
}

// ---- worker --------------------------------------------------------------------------------

void Impl::workerLoop() {
    LOG_DEBUG("OCPP 2.0.1 worker thread started");
    bool listening = false;
    try {
        if (createChargePoint()) {
            // A store that does not open is logged, not fatal: the service goes on without events
            // outliving a restart.
            if (!m_store.open()) LOG_ERROR("OCPP 2.0.1: Transaction events are not kept across restarts");
            m_queuedEvents.store(m_store.size());
            // The map comes before the listener, because onCPEvent() drops events of charge points
            // it cannot find there.
            buildConnectorMap();
            cp::GeneralCPManager::instance().addEventListener(this);
            listening = true;
            recoverStoredTransactions();
            // Read after the listener is in place: a change during this loop is already queued,
            // and the first turn applies it over the value read here.
            for (int e = 1; e <= evseCount(); ++e) {
                const zyl::Optional<cp::InternalId> id = idOf(e);
                if (id) m_current[e] = mapCPStatusToOCPP(id.value());
            }
            // The first BootNotification is due as soon as the link is up.
            m_nextBootAt = now();
            while (!m_stopRequested.load()) {
                workerTurn();
                pause(kTurn);
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR("OCPP 2.0.1 worker exception: {}", e.what());
        setStatus(ProtocolConnectionStatusE::Error);
    } catch (...) {
        LOG_ERROR("OCPP 2.0.1 worker unknown exception");
        setStatus(ProtocolConnectionStatusE::Error);
    }
    if (listening) {
        // The listener goes first, so nothing is added once the last queue has been worked off.
        cp::GeneralCPManager::instance().removeEventListener(this);
        // Sessions closed just before the stop (the device manager stops first) keep their end
        // events in the store; they go out after the next start
        try {
            // Guarded separately, as it runs outside the try above and an exception leaving the
            // thread function would end the process.
            processStatusQueue();
        } catch (const std::exception& e) {
            LOG_ERROR("OCPP 2.0.1 worker exception: {}", e.what());
        }
    }
    m_running.store(false);
    LOG_DEBUG("OCPP 2.0.1 worker thread exited");
}

bool Impl::createChargePoint() {
    // A configuration that cannot connect is refused before anything of the stack is created.
    const std::string problem = m_config.connectionProblem();
    if (!problem.empty()) {
        LOG_ERROR("OCPP 2.0.1: Not connecting: {}", problem);
        setStatus(ProtocolConnectionStatusE::Error);
        return false;
    }
    std::unique_ptr<::ocpp::chargepoint::ocpp20::IChargePoint20> created =
        ::ocpp::chargepoint::ocpp20::IChargePoint20::create(m_config, m_handler);
    if (!created) {
        LOG_ERROR("OCPP 2.0.1: Failed to create IChargePoint20");
        setStatus(ProtocolConnectionStatusE::Error);
        return false;
    }
    created->resetData();
    ::ocpp::chargepoint::ocpp20::IChargePoint20* chargePoint = created.get();
    {
        // Published before it is started, so that stop() can reach it and interrupt a start that
        // takes long. start() is then called through the plain pointer, without holding the lock.
        std::unique_lock<std::shared_mutex> lock(m_chargePointLock);
        m_chargePoint = std::move(created);
    }
    // The flag is tested again because a stop() that came before the publication found no charge
    // point to stop.
    if (m_stopRequested.load() || !chargePoint->start()) {
        // After a requested stop the charge point stays in place, as stop() stops and frees it
        // itself; only a genuine failure to start is cleaned up here.
        if (!m_stopRequested.load()) {
            LOG_ERROR("OCPP 2.0.1: Failed to start charge point");
            setStatus(ProtocolConnectionStatusE::Error);
            std::unique_lock<std::shared_mutex> lock(m_chargePointLock);
            m_chargePoint->stop();
            m_chargePoint.reset();
        }
        return false;
    }
    LOG_INFO("OCPP 2.0.1 Charge Point started. ID: {}", m_config.chargePointIdentifier());
    return true;
}

// One round of work. Events and local checks come first and run without a connection too, so what
// is sent further down already reflects them. Sending waits for online(), and a pending reset is
// looked at last, connected or not.
void Impl::workerTurn() {
    processStatusQueue();
    reconcileAvailability();
    recordReportRows();
    checkAuthorizationTimeouts();
    sendPeriodicMeterValues();
    sendClockAlignedMeterValues();
    if (m_linkUp.load() && !m_registered.load() && now() >= m_nextBootAt) sendBootNotification();
    if (online()) {
        // exchange() takes the flag and clears it in one step, so a reconnection during this turn
        // is kept for the next. Clearing the retry time lifts a delay left by a failure on the old
        // link.
        if (m_relinked.exchange(false)) {
            m_sent.clear();
            m_statusRetryAt = Clock::time_point{};
        }
        sendStatuses();
        drainEvents();
        if (now() - m_lastHeartbeat >= m_heartbeatInterval) sendHeartbeat();
    }
    runReset();
}

void Impl::sendBootNotification() {
    BootNotificationReq request;
    request.reason = BootReasonEnumType::PowerUp;
    request.chargingStation.model.assign(m_config.chargePointModel());
    request.chargingStation.vendorName.assign(m_config.chargePointVendor());
    const std::string serial = m_config.chargePointSerialNumber();
    // setValue() makes an optional field present, so it is called only when there is text to send.
    if (!serial.empty()) request.chargingStation.serialNumber.setValue().assign(serial);
    const std::string firmware = m_config.firmwareVersion();
    if (!firmware.empty()) request.chargingStation.firmwareVersion.setValue().assign(firmware);
    BootNotificationConf answer;
    std::string error;
    std::string message;
    // No lock is needed on the worker: stop() frees m_chargePoint only after joining this thread.
    if (!m_chargePoint->call(request, answer, error, message)) {
        LOG_WARN("OCPP 2.0.1: BootNotification call failed: {} - {}", error, message);
        m_bootBackOff = m_bootBackOff.count() == 0 ? kFirstBootBackOff : std::min(m_bootBackOff * 2, kMaxBootBackOff);
        m_nextBootAt = now() + m_bootBackOff;
        return;
    }
    // Any answer, even a rejection, shows that the call works, so the back-off starts over at 5
    // seconds.
    m_bootBackOff = std::chrono::seconds(0);
    const std::chrono::seconds interval(answer.interval);
    switch (answer.status) {
        case RegistrationStatusEnumType::Accepted:
            LOG_INFO("OCPP 2.0.1: BootNotification accepted");
            // The same field has two meanings: the heartbeat interval when accepted, the wait
            // before the next attempt otherwise. A zero leaves the present heartbeat interval
            // alone.
            if (interval.count() > 0) m_heartbeatInterval = interval;
            m_lastHeartbeat = now();
            m_registered.store(true);
            // Has every status sent again after a registration, as after a reconnection.
            m_relinked.store(true);
            // The link may have dropped while the answer was being handled, and then Connected
            // would be wrong.
            if (m_linkUp.load()) setStatus(ProtocolConnectionStatusE::Connected);
            notifyConnectionState();
            return;
        case RegistrationStatusEnumType::Rejected:
            LOG_WARN("OCPP 2.0.1: BootNotification rejected");
            setStatus(ProtocolConnectionStatusE::Rejected);
            break;
        default:
            LOG_WARN("OCPP 2.0.1: BootNotification pending");
            break;
    }
    // An interval of 60 means another attempt in a minute; 0 means one in 30 seconds.
    m_nextBootAt = now() + (interval.count() > 0 ? interval : std::chrono::seconds(kDefaultBootRetry));
}

void Impl::sendHeartbeat() {
    HeartbeatReq request;
    HeartbeatConf answer;
    std::string error;
    std::string message;
    if (m_chargePoint->call(request, answer, error, message)) LOG_DEBUG("OCPP 2.0.1: Heartbeat sent");
    // Moved on even when the call failed, so a failing heartbeat is tried once per interval and
    // not on every turn.
    m_lastHeartbeat = now();
}

void Impl::buildConnectorMap() {
    const std::vector<cp::InternalId> map = cp::GeneralCPManager::instance().connectorMap();
    // Both directions change under one lock, so no reader sees them disagree. EVSE ids start at 1:
    // map[0] is EVSE 1.
    std::lock_guard<std::mutex> lock(m_mapLock);
    m_idOf = map;
    m_evseOf.clear();
    for (size_t i = 0; i < map.size(); ++i) m_evseOf[map[i]] = static_cast<int>(i + 1);
    LOG_INFO("OCPP 2.0.1: Mapped {} CPs to EVSE IDs", map.size());
}

zyl::Optional<cp::InternalId> Impl::idOf(int evseId) const {
    std::lock_guard<std::mutex> lock(m_mapLock);
    // Ids from outside may be anything; those below 1 or past the map give an empty result instead
    // of a bad index.
    if (evseId < 1 || static_cast<size_t>(evseId) > m_idOf.size()) return zyl::Optional<cp::InternalId>();
    return zyl::Optional<cp::InternalId>(m_idOf[evseId - 1]);
}

int Impl::evseCount() const {
    std::lock_guard<std::mutex> lock(m_mapLock);
    return static_cast<int>(m_idOf.size());
}

Impl::ConnectorStatus Impl::mapCPStatusToOCPP(const cp::InternalId& id) const {
    cp::general::GeneralStatus status;
    if (cp::GeneralCPManager::instance().userGetStatus(id, status) != zyl::ErrorE::Ok) {
        return ConnectorStatus::Available;
    }
    // The order is the precedence: an offline charge point is Unavailable even if its last vehicle
    // state was an error.
    if (status.connection_state.value() == cp::common::ConnectionStateE::offline) return ConnectorStatus::Unavailable;
    if (status.vehicle_state.value() == cp::common::VehicleStateE::error) return ConnectorStatus::Faulted;
    if (status.vehicle_state.value() == cp::common::VehicleStateE::not_connected) return ConnectorStatus::Available;
    return ConnectorStatus::Occupied;
}

// Runs on the thread that raises the event, so it calls nothing remote and leaves the transaction
// work to the worker. Its three locks are taken one after another, never nested.
void Impl::onCPEvent(cp::CPEventData const& event) {
    int evse = 0;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        const auto it = m_evseOf.find(event.internalId);
        if (it == m_evseOf.end()) return;
        evse = it->second;
    }
    using cp::CPEventE;
    const CPEventE kind = event.event;
    std::string token(event.session.token.c_str(), event.session.token.length());
    bool locallyOwned = event.session.authorizedBy != cp::common::AuthorizedByE::ocpp;
    {
        // The charge point's pending token: from its authorisation until charging starts, it
        // stops, the vehicle leaves or the authorisation ends
        std::lock_guard<std::mutex> lock(m_pendingLock);
        const auto pending = m_pending.find(evse);
        // An event without a token borrows the pending one, and must do so before the erase below.
        // After Authorized with "A1", a ChargingStarted with an empty token is queued with "A1",
        // and the pending entry is gone.
        if (token.empty() && pending != m_pending.end()) {
            token = pending->second.idTag;
            locallyOwned = pending->second.locallyOwned;
        }
        if (kind == CPEventE::Authorized && !token.empty()) {
            // A further authorisation on the same EVSE replaces the entry and starts its time
            // anew.
            m_pending[evse] = PendingAuth{token, locallyOwned, event.internalId, now()};
        } else if (kind == CPEventE::ChargingStarted || kind == CPEventE::ChargingStopped ||
                   kind == CPEventE::ChargingEnded || kind == CPEventE::VehicleDisconnected ||
                   kind == CPEventE::Deauthorized || kind == CPEventE::AuthorizationCancelled) {
            m_pending.erase(evse);
        }
    }
    ConnectorStatus status;
    switch (kind) {
        case CPEventE::VehicleConnected:
        case CPEventE::ChargingStarted:
        case CPEventE::ChargingPaused:
        case CPEventE::ChargingResumed:
        case CPEventE::ChargingStopped:
        case CPEventE::ChargingEnded:
        case CPEventE::Authorized:
            status = ConnectorStatus::Occupied;
            break;
        case CPEventE::VehicleDisconnected:
            status = ConnectorStatus::Available;
            break;
        case CPEventE::Error:
            status = ConnectorStatus::Faulted;
            break;
        // Reserved serves as a marker inside the queue here and is replaced before it could be
        // sent.
        case CPEventE::ErrorsCleared:
        case CPEventE::ConnectionStateChanged:
            // Recomputed by the worker from the charge point's state
            status = ConnectorStatus::Reserved;
            break;
        default:
            // Deauthorized and AuthorizationCancelled end here: they have removed the pending
            // token above but queue nothing.
            return;
    }
    std::lock_guard<std::mutex> lock(m_statusQueueLock);
    m_statusQueue.push_back({evse, status, kind, event.internalId, std::move(token), locallyOwned});
}

void Impl::processStatusQueue() {
    std::vector<StatusQueueEntry> queue;
    {
        std::lock_guard<std::mutex> lock(m_statusQueueLock);
        // Swapped out under the lock, so events can go on arriving while the batch is worked
        // through in its order of arrival.
        queue.swap(m_statusQueue);
    }
    for (const StatusQueueEntry& entry : queue) {
        applyTransactionRules(entry);
        const ConnectorStatus status =
            entry.status == ConnectorStatus::Reserved ? mapCPStatusToOCPP(entry.cpId) : entry.status;
        // Only the last status of a batch remains. A vehicle that connects and leaves within one
        // turn ends as Available, and nothing is sent if that was the status sent last.
        m_current[entry.evseId] = status;
    }
}

void Impl::reconcileAvailability() {
    if (now() - m_lastReconcile < kReconcileEvery) return;
    m_lastReconcile = now();
    for (auto& current : m_current) {
        const zyl::Optional<cp::InternalId> id = idOf(current.first);
        if (!id) continue;
        // Compared only as Unavailable or not: a computed Occupied against a current Faulted
        // changes nothing, while a computed Unavailable against Occupied does.
        const ConnectorStatus computed = mapCPStatusToOCPP(id.value());
        // Only the charge point's reachability: the other states come with its events
        if ((computed == ConnectorStatus::Unavailable) == (current.second == ConnectorStatus::Unavailable)) continue;
        LOG_INFO("OCPP 2.0.1: EVSE {} is {} now", current.first,
                 computed == ConnectorStatus::Unavailable ? "unreachable" : "reachable");
        current.second = computed;
    }
}

void Impl::sendStatuses() {
    if (now() < m_statusRetryAt) return;
    for (const auto& current : m_current) {
        const auto sent = m_sent.find(current.first);
        // Skips what the central system already has; an EVSE with no entry in m_sent counts as
        // never reported.
        if (sent != m_sent.end() && sent->second == current.second) continue;
        LOG_INFO("OCPP 2.0.1: EVSE {} status -> {}", current.first, ConnectorStatusEnumTypeHelper.toString(current.second));
        StatusNotificationReq request;
        request.timestamp = ::ocpp::types::DateTime(static_cast<std::time_t>(unixNow()));
        request.connectorStatus = current.second;
        request.evseId = current.first;
        // Each EVSE is reported as having a single connector, number 1.
        request.connectorId = 1;
        StatusNotificationConf answer;
        std::string error;
        std::string message;
        if (!m_chargePoint->call(request, answer, error, message)) {
            // Sent again shortly, and at once after the next reconnection
            LOG_WARN("OCPP 2.0.1: StatusNotification call failed: {} - {}", error, message);
            // The first failure ends the round for all EVSEs. Those already noted in m_sent are
            // not repeated, and the rest follow after five seconds.
            m_statusRetryAt = now() + kStatusRetry;
            return;
        }
        m_sent[current.first] = current.second;
    }
}

uint32_t Impl::authorizeIdTag(const std::string& idTag, IProtocolService::IdTokenTypeE type) {
    if (!m_running.load()) return IProtocolService::AUTH_NOT_RUNNING;
    // Held shared until the answer is in, so stop() can interrupt the call but cannot free the
    // charge point beneath it.
    std::shared_lock<std::shared_mutex> lock(m_chargePointLock);
    if (!m_chargePoint) return IProtocolService::AUTH_NOT_RUNNING;
    if (!online()) return IProtocolService::AUTH_NOT_CONNECTED;
    AuthorizeReq request;
    request.idToken.idToken.assign(idTag);
    // Every type other than ISO15693 goes out as ISO14443.
    request.idToken.type = type == IProtocolService::IdTokenTypeE::ISO15693 ? IdTokenEnumType::ISO15693
                                                                             : IdTokenEnumType::ISO14443;
    AuthorizeConf answer;
    std::string error;
    std::string message;
    // A call without an answer says nothing about the tag, so it is reported as a missing
    // connection and not as a rejection.
    if (!m_chargePoint->call(request, answer, error, message)) return IProtocolService::AUTH_NOT_CONNECTED;
    // Anything but Accepted, such as a blocked or expired token, counts as rejected.
    return answer.idTokenInfo.status == AuthorizationStatusEnumType::Accepted ? IProtocolService::AUTH_ACCEPTED
                                                                               : IProtocolService::AUTH_REJECTED;
}

}  // namespace kesl
