// Black-box tests of the service process: command line, start-up files, signals, marker.

#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_test_support.h"
#include "http_test_support.h"
#include "service_process.h"
#include "support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using testproc::ServiceProcess;

// Starts the real service binary in a scratch folder and judges it only from outside: by exit
// code, by its text on standard output and error, and by the files it leaves. Tests that stop a
// running service first wait for its started line, then send a signal, collect the exit code and
// read the complete output. Parametrised fixtures share the launch helpers and run one test body
// over a table of command lines, damaged configurations, board models or signals. The last two
// tests run scripts/run.sh in place of the service and compare the folder before and after.
// Expected texts are written out in full, so a reworded log line fails here.
const std::string kBinary = KESL_SERVICE_BINARY;
// Doubles as the ready mark: tests send a stop signal only after this text has appeared, because a
// signal sent earlier could arrive before the service is prepared to handle it.
const std::string kStarted = "[Main] KESL service started";
const std::string kStopped = "[Main] KESL service stopped";
// Counted in standard error as a whole, newlines included, so a message cut off halfway by a
// forced exit does not count as one.
const std::string kShutdownHint = "\n[Main] Shutting down... (press Ctrl+C again to force)\n";
const std::string kForcedExit = "\n[Main] Forced exit (second signal)\n";

// The help text starts with the path the process was launched by, hence kBinary. CommandLineTest
// compares it with standard error for equality, so each space and line break here matters.
std::string usage() {
    return "Usage: " + kBinary +
           " [--config <path>] [--db <path>] [-h|--help]\n"
           "  --config <path>  Path to unified config JSON (default: ./config.json)\n"
           "  --db <path>      Path to SQLite database file (default: ./database)\n"
           "Relative paths, and the files the service keeps beside them (.lock, .running,\n"
           "incident_spool.jsonl, ocpp/, schemas/ read by the OCPP stacks), are in the working folder.\n"
           "The fixed target paths (/data, /etc/kesl, /proc, /sys, /dev) resolve under the folder\n"
           "named by the environment variable KESL_ROOT_PREFIX (default /).\n";
}

// A last line without a newline still counts, a final newline adds no empty line, and empty text
// gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Reads the spool as one JSON document per line. The parse is told not to throw, so a line that is
// not JSON becomes a discarded value. The is_object() test has to come before value(), which
// throws on anything but an object.
std::vector<nlohmann::json> spoolIncidents(const fs::path& spool, const std::string& type) {
    std::vector<nlohmann::json> found;
    for (const std::string& line : lines(testdir::readFile(spool))) {
        const auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_object() && value.value("type", "") == type) found.push_back(value);
    }
    return found;
}

// The inner query sorts the names before group_concat joins them, so the result can be compared as
// one string. sqlite_sequence is left out because SQLite creates that table itself for
// AUTOINCREMENT columns.
std::string tables(const fs::path& database) {
    return dbtest::sqliteTool(database,
                              "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = "
                              "'table' AND name <> 'sqlite_sequence' ORDER BY name);");
}

// A working folder that is also the service's root prefix.
class ServiceTest : public ::testing::Test {
protected:
    const fs::path& dir() const { return m_dir.path(); }

    // The folder is passed twice, as working folder and as root prefix, so a relative file such as
    // .running and a fixed path such as /data/logs both end up below dir(). The call does not wait
    // for the start: a caller that needs a running service waits for kStarted itself.
    std::unique_ptr<ServiceProcess> launch(std::vector<std::string> args) {
        return std::make_unique<ServiceProcess>(kBinary, dir(), std::move(args), dir());
    }

    // Runs the service until it has started, then ends it with SIGTERM; returns its exit code.
    int runOnce(std::vector<std::string> args = {}) {
        // A result of -1 means either that the service never started or that it did not end after
        // SIGTERM. Both also record a failure, through ADD_FAILURE, since the ASSERT macros cannot
        // be used in a function that returns a value.
        auto service = launch(std::move(args));
        if (!service->waitForStdout(kStarted)) {
            ADD_FAILURE() << "not started:\n" << service->out() << service->err();
            return -1;
        }
        service->signal(SIGTERM);
        const int code = service->wait();
        // Read after wait(), so the lines of the stop are included, and copied because the process
        // object is gone once this method returns. After a failed start the text of an earlier run
        // stays in place.
        m_lastOut = service->out();
        if (code == -1) ADD_FAILURE() << "did not end after SIGTERM:\n" << m_lastOut << service->err();
        return code;
    }

    // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
    // Two runs within one test do share the folder, which the marker tests rely on.
    testdir::ScratchDir m_dir;
    std::string m_lastOut;
};

// ---- command line without a service run ----

struct CommandLineCase {
    std::vector<std::string> args;
    int exitCode;
    std::string unknown;  // the argument reported as unknown, empty for the help text alone
};

// GoogleTest finds this overload by the argument's type and uses it to show the parameter of a
// failing case; without it the struct would be printed as raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one ServiceTest already has.
class CommandLineTest : public ServiceTest, public ::testing::WithParamInterface<CommandLineCase> {};

// No signal is sent, because each of these command lines must make the process end by itself.
TEST_P(CommandLineTest, PrintsUsageAndEnds) {
    const CommandLineCase& c = GetParam();
    auto service = launch(c.args);
    EXPECT_EQ(service->wait(), c.exitCode);
    // For the arguments --db alone, the expected text is "Unknown argument: --db", a line break,
    // then the whole help text. For -h it is the help text alone.
    const std::string expected = c.unknown.empty() ? usage() : "Unknown argument: " + c.unknown + "\n" + usage();
    EXPECT_EQ(service->err(), expected);
    EXPECT_EQ(service->out(), "");
    // No configuration was generated, so the arguments are judged before the service writes its
    // files.
    EXPECT_FALSE(fs::exists(dir() / "config.json"));
}

// The rows fix these rules: help wins over a wrong argument that comes after it, an option without
// its value is itself reported as unknown, and names match exactly, so --configfile, --HELP and
// -h=1 are all refused. A valid option before the faulty one does not change the outcome.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(CommandLineCase{{"-h"}, 0, ""}, CommandLineCase{{"--help"}, 0, ""},
                      CommandLineCase{{"--db", "x.db", "-h"}, 0, ""},
                      CommandLineCase{{"--config=a.json", "--help", "bogus"}, 0, ""},
                      CommandLineCase{{"bogus"}, 2, "bogus"}, CommandLineCase{{"--config"}, 2, "--config"},
                      CommandLineCase{{"--db"}, 2, "--db"},
                      CommandLineCase{{"--config", "a.json", "--db"}, 2, "--db"},
                      CommandLineCase{{"--configfile"}, 2, "--configfile"},
                      CommandLineCase{{"--config=a.json", "-help"}, 2, "-help"},
                      CommandLineCase{{"--HELP"}, 2, "--HELP"}, CommandLineCase{{"-h=1"}, 2, "-h=1"}));

// ---- where the configuration and the database go ----

struct PathCase {
    // Both expected paths are relative to the working folder.
    std::vector<std::string> args;
    std::string config;
    std::string database;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class PathFormTest : public ServiceTest, public ::testing::WithParamInterface<PathCase> {};

// Starts in an empty folder, so whatever is found afterwards was created by this one run at the
// places the arguments name.
TEST_P(PathFormTest, FreshFolderGetsGeneratedConfigAndDatabase) {
    const PathCase& c = GetParam();
    ASSERT_EQ(runOnce(c.args), 0) << m_lastOut;

    nlohmann::json config;
    std::ifstream in(dir() / c.config);
    ASSERT_TRUE(in) << c.config;
    ASSERT_NO_THROW(config = nlohmann::json::parse(in));
    for (const char* section : {"device", "protocols", "group", "cloud_stream", "version"}) {
        EXPECT_TRUE(config.contains(section)) << section;
    }
    // The list is complete and sorted, so a table added to or dropped from the schema has to be
    // changed here too.
    EXPECT_EQ(tables(dir() / c.database),
              "auth_timers,charging_reports,energy_registers,rfid_cards,sunset_data,tombstones");
    EXPECT_FALSE(fs::exists(dir() / ".running"));
}

// An empty value, as in "--config=", falls back to the default name, and the last of several
// --config options wins. The word after --config is taken as its value even when it looks like an
// option: "--config --db" creates a configuration file named "--db" and leaves the database at its
// default.
INSTANTIATE_TEST_SUITE_P(
    Table, PathFormTest,
    ::testing::Values(PathCase{{}, "config.json", "database"},
                      PathCase{{"--config", "a.json"}, "a.json", "database"},
                      PathCase{{"--config=b.json"}, "b.json", "database"},
                      PathCase{{"--config="}, "config.json", "database"},
                      PathCase{{"--config=a.json", "--config", "b.json"}, "b.json", "database"},
                      PathCase{{"--config", "--db"}, "--db", "database"},
                      PathCase{{"--db", "my.db"}, "config.json", "my.db"},
                      PathCase{{"--db=other.db", "--config=c.json"}, "c.json", "other.db"},
                      PathCase{{"--db="}, "config.json", "database"}));

TEST_F(ServiceTest, StartUpWritesMarkerAndAuditLogUnderRootPrefix) {
    auto service = launch({});
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    // Checked while the service is still running, because an orderly stop removes the marker.
    EXPECT_TRUE(fs::exists(dir() / ".running"));
    EXPECT_TRUE(fs::is_regular_file(dir() / "data/logs/audit/audit.log"));
    const std::string out = service->out();
    EXPECT_NE(out.find("# KESL Service [ Version 3.0.0 ]"), std::string::npos);
    EXPECT_NE(out.find("KESL service started successfully"), std::string::npos);
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

// ---- status report and stop order ----

// Position just past the first `text` found from `from` on, npos when there is none.
size_t after(const std::string& out, const std::string& text, size_t from) {
    // Passing npos through lets calls be chained: once one text is missing, the later searches
    // fail too instead of starting again at the front. In "ab cd", looking for "ab" from 0 gives
    // 2, where the next search begins.
    if (from == std::string::npos) return from;
    const size_t at = out.find(text, from);
    return at == std::string::npos ? at : at + text.size();
}

// Checks two sequences in one run: the lines of the first status report and, after SIGTERM, the
// lines of the shutdown. Both are matched in order, with other output allowed in between.
TEST_F(ServiceTest, StatusReportEvery15sAndStopInTheDocumentedOrder) {
    std::ifstream in(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
    nlohmann::json config = nlohmann::json::parse(in);
    std::ofstream(dir() / "config.json") << config.dump(2);
    fs::permissions(dir() / "config.json", fs::perms(0600));
    // The serial number is the common name of the device certificate.
    fs::create_directories(dir() / "data/cert/client");
    // Creates a self-signed certificate with the common name RPT-1. It has to exist before the
    // launch, since the report is later expected to show that name as the device.
    ASSERT_TRUE(testsupport::TestPki::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                           "/CN=RPT-1", "-keyout", (dir() / "data/cert/client/device.key").string(),
                                           "-out", (dir() / "data/cert/client/device.crt").string()}));

    auto service = launch({});
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    if (testproc::privateNetwork()) {
        // Nothing the service sends can leave the machine: loopback is its only interface.
        std::vector<std::string> interfaces;
        // Read through the service's own pid, so it shows the interfaces of the network namespace
        // the service runs in, not those of the test.
        for (const std::string& line : lines(testdir::readFile("/proc/" + std::to_string(service->pid()) + "/net/dev"))) {
            // The two header lines of net/dev have no colon and are skipped. A line such as "
            // lo: 0 0" is cut at the colon and stripped of its leading blanks, which leaves "lo".
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const size_t name = line.find_first_not_of(' ');
            interfaces.push_back(line.substr(name, colon - name));
        }
        EXPECT_EQ(interfaces, std::vector<std::string>{"lo"});
    }
    // The device line is the last text looked for below, so once it has appeared the lines
    // expected before it are in the output as well.
    ASSERT_TRUE(service->waitForStdout("  Device: RPT-1 (status=")) << service->out();
    const std::string report = service->out();
    // Other threads may log between the lines: each is looked for after the one before.
    size_t at = report.find("=== Service Status Report ===");
    for (const char* text :
         {"  WebSocket Service: RUNNING", "  HTTP Service: RUNNING",
          // The cloud is off on purpose: no server named, no certificates
          "  Protocol [cloud_stream]: STOPPED (Disconnected)", "  Protocol [ocpp16]: STOPPED (Disconnected)",
          "  Protocol [ocpp201]: STOPPED (Disconnected)", "  Protocol [mqtt]: ",
          "  Discovery Server: RUNNING", "  Discovery Client: RUNNING", "  Coordination Service: RUNNING",
          "  Sunset Scheduler: ", "  LED Strip Manager: ", "  RFID Manager: ",
          "  Energymeter Manager: 1 energymeters configured", "  Auth Timers: ",
          "  Current Limiter: available=", "  Device: RPT-1 (status="}) {
        // Each search starts where the previous match ended, so a line that is present but too
        // early counts as missing. If the report's heading is absent, at is npos and the first
        // round already fails.
        at = after(report, text, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << text << "\n" << report;
    }
    // Searched from the device line on, so the same words earlier in the output are not picked up.
    const size_t runtime = report.find(", runtime=", report.find("  Device: RPT-1 (status="));
    ASSERT_NE(runtime, std::string::npos);
    // ", runtime=" is 10 characters long, so the number starts at runtime + 10, and stoi stops at
    // the first character that is not a digit.
    EXPECT_GE(std::stoi(report.substr(runtime + 10)), 15) << "the first report comes 15 s after the start";
    // Taken from the report before the stop, because the scheduler's two stop lines are expected
    // only if it was running.
    const bool sunsetRuns = report.find("  Sunset Scheduler: RUNNING") != std::string::npos;

    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0) << service->out();
    const std::string out = service->out();
    // The order is the point of this list: status ticker and device manager first, then protocols,
    // WebSocket and HTTP, then discovery and station coordination. A change to the shutdown order
    // has to be made here too.
    std::vector<std::string> steps = {"Stopping Status Ticker ..",
                                      "Status Ticker stopped",
                                      "Stopping device manager services...",
                                      "Device manager services stopped",
                                      "Stopping protocol services ..",
                                      "Protocol services stopped",
                                      "Stopping Websocket service ..",
                                      "Websocket service stopped",
                                      "Stopping HTTP service ..",
                                      "HTTP service stopped",
                                      "Stopping discovery client ..",
                                      "Stopping discovery server ..",
                                      "Stopping Station Coordination service ..",
                                      "Station Coordination service stopped"};
    if (sunsetRuns) steps.insert(steps.end(), {"Stopping Sunset Scheduler ..", "Sunset Scheduler stopped"});
    steps.push_back(kStopped);
    // Starts at the line that announces the stop, so similar texts logged during the run cannot
    // satisfy a step.
    at = out.find("[Main] Stopping KESL service .. ");
    for (const std::string& step : steps) {
        at = after(out, step, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step << "\n" << out;
    }
    EXPECT_FALSE(fs::exists(dir() / ".running"));
}

// ---- board model and audit directory at start-up ----

struct BoardCase {
    const char* name;
    std::string model;  // content of /proc/device-tree/model, empty for no file
    std::string expected;
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class BoardTest : public ServiceTest, public ::testing::WithParamInterface<BoardCase> {};

// Runs the service once for each board model and looks for the one start-up line that tells
// whether the pin was taken.
TEST_P(BoardTest, Cm5HoldOnlyOnComputeModule5) {
    const BoardCase& c = GetParam();
    if (!c.model.empty()) {
        fs::create_directories(dir() / "proc/device-tree");
        testdir::writeFile(dir() / "proc/device-tree/model", c.model);
    }
    ASSERT_EQ(runOnce(), 0);
    EXPECT_NE(m_lastOut.find(c.expected), std::string::npos) << m_lastOut;
}

// Strings in the device tree end with a zero byte, and the explicit lengths keep it: 30 characters
// plus the zero make 31, 37 plus the zero make 38. Without a length, std::string would stop before
// the zero and the file would differ from a real one.
INSTANTIATE_TEST_SUITE_P(
    Table, BoardTest,
    ::testing::Values(BoardCase{"NoModelFile", "", "[Main] Not a CM5 \u2014 skipping FT4232H nRESET (GPIO 21) hold."},
                      BoardCase{"RaspberryPi4", std::string("Raspberry Pi 4 Model B Rev 1.5\0", 31),
                                "[Main] Not a CM5 \u2014 skipping FT4232H nRESET (GPIO 21) hold."},
                      // Without a GPIO chip under the root prefix the GPIO layer simulates one.
                      BoardCase{"ComputeModule5", std::string("Raspberry Pi Compute Module 5 Rev 1.0\0", 38),
                                "[Main] CM5: GPIO 21 reserved and held HIGH (FT4232H nRESET)."}),
    [](const ::testing::TestParamInfo<BoardCase>& info) { return info.param.name; });

// A regular file named data stands where the folder should be, so data/logs cannot be created
// below it. This fails for root as well, which a missing write permission would not. The run must
// still start and stop normally.
TEST_F(ServiceTest, UnusableAuditDirectoryOnlyWarns) {
    testdir::writeFile(dir() / "data", "not a directory");
    ASSERT_EQ(runOnce(), 0);
    EXPECT_NE(m_lastOut.find("[AuditLogger] Cannot create log directory"), std::string::npos);
    EXPECT_NE(m_lastOut.find("[Main] Audit logger not initialized \u2014 audit logging disabled"), std::string::npos);
    EXPECT_NE(m_lastOut.find(kStopped), std::string::npos);
}

// ---- signals ----

size_t occurrences(const std::string& text, const std::string& part) {
    // Counts matches that do not overlap, since the search resumes behind each match. The part
    // must not be empty, or the search would never advance.
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

struct SignalCase {
    const char* name;
    std::vector<int> signals;  // sent while the process is halted, so none is lost or merged
    int exitCode;
    // Texts of the SIGINT handler on standard error, -1 unchecked: the two pending signals
    // may be handled on two threads at once, so a forced exit can cut off the first hint.
    int hints;
    // -1 means unchecked here as well; the sum of both counts is still limited by the test.
    int forced;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalTest : public ServiceTest, public ::testing::WithParamInterface<SignalCase> {};

// Checks that one signal gives an orderly stop and a second one an immediate end with exit code 1.
// Halting the process in between makes both signals pending before either is handled.
TEST_P(SignalTest, StopsOrForcesExit) {
    const SignalCase& c = GetParam();
    auto service = launch({});
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    ASSERT_TRUE(service->suspend());
    // Sent to the process as a whole. A standard signal that is already pending is not queued
    // again, so a second SIGINT sent the same way would vanish into this one; the next signal
    // therefore goes to the main thread, which has a pending set of its own.
    service->signal(c.signals[0]);
    // A second signal pends for the main thread, apart from the process-wide first one.
    if (c.signals.size() > 1) service->signalMainThread(c.signals[1]);
    service->resume();
    EXPECT_EQ(service->wait(), c.exitCode);

    const std::string err = service->err();
    const size_t hints = occurrences(err, kShutdownHint);
    const size_t forced = occurrences(err, kForcedExit);
    if (c.hints >= 0) {
        EXPECT_EQ(hints, static_cast<size_t>(c.hints)) << err;
    }
    if (c.forced >= 0) {
        EXPECT_EQ(forced, static_cast<size_t>(c.forced)) << err;
    }
    // Holds for the unchecked cases too: one signal prints at most one of the two texts.
    EXPECT_LE(hints + forced, c.signals.size()) << err;
    // Exit code 0 stands for the orderly stop, so the same table column also decides whether the
    // stopped line must appear and whether the marker must be gone.
    const bool orderly = c.exitCode == 0;
    EXPECT_EQ(service->out().find(kStopped) != std::string::npos, orderly);
    // Only an orderly stop removes the marker.
    EXPECT_EQ(fs::exists(dir() / ".running"), !orderly);
}

// Two SIGTERMs force the exit without printing either text, so both counts are 0. With SIGINT and
// SIGTERM mixed, the exit code is fixed but the counts are left open.
INSTANTIATE_TEST_SUITE_P(Table, SignalTest,
                         ::testing::Values(SignalCase{"SigInt", {SIGINT}, 0, 1, 0},
                                           SignalCase{"SigTerm", {SIGTERM}, 0, 0, 0},
                                           SignalCase{"SigIntTwice", {SIGINT, SIGINT}, 1, -1, 1},
                                           SignalCase{"SigTermTwice", {SIGTERM, SIGTERM}, 1, 0, 0},
                                           SignalCase{"SigIntThenSigTerm", {SIGINT, SIGTERM}, 1, -1, -1},
                                           SignalCase{"SigTermThenSigInt", {SIGTERM, SIGINT}, 1, -1, -1}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// A stop signal is taken by the main thread's wait alone: every other thread of the running
// service keeps SIGINT and SIGTERM blocked (one blocked elsewhere for long would hold the stop).
TEST_F(ServiceTest, OnlyTheMainThreadTakesTheStopSignals) {
    auto service = launch({});
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    // This folder has one entry per thread, named by thread id. The main thread's id equals the
    // process id, which is how the loop below leaves it out.
    const std::string tasks = "/proc/" + std::to_string(service->pid()) + "/task";
    // In the kernel's signal masks, signal n is bit n - 1. SIGINT (2) gives 0x2 and SIGTERM (15)
    // gives 0x4000, together 0x4002.
    const unsigned long long stopBits = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    size_t others = 0;
    for (const auto& task : fs::directory_iterator(tasks)) {
        if (task.path().filename() == std::to_string(service->pid())) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        // Stays 0 when no SigBlk line is read, so such a thread fails the check instead of passing
        // unseen.
        unsigned long long blocked = 0;
        while (std::getline(status, line)) {
            // The prefix is 7 characters long; stoull skips the blank space after it and reads the
            // mask as a hexadecimal number.
            if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
        }
        EXPECT_EQ(blocked & stopBits, stopBits) << task.path();
        ++others;
    }
    // Without this, a service that had only its main thread would pass with nothing examined.
    EXPECT_GT(others, 0u);
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
    EXPECT_NE(service->out().find(kStopped), std::string::npos);
}

TEST_F(ServiceTest, SigPipeIsIgnored) {
    auto service = launch({});
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    // An ignored SIGPIPE is discarded at once; otherwise it would end the process before SIGTERM.
    service->signal(SIGPIPE);
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
    EXPECT_NE(service->out().find(kStopped), std::string::npos);
}

// ---- abnormal restart ----

TEST_F(ServiceTest, StaleMarkerGivesOneAbnormalRestartIncident) {
    // A marker already present at the start is what a run that never stopped in order leaves
    // behind; its content here is just an old time.
    testdir::writeFile(dir() / ".running", "1700000000");
    ASSERT_EQ(runOnce(), 0);
    // A clean run afterwards reports nothing new and keeps the spooled incident.
    ASSERT_EQ(runOnce(), 0);

    const auto incidents = spoolIncidents(dir() / "incident_spool.jsonl", "abnormal_restart");
    // One incident after two runs shows both halves: the first start reported the planted marker,
    // and its orderly stop removed it, so the second start found none.
    ASSERT_EQ(incidents.size(), 1u) << testdir::readFile(dir() / "incident_spool.jsonl");
    EXPECT_EQ(incidents[0]["key"], "abnormal_restart");
    EXPECT_EQ(incidents[0]["message"], "previous firmware run terminated abnormally");
    EXPECT_EQ(incidents[0]["count_delta"], 1);
    EXPECT_FALSE(fs::exists(dir() / ".running"));
}

// The marker holds the start time in seconds since 1970, the lock file the pid.
TEST_F(ServiceTest, WhileRunningTheMarkerHoldsTheStartTimeAndTheLockThePid) {
    // An old marker is planted so that the test also proves it is overwritten: 1700000000 lies
    // before the time taken next and would fail the lower bound.
    testdir::writeFile(dir() / ".running", "1700000000");
    const long long before = static_cast<long long>(::time(nullptr));
    auto service = launch({});
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    const long long after = static_cast<long long>(::time(nullptr));
    const std::string marker = testdir::readFile(dir() / ".running");
    ASSERT_FALSE(marker.empty());
    // stoll would accept digits followed by other text, so the digits are checked first. This also
    // shows that the marker has no line break at its end, unlike the lock file below.
    ASSERT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;
    EXPECT_GE(std::stoll(marker), before);
    EXPECT_LE(std::stoll(marker), after);
    EXPECT_EQ(testdir::readFile(dir() / ".lock"), std::to_string(service->pid()) + "\n");
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

TEST_F(ServiceTest, NoMarkerNoIncident) {
    ASSERT_EQ(runOnce(), 0);
    EXPECT_TRUE(spoolIncidents(dir() / "incident_spool.jsonl", "abnormal_restart").empty());
}

// ---- start-up failure ----

TEST_F(ServiceTest, UnwritableConfigFolderEndsWith255) {
    // The configuration's folder cannot be created or entered, because its name already belongs to
    // a regular file.
    testdir::writeFile(dir() / "blocked", "a regular file where the folder should be");
    auto service = launch({"--config", "blocked/config.json"});
    // An exit status carries only eight bits, so a process that ends with -1 is seen as 255. No
    // signal is sent: the service must give up by itself.
    EXPECT_EQ(service->wait(), 255);
    const std::string out = service->out();
    EXPECT_NE(out.find("Failed to initialize ConfigManager: "), std::string::npos) << out;
    EXPECT_NE(out.find("[Main] Could not start KESL service!"), std::string::npos) << out;
    EXPECT_EQ(out.find(kStarted), std::string::npos);
    // The marker stays, so the next start reports an abnormal restart.
    EXPECT_TRUE(fs::exists(dir() / ".running"));
    // The error line became an incident.
    EXPECT_FALSE(spoolIncidents(dir() / "incident_spool.jsonl", "log_error").empty());
}

// ---- garbled config.json ----

enum class StartE { Defaults, Loaded, Backup, Refused };

// The expected start steers the whole test: whether the service is stopped or ends alone, which
// log lines must appear or be absent, and whether a copy of the damaged text must exist.
struct GarbledCase {
    const char* name;
    std::string config;
    StartE start;
    std::string backup = "";  // written as config.json.backup when not empty
};

void PrintTo(const GarbledCase& c, std::ostream* os) { *os << c.name; }

class GarbledConfigTest : public ServiceTest, public ::testing::WithParamInterface<GarbledCase> {};

// nestedArrays(2) is "[[]]". Thousands of levels make valid JSON that would exhaust the stack of
// code that follows it by plain recursion.
std::string nestedArrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each start ends in a run with defaults, the file as it is or the backup, stopped by
// SIGINT, or in a clean refusal with its log line; never a signal, a hang or a file that
// grows beyond a small bound.
TEST_P(GarbledConfigTest, StartsWithDefaultsOrTheFileOrRefusesCleanly) {
    const GarbledCase& c = GetParam();
    testdir::writeFile(dir() / "config.json", c.config);
    if (!c.backup.empty()) testdir::writeFile(dir() / "config.json.backup", c.backup);

    auto service = launch({});
    // A refused start ends by itself, so there is no started line to wait for and no signal to
    // send.
    if (c.start == StartE::Refused) {
        EXPECT_EQ(service->wait(), 255) << service->out() << service->err();
        EXPECT_NE(service->out().find("[Main] Could not start KESL service!"), std::string::npos);
        EXPECT_EQ(service->out().find(kStarted), std::string::npos);
    } else {
        ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out() << service->err();
        service->signal(SIGINT);
        EXPECT_EQ(service->wait(), 0) << service->out() << service->err();
        EXPECT_NE(service->out().find(kStopped), std::string::npos) << service->out();
    }

    const std::string out = service->out();
    const std::string err = service->err();
    // These are the words the sanitizers print in a build that has them enabled. The undefined
    // behaviour sanitizer may report and let the process go on, so exit code 0 alone would not
    // reveal it.
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    const bool regenerated = out.find("regenerating defaults") != std::string::npos;
    // Checked in both directions: defaults must be announced when expected, and must not replace a
    // file that was loaded, refused or covered by a backup.
    EXPECT_EQ(regenerated, c.start == StartE::Defaults) << out;
    // The start's own warning is the only line about the file
    EXPECT_EQ(out.find("could not be parsed"), std::string::npos) << out;
    EXPECT_EQ(out.find("previous backup kept"), std::string::npos) << out;
    if (c.start == StartE::Backup) {
        EXPECT_NE(out.find("backup ./config.json.backup used instead of ./config.json"), std::string::npos) << out;
        EXPECT_EQ(out.find("Loaded existing config from"), std::string::npos) << out;
    }
    // The text of a file that did not load is kept where the log says, byte for byte.
    const std::string keptIn = "its text is kept in ";
    const size_t at = out.find(keptIn);
    const bool unloadable = c.start == StartE::Defaults || c.start == StartE::Backup;
    // An empty file has no text to keep, so no copy is announced for it. A file holding only
    // blanks and line breaks is not empty and is kept.
    EXPECT_EQ(at != std::string::npos, unloadable && !c.config.empty()) << out;
    if (at != std::string::npos) {
        const size_t begin = at + keptIn.size();
        // Takes the path up to the next semicolon or line break. If neither follows, the length
        // becomes very large and substr stops at the end of the text.
        const std::string kept = out.substr(begin, out.find_first_of(";\n", begin) - begin);
        EXPECT_EQ(kept, "./config.json.damaged");
        EXPECT_EQ(testdir::readFile(dir() / kept), c.config);
    }

    for (const auto& entry : fs::recursive_directory_iterator(dir())) {
        if (entry.is_regular_file()) {
            // The limit is 1,048,576 bytes. The largest input, 100000 nested arrays, is about
            // 200,000 bytes, so it fits, and so does its kept copy.
            EXPECT_LT(entry.file_size(), 1u << 20) << entry.path();
        }
    }
    // After a damaged file, the one now in its place must be valid JSON, or the next start would
    // meet the same trouble again.
    if (c.start == StartE::Defaults || c.start == StartE::Backup) {
        const std::string saved = testdir::readFile(dir() / "config.json");
        EXPECT_TRUE(nlohmann::json::accept(saved)) << saved.substr(0, 200);
    }
}

const std::string kBackup = R"({"device": {"name": "Bay 1"}})";
// Expected when the text is not usable JSON or its top level is not an object, and no backup
// exists. A well-formed object whose members have wrong types or absurd values counts as loaded
// instead.
constexpr StartE kDefaults = StartE::Defaults;
constexpr StartE kLoaded = StartE::Loaded;
constexpr StartE kRefused = StartE::Refused;  // an "led" section that is not valid stops the start

// The rows mark some fine borders. 1e39 still fits a double and loads, while 1e400 does not and
// makes the whole document unusable. Arrays nested 30000 deep are valid JSON but are expected to
// count as unusable. A byte order mark and a repeated key are accepted; comments and a trailing
// comma are not. The Binary row gives its length because its first byte is zero, and without a
// length the string would be empty.
INSTANTIATE_TEST_SUITE_P(
    Table, GarbledConfigTest,
    ::testing::Values(
        GarbledCase{"Empty", "", kDefaults},
        GarbledCase{"Blank", " \n\t\n", kDefaults},
        GarbledCase{"Truncated", R"({"device": {"name": "Bay 1", "auto_authorize": tr)", kDefaults},
        GarbledCase{"TruncatedWithBackup", R"({"device": {"name": )", StartE::Backup, kBackup},
        GarbledCase{"Binary", std::string("\x00\x01\xfe\xff\x7f\x80{[\x00", 9), kDefaults},
        GarbledCase{"InvalidUtf8", "{\"device\": {\"name\": \"Bay \xff\xfe\xc3\"}}", kDefaults},
        GarbledCase{"TopLevelArray", R"([{"device": {"name": "Bay 1"}}])", kDefaults},
        GarbledCase{"TopLevelText", R"("config")", kDefaults},
        GarbledCase{"TopLevelNull", "null", kDefaults},
        GarbledCase{"Deep30000", R"({"device": {"name": "Bay 1", "notes": )" + nestedArrays(30000) + "}}",
                    kDefaults},
        GarbledCase{"Deep100000WithBackup", R"({"led": )" + nestedArrays(100000) + "}", StartE::Backup,
                    kBackup},
        GarbledCase{"SectionsOfTheWrongType", R"({"device": "d", "rfid": 5, "protocols": "ocpp",
            "charging_points": {"a": 1}, "rs485": [], "energymeters": true, "buttons": {"x": null},
            "services": 1.5})",
                    kLoaded},
        GarbledCase{"LedSectionOfTheWrongType", R"({"led": [1]})", kRefused},
        GarbledCase{"MembersOfTheWrongType", R"({
            "device": {"name": 5, "auto_authorize": "yes", "input_phase_count": [3]},
            "rfid": {"readers_config": "none", "desfire_key_number": {}},
            "protocols": {"ocpp": {"enabled": "true", "version": 1.6}}})",
                    kLoaded},
        GarbledCase{"HugeDeviceNumbers", R"({"device": {
            "charging_power_user_max_w": 1e20, "nominal_voltage": 1e39,
            "main_circuit_breaker_current_max": -1, "input_phase_count": 1e30, "charging_restoration_max_downtime_sec": 18446744073709551615}})",
                    kLoaded},
        GarbledCase{"HugeLedNumbers", R"({"led": {
            "brightness_max": 1e10, "brightness_auto": true, "led_color_charging": [300, -1, 1e20],
            "led_strip": [{"hardware": "sk9822", "led_count": 1e20, "gpio_clk": 70000, "gpio_data": -3}],
            "led_zone": [{"led_offset": 1e300, "led_count": 2.5, "z_index": 0, "effect": {"direction": "x"}}],
            "night_mode": {"enabled": true, "start_hour": 1e300, "brightness": -1e300}}})",
                    kRefused},
        GarbledCase{"HugeSimulatorPriority", R"({"charging_points": [{
            "manufacturer": "kesl_tech", "model": "Simulator", "internal_id": 5, "priority": 1e30,
            "price_per_kwh": 1e39, "rs485_channel_id": 1e20}]})",
                    kLoaded},
        GarbledCase{"HugeBusNumbers", R"({
            "rs485": {"channels": [{"channel_id": 1e20, "baud_rate": -9600, "char_size": 300}]},
            "energymeters": [{"rs485_id": 1e20, "pulses_per_kwh": 4294967296, "internal_id": -1}],
            "buttons": [{"contact_gpio": 1e20, "led_gpio": 65553}]})",
                    kLoaded},
        GarbledCase{"HugeCardReaderNumbers", R"({"rfid": {"desfire_key_number": 256, "readers_config": [
            {"model": 4294967298, "manufacturer": 1e20, "speaker_volume": -1, "internal_id": 1e30}]}})",
                    kLoaded},
        GarbledCase{"NumberPastDouble", R"({"device": {"charging_power_user_max_w": 1e400}})", kDefaults},
        GarbledCase{"CommentsAndTrailingComma", "{\"device\": {\"name\": \"Bay 1\",} /* c */}", kDefaults},
        GarbledCase{"DuplicateKeysAndByteOrderMark", "\xef\xbb\xbf{\"device\": {}, \"device\": 7}", kLoaded}),
    [](const ::testing::TestParamInfo<GarbledCase>& info) { return info.param.name; });

// ---- one service per working folder ----

// Every regular file below `root` with its content.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
    // Keys are paths relative to the root. Folders are listed too, with a fixed text as content,
    // so comparing two of these maps also reveals an added or removed empty folder. Times and
    // permissions are not compared.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        files[name] = entry.is_regular_file() ? testdir::readFile(entry.path()) : std::string("<not a file>");
    }
    return files;
}

// Takes the port from the service's own log line, so tests need not know it beforehand. stoi reads
// up to the first character that is not a digit. The result is empty when the line has not been
// logged, so this is called only after the start.
std::string httpBase(const std::string& out) {
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    const size_t at = out.find(listening);
    if (at == std::string::npos) return {};
    return "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + listening.size())));
}

// The first instance must survive the second one's attempt untouched: same files, still answering,
// orderly stop.
TEST_F(ServiceTest, SecondInstanceOnTheSameFolderChangesNothingAndEnds) {
    auto first = launch({});
    ASSERT_TRUE(first->waitForStdout(kStarted)) << first->out() << first->err();
    const std::string base = httpBase(first->out());
    ASSERT_FALSE(base.empty()) << first->out();

    // Halted, the first writes nothing while the second runs; its lock stays held.
    ASSERT_TRUE(first->suspend());
    // Taken after the first instance is halted; otherwise its own writes could show up as a
    // difference and be blamed on the second.
    const auto before = filesBelow(dir());
    auto second = launch({});
    const int code = second->wait();
    const auto after = filesBelow(dir());
    first->resume();

    EXPECT_NE(code, 0);
    // wait() gives -1 when the process has not ended, so -1 would pass as a non-zero exit code
    // without this line.
    EXPECT_NE(code, -1);
    EXPECT_EQ(after, before);
    const std::string out = second->out();
    EXPECT_NE(out.find("The working folder " + fs::canonical(dir()).string() +
                       " is in use by another kesl-service (pid " + std::to_string(first->pid()) + ")"),
              std::string::npos)
        << out;
    // The second instance has to give up before it touches the configuration, not merely before it
    // reports a start.
    EXPECT_EQ(out.find("Initializing ConfigManager"), std::string::npos) << out;

    EXPECT_EQ(httptest::curl({base + "/ping"}).status, 200);
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(), 0);
    // The second start met the first one's marker while that one was alive and must not have
    // reported it as an abnormal end.
    EXPECT_TRUE(spoolIncidents(dir() / "incident_spool.jsonl", "abnormal_restart").empty());
    // Once the first has ended the folder is free again.
    EXPECT_EQ(runOnce(), 0);
    EXPECT_TRUE(spoolIncidents(dir() / "incident_spool.jsonl", "abnormal_restart").empty());
}

// ---- a typo in the user's config.json ----

// A user's file with a trailing comma: line 4, column 5 is where the parser stops.
const std::string kTypo = "{\n    \"device\": {\n        \"name\": \"Bay 7\",\n    },\n"
                          "    \"charging_points\": []\n}\n";

// One damaged file meets three states of the backup: none, good and itself damaged.
struct TypoCase {
    const char* name;
    std::string backup;        // "" for none
    std::string expectedLine;  // the one warning, up to the place of the kept text
    std::string deviceName;    // "custom_name" of "device" in the file after a save ("KESL charger": defaults)
};

void PrintTo(const TypoCase& c, std::ostream* os) { *os << c.name; }

class ConfigTypoTest : public ServiceTest, public ::testing::WithParamInterface<TypoCase> {};

// The start names the file, what it did and where the text is; a save while the service
// runs leaves that copy as it was.
TEST_P(ConfigTypoTest, TheUsersTextSurvivesWhereTheLogSays) {
    const TypoCase& c = GetParam();
    fs::create_directories(dir() / "conf");
    // The file lies in a subfolder, which shows that the log names the path as it was given on the
    // command line and that the copy is put beside the file.
    testdir::writeFile(dir() / "conf/station.json", kTypo);
    if (!c.backup.empty()) testdir::writeFile(dir() / "conf/station.json.backup", c.backup);

    auto service = launch({"--config", "conf/station.json"});
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out() << service->err();
    const std::string base = httpBase(service->out());
    // A change that is saved at once
    const auto saved = httptest::curl({"-X", "POST", base + "/device/group/config", "-d", R"({"is_master": false})"});
    EXPECT_EQ(saved.status, 200) << saved.body;
    service->signal(SIGINT);
    ASSERT_EQ(service->wait(), 0) << service->out();

    const std::string out = service->out();
    const std::string kept = "conf/station.json.damaged";
    const std::string warning = c.expectedLine + "its text is kept in " + kept;
    const size_t line = out.find(warning);
    ASSERT_NE(line, std::string::npos) << out;
    // Searches behind the first warning, so a second mention of the kept text anywhere later fails
    // the test.
    EXPECT_EQ(out.find("its text is kept in", line + warning.size()), std::string::npos) << "two warnings:\n" << out;
    // The warning is the only line about the file; a good backup stays as it was
    EXPECT_EQ(out.find("previous backup kept"), std::string::npos) << out;
    EXPECT_EQ(out.find("could not be parsed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Loaded existing config from"), std::string::npos) << out;
    EXPECT_EQ(testdir::readFile(dir() / kept), kTypo);

    const auto document = nlohmann::json::parse(testdir::readFile(dir() / "conf/station.json"), nullptr, false);
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document.value("device", nlohmann::json::object()).value("custom_name", std::string("<none>")), c.deviceName);
    // The fallback is true, so a missing member fails just as an unsaved change does.
    EXPECT_EQ(document.value("group", nlohmann::json::object()).value("is_master", true), false);

    // The next start loads the saved file; the copy stays as it is.
    ASSERT_EQ(runOnce({"--config", "conf/station.json"}), 0);
    EXPECT_NE(m_lastOut.find("[ConfigManager] Loaded existing config from conf/station.json"), std::string::npos);
    EXPECT_EQ(testdir::readFile(dir() / kept), kTypo);
}

// In kTypo the fourth line is four blanks and then the closing brace, which puts the fault at
// column 5. The wording after the position is the JSON library's own message.
const std::string kWhere = "conf/station.json is not usable (line 4, column 5: syntax error while parsing object key - "
                           "unexpected '}'; expected string literal)";

// A damaged backup must give exactly the result of no backup. The good backup needs the raw string
// delimiter j because its text contains a closing parenthesis followed by a quote, which would end
// a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigTypoTest,
    ::testing::Values(
        TypoCase{"NoBackup", "",
                 "[ConfigManager] Failed to load config from conf/station.json, regenerating defaults: line 4, "
                 "column 5: syntax error while parsing object key - unexpected '}'; expected string literal; ",
                 "KESL charger"},
        TypoCase{"GoodBackup", R"j({"device": {"name": "Bay 7 (saved)"}, "charging_points": []})j",
                 "[ConfigManager] Config " + kWhere +
                     ": backup conf/station.json.backup used instead of conf/station.json; ",
                 "Bay 7 (saved)"},
        TypoCase{"DamagedBackup", R"({"device": {"name": )",
                 "[ConfigManager] Failed to load config from conf/station.json, regenerating defaults: line 4, "
                 "column 5: syntax error while parsing object key - unexpected '}'; expected string literal; ",
                 "KESL charger"}),
    [](const ::testing::TestParamInfo<TypoCase>& info) { return info.param.name; });

// scripts/run.sh stops before the build on a config.json that is not JSON, with the file's
// name and the place of the fault, and changes nothing in the folder.
TEST_F(ServiceTest, RunScriptNamesTheDamagedConfigAndChangesNothing) {
    // The build folder handed to the script does not exist, and the comparison at the end shows
    // that it was not created, so the script stopped before building.
    testdir::writeFile(dir() / "config.json", kTypo);
    const auto before = filesBelow(dir());
    std::string out;
    std::string err;
    int code = -1;
    // The command is a list of arguments, so /usr/bin/env is used to set the variables the script
    // reads.
    zyl::system::executeWithOutput(
        {"/usr/bin/env", "KESL_RUN_DIR=" + dir().string(), "KESL_BUILD_DIR=" + (dir() / "no-build").string(),
         std::string(KESL_SOURCE_DIR) + "/scripts/run.sh"},
        60000, out, err, code);
    EXPECT_NE(code, 0);
    EXPECT_NE(err.find(dir().string() + "/config.json is not valid JSON (line 4, column 5"), std::string::npos)
        << out << err;
    EXPECT_EQ(err.find("    at "), std::string::npos) << "a stack trace:\n" << err;
    EXPECT_EQ(filesBelow(dir()), before);
}

// scripts/run.sh with KESL_CSMS_URL: the service of that run sees OCPP 1.6 on; afterwards (and,
// after a kill of the script, at its next start) config.json holds what it held before.
// cmake and the service are stand-ins: only the script's handling of config.json runs.
TEST_F(ServiceTest, RunScriptCentralSystemSettingsHoldForThatRunOnly) {
    // OCPP is off and set to 2.0.1 here, so the values expected for the overridden run differ from
    // the file's own and cannot match by accident.
    const nlohmann::json original = nlohmann::json::parse(R"({
        "device": {"custom_name": "Bay 7"},
        "group": {"discovery_bind_address": "127.0.0.1"},
        "protocols": {"ocpp": {"enabled": false, "version": "2.0.1", "ocpp16": {"server_url": ""}}},
        "services": {"http": {"ip": "127.0.0.1"}, "websocket": {"bind_address": "127.0.0.1"}}})");
    // The script's working folder is kept apart from the fake tools in bin and build.
    const fs::path run = dir() / "run";
    fs::create_directories(run);
    testdir::writeFile(run / "config.json", original.dump(2));
    // The file is made executable after it is written, since the script under test starts these by
    // path or by name.
    const auto script = [](const fs::path& path, const std::string& text) {
        testdir::writeFile(path, "#!/bin/sh\n" + text + "\n");
        fs::permissions(path, fs::perms::owner_all);
    };
    fs::create_directories(dir() / "bin");
    fs::create_directories(dir() / "build/firmware");
    // Found in place of the real cmake because runScript puts this folder at the front of PATH.
    script(dir() / "bin/cmake", "exit 0");
    // The stand-in service copies the configuration it was started with; KILL_SCRIPT ends the script first.
    script(dir() / "build/firmware/kesl-service",
           "cp config.json seen.json\n[ -z \"$KILL_SCRIPT\" ] || kill -9 $PPID\nexit 0");
    // Runs the script with the given extra variables and returns its exit code; its output is
    // dropped.
    const auto runScript = [&](std::vector<std::string> env) {
        std::vector<std::string> argv{"/usr/bin/env", "PATH=" + (dir() / "bin").string() + ":" + std::getenv("PATH"),
                                      "KESL_RUN_DIR=" + run.string(), "KESL_BUILD_DIR=" + (dir() / "build").string()};
        // The order matters to env: it takes leading NAME=value words as variables and the first
        // other word as the command, so the script's path has to come last.
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(std::string(KESL_SOURCE_DIR) + "/scripts/run.sh");
        std::string out;
        std::string err;
        int code = -1;
        zyl::system::executeWithOutput(argv, 120000, out, err, code);
        return code;
    };
    // seen.json is the copy the fake service made of its configuration, so this shows what a
    // service would have read during the run, not what the file holds afterwards.
    const auto seenOcpp = [&] { return nlohmann::json::parse(testdir::readFile(run / "seen.json"))["protocols"]["ocpp"]; };
    const auto config = [&] { return nlohmann::json::parse(testdir::readFile(run / "config.json")); };
    const std::vector<std::string> csms{"KESL_CSMS_URL=ws://127.0.0.1:9000/ocpp", "KESL_STATION_ID=sim-9"};

    EXPECT_EQ(runScript(csms), 0);
    // The whole section is compared: OCPP switched on, version changed to 1.6, station id and
    // server address filled in, and nothing else added.
    EXPECT_EQ(seenOcpp(), nlohmann::json::parse(R"({"enabled": true, "version": "1.6", "station_id": "sim-9",
                                                    "ocpp16": {"server_url": "ws://127.0.0.1:9000/ocpp"}})"));
    // Compared as parsed JSON, so a different layout of the restored file would pass, but a
    // changed, missing or extra value would not.
    EXPECT_EQ(config(), original);
    EXPECT_FALSE(fs::exists(run / ".run-override.json"));

    // Killed while the service runs: the next plain start puts the settings back before the service starts.
    std::vector<std::string> killed = csms;
    killed.push_back("KILL_SCRIPT=1");
    // The exit code is ignored because the script is killed. The fake service sends SIGKILL to its
    // parent, and since that signal cannot be caught, no clean-up code in the script gets to run.
    runScript(killed);
    // Shows that the settings really were in force when the script died; otherwise the restoring
    // checked next would prove nothing.
    EXPECT_EQ(seenOcpp().value("enabled", false), true);
    EXPECT_EQ(runScript({}), 0);
    // Looks at what the service saw, not only at the file afterwards, so the settings must have
    // been put back before the service started.
    EXPECT_EQ(seenOcpp(), original["protocols"]["ocpp"]);
    EXPECT_EQ(config(), original);
    EXPECT_FALSE(fs::exists(run / ".run-override.json"));
}

}  // namespace
