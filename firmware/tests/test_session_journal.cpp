// The station's session journal: entries by kind and key that survive a reopen and a kill -9 at
// any instant (a batch is all there or not at all), numbers that only grow, a damaged file or
// body that loses only itself, the numbered input log and its applied-through mark, and the
// one-time take-up of the files kept before it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "db_test_support.h"
#include "kesl/ocpp/session_journal.h"
#include "log_capture.h"
#include "scratch_dir.h"

using kesl::SessionJournal;
using nlohmann::json;

namespace {

class SessionJournalTest : public ::testing::Test {
protected:
    testdir::ScratchDir dir;
    std::filesystem::path file() const { return dir / SessionJournal::kFileName; }
};

TEST_F(SessionJournalTest, EntriesSurviveAReopenAndEachWriteTakesTheNextNumber) {
    {
        SessionJournal journal;
        ASSERT_TRUE(journal.open(file()));
        EXPECT_EQ(journal.lastSeq(), 0);
        ASSERT_TRUE(journal.put("charges", "17", {{"connector", 2}, {"meter", 4294967296LL}}));
        ASSERT_TRUE(journal.put("charges", "18", {{"connector", 1}}));
        ASSERT_TRUE(journal.put("stops", "1", "remote"));
        EXPECT_EQ(journal.lastSeq(), 3);
        // Written again: the next number, and last in its kind's order
        ASSERT_TRUE(journal.put("charges", "17", {{"connector", 3}}));
        EXPECT_EQ(journal.lastSeq(), 4);
        ASSERT_TRUE(journal.erase("charges", "18"));
        // An erase of nothing commits nothing
        ASSERT_TRUE(journal.erase("charges", "404"));
    }
    SessionJournal journal;
    ASSERT_TRUE(journal.open(file()));
    EXPECT_EQ(journal.object("charges"), json({{"17", {{"connector", 3}}}}));
    EXPECT_EQ(journal.object("stops"), json({{"1", "remote"}}));
    const auto entries = journal.entries("charges");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].seq, 4);
    // Numbers are never given again, also after their entries went
    ASSERT_TRUE(journal.put("charges", "19", 1));
    EXPECT_EQ(journal.lastSeq(), 5);
}

TEST_F(SessionJournalTest, ABatchReplacesAKindAndErasesAnEntryOnlyWhileItIsTheOneRead) {
    SessionJournal journal;
    ASSERT_TRUE(journal.open(file()));
    ASSERT_TRUE(journal.put("cut", "1", "a"));
    ASSERT_TRUE(journal.put("cut", "2", "b"));
    ASSERT_TRUE(journal.put("reports", "1", "x"));
    const auto read = journal.entries("cut");
    ASSERT_EQ(read.size(), 2u);
    // Written again after it was read: the erase by its old number leaves it
    ASSERT_TRUE(journal.put("cut", "2", "b again"));
    SessionJournal::Batch batch;
    for (const auto& entry : read) batch.erase("cut", entry.key, entry.seq);
    batch.replace("reports", {{"2", "y"}, {"3", "z"}});
    ASSERT_TRUE(journal.commit(batch));
    EXPECT_EQ(journal.object("cut"), json({{"2", "b again"}}));
    EXPECT_EQ(journal.object("reports"), json({{"2", "y"}, {"3", "z"}}));
}

// A file that is no SQLite database is set aside and a new journal begun; a body that does not
// parse is left out alone, with a line naming it.
TEST_F(SessionJournalTest, ADamagedFileOrBodyLosesOnlyItself) {
    testdir::writeFile(file(), "this is no database, only bytes \x01\x02\x03");
    testlog::LogCapture log;
    SessionJournal journal;
    ASSERT_TRUE(journal.open(file()));
    EXPECT_TRUE(log.contains("does not read as a session journal; set aside as"));
    EXPECT_EQ(testdir::readFile(file().string() + ".damaged"), "this is no database, only bytes \x01\x02\x03");
    ASSERT_TRUE(journal.put("charges", "1", 1));
    ASSERT_TRUE(journal.put("charges", "2", 2));
    journal.close();
    ASSERT_EQ(dbtest::sqliteTool(file(), "UPDATE entries SET body = '{\"cut' WHERE key = '1';"), "");
    ASSERT_TRUE(journal.open(file()));
    EXPECT_EQ(journal.object("charges"), json({{"2", 2}}));
    EXPECT_TRUE(log.contains("The session journal's entry \"1\" of charges (number 1) does not read; left out"));
}

// Forks a child that opens the journal at `path` and runs `writes` on it (which never returns)
// once it has committed the first batch (it writes to `ready`), and kills it -9 at a random instant
// after that.
template <typename Writes>
void killWhileWriting(const std::filesystem::path& path, std::mt19937& random, Writes writes) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        SessionJournal journal;
        if (!journal.open(path)) ::_exit(2);
        writes(journal, ready[1]);
        ::_exit(5);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
}

// A child commits numbered batches of two entries as fast as it can and is killed -9 at a random
// instant; the journal it leaves opens, and each batch is there whole or not at all.
TEST_F(SessionJournalTest, AKillAtAnyInstantLeavesEveryBatchWholeOrAbsent) {
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 6; ++round) {
        const std::filesystem::path path = dir / ("killed-" + std::to_string(round) + ".db");
        killWhileWriting(path, random, [](SessionJournal& journal, int ready) {
            for (int n = 1;; ++n) {
                SessionJournal::Batch batch;
                batch.put("pair", "a", n);
                batch.put("pair", "b", n);
                if (n % 3 == 0) batch.erase("pair", "c");
                if (n % 3 == 1) batch.put("pair", "c", n);
                if (!journal.commit(batch)) ::_exit(3);
                if (n == 1 && ::write(ready, "1", 1) != 1) ::_exit(4);
            }
        });
        if (HasFatalFailure()) return;

        SessionJournal journal;
        ASSERT_TRUE(journal.open(path));
        const json pair = journal.object("pair");
        ASSERT_TRUE(pair.contains("a") && pair.contains("b")) << pair.dump();
        const int n = pair["a"].get<int>();
        EXPECT_GE(n, 1);
        EXPECT_EQ(pair["b"], n) << pair.dump();
        EXPECT_EQ(pair.contains("c"), n % 3 != 0) << pair.dump();
        if (pair.contains("c")) {
            EXPECT_EQ(pair["c"].get<int>() % 3, 1) << pair.dump();
        }
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".damaged"));
    }
}

TEST_F(SessionJournalTest, TheInputLogNumbersInputsInOrderAndLetsGoOfThoseApplied) {
    {
        SessionJournal journal;
        ASSERT_TRUE(journal.open(file()));
        EXPECT_EQ(journal.lastInput(), 0);
        EXPECT_EQ(journal.appliedThrough(), 0);
        SessionJournal::Batch arrived;
        for (const char* kind : {"Plugged", "Authorized", "ChargingStarted"}) arrived.append({{"kind", kind}});
        ASSERT_TRUE(journal.commit(arrived));
        EXPECT_EQ(journal.lastInput(), 3);
        const auto inputs = journal.unapplied();
        ASSERT_EQ(inputs.size(), 3u);
        for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i].number, static_cast<int64_t>(i + 1));
        EXPECT_EQ(json::parse(inputs[1].body), json({{"kind", "Authorized"}}));
        // Applied with its effect in one commit
        SessionJournal::Batch applied;
        applied.put("rows", "1", {{"input", 2}});
        applied.applyThrough(2);
        ASSERT_TRUE(journal.commit(applied));
        // The mark never goes back
        SessionJournal::Batch older;
        older.applyThrough(1);
        ASSERT_TRUE(journal.commit(older));
    }
    SessionJournal journal;
    ASSERT_TRUE(journal.open(file()));
    EXPECT_EQ(journal.appliedThrough(), 2);
    const auto left = journal.unapplied();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].number, 3);
    EXPECT_EQ(journal.object("rows"), json({{"1", {{"input", 2}}}}));
    SessionJournal::Batch all;
    all.applyThrough(3);
    ASSERT_TRUE(journal.commit(all));
    EXPECT_TRUE(journal.unapplied().empty());
    // A number is never given again, also once its input left the log
    ASSERT_TRUE(journal.commit([] {
        SessionJournal::Batch next;
        next.append({{"kind", "Unplugged"}});
        return next;
    }()));
    ASSERT_EQ(journal.unapplied().size(), 1u);
    EXPECT_EQ(journal.unapplied()[0].number, 4);
}

// A child appends inputs, and applies the older ones with an effect that names the mark in the
// same commit, as fast as it can, and is killed -9 at a random instant: the log it leaves holds
// every input after the mark, numbered without a gap, and the effect agrees with the mark.
TEST_F(SessionJournalTest, AKillLeavesTheInputLogWholeAfterItsMark) {
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 6; ++round) {
        const std::filesystem::path path = dir / ("inputs-" + std::to_string(round) + ".db");
        killWhileWriting(path, random, [](SessionJournal& journal, int ready) {
            for (int64_t n = 1;; n += 2) {
                SessionJournal::Batch batch;
                batch.append({{"n", n}});
                batch.append({{"n", n + 1}});
                // The inputs of the batch before are applied in this one
                if (n > 1) {
                    batch.put("effect", "", n - 1);
                    batch.applyThrough(n - 1);
                }
                if (!journal.commit(batch)) ::_exit(3);
                if (n == 1 && ::write(ready, "1", 1) != 1) ::_exit(4);
            }
        });
        if (HasFatalFailure()) return;

        SessionJournal journal;
        ASSERT_TRUE(journal.open(path));
        const int64_t mark = journal.appliedThrough();
        const json effect = journal.object("effect");
        EXPECT_EQ(mark == 0 ? json::object() : json({{"", mark}}), effect);
        const auto inputs = journal.unapplied();
        ASSERT_EQ(inputs.size(), 2u) << "the last batch's two inputs, and only them";
        for (size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(inputs[i].number, mark + 1 + static_cast<int64_t>(i));
            EXPECT_EQ(json::parse(inputs[i].body), json({{"n", inputs[i].number}}));
        }
        EXPECT_EQ(journal.lastInput(), mark + 2);
    }
}

// The files an earlier version kept become the kinds' entries once and go; a file found again
// after it was taken (a kill before its removal) is only removed, so what changed since stays.
TEST_F(SessionJournalTest, TheFilesKeptBeforeAreTakenUpOnce) {
    const std::vector<SessionJournal::KeptFile> files = {
        {"untaken_charges.json", "untaken_charges"},
        {"left_open.json", "left_open", true},
        {"report_stops.json", "report_stops"},
        {"cut_starts.json", "cut_starts"},
    };
    testdir::writeFile(dir / "untaken_charges.json", R"({"12": {"connector": 1, "meter": 10}, "-1": {"x": 1}})");
    testdir::writeFile(dir / "untaken_charges.json.backup", R"({"11": {}})");
    testdir::writeFile(dir / "left_open.json", "{}");
    testdir::writeFile(dir / "report_stops.json", "[1, 2");
    // Only its backup left (a kill between the two writes of a save)
    testdir::writeFile(dir / "cut_starts.json.backup", R"({"2": {"row": 5}})");
    testlog::LogCapture log;
    SessionJournal journal;
    ASSERT_TRUE(journal.open(file()));
    EXPECT_EQ(journal.takeUpFiles(dir.path(), files), 4u);
    // Taken as written: their readers check every number
    EXPECT_EQ(journal.object("untaken_charges"), json::parse(R"({"12": {"connector": 1, "meter": 10}, "-1": {"x": 1}})"));
    EXPECT_TRUE(journal.contains("left_open", ""));
    EXPECT_EQ(journal.object("cut_starts"), json::parse(R"({"2": {"row": 5}})"));
    EXPECT_EQ(journal.object("report_stops"), json::object());
    EXPECT_TRUE(log.contains("report_stops.json does not read as a JSON object; what it kept is not taken up"));
    for (const char* name : {"untaken_charges.json", "untaken_charges.json.backup", "left_open.json",
                             "report_stops.json", "cut_starts.json.backup"}) {
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    }

    // Changed since; then the same file again, as a kill before its removal would leave it
    ASSERT_TRUE(journal.erase("untaken_charges", "12"));
    ASSERT_TRUE(journal.erase("left_open", ""));
    testdir::writeFile(dir / "untaken_charges.json", R"({"12": {"connector": 1, "meter": 10}})");
    testdir::writeFile(dir / "left_open.json", "{}");
    EXPECT_EQ(journal.takeUpFiles(dir.path(), files), 0u);
    EXPECT_EQ(journal.object("untaken_charges"), json::parse(R"({"-1": {"x": 1}})"));
    EXPECT_FALSE(journal.contains("left_open", ""));
    EXPECT_FALSE(std::filesystem::exists(dir / "untaken_charges.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "left_open.json"));
}

}  // namespace
