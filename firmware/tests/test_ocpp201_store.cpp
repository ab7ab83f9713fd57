// The OCPP 2.0.1 transaction store on a real SQLite file: event numbers fixed when made and kept
// across reopening, order, the bound, attempts, the transaction-id counter and what a
// transaction's later events need (its token type, its remote start).

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "db_test_support.h"
#include "kesl/ocpp201/ocpp201_transaction_store.h"
#include "scratch_dir.h"

namespace {

using kesl::Ocpp201ConnectorTransaction;
using kesl::Ocpp201TransactionStore;

// Each test has its own scratch folder, so a store starts without a file unless the test writes
// one first. A restart is imitated by letting one store object go out of scope and building
// another on the same path.
class Ocpp201Store : public ::testing::Test {
protected:
    // The fixture doesn't create the "ocpp" folder, so a plain open() has to cope with a missing
    // parent. Tests that write the database beforehand create the folder themselves.
    std::filesystem::path file() const { return m_dir / "ocpp" / "ocpp201-transactions.db"; }
    static Ocpp201ConnectorTransaction transaction(int evse, const char* id) {
        Ocpp201ConnectorTransaction tx;
        tx.evseId = evse;
        tx.transactionId = id;
        tx.idTag = "CARD";
        return tx;
    }
    // The transaction is passed by reference because append moves its nextSeqNo on, and the tests
    // read that number afterwards. closes ends the transaction with this event; optional allows
    // the store to refuse the event once it is full.
    static bool add(Ocpp201TransactionStore& store, Ocpp201ConnectorTransaction& tx, bool closes = false,
                    bool optional = false) {
        // The payload comes from a callback because the number is known only when the store
        // assigns it. The text then carries the same number as the stored row, which drain checks.
        return store.append(tx, closes, optional, [&](int32_t seqNo) {
            return R"({"transactionId":")" + tx.transactionId + R"(","seqNo":)" + std::to_string(seqNo) + "}";
        });
    }
    // "<transaction>/<seqNo>" of every waiting event, oldest first, emptying the store.
    static std::vector<std::string> drain(Ocpp201TransactionStore& store) {
        std::vector<std::string> out;
        // front() leaves the event in the store, so the loop ends only because each round pops the
        // id it has just read.
        while (auto head = store.front()) {
            out.push_back(head.value().transactionId + "/" + std::to_string(head.value().seqNo));
            EXPECT_NE(head.value().payload.find("\"seqNo\":" + std::to_string(head.value().seqNo)), std::string::npos);
            store.pop(head.value().id);
        }
        return out;
    }

    testdir::ScratchDir m_dir;
};

// Two transactions are interleaved so that the order of the queue and the numbering of each
// transaction can be told apart. Before the reopening the queue is A/0, B/0, A/1, and the closing
// event then adds A/2.
TEST_F(Ocpp201Store, NumbersStayContiguousAndInOrderAcrossReopening) {
    {
        Ocpp201TransactionStore store(file());
        ASSERT_TRUE(store.open());
        Ocpp201ConnectorTransaction a = transaction(1, "A");
        Ocpp201ConnectorTransaction b = transaction(2, "B");
        ASSERT_TRUE(add(store, a));
        ASSERT_TRUE(add(store, b));
        ASSERT_TRUE(add(store, a));
        // The flag changes without a new event, so saveTransaction has to carry it to the file.
        // The number must stay at 2 through that save.
        a.reportRecorded = true;
        store.saveTransaction(a);
        EXPECT_EQ(a.nextSeqNo, 2);
    }
    Ocpp201TransactionStore store(file());
    ASSERT_TRUE(store.open());
    std::vector<Ocpp201ConnectorTransaction> open = store.openTransactions();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].transactionId, "A");
    EXPECT_EQ(open[0].nextSeqNo, 2);
    EXPECT_TRUE(open[0].reportRecorded);
    EXPECT_EQ(open[1].nextSeqNo, 1);
    EXPECT_FALSE(open[1].reportRecorded);
    // The transaction read back from the file continues at number 2. Closing it takes A off the
    // list of open transactions, while its events still wait to be sent.
    ASSERT_TRUE(add(store, open[0], true));
    EXPECT_EQ(drain(store), (std::vector<std::string>{"A/0", "B/0", "A/1", "A/2"}));
    // Draining removes events, not transactions: B is still open although nothing of it is
    // waiting.
    open = store.openTransactions();
    ASSERT_EQ(open.size(), 1u) << "the ended transaction is gone";
    EXPECT_EQ(open[0].transactionId, "B");
}

TEST_F(Ocpp201Store, PastTheBoundOnlyStartsAndEndsAreKept) {
    // A bound of 2 lets the test reach the limit with its second event.
    Ocpp201TransactionStore store(file(), 2);
    ASSERT_TRUE(store.open());
    Ocpp201ConnectorTransaction tx = transaction(1, "T");
    ASSERT_TRUE(add(store, tx));
    ASSERT_TRUE(add(store, tx, false, true));
    EXPECT_TRUE(store.full());
    // If the refused event had used up number 2, the closing event below would become T/3 and
    // leave a gap in the sequence.
    EXPECT_FALSE(add(store, tx, false, true)) << "an optional event past the bound";
    EXPECT_EQ(tx.nextSeqNo, 2) << "a refused event takes no number";
    // The closing event isn't optional, so it is stored as a third event in a store bounded at 2.
    ASSERT_TRUE(add(store, tx, true));
    EXPECT_EQ(drain(store), (std::vector<std::string>{"T/0", "T/1", "T/2"}));
}

// An open transaction's last record (its last event's time and register) and its start register
// are kept with it; a store of the layout before them gets their columns, empty, and keeps its
// transactions
TEST_F(Ocpp201Store, TheLastRecordIsKeptAcrossReopeningAndAnOlderStoreGetsItsColumns) {
    // SQLite doesn't create missing folders, and here the file is written before a store has run.
    std::filesystem::create_directories(file().parent_path());
    dbtest::sqliteTool(file(),
                       "CREATE TABLE OpenTransactions (evse INTEGER PRIMARY KEY, transactionId TEXT NOT NULL, idTag "
                       "TEXT NOT NULL, nextSeqNo INTEGER NOT NULL, reportRecorded INTEGER NOT NULL);"
                       "INSERT INTO OpenTransactions VALUES (2, 'OLD-2', 'CARD', 4, 1);");
    {
        Ocpp201TransactionStore store(file());
        ASSERT_TRUE(store.open());
        const std::vector<Ocpp201ConnectorTransaction> old = store.openTransactions();
        ASSERT_EQ(old.size(), 1u);
        EXPECT_EQ(old[0].transactionId, "OLD-2");
        EXPECT_EQ(old[0].nextSeqNo, 4);
        // What the old table never held reads as unknown: 0 for the time and the report row, unset
        // for both registers. Unset keeps a missing register apart from a meter that really stands
        // at 0.
        EXPECT_EQ(old[0].lastRecordTime, 0);
        EXPECT_FALSE(old[0].lastMeter);
        EXPECT_FALSE(old[0].startMeter);
        EXPECT_EQ(old[0].reportRow, 0u);
        Ocpp201ConnectorTransaction tx = transaction(1, "1-1");
        tx.lastRecordTime = 1767323045;
        tx.lastMeter = 1234.5;
        tx.startMeter = 1200.25;
        tx.reportRow = 70001ul;
        ASSERT_TRUE(add(store, tx));
    }
    Ocpp201TransactionStore store(file());
    ASSERT_TRUE(store.open());
    const std::vector<Ocpp201ConnectorTransaction> open = store.openTransactions();
    ASSERT_EQ(open.size(), 2u);
    // The list goes by evse and not by age: evse 1 was added after evse 2 and still comes first.
    EXPECT_EQ(open[0].transactionId, "1-1");
    EXPECT_EQ(open[0].lastRecordTime, 1767323045);
    ASSERT_TRUE(open[0].lastMeter);
    EXPECT_DOUBLE_EQ(open[0].lastMeter.value(), 1234.5);
    ASSERT_TRUE(open[0].startMeter);
    EXPECT_DOUBLE_EQ(open[0].startMeter.value(), 1200.25);
    EXPECT_EQ(open[0].reportRow, 70001ul);
    // Adding a transaction with a full record leaves the older row's empty columns as they were.
    EXPECT_EQ(open[1].lastRecordTime, 0);
    EXPECT_FALSE(open[1].startMeter);
}

TEST_F(Ocpp201Store, AttemptsAreCountedOnTheStoredEvent) {
    Ocpp201TransactionStore store(file());
    ASSERT_TRUE(store.open());
    Ocpp201ConnectorTransaction tx = transaction(1, "T");
    ASSERT_TRUE(add(store, tx));
    const int64_t id = store.front().value().id;
    EXPECT_EQ(store.countAttempt(id), 1u);
    EXPECT_EQ(store.countAttempt(id), 2u);
    // The first store is still open here, so the second one sees the count only if countAttempt
    // has already written it to the file.
    Ocpp201TransactionStore again(file());
    ASSERT_TRUE(again.open());
    EXPECT_EQ(again.front().value().attempts, 2u);
}

// The counter is shared by both evses and kept in the file. The clock only seeds it: the same time
// asked twice gives 1700000000 and then 1700000001, and an earlier time after reopening gives
// 1700000002.
TEST_F(Ocpp201Store, TransactionIdsNeverRepeatWhateverTheClockSays) {
    {
        Ocpp201TransactionStore store(file());
        ASSERT_TRUE(store.open());
        EXPECT_EQ(store.nextTransactionId(1, 1700000000), "1700000000-1") << "seeded from the clock when new";
        EXPECT_EQ(store.nextTransactionId(2, 1700000000), "1700000001-2");
    }
    Ocpp201TransactionStore store(file());
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.nextTransactionId(1, 1600000000), "1700000002-1") << "a clock set back after a restart";
}

// The second transaction sets neither member, which shows that the defaults also survive and that
// the remote start of evse 1 doesn't leak into evse 2.
TEST_F(Ocpp201Store, TheTokenTypeAndTheRemoteStartSurviveReopening) {
    {
        Ocpp201TransactionStore store(file());
        ASSERT_TRUE(store.open());
        Ocpp201ConnectorTransaction tx = transaction(1, "R");
        tx.idTokenType = "Central";
        tx.hasRemoteStartId = true;
        tx.remoteStartId = 42;
        ASSERT_TRUE(add(store, tx));
        Ocpp201ConnectorTransaction plain = transaction(2, "P");
        ASSERT_TRUE(add(store, plain));
    }
    Ocpp201TransactionStore store(file());
    ASSERT_TRUE(store.open());
    const std::vector<Ocpp201ConnectorTransaction> open = store.openTransactions();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].idTokenType, "Central");
    EXPECT_TRUE(open[0].hasRemoteStartId);
    EXPECT_EQ(open[0].remoteStartId, 42);
    EXPECT_EQ(open[1].idTokenType, "");
    EXPECT_FALSE(open[1].hasRemoteStartId);
}

TEST_F(Ocpp201Store, AStoreOfAnEarlierReleaseKeepsItsTransactionsAndLearnsTheNewMembers) {
    // The old table is made with plain SQLite calls, without the store, so open() meets a layout
    // it did not create itself.
    std::filesystem::create_directories(file().parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE OpenTransactions (evse INTEGER PRIMARY KEY, transactionId TEXT NOT NULL, "
                           "idTag TEXT NOT NULL, nextSeqNo INTEGER NOT NULL, reportRecorded INTEGER NOT NULL);"
                           "INSERT INTO OpenTransactions VALUES (1, 'OLD', 'CARD', 3, 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The connection is closed before the store opens the file, so that no second handle is left
    // on it.
    sqlite3_close(db);
    {
        Ocpp201TransactionStore store(file());
        ASSERT_TRUE(store.open());
        std::vector<Ocpp201ConnectorTransaction> open = store.openTransactions();
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].transactionId, "OLD");
        EXPECT_EQ(open[0].nextSeqNo, 3);
        EXPECT_EQ(open[0].idTokenType, "");
        // Writing a member the old table had no column for proves that the column can be used, not
        // just read as empty. The append also moves the number from 3 to 4.
        open[0].idTokenType = "Local";
        ASSERT_TRUE(add(store, open[0]));
    }
    Ocpp201TransactionStore store(file());
    ASSERT_TRUE(store.open());
    const std::vector<Ocpp201ConnectorTransaction> open = store.openTransactions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].idTokenType, "Local");
    EXPECT_EQ(open[0].nextSeqNo, 4);
}

TEST_F(Ocpp201Store, AFileThatCannotBeOpenedLeavesTheStoreClosed) {
    // A regular file with the folder's name makes it impossible to create the database below it,
    // whatever rights the test runs with.
    testdir::writeFile(m_dir / "ocpp", "a file where the folder should be");
    Ocpp201TransactionStore store(file());
    EXPECT_FALSE(store.open());
    Ocpp201ConnectorTransaction tx = transaction(1, "T");
    // After a failed open() the calls still return: append reports false and front() is empty, so
    // a caller needs no separate check before using them.
    EXPECT_FALSE(add(store, tx));
    EXPECT_FALSE(store.front());
}

}  // namespace
