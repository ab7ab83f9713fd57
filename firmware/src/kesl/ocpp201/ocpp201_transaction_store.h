#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zyl/optional.h"

namespace ocpp::database {
class Database;
}

namespace kesl {

// The open OCPP 2.0.1 transaction of one EVSE.
struct Ocpp201ConnectorTransaction {
    int evseId = 0;
    std::string transactionId;
    std::string idTag;
    // The idToken's type; empty: NoAuthorization for an empty idTag, else ISO14443
    std::string idTokenType;
    bool hasRemoteStartId = false;  // the first event carries the request's remoteStartId
    int32_t remoteStartId = 0;
    int32_t nextSeqNo = 0;       // seqNo of the next event of this transaction
    bool reportRecorded = false; // the id is in the session's charging report
    // The charging report its start belongs to (0: none known yet): a kill before the report
    // names the id leaves the restart the row to name
    unsigned long reportRow = 0;
    // Its last record: the time (Unix seconds; 0: none yet) of its last event, with the energy
    // register that event carried, if any
    int64_t lastRecordTime = 0;
    zyl::Optional<double> lastMeter;
    // The energy register its Started event carried, if any
    zyl::Optional<double> startMeter;
};

// The transaction events waiting for the central system, the open transactions, the
// transaction-id counter and each EVSE's availability, in one SQLite file of their own that survives restarts.
//
// An event's seqNo is fixed when it is appended, in the same database transaction that
// advances (or closes) its transaction's record, so the numbers of a transaction are
// contiguous whatever happens to the process. Used by one thread.
class Ocpp201TransactionStore {
public:
    struct Event {
        int64_t id = 0;
        int evseId = 0;
        std::string transactionId;
        int32_t seqNo = 0;
        std::string payload;  // the request as JSON text
        unsigned int attempts = 0;
    };

    // `maxEvents`: past this many waiting events append() refuses optional ones.
    explicit Ocpp201TransactionStore(std::filesystem::path path, std::size_t maxEvents = 1000);
    ~Ocpp201TransactionStore();
    Ocpp201TransactionStore(const Ocpp201TransactionStore&) = delete;
    Ocpp201TransactionStore& operator=(const Ocpp201TransactionStore&) = delete;

    // Opens (creating the folder, file and tables); false with an error line on failure.
    bool open();
    bool isOpen() const { return m_db != nullptr; }
    const std::filesystem::path& path() const { return m_path; }

    // "<n>-<evse>" with n a persisted counter, seeded with `seedUnixSeconds` when new.
    std::string nextTransactionId(int evseId, int64_t seedUnixSeconds);

    std::vector<Ocpp201ConnectorTransaction> openTransactions();
    // Stores the record as it stands (reportRecorded and the like).
    void saveTransaction(const Ocpp201ConnectorTransaction& tx);

    // Appends an event of `tx` whose payload `build(seqNo)` makes; `tx.nextSeqNo` advances and
    // the record is stored, or removed when `closes`. `optional` events are refused (false)
    // while the queue is full. False also when the store is closed or the write failed.
    template <typename Build>
    bool append(Ocpp201ConnectorTransaction& tx, bool closes, bool optional, Build&& build) {
        if (optional && full()) return false;
        return appendPayload(tx, closes, build(tx.nextSeqNo));
    }

    // What the central system made of each EVSE: Inoperative, or Inoperative once its
    // transaction ends.
    struct Availability {
        int evseId = 0;
        bool inoperative = false;
        bool scheduled = false;
    };
    std::vector<Availability> availability();
    bool saveAvailability(int evseId, bool inoperative, bool scheduled);

    // A charging report whose transaction ended while its charge went on: the stop reason the
    // report is to say once its charge point ends it. One per EVSE.
    struct ReportEnd {
        int evseId = 0;
        unsigned long row = 0;
        std::string reason;  // the report's stop reason text
    };
    std::vector<ReportEnd> reportEnds();
    bool saveReportEnd(int evseId, unsigned long row, const std::string& reason);
    void forgetReportEnd(int evseId);

    zyl::Optional<Event> front();
    void pop(int64_t id);
    // Counts one more failed attempt of the head; the new count.
    unsigned int countAttempt(int64_t id);
    std::size_t size();
    // The number of the EVSE's newest waiting event (numbers only grow); 0 when none waits.
    int64_t lastEventId(int evseId);
    bool full() { return size() >= m_maxEvents; }

private:
    bool appendPayload(Ocpp201ConnectorTransaction& tx, bool closes, const std::string& payload);
    // Writes the record (INSERT OR REPLACE); false when it failed.
    bool storeRecord(const Ocpp201ConnectorTransaction& tx);
    // A store made before the idToken's type, the remote start and the last record were kept gets their columns.
    bool addMissingColumns();
    bool exec(const std::string& sql);

    std::filesystem::path m_path;
    std::size_t m_maxEvents;
    std::unique_ptr<::ocpp::database::Database> m_db;
};

}  // namespace kesl
