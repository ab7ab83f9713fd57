/*
 * Exercises the SQLite wrapper on real files in scratch directories: results, bindings, error
 * state, transactions and file handling. Running a query leaves its rows and column names in the
 * wrapper, where the next query replaces them, and an error state stays until perror prints it.
 * Changes wait in an open transaction until commit, so tests about what reached the disk read the
 * file through sqliteTool instead. Two tests open the service's own database to check file modes
 * and locks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "fd_capture.h"
#include "scratch_dir.h"
#include "sqlite_shm_lock.h"
#include "db_test_support.h"
#include "kesl/database/sqlite3_wrapper.h"

namespace {

class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_db = std::make_unique<SQLITE3>((m_dir / "w.db").string());
        run("CREATE TABLE t (a INTEGER, b TEXT);");
        // Commits the table so that it does not share a transaction with the test's own changes.
        ASSERT_EQ(m_db->commit(), 0);
    }

    // Returns 0 on success and 1 on failure. Bindings are passed as text whatever the column type.
    int run(std::string const& sql, std::vector<std::string> const& bindings = {}) {
        SQLITE3_QUERY query(sql);
        query.bindings = bindings;
        return m_db->execute(query);
    }

    // Declared before m_db, so the connection is destroyed first, while the directory object still
    // exists.
    testdir::ScratchDir m_dir;
    std::unique_ptr<SQLITE3> m_db;
};

// The first SELECT fills the result so that leftovers would show. Column names are cleared as
// well, so they cannot be taken from a query without rows.
TEST_F(WrapperTest, SelectWithoutRowsLeavesResultEmpty) {
    ASSERT_EQ(run("INSERT INTO t VALUES (1, 'x');"), 0);
    ASSERT_EQ(run("SELECT a, b FROM t;"), 0);
    ASSERT_EQ(m_db->copy_result()->size(), 1u);
    ASSERT_EQ(run("SELECT a, b FROM t WHERE a = 2;"), 0);
    EXPECT_TRUE(m_db->copy_result()->empty());
    EXPECT_TRUE(m_db->copy_column_names()->empty());
}

// Values arrive as text: SQL NULL becomes the word NULL and the number 7 becomes "7".
TEST_F(WrapperTest, NullValuesReadAsText) {
    ASSERT_EQ(run("INSERT INTO t VALUES (NULL, NULL);"), 0);
    ASSERT_EQ(run("SELECT a, b, 7 AS seven FROM t;"), 0);
    auto const rows = m_db->copy_result();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0], (SQLite3Row{"NULL", "NULL", "7"}));
    EXPECT_EQ(*m_db->copy_column_names(), (std::vector<std::string>{"a", "b", "seven"}));
}

// Too few bindings stop the statement before it runs, while surplus ones are ignored. rowsAfter
// counts over the whole loop: 0 after the refused insert, then 1, then 2.
TEST_F(WrapperTest, BindingCounts) {
    struct Case {
        char const* sql;
        std::vector<std::string> bindings;
        int result;
        SQLite3ErrorE state;
        size_t rowsAfter;
    };
    Case const cases[] = {
        {"INSERT INTO t VALUES (?, ?);", {"1"}, 1, SQLite3ErrorE::BindingFailure, 0},
        {"INSERT INTO t VALUES (?, 'b');", {"2", "ignored"}, 0, SQLite3ErrorE::None, 1},
        {"INSERT INTO t VALUES (?, ?);", {"3", "c"}, 0, SQLite3ErrorE::None, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(run(c.sql, c.bindings), c.result);
        EXPECT_EQ(m_db->errorState(), c.state);
        // perror is called for its reset, so that the first case's failure does not show up as the
        // state of the second. The capture keeps its text out of the test output.
        testfd::FdCapture err(2);
        m_db->perror();
        err.finish();
        ASSERT_EQ(run("SELECT COUNT(*) FROM t;"), 0);
        EXPECT_EQ((*m_db->copy_result())[0][0], std::to_string(c.rowsAfter));
    }
}

TEST_F(WrapperTest, PerrorPrintsOnceThenResets) {
    EXPECT_EQ(run("SELEKT 1;"), 1);
    EXPECT_EQ(m_db->errorState(), SQLite3ErrorE::SqlError);
    // The state is sticky: a later success does not clear it.
    EXPECT_EQ(run("SELECT 1;"), 0);
    EXPECT_EQ(m_db->errorState(), SQLite3ErrorE::SqlError);

    testfd::FdCapture first(2);
    m_db->perror();
    std::string const printed = first.finish();
    EXPECT_NE(printed.find("syntax error"), std::string::npos) << printed;
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_EQ(m_db->errorState(), SQLite3ErrorE::None);

    // With the state back at None there is nothing left to print.
    testfd::FdCapture second(2);
    m_db->perror();
    EXPECT_EQ(second.finish(), "");
}

// Keeps the permission bits and drops the file type. A missing file gives -1, which cannot match
// an expected mode.
int modeOf(std::filesystem::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(Wrapper, DatabaseFilesAreOwnerOnly) {
    // The service's database holds the card store; a file from an earlier run may be readable by all.
    testdir::ScratchDir dir;
    // SQLite accepts an empty file as a new database. The mode is set explicitly afterwards
    // because the umask decides what a new file gets.
    testdir::writeFile(dir / "old.db", "");
    std::filesystem::permissions(dir / "old.db", std::filesystem::perms(0644));
    for (char const* name : {"database", "old.db"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(dbtest::openAt(dir / name), zyl::ErrorE::Ok);
        // The write makes sure the -wal and -shm files exist. They are checked before closing,
        // since SQLite normally removes them with the last connection.
        dbtest::exec("INSERT INTO rfid_cards (uid, added_at) VALUES ('04A1B2C3', 1);");
        for (char const* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(modeOf((dir / name).string() + suffix), 0600) << suffix;
        }
        dbtest::closeDatabase();
    }
}

TEST(Wrapper, ASecondConnectionKeepsTheFirstOnesLocks) {
    // Another program must keep seeing the service's database in use while a second connection
    // opens beside it.
    testdir::ScratchDir dir;
    const std::string path = (dir / "database").string();
    ASSERT_EQ(dbtest::openAt(path), zyl::ErrorE::Ok);
    dbtest::exec("INSERT INTO rfid_cards (uid, added_at) VALUES ('04A1B2C3', 1);");
    // Without this check, a lock that was not held at all would be mistaken for one lost through
    // the second connection.
    ASSERT_TRUE(testdir::shmInUseLockHeld(path));
    {
        SQLITE3 second(path);
        ASSERT_TRUE(second.connected());
        // A read makes the second connection really use the shared files; merely opening SQLite
        // may not touch them.
        EXPECT_EQ(second.execute(SQLITE3_QUERY("SELECT count(*) FROM rfid_cards;")), 0);
        EXPECT_TRUE(testdir::shmInUseLockHeld(path));
    }
    dbtest::closeDatabase();
}

TEST(Wrapper, StateTexts) {
    // Reached through the wrapper: no connection, then a failed open.
    SQLITE3 unconnected("");
    SQLITE3_QUERY query("SELECT 1;");
    EXPECT_EQ(unconnected.execute(query), 1);
    EXPECT_EQ(unconnected.errorState(), SQLite3ErrorE::NotConnected);
    testfd::FdCapture err(2);
    unconnected.perror();
    EXPECT_EQ(err.finish(), "No database connected\n");

    testdir::ScratchDir dir;
    testdir::writeFile(dir / "file", "x");
    // A path below a regular file cannot be opened whatever rights the user has, so this fails for
    // root too.
    EXPECT_FALSE(unconnected.connect((dir / "file" / "db").string()));
    EXPECT_EQ(unconnected.errorState(), SQLite3ErrorE::OpenFailure);
    EXPECT_FALSE(unconnected.connected());
    testfd::FdCapture err2(2);
    unconnected.perror();
    EXPECT_EQ(err2.finish(), "SQLITE DATABASE OPEN FAILURE\n");
}

TEST(Wrapper, ConstructorThrowsWhenTheFileCannotBeOpened) {
    testdir::ScratchDir dir;
    testdir::writeFile(dir / "file", "x");
    try {
        SQLITE3 db((dir / "file" / "db").string());
        // Without this line, a constructor that did not throw would let the test pass. connect()
        // reports the same failure by returning false.
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Unable to open database");
    }
}

TEST(Wrapper, UncommittedChangeIsDiscardedAtDestruction) {
    testdir::ScratchDir dir;
    std::string const path = (dir / "d.db").string();
    {
        SQLITE3 db(path);
        ASSERT_EQ(db.execute(SQLITE3_QUERY("CREATE TABLE t (a TEXT);")), 0);
        ASSERT_EQ(db.commit(), 0);
        ASSERT_EQ(db.execute(SQLITE3_QUERY("INSERT INTO t VALUES ('kept');")), 0);
        ASSERT_EQ(db.commit(), 0);
        // Left uncommitted on purpose: the end of the block destroys the connection, and only the
        // committed row may remain.
        ASSERT_EQ(db.execute(SQLITE3_QUERY("INSERT INTO t VALUES ('lost');")), 0);
    }
    EXPECT_EQ(dbtest::sqliteTool(path, "SELECT a FROM t;"), "kept");
}

TEST(Wrapper, BoundTextIsDataAndIsCopied) {
    testdir::ScratchDir dir;
    SQLITE3 db((dir / "b.db").string());
    ASSERT_EQ(db.execute(SQLITE3_QUERY("CREATE TABLE t (a TEXT);")), 0);
    std::string const hostile = "x'); DROP TABLE t; --";
    {
        SQLITE3_QUERY query("INSERT INTO t VALUES (?);");
        query.add_binding(hostile);
        ASSERT_EQ(db.execute(query), 0);
    }
    {
        SQLITE3_QUERY query("INSERT INTO t VALUES (?);");
        // The temporary string is gone before execute runs, so the query has to hold its own copy.
        query.add_binding(zyl::String("second"));
        ASSERT_EQ(db.execute(query), 0);
    }
    ASSERT_EQ(db.commit(), 0);
    ASSERT_EQ(db.execute(SQLITE3_QUERY("SELECT a FROM t ORDER BY rowid;")), 0);
    EXPECT_EQ(*db.copy_result(), (SQLite3Rows{{hostile}, {"second"}}));
}

TEST(Wrapper, RawSqlRunsSeveralStatements) {
    testdir::ScratchDir dir;
    SQLITE3 db((dir / "r.db").string());
    // The result belongs to the last statement, the SELECT. This overload's outcome is read from
    // errorState.
    db.execute(std::string("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (4); SELECT a, NULL FROM t;"));
    EXPECT_EQ(db.errorState(), SQLite3ErrorE::None);
    EXPECT_EQ(*db.copy_result(), (SQLite3Rows{{"4", "NULL"}}));
    db.execute(std::string("SELECT missing FROM nowhere;"));
    EXPECT_EQ(db.errorState(), SQLite3ErrorE::SqlError);
    EXPECT_NE(db.lastErrorMessage().find("no such"), std::string::npos) << db.lastErrorMessage();
}

TEST(Wrapper, CommitFailureBeginsNoTransaction) {
    testdir::ScratchDir dir;
    SQLITE3 db((dir / "c.db").string());
    // Succeeds without any change made, because a transaction is already open.
    ASSERT_EQ(db.commit(), 0);
    db.execute(std::string("COMMIT;"));  // leaves the connection without a transaction
    // Clears any state left behind, so the SqlError below comes from commit() itself.
    db.perror();
    EXPECT_EQ(db.commit(), 1);
    EXPECT_EQ(db.errorState(), SQLite3ErrorE::SqlError);
    // Autocommit mode: the change is on disk without a commit.
    ASSERT_EQ(db.execute(SQLITE3_QUERY("CREATE TABLE t (a INTEGER);")), 0);
    EXPECT_EQ(dbtest::sqliteTool(dir / "c.db", "SELECT name FROM sqlite_master;"), "t");
}

TEST(Wrapper, TypeKeywords) {
    struct Case {
        SQLite3TypeE type;
        char const* text;
    };
    // The values 0 and 9 name no type and must still give a text.
    Case const cases[] = {
        {SQLite3TypeE::Integer, "INTEGER"}, {SQLite3TypeE::Real, "REAL"}, {SQLite3TypeE::Text, "TEXT"},
        {SQLite3TypeE::Blob, "BLOB"},       {SQLite3TypeE::Null, "NULL"}, {static_cast<SQLite3TypeE>(0), "UNKNOWN"},
        {static_cast<SQLite3TypeE>(9), "UNKNOWN"},
    };
    for (auto const& c : cases) {
        EXPECT_STREQ(zyl::string::toString<SQLite3TypeE>(c.type).c_str(), c.text);
    }
}

}  // namespace
