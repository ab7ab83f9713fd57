// Black-box start and stop of the device's services on the simulated station: which
// failures abort the start (the services after them untouched, the stop still clean) and
// which only limit the station.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::ServiceProcess;

const std::string kBinary = KESL_SERVICE_BINARY;
const std::string kStarted = "[Main] KESL service started";
const std::string kStopped = "[DeviceManager] Device manager stopped";

// A card table whose count fails at run time (the view compiles, reading it overflows), so
// the database opens but the RFID manager cannot start.
void breakCardCount(fs::path const& database) {
    dbtest::sqliteTool(database,
                       "CREATE TABLE t (id INTEGER PRIMARY KEY, uid TEXT, name TEXT, added_at INTEGER, expire_at "
                       "INTEGER, last_use_at INTEGER, last_session_energy INTEGER, overall_energy INTEGER, "
                       "energy_credit INTEGER, use_energy_credit INTEGER, expires INTEGER, suspended INTEGER, "
                       "updated INTEGER, uuid TEXT, sync_version INTEGER, card_technology TEXT, desfire_version "
                       "TEXT); CREATE VIEW rfid_cards AS SELECT * FROM t WHERE abs(-9223372036854775808) > 0;");
}

struct StartCase {
    const char* name;
    std::function<void(json& config, fs::path const& dir)> prepare;
    std::vector<std::string> args;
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
    c.prepare(config, dir.path());
    testdir::writeFile(dir / "config.json", config.dump(2));
    fs::permissions(dir / "config.json", fs::perms(0600));

    ServiceProcess service(kBinary, dir.path(), c.args, dir.path());
    if (c.starts) {
        ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(), 0) << service.out();
    } else {
        EXPECT_EQ(service.wait(), 255) << service.out();
    }
    const std::string out = service.out();
    size_t at = 0;
    for (const std::string& line : c.logged) {
        const size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_NE(out.find(kStopped, at), std::string::npos) << out;
    for (const std::string& line : c.untouched) {
        EXPECT_EQ(out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos);
    EXPECT_EQ(service.err().find("runtime error"), std::string::npos) << service.err();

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

const std::vector<std::string> kAfterRfid = {"[GeneralCPManager] Initializing...", "ButtonManager initialized",
                                             "[DeviceManager] All services started"};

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
    config["device"]["main_circuit_breaker_current_max"] = "16";
    config["device"]["charging_stratgy"] = "eco";
    config["services"]["http"]["prot"] = 1;
    const std::string text = config.dump(2) + "\n";
    testdir::writeFile(dir / "config.json", text);

    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();

    const std::string out = service.out();
    const std::string kept = "; the file's text is kept in ./config.json.damaged";
    const std::string lines[] = {
        kConfigNamed + R"("services"."http"."prot" is not a key the station reads; left in the file, not used)",
        kConfigNamed + R"("device"."charging_stratgy" ("eco") is not a key the station keeps: dropped, not used)" +
            kept,
        kConfigNamed +
            R"("device"."main_circuit_breaker_current_max" holds "16", which the station cannot use: 32 in force)" +
            kept,
    };
    size_t named = 0;
    for (size_t at = out.find(kConfigNamed); at != std::string::npos; at = out.find(kConfigNamed, at + 1)) ++named;
    EXPECT_EQ(named, 3u) << out;
    for (const std::string& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

    EXPECT_EQ(testdir::readFile(dir / "config.json.damaged"), text);
    const json saved = json::parse(testdir::readFile(dir / "config.json"));
    EXPECT_EQ(saved["device"]["main_circuit_breaker_current_max"], 32);
    EXPECT_FALSE(saved["device"].contains("charging_stratgy"));
    EXPECT_EQ(saved["services"]["http"]["prot"], 1);
    EXPECT_NE(testdir::readFile(dir / "config.json.backup"), text);
}

}  // namespace
