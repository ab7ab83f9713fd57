/*
 * Follows charging sessions from their first row in charging_reports to the stop reason that ends
 * them, and checks the stored columns with plain SQL. writeChargingStart() begins a session and
 * hands out its row id. Readings for that id are accepted only while the session is tracked, and
 * they book the energy and time since the reading before under the strategy that the source names
 * at that moment. A stop reason, finalising the row or a new session on the same charge point ends
 * the tracking. Later tests match transactions to rows, complete reports cut short by a power loss
 * and take back the sessions of a killed process.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db_test_support.h"

using kesl::ChargingRecordPricing;
using kesl::HistoryRecord;
using kesl::cp::common::AuthorizedByE;
using kesl::cp::common::StopReasonE;
using kesl::device::ChargingStrategyE;
using zyl::ErrorE;

namespace {

// Stands in for the running strategy. It outlives the single test, which is why SetUp() puts it
// back to normal, and it is atomic because the source is also called from several writer threads.
std::atomic<ChargingStrategyE> g_strategy{ChargingStrategyE::normal};

// Returns right after the wall clock (whole seconds) has moved on.
void nextSecond() {
    long const now = zyl::time::getUTCTimestamp().value();
    while (zyl::time::getUTCTimestamp().value() == now) {
        // The short sleep makes the function return within a few milliseconds of the change, so
        // that a test has nearly a whole second for its calls before the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class ChargingTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override {
        dbtest::DatabaseTest::SetUp();
        g_strategy = ChargingStrategyE::normal;
        // The source is called again for later readings, so a test changes the strategy of the
        // next interval just by assigning g_strategy.
        db().setChargingStrategySource([] { return g_strategy.load(); });
    }

    // Begins a session with a fixed token, connector 2 and a card as the authorisation, and
    // returns its row id. The id starts at 0, which stands for no row, so a call that failed to
    // set it is noticed here.
    unsigned long start(char const* chargePoint, float energy, char const* uid = "04AA",
                        ChargingRecordPricing const& pricing = {}) {
        unsigned long id = 0;
        EXPECT_EQ(db().writeChargingStart(uid, "token-1", energy, chargePoint, AuthorizedByE::rfid, 2, pricing, id),
                  ErrorE::Ok);
        EXPECT_NE(id, 0u);
        return id;
    }

    // The column list is pasted into the statement, so it may hold expressions as well as names,
    // while the id is bound. A missing row gives an empty result, which fails a comparison; a
    // caller that indexes it needs the row to exist.
    SQLite3Row row(unsigned long id, char const* columns) {
        SQLite3Rows const rows = dbtest::query(std::string("SELECT ") + columns + " FROM charging_reports WHERE id = ?;",
                                               {std::to_string(id)});
        return rows.empty() ? SQLite3Row{} : rows.front();
    }
};

TEST_F(ChargingTest, FreshRowCarriesTheStart) {
    ChargingRecordPricing pricing;
    pricing.price_per_kwh = 0.25f;
    pricing.fee_per_session = 1.5f;
    pricing.fee_currency = "EUR";
    pricing.fee_occupancy_after_charging_done = 0.1f;
    pricing.fee_occupancy_after_charging_done_sec = 600;
    pricing.fee_occupancy_after_session_start = 0.2f;
    pricing.fee_occupancy_after_session_start_sec = 7200;
    testlog::LogCapture log;
    unsigned long const id = start("3141592653", 1000.5f, "04AA", pricing);
    EXPECT_TRUE(log.lines().empty());  // no success line

    // Expressions let one comparison cover values the test cannot know. An equality gives 1, so
    // start and stop time are compared in SQL, and the generated internal_id is only checked for
    // not being empty. typeof() shows that auth_by is stored as its name and not as a number.
    SQLite3Row const r = row(id,
                             "start_timestamp = stop_timestamp, charging_time, rfid_uid, token, start_energy, "
                             "stop_energy, evse_id, auth_by, typeof(auth_by), strategy_info_avail, eko_energy, "
                             "eko_time, normal_energy, normal_time, boost_energy, boost_time, sent, connector_id, "
                             "stop_reason, internal_id <> '', evse_internal_id, price_per_kwh, fee_per_session, "
                             "fee_currency, fee_occupancy_after_charging_done, fee_occupancy_after_charging_done_sec, "
                             "fee_occupancy_after_session_start, fee_occupancy_after_session_start_sec, "
                             "transaction_id, authorization_source_internal_id");
    EXPECT_EQ(r, (SQLite3Row{"1",    "0",    "04AA",  "token-1", "1000.5", "1000.5", "3141592653", "rfid",
                             "text", "1",    "0.0",   "0",       "0.0",    "0",      "0.0",        "0",
                             "0",    "2",    "in_progress",      "1",      "3141592653", "0.25",   "1.5",
                             "EUR",  "0.1",  "600",   "0.2",     "7200",   "",       ""}));
    long const startMs = std::stol(row(id, "start_timestamp")[0]);
    // Times are in milliseconds but cut to whole seconds. The check after this one allows 2 s,
    // since the clock may move on between the write and the comparison.
    EXPECT_EQ(startMs % 1000, 0);
    EXPECT_LE(std::labs(startMs - zyl::time::getUTCTimestamp().value()), 2000);
}

TEST_F(ChargingTest, ReadingsAccumulatePerStrategy) {
    // Lines the start up with a fresh second. Otherwise the clock could move on during the calls
    // and the interval below might count 2 s instead of 1.
    nextSecond();
    unsigned long const id = start("11", 1000.0f);
    nextSecond();
    // Adds 2500 - 1000 = 1500 and 1 s to normal. The stop time moves with each reading, so a row
    // is complete up to its last reading even while its session runs.
    ASSERT_EQ(db().updateLastCharging(id, 2500.0f), ErrorE::Ok);
    EXPECT_EQ(row(id, "stop_energy, normal_energy, normal_time, charging_time, eko_energy, eko_time, boost_energy, "
                      "boost_time, stop_reason, sent, stop_timestamp - start_timestamp"),
              (SQLite3Row{"2500.0", "1500.0", "1", "1", "0.0", "0", "0.0", "0", "in_progress", "0", "1000"}));

    // Changed after the last reading and before the next one. The whole interval goes to the
    // strategy found when the reading is written, so eco gets 3000 - 2500 = 500 and its second.
    g_strategy = ChargingStrategyE::eco;
    nextSecond();
    // Giving a stop reason makes this the last reading: it is booked like any other, and then the
    // session is no longer tracked.
    ASSERT_EQ(db().updateLastCharging(id, 3000.0f, StopReasonE::ev_disconnected), ErrorE::Ok);
    EXPECT_EQ(row(id, "stop_energy, normal_energy, normal_time, eko_energy, eko_time, charging_time, stop_reason"),
              (SQLite3Row{"3000.0", "1500.0", "1", "500.0", "1", "2", "ev_disconnected"}));

    // The session has ended: a late reading changes nothing.
    testlog::LogCapture log;
    EXPECT_EQ(db().updateLastCharging(id, 3500.0f), ErrorE::InvalidState);
    EXPECT_TRUE(log.contains(spdlog::level::err, "[Database] Charging start not written"));
    EXPECT_EQ(row(id, "stop_energy, stop_reason"), (SQLite3Row{"3000.0", "ev_disconnected"}));
}

TEST_F(ChargingTest, LowerReadingAndUnknownStrategy) {
    nextSecond();
    unsigned long const id = start("12", 2000.0f);
    g_strategy = ChargingStrategyE::boost;
    nextSecond();
    testlog::LogCapture log;
    // The stored reading follows the meter down from 2000 to 1900, while the strategy's energy
    // cannot shrink. The next interval is then measured from the lower value.
    ASSERT_EQ(db().updateLastCharging(id, 1900.0f), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[Database] End energy 1900 is less than last energy 2000"));
    // No energy is added, the time still is.
    EXPECT_EQ(row(id, "stop_energy, boost_energy, boost_time, charging_time"),
              (SQLite3Row{"1900.0", "0.0", "1", "1"}));

    // With an unknown strategy the reading is stored but booked nowhere: the 500 between 1900 and
    // 2400 and the second that passed appear under no strategy, and charging_time stays at 1 too.
    g_strategy = ChargingStrategyE::unknown;
    nextSecond();
    ASSERT_EQ(db().updateLastCharging(id, 2400.0f), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[Database] Unknown charging strategy unknown"));
    EXPECT_EQ(row(id, "stop_energy, boost_energy, boost_time, charging_time"),
              (SQLite3Row{"2400.0", "0.0", "1", "1"}));

    // The next interval starts from the unknown one's reading.
    g_strategy = ChargingStrategyE::boost;
    // Adds 2600 - 2400 = 200. Were the interval still counted from 1900, the result would be 700.
    ASSERT_EQ(db().updateLastCharging(id, 2600.0f, StopReasonE::unknown), ErrorE::Ok);
    EXPECT_EQ(row(id, "boost_energy, stop_reason"), (SQLite3Row{"200.0", "unknown"}));
}

TEST_F(ChargingTest, WithoutSourceTheStrategyIsBoost) {
    // Without a source the energy has to go somewhere, and the whole 700 is booked under boost.
    db().setChargingStrategySource(nullptr);
    unsigned long const id = start("13", 0.0f);
    ASSERT_EQ(db().updateLastCharging(id, 700.0f), ErrorE::Ok);
    EXPECT_EQ(row(id, "boost_energy, normal_energy, eko_energy"), (SQLite3Row{"700.0", "0.0", "0.0"}));
}

TEST_F(ChargingTest, UntrackedRowsAreRefused) {
    testlog::LogCapture log;
    // Refused because no session with this id is tracked, with or without a stop reason. No row is
    // created on the way.
    EXPECT_EQ(db().updateLastCharging(1, 10.0f), ErrorE::InvalidState);
    EXPECT_EQ(db().updateLastCharging(1, 10.0f, StopReasonE::local), ErrorE::InvalidState);
    EXPECT_TRUE(log.contains(spdlog::level::err, "[Database] Charging start not written"));
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM charging_reports;"), "0");
}

TEST_F(ChargingTest, OverlappingSessionsOnTwoChargePoints) {
    unsigned long const a = start("100", 1000.0f, "CARD-A");
    unsigned long const b = start("200", 5000.0f, "CARD-B");
    ASSERT_NE(a, b);

    // The strategy is global while the sessions are not, so it is set again before each reading.
    // Session a collects 100 + 300 = 400 under normal and b 300 + 300 = 600 under eco.
    g_strategy = ChargingStrategyE::normal;
    ASSERT_EQ(db().updateLastCharging(a, 1100.0f), ErrorE::Ok);
    g_strategy = ChargingStrategyE::eco;
    ASSERT_EQ(db().updateLastCharging(b, 5300.0f), ErrorE::Ok);
    ASSERT_EQ(db().updateLastChargingTransactionId(a, "TX-A"), ErrorE::Ok);
    ASSERT_EQ(db().updateLastChargingTransactionId(b, "TX-B"), ErrorE::Ok);
    g_strategy = ChargingStrategyE::normal;
    // Ends a only. The reading for b after it must still be accepted, although a was the last
    // session to be written.
    ASSERT_EQ(db().updateLastCharging(a, 1400.0f, StopReasonE::local), ErrorE::Ok);
    g_strategy = ChargingStrategyE::eco;
    ASSERT_EQ(db().updateLastCharging(b, 5600.0f), ErrorE::Ok);

    char const* const columns = "rfid_uid, evse_internal_id, stop_energy, normal_energy, eko_energy, stop_reason, "
                                "transaction_id";
    EXPECT_EQ(row(a, columns), (SQLite3Row{"CARD-A", "100", "1400.0", "400.0", "0.0", "local", "TX-A"}));
    EXPECT_EQ(row(b, columns), (SQLite3Row{"CARD-B", "200", "5600.0", "0.0", "600.0", "in_progress", "TX-B"}));

    // A new session on a charge point replaces only that charge point's tracking.
    unsigned long const b2 = start("200", 5600.0f, "CARD-C");
    // b never got a stop reason, but the new session on charge point 200 has taken its place, so
    // its late reading is refused. Its row keeps 5600 and stays marked in_progress.
    EXPECT_EQ(db().updateLastCharging(b, 5700.0f), ErrorE::InvalidState);
    ASSERT_EQ(db().updateLastCharging(b2, 5650.0f, StopReasonE::remote), ErrorE::Ok);
    EXPECT_EQ(row(b, "stop_energy"), (SQLite3Row{"5600.0"}));
    EXPECT_EQ(row(b2, "stop_energy, stop_reason"), (SQLite3Row{"5650.0", "remote"}));
}

TEST_F(ChargingTest, ConcurrentSessionsKeepTheirOwnReadings) {
    constexpr int kReadings = 150;
    char const* const chargePoints[] = {"301", "302", "303"};
    unsigned long ids[3] = {};
    for (int i = 0; i < 3; ++i) {
        // The sessions start 10000 apart, so a reading booked on the wrong one would give a sum
        // far away from the expected 1000.
        ids[i] = start(chargePoints[i], 10000.0f * static_cast<float>(i));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 1; n <= kReadings; ++n) {
                // Each reading is 1 above the last. The values are whole numbers far below 2^24,
                // which a float holds exactly, so the sums can be compared as text.
                float const energy = 10000.0f * static_cast<float>(i) + static_cast<float>(n);
                EXPECT_EQ(db().updateLastCharging(ids[i], energy), ErrorE::Ok);
            }
            // The last step adds the remaining 850 to the 150 collected in the loop, which makes
            // 1000 for each session however the threads interleave.
            EXPECT_EQ(db().updateLastCharging(ids[i], 10000.0f * static_cast<float>(i) + 1000.0f, StopReasonE::local),
                      ErrorE::Ok);
        });
    }
    // All writers have to be finished before the rows are read.
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::string const expected = std::to_string(10000 * i + 1000) + ".0";
        EXPECT_EQ(row(ids[i], "stop_energy, normal_energy, stop_reason, evse_internal_id"),
                  (SQLite3Row{expected, "1000.0", "local", chargePoints[i]}));
    }
}

TEST_F(ChargingTest, TransactionIdMarksOnlyItsRowUnsent) {
    unsigned long const a = start("1", 0.0f);
    unsigned long const b = start("2", 0.0f);
    // Marks both rows as sent, so that the 0 found later shows which of them the transaction id
    // has made due for sending again.
    dbtest::exec("UPDATE charging_reports SET sent = 1;");
    testlog::LogCapture log;
    ASSERT_EQ(db().updateLastChargingTransactionId(a, "42"), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::debug, "[Database] Updated last record transaction_id: 42"));
    EXPECT_EQ(row(a, "transaction_id, sent"), (SQLite3Row{"42", "0"}));
    EXPECT_EQ(row(b, "transaction_id, sent"), (SQLite3Row{"", "1"}));
}


// A transaction's card goes onto its row; a row that names it already is left as it is, still sent.
TEST_F(ChargingTest, ATransactionsCardIsWrittenOnlyWhereTheRowNamesAnother) {
    unsigned long const id = start("1", 0.0f);
    dbtest::exec("UPDATE charging_reports SET sent = 1;");
    // The row has this token already, so nothing is written: NotFound here means no row to change.
    // Even the differing authorisation does not count, and the row is not sent a second time.
    EXPECT_EQ(db().updateChargingToken(id, "token-1", AuthorizedByE::ocpp), ErrorE::NotFound);
    EXPECT_EQ(row(id, "token, rfid_uid, sent"), (SQLite3Row{"token-1", "04AA", "1"}));
    // A different token replaces the card as a whole. The old rfid_uid is emptied, the
    // authorisation becomes ocpp and the row is due for sending again.
    ASSERT_EQ(db().updateChargingToken(id, "R1", AuthorizedByE::ocpp), ErrorE::Ok);
    EXPECT_EQ(row(id, "token, rfid_uid, auth_by, sent"), (SQLite3Row{"R1", "", "ocpp", "0"}));
}
// The row a transaction taken over after a restart goes with: the one naming its id, else the
// charge point's last one begun since it opened that names none; never another charge point's.
TEST_F(ChargingTest, ATransactionFindsItsReportRowAfterARestart) {
    unsigned long const earlier = start("1", 0.0f);        // a session before the transaction opened
    // Moves the first session before the time in since, 2000. The rows added next are set to 5000
    // and lie after it.
    dbtest::exec("UPDATE charging_reports SET start_timestamp = 1000;");
    unsigned long const named = start("1", 0.0f);
    ASSERT_EQ(db().updateLastChargingTransactionId(named, "7"), ErrorE::Ok);
    unsigned long const unnamed = start("1", 0.0f);
    unsigned long const other = start("2", 0.0f);
    long const since = 2000;
    // The later rows share one start time, so the time cannot tell them apart: the transaction id,
    // the charge point and the order of the rows have to.
    dbtest::exec("UPDATE charging_reports SET start_timestamp = 5000 WHERE id != " + std::to_string(earlier) + ";");
    struct Case {
        const char* name;
        const char* chargePoint;
        // An empty id stands for a transaction that has not been given one yet. It can only be
        // matched by time.
        const char* id;
        long since;
        // 0 means that no row goes with the transaction.
        unsigned long row;
    };
    const Case cases[] = {
        {"its id", "1", "7", since, named},
        {"its id, whenever it began", "1", "7", 9000, named},
        {"no row with its id: the last one since", "1", "8", since, unnamed},
        {"still queued (no id)", "1", "", since, unnamed},
        {"nothing begun since", "1", "8", 9000, 0},
        {"another charge point's", "2", "", since, other},
        {"a charge point without rows", "3", "", since, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db().transactionReportRow(c.chargePoint, c.id, c.since), c.row) << c.name;
    }
}
// Times are whole seconds: a charge that ended in the second the transaction opened, before the
// report of the transaction before it, is not the later transaction's; a charge begun after that
// report is.
TEST_F(ChargingTest, ARowBeforeTheLastTransactionsReportGoesWithNoLaterTransaction) {
    start("1", 0.0f);  // a charge without a transaction, ended as the next transaction took over
    unsigned long const before = start("1", 0.0f);
    ASSERT_EQ(db().updateLastChargingTransactionId(before, "4"), ErrorE::Ok);
    dbtest::exec("UPDATE charging_reports SET start_timestamp = 5000;");
    // The first row has no transaction and its time fits, yet it is refused because a row naming
    // transaction 4 was written after it on the same charge point.
    EXPECT_EQ(db().transactionReportRow("1", "5", 5000), 0u);
    EXPECT_EQ(db().transactionReportRow("1", "", 5000), 0u);
    EXPECT_EQ(db().transactionReportRow("1", "4", 5000), before);
    // This row comes after the one of transaction 4, so it is the only one of the three that a
    // later transaction may take.
    unsigned long const later = start("1", 0.0f);
    dbtest::exec("UPDATE charging_reports SET start_timestamp = 5000;");
    EXPECT_EQ(db().transactionReportRow("1", "5", 5000), later);
}

// Likewise a charge the worker heard of before the transaction opened, in its second and with no
// transaction's report before it: only a later row is the transaction's.
TEST_F(ChargingTest, ARowHeardOfBeforeTheTransactionOpenedGoesWithNoLaterTransaction) {
    unsigned long const heard = start("1", 0.0f);
    dbtest::exec("UPDATE charging_reports SET start_timestamp = 5000;");
    EXPECT_EQ(db().transactionReportRow("1", "5", 5000), heard);
    // The last argument is a row id: that row no longer counts, although its time of 5000 still
    // fits. Without the argument the same call has just returned it.
    EXPECT_EQ(db().transactionReportRow("1", "5", 5000, heard), 0u);
    EXPECT_EQ(db().transactionReportRow("1", "", 5000, heard), 0u);
    // Has the same start time as the row heard of before, so only its higher id makes it the
    // transaction's.
    unsigned long const later = start("1", 0.0f);
    dbtest::exec("UPDATE charging_reports SET start_timestamp = 5000;");
    EXPECT_EQ(db().transactionReportRow("1", "5", 5000, heard), later);
}

// A report of a session that ended with the power ends at the later of its own last record and
// the transaction's, whole: its strategies' energies sum to its energy, its times fit its span,
// and it has the one "written" line of its finish.
TEST_F(ChargingTest, AReportEndedAtARecordAddsUp) {
    struct Case {
        char const* name;
        long afterOwnRecordMs;  // the transaction's record against the row's own last one
        float energy;           // the transaction's energy at its record
        bool byTransaction;     // found by its transaction id, else by its row
    };
    // The row itself ends at an energy of 1000, made of 600 normal and 400 eco. The earlier record
    // is passed over together with its 400, while the later one brings its own stop and 1300.
    // Finding the row by transaction or by id must make no difference.
    for (Case const& c : {Case{"earlier record by row", -2000, 400.0f, false},
                          Case{"earlier record by transaction", -2000, 400.0f, true},
                          Case{"later record by row", 3000, 1300.0f, false},
                          Case{"later record by transaction", 3000, 1300.0f, true}}) {
        SCOPED_TRACE(c.name);
        // The pass before has left eco set, so the strategy is put back here.
        g_strategy = ChargingStrategyE::normal;
        nextSecond();
        unsigned long const id = start("77", 1000.0f);
        nextSecond();
        ASSERT_EQ(db().updateLastCharging(id, 1600.0f), ErrorE::Ok);
        g_strategy = ChargingStrategyE::eco;
        nextSecond();
        ASSERT_EQ(db().updateLastCharging(id, 2000.0f), ErrorE::Ok);
        ASSERT_EQ(db().updateLastChargingTransactionId(id, "TX-77"), ErrorE::Ok);
        // Read back and not computed, because the record's time is placed relative to what the row
        // really holds.
        long const ownStop = std::stol(row(id, "stop_timestamp")[0]);
        long const startMs = std::stol(row(id, "start_timestamp")[0]);
        // Left by a kill, closed at its own last record
        testlog::LogCapture log;
        ASSERT_EQ(db().finalizeInterruptedSession(id, ownStop, StopReasonE::power_loss), ErrorE::Ok);
        // Its parts say more than its span: a record's end fits them to it
        dbtest::exec("UPDATE charging_reports SET charging_time = charging_time + 5, eko_time = eko_time + 3;");

        long const recordAt = ownStop + c.afterOwnRecordMs;
        kesl::KESLDatabase::ReportEnd ended;
        // Both calls share one rule and differ only in how they find the row. They also return the
        // end they chose, which has to agree with the stored row.
        ASSERT_EQ(c.byTransaction ? db().endChargingAtRecord("77", "TX-77", recordAt, c.energy,
                                                             StopReasonE::power_loss, ended)
                                  : db().endChargingRowAtRecord(id, recordAt, c.energy, StopReasonE::power_loss, ended),
                  ErrorE::Ok);
        bool const later = c.afterOwnRecordMs > 0;
        long const stop = later ? recordAt : ownStop;
        float const energy = later ? c.energy : 1000.0f;
        EXPECT_EQ(ended.stopTimestamp, stop);
        EXPECT_NEAR(ended.energy, energy, 0.01f);

        SQLite3Row const r = row(id,
                                 "stop_timestamp, stop_energy - start_energy, eko_energy + normal_energy + "
                                 "boost_energy, charging_time, eko_time + normal_time + boost_time, stop_reason, "
                                 "eko_energy, normal_energy");
        // Stops here if the row is missing, since the checks below index into the result.
        ASSERT_EQ(r.size(), 8u);
        EXPECT_EQ(std::stol(r[0]), stop);
        EXPECT_NEAR(std::stod(r[1]), energy, 0.01);
        EXPECT_NEAR(std::stod(r[2]), energy, 0.01);
        // The span is about 2 s for the earlier record and 5 s for the later. The charging time
        // was raised to about 7 s above, so it has to be cut in all four cases.
        long const span = (stop - startMs) / 1000;
        EXPECT_LE(std::stol(r[3]), span);
        EXPECT_LE(std::stol(r[4]), std::stol(r[3]));
        EXPECT_EQ(r[5], "power_loss");
        // Each strategy keeps its share
        EXPECT_NEAR(std::stod(r[6]) / std::stod(r[7]), 400.0 / 600.0, 0.001);

        // The capture began before the row was finalised, so it covers both
        // finalizeInterruptedSession() and the end at the record. Together they may log only one
        // such line.
        std::size_t written = 0;
        for (auto const& line : log.lines()) {
            if (line.text.find("Charging report " + std::to_string(id) + " written") != std::string::npos) ++written;
        }
        EXPECT_EQ(written, 1u);
    }
}

TEST_F(ChargingTest, UnfinishedRowsAreFoundByTheirMark) {
    // Three states side by side: finished, running with a reading, and just begun without one. The
    // last two count as unfinished.
    unsigned long const done = start("1", 0.0f);
    ASSERT_EQ(db().updateLastCharging(done, 10.0f, StopReasonE::ev_disconnected), ErrorE::Ok);
    unsigned long const running = start("2", 0.0f);
    ASSERT_EQ(db().updateLastCharging(running, 20.0f), ErrorE::Ok);
    unsigned long const fresh = start("3", 0.0f);

    std::vector<HistoryRecord> sessions(1);  // appended to, not cleared
    ASSERT_EQ(db().getUnfinalisedSessions(sessions), ErrorE::Ok);
    ASSERT_EQ(sessions.size(), 3u);
    // The default entry put in above stays at index 0. The sessions found follow it, the newest
    // first.
    EXPECT_EQ(sessions[1].id, fresh);
    EXPECT_EQ(sessions[2].id, running);
    EXPECT_EQ(sessions[2].evse_internal_id, "2");
    EXPECT_FLOAT_EQ(sessions[2].stop_energy, 20.0f);

    long const stopAt = zyl::time::getUTCTimestamp().value();
    dbtest::exec("UPDATE charging_reports SET sent = 1;");
    // Sets the stop time and reason and makes the row due for sending again. The energy stays at
    // the last reading, 20.
    ASSERT_EQ(db().finalizeInterruptedSession(running, stopAt, StopReasonE::reboot), ErrorE::Ok);
    EXPECT_EQ(row(running, "stop_timestamp, stop_reason, sent, stop_energy"),
              (SQLite3Row{std::to_string(stopAt), "reboot", "0", "20.0"}));
    // An unknown row is no error here, unlike in updateLastCharging(), which refuses ids it does
    // not track.
    EXPECT_EQ(db().finalizeInterruptedSession(999999, stopAt, StopReasonE::reboot), ErrorE::Ok);
    // A finalised session is no longer tracked.
    EXPECT_EQ(db().updateLastCharging(running, 30.0f), ErrorE::InvalidState);

    sessions.clear();
    ASSERT_EQ(db().getUnfinalisedSessions(sessions), ErrorE::Ok);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, fresh);

    // Finalising another session has not ended the tracking of this one, so it can still finish
    // with a reading of its own.
    ASSERT_EQ(db().updateLastCharging(fresh, 5.0f, StopReasonE::local), ErrorE::Ok);
    sessions.clear();
    testlog::LogCapture log;
    ASSERT_EQ(db().getUnfinalisedSessions(sessions), ErrorE::Ok);
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(log.contains(spdlog::level::debug, "[Database] No unfinalised sessions found"));
}

TEST_F(ChargingTest, IdsAreNeverReused) {
    unsigned long const first = start("1", 0.0f);
    unsigned long const second = start("1", 0.0f);
    // Empties the table while second is still tracked. Its start had replaced first on the same
    // charge point.
    ASSERT_EQ(db().clearAllChargingRecords(), ErrorE::Ok);
    // The tracked session's row is gone: its reading changes nothing.
    EXPECT_EQ(db().updateLastCharging(second, 5.0f), ErrorE::Ok);
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM charging_reports;"), "0");
    unsigned long const third = start("1", 0.0f);
    // The table was empty when this row was added, so the numbering does not restart from the rows
    // that are left. An id kept elsewhere can never come to mean another session.
    EXPECT_GT(third, second);
    EXPECT_GT(second, first);
}

TEST(ChargingClosed, WithoutDatabaseNothingIsWritten) {
    dbtest::closeDatabase();
    auto& db = kesl::KESLDatabase::instance();
    testlog::LogCapture log;
    unsigned long id = 77;
    EXPECT_EQ(db.writeChargingStart("A", "", 0.0f, "1", AuthorizedByE::rfid, 1, {}, id), ErrorE::InvalidState);
    // The id is cleared when nothing could be written, so a caller cannot go on with an old one.
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "[Database] Not open"));
    EXPECT_EQ(db.updateLastCharging(1, 1.0f), ErrorE::InvalidState);
    EXPECT_EQ(db.updateLastChargingTransactionId(1, "x"), ErrorE::InvalidState);
    std::vector<HistoryRecord> sessions;
    EXPECT_EQ(db.getUnfinalisedSessions(sessions), ErrorE::InvalidState);
    EXPECT_EQ(db.finalizeInterruptedSession(1, 0, StopReasonE::reboot), ErrorE::InvalidState);
    EXPECT_EQ(db.resumeChargingSession(1), ErrorE::InvalidState);
}

// A session whose process is killed in the middle is found at the next open, continued
// and finished; one that is not continued is closed and not found again.
TEST(ChargingInterrupted, SessionOfAKilledProcessIsFoundAgain) {
    testdir::ScratchDir dir;
    std::filesystem::path const file = dir / "database";
    // Closed before fork(), because an open SQLite connection must not be carried into a child
    // process. The child and the parent each open the file themselves.
    dbtest::closeDatabase();
    kesl::setDatabasePath(file.c_str());

    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        auto& db = kesl::KESLDatabase::instance();
        unsigned long ids[2] = {};
        // Each step runs only if the ones before it succeeded, so the ids are sent only when both
        // sessions are really stored.
        bool ok = db.open() == ErrorE::Ok;
        ok = ok && db.writeChargingStart("CARD-A", "", 1000.0f, "501", AuthorizedByE::rfid, 1, {}, ids[0]) == ErrorE::Ok;
        ok = ok && db.updateLastCharging(ids[0], 1500.0f) == ErrorE::Ok;
        ok = ok && db.writeChargingStart("CARD-B", "", 300.0f, "502", AuthorizedByE::timer, 2, {}, ids[1]) == ErrorE::Ok;
        // Leaves through _exit(), so that the child does not run the test program's cleanup a
        // second time. Its end of the pipe closes with it, and the parent's read then comes back
        // short and fails the test.
        if (!ok) {
            ::_exit(3);
        }
        (void)!::write(channel[1], ids, sizeof ids);
        // Waits to be killed with the database still open and both sessions unfinished.
        for (;;) {
            ::pause();
        }
    }
    ::close(channel[1]);
    unsigned long ids[2] = {};
    // Blocks until the child has stored its sessions. The parent's own write end is closed first,
    // or a child that gave up early would leave this read waiting forever.
    ASSERT_EQ(::read(channel[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    ::close(channel[0]);
    // SIGKILL cannot be caught, so no destructor and no closing of the database runs in the child.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waits until the child is really gone, and with it its hold on the file, before the database
    // is opened here.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto& db = kesl::KESLDatabase::instance();
    ASSERT_EQ(db.open(), ErrorE::Ok);
    std::vector<HistoryRecord> sessions;
    ASSERT_EQ(db.getUnfinalisedSessions(sessions), ErrorE::Ok);
    ASSERT_EQ(sessions.size(), 2u);
    // The newest session comes first, so the order is the reverse of the ids.
    EXPECT_EQ(sessions[0].id, ids[1]);
    EXPECT_EQ(sessions[1].id, ids[0]);
    EXPECT_EQ(sessions[1].evse_internal_id, "501");
    EXPECT_EQ(sessions[1].rfid_uid, "CARD-A");
    EXPECT_FLOAT_EQ(sessions[1].stop_energy, 1500.0f);
    EXPECT_FLOAT_EQ(sessions[1].boost_energy, 500.0f);  // no strategy source: boost
    EXPECT_EQ(sessions[0].authorized_by, AuthorizedByE::timer);

    // The first is taken back and continues from its stored reading; the second is closed.
    EXPECT_EQ(db.updateLastCharging(ids[0], 1600.0f), ErrorE::InvalidState);
    // Takes the session back with its stored reading of 1500, not the refused 1600. The next
    // reading adds 1800 - 1500 = 300, which makes 800 under boost.
    ASSERT_EQ(db.resumeChargingSession(ids[0]), ErrorE::Ok);
    ASSERT_EQ(db.updateLastCharging(ids[0], 1800.0f, StopReasonE::ev_disconnected), ErrorE::Ok);
    ASSERT_EQ(db.finalizeInterruptedSession(ids[1], zyl::time::getUTCTimestamp().value(), StopReasonE::reboot),
              ErrorE::Ok);
    // A session with a stop reason cannot be taken back.
    EXPECT_EQ(db.resumeChargingSession(ids[1]), ErrorE::NotFound);
    // Closed so that the separate tool reads the finished file. The second session never had a
    // reading, so it shows its start energy of 300 and nothing under boost.
    dbtest::closeDatabase();

    EXPECT_EQ(dbtest::sqliteTool(file, "SELECT stop_energy, boost_energy, stop_reason FROM charging_reports ORDER BY id;"),
              "1800.0|800.0|ev_disconnected\n300.0|0.0|reboot");
    ASSERT_EQ(db.open(), ErrorE::Ok);
    sessions.clear();
    ASSERT_EQ(db.getUnfinalisedSessions(sessions), ErrorE::Ok);
    EXPECT_TRUE(sessions.empty());
    // Closed while the scratch directory still exists, as dir is removed on leaving the test.
    dbtest::closeDatabase();
}

// The two columns may hold a name in either case or a number: 3 and timer mean the same, as do 10
// and soft_reset. Whatever matches neither becomes unknown, and so does in_progress, which marks a
// running session and is no reason for a stop.
TEST(HistoryRowDecoding, AuthorisedByAndStopReason) {
    kesl::ColumnIndex const index({"auth_by", "stop_reason"});
    struct Case {
        char const* authBy;
        char const* stopReason;
        AuthorizedByE authorizedBy;
        StopReasonE reason;
    };
    Case const cases[] = {
        {"3", "soft_reset", AuthorizedByE::timer, StopReasonE::soft_reset},
        {"OCPP", "10", AuthorizedByE::ocpp, StopReasonE::soft_reset},
        {"", "12", AuthorizedByE::unknown, StopReasonE::unknown},
        {"abc", "in_progress", AuthorizedByE::unknown, StopReasonE::unknown},
        {"Rfid", "7", AuthorizedByE::rfid, StopReasonE::power_loss},
        {"RFID", "42", AuthorizedByE::rfid, StopReasonE::unknown},
        {"NULL", "NULL", AuthorizedByE::unknown, StopReasonE::unknown},
        {"8", "UNLOCK_COMMAND", AuthorizedByE::ocpp, StopReasonE::unlock_command},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.authBy) + "/" + c.stopReason);
        // The values have to stand in the order of the names given to index. The columns that
        // index lacks keep their defaults, which the last two checks cover.
        HistoryRecord const record = kesl::rowToHistoryRecord(SQLite3Row{c.authBy, c.stopReason}, index);
        EXPECT_EQ(record.authorized_by, c.authorizedBy);
        EXPECT_EQ(record.stop_reason, c.reason);
        EXPECT_EQ(record.id, 0u);
        EXPECT_EQ(record.transaction_id, "");
    }
}

}  // namespace
