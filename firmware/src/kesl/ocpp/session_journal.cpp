/*
 * Keeps session records in one SQLite database: entries by kind and key, a numbered log of inputs,
 * and a single mark up to which the inputs are applied. Changes are gathered in a Batch, and
 * commit() runs them in their order inside one transaction, so they take hold together or not at
 * all. The public methods take m_lock, directly or through the ones they call; openFile() and
 * commitLocked() expect it held, and the mutex cannot be locked twice. Without an open database,
 * reads give nothing or 0, and committing a batch that has changes fails.
 */
#include "kesl/ocpp/session_journal.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "log/logging.h"
#include "parsers/json.h"

namespace kesl {

namespace {

// The kind whose entries name the files already taken up.
constexpr const char* kTakenFiles = "taken-files";

// AUTOINCREMENT does not give a deleted row's number again. Without it, a log emptied through
// input 5 could start over at 1, and unapplied() would pass over the new inputs as being below the
// mark. The CHECK holds `applied` to one row.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries ("
    "seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, key TEXT NOT NULL, body TEXT NOT NULL,"
    "UNIQUE(kind, key));"
    "CREATE TABLE IF NOT EXISTS inputs (number INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS applied (one INTEGER PRIMARY KEY CHECK (one = 1), through INTEGER NOT NULL);";

// One prepared statement, finalized on scope exit.
class Statement {
public:
    // A failed prepare is remembered in m_ok, so the calls chained after it do nothing and step()
    // gives SQLITE_ERROR. Callers test the last step alone.
    Statement(sqlite3* db, const char* sql) { m_ok = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK; }
    // A statement still alive would make sqlite3_close() refuse, so a Statement must go out of
    // scope before its database is closed. Finalizing a null statement does nothing.
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return m_ok; }
    Statement& bind(int index, int64_t value) {
        m_ok = m_ok && sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
        return *this;
    }
    Statement& bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not live until step().
        m_ok = m_ok && sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
                           SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error
    int step() { return m_ok ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    // Columns count from 0, while the indexes of bind() count from 1.
    int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string text(int column) const {
        const unsigned char* value = sqlite3_column_text(m_stmt, column);
        // The length comes from SQLite, not from a search for the end, so a zero byte inside the
        // text does not cut it. A NULL column reads as "".
        return value != nullptr ? std::string(reinterpret_cast<const char*>(value),
                                              static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)))
                                : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_ok = false;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool present(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

// ---- the batch ---------------------------------------------------------------------------------

void SessionJournal::Batch::put(const std::string& kind, const std::string& key, const nlohmann::json& body) {
    // The replace handler puts U+FFFD for bytes that are not valid UTF-8; the default one would
    // throw.
    m_changes.push_back(
        {Change::Put, kind, key, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0});
}

void SessionJournal::Batch::erase(const std::string& kind, const std::string& key) {
    m_changes.push_back({Change::Erase, kind, key, std::string(), 0});
}

void SessionJournal::Batch::erase(const std::string& kind, const std::string& key, int64_t seq) {
    // Erases the entry just when it still has this number. If it was read as 7 and put again
    // since, it is now, say, 8, and the newer body stays.
    m_changes.push_back({Change::EraseSeq, kind, key, std::string(), seq});
}

void SessionJournal::Batch::replace(const std::string& kind, const nlohmann::json& object) {
    // The order matters: the kind is emptied first, then filled from the object. Anything other
    // than an object leaves the kind empty.
    m_changes.push_back({Change::EraseKind, kind, std::string(), std::string(), 0});
    if (!object.is_object()) return;
    for (const auto& entry : object.items()) put(kind, entry.key(), entry.value());
}

void SessionJournal::Batch::append(const nlohmann::json& input) {
    // The input gets its number when the batch is committed, not here.
    m_changes.push_back({Change::Append, std::string(), std::string(),
                         input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0});
}

void SessionJournal::Batch::applyThrough(int64_t number) {
    // The number travels in the field that holds the entry's number for EraseSeq.
    m_changes.push_back({Change::ApplyThrough, std::string(), std::string(), std::string(), number});
}

// ---- the journal -------------------------------------------------------------------------------

SessionJournal::~SessionJournal() { close(); }

bool SessionJournal::open(const std::filesystem::path& file) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_db != nullptr) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
    m_file = file;
    const int opened = openFile(file);
    if (opened == SQLITE_OK) return true;
    // SQLite can hand out a connection even when opening failed, and it has to be closed before
    // the file is moved.
    if (m_db != nullptr) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
    // Only a damaged file or one that is no database is set aside. With other errors, such as a
    // lock or missing rights, the content may be intact, so the file stays where it is.
    if (opened != SQLITE_CORRUPT && opened != SQLITE_NOTADB) {
        LOG_ERROR("OCPP: The session journal {} cannot be opened ({}): nothing is kept across a restart",
                  file.string(), sqlite3_errstr(opened));
        return false;
    }
    // Kept for whoever looks into it; the station goes on with a new one
    std::error_code error;
    std::filesystem::path aside = file;
    // += adds to the file name without a separator. An earlier file set aside under this name is
    // replaced by the rename.
    aside += ".damaged";
    std::filesystem::rename(file, aside, error);
    // SQLite looks for these names beside the database, so those of the old file must not be left
    // next to the new one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::filesystem::path companion = file;
        companion += suffix;
        std::filesystem::remove(companion, error);
    }
    LOG_ERROR("OCPP: {} does not read as a session journal; set aside as {}, a new one begun", file.string(),
              aside.string());
    // If the rename failed, this gets the old file again, and open() ends with false unless that
    // now reads.
    if (openFile(file) == SQLITE_OK) return true;
    if (m_db != nullptr) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
    LOG_ERROR("OCPP: The session journal {} cannot be opened: nothing is kept across a restart", file.string());
    return false;
}

// Returns SQLite's result code so that open() can tell damage from other failures. On failure m_db
// may be left set; open() closes it.
int SessionJournal::openFile(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    int rc = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) return rc;
    // Waits up to 2000 ms for another connection's lock before giving SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, 2000);
    // A commit is on the disk when it returns: one sync of the log per commit
    for (const char* sql : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=FULL;", kSchema}) {
        // Opening alone hardly touches the content, so a file that is no database usually shows
        // here. The schema can run at each start because its tables are made if missing.
        rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
    }
    Statement check(m_db, "PRAGMA quick_check;");
    rc = check.step();
    // A sound database gives the single row "ok"; otherwise the rows describe damage, and the
    // first is enough to tell.
    if (rc == SQLITE_ROW && check.text(0) != "ok") return SQLITE_CORRUPT;
    return rc == SQLITE_ROW ? SQLITE_OK : rc;
}

void SessionJournal::close() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_db != nullptr) sqlite3_close(m_db);
    m_db = nullptr;
}

bool SessionJournal::isOpen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_db != nullptr;
}

// A transaction of its own, with its own wait for the disk. Changes that must hold together belong
// in one Batch.
bool SessionJournal::put(const std::string& kind, const std::string& key, const nlohmann::json& body) {
    Batch batch;
    batch.put(kind, key, body);
    return commit(batch);
}

bool SessionJournal::erase(const std::string& kind, const std::string& key) {
    Batch batch;
    batch.erase(kind, key);
    return commit(batch);
}

bool SessionJournal::commit(const Batch& batch) {
    int64_t appended = 0;
    return commit(batch, appended);
}

bool SessionJournal::commit(const Batch& batch, int64_t& appended) {
    // True even when the journal is not open, as there is nothing to lose.
    if (batch.empty()) return true;
    std::lock_guard<std::mutex> lock(m_lock);
    if (commitLocked(batch, &appended)) return true;
    LOG_ERROR("OCPP: The session journal {} could not commit {} change(s): {}", m_file.string(),
              batch.m_changes.size(), m_db != nullptr ? sqlite3_errmsg(m_db) : "not open");
    return false;
}

bool SessionJournal::commitLocked(const Batch& batch, int64_t* appended) {
    // IMMEDIATE takes the write lock at the start, so another writer is met here and not halfway
    // through the changes.
    if (m_db == nullptr || !exec(m_db, "BEGIN IMMEDIATE;")) return false;
    bool ok = true;
    int64_t last = 0;
    // The counter runs for the life of the connection, so the difference tells whether this batch
    // changed a row. Erasing a key that is not there leaves it equal.
    const int before = sqlite3_total_changes(m_db);
    for (const Batch::Change& change : batch.m_changes) {
        if (change.what == Batch::Change::Append) {
            Statement insert(m_db, "INSERT INTO inputs (body) VALUES (?);");
            ok = insert.bind(1, change.body).step() == SQLITE_DONE;
            // Taken right after the insert, since an insert into `entries` later in the batch
            // would change it. With several appends the last number remains.
            last = sqlite3_last_insert_rowid(m_db);
        } else if (change.what == Batch::Change::ApplyThrough) {
            // MAX keeps the mark from going back: at 9, a call with 5 leaves 9. The drop is
            // prepared before the mark is written but reads `applied` when it steps, so it already
            // sees the new value.
            Statement mark(m_db,
                           "INSERT INTO applied (one, through) VALUES (1, ?) "
                           "ON CONFLICT(one) DO UPDATE SET through = MAX(through, excluded.through);");
            Statement drop(m_db, "DELETE FROM inputs WHERE number <= (SELECT through FROM applied);");
            ok = mark.bind(1, change.seq).step() == SQLITE_DONE && drop.step() == SQLITE_DONE;
        } else if (change.what == Batch::Change::EraseKind) {
            Statement erase(m_db, "DELETE FROM entries WHERE kind = ?;");
            ok = erase.bind(1, change.kind).step() == SQLITE_DONE;
        } else if (change.what == Batch::Change::EraseSeq) {
            Statement erase(m_db, "DELETE FROM entries WHERE kind = ? AND key = ? AND seq = ?;");
            ok = erase.bind(1, change.kind).bind(2, change.key).bind(3, change.seq).step() == SQLITE_DONE;
        } else {
            // A key written again takes the next number
            Statement erase(m_db, "DELETE FROM entries WHERE kind = ? AND key = ?;");
            // Put and Erase both begin with this delete; finding no row is no failure.
            ok = erase.bind(1, change.kind).bind(2, change.key).step() == SQLITE_DONE;
            if (ok && change.what == Batch::Change::Put) {
                Statement insert(m_db, "INSERT INTO entries (kind, key, body) VALUES (?, ?, ?);");
                ok = insert.bind(1, change.kind).bind(2, change.key).bind(3, change.body).step() == SQLITE_DONE;
            }
        }
        if (!ok) break;
    }
    // Nothing changed: no commit to wait for
    if (ok && sqlite3_total_changes(m_db) == before) return exec(m_db, "ROLLBACK;");
    if (ok && exec(m_db, "COMMIT;")) {
        // Set after the COMMIT, so the caller does not learn a number that was rolled back.
        // Without an append in the batch it stays as it was.
        if (appended != nullptr && last != 0) *appended = last;
        return true;
    }
    // Also needed when the COMMIT itself failed, as the transaction can still be open and would
    // make the next BEGIN fail.
    exec(m_db, "ROLLBACK;");
    return false;
}

// In the order of the last writing, as a key put again moves to the end.
std::vector<SessionJournal::Entry> SessionJournal::entries(const std::string& kind) const {
    std::vector<Entry> read;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_db == nullptr) return read;
    Statement select(m_db, "SELECT seq, key, body FROM entries WHERE kind = ? ORDER BY seq;");
    select.bind(1, kind);
    while (select.step() == SQLITE_ROW) read.push_back({select.integer(0), select.text(1), select.text(2)});
    return read;
}

nlohmann::json SessionJournal::object(const std::string& kind) const {
    nlohmann::json kept = nlohmann::json::object();
    for (const Entry& entry : entries(kind)) {
        // With exceptions turned off a bad body comes back as discarded, so one unreadable entry
        // does not cost the others. A body of null is valid and is kept.
        nlohmann::json body = nlohmann::json::parse(entry.body, nullptr, false);
        if (body.is_discarded()) {
            LOG_WARN("OCPP: The session journal's entry \"{}\" of {} (number {}) does not read; left out", entry.key,
                     kind, entry.seq);
            continue;
        }
        kept[entry.key] = std::move(body);
    }
    return kept;
}

bool SessionJournal::contains(const std::string& kind, const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_db == nullptr) return false;
    Statement select(m_db, "SELECT 1 FROM entries WHERE kind = ? AND key = ?;");
    select.bind(1, kind).bind(2, key);
    return select.step() == SQLITE_ROW;
}

int64_t SessionJournal::lastSeq() const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_db == nullptr) return 0;
    // SQLite's own record of the highest number given, so it holds after the entries are erased.
    // The row is missing until the first insert, which gives 0.
    Statement select(m_db, "SELECT seq FROM sqlite_sequence WHERE name = 'entries';");
    return select.step() == SQLITE_ROW ? select.integer(0) : 0;
}

std::vector<SessionJournal::Input> SessionJournal::unapplied() const {
    std::vector<Input> read;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_db == nullptr) return read;
    // While nothing was marked as applied, the inner select gives 0, and the whole log counts as
    // unapplied. Ordered by number, so the inputs can be run again as they came.
    Statement select(m_db,
                     "SELECT number, body FROM inputs WHERE number > "
                     "(SELECT COALESCE(MAX(through), 0) FROM applied) ORDER BY number;");
    while (select.step() == SQLITE_ROW) read.push_back({select.integer(0), select.text(1)});
    return read;
}

int64_t SessionJournal::appliedThrough() const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_db == nullptr) return 0;
    Statement select(m_db, "SELECT through FROM applied;");
    return select.step() == SQLITE_ROW ? select.integer(0) : 0;
}

int64_t SessionJournal::lastInput() const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_db == nullptr) return 0;
    // Like lastSeq(), this still tells the last number when applyThrough() has emptied the log.
    Statement select(m_db, "SELECT seq FROM sqlite_sequence WHERE name = 'inputs';");
    return select.step() == SQLITE_ROW ? select.integer(0) : 0;
}

size_t SessionJournal::takeUpFiles(const std::filesystem::path& folder, const std::vector<KeptFile>& files) {
    size_t taken = 0;
    for (const KeptFile& kept : files) {
        const std::filesystem::path path = folder / kept.file;
        std::filesystem::path backup = path;
        backup += ".backup";
        if (!present(path) && !present(backup)) continue;
        // A file already marked is not read again: its entries may have changed since, and the old
        // content would overwrite them. That happens when an earlier run ended between the commit
        // and the removal below.
        if (!contains(kTakenFiles, kept.file)) {
            Batch batch;
            nlohmann::json doc;
            bool read = true;
            if (kept.note) {
                // For a note the file's being there is all that counts, so it becomes one entry
                // with an empty key and an empty object.
                batch.put(kept.kind, std::string(), nlohmann::json::object());
            } else if (zyl::parser::JSON_load(path, doc) != zyl::ErrorE::Ok || !doc.is_object()) {
                LOG_WARN("OCPP: {} does not read as a JSON object; what it kept is not taken up", path.string());
                read = false;
            } else {
                for (const auto& entry : doc.items()) batch.put(kept.kind, entry.key(), entry.value());
            }
            // In the same batch as the content, so the mark and the entries cannot come apart. A
            // file that did not read is marked as well.
            batch.put(kTakenFiles, kept.file, true);
            // Not taken: the file stays for the next start
            if (!commit(batch)) continue;
            if (read) LOG_INFO("OCPP: {} taken up into the session journal", path.string());
            // Counts the files newly marked, including one that did not read, but not a leftover
            // from an earlier run.
            ++taken;
        }
        // Reached after a commit that held, or for a file marked before. A removal that fails is
        // tried again at the next call, where the mark prevents a second reading.
        std::error_code error;
        std::filesystem::remove(path, error);
        std::filesystem::remove(backup, error);
    }
    return taken;
}

}  // namespace kesl
