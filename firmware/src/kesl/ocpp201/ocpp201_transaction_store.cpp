/*
 * Keeps the state that has to outlast a restart in one SQLite database: a queue of event payloads,
 * one record for each EVSE's open transaction, a transaction id counter, availability and report
 * ends. open() must succeed first; until then reads come back empty or 0 and writes store nothing.
 * appendPayload() puts an event in the queue and moves its transaction's record on in the same
 * commit, so the two cannot disagree after a kill. The queue is emptied from its oldest end:
 * front() reads an event without removing it, countAttempt() notes a send, and pop() deletes it by
 * id.
 */
#include "kesl/ocpp201/ocpp201_transaction_store.h"

#include <system_error>

#include "database/database.h"
#include "log/logging.h"

namespace kesl {

// Touches no file yet: the directory, the database and its tables are made in open().
Ocpp201TransactionStore::Ocpp201TransactionStore(std::filesystem::path path, std::size_t maxEvents)
    : m_path(std::move(path)), m_maxEvents(maxEvents) {}

Ocpp201TransactionStore::~Ocpp201TransactionStore() = default;

// Runs one statement that takes no parameters and logs its failure, so callers need only pass the
// result on. It uses m_db unchecked: call it only once the database is open.
bool Ocpp201TransactionStore::exec(const std::string& sql) {
    auto query = m_db->query(sql);
    if (query && query->exec()) return true;
    LOG_ERROR("OCPP 2.0.1: Transaction store {}: {}", m_path.string(), m_db->lastError());
    return false;
}

// Calling it again after a success changes nothing. After a failure m_db is empty, so a later call
// starts from the beginning.
bool Ocpp201TransactionStore::open() {
    if (m_db) return true;
    std::error_code ec;
    // The error code keeps this call from throwing. A directory that could not be made shows up as
    // the failed open just below.
    if (m_path.has_parent_path()) std::filesystem::create_directories(m_path.parent_path(), ec);
    auto db = std::make_unique<::ocpp::database::Database>();
    if (!db->open(m_path.string())) {
        LOG_ERROR("OCPP 2.0.1: Unable to open the transaction store {}", m_path.string());
        return false;
    }
    // Set before the tables are made because exec() and addMissingColumns() work through m_db.
    m_db = std::move(db);
    // The chain stops at the first statement that fails. addMissingColumns() has to follow the
    // creation of OpenTransactions, as it reads and alters that table. AUTOINCREMENT keeps SQLite
    // from giving a deleted event's id to a new one, so ids keep the order of storing and a pop()
    // by an old id cannot remove a newer event.
    const bool ok =
        exec("CREATE TABLE IF NOT EXISTS TxEvents (id INTEGER PRIMARY KEY AUTOINCREMENT, evse INTEGER NOT NULL, "
             "transactionId TEXT NOT NULL, seqNo INTEGER NOT NULL, payload TEXT NOT NULL, attempts INTEGER NOT NULL "
             "DEFAULT 0);") &&
        exec("CREATE TABLE IF NOT EXISTS OpenTransactions (evse INTEGER PRIMARY KEY, transactionId TEXT NOT NULL, "
             "idTag TEXT NOT NULL, nextSeqNo INTEGER NOT NULL, reportRecorded INTEGER NOT NULL, idTokenType TEXT "
             "NOT NULL DEFAULT '', hasRemoteStartId INTEGER NOT NULL DEFAULT 0, remoteStartId INTEGER NOT NULL "
             "DEFAULT 0, lastTime INTEGER NOT NULL DEFAULT 0, lastMeter REAL, startMeter REAL, reportRow INTEGER NOT NULL "
             "DEFAULT 0);") &&
        addMissingColumns() &&
        exec("CREATE TABLE IF NOT EXISTS Counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);") &&
        exec("CREATE TABLE IF NOT EXISTS Availability (evse INTEGER PRIMARY KEY, inoperative INTEGER NOT NULL, "
             "scheduled INTEGER NOT NULL);") &&
        exec("CREATE TABLE IF NOT EXISTS ReportEnds (evse INTEGER PRIMARY KEY, row INTEGER NOT NULL, "
             "reason TEXT NOT NULL);");
    // A database with only part of its tables is not kept open: the other methods take a set m_db
    // to mean that every table is there.
    if (!ok) m_db.reset();
    return ok;
}

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a file with an older
// OpenTransactions gets its later columns here. On a newly created table all four flags come out
// true and nothing is altered.
bool Ocpp201TransactionStore::addMissingColumns() {
    bool hasType = false;
    bool hasLast = false;
    bool hasStart = false;
    bool hasRow = false;
    {
        // Each row of table_info describes one column of the table, with the column's name at
        // index 1. The block lets go of this query before the table is altered.
        auto columns = m_db->query("PRAGMA table_info(OpenTransactions);");
        if (!columns || !columns->exec()) {
            LOG_ERROR("OCPP 2.0.1: Transaction store {}: {}", m_path.string(), m_db->lastError());
            return false;
        }
        if (columns->hasRows()) {
            do {
                hasType = hasType || columns->getString(1) == "idTokenType";
                hasLast = hasLast || columns->getString(1) == "lastTime";
                hasStart = hasStart || columns->getString(1) == "startMeter";
                hasRow = hasRow || columns->getString(1) == "reportRow";
            } while (columns->next());
        }
    }
    // idTokenType stands for the three columns added together here, as lastTime does for itself
    // and lastMeter below. SQLite accepts a new NOT NULL column only with a default, which the
    // rows already stored then take; the meter columns have none and read as NULL there.
    const bool typed =
        hasType || (exec("ALTER TABLE OpenTransactions ADD COLUMN idTokenType TEXT NOT NULL DEFAULT '';") &&
                    exec("ALTER TABLE OpenTransactions ADD COLUMN hasRemoteStartId INTEGER NOT NULL DEFAULT 0;") &&
                    exec("ALTER TABLE OpenTransactions ADD COLUMN remoteStartId INTEGER NOT NULL DEFAULT 0;"));
    const bool recorded =
        typed && (hasLast || (exec("ALTER TABLE OpenTransactions ADD COLUMN lastTime INTEGER NOT NULL DEFAULT 0;") &&
                              exec("ALTER TABLE OpenTransactions ADD COLUMN lastMeter REAL;")));
    const bool started = recorded && (hasStart || exec("ALTER TABLE OpenTransactions ADD COLUMN startMeter REAL;"));
    return started && (hasRow || exec("ALTER TABLE OpenTransactions ADD COLUMN reportRow INTEGER NOT NULL DEFAULT 0;"));
}

// The seed counts only while no counter is stored; after that the id is the stored value plus one,
// whatever the clock says. With 1700000000 stored, EVSE 2 gets "1700000001-2" and 1700000001 is
// stored. The counter is shared by all EVSEs, and a failure to save it is logged while the id is
// still handed out.
std::string Ocpp201TransactionStore::nextTransactionId(int evseId, int64_t seedUnixSeconds) {
    int64_t next = seedUnixSeconds;
    if (m_db) {
        auto select = m_db->query("SELECT value FROM Counters WHERE name='transactionId';");
        if (select && select->exec() && select->hasRows()) next = select->getInt64(0) + 1;
        select.reset();
        auto store = m_db->query("INSERT OR REPLACE INTO Counters VALUES ('transactionId', ?);");
        if (!store || !store->bind(0, static_cast<long>(next)) || !store->exec()) {
            LOG_ERROR("OCPP 2.0.1: Transaction store {}: counter not saved: {}", m_path.string(), m_db->lastError());
        }
    }
    return std::to_string(next) + "-" + std::to_string(evseId);
}

// An empty result can mean no open transaction, a store that is not open or a failed query;
// callers cannot tell these apart.
std::vector<Ocpp201ConnectorTransaction> Ocpp201TransactionStore::openTransactions() {
    std::vector<Ocpp201ConnectorTransaction> out;
    if (!m_db) return out;
    auto select = m_db->query(
        "SELECT evse, transactionId, idTag, nextSeqNo, reportRecorded, idTokenType, hasRemoteStartId, remoteStartId, "
        "lastTime, lastMeter, startMeter, reportRow FROM OpenTransactions ORDER BY evse;");
    if (!select || !select->exec() || !select->hasRows()) return out;
    do {
        Ocpp201ConnectorTransaction tx;
        tx.evseId = select->getInt32(0);
        tx.transactionId = select->getString(1);
        tx.idTag = select->getString(2);
        tx.nextSeqNo = select->getInt32(3);
        tx.reportRecorded = select->getInt32(4) != 0;
        tx.idTokenType = select->getString(5);
        tx.hasRemoteStartId = select->getInt32(6) != 0;
        tx.remoteStartId = select->getInt32(7);
        tx.lastRecordTime = select->getInt64(8);
        // NULL means that no reading was recorded, which is not the same as a reading of 0, so the
        // field is then left unset.
        if (!select->isNull(9)) tx.lastMeter = select->getFloat(9);
        if (!select->isNull(10)) tx.startMeter = select->getFloat(10);
        const int64_t row = select->getInt64(11);
        tx.reportRow = row > 0 ? static_cast<unsigned long>(row) : 0;
        out.push_back(std::move(tx));
    } while (select->next());
    return out;
}

// Writes the whole record. evse is the primary key, so it replaces whatever the EVSE had: one open
// transaction for each EVSE at most. The caller has checked m_db and logs a failure, and inside
// appendPayload() the write belongs to that method's transaction.
bool Ocpp201TransactionStore::storeRecord(const Ocpp201ConnectorTransaction& tx) {
    auto store = m_db->query(
        "INSERT OR REPLACE INTO OpenTransactions (evse, transactionId, idTag, nextSeqNo, reportRecorded, idTokenType, "
        "hasRemoteStartId, remoteStartId, lastTime, lastMeter, startMeter, reportRow) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?);");
    return store && store->bind(0, tx.evseId) && store->bind(1, tx.transactionId) && store->bind(2, tx.idTag) &&
           store->bind(3, static_cast<int>(tx.nextSeqNo)) && store->bind(4, tx.reportRecorded ? 1 : 0) &&
           store->bind(5, tx.idTokenType) && store->bind(6, tx.hasRemoteStartId ? 1 : 0) &&
           store->bind(7, static_cast<int>(tx.remoteStartId)) && store->bind(8, static_cast<long>(tx.lastRecordTime)) &&
           (tx.lastMeter ? store->bind(9, tx.lastMeter.value()) : store->bind(9)) &&
           (tx.startMeter ? store->bind(10, tx.startMeter.value()) : store->bind(10)) &&
           store->bind(11, static_cast<long>(tx.reportRow)) && store->exec();
}

void Ocpp201TransactionStore::saveTransaction(const Ocpp201ConnectorTransaction& tx) {
    if (!m_db) return;
    if (!storeRecord(tx)) {
        LOG_ERROR("OCPP 2.0.1: Transaction store {}: transaction {} not saved: {}", m_path.string(), tx.transactionId,
                  m_db->lastError());
    }
}

// Stores the event under tx.nextSeqNo and advances the record, or removes it when `closes` is set.
// With nextSeqNo 4, the event gets seqNo 4, the record is stored with 5, and tx holds 5 on return.
// On false tx is unchanged, so the next attempt uses 4 again and the sequence has no gap.
bool Ocpp201TransactionStore::appendPayload(Ocpp201ConnectorTransaction& tx, bool closes, const std::string& payload) {
    // IMMEDIATE takes SQLite's write lock at once, so a database locked by another writer fails
    // here, before anything was changed.
    if (!m_db || !exec("BEGIN IMMEDIATE;")) return false;
    auto insert = m_db->query("INSERT INTO TxEvents (evse, transactionId, seqNo, payload) VALUES (?, ?, ?, ?);");
    bool ok = insert && insert->bind(0, tx.evseId) && insert->bind(1, tx.transactionId) &&
              insert->bind(2, static_cast<int>(tx.nextSeqNo)) && insert->bind(3, payload) && insert->exec();
    insert.reset();
    // The advance is made on a copy, as tx may only change once the commit has succeeded.
    Ocpp201ConnectorTransaction next = tx;
    ++next.nextSeqNo;
    if (ok) {
        if (closes) {
            auto remove = m_db->query("DELETE FROM OpenTransactions WHERE evse=?;");
            ok = remove && remove->bind(0, tx.evseId) && remove->exec();
        } else {
            ok = storeRecord(next);
        }
    }
    if (!ok) {
        // Logged before the rollback, which would replace the error that lastError() tells.
        LOG_ERROR("OCPP 2.0.1: Transaction store {}: event {} of {} not stored: {}", m_path.string(), tx.nextSeqNo,
                  tx.transactionId, m_db->lastError());
        exec("ROLLBACK;");
        return false;
    }
    // A failed COMMIT can leave the SQLite transaction open, and the next BEGIN would then fail,
    // hence the rollback here too.
    if (!exec("COMMIT;")) {
        exec("ROLLBACK;");
        return false;
    }
    tx = next;
    return true;
}

// Lists only the EVSEs for which something was saved; an EVSE without a row is absent, not
// reported as operative.
std::vector<Ocpp201TransactionStore::Availability> Ocpp201TransactionStore::availability() {
    std::vector<Availability> out;
    if (!m_db) return out;
    auto select = m_db->query("SELECT evse, inoperative, scheduled FROM Availability ORDER BY evse;");
    if (!select || !select->exec() || !select->hasRows()) return out;
    do {
        out.push_back(Availability{select->getInt32(0), select->getInt32(1) != 0, select->getInt32(2) != 0});
    } while (select->next());
    return out;
}

bool Ocpp201TransactionStore::saveAvailability(int evseId, bool inoperative, bool scheduled) {
    if (!m_db) return false;
    auto store = m_db->query("INSERT OR REPLACE INTO Availability (evse, inoperative, scheduled) VALUES (?, ?, ?);");
    if (store && store->bind(0, evseId) && store->bind(1, inoperative ? 1 : 0) && store->bind(2, scheduled ? 1 : 0) &&
        store->exec()) {
        return true;
    }
    LOG_ERROR("OCPP 2.0.1: Transaction store {}: availability of EVSE {} not saved: {}", m_path.string(), evseId,
              m_db->lastError());
    return false;
}

std::vector<Ocpp201TransactionStore::ReportEnd> Ocpp201TransactionStore::reportEnds() {
    std::vector<ReportEnd> out;
    if (!m_db) return out;
    auto select = m_db->query("SELECT evse, row, reason FROM ReportEnds ORDER BY evse;");
    if (!select || !select->exec() || !select->hasRows()) return out;
    do {
        const int64_t row = select->getInt64(1);
        // Rows that name no report are skipped; in a do-while loop `continue` still evaluates
        // next(), so the loop moves on.
        if (row <= 0) continue;
        out.push_back(ReportEnd{select->getInt32(0), static_cast<unsigned long>(row), select->getString(2)});
    } while (select->next());
    return out;
}

// Keeps one end for each EVSE: a later report's end replaces one not yet forgotten.
bool Ocpp201TransactionStore::saveReportEnd(int evseId, unsigned long row, const std::string& reason) {
    if (!m_db) return false;
    auto store = m_db->query("INSERT OR REPLACE INTO ReportEnds (evse, row, reason) VALUES (?, ?, ?);");
    if (store && store->bind(0, evseId) && store->bind(1, static_cast<int64_t>(row)) && store->bind(2, reason) &&
        store->exec()) {
        return true;
    }
    LOG_ERROR("OCPP 2.0.1: Transaction store {}: the end of charging report {} not saved: {}", m_path.string(), row,
              m_db->lastError());
    return false;
}

// Forgetting an EVSE that has no entry is no error, since a DELETE that matches no row succeeds.
void Ocpp201TransactionStore::forgetReportEnd(int evseId) {
    if (!m_db) return;
    auto remove = m_db->query("DELETE FROM ReportEnds WHERE evse = ?;");
    if (remove && remove->bind(0, evseId) && remove->exec()) return;
    LOG_ERROR("OCPP 2.0.1: Transaction store {}: {}", m_path.string(), m_db->lastError());
}

// The oldest event over all EVSEs, by id. It stays in the queue until pop(), so an event whose
// send was cut short by a restart is found here again.
zyl::Optional<Ocpp201TransactionStore::Event> Ocpp201TransactionStore::front() {
    if (!m_db) return zyl::Optional<Event>();
    auto select =
        m_db->query("SELECT id, evse, transactionId, seqNo, payload, attempts FROM TxEvents ORDER BY id LIMIT 1;");
    if (!select || !select->exec() || !select->hasRows()) return zyl::Optional<Event>();
    Event event;
    event.id = select->getInt64(0);
    event.evseId = select->getInt32(1);
    event.transactionId = select->getString(2);
    event.seqNo = select->getInt32(3);
    event.payload = select->getString(4);
    event.attempts = select->getUInt32(5);
    return zyl::Optional<Event>(std::move(event));
}

void Ocpp201TransactionStore::pop(int64_t id) {
    if (!m_db) return;
    auto remove = m_db->query("DELETE FROM TxEvents WHERE id=?;");
    if (!remove || !remove->bind(0, static_cast<long>(id)) || !remove->exec()) {
        LOG_ERROR("OCPP 2.0.1: Transaction store {}: event not removed: {}", m_path.string(), m_db->lastError());
    }
}

// Returns the count including this attempt: 1 for an event never counted before. 0 means that the
// event is gone or could not be read. If the update fails, the count read back is the old one.
unsigned int Ocpp201TransactionStore::countAttempt(int64_t id) {
    if (!m_db) return 0;
    auto update = m_db->query("UPDATE TxEvents SET attempts = attempts + 1 WHERE id=?;");
    if (update && update->bind(0, static_cast<long>(id))) update->exec();
    update.reset();
    auto select = m_db->query("SELECT attempts FROM TxEvents WHERE id=?;");
    if (!select || !select->bind(0, static_cast<long>(id)) || !select->exec() || !select->hasRows()) return 0;
    return select->getUInt32(0);
}

// Covers only events still queued, as pop() deletes the rows. MAX over no rows still yields one
// row, holding NULL, so hasRows() alone does not tell that the EVSE has an event.
int64_t Ocpp201TransactionStore::lastEventId(int evseId) {
    if (!m_db) return 0;
    auto last = m_db->query("SELECT MAX(id) FROM TxEvents WHERE evse = ?;");
    if (!last) return 0;
    last->bind(0, evseId);
    if (!last->exec() || !last->hasRows()) return 0;
    return last->getInt64(0);
}

// Counts the queued events, not the open transactions; a failed count also gives 0.
std::size_t Ocpp201TransactionStore::size() {
    if (!m_db) return 0;
    auto count = m_db->query("SELECT COUNT(*) FROM TxEvents;");
    if (!count || !count->exec() || !count->hasRows()) return 0;
    return static_cast<std::size_t>(count->getInt64(0));
}

}  // namespace kesl
