// Incident reporter: roll-up with injected clocks, limits, batches, spool file and log sink.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "kesl/incident/incident_reporter.h"
#include "kesl/incident/incident_sink.h"
#include "log/logging.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using kesl::incident::Batch;
using kesl::incident::Incident;
using kesl::incident::IncidentReporter;

constexpr uint64_t kMinuteMs = 60000;
constexpr uint64_t kStartUtc = 1700000000;

// Monotonic and wall clocks that move only when told to; the wall clock follows the monotonic one.
struct FakeClock {
    // Starting at 5000, utc() first gives kStartUtc + 5, the 1700000005 seen in the spool lines
    // below.
    uint64_t ms = 5000;
    // Whole seconds only: an advance below 1000 ms may leave the wall clock where it was.
    uint64_t utc() const { return kStartUtc + ms / 1000; }
    void advance(uint64_t by) { ms += by; }
};

// Both clocks are read through a reference, so the FakeClock has to outlive the reporter. Tests
// that pass no spool path look only at what is in memory.
std::unique_ptr<IncidentReporter> makeReporter(FakeClock& clock, const std::string& spool = "") {
    return std::make_unique<IncidentReporter>(
        spool, [&clock] { return clock.ms; }, [&clock] { return clock.utc(); });
}

// A final newline gives no additional entry, so "a\nb\n" is two lines, while a blank line in
// between is kept as an empty string.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Members stand in alphabetical order, as the reporter writes them. Nothing is escaped, so the
// texts must hold no quotes, backslashes or control characters, and the caller adds the newline.
std::string spoolLine(const Incident& i) {
    return "{\"count_delta\":" + std::to_string(i.count_delta) + ",\"first_ts_utc\":" + std::to_string(i.first_ts_utc) +
           ",\"key\":\"" + i.key + "\",\"last_ts_utc\":" + std::to_string(i.last_ts_utc) + ",\"message\":\"" +
           i.message + "\",\"type\":\"" + i.type + "\"}";
}

// ---- roll-up ----

struct Step {
    uint64_t afterMs;  // clock advance before the report
    std::string key;
    std::string message;
};

struct Expected {
    std::string key;
    std::string message;
    // Occurrences since the key's previous incident, not since the start.
    uint32_t count;
    uint64_t firstOffsetSec;  // seconds after the first report
    uint64_t lastOffsetSec;
};

// One row of the roll-up table. The name also becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct RollupCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<Expected> pending;
};

// GoogleTest finds this by argument type and prints the name instead of the bytes of the struct.
void PrintTo(const RollupCase& c, std::ostream* os) { *os << c.name; }

class RollupTest : public ::testing::TestWithParam<RollupCase> {};

// Plays all steps against one reporter and takes the incidents once at the end, so the pending
// list holds each emission in the order it was made.
TEST_P(RollupTest, PendingIncidents) {
    const RollupCase& c = GetParam();
    FakeClock clock;
    auto reporter = makeReporter(clock);
    // Worked out before the clock moves, so the first step's own advance has to be added.
    const uint64_t firstUtc = clock.utc() + c.steps.front().afterMs / 1000;
    for (const Step& step : c.steps) {
        clock.advance(step.afterMs);
        reporter->report(step.key, "t", step.message);
    }
    const Batch batch = reporter->takePending();
    // Must stop the test on a mismatch, as the loop indexes both lists.
    ASSERT_EQ(batch.incidents.size(), c.pending.size());
    for (size_t i = 0; i < c.pending.size(); ++i) {
        const Incident& got = batch.incidents[i];
        const Expected& want = c.pending[i];
        EXPECT_EQ(got.key, want.key) << i;
        EXPECT_EQ(got.type, "t") << i;
        EXPECT_EQ(got.message, want.message) << i;
        EXPECT_EQ(got.count_delta, want.count) << i;
        EXPECT_EQ(got.first_ts_utc, firstUtc + want.firstOffsetSec) << i;
        EXPECT_EQ(got.last_ts_utc, firstUtc + want.lastOffsetSec) << i;
    }
    EXPECT_EQ(batch.dropped_count, 0u);
}

// A key's first report is emitted at once with count 1. Later ones are only counted until a report
// comes 300000 ms or more after the last emission; 299999 ms is not enough. In
// WindowRestartsAtTheRollup the reports fall at 0, 360, 420 and 720 s. The one at 420 is 60 s
// after the emission at 360 and waits, the one at 720 emits both. Its first time is 360, the
// previous emission, not 420, the first report counted.
INSTANTIATE_TEST_SUITE_P(
    Table, RollupTest,
    ::testing::Values(
        RollupCase{"FirstOccurrenceAtOnce", {{0, "a", "m1"}}, {{"a", "m1", 1, 0, 0}}},
        RollupCase{"RepeatsWithinIntervalOnlyCounted",
                   {{0, "a", "m1"}, {20000, "a", "m2"}, {20000, "a", "m3"}},
                   {{"a", "m1", 1, 0, 0}}},
        RollupCase{"ReportAfterSixMinutesCarriesTheCount",
                   {{0, "a", "m1"}, {20000, "a", "m2"}, {20000, "a", "m3"}, {6 * kMinuteMs - 40000, "a", "m4"}},
                   {{"a", "m1", 1, 0, 0}, {"a", "m4", 3, 0, 360}}},
        RollupCase{"ExactlyFiveMinutesRollsUp",
                   {{0, "a", "m1"}, {5 * kMinuteMs, "a", "m2"}},
                   {{"a", "m1", 1, 0, 0}, {"a", "m2", 1, 0, 300}}},
        RollupCase{"JustUnderFiveMinutesDoesNot", {{0, "a", "m1"}, {5 * kMinuteMs - 1, "a", "m2"}}, {{"a", "m1", 1, 0, 0}}},
        RollupCase{"WindowRestartsAtTheRollup",
                   {{0, "a", "m1"}, {6 * kMinuteMs, "a", "m2"}, {kMinuteMs, "a", "m3"}, {5 * kMinuteMs, "a", "m4"}},
                   {{"a", "m1", 1, 0, 0}, {"a", "m2", 1, 0, 360}, {"a", "m4", 2, 360, 720}}},
        RollupCase{"KeysAreIndependent",
                   {{0, "a", "m1"}, {1000, "b", "n1"}, {1000, "a", "m2"}, {6 * kMinuteMs, "b", "n2"}},
                   {{"a", "m1", 1, 0, 0}, {"b", "n1", 1, 1, 1}, {"b", "n2", 1, 1, 362}}}),
    [](const ::testing::TestParamInfo<RollupCase>& info) { return info.param.name; });

// The type is taken from the first report that has one and then kept, while the message is that of
// the latest report.
TEST(IncidentReporter, EmptyTypeIsFilledByALaterReport) {
    FakeClock clock;
    auto reporter = makeReporter(clock);
    reporter->report("k", "", "first");
    reporter->report("k", "evse_fault", "second");
    reporter->report("k", "other", "third");
    const auto entries = reporter->snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, "evse_fault");
    EXPECT_EQ(entries[0].message, "third");
    EXPECT_EQ(entries[0].count_delta, 3u);
    // The incident emitted at once keeps the empty type.
    EXPECT_EQ(reporter->takePending().incidents.at(0).type, "");
}

// Unlike a pending incident, a snapshot entry counts from the key's first report and is not reset
// by a roll-up.
TEST(IncidentReporter, SnapshotHoldsTotalsPerKey) {
    FakeClock clock;
    auto reporter = makeReporter(clock);
    reporter->report("a", "t", "1");
    clock.advance(6 * kMinuteMs);
    reporter->report("a", "t", "2");
    clock.advance(1000);
    reporter->report("a", "t", "3");
    reporter->report("b", "t", "x");
    auto entries = reporter->snapshot();
    // Sorted here, so the test does not depend on the order in which the snapshot lists the keys.
    std::sort(entries.begin(), entries.end(), [](const Incident& l, const Incident& r) { return l.key < r.key; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].count_delta, 3u);
    EXPECT_EQ(entries[0].first_ts_utc, kStartUtc + 5);
    // Reports of "a" came at 5, 365 and 366 s after kStartUtc; the last one counts although it was
    // not emitted.
    EXPECT_EQ(entries[0].last_ts_utc, kStartUtc + 5 + 361);
    EXPECT_EQ(entries[1].count_delta, 1u);
}

// ---- limits ----

TEST(IncidentReporter, FullPendingListDropsOldest) {
    testdir::ScratchDir dir;
    FakeClock clock;
    auto reporter = makeReporter(clock, (dir / "spool.jsonl").string());
    // Different keys, so each report is emitted at once: 101 incidents for a list that holds 100.
    for (int i = 1; i <= 101; ++i) reporter->report("k" + std::to_string(i), "t", "m");

    const auto spool = lines(testdir::readFile(dir / "spool.jsonl"));
    // The incidents k2 to k101 make 100 lines, and the count of dropped ones is the last line.
    ASSERT_EQ(spool.size(), 101u);
    EXPECT_NE(spool.front().find("\"key\":\"k2\""), std::string::npos);
    EXPECT_EQ(spool.back(), "{\"dropped_count\":1}");

    const Batch batch = reporter->takePending();
    EXPECT_EQ(batch.incidents.size(), 100u);
    EXPECT_EQ(batch.incidents.front().key, "k2");
    EXPECT_EQ(batch.dropped_count, 1u);
    // The count travels once.
    reporter->ackInflight();
    // The acknowledged batch carried the 1, so counting starts from zero again.
    EXPECT_EQ(reporter->takePending().dropped_count, 0u);
}

TEST(IncidentReporter, KeyBeyondLimitEvictsLeastRecent) {
    FakeClock clock;
    auto reporter = makeReporter(clock);
    // Fills the key table to its limit of 256.
    for (int i = 1; i <= 256; ++i) reporter->report("k" + std::to_string(i), "t", "m");
    // k1 becomes the most recent key, k2 the least recent one.
    reporter->report("k1", "t", "again");
    (void)reporter->takePending();
    // Empties the batch, so that whatever is pending later was caused by the new key.
    reporter->ackInflight();

    // The 257th key. k1 was added first, so dropping by age of entry would remove it; what counts
    // is the latest report.
    reporter->report("new", "t", "m");
    const auto keys = reporter->snapshot();
    EXPECT_EQ(keys.size(), 256u);
    auto has = [&](const std::string& key) {
        return std::any_of(keys.begin(), keys.end(), [&](const Incident& i) { return i.key == key; });
    };
    EXPECT_FALSE(has("k2"));
    EXPECT_TRUE(has("k1"));
    EXPECT_TRUE(has("new"));
    // k2 had nothing counted: only the new key's incident is pending.
    const Batch batch = reporter->takePending();
    ASSERT_EQ(batch.incidents.size(), 1u);
    EXPECT_EQ(batch.incidents[0].key, "new");
}

// Evicting a key must not lose what it has counted but not yet emitted.
TEST(IncidentReporter, EvictedKeyWithCountsIsRolledUpFirst) {
    FakeClock clock;
    auto reporter = makeReporter(clock);
    reporter->report("old", "t", "m1");
    reporter->report("old", "t", "m2");
    reporter->report("old", "t", "m3");
    // With "old" this makes 256 keys, and "old" is the one reported longest ago.
    for (int i = 1; i <= 255; ++i) reporter->report("k" + std::to_string(i), "t", "m");
    (void)reporter->takePending();
    reporter->ackInflight();
    // Moves the wall clock by one second, to tell the time of the eviction from that of the
    // reports.
    clock.advance(1000);

    reporter->report("k256", "t", "m");
    const Batch batch = reporter->takePending();
    ASSERT_EQ(batch.incidents.size(), 2u);
    EXPECT_EQ(batch.incidents[0].key, "old");
    // Three reports less the first, which was emitted at once.
    EXPECT_EQ(batch.incidents[0].count_delta, 2u);
    EXPECT_EQ(batch.incidents[0].message, "m3");
    EXPECT_EQ(batch.incidents[0].first_ts_utc, kStartUtc + 5);
    // The time of the eviction: the reports themselves all came at kStartUtc + 5.
    EXPECT_EQ(batch.incidents[0].last_ts_utc, kStartUtc + 6);
    EXPECT_EQ(batch.incidents[1].key, "k256");
}

// ---- batches and the spool ----

class SpoolTest : public ::testing::Test {
protected:
    std::string spool() const { return (m_dir / "incident_spool.jsonl").string(); }
    std::vector<std::string> spoolLines() const { return lines(testdir::readFile(spool())); }
    // Throws, and so fails the test, if the line does not exist or has no key, as is the case for
    // a dropped_count line.
    std::string keyOf(size_t line) const {
        const auto l = spoolLines();
        const auto value = nlohmann::json::parse(l.at(line));
        return value.at("key").get<std::string>();
    }

    testdir::ScratchDir m_dir;
    // A reporter made in a test body is gone before the fixture's members, so its reference to
    // this clock stays valid.
    FakeClock m_clock;
};

// The file is complete as soon as report() returns. Quotes are escaped, UTF-8 text is written as
// it is, and each object ends with a newline.
TEST_F(SpoolTest, LineFormat) {
    auto reporter = makeReporter(m_clock, spool());
    reporter->report("driver.cpp:42", "log_error", "Bus \"A\" \xc3\xa4 failed");
    EXPECT_EQ(testdir::readFile(spool()),
              "{\"count_delta\":1,\"first_ts_utc\":1700000005,\"key\":\"driver.cpp:42\",\"last_ts_utc\":1700000005,"
              "\"message\":\"Bus \\\"A\\\" \xc3\xa4 failed\",\"type\":\"log_error\"}\n");
    // A new spool is first written under this name, which must not be left behind.
    EXPECT_FALSE(fs::exists(spool() + ".tmp"));
    // Messages may name what failed; the spool is the owner's alone.
    EXPECT_EQ(fs::status(spool()).permissions(), fs::perms(0600));
}

TEST_F(SpoolTest, InvalidUtf8DoesNotStopTheSpool) {
    auto reporter = makeReporter(m_clock, spool());
    // The byte 0xff cannot occur in UTF-8, and the JSON library by default throws when asked to
    // write such text. The spool still holds this incident when "b" is written, so a failure here
    // would block the later line as well.
    reporter->report("a", "log_error", std::string("bad \xff byte"));
    reporter->report("b", "log_error", "fine");
    const auto l = spoolLines();
    ASSERT_EQ(l.size(), 2u);
    // The bad byte has become U+FFFD, the bytes ef bf bd.
    EXPECT_NE(l[0].find("\"message\":\"bad \xef\xbf\xbd byte\""), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("\"key\":\"b\""), std::string::npos);
}

// A batch that was taken stays in flight until ackInflight() or requeue(). A further take gives
// nothing unless something new is pending, and then the old batch comes again together with the
// new incident.
TEST_F(SpoolTest, TakeTwiceWithoutAnswer) {
    auto reporter = makeReporter(m_clock, spool());
    reporter->report("a", "t", "m");
    ASSERT_EQ(reporter->takePending().incidents.size(), 1u);
    // Nothing new: the batch is still out.
    EXPECT_TRUE(reporter->takePending().incidents.empty());
    // Taking is not delivering: the line stays in the file until the batch is acknowledged.
    EXPECT_EQ(spoolLines().size(), 1u);

    reporter->report("b", "t", "m");
    const Batch second = reporter->takePending();
    ASSERT_EQ(second.incidents.size(), 2u);
    EXPECT_EQ(second.incidents[0].key, "a");
    EXPECT_EQ(second.incidents[1].key, "b");
    EXPECT_EQ(spoolLines().size(), 2u);
}

TEST_F(SpoolTest, RequeuePutsBatchInFront) {
    auto reporter = makeReporter(m_clock, spool());
    reporter->report("a", "t", "m");
    Batch batch = reporter->takePending();
    reporter->report("b", "t", "m");
    // Hands the batch back while "b" is already pending. There must be two lines afterwards: "a"
    // may not be kept both as in flight and as pending.
    reporter->requeue(std::move(batch));
    ASSERT_EQ(spoolLines().size(), 2u);
    EXPECT_EQ(keyOf(0), "a");
    EXPECT_EQ(keyOf(1), "b");
    const Batch again = reporter->takePending();
    ASSERT_EQ(again.incidents.size(), 2u);
    EXPECT_EQ(again.incidents[0].key, "a");
}

TEST_F(SpoolTest, AckEmptiesTheSpool) {
    auto reporter = makeReporter(m_clock, spool());
    reporter->report("a", "t", "m");
    (void)reporter->takePending();
    // Still there after the take, so a restart before the acknowledgement would find it.
    EXPECT_EQ(spoolLines().size(), 1u);
    reporter->ackInflight();
    EXPECT_EQ(testdir::readFile(spool()), "");
}

// The spool has to bring back incidents in flight as well as those never taken.
TEST_F(SpoolTest, SurvivesARestart) {
    {
        auto reporter = makeReporter(m_clock, spool());
        reporter->report("inflight", "t", "m");
        (void)reporter->takePending();
        reporter->report("pending", "t", "m");
    }
    // The monotonic clock starts over, as it does after a reboot.
    FakeClock later;
    auto reporter = makeReporter(later, spool());
    // Comes before the first new report, so the old incidents keep their place in front.
    reporter->loadSpool();
    // Keys start afresh: the first occurrence is reported at once again.
    reporter->report("pending", "t", "m");
    const Batch batch = reporter->takePending();
    // Two from the spool and one new. The two for "pending" are not merged.
    ASSERT_EQ(batch.incidents.size(), 3u);
    EXPECT_EQ(batch.incidents[0].key, "inflight");
    EXPECT_EQ(batch.incidents[1].key, "pending");
    EXPECT_EQ(batch.incidents[2].key, "pending");
}

// Report "b" cannot reach the file, but it stays in memory and is written with the next report
// that can.
TEST_F(SpoolTest, FailedWriteKeepsThePreviousSpool) {
    auto reporter = makeReporter(m_clock, spool());
    reporter->report("a", "t", "m");
    const std::string before = testdir::readFile(spool());
    // The temporary file cannot be created.
    fs::create_directory(spool() + ".tmp");
    // A directory of that name blocks the write even for root, whom permission bits would not
    // stop.
    reporter->report("b", "t", "m");
    EXPECT_EQ(testdir::readFile(spool()), before);
    fs::remove(spool() + ".tmp");
    reporter->report("c", "t", "m");
    EXPECT_EQ(spoolLines().size(), 3u);
}

// The size limit is set in a child because it would otherwise hold for the rest of the test run.
// The child's exit code carries the result, as a failed expectation there would not reach the
// parent.
TEST_F(SpoolTest, WriteThatFailsHalfwayKeepsThePreviousSpool) {
    auto reporter = makeReporter(m_clock, spool());
    reporter->report("a", "t", "m");
    const std::string before = testdir::readFile(spool());
    // In a child process whose files may not grow beyond the current spool.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Room for ten bytes more than the old spool, so the write begins and then fails. With
        // SIGXFSZ ignored it returns an error; by default the signal would end the process.
        const struct rlimit limit = {before.size() + 10, before.size() + 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        reporter->report("b", "t", "a message that makes the new spool larger than the limit");
        // The old file has to be unchanged and the half-written one removed. The child then leaves
        // by _exit(), which skips destructors and exit handlers that belong to the parent.
        const bool kept = testdir::readFile(spool()) == before && !fs::exists(spool() + ".tmp");
        ::_exit(kept ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The spool file as it lies on disk and what a reporter makes of it: the keys in file order and
// the dropped count.
struct LoadCase {
    const char* name;
    std::string content;
    std::vector<std::string> keys;
    uint32_t dropped;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in ::testing::Test a
// second time beside SpoolTest.
class LoadSpoolTest : public SpoolTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadSpoolTest, ReadsWhatIsValid) {
    const LoadCase& c = GetParam();
    testdir::writeFile(spool(), c.content);
    auto reporter = makeReporter(m_clock, spool());
    reporter->loadSpool();
    const Batch batch = reporter->takePending();
    std::vector<std::string> keys;
    for (const Incident& i : batch.incidents) keys.push_back(i.key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(batch.dropped_count, c.dropped);
}

// Neither line has a newline of its own, so a case can also end the file without one, as
// NotAnObject does.
const std::string kA = spoolLine({"a", "t", "m", 2, 10, 20});
const std::string kB = spoolLine({"b", "t", "m", 1, 10, 10});

// A bad line is skipped alone and the good ones around it are read. dropped_count counts only as a
// number and the sole member; with another member beside it the line is neither count nor
// incident. Numbers must fit their type: 2.0 converts to 2, while 2.5, 1e20 and a time of -1 lose
// their line. Nesting a hundred arrays deep is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadSpoolTest,
    ::testing::Values(
        LoadCase{"Valid", kA + "\n" + kB + "\n", {"a", "b"}, 0},
        LoadCase{"BlankAndBrokenLinesSkipped", "\n" + kA + "\n{not json\n\n" + kB + "\n", {"a", "b"}, 0},
        LoadCase{"DroppedCount", kA + "\n{\"dropped_count\":7}\n", {"a"}, 7},
        LoadCase{"DroppedCountWithExtraMemberIsNoIncident", "{\"dropped_count\":7,\"x\":1}\n" + kB + "\n", {"b"}, 0},
        LoadCase{"DroppedCountNotANumber", "{\"dropped_count\":\"7\"}\n", {}, 0},
        LoadCase{"MissingMember", "{\"count_delta\":1,\"first_ts_utc\":1,\"key\":\"x\",\"last_ts_utc\":1,\"type\":\"t\"}\n",
                 {}, 0},
        LoadCase{"TextAsNumber",
                 "{\"count_delta\":\"1\",\"first_ts_utc\":1,\"key\":\"x\",\"last_ts_utc\":1,\"message\":\"m\",\"type\":\"t\"}\n",
                 {}, 0},
        LoadCase{"FloatNumberConverts",
                 "{\"count_delta\":2.0,\"first_ts_utc\":1,\"key\":\"x\",\"last_ts_utc\":1,\"message\":\"m\",\"type\":\"t\"}\n",
                 {"x"}, 0},
        LoadCase{"NumbersOutsideTheirTypeSkipTheLine",
                 "{\"count_delta\":1e20,\"first_ts_utc\":1,\"key\":\"x\",\"last_ts_utc\":1,\"message\":\"m\",\"type\":\"t\"}\n"
                 "{\"count_delta\":2.5,\"first_ts_utc\":1,\"key\":\"y\",\"last_ts_utc\":1,\"message\":\"m\",\"type\":\"t\"}\n"
                 "{\"count_delta\":1,\"first_ts_utc\":-1,\"key\":\"z\",\"last_ts_utc\":1,\"message\":\"m\",\"type\":\"t\"}\n"
                 "{\"dropped_count\":1e20}\n" + kA + "\n",
                 {"a"}, 0},
        LoadCase{"TooDeepLineSkipped", std::string(100, '[') + std::string(100, ']') + "\n" + kB + "\n", {"b"}, 0},
        LoadCase{"NotAnObject", "[1,2]\n\"text\"\n" + kA, {"a"}, 0},
        LoadCase{"MoreThanTheLimitIsKept", [] {
                     std::string text;
                     // More than the 100 that reports may leave pending. Loading neither cuts them
                     // nor merges the equal keys.
                     for (int i = 0; i < 130; ++i) text += kB + "\n";
                     return text;
                 }(), std::vector<std::string>(130, "b"), 0}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST_F(SpoolTest, MissingSpoolIsAnEmptyStart) {
    auto reporter = makeReporter(m_clock, spool());
    reporter->loadSpool();
    EXPECT_TRUE(reporter->takePending().incidents.empty());
}

// ---- the log sink ----

class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This clock stands still, so no roll-up comes due and a key gives only its first
        // incident.
        m_reporter = std::make_shared<IncidentReporter>("", [] { return uint64_t{0}; });
        m_sink = std::make_shared<kesl::incident::IncidentSink>(m_reporter);
        // The sink hangs on the logger used by the whole process, so TearDown() has to remove it
        // or errors logged by later tests would still reach this reporter.
        logging::addSink(m_sink);
    }
    void TearDown() override {
        logging::removeSink(m_sink);
    }

    std::shared_ptr<IncidentReporter> m_reporter;
    std::shared_ptr<kesl::incident::IncidentSink> m_sink;
};

TEST_F(SinkTest, ErrorLinesBecomeIncidentsKeyedBySourceLine) {
    LOG_WARN("a warning {}", 1);
    LOG_INFO("an info line");
    // Has to stay directly above the LOG_ERROR line, with LOG_CRITICAL directly below that one.
    // Anything put in between, even a comment, shifts the expected line numbers.
    const int line = __LINE__ + 1;
    LOG_ERROR("Bus {} failed", 3);
    LOG_CRITICAL("critical");
    const Batch batch = m_reporter->takePending();
    // The warning and the info line give no incident.
    ASSERT_EQ(batch.incidents.size(), 2u);
    EXPECT_EQ(batch.incidents[0].key, "test_incident_reporter.cpp:" + std::to_string(line));
    EXPECT_EQ(batch.incidents[0].type, "log_error");
    // The formatted text alone, without the level or time of a log line.
    EXPECT_EQ(batch.incidents[0].message, "Bus 3 failed");
    EXPECT_EQ(batch.incidents[1].key, "test_incident_reporter.cpp:" + std::to_string(line + 1));
}

TEST_F(SinkTest, LineWithoutSourceLocation) {
    // Called without the macro, so the message brings no file and line with it.
    logging::getLogger()->error("no location");
    const Batch batch = m_reporter->takePending();
    ASSERT_EQ(batch.incidents.size(), 1u);
    EXPECT_EQ(batch.incidents[0].key, "unknown:0");
    EXPECT_EQ(batch.incidents[0].message, "no location");
}

// Code that uses the slot has to expect null until a reporter is placed in it. The test holds as
// long as nothing else in the same process has filled it.
TEST(IncidentSlot, EmptyUntilFilled) { EXPECT_EQ(kesl::incident::instanceSlot(), nullptr); }

}  // namespace
