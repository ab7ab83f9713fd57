#pragma once

// The implementation of the OCPP 1.6 service, shared by its translation units.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chargepoint/ocpp16/ichargepoint.h"
#include "kesl/cp/cp_event.h"
#include "kesl/cp/cp_records.h"
#include "kesl/kesl_device/history_record.h"
#include "kesl/ocpp/charge_point_demo_config.h"
#include "kesl/ocpp/ocpp_service_shell.h"
#include "kesl/ocpp/session_journal.h"
#include "kesl/ocpp/session_rules.h"
#include "kesl/ocpp16/ocpp16_events_handler.h"
#include "kesl/ocpp16/ocpp16_service.h"
#include "tools/helpers/worker_thread_pool.h"
#include "zyl/optional.h"

namespace kesl {

class Ocpp16Service::Ocpp16ServiceImpl : public OcppStackShell<::ocpp::chargepoint::IChargePoint> {
public:
    using Clock = std::chrono::steady_clock;
    using ChargePointStatus = ::ocpp::types::ocpp16::ChargePointStatus;

    Ocpp16ServiceImpl(const nlohmann::json& ocpp, SteadyClock clock, const ::ocpp::chargepoint::ChargePointWaits& waits,
                      InputTaken inputTaken);
    ~Ocpp16ServiceImpl() override;
    bool transactionRequestsPending() const;

    uint32_t authorizeIdTag(const std::string& idTag);
    uint32_t authorizeIdTag(const std::string& idTag, protocol::IProtocolService::IdTokenTypeE type) override {
        (void)type;
        return authorizeIdTag(idTag);
    }
    protocol::CardBinding cardBinding(const std::string& idTag) override;
    std::string cardRefusal(const std::string& idTag, uint32_t chargePoint) override;

private:
    // A report of a transaction that ended under -1: its row waits for the id of its start.
    struct AwaitedId {
        unsigned int connector;
        int64_t startKey;  // what names its start (getOpenTransactionStartKey)
        unsigned long reportRow;
    };

    Clock::time_point now() const { return m_clock(); }

    // The shell's hooks
    void prepareStart() override;
    bool createStack() override;
    bool beforeTurns() override;
    void queueEvent(cp::CPEventData const& event) override;
    // The input an event of a charge point gives, read from it and its charge point now (false: none)
    bool inputOf(cp::CPEventData const& event, session::SessionInput& input);
    void processStatuses() override { processInputs(); }
    void workerTurn() override;
    void closeOnStop() override;
    void planTurn(OcppNextDuty& next) override;
    OcppNextDuty::Clock::time_point dutyClock() const override { return now(); }
    bool inputsQueued() const override { return !m_stream.idle(); }
    void beforeStackStop() override;
    void afterStop() override;

    // Worker
    bool waitForRegistration();
    unsigned int numberOfConnectors() const;
    ChargePointStatus mapCPStatusToOCPP(unsigned int connector) const;
    // What the charge point's own state makes its connector; on any thread.
    static ChargePointStatus chargePointStatusOf(const cp::InternalId& id);
    void sendStatus(unsigned int connector, ChargePointStatus status);
    // A connector that holds a reservation is Reserved while it would be Available, or Preparing
    // for someone else than the reservation's holder.
    ChargePointStatus reservedView(unsigned int connector, ChargePointStatus status) const;
    void sendInitialStatuses();
    // The charge points' live statuses the events did not tell; false while inputs are queued
    bool reconcileConnectorStatuses();
    // Every input of the stream, oldest first, each applied to its connector's record and its
    // actions carried out.
    void processInputs();
    // The status an event of the charge point tells, once its input was decided.
    void tellEventStatus(const session::SessionInput& input, bool hadTransaction);
    // The Reserved status of a reservation the worker takes, told behind the inputs queued before it
    void tellReservation(unsigned int connector);
    // Tells the status unless it is the one told last
    void tellIfChanged(unsigned int connector, ChargePointStatus status);
    // A command of the stream that no session rule decides.
    void handleCommand(const session::SessionInput& input);
    void applyNow(const session::SessionInput& input);
    void execute(const session::Actions& actions);
    void execute(const session::SessionAction& action);
    void startTransaction(const session::SessionAction& action);
    // A charge that goes on from an ended transaction's report (`opening`: or from a local
    // charge, for the transaction that opens on it) is `idTag`'s from `at` on, in a report of
    // its own
    void splitCharge(unsigned int connector, const std::string& idTag, cp::common::AuthorizedByE source,
                     const session::Moment& at, bool opening);
    void stopTransaction(const session::SessionAction& action);
    // The actions of the rules that take more than a call, one each
    void sendStop(const session::SessionAction& action);
    void adoptRow(const session::SessionAction& action);
    void endReportAtRecord(const session::SessionAction& action);
    void recordId(const session::SessionAction& action);
    void awaitId(const session::SessionAction& action);
    void takeAwaitedId(const session::SessionAction& action);
    void confirmResumed(unsigned int connector);
    void sendSessionStatus(const session::SessionAction& action);
    void writeOwnReport(const session::SessionAction& action);
    void authorizePoint(const session::SessionAction& action);
    // On the authoriser: the remote start's idTag authorised (an Authorize may wait on the
    // wire), then its charge point authorised, or the refusal handed to the worker as inputs
    void authorizeRemotely(const session::SessionAction& action);
    // The remote start's connector (each one, for connector 0) takes its refusal as an input
    void refuseRemoteStart(unsigned int connector, const std::string& idTag);
    void authorizeOnPoint(unsigned int connector, const std::string& idTag);
    void deauthorizePoint(unsigned int connector, cp::common::AuthorizedByE source, cp::common::StopReasonE reason);
    // The moment of an input that comes now on `connector`.
    session::Moment momentOf(unsigned int connector);
    int64_t steadyMs() const;
    // A charge point's authorisation as the session rules take it.
    session::Authorization authorizationOf(const std::string& token, cp::common::AuthorizedByE source);
    // The stack's immediate answers to the central system's commands, judged as of after the
    // queued inputs; an accepted command joins the stream.
    bool acceptCommand(const OcppCommand& command);
    // Its remote start and remote stop / deauthorisation: false when nothing is to be decided
    bool acceptRemoteStart(session::SessionInput& input);
    bool acceptRemoteStop(const OcppCommand& command, session::SessionInput& input);
    // A ChangeAvailability and a ReserveNow, judged likewise; what they accept joins the stream.
    ::ocpp::types::ocpp16::AvailabilityStatus acceptAvailability(unsigned int connector, bool inoperative);
    ::ocpp::types::ocpp16::ReservationStatus acceptReservation(unsigned int connector, int reservationId,
                                                              const std::string& idTag,
                                                              const std::string& parentIdTag);
    // The central system's commands wait until the records hold what the last run left.
    void waitForRecovery();
    void recoveryDone();
    // The availability each connector is to have, kept on disk as it is accepted (inoperative
    // in force, or once its transaction ends), and taken up with the reservations at the start.
    void keepAvailability(unsigned int connector, bool inoperative);
    void restoreAvailabilityAndReservations();
    const session::SessionRecord& record(unsigned int connector) const { return m_rules.record(connector); }
    bool hasTransaction(unsigned int connector) const { return record(connector).hasTransaction; }
    bool anyTransaction() const;
    void checkAuthorizationTimeouts();
    // Authorisation time-outs, resumed transactions and provisional ids.
    void planTransactions(OcppNextDuty& next);
    void recoverResumedTransactions();
    // Its steps: the reports that wait for the ids of queued starts, each connector's last ended
    // report, its open transaction taken over, and the cars left plugged in
    void restoreAwaitedIds();
    void noteLastEndedRow(unsigned int connector);
    void recoverTransaction(unsigned int connector, bool leftOpen);
    // The transaction's last record before the restart
    void readLastRecord(unsigned int connector, session::Transaction& t);
    // The report of a transaction taken over that was kept without it, or the ended charge of
    // another card (`otherSession`, `otherCard`) that ended it
    void findTakenOverReport(unsigned int connector, int id, const std::string& idTag,
                             const zyl::Optional<cp::InternalId>& point, bool another, unsigned long running,
                             session::Transaction& t, HistoryRecord& otherSession, session::Authorization& otherCard);
    // The transaction taken over ends as its report did when its charge ended before the kill
    void endWithEndedCharge(unsigned int connector, bool leftOpen, unsigned long running,
                            session::SessionInput& recovered);
    // The transaction's meter where its charge's ended report ends, as the central system bills it
    int meterAtEndOf(unsigned int connector, const session::Transaction& t, const HistoryRecord& report);
    void notePluggedCars();
    // A charge its charge point runs under an authorisation just before the worker listens, and one whose start a stop kept from the stack that has ended since;
    // taken up once the recovery left its connector without a transaction. So is a charge whose
    // event the last run logged and did not take that has ended since.
    void noteUntakenCharges();
    // A charge noteUntakenCharges read; `ended`: a charge that ended unseen, its start then its end
    struct UntakenCharge {
        session::SessionInput input;
        bool ended;
        // The journal entry an ended one comes from ("<kind>/<key>", "input/<number>"), which its
        // take-up marks
        std::string entry = std::string();
    };
    // Whether the last run's take-up of the ended charge of `entry` on `connector` queued its
    // start already (the stack holds the queue until the take-up is done)
    bool takenUpBefore(const std::string& entry, unsigned int connector);
    void markTakeUp(const UntakenCharge& charge);
    // Its steps: the charges running under an authorisation, then the logged charges that ended
    // since, as their starts and ends
    void noteRunningCharges();
    void noteEndedUntakenCharges(std::vector<UntakenCharge>& ended);
    // A remote stop or a deauthorisation (a start refused late) the last run took and did not
    // carry out, of the transaction taken over on the connector: applied now, as of its own
    // moment unless the charge went on after it (`running`: the row the charge point charges in).
    // False when there is none.
    bool replayLoggedStop(unsigned int connector, unsigned long running);
    // The remote starts the last run answered and did not carry out, applied now where their
    // connector is free and their wait for the car lasts.
    void replayRemoteStarts();
    // Whether a charge point holds a session under `idTag`.
    bool pointHolds(const std::string& idTag);
    // The input log: each input that may decide a session is logged as it queues (with what the
    // worker applied since) and marked applied once the worker carried it out; a kill while it
    // waits in the stream loses no transaction and no late id. Inputs an earlier version kept in
    // kinds of their own are logged once as the journal opens
    int64_t logInput(const session::SessionInput& input);
    void markApplied(const session::SessionInput& input);
    void logKeptInputs();
    // What the last run logged and did not apply, read as the recovery begins
    void readInputLog();
    // The take-up done: what readInputLog read is applied, the take-up marks go
    void finishTakeUp();
    // The logged charge whose input opens a transaction now is marked as taken up (kTakingUp),
    // the mark forgotten with it
    void markUntakenStart(const session::SessionInput& input, const session::Actions& actions);
    void beforeListening() override { noteUntakenCharges(); }
    void takeUpUntakenCharges();
    // The transactions taken over whose charge points were heard from as they were read: decided
    // once the recovery's other inputs are (a charge the last run did not take is not theirs)
    void decideTakenOver();
    // The start of a charge the service's stop kept from the stack: logged as the charge's event,
    // unapplied for the next start
    void logCutStart(const session::SessionAction& action, unsigned long row);
    // An input logged for the next start to read: no later mark of this run passes it
    bool logForNextStart(const session::SessionInput& input);
    void validateResumedTransactions();
    // The ended charge `row` of another card that a transaction taken over had found for its
    // report: that card's authorisation ends the transaction, its transaction opens and ends as
    // the charge did.
    void takeUpOtherSession(unsigned int connector, const session::Transaction& taken, const HistoryRecord& row,
                            const session::Authorization& card);
    // The authorisation the connector's charge point holds, as the session rules take it.
    bool heldAuthorization(unsigned int connector, session::Authorization& held);
    // Queues the charge point's session under `held` (and its charge, running or ended since the
    // restart) as the inputs it came with; `taken` is the transaction taken over it ends, unless
    // `ownSession` (it ended already): then all the session drew is its own.
    void queueHeldSession(unsigned int connector, const session::Authorization& held,
                          const session::Transaction& taken, bool ownSession);
    // The ended charge `row` of `held` on charge point `point`, begun after `taken` opened, that
    // names no transaction.
    bool endedHeldCharge(const session::Authorization& held, const session::Transaction& taken,
                         const cp::InternalId& point, HistoryRecord& row);
    void trackTransactionIds();
    void recordTransactionId(unsigned int connector, unsigned long row, int32_t transactionId);
    // Gives the reports their charge points ended the stop reasons of their transactions.
    void settleReportStops();
    // The connector's report `row` ends with `reason` once its charge point ended it, or at once if
    // it has; an earlier report of the connector that has ended since takes its own first.
    void endReportAs(unsigned int connector, unsigned long row, cp::common::StopReasonE reason);
    // m_reportStops kept on disk (a restart before a charge point ends its report still tells it),
    // and taken up again
    void keepReportStops();
    void restoreReportStops();
    // A refused start whose report waits for its charge's row (or its card's end) kept on disk
    // after each input, so that a restart meanwhile still writes its report with its id
    void keepRefusedReports();
    void restoreRefusedReports();
    void rejectCard(const std::string& uid, const char* reason);
    // Each connector's open transaction is kept on disk by its start time (its meterStart, report
    // row and opening), and the reports that wait for the id of a queued start: a transaction
    // that ends with the power ends its report with the energy it is billed with, and its report
    // gets its id once its start is answered after a restart.
    void keepTransaction(unsigned int connector, const session::Transaction& transaction);
    // Kept as it opens, before its start goes to the stack (which names the start by a key and
    // may give it a later second), under its idTag and second: a kill while the start waits for
    // its answer leaves its meterStart and opening. keepTransaction writes it again with the key.
    void keepOpening(unsigned int connector, const session::Transaction& transaction);
    void forgetTransaction(unsigned int connector);
    void keepAwaitedIds();
    // Keeps a report row for the id of a start the stack gave up
    void awaitLateId(const AwaitedId& entry);
    static constexpr size_t kLateIdsKept = 16;
    void takeUpKeptTransaction(unsigned int connector, session::Transaction& transaction);
    // The service stopped with transactions left open (a Shutdown input logged for the next
    // start), and whether the last run did: only then may their charges have ended while no run
    // heard of it
    void noteLeftOpen();
    bool leftOpenByLastRun() const;
    // What the service keeps across a restart: its kinds' entries in the station's journal
    void openJournal();
    nlohmann::json kept(const char* kind) const;
    void keepEntry(const char* kind, const std::string& key, const nlohmann::json& body, const char* what,
                   unsigned long which);

    // Readings and the current cap
    bool buildMeterValue(cp::InternalId const& id, ::ocpp::types::ocpp16::ReadingContext context,
                         std::vector<::ocpp::types::ocpp16::MeterValue>& out);
    void sendPeriodicMeterValues();
    void applyOcppChargingLimit();
    void planReadings(OcppNextDuty& next) const;

    // Resets
    void scheduleReset(const std::string& type);
    void runDueReset();
    void executeReset(bool soft);

    // 1-5: built at construction
    std::filesystem::path m_workingDirectory;
    SessionJournal m_journal;
    ChargePointDemoConfig m_config;
    Ocpp16ProductionEventsHandler m_handler;
    SteadyClock m_clock;
    const ::ocpp::chargepoint::ChargePointWaits m_waits;
    const InputTaken m_inputTaken;
    // Runs the remote starts' authorisations, which the worker never waits for; from prepareStart
    // until afterStop, when the stack is gone and a job left finds nothing to call
    std::unique_ptr<::ocpp::helpers::WorkerThreadPool> m_authoriser;
    std::atomic<unsigned int> m_authorising{0};  // its jobs queued or running
    static constexpr unsigned int kAuthorisingAtMost = 8;

    // The ordered stream of inputs and the connectors' records; the records are changed only
    // under the stream's decision lock, by the worker.
    session::SessionStream m_stream;
    session::SessionRules m_rules;

    // Worker-owned
    std::map<unsigned int, ChargePointStatus> m_lastStatus;
    // The last records of the transactions open at the stack's creation, before this run's readings
    std::map<unsigned int, std::pair<::ocpp::types::DateTime, int>> m_recordsBeforeStart;
    std::vector<AwaitedId> m_awaitingIds;
    // Those whose start the stack gave up, for an id that may still come late on the same link: in
    // memory only, the oldest forgotten first
    std::vector<AwaitedId> m_lateIds;
    std::map<unsigned int, unsigned long> m_written;  // by connector: the report WriteReport wrote last
    // by connector: where its report ended at a record (UTC ms, meter Wh), for the stop that follows
    std::map<unsigned int, std::pair<int64_t, int>> m_reportEnds;
    std::map<unsigned int, cp::common::StopReasonE> m_lastStops;  // how each connector's last transaction ended
    // The report of each connector's last transaction and how it ended, until its charge point ended it
    std::map<unsigned int, std::pair<unsigned long, cp::common::StopReasonE>> m_reportStops;
    // What noteUntakenCharges read, as the charges' events at their reports' starts
    std::vector<UntakenCharge> m_untakenCharges;
    std::vector<session::SessionInput> m_loggedAtStart;  // readInputLog's, with their numbers
    int64_t m_logReadThrough = 0;                       // the greatest number it read
    std::atomic<int64_t> m_inputApplied{0};             // the worker's last input carried out
    std::atomic<int64_t> m_markCeiling{INT64_MAX};      // below a cut start's input: no mark above
    // The report rows the recovery gave the transactions it took over (ended since or not), and
    // the other cards' charges it took up: no untaken charge of one opens another transaction
    std::set<unsigned long> m_recoveredRows;
    std::vector<session::SessionInput> m_takenOverDecisions;
    bool m_pointsOutlivedARun = false;  // the worker's: an earlier run of this process held the charge points
    std::string m_keptRefused;  // what keepRefusedReports last wrote
    Clock::time_point m_lastMeterValues{};
    Clock::time_point m_lastLimitCheck{};
    float m_lastLimit = -1.0f;
    Clock::time_point m_lastReconcile{};
    zyl::Optional<Clock::time_point> m_resetAt;
    bool m_resetSoft = false;

    mutable std::mutex m_pendingLock;
    // Guarded by m_pendingLock: the parent id tags the authorisations told, and by connector the
    // card a reservation was taken up with
    std::map<std::string, std::string> m_parentIdTags;
    std::map<unsigned int, std::string> m_reservationHolders;
    std::mutex m_recoveryLock;
    std::condition_variable m_recoveryCondition;
    bool m_recovered = false;  // guarded by m_recoveryLock
};

}  // namespace kesl
