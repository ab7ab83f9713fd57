// The OCPP 2.0.1 transactions: when an EVSE's transaction opens and closes, its events through
// the durable queue, readings, card time-outs and resets.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "kesl/config_safe_load.h"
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
#include "parsers/json.h"
#include "zyl/time.h"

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
        case StopReasonE::hard_reset:
        case StopReasonE::soft_reset: return {ReasonEnumType::ImmediateReset, TriggerReasonEnumType::ResetCommand};
        default: return {ReasonEnumType::Local, TriggerReasonEnumType::StopAuthorized};
    }
}

constexpr auto kResetDelay = std::chrono::seconds(2);
constexpr auto kResetDrain = std::chrono::seconds(10);
// Given-up events kept for a late answer, and transactions whose Started event was given up
constexpr std::size_t kGivenUpEvents = 16;
constexpr std::size_t kRemoteStartsKept = 16;
constexpr std::size_t kGroupsKept = 64;
// The session journal's kind of the take-up, by report row of an ended charge the recovery takes
// up: its take-up is under way, and the number of its EVSE's newest waiting event before its
// start was stored ("above")
constexpr const char* kTakingUp = "ocpp201-taking-up";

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

// A transaction's register never goes down: a reading below the last one it reported (a
// rounding of a scaled end, a meter read again after a restart) reads as that one.
void holdRegister(std::vector<MeterValueType>& values, const zyl::Optional<double>& floor) {
    if (!floor) return;
    for (MeterValueType& value : values) {
        for (SampledValueType& sample : value.sampledValue) {
            if (sample.measurand.isSet() && sample.measurand.value() == MeasurandEnumType::EnergyActiveImportRegister &&
                sample.value < floor.value()) {
                sample.value = floor.value();
            }
        }
    }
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
    return zyl::Optional<cp::InternalId>(it->second.cpId);
}

bool Impl::anyTransactionOpen() const {
    // As of after the inputs queued before the question, once the restart's records are taken up
    waitRecovered();
    std::lock_guard<std::mutex> decide(m_stream.decideLock());
    for (int e = 1; e <= evseCount(); ++e) {
        if (m_stream.recordAfterQueued(m_rules, static_cast<unsigned int>(e)).hasTransaction) return true;
    }
    return false;
}

void Impl::waitRecovered() const {
    // A command is judged on whole records: those of the transactions this start took over
    std::unique_lock<std::mutex> lock(m_recoveryLock);
    m_recoveryDone.wait_for(lock, kRecoveryWait, [this] { return m_recovered || m_stopRequested.load(); });
}

uint64_t Impl::openAfterQueued(int evseId) const {
    return m_stream.openAfterQueued(m_rules, static_cast<unsigned int>(evseId));
}

bool Impl::requestStop(const std::string& transactionId) {
    waitRecovered();
    session::SessionInput stop;
    {
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        std::unique_lock<std::mutex> arrivals = m_stream.holdArrivals();
        OpenTransaction open;
        {
            std::lock_guard<std::mutex> lock(m_viewLock);
            const auto it = m_openTransactions.find(transactionId);
            if (it == m_openTransactions.end()) return false;
            open = it->second;
        }
        // Judged as after what came before it: an unplug or a stop still queued has ended it
        if (openAfterQueued(open.evseId) != open.serial) return false;
        stop.kind = session::InputE::RemoteStop;
        stop.connector = static_cast<unsigned int>(open.evseId);
        stop.serial = open.serial;
        // Logged with it: a next start that finds the stop not carried out ends that transaction
        stop.commandText = transactionId;
        // The charge point is deauthorised as the stop comes, its session's end queued after it:
        // its report ends as a remote stop whatever comes next
        stop.pointDeauthorized = true;
        pushStamped(std::move(stop), open.evseId, arrivals);
        // The charge point's events that follow come in behind it
        arrivals.unlock();
        if (manager().deauthorize(open.cpId, AuthorizedByE::remote, cp::common::StopReasonE::remote) != zyl::ErrorE::Ok) {
            LOG_WARN("OCPP 2.0.1: Stop of transaction {} refused by the charge point", transactionId);
        }
    }
    wakeWorker();
    return true;
}

bool Impl::requestStart(const std::string& idToken, const std::string& type, int32_t remoteStartId,
                        const std::string& groupIdToken, int evseId) {
    waitRecovered();
    {
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        const std::unique_lock<std::mutex> arrivals = m_stream.holdArrivals();
        // One transaction per EVSE, as of after what came before
        if (evseId > 0 && !m_stream.freeAfterQueued(m_rules, static_cast<unsigned int>(evseId))) return false;
        keepRemoteStart(idToken, RemoteStart{type, remoteStartId});
        {
            std::lock_guard<std::mutex> lock(m_viewLock);
            if (!groupIdToken.empty()) {
                // As a group the central system told for a card: a token of that group ends the transaction
                if (m_groupIdTokens.count(idToken) == 0 && m_groupIdTokens.size() >= kGroupsKept) {
                    m_groupIdTokens.erase(m_groupIdTokens.begin());
                }
                m_groupIdTokens[idToken] = groupIdToken;
            }
        }
        session::SessionInput start;
        start.kind = session::InputE::RemoteStart;
        start.connector = static_cast<unsigned int>(evseId);
        start.tag = idToken;
        // Logged with it: a next start that finds it not carried out opens its transaction so
        start.commandText = type;
        start.command = remoteStartId;
        pushStamped(std::move(start), evseId, arrivals);
    }
    wakeWorker();
    return true;
}

void Impl::keepRemoteStart(const std::string& idToken, const RemoteStart& start) {
    std::lock_guard<std::mutex> lock(m_viewLock);
    if (m_remoteStarts.count(idToken) == 0 && m_remoteStarts.size() >= kRemoteStartsKept) {
        m_remoteStarts.erase(m_remoteStarts.begin());
    }
    m_remoteStarts[idToken] = start;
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

std::string Impl::cardRefusal(const std::string& idTag, uint32_t chargePoint) {
    if (!m_running.load()) return std::string();
    const unsigned int e = numberOf(cp::InternalId(chargePoint));
    if (e == 0) return std::string();
    std::lock_guard<std::mutex> decide(m_stream.decideLock());
    return refusalOf(m_stream.recordAfterQueued(m_rules, e), idTag, std::string());
}

bool Impl::transactionOnEvse(int evseId) const {
    if (evseId < 1 || evseId > evseCount()) return false;
    waitRecovered();
    std::lock_guard<std::mutex> decide(m_stream.decideLock());
    return !m_stream.freeAfterQueued(m_rules, static_cast<unsigned int>(evseId));
}

bool Impl::changeAvailability(int evseId, bool inoperative, bool& scheduled) {
    if (evseId < 0 || evseId > evseCount()) return false;
    waitRecovered();
    {
        // Judged and queued after the inputs that came before it
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        const std::unique_lock<std::mutex> arrivals = m_stream.holdArrivals();
        scheduled = false;
        if (inoperative) {
            // A transaction runs then: one open now that goes on, or one a queued charge opens
            for (int e = evseId == 0 ? 1 : evseId; e <= (evseId == 0 ? evseCount() : evseId); ++e) {
                scheduled = scheduled || !m_stream.freeAfterQueued(m_rules, static_cast<unsigned int>(e));
            }
        }
        session::SessionInput change;
        change.kind = session::InputE::Availability;
        change.connector = static_cast<unsigned int>(evseId);
        change.inoperative = inoperative;
        pushStamped(std::move(change), evseId, arrivals);
        // On disk before it is answered: a restart right after the answer keeps to it
        for (int e = evseId == 0 ? 1 : evseId; e <= (evseId == 0 ? evseCount() : evseId); ++e) {
            const session::SessionRecord after = m_stream.recordAfterQueued(m_rules, static_cast<unsigned int>(e));
            m_store.saveAvailability(e, after.inoperative, after.inoperativeScheduled);
        }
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
    std::map<std::string, OpenTransaction> open;
    std::map<uint32_t, std::string> tokens;
    for (const auto& tx : m_messages) {
        const zyl::Optional<cp::InternalId> id = idOf(tx.first);
        if (!id) continue;
        const session::SessionRecord& r = m_rules.record(static_cast<unsigned int>(tx.first));
        open.emplace(tx.second.transactionId, OpenTransaction{id.value(), tx.first, r.hasTransaction ? r.transaction.serial : 0});
        if (!tx.second.idTag.empty()) tokens.emplace(id.value().value(), tx.second.idTag);
    }
    std::lock_guard<std::mutex> lock(m_viewLock);
    m_openTransactions.swap(open);
    m_openIdTags.swap(tokens);
}

// ---- transactions --------------------------------------------------------------------------

void Impl::rejectCard(const std::string& uid, const char* reason) {
    ws::emit(rfid::RFIDCardRejectedEvent(zyl::String(uid.c_str()), zyl::String(reason)));
}

int64_t Impl::steadyMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

session::Moment Impl::momentOf(int evseId) const {
    session::Moment at;
    at.utcMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_system().time_since_epoch()).count();
    at.steadyMs = steadyMs();
    const zyl::Optional<cp::InternalId> id = idOf(evseId);
    if (!id) return at;
    zyl::driver::energymeter::Measurement meter;
    cp::general::GeneralStatus status;
    float reading = 0.0f;
    if (EnergymeterManager::instance().getMeterReadingForCP(id.value(), meter)) {
        reading = meter.totalEnergy;
    } else if (manager().userGetStatus(id.value(), status) == zyl::ErrorE::Ok) {
        reading = status.overall_energy.value();
    }
    at.meter = static_cast<int>(reading);
    at.registerFraction = std::max(0.0f, reading - static_cast<float>(at.meter));
    return at;
}

std::function<session::Moment()> Impl::stampOf(int evseId) const {
    return [this, evseId] { return evseId > 0 ? momentOf(evseId) : session::Moment{0, 0, steadyMs()}; };
}

void Impl::pushStamped(session::SessionInput input, int evseId) { m_stream.pushStamped(std::move(input), stampOf(evseId)); }

void Impl::pushStamped(session::SessionInput input, int evseId, const std::unique_lock<std::mutex>& held) {
    m_stream.pushStamped(std::move(input), stampOf(evseId), held);
}

void Impl::applyNow(const session::SessionInput& input) { execute(m_stream.apply(m_rules, input)); }

void Impl::execute(const session::Actions& actions) {
    for (const session::SessionAction& action : actions) execute(action);
    publishTransactions();
}

void Impl::execute(const session::SessionAction& action) {
    using session::SessionAction;
    const int e = static_cast<int>(action.connector);
    const zyl::Optional<cp::InternalId> id = idOf(e);
    switch (action.kind) {
        case SessionAction::SendStart:
            splitCharge(action, e, id);
            startTransaction(action);
            break;
        case SessionAction::SendStop:
            sendStop(action, e);
            break;
        case SessionAction::AdoptRow:
            adoptRow(action, e);
            break;
        case SessionAction::WriteReport:
            writeReport(action, id);
            break;
        case SessionAction::RecordId:
            recordTransactionId(e, action.row != 0 ? action.row : m_writtenRow);
            break;
        case SessionAction::Keep:
            keepTransaction(e);
            break;
        case SessionAction::Resume:
            confirmResumed(e);
            break;
        case SessionAction::AuthorizePoint:
            authorizePoint(action, e, id);
            break;
        case SessionAction::Deauthorize:
            deauthorizePoint(action, id);
            break;
        case SessionAction::Status:
            noteStatus(action, e, id);
            break;
        case SessionAction::RejectCard:
            rejectCard(action.idTag, action.text.c_str());
            break;
        case SessionAction::Log:
            LOG_INFO("OCPP 2.0.1: {}", action.text);
            break;
        default:
            // Of queued starts, which this version does not have
            break;
    }
}

void Impl::splitCharge(const session::SessionAction& action, int e, const zyl::Optional<cp::InternalId>& id) {
    const session::SessionRecord& r = m_rules.record(action.connector);
    if (id && r.charging && r.sessionRow == 0 && r.chargeRow != 0) {
        // The charge goes on from an earlier transaction's report: its energy from now on
        // is this one's, in a report of its own. Only that charge's: the charge point may
        // have ended it and begun another by now, which this worker has yet to hear of
        session::SessionInput split;
        split.kind = session::InputE::ChargingResumed;
        split.connector = action.connector;
        split.moment = action.at;
        split.hasAuthorization = true;
        split.authorization = session::Authorization{action.idTag, action.transaction.source, false, false, 0, std::string()};
        const auto last = m_lastStops.find(e);
        split.reportRow = manager().splitReport(id.value(), zyl::String(action.idTag.c_str()),
                                                action.transaction.source,
                                                last != m_lastStops.end() ? last->second : cp::common::StopReasonE::local,
                                                -1.0f, r.chargeRow);
        if (split.reportRow != 0) {
            // The earlier report ended as its transaction did
            if (m_reportEnds.erase(e) > 0) m_store.forgetReportEnd(e);
            applyNow(split);
        }
    }
}

void Impl::sendStop(const session::SessionAction& action, int e) {
    const auto end = endOf(action.reason);
    if (end.first == ReasonEnumType::Remote) {
        LOG_INFO("OCPP 2.0.1: Remote stop on EVSE {} — sending TransactionEvent.Ended", e);
    } else if (action.reason == cp::common::StopReasonE::ev_disconnected) {
        LOG_INFO("OCPP 2.0.1: Vehicle left EVSE {} during its transaction — sending TransactionEvent.Ended", e);
    } else {
        LOG_INFO("OCPP 2.0.1: Local stop on EVSE {} — sending TransactionEvent.Ended", e);
    }
    // A transaction taken over that ended with the power ends at its last record
    endTransaction(e, end.first, end.second,
                   action.reason == cp::common::StopReasonE::power_loss && action.transaction.takenOver(),
                   action.at);
    m_lastStops[e] = action.reason == cp::common::StopReasonE::unknown ? cp::common::StopReasonE::local : action.reason;
    // Its report says what the central system was told, once its charge point ended it
    if (action.transaction.reportRow != 0) {
        // An earlier transaction's report that its charge point has ended since takes
        // its end first: the entry of this EVSE is this one's from now on
        settleReportEnds();
        // Kept on disk: a restart before its charge point ends it still tells it
        m_reportEnds[e] = {action.transaction.reportRow, m_lastStops[e]};
        m_store.saveReportEnd(e, action.transaction.reportRow,
                              cp::common::stopReasonToString(m_lastStops[e]).c_str());
        settleReportEnds();
    }
}

void Impl::adoptRow(const session::SessionAction& action, int e) {
    LOG_INFO("OCPP 2.0.1: The transaction on EVSE {} is charging report {}", e, action.row);
    if (!action.idTag.empty() &&
        KESLDatabase::instance().updateChargingToken(action.row, zyl::String(action.idTag.c_str()), action.source) ==
            zyl::ErrorE::Ok) {
        LOG_INFO("OCPP 2.0.1: Charging report {} of EVSE {} names its transaction's idToken {}", action.row, e,
                 rfid::maskedUid(action.idTag));
    }
}

void Impl::writeReport(const session::SessionAction& action, const zyl::Optional<cp::InternalId>& id) {
    m_writtenRow = 0;
    if (id) {
        const session::Transaction& t = action.transaction;
        const int64_t opened = t.openedAt != 0 ? t.openedAt : t.startSecond * 1000;
        m_writtenRow = manager().reportSessionWithoutEnergy(id.value(), opened, action.at.utcMs,
                                                            zyl::String(t.idTag.c_str()), t.source, action.reason);
    }
}

void Impl::keepTransaction(int e) {
    const auto tx = m_messages.find(e);
    if (tx != m_messages.end()) m_store.saveTransaction(tx->second);
}

void Impl::confirmResumed(int e) {
    const auto tx = m_messages.find(e);
    LOG_INFO("OCPP 2.0.1: Transaction {} on EVSE {} confirmed (vehicle still present)",
             tx != m_messages.end() ? tx->second.transactionId : std::string(), e);
    m_unconfirmed.erase(e);
}

void Impl::authorizePoint(const session::SessionAction& action, int e, const zyl::Optional<cp::InternalId>& id) {
    const zyl::Optional<cp::InternalId> target = e > 0 ? id : zyl::Optional<cp::InternalId>();
    if (e > 0 && !id) return;
    if (manager().authorizeSession(zyl::String(action.idTag.c_str()), AuthorizedByE::ocpp, target) ==
        zyl::ErrorE::Ok) {
        return;
    }
    LOG_WARN("OCPP 2.0.1: Remote start authorization failed on EVSE {}", e);
    for (int k = e == 0 ? 1 : e; k <= (e == 0 ? evseCount() : e); ++k) {
        session::SessionInput refused;
        refused.kind = session::InputE::RemoteRefused;
        refused.connector = static_cast<unsigned int>(k);
        refused.tag = action.idTag;
        applyNow(refused);
    }
}

void Impl::deauthorizePoint(const session::SessionAction& action, const zyl::Optional<cp::InternalId>& id) {
    if (!id) return;
    // A pending authorisation goes too (the rules spent it, or a later car would take it up
    // and charge with no transaction); first, so that no car arriving meanwhile takes it
    manager().dropPendingAuthorization(id.value());
    if (action.reason == cp::common::StopReasonE::unknown) {
        manager().deauthorize(id.value(), action.source);
    } else {
        manager().deauthorize(id.value(), action.source, action.reason);
    }
}

void Impl::noteStatus(const session::SessionAction& action, int e, const zyl::Optional<cp::InternalId>& id) {
    if (!id) return;
    switch (action.status) {
        case session::StatusE::Available: m_current[e] = ConnectorStatus::Available; break;
        case session::StatusE::Unavailable: m_current[e] = ConnectorStatus::Unavailable; break;
        case session::StatusE::Preparing:
        case session::StatusE::Finishing:
        case session::StatusE::Charging: m_current[e] = ConnectorStatus::Occupied; break;
        default: m_current[e] = mapCPStatusToOCPP(id.value()); break;
    }
}

void Impl::settleReportEnds() {
    for (auto it = m_reportEnds.begin(); it != m_reportEnds.end();) {
        const zyl::Optional<cp::InternalId> id = idOf(it->first);
        // A report still open goes on with its charge, which another transaction took over
        if (id && manager().reportIdOf(id.value()) == it->second.first) {
            ++it;
            continue;
        }
        if (KESLDatabase::instance().updateChargingStopReason(it->second.first, it->second.second) == zyl::ErrorE::Ok) {
            LOG_INFO("OCPP 2.0.1: Charging report {} of EVSE {} ends as its transaction did", it->second.first, it->first);
        }
        m_store.forgetReportEnd(it->first);
        it = m_reportEnds.erase(it);
    }
}

void Impl::recordTransactionId(int evseId, unsigned long row) {
    const auto tx = m_messages.find(evseId);
    if (row == 0 || tx == m_messages.end()) return;
    if (KESLDatabase::instance().updateLastChargingTransactionId(row, zyl::String(tx->second.transactionId.c_str())) !=
        zyl::ErrorE::Ok) {
        return;
    }
    LOG_INFO("OCPP 2.0.1: Transaction {} of EVSE {} recorded in charging report {}", tx->second.transactionId, evseId, row);
    tx->second.reportRecorded = true;
    tx->second.reportRow = row;
    m_store.saveTransaction(tx->second);
}

void Impl::nameReportOfStart(Ocpp201ConnectorTransaction& tx) {
    if (tx.reportRecorded || tx.reportRow == 0) return;
    // Its Started event was stored and the process ended before the report named the id
    std::string named;
    if (KESLDatabase::instance().getReportTransactionId(tx.reportRow, named) != zyl::ErrorE::Ok) return;
    if (!named.empty() && named != tx.transactionId) {
        LOG_WARN("OCPP 2.0.1: Charging report {} of transaction {} names transaction {}; left as it is", tx.reportRow,
                 tx.transactionId, named);
        return;
    }
    if (named.empty() && KESLDatabase::instance().updateLastChargingTransactionId(
                             tx.reportRow, zyl::String(tx.transactionId.c_str())) != zyl::ErrorE::Ok) {
        return;
    }
    LOG_INFO("OCPP 2.0.1: Transaction {} of EVSE {} recorded in charging report {} (started before the restart)",
             tx.transactionId, tx.evseId, tx.reportRow);
    tx.reportRecorded = true;
    m_store.saveTransaction(tx);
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
    holdRegister(meterValue, recordMeter);
    const zyl::Optional<double> energy = energyOf(meterValue);
    if (energy) tx.lastMeter = energy;
    const bool offline = !online();
    // An Ended event tells whether the vehicle is still plugged; one that left ended it, whatever
    // its charge point shows by the time the worker gets here
    bool plugged = false;
    if (closes && !(reason.isSet() && reason.value() == ReasonEnumType::EVDisconnected)) {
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

void Impl::startTransaction(const session::SessionAction& action) {
    const int evseId = static_cast<int>(action.connector);
    const AuthorizedByE source = action.transaction.source;
    const std::string& idTag = action.idTag;
    Ocpp201ConnectorTransaction tx;
    tx.evseId = evseId;
    tx.transactionId = m_store.nextTransactionId(evseId, unixNow());
    // The token the session was authorised with: cards and the central system's tokens as they
    // are, every other source's token as a local one; a session without a token of its own
    // goes out unauthorised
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
    const zyl::Optional<cp::InternalId> id = idOf(evseId);
    if (id && buildMeterValue(id.value(), ReadingContextEnumType::TransactionBegin, values)) {
        // The register as it opened: the worker may take the start later, with energy drawn since
        values.front().timestamp = DateTime(static_cast<std::time_t>(action.at.utcMs / 1000));
        for (SampledValueType& sample : values.front().sampledValue) {
            if (sample.measurand.isSet() &&
                sample.measurand.value() == MeasurandEnumType::EnergyActiveImportRegister) {
                sample.value = action.transaction.meterStart +
                               static_cast<double>(action.transaction.meterStartFraction);
            }
        }
    }
    tx.startMeter = energyOf(values);
    // The row the answer adopts, stored with the Started event: a restart after a kill before the
    // row names the id names it
    const session::SessionRecord& r = m_rules.record(action.connector);
    tx.reportRow = action.transaction.reportRow != 0 ? action.transaction.reportRow
                                                     : (r.chargesLocally ? 0 : r.sessionRow);
    // Stamped when its energy began, however late the worker took it
    if (!appendEvent(tx, TransactionEventEnumType::Started, TriggerReasonEnumType::Authorized, Optional<ReasonEnumType>(),
                     std::move(values), false, action.at.utcMs / 1000)) {
        // Without its store the transaction still runs; its events are lost (logged)
        ++tx.nextSeqNo;
    }
    m_messages[evseId] = tx;
    // The station gives the id itself: the start is answered at once (the rules only need to
    // know it has one)
    session::SessionInput answer;
    answer.kind = session::InputE::StartAnswered;
    answer.connector = action.connector;
    answer.serial = action.transaction.serial;
    answer.transactionId = 1;
    applyNow(answer);
}

void Impl::endTransaction(int evseId, ReasonEnumType reason, TriggerReasonEnumType trigger, bool atLastRecord,
                          const session::Moment& end) {
    const auto it = m_messages.find(evseId);
    if (it == m_messages.end()) return;
    std::vector<MeterValueType> values;
    const int64_t atSecond = end.utcMs / 1000;
    // Never before its own last event
    int64_t at = atSecond != 0 ? std::max(atSecond, it->second.lastRecordTime) : 0;
    const Ocpp201ConnectorTransaction& tx = it->second;
    if (atLastRecord && tx.lastRecordTime != 0) {
        // It ended with the power: at its last record before the restart, with that record's meter,
        // or at its report's own later record, the last reading kept of its charge (the energy
        // since its last event is this transaction's, not the next one's)
        at = tx.lastRecordTime;
        zyl::Optional<double> meter = tx.lastMeter;
        const zyl::Optional<cp::InternalId> id = idOf(evseId);
        KESLDatabase::ReportEnd ended;
        if (id && tx.startMeter && tx.lastMeter && tx.reportRecorded &&
            KESLDatabase::instance().endChargingAtRecord(
                id.value().toString(), zyl::String(tx.transactionId.c_str()), static_cast<long>(at) * 1000,
                static_cast<float>(tx.lastMeter.value() - tx.startMeter.value()), cp::common::StopReasonE::power_loss,
                ended) == zyl::ErrorE::Ok) {
            // At the report's own later record; at the transaction's, its meter as it was read
            if (!ended.atRecord) {
                at = ended.stopTimestamp / 1000;
                meter = zyl::Optional<double>(tx.startMeter.value() + static_cast<double>(ended.energy));
            }
            LOG_INFO("OCPP 2.0.1: The charging report of transaction {} ends at its last record ({} Wh)",
                     tx.transactionId, ended.energy);
        }
        LOG_INFO("OCPP 2.0.1: Transaction {} ends at its last record {}", tx.transactionId,
                 DateTime(static_cast<std::time_t>(at)).str());
        if (meter) values.push_back(energyValue(at, meter.value(), ReadingContextEnumType::TransactionEnd));
    } else {
        const zyl::Optional<cp::InternalId> id = idOf(evseId);
        if (id && buildMeterValue(id.value(), ReadingContextEnumType::TransactionEnd, values) && end.utcMs != 0) {
            // The register as it ended: the worker may take the end later, with energy drawn since
            // that is the next transaction's or none's
            values.front().timestamp = DateTime(static_cast<std::time_t>(at));
            for (SampledValueType& sample : values.front().sampledValue) {
                if (sample.measurand.isSet() &&
                    sample.measurand.value() == MeasurandEnumType::EnergyActiveImportRegister) {
                    sample.value = end.meter + static_cast<double>(end.registerFraction);
                }
            }
        }
    }
    appendEvent(it->second, TransactionEventEnumType::Ended, trigger, Optional<ReasonEnumType>(reason),
                std::move(values), false, at);
    m_messages.erase(it);
    m_unconfirmed.erase(evseId);
    publishTransactions();
}

void Impl::restoreKeptRecords() {
    for (const Ocpp201TransactionStore::Availability& kept : m_store.availability()) {
        if (kept.evseId < 1 || kept.evseId > evseCount()) continue;
        session::SessionRecord& r = m_rules.record(static_cast<unsigned int>(kept.evseId));
        r.inoperative = kept.inoperative;
        r.inoperativeScheduled = kept.scheduled;
        m_keptAvailability[kept.evseId] = {kept.inoperative, kept.scheduled};
        if (kept.inoperative) LOG_INFO("OCPP 2.0.1: EVSE {} stays Inoperative", kept.evseId);
    }
    // Reports whose transactions ended before the restart while their charges went on
    for (const Ocpp201TransactionStore::ReportEnd& kept : m_store.reportEnds()) {
        const cp::common::StopReasonE told = cp::common::stringToStopReason(zyl::String(kept.reason.c_str()));
        if (kept.evseId < 1 || kept.evseId > evseCount() || told == cp::common::StopReasonE::unknown) {
            LOG_WARN("OCPP 2.0.1: The kept end of charging report {} (EVSE {}, \"{}\") does not read; left out", kept.row,
                     kept.evseId, kept.reason);
            m_store.forgetReportEnd(kept.evseId);
            continue;
        }
        m_reportEnds[kept.evseId] = {kept.row, told};
    }
}

void Impl::recoverOpenTransaction(Ocpp201ConnectorTransaction& tx) {
    const zyl::Optional<cp::InternalId> id = idOf(tx.evseId);
    cp::general::GeneralStatus status;
    // A session its charge point holds after an end of the transaction's session that came
    // before the kill is a later one's (a remote stop's: of that transaction)
    auto end = m_untakenAtStart.ends.find(tx.evseId);
    if (end != m_untakenAtStart.ends.end() && end->second.kind == session::InputE::RemoteStop &&
        end->second.commandText != tx.transactionId) {
        end = m_untakenAtStart.ends.end();
    }
    // Nor is one of another card, unless the charge it runs is the transaction's (begun under
    // a card its start superseded): the transaction's session ended with the power
    session::Authorization held;
    std::string heldToken;
    const bool another = end == m_untakenAtStart.ends.end() && heldAuthorization(tx.evseId, held, heldToken) &&
                         held.idTag != tx.idTag && !chargesInItsRow(tx);
    const bool resumed = end == m_untakenAtStart.ends.end() && !another && id &&
                         manager().userGetStatus(id.value(), status) == zyl::ErrorE::Ok &&
                         (status.charging.value() || status.authorized.value());
    m_messages[tx.evseId] = tx;
    session::SessionInput recovered;
    recovered.kind = session::InputE::Recovered;
    recovered.connector = static_cast<unsigned int>(tx.evseId);
    recovered.taken.id = 1;
    recovered.taken.idTag = tx.idTag;
    // Its report, when its charge point took the session back with it
    recovered.taken.reportRow = resumed && tx.reportRecorded ? manager().reportIdOf(id.value()) : 0;
    // The charge it runs goes on in that row: the record knows it charges
    if (status.charging.value()) recovered.reportRow = recovered.taken.reportRow;
    recovered.restored = resumed;
    applyNow(recovered);
    if (resumed) {
        LOG_INFO("OCPP 2.0.1: Transaction {} on EVSE {} continues after the restart", tx.transactionId, tx.evseId);
        m_unconfirmed.insert(tx.evseId);
        // Decided from its charge point as it stands now, when heard from: the events that
        // follow are that session's (else its first report that tells decides)
        session::SessionInput decided;
        decided.kind = session::InputE::BootDecided;
        decided.connector = recovered.connector;
        decided.point = pointReportOf(id.value());
        decided.moment = momentOf(tx.evseId);
        applyNow(decided);
        return;
    }
    session::SessionInput decided;
    decided.kind = session::InputE::BootDecided;
    decided.connector = recovered.connector;
    decided.moment = momentOf(tx.evseId);
    if (end != m_untakenAtStart.ends.end()) {
        // Its session's end came before the kill and waited for the worker: the transaction
        // ends as it did, at the moment and register it came with
        decided.reason = sessionEndOf(end->second);
        LOG_INFO("OCPP 2.0.1: Transaction {} on EVSE {} ended before the restart ({}) — ending it so",
                 tx.transactionId, tx.evseId, cp::common::stopReasonToString(decided.reason));
        decided.moment = end->second.moment;
        decided.moment.steadyMs = steadyMs();
        decided.vehicleGone = decided.reason == cp::common::StopReasonE::ev_disconnected;
        if (end->second.kind == session::InputE::RemoteStop) stopUnstoppedCharge(tx, decided.moment);
    } else {
        // Its session ended with the power
        LOG_WARN("OCPP 2.0.1: Transaction {} on EVSE {} was not resumed after the restart — ending it (PowerLoss)",
                 tx.transactionId, tx.evseId);
    }
    applyNow(decided);
    if (another) takeUpHeldSession(tx, held, heldToken);
}

void Impl::stopUnstoppedCharge(const Ocpp201ConnectorTransaction& tx, session::Moment& at) {
    const zyl::Optional<cp::InternalId> id = idOf(tx.evseId);
    session::Authorization held;
    std::string heldToken;
    const bool itsSession = chargesInItsRow(tx) || (heldAuthorization(tx.evseId, held, heldToken) && held.idTag == tx.idTag);
    if (!id || !itsSession) return;
    // The stop's deauthorisation did not reach the charge point before the kill: it stops now,
    // and all it drew is the transaction's
    at = momentOf(tx.evseId);
    if (manager().deauthorize(id.value(), AuthorizedByE::remote, cp::common::StopReasonE::remote) != zyl::ErrorE::Ok) {
        LOG_WARN("OCPP 2.0.1: Stop of transaction {} refused by the charge point", tx.transactionId);
    }
}

bool Impl::chargesInItsRow(const Ocpp201ConnectorTransaction& tx) {
    const zyl::Optional<cp::InternalId> id = idOf(tx.evseId);
    cp::general::GeneralStatus status;
    if (!id || manager().userGetStatus(id.value(), status) != zyl::ErrorE::Ok || !status.charging.value())
        return false;
    const unsigned long row = manager().reportIdOf(id.value());
    std::vector<HistoryRecord> open;
    if (row == 0 || KESLDatabase::instance().getUnfinalisedSessions(open) != zyl::ErrorE::Ok) return false;
    for (const HistoryRecord& report : open) {
        if (report.id == row)
            return std::string(report.transaction_id.c_str(), report.transaction_id.length()) ==
                   tx.transactionId;
    }
    return false;
}

void Impl::takeUpHeldSession(const Ocpp201ConnectorTransaction& tx, const session::Authorization& held,
                             const std::string& token) {
    const int e = tx.evseId;
    const zyl::Optional<cp::InternalId> id = idOf(e);
    cp::general::GeneralStatus status;
    if (!id || manager().userGetStatus(id.value(), status) != zyl::ErrorE::Ok) return;
    const session::Moment now = momentOf(e);
    LOG_INFO("OCPP 2.0.1: EVSE {} holds the session of another card ({}): it goes on as a session of its own",
             e, rfid::maskedUid(held.idTag));
    session::SessionInput authorized;
    authorized.kind = session::InputE::Authorized;
    authorized.connector = static_cast<unsigned int>(e);
    authorized.moment = now;
    authorized.hasAuthorization = true;
    authorized.authorization = held;
    applyNow(authorized);
    const bool charging = status.charging.value();
    const unsigned long row = charging ? manager().reportIdOf(id.value())
                                       : KESLDatabase::instance().lastEndedReportRow(id.value().toString());
    if (row == 0) return;
    // Its charge's own event is untaken: the last run's, or one that waits in the stream
    if (m_untakenAtStart.charges.count(row) != 0 ||
        readUntaken(m_untakenAtStart.through).charges.count(row) != 0) {
        return;
    }
    // The register as the charge began: nothing was drawn since but the charge's energy
    const double reading = static_cast<double>(now.meter) + static_cast<double>(now.registerFraction);
    const auto readingAt = [](session::Moment& at, double wh) {
        const double whole = std::floor(std::max(0.0, wh));
        at.meter = static_cast<int>(whole);
        at.registerFraction = static_cast<float>(std::max(0.0, wh) - whole);
    };
    // The charge point's times on this worker's clock
    const int64_t pointNow = zyl::time::getUTCTimestamp().value();
    const auto onClock = [&](int64_t pointMs) {
        return now.utcMs - std::max<int64_t>(0, pointNow - pointMs);
    };
    session::SessionInput start = authorized;
    start.kind = session::InputE::ChargingStarted;
    start.reportRow = row;
    if (charging) {
        if (status.session_start.value() != 0) start.moment.utcMs = onClock(status.session_start.value());
        readingAt(start.moment, reading - std::max(0.0, static_cast<double>(status.session_energy.value())));
        applyNow(start);
        return;
    }
    // Its charge ended before the service listened: only that card's, begun after the transaction's
    // last record, and taken by no transaction
    HistoryRecord report;
    if (KESLDatabase::instance().getEndedCharging(row, report) != zyl::ErrorE::Ok ||
        report.transaction_id.length() != 0 ||
        std::string(report.token.c_str(), report.token.length()) != token ||
        onClock(report.start_timestamp) < tx.lastRecordTime * 1000 ||
        report.stop_reason == cp::common::StopReasonE::unknown ||
        report.stop_reason == cp::common::StopReasonE::power_loss ||
        report.stop_reason == cp::common::StopReasonE::reboot || takenUpBefore(row, e)) {
        return;
    }
    if (!m_journal.put(kTakingUp, std::to_string(row), {{"evse", e}, {"above", m_store.lastEventId(e)}})) {
        LOG_WARN("OCPP 2.0.1: The take-up of report {} could not be kept", row);
    }
    LOG_INFO(
        "OCPP 2.0.1: The charge of that session in report {} ended before the service listened: its "
        "transaction opens and ends as the charge did",
        row);
    const double drawn = std::max(0.0, static_cast<double>(report.stop_energy - report.start_energy));
    start.moment.utcMs = onClock(report.start_timestamp);
    readingAt(start.moment, reading - drawn);
    applyNow(start);
    session::SessionInput ended;
    ended.kind = session::InputE::ChargingStopped;
    ended.connector = start.connector;
    ended.reason = report.stop_reason;
    ended.moment = now;
    ended.moment.utcMs = std::max<int64_t>(start.moment.utcMs, onClock(report.stop_timestamp));
    applyNow(ended);
}

void Impl::notePluggedCars() {
    // A car the last run left plugged in is there for the sessions judged from now on
    for (int e = 1; e <= evseCount(); ++e) {
        if (m_rules.record(static_cast<unsigned int>(e)).hasTransaction) continue;
        const zyl::Optional<cp::InternalId> id = idOf(e);
        cp::general::GeneralStatus status;
        if (!id || manager().userGetStatus(id.value(), status) != zyl::ErrorE::Ok) continue;
        const cp::common::VehicleStateE vehicle = status.vehicle_state.value();
        if (vehicle == cp::common::VehicleStateE::not_connected ||
            vehicle == cp::common::VehicleStateE::unknown) {
            continue;
        }
        session::SessionInput plugged;
        plugged.kind = session::InputE::Plugged;
        plugged.connector = static_cast<unsigned int>(e);
        plugged.moment = momentOf(e);
        applyNow(plugged);
    }
}

void Impl::recoverStoredTransactions() {
    restoreKeptRecords();
    for (Ocpp201ConnectorTransaction& tx : m_store.openTransactions()) {
        if (tx.evseId < 1 || tx.evseId > evseCount()) continue;
        nameReportOfStart(tx);
        recoverOpenTransaction(tx);
    }
    takeUpUntakenCharges();
    replayRemoteStarts();
    forgetTakenUp();
    notePluggedCars();
    // A change scheduled for a transaction that ended before the restart is in force now
    for (int e = 1; e <= evseCount(); ++e) {
        session::SessionRecord& r = m_rules.record(static_cast<unsigned int>(e));
        if (!r.inoperativeScheduled || r.hasTransaction) continue;
        r.inoperativeScheduled = false;
        r.inoperative = true;
        LOG_INFO("OCPP 2.0.1: EVSE {} is Inoperative: its transaction ended before the restart", e);
    }
    keepAvailability();
    publishTransactions();
    {
        std::lock_guard<std::mutex> lock(m_recoveryLock);
        m_recovered = true;
    }
    m_recoveryDone.notify_all();
}

bool Impl::takenUpBefore(unsigned long row, int evseId) {
    const nlohmann::json marks = m_journal.object(kTakingUp);
    const auto mark = marks.find(std::to_string(row));
    int64_t above = 0;
    if (mark == marks.end()) return false;
    if (!mark->is_object() || !mark->contains("above") || !config::readNumber(mark->at("above"), above)) {
        LOG_WARN("OCPP 2.0.1: {}: the entry \"{}\" does not read; left out", kTakingUp, row);
        return false;
    }
    // Nothing is sent before the take-up is done: its events are still stored
    if (m_store.lastEventId(evseId) <= above) return false;
    LOG_INFO("OCPP 2.0.1: The ended charge of report {} was taken up before the restart: its events are stored", row);
    return true;
}

void Impl::takeUpUntakenCharges() {
    for (const auto& entry : m_untakenAtStart.charges) {
        const unsigned long row = entry.first;
        const session::SessionInput& charge = entry.second;
        const int e = static_cast<int>(charge.connector);
        const zyl::Optional<cp::InternalId> id =
            e >= 1 && e <= evseCount() ? idOf(e) : zyl::Optional<cp::InternalId>();
        // Where the recovery left a transaction, that one holds the EVSE
        if (!id || m_rules.record(static_cast<unsigned int>(e)).hasTransaction) continue;
        HistoryRecord report;
        const bool ended = KESLDatabase::instance().getEndedCharging(row, report) == zyl::ErrorE::Ok;
        cp::general::GeneralStatus status;
        const bool heard = manager().userGetStatus(id.value(), status) == zyl::ErrorE::Ok;
        const bool running = !ended && heard && manager().reportIdOf(id.value()) == row && status.charging.value();
        // A report that names a transaction had it taken
        if ((!ended && !running) || (ended && report.transaction_id.length() != 0)) continue;
        if (ended && takenUpBefore(row, e)) continue;
        if (ended && !m_journal.put(kTakingUp, std::to_string(row), {{"evse", e}, {"above", m_store.lastEventId(e)}})) {
            LOG_WARN("OCPP 2.0.1: The take-up of report {} could not be kept", row);
        }
        LOG_INFO("OCPP 2.0.1: EVSE {} charged in report {} under an authorisation the last run did not take: its "
                 "transaction opens as the charge did{}",
                 e, row, ended ? " and ends with it" : "");
        session::SessionInput start;
        start.kind = session::InputE::ChargingStarted;
        start.connector = static_cast<unsigned int>(e);
        start.reportRow = row;
        start.hasAuthorization = true;
        start.authorization = charge.authorization;
        start.moment = charge.moment;
        start.moment.steadyMs = steadyMs();
        applyNow(start);
        if (!ended) continue;
        // Its end as the report has it: the register of the opening and the report's energy on top
        session::SessionInput end;
        end.kind = session::InputE::ChargingStopped;
        end.connector = start.connector;
        end.reason = report.stop_reason;
        const double reached = static_cast<double>(charge.moment.meter) +
                               static_cast<double>(charge.moment.registerFraction) +
                               std::max(0.0, static_cast<double>(report.stop_energy) - report.start_energy);
        end.moment.utcMs = std::max<int64_t>(charge.moment.utcMs, report.stop_timestamp);
        end.moment.meter = static_cast<int>(std::floor(reached));
        end.moment.registerFraction = static_cast<float>(reached - std::floor(reached));
        end.moment.steadyMs = steadyMs();
        applyNow(end);
        if (!heard || status.vehicle_state.value() == cp::common::VehicleStateE::not_connected ||
            status.vehicle_state.value() == cp::common::VehicleStateE::unknown) {
            session::SessionInput gone;
            gone.kind = session::InputE::Unplugged;
            gone.connector = start.connector;
            gone.moment = momentOf(e);
            applyNow(gone);
        }
    }
}

void Impl::forgetTakenUp() {
    const int64_t through = m_untakenAtStart.through;
    m_untakenAtStart = Untaken();
    // Nothing read, nothing marked: no commit
    if (through == 0 && m_journal.entries(kTakingUp).empty()) return;
    SessionJournal::Batch batch;
    batch.applyThrough(through);
    batch.replace(kTakingUp, nlohmann::json::object());
    if (!m_journal.commit(batch)) LOG_WARN("OCPP 2.0.1: The inputs taken up could not be forgotten");
}

void Impl::settleRecoveredTransactions() {
    // A charge point that told nothing since: as it stands once every input before is decided
    const std::set<int> unconfirmed = m_unconfirmed;
    for (const int e : unconfirmed) {
        const zyl::Optional<cp::InternalId> id = idOf(e);
        if (m_messages.find(e) == m_messages.end() || !id) {
            m_unconfirmed.erase(e);
            continue;
        }
        session::SessionInput decided;
        decided.kind = session::InputE::BootDecided;
        decided.connector = static_cast<unsigned int>(e);
        if (!m_stream.whenEmpty([&] {
                decided.point = pointReportOf(id.value());
                decided.moment = momentOf(e);
            })) {
            return;
        }
        applyNow(decided);
    }
}

// A TransactionEvent as it went out and how it ended.
struct Impl::EventExchange {
    TransactionEventReq request;
    TransactionEventConf answer;
    std::shared_ptr<::ocpp::messages::CallAttempts> attempts;
    bool answered = false;
    bool sent = false;  // a frame went out
    bool lost = false;  // the link was lost during the send
    std::string error;
    std::string message;
};

void Impl::takeLateAnswers() {
    for (auto it = m_givenUp.begin(); it != m_givenUp.end();) {
        // Dropped only when no answer is there nor can come, read at once: one coming meanwhile is kept
        if (!it->attempts->answerToTake()) {
            it = m_givenUp.erase(it);
            continue;
        }
        if (!it->attempts->lateAnswer()) {
            ++it;
            continue;
        }
        const Ocpp201TransactionStore::Event event = it->event;
        auto x = std::make_shared<EventExchange>();
        x->attempts = it->attempts;
        std::string why;
        if (!fromText(event.payload, x->request, why)) {
            it = m_givenUp.erase(it);
            continue;
        }
        // The stored answer is taken, nothing goes out
        const uint64_t number = queueCall(
            event.evseId,
            [this, x] { x->answered = m_chargePoint->call(x->request, x->answer, x->error, x->message, *x->attempts); },
            [this, x, event](bool, const session::SessionInput& input) {
                if (!x->answered) return;
                LOG_INFO("OCPP 2.0.1: TransactionEvent {} of transaction {} answered after it was given up", event.seqNo,
                         event.transactionId);
                m_unansweredStarts.erase(event.transactionId);
                onEventAnswered(event, x->request.eventType == TransactionEventEnumType::Started, x->answer.idTokenInfo,
                                input.moment);
            });
        if (number == 0) return;
        it = m_givenUp.erase(it);
    }
}

void Impl::drainEvents() {
    if (!online() || (!m_closing && m_stopRequested.load())) return;
    takeLateAnswers();
    // One event out at a time, the store's head: its end comes as an input
    if (m_eventCall != 0 || m_turns <= m_eventHeldIn) return;
    for (;;) {
        const zyl::Optional<Ocpp201TransactionStore::Event> head = m_store.front();
        if (!head) return;
        const Ocpp201TransactionStore::Event event = head.value();
        if (!m_headAttempts || m_headEventId != event.id) {
            m_headEventId = event.id;
            m_headAttempts = std::make_shared<::ocpp::messages::CallAttempts>();
            // An answer that comes while the event waits to go out again is taken at once
            m_headAttempts->onLateAnswer([this] { wakeWorker(); });
            m_eventRetryAt = Clock::time_point{};
        }
        if (now() < m_eventRetryAt && !m_headAttempts->lateAnswer()) return;
        auto x = std::make_shared<EventExchange>();
        x->attempts = m_headAttempts;
        std::string why;
        if (!fromText(event.payload, x->request, why)) {
            LOG_ERROR("OCPP 2.0.1: Dropping unreadable TransactionEvent {} of transaction {}: {}", event.seqNo,
                      event.transactionId, why);
            m_store.pop(event.id);
            m_queuedEvents.store(m_store.size());
            continue;
        }
        const auto unanswered = m_unansweredStarts.find(event.transactionId);
        if (unanswered != m_unansweredStarts.end() && !x->request.idToken.isSet()) {
            // Its Started event may not have reached the central system: this one names the idToken
            x->request.idToken = unanswered->second;
        }
        m_eventCall = queueCall(
            event.evseId,
            [this, x] {
                const unsigned int before = x->attempts->sends();
                const unsigned int losses = m_linkLosses.load();
                x->answered = m_chargePoint->call(x->request, x->answer, x->error, x->message, *x->attempts);
                x->sent = x->attempts->sends() != before;
                x->lost = !x->answered && x->sent && x->error.empty() &&
                          (m_linkLosses.load() != losses || !m_linkUp.load());
            },
            [this, x, event](bool stale, const session::SessionInput& input) { onEventEnded(event, *x, stale, input); });
        return;
    }
}

void Impl::onEventEnded(const Ocpp201TransactionStore::Event& event, EventExchange& x, bool stale,
                        const session::SessionInput& input) {
    m_eventCall = 0;
    // Only the head goes out, and only this worker pops it
    if (m_headEventId != event.id) return;
    if (x.answered) {
        m_store.pop(event.id);
        m_queuedEvents.store(m_store.size());
        // The central system knows the transaction now
        m_unansweredStarts.erase(event.transactionId);
        onEventAnswered(event, x.request.eventType == TransactionEventEnumType::Started, x.answer.idTokenInfo,
                        input.moment);
        return;
    }
    if (stale || !x.sent) {
        // Nothing went out: the link is down (it goes out once the link is up), or a late refusal
        // was taken (at once); else it goes out in a later turn
        if (!stale && !x.attempts->lateAnswer()) m_eventHeldIn = m_turns;
        return;
    }
    if (x.lost) {
        // The link was lost during the send: no answer, no attempt. It goes out again, at the
        // head, as soon as the link is up
        LOG_WARN("OCPP 2.0.1: TransactionEvent {} of transaction {}: the link was lost during its send, "
                 "it is sent again once the link is up",
                 event.seqNo, event.transactionId);
        m_eventRetryAt = Clock::time_point{};
        return;
    }
    // Each send counts, kept with the event; a late answer that came meanwhile is taken at once
    const unsigned int sends = m_store.countAttempt(event.id);
    if (sends <= m_config.transactionMessageAttempts()) {
        m_eventRetryAt = now() + std::chrono::seconds(m_config.transactionMessageRetryIntervalSec());
        return;
    }
    const TransactionEventReq& request = x.request;
    const bool started = request.eventType == TransactionEventEnumType::Started;
    if (!x.error.empty()) {
        LOG_ERROR("OCPP 2.0.1: TransactionEvent {} of transaction {} refused {} times ({} - {}), dropped", event.seqNo,
                  event.transactionId, sends, x.error, x.message);
    } else if (started) {
        LOG_ERROR("OCPP 2.0.1: TransactionEvent Started {} of transaction {} on EVSE {}, idToken {}, got no "
                  "answer after {} send(s), given up: a late answer is still taken, and the later events "
                  "of the transaction name its idToken",
                  event.seqNo, event.transactionId, event.evseId,
                  request.idToken.isSet() ? rfid::maskedUid(request.idToken.value().idToken.str()) : "none", sends);
    } else {
        LOG_ERROR("OCPP 2.0.1: TransactionEvent {} of transaction {} got no answer after {} send(s), given "
                  "up: a late answer is still taken",
                  event.seqNo, event.transactionId, sends);
    }
    if (x.error.empty() && started && request.idToken.isSet()) {
        m_unansweredStarts[event.transactionId] = request.idToken.value();
        if (m_unansweredStarts.size() > kGivenUpEvents) m_unansweredStarts.erase(m_unansweredStarts.begin());
    }
    // Kept while the link may still bring its answer, or when it brought it since the send gave
    // up (taken on the next turn), the oldest forgotten first
    if (m_headAttempts->answerToTake()) {
        if (m_givenUp.size() >= kGivenUpEvents) m_givenUp.pop_front();
        m_givenUp.push_back({event, m_headAttempts});
    }
    m_headEventId = -1;
    m_headAttempts.reset();
    m_store.pop(event.id);
    m_queuedEvents.store(m_store.size());
}

void Impl::closeOnStop() {
    if (!m_chargePoint) return;
    // Sessions that ended just before keep their own reasons
    processInputs();
    // A transaction whose session the stop ended (the device manager stops first) ends now, with
    // this moment's meter; one whose session goes on is taken up again by the next start
    for (int e = 1; e <= evseCount(); ++e) {
        if (!m_rules.record(static_cast<unsigned int>(e)).hasTransaction) continue;
        const zyl::Optional<cp::InternalId> id = idOf(e);
        session::SessionInput stop;
        stop.kind = session::InputE::Shutdown;
        stop.connector = static_cast<unsigned int>(e);
        stop.moment = momentOf(e);
        stop.chargeEnded = !id || manager().reportIdOf(id.value()) == 0;
        if (stop.chargeEnded) LOG_INFO("OCPP 2.0.1: Ending transaction on EVSE {} — the service stops (Reboot)", e);
        applyNow(stop);
    }
    // Sent while the link is up; what is left waits in the store for the next start
    m_closing = true;
    const auto until = std::chrono::steady_clock::now() + kCloseBudget - std::chrono::seconds(1);
    while (online() && (m_store.size() > 0 || m_eventCall != 0) && std::chrono::steady_clock::now() < until) {
        // Each round as a turn: an event that sent nothing goes again in the next
        ++m_turns;
        processInputs();
        drainEvents();
        // Until a call's end joins the stream (or the next look)
        std::unique_lock<std::mutex> lock(m_endLock);
        m_callEnd.wait_for(lock, std::chrono::milliseconds(20), [this] { return !m_stream.empty(); });
    }
    processInputs();
    m_closing = false;
}

void Impl::onEventAnswered(const Ocpp201TransactionStore::Event& event, bool started,
                           const Optional<IdTokenInfoType>& info, const session::Moment& at) {
    if (!started || !info.isSet()) return;
    const auto it = m_messages.find(event.evseId);
    if (it == m_messages.end() || it->second.transactionId != event.transactionId) return;
    if (info.value().status == AuthorizationStatusEnumType::Accepted) {
        // A remote start's group stays unless the answer names one
        const bool keepGroup = it->second.hasRemoteStartId && !info.value().groupIdToken.isSet();
        if (!it->second.idTag.empty() && !keepGroup) noteGroup(it->second.idTag, info.value());
        return;
    }
    const std::string token = it->second.idTag;
    // The answer is decided in its order, as of when it came: the inputs before it were decided
    // first (one of them may have ended the transaction, above), the ones after it come after
    LOG_WARN("OCPP 2.0.1: CSMS rejected idToken for transaction {} on EVSE {} — stopping (DeAuthorized)",
             event.transactionId, event.evseId);
    // The session's end through its rules: the charge point is deauthorised, the card spent
    session::SessionInput refused;
    refused.kind = session::InputE::TransactionDeAuth;
    refused.connector = static_cast<unsigned int>(event.evseId);
    refused.moment = at;
    applyNow(refused);
    rejectCard(token, "server_rejected");
}

void Impl::checkAuthorizationTimeouts() {
    // The configured wait for the cable, read each turn: the central system may change it. A
    // card presented before its car waits as long in the charge-point manager
    const std::chrono::seconds timeout = m_config.evConnectionTimeOut();
    cp::setPendingAuthorizationTimeout(timeout);
    {
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        m_rules.setTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    }
    // Only once the stream is empty: a cable event that came in time is decided first
    int64_t at = 0;
    if (!m_stream.whenEmpty([&] { at = steadyMs(); })) return;
    for (int e = 1; e <= evseCount(); ++e) {
        session::SessionInput check;
        check.kind = session::InputE::TimeoutCheck;
        check.connector = static_cast<unsigned int>(e);
        check.moment.steadyMs = at;
        applyNow(check);
    }
}

void Impl::planTransactions(OcppNextDuty& next) {
    // One already due waits for its vehicle to come or the card to go, whose event wakes the worker
    const auto timeout = std::chrono::milliseconds(m_rules.timeout());
    for (const auto& entry : m_rules.records()) {
        const session::SessionRecord& r = entry.second;
        if (r.waiting && !r.hasTransaction && !r.car) {
            const Clock::time_point due = Clock::time_point(std::chrono::milliseconds(r.waitingFor.sinceMs)) + timeout;
            if (due > next.now()) next.at(due);
        }
    }
    // Whether the vehicle of a recovered transaction is there shows only in its charge point's status
    if (!m_unconfirmed.empty()) next.soon();
    if (!m_messages.empty()) {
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
    // Inputs still to be taken come first: a reading is never of a transaction they ended
    Clock::time_point at{};
    int64_t taken = 0;  // the readings' moment, however long their writing takes
    if (m_messages.empty() || !m_stream.whenEmpty([&] {
            at = now();
            taken = unixNow();
        })) {
        return;
    }
    unsigned int interval = m_config.meterValueSampleIntervalSec();
    if (interval < 1) interval = 5;
    if (at - m_lastPeriodicSend < std::chrono::seconds(interval) && m_lastPeriodicSend != Clock::time_point{}) return;
    m_lastPeriodicSend = at;
    for (auto& open : m_messages) {
        if (m_unconfirmed.count(open.first) != 0) continue;
        const zyl::Optional<cp::InternalId> id = idOf(open.first);
        std::vector<MeterValueType> values;
        if (!id || !buildMeterValue(id.value(), ReadingContextEnumType::SamplePeriodic, values)) continue;
        appendEvent(open.second, TransactionEventEnumType::Updated, TriggerReasonEnumType::MeterValuePeriodic,
                    Optional<ReasonEnumType>(), std::move(values), true, taken);
    }
}

void Impl::sendClockAlignedMeterValues() {
    int64_t taken = 0;
    if (m_messages.empty() || !m_stream.whenEmpty([&] { taken = unixNow(); })) return;
    const unsigned int interval = m_config.clockAlignedDataIntervalSec();
    if (interval == 0) return;
    const int64_t bucket = taken / static_cast<int64_t>(interval);
    if (m_lastClockBucket == 0) {
        m_lastClockBucket = bucket;
        return;
    }
    if (m_lastClockBucket >= bucket) return;
    m_lastClockBucket = bucket;
    for (auto& open : m_messages) {
        if (m_unconfirmed.count(open.first) != 0) continue;
        const zyl::Optional<cp::InternalId> id = idOf(open.first);
        std::vector<MeterValueType> values;
        if (!id || !buildMeterValue(id.value(), ReadingContextEnumType::SampleClock, values)) continue;
        appendEvent(open.second, TransactionEventEnumType::Updated, TriggerReasonEnumType::MeterValueClock,
                    Optional<ReasonEnumType>(), std::move(values), true, taken);
    }
}

// ---- resets --------------------------------------------------------------------------------

void Impl::runReset() {
    const ResetE request = m_resetRequest.load();
    if (request == ResetE::None) return;
    if (m_resetAt == Clock::time_point{}) m_resetAt = now() + kResetDelay;  // the answer leaves first
    if (now() < m_resetAt) return;
    if (request == ResetE::OnIdle) {
        if (!m_messages.empty()) return;  // after the last transaction ends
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
        processInputs();
        for (int e = 1; e <= evseCount(); ++e) {
            if (!m_rules.record(static_cast<unsigned int>(e)).hasTransaction) continue;
            session::SessionInput reset;
            reset.kind = session::InputE::Reset;
            reset.connector = static_cast<unsigned int>(e);
            reset.moment = momentOf(e);
            applyNow(reset);
            const zyl::Optional<cp::InternalId> id = idOf(e);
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
