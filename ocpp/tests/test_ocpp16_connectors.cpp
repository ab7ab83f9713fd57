// Connector records in a real SQLite file: the table's layout, reload after a restart, the
// repairs of a table that does not match the configuration, and saves from two threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chargepoint/ocpp16/connector/connectors.h"
#include "database/database.h"
#include "scratch_dir.h"
#include "support/ocpp16_config_doubles.h"
#include "tools/helpers/timer_pool.h"
#include "x509_test_pki.h"

using ocpp::chargepoint::Connector;
using ocpp::chargepoint::Connectors;
using namespace ocpp::types::ocpp16;

namespace {

// SQLite keeps the text of a CREATE TABLE statement as it was given, so the comparison with this
// string covers column order, declared types and spacing, not just the set of columns. The closing
// newline is the one the sqlite3 tool prints after a row. A new column must be added here, in
// defaultRows() and in FILLED.
const std::string DDL =
    "CREATE TABLE Connectors ([id] INT UNSIGNED,[availability] INT,[status] INT,[last_notified_status] INT,"
    "[transaction_id] INT,[transaction_id_offline] INT,[transaction_start] BIGINT,"
    "[transaction_id_tag] VARCHAR(20),[transaction_parent_id_tag] VARCHAR(20),[reservation_id] INT,"
    "[reservation_id_tag] VARCHAR(20),[reservation_parent_id_tag] VARCHAR(20),[reservation_expiry_date] BIGINT,"
    "[transaction_last_record] BIGINT,[transaction_last_meter] INT,[transaction_id_offline_start] BIGINT,"
    "[transaction_start_key] BIGINT,[transaction_id_offline_start_key] BIGINT,PRIMARY KEY([id]))\n";

/** Rows of a fresh table for ids 0 to count - 1, as rows() prints them */
std::string defaultRows(unsigned int count) {
    // The sqlite3 tool separates the 18 columns with '|' and prints an empty text as nothing.
    // After the id come availability 1 (Operative), five zeros, two empty transaction tags,
    // reservation id 0, two empty reservation tags and six zeros.
    std::string rows;
    for (unsigned int id = 0; id < count; id++) {
        rows += std::to_string(id) + "|1|0|0|0|0|0|||0|||0|0|0|0|0|0\n";
    }
    return rows;
}

/** One run of the stack on the database file */
class StackRun {
public:
    // Members are built in declaration order, so the database and the timers exist when their
    // references go to connectors, and connectors is destroyed before them. The configuration
    // belongs to the fixture and outlives the runs.
    StackRun(const std::string& path, ocpp16test::OcppConfig& config) : connectors(config, database, timers) {
        // The database must be open before initDatabaseTable() can create, load or repair the
        // table. A test simulates a restart by destroying one StackRun and building another on the
        // same path.
        EXPECT_TRUE(database.open(path));
        connectors.initDatabaseTable();
    }
    ocpp::database::Database database;
    ocpp::helpers::TimerPool timers;
    Connectors connectors;
};

// GoogleTest builds a new fixture object for each test, so each test starts with its own scratch
// directory and no database file.
class ConnectorsTest : public ::testing::Test {
protected:
    // Reads and changes the file with the sqlite3 command line tool, so expectations don't depend
    // on the database code under test. The statements stand inside double quotes on the command
    // line, so SQL texts passed in must use single quotes.
    std::string sql(const std::string& statements) {
        return x509test::mustRun("sqlite3 '" + path + "' \"" + statements + "\"");
    }
    // Without ORDER BY the order of the rows would be up to SQLite, and the comparisons of whole
    // texts need a fixed one.
    std::string rows() {
        return sql("SELECT * FROM Connectors ORDER BY id;");
    }
    std::string schema() { return sql("SELECT sql FROM sqlite_master WHERE name='Connectors';"); }

    /** Fills connector 1 with a transaction and connector 2 with a reservation, and saves both */
    void fill(Connectors& connectors) {
        // The pointer is dereferenced unchecked, so the configuration must have at least two
        // connectors when fill() runs. The reference is to the stack's own record, which
        // saveConnector() then writes out.
        Connector& one = *connectors.getConnector(1);
        one.availability = AvailabilityType::Inoperative;
        one.status = ChargePointStatus::Charging;
        one.last_notified_status = ChargePointStatus::Preparing;
        one.transaction_id = 42;
        // A negative value shows that the sign survives the trip through the column.
        one.transaction_id_offline = -3;
        one.transaction_id_offline_start = ocpp::types::DateTime(1700000100);
        one.transaction_start = ocpp::types::DateTime(1700000000);
        one.transaction_start_key = 1700000000123;
        one.transaction_id_offline_start_key = 1700000100456;
        one.transaction_id_tag = "TAG-0123456789-ABCDEFGH";  // longer than the declared 20: kept whole
        one.transaction_parent_id_tag = "PARENT";
        one.transaction_last_record = ocpp::types::DateTime(1700000300);
        one.transaction_last_meter = 4321;
        // No column holds the error code. It is set here so that the restart test can see it come
        // back as NoError.
        one.error_code = ChargePointErrorCode::GroundFailure;
        // In a helper function ASSERT_TRUE returns from the helper alone, so the calling test goes
        // on and its next comparison of rows fails too.
        ASSERT_TRUE(connectors.saveConnector(one));
        Connector& two = *connectors.getConnector(2);
        two.status = ChargePointStatus::Reserved;
        two.reservation_id = 7;
        two.reservation_id_tag = "RES";
        two.reservation_parent_id_tag = "RESPARENT";
        two.reservation_expiry_date = ocpp::types::DateTime(1800000000);
        // Connector 2 is saved by id and connector 1 by its record, so both overloads of
        // saveConnector() are used.
        ASSERT_TRUE(connectors.saveConnector(2u));
    }
    // Enumerations are stored as numbers: row 1 begins with availability 0 (Inoperative), status 2
    // (Charging) and last notified status 1 (Preparing), and row 2 has status 6 (Reserved). Row 0
    // keeps the defaults because fill() doesn't touch connector 0.
    static constexpr const char* FILLED =
        "0|1|0|0|0|0|0|||0|||0|0|0|0|0|0\n"
        "1|0|2|1|42|-3|1700000000|TAG-0123456789-ABCDEFGH|PARENT|0|||0|1700000300|4321|1700000100|1700000000123|"
        "1700000100456\n"
        "2|1|6|0|0|0|0|||7|RES|RESPARENT|1800000000|0|0|0|0|0\n";

    // Must be declared before path, whose initializer uses it.
    testdir::ScratchDir scratch;
    std::string path = (scratch / "ocpp16.db").string();
    ocpp16test::OcppConfig config;
};

}  // namespace

TEST_F(ConnectorsTest, FirstRunCreatesTheTableAndARestartLoadsIt) {
    {
        StackRun run(path, config);
        // The count leaves out connector 0, while the table has a row for it: two connectors give
        // the three rows 0, 1 and 2. Id 3 is thus the first invalid one, for which getConnector()
        // gives null and saveConnector() false.
        EXPECT_EQ(run.connectors.getCount(), 2u);
        EXPECT_TRUE(run.connectors.isValid(0));
        EXPECT_TRUE(run.connectors.isValid(2));
        EXPECT_FALSE(run.connectors.isValid(3));
        EXPECT_EQ(run.connectors.getConnector(3), nullptr);
        EXPECT_FALSE(run.connectors.saveConnector(3u));
        EXPECT_EQ(schema(), DDL);
        EXPECT_EQ(rows(), defaultRows(3));
        fill(run.connectors);
        EXPECT_EQ(rows(), FILLED);
    }
    StackRun run(path, config);
    // Read after the second run has loaded the table: a start on a matching table must leave its
    // rows as they were.
    EXPECT_EQ(rows(), FILLED);
    const Connector& one = *run.connectors.getConnector(1);
    EXPECT_EQ(one.availability, AvailabilityType::Inoperative);
    EXPECT_EQ(one.status, ChargePointStatus::Charging);
    EXPECT_EQ(one.last_notified_status, ChargePointStatus::Preparing);
    EXPECT_EQ(one.transaction_id, 42);
    EXPECT_EQ(one.transaction_id_offline, -3);
    EXPECT_EQ(one.transaction_id_offline_start.timestamp(), 1700000100);
    EXPECT_EQ(one.transaction_start.timestamp(), 1700000000);
    EXPECT_EQ(one.transaction_start_key, 1700000000123);
    EXPECT_EQ(one.transaction_id_offline_start_key, 1700000100456);
    EXPECT_EQ(one.transaction_id_tag, "TAG-0123456789-ABCDEFGH");
    EXPECT_EQ(one.transaction_parent_id_tag, "PARENT");
    EXPECT_EQ(one.transaction_last_record.timestamp(), 1700000300);
    EXPECT_EQ(one.transaction_last_meter, 4321);
    EXPECT_EQ(one.error_code, ChargePointErrorCode::NoError);  // not stored
    // The flag stays false after loading, although the status itself came back as Charging.
    EXPECT_FALSE(one.status_set);
    const Connector& two = *run.connectors.getConnector(2);
    EXPECT_EQ(two.status, ChargePointStatus::Reserved);
    EXPECT_EQ(two.reservation_id, 7);
    EXPECT_EQ(two.reservation_id_tag, "RES");
    EXPECT_EQ(two.reservation_parent_id_tag, "RESPARENT");
    EXPECT_EQ(two.reservation_expiry_date.timestamp(), 1800000000);
}

namespace {

// One way in which the table and the configuration can disagree at the second start. An empty
// change leaves the filled table alone, and connectors is the value of NumberOfConnectors for the
// second run, as text.
struct RepairCase {
    const char* name;
    /** Run on the filled table between the two runs */
    const char* change;
    const char* connectors;
    /** Rows after the second run; null: the filled rows */
    const char* rows;
};

}  // namespace

TEST_F(ConnectorsTest, TableNotMatchingTheConfigurationIsReset) {
    // The cases keep pointers into these strings, so they must be declared before the list and
    // outlive it. A configuration of N connectors expects N + 1 rows, which is why "1" goes with
    // two rows and "3" with four.
    const std::string two = defaultRows(2);
    const std::string three = defaultRows(3);
    const std::string four = defaultRows(4);
    // Replacing id 2 by id 5 keeps the number of rows at three, so comparing counts alone would
    // miss it. The last case has just two of the columns and loses its rows, whereas the tables of
    // the next test, which lack only the last columns, keep theirs.
    const std::vector<RepairCase> cases = {
        {"unchanged", "", "2", nullptr},
        {"fewer connectors", "", "1", two.c_str()},
        {"more connectors", "", "3", four.c_str()},
        {"row missing, count matching", "DELETE FROM Connectors WHERE id=2; INSERT INTO Connectors (id) VALUES (5);",
         "2", three.c_str()},
        {"row missing", "DELETE FROM Connectors WHERE id=0;", "2", three.c_str()},
        {"empty table", "DELETE FROM Connectors;", "2", three.c_str()},
        {"older layout", "DROP TABLE Connectors; CREATE TABLE Connectors ([id] INT, [status] INT);"
                         "INSERT INTO Connectors VALUES (0, 3); INSERT INTO Connectors VALUES (1, 3);"
                         "INSERT INTO Connectors VALUES (2, 3);",
         "2", three.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The run of the previous case has ended with its loop iteration, so the file can go and
        // this case begins without a table.
        std::filesystem::remove(path);
        // The previous case may have left another number of connectors, and fill() needs two.
        config.set("NumberOfConnectors", "2");
        {
            StackRun run(path, config);
            fill(run.connectors);
        }
        if (c.change[0] != '\0') {
            sql(c.change);
        }
        config.set("NumberOfConnectors", c.connectors);
        StackRun run(path, config);
        EXPECT_EQ(schema(), DDL);
        // A repair resets the whole table rather than the rows concerned: with "more connectors"
        // rows 1 and 2 lose their contents too, although their ids are still valid.
        EXPECT_EQ(rows(), c.rows ? c.rows : FILLED);
        EXPECT_EQ(run.connectors.getCount(), static_cast<unsigned int>(std::stoul(c.connectors)));
        const Connector& one = *run.connectors.getConnector(1);
        // The records in memory must agree with the table: after a reset connector 1 has
        // transaction 0, an empty tag and is Operative again.
        EXPECT_EQ(one.transaction_id, c.rows ? 0 : 42);
        EXPECT_EQ(one.transaction_id_tag, c.rows ? "" : "TAG-0123456789-ABCDEFGH");
        EXPECT_EQ(one.availability, c.rows ? AvailabilityType::Operative : AvailabilityType::Inoperative);
    }
}

// A table of an older layout (before the last records, before the answered starts, before the
// starts' keys) keeps its rows and gets the columns it lacks, empty
TEST_F(ConnectorsTest, ATableOfAnOlderLayoutGetsTheColumnsItLacks) {
    // The 13 columns shared by the older layouts. The text ends with a comma because further
    // columns or the PRIMARY KEY clause follow it directly.
    const std::string columns =
        "[id] INT UNSIGNED,[availability] INT,[status] INT,[last_notified_status] INT,"
        "[transaction_id] INT,[transaction_id_offline] INT,[transaction_start] BIGINT,"
        "[transaction_id_tag] VARCHAR(20),[transaction_parent_id_tag] VARCHAR(20),[reservation_id] INT,"
        "[reservation_id_tag] VARCHAR(20),[reservation_parent_id_tag] VARCHAR(20),[reservation_expiry_date] BIGINT,";
    // Columns and values must grow together, since an INSERT without a column list needs one value
    // per column: the three layouts have 13, 15 and 16 columns.
    const struct {
        std::string columns, values;
    } layouts[] = {{"", ""},
                   {"[transaction_last_record] BIGINT,[transaction_last_meter] INT,", ", 0, 0"},
                   {"[transaction_last_record] BIGINT,[transaction_last_meter] INT,[transaction_id_offline_start] BIGINT,",
                    ", 0, 0, 0"}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.columns);
        // IF EXISTS is for the first round, when the file has no table yet; later rounds replace
        // the table the round before left behind. Ids 0 to 2 match the two configured connectors,
        // so the missing columns are the one difference to repair.
        sql("DROP TABLE IF EXISTS Connectors;"
            "CREATE TABLE Connectors (" + columns + layout.columns + "PRIMARY KEY([id]));"
            "INSERT INTO Connectors VALUES (0, 1, 0, 0, 0, 0, 0, '', '', 0, '', '', 0" + layout.values + ");"
            "INSERT INTO Connectors VALUES (1, 1, 2, 2, 42, 0, 1700000000, 'TAG', '', 0, '', '', 0" + layout.values + ");"
            "INSERT INTO Connectors VALUES (2, 1, 0, 0, 0, 0, 0, '', '', 0, '', '', 0" + layout.values + ");");
        {
            // The first run has to add the columns and load the rows in one start: transaction 42
            // is there at once, and the fields without a column in the old table read as zero.
            StackRun run(path, config);
            const Connector& one = *run.connectors.getConnector(1);
            EXPECT_EQ(one.transaction_id, 42);
            EXPECT_EQ(one.transaction_last_record.timestamp(), 0);
            EXPECT_EQ(one.transaction_id_offline_start.timestamp(), 0);
            EXPECT_EQ(one.transaction_start_key, 0);
            EXPECT_EQ(rows(), "0|1|0|0|0|0|0|||0|||0|0|0|0|0|0\n"
                              "1|1|2|2|42|0|1700000000|TAG||0|||0|0|0|0|0|0\n"
                              "2|1|0|0|0|0|0|||0|||0|0|0|0|0|0\n");
            // Saving into the upgraded table shows that the added columns can be written, with
            // start keys such as 1700000000123 that don't fit in 32 bits. The second run then
            // loads them.
            fill(run.connectors);
        }
        StackRun run(path, config);
        EXPECT_EQ(rows(), FILLED);
    }
}

TEST_F(ConnectorsTest, TwoThreadsSavingTwoConnectors) {
    constexpr int ROUNDS = 150;
    {
        StackRun run(path, config);
        // Captures run by reference, which holds because both threads are joined before the block
        // ends. A failed ASSERT_TRUE in here ends the loop of its own thread only.
        auto saver = [&run](unsigned int id, const std::string& prefix) {
            Connector& connector = *run.connectors.getConnector(id);
            for (int i = 1; i <= ROUNDS; i++) {
                // Each thread locks the mutex of its own connector, so nothing in the test keeps
                // the two saves apart. They meet in the Connectors object and the database they
                // share.
                std::lock_guard<std::mutex> lock(connector.mutex);
                // The numbers and the tag prefixes differ between the threads, so a value saved
                // into the other connector's row would show. The last round leaves 1 * 1000 + 150
                // = 1150 with A150 and 2 * 1000 + 150 = 2150 with B150.
                connector.transaction_id = static_cast<int>(id) * 1000 + i;
                connector.reservation_id = i;
                connector.transaction_id_tag = prefix + std::to_string(i);
                connector.reservation_id_tag = prefix + std::to_string(i);
                ASSERT_TRUE(run.connectors.saveConnector(connector));
            }
        };
        std::thread first(saver, 1u, "A");
        std::thread second(saver, 2u, "B");
        first.join();
        second.join();
    }
    EXPECT_EQ(rows(), "0|1|0|0|0|0|0|||0|||0|0|0|0|0|0\n"
                      "1|1|0|0|1150|0|0|A150||150|A150||0|0|0|0|0|0\n"
                      "2|1|0|0|2150|0|0|B150||150|B150||0|0|0|0|0|0\n");
}
