#include "kesl/ocpp/session_rules.h"

#include <algorithm>
#include <cassert>

namespace kesl::session {

namespace {

SessionAction action(SessionAction::KindE kind, unsigned int connector) {
    SessionAction out{};
    out.kind = kind;
    out.connector = connector;
    return out;
}

SessionAction logLine(unsigned int connector, std::string text) {
    SessionAction out = action(SessionAction::Log, connector);
    out.text = std::move(text);
    return out;
}

SessionAction status(unsigned int connector, StatusE which) {
    SessionAction out = action(SessionAction::Status, connector);
    out.status = which;
    return out;
}

SessionAction deauthorize(unsigned int connector, AuthorizedByE source, StopReasonE reason) {
    SessionAction out = action(SessionAction::Deauthorize, connector);
    out.source = source;
    out.reason = reason;
    return out;
}

SessionAction rejectCard(unsigned int connector, const std::string& idTag, const char* why) {
    SessionAction out = action(SessionAction::RejectCard, connector);
    out.idTag = idTag;
    out.text = why;
    return out;
}

bool carriesCharge(InputE kind) { return kind == InputE::ChargingStarted || kind == InputE::ChargingResumed; }

// One of the charge point's events.
bool fromPoint(InputE kind) {
    switch (kind) {
        case InputE::Authorized:
        case InputE::Plugged:
        case InputE::Unplugged:
        case InputE::ChargingStarted:
        case InputE::ChargingResumed:
        case InputE::ChargingStopped:
        case InputE::ChargingEnded:
        case InputE::Withdrawn:
        case InputE::StatusOnly:
            return true;
        default:
            return false;
    }
}

// The record's transaction has its id and its report row: the row gets the id.
void recordIdIfBoth(unsigned int connector, SessionRecord& r, Actions& out) {
    Transaction& t = r.transaction;
    if (!r.hasTransaction || t.idRecorded || t.id <= 0 || t.reportRow == 0) return;
    SessionAction record = action(SessionAction::RecordId, connector);
    record.row = t.reportRow;
    record.id = t.id;
    out.push_back(record);
    t.idRecorded = true;
}

// The authorisation in force ends with its session.
void endAuthorization(SessionRecord& r) {
    r.hasAuthorization = false;
    r.waiting = false;
}

bool spent(const SessionRecord& r, const std::string& tag) {
    return std::find(r.spentTags.begin(), r.spentTags.end(), tag) != r.spentTags.end();
}

void spend(SessionRecord& r, const std::string& tag) {
    if (!spent(r, tag)) r.spentTags.push_back(tag);
}

StopReasonE orLocal(StopReasonE reason) { return reason == StopReasonE::unknown ? StopReasonE::local : reason; }

// The transaction ended (however it did): an Inoperative change scheduled for its end takes effect.
// A charge the charge point began under another card before this was decided is refused like the
// card (the transaction's own report ends as the transaction did).
void takeScheduledInoperative(unsigned int connector, SessionRecord& r, Actions& out) {
    r.inoperativeScheduled = false;
    r.inoperative = true;
    endAuthorization(r);
    out.push_back(deauthorize(connector, AuthorizedByE::unknown, StopReasonE::deauthorized));
    out.push_back(status(connector, StatusE::Unavailable));
    out.push_back(logLine(connector, "Connector " + std::to_string(connector) + " availability -> Inoperative (scheduled)"));
}

}  // namespace

const char* reasonName(StopReasonE reason) {
    switch (reason) {
        case StopReasonE::deauthorized: return "DeAuthorized";
        case StopReasonE::emergency_stop: return "EmergencyStop";
        case StopReasonE::ev_disconnected: return "EVDisconnected";
        case StopReasonE::hard_reset: return "HardReset";
        case StopReasonE::other: return "Other";
        case StopReasonE::power_loss: return "PowerLoss";
        case StopReasonE::reboot: return "Reboot";
        case StopReasonE::remote: return "Remote";
        case StopReasonE::soft_reset: return "SoftReset";
        case StopReasonE::unlock_command: return "UnlockCommand";
        default: return "Local";
    }
}

const SessionRecord& SessionRules::record(unsigned int connector) const {
    static const SessionRecord kNone{};
    const auto it = m_records.find(connector);
    return it == m_records.end() ? kNone : it->second;
}

SessionRecord& SessionRules::record(unsigned int connector) { return m_records[connector]; }

void SessionRules::stopLocalSessions(unsigned int except, const std::vector<std::string>* tags, Actions& out) {
    for (auto& other : m_records) {
        SessionRecord& o = other.second;
        if (other.first == except || o.hasTransaction || (!o.hasAuthorization && !o.charging)) continue;
        if (tags != nullptr && (!o.hasAuthorization ||
                                std::find(tags->begin(), tags->end(), o.authorization.idTag) == tags->end())) {
            continue;
        }
        out.push_back(logLine(other.first, "Also stopping connector " + std::to_string(other.first) +
                                               " (local charging, same session)"));
        out.push_back(deauthorize(other.first, AuthorizedByE::remote, StopReasonE::remote));
        out.push_back(status(other.first, StatusE::Now));
        if (o.hasAuthorization) spend(o, o.authorization.idTag);
        endAuthorization(o);
    }
}

Actions SessionRules::apply(const SessionInput& in) {
    Actions out;
    if (in.connector == 0) {
        applyToStation(in, out);
        return out;
    }
    m_current = in.connector;
    SessionRecord& r = m_records[in.connector];
    onTimeout(r, in.moment, out);
    // The charge point's first report after a restart decides a transaction taken over before
    // the event it comes with, and before what follows
    if (in.point.read && in.kind != InputE::BootDecided) decideTakenOver(r, in, out);
    if (r.refused) settleRefused(r, in, out);
    switch (in.kind) {
        case InputE::Authorized:
        case InputE::Plugged:
        case InputE::ChargingStarted:
        case InputE::ChargingResumed:
            onGoesOn(r, in, out);
            break;
        case InputE::Unplugged:
        case InputE::ChargingStopped:
        case InputE::ChargingEnded:
            onEnd(r, in, out);
            break;
        case InputE::Withdrawn:
            onWithdrawn(r, in, out);
            break;
        case InputE::RemoteStart:
            onRemoteStart(r, in, out);
            break;
        case InputE::RemoteRefused:
            onRemoteRefused(r, in, out);
            break;
        case InputE::RemoteAuthorized:
            onRemoteAuthorized(r, in, out);
            break;
        case InputE::RemoteStop:
            onConnectorRemoteStop(r, in, out);
            break;
        case InputE::TransactionDeAuth:
            onTransactionDeAuth(r, in, out);
            break;
        case InputE::Availability:
            onAvailability(r, in, out);
            break;
        case InputE::Reset:
            if (r.hasTransaction) close(r, in.soft ? StopReasonE::soft_reset : StopReasonE::hard_reset, in.moment, out);
            break;
        case InputE::TransactionId:
            onTransactionId(r, in, out);
            break;
        case InputE::StartAnswered:
            onAnswered(r, in, out);
            break;
        case InputE::TimeoutCheck:
            break;
        case InputE::Recovered:
            onRecovered(r, in, out);
            break;
        case InputE::BootDecided:
            if (in.point.read) {
                decideTakenOver(r, in, out);
            } else {
                onBoot(r, in, out);
            }
            break;
        case InputE::Shutdown:
            // A transaction whose charge the stop ended ends now; one whose charge goes on is
            // taken up again by the next start
            if (r.hasTransaction && in.chargeEnded) close(r, StopReasonE::reboot, in.moment, out);
            break;
        // Availability, reservation and restart
        case InputE::Reserve:
            onReserve(r, in, out);
            break;
        case InputE::ReservationEnded:
            if (r.reserved && (in.reservationId == 0 || in.reservationId == r.reservationId)) r.reserved = false;
            break;
        case InputE::AvailabilityRestored:
            onAvailabilityRestarted(r, in, out);
            break;
        default:
            break;
    }
    return out;
}

void SessionRules::applyToStation(const SessionInput& in, Actions& out) {
    if (in.kind == InputE::RemoteAuthorized) {
        // Any connector that still waits for it: the first car to come takes it
        for (unsigned int c = 1; c <= m_count; ++c) {
            if (!awaitsRemoteStart(m_records[c], in.tag)) continue;
            SessionAction authorize = action(SessionAction::AuthorizePoint, 0);
            authorize.idTag = in.tag;
            authorize.authorised = true;
            out.push_back(authorize);
            return;
        }
        out.push_back(logLine(0, "Remote start authorised, but no connector waits for it any more — nothing starts"));
        return;
    }
    const bool station = in.kind == InputE::RemoteStart || in.kind == InputE::RemoteStop ||
                         in.kind == InputE::Availability || in.kind == InputE::Reset;
    if (!station) return;
    if (in.kind == InputE::RemoteStart) {
        SessionAction authorize = action(SessionAction::AuthorizePoint, 0);
        authorize.idTag = in.tag;
        out.push_back(authorize);
    }
    std::vector<std::string> tags;
    for (unsigned int c = 1; c <= m_count; ++c) {
        m_current = c;
        SessionRecord& r = m_records[c];
        switch (in.kind) {
            case InputE::RemoteStart:
                onRemoteStart(r, in, out);
                break;
            case InputE::RemoteStop:
                onRemoteStop(r, in, out, tags);
                break;
            default: {
                SessionInput one = in;
                one.connector = c;
                Actions more = apply(one);
                out.insert(out.end(), more.begin(), more.end());
            }
        }
    }
    // The whole station stops: every local session too
    if (in.kind == InputE::RemoteStop) stopLocalSessions(0, nullptr, out);
}

void SessionRules::settleRefused(SessionRecord& r, const SessionInput& in, Actions& out) {
    // The refused start's charge shows with its row; its card's end, or the car's, without one.
    // A new authorisation, of its card too, is another session: a charge after it is not the
    // refused start's
    const std::string& tag = r.refusedTransaction.idTag;
    const bool another = in.hasAuthorization && in.authorization.idTag != tag;
    if (carriesCharge(in.kind) && in.reportRow != 0 && !another) {
        reportRefused(r, in.reportRow, out);
    } else if ((in.kind == InputE::Withdrawn && in.tag == tag) || in.kind == InputE::Authorized ||
               in.kind == InputE::Unplugged || in.kind == InputE::Shutdown) {
        reportRefused(r, 0, out);
    }
}

bool SessionRules::awaitsRemoteStart(const SessionRecord& r, const std::string& tag) {
    return r.waiting && r.waitingFor.idTag == tag && !r.hasTransaction && !r.inoperative;
}

void SessionRules::onRemoteAuthorized(SessionRecord& r, const SessionInput& in, Actions& out) {
    // Decided in its order: an inoperative change, a card or a transaction since takes the
    // connector, and nothing starts
    if (!awaitsRemoteStart(r, in.tag)) {
        out.push_back(logLine(m_current, "Remote start on connector " + std::to_string(m_current) +
                                             " authorised, but the connector no longer waits for it — nothing starts"));
        if (r.waiting && r.waitingFor.idTag == in.tag) r.waiting = false;
        out.push_back(status(m_current, StatusE::Now));
        return;
    }
    SessionAction authorize = action(SessionAction::AuthorizePoint, m_current);
    authorize.idTag = in.tag;
    authorize.authorised = true;
    out.push_back(authorize);
}

void SessionRules::onRemoteRefused(SessionRecord& r, const SessionInput& in, Actions& out) {
    if (r.waiting && r.waitingFor.idTag == in.tag && !r.hasTransaction) {
        r.waiting = false;
        out.push_back(rejectCard(in.connector, in.tag, "server_rejected"));
    }
}

void SessionRules::onConnectorRemoteStop(SessionRecord& r, const SessionInput& in, Actions& out) {
    std::vector<std::string> tags;
    onRemoteStop(r, in, out, tags);
    // Only the same card's local sessions; other customers' sessions go on
    stopLocalSessions(in.connector, &tags, out);
    r.waiting = false;
}

void SessionRules::onTransactionDeAuth(SessionRecord& r, const SessionInput& in, Actions& out) {
    if (!r.hasTransaction) {
        out.push_back(logLine(in.connector, "No active transaction for connector " + std::to_string(in.connector) + " — ignoring deauth"));
        return;
    }
    if (in.startRefused && in.startKey != 0 && !namesStart(r.transaction, in.startKey)) {
        // The refused start's transaction ended before; the one that runs now is another's
        out.push_back(logLine(in.connector, "Refused start of an earlier transaction on connector " +
                                                std::to_string(in.connector) + " — its transaction goes on"));
        return;
    }
    if (!in.pointDeauthorized) out.push_back(deauthorize(in.connector, AuthorizedByE::remote, StopReasonE::deauthorized));
    if (in.startRefused) out.push_back(rejectCard(in.connector, r.transaction.idTag, "server_rejected"));
    spend(r, r.transaction.idTag);
    adoptChargeBehind(r, in, out);
    close(r, StopReasonE::deauthorized, in.moment, out);
    endAuthorization(r);
    out.push_back(status(in.connector, StatusE::Now));
}

void SessionRules::onAvailability(SessionRecord& r, const SessionInput& in, Actions& out) {
    if (in.inoperative && r.hasTransaction) {
        r.inoperativeScheduled = true;
        out.push_back(logLine(in.connector, "Connector " + std::to_string(in.connector) + " availability -> Inoperative once its transaction ends"));
        return;
    }
    r.inoperativeScheduled = false;
    r.inoperative = in.inoperative;
    // No energy on an inoperative connector: a session without a transaction ends, refused.
    // Only one the record knows: the charge point's later session (its inputs still queued)
    // is judged as it comes
    if (in.inoperative && (r.hasAuthorization || r.waiting || r.charging)) {
        out.push_back(deauthorize(in.connector, AuthorizedByE::unknown, StopReasonE::deauthorized));
    }
    out.push_back(status(in.connector, StatusE::Now));
    out.push_back(logLine(in.connector, "Connector " + std::to_string(in.connector) + (in.inoperative ? " availability -> Inoperative" : " availability -> Operative")));
}

void SessionRules::onRecovered(SessionRecord& r, const SessionInput& in, Actions& out) {
    r.hasTransaction = true;
    r.transaction = in.taken;
    r.transaction.serial = ++m_serial;
    r.transaction.takeover = in.restored ? TakeoverE::Restored : TakeoverE::Lost;
    // Whether its row holds the id is not known: it is written again
    r.transaction.idRecorded = false;
    r.car = true;
    if (in.reportRow != 0) {
        // Its charge point's charge goes on in that row: another card's transaction takes
        // the charge over in a report of its own, as before the restart
        r.charging = true;
        r.sessionRow = in.reportRow;
        r.chargeRow = in.reportRow;
        r.sessionTag = r.transaction.idTag;
    }
    recordIdIfBoth(in.connector, r, out);
    if (in.reason != StopReasonE::unknown) {
        // Its charge ended before the restart: the transaction ends as of then
        r.transaction.takeover = TakeoverE::None;
        close(r, in.reason, in.moment, out);
        endAuthorization(r);
        r.car = false;
        r.charging = false;
        r.sessionRow = 0;
        r.chargeRow = 0;
    }
}

void SessionRules::onReserve(SessionRecord& r, const SessionInput& in, Actions& out) {
    r.reserved = true;
    r.reservationId = in.reservationId;
    r.reservationTag = in.tag;
    r.reservationParent = in.reservationParent;
    out.push_back(logLine(in.connector, "Connector " + std::to_string(in.connector) + " reserved (reservation " + std::to_string(in.reservationId) + ")"));
}

void SessionRules::takeAuthorization(SessionRecord& r, const SessionInput& in, Actions& out) {
    if (!in.hasAuthorization) return;
    const Authorization& a = in.authorization;
    if (spent(r, a.idTag)) return;
    if (r.hasAuthorization && r.authorization.idTag == a.idTag) return;
    if (r.hasTransaction && r.transaction.idTag != a.idTag) {
        // Another card's session: the earlier one ended with its authorisation
        out.push_back(logLine(m_current, "Another authorization on connector " + std::to_string(m_current) + " — its transaction ends (Local)"));
        close(r, StopReasonE::local, in.moment, out);
    }
    r.hasAuthorization = true;
    r.authorization = a;
    if (!r.hasTransaction && !(r.waiting && r.waitingFor.idTag == a.idTag)) {
        r.waiting = true;
        r.waitingFor = a;
        r.waitingFor.sinceMs = in.moment.steadyMs;
    }
}

void SessionRules::onGoesOn(SessionRecord& r, const SessionInput& in, Actions& out) {
    if (in.kind != InputE::Authorized) r.car = true;
    if (carriesCharge(in.kind)) {
        r.charging = true;
        if (in.reportRow != 0 && in.reportRow == r.refusedRow) {
            // The refused start's charge: it is split from, never taken
            r.chargeRow = in.reportRow;
        } else if (in.reportRow != 0) {
            r.sessionRow = in.reportRow;
            r.chargeRow = in.reportRow;
            r.sessionTag = in.hasAuthorization ? in.authorization.idTag : std::string();
            // A charge of the transaction's card: no longer the local one it opened on
            if (r.hasTransaction && r.sessionTag == r.transaction.idTag) r.chargesLocally = false;
            if (r.hasTransaction && r.transaction.reportRow == 0 && r.transaction.id != 0) adopt(r, in.reportRow, out);
        }
    }
    if (in.kind == InputE::Authorized) {
        // A new authorisation: nothing of it is spent, and it is the session's from now on
        r.spentTags.clear();
        if (!(r.hasTransaction && r.hasAuthorization && r.authorization.idTag == in.authorization.idTag)) {
            r.hasAuthorization = false;
        }
    }
    takeAuthorization(r, in, out);
    if (in.kind != InputE::ChargingResumed || m_opensWithEnergy) tryStart(r, in.moment, out);
    // After the start it may open: a transaction opened on this charge may take its row
    if (carriesCharge(in.kind)) r.lastRow = std::max(r.lastRow, in.reportRow);
}

void SessionRules::onEnd(SessionRecord& r, const SessionInput& in, Actions& out) {
    StopReasonE reason = orLocal(in.reason);
    if (in.kind == InputE::Unplugged) {
        reason = StopReasonE::ev_disconnected;
        r.car = false;
        r.spentTags.clear();
    }
    // A transaction taken over whose session was not restored ended with the power, whatever
    // ends it before its charge point is heard from
    if (r.hasTransaction && r.transaction.takeover == TakeoverE::Lost) reason = StopReasonE::power_loss;
    r.charging = false;
    // Nothing is to start any more for the authorisation that went with the session
    endAuthorization(r);
    if (r.hasTransaction) {
        if (reason == StopReasonE::power_loss && r.transaction.takenOver()) {
            out.push_back(logLine(m_current, "The session on connector " + std::to_string(m_current) + " ended with the power — sending StopTransaction"));
        } else {
            out.push_back(logLine(m_current, "Local stop on connector " + std::to_string(m_current) + " — sending StopTransaction (" +
                                                 reasonName(reason) + ")"));
        }
        close(r, reason, in.moment, out);
    }
    r.sessionRow = 0;
    r.chargeRow = 0;
    r.refusedRow = 0;
    r.chargesLocally = false;
}

void SessionRules::onWithdrawn(SessionRecord& r, const SessionInput& in, Actions& out) {
    // Only the authorisation it withdraws: a later one on the connector is another session
    if (r.waiting && r.waitingFor.idTag == in.tag) r.waiting = false;
    if (r.hasAuthorization && r.authorization.idTag == in.tag) r.hasAuthorization = false;
    if (!r.hasTransaction) return;
    if (r.transaction.idTag != in.tag) {
        out.push_back(logLine(m_current, "The authorization withdrawn on connector " + std::to_string(m_current) + " is not its transaction's"));
        return;
    }
    const StopReasonE reason = orLocal(in.reason);
    out.push_back(logLine(m_current, "Authorization withdrawn on connector " + std::to_string(m_current) + " before charging — sending StopTransaction (" +
                                         reasonName(reason) + ")"));
    close(r, reason, in.moment, out);
}

void SessionRules::onRemoteStart(SessionRecord& r, const SessionInput& in, Actions& out) {
    const unsigned int c = m_current;
    if (r.hasTransaction) {
        out.push_back(logLine(c, "Remote start on connector " + std::to_string(c) + " — its transaction goes on, nothing starts"));
        return;
    }
    // A card still waiting is superseded: until the charge point takes the remote start, its
    // events carry that card, which opens nothing any more (nor does a card that timed out)
    r.spentTags.erase(std::remove(r.spentTags.begin(), r.spentTags.end(), in.tag), r.spentTags.end());
    if (r.hasAuthorization && r.authorization.idTag != in.tag) spend(r, r.authorization.idTag);
    r.waiting = true;
    r.waitingFor = Authorization{in.tag, AuthorizedByE::ocpp, false, false, in.moment.steadyMs, std::string()};
    if (in.connector != 0) {
        SessionAction authorize = action(SessionAction::AuthorizePoint, c);
        authorize.idTag = in.tag;
        out.push_back(authorize);
    }
    out.push_back(status(c, StatusE::Preparing));
}

void SessionRules::onRemoteStop(SessionRecord& r, const SessionInput& in, Actions& out,
                                std::vector<std::string>& tags) {
    if (!r.hasTransaction || (in.serial != 0 && r.transaction.serial != in.serial)) {
        if (in.connector != 0) out.push_back(logLine(m_current, "Remote stop on connector " + std::to_string(m_current) + " — its transaction has ended, nothing stops"));
        return;
    }
    tags.push_back(r.transaction.idTag);
    if (!in.pointDeauthorized) out.push_back(deauthorize(m_current, AuthorizedByE::remote, StopReasonE::remote));
    spend(r, r.transaction.idTag);
    adoptChargeBehind(r, in, out);
    close(r, StopReasonE::remote, in.moment, out);
    endAuthorization(r);
    out.push_back(status(m_current, StatusE::Finishing));
}

void SessionRules::adoptChargeBehind(SessionRecord& r, const SessionInput& in, Actions& out) {
    // A transaction with no charge yet whose charge point began one just before the stop reached
    // it: that charge's row is its report (the row's charge ends with the stop), not a report
    // of its own beside it
    if (in.connector == 0 || in.reportRow == 0 || r.charging || r.transaction.reportRow != 0 ||
        in.reportRow == r.refusedRow) {
        return;
    }
    adopt(r, in.reportRow, out);
}

void SessionRules::tryStart(SessionRecord& r, const Moment& at, Actions& out) {
    const unsigned int c = m_current;
    if (!r.car || r.hasTransaction || !r.waiting) return;
    if (m_opensWithEnergy && !r.charging) return;
    if (r.inoperative && m_opensWithEnergy) {
        // Nothing opens on an Inoperative connector; a charge already flowing ends (where the
        // energy opens the transaction; else mayOpen refuses the card before any charge)
        r.waiting = false;
        spend(r, r.waitingFor.idTag);
        endAuthorization(r);
        out.push_back(logLine(c, "Connector " + std::to_string(c) + " is Inoperative — its charge ends, no transaction opens"));
        out.push_back(deauthorize(c, AuthorizedByE::unknown, StopReasonE::deauthorized));
        out.push_back(status(c, StatusE::Now));
        out.push_back(rejectCard(c, r.waitingFor.idTag, "unavailable"));
        return;
    }
    const Authorization a = r.waitingFor;
    if (!mayOpen(r, a, out)) return;
    // A source's name is no card: each of its sessions is a transaction of its own; where the
    // energy opens the transaction, every charge is one of its own
    if (!a.sourceName && !m_opensWithEnergy) {
        for (const auto& other : m_records) {
            if (other.first != c && other.second.hasTransaction && other.second.transaction.idTag == a.idTag) {
                out.push_back(logLine(c, "Connector " + std::to_string(c) + " charges locally — connector " + std::to_string(other.first) +
                                             " already has OCPP transaction with same idTag"));
                r.chargesLocally = true;
                if (r.reserved) {
                    out.push_back(logLine(c, "Connector " + std::to_string(c) + " stays reserved (reservation " +
                                                 std::to_string(r.reservationId) + ") — a charge without a transaction does not use it up"));
                }
                SessionAction local = action(SessionAction::ChargeLocally, c);
                local.idTag = a.idTag;
                local.source = a.source;
                local.at = at;
                out.push_back(std::move(local));
                return;
            }
        }
    }
    if (r.reserved) {
        // Its card's transaction uses the reservation up
        r.reserved = false;
        out.push_back(logLine(c, "Reservation " + std::to_string(r.reservationId) + " on connector " + std::to_string(c) +
                                     " used by its card's transaction"));
    }
    r.waiting = false;
    r.hasTransaction = true;
    Transaction& t = r.transaction = Transaction{};
    t.serial = ++m_serial;
    t.idTag = a.idTag;
    t.source = a.source;
    t.meterKnown = true;
    t.meterStart = at.meter;
    t.meterStartFraction = at.registerFraction;
    t.openedAt = at.utcMs;
    t.startSecond = at.utcMs / 1000;
    t.rowsBefore = r.lastRow;
    SessionAction start = action(SessionAction::SendStart, c);
    start.transaction = t;
    start.idTag = a.idTag;
    start.at = at;
    start.text = a.locallyOwned ? "locally-owned" : "CS-owned";
    out.push_back(start);
}

void SessionRules::onAnswered(SessionRecord& r, const SessionInput& in, Actions& out) {
    const unsigned int c = in.connector;
    if (!r.hasTransaction || r.transaction.serial != in.serial) return;
    Transaction& t = r.transaction;
    if (in.notSent) {
        // Never sent: the service stops
        r.hasTransaction = false;
        return;
    }
    if (in.transactionId == 0) {
        r.hasTransaction = false;
        spend(r, t.idTag);
        endAuthorization(r);
        if (in.refusedId > 0) {
            // The stack stopped it under the id it was given: its report holds that id; a charge
            // queued before the answer is its report
            r.refused = true;
            r.refusedId = in.refusedId;
            r.refusedTransaction = t;
            const unsigned long row = transactionRow(r);
            if (row != 0) reportRefused(r, row, out);
        }
        if (r.inoperativeScheduled) {
            // A refused start ends its transaction as any end does: the later card is refused too
            takeScheduledInoperative(c, r, out);
        } else {
            // No energy without a transaction, whoever authorised the session; but the charge point
            // holds a later card's grant, decided next, under which the charge goes on
            if (!in.cardQueued) out.push_back(deauthorize(c, AuthorizedByE::unknown, StopReasonE::deauthorized));
            out.push_back(status(c, StatusE::Available));
        }
        out.push_back(rejectCard(c, t.idTag, "server_rejected"));
        return;
    }
    t.id = in.transactionId;
    if (in.second != 0) t.startSecond = in.second;
    if (in.startKey != 0) t.startKey = in.startKey;
    if (r.sessionRow != 0 && t.reportRow == 0 && !r.chargesLocally) {
        adopt(r, r.sessionRow, out);
        return;
    }
    SessionAction keep = action(SessionAction::Keep, c);
    keep.transaction = t;
    out.push_back(keep);
    recordIdIfBoth(c, r, out);
}

void SessionRules::adopt(SessionRecord& r, unsigned long row, Actions& out) {
    Transaction& t = r.transaction;
    t.reportRow = row;
    r.chargesLocally = false;
    SessionAction adopted = action(SessionAction::AdoptRow, m_current);
    adopted.row = row;
    adopted.transaction = t;
    // The row names the transaction's card: a charge begun under a card the start superseded, or
    // one whose charge point wrote another (a session it began from an action the worker took
    // late), is the transaction's
    if (r.sessionTag != t.idTag || !t.idTag.empty()) {
        adopted.idTag = t.idTag;
        adopted.source = t.source;
    }
    out.push_back(adopted);
    SessionAction keep = action(SessionAction::Keep, m_current);
    keep.transaction = t;
    out.push_back(keep);
    recordIdIfBoth(m_current, r, out);
}

void SessionRules::onTransactionId(SessionRecord& r, const SessionInput& in, Actions& out) {
    Transaction& t = r.transaction;
    const bool late = t.startKey == 0 && t.givenUpKey != 0 && t.givenUpKey == in.startKey;
    if (r.hasTransaction && t.id < 0 && (t.startKey == in.startKey || late)) {
        if (in.transactionId > 0) {
            t.id = in.transactionId;
            out.push_back(logLine(in.connector, "Transaction on connector " + std::to_string(in.connector) + " takes its id " + std::to_string(in.transactionId)));
            out.push_back(logLine(in.connector, "Transaction " + std::to_string(in.transactionId) + " started on connector " + std::to_string(in.connector)));
            recordIdIfBoth(in.connector, r, out);
        } else {
            // Given up: only a late answer may still come for it
            t.givenUpKey = t.startKey;
            t.startKey = 0;
        }
        return;
    }
    SessionAction awaited = action(SessionAction::AwaitedId, in.connector);
    awaited.startKey = in.startKey;
    awaited.id = in.transactionId;
    out.push_back(awaited);
}

void SessionRules::onTimeout(SessionRecord& r, const Moment& at, Actions& out) {
    if (!r.waiting || r.hasTransaction || r.car || at.steadyMs == 0) return;  // the cable came in time
    const int64_t waited = at.steadyMs - r.waitingFor.sinceMs;
    if (waited < m_timeoutMs) return;
    const unsigned int c = m_current;
    const std::string tag = r.waitingFor.idTag;
    r.waiting = false;
    if (r.hasAuthorization && r.authorization.idTag == tag) r.hasAuthorization = false;
    spend(r, tag);
    out.push_back(logLine(c, "Authorization timeout after " + std::to_string(waited / 1000) + "s on connector " + std::to_string(c) + " — deauthorizing"));
    // Whoever gave the charge point's authorisation (the card that waited, or one a remote start
    // superseded): it keeps none the rules spent, under which a charge would draw energy without a
    // transaction
    out.push_back(deauthorize(c, AuthorizedByE::unknown, StopReasonE::unknown));
    out.push_back(status(c, StatusE::Now));
    out.push_back(rejectCard(c, tag, "timeout"));
    out.back().at = at;
}

void SessionRules::onBoot(SessionRecord& r, const SessionInput& in, Actions& out) {
    if (!r.hasTransaction || !r.transaction.takenOver()) return;
    if (in.goesOn) {
        // Its charge point took the session back
        r.transaction.takeover = TakeoverE::None;
        out.push_back(action(SessionAction::Resume, in.connector));
        return;
    }
    if (in.reason != StopReasonE::unknown) {
        // Its charge point ended the session before the restart: the transaction ends so
        out.push_back(logLine(in.connector, "Transaction on connector " + std::to_string(in.connector) +
                                                " ended before the restart (" + reasonName(in.reason) + ")"));
        close(r, in.reason, in.moment, out);
    } else {
        // The session did not outlive the power: the transaction ended with it
        out.push_back(logLine(in.connector, "Transaction on connector " + std::to_string(in.connector) + " ends with the power (PowerLoss)"));
        close(r, StopReasonE::power_loss, in.moment, out);
    }
    if (in.vehicleGone) r.car = false;  // the vehicle is gone
    endAuthorization(r);
    out.push_back(status(in.connector, StatusE::Now));
}

void SessionRules::decideTakenOver(SessionRecord& r, const SessionInput& in, Actions& out) {
    if (!r.hasTransaction || !r.transaction.takenOver()) return;
    const PointReport& p = in.point;
    SessionInput decided;
    decided.kind = InputE::BootDecided;
    decided.connector = in.connector;
    decided.moment = in.moment;
    if (m_backByAnySession) {
        if (!p.charging && !p.authorized) {
            decided.vehicleGone = true;  // its charge point ended the session: the vehicle had gone
        } else if (p.heard && !p.vehicleGone) {
            decided.goesOn = true;
        } else {
            return;
        }
    } else {
        if (!p.heard) return;
        decided.vehicleGone = p.vehicleGone;
        // It goes on only when its charge point took it back: its report is open again, or it
        // holds the transaction's card with the car there
        decided.goesOn = !p.vehicleGone && (p.reportOpen || (p.authorized && p.heldTag == r.transaction.idTag));
    }
    if (!decided.goesOn) {
        const char* why = m_backByAnySession ? "its session ended with the power (PowerLoss)"
                          : decided.vehicleGone ? "vehicle gone after restart, closing (PowerLoss)"
                                              : "its session was not taken back after restart, closing (PowerLoss)";
        out.push_back(logLine(in.connector, "Resumed transaction on connector " + std::to_string(in.connector) + " — " + why));
    }
    onBoot(r, decided, out);
}

unsigned long SessionRules::transactionRow(const SessionRecord& r) {
    if (r.transaction.reportRow != 0) return r.transaction.reportRow;
    // The local charge it opened on keeps its own report, under no transaction
    return r.chargesLocally ? 0 : r.sessionRow;
}

void SessionRules::close(SessionRecord& r, StopReasonE reason, const Moment& at, Actions& out) {
    const unsigned int c = m_current;
    const Transaction t = r.transaction;
    Moment end = at;
    if (reason == StopReasonE::power_loss && t.lastRecordKnown) {
        // It ended with the power: at its last record before the restart
        end.utcMs = t.lastRecordMs;
        end.meter = t.lastRecordMeter;
    } else if (t.startSecond != 0 && end.utcMs < t.startSecond * 1000) {
        end.utcMs = t.startSecond * 1000;  // never before its own start
    }
    const int energy = t.meterKnown ? end.meter - t.meterStart : 0;
    const unsigned long row = transactionRow(r);
    const bool ownReport = row == 0 && (t.openedAt != 0 || t.lastRecordKnown);
    if (ownReport) {
        // No charge in it: the central system bills it all the same, the history holds it too
        SessionAction write = action(SessionAction::WriteReport, c);
        write.transaction = t;
        write.reason = reason;
        write.at = end;
        write.energy = energy;
        out.push_back(write);
    }
    // Row 0: the report just written
    if ((row != 0 || ownReport) && !t.idRecorded) {
        if (t.id > 0) {
            SessionAction record = action(SessionAction::RecordId, c);
            record.row = row;
            record.id = t.id;
            out.push_back(record);
        } else if (t.id < 0 && (t.startKey != 0 || t.givenUpKey != 0)) {
            // Its start is still queued, or was given up: the row gets the id once that start is
            // answered
            SessionAction await = action(SessionAction::AwaitId, c);
            await.row = row;
            await.startKey = t.startKey != 0 ? t.startKey : t.givenUpKey;
            if (t.startKey == 0) await.id = -1;
            out.push_back(await);
        }
    }
    if (row != 0 && reason == StopReasonE::power_loss && t.lastRecordKnown && t.meterKnown) {
        // Its report ends at the same record, with the energy the central system bills
        SessionAction ending = action(SessionAction::EndReportAtRecord, c);
        ending.transaction = t;
        ending.row = row;
        ending.energy = energy;
        ending.at = end;
        ending.reason = reason;
        out.push_back(ending);
    }
    SessionAction stop = action(SessionAction::SendStop, c);
    stop.transaction = t;
    stop.reason = reason;
    stop.at = end;
    stop.idTag = t.idTag;
    out.push_back(stop);
    out.push_back(action(SessionAction::Forget, c));
    r.hasTransaction = false;
    if (r.sessionRow == row) r.sessionRow = 0;
    if (r.inoperativeScheduled) takeScheduledInoperative(c, r, out);
}

// ---- availability, reservation and restart ---------------------------------------------------

bool SessionRules::mayOpen(SessionRecord& r, const Authorization& a, Actions& out) {
    const unsigned int c = m_current;
    const char* why = nullptr;
    const char* rejected = nullptr;
    if (r.inoperative) {
        why = " is Inoperative";
        rejected = "unavailable";
    } else if (r.reserved && a.idTag != r.reservationTag &&
               (r.reservationParent.empty() || a.parentIdTag != r.reservationParent)) {
        why = " is reserved for another card";
        rejected = "reserved";
    }
    if (why == nullptr) return true;
    r.waiting = false;
    spend(r, a.idTag);
    if (r.hasAuthorization && r.authorization.idTag == a.idTag) r.hasAuthorization = false;
    out.push_back(logLine(c, "Connector " + std::to_string(c) + why + " — nothing starts"));
    // No energy without a transaction
    out.push_back(deauthorize(c, AuthorizedByE::unknown, StopReasonE::deauthorized));
    out.push_back(status(c, StatusE::Now));
    out.push_back(rejectCard(c, a.idTag, rejected));
    return false;
}

void SessionRules::onAvailabilityRestarted(SessionRecord& r, const SessionInput& in, Actions& out) {
    (void)out;
    if (!in.inoperative) return;
    if (r.hasTransaction) {
        r.inoperativeScheduled = true;
    } else {
        r.inoperative = true;
    }
}

void SessionRules::reportRefused(SessionRecord& r, unsigned long row, Actions& out) {
    const unsigned int c = m_current;
    const Transaction& t = r.refusedTransaction;
    if (row == 0) {
        SessionAction write = action(SessionAction::WriteReport, c);
        write.transaction = t;
        write.reason = StopReasonE::deauthorized;
        write.at.utcMs = t.openedAt;
        write.at.meter = t.meterStart;
        out.push_back(write);
    }
    SessionAction record = action(SessionAction::RecordId, c);
    record.row = row;
    record.id = r.refusedId;
    // As the central system was told, also a charge its charge point ended before the refusal came
    record.reason = StopReasonE::deauthorized;
    out.push_back(record);
    r.refused = false;
    if (row != 0) {
        // Its charge's row is its report: a charge that goes on goes on from it, as from an
        // ended transaction's
        r.refusedRow = row;
        r.chargeRow = row;
        if (r.sessionRow == row) r.sessionRow = 0;
    }
}

// ---- the stream ------------------------------------------------------------------------------

void SessionStream::setLog(std::function<int64_t(const SessionInput&)> log) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_log = std::move(log);
}

void SessionStream::push(SessionInput input) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_log) input.number = m_log(input);
    m_inputs.push_back(std::move(input));
}

void SessionStream::pushStamped(SessionInput input, const std::function<Moment()>& stamp) {
    std::lock_guard<std::mutex> arriving(m_arrivalLock);
    ++m_arriving;
    input.moment = stamp();
    push(std::move(input));
    --m_arriving;
}

void SessionStream::pushStamped(SessionInput input, const std::function<Moment()>& stamp,
                                const std::unique_lock<std::mutex>& held) {
    assert(held.mutex() == &m_arrivalLock && held.owns_lock());
    (void)held;
    ++m_arriving;
    input.moment = stamp();
    push(std::move(input));
    --m_arriving;
}

bool SessionStream::whenEmpty(const std::function<void()>& read) {
    std::lock_guard<std::mutex> arriving(m_arrivalLock);
    if (!empty()) return false;
    read();
    return true;
}

bool SessionStream::next(SessionRules& rules, SessionInput& input, Actions& actions, SessionRecord* before) {
    std::lock_guard<std::mutex> decide(m_decideLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_inputs.empty()) return false;
        input = std::move(m_inputs.front());
        m_inputs.pop_front();
        if (input.pointDeauthorized) input.reportRow = chargeBehind(rules, input);
    }
    if (before != nullptr) *before = static_cast<const SessionRules&>(rules).record(input.connector);
    actions = rules.apply(input);
    return true;
}

unsigned long SessionStream::chargeBehind(const SessionRules& rules, const SessionInput& stop) const {
    if (stop.connector == 0) return 0;
    const SessionRecord& r = rules.record(stop.connector);
    if (!r.hasTransaction || (stop.serial != 0 && r.transaction.serial != stop.serial)) return 0;
    // The charge point's events queued while the stop was accepted, before its deauthorisation
    // ended what it was doing: a charge it began just before then comes first
    for (const SessionInput& queued : m_inputs) {
        if (queued.connector != stop.connector || !fromPoint(queued.kind) || queued.kind == InputE::StatusOnly) continue;
        const bool charge = queued.kind == InputE::ChargingStarted && queued.reportRow != 0 && queued.hasAuthorization &&
                            queued.authorization.idTag == r.transaction.idTag;
        return charge ? queued.reportRow : 0;
    }
    return 0;
}

Actions SessionStream::apply(SessionRules& rules, const SessionInput& input) {
    std::lock_guard<std::mutex> decide(m_decideLock);
    if (input.kind != InputE::StartAnswered || input.transactionId != 0 || input.notSent) return rules.apply(input);
    // A refusal withdraws the charge point's grant unless a later card, which the charge point
    // holds now, waits to be decided. That card takes the charge from the refusal on: until then
    // the charge was the refused transaction's, as the central system was told.
    const auto record = rules.records().find(input.connector);
    if (record == rules.records().end() || !record->second.hasTransaction ||
        record->second.transaction.serial != input.serial) {
        return rules.apply(input);
    }
    const std::string& refusedTag = record->second.transaction.idTag;
    SessionInput refused = input;
    {
        const std::unique_lock<std::mutex> arrivals = holdArrivals();
        std::lock_guard<std::mutex> lock(m_lock);
        for (SessionInput& queued : m_inputs) {
            // The refused card's own grant ends with its start
            if (queued.kind != InputE::Authorized || queued.connector != input.connector || !queued.hasAuthorization ||
                queued.authorization.idTag == refusedTag) {
                continue;
            }
            refused.cardQueued = true;
            if (input.moment.utcMs != 0) queued.moment = input.moment;
        }
    }
    return rules.apply(refused);
}

bool SessionStream::empty() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_inputs.empty();
}

bool SessionStream::idle() const {
    // The count first: an input on its way in as the look begins is counted, or queued by the time
    // the queue is read; one that arrives later reads its moment after the look began
    if (m_arriving.load() != 0) return false;
    return empty();
}

bool SessionStream::eventQueuedFor(unsigned int connector) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::any_of(m_inputs.begin(), m_inputs.end(), [connector](const SessionInput& input) {
        return input.connector == connector && input.pointEvent >= 0;
    });
}

void SessionStream::clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_inputs.clear();
}

SessionRules SessionStream::projected(const SessionRules& rules) const {
    SessionRules copy = rules;
    std::deque<SessionInput> queued;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        queued = m_inputs;
    }
    for (const SessionInput& input : queued) {
        for (const SessionAction& action : copy.apply(input)) {
            if (action.kind != SessionAction::SendStart) continue;
            SessionInput answer;
            answer.kind = InputE::StartAnswered;
            answer.connector = action.connector;
            answer.serial = action.transaction.serial;
            answer.transactionId = -1;
            copy.apply(answer);
        }
    }
    return copy;
}

uint64_t SessionStream::openAfterQueued(const SessionRules& rules, unsigned int connector) const {
    const SessionRecord& now = rules.record(connector);
    if (!now.hasTransaction) return 0;
    const SessionRules after = projected(rules);
    const SessionRecord& then = after.record(connector);
    return then.hasTransaction && then.transaction.serial == now.transaction.serial ? now.transaction.serial : 0;
}

bool SessionStream::freeAfterQueued(const SessionRules& rules, unsigned int connector) const {
    const SessionRules after = projected(rules);
    const SessionRecord& r = after.record(connector);
    return !r.hasTransaction && !r.charging;
}

VerdictE SessionStream::availabilityAfterQueued(const SessionRules& rules, unsigned int connector,
                                               bool inoperative) const {
    if (!inoperative) return VerdictE::Accepted;
    const SessionRules after = projected(rules);
    const unsigned int first = connector == 0 ? 1 : connector;
    const unsigned int last = connector == 0 ? rules.connectors() : connector;
    for (unsigned int c = first; c <= last; ++c) {
        if (after.record(c).hasTransaction) return VerdictE::Scheduled;
    }
    return VerdictE::Accepted;
}

SessionRecord SessionStream::recordAfterQueued(const SessionRules& rules, unsigned int connector) const {
    return projected(rules).record(connector);
}

VerdictE SessionStream::reservationAfterQueued(const SessionRules& rules, unsigned int connector,
                                               int32_t reservationId) const {
    const SessionRules after = projected(rules);
    const SessionRecord& r = after.record(connector);
    if (r.reserved && r.reservationId != reservationId) return VerdictE::Rejected;
    if (r.inoperative || r.inoperativeScheduled) return VerdictE::Unavailable;
    if (r.hasTransaction || r.car || r.charging || r.waiting || r.hasAuthorization) return VerdictE::Occupied;
    return VerdictE::Accepted;
}

bool SessionStream::opensAfterQueued(const SessionRules& rules, unsigned int connector, const std::string& idTag) const {
    const SessionRules after = projected(rules);
    const SessionRecord& r = after.record(connector);
    if (r.hasTransaction || r.charging || r.inoperative || r.inoperativeScheduled) return false;
    return !r.reserved || r.reservationTag == idTag;
}

}  // namespace kesl::session
