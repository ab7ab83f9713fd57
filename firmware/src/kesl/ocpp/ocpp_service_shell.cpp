#include "kesl/ocpp/ocpp_service_shell.h"

#include <exception>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/pending_authorization.h"
#include "log/logging.h"
#include "zyl/thread.h"

namespace kesl {

bool OcppNextDuty::wait(std::chrono::milliseconds& duration) const {
    if (!m_set) return false;
    // Rounded up, so a wait never ends just before its duty
    duration = m_at <= m_now ? std::chrono::milliseconds(0)
                             : std::chrono::ceil<std::chrono::milliseconds>(m_at - m_now);
    return true;
}

OcppServiceShell::~OcppServiceShell() = default;

void OcppServiceShell::onCPEvent(cp::CPEventData const& event) {
    queueEvent(event);
    wakeWorker();
}

void OcppServiceShell::setConnectionStateCallback(std::function<void(Status)> callback) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = std::move(callback);
}

void OcppServiceShell::stackFailed(const std::string& what) {
    LOG_ERROR("{}: {}", m_name, what);
    setStatus(Status::Error);
}

void OcppServiceShell::notifyConnectionState() {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    if (m_callback) m_callback(m_connectionStatus.load());
}

void OcppServiceShell::setStatusWhileLinked(Status status) {
    for (auto current = m_connectionStatus.load(); current == Status::Connecting || current == Status::Connected;) {
        if (m_connectionStatus.compare_exchange_weak(current, status)) return;
    }
}

void OcppServiceShell::start() {
    if (m_running.load()) {
        LOG_WARN("{} service already running", m_name);
        return;
    }
    // A worker that ended on its own is reaped first
    if (m_worker.joinable()) m_worker.join();
    prepareStart();
    m_stopRequested.store(false);
    m_killed.store(false);
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_closed = false;
    }
    setStatus(Status::Connecting);
    m_running.store(true);
    m_worker = std::thread(&OcppServiceShell::workerLoop, this);
    LOG_INFO("{} service started (worker thread spawned)", m_name);
}

void OcppServiceShell::stop() {
    if (!m_running.load() && !m_worker.joinable()) return;
    LOG_DEBUG("{} service stopping...", m_name);
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_stopRequested.store(true);
    }
    m_wake.notify_all();
    {
        // A worker held up in a call of the stack is not waited for longer
        std::unique_lock<std::mutex> lock(m_wakeLock);
        m_wake.wait_for(lock, kCloseBudget, [this] { return m_closed; });
    }
    if (!m_killed.load()) beforeStackStop();
    {
        std::shared_lock<std::shared_mutex> lock(m_chargePointLock);
        try {
            stopStack();
        } catch (const std::exception& e) {
            LOG_WARN("{}: Exception during stop: {}", m_name, e.what());
        } catch (...) {
            LOG_WARN("{}: Unknown exception during stop", m_name);
        }
    }
    if (m_worker.joinable()) m_worker.join();
    // The wait the worker set for pending authorisations is no longer the protocol's
    cp::setPendingAuthorizationTimeout(cp::kPendingAuthorizationWithoutEnd);
    {
        std::unique_lock<std::shared_mutex> lock(m_chargePointLock);
        releaseStack();
    }
    m_running.store(false);
    afterStop();
    setStatus(Status::Disconnected);
    notifyConnectionState();
    LOG_INFO("{} service stopped", m_name);
}

void OcppServiceShell::kill() {
    m_killed.store(true);
    stop();
}

bool OcppServiceShell::pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(m_wakeLock);
    return !m_wake.wait_for(lock, duration, [this] { return m_stopRequested.load(); });
}

uint64_t OcppServiceShell::wakeWorker() {
    uint64_t wake = 0;
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_woken = true;
        wake = ++m_wakes;
    }
    m_wake.notify_all();
    return wake;
}

bool OcppServiceShell::waitTurnTaken(uint64_t wake, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(m_progressLock);
    return m_progressed.wait_for(lock, bound, [&] { return turnTakenSince(wake); });
}

bool OcppServiceShell::waitInputsTaken(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(m_progressLock);
    return m_progressed.wait_for(lock, bound, [this] { return !inputsWaiting(); });
}

void OcppServiceShell::workerProgressed() {
    // Under the lock: a waiter between its look and its wait is not passed by
    std::lock_guard<std::mutex> lock(m_progressLock);
    m_progressed.notify_all();
}

void OcppServiceShell::waitForTurn() {
    OcppNextDuty next(dutyClock(), kTurn);
    planTurn(next);
    std::chrono::milliseconds duration{0};
    const bool timed = next.wait(duration);
    std::unique_lock<std::mutex> lock(m_wakeLock);
    const auto woken = [this] { return m_woken || m_stopRequested.load(); };
    if (timed) {
        m_wake.wait_for(lock, duration, woken);
    } else {
        m_wake.wait(lock, woken);
    }
    // What arrives from here on wakes the wait after this turn
    m_woken = false;
    m_turnFrom = m_wakes;
}

void OcppServiceShell::workerLoop() {
    zyl::thread::setName("OCPP-Service");
    LOG_DEBUG("{} worker thread started", m_name);
    bool listening = false;
    try {
        if (createStack()) {
            // Events of sessions that begin before the first turn wait in the queue
            buildConnectorMap();
            // What the charge points hold is read with their events held back: one told meanwhile
            // reaches the worker once it listens
            cp::GeneralCPManager::instance().addEventListener(this, [this] { beforeListening(); });
            listening = true;
            if (beforeTurns()) {
                {
                    std::lock_guard<std::mutex> lock(m_wakeLock);
                    m_turnFrom = m_wakes;
                }
                while (!m_stopRequested.load()) {
                    if (m_beforeTurn) m_beforeTurn();
                    processStatuses();
                    workerTurn();
                    m_turnsDone.store(m_turnFrom);
                    workerProgressed();
                    waitForTurn();
                }
                if (!m_killed.load()) closeOnStop();
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR("{} worker exception: {}", m_name, e.what());
        setStatus(Status::Error);
    } catch (...) {
        LOG_ERROR("{} worker unknown exception", m_name);
        setStatus(Status::Error);
    }
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_closed = true;
    }
    m_wake.notify_all();
    if (listening) {
        cp::GeneralCPManager::instance().removeEventListener(this);
        afterListening();
    }
    m_running.store(false);
    LOG_DEBUG("{} worker thread exited", m_name);
}

void OcppServiceShell::buildConnectorMap() {
    const std::vector<cp::InternalId> map = cp::GeneralCPManager::instance().connectorMap();
    std::lock_guard<std::mutex> lock(m_mapLock);
    m_idOf = map;
    m_numberOf.clear();
    for (size_t i = 0; i < map.size(); ++i) m_numberOf[map[i]] = static_cast<unsigned int>(i + 1);
    LOG_INFO("{}: Mapped {} CPs to {} IDs", m_name, map.size(), m_unit);
}

OcppServiceShell::SessionAuthorization OcppServiceShell::sessionAuthorization(cp::CPEventData const& event) {
    using cp::common::AuthorizedByE;
    SessionAuthorization out;
    out.token.assign(event.session.token.c_str(), event.session.token.length());
    out.source = event.session.authorizedBy;
    cp::general::GeneralStatus status;
    if (cp::GeneralCPManager::instance().userGetStatus(event.internalId, status) == zyl::ErrorE::Ok &&
        (status.authorized.value() || status.charging.value())) {
        // The token and its source from one place: an event without a token takes the session's
        // as the charge point holds it now, never a token of one session with another's source
        if (out.token.empty() && !status.token.value().empty()) {
            out.token.assign(status.token.value().c_str(), status.token.value().length());
            out.source = status.authorized_by.value();
        } else if (out.source == AuthorizedByE::not_charging || out.source == AuthorizedByE::unknown) {
            out.source = status.authorized_by.value();
        }
    }
    out.authorized = !out.token.empty() || (out.source != AuthorizedByE::not_charging &&
                                            (event.event == cp::CPEventE::Authorized ||
                                             event.event == cp::CPEventE::ChargingStarted ||
                                             event.event == cp::CPEventE::ChargingResumed ||
                                             status.authorized.value()));
    return out;
}

std::string OcppServiceShell::refusalOf(const session::SessionRecord& r, const std::string& idTag,
                                        const std::string& parent) {
    if (r.inoperative) return "unavailable";
    if (r.reserved && idTag != r.reservationTag && (r.reservationParent.empty() || parent != r.reservationParent)) {
        return "reserved";
    }
    return std::string();
}

session::PointReport OcppServiceShell::pointReportOf(const cp::InternalId& id) {
    session::PointReport report;
    cp::GeneralCPManager& manager = cp::GeneralCPManager::instance();
    cp::general::GeneralStatus status;
    if (manager.userGetStatus(id, status) != zyl::ErrorE::Ok) return report;
    report.read = true;
    const cp::common::VehicleStateE vehicle = status.vehicle_state.value();
    report.heard = status.connection_state.value() == cp::common::ConnectionStateE::online &&
                   vehicle != cp::common::VehicleStateE::unknown;
    report.vehicleGone = vehicle == cp::common::VehicleStateE::not_connected;
    report.charging = status.charging.value();
    report.authorized = status.authorized.value();
    report.reportOpen = manager.reportIdOf(id) != 0;
    // A session without its token (a restored one) names no card
    if (report.authorized) report.heldTag.assign(status.token.value().c_str(), status.token.value().length());
    return report;
}

zyl::Optional<cp::InternalId> OcppServiceShell::idOf(long number) const {
    std::lock_guard<std::mutex> lock(m_mapLock);
    if (number < 1 || static_cast<size_t>(number) > m_idOf.size()) return zyl::Optional<cp::InternalId>();
    return zyl::Optional<cp::InternalId>(m_idOf[static_cast<size_t>(number) - 1]);
}

unsigned int OcppServiceShell::numberOf(const cp::InternalId& id) const {
    std::lock_guard<std::mutex> lock(m_mapLock);
    const auto it = m_numberOf.find(id);
    return it == m_numberOf.end() ? 0 : it->second;
}

unsigned int OcppServiceShell::mappedCount() const {
    std::lock_guard<std::mutex> lock(m_mapLock);
    return static_cast<unsigned int>(m_idOf.size());
}

}  // namespace kesl
