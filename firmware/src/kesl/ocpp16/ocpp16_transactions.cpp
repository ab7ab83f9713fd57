// The OCPP transactions of the 1.6 service: when a connector's transaction opens and closes.

#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/pending_authorization.h"
#include "kesl/database/kesl_database.h"
#include "kesl/event/rfid_events.h"
#include "kesl/ocpp/kept_entries.h"
#include "kesl/ocpp/session_input_codec.h"
#include "kesl/ocpp16/ocpp16_journal_kinds.h"
#include "kesl/ocpp16/ocpp16_service_impl.h"
#include "kesl/rfid/uid_mask.h"
#include "kesl/ws/websocket_port.h"
#include "log/logging.h"
#include "parsers/json.h"

namespace kesl {

using namespace ::ocpp::types::ocpp16;
using cp::CPEventE;
using cp::common::AuthorizedByE;
using cp::common::StopReasonE;
using Impl = Ocpp16Service::Ocpp16ServiceImpl;
using namespace ocpp16_kinds;

namespace {


zyl::String zs(const std::string& text) { return zyl::String(text.c_str()); }

// A sum of float readings that makes a whole Wh may fall short of it by a hair: it counts as that Wh
constexpr double kReadingSlackWh = 1e-3;

cp::GeneralCPManager& manager() { return cp::GeneralCPManager::instance(); }

// A run of the service began in this process: its charge points (the process's) held their
// sessions through it, so a session one holds at a later start may have begun under that run
std::atomic<bool> g_runInThisProcess{false};

// The charging report's stop reasons and the StopTransaction reasons they are told as.
struct ReasonPair {
    StopReasonE report;
    Reason told;
};
constexpr ReasonPair kReasons[] = {
    {StopReasonE::deauthorized, Reason::DeAuthorized},
    {StopReasonE::emergency_stop, Reason::EmergencyStop},
    {StopReasonE::ev_disconnected, Reason::EVDisconnected},
    {StopReasonE::hard_reset, Reason::HardReset},
    {StopReasonE::other, Reason::Other},
    {StopReasonE::power_loss, Reason::PowerLoss},
    {StopReasonE::reboot, Reason::Reboot},
    {StopReasonE::remote, Reason::Remote},
    {StopReasonE::soft_reset, Reason::SoftReset},
    {StopReasonE::unlock_command, Reason::UnlockCommand},
    {StopReasonE::local, Reason::Local},
};

// The StopTransaction reason of a session's end as the charging report words it; a report
// without a reason is a local stop.
Reason reasonOf(StopReasonE reason) {
    for (const ReasonPair& pair : kReasons) {
        if (pair.report == reason) return pair.told;
    }
    return Reason::Local;
}

using session::InputE;
using session::SessionAction;
using session::SessionInput;

// The StopTransaction timestamp of a moment.
::ocpp::types::DateTime secondOf(int64_t utcMs) {
    return ::ocpp::types::DateTime(static_cast<std::time_t>(utcMs / 1000));
}

}  // namespace


// ---- the kept transactions -------------------------------------------------------------------

nlohmann::json Impl::kept(const char* kind) const { return m_journal.object(kind); }

void Impl::keepEntry(const char* kind, const std::string& key, const nlohmann::json& body, const char* what,
                     unsigned long which) {
    if (!m_journal.put(kind, key, body)) LOG_WARN("OCPP 1.6: The {} of {} could not be kept", what, which);
}


void Impl::keepTransaction(unsigned int connector, const session::Transaction& transaction) {
    ::ocpp::types::DateTime start;
    int64_t key = 0;
    if (!transaction.meterKnown || !m_chargePoint->getOpenTransactionStart(connector, start) ||
        !m_chargePoint->getOpenTransactionStartKey(connector, key)) {
        return;
    }
    keepEntry(kMeterStarts, std::to_string(connector),
              {{"start", static_cast<int64_t>(start.timestamp())},
               {"key", key},
               {"meter", transaction.meterStart},
               {"fraction", transaction.meterStartFraction},
               {"row", transaction.reportRow},
               {"opened", transaction.openedAt},
               {"after", transaction.rowsBefore}},
              "meterStart of connector", connector);
}

void Impl::keepOpening(unsigned int connector, const session::Transaction& transaction) {
    keepEntry(kMeterStarts, std::to_string(connector),
              {{"start", transaction.startSecond},
               {"meter", transaction.meterStart},
               {"fraction", transaction.meterStartFraction},
               {"row", transaction.reportRow},
               {"opened", transaction.openedAt},
               {"after", transaction.rowsBefore},
               {"opening", true},
               {"idTag", transaction.idTag}},
              "transaction opening on connector", connector);
}

void Impl::forgetTransaction(unsigned int connector) {
    m_journal.erase(kMeterStarts, std::to_string(connector));
}

void Impl::keepAwaitedIds() {
    nlohmann::json awaited = nlohmann::json::array();
    for (const AwaitedId& entry : m_awaitingIds) {
        awaited.push_back({{"connector", entry.connector}, {"key", entry.startKey}, {"row", entry.reportRow}});
    }
    if (awaited.empty()) {
        m_journal.erase(kMeterStarts, "awaiting");
    } else {
        keepEntry(kMeterStarts, "awaiting", awaited, "reports awaiting ids, count", m_awaitingIds.size());
    }
}

void Impl::awaitLateId(const AwaitedId& entry) {
    if (m_lateIds.size() >= kLateIdsKept) m_lateIds.erase(m_lateIds.begin());
    m_lateIds.push_back(entry);
}

void Impl::takeUpKeptTransaction(unsigned int connector, session::Transaction& transaction) {
    ::ocpp::types::DateTime start;
    if (!m_chargePoint->getOpenTransactionStart(connector, start) ||
        !m_chargePoint->getOpenTransactionStartKey(connector, transaction.startKey)) {
        return;
    }
    transaction.startSecond = start.timestamp();
    const nlohmann::json kept = this->kept(kMeterStarts);
    const auto entry = kept.find(std::to_string(connector));
    int64_t at = 0;
    int32_t meter = 0;
    if (entry == kept.end() || !entry->is_object() || !entry->contains("start") || !entry->contains("meter") ||
        !config::readNumber(entry->at(entry->contains("key") ? "key" : "start"), at) ||
        !config::readNumber(entry->at("meter"), meter)) {
        return;
    }
    // Only what was kept of this very transaction: by its start's key (a second when kept without
    // one). Kept as it opened, before the stack named its start: a start of its idTag at its second
    // or a later one (the stack stamps a start no earlier than the connector's last start and stop)
    bool same = at == transaction.startKey;
    if (!entry->contains("key") && entry->contains("opening")) {
        const auto tag = entry->find("idTag");
        same = tag != entry->end() && tag->is_string() && tag->get<std::string>() == transaction.idTag &&
               at <= static_cast<int64_t>(start.timestamp());
    }
    if (!same) return;
    transaction.meterKnown = true;
    transaction.meterStart = meter;
    unsigned long row = 0;
    int64_t opened = 0;
    // Its report was closed by the restart; whether it holds the id is not known
    if (entry->contains("row") && config::readNumber(entry->at("row"), row)) transaction.reportRow = row;
    if (entry->contains("opened") && config::readNumber(entry->at("opened"), opened)) transaction.openedAt = opened;
    unsigned long after = 0;
    if (entry->contains("after") && config::readNumber(entry->at("after"), after)) transaction.rowsBefore = after;
    float fraction = 0.0f;
    if (entry->contains("fraction") && config::readNumber(entry->at("fraction"), fraction) && fraction >= 0.0f &&
        fraction < 1.0f) {
        transaction.meterStartFraction = fraction;
    }
}

void Impl::rejectCard(const std::string& uid, const char* reason) {
    ws::emit(rfid::RFIDCardRejectedEvent(zs(uid), zyl::String(reason)));
}

// ---- the stream --------------------------------------------------------------------------------

int64_t Impl::steadyMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

session::Moment Impl::momentOf(unsigned int connector) {
    float pointRegister = -1.0f;
    const float reading = m_handler.txRegisterWh(connector, &pointRegister);
    session::Moment at{zyl::time::getUTCTimestamp().value(), static_cast<int32_t>(reading), steadyMs()};
    at.registerFraction = std::max(0.0f, reading - static_cast<float>(at.meter));
    const zyl::Optional<cp::InternalId> id = idOf(connector);
    if (id) at.sessionWh = manager().sessionReadingOf(id.value(), pointRegister);
    return at;
}

bool Impl::anyTransaction() const {
    for (const auto& entry : m_rules.records()) {
        if (entry.second.hasTransaction) return true;
    }
    return false;
}

bool Impl::acceptRemoteStart(SessionInput& input) {
    const unsigned int c = input.connector;
    input.kind = InputE::RemoteStart;
    input.tag = input.commandText;
    input.moment = momentOf(c);
    std::lock_guard<std::mutex> decide(m_stream.decideLock());
    const std::unique_lock<std::mutex> arrivals = m_stream.holdArrivals();
    // A connector is free once what came before is decided
    if (c != 0 && !m_stream.freeAfterQueued(m_rules, c)) {
        LOG_WARN("OCPP 1.6: Remote start on connector {} — its transaction goes on, nothing starts", c);
        return false;
    }
    // Nor does it open on an inoperative connector or one reserved for another card
    if (c != 0 && !m_stream.opensAfterQueued(m_rules, c, input.tag)) {
        LOG_WARN("OCPP 1.6: Remote start on connector {} — the connector is inoperative or reserved, nothing starts", c);
        return false;
    }
    m_stream.push(input);
    return true;
}

bool Impl::acceptRemoteStop(const OcppCommand& command, SessionInput& input) {
    const unsigned int c = input.connector;
    const bool stop = command.kind == OcppCommand::RemoteStop;
    input.kind = stop ? InputE::RemoteStop : InputE::TransactionDeAuth;
    input.startRefused = !stop && command.text == kStartRefused;
    input.moment = momentOf(c);
    // The charge point stops as the command comes: no energy flows after its moment
    input.pointDeauthorized = true;
    std::lock_guard<std::mutex> decide(m_stream.decideLock());
    std::unique_lock<std::mutex> arrivals = m_stream.holdArrivals();
    input.serial = m_stream.openAfterQueued(m_rules, c);
    int id = 0;
    std::string tag;
    const bool open = input.serial != 0 && m_chargePoint->getOpenTransaction(c, id, tag);
    if (stop && input.serial != 0) {
        // The transaction the stack named, not a later one the worker opened since; one
        // whose start the worker still waits on holds the id its answer just gave
        const session::Transaction& t = m_rules.record(c).transaction;
        if (!open || !(t.id == id || (t.id <= 0 && id != 0))) input.serial = 0;
    }
    // Logged with it: a next start that finds it not carried out ends the stack's transaction
    if (open) input.transactionId = id;
    // A refused start ends the transaction it opened, never one the worker opened since
    // (its start not yet made when the refusal came: the record knows no start of it yet,
    // and the rules tell which it is as they take the refusal)
    bool startUnknown = false;
    if (input.startRefused && input.serial != 0) {
        input.startKey = command.startKey;
        const session::Transaction& t = m_rules.record(c).transaction;
        startUnknown = t.startKey == 0 && t.givenUpKey == 0;
        if (!startUnknown && !session::namesStart(t, command.startKey)) input.serial = 0;
    }
    if (input.serial == 0) {
        LOG_INFO("OCPP 1.6: {} for connector {} — its transaction has ended", stop ? "Remote stop" : "Deauthorization", c);
        return false;
    }
    if (startUnknown) input.pointDeauthorized = false;
    m_stream.push(input);
    // The charge point's events that follow come in behind it
    arrivals.unlock();
    if (!startUnknown) {
        deauthorizePoint(c, AuthorizedByE::remote, stop ? StopReasonE::remote : StopReasonE::deauthorized);
    }
    return true;
}

bool Impl::acceptCommand(const OcppCommand& command) {
    // The service's own stop goes through at once
    if (command.kind != OcppCommand::Shutdown) waitForRecovery();
    const unsigned int c = command.connector;
    SessionInput input;
    input.connector = c;
    input.command = static_cast<int>(command.kind);
    input.commandText = command.text;
    switch (command.kind) {
        case OcppCommand::RemoteStart:
            if (!acceptRemoteStart(input)) return false;
            break;
        case OcppCommand::RemoteStop:
        case OcppCommand::TransactionDeAuth:
            if (!acceptRemoteStop(command, input)) return false;
            break;
        case OcppCommand::SetAvailability:
            input.kind = InputE::Availability;
            input.inoperative = command.text == "inoperative";
            m_stream.push(input);
            break;
        case OcppCommand::ReservationEnded:
            input.kind = InputE::ReservationEnded;
            m_stream.push(input);
            break;
        case OcppCommand::TransactionId:
            input.kind = InputE::TransactionId;
            input.transactionId = command.transactionId;
            input.startKey = std::strtoll(command.text.c_str(), nullptr, 10);
            // Logged as it queues: a kill before the worker takes it loses no id
            m_stream.push(input);
            break;
        default:
            input.kind = InputE::Other;
            m_stream.push(input);
            break;
    }
    wakeWorker();
    return true;
}

::ocpp::types::ocpp16::AvailabilityStatus Impl::acceptAvailability(unsigned int connector, bool inoperative) {
    waitForRecovery();
    session::VerdictE verdict = session::VerdictE::Accepted;
    {
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        const std::unique_lock<std::mutex> arrivals = m_stream.holdArrivals();
        // A transaction that runs once what came before is decided goes on; the change follows its end
        verdict = m_stream.availabilityAfterQueued(m_rules, connector, inoperative);
        keepAvailability(connector, inoperative);
        SessionInput input;
        input.kind = InputE::Availability;
        input.connector = connector;
        input.inoperative = inoperative;
        input.command = static_cast<int>(OcppCommand::SetAvailability);
        m_stream.push(input);
    }
    wakeWorker();
    return verdict == session::VerdictE::Scheduled ? AvailabilityStatus::Scheduled : AvailabilityStatus::Accepted;
}

::ocpp::types::ocpp16::ReservationStatus Impl::acceptReservation(unsigned int connector, int reservationId,
                                                                const std::string& idTag,
                                                                const std::string& parentIdTag) {
    waitForRecovery();
    session::VerdictE verdict = session::VerdictE::Rejected;
    {
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        const std::unique_lock<std::mutex> arrivals = m_stream.holdArrivals();
        // Free once what came before is decided: a session queued before it keeps the connector
        verdict = m_stream.reservationAfterQueued(m_rules, connector, reservationId);
        if (verdict == session::VerdictE::Accepted) {
            SessionInput input;
            input.kind = InputE::Reserve;
            input.connector = connector;
            input.reservationId = reservationId;
            input.tag = idTag;
            input.reservationParent = parentIdTag;
            m_stream.push(input);
        }
    }
    wakeWorker();
    switch (verdict) {
        case session::VerdictE::Accepted:
            return ReservationStatus::Accepted;
        case session::VerdictE::Occupied:
            LOG_INFO("OCPP 1.6: ReserveNow on connector {} — occupied once the queued sessions are decided", connector);
            return ReservationStatus::Occupied;
        case session::VerdictE::Unavailable:
            return ReservationStatus::Unavailable;
        default:
            return ReservationStatus::Rejected;
    }
}

void Impl::waitForRecovery() {
    std::unique_lock<std::mutex> lock(m_recoveryLock);
    while (!m_recovered && !m_stopRequested.load()) {
        m_recoveryCondition.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void Impl::recoveryDone() {
    // What the recovery queued goes out now
    if (m_chargePoint) m_chargePoint->holdTransactionRequests(false);
    {
        std::lock_guard<std::mutex> lock(m_recoveryLock);
        m_recovered = true;
    }
    m_recoveryCondition.notify_all();
}

void Impl::keepAvailability(unsigned int connector, bool inoperative) {
    SessionJournal::Batch batch;
    const unsigned int first = connector == 0 ? 1 : connector;
    const unsigned int last = connector == 0 ? numberOfConnectors() : connector;
    for (unsigned int c = first; c <= last; ++c) {
        if (inoperative) {
            batch.put(kAvailability, std::to_string(c), true);
        } else {
            batch.erase(kAvailability, std::to_string(c));
        }
    }
    if (!m_journal.commit(batch)) {
        LOG_WARN("OCPP 1.6: The availability of connector {} could not be kept", connector);
    }
}

void Impl::restoreAvailabilityAndReservations() {
    if (!m_chargePoint) return;
    const nlohmann::json kept = this->kept(kAvailability);
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        const auto entry = kept.find(std::to_string(c));
        if (entry != kept.end() && entry->is_boolean() && entry->get<bool>()) {
            SessionInput restored;
            restored.kind = InputE::AvailabilityRestored;
            restored.connector = c;
            restored.inoperative = true;
            applyNow(restored);
            LOG_INFO("OCPP 1.6: Connector {} stays Inoperative{}", c,
                     hasTransaction(c) ? " once its transaction ends" : "");
        }
        int reservationId = 0;
        std::string idTag;
        std::string parentIdTag;
        if (m_chargePoint->getReservation(c, reservationId, idTag, parentIdTag)) {
            SessionInput reserved;
            reserved.kind = InputE::Reserve;
            reserved.connector = c;
            reserved.reservationId = reservationId;
            reserved.tag = idTag;
            reserved.reservationParent = parentIdTag;
            applyNow(reserved);
        }
    }
}

void Impl::applyNow(const SessionInput& input) { execute(m_stream.apply(m_rules, input)); }

void Impl::execute(const session::Actions& actions) {
    for (const SessionAction& action : actions) execute(action);
}

void Impl::deauthorizePoint(unsigned int connector, AuthorizedByE source, StopReasonE reason) {
    // A pending authorisation goes too (the rules spent it, or a car that comes before the
    // manager's own time-out would take it up and charge with no transaction); first, so that no
    // car arriving meanwhile takes it
    const zyl::Optional<cp::InternalId> id = idOf(connector);
    if (id) manager().dropPendingAuthorization(id.value());
    if (reason == StopReasonE::unknown) {
        manager().deauthorizeByConnectorId(connector, source);
    } else {
        manager().deauthorizeByConnectorId(connector, source, reason);
    }
}

void Impl::execute(const SessionAction& action) {
    const unsigned int c = action.connector;
    switch (action.kind) {
        case SessionAction::SendStart:
            splitCharge(c, action.idTag, action.transaction.source, action.at, true);
            startTransaction(action);
            break;
        case SessionAction::ChargeLocally:
            splitCharge(c, action.idTag, action.source, action.at, false);
            break;
        case SessionAction::SendStop:
            sendStop(action);
            break;
        case SessionAction::AdoptRow:
            adoptRow(action);
            break;
        case SessionAction::WriteReport:
            writeOwnReport(action);
            break;
        case SessionAction::EndReportAtRecord:
            endReportAtRecord(action);
            break;
        case SessionAction::RecordId:
            recordId(action);
            break;
        case SessionAction::AwaitId:
            awaitId(action);
            break;
        case SessionAction::AwaitedId:
            takeAwaitedId(action);
            break;
        case SessionAction::Keep:
            keepTransaction(c, action.transaction);
            break;
        case SessionAction::Forget:
            forgetTransaction(c);
            break;
        case SessionAction::Resume:
            confirmResumed(c);
            break;
        case SessionAction::AuthorizePoint:
            authorizePoint(action);
            break;
        case SessionAction::Deauthorize:
            deauthorizePoint(c, action.source, action.reason);
            break;
        case SessionAction::Status:
            sendSessionStatus(action);
            break;
        case SessionAction::RejectCard:
            rejectCard(action.idTag, action.text.c_str());
            break;
        case SessionAction::Log:
            LOG_INFO("OCPP 1.6: {}", action.text);
            break;
    }
}

void Impl::sendStop(const SessionAction& action) {
    const unsigned int c = action.connector;
    // Its report says what the central system is told, once its charge point ended it: on
    // disk before the stop is queued, which a kill may leave to go out after the restart
    m_lastStops[c] = reasonOf(action.reason) == Reason::Local ? StopReasonE::local : action.reason;
    if (action.transaction.reportRow != 0) endReportAs(c, action.transaction.reportRow, m_lastStops[c]);
    stopTransaction(action);
}

void Impl::adoptRow(const SessionAction& action) {
    const unsigned int c = action.connector;
    LOG_INFO("OCPP 1.6: The transaction on connector {} is charging report {}", c, action.row);
    // The charge began after the transaction had opened
    if (action.transaction.openedAt != 0 &&
        KESLDatabase::instance().updateChargingStart(action.row, static_cast<long>(action.transaction.openedAt)) ==
            zyl::ErrorE::Ok) {
        LOG_DEBUG("OCPP 1.6: Charging report {} of connector {} starts with its transaction", action.row, c);
    }
    if (!action.idTag.empty() &&
        KESLDatabase::instance().updateChargingToken(action.row, zs(action.idTag), action.source) ==
            zyl::ErrorE::Ok) {
        LOG_INFO("OCPP 1.6: Charging report {} of connector {} names its transaction's idTag {}", action.row, c,
                 rfid::maskedUid(action.idTag));
    }
}

void Impl::endReportAtRecord(const SessionAction& action) {
    const unsigned int c = action.connector;
    KESLDatabase::ReportEnd ended;
    if (KESLDatabase::instance().endChargingRowAtRecord(action.row, static_cast<long>(action.at.utcMs),
                                                        static_cast<float>(action.energy), action.reason,
                                                        ended) == zyl::ErrorE::Ok) {
        // The station's own record may be the later one: the stop that follows ends there too,
        // at the register its start read plus the row's energy, in whole Wh as every reading
        const int meterStart = action.at.meter - action.energy;
        const double reached = static_cast<double>(action.transaction.meterStartFraction) + ended.energy;
        m_reportEnds[c] = {static_cast<int64_t>(ended.stopTimestamp),
                           meterStart + static_cast<int>(std::floor(reached + kReadingSlackWh))};
        LOG_INFO("OCPP 1.6: Charging report {} of connector {} ends at its last record ({} Wh)", action.row,
                 c, ended.energy);
    }
}

void Impl::recordId(const SessionAction& action) {
    const unsigned int c = action.connector;
    const unsigned long row = action.row != 0 ? action.row : m_written[c];
    if (row != 0) recordTransactionId(c, row, action.id);
    if (row != 0 && action.reason != StopReasonE::unknown) endReportAs(c, row, action.reason);
}

void Impl::awaitId(const SessionAction& action) {
    const unsigned int c = action.connector;
    const unsigned long row = action.row != 0 ? action.row : m_written[c];
    if (row == 0) return;
    if (action.id < 0) {
        awaitLateId({c, action.startKey, row});
        return;
    }
    m_awaitingIds.push_back({c, action.startKey, row});
    keepAwaitedIds();
}

void Impl::takeAwaitedId(const SessionAction& action) {
    const unsigned int c = action.connector;
    for (auto it = m_awaitingIds.begin(); it != m_awaitingIds.end(); ++it) {
        if (it->connector != c || it->startKey != action.startKey) continue;
        if (action.id > 0) {
            recordTransactionId(c, it->reportRow, action.id);
        } else {
            LOG_WARN("OCPP 1.6: StartTransaction of connector {} got no transaction id from the central "
                     "system — its charging report keeps none unless one still comes",
                     c);
            awaitLateId(*it);
        }
        m_awaitingIds.erase(it);
        keepAwaitedIds();
        return;
    }
    for (auto it = m_lateIds.begin(); action.id > 0 && it != m_lateIds.end(); ++it) {
        if (it->connector != c || it->startKey != action.startKey) continue;
        // Answered after the stack gave it up
        recordTransactionId(c, it->reportRow, action.id);
        m_lateIds.erase(it);
        return;
    }
}

void Impl::confirmResumed(unsigned int c) {
    LOG_INFO("OCPP 1.6: Resumed transaction {} on connector {} confirmed (vehicle still present)",
             record(c).transaction.id, c);
    m_chargePoint->resumeTransaction(c);
}

void Impl::sendSessionStatus(const SessionAction& action) {
    const unsigned int c = action.connector;
    switch (action.status) {
        case session::StatusE::Available:
            sendStatus(c, ChargePointStatus::Available);
            break;
        case session::StatusE::Preparing:
            sendStatus(c, ChargePointStatus::Preparing);
            break;
        case session::StatusE::Finishing:
            sendStatus(c, ChargePointStatus::Finishing);
            break;
        case session::StatusE::Unavailable:
            sendStatus(c, ChargePointStatus::Unavailable);
            break;
        default:
            // The charge point's state as it stands, unless an event of its charge point still
            // waits: that event tells its own status as it is decided, never this one ahead of it
            if (!m_stream.eventQueuedFor(c)) tellIfChanged(c, reservedView(c, mapCPStatusToOCPP(c)));
            break;
    }
}

void Impl::splitCharge(unsigned int c, const std::string& idTag, cp::common::AuthorizedByE source,
                       const session::Moment& at, bool opening) {
    const zyl::Optional<cp::InternalId> id = idOf(c);
    const session::SessionRecord& r = record(c);
    const bool local = opening && r.chargesLocally;
    if (!id || !r.charging || (r.sessionRow != 0 && !local) || r.chargeRow == 0) return;
    // The charge goes on from an earlier transaction's report, or from a card's that charged
    // locally: its energy from now on is the new card's, in a report of its own. Only that
    // charge's: the charge point may have ended it and begun another by now, which this worker
    // has yet to hear of
    SessionInput split;
    split.kind = InputE::ChargingResumed;
    split.connector = c;
    split.moment = at;
    split.hasAuthorization = true;
    split.authorization = session::Authorization{idTag, source, false, false, 0, std::string()};
    const auto last = m_lastStops.find(c);
    const auto told = m_reportStops.find(c);
    // A local charge ends as a local stop does, an earlier transaction's report as it ended (a
    // refused start's as the central system was told)
    StopReasonE ended = (!local && last != m_lastStops.end()) ? last->second : StopReasonE::local;
    if (!local && told != m_reportStops.end() && told->second.first == r.chargeRow) ended = told->second.second;
    // At the moment the card came, however late the worker
    split.reportRow = manager().splitReport(id.value(), zs(idTag), source, ended, at.sessionWh, r.chargeRow);
    if (split.reportRow != 0) {
        // The earlier report ended as its transaction did
        if (m_reportStops.erase(c) > 0) keepReportStops();
        applyNow(split);
    }
}

void Impl::authorizePoint(const SessionAction& action) {
    if (action.authorised || !m_config.ocppConfig().authorizeRemoteTxRequests()) {
        authorizeOnPoint(action.connector, action.idTag);
        return;
    }
    // Authorised first (cache, local list or Authorize), off the worker: nothing starts for a
    // refused idTag. A few wait at most; one more is refused at once
    if (!m_authoriser) return;
    if (m_authorising.fetch_add(1) >= kAuthorisingAtMost) {
        m_authorising.fetch_sub(1);
        LOG_WARN("OCPP 1.6: Remote start on connector {} — {} remote starts wait for their authorisation already, "
                 "nothing starts",
                 action.connector, kAuthorisingAtMost);
        refuseRemoteStart(action.connector, action.idTag);
        return;
    }
    m_authoriser->run<void>([this, action] {
        authorizeRemotely(action);
        m_authorising.fetch_sub(1);
    });
}

void Impl::authorizeRemotely(const SessionAction& action) {
    const unsigned int c = action.connector;
    const std::string& idTag = action.idTag;
    AuthorizationStatus status = AuthorizationStatus::Invalid;
    {
        std::shared_lock<std::shared_mutex> lock(m_chargePointLock);
        if (!m_chargePoint || m_stopRequested.load()) return;
        std::string parent;
        status = m_chargePoint->authorize(c, idTag, parent);
    }
    if (status == AuthorizationStatus::Accepted) {
        // The worker authorises the charge point as it decides this, after what came before
        SessionInput authorised;
        authorised.kind = InputE::RemoteAuthorized;
        authorised.connector = c;
        authorised.tag = idTag;
        // When it came, for a restart that finds it not carried out (no time-out is judged by it)
        authorised.moment.utcMs = zyl::time::getUTCTimestamp().value();
        m_stream.push(authorised);
        wakeWorker();
        return;
    }
    LOG_WARN("OCPP 1.6: Remote start on connector {} not authorised (idTag={}, status={}) — nothing starts", c,
             rfid::maskedUid(idTag), AuthorizationStatusHelper.toString(status));
    refuseRemoteStart(c, idTag);
}

void Impl::refuseRemoteStart(unsigned int c, const std::string& idTag) {
    for (unsigned int k = (c == 0 ? 1 : c); k <= (c == 0 ? numberOfConnectors() : c); ++k) {
        SessionInput refused;
        refused.kind = InputE::RemoteRefused;
        refused.connector = k;
        refused.tag = idTag;
        m_stream.push(refused);
    }
    wakeWorker();
}

void Impl::authorizeOnPoint(unsigned int c, const std::string& idTag) {
    if (c != 0) {
        manager().authorizeByConnectorId(c, zs(idTag), AuthorizedByE::ocpp);
    } else {
        manager().authorizeSession(zs(idTag), AuthorizedByE::ocpp, zyl::Optional<cp::InternalId>());
    }
    LOG_INFO("OCPP 1.6: Authorization session started for connector {}", c);
}

void Impl::startTransaction(const SessionAction& action) {
    const unsigned int c = action.connector;
    const std::string& idTag = action.idTag;
    SessionInput answer;
    answer.kind = InputE::StartAnswered;
    answer.connector = c;
    answer.serial = action.transaction.serial;
    if (m_stopRequested.load() || !m_chargePoint) {
        LOG_INFO("OCPP 1.6: The service stops — no StartTransaction for connector {}", c);
        // Its charge goes on without it: the next start takes it up, running or ended
        const unsigned long row = record(c).sessionRow;
        if (row != 0) logCutStart(action, row);
        answer.notSent = true;
        applyNow(answer);
        return;
    }
    LOG_INFO("OCPP 1.6: Starting OCPP transaction on connector {}, idTag={} ({})", c, rfid::maskedUid(idTag),
             action.text);
    keepOpening(c, action.transaction);
    int transactionId = 0;
    const AuthorizationStatus status =
        m_chargePoint->startTransactionAt(c, idTag, secondOf(action.at.utcMs), action.at.meter, transactionId);
    if (status == AuthorizationStatus::Accepted) {
        if (transactionId > 0) {
            LOG_INFO("OCPP 1.6: Transaction {} started on connector {}", transactionId, c);
        } else {
            LOG_INFO("OCPP 1.6: Transaction started on connector {} — its StartTransaction waits for its answer", c);
        }
        answer.transactionId = transactionId == 0 ? -1 : transactionId;
        ::ocpp::types::DateTime start;
        if (m_chargePoint->getOpenTransactionStart(c, start)) answer.second = start.timestamp();
        m_chargePoint->getOpenTransactionStartKey(c, answer.startKey);
        // A started transaction has used the connector's reservation
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_reservationHolders.erase(c);
    } else {
        forgetTransaction(c);
        LOG_WARN("OCPP 1.6: StartTransaction rejected by CSMS on connector {} (idTag={}, status={}) — stopping "
                 "(DeAuthorized)",
                 c, rfid::maskedUid(idTag), AuthorizationStatusHelper.toString(status));
        if (transactionId > 0) answer.refusedId = transactionId;
        // A later card's transaction takes the charge from here
        answer.moment = momentOf(c);
    }
    applyNow(answer);
}

void Impl::stopTransaction(const SessionAction& action) {
    const unsigned int c = action.connector;
    const session::Transaction& t = action.transaction;
    const Reason reason = reasonOf(action.reason);
    session::Moment end = action.at;
    const auto reportEnd = m_reportEnds.find(c);
    if (reportEnd != m_reportEnds.end()) {
        // It ends where its report ended
        end.utcMs = reportEnd->second.first;
        end.meter = reportEnd->second.second;
        m_reportEnds.erase(reportEnd);
        // Whole Wh from its meterStart on: never below the register of a reading it already sent
        if (t.lastRecordKnown) end.meter = std::max(end.meter, t.lastRecordMeter);
    }
    ::ocpp::types::DateTime stopAt = secondOf(end.utcMs);
    if (action.reason == StopReasonE::power_loss && t.lastRecordKnown) {
        LOG_INFO("OCPP 1.6: Transaction on connector {} ends at its last record {} (meter {} Wh)", c, stopAt.str(),
                 end.meter);
    }
    // Never before its own start
    ::ocpp::types::DateTime start;
    if (m_chargePoint->getOpenTransactionStart(c, start) && stopAt < start) stopAt = start;
    m_chargePoint->stopTransactionAt(c, t.idTag, reason, stopAt, end.meter);
}

void Impl::writeOwnReport(const SessionAction& action) {
    const unsigned int c = action.connector;
    const session::Transaction& t = action.transaction;
    const zyl::Optional<cp::InternalId> id = idOf(c);
    m_written[c] = 0;
    if (!id) return;
    const int64_t opened = t.openedAt != 0 ? t.openedAt : t.startSecond * 1000;
    m_written[c] = manager().reportSessionWithoutEnergy(id.value(), opened, action.at.utcMs, zs(t.idTag), t.source,
                                                        action.reason);
}

void Impl::keepReportStops() {
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [connector, stop] : m_reportStops) {
        kept[std::to_string(connector)] = {{"row", stop.first},
                                           {"reason", cp::common::stopReasonToString(stop.second).c_str()}};
    }
    SessionJournal::Batch batch;
    batch.replace(kReportStops, kept);
    if (!m_journal.commit(batch)) {
        LOG_WARN("OCPP 1.6: The stop reasons of the charging reports still open could not be kept");
    }
}

void Impl::restoreReportStops() {
    const nlohmann::json kept = this->kept(kReportStops);
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        const auto entry = kept.find(std::to_string(c));
        if (entry == kept.end() || !entry->is_object()) continue;
        kept_entries::Ocpp16ReportStop stop;
        if (!kept_entries::readOcpp16ReportStop(*entry, stop)) {
            LOG_WARN("OCPP 1.6: {}: the entry of connector {} does not read; left out", kReportStops, c);
            continue;
        }
        m_reportStops[c] = {stop.row, stop.reason};
    }
}

void Impl::keepRefusedReports() {
    nlohmann::json kept = nlohmann::json::object();
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        const session::SessionRecord& r = record(c);
        if (!r.refused) continue;
        const session::Transaction& t = r.refusedTransaction;
        kept[std::to_string(c)] = {{"id", r.refusedId},
                                   {"idTag", t.idTag},
                                   {"source", cp::common::authorizedByToString(t.source).c_str()},
                                   {"opened", t.openedAt},
                                   {"second", t.startSecond},
                                   {"meter", t.meterStart}};
    }
    std::string text = kept.dump();
    if (text == m_keptRefused) return;
    SessionJournal::Batch batch;
    batch.replace(kRefusedReports, kept);
    if (!m_journal.commit(batch)) {
        LOG_WARN("OCPP 1.6: The refused starts whose reports are still to be written could not be kept");
        return;
    }
    m_keptRefused = std::move(text);
}

void Impl::restoreRefusedReports() {
    const nlohmann::json kept = this->kept(kRefusedReports);
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        const auto entry = kept.find(std::to_string(c));
        if (entry == kept.end()) continue;
        kept_entries::Ocpp16RefusedReport refused;
        if (!kept_entries::readOcpp16RefusedReport(*entry, refused)) {
            LOG_WARN("OCPP 1.6: {}: the entry of connector {} does not read; left out", kRefusedReports, c);
            continue;
        }
        // Its report, as the refusal's end would have written it, with the id it was refused under
        SessionAction write;
        write.kind = SessionAction::WriteReport;
        write.connector = c;
        write.transaction.idTag = refused.idTag;
        write.transaction.source = cp::common::stringToAuthorizedBy(zs(refused.source));
        write.transaction.openedAt = refused.opened;
        write.transaction.startSecond = refused.second;
        write.transaction.meterStart = refused.meter;
        write.reason = StopReasonE::deauthorized;
        write.at.utcMs = write.transaction.openedAt;
        write.at.meter = write.transaction.meterStart;
        execute(write);
        SessionAction recorded;
        recorded.kind = SessionAction::RecordId;
        recorded.connector = c;
        recorded.id = refused.id;
        execute(recorded);
        LOG_INFO("OCPP 1.6: The refused start of connector {} (transaction {}) has its report after the restart", c,
                 recorded.id);
    }
    keepRefusedReports();
}

void Impl::endReportAs(unsigned int connector, unsigned long row, StopReasonE reason) {
    // The connector's entry is this report's from now on
    settleReportStops();
    m_reportStops[connector] = {row, reason};
    keepReportStops();
    settleReportStops();
}

void Impl::settleReportStops() {
    const size_t before = m_reportStops.size();
    for (auto it = m_reportStops.begin(); it != m_reportStops.end();) {
        const zyl::Optional<cp::InternalId> id = idOf(it->first);
        // A report still open goes on with its charge, which another transaction took over
        if (id && manager().reportIdOf(id.value()) == it->second.first) {
            ++it;
            continue;
        }
        if (KESLDatabase::instance().updateChargingStopReason(it->second.first, it->second.second) == zyl::ErrorE::Ok) {
            LOG_INFO("OCPP 1.6: Charging report {} of connector {} ends as its transaction did", it->second.first,
                     it->first);
        }
        it = m_reportStops.erase(it);
    }
    if (m_reportStops.size() != before) keepReportStops();
}

void Impl::recordTransactionId(unsigned int connector, unsigned long row, int32_t transactionId) {
    if (KESLDatabase::instance().updateLastChargingTransactionId(row, zs(std::to_string(transactionId))) ==
        zyl::ErrorE::Ok) {
        LOG_INFO("OCPP 1.6: Transaction {} of connector {} recorded in charging report {}", transactionId, connector,
                 row);
    }
}

void Impl::trackTransactionIds() {
    if (!m_chargePoint) return;
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        const session::SessionRecord& r = record(c);
        if (!r.hasTransaction || r.transaction.id >= 0) continue;
        // Still provisional: the replayed StartTransaction gives the stack the real id
        int id = 0;
        std::string tag;
        if (!m_chargePoint->getOpenTransaction(c, id, tag) || id <= 0) continue;
        LOG_INFO("OCPP 1.6: Transaction on connector {} takes its id {}", c, id);
        SessionInput taken;
        taken.kind = InputE::TransactionId;
        taken.connector = c;
        taken.startKey = r.transaction.startKey;
        taken.transactionId = id;
        applyNow(taken);
    }
}

void Impl::checkAuthorizationTimeouts() {
    // The configured wait for the cable, read each turn: the central system may change it
    const std::chrono::seconds timeout = m_config.ocppConfig().connectionTimeOut();
    cp::setPendingAuthorizationTimeout(timeout);
    {
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        m_rules.setTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    }
    // Only once the stream is empty: a cable event that came in time is decided first
    int64_t at = 0;
    if (!m_stream.whenEmpty([&] { at = steadyMs(); })) return;
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        SessionInput check;
        check.kind = InputE::TimeoutCheck;
        check.connector = c;
        check.moment.steadyMs = at;
        applyNow(check);
    }
}

void Impl::planTransactions(OcppNextDuty& next) {
    // One already due waits for the vehicles to leave: their events wake the worker
    const auto timeout = std::chrono::milliseconds(m_rules.timeout());
    bool resumed = false;
    bool provisional = false;
    for (const auto& entry : m_rules.records()) {
        const session::SessionRecord& r = entry.second;
        if (r.waiting && !r.hasTransaction && !r.car) {
            const Clock::time_point due = Clock::time_point(std::chrono::milliseconds(r.waitingFor.sinceMs)) + timeout;
            if (due > next.now()) next.at(due);
        }
        resumed = resumed || (r.hasTransaction && r.transaction.takenOver());
        provisional = provisional || (r.hasTransaction && r.transaction.id < 0);
    }
    // Whether the charge point is back in reach shows only in its status
    if (resumed) next.soon();
    // A provisional id may be replaced by the replay, which tells no one, while the link is up
    if (provisional && m_connectionStatus.load() == protocol::ProtocolConnectionStatusE::Connected) next.soon();
}

void Impl::recoverResumedTransactions() {
    m_takenOverDecisions.clear();
    m_recoveredRows.clear();
    m_pointsOutlivedARun = g_runInThisProcess.exchange(true);
    if (!m_chargePoint) return;
    // Killed, the last run went with its charge points: a charge that ended with a reason of its
    // own ended while it ran
    const bool leftOpen = leftOpenByLastRun();
    restoreAwaitedIds();
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        noteLastEndedRow(c);
        recoverTransaction(c, leftOpen);
    }
    notePluggedCars();
}

void Impl::restoreAwaitedIds() {
    // The reports that waited for the ids of queued starts before the restart
    const nlohmann::json kept = this->kept(kMeterStarts);
    m_awaitingIds.clear();
    const auto awaited = kept.find("awaiting");
    if (awaited != kept.end() && awaited->is_array()) {
        for (const nlohmann::json& entry : *awaited) {
            AwaitedId one{};
            // One kept before starts had keys is known by its start's second
            const char* key = entry.is_object() && entry.contains("key") ? "key" : "start";
            if (entry.is_object() && entry.contains("connector") && entry.contains(key) && entry.contains("row") &&
                config::readNumber(entry.at("connector"), one.connector) &&
                config::readNumber(entry.at(key), one.startKey) && config::readNumber(entry.at("row"), one.reportRow)) {
                m_awaitingIds.push_back(one);
            }
        }
    }
    // One the stack took the answer of while the last run was cut short before the worker
    // came to it: no answer comes again. The stack keeps a connector's last; the earlier ones
    // were kept as they came.
    std::map<std::pair<unsigned int, int64_t>, int32_t> answered;
    for (const SessionInput& logged : m_loggedAtStart) {
        if (logged.kind == InputE::TransactionId && logged.transactionId > 0) {
            answered[{logged.connector, logged.startKey}] = logged.transactionId;
        }
    }
    const size_t before = m_awaitingIds.size();
    for (auto it = m_awaitingIds.begin(); it != m_awaitingIds.end();) {
        int64_t startKey = 0;
        int id = 0;
        const auto kept = answered.find({it->connector, it->startKey});
        if (kept != answered.end()) id = kept->second;
        if (kept != answered.end() ||
            (m_chargePoint->getAnsweredStart(it->connector, startKey, id) && startKey == it->startKey)) {
            LOG_INFO("OCPP 1.6: StartTransaction of connector {} was answered before the restart: transaction {}",
                     it->connector, id);
            recordTransactionId(it->connector, it->reportRow, id);
            it = m_awaitingIds.erase(it);
        } else {
            ++it;
        }
    }
    // (the logged answers are applied with the take-up's commit)
    if (m_awaitingIds.size() != before) keepAwaitedIds();
}

void Impl::noteLastEndedRow(unsigned int c) {
    // A charge that ended before this run is no transaction's that opens in it: the times are
    // whole seconds, and one ended in the second a later transaction opens in is older
    const zyl::Optional<cp::InternalId> charger = idOf(c);
    if (charger) {
        const unsigned long ended = KESLDatabase::instance().lastEndedReportRow(charger.value().toString());
        // The records are read by the stack's threads under the decide lock
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        session::SessionRecord& r = m_rules.record(c);
        r.lastRow = std::max(r.lastRow, ended);
    }
}

void Impl::recoverTransaction(unsigned int c, bool leftOpen) {
    int id = 0;
    std::string idTag;
    // A transaction whose StartTransaction is still queued (-1) is kept too: its stop then
    // queues behind its start
    if (!m_chargePoint->getOpenTransaction(c, id, idTag) || id == 0) return;
    SessionInput recovered;
    recovered.kind = InputE::Recovered;
    recovered.connector = c;
    session::Transaction& t = recovered.taken;
    t.id = id;
    t.idTag = idTag;
    readLastRecord(c, t);
    const zyl::Optional<cp::InternalId> point = idOf(c);
    // The ended charge of another card found for it, and that card
    HistoryRecord otherSession;
    session::Authorization otherCard;
    // The charge point holds another card's session: the charge it runs is that card's
    session::Authorization held;
    const bool another = heldAuthorization(c, held) && held.idTag != idTag;
    const unsigned long running = point ? manager().reportIdOf(point.value()) : 0;
    recovered.reportRow = another ? 0 : running;
    recovered.restored = recovered.reportRow != 0;
    takeUpKeptTransaction(c, t);
    if (t.reportRow == 0 && point) {
        findTakenOverReport(c, id, idTag, point, another, running, t, otherSession, otherCard);
    }
    endWithEndedCharge(c, leftOpen, running, recovered);
    if (t.reportRow != 0) m_recoveredRows.insert(t.reportRow);
    if (recovered.reportRow != 0) m_recoveredRows.insert(recovered.reportRow);
    applyNow(recovered);
    // Logged once kept, so a reader of the line finds its grace period already running
    LOG_INFO("OCPP 1.6: Recovered in-progress transaction {} on connector {} (idTag={}) after restart", id, c,
             rfid::maskedUid(idTag));
    if (another && !m_pointsOutlivedARun) {
        // The charge points began with this process: that card's session came after the kill,
        // the transaction's ended with the power
        LOG_WARN("OCPP 1.6: Transaction {} on connector {} was not resumed after the restart — ending it (PowerLoss)",
                 id, c);
        SessionInput ended;
        ended.kind = InputE::BootDecided;
        ended.connector = c;
        ended.moment = momentOf(c);
        m_takenOverDecisions.push_back(std::move(ended));
        queueHeldSession(c, held, t, true);
    } else if (another) {
        // That card's session ends the transaction and opens its own, as it would have
        queueHeldSession(c, held, t, false);
    } else if (otherSession.id != 0) {
        takeUpOtherSession(c, t, otherSession, otherCard);
    } else if (replayLoggedStop(c, running)) {
        // A stop the last run took and did not carry out ends it
    } else if (point) {
        // Decided from its charge point as it stands now, when heard from: the events that
        // follow are that session's (else its first report that tells decides)
        SessionInput decided;
        decided.kind = InputE::BootDecided;
        decided.connector = c;
        decided.point = pointReportOf(point.value());
        decided.moment = momentOf(c);
        m_takenOverDecisions.push_back(std::move(decided));
    }
}

void Impl::readLastRecord(unsigned int c, session::Transaction& t) {
    const auto last = m_recordsBeforeStart.find(c);
    ::ocpp::types::DateTime lastAt;
    int lastMeter = 0;
    if (last != m_recordsBeforeStart.end()) {
        lastAt = last->second.first;
        lastMeter = last->second.second;
    } else if (!m_chargePoint->getOpenTransactionLastRecord(c, lastAt, lastMeter)) {
        lastAt = ::ocpp::types::DateTime();
    }
    // A start the stack took up at its own start (cut short while unanswered) has its start as its record
    if (lastAt.timestamp() != 0) {
        t.lastRecordKnown = true;
        t.lastRecordMs = static_cast<int64_t>(lastAt.timestamp()) * 1000;
        t.lastRecordMeter = lastMeter;
    }
}

void Impl::findTakenOverReport(unsigned int c, int id, const std::string& idTag,
                               const zyl::Optional<cp::InternalId>& point, bool another, unsigned long running,
                               session::Transaction& t, HistoryRecord& otherSession,
                               session::Authorization& otherCard) {
    // Cut short before its report was kept with it: the row its charge point began since,
    // after those the last run heard of before it opened (the times are whole seconds: a
    // charge that began and ended in its second is older)
    const int64_t since = t.openedAt != 0 ? t.openedAt : t.startSecond * 1000;
    // A report that waits for the id of an earlier queued start is that transaction's (an
    // own report of it may be written after this transaction's charge began)
    std::vector<unsigned long> earlier;
    for (const AwaitedId& a : m_awaitingIds) {
        if (a.connector == c && a.startKey != t.startKey) earlier.push_back(a.reportRow);
    }
    t.reportRow = KESLDatabase::instance().transactionReportRow(
        point.value().toString(), id > 0 ? zs(std::to_string(id)) : zyl::String(), static_cast<long>(since),
        t.rowsBefore, earlier);
    if (t.reportRow != 0 && another && t.reportRow == running) t.reportRow = 0;
    HistoryRecord charged;
    if (t.reportRow != 0 && t.reportRow != running &&
        KESLDatabase::instance().getEndedCharging(t.reportRow, charged) == zyl::ErrorE::Ok) {
        const session::Authorization under = authorizationOf(
            std::string(charged.token.c_str(), charged.token.length()), charged.authorized_by);
        if (under.idTag != idTag) {
            // Its charge began under another card and has ended: that card's session
            // ended the transaction, unseen (the last run's worker still waited)
            LOG_INFO("OCPP 1.6: Charging report {} of connector {} is another card's session: the transaction "
                     "taken over has none",
                     t.reportRow, c);
            otherSession = charged;
            otherCard = under;
            t.reportRow = 0;
        }
    }
    if (t.reportRow != 0) LOG_INFO("OCPP 1.6: The transaction on connector {} is charging report {}", c, t.reportRow);
}

void Impl::endWithEndedCharge(unsigned int c, bool leftOpen, unsigned long running, SessionInput& recovered) {
    const session::Transaction& t = recovered.taken;
    HistoryRecord report;
    if (!leftOpen && t.reportRow != 0 && t.reportRow != running &&
        KESLDatabase::instance().getEndedCharging(t.reportRow, report) == zyl::ErrorE::Ok &&
        report.stop_reason != StopReasonE::unknown && report.stop_reason != StopReasonE::power_loss &&
        report.stop_reason != StopReasonE::reboot) {
        // Its charge ended before the kill (the restart ends one with the power or the reboot),
        // while the end waited for the last run's worker: it ends as its report did
        recovered.reason = report.stop_reason;
        recovered.moment.utcMs = std::max<int64_t>(report.stop_timestamp, t.startSecond * 1000);
        recovered.moment.meter = meterAtEndOf(c, t, report);
        LOG_INFO("OCPP 1.6: The charge of the transaction on connector {} ended before the restart ({}): the "
                 "transaction ends with it",
                 c, cp::common::stopReasonToString(report.stop_reason).c_str());
    }
}

int Impl::meterAtEndOf(unsigned int c, const session::Transaction& t, const HistoryRecord& report) {
    const double drawn = std::max(0.0, static_cast<double>(report.stop_energy - report.start_energy));
    return t.meterKnown ? t.meterStart + static_cast<int>(std::floor(t.meterStartFraction + drawn + kReadingSlackWh))
                        : (t.lastRecordKnown ? t.lastRecordMeter : static_cast<int>(m_handler.txRegisterWh(c)));
}

void Impl::notePluggedCars() {
    // A car the last run left plugged in is there for the commands judged from now on
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        if (hasTransaction(c)) continue;
        const zyl::Optional<cp::InternalId> point = idOf(c);
        cp::general::GeneralStatus status;
        if (!point || manager().userGetStatus(point.value(), status) != zyl::ErrorE::Ok) continue;
        const cp::common::VehicleStateE vehicle = status.vehicle_state.value();
        if (vehicle == cp::common::VehicleStateE::not_connected || vehicle == cp::common::VehicleStateE::unknown) continue;
        SessionInput plugged;
        plugged.kind = InputE::Plugged;
        plugged.connector = c;
        plugged.moment = momentOf(c);
        applyNow(plugged);
    }
}

void Impl::takeUpOtherSession(unsigned int c, const session::Transaction& taken, const HistoryRecord& row,
                              const session::Authorization& card) {
    // Nothing was drawn on the connector from the transaction's opening until that charge began
    // (else it had a row of its own); nothing since it ended with the restart
    const double drawn = std::max(0.0, static_cast<double>(row.stop_energy - row.start_energy));
    const int meter = taken.meterKnown
                          ? taken.meterStart
                          : std::max(0, static_cast<int>(m_handler.txRegisterWh(c)) - static_cast<int>(std::lround(drawn)));
    m_recoveredRows.insert(static_cast<unsigned long>(row.id));
    SessionInput authorized;
    authorized.kind = InputE::Authorized;
    authorized.connector = c;
    authorized.hasAuthorization = true;
    authorized.authorization = card;
    authorized.moment = session::Moment{std::max<int64_t>(row.start_timestamp, taken.startSecond * 1000), meter,
                                        steadyMs(), -1.0f};
    authorized.moment.registerFraction = taken.meterKnown ? taken.meterStartFraction : 0.0f;
    applyNow(authorized);
    SessionInput charging = authorized;
    charging.kind = InputE::ChargingStarted;
    charging.reportRow = static_cast<unsigned long>(row.id);
    applyNow(charging);
    SessionInput ended = charging;
    ended.kind = InputE::ChargingStopped;
    ended.hasAuthorization = false;
    ended.reportRow = 0;
    ended.reason = row.stop_reason;
    ended.moment.utcMs = std::max<int64_t>(authorized.moment.utcMs, row.stop_timestamp);
    ended.moment.meter =
        meter + static_cast<int>(std::floor(authorized.moment.registerFraction + drawn + kReadingSlackWh));
    applyNow(ended);
    // As the charge point stands now: a car still there is told below. The records are read by
    // the stack's threads under the decide lock
    std::lock_guard<std::mutex> decide(m_stream.decideLock());
    m_rules.record(c).car = false;
}

void Impl::noteUntakenCharges() {
    readInputLog();
    noteRunningCharges();
    std::vector<UntakenCharge> ended;
    noteEndedUntakenCharges(ended);
    m_untakenCharges.insert(m_untakenCharges.begin(), ended.begin(), ended.end());
}

void Impl::noteRunningCharges() {
    // A charge its charge point began under an authorisation that the last run did not take (cut
    // short before it did) goes on as its event would have it. Read just before the worker
    // listens: an end that comes during the recovery waits in the stream and follows its take-up,
    // and a charge begun after it reaches the worker as its own events
    m_untakenCharges.clear();
    std::vector<HistoryRecord> open;
    KESLDatabase::instance().getUnfinalisedSessions(open);
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        const zyl::Optional<cp::InternalId> point = idOf(c);
        if (!point) continue;
        // The readings first: a charge still running after them ran at them. The session's
        // reading is taken as of the register read, which a status report can move first
        float pointRegister = -1.0f;
        const float reading = m_handler.txRegisterWh(c, &pointRegister);
        session::Moment at{zyl::time::getUTCTimestamp().value(), static_cast<int>(static_cast<int32_t>(reading)), 0,
                           manager().sessionReadingOf(point.value(), pointRegister)};
        cp::general::GeneralStatus status;
        if (manager().userGetStatus(point.value(), status) != zyl::ErrorE::Ok || !status.charging.value()) {
            continue;
        }
        cp::CPEventData charging;
        charging.event = cp::CPEventE::ChargingStarted;
        charging.internalId = point.value();
        charging.reportId = manager().reportIdOf(point.value());
        SessionInput input;
        if (charging.reportId == 0 || !inputOf(charging, input) || !input.hasAuthorization) continue;
        // It opens where its report began: what was drawn since is the charge's
        for (const HistoryRecord& row : open) {
            // (within the float the reading is kept in)
            if (row.id != input.reportRow || at.sessionWh < 0.0f || at.sessionWh + 0.001 < row.start_energy) continue;
            const int drawn = static_cast<int>(std::lround(at.sessionWh - row.start_energy));
            at.meter = std::max(0, at.meter - drawn);
            if (row.start_timestamp > 0 && row.start_timestamp < at.utcMs) at.utcMs = row.start_timestamp;
        }
        input.moment = at;
        m_untakenCharges.push_back({input, false});
    }
}

void Impl::noteEndedUntakenCharges(std::vector<UntakenCharge>& ended) {
    // A charge whose event the last run logged and did not take (a kill took it from the stream,
    // or the service's stop kept its start from the stack) that has ended since, where the stack
    // holds no transaction: its transaction opens and ends as the charge's report did, before
    // what the connector runs now, from the connector's moment as the event came
    std::set<unsigned long> rows;
    for (const SessionInput& logged : m_loggedAtStart) {
        const unsigned long row = logged.reportRow;
        if (logged.kind != InputE::ChargingStarted || row == 0 || !logged.hasAuthorization || !rows.insert(row).second) {
            continue;
        }
        const unsigned int c = logged.connector;
        const auto known = [row](const UntakenCharge& u) { return u.input.reportRow == row; };
        const zyl::Optional<cp::InternalId> point = c >= 1 && c <= numberOfConnectors() ? idOf(c) : zyl::Optional<cp::InternalId>();
        int id = 0;
        std::string idTag;
        HistoryRecord report;
        if (!point || !m_chargePoint || std::any_of(m_untakenCharges.begin(), m_untakenCharges.end(), known) ||
            std::any_of(ended.begin(), ended.end(), known) || (m_chargePoint->getOpenTransaction(c, id, idTag) && id != 0) ||
            KESLDatabase::instance().getEndedCharging(row, report) != zyl::ErrorE::Ok ||
            report.transaction_id.length() != 0) {
            continue;
        }
        const std::string taken = inputEntry(logged.number);
        if (takenUpBefore(taken, c)) continue;
        SessionInput start;
        start.kind = InputE::ChargingStarted;
        start.connector = c;
        start.reportRow = row;
        start.hasAuthorization = true;
        start.authorization = logged.authorization;
        start.authorization.sinceMs = 0;
        const float fraction = logged.moment.registerFraction;
        start.moment = session::Moment{logged.moment.utcMs, logged.moment.meter, 0, -1.0f, fraction};
        SessionInput end = start;
        end.kind = InputE::ChargingStopped;
        end.hasAuthorization = false;
        end.reason = report.stop_reason;
        end.moment.utcMs = std::max<int64_t>(start.moment.utcMs, report.stop_timestamp);
        const double drawn = std::max(0.0, static_cast<double>(report.stop_energy - report.start_energy));
        end.moment.meter = start.moment.meter + static_cast<int>(std::floor(fraction + drawn + kReadingSlackWh));
        ended.push_back({start, true, taken});
        ended.push_back({end, true});
        // The car that left since leaves the connector's record too
        cp::general::GeneralStatus status;
        if (manager().userGetStatus(point.value(), status) != zyl::ErrorE::Ok ||
            status.vehicle_state.value() == cp::common::VehicleStateE::not_connected ||
            status.vehicle_state.value() == cp::common::VehicleStateE::unknown) {
            SessionInput gone = end;
            gone.kind = InputE::Unplugged;
            gone.reason = StopReasonE::unknown;
            ended.push_back({gone, true});
        }
    }
}

void Impl::takeUpUntakenCharges() {
    // The connector's rules judge them now, before the inputs that came since, where the recovery
    // left no transaction
    std::vector<unsigned int> recovered;
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        if (hasTransaction(c)) recovered.push_back(c);
    }
    for (UntakenCharge& charge : m_untakenCharges) {
        SessionInput& input = charge.input;
        const unsigned int c = input.connector;
        if (std::find(recovered.begin(), recovered.end(), c) != recovered.end()) continue;
        // A charge the recovery gave a transaction taken over is that one's, ended since or not;
        // one whose report the recovery named (a start answered before the restart) is that
        // transaction's
        if (input.reportRow != 0 && m_recoveredRows.count(input.reportRow) > 0) continue;
        std::string named;
        if (input.reportRow != 0 &&
            KESLDatabase::instance().getReportTransactionId(input.reportRow, named) == zyl::ErrorE::Ok &&
            !named.empty()) {
            LOG_INFO("OCPP 1.6: The charge of connector {} in report {} is transaction {}'s", c, input.reportRow, named);
            continue;
        }
        // Nothing opens now where it would be refused: the ended charge's report stays as it is
        if (charge.ended && (record(c).inoperative || record(c).reserved)) continue;
        input.moment.steadyMs = steadyMs();
        if (input.kind == InputE::ChargingStopped) {
            LOG_INFO("OCPP 1.6: The charge of connector {} in report {} ended while no run took it: its transaction "
                     "ends with it",
                     c, input.reportRow);
        } else if (input.kind != InputE::Unplugged) {
            LOG_INFO("OCPP 1.6: Connector {} charges in report {} under an authorisation the last run did not take",
                     c, input.reportRow);
        }
        // Its start is queued, not sent, until the entries below are gone: a restart before
        // finds it in the queue, above the mark
        if (charge.ended && input.kind == InputE::ChargingStarted) markTakeUp(charge);
        applyNow(input);
    }
    m_untakenCharges.clear();
    replayRemoteStarts();
    finishTakeUp();
}

void Impl::decideTakenOver() {
    for (const SessionInput& decided : m_takenOverDecisions) applyNow(decided);
    m_takenOverDecisions.clear();
}

bool Impl::heldAuthorization(unsigned int connector, session::Authorization& held) {
    const zyl::Optional<cp::InternalId> point = idOf(connector);
    cp::general::GeneralStatus status;
    if (!point || manager().userGetStatus(point.value(), status) != zyl::ErrorE::Ok || !status.authorized.value()) {
        return false;
    }
    const std::string token(status.token.value().c_str(), status.token.value().length());
    const AuthorizedByE source = status.authorized_by.value();
    // A session without its token (a restored one) names no card
    if (token.empty()) return false;
    held = authorizationOf(token, source);
    return true;
}

bool Impl::endedHeldCharge(const session::Authorization& held, const session::Transaction& taken,
                           const cp::InternalId& point, HistoryRecord& row) {
    // The newest row naming no transaction begun since the transaction taken over opened, after
    // its own report: ended, of that card, and no other transaction's
    const int64_t since = taken.openedAt != 0 ? taken.openedAt : taken.startSecond * 1000;
    const unsigned long found = KESLDatabase::instance().transactionReportRow(
        point.toString(), zyl::String(), static_cast<long>(since), std::max(taken.reportRow, taken.rowsBefore));
    if (found == 0 || m_recoveredRows.count(found) > 0 ||
        KESLDatabase::instance().getEndedCharging(found, row) != zyl::ErrorE::Ok || row.transaction_id.length() != 0) {
        return false;
    }
    return authorizationOf(std::string(row.token.c_str(), row.token.length()), row.authorized_by).idTag == held.idTag;
}

void Impl::queueHeldSession(unsigned int connector, const session::Authorization& held,
                            const session::Transaction& taken, bool ownSession) {
    // Decided with the first inputs, as the charge point's events would have been: the card,
    // then the charge it runs
    SessionInput authorized;
    authorized.kind = InputE::Authorized;
    authorized.connector = connector;
    authorized.moment = momentOf(connector);
    authorized.hasAuthorization = true;
    authorized.authorization = held;
    const zyl::Optional<cp::InternalId> point = idOf(connector);
    cp::general::GeneralStatus status;
    const bool running = point && manager().userGetStatus(point.value(), status) == zyl::ErrorE::Ok &&
                         status.charging.value();
    HistoryRecord ended;
    if (!running && point && endedHeldCharge(held, taken, point.value(), ended)) {
        // Its charge ended since the restart, before the worker listened: the card came as the
        // charge began, and nothing was drawn since it ended
        const double drawn = std::max(0.0, static_cast<double>(ended.stop_energy - ended.start_energy));
        const float reading = m_handler.txRegisterWh(connector);
        const float start = std::max(0.0f, reading - static_cast<float>(drawn));
        authorized.moment = session::Moment{std::max<int64_t>(ended.start_timestamp, taken.startSecond * 1000),
                                            static_cast<int>(start), steadyMs(), -1.0f};
        authorized.moment.registerFraction = start - static_cast<float>(authorized.moment.meter);
        m_recoveredRows.insert(static_cast<unsigned long>(ended.id));
        LOG_INFO("OCPP 1.6: The session on connector {} charged in report {} before the worker listened: its "
                 "transaction takes that report",
                 connector, ended.id);
        m_stream.push(authorized);
        SessionInput started = authorized;
        started.kind = InputE::ChargingStarted;
        started.reportRow = static_cast<unsigned long>(ended.id);
        m_stream.push(started);
        SessionInput stopped = started;
        stopped.kind = InputE::ChargingStopped;
        stopped.hasAuthorization = false;
        stopped.reportRow = 0;
        stopped.reason = ended.stop_reason;
        stopped.moment.utcMs = std::max<int64_t>(authorized.moment.utcMs, ended.stop_timestamp);
        stopped.moment.meter = authorized.moment.meter +
                               static_cast<int>(std::floor(authorized.moment.registerFraction + drawn + kReadingSlackWh));
        m_stream.push(std::move(stopped));
        return;
    }
    if (!running) {
        m_stream.push(authorized);
        return;
    }
    SessionInput charging = authorized;
    charging.kind = InputE::ChargingStarted;
    charging.reportRow = manager().reportIdOf(point.value());
    if (ownSession) {
        // All it drew is its own: its card and charge came as its session began
        const int64_t pointNow = zyl::time::getUTCTimestamp().value();
        if (status.session_start.value() != 0) {
            charging.moment.utcMs -= std::max<int64_t>(0, pointNow - status.session_start.value());
        }
        const double reading = static_cast<double>(charging.moment.meter) + charging.moment.registerFraction;
        const double before = std::max(0.0, reading - std::max(0.0, static_cast<double>(charging.moment.sessionWh)));
        charging.moment.meter = static_cast<int>(std::floor(before));
        charging.moment.registerFraction = static_cast<float>(before - std::floor(before));
        charging.moment.sessionWh = 0.0f;
        authorized.moment = charging.moment;
    } else if (charging.reportRow != 0 && authorized.moment.sessionWh > 0.0f) {
        // What it drew before is in no transaction: the transaction bills the charge from now,
        // in a report of its own
        const unsigned long split = manager().splitReport(point.value(), zs(held.idTag), held.source,
                                                          StopReasonE::local, authorized.moment.sessionWh,
                                                          charging.reportRow);
        if (split != 0) charging.reportRow = split;
    }
    m_stream.push(authorized);
    m_stream.push(std::move(charging));
}

void Impl::validateResumedTransactions() {
    // A charge point that told nothing since: as it stands once every input before is decided
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        const session::SessionRecord& r = record(c);
        if (!r.hasTransaction || !r.transaction.takenOver()) continue;
        const zyl::Optional<cp::InternalId> id = idOf(c);
        if (!id) continue;
        SessionInput decided;
        decided.kind = InputE::BootDecided;
        decided.connector = c;
        if (!m_stream.whenEmpty([&] {
                decided.point = pointReportOf(id.value());
                decided.moment = momentOf(c);
            })) {
            return;
        }
        applyNow(decided);
    }
}

}  // namespace kesl
