#include "kesl/ocpp16/ocpp16_service.h"

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/ocpp/reset_seams.h"
#include "kesl/ocpp16/ocpp16_service_impl.h"
#include "kesl/rfid/uid_mask.h"
#include "log/logging.h"

namespace kesl {

using namespace ::ocpp::types::ocpp16;
using protocol::ProtocolConnectionStatusE;
using Impl = Ocpp16Service::Ocpp16ServiceImpl;

namespace {

constexpr auto kReconcileEvery = std::chrono::seconds(30);
constexpr unsigned kRegistrationRounds = 30;
constexpr std::size_t kParentIdTagsKept = 64;
// How often the initial statuses wait for the inputs queued meanwhile before they read the live
// states anyway (inputs that never stop coming)
constexpr int kInitialStatusRounds = 100;

std::string statusText(ChargePointStatus status) { return ChargePointStatusHelper.toString(status); }

}  // namespace

// ---- the service ---------------------------------------------------------------------------

Ocpp16Service::Ocpp16Service() : OcppServiceFront("OCPP 1.6") {}

Ocpp16Service::~Ocpp16Service() = default;

void Ocpp16Service::setClock(SteadyClock clock) { m_clock = std::move(clock); }

void Ocpp16Service::setStackWaits(const ::ocpp::chargepoint::ChargePointWaits& waits) { m_waits = waits; }

void Ocpp16Service::init(const nlohmann::json& ocpp) {
    SteadyClock clock = m_clock ? m_clock : SteadyClock([] { return std::chrono::steady_clock::now(); });
    m_shell = zyl::UniquePtr<OcppServiceShell>(new Ocpp16ServiceImpl(ocpp, std::move(clock), m_waits, m_inputTaken));
}

bool Ocpp16Service::transactionRequestsPending() const {
    const auto* impl = dynamic_cast<const Ocpp16ServiceImpl*>(m_shell.get());
    return impl != nullptr && impl->transactionRequestsPending();
}

bool Impl::transactionRequestsPending() const {
    std::shared_lock<std::shared_mutex> lock(m_chargePointLock);
    return m_chargePoint && m_chargePoint->transactionRequestsPending();
}

uint32_t Ocpp16Service::authorizeIdTag(const zyl::String& idTag) {
    return authorizeIdTag(idTag, protocol::IProtocolService::IdTokenTypeE::ISO14443);
}

// ---- life cycle ----------------------------------------------------------------------------

Impl::Ocpp16ServiceImpl(const nlohmann::json& ocpp, SteadyClock clock,
                        const ::ocpp::chargepoint::ChargePointWaits& waits, InputTaken inputTaken)
    : OcppStackShell("OCPP 1.6", "connector"),
      m_workingDirectory(std::filesystem::current_path()),
      m_config(ocpp),
      m_handler(m_config, m_workingDirectory),
      m_clock(std::move(clock)),
      m_waits(waits),
      m_inputTaken(std::move(inputTaken)) {}

Impl::~Ocpp16ServiceImpl() { stop(); }

void Impl::prepareStart() {
    openJournal();
    m_authoriser = std::make_unique<::ocpp::helpers::WorkerThreadPool>(1);
    // Commands of an earlier run are dropped: its stop's Shutdown would end the new worker at once
    m_handler.drainCommands();
    m_handler.setCommandCallback([this] { wakeWorker(); });
    // One stream for the commands and the charge points' events, judged in their order
    m_stream.clear();
    m_rules.clear();
    m_rules.setConnectors(numberOfConnectors());
    {
        std::lock_guard<std::mutex> lock(m_recoveryLock);
        m_recovered = false;
    }
    m_handler.setCommandSink([this](const OcppCommand& command) { return acceptCommand(command); });
    m_handler.setAvailabilitySink(
        [this](unsigned int connector, bool inoperative) { return acceptAvailability(connector, inoperative); });
    m_handler.setReservationSink(
        [this](unsigned int connector, int reservationId, const std::string& idTag, const std::string& parentIdTag) {
            return acceptReservation(connector, reservationId, idTag, parentIdTag);
        });
    m_handler.setSessionEndQuery([this](unsigned int connector) {
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        return m_stream.freeAfterQueued(m_rules, connector);
    });
    m_handler.setConnectionStateCallback([this](bool connected) {
        if (connected) {
            setStatus(ProtocolConnectionStatusE::Connected);
        } else if (!m_stopRequested.load()) {
            setStatus(ProtocolConnectionStatusE::Disconnected);
        }
        wakeWorker();
        notifyConnectionState();
    });
}

void Impl::closeOnStop() {
    if (!m_chargePoint) return;
    // Sessions that ended just before keep their own reasons
    processInputs();
    // A transaction whose session the stop ended (the device manager stops first) ends now, with
    // this moment's meter; one whose session goes on is taken up again by the next start
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        if (!hasTransaction(c)) continue;
        const zyl::Optional<cp::InternalId> id = idOf(c);
        session::SessionInput stop;
        stop.kind = session::InputE::Shutdown;
        stop.connector = c;
        stop.moment = momentOf(c);
        // Its charge point no longer holds the charging session (no report row open)
        stop.chargeEnded = !id || cp::GeneralCPManager::instance().reportIdOf(id.value()) == 0;
        if (stop.chargeEnded) LOG_INFO("OCPP 1.6: Stopping transaction on connector {} — the service stops (Reboot)", c);
        applyNow(stop);
    }
    // Sent while the link is up; what is left waits in the stack's queue for the next start. A
    // queued start answered meanwhile gives its id to the report that waits for it (the next run
    // would not hear of it again)
    const auto until = std::chrono::steady_clock::now() + kCloseBudget - std::chrono::seconds(1);
    while (m_connectionStatus.load() == ProtocolConnectionStatusE::Connected &&
           m_chargePoint->transactionRequestsPending() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        processInputs();
    }
    processInputs();
    // Their charges go on without this run: one may end before the next run takes it up
    if (anyTransaction()) noteLeftOpen();
}

void Impl::beforeStackStop() { m_handler.pushCommand({OcppCommand::Shutdown, 0, std::string()}); }

void Impl::afterStop() {
    m_authoriser.reset();
    m_stream.setLog(nullptr);
    m_journal.close();
}

// ---- worker --------------------------------------------------------------------------------

bool Impl::beforeTurns() {
    // Before any command is judged: the records as the last run left them
    recoverResumedTransactions();
    restoreAvailabilityAndReservations();
    restoreReportStops();
    restoreRefusedReports();
    takeUpUntakenCharges();
    decideTakenOver();
    recoveryDone();
    if (!waitForRegistration()) return false;
    // Critical events, once registered: sent at once, or queued until the central system is reached
    m_chargePoint->logSecurityEvent("StartupOfTheDevice", std::string(), true);
    if (takeResetNote(m_workingDirectory / "ocpp")) {
        m_chargePoint->logSecurityEvent("ResetOrReboot", "Reset by the central system", true);
    }
    // The reconciliation period runs from the initial statuses; taken before they go out, so
    // that whoever sees them sent also sees the period begun.
    m_lastReconcile = now();
    sendInitialStatuses();
    return true;
}

void Impl::workerTurn() {
    // What came while the turn's first inputs were decided
    processInputs();
    trackTransactionIds();
    checkAuthorizationTimeouts();
    sendPeriodicMeterValues();
    applyOcppChargingLimit();
    validateResumedTransactions();
    runDueReset();
    // Inputs still queued: the next turn, once they are decided
    if (now() - m_lastReconcile >= kReconcileEvery && reconcileConnectorStatuses()) m_lastReconcile = now();
}

void Impl::planTurn(OcppNextDuty& next) {
    next.at(m_lastReconcile + kReconcileEvery);
    planReadings(next);
    planTransactions(next);
    if (m_resetAt) next.at(m_resetAt.value());
}

bool Impl::createStack() {
    std::unique_ptr<::ocpp::chargepoint::IChargePoint> created =
        ::ocpp::chargepoint::IChargePoint::create(m_config.stackConfig(), m_config.ocppConfig(), m_handler, m_waits);
    if (created) {
        m_handler.setChargePoint(created.get());
        m_recordsBeforeStart.clear();
        for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
            ::ocpp::types::DateTime at;
            int meter = 0;
            if (created->getOpenTransactionLastRecord(c, at, meter)) m_recordsBeforeStart[c] = {at, meter};
        }
        // Nothing queued goes out before the recovery has taken up what the last run left
        created->holdTransactionRequests(true);
    }
    if (!startStack(std::move(created), "IChargePoint", FailedStartE::Keep)) return false;
    LOG_INFO("OCPP 1.6 Charge Point started. ID: {}", m_config.stackConfig().chargePointIdentifier());
    return true;
}

bool Impl::waitForRegistration() {
    RegistrationStatus status = m_chargePoint->getRegistrationStatus();
    unsigned rounds = 0;
    while (!m_stopRequested.load() && status != RegistrationStatus::Accepted && rounds < kRegistrationRounds) {
        // Short steps, so the registration is seen soon after it happened; the sessions' inputs
        // are decided meanwhile (what must go out waits in the stack's queue for the registration)
        for (int step = 0; step < 10 && !m_stopRequested.load(); ++step) {
            pause(kTurn);
            processInputs();
            status = m_chargePoint->getRegistrationStatus();
            if (status == RegistrationStatus::Accepted) break;
        }
        ++rounds;
    }
    if (m_stopRequested.load()) return false;
    if (status != RegistrationStatus::Accepted && rounds >= kRegistrationRounds) {
        LOG_WARN("OCPP 1.6: Registration timeout after {}s, continuing anyway", kRegistrationRounds);
    }
    // The link may have dropped since the registration: a Disconnected status the connection
    // callback set is kept, never overwritten with the registration's verdict
    if (status == RegistrationStatus::Accepted) {
        LOG_INFO("OCPP 1.6 Charge Point registered and accepted by Central System");
        setStatusWhileLinked(ProtocolConnectionStatusE::Connected);
    } else if (status == RegistrationStatus::Rejected) {
        LOG_WARN("OCPP 1.6 Charge Point rejected by Central System");
        setStatusWhileLinked(ProtocolConnectionStatusE::Rejected);
    }
    return true;
}

unsigned int Impl::numberOfConnectors() const { return m_config.ocppConfig().numberOfConnectors(); }

ChargePointStatus Impl::mapCPStatusToOCPP(unsigned int connector) const {
    if (record(connector).inoperative) return ChargePointStatus::Unavailable;
    const zyl::Optional<cp::InternalId> id = idOf(connector);
    return id ? chargePointStatusOf(id.value()) : ChargePointStatus::Available;
}

ChargePointStatus Impl::chargePointStatusOf(const cp::InternalId& id) {
    cp::general::GeneralStatus status;
    if (cp::GeneralCPManager::instance().userGetStatus(id, status) != zyl::ErrorE::Ok) {
        return ChargePointStatus::Available;
    }
    if (status.connection_state.value() == cp::common::ConnectionStateE::offline) return ChargePointStatus::Unavailable;
    // Not heard from yet: nothing says it is not available
    if (status.connection_state.value() == cp::common::ConnectionStateE::unknown) return ChargePointStatus::Available;
    if (status.vehicle_state.value() == cp::common::VehicleStateE::error) return ChargePointStatus::Faulted;
    if (status.vehicle_state.value() == cp::common::VehicleStateE::not_connected) {
        // An authorisation of the central system waits for the cable
        const bool waiting = status.auth_pending.value() ||
                             (status.authorized.value() && status.authorized_by.value() == cp::common::AuthorizedByE::ocpp);
        return waiting ? ChargePointStatus::Preparing : ChargePointStatus::Available;
    }
    if (status.charging.value()) return ChargePointStatus::Charging;
    // A stopped session stays Finishing until the cable is unplugged or a new authorisation begins
    if (status.charging_state.value() == "charging_done") return ChargePointStatus::Finishing;
    return ChargePointStatus::Preparing;
}

ChargePointStatus Impl::reservedView(unsigned int connector, ChargePointStatus status) const {
    if ((status != ChargePointStatus::Available && status != ChargePointStatus::Preparing) || !m_chargePoint ||
        hasTransaction(connector)) {
        return status;
    }
    // The reservation as the record holds it as of the input being told
    const session::SessionRecord& r = record(connector);
    if (!r.reserved) return status;
    const std::string& idTag = r.reservationTag;
    if (status == ChargePointStatus::Preparing) {
        const zyl::Optional<cp::InternalId> id = idOf(connector);
        cp::general::GeneralStatus cpStatus;
        if (id && cp::GeneralCPManager::instance().userGetStatus(id.value(), cpStatus) == zyl::ErrorE::Ok) {
            const std::string token(cpStatus.token.value().c_str(), cpStatus.token.value().length());
            std::string holder;
            {
                std::lock_guard<std::mutex> lock(m_pendingLock);
                const auto it = m_reservationHolders.find(connector);
                if (it != m_reservationHolders.end()) holder = it->second;
            }
            if (!token.empty() && (token == idTag || token == holder)) return status;
        }
    }
    return ChargePointStatus::Reserved;
}

void Impl::sendStatus(unsigned int connector, ChargePointStatus status) {
    // An inoperative connector is Unavailable whatever its charge point does
    if (record(connector).inoperative) status = ChargePointStatus::Unavailable;
    status = reservedView(connector, status);
    if (m_chargePoint) {
        m_chargePoint->statusNotification(connector, status, ChargePointErrorCode::NoError, std::string(),
                                          std::string(), std::string());
    }
    m_lastStatus[connector] = status;
}

void Impl::sendInitialStatuses() {
    // The charge points' live states, read once no input waits (as the reconciliation reads
    // them): an input queued meanwhile is decided first, and its status told with it
    std::map<unsigned int, ChargePointStatus> told;
    const auto readLive = [&] {
        for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
            told[c] = hasTransaction(c) ? ChargePointStatus::Charging : mapCPStatusToOCPP(c);
        }
    };
    bool read = false;
    for (int round = 0; round < kInitialStatusRounds && !read && !m_stopRequested.load(); ++round) {
        processInputs();
        read = m_stream.whenEmpty(readLive);
    }
    if (!read) readLive();
    for (const auto& status : told) sendStatus(status.first, status.second);
    LOG_INFO("OCPP 1.6: Statuses of {} connectors sent", numberOfConnectors());
}

bool Impl::reconcileConnectorStatuses() {
    if (!m_chargePoint) return true;
    // The charge points' live states, read only while no input waits: a queued input's status is
    // told as the worker decides it, never ahead of it
    std::map<unsigned int, ChargePointStatus> live;
    if (!m_stream.whenEmpty([&] {
            for (unsigned int c = 1; c <= numberOfConnectors(); ++c) live[c] = mapCPStatusToOCPP(c);
        })) {
        return false;
    }
    for (const auto& read : live) {
        const ChargePointStatus status = reservedView(read.first, read.second);
        const auto last = m_lastStatus.find(read.first);
        if (last != m_lastStatus.end() && last->second == status) continue;
        LOG_INFO("OCPP 1.6: Reconcile connector {} -> {}", read.first, statusText(status));
        sendStatus(read.first, status);
    }
    return true;
}

namespace {

// The idTag a session goes out under: its token, else the name of the source that authorised it.
std::string idTagOf(const std::string& token, cp::common::AuthorizedByE source) {
    if (!token.empty()) return token;
    const zyl::String& name = cp::common::authorizedByToString(source);
    return std::string(name.c_str(), name.length());
}

}  // namespace

session::Authorization Impl::authorizationOf(const std::string& token, cp::common::AuthorizedByE source) {
    using cp::common::AuthorizedByE;
    // Only a card names a driver; the other sources' sessions are each their own
    const bool sourceName = source != AuthorizedByE::rfid && source != AuthorizedByE::ocpp;
    const std::string tag = idTagOf(token, source);
    std::string parent;
    {
        // The card's group, for a reservation held for it
        std::lock_guard<std::mutex> lock(m_pendingLock);
        const auto known = m_parentIdTags.find(tag);
        if (known != m_parentIdTags.end()) parent = known->second;
    }
    return session::Authorization{tag, source, sourceName, source != AuthorizedByE::ocpp, 0, parent};
}

void Impl::queueEvent(cp::CPEventData const& event) {
    session::SessionInput input;
    if (!inputOf(event, input)) return;
    // As the charge point stands after the event: it decides a transaction taken over
    input.point = pointReportOf(event.internalId);
    // Logged as it queues (its moment with it), before the worker can take it
    const unsigned int connector = input.connector;
    const bool stamped = input.kind != session::InputE::StatusOnly;
    m_stream.pushStamped(std::move(input), [this, stamped, connector] {
        session::Moment at = stamped ? momentOf(connector) : session::Moment{};
        at.steadyMs = steadyMs();
        return at;
    });
}

bool Impl::inputOf(cp::CPEventData const& event, session::SessionInput& input) {
    const unsigned int connector = numberOf(event.internalId);
    if (connector == 0) return false;
    using cp::CPEventE;
    using cp::common::AuthorizedByE;
    using session::InputE;
    const CPEventE kind = event.event;
    // What the worker needs is read now: the session may have moved on when it gets to the input
    input.connector = connector;
    input.reason = event.session.stopReason;
    input.pointEvent = static_cast<int>(kind);
    ChargePointStatus status;
    switch (kind) {
        case CPEventE::VehicleConnected:
            input.kind = InputE::Plugged;
            status = ChargePointStatus::Preparing;
            break;
        case CPEventE::Authorized:
            input.kind = InputE::Authorized;
            status = ChargePointStatus::Preparing;
            break;
        case CPEventE::VehicleDisconnected:
            input.kind = InputE::Unplugged;
            status = ChargePointStatus::Available;
            break;
        case CPEventE::ErrorsCleared:
            input.kind = InputE::StatusOnly;
            status = ChargePointStatus::Available;
            break;
        case CPEventE::ChargingStarted:
            input.kind = InputE::ChargingStarted;
            status = ChargePointStatus::Charging;
            break;
        case CPEventE::ChargingResumed:
            input.kind = InputE::ChargingResumed;
            status = ChargePointStatus::Charging;
            break;
        case CPEventE::ChargingPaused:
            input.kind = InputE::StatusOnly;
            status = ChargePointStatus::SuspendedEV;
            break;
        case CPEventE::ChargingStopped:
            input.kind = InputE::ChargingStopped;
            status = ChargePointStatus::Finishing;
            break;
        case CPEventE::ChargingEnded:
            input.kind = InputE::ChargingEnded;
            status = ChargePointStatus::Finishing;
            break;
        case CPEventE::Deauthorized:
            input.kind = InputE::Withdrawn;
            // Told with the end of its transaction, as the charge point was then
            status = chargePointStatusOf(event.internalId);
            break;
        case CPEventE::ConnectionStateChanged:
            input.kind = InputE::StatusOnly;
            if (event.connectionState == cp::common::ConnectionStateE::offline) {
                status = ChargePointStatus::Unavailable;
            } else if (event.connectionState == cp::common::ConnectionStateE::online) {
                status = ChargePointStatus::Available;  // the worker reads the charge point's state
            } else {
                return false;
            }
            break;
        case CPEventE::Error:
            input.kind = InputE::StatusOnly;
            status = ChargePointStatus::Faulted;
            break;
        default:
            return false;
    }
    input.pointStatus = static_cast<int>(status);
    const bool goesOn = kind == CPEventE::Authorized || kind == CPEventE::VehicleConnected ||
                        kind == CPEventE::ChargingStarted || kind == CPEventE::ChargingResumed;
    if (goesOn) {
        // Every authorised session is a transaction: a source without a token of its own goes
        // out under its name
        const SessionAuthorization session = sessionAuthorization(event);
        if (session.authorized) {
            input.hasAuthorization = true;
            input.authorization = authorizationOf(session.token, session.source);
        }
    }
    if (kind == CPEventE::Deauthorized) {
        const zyl::String& token = event.session.token;
        input.tag = idTagOf(std::string(token.c_str(), token.length()), event.session.authorizedBy);
    }
    // The charge's report row as the manager handled the event: a stop on another thread may have
    // ended it before this listener is told, and the session may be over before the worker gets
    // to the input
    if (kind == CPEventE::ChargingStarted || kind == CPEventE::ChargingResumed) {
        input.reportRow = event.reportId;
    }
    return true;
}

void Impl::processInputs() {
    const Deciding deciding(*this);
    session::SessionInput input;
    session::Actions actions;
    session::SessionRecord before;
    while (!m_killed.load() && m_stream.next(m_rules, input, actions, &before)) {
        if (m_inputTaken && input.moment.steadyMs != 0) {
            Ocpp16Service::InputWait wait;
            wait.connector = input.connector;
            wait.callEnd = input.startRefused;
            wait.waited = std::chrono::milliseconds(steadyMs() - input.moment.steadyMs);
            m_inputTaken(wait);
        }
        // A kill between the start this queues and the input marked applied below leaves the
        // charge's start marked taken: the next start takes the charge up only if no start of
        // its connector came since
        if (input.kind == session::InputE::ChargingStarted && input.reportRow != 0) markUntakenStart(input, actions);
        execute(actions);
        markApplied(input);
        keepRefusedReports();
        if (input.pointEvent >= 0) tellEventStatus(input, before.hasTransaction);
        if (input.kind == session::InputE::Reserve) tellReservation(input.connector);
        // A remote start its idTag's authorisation refused: the connector is what it was, as its
        // charge point stands unless an event of it still waits to tell its own status
        if (input.kind == session::InputE::RemoteRefused && !m_stream.eventQueuedFor(input.connector)) {
            const unsigned int c = input.connector;
            if (!record(c).inoperative) tellIfChanged(c, reservedView(c, mapCPStatusToOCPP(c)));
        }
        if (input.kind == session::InputE::Other || input.kind == session::InputE::ReservationEnded) {
            handleCommand(input);
        }
    }
    settleReportStops();
}

void Impl::tellEventStatus(const session::SessionInput& input, bool hadTransaction) {
    using cp::CPEventE;
    const unsigned int c = input.connector;
    const auto kind = static_cast<CPEventE>(input.pointEvent);
    // A withdrawn authorisation is told only with the end of its transaction
    if (kind == CPEventE::Deauthorized && (!hadTransaction || hasTransaction(c))) return;
    if (record(c).inoperative) return;
    const auto told = static_cast<ChargePointStatus>(input.pointStatus);
    // Back online, or a session that ended with the power (its vehicle left meanwhile): what
    // the charge point is doing now
    const bool current = (kind == CPEventE::ConnectionStateChanged && told != ChargePointStatus::Unavailable) ||
                         (kind == CPEventE::ChargingEnded && input.reason == cp::common::StopReasonE::power_loss);
    tellIfChanged(c, reservedView(c, current ? mapCPStatusToOCPP(c) : told));
}

void Impl::tellIfChanged(unsigned int c, ChargePointStatus status) {
    const auto last = m_lastStatus.find(c);
    if (last != m_lastStatus.end() && last->second == status) return;
    LOG_INFO("OCPP 1.6: Connector {} status -> {}", c, statusText(status));
    sendStatus(c, status);
}

void Impl::tellReservation(unsigned int c) {
    // The statuses of the inputs before it were told as of them, without the reservation
    if (c < 1 || c > numberOfConnectors() || record(c).inoperative || hasTransaction(c)) return;
    tellIfChanged(c, reservedView(c, record(c).car ? ChargePointStatus::Preparing : ChargePointStatus::Available));
}

void Impl::handleCommand(const session::SessionInput& input) {
    switch (static_cast<uint32_t>(input.command)) {
        case OcppCommand::Shutdown:
            LOG_DEBUG("OCPP 1.6: Shutdown command received");
            m_stopRequested.store(true);
            break;
        case OcppCommand::Reset:
            scheduleReset(input.commandText);
            break;
        case OcppCommand::ReservationEnded: {
            {
                std::lock_guard<std::mutex> lock(m_pendingLock);
                m_reservationHolders.erase(input.connector);
            }
            if (input.connector >= 1 && input.connector <= numberOfConnectors() && !hasTransaction(input.connector)) {
                sendStatus(input.connector, mapCPStatusToOCPP(input.connector));
            }
            break;
        }
        default:
            break;
    }
}

uint32_t Impl::authorizeIdTag(const std::string& idTag) {
    using protocol::IProtocolService;
    if (!m_running.load()) return IProtocolService::AUTH_NOT_RUNNING;
    std::shared_lock<std::shared_mutex> lock(m_chargePointLock);
    if (!m_chargePoint) return IProtocolService::AUTH_NOT_RUNNING;
    const bool connected = m_connectionStatus.load() == ProtocolConnectionStatusE::Connected;
    // Offline, the stack decides from what the central system set (offline rules, list, cache)
    if (!connected && m_chargePoint->getRegistrationStatus() != RegistrationStatus::Accepted) {
        return IProtocolService::AUTH_NOT_CONNECTED;
    }
    std::string parent;
    const AuthorizationStatus status = m_chargePoint->authorize(0, idTag, parent);
    if (status == AuthorizationStatus::Accepted) {
        // The group is known from the answer, the cache or the local list
        std::lock_guard<std::mutex> pending(m_pendingLock);
        if (parent.empty()) {
            m_parentIdTags.erase(idTag);
        } else {
            if (m_parentIdTags.count(idTag) == 0 && m_parentIdTags.size() >= kParentIdTagsKept) {
                m_parentIdTags.erase(m_parentIdTags.begin());
            }
            m_parentIdTags[idTag] = parent;
        }
        return IProtocolService::AUTH_ACCEPTED;
    }
    return connected ? IProtocolService::AUTH_REJECTED : IProtocolService::AUTH_NOT_CONNECTED;
}

protocol::CardBinding Impl::cardBinding(const std::string& idTag) {
    using Binding = protocol::CardBinding;
    Binding binding;
    if (!m_running.load()) return binding;
    std::shared_lock<std::shared_mutex> lock(m_chargePointLock);
    if (!m_chargePoint) return binding;
    auto parentOf = [this](const std::string& tag) {
        std::lock_guard<std::mutex> pending(m_pendingLock);
        const auto it = m_parentIdTags.find(tag);
        return it == m_parentIdTags.end() ? std::string() : it->second;
    };
    const std::string parent = parentOf(idTag);
    // The connectors as of after the queued inputs: a transaction an unplug still queued ends is
    // over, a reservation a queued input uses up or ends is gone
    std::lock_guard<std::mutex> decide(m_stream.decideLock());
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        const zyl::Optional<cp::InternalId> id = idOf(c);
        if (!id) continue;
        const session::SessionRecord r = m_stream.recordAfterQueued(m_rules, c);
        if (r.hasTransaction) {
            // A card of the running transaction's group ends it
            int transactionId = 0;
            std::string transactionTag;
            std::string transactionParent;
            if (m_chargePoint->getOpenTransaction(c, transactionId, transactionTag) && transactionId != 0 &&
                transactionTag == r.transaction.idTag) {
                transactionParent = m_chargePoint->getOpenTransactionParentIdTag(c);
            }
            if (transactionParent.empty()) transactionParent = parentOf(r.transaction.idTag);
            if (!parent.empty() && transactionParent == parent) {
                LOG_INFO("OCPP 1.6: idTag {} has the parentIdTag of the transaction on connector {}", rfid::maskedUid(idTag), c);
                return Binding{Binding::KindE::endsTransaction, id.value().value()};
            }
            continue;
        }
        const int32_t reservationId = r.reservationId;
        if (binding.kind == Binding::KindE::none && r.reserved &&
            (r.reservationTag == idTag || (!r.reservationParent.empty() && r.reservationParent == parent))) {
            LOG_INFO("OCPP 1.6: idTag {} takes up reservation {} of connector {}", rfid::maskedUid(idTag), reservationId, c);
            binding = Binding{Binding::KindE::reserved, id.value().value()};
            std::lock_guard<std::mutex> pending(m_pendingLock);
            m_reservationHolders[c] = idTag;
        }
    }
    return binding;
}

std::string Impl::cardRefusal(const std::string& idTag, uint32_t chargePoint) {
    if (!m_running.load()) return std::string();
    const unsigned int c = numberOf(cp::InternalId(chargePoint));
    if (c == 0) return std::string();
    // The group the card's authorisation is judged with
    const session::Authorization card = authorizationOf(idTag, cp::common::AuthorizedByE::rfid);
    std::lock_guard<std::mutex> decide(m_stream.decideLock());
    return refusalOf(m_stream.recordAfterQueued(m_rules, c), card.idTag, card.parentIdTag);
}

}  // namespace kesl
