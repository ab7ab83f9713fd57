#pragma once

// The rules of a connector's OCPP session: one record per connector, and what each input of the
// ordered stream (the charge point's events, the central system's commands, the answers to the
// station's own calls) does to it. Pure: no stack, database or clock; the worker carries out the
// actions they return.

#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kesl/cp/cp_common.h"

namespace kesl::session {

using cp::common::AuthorizedByE;
using cp::common::StopReasonE;

// When an input happened: UTC ms, the connector's meter (Wh) and the worker's steady clock (ms);
// with the reading of its charge point's open session (Wh, negative: none or not known).
struct Moment {
    int64_t utcMs = 0;
    int meter = 0;
    int64_t steadyMs = 0;
    float sessionWh = -1.0f;
    float registerFraction = 0.0f;  // the register beyond `meter` (its whole Wh), [0, 1)
};

struct Authorization {
    std::string idTag;
    AuthorizedByE source = AuthorizedByE::unknown;
    bool sourceName = false;    // not a card: each of its sessions is a transaction of its own
    bool locallyOwned = false;  // authorised at the station, not by the central system
    int64_t sinceMs = 0;        // steady ms: when it began waiting for its transaction
    std::string parentIdTag;    // the card's group, when known
};

// A transaction taken over from an earlier run, until its charge point confirms it.
enum class TakeoverE {
    None,      // opened in this run, or taken over and confirmed since
    Lost,      // taken over: its charge point's session was not restored with it
    Restored,  // taken over: its charge point's session was restored with it
};

struct Transaction {
    uint64_t serial = 0;  // this run's own number of the transaction
    int32_t id = 0;       // 0 while its start is unanswered, -1 while it waits in the stack's queue
    std::string idTag;
    AuthorizedByE source = AuthorizedByE::unknown;
    bool meterKnown = false;
    int meterStart = 0;
    float meterStartFraction = 0.0f;  // the register beyond meterStart as it opened
    int64_t openedAt = 0;         // UTC ms; 0 when taken over without it
    int64_t startSecond = 0;      // its StartTransaction's timestamp
    int64_t startKey = 0;         // what names its queued StartTransaction among its connector's
    int64_t givenUpKey = 0;       // its start, given up by the stack: its id may still come late (this run)
    unsigned long reportRow = 0;  // its charging report; 0 while it has none
    // The connector's newest charge row the inputs had told before it opened: its report, when
    // it has none yet, is a later row
    unsigned long rowsBefore = 0;
    bool idRecorded = false;      // the report row holds the id
    TakeoverE takeover = TakeoverE::None;
    bool lastRecordKnown = false; // taken over: the time and meter of its last record
    int64_t lastRecordMs = 0;
    int lastRecordMeter = 0;

    // Taken over from an earlier run, not yet confirmed.
    bool takenOver() const { return takeover != TakeoverE::None; }
};

// Whether `key` names the transaction's start: its queued start, or the one the stack gave up
// (whose answer may still come late).
inline bool namesStart(const Transaction& t, int64_t key) {
    return key != 0 && (t.startKey == key || (t.startKey == 0 && t.givenUpKey == key));
}

// What a connector's session is.
struct SessionRecord {
    bool car = false;
    bool charging = false;
    bool hasAuthorization = false;  // the authorisation in force at the charge point
    Authorization authorization;
    bool waiting = false;  // an authorisation whose transaction has not opened yet
    Authorization waitingFor;
    bool hasTransaction = false;
    Transaction transaction;
    unsigned long sessionRow = 0;  // the report row of the charge point's running charge
    std::string sessionTag;        // the card that charge began under
    // The running charge's row as the inputs told it, kept when a transaction ends with it: the
    // report a charge that goes on under another card is split from (0: none known)
    unsigned long chargeRow = 0;
    // The newest charge row the inputs told on the connector (0: none this run)
    unsigned long lastRow = 0;
    // The running charge is a card's whose transaction runs on another connector: a transaction
    // that opens on it takes the charge over in a report of its own
    bool chargesLocally = false;
    // The cards of sessions this side ended or a remote start superseded: the events that still
    // carry them open nothing
    std::vector<std::string> spentTags;
    bool inoperative = false;
    bool inoperativeScheduled = false;  // inoperative once the transaction ends
    // A reservation the central system holds on the connector: only its card (or its group)
    // opens a transaction there, and that transaction uses it up
    bool reserved = false;
    int32_t reservationId = 0;
    std::string reservationTag;
    std::string reservationParent;
    // A start the central system refused under an id: its report takes that id once it is known
    // whether the charge point charged (its charge's row) or not (a report of its own)
    bool refused = false;
    int32_t refusedId = 0;
    Transaction refusedTransaction;
    // The refused start's charge row, which holds its id: a later card's transaction takes the
    // charge over in a report of its own
    unsigned long refusedRow = 0;
};

enum class InputE {
    // The charge point's
    Authorized,
    Plugged,
    Unplugged,
    ChargingStarted,
    ChargingResumed,
    ChargingStopped,
    ChargingEnded,
    Withdrawn,
    StatusOnly,  // a status the session does not change (paused, error, link)
    // The central system's
    RemoteStart,
    RemoteStop,
    TransactionDeAuth,
    Availability,
    Reset,
    TransactionId,  // a queued StartTransaction answered late (transactionId) or dropped (0)
    Other,          // a command without a bearing on the sessions
    // The worker's own
    StartAnswered,  // transactionId > 0, -1 (queued), 0: rejected; notSent: the service stops
    RemoteRefused,  // the remote start's idTag was not authorised
    RemoteAuthorized,  // the remote start's idTag was authorised: its charge point is, if still free
    TimeoutCheck,
    CallEnded,      // one of the station's own calls ended (answered, refused, timed out, lost with
                    // its link): `command` names it; no record changes, the worker carries out its end
    Recovered,      // a transaction open at the start, taken over; with a reason: its charge
                    // had ended so, at moment, before the restart
    BootDecided,    // a taken-over transaction, once its charge point was heard from
    Shutdown,       // the service stops: transactions whose charge ended end (Reboot)
    // Availability, reservation and restart
    Reserve,              // reservationId, tag: its idTag, reservationParent: its parentIdTag
    ReservationEnded,     // reservationId: the one that ended (0: any)
    AvailabilityRestored, // inoperative: as the last run left it (once its transaction ends)
};

// The charge point as it stood when an input was made: what decides a transaction taken over at
// a restart, in the order of the inputs.
struct PointReport {
    bool read = false;        // the input carries one
    bool heard = false;       // online, its vehicle's state known
    bool vehicleGone = false;
    bool charging = false;
    bool authorized = false;
    bool reportOpen = false;  // a charging report in progress
    std::string heldTag;      // the idTag of the session it holds ("": none)
};

struct SessionInput {
    InputE kind = InputE::Other;
    unsigned int connector = 0;  // 0: the whole station (remote start/stop, availability)
    Moment moment;
    bool hasAuthorization = false;  // the charge point's authorisation as of the event
    Authorization authorization;
    std::string tag;             // Withdrawn: the idTag it withdraws; RemoteStart/RemoteRefused: the
                                 // idTag; Reserve: the reservation's idTag
    unsigned long reportRow = 0; // ChargingStarted/Resumed: the charge point's report row;
                                 // Recovered: the row its restored charge goes on in (0: none);
                                 // RemoteStop/TransactionDeAuth: the row of a charge its charge point
                                 // began under the transaction's card just before the stop reached
                                 // it, told behind the stop (0: none)
    StopReasonE reason = StopReasonE::unknown;  // BootDecided, not going on: how its charge point ended
                                                // it before the restart (unknown: with the power)
    uint64_t serial = 0;         // RemoteStop/StartAnswered: the transaction meant; 0: any
    // StartAnswered: > 0, -1 (queued), 0: rejected; TransactionId: the late id (0: dropped)
    int32_t transactionId = 0;
    int32_t refusedId = 0;       // StartAnswered refused (transactionId 0): the id the central system gave it
    bool cardQueued = false;     // StartAnswered refused: a later card of its connector waits in the stream
    bool notSent = false;        // StartAnswered: never sent (the service stops)
    int64_t second = 0;          // StartAnswered: its StartTransaction's timestamp
    int64_t startKey = 0;        // StartAnswered: what names its StartTransaction; TransactionId: the start it answers;
                                 // TransactionDeAuth of a refused start: the start refused
    // Reserve: the reservation and its card's group; ReservationEnded: the one that ended (0: any)
    int32_t reservationId = 0;
    std::string reservationParent;
    // Availability: to inoperative; AvailabilityRestored: inoperative as the last run left it (once
    // its transaction ends)
    bool inoperative = false;
    bool pointDeauthorized = false;  // RemoteStop/TransactionDeAuth: the charge point was deauthorised as it came
    bool startRefused = false;       // TransactionDeAuth: its start, answered late, refused the card
    bool soft = false;               // Reset: a soft one
    bool chargeEnded = false;        // Shutdown: the transaction's charge ended
    bool restored = false;           // Recovered: the charge point's session was restored with it
    Transaction taken;               // Recovered
    bool goesOn = false;             // BootDecided: the session goes on
    bool vehicleGone = false;        // BootDecided, not going on: the vehicle had gone
    int command = 0;                 // the caller's own words for a command (its kind and text),
    std::string commandText;         // carried through unread
    int pointEvent = -1;         // the caller's own words for a charge point's event and the
    int pointStatus = -1;        // status it tells
    PointReport point;           // a charge point's event, BootDecided: the charge point as of then
    int64_t number = 0;          // its number in the station's input log, given as it queued (0: none)
};

enum class StatusE { Now, Available, Preparing, Finishing, Unavailable, Charging };

// How a command that needs a free connector is judged as of after the queued inputs.
enum class VerdictE { Accepted, Scheduled, Occupied, Unavailable, Rejected };

struct SessionAction {
    enum KindE {
        SendStart,        // idTag, at; answered with StartAnswered for `serial`
        SendStop,         // transaction, reason, at (already at its last record for a power loss)
        AdoptRow,         // row: the report of the transaction from its opening; idTag, source,
                          // when not empty: the card the row is to name instead of the charge's
        WriteReport,      // transaction, reason, at: a report of its own, no charge in it
        EndReportAtRecord,// row, energy, at
        RecordId,         // row (0: the report WriteReport just wrote), id; reason: the stop the row ends with, if set
        AwaitId,          // row (likewise), startKey: the row gets the id once that start is answered
                          // (id -1: that start was given up, only a late id may come, this run)
        AwaitedId,        // startKey, id: a start of an ended transaction answered (0: dropped)
        Keep,             // transaction: kept on disk
        Forget,
        Resume,           // the taken-over transaction goes on
        AuthorizePoint,   // idTag: the charge point authorised by the central system (connector 0: any);
                          // `authorised`: its idTag's authorisation is done
        Deauthorize,      // source, reason
        Status,
        RejectCard,       // idTag, text; at: a time-out's moment
        ChargeLocally,    // idTag, source, at: the card's charge goes on without a transaction (its
                          // transaction runs on another connector)
        Log,              // text
    };
    KindE kind;
    unsigned int connector = 0;
    Transaction transaction;
    StopReasonE reason = StopReasonE::unknown;
    Moment at;
    unsigned long row = 0;
    int32_t id = 0;
    int64_t startKey = 0;
    int energy = 0;
    std::string idTag;
    AuthorizedByE source = AuthorizedByE::unknown;
    StatusE status = StatusE::Now;
    std::string text;
    bool authorised = false;
};

using Actions = std::vector<SessionAction>;

class SessionRules {
public:
    // `connectors`: numbered 1..connectors.
    explicit SessionRules(unsigned int connectors = 0) : m_count(connectors) {}

    void setConnectors(unsigned int connectors) { m_count = connectors; }
    unsigned int connectors() const { return m_count; }
    // How long an authorisation waits for the cable (ms).
    void setTimeout(int64_t ms) { m_timeoutMs = ms; }
    int64_t timeout() const { return m_timeoutMs; }
    // A transaction that opens with the session's first energy, not once card and car are there
    // (a charge on an Inoperative connector then ends, as no transaction may open for it).
    void setOpensWithEnergy(bool withEnergy) { m_opensWithEnergy = withEnergy; }
    // A transaction taken over at a restart goes on with whatever session its charge point holds,
    // and ends once it holds none (not only once it is heard from holding another card's or none).
    void setTakenBackByAnySession(bool any) { m_backByAnySession = any; }
    const SessionRecord& record(unsigned int connector) const;
    SessionRecord& record(unsigned int connector);
    const std::map<unsigned int, SessionRecord>& records() const { return m_records; }
    // Drops every record (a new run).
    void clear() { m_records.clear(); }

    // Applies the input to its connector's record (and, for the whole station's commands, to
    // every connector's); what the worker is to do, in order.
    Actions apply(const SessionInput& input);

private:
    // A command for the whole station: each connector's record in turn.
    void applyToStation(const SessionInput& in, Actions& out);
    // A refused start's report, once an input tells whether its charge point charged.
    void settleRefused(SessionRecord& r, const SessionInput& in, Actions& out);
    void onGoesOn(SessionRecord& r, const SessionInput& in, Actions& out);
    void onEnd(SessionRecord& r, const SessionInput& in, Actions& out);
    void onWithdrawn(SessionRecord& r, const SessionInput& in, Actions& out);
    void onRemoteStart(SessionRecord& r, const SessionInput& in, Actions& out);
    // Deauthorises the sessions without a transaction (of the given cards; all when null).
    void stopLocalSessions(unsigned int except, const std::vector<std::string>* tags, Actions& out);
    void onRemoteStop(SessionRecord& r, const SessionInput& in, Actions& out, std::vector<std::string>& tags);
    // A remote stop of one connector's transaction: with its card's local sessions.
    void onConnectorRemoteStop(SessionRecord& r, const SessionInput& in, Actions& out);
    // A stop that deauthorised the charge point as it came (RemoteStop, TransactionDeAuth): the
    // charge told behind it (in.reportRow) is the transaction's report.
    void adoptChargeBehind(SessionRecord& r, const SessionInput& in, Actions& out);
    void onRemoteRefused(SessionRecord& r, const SessionInput& in, Actions& out);
    // Whether the connector still waits for that remote start and may open its transaction.
    static bool awaitsRemoteStart(const SessionRecord& r, const std::string& tag);
    void onRemoteAuthorized(SessionRecord& r, const SessionInput& in, Actions& out);
    void onTransactionDeAuth(SessionRecord& r, const SessionInput& in, Actions& out);
    void onAvailability(SessionRecord& r, const SessionInput& in, Actions& out);
    // A transaction open at the start, taken over.
    void onRecovered(SessionRecord& r, const SessionInput& in, Actions& out);
    void onReserve(SessionRecord& r, const SessionInput& in, Actions& out);
    void onAnswered(SessionRecord& r, const SessionInput& in, Actions& out);
    void onTransactionId(SessionRecord& r, const SessionInput& in, Actions& out);
    // An authorisation that waited for the cable past its time ends as of `at`: an input later
    // than that finds it gone, one before it is decided first, however late the worker gets to it.
    void onTimeout(SessionRecord& r, const Moment& at, Actions& out);
    void onBoot(SessionRecord& r, const SessionInput& in, Actions& out);
    // A transaction taken over, decided by the first report of its charge point that tells.
    void decideTakenOver(SessionRecord& r, const SessionInput& in, Actions& out);
    // Takes up an authorisation the event carries, unless it is the one in force or a spent one.
    void takeAuthorization(SessionRecord& r, const SessionInput& in, Actions& out);
    void tryStart(SessionRecord& r, const Moment& at, Actions& out);
    // Availability, reservation and restart: whether the waiting card may open a transaction
    // here; when not, its session ends
    bool mayOpen(SessionRecord& r, const Authorization& a, Actions& out);
    void onAvailabilityRestarted(SessionRecord& r, const SessionInput& in, Actions& out);
    // The refused start's report: the charge's row (`row` != 0), else one of its own.
    void reportRefused(SessionRecord& r, unsigned long row, Actions& out);
    // Ends the record's transaction as of `at`.
    void close(SessionRecord& r, StopReasonE reason, const Moment& at, Actions& out);
    // The report row of the record's transaction (0: none yet)
    static unsigned long transactionRow(const SessionRecord& r);
    void adopt(SessionRecord& r, unsigned long row, Actions& out);

    unsigned int m_count;
    int64_t m_timeoutMs = 30000;
    uint64_t m_serial = 0;
    std::map<unsigned int, SessionRecord> m_records;
    unsigned int m_current = 0;  // the connector being decided
    bool m_opensWithEnergy = false;
    bool m_backByAnySession = false;
};

// The ordered stream: every input in the order it came, and the answers the stack gives at once
// judged as of after everything queued before them.
class SessionStream {
public:
    // Called for each input as it queues, in the order of the stream, before any later input
    // queues or is taken: the input's number in a durable log (0: not logged).
    void setLog(std::function<int64_t(const SessionInput&)> log);
    void push(SessionInput input);
    // Stamps an input with `stamp`'s moment and queues it in one step: a clock read through
    // whenEmpty is never later than the moment of an input still on its way in.
    void pushStamped(SessionInput input, const std::function<Moment()>& stamp);
    // Runs `read` (which reads the clock) when the stream is empty and no input is being stamped;
    // false, without running it, when inputs wait.
    bool whenEmpty(const std::function<void()>& read);
    // The oldest input, applied to `rules` in one step with its removal; false when none.
    // `before`, when given: its connector's record as it stood before.
    bool next(SessionRules& rules, SessionInput& input, Actions& actions, SessionRecord* before = nullptr);
    bool empty() const;
    // Empty, and no input is being stamped on its way in (its moment read, not yet queued).
    bool idle() const;
    // Whether an event of `connector`'s charge point waits (an input with a pointEvent).
    bool eventQueuedFor(unsigned int connector) const;
    void clear();
    // Judged as of after the queued inputs, starts assumed accepted:
    // whether the connector's current transaction `serial` (0: whatever is open) still runs, and
    // which serial it has there (0: none)
    uint64_t openAfterQueued(const SessionRules& rules, unsigned int connector) const;
    // Whether the connector is free for a new transaction.
    bool freeAfterQueued(const SessionRules& rules, unsigned int connector) const;
    // A ChangeAvailability to inoperative: Scheduled when a transaction is open on one of the
    // connectors (0: all) after the queued inputs, else Accepted.
    VerdictE availabilityAfterQueued(const SessionRules& rules, unsigned int connector, bool inoperative) const;
    // A ReserveNow: Accepted when the connector is idle, operative and not reserved under
    // another reservation after the queued inputs.
    VerdictE reservationAfterQueued(const SessionRules& rules, unsigned int connector, int32_t reservationId) const;
    // Whether a remote start of `idTag` may open a transaction on the connector after the queued
    // inputs: free, operative and not reserved for another card.
    bool opensAfterQueued(const SessionRules& rules, unsigned int connector, const std::string& idTag) const;
    // The connector's record after the queued inputs, starts assumed accepted.
    SessionRecord recordAfterQueued(const SessionRules& rules, unsigned int connector) const;
    // Applies an input that does not wait in the stream (a start's answer, a time-out check).
    Actions apply(SessionRules& rules, const SessionInput& input);
    // Held by whoever judges a command and pushes it, so that no input is decided in between;
    // openAfterQueued and freeAfterQueued are called under it.
    std::mutex& decideLock() { return m_decideLock; }
    // Keeps the inputs that arrive by pushStamped out while held: a command judged as of after
    // the queued inputs is queued right behind them. Taken after the decide lock, let go before
    // anything that may give an input (a charge point's event); the holder queues by push or
    // pushStamped(…, held).
    std::unique_lock<std::mutex> holdArrivals() { return std::unique_lock<std::mutex>(m_arrivalLock); }
    void pushStamped(SessionInput input, const std::function<Moment()>& stamp, const std::unique_lock<std::mutex>& held);

private:
    SessionRules projected(const SessionRules& rules) const;
    // For a stop that deauthorised the charge point as it came: the row of the charge that
    // point's first event behind it starts under the transaction's card (0: none). Under m_lock.
    unsigned long chargeBehind(const SessionRules& rules, const SessionInput& stop) const;
    mutable std::mutex m_lock;
    std::mutex m_decideLock;
    std::mutex m_arrivalLock;  // pushStamped and whenEmpty; taken after the decide lock
    std::deque<SessionInput> m_inputs;
    std::atomic<int> m_arriving{0};  // inputs in pushStamped: stamped or being stamped, not queued yet
    std::function<int64_t(const SessionInput&)> m_log;
};

// The StopTransaction reason's text for a report reason; a report without one is a local stop.
const char* reasonName(StopReasonE reason);

}  // namespace kesl::session
