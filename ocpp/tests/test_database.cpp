/*
 * Exercises the SQLite wrapper and the internal key store on real database files. Fixture tests
 * work in a directory of their own, and often use a second connection or a reopened file to see
 * what was really committed. The usual path is query() to prepare, bind() for values, exec() to
 * run and land on the first row, then the typed getters and next(). The last test runs the key
 * store on a database that was never opened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "database/database.h"
#include "sqlite_shm_lock.h"
#include "tools/config/internal_config_manager.h"

namespace fs = std::filesystem;
using ocpp::config::InternalConfigManager;
using ocpp::database::Database;

namespace {

// Gives a test an empty directory and a database path in it. The file itself does not exist until
// a test opens it.
class DatabaseFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test programs running at the same time out of
        // each other's files.
        m_dir = fs::temp_directory_path() / ("ocpp_db_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id and test name may have left behind.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_path = (m_dir / "ocpp16.db").string();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // A failed ASSERT here leaves only this helper, not the calling test, which goes on with its
    // next line.
    static void run(Database& db, const std::string& sql) {
        auto q = db.query(sql);
        ASSERT_TRUE(q) << sql << ": " << db.lastError();
        ASSERT_TRUE(q->exec()) << sql << ": " << db.lastError();
    }

    // Gives -1 when the statement cannot be prepared, a value no real count can equal. The table
    // name goes into the SQL as it stands, so pass fixed names only.
    static int count(Database& db, const std::string& table) {
        auto q = db.query("SELECT count(*) FROM " + table + ";");
        EXPECT_TRUE(q && q->exec() && q->hasRows());
        return q ? q->getInt32(0) : -1;
    }

    fs::path m_dir;
    std::string m_path;
};

}  // namespace

TEST_F(DatabaseFile, OpenCloseAndQueryStates) {
    Database db;
    EXPECT_EQ(db.lastError(), "");
    EXPECT_FALSE(db.query("SELECT 1;")) << "closed database";
    // close() reports false when there is nothing to close.
    EXPECT_FALSE(db.close());

    ASSERT_TRUE(db.open(m_path));
    run(db, "CREATE TABLE t (v INTEGER);");
    // The refused open must have no side effect: the first connection still answers and other.db
    // is not created.
    EXPECT_FALSE(db.open((m_dir / "other.db").string())) << "a connection is already held";
    EXPECT_TRUE(db.query("SELECT v FROM t;")) << "the first connection is kept";
    EXPECT_FALSE(fs::exists(m_dir / "other.db"));

    // Bad SQL already shows at query(), which returns an empty result, so callers must test it
    // before calling exec().
    EXPECT_FALSE(db.query("SELEC nonsense;"));
    EXPECT_NE(db.lastError().find("syntax error"), std::string::npos) << db.lastError();

    EXPECT_TRUE(db.close());
    EXPECT_FALSE(db.query("SELECT v FROM t;"));

    // A failed open keeps the handle: its reason is readable and open refuses until close
    Database bad;
    EXPECT_FALSE(bad.open((m_dir / "no" / "such" / "dir.db").string()));
    EXPECT_FALSE(bad.lastError().empty());
    EXPECT_FALSE(bad.open(m_path));
    EXPECT_TRUE(bad.close());
    EXPECT_TRUE(bad.open(m_path));
}

// Permission bits of a file, -1 when it does not exist
int modeOf(const std::string& path) {
    struct stat st;
    // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return (::stat(path.c_str(), &st) == 0) ? static_cast<int>(st.st_mode & 07777) : -1;
}

// POSIX record locks belong to the process, and closing any descriptor of a file drops the ones it
// holds on that file. Code that opens and closes a database file beside SQLite would therefore
// release the locks of the first connection.
TEST_F(DatabaseFile, ASecondConnectionKeepsTheFirstOnesLocks) {
    // Another program must keep seeing the database in use while one connection of this process
    // is open and a second one opens (or the first one reopens beside it).
    Database first;
    ASSERT_TRUE(first.open(m_path));
    run(first, "CREATE TABLE t (v INTEGER);");
    run(first, "INSERT INTO t VALUES (1);");
    // Checked before the second open, since otherwise a lock that was never taken would look like
    // one that was lost.
    ASSERT_TRUE(testdir::shmInUseLockHeld(m_path));
    Database second;
    ASSERT_TRUE(second.open(m_path));
    run(second, "INSERT INTO t VALUES (2);");
    EXPECT_TRUE(testdir::shmInUseLockHeld(m_path));
    // One row came from each connection, so the first one still reads the shared file correctly.
    EXPECT_EQ(count(first, "t"), 2);
}

TEST_F(DatabaseFile, FilesAreOwnerOnly) {
    // One database created here, one left readable by others from an earlier run
    const std::string old_path = (m_dir / "old.db").string();
    {
        Database db;
        ASSERT_TRUE(db.open(old_path));
        run(db, "CREATE TABLE t (v INTEGER);");
    }
    // chmod() is not subject to the umask, so the old file is readable by others whatever the
    // environment.
    ASSERT_EQ(::chmod(old_path.c_str(), 0644), 0);

    for (const std::string& path : {m_path, old_path}) {
        Database db;
        ASSERT_TRUE(db.open(path));
        run(db, "PRAGMA journal_mode=WAL;");
        // old.db already has the table from the block above, while the new file does not.
        run(db, "CREATE TABLE IF NOT EXISTS t (v INTEGER);");
        run(db, "INSERT INTO t VALUES (1);");
        // The checks run while db is open, because SQLite normally removes the -wal and -shm files
        // when the last connection closes. A missing file gives -1 and fails as well.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(modeOf(path + suffix), 0600) << path << suffix;
        }
    }
}

// A pragma's first value as text
std::string pragma(Database& db, const std::string& name) {
    auto q = db.query("PRAGMA " + name + ";");
    return (q && q->exec() && q->hasRows()) ? q->getString(0) : std::string("?");
}

// The log with a sync only at checkpoints; a scope's statements reach other connections at
// once when it ends, nested scopes join the outer one, and a rollback anywhere gives up all
TEST_F(DatabaseFile, WriteAheadLogAndTransactionScopes) {
    Database db;
    ASSERT_TRUE(db.open(m_path));
    EXPECT_EQ(pragma(db, "journal_mode"), "wal");
    EXPECT_EQ(pragma(db, "synchronous"), "1") << "NORMAL";
    run(db, "CREATE TABLE t (v INTEGER);");
    // A separate connection sees committed rows only; counting through db would include its own
    // open transaction.
    Database reader;
    ASSERT_TRUE(reader.open(m_path));

    {
        // Neither scope calls commit(): the end of the outer one does the work, taking the
        // reader's count from 0 to 2.
        Database::Transaction outer(db);
        EXPECT_TRUE(outer.began());
        run(db, "INSERT INTO t VALUES (1);");
        {
            Database::Transaction inner(db);
            run(db, "INSERT INTO t VALUES (2);");
        }
        EXPECT_EQ(count(reader, "t"), 0) << "not committed before the outer scope ends";
    }
    EXPECT_EQ(count(reader, "t"), 2);

    {
        Database::Transaction outer(db);
        run(db, "INSERT INTO t VALUES (3);");
        {
            Database::Transaction inner(db);
            run(db, "INSERT INTO t VALUES (4);");
            // Rows 3 and 4 are both lost, so the reader still counts 2. An outer scope must check
            // commit() to learn of this.
            inner.rollback();
        }
        EXPECT_FALSE(outer.commit()) << "an inner rollback gives up the outer statements too";
        EXPECT_FALSE(outer.commit()) << "ended once";
    }
    EXPECT_EQ(count(reader, "t"), 2);

    {
        Database::Transaction durable(db, true);
        run(db, "INSERT INTO t VALUES (5);");
        EXPECT_TRUE(durable.commit());
    }
    EXPECT_EQ(count(reader, "t"), 3);
    EXPECT_EQ(pragma(db, "synchronous"), "1") << "a durable commit leaves NORMAL behind";

    // A scope after a failed statement still commits the rest
    {
        Database::Transaction transaction(db);
        // The statement fails while being prepared and does not end the transaction. The table
        // then holds 1, 2, 5 and 6, hence the count of 4.
        EXPECT_FALSE(db.query("INSERT INTO missing VALUES (1);"));
        run(db, "INSERT INTO t VALUES (6);");
    }
    EXPECT_EQ(count(reader, "t"), 4);
}

TEST_F(DatabaseFile, ExecStepsAndRowsAreWalkedWithNext) {
    Database db;
    ASSERT_TRUE(db.open(m_path));
    run(db, "CREATE TABLE t (a INTEGER, b TEXT);");

    // One prepared statement serves all the inserts; it is reset after each run before new values
    // are bound.
    auto insert = db.query("INSERT INTO t VALUES (?, ?);");
    ASSERT_TRUE(insert);
    for (int i = 1; i <= 3; i++) {
        // bind(0, ...) is the first "?"
        EXPECT_TRUE(insert->bind(0, i));
        EXPECT_TRUE(insert->bind(1, "row" + std::to_string(i)));
        EXPECT_TRUE(insert->exec());
        EXPECT_FALSE(insert->hasRows());
        insert->reset();
    }
    // Bindings survive a reset
    EXPECT_TRUE(insert->exec());
    insert->reset();
    // Three rows from the loop plus the repeated (3, "row3").
    EXPECT_EQ(count(db, "t"), 4);

    auto select = db.query("SELECT a, b FROM t WHERE a >= ? ORDER BY rowid;");
    ASSERT_TRUE(select);
    select->bind(0, 2);
    ASSERT_TRUE(select->exec());
    ASSERT_TRUE(select->hasRows());
    std::vector<std::string> rows;
    // exec() already stands on the first row, so the loop reads before it calls next(); a plain
    // while loop would lose "2:row2".
    do {
        rows.push_back(std::to_string(select->getInt32(0)) + ":" + select->getString(1));
    } while (select->next());
    EXPECT_EQ(rows, std::vector<std::string>({"2:row2", "3:row3", "3:row3"}));

    // The reset makes the statement ready for a new value. No row has a >= 100, and exec() still
    // succeeds: an empty result is told by hasRows(), not by an error.
    select->reset();
    select->bind(0, 100);
    EXPECT_TRUE(select->exec());
    EXPECT_FALSE(select->hasRows());

    // The statement has two parameters, at indexes 0 and 1.
    EXPECT_FALSE(insert->bind(5, 1)) << "no such parameter";
    auto constraint = db.query("INSERT INTO nosuchtable VALUES (1);");
    EXPECT_FALSE(constraint);
}

TEST_F(DatabaseFile, ValuesRoundTripWithTheirBitPatterns) {
    Database db;
    ASSERT_TRUE(db.open(m_path));
    run(db,
        "CREATE TABLE v (i INTEGER, u INTEGER, l INTEGER, ul INTEGER, d REAL, b INTEGER, s TEXT, c TEXT, bl "
        "BLOB, n TEXT);");

    const std::string text = "it's \"quoted\"; DROP TABLE v; --";
    // The zero bytes show that the length comes from the vector and not from a terminator.
    const std::vector<std::uint8_t> blob = {0x00, 0xFF, 0x00, 0x10};
    auto q = db.query("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->bind(0, -7));
    EXPECT_TRUE(q->bind(1, 4294967295u));
    // Compared with the int64_t minimum further down, which holds where long has 64 bits.
    EXPECT_TRUE(q->bind(2, std::numeric_limits<long>::min()));
    // SQLite integers are signed 64-bit, so this value is stored as -1. getUInt64() turns the same
    // bits back into the maximum, while getInt64() shows -1.
    EXPECT_TRUE(q->bind(3, std::numeric_limits<unsigned long>::max()));
    EXPECT_TRUE(q->bind(4, 16.25));
    EXPECT_TRUE(q->bind(5, true));
    EXPECT_TRUE(q->bind(6, text));
    EXPECT_TRUE(q->bind(7, "const char*"));
    EXPECT_TRUE(q->bind(8, blob));
    // bind() with an index alone stores NULL.
    EXPECT_TRUE(q->bind(9));
    ASSERT_TRUE(q->exec()) << db.lastError();

    // typeof(u) comes last, at index 10, and shows that the unsigned value was stored as an
    // integer and not as text.
    auto r = db.query("SELECT i, u, l, ul, d, b, s, c, bl, n, typeof(u) FROM v;");
    ASSERT_TRUE(r && r->exec() && r->hasRows());
    EXPECT_EQ(r->getInt32(0), -7);
    EXPECT_EQ(r->getInt32(1), -1) << "4294967295 is stored as -1";
    EXPECT_EQ(r->getUInt32(1), 4294967295u);
    EXPECT_EQ(r->getInt64(2), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r->getInt64(3), -1);
    EXPECT_EQ(r->getUInt64(3), std::numeric_limits<std::uint64_t>::max());
    EXPECT_DOUBLE_EQ(r->getFloat(4), 16.25);
    EXPECT_TRUE(r->getBool(5));
    EXPECT_EQ(r->getString(6), text) << "bound text is stored verbatim";
    EXPECT_EQ(r->getString(7), "const char*");
    EXPECT_EQ(r->getBlob(8), blob);
    EXPECT_TRUE(r->isNull(9));
    EXPECT_FALSE(r->isNull(6));
    // NULL reads as 0 or as an empty blob, but getString() throws. Test isNull() first where a
    // text column may be NULL.
    EXPECT_EQ(r->getInt32(9), 0);
    EXPECT_TRUE(r->getBlob(9).empty());
    EXPECT_THROW(r->getString(9), std::logic_error);
    EXPECT_EQ(r->getString(10), "integer");
    // The table still exists with its one row, so the DROP TABLE inside the bound text was never
    // run.
    EXPECT_EQ(count(db, "v"), 1);
}

TEST_F(DatabaseFile, TextBindsAreCopied) {
    Database db;
    ASSERT_TRUE(db.open(m_path));
    run(db, "CREATE TABLE t (s TEXT, b BLOB);");
    auto q = db.query("INSERT INTO t VALUES (?, ?);");
    ASSERT_TRUE(q);
    {
        // Both the text and the bytes are gone before the statement runs
        std::string temporary(100, 'x');
        std::vector<std::uint8_t> bytes(100, 0x42);
        // The joined string is a temporary that dies at the end of this line, so bind() has to
        // take its own copy.
        q->bind(0, temporary + "-suffix");
        q->bind(1, bytes);
        // Overwriting with the same length normally reuses the memory, so a bind that kept a
        // pointer to bytes would store zeros instead of 0x42.
        temporary.assign(100, 'y');
        bytes.assign(100, 0x00);
    }
    std::string other(200, 'z');  // reuse of the freed memory would show up here
    ASSERT_TRUE(q->exec());

    auto r = db.query("SELECT s, b FROM t;");
    ASSERT_TRUE(r && r->exec() && r->hasRows());
    EXPECT_EQ(r->getString(0), std::string(100, 'x') + "-suffix");
    EXPECT_EQ(r->getBlob(1), std::vector<std::uint8_t>(100, 0x42));
}

// Walks the key store through create, read, update, missing and duplicate keys, then reopens the
// file to check that the values persist.
TEST_F(DatabaseFile, InternalConfigKeys) {
    Database db;
    ASSERT_TRUE(db.open(m_path));
    {
        InternalConfigManager config(db);
        config.initDatabaseTable();
        EXPECT_FALSE(config.keyExist("StackVersion"));
        EXPECT_TRUE(config.createKey("StackVersion", "1.0.0"));
        EXPECT_TRUE(config.createKey("LastRegistrationStatus", "Accepted"));
        EXPECT_TRUE(config.keyExist("StackVersion"));

        // Starts from a text that is not stored, so the check proves that getKey() wrote to it.
        std::string value = "unchanged";
        EXPECT_TRUE(config.getKey("StackVersion", value));
        EXPECT_EQ(value, "1.0.0");

        EXPECT_TRUE(config.setKey("StackVersion", "1.1.0"));
        EXPECT_TRUE(config.getKey("StackVersion", value));
        EXPECT_EQ(value, "1.1.0");

        // A missing key: the query ran, the value stays, a warning is logged
        testing::internal::CaptureStdout();
        value = "unchanged";
        EXPECT_TRUE(config.getKey("Nope", value));
        // Ends the capture before the checks, so that their failure messages reach the real
        // output.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(value, "unchanged");
        EXPECT_NE(out.find("[WARNING]"), std::string::npos) << out;
        EXPECT_NE(out.find("Key [Nope] does not exist: "), std::string::npos) << out;

        // setKey of a missing key succeeds and creates nothing
        EXPECT_TRUE(config.setKey("Nope", "x"));
        EXPECT_FALSE(config.keyExist("Nope"));

        // No uniqueness: a second createKey adds a row; setKey updates both
        EXPECT_TRUE(config.createKey("TotalUpTime", "1"));
        EXPECT_TRUE(config.createKey("TotalUpTime", "2"));
        EXPECT_TRUE(config.setKey("TotalUpTime", "3"));
        // Counts only rows that hold the new value, so 2 means both duplicates were updated.
        // count(*) gives one row even when nothing matches.
        auto q = db.query("SELECT count(*) FROM InternalConfig WHERE key='TotalUpTime' AND value='3';");
        ASSERT_TRUE(q && q->exec());
        EXPECT_EQ(q->getInt32(0), 2);

        // Keys are data: quotes and SQL in them stay harmless
        EXPECT_TRUE(config.createKey("a'; DROP TABLE InternalConfig; --", "v"));
        EXPECT_TRUE(config.keyExist("a'; DROP TABLE InternalConfig; --"));
    }
    // The block above has ended, so config and the count statement are gone before the connection
    // closes.
    ASSERT_TRUE(db.close());

    // Values survive a restart, and a second initialisation keeps them
    Database again;
    ASSERT_TRUE(again.open(m_path));
    InternalConfigManager config(again);
    // Runs on a table that already has rows; it must leave them in place because it is called at
    // each start.
    config.initDatabaseTable();
    std::string value;
    EXPECT_TRUE(config.getKey("LastRegistrationStatus", value));
    EXPECT_EQ(value, "Accepted");
}

// Without a connection, a true result from createKey() or setKey() does not mean that a row was
// stored; keyExist() tells the difference.
TEST(InternalConfigWithoutDatabase, WritesSucceedAndNothingExists) {
    Database closed;
    InternalConfigManager config(closed);
    config.initDatabaseTable();
    EXPECT_FALSE(config.keyExist("k"));
    EXPECT_TRUE(config.createKey("k", "v"));
    EXPECT_TRUE(config.setKey("k", "v"));
    std::string value = "unchanged";
    EXPECT_TRUE(config.getKey("k", value));
    // getKey() returned true without finding anything, so callers should give the variable a
    // sensible value beforehand.
    EXPECT_EQ(value, "unchanged");
}
