#include "kesl/ocpp201/ocpp201_service.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/ocpp/reset_seams.h"
#include "kesl/ocpp201/ocpp201_service_impl.h"
#include "log/logging.h"
#include "messages/generic_message_sender.h"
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

// A call's request and what came back, shared by its send on the sender and its end on the worker
template <class Request, class Answer>
struct Exchange {
    Request request;
    Answer answer;
    bool answered = false;
    std::string error;
    std::string message;
};

// The idToken a session goes out under: its token, none for a source that names no driver (its
// own name stands for no card).
std::string idTokenOf(const std::string& token, cp::common::AuthorizedByE source) {
    using cp::common::AuthorizedByE;
    if (source == AuthorizedByE::rfid || source == AuthorizedByE::ocpp || token.empty()) return token;
    const zyl::String& name = cp::common::authorizedByToString(source);
    return token == std::string(name.c_str(), name.length()) ? std::string() : token;
}

constexpr auto kFirstBootBackOff = std::chrono::seconds(5);
constexpr auto kMaxBootBackOff = std::chrono::seconds(300);
constexpr auto kDefaultBootRetry = std::chrono::seconds(30);
constexpr auto kStatusRetry = std::chrono::seconds(5);
constexpr auto kReconcileEvery = std::chrono::seconds(5);

// Beside the stack's database, which is recreated at every start.
std::filesystem::path storePathFor(const std::string& databasePath) {
    const std::filesystem::path db(databasePath.empty() ? "./ocpp/ocpp201.db" : databasePath);
    return db.parent_path() / "ocpp201-transactions.db";
}

// What an event of a charge point makes of its EVSE (Reserved: read from the charge point's state
// as the event comes); the other events change nothing.
zyl::Optional<ConnectorStatusEnumType> statusAfter(cp::CPEventE kind) {
    using cp::CPEventE;
    using Status = ConnectorStatusEnumType;
    static const std::map<CPEventE, Status> statusOf = {
        {CPEventE::VehicleConnected, Status::Occupied},   {CPEventE::ChargingStarted, Status::Occupied},
        {CPEventE::ChargingPaused, Status::Occupied},     {CPEventE::ChargingResumed, Status::Occupied},
        {CPEventE::ChargingStopped, Status::Occupied},    {CPEventE::ChargingEnded, Status::Occupied},
        {CPEventE::Authorized, Status::Occupied},         {CPEventE::VehicleDisconnected, Status::Available},
        {CPEventE::Error, Status::Faulted},               {CPEventE::ErrorsCleared, Status::Reserved},
        {CPEventE::ConnectionStateChanged, Status::Reserved},
    };
    const auto found = statusOf.find(kind);
    if (found == statusOf.end()) return zyl::Optional<Status>();
    return found->second;
}

}  // namespace

// ---- the service ---------------------------------------------------------------------------

Ocpp201Service::Ocpp201Service() : OcppServiceFront("OCPP 2.0.1") {}

Ocpp201Service::~Ocpp201Service() = default;

void Ocpp201Service::setClocks(SteadyClock steady, SystemClock system) {
    m_steady = std::move(steady);
    m_system = std::move(system);
}

void Ocpp201Service::init(const nlohmann::json& ocpp) {
    SteadyClock steady = m_steady ? m_steady : SteadyClock([] { return std::chrono::steady_clock::now(); });
    SystemClock system = m_system ? m_system : SystemClock([] { return std::chrono::system_clock::now(); });
    m_shell = zyl::UniquePtr<OcppServiceShell>();  // the old one stops first
    m_shell = zyl::UniquePtr<OcppServiceShell>(
        new Ocpp201ServiceImpl(ocpp, std::move(steady), std::move(system), m_inputTaken));
}

// ---- life cycle ----------------------------------------------------------------------------

Impl::Ocpp201ServiceImpl(const nlohmann::json& ocpp, SteadyClock steady, SystemClock system, InputTaken inputTaken)
    : OcppStackShell("OCPP 2.0.1", "EVSE"),
      m_config(ocpp),
      m_handler(),
      m_store(storePathFor(m_config.databasePath())),
      m_steady(std::move(steady)),
      m_system(std::move(system)),
      m_inputTaken(std::move(inputTaken)) {
    m_handler.setTransactionView(this);
}

Impl::~Ocpp201ServiceImpl() { stop(); }

int64_t Impl::unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(m_system().time_since_epoch()).count();
}

void Impl::onLinkChanged(bool connected) {
    if (connected) {
        m_linkUp.store(true);
        m_relinked.store(true);
        // Until the registration is accepted the station counts as connecting (or rejected)
        if (m_registered.load()) setStatus(ProtocolConnectionStatusE::Connected);
    } else {
        m_linkUp.store(false);
        m_linkLosses.fetch_add(1);
        if (!m_stopRequested.load()) setStatus(ProtocolConnectionStatusE::Disconnected);
    }
    wakeWorker();
    notifyConnectionState();
}

void Impl::prepareStart() {
    m_registered.store(false);
    m_linkUp.store(false);
    m_handler.setConnectionStateCallback([this](bool connected) { onLinkChanged(connected); });
}

void Impl::afterStop() {
    m_linkUp.store(false);
    m_stream.setLog(nullptr);
    m_journal.close();
}

void Impl::stopStack() {
    OcppStackShell::stopStack();
    m_sender.stop();
}

// ---- the station's calls -------------------------------------------------------------------

uint64_t Impl::queueCall(int evseId, std::function<void()> send,
                         std::function<void(bool stale, const session::SessionInput& input)> ended) {
    auto call = std::make_shared<QueuedCall>();
    call->evseId = evseId;
    call->link = m_linkLosses.load();
    call->send = std::move(send);
    call->ended = std::move(ended);
    // Numbered by the sender and kept under one lock: its end cannot be told before it is kept
    std::lock_guard<std::mutex> lock(m_callsLock);
    const uint64_t number = m_sender.queue([this, call] {
        // A new link starts clean: what was queued on a link lost since does not go out on this one
        if (m_linkLosses.load() != call->link || !m_linkUp.load()) {
            call->stale = true;
            return;
        }
        call->send();
    });
    if (number != 0) m_calls[number] = call;
    return number;
}

void Impl::callEnded(uint64_t number) {
    int evseId = 0;
    {
        std::lock_guard<std::mutex> lock(m_callsLock);
        const auto it = m_calls.find(number);
        if (it == m_calls.end()) return;
        evseId = it->second->evseId;
    }
    session::SessionInput end;
    end.kind = session::InputE::CallEnded;
    end.command = static_cast<int>(number);
    // Stamped as it came, with its EVSE's moment: what it decides is decided as of then
    pushStamped(std::move(end), evseId);
    {
        std::lock_guard<std::mutex> lock(m_endLock);
    }
    m_callEnd.notify_all();
    wakeWorker();
}

void Impl::takeCallEnd(const session::SessionInput& input) {
    std::shared_ptr<QueuedCall> call;
    {
        std::lock_guard<std::mutex> lock(m_callsLock);
        const auto it = m_calls.find(static_cast<uint64_t>(static_cast<unsigned int>(input.command)));
        if (it == m_calls.end()) return;
        call = it->second;
        m_calls.erase(it);
    }
    call->ended(call->stale, input);
}

// ---- worker --------------------------------------------------------------------------------

bool Impl::createStack() {
    if (!createChargePoint()) return false;
    // This run's calls start afresh
    {
        std::lock_guard<std::mutex> lock(m_callsLock);
        m_calls.clear();
    }
    m_telling.clear();
    m_bootOut = m_heartbeatOut = false;
    m_eventCall = 0;
    m_headEventId = -1;
    m_headAttempts.reset();
    m_sender.start([this](uint64_t number) { callEnded(number); }, [this] { return steadyMs(); });
    // The stack's files are beside the working folder's "ocpp" folder, so is the reset's note
    m_bootReason = takeResetNote("ocpp") ? BootReasonEnumType::RemoteReset : BootReasonEnumType::PowerUp;
    if (!m_store.open()) LOG_ERROR("OCPP 2.0.1: Transaction events are not kept across restarts");
    m_queuedEvents.store(m_store.size());
    openJournal();
    return true;
}

bool Impl::beforeTurns() {
    m_rules.setConnectors(static_cast<unsigned int>(evseCount()));
    m_rules.setOpensWithEnergy(true);
    m_rules.setTakenBackByAnySession(true);
    recoverStoredTransactions();
    for (int e = 1; e <= evseCount(); ++e) {
        const zyl::Optional<cp::InternalId> id = idOf(e);
        if (id) m_current[e] = mapCPStatusToOCPP(id.value());
    }
    m_nextBootAt = now();
    return true;
}

void Impl::afterListening() {
    // Sessions closed just before the stop (the device manager stops first) keep their end
    // events in the store; they go out after the next start
    try {
        processInputs();
    } catch (const std::exception& e) {
        LOG_ERROR("OCPP 2.0.1 worker exception: {}", e.what());
    }
}

bool Impl::createChargePoint() {
    const std::string problem = m_config.connectionProblem();
    if (!problem.empty()) {
        stackFailed("Not connecting: " + problem);
        return false;
    }
    std::unique_ptr<::ocpp::chargepoint::ocpp20::IChargePoint20> created =
        ::ocpp::chargepoint::ocpp20::IChargePoint20::create(m_config, m_handler);
    if (created) created->resetData();
    if (!startStack(std::move(created), "IChargePoint20", FailedStartE::Release)) return false;
    LOG_INFO("OCPP 2.0.1 Charge Point started. ID: {}", m_config.chargePointIdentifier());
    return true;
}

void Impl::processStatuses() {
    ++m_turns;
    processInputs();
    reconcileAvailability();
}

void Impl::workerTurn() {
    settleRecoveredTransactions();
    checkAuthorizationTimeouts();
    sendPeriodicMeterValues();
    sendClockAlignedMeterValues();
    if (m_linkUp.load() && !m_registered.load() && now() >= m_nextBootAt) sendBootNotification();
    if (online()) {
        if (m_relinked.exchange(false)) {
            // What the last link was being told ends unsent or is told again
            m_sent.clear();
            m_telling.clear();
            m_statusRetryAt = Clock::time_point{};
        }
        sendStatuses();
        drainEvents();
        if (now() - m_lastHeartbeat >= m_heartbeatInterval) sendHeartbeat();
    }
    runReset();
}

void Impl::planTurn(OcppNextDuty& next) {
    next.at(m_lastReconcile + kReconcileEvery);
    // A call that is out plans nothing: its end wakes the worker
    if (m_linkUp.load() && !m_registered.load() && !m_bootOut) next.at(m_nextBootAt);
    if (online()) {
        for (const auto& current : m_current) {
            const zyl::Optional<ConnectorStatus> told = statusTold(current.first);
            if (!told || told.value() != statusToTell(current.first)) next.at(m_statusRetryAt);
        }
        // Queued events go out in the next turns, one sent again once its retry interval passed
        if (m_queuedEvents.load() > 0 && m_eventCall == 0) next.at(std::max(m_eventRetryAt, next.now() + kTurn));
        if (!m_heartbeatOut) next.at(m_lastHeartbeat + m_heartbeatInterval);
    }
    planTransactions(next);
}

void Impl::sendBootNotification() {
    if (m_bootOut) return;
    auto x = std::make_shared<Exchange<BootNotificationReq, BootNotificationConf>>();
    x->request.reason = m_bootReason;
    x->request.chargingStation.model.assign(m_config.chargePointModel());
    x->request.chargingStation.vendorName.assign(m_config.chargePointVendor());
    const std::string serial = m_config.chargePointSerialNumber();
    if (!serial.empty()) x->request.chargingStation.serialNumber.setValue().assign(serial);
    const std::string firmware = m_config.firmwareVersion();
    if (!firmware.empty()) x->request.chargingStation.firmwareVersion.setValue().assign(firmware);
    m_bootOut = queueCall(
                    0, [this, x] { x->answered = m_chargePoint->call(x->request, x->answer, x->error, x->message); },
                    [this, x](bool, const session::SessionInput&) {
                        m_bootOut = false;
                        if (!x->answered) {
                            LOG_WARN("OCPP 2.0.1: BootNotification call failed: {} - {}", x->error, x->message);
                            m_bootBackOff = m_bootBackOff.count() == 0 ? kFirstBootBackOff
                                                                       : std::min(m_bootBackOff * 2, kMaxBootBackOff);
                            m_nextBootAt = now() + m_bootBackOff;
                            return;
                        }
                        onBootAnswered(x->answer.status, std::chrono::seconds(x->answer.interval));
                    }) != 0;
}

void Impl::onBootAnswered(RegistrationStatusEnumType status, std::chrono::seconds interval) {
    m_bootBackOff = std::chrono::seconds(0);
    switch (status) {
        case RegistrationStatusEnumType::Accepted:
            LOG_INFO("OCPP 2.0.1: BootNotification accepted");
            if (interval.count() > 0) m_heartbeatInterval = interval;
            m_lastHeartbeat = now();
            m_registered.store(true);
            m_relinked.store(true);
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
    m_nextBootAt = now() + (interval.count() > 0 ? interval : std::chrono::seconds(kDefaultBootRetry));
}

void Impl::sendHeartbeat() {
    if (m_heartbeatOut) return;
    auto x = std::make_shared<Exchange<HeartbeatReq, HeartbeatConf>>();
    m_lastHeartbeat = now();
    m_heartbeatOut = queueCall(
                         0, [this, x] { x->answered = m_chargePoint->call(x->request, x->answer, x->error, x->message); },
                         [this, x](bool, const session::SessionInput&) {
                             m_heartbeatOut = false;
                             if (x->answered) LOG_DEBUG("OCPP 2.0.1: Heartbeat sent");
                         }) != 0;
}

Impl::ConnectorStatus Impl::mapCPStatusToOCPP(const cp::InternalId& id) const {
    cp::general::GeneralStatus status;
    if (cp::GeneralCPManager::instance().userGetStatus(id, status) != zyl::ErrorE::Ok) {
        return ConnectorStatus::Available;
    }
    if (status.connection_state.value() == cp::common::ConnectionStateE::offline) return ConnectorStatus::Unavailable;
    // Not heard from yet: nothing says it is not available
    if (status.connection_state.value() == cp::common::ConnectionStateE::unknown) return ConnectorStatus::Available;
    if (status.vehicle_state.value() == cp::common::VehicleStateE::error) return ConnectorStatus::Faulted;
    if (status.vehicle_state.value() == cp::common::VehicleStateE::not_connected) return ConnectorStatus::Available;
    return ConnectorStatus::Occupied;
}

bool Impl::heldAuthorization(int evseId, session::Authorization& held, std::string& token) {
    using cp::common::AuthorizedByE;
    const zyl::Optional<cp::InternalId> id = idOf(evseId);
    cp::general::GeneralStatus status;
    if (!id || cp::GeneralCPManager::instance().userGetStatus(id.value(), status) != zyl::ErrorE::Ok ||
        !(status.authorized.value() || status.charging.value())) {
        return false;
    }
    token.assign(status.token.value().c_str(), status.token.value().length());
    // A session without its token (a restored one) names no card
    if (token.empty()) return false;
    const AuthorizedByE source = status.authorized_by.value();
    held = authorizationOf(idTokenOf(token, source), source);
    return true;
}

session::Authorization Impl::authorizationOf(const std::string& idToken, cp::common::AuthorizedByE source) {
    using cp::common::AuthorizedByE;
    // Only a card names a driver; the other sources' sessions are each their own
    return session::Authorization{idToken, source, source != AuthorizedByE::rfid && source != AuthorizedByE::ocpp,
                                  source != AuthorizedByE::ocpp, 0, std::string()};
}

void Impl::queueEvent(cp::CPEventData const& event) {
    const int evse = static_cast<int>(numberOf(event.internalId));
    if (evse == 0) return;
    using cp::CPEventE;
    using cp::common::AuthorizedByE;
    using session::InputE;
    const CPEventE kind = event.event;
    zyl::Optional<ConnectorStatus> status = statusAfter(kind);
    if (!status && kind != CPEventE::Deauthorized) return;
    // A session that ended with the power (its vehicle left meanwhile): what the EVSE is now
    if (kind == CPEventE::ChargingEnded && event.session.stopReason == cp::common::StopReasonE::power_loss) {
        status = ConnectorStatus::Reserved;
    }
    // As the charge point stands with the event, not as the worker finds it later
    if (status && status.value() == ConnectorStatus::Reserved) status = mapCPStatusToOCPP(event.internalId);
    // What the worker needs is read now: the session may have moved on when it gets to the input
    session::SessionInput input;
    input.connector = static_cast<unsigned int>(evse);
    input.reason = event.session.stopReason;
    input.pointEvent = static_cast<int>(kind);
    input.pointStatus = status ? static_cast<int>(status.value()) : -1;
    switch (kind) {
        case CPEventE::Authorized: input.kind = InputE::Authorized; break;
        case CPEventE::VehicleConnected: input.kind = InputE::Plugged; break;
        case CPEventE::VehicleDisconnected: input.kind = InputE::Unplugged; break;
        case CPEventE::ChargingStarted: input.kind = InputE::ChargingStarted; break;
        case CPEventE::ChargingResumed: input.kind = InputE::ChargingResumed; break;
        case CPEventE::ChargingStopped: input.kind = InputE::ChargingStopped; break;
        case CPEventE::ChargingEnded: input.kind = InputE::ChargingEnded; break;
        case CPEventE::Deauthorized: input.kind = InputE::Withdrawn; break;
        default: input.kind = InputE::StatusOnly; break;
    }
    const bool goesOn = kind == CPEventE::Authorized || kind == CPEventE::VehicleConnected ||
                        kind == CPEventE::ChargingStarted || kind == CPEventE::ChargingResumed;
    if (goesOn) {
        const SessionAuthorization session = sessionAuthorization(event);
        if (session.authorized) {
            input.hasAuthorization = true;
            input.authorization = authorizationOf(idTokenOf(session.token, session.source), session.source);
        }
    }
    if (kind == CPEventE::Deauthorized) {
        input.tag = idTokenOf(std::string(event.session.token.c_str(), event.session.token.length()),
                              event.session.authorizedBy);
    }
    // The charge's report row as the manager handled the event: a stop on another thread may have
    // ended it before this listener is told, and the session may be over before the worker gets
    // to the input
    if (kind == CPEventE::ChargingStarted || kind == CPEventE::ChargingResumed) {
        input.reportRow = event.reportId;
    }
    // As the charge point stands after the event: it decides a transaction taken over
    input.point = pointReportOf(event.internalId);
    // Logged as it queues (logInput): a kill while it waits in the stream loses no transaction
    const int stampedBy = input.kind != InputE::StatusOnly ? evse : 0;
    pushStamped(std::move(input), stampedBy);
}

void Impl::processInputs() {
    const Deciding deciding(*this);
    session::SessionInput input;
    session::Actions actions;
    while (!m_killed.load() && m_stream.next(m_rules, input, actions)) {
        const bool callEnd = input.kind == session::InputE::CallEnded;
        if (m_inputTaken && input.moment.steadyMs != 0) {
            Ocpp201Service::InputWait wait;
            wait.evseId = static_cast<int>(input.connector);
            wait.callEnd = callEnd;
            wait.waited = std::chrono::milliseconds(steadyMs() - input.moment.steadyMs);
            wait.callOutstanding = m_sender.outstandingSince(input.moment.steadyMs);
            m_inputTaken(wait);
        }
        execute(actions);
        if (callEnd) takeCallEnd(input);
        if (input.number != 0) applied(input);
        if (input.pointStatus < 0) continue;
        if (!idOf(static_cast<long>(input.connector))) continue;
        m_current[static_cast<int>(input.connector)] = static_cast<ConnectorStatus>(input.pointStatus);
    }
    settleReportEnds();
    keepAvailability();
}

void Impl::reconcileAvailability() {
    if (now() - m_lastReconcile < kReconcileEvery) return;
    // Read once the queued inputs are taken: a status never runs ahead of what they tell
    std::map<int, ConnectorStatus> read;
    if (!m_stream.whenEmpty([&] {
            for (const auto& current : m_current) {
                const zyl::Optional<cp::InternalId> id = idOf(current.first);
                if (id) read[current.first] = mapCPStatusToOCPP(id.value());
            }
        })) {
        return;
    }
    m_lastReconcile = now();
    for (auto& current : m_current) {
        const auto found = read.find(current.first);
        if (found == read.end()) continue;
        const ConnectorStatus computed = found->second;
        // Only the charge point's reachability: the other states come with its events
        if ((computed == ConnectorStatus::Unavailable) == (current.second == ConnectorStatus::Unavailable)) continue;
        LOG_INFO("OCPP 2.0.1: EVSE {} is {} now", current.first,
                 computed == ConnectorStatus::Unavailable ? "unreachable" : "reachable");
        current.second = computed;
    }
}

void Impl::keepAvailability() {
    // As of after the queued inputs, as a change is kept when it is answered
    std::lock_guard<std::mutex> decide(m_stream.decideLock());
    const bool queued = !m_stream.empty();
    for (int e = 1; e <= evseCount(); ++e) {
        const session::SessionRecord r = queued ? m_stream.recordAfterQueued(m_rules, static_cast<unsigned int>(e))
                                                : m_rules.record(static_cast<unsigned int>(e));
        const std::pair<bool, bool> now{r.inoperative, r.inoperativeScheduled};
        const auto kept = m_keptAvailability.find(e);
        if (kept != m_keptAvailability.end() && kept->second == now) continue;
        if (m_store.saveAvailability(e, now.first, now.second)) m_keptAvailability[e] = now;
    }
}

Impl::ConnectorStatus Impl::statusToTell(int evseId) const {
    const auto current = m_current.find(evseId);
    if (m_rules.record(static_cast<unsigned int>(evseId)).inoperative) return ConnectorStatus::Unavailable;
    return current != m_current.end() ? current->second : ConnectorStatus::Available;
}

zyl::Optional<Impl::ConnectorStatus> Impl::statusTold(int evseId) const {
    const auto telling = m_telling.find(evseId);
    if (telling != m_telling.end()) return telling->second.second;
    const auto sent = m_sent.find(evseId);
    if (sent != m_sent.end()) return sent->second;
    return zyl::Optional<ConnectorStatus>();
}

void Impl::sendStatuses() {
    if (now() < m_statusRetryAt) return;
    for (const auto& current : m_current) {
        const int e = current.first;
        const ConnectorStatus status = statusToTell(e);
        const zyl::Optional<ConnectorStatus> told = statusTold(e);
        if (told && told.value() == status) continue;
        LOG_INFO("OCPP 2.0.1: EVSE {} status -> {}", e, ConnectorStatusEnumTypeHelper.toString(status));
        auto x = std::make_shared<Exchange<StatusNotificationReq, StatusNotificationConf>>();
        // As of when it was decided, however long it waits to go out
        x->request.timestamp = ::ocpp::types::DateTime(static_cast<std::time_t>(unixNow()));
        x->request.connectorStatus = status;
        x->request.evseId = e;
        x->request.connectorId = 1;
        auto number = std::make_shared<uint64_t>(0);
        const unsigned int link = m_linkLosses.load();
        *number = queueCall(
            0, [this, x] { x->answered = m_chargePoint->call(x->request, x->answer, x->error, x->message); },
            [this, x, e, status, number, link](bool stale, const session::SessionInput&) {
                const auto telling = m_telling.find(e);
                if (telling != m_telling.end() && telling->second.first == *number) m_telling.erase(telling);
                if (x->answered) {
                    // What an earlier link was told, the next one is told again
                    if (link == m_linkLosses.load()) m_sent[e] = status;
                } else if (!stale) {
                    // Sent again shortly, and at once after the next reconnection
                    LOG_WARN("OCPP 2.0.1: StatusNotification call failed: {} - {}", x->error, x->message);
                    m_statusRetryAt = now() + kStatusRetry;
                }
            });
        if (*number == 0) return;
        m_telling[e] = {*number, status};
    }
}

uint32_t Impl::authorizeIdTag(const std::string& idTag, IProtocolService::IdTokenTypeE type) {
    if (!m_running.load()) return IProtocolService::AUTH_NOT_RUNNING;
    std::shared_lock<std::shared_mutex> lock(m_chargePointLock);
    if (!m_chargePoint) return IProtocolService::AUTH_NOT_RUNNING;
    if (!online()) return IProtocolService::AUTH_NOT_CONNECTED;
    AuthorizeReq request;
    request.idToken.idToken.assign(idTag);
    request.idToken.type = type == IProtocolService::IdTokenTypeE::ISO15693 ? IdTokenEnumType::ISO15693
                                                                             : IdTokenEnumType::ISO14443;
    AuthorizeConf answer;
    std::string error;
    std::string message;
    if (!m_chargePoint->call(request, answer, error, message)) return IProtocolService::AUTH_NOT_CONNECTED;
    if (answer.idTokenInfo.status != AuthorizationStatusEnumType::Accepted) return IProtocolService::AUTH_REJECTED;
    noteGroup(idTag, answer.idTokenInfo);
    return IProtocolService::AUTH_ACCEPTED;
}

}  // namespace kesl
