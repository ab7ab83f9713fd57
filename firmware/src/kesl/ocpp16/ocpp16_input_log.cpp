// The input log of the 1.6 service: the inputs that may decide a session, logged in the
// station's journal as they queue and marked applied once carried out, and what the recovery reads
// of those the last run did not apply.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"
#include "kesl/database/kesl_database.h"
#include "kesl/ocpp/kept_entries.h"
#include "kesl/ocpp/session_input_codec.h"
#include "kesl/ocpp16/ocpp16_journal_kinds.h"
#include "kesl/ocpp16/ocpp16_service_impl.h"
#include "log/logging.h"

namespace kesl {

using namespace ocpp16_kinds;
using session::InputE;
using session::SessionAction;
using session::SessionInput;
using Impl = Ocpp16Service::Ocpp16ServiceImpl;

namespace {

zyl::String zs(const std::string& text) { return zyl::String(text.c_str()); }

// The files ocpp/ held before the journal, taken up once into its kinds.
const std::vector<SessionJournal::KeptFile> kKeptFiles = {
    {"transaction_meter_starts.json", kMeterStarts}, {"connector_availability.json", kAvailability},
    {"report_stops.json", kReportStops},            {"refused_reports.json", kRefusedReports},
    {"cut_starts.json", kCutStarts},                {"answered_starts.json", kAnsweredStarts},
    {"untaken_charges.json", kUntakenCharges},      {"left_open.json", kLeftOpen, true},
};

// A start an earlier version's stop kept from the stack (by connector): false when it does not read
struct CutStart {
    unsigned int connector = 0;
    unsigned long row = 0;
    std::string idTag;
    std::string source;
    session::Moment at{0, 0, 0, -1.0f};
};
bool readCutStart(const std::string& key, const nlohmann::json& entry, CutStart& out) {
    if (!config::readNumberText(key, out.connector) || !entry.is_object()) return false;
    for (const char* member : {"row", "opened", "meter", "idTag", "source"}) {
        if (!entry.contains(member)) return false;
    }
    if (!entry.at("idTag").is_string() || !entry.at("source").is_string() ||
        !config::readNumber(entry.at("row"), out.row) || out.row == 0 ||
        !config::readNumber(entry.at("opened"), out.at.utcMs) || !config::readNumber(entry.at("meter"), out.at.meter)) {
        return false;
    }
    out.idTag = entry.at("idTag").get<std::string>();
    out.source = entry.at("source").get<std::string>();
    return true;
}

}  // namespace

void Impl::openJournal() {
    const std::filesystem::path folder = m_workingDirectory / "ocpp";
    m_journal.open(folder / SessionJournal::kFileName);
    m_journal.takeUpFiles(folder, kKeptFiles);
    logKeptInputs();
    m_inputApplied = 0;
    m_markCeiling = INT64_MAX;
    m_stream.setLog([this](const SessionInput& input) { return logInput(input); });
}

void Impl::logKeptInputs() {
    // What an earlier version kept of the inputs its worker had not taken becomes the log's, in
    // one commit with its entries' removal (and a take-up mark with its input's new name); a
    // damaged entry stays as it was
    const auto charges = kept_entries::readOcpp16UntakenCharges(kept(kUntakenCharges));
    const nlohmann::json cut = kept(kCutStarts);
    const nlohmann::json answered = kept(kAnsweredStarts);
    for (const std::string& key : charges.dropped) {
        LOG_WARN("OCPP 1.6: {}: the entry \"{}\" does not read; left out", kUntakenCharges, key);
    }
    const bool leftOpen = m_journal.contains(kLeftOpen, std::string());
    if (charges.taken.empty() && cut.empty() && answered.empty() && !leftOpen) return;
    const nlohmann::json marks = kept(kTakingUp);
    SessionJournal::Batch batch;
    int64_t number = m_journal.lastInput();
    const auto logCharge = [&](const char* kind, const std::string& key, unsigned int c, unsigned long row,
                               const std::string& idTag, const std::string& source, const session::Moment& at) {
        SessionInput charge;
        charge.kind = InputE::ChargingStarted;
        charge.connector = c;
        charge.reportRow = row;
        charge.hasAuthorization = true;
        charge.authorization = authorizationOf(idTag, cp::common::stringToAuthorizedBy(zs(source)));
        charge.moment = at;
        batch.append(session::encodeInput(charge));
        batch.erase(kind, key);
        const std::string old = std::string(kind) + "/" + key;
        ++number;
        if (marks.contains(old)) {
            batch.put(kTakingUp, inputEntry(number), marks.at(old));
            batch.erase(kTakingUp, old);
        }
    };
    for (const kept_entries::Ocpp16UntakenCharge& entry : charges.taken) {
        logCharge(kUntakenCharges, std::to_string(entry.row), entry.connector, entry.row, entry.idTag, entry.source,
                  session::Moment{entry.opened, entry.meter, 0, -1.0f, entry.fraction});
    }
    for (const auto& [key, entry] : cut.items()) {
        CutStart start;
        if (readCutStart(key, entry, start)) {
            logCharge(kCutStarts, key, start.connector, start.row, start.idTag, start.source, start.at);
        } else {
            LOG_WARN("OCPP 1.6: {}: the entry \"{}\" does not read; left out", kCutStarts, key);
        }
    }
    for (const auto& [key, id] : answered.items()) {
        SessionInput answer;
        answer.kind = InputE::TransactionId;
        const size_t at = key.find('@');
        if (at == std::string::npos || !config::readNumberText(key.substr(0, at), answer.connector) ||
            !config::readNumberText(key.substr(at + 1), answer.startKey) ||
            !config::readNumber(id, answer.transactionId) || answer.transactionId <= 0) {
            LOG_WARN("OCPP 1.6: {}: the entry \"{}\" does not read; left out", kAnsweredStarts, key);
            continue;
        }
        batch.append(session::encodeInput(answer));
        batch.erase(kAnsweredStarts, key);
    }
    if (leftOpen) {
        SessionInput stop;
        stop.kind = InputE::Shutdown;
        batch.append(session::encodeInput(stop));
        batch.erase(kLeftOpen, std::string());
    }
    if (!m_journal.commit(batch)) LOG_WARN("OCPP 1.6: The inputs an earlier version kept could not be logged");
}

int64_t Impl::logInput(const SessionInput& input) {
    // A status, or a command without a bearing on the sessions, decides none: not logged
    if (input.kind == InputE::StatusOnly || input.kind == InputE::Other) return 0;
    SessionJournal::Batch batch;
    batch.append(session::encodeInput(input));
    // What the worker applied since goes with it
    const int64_t applied = std::min(m_inputApplied.load(), m_markCeiling.load());
    if (applied > 0) batch.applyThrough(applied);
    int64_t number = 0;
    if (!m_journal.commit(batch, number)) {
        LOG_WARN("OCPP 1.6: The {} input of connector {} could not be logged", session::inputKindName(input.kind),
                 input.connector);
        return 0;
    }
    return number;
}


void Impl::markApplied(const SessionInput& input) {
    if (input.number == 0) return;
    m_inputApplied = input.number;
    if (input.number > m_markCeiling.load()) return;
    // The inputs the recovery reads are applied durably at once: a charge's first event, a late
    // start's id. The others ride with the next commit
    const bool read = (input.kind == InputE::ChargingStarted && input.reportRow != 0) ||
                      (input.kind == InputE::TransactionId && input.transactionId > 0);
    if (!read) return;
    SessionJournal::Batch taken;
    taken.applyThrough(input.number);
    taken.erase(kTakingUp, inputEntry(input.number));
    m_journal.commit(taken);
}


bool Impl::logForNextStart(const SessionInput& input) {
    SessionJournal::Batch batch;
    batch.append(session::encodeInput(input));
    int64_t number = 0;
    if (!m_journal.commit(batch, number)) return false;
    // Unapplied for the next start: no later input of this run is marked applied
    int64_t ceiling = m_markCeiling.load();
    while (number - 1 < ceiling && !m_markCeiling.compare_exchange_weak(ceiling, number - 1)) {
    }
    return true;
}


void Impl::logCutStart(const SessionAction& action, unsigned long row) {
    SessionInput charge;
    charge.kind = InputE::ChargingStarted;
    charge.connector = action.connector;
    charge.reportRow = row;
    charge.hasAuthorization = true;
    charge.authorization = authorizationOf(action.idTag, action.transaction.source);
    charge.moment = action.at;
    charge.moment.steadyMs = 0;
    charge.moment.sessionWh = -1.0f;
    if (!logForNextStart(charge)) {
        LOG_WARN("OCPP 1.6: The start kept from the stack on connector {} could not be logged", action.connector);
    }
}


bool Impl::replayLoggedStop(unsigned int c, unsigned long running) {
    if (!hasTransaction(c)) return false;
    const session::Transaction& t = record(c).transaction;
    const auto logged = std::find_if(m_loggedAtStart.begin(), m_loggedAtStart.end(), [&](const SessionInput& in) {
        return (in.kind == InputE::RemoteStop || in.kind == InputE::TransactionDeAuth) && in.connector == c &&
               in.transactionId > 0 && in.transactionId == t.id;
    });
    if (logged == m_loggedAtStart.end()) return false;
    SessionInput stop = *logged;
    stop.number = 0;
    stop.serial = t.serial;
    stop.startKey = 0;  // the transaction is the one it named
    // Its charge point may not have been deauthorised before the kill: the rules do it now
    stop.pointDeauthorized = false;
    stop.moment.steadyMs = steadyMs();
    HistoryRecord report;
    if (running != 0 && (t.reportRow == 0 || t.reportRow == running)) {
        // The charge went on after it: it stops now
        stop.moment = momentOf(c);
    } else if (t.reportRow != 0 && KESLDatabase::instance().getEndedCharging(t.reportRow, report) == zyl::ErrorE::Ok &&
               meterAtEndOf(c, t, report) > stop.moment.meter) {
        // It drew until its report ended
        stop.moment.meter = meterAtEndOf(c, t, report);
        stop.moment.utcMs = std::max<int64_t>(stop.moment.utcMs, report.stop_timestamp);
    }
    LOG_INFO("OCPP 1.6: The {} of transaction {} on connector {} came before the restart and was not carried out — "
             "ending it so",
             stop.kind == InputE::RemoteStop ? "remote stop" : "deauthorisation", t.id, c);
    applyNow(stop);
    return true;
}


void Impl::replayRemoteStarts() {
    // A remote start the last run answered and did not carry out (nor the answer of its idTag's
    // authorisation) authorises its charge point now, while its wait for the car lasts, where
    // nothing took the connector since; a refusal logged after it ends it
    const int64_t now = zyl::time::getUTCTimestamp().value();
    std::vector<SessionInput> starts;
    for (const SessionInput& logged : m_loggedAtStart) {
        const auto same = [&](const SessionInput& s) { return s.tag == logged.tag; };
        if (logged.kind == InputE::RemoteRefused) {
            starts.erase(std::remove_if(starts.begin(), starts.end(), same), starts.end());
        } else if ((logged.kind == InputE::RemoteStart || logged.kind == InputE::RemoteAuthorized) &&
                   logged.moment.utcMs > 0 && std::none_of(starts.begin(), starts.end(), same)) {
            starts.push_back(logged);
        }
    }
    for (const SessionInput& logged : starts) {
        const unsigned int c = logged.connector;
        const int64_t waited = std::max<int64_t>(0, now - logged.moment.utcMs);
        // Judged as its acceptance judged it (one for any connector is for the first car to come)
        const bool opens = c == 0 || (m_stream.freeAfterQueued(m_rules, c) && m_stream.opensAfterQueued(m_rules, c, logged.tag));
        if (waited >= m_rules.timeout() || !opens || pointHolds(logged.tag)) continue;
        SessionInput start;
        start.kind = InputE::RemoteStart;
        start.connector = c;
        start.tag = logged.tag;
        start.moment = momentOf(c);
        // Its wait for the car runs from the start's own moment
        start.moment.steadyMs -= waited;
        LOG_INFO("OCPP 1.6: The remote start on connector {} was answered before the restart and not carried out — "
                 "authorising it now",
                 c);
        applyNow(start);
    }
}


bool Impl::pointHolds(const std::string& idTag) {
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        session::Authorization held;
        if (heldAuthorization(c, held) && held.idTag == idTag) return true;
    }
    return false;
}


void Impl::readInputLog() {
    m_loggedAtStart.clear();
    m_logReadThrough = 0;
    for (const SessionJournal::Input& kept : m_journal.unapplied()) {
        m_logReadThrough = kept.number;
        const nlohmann::json body = nlohmann::json::parse(kept.body, nullptr, false);
        SessionInput input;
        std::string why = "no JSON";
        if (body.is_discarded() || !session::decodeInput(body, input, why)) {
            LOG_WARN("OCPP 1.6: The session journal's input {} does not read ({}); left out", kept.number, why);
            continue;
        }
        input.number = kept.number;
        m_loggedAtStart.push_back(std::move(input));
    }
}


void Impl::markUntakenStart(const SessionInput& input, const session::Actions& actions) {
    const bool starts = std::any_of(actions.begin(), actions.end(), [](const SessionAction& a) {
        return a.kind == SessionAction::SendStart;
    });
    if (!starts || input.number == 0 || !input.hasAuthorization) return;
    markTakeUp(UntakenCharge{input, true, inputEntry(input.number)});
}


void Impl::noteLeftOpen() {
    SessionInput stop;
    stop.kind = InputE::Shutdown;
    if (!logForNextStart(stop)) LOG_WARN("OCPP 1.6: The stop could not note the transactions it left open");
}


bool Impl::leftOpenByLastRun() const {
    return std::any_of(m_loggedAtStart.begin(), m_loggedAtStart.end(),
                       [](const SessionInput& logged) { return logged.kind == InputE::Shutdown; });
}


bool Impl::takenUpBefore(const std::string& entry, unsigned int connector) {
    const nlohmann::json marks = kept(kTakingUp);
    const auto mark = marks.find(entry);
    int64_t above = 0;
    int64_t latest = 0;
    if (mark == marks.end()) return false;
    if (!mark->is_object() || !mark->contains("above") || !config::readNumber(mark->at("above"), above)) {
        LOG_WARN("OCPP 1.6: {}: the entry \"{}\" does not read; left out", kTakingUp, entry);
        return false;
    }
    if (!m_chargePoint || !m_chargePoint->getLatestStartKey(connector, latest) || latest <= above) return false;
    LOG_INFO("OCPP 1.6: The ended charge of {} was taken up before the restart: its transaction is queued", entry);
    return true;
}


void Impl::markTakeUp(const UntakenCharge& charge) {
    int64_t above = 0;
    const unsigned int c = charge.input.connector;
    if (charge.entry.empty() || !m_chargePoint || !m_chargePoint->getLatestStartKey(c, above)) return;
    keepEntry(kTakingUp, charge.entry, {{"connector", c}, {"above", above}}, "take-up of the ended charge on connector",
              c);
}


void Impl::finishTakeUp() {
    // The inputs the last run logged are taken up, in one commit: one logged since is this run's
    SessionJournal::Batch taken;
    if (m_logReadThrough > 0) taken.applyThrough(m_logReadThrough);
    taken.replace(kTakingUp, nlohmann::json::object());
    m_journal.commit(taken);
    m_loggedAtStart.clear();
    m_logReadThrough = 0;
}

}  // namespace kesl
