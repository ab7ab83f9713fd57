// The OCPP 2.0.1 transactions: when an EVSE's transaction opens and closes, its events through
// the durable queue, readings, card time-outs and resets.

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/pending_authorization.h"
#include "kesl/database/kesl_database.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/event/rfid_events.h"
#include "kesl/ocpp201/ocpp201_service_impl.h"
#include "kesl/ocpp/reset_seams.h"
#include "kesl/service/process_stop.h"
#include "kesl/rfid/uid_mask.h"
#include "kesl/ws/websocket_port.h"
#include "log/logging.h"
#include "messages/generic_message_sender.h"
#include "messages/ocpp20/transaction_event.h"

namespace kesl {

using namespace ::ocpp::types::ocpp20;
using namespace ::ocpp::messages::ocpp20;
using ::ocpp::types::DateTime;
using ::ocpp::types::Optional;
using cp::CPEventE;
using cp::common::AuthorizedByE;
using Impl = Ocpp201Service::Ocpp201ServiceImpl;

namespace {

// The stopped reason and trigger of a session's end as the charging report words it; a report
// without a reason the protocol shares is a local stop.
std::pair<ReasonEnumType, TriggerReasonEnumType> endOf(cp::common::StopReasonE reason) {
    using cp::common::StopReasonE;
    switch (reason) {
        case StopReasonE::deauthorized: return {ReasonEnumType::DeAuthorized, TriggerReasonEnumType::Deauthorized};
        case StopReasonE::emergency_stop: return {ReasonEnumType::EmergencyStop, TriggerReasonEnumType::AbnormalCondition};
        case StopReasonE::ev_disconnected: return {ReasonEnumType::EVDisconnected, TriggerReasonEnumType::EVDeparted};
        case StopReasonE::other: return {ReasonEnumType::Other, TriggerReasonEnumType::ChargingStateChanged};
        case StopReasonE::power_loss: return {ReasonEnumType::PowerLoss, TriggerReasonEnumType::AbnormalCondition};
        case StopReasonE::reboot: return {ReasonEnumType::Reboot, TriggerReasonEnumType::AbnormalCondition};
        case StopReasonE::remote: return {ReasonEnumType::Remote, TriggerReasonEnumType::RemoteStop};
        default: return {ReasonEnumType::Local, TriggerReasonEnumType::StopAuthorized};
    }
}

constexpr auto kResetDelay = std::chrono::seconds(2);
constexpr auto kResetDrain = std::chrono::seconds(10);
constexpr int kEventsPerTurn = 20;
// Given-up events kept for a late answer, and transactions whose Started event was given up
constexpr std::size_t kGivenUpEvents = 16;
constexpr std::size_t kRemoteStartsKept = 16;
constexpr std::size_t kGroupsKept = 64;

cp::GeneralCPManager& manager() { return cp::GeneralCPManager::instance(); }

std::string toText(const TransactionEventReq& request) {
    rapidjson::Document doc;
    doc.SetObject();
    TransactionEventReqConverter converter;
    converter.setAllocator(&doc.GetAllocator());
    if (!converter.toJson(request, doc)) return std::string();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool fromText(const std::string& text, TransactionEventReq& request, std::string& why) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) {
        why = rapidjson::GetParseError_En(doc.GetParseError());
        return false;
    }
    try {
        TransactionEventReqConverter converter;
        std::string code;
        if (converter.fromJson(doc, request, code, why)) return true;
        why = code + " " + why;
    } catch (const std::exception& e) {
        why = e.what();
    }
    return false;
}

// The energy register among the values; none without one.
zyl::Optional<double> energyOf(const std::vector<MeterValueType>& values) {
    for (const MeterValueType& value : values) {
        for (const SampledValueType& sample : value.sampledValue) {
            if (sample.measurand.isSet() && sample.measurand.value() == MeasurandEnumType::EnergyActiveImportRegister) {
                return sample.value;
            }
        }
    }
    return zyl::Optional<double>();
}

// One value of the energy register alone, in Wh.
MeterValueType energyValue(int64_t at, double energy, ReadingContextEnumType context) {
    MeterValueType value;
    value.timestamp = DateTime(static_cast<std::time_t>(at));
    SampledValueType sample;
    sample.value = energy;
    sample.context = context;
    sample.measurand = MeasurandEnumType::EnergyActiveImportRegister;
    UnitOfMeasureType unit;
    unit.unit.setValue().assign("Wh");
    sample.unitOfMeasure = unit;
    value.sampledValue.push_back(std::move(sample));
    return value;
}

}  // namespace

// ---- the handler's view --------------------------------------------------------------------

zyl::Optional<cp::InternalId> Impl::chargePointOf(const std::string& transactionId) const {
    std::lock_guard<std::mutex> lock(m_viewLock);
    const auto it = m_openTransactions.find(transactionId);
    if (it == m_openTransactions.end()) return zyl::Optional<cp::InternalId>();
    return zyl::Optional<cp::InternalId>(it->second);
}

bool Impl::anyTransactionOpen() const {
    std::lock_guard<std::mutex> lock(m_viewLock);
    return !m_openTransactions.empty();
}

bool Impl::noteRemoteStop(const std::string& transactionId, bool asked) {
    std::lock_guard<std::mutex> lock(m_viewLock);
    if (!asked) {
        m_remoteStops.erase(transactionId);
        return true;
    }
    // Judged as after what came before it: a stop asked already, or an unplug or a stop the
    // worker has still to take, has ended the transaction
    const auto open = m_openTransactions.find(transactionId);
    if (open != m_openTransactions.end()) {
        const auto queued = m_queuedSession.find(open->second.value());
        if (queued != m_queuedSession.end() &&
            std::find(queued->second.begin(), queued->second.end(), false) != queued->second.end()) {
            return false;
        }
    }
    return m_remoteStops.insert(transactionId).second;
}

void Impl::noteRemoteStart(const std::string& idToken, const std::string& type, int32_t remoteStartId,
                           const std::string& groupIdToken) {
    std::lock_guard<std::mutex> lock(m_viewLock);
    if (m_remoteStarts.count(idToken) == 0 && m_remoteStarts.size() >= kRemoteStartsKept) {
        m_remoteStarts.erase(m_remoteStarts.begin());
    }
    m_remoteStarts[idToken] = RemoteStart{type, remoteStartId};
    if (groupIdToken.empty()) return;
    // As a group the central system told for a card: a token of that group ends the transaction
    if (m_groupIdTokens.count(idToken) == 0 && m_groupIdTokens.size() >= kGroupsKept) {
        m_groupIdTokens.erase(m_groupIdTokens.begin());
    }
    m_groupIdTokens[idToken] = groupIdToken;
}

bool Impl::setEvConnectionTimeOut(std::chrono::seconds timeout) {
    if (!m_config.setEvConnectionTimeOut(timeout)) return false;
    wakeWorker();  // a pending authorisation's end moves
    return true;
}

void Impl::noteGroup(const std::string& idTag, const IdTokenInfoType& info) {
    std::lock_guard<std::mutex> lock(m_viewLock);
    if (!info.groupIdToken.isSet()) {
        m_groupIdTokens.erase(idTag);
        return;
    }
    if (m_groupIdTokens.count(idTag) == 0 && m_groupIdTokens.size() >= kGroupsKept) {
        m_groupIdTokens.erase(m_groupIdTokens.begin());
    }
    m_groupIdTokens[idTag] = info.groupIdToken.value().idToken.str();
}

protocol::CardBinding Impl::cardBinding(const std::string& idTag) {
    using Binding = protocol::CardBinding;
    std::lock_guard<std::mutex> lock(m_viewLock);
    const auto group = m_groupIdTokens.find(idTag);
    if (group == m_groupIdTokens.end()) return Binding{};
    // A token of the running transaction's group ends it
    for (const auto& open : m_openIdTags) {
        const auto other = m_groupIdTokens.find(open.second);
        if (other != m_groupIdTokens.end() && other->second == group->second) {
            LOG_INFO("OCPP 2.0.1: idToken {} has the groupIdToken of the transaction on CP {}", rfid::maskedUid(idTag), open.first);
            return Binding{Binding::KindE::endsTransaction, open.first};
        }
    }
    return Binding{};
}

bool Impl::openAfterQueued(const cp::InternalId& id) const {
    // The last queued event that opens or ends it decides; without one, what runs now
    const auto queued = m_queuedSession.find(id.value());
    if (queued != m_queuedSession.end() && !queued->second.empty()) return queued->second.back();
    for (const auto& open : m_openTransactions) {
        if (open.second == id) return true;
    }
    return false;
}

bool Impl::transactionOnEvse(int evseId) const {
    const zyl::Optional<cp::InternalId> id = idOf(evseId);
    if (!id) return false;
    std::lock_guard<std::mutex> lock(m_viewLock);
    return openAfterQueued(id.value());
}

bool Impl::changeAvailability(int evseId, bool inoperative, bool& scheduled) {
    if (evseId < 0 || evseId > evseCount()) return false;
    std::vector<cp::InternalId> ids;
    for (int e = evseId == 0 ? 1 : evseId; e <= (evseId == 0 ? evseCount() : evseId); ++e) {
        const zyl::Optional<cp::InternalId> id = idOf(e);
        if (id) ids.push_back(id.value());
    }
    StatusQueueEntry change{evseId, ConnectorStatus::Available, CPEventE::ChargingUpdate, cp::InternalId(),
                            std::string()};
    change.availability = true;
    change.inoperative = inoperative;
    {
        // Judged and queued after the events that came before it
        std::lock_guard<std::mutex> decide(m_decideLock);
        scheduled = false;
        if (inoperative) {
            std::lock_guard<std::mutex> lock(m_viewLock);
            for (const cp::InternalId& id : ids) scheduled = scheduled || openAfterQueued(id);
        }
        m_statusQueue.push(std::move(change));
    }
    wakeWorker();
    return true;
}

void Impl::requestReset(bool immediate) {
    // An immediate reset overrides a waiting one
    ResetE expected = ResetE::None;
    if (immediate) {
        m_resetRequest.store(ResetE::Immediate);
    } else {
        m_resetRequest.compare_exchange_strong(expected, ResetE::OnIdle);
    }
    wakeWorker();
}

void Impl::publishTransactions() {
    std::map<std::string, cp::InternalId> open;
    std::map<uint32_t, std::string> tokens;
    for (const auto& tx : m_transactions) {
        const zyl::Optional<cp::InternalId> id = idOf(tx.first);
        if (!id) continue;
        open.emplace(tx.second.transactionId, id.value());
        if (!tx.second.idTag.empty()) tokens.emplace(id.value().value(), tx.second.idTag);
    }
    std::lock_guard<std::mutex> lock(m_viewLock);
    m_openTransactions.swap(open);
    m_openIdTags.swap(tokens);
    for (auto it = m_remoteStops.begin(); it != m_remoteStops.end();) {
        it = m_openTransactions.count(*it) != 0 ? std::next(it) : m_remoteStops.erase(it);
    }
}

// ---- transactions --------------------------------------------------------------------------

void Impl::rejectCard(const std::string& uid, const char* reason) {
    ws::emit(rfid::RFIDCardRejectedEvent(zyl::String(uid.c_str()), zyl::String(reason)));
}

void Impl::applyTransactionRules(const StatusQueueEntry& entry) {
    const int e = entry.evseId;
    const bool open = m_transactions.count(e) != 0;
    switch (entry.kind) {
        case CPEventE::ChargingStarted:
            // Every session that delivers energy is a transaction
            if (!open && (!entry.token.empty() || entry.source != AuthorizedByE::not_charging)) {
                startTransaction(e, entry.cpId, entry.token, entry.source);
            }
            break;
        case CPEventE::ChargingStopped:
        case CPEventE::ChargingEnded:
            if (open && m_unconfirmed.count(e) != 0 && entry.stopReason == cp::common::StopReasonE::power_loss) {
                // A recovered transaction whose vehicle left while the station was down
                LOG_INFO("OCPP 2.0.1: The session on EVSE {} ended with the power — sending TransactionEvent.Ended",
                         e);
                endTransaction(e, ReasonEnumType::PowerLoss, TriggerReasonEnumType::AbnormalCondition, true);
            } else if (open) {
                bool remote = false;
                {
                    std::lock_guard<std::mutex> lock(m_viewLock);
                    remote = m_remoteStops.erase(m_transactions[e].transactionId) != 0;
                }
                const auto end = endOf(remote ? cp::common::StopReasonE::remote : entry.stopReason);
                if (end.first == ReasonEnumType::Remote) {
                    LOG_INFO("OCPP 2.0.1: Remote stop on EVSE {} — sending TransactionEvent.Ended", e);
                } else {
                    LOG_INFO("OCPP 2.0.1: Local stop on EVSE {} — sending TransactionEvent.Ended", e);
                }
                endTransaction(e, end.first, end.second);
            }
            break;
        case CPEventE::VehicleDisconnected:
            if (open) {
                LOG_INFO("OCPP 2.0.1: Vehicle left EVSE {} during its transaction — sending TransactionEvent.Ended", e);
                endTransaction(e, ReasonEnumType::EVDisconnected, TriggerReasonEnumType::EVDeparted);
            }
            break;
        default:
            break;
    }
}

bool Impl::appendEvent(Ocpp201ConnectorTransaction& tx, TransactionEventEnumType type, TriggerReasonEnumType trigger,
                       const Optional<ReasonEnumType>& reason, std::vector<MeterValueType> meterValue, bool optional,
                       int64_t at) {
    const bool closes = type == TransactionEventEnumType::Ended;
    if (at == 0) at = unixNow();
    // The event is the transaction's last record, stored with it
    const int64_t recordTime = tx.lastRecordTime;
    const zyl::Optional<double> recordMeter = tx.lastMeter;
    tx.lastRecordTime = at;
    const zyl::Optional<double> energy = energyOf(meterValue);
    if (energy) tx.lastMeter = energy;
    const bool offline = !online();
    // An Ended event tells whether the vehicle is still plugged
    bool plugged = false;
    if (closes) {
        const zyl::Optional<cp::InternalId> id = idOf(tx.evseId);
        cp::general::GeneralStatus status;
        plugged = id && manager().userGetStatus(id.value(), status) == zyl::ErrorE::Ok &&
                  status.vehicle_state.value() != cp::common::VehicleStateE::not_connected &&
                  status.vehicle_state.value() != cp::common::VehicleStateE::unknown;
    }
    const bool stored = m_store.append(tx, closes, optional, [&](int32_t seqNo) {
        TransactionEventReq request;
        request.eventType = type;
        request.timestamp = DateTime(static_cast<std::time_t>(at));
        request.triggerReason = trigger;
        request.seqNo = seqNo;
        if (offline) request.offline = true;
        request.transactionInfo.transactionId.assign(tx.transactionId);
        request.transactionInfo.chargingState =
            closes ? (plugged ? ChargingStateEnumType::EVConnected : ChargingStateEnumType::Idle)
                   : ChargingStateEnumType::Charging;
        if (reason.isSet()) request.transactionInfo.stoppedReason = reason.value();
        EVSEType evse;
        evse.id = tx.evseId;
        evse.connectorId = 1;
        request.evse = evse;
        if (type == TransactionEventEnumType::Started && tx.hasRemoteStartId) {
            request.transactionInfo.remoteStartId = tx.remoteStartId;
        }
        if (type != TransactionEventEnumType::Updated) {
            IdTokenType token;
            token.idToken.assign(tx.idTag);
            token.type = tx.idTag.empty() ? IdTokenEnumType::NoAuthorization : IdTokenEnumType::ISO14443;
            if (!tx.idTokenType.empty()) token.type = IdTokenEnumTypeHelper.fromString(tx.idTokenType);
            request.idToken = token;
        }
        request.meterValue = std::move(meterValue);
        return toText(request);
    });
    if (stored) {
        m_queuedEvents.store(m_store.size());
    } else {
        tx.lastRecordTime = recordTime;
        tx.lastMeter = recordMeter;
    }
    return stored;
}

void Impl::startTransaction(int evseId, const cp::InternalId& cpId, const std::string& idTag, AuthorizedByE source) {
    Ocpp201ConnectorTransaction tx;
    tx.evseId = evseId;
    tx.transactionId = m_store.nextTransactionId(evseId, unixNow());
    // The token the session was authorised with, as its report names it: cards and the central
    // system's tokens as they are, every other source's token as a local one; a session
    // without a token goes out unauthorised
    tx.idTag = idTag;
    if (source != AuthorizedByE::rfid && source != AuthorizedByE::ocpp && source != AuthorizedByE::not_charging) {
        tx.idTokenType = IdTokenEnumTypeHelper.toString(IdTokenEnumType::Local);
    }
    if (tx.idTag.empty()) tx.idTokenType = IdTokenEnumTypeHelper.toString(IdTokenEnumType::NoAuthorization);
    if (source == AuthorizedByE::ocpp) {
        std::lock_guard<std::mutex> lock(m_viewLock);
        const auto remote = m_remoteStarts.find(idTag);
        if (remote != m_remoteStarts.end()) {
            tx.idTokenType = remote->second.type;
            tx.hasRemoteStartId = true;
            tx.remoteStartId = remote->second.remoteStartId;
            m_remoteStarts.erase(remote);
        }
    }
    LOG_INFO("OCPP 2.0.1: Starting transaction {} on EVSE {}, idTag={} ({})", tx.transactionId, evseId, rfid::maskedUid(idTag),
             source == AuthorizedByE::ocpp ? "CS-owned" : "locally-owned");
    std::vector<MeterValueType> values;
    buildMeterValue(cpId, ReadingContextEnumType::TransactionBegin, values);
    tx.startMeter = energyOf(values);
    if (!appendEvent(tx, TransactionEventEnumType::Started, TriggerReasonEnumType::Authorized, Optional<ReasonEnumType>(),
                     std::move(values), false)) {
        // Without its store the transaction still runs; its events are lost (logged)
        ++tx.nextSeqNo;
    }
    m_transactions[evseId] = tx;
    publishTransactions();
    recordReportRows();
}

void Impl::endTransaction(int evseId, ReasonEnumType reason, TriggerReasonEnumType trigger, bool atLastRecord) {
    const auto it = m_transactions.find(evseId);
    if (it == m_transactions.end()) return;
    std::vector<MeterValueType> values;
    int64_t at = 0;
    const Ocpp201ConnectorTransaction& tx = it->second;
    if (atLastRecord && tx.lastRecordTime != 0) {
        // It ended with the power: at its last record before the restart, with that record's meter
        at = tx.lastRecordTime;
        zyl::Optional<double> meter = tx.lastMeter;
        const zyl::Optional<cp::InternalId> id = idOf(evseId);
        KESLDatabase::ReportEnd ended;
        if (id && tx.startMeter && tx.lastMeter && tx.reportRecorded &&
            KESLDatabase::instance().endChargingAtRecord(
                id.value().toString(), zyl::String(tx.transactionId.c_str()), static_cast<long>(at) * 1000,
                static_cast<float>(tx.lastMeter.value() - tx.startMeter.value()), cp::common::StopReasonE::power_loss,
                ended) == zyl::ErrorE::Ok) {
            // Its report ends at the later of the station's own last record and this one: the event there too
            at = ended.stopTimestamp / 1000;
            meter = zyl::Optional<double>(tx.startMeter.value() + static_cast<double>(ended.energy));
            LOG_INFO("OCPP 2.0.1: The charging report of transaction {} ends at its last record ({} Wh)",
                     tx.transactionId, ended.energy);
        }
        LOG_INFO("OCPP 2.0.1: Transaction {} ends at its last record {}", tx.transactionId,
                 DateTime(static_cast<std::time_t>(at)).str());
        if (meter) values.push_back(energyValue(at, meter.value(), ReadingContextEnumType::TransactionEnd));
    } else {
        const zyl::Optional<cp::InternalId> id = idOf(evseId);
        if (id) buildMeterValue(id.value(), ReadingContextEnumType::TransactionEnd, values);
    }
    appendEvent(it->second, TransactionEventEnumType::Ended, trigger, Optional<ReasonEnumType>(reason),
                std::move(values), false, at);
    m_transactions.erase(it);
    m_unconfirmed.erase(evseId);
    publishTransactions();
    if (m_scheduledInoperative.erase(evseId) != 0) {
        LOG_INFO("OCPP 2.0.1: EVSE {} availability -> Inoperative (scheduled)", evseId);
        m_inoperative.insert(evseId);
    }
}

void Impl::recordReportRows() {
    for (auto& open : m_transactions) {
        Ocpp201ConnectorTransaction& tx = open.second;
        if (tx.reportRecorded) continue;
        const zyl::Optional<cp::InternalId> id = idOf(open.first);
        const unsigned long row = id ? manager().reportIdOf(id.value()) : 0;
        if (row == 0) continue;
        KESLDatabase::instance().updateLastChargingTransactionId(row, zyl::String(tx.transactionId.c_str()));
        tx.reportRecorded = true;
        m_store.saveTransaction(tx);
    }
}

void Impl::recoverStoredTransactions() {
    for (Ocpp201ConnectorTransaction& tx : m_store.openTransactions()) {
        const zyl::Optional<cp::InternalId> id = idOf(tx.evseId);
        cp::general::GeneralStatus status;
        const bool resumed = id && manager().userGetStatus(id.value(), status) == zyl::ErrorE::Ok &&
                             (status.charging.value() || status.authorized.value());
        m_transactions[tx.evseId] = tx;
        if (resumed) {
            LOG_INFO("OCPP 2.0.1: Transaction {} on EVSE {} continues after the restart", tx.transactionId, tx.evseId);
            m_unconfirmed.insert(tx.evseId);
            continue;
        }
        // Its session ended with the power
        LOG_WARN("OCPP 2.0.1: Transaction {} on EVSE {} was not resumed after the restart — ending it (PowerLoss)",
                 tx.transactionId, tx.evseId);
        endTransaction(tx.evseId, ReasonEnumType::PowerLoss, TriggerReasonEnumType::AbnormalCondition, true);
    }
    publishTransactions();
}

void Impl::settleRecoveredTransactions() {
    for (auto it = m_unconfirmed.begin(); it != m_unconfirmed.end();) {
        const int e = *it;
        const auto open = m_transactions.find(e);
        const zyl::Optional<cp::InternalId> id = idOf(e);
        cp::general::GeneralStatus status;
        if (open == m_transactions.end() || !id || manager().userGetStatus(id.value(), status) != zyl::ErrorE::Ok) {
            it = m_unconfirmed.erase(it);
            continue;
        }
        if (!status.charging.value() && !status.authorized.value()) {
            // The charge-point manager ended the session (the vehicle had gone)
            const std::string transactionId = open->second.transactionId;
            LOG_WARN("OCPP 2.0.1: Transaction {} on EVSE {} — its session ended with the power (PowerLoss)",
                     transactionId, e);
            ++it;
            endTransaction(e, ReasonEnumType::PowerLoss, TriggerReasonEnumType::AbnormalCondition, true);
            continue;
        }
        // Decided once the charge point was heard from: its report carries the vehicle's state
        const cp::common::VehicleStateE vehicle = status.vehicle_state.value();
        if (status.connection_state.value() == cp::common::ConnectionStateE::online &&
            vehicle != cp::common::VehicleStateE::unknown && vehicle != cp::common::VehicleStateE::not_connected) {
            LOG_INFO("OCPP 2.0.1: Transaction {} on EVSE {} confirmed (vehicle still present)",
                     open->second.transactionId, e);
            it = m_unconfirmed.erase(it);
            continue;
        }
        ++it;
    }
}

void Impl::takeLateAnswers() {
    for (auto it = m_givenUp.begin(); it != m_givenUp.end();) {
        if (!it->attempts->lateAnswer()) {
            it = it->attempts->awaiting() ? std::next(it) : m_givenUp.erase(it);
            continue;
        }
        const Ocpp201TransactionStore::Event event = it->event;
        TransactionEventReq request;
        TransactionEventConf answer;
        std::string why;
        std::string error;
        std::string message;
        // The stored answer is taken, nothing goes out
        const bool read = fromText(event.payload, request, why);
        const bool answered = read && m_chargePoint->call(request, answer, error, message, *it->attempts);
        it = m_givenUp.erase(it);
        if (!answered) continue;
        LOG_INFO("OCPP 2.0.1: TransactionEvent {} of transaction {} answered after it was given up", event.seqNo,
                 event.transactionId);
        m_unansweredStarts.erase(event.transactionId);
        onEventAnswered(event, request.eventType == TransactionEventEnumType::Started, answer.idTokenInfo);
    }
}

void Impl::drainEvents() {
    if (online()) takeLateAnswers();
    for (int sent = 0; sent < kEventsPerTurn && online() && (m_closing || !m_stopRequested.load()); ++sent) {
        const zyl::Optional<Ocpp201TransactionStore::Event> head = m_store.front();
        if (!head) break;
        const Ocpp201TransactionStore::Event& event = head.value();
        if (!m_headAttempts || m_headEventId != event.id) {
            m_headEventId = event.id;
            m_headAttempts = std::make_unique<::ocpp::messages::CallAttempts>();
            // An answer that comes while the event waits to go out again is taken at once
            m_headAttempts->onLateAnswer([this] { wakeWorker(); });
            m_eventRetryAt = Clock::time_point{};
        }
        if (now() < m_eventRetryAt && !m_headAttempts->lateAnswer()) break;
        TransactionEventReq request;
        std::string why;
        if (!fromText(event.payload, request, why)) {
            LOG_ERROR("OCPP 2.0.1: Dropping unreadable TransactionEvent {} of transaction {}: {}", event.seqNo,
                      event.transactionId, why);
            m_store.pop(event.id);
            continue;
        }
        const auto unanswered = m_unansweredStarts.find(event.transactionId);
        if (unanswered != m_unansweredStarts.end() && !request.idToken.isSet()) {
            // Its Started event may not have reached the central system: this one names the idToken
            request.idToken = unanswered->second;
        }
        TransactionEventConf answer;
        std::string error;
        std::string message;
        const unsigned int before = m_headAttempts->sends();
        if (!m_chargePoint->call(request, answer, error, message, *m_headAttempts)) {
            if (m_headAttempts->sends() == before) {
                // Nothing went out: the link is down, or a late refusal was taken
                if (m_headAttempts->lateAnswer()) continue;
                break;
            }
            // Each send counts, kept with the event
            const unsigned int sends = m_store.countAttempt(event.id);
            if (sends <= m_config.transactionMessageAttempts()) {
                m_eventRetryAt = now() + std::chrono::seconds(m_config.transactionMessageRetryIntervalSec());
                if (m_headAttempts->lateAnswer()) continue;
                break;
            }
            const bool started = request.eventType == TransactionEventEnumType::Started;
            if (!error.empty()) {
                LOG_ERROR("OCPP 2.0.1: TransactionEvent {} of transaction {} refused {} times ({} - {}), dropped",
                          event.seqNo, event.transactionId, sends, error, message);
            } else if (started) {
                LOG_ERROR("OCPP 2.0.1: TransactionEvent Started {} of transaction {} on EVSE {}, idToken {}, got no "
                          "answer after {} send(s), given up: a late answer is still taken, and the later events "
                          "of the transaction name its idToken",
                          event.seqNo, event.transactionId, event.evseId,
                          request.idToken.isSet() ? rfid::maskedUid(request.idToken.value().idToken.str()) : "none",
                          sends);
            } else {
                LOG_ERROR("OCPP 2.0.1: TransactionEvent {} of transaction {} got no answer after {} send(s), given "
                          "up: a late answer is still taken",
                          event.seqNo, event.transactionId, sends);
            }
            if (error.empty() && started && request.idToken.isSet()) {
                m_unansweredStarts[event.transactionId] = request.idToken.value();
            }
            if (m_headAttempts->awaiting()) {
                // Kept while the link may still bring its answer, the oldest forgotten first
                if (m_givenUp.size() >= kGivenUpEvents) m_givenUp.pop_front();
                m_givenUp.push_back({event, std::move(m_headAttempts)});
            }
            m_headEventId = -1;
            m_headAttempts.reset();
            m_store.pop(event.id);
            m_queuedEvents.store(m_store.size());
            continue;
        }
        m_store.pop(event.id);
        m_queuedEvents.store(m_store.size());
        // The central system knows the transaction now
        m_unansweredStarts.erase(event.transactionId);
        onEventAnswered(event, request.eventType == TransactionEventEnumType::Started, answer.idTokenInfo);
    }
    if (m_unansweredStarts.size() > kGivenUpEvents) m_unansweredStarts.erase(m_unansweredStarts.begin());
}

void Impl::closeOnStop() {
    if (!m_chargePoint) return;
    // Sessions that ended just before keep their own reasons
    processStatusQueue();
    // A transaction whose session the stop ended (the device manager stops first) ends now, with
    // this moment's meter; one whose session goes on is taken up again by the next start
    std::vector<int> open;
    for (const auto& tx : m_transactions) {
        const zyl::Optional<cp::InternalId> id = idOf(tx.first);
        if (!id || manager().reportIdOf(id.value()) == 0) open.push_back(tx.first);
    }
    for (int e : open) {
        LOG_INFO("OCPP 2.0.1: Ending transaction on EVSE {} — the service stops (Reboot)", e);
        endTransaction(e, ReasonEnumType::Reboot, TriggerReasonEnumType::AbnormalCondition);
    }
    // Sent while the link is up; what is left waits in the store for the next start
    m_closing = true;
    const auto until = std::chrono::steady_clock::now() + kCloseBudget - std::chrono::seconds(1);
    while (online() && m_store.size() > 0 && std::chrono::steady_clock::now() < until) {
        const std::size_t before = m_store.size();
        drainEvents();
        if (m_store.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_closing = false;
}

void Impl::onEventAnswered(const Ocpp201TransactionStore::Event& event, bool started,
                           const Optional<IdTokenInfoType>& info) {
    if (!started || !info.isSet()) return;
    const auto it = m_transactions.find(event.evseId);
    if (it == m_transactions.end() || it->second.transactionId != event.transactionId) return;
    if (info.value().status == AuthorizationStatusEnumType::Accepted) {
        // A remote start's group stays unless the answer names one
        const bool keepGroup = it->second.hasRemoteStartId && !info.value().groupIdToken.isSet();
        if (!it->second.idTag.empty() && !keepGroup) noteGroup(it->second.idTag, info.value());
        return;
    }
    const std::string token = it->second.idTag;
    LOG_WARN("OCPP 2.0.1: CSMS rejected idToken for transaction {} on EVSE {} — stopping (DeAuthorized)",
             event.transactionId, event.evseId);
    endTransaction(event.evseId, ReasonEnumType::DeAuthorized, TriggerReasonEnumType::Deauthorized);
    const zyl::Optional<cp::InternalId> id = idOf(event.evseId);
    if (id) manager().deauthorize(id.value(), AuthorizedByE::remote, cp::common::StopReasonE::deauthorized);
    rejectCard(token, "server_rejected");
}

void Impl::checkAuthorizationTimeouts() {
    // The configured wait for the cable, read each turn: the central system may change it. A
    // card presented before its car waits as long in the charge-point manager
    const std::chrono::seconds timeout = m_config.evConnectionTimeOut();
    cp::setPendingAuthorizationTimeout(timeout);
    std::vector<std::pair<int, PendingAuth>> due;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (now() - it->second.since >= timeout) due.emplace_back(*it);
        }
    }
    for (const auto& entry : due) {
        cp::general::GeneralStatus status;
        if (manager().userGetStatus(entry.second.cpId, status) == zyl::ErrorE::Ok &&
            status.vehicle_state.value() != cp::common::VehicleStateE::not_connected) {
            continue;  // the vehicle is there: the session waits for it
        }
        {
            std::lock_guard<std::mutex> lock(m_pendingLock);
            const auto it = m_pending.find(entry.first);
            // Renewed or ended meanwhile
            if (it == m_pending.end() || it->second.since != entry.second.since) continue;
            m_pending.erase(it);
        }
        LOG_WARN("OCPP 2.0.1: Authorization timeout after {}s on EVSE {} — deauthorizing",
                 std::chrono::duration_cast<std::chrono::seconds>(now() - entry.second.since).count(), entry.first);
        manager().deauthorize(entry.second.cpId, AuthorizedByE::ocpp);
        m_current[entry.first] = mapCPStatusToOCPP(entry.second.cpId);
        rejectCard(entry.second.idTag, "timeout");
    }
}

void Impl::planTransactions(OcppNextDuty& next) {
    {
        // One already due waits for its vehicle to leave, whose event wakes the worker
        const std::chrono::seconds timeout = m_config.evConnectionTimeOut();
        std::lock_guard<std::mutex> lock(m_pendingLock);
        for (const auto& pending : m_pending) {
            const Clock::time_point due = pending.second.since + timeout;
            if (due > next.now()) next.at(due);
        }
    }
    for (const auto& open : m_transactions) {
        if (!open.second.reportRecorded) next.soon();  // its report row may appear any turn
    }
    // Whether the vehicle of a recovered transaction is there shows only in its charge point's status
    if (!m_unconfirmed.empty()) next.soon();
    if (!m_transactions.empty()) {
        unsigned int interval = m_config.meterValueSampleIntervalSec();
        if (interval < 1) interval = 5;
        next.at(m_lastPeriodicSend + std::chrono::seconds(interval));
        const unsigned int aligned = m_config.clockAlignedDataIntervalSec();
        if (aligned != 0 && m_lastClockBucket != 0) {
            // The next bucket begins on the system clock
            const std::chrono::system_clock::time_point boundary(
                std::chrono::seconds((m_lastClockBucket + 1) * static_cast<int64_t>(aligned)));
            next.at(next.now() + std::chrono::duration_cast<Clock::duration>(boundary - m_system()));
        }
    }
    const ResetE reset = m_resetRequest.load();
    if (reset == ResetE::None) return;
    if (m_resetAt == Clock::time_point{} || m_resetRunning) {
        next.soon();
    } else if (next.now() < m_resetAt) {
        next.at(m_resetAt);
    }
    // Else an OnIdle reset waits for the last transaction to end, in an event's turn
}

// ---- readings ------------------------------------------------------------------------------

bool Impl::buildMeterValue(const cp::InternalId& cpId, ReadingContextEnumType context, std::vector<MeterValueType>& out) {
    zyl::driver::energymeter::Measurement meter;
    const bool hasMeter = EnergymeterManager::instance().getMeterReadingForCP(cpId, meter);
    cp::general::GeneralStatus status;
    if (manager().userGetStatus(cpId, status) != zyl::ErrorE::Ok) return false;
    const float voltage[3] = {hasMeter ? meter.lines[0].voltage : status.voltage_l1.value(),
                              hasMeter ? meter.lines[1].voltage : status.voltage_l2.value(),
                              hasMeter ? meter.lines[2].voltage : status.voltage_l3.value()};
    const float current[3] = {hasMeter ? meter.lines[0].current : status.current_l1.value(),
                              hasMeter ? meter.lines[1].current : status.current_l2.value(),
                              hasMeter ? meter.lines[2].current : status.current_l3.value()};
    const float power = hasMeter ? meter.totalPower : status.active_power.value();
    const float energy = hasMeter ? meter.totalEnergy : status.overall_energy.value();

    MeterValueType value;
    value.timestamp = DateTime(static_cast<std::time_t>(unixNow()));
    auto add = [&](MeasurandEnumType measurand, const Optional<PhaseEnumType>& phase, const char* unit, float reading) {
        // A reading that is not a number cannot be sent: it is left out, not the whole event
        if (!std::isfinite(reading)) return;
        SampledValueType sample;
        sample.value = static_cast<double>(reading);
        sample.context = context;
        sample.measurand = measurand;
        if (phase.isSet()) sample.phase = phase.value();
        UnitOfMeasureType unitOfMeasure;
        unitOfMeasure.unit.setValue().assign(unit);
        sample.unitOfMeasure = unitOfMeasure;
        value.sampledValue.push_back(std::move(sample));
    };
    const PhaseEnumType phases[3] = {PhaseEnumType::L1, PhaseEnumType::L2, PhaseEnumType::L3};
    for (int i = 0; i < 3; ++i) add(MeasurandEnumType::Voltage, phases[i], "V", voltage[i]);
    for (int i = 0; i < 3; ++i) add(MeasurandEnumType::CurrentImport, phases[i], "A", current[i]);
    add(MeasurandEnumType::PowerActiveImport, Optional<PhaseEnumType>(), "W", power);
    add(MeasurandEnumType::EnergyActiveImportRegister, Optional<PhaseEnumType>(), "Wh", energy);
    if (value.sampledValue.empty()) return false;
    out.push_back(std::move(value));
    return true;
}

void Impl::sendPeriodicMeterValues() {
    if (m_transactions.empty()) return;
    unsigned int interval = m_config.meterValueSampleIntervalSec();
    if (interval < 1) interval = 5;
    const Clock::time_point at = now();
    if (at - m_lastPeriodicSend < std::chrono::seconds(interval) && m_lastPeriodicSend != Clock::time_point{}) return;
    m_lastPeriodicSend = at;
    for (auto& open : m_transactions) {
        if (m_unconfirmed.count(open.first) != 0) continue;
        const zyl::Optional<cp::InternalId> id = idOf(open.first);
        std::vector<MeterValueType> values;
        if (!id || !buildMeterValue(id.value(), ReadingContextEnumType::SamplePeriodic, values)) continue;
        appendEvent(open.second, TransactionEventEnumType::Updated, TriggerReasonEnumType::MeterValuePeriodic,
                    Optional<ReasonEnumType>(), std::move(values), true);
    }
}

void Impl::sendClockAlignedMeterValues() {
    if (m_transactions.empty()) return;
    const unsigned int interval = m_config.clockAlignedDataIntervalSec();
    if (interval == 0) return;
    const int64_t bucket = unixNow() / static_cast<int64_t>(interval);
    if (m_lastClockBucket == 0) {
        m_lastClockBucket = bucket;
        return;
    }
    if (m_lastClockBucket >= bucket) return;
    m_lastClockBucket = bucket;
    for (auto& open : m_transactions) {
        if (m_unconfirmed.count(open.first) != 0) continue;
        const zyl::Optional<cp::InternalId> id = idOf(open.first);
        std::vector<MeterValueType> values;
        if (!id || !buildMeterValue(id.value(), ReadingContextEnumType::SampleClock, values)) continue;
        appendEvent(open.second, TransactionEventEnumType::Updated, TriggerReasonEnumType::MeterValueClock,
                    Optional<ReasonEnumType>(), std::move(values), true);
    }
}

// ---- resets --------------------------------------------------------------------------------

void Impl::runReset() {
    const ResetE request = m_resetRequest.load();
    if (request == ResetE::None) return;
    if (m_resetAt == Clock::time_point{}) m_resetAt = now() + kResetDelay;  // the answer leaves first
    if (now() < m_resetAt) return;
    if (request == ResetE::OnIdle) {
        if (!m_transactions.empty()) return;  // after the last transaction ends
        LOG_WARN("OCPP 2.0.1: Executing OnIdle reset — stopping for a restart");
        noteReset("ocpp");
        m_resetRequest.store(ResetE::None);
        m_resetAt = Clock::time_point{};
        kesl::service::requestProcessStop();
        return;
    }
    if (!m_resetRunning) {
        LOG_WARN("OCPP 2.0.1: Executing Immediate reset — ending transactions");
        m_resetRunning = true;
        m_resetDrainUntil = now() + kResetDrain;
        std::vector<int> open;
        for (const auto& tx : m_transactions) open.push_back(tx.first);
        for (int e : open) {
            const zyl::Optional<cp::InternalId> id = idOf(e);
            endTransaction(e, ReasonEnumType::ImmediateReset, TriggerReasonEnumType::ResetCommand);
            if (id) manager().deauthorize(id.value(), AuthorizedByE::remote, cp::common::StopReasonE::hard_reset);
        }
        return;  // the next turns send the Ended events
    }
    if (m_store.size() > 0 && now() < m_resetDrainUntil) return;
    LOG_WARN("OCPP 2.0.1: Executing Immediate reset — rebooting OS");
    noteReset("ocpp");
    m_resetRequest.store(ResetE::None);
    m_resetRunning = false;
    m_resetAt = Clock::time_point{};
    rebootForReset("OCPP 2.0.1");
}

}  // namespace kesl
