#pragma once

// The implementation of the OCPP 1.6 service, shared by its translation units.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chargepoint/ocpp16/ichargepoint.h"
#include "kesl/cp/cp_event.h"
#include "kesl/cp/cp_records.h"
#include "kesl/ocpp/charge_point_demo_config.h"
#include "kesl/ocpp/ocpp_service_shell.h"
#include "kesl/ocpp16/ocpp16_events_handler.h"
#include "kesl/ocpp16/ocpp16_service.h"
#include "zyl/optional.h"

namespace kesl {

// The open OCPP transaction of a connector.
struct ConnectorTransaction {
    int32_t transactionId = 0;  // -1 while its StartTransaction waits in the stack's queue
    std::string idTag;
    bool idRecorded = false;    // the id is in the session's charging report
    unsigned long reportRow = 0;  // the session's charging-report row; 0 while it has none
    std::time_t start = 0;        // its StartTransaction's timestamp, known while at -1
    // Taken over from an earlier run: the time and meter of its last record before this run
    zyl::Optional<std::pair<::ocpp::types::DateTime, int>> lastRecord{};
    // Taken over as well: its meterStart, when this station kept it
    zyl::Optional<int> meterStart{};
    // Opened in this run: when (UTC ms) and by whom; the report of a transaction that ends
    // without a charging session of its own is written from these
    int64_t openedAt = 0;
    cp::common::AuthorizedByE source = cp::common::AuthorizedByE::not_charging;
};

class Ocpp16Service::Ocpp16ServiceImpl : public OcppStackShell<::ocpp::chargepoint::IChargePoint> {
public:
    using Clock = std::chrono::steady_clock;
    using ChargePointStatus = ::ocpp::types::ocpp16::ChargePointStatus;

    Ocpp16ServiceImpl(const nlohmann::json& ocpp, SteadyClock clock);
    ~Ocpp16ServiceImpl() override;

    uint32_t authorizeIdTag(const std::string& idTag);
    uint32_t authorizeIdTag(const std::string& idTag, protocol::IProtocolService::IdTokenTypeE type) override {
        (void)type;
        return authorizeIdTag(idTag);
    }
    protocol::CardBinding cardBinding(const std::string& idTag) override;

private:
    struct PendingAuth {
        std::string idTag;
        bool locallyOwned = false;
        Clock::time_point since;
        bool sourceName = false;  // not a card: the idTag may be another session's too
        cp::common::AuthorizedByE source = cp::common::AuthorizedByE::ocpp;
    };
    // When an event happened and the connector's meter then: a transaction it opens or ends
    // carries these, however late the worker gets to it.
    struct Moment {
        int64_t utcMs = 0;
        int meter = 0;
    };
    // A charge point's event as of its moment.
    struct StatusQueueEntry {
        unsigned int connector;
        ChargePointStatus status;
        cp::CPEventE kind;
        unsigned long reportRow;  // charging started or resumed: the session's report row, if any
        cp::common::StopReasonE stopReason = cp::common::StopReasonE::unknown;  // a session's end: why
        zyl::Optional<PendingAuth> authorization{};  // the authorisation the session had then
        std::string withdrawnTag;                    // Deauthorized: the idTag of the authorisation it withdraws
        Moment moment{};

        bool endsSession() const {
            return kind == cp::CPEventE::Deauthorized || kind == cp::CPEventE::VehicleDisconnected ||
                   kind == cp::CPEventE::ChargingStopped || kind == cp::CPEventE::ChargingEnded;
        }
    };
    // A transaction that ended under -1: its report row waits for the id of its start.
    struct EndedTransaction {
        unsigned int connector;
        std::time_t start;
        unsigned long reportRow;
    };

    Clock::time_point now() const { return m_clock(); }

    // The shell's hooks
    void prepareStart() override;
    bool createStack() override;
    bool beforeTurns() override;
    void queueEvent(cp::CPEventData const& event) override;
    void processStatuses() override { processStatusQueue(); }
    void workerTurn() override;
    void closeOnStop() override;
    void planTurn(OcppNextDuty& next) override;
    OcppNextDuty::Clock::time_point dutyClock() const override { return now(); }
    void beforeStackStop() override;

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
    void reconcileConnectorStatuses();
    void processStatusQueue();
    void processCommands();
    void handleSetAvailability(unsigned int connector, bool inoperative);

    // Transactions: each event, in the order they came, as of its moment
    void applyTransactionRules(const StatusQueueEntry& entry);
    // Authorised, plugged in, charging: the session's authorisation is recorded, its transaction
    // opens once both are there.
    void onSessionGoesOn(const StatusQueueEntry& entry);
    // An authorisation withdrawn before its charge: it starts nothing any more, and its
    // transaction ends.
    void onWithdrawal(const StatusQueueEntry& entry);
    // Unplugged or stopped charging: the transaction ends.
    void onSessionEnd(const StatusQueueEntry& entry);
    // The transaction's charging report row is known: the report starts with the transaction.
    void adoptReportRow(unsigned int connector, ConnectorTransaction& transaction, unsigned long row);
    // Opens the connector's transaction for its recorded authorisation as of `at`, once its
    // vehicle is there and none is open.
    void startTransaction(unsigned int connector, const Moment& at);
    void handleRemoteStart(unsigned int connector, const std::string& idTag);
    void handleRemoteStop(unsigned int connector);
    void handleTransactionDeAuth(unsigned int connector);
    // Ends the connector's transaction as of `at`; now without it.
    void closeTransaction(unsigned int connector, ::ocpp::types::ocpp16::Reason reason, const Moment* at = nullptr);
    // Writes the end of the transaction into its charging report: its id, or a report of its own
    // when it had no charge. The report row; 0 when none.
    unsigned long reportEnd(unsigned int connector, const ConnectorTransaction& transaction,
                            ::ocpp::types::ocpp16::Reason reason, int64_t endedAtMs);
    void checkAuthorizationTimeouts();
    // Authorisation time-outs, resumed transactions and provisional ids.
    void planTransactions(OcppNextDuty& next);
    void recoverResumedTransactions();
    void validateResumedTransactions();
    void trackTransactionIds();
    void handleTransactionId(unsigned int connector, std::time_t start, int32_t transactionId);
    void recordTransactionId(unsigned int connector, unsigned long row, int32_t transactionId);
    void rejectCard(const std::string& uid, const char* reason);
    // Each connector's open transaction is kept on disk by its start time (its meterStart, report
    // row and opening): a transaction that ends with the power ends its report with the energy it
    // is billed with, and its report gets its id once its start is answered after a restart.
    void keepTransaction(unsigned int connector, const ConnectorTransaction& transaction);
    void forgetTransaction(unsigned int connector);
    void takeUpKeptTransaction(unsigned int connector, ConnectorTransaction& transaction);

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

    // 1-4: built at construction
    std::filesystem::path m_workingDirectory;
    ChargePointDemoConfig m_config;
    Ocpp16ProductionEventsHandler m_handler;
    SteadyClock m_clock;
    OcppStatusQueue<StatusQueueEntry> m_statusQueue;

    // Worker-owned
    std::map<unsigned int, ChargePointStatus> m_lastStatus;
    std::map<unsigned int, ConnectorTransaction> m_transactions;
    std::map<unsigned int, bool> m_vehicleConnected;
    std::map<unsigned int, bool> m_madeUnavailable;
    std::map<unsigned int, bool> m_scheduledUnavailable;  // Inoperative once the transaction ends
    std::map<unsigned int, Clock::time_point> m_resumed;
    // The report row of the connector's charging session, as the events in order tell it
    std::map<unsigned int, unsigned long> m_sessionRow;
    // The last records of the transactions open at the stack's creation, before this run's readings
    std::map<unsigned int, std::pair<::ocpp::types::DateTime, int>> m_recordsBeforeStart;
    std::vector<EndedTransaction> m_awaitingIds;
    Clock::time_point m_lastMeterValues{};
    Clock::time_point m_lastLimitCheck{};
    float m_lastLimit = -1.0f;
    Clock::time_point m_lastReconcile{};
    zyl::Optional<Clock::time_point> m_resetAt;
    bool m_resetSoft = false;

    std::map<unsigned int, PendingAuth> m_pending;  // the authorisations waiting for their transaction

    mutable std::mutex m_pendingLock;
    // Guarded by m_pendingLock: the parent id tags the authorisations told, and by connector the
    // card a reservation was taken up with
    std::map<std::string, std::string> m_parentIdTags;
    std::map<unsigned int, std::string> m_reservationHolders;
    // Also guarded by it: by connector, the queued events that end its session (a withdrawal, an
    // unplug, a stop), which the stack does not know of yet
    std::map<unsigned int, unsigned int> m_queuedEnds;
};

}  // namespace kesl
