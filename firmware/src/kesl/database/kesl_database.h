#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kesl/auth_timer.h"
#include "kesl/cp/cp_common.h"
#include "kesl/cp/internal_id.h"
#include "kesl/database/sqlite3_wrapper.h"
#include "kesl/enums/kesl_enums.h"
#include "kesl/kesl_device/history_record.h"
#include "kesl/kesl_device/persisted_tombstone.h"
#include "kesl/rfid/rfid_card.h"
#include "kesl/sunset_data.h"
#include "zyl/error.h"
#include "zyl/function.h"
#include "zyl/mutex.h"
#include "zyl/string.h"
#include "zyl/time.h"
#include "zyl/unique_ptr.h"

namespace kesl {

// The database file path (set with kesl::setDatabasePath).
char const* getDatabasePath();

// The one connection of the process; empty until the first open().
extern zyl::UniquePtr<SQLITE3> g_database;
// Serialises whole database operations. Taken after any lock of the caller; inside it
// only the wrapper's lock, the id registry's lock and the strategy source are used.
extern zyl::Mutex g_lock;

// Column positions of the last result, by name (a repeated name: the later position).
class ColumnIndex {
public:
    ColumnIndex() = default;
    explicit ColumnIndex(std::vector<std::string> const& names);
    // -1 when the name is not in the index.
    int find(char const* column) const;

private:
    std::unordered_map<std::string, int> m_positions;
};

ColumnIndex makeColumnIndex(SQLITE3 const& db);

// Row readers: a missing column, a missing value or a value that does not convert gives
// the default. An SQL NULL is the text "NULL".
zyl::String getStr(SQLite3Row const& row, ColumnIndex const& index, char const* column, char const* defaultValue);
bool getBool(SQLite3Row const& row, ColumnIndex const& index, char const* column, bool defaultValue);
// For int, unsigned int, long, unsigned long, float and double.
template <typename T>
T getNum(SQLite3Row const& row, ColumnIndex const& index, char const* column, T defaultValue);

// Table and column names come only from the program's own constants.
bool checkColumnExists(SQLITE3& db, zyl::String const& table, zyl::String const& column);
zyl::ErrorE addColumnIfMissing(SQLITE3& db, zyl::String const& table, SQLite3TypeE type, zyl::String const& column,
                               zyl::String const& defaultValue);

// Row decoders. The two record readers fail (record untouched) when the row's "uuid"
// is not a decimal 32-bit id; they reserve the id they read.
bool rowToRFIDCard(SQLite3Row const& row, ColumnIndex const& index, kesl::rfid::RFIDCardData& card);
bool rowToAuthTimer(SQLite3Row const& row, ColumnIndex const& index, kesl::AuthTimer& timer);
HistoryRecord rowToHistoryRecord(SQLite3Row const& row, ColumnIndex const& index);

// The tariff stored with a charging session.
struct ChargingRecordPricing {
    float price_per_kwh = 0.0f;
    float fee_per_session = 0.0f;
    zyl::String fee_currency;
    float fee_occupancy_after_charging_done = 0.0f;
    uint32_t fee_occupancy_after_charging_done_sec = 0;
    float fee_occupancy_after_session_start = 0.0f;
    uint32_t fee_occupancy_after_session_start_sec = 0;
};

// The firmware's SQLite database: card store, authorisation timers, charging reports,
// sunset data and tombstones. Every table operation holds g_lock for its whole run.
// Results: Ok, FileNotOpen, NotFound, ExecutionError (a statement or commit failed, or a
// row did not convert), InvalidState, DeviceNotReadyForOperation (the card look-ups and
// changes, the timer page, count, add and edit and the history reads without an open database).
class KESLDatabase {
public:
    struct ChargingStrategyInfo {
        float energy = 0.0f;  // Wh
        zyl::time::TimeValue time;
        void reset();
    };

    // Reads the current charging strategy of the local current limiter; called under
    // g_lock, so it may take the limiter's lock but no lock that is held around database calls.
    using ChargingStrategySource = zyl::Function<kesl::device::ChargingStrategyE()>;

    // Stop reason stored in a session's row until the session ends.
    static constexpr char const* IN_PROGRESS = "in_progress";

    static KESLDatabase& instance();

    // Opens the file at getDatabasePath() (WAL, synchronous NORMAL, busy timeout 5000 ms)
    // and prepares the tables. Ok at once when already connected; FileNotOpen when the
    // file cannot be opened; the failing table's result otherwise. A fresh connection
    // starts with no tracked session.
    zyl::ErrorE open();
    zyl::ErrorE prepare();
    zyl::ErrorE prepareChargingReportTable();
    zyl::ErrorE prepareAuthTimerTable();
    zyl::ErrorE prepareRFIDTable();
    zyl::ErrorE prepareSunsetDataTable();
    zyl::ErrorE prepareTombstoneTable();
    zyl::ErrorE prepareEnergyRegisterTable();

    // INTEGER column with the default's decimal text.
    zyl::ErrorE addColumnIfMissing(zyl::String const& table, zyl::String const& column, unsigned long defaultValue);
    // REAL column with the default's toString<float> text.
    zyl::ErrorE addColumnIfMissing(zyl::String const& table, zyl::String const& column, float defaultValue);
    // TEXT column; the default is SQL text used unchanged (a quoted literal such as "''").
    zyl::ErrorE addColumnIfMissing(zyl::String const& table, zyl::String const& column, zyl::String defaultValue);

    // Card store (rfid_cards).
    zyl::ErrorE getRFIDCardCount(unsigned long& count);
    zyl::ErrorE getRFIDCardByUID(zyl::String const& uid, kesl::rfid::RFIDCardData& card);
    zyl::ErrorE getRFIDCardByName(zyl::String const& name, kesl::rfid::RFIDCardData& card);
    zyl::ErrorE getRFIDCardByInternalId(kesl::cp::InternalId const& id, kesl::rfid::RFIDCardData& card);
    zyl::ErrorE getRFIDCardList(std::vector<kesl::rfid::RFIDCardData>& out, unsigned long offset, unsigned long limit);
    // At most `limit` cards marked "updated"; the rows are remembered for markRFIDCardsAsSent.
    zyl::ErrorE getRFIDCardListUpdate(unsigned long limit, std::vector<kesl::rfid::RFIDCardData>& out);
    // Clears the "updated" mark of these cards, but only of rows that the last
    // getRFIDCardListUpdate returned and that have not changed since; a changed card stays marked.
    zyl::ErrorE markRFIDCardsAsSent(std::vector<kesl::cp::InternalId> const& ids);
    zyl::ErrorE addRFIDCard(kesl::rfid::RFIDCardData const& card, kesl::cp::InternalId& newId);
    zyl::ErrorE editRFIDCard(zyl::String const& uid, kesl::rfid::RFIDCardConfig const& config);
    zyl::ErrorE updateRFIDCard(kesl::rfid::RFIDCardData const& card);
    zyl::ErrorE deleteRFIDCard(zyl::String const& uid);
    // Deletes every row of `uid`; `ids` receives the valid ids of the deleted rows and `rows`
    // their number.
    zyl::ErrorE deleteRFIDCard(zyl::String const& uid, std::vector<kesl::cp::InternalId>& ids, unsigned long& rows);
    // Whether a row of exactly this uid is stored (valid id or not).
    zyl::ErrorE isRFIDCardStored(zyl::String const& uid, bool& stored);
    // At most `limit` cards, in insertion order, whose name contains `text`; A to Z match
    // either case, every other character only itself.
    zyl::ErrorE searchRFIDCardsByName(zyl::String const& text, unsigned long limit,
                                      std::vector<kesl::rfid::RFIDCardData>& out);
    zyl::ErrorE validateRFIDCard(zyl::String const& uid, bool& valid, bool& found);

    // Authorisation timers (auth_timers).
    zyl::ErrorE getAuthTimerCount(unsigned long& count);
    zyl::ErrorE getAuthTimerList(std::vector<kesl::AuthTimer>& out);
    zyl::ErrorE getAuthTimerPage(unsigned long offset, unsigned long limit, std::vector<kesl::AuthTimer>& out);
    zyl::ErrorE addAuthTimer(kesl::AuthTimer const& timer, kesl::cp::InternalId& newId);
    zyl::ErrorE editAuthTimer(kesl::AuthTimer const& timer);
    zyl::ErrorE deleteAuthTimer(kesl::cp::InternalId const& id);

    // Charging reports: one row per session. Each session is addressed by its own row id,
    // returned by writeChargingStart; several sessions (one per charge point) can run at
    // once. A running session's row carries the stop reason "in_progress".
    //
    // Inserts the session's row and starts tracking it; `recordId` receives the row id and
    // `internalId`, when given, the record's upload id ("internal_id").
    // A new start on a charge point ends the tracking of that charge point's earlier session.
    // InvalidState without a database.
    zyl::ErrorE writeChargingStart(zyl::String const& rfidUid, zyl::String const& token, float startEnergy,
                                   zyl::String const& chargePointId, kesl::cp::common::AuthorizedByE authorizedBy,
                                   unsigned int connectorId, ChargingRecordPricing const& pricing,
                                   unsigned long& recordId, kesl::cp::InternalId* internalId = nullptr);
    // A reading of a running session: accounts the energy and time since the last reading
    // to the current strategy and writes the totals; the row stays "in_progress".
    // InvalidState when the session is not tracked.
    zyl::ErrorE updateLastCharging(unsigned long recordId, float energy);
    // The session's final reading: as above, then the row gets the reason's text and the
    // session is no longer tracked.
    zyl::ErrorE updateLastCharging(unsigned long recordId, float energy, kesl::cp::common::StopReasonE reason);
    // NotFound when no such row exists.
    zyl::ErrorE updateLastChargingTransactionId(unsigned long recordId, zyl::String const& transactionId);
    // The report row of the charge point that goes with a transaction opened at `sinceMs`: the one
    // that names `transactionId`, else the last one begun since then, after every row naming
    // another transaction and after row `afterRow`, that names none and is none of `others` (the
    // rows of other transactions that name none yet). 0 when there is none.
    unsigned long transactionReportRow(zyl::String const& chargePointId, zyl::String const& transactionId,
                                       long sinceMs, unsigned long afterRow = 0,
                                       std::vector<unsigned long> const& others = {});
    // The charge point's newest row whose charge has ended (0: none).
    unsigned long lastEndedReportRow(zyl::String const& chargePointId);
    // The transaction id a row names, ended or not (empty: none yet); NotFound for no such row.
    zyl::ErrorE getReportTransactionId(unsigned long recordId, std::string& transactionId);
    // An ended row takes the stop reason its transaction ended with; NotFound for a row not
    // ended (its session ends it) or none.
    zyl::ErrorE updateChargingStopReason(unsigned long recordId, kesl::cp::common::StopReasonE reason);
    // The session is a transaction's that another idTag started: the row names that idTag, no
    // card. NotFound when no such row exists or it names that idTag already.
    zyl::ErrorE updateChargingToken(unsigned long recordId, zyl::String const& token,
                                    kesl::cp::common::AuthorizedByE authorizedBy);
    // The whole row of a session that delivered no energy (a transaction that ended before the
    // car drew power): from `startTimestamp` until `stopTimestamp` (UTC ms, at most now), `energy`
    // at both ends, ended with `reason`. Tracks nothing.
    zyl::ErrorE writeChargingWithoutEnergy(zyl::String const& rfidUid, zyl::String const& token, float energy,
                                           zyl::String const& chargePointId,
                                           kesl::cp::common::AuthorizedByE authorizedBy, unsigned int connectorId,
                                           ChargingRecordPricing const& pricing, long startTimestamp,
                                           long stopTimestamp, kesl::cp::common::StopReasonE reason,
                                           unsigned long& recordId);
    // The session began earlier than its row says (its transaction opened before the charge):
    // the row's start moves back to `startTimestamp` (UTC ms); a later time changes nothing
    // (NotFound).
    zyl::ErrorE updateChargingStart(unsigned long recordId, long startTimestamp);
    // Where a report ended at a record ends: its stop (UTC ms) and its energy (Wh) since its start;
    // `atRecord`: at the record given, later than the row's own.
    struct ReportEnd {
        long stopTimestamp = 0;
        float energy = 0.0f;
        bool atRecord = false;
    };
    // A finished session of the charge point whose transaction ended with the power: the newest
    // finished row of that transaction id ends at the later of its own last record and the
    // transaction's, at `stopTimestamp` (UTC ms) with `energy` (Wh) since its start, for `reason`;
    // its per-strategy energies and times are fitted to that end, `ended` tells where it is.
    // NotFound when no such row exists.
    zyl::ErrorE endChargingAtRecord(zyl::String const& chargePointId, zyl::String const& transactionId,
                                    long stopTimestamp, float energy, kesl::cp::common::StopReasonE reason,
                                    ReportEnd& ended);
    // As endChargingAtRecord for the finished row `recordId`, whatever transaction id it holds.
    zyl::ErrorE endChargingRowAtRecord(unsigned long recordId, long stopTimestamp, float energy,
                                       kesl::cp::common::StopReasonE reason, ReportEnd& ended);
    // Continues a session of an earlier run whose row is still "in_progress": its totals
    // are taken from the row and its next reading is counted from its stored stop energy.
    // NotFound when no such unfinished row exists.
    zyl::ErrorE resumeChargingSession(unsigned long recordId);
    // Appends the unfinished ("in_progress") rows, newest first.
    zyl::ErrorE getUnfinalisedSessions(std::vector<HistoryRecord>& sessions);
    // The row `recordId` once its session ended; NotFound when there is none or it still runs.
    zyl::ErrorE getEndedCharging(unsigned long recordId, HistoryRecord& row);
    zyl::ErrorE finalizeInterruptedSession(unsigned long recordId, long stopTimestamp,
                                           kesl::cp::common::StopReasonE reason);

    // Charging history, upload and clean-up.
    zyl::ErrorE getChargingHistoryCount(unsigned long& count);
    zyl::ErrorE getChargingHistoryPage(unsigned long offset, unsigned long limit, std::vector<HistoryRecord>& records);
    zyl::ErrorE getChargingHistoryMonthRecords(unsigned long month, unsigned long year,
                                               std::vector<HistoryRecord>& records);
    // The upload records of the oldest unsent rows (at most 20); the selected
    // rows' state is remembered for markChargingRecordsAsSent.
    zyl::ErrorE getOldestUnsentChargingRecords(nlohmann::json& records);
    // Marks the rows of these upload ids as sent, but only rows that the last selection
    // returned and that have not changed since; a changed row stays unsent.
    zyl::ErrorE markChargingRecordsAsSent(std::vector<unsigned long> const& ids);
    zyl::ErrorE markChargingRecordsAsUnsent();
    zyl::ErrorE cleanupChargingRecords();
    zyl::ErrorE clearAllChargingRecords();

    // Energy registers (Wh) of charge points that keep none of their own, by charge-point id.
    // Saving replaces the stored reading; getEnergyRegister gives NotFound, `energyWh` untouched,
    // when none is stored. InvalidState without a database.
    zyl::ErrorE saveEnergyRegister(zyl::String const& chargePointId, double energyWh);
    zyl::ErrorE getEnergyRegister(zyl::String const& chargePointId, double& energyWh);
    zyl::ErrorE deleteEnergyRegister(zyl::String const& chargePointId);

    // Sunset data and tombstones.
    zyl::ErrorE saveSunsetData(SunsetData const& data);
    zyl::ErrorE getSunsetData(SunsetData& data);
    // `sequence` is the row id to use; 0 lets the table choose it.
    zyl::ErrorE addTombstone(zyl::String const& entityType, kesl::cp::InternalId const& id, long deletedAtUtc,
                             unsigned long syncVersion, uint64_t sequence = 0);
    // In row-id order.
    zyl::ErrorE getAllTombstones(std::vector<PersistedTombstone>& tombstones);
    zyl::ErrorE clearAllTombstones();
    zyl::ErrorE clearTombstonesUpTo(unsigned long syncVersion);
    // Deletes the rows whose row id is at most `sequence`.
    zyl::ErrorE clearTombstonesUpToSequence(uint64_t sequence);

    // Registered by the local current limiter. Without a source the strategy reads as
    // boost, the limiter's initial strategy.
    void setChargingStrategySource(ChargingStrategySource source);

private:
    KESLDatabase() = default;

    // The running state of one tracked session.
    struct ChargingSession {
        zyl::String chargePointId;
        float lastEnergy = 0.0f;
        zyl::time::TimeValue lastTimestamp;
        ChargingStrategyInfo eco;
        ChargingStrategyInfo normal;
        ChargingStrategyInfo boost;
    };

    zyl::ErrorE _updateCharging(unsigned long recordId, float energy, kesl::cp::common::StopReasonE const* reason);
    void _forgetChargePointSessions(zyl::String const& chargePointId);
    kesl::device::ChargingStrategyE _currentStrategy();

    std::map<unsigned long, ChargingSession> m_sessions;
    // Rows of the last upload selection by upload id, without their "sent" value.
    std::map<uint32_t, SQLite3Row> m_uploadSnapshot;
    // Card rows of the last getRFIDCardListUpdate, by internal id.
    std::map<uint32_t, SQLite3Row> m_cardUploadSnapshot;
    ChargingStrategySource m_strategySource;
};

}  // namespace kesl
