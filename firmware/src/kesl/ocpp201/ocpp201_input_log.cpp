// The input log of the 2.0.1 service: the inputs that may decide a session, logged in the
// station's journal as they queue and marked applied once carried out, and what the recovery reads
// of those the last run did not apply.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kesl/ocpp/kept_entries.h"
#include "kesl/ocpp/session_input_codec.h"
#include "kesl/ocpp201/ocpp201_service_impl.h"
#include "log/logging.h"

namespace kesl {

using Impl = Ocpp201Service::Ocpp201ServiceImpl;
using cp::common::AuthorizedByE;

namespace {

// The kinds of the session journal's entries, each once a JSON file of the same name: the charges
// (by report row) and session ends (by EVSE) the worker had not taken, as the version before the
// input log kept them. At the start their entries become the inputs they stand for
constexpr const char* kUntakenCharges = "ocpp201-untaken-charges";
constexpr const char* kUntakenEnds = "ocpp201-untaken-ends";
const std::vector<SessionJournal::KeptFile> kKeptFiles = {
    {"ocpp201-untaken-charges.json", kUntakenCharges},
    {"ocpp201-untaken-ends.json", kUntakenEnds},
};

}  // namespace

void Impl::replayRemoteStarts() {
    // A remote start the last run answered and did not carry out authorises its charge point now,
    // while its wait for the car lasts, where nothing took the EVSE since; the transaction it
    // opens carries its id and token type
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const int64_t now = ms(m_system().time_since_epoch());
    for (const session::SessionInput& logged : m_untakenAtStart.remoteStarts) {
        const int64_t waited = std::max<int64_t>(0, now - logged.moment.utcMs);
        if (waited >= ms(m_config.evConnectionTimeOut())) continue;
        // (one an earlier version logged has neither)
        if (::ocpp::types::ocpp20::IdTokenEnumTypeHelper.isValid(logged.commandText)) {
            keepRemoteStart(logged.tag, RemoteStart{logged.commandText, logged.command});
        } else if (!logged.commandText.empty()) {
            LOG_WARN("OCPP 2.0.1: The logged remote start {} names no idToken type (\"{}\"); its transaction opens "
                     "without its id",
                     logged.number, logged.commandText);
        }
        // Judged as its acceptance judged it (one for any EVSE is for the first car to come)
        const unsigned int e = logged.connector;
        if ((e != 0 && !m_stream.freeAfterQueued(m_rules, e)) || pointHolds(logged.tag)) continue;
        session::SessionInput start = logged;
        start.number = 0;
        start.moment = momentOf(static_cast<int>(e));
        // Its wait for the car runs from the start's own moment
        start.moment.steadyMs -= waited;
        LOG_INFO("OCPP 2.0.1: The remote start on EVSE {} was answered before the restart and not carried out — "
                 "authorising it now",
                 e);
        applyNow(start);
    }
}

bool Impl::pointHolds(const std::string& idToken) {
    for (int e = 1; e <= evseCount(); ++e) {
        session::Authorization held;
        std::string token;
        if (heldAuthorization(e, held, token) && held.idTag == idToken) return true;
    }
    return false;
}

void Impl::openJournal() {
    const std::filesystem::path folder = m_store.path().parent_path();
    m_journal.open(folder / SessionJournal::kFileName);
    m_journal.takeUpFiles(folder, kKeptFiles);
    logUntakenKinds();
    // What the last run left untaken, read before this run logs an input
    m_untakenAtStart = readUntaken(0);
    m_applied.store(0);
    m_stream.setLog([this](const session::SessionInput& input) { return logInput(input); });
}

void Impl::logUntakenKinds() {
    if (m_journal.entries(kUntakenCharges).empty() && m_journal.entries(kUntakenEnds).empty()) return;
    const auto charges = kept_entries::readOcpp201UntakenCharges(m_journal.object(kUntakenCharges));
    const auto ends = kept_entries::readOcpp201UntakenEnds(m_journal.object(kUntakenEnds));
    for (const std::string& key : charges.dropped) {
        LOG_WARN("OCPP 2.0.1: {}: the entry \"{}\" does not read; left out", kUntakenCharges, key);
    }
    for (const std::string& key : ends.dropped) {
        LOG_WARN("OCPP 2.0.1: {}: the entry \"{}\" does not read; left out", kUntakenEnds, key);
    }
    const auto momentOfEntry = [](int64_t utcMs, int32_t meter, float fraction) {
        session::Moment at;
        at.utcMs = utcMs;
        at.meter = meter;
        at.registerFraction = fraction;
        return at;
    };
    SessionJournal::Batch batch;
    for (const kept_entries::Ocpp201UntakenCharge& v : charges.taken) {
        session::SessionInput charge;
        charge.kind = session::InputE::ChargingStarted;
        charge.connector = static_cast<unsigned int>(v.evseId);
        charge.reportRow = v.row;
        charge.hasAuthorization = true;
        const AuthorizedByE source = cp::common::stringToAuthorizedBy(zyl::String(v.source.c_str()));
        charge.authorization = authorizationOf(v.idTag, source);
        charge.moment = momentOfEntry(v.opened, v.meter, v.fraction);
        batch.append(session::encodeInput(charge));
    }
    for (const kept_entries::Ocpp201UntakenEnd& v : ends.taken) {
        // An end that tells its reason as it is (an unplug's too)
        session::SessionInput end;
        end.kind = session::InputE::ChargingEnded;
        end.connector = static_cast<unsigned int>(v.evseId);
        end.reason = v.reason;
        end.moment = momentOfEntry(v.at, v.meter, v.fraction);
        batch.append(session::encodeInput(end));
    }
    // A kill leaves the kinds or their inputs, never both
    batch.replace(kUntakenCharges, nlohmann::json::object());
    batch.replace(kUntakenEnds, nlohmann::json::object());
    if (!m_journal.commit(batch)) LOG_WARN("OCPP 2.0.1: The untaken charges and ends kept could not be logged");
}

int64_t Impl::logInput(const session::SessionInput& input) {
    // Not logged: a status that changes no session, and a call's end (each reading's answer is
    // one, as are the heartbeats' and statuses'). Both come steadily while the EVSEs charge, and
    // neither decides a session after a restart: the calls end with their run, and the events
    // they carried wait in the store
    if (input.kind == session::InputE::StatusOnly || input.kind == session::InputE::CallEnded) return 0;
    SessionJournal::Batch batch;
    batch.append(session::encodeInput(input));
    // What the worker carried out since the last commit leaves the log with it
    batch.applyThrough(m_applied.load());
    int64_t number = 0;
    if (m_journal.commit(batch, number)) return number;
    LOG_WARN("OCPP 2.0.1: The input {} of EVSE {} could not be logged", session::inputKindName(input.kind),
             input.connector);
    return 0;
}

void Impl::applied(const session::SessionInput& input) {
    m_applied.store(input.number);
    // One the recovery would take leaves the log as the worker took it
    if (!chargeOf(input) && sessionEndOf(input) == cp::common::StopReasonE::unknown) return;
    SessionJournal::Batch batch;
    batch.applyThrough(input.number);
    m_journal.commit(batch);
}

Impl::Untaken Impl::readUntaken(int64_t after) const {
    Untaken read;
    for (const SessionJournal::Input& kept : m_journal.unapplied()) {
        if (kept.number <= after) continue;
        read.through = kept.number;
        session::SessionInput input;
        std::string why;
        if (!session::decodeInput(nlohmann::json::parse(kept.body, nullptr, false), input, why)) {
            LOG_WARN("OCPP 2.0.1: The logged input {} does not read ({}); left out", kept.number, why);
            continue;
        }
        // A report row's first charge event opens its transaction, an EVSE's first end ends it
        if (input.kind == session::InputE::RemoteStart) {
            input.number = kept.number;  // for its log lines
            read.remoteStarts.push_back(input);
        } else if (chargeOf(input)) {
            read.charges.emplace(input.reportRow, input);
        } else if (sessionEndOf(input) != cp::common::StopReasonE::unknown) {
            read.ends.emplace(static_cast<int>(input.connector), input);
        }
    }
    return read;
}

bool Impl::chargeOf(const session::SessionInput& input) {
    return (input.kind == session::InputE::ChargingStarted || input.kind == session::InputE::ChargingResumed) &&
           input.reportRow != 0 && input.hasAuthorization;
}

cp::common::StopReasonE Impl::sessionEndOf(const session::SessionInput& input) {
    using session::InputE;
    // A remote stop of the EVSE's transaction ends it as one
    if (input.kind == InputE::RemoteStop && input.connector != 0) return cp::common::StopReasonE::remote;
    // An unplug, stop or end that tells the reason its session ended with; one with the power is
    // no end the worker tells otherwise after a restart
    const bool end = input.kind == InputE::Unplugged || input.kind == InputE::ChargingStopped ||
                     input.kind == InputE::ChargingEnded;
    if (!end || input.reason == cp::common::StopReasonE::unknown || input.reason == cp::common::StopReasonE::power_loss) {
        return cp::common::StopReasonE::unknown;
    }
    // The rules end a session its car left as EVDisconnected
    return input.kind == InputE::Unplugged ? cp::common::StopReasonE::ev_disconnected : input.reason;
}

}  // namespace kesl
