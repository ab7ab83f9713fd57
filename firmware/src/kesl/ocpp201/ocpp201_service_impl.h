#pragma once

// The implementation of the OCPP 2.0.1 service, shared by its translation units.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chargepoint/ocpp20/ichargepoint20.h"
#include "kesl/cp/cp_event.h"
#include "kesl/cp/cp_records.h"
#include "kesl/ocpp/ocpp_service_shell.h"
#include "kesl/ocpp/session_journal.h"
#include "kesl/ocpp/session_rules.h"
#include "kesl/ocpp201/ocpp201_config.h"
#include "kesl/ocpp201/ocpp201_events_handler.h"
#include "kesl/ocpp201/ocpp201_sender.h"
#include "kesl/ocpp201/ocpp201_service.h"
#include "kesl/ocpp201/ocpp201_transaction_store.h"
#include "ocpp20/provisioning_enums.h"
#include "ocpp20/transaction_enums.h"
#include "ocpp20/meter_value_types.h"
#include "ocpp20/token_types.h"
#include "zyl/optional.h"

namespace ocpp::messages {
class CallAttempts;
}

namespace kesl {

class Ocpp201Service::Ocpp201ServiceImpl : public OcppStackShell<::ocpp::chargepoint::ocpp20::IChargePoint20>, public Ocpp201TransactionView {
public:
    using Clock = std::chrono::steady_clock;
    using ConnectorStatus = ::ocpp::types::ocpp20::ConnectorStatusEnumType;

    Ocpp201ServiceImpl(const nlohmann::json& ocpp, SteadyClock steady, SystemClock system, InputTaken inputTaken);
    ~Ocpp201ServiceImpl() override;

    // Ocpp201TransactionView, for the request handler's thread
    zyl::Optional<cp::InternalId> chargePointOf(const std::string& transactionId) const override;
    bool anyTransactionOpen() const override;
    bool requestStop(const std::string& transactionId) override;
    bool requestStart(const std::string& idToken, const std::string& type, int32_t remoteStartId,
                      const std::string& groupIdToken, int evseId) override;
    std::size_t queuedEvents() const override { return m_queuedEvents.load(); }
    void requestReset(bool immediate) override;
    bool transactionOnEvse(int evseId) const override;
    bool changeAvailability(int evseId, bool inoperative, bool& scheduled) override;
    bool setEvConnectionTimeOut(std::chrono::seconds timeout) override;
    std::chrono::seconds evConnectionTimeOut() const override { return m_config.evConnectionTimeOut(); }
    // Read at each send: the next one obeys them
    bool setTransactionEventAttempts(unsigned int attempts) override { return m_config.setTransactionMessageAttempts(attempts); }
    unsigned int transactionEventAttempts() const override { return m_config.transactionMessageAttempts(); }
    bool setTransactionEventAttemptInterval(unsigned int seconds) override {
        return m_config.setTransactionMessageRetryIntervalSec(seconds);
    }
    unsigned int transactionEventAttemptInterval() const override { return m_config.transactionMessageRetryIntervalSec(); }

    uint32_t authorizeIdTag(const std::string& idTag, protocol::IProtocolService::IdTokenTypeE type) override;
    protocol::CardBinding cardBinding(const std::string& idTag) override;
    std::string cardRefusal(const std::string& idTag, uint32_t chargePoint) override;

private:
    struct RemoteStart {
        std::string type;
        int32_t remoteStartId = 0;
    };
    // What the request handler sees of an open transaction
    struct OpenTransaction {
        cp::InternalId cpId;
        int evseId = 0;
        uint64_t serial = 0;  // the rules' number of it
    };
    enum class ResetE { None, OnIdle, Immediate };

    Clock::time_point now() const { return m_steady(); }
    int64_t unixNow() const;
    void onLinkChanged(bool connected);
    // True when CALLs other than BootNotification may go out.
    bool online() const { return m_linkUp.load() && m_registered.load(); }

    // The shell's hooks
    void prepareStart() override;
    bool createStack() override;
    bool beforeTurns() override;
    void queueEvent(cp::CPEventData const& event) override;
    void processStatuses() override;
    void workerTurn() override;
    void closeOnStop() override;
    // The sender's call in flight ends with the stack, then the sender stops
    void stopStack() override;
    void planTurn(OcppNextDuty& next) override;
    OcppNextDuty::Clock::time_point dutyClock() const override { return now(); }
    bool inputsQueued() const override { return !m_stream.idle(); }
    void afterListening() override;
    void afterStop() override;

    // Worker
    bool createChargePoint();
    // The station's own calls go out through the sender: `send` makes the call on its thread
    // (nothing goes out for a call queued on a link lost since: it ends unsent), `ended` carries
    // out its end on the worker as that input is decided (`input`: its moment). 0: not queued
    // (the service stops). `evseId`: the EVSE whose moment the end is stamped with (0: none).
    uint64_t queueCall(int evseId, std::function<void()> send,
                       std::function<void(bool stale, const session::SessionInput& input)> ended);
    // The sender told that call `number` ended: its end joins the stream.
    void callEnded(uint64_t number);
    void takeCallEnd(const session::SessionInput& input);
    void sendBootNotification();
    void onBootAnswered(::ocpp::types::ocpp20::RegistrationStatusEnumType status, std::chrono::seconds interval);
    void sendHeartbeat();
    int evseCount() const override { return static_cast<int>(mappedCount()); }
    ConnectorStatus mapCPStatusToOCPP(const cp::InternalId& id) const;
    // Takes the stream's inputs in order and carries out what the rules decide.
    void processInputs();
    // A charge point goes on- or offline through its status posts, without an event: what
    // each EVSE is now follows that every few seconds.
    void reconcileAvailability();
    // The status the EVSE is to be told as the worker decided it (an Inoperative EVSE is
    // Unavailable whatever its charge point does), and the one it was told or is being told.
    ConnectorStatus statusToTell(int evseId) const;
    zyl::Optional<ConnectorStatus> statusTold(int evseId) const;
    void sendStatuses();
    // The EVSE's availability as the rules hold it, kept across restarts when it changed.
    void keepAvailability();
    // Under the stream's decide lock: the serial of the EVSE's transaction still open once the
    // queued inputs are taken (0: none).
    uint64_t openAfterQueued(int evseId) const;

    // Transactions, as the session rules decide them
    session::Moment momentOf(int evseId) const;
    // Queues an input stamped with the EVSE's moment (0: the steady clock alone)
    // The moment an input of the EVSE (0: the station) is stamped with as it is queued.
    std::function<session::Moment()> stampOf(int evseId) const;
    void pushStamped(session::SessionInput input, int evseId);
    // Under the stream's held arrivals (a command judged as of after the queued inputs).
    void pushStamped(session::SessionInput input, int evseId, const std::unique_lock<std::mutex>& held);
    int64_t steadyMs() const;
    void applyNow(const session::SessionInput& input);
    void execute(const session::Actions& actions);
    void execute(const session::SessionAction& action);
    void startTransaction(const session::SessionAction& action);
    // The rules' actions that take more than a call, one each: `e` the action's EVSE, `id` its
    // charge point. splitCharge gives a start on a charge that goes on from an earlier
    // transaction's report a report of its own.
    void splitCharge(const session::SessionAction& action, int e, const zyl::Optional<cp::InternalId>& id);
    void sendStop(const session::SessionAction& action, int e);
    void adoptRow(const session::SessionAction& action, int e);
    void writeReport(const session::SessionAction& action, const zyl::Optional<cp::InternalId>& id);
    void keepTransaction(int e);
    void confirmResumed(int e);
    void authorizePoint(const session::SessionAction& action, int e, const zyl::Optional<cp::InternalId>& id);
    void deauthorizePoint(const session::SessionAction& action, const zyl::Optional<cp::InternalId>& id);
    void noteStatus(const session::SessionAction& action, int e, const zyl::Optional<cp::InternalId>& id);
    // `atLastRecord`: the transaction ended before this run, at its last record (its time and
    // meter); else at `end`, the moment its end was stamped with (its second and register).
    void endTransaction(int evseId, ::ocpp::types::ocpp20::ReasonEnumType reason,
                        ::ocpp::types::ocpp20::TriggerReasonEnumType trigger, bool atLastRecord,
                        const session::Moment& end);
    void recordTransactionId(int evseId, unsigned long row);
    // Gives the reports their charge points ended the stop reasons of their transactions.
    void settleReportEnds();
    // Stores one event of the transaction, made at `at` (Unix seconds; 0: now); `optional` ones are
    // not made while the queue is full.
    bool appendEvent(Ocpp201ConnectorTransaction& tx, ::ocpp::types::ocpp20::TransactionEventEnumType type,
                     ::ocpp::types::ocpp20::TriggerReasonEnumType trigger,
                     const ::ocpp::types::Optional<::ocpp::types::ocpp20::ReasonEnumType>& reason,
                     std::vector<::ocpp::types::ocpp20::MeterValueType> meterValue, bool optional, int64_t at = 0);
    // Sends the event at the head of the store, unless one is out; its end comes as an input.
    void drainEvents();
    struct EventExchange;
    void onEventEnded(const Ocpp201TransactionStore::Event& event, EventExchange& x, bool stale,
                      const session::SessionInput& input);
    // `at`: the moment the answer came.
    void onEventAnswered(const Ocpp201TransactionStore::Event& event, bool started,
                         const ::ocpp::types::Optional<::ocpp::types::ocpp20::IdTokenInfoType>& info,
                         const session::Moment& at);
    void recoverStoredTransactions();
    // Its steps: the availability and report ends kept, each open transaction of the store, and
    // the cars the last run left plugged in
    void restoreKeptRecords();
    // A transaction whose start was stored before its report named it: the report names it now
    void nameReportOfStart(Ocpp201ConnectorTransaction& tx);
    void recoverOpenTransaction(Ocpp201ConnectorTransaction& tx);
    // The card of the session the EVSE's charge point holds, and its token (false: none, or a
    // restored session, which names no card).
    bool heldAuthorization(int evseId, session::Authorization& held, std::string& token);
    // The EVSE charges in the report row that names the transaction.
    bool chargesInItsRow(const Ocpp201ConnectorTransaction& tx);
    // Another card's session the charge point holds over a transaction taken over: its inputs, as
    // its events would have been (its authorisation, then its charge, running or ended since).
    void takeUpHeldSession(const Ocpp201ConnectorTransaction& tx, const session::Authorization& held,
                           const std::string& token);
    void notePluggedCars();
    // The charges the last run left untaken: each opens its transaction where the recovery left
    // none, and one whose charge ended since ends it as its report did.
    void takeUpUntakenCharges();
    // The inputs read at the start leave the log, and the take-up's marks go, in one commit.
    void forgetTakenUp();
    // The authorisation of a session under an id token and its source
    static session::Authorization authorizationOf(const std::string& idToken, cp::common::AuthorizedByE source);
    // A charge's event that opens its transaction: its report row and authorisation told.
    static bool chargeOf(const session::SessionInput& input);
    // The remote starts the last run answered and did not carry out, applied now where their
    // EVSE is free and their wait for the car lasts.
    void replayRemoteStarts();
    // Whether a charge point holds a session under `idToken`.
    bool pointHolds(const std::string& idToken);
    // Kept until its transaction opens (the oldest goes beyond a few).
    void keepRemoteStart(const std::string& idToken, const RemoteStart& start);
    // A remote stop the last run logged and did not carry out, whose charge point still runs the
    // transaction's session: it is deauthorised now, `at` the moment it stops.
    void stopUnstoppedCharge(const Ocpp201ConnectorTransaction& tx, session::Moment& at);
    // The reason of the session end `input` tells (unknown: none, or one with the power).
    static cp::common::StopReasonE sessionEndOf(const session::SessionInput& input);
    // Until the recovery ran (or the service stops).
    void waitRecovered() const;
    // A recovered transaction goes on once its charge point tells that the vehicle is there, and
    // ends at its last record when the session is gone.
    void settleRecoveredTransactions();
    void publishTransactions();
    void checkAuthorizationTimeouts();
    // Authorisation time-outs, readings of open transactions and a requested reset.
    void planTransactions(OcppNextDuty& next);
    // Notes the group the central system told for an idToken (none: forgotten).
    void noteGroup(const std::string& idTag, const ::ocpp::types::ocpp20::IdTokenInfoType& info);
    void rejectCard(const std::string& uid, const char* reason);

    // Readings
    bool buildMeterValue(const cp::InternalId& cpId, ::ocpp::types::ocpp20::ReadingContextEnumType context,
                         std::vector<::ocpp::types::ocpp20::MeterValueType>& out);
    void sendPeriodicMeterValues();
    void sendClockAlignedMeterValues();

    // Resets
    void runReset();

    Ocpp201Config m_config;
    Ocpp201EventsHandler m_handler;
    Ocpp201TransactionStore m_store;
    SteadyClock m_steady;
    SystemClock m_system;
    InputTaken m_inputTaken;

    std::atomic<bool> m_linkUp{false};
    std::atomic<bool> m_registered{false};
    std::atomic<bool> m_relinked{false};  // the link came up: every status goes out again
    std::atomic<unsigned int> m_linkLosses{0};  // the links lost so far: the number of the current one
    // The session of each EVSE and the ordered stream of what bears on it
    session::SessionRules m_rules;
    mutable session::SessionStream m_stream;  // judged from const views too

    // The station's calls, one at a time on its own thread; each queued call until the worker took its end
    struct QueuedCall {
        int evseId = 0;
        unsigned int link = 0;  // m_linkLosses as it was queued
        std::function<void()> send;
        std::function<void(bool stale, const session::SessionInput& input)> ended;
        bool stale = false;  // its link was lost before it went out: nothing was sent
    };
    Ocpp201Sender m_sender;
    std::mutex m_callsLock;
    std::map<uint64_t, std::shared_ptr<QueuedCall>> m_calls;  // under m_callsLock
    std::mutex m_endLock;
    std::condition_variable m_callEnd;  // a call's end joined the stream (closeOnStop waits for one)

    // Worker-owned
    std::map<int, ConnectorStatus> m_current;  // what each EVSE is now
    std::map<int, ConnectorStatus> m_sent;     // what the central system was told
    // The StatusNotification of each EVSE being sent, the last one queued: its call and status
    std::map<int, std::pair<uint64_t, ConnectorStatus>> m_telling;
    bool m_bootOut = false;       // a BootNotification is out
    bool m_heartbeatOut = false;  // a Heartbeat is out
    uint64_t m_eventCall = 0;     // the call of the store's head event while it is out
    // The worker's turns; the head event sent nothing in turn m_eventHeldIn: it goes again in a later one
    uint64_t m_turns = 0;
    uint64_t m_eventHeldIn = 0;
    std::map<int, std::pair<bool, bool>> m_keptAvailability;  // (inoperative, scheduled) as stored
    Clock::time_point m_statusRetryAt{};
    Clock::time_point m_lastReconcile{};
    // The messages of each EVSE's open transaction (ids, seqNo, last record), made and dropped
    // by the rules' actions only
    std::map<int, Ocpp201ConnectorTransaction> m_messages;
    unsigned long m_writtenRow = 0;  // the report the last WriteReport made
    std::map<int, cp::common::StopReasonE> m_lastStops;  // how each EVSE's last transaction ended
    // The report of each EVSE's last transaction and how it ended, until its charge point ended it
    std::map<int, std::pair<unsigned long, cp::common::StopReasonE>> m_reportEnds;
    // Recovered transactions whose vehicle is not yet confirmed: they make no readings meanwhile
    std::set<int> m_unconfirmed;
    Clock::time_point m_nextBootAt{};
    std::chrono::seconds m_bootBackOff{0};
    Clock::time_point m_lastHeartbeat{};
    std::chrono::seconds m_heartbeatInterval{300};
    Clock::time_point m_lastPeriodicSend{};
    int64_t m_lastClockBucket = 0;
    Clock::time_point m_resetAt{};
    bool m_resetRunning = false;
    bool m_closing = false;  // the stop's Ended events are being sent
    ::ocpp::types::ocpp20::BootReasonEnumType m_bootReason = ::ocpp::types::ocpp20::BootReasonEnumType::PowerUp;
    Clock::time_point m_resetDrainUntil{};

    // What the request handler sees: open transaction ids and their charge points
    mutable std::mutex m_viewLock;
    std::map<std::string, OpenTransaction> m_openTransactions;
    std::map<std::string, RemoteStart> m_remoteStarts;  // by idToken, until its transaction opens
    std::map<uint32_t, std::string> m_openIdTags;        // the idToken of each charge point's transaction
    std::map<std::string, std::string> m_groupIdTokens;  // the groups the central system told, by idToken
    std::atomic<std::size_t> m_queuedEvents{0};
    // The sends of the event at the head of the store, and when it may go out again
    int64_t m_headEventId = -1;
    std::shared_ptr<::ocpp::messages::CallAttempts> m_headAttempts;
    Clock::time_point m_eventRetryAt{};
    // Events given up after a send whose answer may still come, oldest first: a late answer is taken
    struct GivenUpEvent {
        Ocpp201TransactionStore::Event event;
        std::shared_ptr<::ocpp::messages::CallAttempts> attempts;
    };
    std::deque<GivenUpEvent> m_givenUp;
    // The idToken of each transaction whose Started event was given up, until one of its events is
    // answered: its later events carry it
    std::map<std::string, ::ocpp::types::ocpp20::IdTokenType> m_unansweredStarts;
    void takeLateAnswers();
    // What the service keeps across a restart beside its transaction store, with the numbered log
    // of the stream's inputs: an input on disk before the worker can take it, until the worker
    // carried it out (a kill loses no transaction still in the stream)
    SessionJournal m_journal;
    void openJournal();
    // The entries the version before the log kept of untaken charges and ends, as the inputs they
    // stand for: into the log once, in one commit with their kinds' removal
    void logUntakenKinds();
    // The stream's log: the input's number (0: not logged)
    int64_t logInput(const session::SessionInput& input);
    // The worker carried out the input's actions and follow-ups
    void applied(const session::SessionInput& input);
    std::atomic<int64_t> m_applied{0};  // the number of the last input the worker carried out
    // The inputs of the log not yet applied that the recovery takes up
    struct Untaken {
        std::map<unsigned long, session::SessionInput> charges;  // by report row: its first charge event
        std::map<int, session::SessionInput> ends;               // by EVSE: its session's first end
        std::vector<session::SessionInput> remoteStarts;         // in their order
        int64_t through = 0;                                     // the greatest number read
    };
    // Those numbered above `after`; one that does not read is logged and left out
    Untaken readUntaken(int64_t after) const;
    Untaken m_untakenAtStart;  // worker-owned: what the last run left
    // Whether the last run's take-up of the ended charge of `row` stored its events already
    bool takenUpBefore(unsigned long row, int evseId);
    std::atomic<ResetE> m_resetRequest{ResetE::None};
    // The records are whole once the transactions open at the start were taken over
    static constexpr std::chrono::seconds kRecoveryWait{10};
    mutable std::mutex m_recoveryLock;
    mutable std::condition_variable m_recoveryDone;
    bool m_recovered = false;
};

}  // namespace kesl
