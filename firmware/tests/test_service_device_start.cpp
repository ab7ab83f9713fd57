// Black-box start and stop of the device's services on the simulated station: which
// failures abort the start (the services after them untouched, the stop still clean) and
// which only limit the station.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "http_test_support.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::ServiceProcess;

// The path of the service program is fixed when the tests are built; each test runs it as a
// process of its own.
const std::string kBinary = KESL_SERVICE_BINARY;
const std::string kStarted = "[Main] KESL service started";
const std::string kStopped = "[DeviceManager] Device manager stopped";

// A card table whose count fails at run time (the view compiles, reading it overflows), so
// the database opens but the RFID manager cannot start.
void breakCardCount(fs::path const& database) {
    // -9223372036854775808 is the smallest 64-bit integer and has no positive counterpart, so
    // SQLite's abs() raises an integer overflow error. It does so only when a row is evaluated or
    // the condition is computed, not when the view is created. The view takes the name the service
    // counts cards in, and the file has to be in place before the service starts.
    dbtest::sqliteTool(database,
                       "CREATE TABLE t (id INTEGER PRIMARY KEY, uid TEXT, name TEXT, added_at INTEGER, expire_at "
                       "INTEGER, last_use_at INTEGER, last_session_energy INTEGER, overall_energy INTEGER, "
                       "energy_credit INTEGER, use_energy_credit INTEGER, expires INTEGER, suspended INTEGER, "
                       "updated INTEGER, uuid TEXT, sync_version INTEGER, card_technology TEXT, desfire_version "
                       "TEXT); CREATE VIEW rfid_cards AS SELECT * FROM t WHERE abs(-9223372036854775808) > 0;");
}

// Until the service ends: once started, by SIGTERM; else at its failed start.
void runToEnd(ServiceProcess& service, bool starts) {
    // SIGTERM is sent only after the started line, so that the whole start has been seen. A failed
    // start must end by itself with status 255, without any signal. The assertions leave only this
    // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    if (starts) {
        ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(), 0) << service.out();
    } else {
        EXPECT_EQ(service.wait(), 255) << service.out();
    }
}

// One way to start the station. starts decides how the run is ended and whether the saved
// configuration is looked at; logged and untouched then show how far the start got.
struct StartCase {
    const char* name;
    // Runs before config.json is written, so it can change the JSON as well as put files into the
    // directory.
    std::function<void(json& config, fs::path const& dir)> prepare;
    std::vector<std::string> args;
    // False when the failure has to abort the start, true when the station goes on without the
    // failed part.
    bool starts;
    std::vector<std::string> logged;    // in standard output, in this order
    std::vector<std::string> untouched;  // never in standard output
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class DeviceStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(DeviceStartTest, AbortsOrContinues) {
    const StartCase& c = GetParam();
    testdir::ScratchDir dir;
    json config = json::parse(testdir::readFile(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
    // Has to come before the dump below, which turns the changed JSON into the file the service
    // reads.
    c.prepare(config, dir.path());
    testdir::writeFile(dir / "config.json", config.dump(2));
    fs::permissions(dir / "config.json", fs::perms(0600));

    ServiceProcess service(kBinary, dir.path(), c.args, dir.path());
    ASSERT_NO_FATAL_FAILURE(runToEnd(service, c.starts));
    const std::string out = service.out();
    // The search position moves past each line that is found, so the lines must appear in the
    // given order. A missing line leaves it where it was, and the lines after it are still
    // checked.
    size_t at = 0;
    for (const std::string& line : c.logged) {
        const size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        if (found != std::string::npos) at = found + line.size();
    }
    // Searched from the last expected line on: the device manager has to report its stop after an
    // aborted start too.
    EXPECT_NE(out.find(kStopped, at), std::string::npos) << out;
    for (const std::string& line : c.untouched) {
        EXPECT_EQ(out.find(line), std::string::npos) << line;
    }
    // These messages can appear only when the service was built with the sanitizers; in other
    // builds both checks pass without saying anything.
    EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos);
    EXPECT_EQ(service.err().find("runtime error"), std::string::npos) << service.err();

    // An aborted start is not required to have written the sections back, so the file is examined
    // only after a complete one.
    if (c.starts) {
        // The sections as the device manager writes them back.
        const json saved = json::parse(testdir::readFile(dir / "config.json"));
        for (const char* key : {"sync_version", "rpi_serial", "log_level_max", "custom_name", "location"}) {
            EXPECT_TRUE(saved["device"].contains(key)) << key;
        }
        // The device's nine keys, and the simulated station's discovery bind address kept.
        EXPECT_EQ(saved["group"].size(), 10u) << saved["group"];
        EXPECT_EQ(saved["group"]["discovery_bind_address"], "127.0.0.1");
    }
}

// The start of a line about a key or value of config.json the station does not use.
const std::string kConfigNamed = "[ConfigManager] ./config.json: ";

// Output of the steps that follow the RFID manager. None of it may appear when that manager fails,
// which shows that the start stopped there.
const std::vector<std::string> kAfterRfid = {"[GeneralCPManager] Initializing...", "ButtonManager initialized",
                                             "[DeviceManager] All services started"};

// The aborting rows fail at successive steps: opening the database, the LED section, the device
// section, the RFID manager. Each lists output of later steps as untouched, so moving a step in
// the start can mean changing several rows. The last two rows reach "All services started".
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceStartTest,
    ::testing::Values(
        StartCase{"DatabaseUnderARegularFile",
                  [](json&, fs::path const& dir) { testdir::writeFile(dir / "blocker", "a file\n"); },
                  {"--db", "blocker/database"},
                  false,
                  {"[DeviceManager] Opening database .. ", "[DeviceManager] Failed to open database"},
                  {"[DeviceManager] Database opened", "RFIDManager initialized", "[GeneralCPManager] Initializing..."}},
        StartCase{"BadLedSection", [](json& config, fs::path const&) { config["led"]["led_strip"] = "one"; },
                  {},
                  false,
                  {"[DeviceManager] Database opened", "[DeviceManager] Failed to load LED config"},
                  {"[DeviceManager] Machine ID", "RFIDManager initialized", "[GeneralCPManager] Initializing..."}},
        StartCase{"ModelNotText", [](json& config, fs::path const&) { config["device"]["device_model"] = 5; },
                  {},
                  false,
                  {"[DeviceManager] Machine ID (from cert CN): \"\"",
                   "[DeviceManager] Device config is not valid, exception: ",
                   "[DeviceManager] Failed to load device config"},
                  {"RFIDManager initialized", "[GeneralCPManager] Initializing..."}},
        StartCase{"RfidFailing", [](json&, fs::path const& dir) { breakCardCount(dir / "database"); },
                  {},
                  false,
                  {"[DeviceManager] Database opened", "RFIDManager cannot get RFID card count from database",
                   "[DeviceManager] Failed to start RFID manager"},
                  kAfterRfid},
        StartCase{"ButtonsFailing",
                  [](json& config, fs::path const&) {
                      // The button manager cannot be initialized with this contact, yet the start
                      // goes on without buttons. The value gets no line from the configuration
                      // check either, which is why the row lists kConfigNamed as untouched.
                      config["buttons"] = json::parse(R"([{"contact_gpio": 65000, "led_gpio": 0}])");
                  },
                  {},
                  true,
                  {"[GeneralCPManager] Initializing...",
                   "[DeviceManager] Button manager init failed (GPIO unavailable?) - continuing without buttons",
                   "[DeviceManager] All services started"},
                  {kConfigNamed}},
        StartCase{"Deactivated", [](json& config, fs::path const&) { config["device"]["deactivate"] = true; },
                  {},
                  true,
                  {"[DeviceManager] Device starting in maintenance mode (deactivate config is set)",
                   "[DeviceManager] hardware_configuration: \"BRMT12T2\"", "[DeviceManager] All services started"},
                  {kConfigNamed}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The simulated station with a breaker written as text, a misspelt device key and a misspelt
// HTTP key: each is named once, the breaker in force is the default, and the user's text is
// kept byte for byte although the start rewrites config.json and its backup.
TEST(DeviceStartConfig, ValuesTheStationCannotUseAreNamedAndTheTextKept) {
    testdir::ScratchDir dir;
    json config = json::parse(testdir::readFile(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
    // The breaker is text where a number belongs. It is not converted: the line below says 32 is
    // in force, not 16.
    config["device"]["main_circuit_breaker_current_max"] = "16";
    config["device"]["charging_stratgy"] = "eco";
    config["services"]["http"]["prot"] = 1;
    // Kept as a string and not as JSON, because the copy is compared byte for byte, spaces and
    // final newline included.
    const std::string text = config.dump(2) + "\n";
    testdir::writeFile(dir / "config.json", text);

    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();

    const std::string out = service.out();
    // Ends the lines about values that the rewritten file no longer holds. A key that is merely
    // unread stays in the file, so its line goes without this ending.
    const std::string kept = "; the file's text is kept in ./config.json.damaged";
    const std::string lines[] = {
        kConfigNamed + R"("services"."http"."prot" is not a key the station reads; left in the file, not used)",
        kConfigNamed + R"("device"."charging_stratgy" ("eco") is not a key the station keeps: dropped, not used)" +
            kept,
        kConfigNamed +
            R"("device"."main_circuit_breaker_current_max" holds "16", which the station cannot use: 32 in force)" +
            kept,
    };
    // Counts all findings in the output. Three in total, with each of the three expected lines
    // present, means that none is repeated and nothing else is complained about.
    size_t named = 0;
    for (size_t at = out.find(kConfigNamed); at != std::string::npos; at = out.find(kConfigNamed, at + 1)) ++named;
    EXPECT_EQ(named, 3u) << out;
    for (const std::string& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

    EXPECT_EQ(testdir::readFile(dir / "config.json.damaged"), text);
    const json saved = json::parse(testdir::readFile(dir / "config.json"));
    // The file now holds the number in force and not the user's text, so the copy is the only
    // place where "16" can still be read.
    EXPECT_EQ(saved["device"]["main_circuit_breaker_current_max"], 32);
    EXPECT_FALSE(saved["device"].contains("charging_stratgy"));
    // Unlike the misspelt device key, the unread HTTP key survives the rewriting.
    EXPECT_EQ(saved["services"]["http"]["prot"], 1);
    // The backup has been replaced during the start as well, so it could not serve as the copy of
    // the user's text.
    EXPECT_NE(testdir::readFile(dir / "config.json.backup"), text);
}

// ---- the start's check of config.json ----

json simStation() { return json::parse(testdir::readFile(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json")); }

// Returns text and not JSON, since the tests compare what the user wrote byte for byte. The keys
// come out sorted, because the JSON object keeps them in that order.
std::string simStationWith(const std::function<void(json&)>& change) {
    json config = simStation();
    change(config);
    return config.dump(2) + "\n";
}

// One config.json as a user might leave it. logged has to name every finding, because the test
// also counts the findings in the output and fails on one that is not listed.
struct ConfigTextCase {
    const char* name;
    // May also put other files next to config.json, such as a backup; it runs before the text it
    // returns is written.
    std::function<std::string(fs::path const& dir)> prepare;  // the user's config.json text
    bool starts;
    std::vector<std::string> logged;  // each once, in this order
    const char* keptIn;               // the file that holds the user's text byte for byte; null: no copy
    std::vector<std::string> never;   // in no line of the output, the error output or the incident spool
    // Called in every row without a test for null, so a new row has to supply it.
    std::function<void(json const& saved)> saved;  // config.json afterwards
};

void PrintTo(const ConfigTextCase& c, std::ostream* os) { *os << c.name; }

class ConfigTextTest : public ::testing::TestWithParam<ConfigTextCase> {};

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Every finding in one line, the user's text kept byte for byte where that line says, no
// secret anywhere and nothing about files that are not there.
TEST_P(ConfigTextTest, FindingsAreNamedOnceAndTheTextSurvives) {
    const ConfigTextCase& c = GetParam();
    testdir::ScratchDir dir;
    // The service rewrites config.json, so the text is held here for the comparison with the kept
    // copy.
    const std::string text = c.prepare(dir.path());
    testdir::writeFile(dir / "config.json", text);

    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_NO_FATAL_FAILURE(runToEnd(service, c.starts));
    const std::string out = service.out();
    size_t at = 0;
    size_t named = 0;
    for (const std::string& line : c.logged) {
        // Being found is not enough: a line that appears twice fails, since each finding is to be
        // reported once per start.
        EXPECT_EQ(occurrences(out, line), 1u) << line << "\n" << out;
        const size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "out of order: " << line;
        if (found != std::string::npos) at = found + line.size();
        // rfind with position 0 asks whether the line begins with the prefix. Lines such as
        // kMigrated also come from the configuration manager but are not findings, so they are not
        // counted.
        named += line.rfind(kConfigNamed, 0) == 0 ? 1 : 0;
    }
    // Compares all findings in the output with those expected. In OldDisplayNameBesideTheNewOne
    // one of the two expected lines has the prefix, so a second finding of any kind would fail
    // here.
    EXPECT_EQ(occurrences(out, kConfigNamed), named) << out;
    // The spool need not exist after a run; an empty text then stands for it and contains none of
    // the forbidden parts.
    const std::string spool = fs::exists(dir / "incident_spool.jsonl") ? testdir::readFile(dir / "incident_spool.jsonl") : "";
    for (const std::string& part : c.never) {
        EXPECT_EQ(out.find(part), std::string::npos) << part;
        EXPECT_EQ(service.err().find(part), std::string::npos) << part;
        EXPECT_EQ(spool.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(service.err().find("runtime error"), std::string::npos) << service.err();

    if (c.keptIn == nullptr) {
        EXPECT_FALSE(fs::exists(dir / "config.json.damaged")) << "a copy of a text that lost nothing";
    } else {
        // The row says which file must hold the text. That is usually the copy, but can be the
        // backup or config.json itself when no copy could be written.
        EXPECT_EQ(testdir::readFile(dir / c.keptIn), text);
    }
    // The start saves more than once but may keep the text only once. Asked only where the copy
    // has its usual name, because takeEveryCopyName creates "config.json.damaged.1" itself.
    if (c.keptIn != nullptr && std::string(c.keptIn) == "config.json.damaged") {
        EXPECT_FALSE(fs::exists(dir / "config.json.damaged.1")) << "a second copy";
    }
    // Parsing throws if the file is not valid JSON, so each row also shows that the service left a
    // readable file, even after a refused save.
    c.saved(json::parse(testdir::readFile(dir / "config.json")));
}

const std::string kKept = "; the file's text is kept in ./config.json.damaged";

// Every name a copy of the text could take is used: no copy can be written.
void takeEveryCopyName(fs::path const& dir) {
    // The first name is taken by a directory, the names from .1 to .99 by files with other
    // content, so the service would have to overwrite something to keep a copy.
    fs::create_directory(dir / "config.json.damaged");
    for (int i = 1; i < 100; ++i) testdir::writeFile(dir / ("config.json.damaged." + std::to_string(i)), "other");
}

// Written in mixed case on purpose: the service has to recognise these names whatever their case.
// The list both fills the configuration and builds the expected lines, so a word added here is
// tested at once.
const char* const kSecretWords[] = {"auth",        "Authorization", "bearer",  "cookie", "Session",
                                    "credential",  "credentials",   "private_key", "API_KEY", "apikey",
                                    "psk",         "password"};

// What the start names of "SecretWordsAtAnyDepth", in order: the members named twice, then
// the dropped members of "device" by name, then the unread one.
std::vector<std::string> secretWordLines() {
    // The repeated "api_auth" comes before the repeated "device" because it sits inside the first
    // "device" object and is met earlier in the text. The longer raw string delimiter is needed
    // where the text itself contains a bracket followed by a quote.
    std::vector<std::string> out = {
        kConfigNamed + R"("device"."api_auth" is named twice in one object: only the last is read, the first )"
                       R"((hidden) is dropped)" + kKept,
        kConfigNamed + R"x("device" is named twice in one object: only the last is read, the first )x"
                       R"x(({"api_auth":"(hidden)"}) is dropped)x" + kKept,
    };
    // Collected apart from the other lines, because only these have to be sorted before they are
    // added.
    std::vector<std::string> dropped;
    for (const char* word : kSecretWords) {
        dropped.push_back(kConfigNamed + "\"device\".\"" + word +
                          "\" (hidden) is not a key the station keeps: dropped, not used" + kKept);
    }
    // The object is shown with its structure: "id" stays readable, "psk" is hidden inside an
    // array, and the array under "session_cookie" is replaced as a whole by a single "(hidden)".
    dropped.push_back(kConfigNamed + R"x("device"."wifi" ([{"id":1,"psk":"(hidden)"},{"session_cookie":"(hidden)"}]) )x"
                                     R"x(is not a key the station keeps: dropped, not used)x" + kKept);
    // The findings of one object come in the order of its keys
    std::sort(dropped.begin(), dropped.end());
    // Goes to the front, so the unread member is expected before the repeated and the dropped
    // ones. Its line gives only the name and no value.
    out.insert(out.begin(), kConfigNamed + R"("protocols"."ocpp"."credentials" is not a key the station reads; left )"
                                           R"(in the file, not used)");
    // The final list has 16 lines: one unread member, two repeated ones and 13 dropped ones,
    // namely the 12 secret words and "wifi".
    out.insert(out.end(), dropped.begin(), dropped.end());
    return out;
}
const std::string kMigrated = "[ConfigManager] Migrated legacy config keys \u2192 new shape, saved";

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigTextTest,
    ::testing::Values(
        ConfigTextCase{"OldDisplayNameBesideTheNewOne",
                       [](fs::path const&) {
                           return simStationWith([](json& config) {
                               // Both names are present, so the newer one wins. The older value
                               // would vanish from the file, which is why it is named and the text
                               // is copied.
                               config["device"]["name"] = "Old-Name-1234";
                               config["device"]["custom_name"] = "New-Name";
                           });
                       },
                       true,
                       {kConfigNamed + R"("device"."name", now "device"."custom_name", holds "Old-Name-1234", which )"
                                       R"(the station cannot use: "New-Name" in force)" + kKept,
                        kMigrated},
                       "config.json.damaged",
                       {},
                       [](json const& saved) { EXPECT_EQ(saved["device"]["custom_name"], "New-Name"); }},
        ConfigTextCase{"OldPowerLimitKeyAsText",
                       [](fs::path const&) {
                           return simStationWith([](json& config) {
                               // The new key is removed so that the old one has to be carried
                               // over. Its value is text and cannot be used, so 22000 is in force
                               // and not the 11000 the user wrote.
                               config["device"].erase("charging_power_user_max_w");
                               config["device"]["charging_power_max_user"] = "11000";
                           });
                       },
                       true,
                       {kMigrated,
                        kConfigNamed + R"("device"."charging_power_max_user", now "device"."charging_power_user_max_w", )"
                                       R"(holds "11000", which the station cannot use: 22000 in force)" + kKept},
                       "config.json.damaged",
                       {"is not a key the station keeps"},
                       [](json const& saved) {
                           EXPECT_EQ(saved["device"]["charging_power_user_max_w"], 22000);
                           EXPECT_FALSE(saved["device"].contains("charging_power_max_user"));
                       }},
        ConfigTextCase{"MemberNamedTwice",
                       [](fs::path const&) {
                           // A JSON object in memory cannot hold one key twice, so the repeat is
                           // made as text: substr(1) removes the opening brace of the station's
                           // own configuration, and the new beginning supplies another brace and a
                           // first "device".
                           return "{\"device\": {\"custom_name\": \"A\"}," + simStation().dump(2).substr(1);
                       },
                       true,
                       {kConfigNamed + R"("device" is named twice in one object: only the last is read, the first )"
                                       R"(({"custom_name":"A"}) is dropped)" + kKept},
                       "config.json.damaged",
                       {},
                       [](json const& saved) { EXPECT_EQ(saved["device"]["custom_name"], "KESL simulated station"); }},
        ConfigTextCase{"SecretsInADroppedObject",
                       [](fs::path const&) {
                           return simStationWith([](json& config) {
                               // The secrets lie at two depths, one directly in the object and one
                               // in an object inside an array. In the expected line "n" precedes
                               // "password" because keys are printed in sorted order.
                               config["device"]["wifi"] = json::parse(
                                   R"({"password": "hunter2-secret", "n": [{"psk": "deep-secret-psk", "id": 1}]})");
                           });
                       },
                       true,
                       {kConfigNamed + R"x("device"."wifi" ({"n":[{"id":1,"psk":"(hidden)"}],"password":"(hidden)"}) )x"
                                       R"(is not a key the station keeps: dropped, not used)" + kKept},
                       "config.json.damaged",
                       {"hunter2", "deep-secret"},
                       [](json const& saved) { EXPECT_FALSE(saved["device"].contains("wifi")); }},
        ConfigTextCase{"PhaseCountOfTheWrongKind",
                       [](fs::path const&) {
                           // The value in force is 1. The row also forbids "input_phase_count=0"
                           // in the output, so the unusable text must not be passed on as a zero.
                           return simStationWith([](json& config) { config["device"]["input_phase_count"] = "three"; });
                       },
                       true,
                       {kConfigNamed + R"("device"."input_phase_count" holds "three", which the station cannot use: )"
                                       R"(1 in force)" + kKept},
                       "config.json.damaged",
                       {"input_phase_count=0"},
                       [](json const& saved) { EXPECT_EQ(saved["device"]["input_phase_count"], 1); }},
        ConfigTextCase{"DamagedWithoutBackup",
                       [](fs::path const&) { return std::string("{\"device\": {\"custom_name\": \"Bay 7\",}}\n"); },
                       true,
                       {"[ConfigManager] Failed to load config from ./config.json, regenerating defaults: line 1, "
                        "column 36: syntax error while parsing object key - unexpected '}'; expected string literal; "
                        "its text is kept in ./config.json.damaged; there is no backup, the defaults are in force\n"},
                       "config.json.damaged",
                       {"could not be open", "not open", "until the next save"},
                       [](json const& saved) { EXPECT_EQ(saved["device"]["custom_name"], "KESL charger"); }},
        // No copy can be written: the save that would replace the breaker is refused, and with it the
        // start; a save before it lost nothing (the text it replaced is the backup).
        ConfigTextCase{"CopyCannotBeWritten",
                       [](fs::path const& dir) {
                           // All names have to be taken before the service starts, since it looks
                           // for a free one when it is about to lose a value.
                           takeEveryCopyName(dir);
                           // Saving would turn the text "16" into a number. With no copy possible
                           // the save is refused and the start fails, so config.json still holds
                           // "16" as text afterwards.
                           return simStationWith(
                               [](json& config) { config["device"]["main_circuit_breaker_current_max"] = "16"; });
                       },
                       false,
                       {kConfigNamed + R"(1 value(s) of the file would be replaced )"
                                       R"(("device"."main_circuit_breaker_current_max" first) and no copy of its text )"
                                       R"(could be written; not saved until one can be)",
                        "[Main] Could not start KESL service!"},
                       "config.json.backup",
                       {kMigrated},
                       [](json const& saved) { EXPECT_EQ(saved["device"]["main_circuit_breaker_current_max"], "16"); }},
        // The same for a key the upgrade would only rename: its save is refused as well, and so is
        // every save after it, so the file stays as the user wrote it.
        ConfigTextCase{"CopyOfALegacyKeyCannotBeWritten",
                       [](fs::path const& dir) {
                           takeEveryCopyName(dir);
                           return simStationWith([](json& config) {
                               // 18000 is a usable value and only its key is old, yet renaming
                               // still changes what the user wrote. Without a copy the file must
                               // therefore remain byte for byte as it was, which the row checks on
                               // config.json itself.
                               config["device"].erase("charging_power_user_max_w");
                               config["device"]["charging_power_max_user"] = 18000;
                           });
                       },
                       false,
                       {kConfigNamed + R"(1 value(s) of the file would be replaced ("device"."charging_power_max_user" )"
                                       R"(first) and no copy of its text could be written; not saved until one can be)",
                        "[Main] Could not start KESL service!"},
                       "config.json",
                       {kMigrated},
                       [](json const& saved) { EXPECT_EQ(saved["device"]["charging_power_max_user"], 18000); }},
        // Each word that marks a secret, in any case, at any depth and in arrays: the value reads
        // "(hidden)" once, and no secret reaches any line.
        ConfigTextCase{"SecretWordsAtAnyDepth",
                       [](fs::path const&) {
                           // The body is made as JSON and the repeated secrets are added
                           // afterwards as text, because a JSON object in memory would keep only
                           // one of two equal keys.
                           const std::string text = simStationWith([](json& config) {
                               json& device = config["device"];
                               int n = 0;
                               // All values share the beginning "S3CRET", so a single forbidden
                               // word in the row covers each of them; the number tells them apart
                               // when one does appear.
                               for (const char* word : kSecretWords) device[word] = "S3CRET-" + std::to_string(++n);
                               device["wifi"] = json::parse(
                                   R"([{"psk": "S3CRET-a", "id": 1}, {"session_cookie": ["S3CRET-b"]}])");
                               // Nothing reads this object, so it stays in the file with its
                               // secrets, while the output may mention only its name.
                               config["protocols"]["ocpp"]["credentials"] =
                                   json::parse(R"({"private_key": "S3CRET-c", "Bearer": "S3CRET-d"})");
                           });
                           // A secret named twice in the first of two "device" objects
                           return R"({"device": {"api_auth": "S3CRET-e", "api_auth": "Bearer S3CRET-f"},)" +
                                  text.substr(1);
                       },
                       true,
                       secretWordLines(),
                       "config.json.damaged",
                       {"S3CRET", "((hidden))"},
                       [](json const& saved) {
                           EXPECT_FALSE(saved["device"].contains("api_key"));
                           // Hiding concerns the output alone; the value in the file must be left
                           // unchanged.
                           EXPECT_EQ(saved["protocols"]["ocpp"]["credentials"]["private_key"], "S3CRET-c");
                       }},
        // A legacy key with a usable value is named with its new name; its save keeps the text.
        ConfigTextCase{"LegacyKeysWithUsableValues",
                       [](fs::path const&) {
                           return simStationWith([](json& config) {
                               json& device = config["device"];
                               // The same edit as in CopyOfALegacyKeyCannotBeWritten, but here a
                               // copy can be written, so the start succeeds and the key is
                               // renamed.
                               device.erase("charging_power_user_max_w");
                               device["charging_power_max_user"] = 18000;
                               // With "custom_name" gone the older "name" is carried over; if both
                               // were present, the older one would be given up instead.
                               device.erase("custom_name");
                               device["name"] = "Bay 9";
                           });
                       },
                       true,
                       {kMigrated,
                        kConfigNamed + R"("device"."name" ("Bay 9") is an older name: now "device"."custom_name")" +
                            kKept,
                        kConfigNamed + R"("device"."charging_power_max_user" (18000) is an older name: now )"
                                       R"("device"."charging_power_user_max_w")" + kKept},
                       "config.json.damaged",
                       {"is not a key the station keeps"},
                       [](json const& saved) {
                           // Both values arrive unchanged under their new names, in contrast to
                           // OldPowerLimitKeyAsText, where the value was unusable and another came
                           // into force.
                           EXPECT_EQ(saved["device"]["charging_power_user_max_w"], 18000);
                           EXPECT_EQ(saved["device"]["custom_name"], "Bay 9");
                           EXPECT_FALSE(saved["device"].contains("charging_power_max_user"));
                       }},
        // Members below the top level that nothing reads are named and stay in the file.
        ConfigTextCase{"UnreadNestedMembers",
                       [](fs::path const&) {
                           return simStationWith([](json& config) {
                               // Three unread members at different depths and in two sections.
                               // Nothing is taken out of the file, so no copy is expected and
                               // keptIn is null.
                               json& ocpp = config["protocols"]["ocpp"];
                               ocpp["credentials"] = json::parse(R"({"private_key": "S3CRET-pk"})");
                               ocpp["ocpp16"]["retry"] = 3;
                               config["cloud_stream"]["adress"] = "192.0.2.1";
                           });
                       },
                       true,
                       {kConfigNamed + R"("cloud_stream"."adress" is not a key the station reads; left in the file, )"
                                       R"(not used)",
                        kConfigNamed + R"("protocols"."ocpp"."credentials" is not a key the station reads; left in )"
                                       R"(the file, not used)",
                        kConfigNamed + R"("protocols"."ocpp"."ocpp16"."retry" is not a key the station reads; left )"
                                       R"(in the file, not used)"},
                       nullptr,
                       {"S3CRET"},
                       [](json const& saved) {
                           // The members are still there after the start has saved the file, so
                           // they pass through a rewrite without being understood.
                           EXPECT_EQ(saved["protocols"]["ocpp"]["credentials"]["private_key"], "S3CRET-pk");
                           EXPECT_EQ(saved["protocols"]["ocpp"]["ocpp16"]["retry"], 3);
                           EXPECT_EQ(saved["cloud_stream"]["adress"], "192.0.2.1");
                       }},
        // A damaged file with a good backup: one line says what is in force and where the text is.
        ConfigTextCase{"DamagedWithAGoodBackup",
                       [](fs::path const& dir) {
                           // The backup is a complete, valid configuration, so the service has
                           // something better than its defaults to fall back on.
                           testdir::writeFile(dir / "config.json.backup", simStation().dump(2));
                           // The comma after "Bay 7" is character 35 of the line and the brace
                           // after it character 36, where the parser wants another key; this gives
                           // the column in the expected message.
                           return std::string("{\"device\": {\"custom_name\": \"Bay 7\",}}\n");
                       },
                       true,
                       {"[ConfigManager] Config ./config.json is not usable (line 1, column 36: syntax error while "
                        "parsing object key - unexpected '}'; expected string literal): backup ./config.json.backup "
                        "used instead of ./config.json; its text is kept in ./config.json.damaged\n"},
                       "config.json.damaged",
                       {"could not be parsed", "previous backup kept", "could not be open", "Bay 7"},
                       [](json const& saved) {
                           // The name comes from the backup. "Bay 7" is neither taken over from
                           // the damaged text nor printed in the output.
                           EXPECT_EQ(saved["device"]["custom_name"], "KESL simulated station");
                       }}),
    [](const ::testing::TestParamInfo<ConfigTextCase>& info) { return std::string(info.param.name); });

// Writes of the HTTP API while the start still runs, and right after it, are the user's: the
// next start (after a kill) names nothing and keeps no copy either.
TEST(DeviceStartConfig, ApiWritesDuringTheStartAreNeitherNamedNorCopied) {
    testdir::ScratchDir dir;
    testdir::writeFile(dir / "config.json", simStation().dump(2));
    // The port number follows directly after this text and is read from the output, so the test
    // does not need to know it beforehand.
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    std::string last;
    // The second round starts from the file the first one left when it was killed, so anything
    // that start finds wrong with the API's own writes would show there.
    for (int round = 0; round < 2; ++round) {
        ServiceProcess service(kBinary, dir.path(), {}, dir.path());
        // Waits only for the HTTP server and not for the end of the start, since the writes are
        // meant to fall into the time between the two.
        ASSERT_TRUE(service.waitForStdout(listening)) << service.out();
        const std::string out = service.out();
        // stoi stops at the first character that is not a digit, so whatever follows the port in
        // the output does not matter.
        const std::string base =
            "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(out.find(listening) + listening.size())));
        // Until the start has ended, and once more after it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool ended = false;
        // The flag is read before the two writes of a pass. The pass that first sees the started
        // line therefore still writes once more, which gives the write after the start.
        for (int i = 0; !ended; ++i) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the start did not end\n"
                                                                  << service.out();
            ended = service.out().find(kStarted) != std::string::npos;
            // Each write has its own name, made of the round and a counter, such as "api-1-0", so
            // the final check can tell the last write from an earlier one.
            last = "api-" + std::to_string(round) + "-" + std::to_string(i);
            const auto reply = httptest::curl(
                {"-X", "POST", base + "/device/config", "-d", json{{"custom_name", last}}.dump()});
            ASSERT_EQ(reply.status, 200) << reply.body;
            // The value alternates from pass to pass, so the group section really changes each
            // time and is not written with what it already holds.
            const auto group = httptest::curl(
                {"-X", "POST", base + "/device/group/config", "-d", json{{"is_master", i % 2 == 0}}.dump()});
            ASSERT_EQ(group.status, 200) << group.body;
        }
        // SIGKILL cannot be handled, so the service has no chance to save on its way out: the last
        // accepted write must already be in the file.
        service.signal(SIGKILL);
        // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
        EXPECT_EQ(service.wait(), 128 + SIGKILL);
        EXPECT_EQ(service.out().find(kConfigNamed), std::string::npos) << service.out();
    }
    // Looked at after both rounds, so neither start may have treated the user's API writes as text
    // that was about to be lost.
    EXPECT_FALSE(fs::exists(dir / "config.json.damaged"));
    // last holds the final name of the second round, which shows that no later save by the start
    // put an older value back.
    EXPECT_EQ(json::parse(testdir::readFile(dir / "config.json"))["device"]["custom_name"], last);
}

}  // namespace
