/*
 * Runs ConfigManager against real files in a scratch directory and checks what ends up in memory,
 * on disk and in the log. A test writes config.json, init loads it, falls back to
 * config.json.backup or generates defaults, and later edits reach the disk through save or
 * saveIfDirty. Text that a load or save would lose must first be kept in a config.json.damaged
 * file, and where that fails the main file stays as it is. The start tests add a fixed order: init
 * with the check switched on, the device record read and written back, saves, then endStart. The
 * last tests need no manager: they cover the stored paths, the tolerant JSON readers, the number
 * conversion and the internal ids.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/kesl_device/device_config.h"
#include "log_capture.h"
#include "scratch_dir.h"

using kesl::ConfigManager;
using nlohmann::json;

namespace {

// The generated document, written out independently of the generator.
const char* const kDefaults = R"({
  "version": "1.0",
  "device": {
    "custom_name": "KESL charger", "operator_name": "KESL tech", "auto_authorize": false, "deactivate": false,
    "deactivated_temporarily": false, "reactivation_timestamp": 0, "charging_strategy": "boost",
    "charging_restoration": false, "charging_restoration_max_downtime_sec": 0, "charging_power_max_user": 22000,
    "main_circuit_breaker_current_max": 32, "charger_circuit_breaker_current_max": 32, "input_phase_count": 1,
    "restrict_charging_on_energymeter_connection_loss": true,
    "restrict_charging_on_electrical_network_anomaly_detection": true,
    "restrict_charging_on_ocpp_connection_loss": true, "restrict_charging_on_critical_temperature": true,
    "vendor": "KESL tech", "model": "Brostmel"
  },
  "led": {
    "brightness_max": 100, "brightness_auto": true,
    "led_color_auth_required": [0, 100, 255], "led_color_auth_required_default": [0, 100, 255],
    "led_color_auth_not_required": [0, 255, 20], "led_color_auth_not_required_default": [0, 255, 20],
    "led_color_charging": [0, 255, 20], "led_color_charging_default": [0, 255, 20],
    "led_color_charging_done": [255, 255, 255], "led_color_charging_done_default": [255, 255, 255],
    "led_color_ev_connected": [0, 100, 255], "led_color_ev_connected_default": [0, 100, 255],
    "led_color_cannot_authorize_error": [0, 0, 255], "led_color_cannot_authorize_error_default": [0, 0, 255],
    "led_color_init": [255, 255, 255], "led_color_init_default": [255, 255, 255],
    "led_color_rfid_rejected": [255, 0, 0], "led_color_rfid_rejected_default": [255, 0, 0],
    "led_color_rfid_accepted": [0, 255, 0], "led_color_rfid_accepted_default": [0, 255, 0],
    "led_color_general_error": [255, 0, 0], "led_color_general_error_default": [255, 0, 0],
    "led_color_energymeter_offline": [255, 0, 255], "led_color_energymeter_offline_default": [255, 0, 255],
    "led_color_rfid_reader_offline": [255, 255, 0], "led_color_rfid_reader_offline_default": [255, 255, 0],
    "led_color_timer_idle": [0, 100, 255], "led_color_timer_idle_default": [0, 100, 255],
    "led_color_insufficient_current": [0, 255, 20], "led_color_insufficient_current_default": [0, 255, 20],
    "led_strip": [], "led_zone": []
  },
  "energymeters": [], "buttons": [], "charging_points": [],
  "rfid": {"rfid_authorization_enabled": true, "readers_config": []},
  "modbus": {"enabled": true, "ip": "0.0.0.0", "port": 30502},
  "protocols": {
    "user_access": {"modbus_tcp": false, "mqtt": false},
    "modbus_tcp": {"enabled": false, "bind_address": "127.0.0.1", "port": 30502, "allowed_masters": []},
    "mqtt": {"enabled": false, "broker_address": "", "port": 1883, "username": "", "password": "", "topic": "",
             "client_id": "", "use_tls": false, "insecure_skip_verify": false, "ca_cert": "", "client_cert": "",
             "client_key": ""},
    "ocpp": {"enabled": false, "version": "1.6", "station_id": "", "heartbeat_interval": 30,
             "allow_plain_file_transfer": false,
             "ocpp16": {"server_url": "", "use_ssl": false, "insecure_skip_verify": false, "ca_cert": "",
                        "client_cert": "", "client_key": ""},
             "ocpp20": {"server_url": "", "use_ssl": false, "insecure_skip_verify": false, "ca_cert": "",
                        "client_cert": "", "client_key": ""}}
  },
  "group": {"topological_group_id": 0, "energy_group_id": 0, "is_master": false, "discovery_enabled": true},
  "support": {"allow_remote_support": false, "server_address": "", "server_public_key": ""},
  "cloud_stream": {
    "address": "", "port": 20020, "log_dir": "/var/log/kesl", "max_request_size": 1048576,
    "max_response_size": 1048576, "max_file_size": 1073741824, "reconnect_timeout_sec": 10,
    "cert_chain_path": "/data/cert/ca/server-ca-chain.cert.pem", "cert_path": "/data/cert/client/device.crt",
    "key_path": "/data/cert/client/device.key", "cert_dir": "/data/cert/client",
    "private_key_dir": "/data/cert/client", "verify_cert": true, "skip_hostname_check": false
  }
})";

// GoogleTest builds a new fixture for each test, so each one starts with an empty directory. The
// main file, the backup, the temporary file and the kept copies lie side by side in it, which lets
// a test tell what was written from which names exist.
class ConfigManagerTest : public ::testing::Test {
protected:
    std::filesystem::path path() const { return dir / "config.json"; }
    std::filesystem::path backup() const { return dir / "config.json.backup"; }
    // Returns the raw bytes, not a parsed document, because many tests have to show that a file
    // was not rewritten at all, not even with the same content.
    std::string mainText() const { return testdir::readFile(path()); }
    // Every name a copy of the text could take is used: no copy can be written.
    void takeEveryCopyName() const {
        // A folder blocks the name without a number and files block .1 to .99. Their text differs
        // from the configurations under test, so none of them can pass for an existing copy of the
        // same text. Tests later free one name, such as .7, to let a copy succeed.
        std::filesystem::create_directory(dir / "config.json.damaged");
        for (int i = 1; i < 100; ++i) testdir::writeFile(dir / ("config.json.damaged." + std::to_string(i)), "other");
    }

    testdir::ScratchDir dir;
};

}  // namespace

TEST_F(ConfigManagerTest, NoFileGeneratesDefaultsInFileFormat) {
    ConfigManager manager;
    ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);
    EXPECT_TRUE(manager.initialized());
    // The generated defaults are already on disk when init returns, so nothing is left to save.
    EXPECT_FALSE(manager.dirty());

    const std::string text = mainText();
    const json expected = json::parse(kDefaults);
    // Compares content first and bytes second, so a failure tells a wrong value from a wrong
    // layout. The expected text comes out sorted because the JSON library keeps object keys in
    // order, whatever order the literal above uses.
    EXPECT_EQ(json::parse(text), expected);
    // 4-space indent, keys sorted, no final newline.
    EXPECT_EQ(text, expected.dump(4));
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("{\n    \"buttons\": [],\n    \"charging_points\"", 0), 0u);
    EXPECT_NE(text.back(), '\n');
    EXPECT_FALSE(std::filesystem::exists(backup()));

    // The cloud stream port is stored unsigned, the other integers signed.
    EXPECT_TRUE(manager.getSection("cloud_stream")["port"].is_number_unsigned());
    // The comparison with the parsed defaults cannot see this, since the library treats a signed
    // and an unsigned 30502 as equal. The parser would make both ports unsigned, so a signed one
    // shows that memory holds the generated document and not one read back from the file.
    EXPECT_FALSE(manager.getSection("modbus")["port"].is_number_unsigned());
    EXPECT_FALSE(manager.getSection("cloud_stream")["skip_hostname_check"].get<bool>());
}

TEST_F(ConfigManagerTest, DefaultSectionsAreDistinctAndOnlyForGeneratedNames) {
    ConfigManager manager;
    ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);

    {
        // The inner block ends the handle before the section is copied below.
        auto protocols = manager.section("protocols");
        (*protocols)["ocpp"]["ocpp16"]["server_url"] = "wss://a";
    }
    // The two OCPP versions have equal defaults but must not share one object: setting the URL of
    // ocpp16 leaves that of ocpp20 empty.
    EXPECT_EQ(manager.getSection("protocols")["ocpp"]["ocpp20"]["server_url"], "");

    const json before = manager.getSection("protocols");
    // Neither name has defaults: "services" is not a generated section, and "Protocols" differs in
    // case. Both calls must leave the edited "protocols" as it was, and "services" reads as an
    // empty object.
    manager.generateDefaultSection("services");
    manager.generateDefaultSection("Protocols");
    EXPECT_EQ(manager.getSection("protocols"), before);
    EXPECT_EQ(manager.getSection("services"), json::object());

    // For a known name the defaults replace the whole section, so the URL set above is gone.
    manager.generateDefaultSection("protocols");
    EXPECT_EQ(manager.getSection("protocols"), json::parse(kDefaults)["protocols"]);
}

TEST_F(ConfigManagerTest, LoadedFileKeepsMissingAndUnknownSections) {
    testdir::writeFile(path(), R"({"device": {"custom_name": "x"}, "rs485": {"channels": [1]},
                                 "services": {"http": {"port": 8080}}})");
    const std::string original = mainText();
    ConfigManager manager;
    ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);

    {
        // A const handle on a missing section shows an empty object but does not add it: the
        // manager stays clean, and the file saved at the end has no "support".
        auto support = manager.sectionConst("support");
        EXPECT_EQ(*support, json::object());
    }
    EXPECT_EQ(manager.getSection("rs485")["channels"], json::array({1}));
    // Nothing migrated, nothing dirty: no write.
    EXPECT_EQ(manager.saveIfDirty(), zyl::ErrorE::Ok);
    EXPECT_EQ(mainText(), original);
    EXPECT_FALSE(std::filesystem::exists(backup()));

    { auto rfid = manager.section("rfid"); }
    // Taking a mutable handle is enough to mark the document dirty, even without an edit, and it
    // creates the missing section. That is why "rfid" turns up as an empty object in the saved
    // file.
    EXPECT_TRUE(manager.dirty());
    EXPECT_EQ(manager.saveIfDirty(), zyl::ErrorE::Ok);
    EXPECT_FALSE(manager.dirty());
    // The save moves the previous bytes to the backup before the new text takes their place.
    EXPECT_EQ(testdir::readFile(backup()), original);
    const json saved = json::parse(mainText());
    EXPECT_EQ(saved["rs485"], json::parse(R"({"channels": [1]})"));
    EXPECT_EQ(saved["services"]["http"]["port"], 8080);
    EXPECT_EQ(saved["rfid"], json::object());
    EXPECT_FALSE(saved.contains("support"));
}

// A repeated init returns Ok, so callers cannot tell from the result that nothing was read. The
// log line and the old value in memory show it: the file on disk now says something else.
TEST_F(ConfigManagerTest, SecondInitIsRefusedWithoutReloading) {
    ConfigManager manager;
    ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);
    testdir::writeFile(path(), R"({"device": {"name": "changed"}})");

    testlog::LogCapture log;
    EXPECT_EQ(manager.init(path()), zyl::ErrorE::Ok);
    EXPECT_TRUE(log.contains("[ConfigManager] Already initialized"));
    EXPECT_EQ(manager.getSection("device")["custom_name"], "KESL charger");
}

TEST_F(ConfigManagerTest, DamagedFileWithGoodBackupUsesTheBackup) {
    // The trailing comma makes the text invalid JSON, while the backup written next is well
    // formed.
    testdir::writeFile(path(), R"({"device": {"name": "main"},})");
    const std::string good = R"({"device": {"name": "from backup"}, "rs485": {"channels": []}})";
    testdir::writeFile(backup(), good);
    testlog::LogCapture log;
    ConfigManager manager;
    ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);
    // The old display name key of the backup is read as "custom_name".
    EXPECT_EQ(manager.getSection("device")["custom_name"], "from backup");
    EXPECT_EQ(manager.getSection("led"), json::object());  // no defaults generated
    // Renaming the old key counts as an upgrade that init saves itself, so the manager is clean
    // again. That save must not move the damaged main file over the backup, which is the one good
    // copy at that moment.
    EXPECT_FALSE(manager.dirty());
    EXPECT_EQ(testdir::readFile(backup()), good);

    // This change causes the second save after the load. By now the main file is sound, so the
    // usual rotation to the backup applies again.
    manager.setSection("support", json{{"allow_remote_support", true}});
    ASSERT_EQ(manager.saveIfDirty(), zyl::ErrorE::Ok);
    const json saved = json::parse(mainText());
    EXPECT_EQ(saved["device"], json::parse(R"({"custom_name": "from backup"})"));
    EXPECT_TRUE(saved.contains("rs485"));
    EXPECT_EQ(saved["support"]["allow_remote_support"], true);
    // The damaged text, which the save replaced, is kept.
    EXPECT_EQ(testdir::readFile(dir / "config.json.damaged"), R"({"device": {"name": "main"},})");
    // One line says it all: what is in force and where the text is.
    size_t said = 0;
    // Counts warnings and errors from any source, not just those with the expected text, so an
    // extra line about the same event fails the test.
    for (const auto& line : log.lines()) said += line.level >= spdlog::level::warn ? 1 : 0;
    EXPECT_EQ(said, 1u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "backup " + backup().string() + " used instead of " +
                                                      path().string() + "; its text is kept in " +
                                                      (dir / "config.json.damaged").string()));

    // The upgrade's save replaced the damaged file and left the good backup; the next save
    // backed up the file it wrote.
    EXPECT_EQ(json::parse(testdir::readFile(backup()))["device"], json::parse(R"({"custom_name": "from backup"})"));
}

// Each damaged text is kept in a file of its own that no later start or save replaces; the
// same text again reuses its copy.
TEST_F(ConfigManagerTest, DamagedTextsAreKeptSideBySide) {
    // The third start repeats the first text. It must find config.json.damaged with equal bytes
    // and use it again, so after three starts there are two copies and no config.json.damaged.2.
    const struct {
        const char* text;
        const char* keptIn;
    } starts[] = {{"{\"a\": 1,}", "config.json.damaged"},
                  {"{\"b\": [}", "config.json.damaged.1"},
                  {"{\"a\": 1,}", "config.json.damaged"}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.text);
        testdir::writeFile(path(), start.text);
        testlog::LogCapture log;
        ConfigManager manager;
        ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "its text is kept in " + (dir / start.keptIn).string()));
        EXPECT_EQ(testdir::readFile(dir / start.keptIn), start.text);
        manager.setSection("support", json::object());
        // The save rewrites the main file and moves the backup along, so from here on the kept
        // copy is what preserves this round's damaged text.
        ASSERT_EQ(manager.saveIfDirty(), zyl::ErrorE::Ok);
    }
    EXPECT_EQ(testdir::readFile(dir / "config.json.damaged"), "{\"a\": 1,}");
    EXPECT_EQ(testdir::readFile(dir / "config.json.damaged.1"), "{\"b\": [}");
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.damaged.2"));

    // A free name before the copy of the same text does not make a second copy.
    std::filesystem::remove(dir / "config.json.damaged");
    // The plain name is free now, but .damaged.1 already holds this text. Existing copies have to
    // be compared before a free name is taken, otherwise a second copy would appear under the
    // plain name.
    testdir::writeFile(path(), "{\"b\": [}");
    ConfigManager manager;
    ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.damaged"));
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.damaged.2"));
}

// Where no copy of the damaged text can be made, nothing is replaced and init fails.
TEST_F(ConfigManagerTest, DamagedFileThatCannotBeCopiedIsLeftAlone) {
    const std::string text = "{\"device\": {\"name\": \"main\"},}";
    testdir::writeFile(path(), text);
    // A folder where the copy would go, and every numbered name taken by other texts.
    takeEveryCopyName();
    testlog::LogCapture log;
    ConfigManager manager;
    // Failing here is deliberate: going on with defaults would mean writing over the user's text
    // while no copy exists. The manager stays uninitialised, and neither the main file nor a
    // backup is written.
    EXPECT_NE(manager.init(path()), zyl::ErrorE::Ok);
    EXPECT_FALSE(manager.initialized());
    EXPECT_TRUE(log.contains(spdlog::level::err, "no copy of it could be written"));
    EXPECT_EQ(mainText(), text);
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(ConfigManagerTest, DamagedFileWithoutBackupRegeneratesDefaults) {
    // Besides broken syntax the list holds an empty file and a valid array, which is no
    // configuration because the top level must be an object. The last two end inside a password,
    // where a parser message would quote the text it had just read.
    for (const char* damaged : {"{\"device\": {\"name\": \"main\"},}", "", "[1, 2]",
                                "{\"protocols\": {\"mqtt\": {\"password\": \"hunter2-secret",
                                // A secret that reads like the end of the parser's message
                                "{\"protocols\": {\"mqtt\": {\"password\": \"abc; expected hunter2"}) {
        SCOPED_TRACE(damaged);
        // A directory for each text, because the backup and the copy left by one round would
        // change how the next one loads.
        testdir::ScratchDir local;
        const auto file = local / "config.json";
        testdir::writeFile(file, damaged);

        testlog::LogCapture log;
        ConfigManager manager;
        ASSERT_EQ(manager.init(file), zyl::ErrorE::Ok);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "[ConfigManager] Failed to load config from " + file.string() +
                                                          ", regenerating defaults: "));
        EXPECT_FALSE(log.contains("previous backup kept"));
        // What happened, and nothing about files that are not there nor of the file's text.
        EXPECT_TRUE(log.contains(spdlog::level::warn, "; there is no backup, the defaults are in force"));
        EXPECT_FALSE(log.contains("could not be open"));
        // The parser's message may be logged only without the part that quotes the file, or the
        // password would end up in the log.
        EXPECT_FALSE(log.contains("hunter2"));
        EXPECT_EQ(json::parse(testdir::readFile(file)), json::parse(kDefaults));
        EXPECT_FALSE(manager.dirty());
        // The damaged file became the backup file, and its text is kept apart as well.
        EXPECT_EQ(testdir::readFile(local / "config.json.backup"), damaged);
        // An empty file has no text worth keeping, so no copy is made, although the empty file
        // still became the backup.
        if (*damaged != '\0') {
            EXPECT_TRUE(log.contains("its text is kept in " + file.string() + ".damaged"));
            EXPECT_EQ(testdir::readFile(local / "config.json.damaged"), damaged);
        } else {
            EXPECT_FALSE(std::filesystem::exists(local / "config.json.damaged"));
        }
    }
}

TEST_F(ConfigManagerTest, ConfigPathThatIsAFolderIsLeftAlone) {
    std::filesystem::create_directory(path());
    testdir::writeFile(path() / "notes", "kept");
    ConfigManager manager;
    // A folder in place of the file is not treated as damaged content: init fails without moving
    // or replacing it, and the file inside survives.
    EXPECT_NE(manager.init(path()), zyl::ErrorE::Ok);
    EXPECT_EQ(testdir::readFile(path() / "notes"), "kept");
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(ConfigManagerTest, UnwritableDirectoryFailsInitAndAllowsRetry) {
    const auto missing = dir / "no_such_dir" / "config.json";
    ConfigManager manager;
    // init does not create missing parent directories. The failed attempt leaves the manager
    // uninitialised, so the same object may try again; after a successful init the second call
    // would be refused without loading.
    EXPECT_NE(manager.init(missing), zyl::ErrorE::Ok);
    EXPECT_FALSE(manager.initialized());

    std::filesystem::create_directory(dir / "no_such_dir");
    EXPECT_EQ(manager.init(missing), zyl::ErrorE::Ok);
    EXPECT_TRUE(std::filesystem::exists(missing));
}

TEST_F(ConfigManagerTest, OldLayoutIsUpgradedAndWrittenBackOnce) {
    // Holds two flat device keys that move into nested objects, two numeric values that become
    // text (charging_mode 2 turns into "1-phase", outlet_type 4 into "cable_t2") and a section
    // that must pass through unchanged.
    const char* old = R"({"version": "0.9", "device": {"cso_email": "a@b", "timezone_gmt": 2},
                          "charging_points": [{"charging_mode": 2, "outlet_type": 4}],
                          "rs485": {"channels": [{"id": 1}]}})";
    testdir::writeFile(path(), old);
    {
        testlog::LogCapture log;
        ConfigManager manager;
        ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);
        EXPECT_TRUE(log.contains("[ConfigManager] Migrated legacy config keys \u2192 new shape, saved"));
        EXPECT_FALSE(manager.dirty());
    }
    const std::string upgraded = mainText();
    const json document = json::parse(upgraded);
    // The version stays "0.9" after the upgrade, so it does not tell an upgraded file from an old
    // one; the keys and values themselves do.
    EXPECT_EQ(document["version"], "0.9");
    EXPECT_EQ(document["device"]["station_operator"]["email"], "a@b");
    EXPECT_EQ(document["device"]["location"]["timezone_gmt"], 2);
    EXPECT_EQ(document["charging_points"][0]["charging_mode"], "1-phase");
    EXPECT_EQ(document["charging_points"][0]["outlet_type"], "cable_t2");
    EXPECT_EQ(document["rs485"]["channels"][0]["id"], 1);
    // The upgrade's save keeps the old layout byte for byte as the backup.
    EXPECT_EQ(testdir::readFile(backup()), old);

    // Loading the upgraded file changes and writes nothing.
    std::filesystem::remove(backup());
    // The backup was removed first because each successful rewrite leaves one behind. If this load
    // wrote the file again, even with equal text, a new backup would give it away.
    ConfigManager again;
    ASSERT_EQ(again.init(path()), zyl::ErrorE::Ok);
    EXPECT_EQ(mainText(), upgraded);
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(ConfigManagerTest, ArraySectionReplacesNonArrays) {
    // One section has the wrong type, one is a proper array and "charging_points" is missing,
    // which are the three cases that arraySection has to handle.
    testdir::writeFile(path(), R"({"buttons": {"a": 1}, "energymeters": [{"id": 3}]})");
    ConfigManager manager;
    ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);
    {
        auto buttons = manager.arraySection("buttons");
        // The object is dropped in favour of an empty array, so callers can push without checking
        // the type. The entry added below goes into the stored section, not into a copy.
        EXPECT_EQ(*buttons, json::array());
        buttons->push_back(json{{"gpio", 5}});
    }
    {
        auto meters = manager.arraySection("energymeters");
        // An existing array keeps its content; only a value of another type is replaced.
        EXPECT_EQ(meters->size(), 1u);
    }
    {
        auto absent = manager.arraySection("charging_points");
        EXPECT_TRUE(absent->is_array());
    }
    EXPECT_EQ(manager.getSection("buttons"), json::parse(R"([{"gpio": 5}])"));
}

TEST_F(ConfigManagerTest, SaveFailureKeepsDirtyForALaterRetry) {
    ConfigManager manager;
    ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);
    manager.setSection("support", json{{"allow_remote_support", true}});

    // A directory in place of the temporary file makes the save fail.
    std::filesystem::create_directory(dir / "config.json.tmp");
    // The new text goes to config.json.tmp before it replaces the main file, so a folder with that
    // name stops the save early. The dirty flag must survive, otherwise the next saveIfDirty would
    // return Ok and the change would never reach the disk.
    EXPECT_NE(manager.saveIfDirty(), zyl::ErrorE::Ok);
    EXPECT_TRUE(manager.dirty());

    std::filesystem::remove_all(dir / "config.json.tmp");
    EXPECT_EQ(manager.saveIfDirty(), zyl::ErrorE::Ok);
    EXPECT_FALSE(manager.dirty());
    EXPECT_EQ(json::parse(mainText())["support"]["allow_remote_support"], true);
}

TEST_F(ConfigManagerTest, SaveBeforeInitWritesNothing) {
    ConfigManager manager;
    // Without the mark saveIfDirty would have nothing to do and could return Ok. With it both
    // calls have to report that there is no path to write to yet.
    manager.markDirty();
    EXPECT_NE(manager.save(), zyl::ErrorE::Ok);
    EXPECT_NE(manager.saveIfDirty(), zyl::ErrorE::Ok);
}

// Several threads edit their own and a shared section through handles while
// others copy sections: every read-modify-write must survive.
TEST_F(ConfigManagerTest, HandlesSerialiseReadModifyWrite) {
    ConfigManager manager;
    ASSERT_EQ(manager.init(path()), zyl::ErrorE::Ok);
    // Each thread adds its own key to this section and all of them raise the one shared number.
    manager.setSection("counters", json{{"shared", 0}});

    // 6 threads with 300 rounds each must bring the shared number to 1800; a smaller result means
    // that an increment was lost.
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    // Written by several threads and read after the joins, hence atomic.
    std::atomic<bool> badRead{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            const std::string own = "own" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                {
                    // The handle keeps other threads out for as long as it lives, so the read, the
                    // addition and the write form one step. With a lock per access two threads
                    // could both read 10 and both write 11. The handle ends with the inner block,
                    // before the copy and the save below.
                    auto counters = manager.section("counters");
                    json& value = (*counters)["shared"];
                    value = value.get<int>() + 1;
                    (*counters)[own] = i;
                    // A nested accessor on the same thread does not block.
                    EXPECT_EQ(manager.getSection("counters")[own], i);
                }
                // Taken without a handle, so it runs against the other threads' edits and must
                // still give a whole section.
                const json copy = manager.getSection("counters");
                if (!copy["shared"].is_number()) badRead = true;
                // Saves in rounds 0, 50 and so on up to 250, which is 36 calls over all threads,
                // so writing the file overlaps with edits. Ok is also the answer when another
                // thread's save has just left nothing to do.
                if (i % 50 == 0) {
                    EXPECT_EQ(manager.saveIfDirty(), zyl::ErrorE::Ok);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_FALSE(badRead);
    EXPECT_EQ(manager.getSection("counters")["shared"], kThreads * kRounds);
    // The last saves inside the loops come in round 250, so later increments may not be on disk
    // yet. This save writes them before the file is compared.
    ASSERT_EQ(manager.save(), zyl::ErrorE::Ok);
    EXPECT_EQ(json::parse(mainText())["counters"]["shared"], kThreads * kRounds);
}

namespace {

// A start on `file` as the service runs it: the load with the start's check, the device
// settings read and written back by their own record, a save, another save, the start's end.
kesl::DeviceConfig startOn(ConfigManager& manager, const std::filesystem::path& file) {
    // The second argument switches on the start's check, in which the manager names values and
    // keys that are not used and keeps the file's text before a save loses one.
    EXPECT_EQ(manager.init(file, true), zyl::ErrorE::Ok);
    kesl::DeviceConfig record;
    // The record is told whether a start is being checked, so that it and the manager do not both
    // report the same value.
    EXPECT_EQ(record.deserialize(manager.getSection("device"), true, manager.checkingStart()), zyl::ErrorE::Ok);
    // Writing the record back is what loses things: keys it does not know are gone, and refused
    // values have become the ones in force.
    manager.setSection("device", record.serialize());
    EXPECT_EQ(manager.save(), zyl::ErrorE::Ok);
    // The second save has nothing new to tell. The tests expect exactly one line per finding, so a
    // repeated report would show here.
    EXPECT_EQ(manager.save(), zyl::ErrorE::Ok);
    // From here on changes count as the caller's and are no longer compared with the file as
    // loaded.
    manager.endStart();
    return record;
}

// Counts log lines that contain the text, not occurrences, so a line that holds it twice counts
// once.
size_t linesWith(const testlog::LogCapture& log, const std::string& part) {
    size_t count = 0;
    for (const auto& line : log.lines()) count += line.text.find(part) != std::string::npos ? 1 : 0;
    return count;
}

}  // namespace

// A value the station cannot use and a key nothing reads are each named once, with what is in
// force; before a save loses one, the user's text is kept byte for byte.
TEST_F(ConfigManagerTest, StartNamesWhatTheFileHeldThatTheStationDoesNotUse) {
    const struct Case {
        const char* name;
        const char* text;
        // A null pointer would mean that the start must not name anything.
        const char* warning;  // the line's part after "<file>: "
        bool copied;          // a save lost something: the text is kept in config.json.damaged
        // Gets the device record as the station uses it and the file as saved, since a value can
        // be right in one and wrong in the other.
        std::function<void(const kesl::DeviceConfig&, const json& saved)> inForce;
    } cases[] = {
        {"breaker as text",
         R"({"device": {"main_circuit_breaker_current_max": "16", "input_phase_count": 3}})",
         R"("device"."main_circuit_breaker_current_max" holds "16", which the station cannot use: 32 in force)",
         true,
         [](const kesl::DeviceConfig& record, const json& saved) {
             // The text "16" is not turned into a number; the default 32 applies and is also what
             // gets saved. The phase count beside it is still read, so one bad value does not
             // discard its section.
             EXPECT_EQ(record.main_circuit_breaker_current_max.value(), 32u);
             EXPECT_EQ(record.input_phase_count.value(), 3u);
             EXPECT_EQ(saved["device"]["main_circuit_breaker_current_max"], 32);
         }},
        {"power limit as a fraction", "{\"device\": {\"charging_power_user_max_w\": 7400.5}}",
         R"("device"."charging_power_user_max_w" holds 7400.5, which the station cannot use: 22000 in force)",
         true,
         [](const kesl::DeviceConfig& record, const json&) {
             // A fraction is refused, not cut to 7400, and the default of 22000 stays in force.
             EXPECT_EQ(record.charging_power_user_max_w.value(), 22000u);
         }},
        {"misspelt nested key", "{\n  \"device\": {\"charging_stratgy\": \"eco\"}\n}\n",
         R"("device"."charging_stratgy" ("eco") is not a key the station keeps: dropped, not used)", true,
         [](const kesl::DeviceConfig& record, const json& saved) {
             // The misspelt key sets nothing, so the strategy keeps its default. It also vanishes
             // from the file, because the device section is rewritten from the record.
             EXPECT_EQ(record.charging_strategy.value(), kesl::device::ChargingStrategyE::boost);
             EXPECT_FALSE(saved["device"].contains("charging_stratgy"));
         }},
        {"unknown section", R"({"servics": {"http": {"port": 8080}}, "device": {}})",
         R"("servics" is not a key the station reads; left in the file, not used)", false,
         [](const kesl::DeviceConfig&, const json& saved) {
             // Unlike a device key this section survives the save: no record rewrites it, the
             // manager writes it back as it was. Nothing is lost, so no copy is made.
             EXPECT_EQ(saved["servics"], json::parse(R"({"http": {"port": 8080}})"));
         }},
        {"misspelt key of a read-only section", R"({"services": {"http": {"prot": 1}}})",
         R"("services"."http"."prot" is not a key the station reads; left in the file, not used)", false,
         [](const kesl::DeviceConfig&, const json& saved) {
             EXPECT_EQ(saved["services"]["http"]["prot"], 1);
         }},
        {"old display name beside the new one",
         R"({"device": {"name": "Old-Name-1234", "custom_name": "New-Name"}})",
         R"("device"."name", now "device"."custom_name", holds "Old-Name-1234", which the station cannot use: )"
         R"("New-Name" in force)",
         true,
         [](const kesl::DeviceConfig& record, const json& saved) {
             // Where both names are present the newer one wins, and the older value is reported as
             // not used instead of being moved.
             EXPECT_EQ(record.custom_name.value(), "New-Name");
             EXPECT_FALSE(saved["device"].contains("name"));
         }},
        {"old power limit key as text", R"({"device": {"charging_power_max_user": "11000"}})",
         R"("device"."charging_power_max_user", now "device"."charging_power_user_max_w", holds "11000", which )"
         R"(the station cannot use: 22000 in force)",
         true,
         [](const kesl::DeviceConfig& record, const json&) {
             EXPECT_EQ(record.charging_power_user_max_w.value(), 22000u);
         }},
        {"old power limit key as a number", R"({"device": {"charging_power_max_user": 11000}})",
         R"("device"."charging_power_max_user" (11000) is an older name: now "device"."charging_power_user_max_w")",
         true,
         [](const kesl::DeviceConfig& record, const json& saved) {
             // A usable value under the older name is moved to the new one and takes effect. The
             // line then speaks of a renamed key, not of a refused value.
             EXPECT_EQ(record.charging_power_user_max_w.value(), 11000u);
             EXPECT_EQ(saved["device"]["charging_power_user_max_w"], 11000);
         }},
        {"member named twice", R"({"device": {"custom_name": "A"}, "device": {"custom_name": "B"}})",
         R"("device" is named twice in one object: only the last is read, the first ({"custom_name":"A"}) is )"
         R"(dropped)",
         true,
         [](const kesl::DeviceConfig& record, const json&) { EXPECT_EQ(record.custom_name.value(), "B"); }},
        {"member named three times",
         R"({"device": {"custom_name": "A", "custom_name": "B", "custom_name": "C"}})",
         R"("device"."custom_name" is named 3 times in one object: only the last is read, the earlier ones ("A", )"
         R"("B") are dropped)",
         true,
         [](const kesl::DeviceConfig& record, const json&) { EXPECT_EQ(record.custom_name.value(), "C"); }},
        {"secrets at any depth of a dropped object",
         R"({"device": {"wifi": {"password": "hunter2-secret", "n": [{"psk": "deep-secret-psk", "id": 1}]}}})",
         R"x("device"."wifi" ({"n":[{"id":1,"psk":"(hidden)"}],"password":"(hidden)"}) is not a key the )x"
         R"x(station keeps: dropped, not used)x",
         true,
         [](const kesl::DeviceConfig&, const json& saved) {
             // Masking has to reach into nested objects and arrays: the password and the psk
             // inside the list are hidden, while the harmless id stays readable in the line.
             EXPECT_FALSE(saved["device"].contains("wifi"));
         }},
        {"secret dropped alone", R"({"device": {"Bearer": "secret-b"}})",
         R"("device"."Bearer" (hidden) is not a key the station keeps: dropped, not used)", true,
         [](const kesl::DeviceConfig&, const json& saved) { EXPECT_FALSE(saved["device"].contains("Bearer")); }},
        {"secret named twice", R"({"protocols": {"mqtt": {"password": "secret-a", "password": "secret-b"}}})",
         R"("protocols"."mqtt"."password" is named twice in one object: only the last is read, the first (hidden) )"
         R"(is dropped)",
         true,
         [](const kesl::DeviceConfig&, const json& saved) {
             // The parser keeps the last of two equal keys, so the first password would disappear
             // without a word. It is reported, but neither value is shown.
             EXPECT_EQ(saved["protocols"]["mqtt"]["password"], "secret-b");
         }},
        {"secret named three times",
         R"({"support": {"server_public_key": "secret-1", "server_public_key": null, "server_public_key": "secret-3"}})",
         R"("support"."server_public_key" is named 3 times in one object: only the last is read, the earlier ones )"
         R"((hidden) are dropped)",
         true, [](const kesl::DeviceConfig&, const json&) {}},
        {"text where a secret-looking flag is read", R"({"device": {"auto_authorize": "yes"}})",
         R"("device"."auto_authorize" holds (hidden), which the station cannot use: false in force)", true,
         [](const kesl::DeviceConfig& record, const json&) { EXPECT_FALSE(record.auto_authorize.value()); }},
        {"unread member below the top level",
         R"({"protocols": {"ocpp": {"credentials": {"private_key": "secret-pk"}, "ocpp20": {"security_profile": 2}}}})",
         R"("protocols"."ocpp"."credentials" is not a key the station reads; left in the file, not used)", false,
         [](const kesl::DeviceConfig&, const json& saved) {
             // For something left in the file the line gives the path alone, so the key below
             // "credentials" does not reach the log.
             EXPECT_EQ(saved["protocols"]["ocpp"]["credentials"]["private_key"], "secret-pk");
         }},
        {"unread member of an array entry",
         R"({"rs485": {"channels": [{"channel_id": 2, "baud_rate": 9600}, {"channel_id": 3, "passwd": "secret"}]}})",
         R"("rs485"."channels"[1]."passwd" is not a key the station reads; left in the file, not used)", false,
         [](const kesl::DeviceConfig&, const json& saved) {
             // Array positions in a path count from 0, so [1] is the entry with channel_id 3.
             EXPECT_EQ(saved["rs485"]["channels"][1]["passwd"], "secret");
         }},
        {"phase count as an unknown text", R"({"device": {"input_phase_count": "three"}})",
         R"("device"."input_phase_count" holds "three", which the station cannot use: 1 in force)", true,
         [](const kesl::DeviceConfig& record, const json&) {
             EXPECT_EQ(record.input_phase_count.value(), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testdir::ScratchDir local;
        const std::filesystem::path file = local / "config.json";
        testdir::writeFile(file, c.text);
        // Captures from before init, so the lines of the whole start are counted, including those
        // of the record.
        testlog::LogCapture log;
        ConfigManager manager;
        const kesl::DeviceConfig record = startOn(manager, file);

        const std::string kept = file.string() + ".damaged";
        if (c.warning != nullptr) {
            // Builds the full expected line. The part about the kept text is added only where a
            // save lost something, so a row also fails if the line promises a copy that was not
            // needed.
            std::string expected = "[ConfigManager] " + file.string() + ": " + c.warning;
            if (c.copied) expected += "; the file's text is kept in " + kept;
            EXPECT_EQ(linesWith(log, expected), 1u);
        }
        // Nothing else named, by no one, and no secret in any line.
        EXPECT_EQ(linesWith(log, "[ConfigManager] " + file.string() + ": "), c.warning != nullptr ? 1u : 0u);
        // Searched without the manager's prefix, so a second line about this field from the device
        // record would be counted too. It may appear only in the last row; the first row's valid
        // count of 3 must go without a word.
        EXPECT_EQ(linesWith(log, "input_phase_count"), c.warning != nullptr && std::strstr(c.warning, "phase") ? 1u : 0u);
        // The secret values in the table contain this word, so one search covers them all, whoever
        // logged the line.
        EXPECT_EQ(linesWith(log, "secret"), 0u);
        if (c.copied) {
            EXPECT_EQ(testdir::readFile(kept), c.text);
        } else {
            EXPECT_FALSE(std::filesystem::exists(kept));
        }
        // Reads the file after both saves, so the checks see what the next start would load.
        c.inForce(record, json::parse(testdir::readFile(file)));
    }
}

// The station's own files start without a word: the generated defaults (whose device keys the
// device settings do not all keep, and whose power limit has its older name) and the simulated
// station.
TEST_F(ConfigManagerTest, StartOfTheStationsOwnFilesNamesNothing) {
    // The path comes from the build's source directory, so the test follows the file that is
    // really in use and fails when a key is added there that the station would complain about.
    const std::string simStation = testdir::readFile(std::filesystem::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
    for (const std::string& text : {std::string(kDefaults), simStation}) {
        testdir::ScratchDir local;
        const std::filesystem::path file = local / "config.json";
        testdir::writeFile(file, text);
        testlog::LogCapture log;
        ConfigManager manager;
        startOn(manager, file);
        EXPECT_EQ(linesWith(log, "[ConfigManager] " + file.string() + ": "), 0u) << text.substr(0, 80);
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".damaged"));
    }
}

// Each key or value the upgrade rewrites is named once, with its new name or form, and the text
// is kept before the upgrade's save; a key that still holds its generated default goes without a
// word, and so does one whose value the station replaced (named as such).
TEST_F(ConfigManagerTest, StartNamesEachValueTheUpgradeRewritesOnce) {
    // Of the six sources of change in "device" and elsewhere, charging_power_max_user is the
    // silent one: 22000 is its generated default, so dropping the old name loses nothing the user
    // chose. The name "Old" loses against the custom_name beside it.
    const std::string text = R"({"device": {"name": "Old", "charging_power_max_user": 22000, "sp_phone": "123",
                                            "custom_name": "Bay 2", "timezone_gmt": 1},
                                 "led": {"night_mode_enabled": true},
                                 "charging_points": [{"charging_mode": 2, "outlet_type": 9}],
                                 "rfid": {"readers_config": [{"model": 2}]}})";
    testdir::writeFile(path(), text);
    testlog::LogCapture log;
    ConfigManager manager;
    startOn(manager, path());

    const std::string named = "[ConfigManager] " + path().string() + ": ";
    const std::string kept = "; the file's text is kept in " + (dir / "config.json.damaged").string();
    // Seven lines of three kinds: two values that were replaced (outlet type 9 and the old name),
    // three keys that moved and two values that took a new form.
    const std::vector<std::string> lines = {
        R"("charging_points"[0]."outlet_type" holds 9, which the station cannot use: "socket" in force)",
        R"("device"."name", now "device"."custom_name", holds "Old", which the station cannot use: "Bay 2" in force)",
        R"("device"."sp_phone" ("123") is an older name: now "device"."service_provider"."phone")",
        R"("device"."timezone_gmt" (1) is an older name: now "device"."location"."timezone_gmt")",
        R"("led"."night_mode_enabled" (true) is an older name: now "led"."night_mode"."enabled")",
        R"("charging_points"[0]."charging_mode" holds 2, an older form: now "1-phase")",
        R"("rfid"."readers_config"[0]."model" holds 2, an older form: now "twn4")",
    };
    for (const std::string& line : lines) EXPECT_EQ(linesWith(log, named + line + kept), 1u) << line;
    // The total must equal the list's length, so an eighth line, for instance about the default
    // power limit, fails the test.
    EXPECT_EQ(linesWith(log, named), lines.size());
    EXPECT_EQ(testdir::readFile(dir / "config.json.damaged"), text);
    // The key is gone from the file although no line spoke of it.
    EXPECT_FALSE(json::parse(mainText())["device"].contains("charging_power_max_user"));
}

// A start that cannot keep the user's text does not replace it; after the start, changes are
// the caller's and go without a word.
TEST_F(ConfigManagerTest, StartThatCannotKeepTheTextLeavesTheFileAlone) {
    const std::string text = R"({"device": {"main_circuit_breaker_current_max": "16"}})";
    testdir::writeFile(path(), text);
    takeEveryCopyName();
    testlog::LogCapture log;
    ConfigManager manager;
    // init succeeds here, unlike with a damaged file: the text is readable, and a copy is needed
    // only once a save is about to lose part of it.
    ASSERT_EQ(manager.init(path(), true), zyl::ErrorE::Ok);
    kesl::DeviceConfig record;
    ASSERT_EQ(record.deserialize(manager.getSection("device"), true), zyl::ErrorE::Ok);
    // This replaces the text "16" with a number, so from now on a save would lose what the user
    // wrote.
    manager.setSection("device", record.serialize());
    // The save is refused as a whole. The main file keeps its bytes, no backup appears and the
    // dirty flag stays set, so the change can still be saved later.
    EXPECT_EQ(manager.saveIfDirty(), zyl::ErrorE::WriteError);
    EXPECT_TRUE(manager.dirty());
    EXPECT_EQ(mainText(), text);
    EXPECT_FALSE(std::filesystem::exists(backup()));
    EXPECT_TRUE(log.contains(spdlog::level::err, "no copy of its text could be written; not saved"));

    // A free name: the text is kept, then the save goes through.
    std::filesystem::remove(dir / "config.json.damaged.7");
    // With .7 free the copy is written first and the save follows; the same call failed just
    // before, and nothing had to be set again.
    EXPECT_EQ(manager.saveIfDirty(), zyl::ErrorE::Ok);
    EXPECT_EQ(testdir::readFile(dir / "config.json.damaged.7"), text);
    manager.endStart();

    log.clear();
    auto device = manager.getSection("device");
    // After endStart both a changed value and an erased key are ordinary edits. The log was
    // cleared above, so a line about either would have to come from this save.
    device["main_circuit_breaker_current_max"] = 20;
    device.erase("custom_name");
    manager.setSection("device", device);
    EXPECT_EQ(manager.saveIfDirty(), zyl::ErrorE::Ok);
    EXPECT_FALSE(log.contains("[ConfigManager] " + path().string() + ": "));
}

// What another thread changes while the start runs (the HTTP API, the cloud ...) is the user's
// request: it is neither named nor copied, and the start's own finding is named once.
TEST_F(ConfigManagerTest, ChangesOfOtherThreadsDuringTheStartAreNotTheStarts) {
    // Only the breaker value "16" is the start's own finding. The other members are there for the
    // second thread to change: the name, the version 7 and the group flag it removes.
    const std::string text =
        R"({"device": {"custom_name": "Bay 1", "sync_version": 7, "main_circuit_breaker_current_max": "16"},
            "group": {"is_master": true}})";
    testdir::writeFile(path(), text);
    testlog::LogCapture log;
    ConfigManager manager;
    ASSERT_EQ(manager.init(path(), true), zyl::ErrorE::Ok);
    std::thread other([&] {
        json device = manager.getSection("device");
        device["custom_name"] = "Bay 2";
        device["sync_version"] = 8;
        manager.setSection("device", device);
        {
            auto group = manager.section("group");
            group->erase("is_master");
        }
        // Saves in the middle of the start. The file loses the old name and the flag, but at this
        // thread's request, so no copy is made; the "16" is still in the section it wrote back.
        EXPECT_EQ(manager.saveIfDirty(), zyl::ErrorE::Ok);
    });
    // Joined before the start goes on, so the order is fixed and the checks below do not depend on
    // timing.
    other.join();
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.damaged"));
    kesl::DeviceConfig record;
    ASSERT_EQ(record.deserialize(manager.getSection("device"), true, true), zyl::ErrorE::Ok);
    json device = record.serialize();
    // Carried over from the stored section, so that writing the record back keeps the other
    // thread's 8.
    device["sync_version"] = manager.getSection("device")["sync_version"];
    manager.setSection("device", device);
    EXPECT_EQ(manager.save(), zyl::ErrorE::Ok);
    manager.endStart();

    const std::string named = "[ConfigManager] " + path().string() + ": ";
    // One line for the whole start: the breaker value, and nothing about the name, the version or
    // the flag.
    EXPECT_EQ(linesWith(log, named), 1u);
    EXPECT_EQ(linesWith(log, named + R"("device"."main_circuit_breaker_current_max" holds "16")"), 1u);
    // The copy holds the text as loaded, although the main file had been rewritten in between. It
    // therefore cannot come from the file as it stands at the time of the last save.
    EXPECT_EQ(testdir::readFile(dir / "config.json.damaged"), text);
    const json saved = json::parse(mainText());
    // The start's later save builds on the other thread's changes instead of bringing back the
    // values it loaded.
    EXPECT_EQ(saved["device"]["custom_name"], "Bay 2");
    EXPECT_EQ(saved["device"]["sync_version"], 8);
    EXPECT_FALSE(saved["group"].contains("is_master"));
}

// A start that ends while no copy of the text can be written leaves saves refused (the
// user's text as it is) until a copy can be written.
TEST_F(ConfigManagerTest, StartEndingWithoutACopyKeepsRefusingSaves) {
    const std::string text = R"({"device": {"custom_name": "Bay 1"}, "led": {"brightness_max": "full"}})";
    testdir::writeFile(path(), text);
    takeEveryCopyName();
    testlog::LogCapture log;
    ConfigManager manager;
    ASSERT_EQ(manager.init(path(), true), zyl::ErrorE::Ok);
    {
        // Changed on the starting thread, so the loss of "full" counts as the start's and needs a
        // copy, which cannot be written at this point.
        auto led = manager.section("led");
        (*led)["brightness_max"] = 100;
    }
    // No save has been asked for yet, but the error is on record once the start has ended, so the
    // problem shows even if nobody saves afterwards.
    manager.endStart();
    EXPECT_TRUE(log.contains(spdlog::level::err, "no copy of its text could be written; not saved"));

    // A change after the start is refused, in this thread and in any other.
    manager.setSection("support", json{{"allow_remote_support", true}});
    EXPECT_EQ(manager.saveIfDirty(), zyl::ErrorE::WriteError);
    // Another thread's changes were allowed during a start; here its save is refused as well,
    // because the text still waiting for a copy belongs to the manager and not to a thread.
    std::thread([&] { EXPECT_EQ(manager.save(), zyl::ErrorE::WriteError); }).join();
    EXPECT_EQ(mainText(), text);
    EXPECT_FALSE(std::filesystem::exists(backup()));
    // Two more saves were refused since, but the error stands in the log once, so repeated
    // attempts do not flood it.
    EXPECT_EQ(linesWith(log, "no copy of its text could be written"), 1u);

    std::filesystem::remove(dir / "config.json.damaged.7");
    // A free name lets the waiting copy through, and the save after it. The finding is named only
    // now, because its line has to say where the text was kept.
    EXPECT_EQ(manager.saveIfDirty(), zyl::ErrorE::Ok);
    EXPECT_EQ(testdir::readFile(dir / "config.json.damaged.7"), text);
    EXPECT_TRUE(log.contains(spdlog::level::warn, R"("led"."brightness_max" holds "full", which the station cannot )"
                                                  "use: 100 in force; the file's text is kept in " +
                                                      (dir / "config.json.damaged.7").string()));
    // The change made while saves were refused was held in memory and reaches the file now.
    EXPECT_EQ(json::parse(mainText())["support"]["allow_remote_support"], true);
}

TEST(ConfigPaths, EmptyOrNullKeepsTheStoredPath) {
    // The paths are stored for the whole process, so these checks hold only while no earlier test
    // has left another value behind.
    EXPECT_EQ(kesl::configPathStorage(), "./config.json");
    kesl::setConfigPath(nullptr);
    kesl::setConfigPath("");
    EXPECT_EQ(kesl::configPathStorage(), "./config.json");
    kesl::setConfigPath("/tmp/c.json");
    EXPECT_EQ(kesl::configPathStorage(), "/tmp/c.json");
    // Puts the default back for tests that run later in the same process.
    kesl::setConfigPath("./config.json");

    EXPECT_EQ(kesl::databasePathStorage(), "database");
    kesl::setDatabasePath("");
    kesl::setDatabasePath(nullptr);
    EXPECT_EQ(kesl::databasePathStorage(), "database");
}

TEST(ConfigSafeLoad, ReadersFallBackOnMissingOrWrongTypes) {
    const json object = json::parse(R"({"s": "text", "b": true, "sb": "true", "n": 1, "z": null})");
    EXPECT_EQ(kesl::config::safeGetString(object, "s", "d"), "text");
    // A number is not turned into text. A wrong type, a null and a missing key all give the
    // fallback, so callers cannot tell them apart.
    EXPECT_EQ(kesl::config::safeGetString(object, "n", "d"), "d");
    EXPECT_EQ(kesl::config::safeGetString(object, "z", "d"), "d");
    EXPECT_EQ(kesl::config::safeGetString(object, "missing", "d"), "d");
    // Asking an array for a member gives the fallback instead of throwing.
    EXPECT_EQ(kesl::config::safeGetString(json::array({"s"}), "s", "d"), "d");

    EXPECT_TRUE(kesl::config::safeGetBool(object, "b", false));
    // The text "true" does not count as a flag. With false as the fallback, a conversion would
    // show.
    EXPECT_FALSE(kesl::config::safeGetBool(object, "sb", false));
    EXPECT_TRUE(kesl::config::safeGetBool(object, "n", true));
    EXPECT_TRUE(kesl::config::safeGetBool(json("x"), "b", true));
}

// Each row: a JSON value and what readNumber<T> makes of it (nullopt: refused).
template <typename T>
void expectNumberReads(std::initializer_list<std::pair<json, std::optional<T>>> rows) {
    // The value out holds before each read. A refused read must leave it alone, so callers can
    // preset a default and ignore the result.
    const T untouched = T(42);
    // Refused for every target type: a flag, a number in quotes, null, containers and the
    // floating-point values that are not finite.
    const json alwaysRefused[] = {json(true),     json("1"), json(nullptr),  json::array({1}),
                                  json::object(), json(NAN), json(INFINITY), json(-INFINITY)};
    for (const json& value : alwaysRefused) {
        T out = untouched;
        EXPECT_FALSE(kesl::config::readNumber(value, out)) << value.dump();
        EXPECT_EQ(out, untouched);
    }
    for (const auto& [value, expected] : rows) {
        T out = untouched;
        EXPECT_EQ(kesl::config::readNumber(value, out), expected.has_value()) << value.dump();
        // Where a row expects a refusal this compares with the preset value, so one check covers
        // both the converted number and the untouched target.
        EXPECT_EQ(out, expected.value_or(untouched)) << value.dump();
    }
}

TEST(ConfigSafeLoad, NumberReaderTakesOnlyValuesTheTargetHolds) {
    // Parsed from text so that the values have the types a file would give them: unsigned for
    // 18446744073709551615, signed for negative integers, and floating point for anything written
    // with a point or an exponent.
    const json p =
        json::parse(R"({"neg": -1, "frac": 0.5, "whole": 7.0, "huge": 1e20, "i64min": -9223372036854775808,
        "u64max": 18446744073709551615, "two64": 18446744073709551616.0, "two63": 9223372036854775808.0,
        "flt_over": 1e39, "tiny": 1e-300, "big": 1e300, "negfrac": -2.5, "negzero": -0.0})");
    // The form does not matter, only the value: 7.0 and 255.0 are whole and in range, so they are
    // taken. 256 is refused in both forms instead of wrapping to 0, and negative zero reads as 0.
    expectNumberReads<uint8_t>({{p["neg"], {}},
                                {p["frac"], {}},
                                {p["whole"], 7},
                                {p["huge"], {}},
                                {json(255), 255},
                                {json(256), {}},
                                {json(255.0), 255},
                                {json(256.0), {}},
                                {p["negzero"], 0}});
    expectNumberReads<uint16_t>({{p["neg"], {}}, {json(65535), 65535}, {json(65536), {}}, {p["frac"], {}}});
    expectNumberReads<uint32_t>({{p["neg"], {}},
                                 {p["frac"], {}},
                                 {p["huge"], {}},
                                 {p["whole"], 7},
                                 {json(4294967295u), 4294967295u},
                                 {json(4294967296u), {}},
                                 {json(4294967295.0), 4294967295u},
                                 {json(4294967296.0), {}},
                                 {json(1e30), {}}});
    // The largest value, 2^64 - 1, has no exact double and rounds up to 2^64. A check of a double
    // against the converted maximum with "less or equal" would let 2^64 through, so the upper
    // bound has to exclude it. 2^63 is exact and fits.
    expectNumberReads<uint64_t>({{p["neg"], {}},
                                 {p["frac"], {}},
                                 {p["huge"], {}},
                                 {p["u64max"], std::numeric_limits<uint64_t>::max()},
                                 {p["two64"], {}},
                                 {p["two63"], uint64_t{1} << 63},
                                 {p["i64min"], {}}});
    // The limits are not symmetric: -2147483648 is taken and 2147483648 refused. The same edge is
    // tried as a floating-point value, where -2147483649.0 is still exact and must be refused.
    expectNumberReads<int32_t>({{p["neg"], -1},
                                {p["negfrac"], {}},
                                {json(2147483647), 2147483647},
                                {json(2147483648), {}},
                                {json(-2147483648LL), std::numeric_limits<int32_t>::min()},
                                {json(-2147483649LL), {}},
                                {json(-2147483648.0), std::numeric_limits<int32_t>::min()},
                                {json(-2147483649.0), {}},
                                {p["huge"], {}}});
    // 2^63 is one more than the maximum, and the maximum rounds to it as a double, so here too the
    // upper bound must be exclusive. The lower bound, -2^63, is exact and belongs to the range.
    expectNumberReads<int64_t>(
        {{p["neg"], -1},
         {p["frac"], {}},
         {p["huge"], {}},
         {p["i64min"], std::numeric_limits<int64_t>::min()},
         {p["u64max"], {}},
         {json(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max()},
         {p["two63"], {}},
         {json(-9223372036854775808.0), std::numeric_limits<int64_t>::min()}});
    // A float target accepts rounding but not overflow: 1e39 exceeds its largest value and is
    // refused, while 2^64 - 1 is taken as the nearest float.
    expectNumberReads<float>({{p["neg"], -1.0f},
                              {p["frac"], 0.5f},
                              {p["huge"], 1e20f},
                              {p["flt_over"], {}},
                              {json(std::numeric_limits<float>::max()), std::numeric_limits<float>::max()},
                              {p["u64max"], 18446744073709551615.0f}});
    expectNumberReads<double>(
        {{p["neg"], -1.0}, {p["big"], 1e300}, {p["tiny"], 1e-300}, {p["flt_over"], 1e39}});

    // Cutting the fraction happens before the range check.
    const auto cut = [](const json& value, int32_t& out) {
        return kesl::config::readNumber(value, out, kesl::config::Fraction::Cut);
    };
    int32_t whole = 0;
    // The cut goes towards zero, so -2.7 gives -2. 2147483647.9 lies above the int32 maximum but
    // is in range once cut, whereas 2147483648.5 becomes 2147483648 and is refused.
    EXPECT_TRUE(cut(json(-2.7), whole));
    EXPECT_EQ(whole, -2);
    EXPECT_TRUE(cut(json(2147483647.9), whole));
    EXPECT_EQ(whole, 2147483647);
    EXPECT_FALSE(cut(json(2147483648.5), whole));
    EXPECT_FALSE(cut(p["huge"], whole));
    EXPECT_FALSE(cut(json(NAN), whole));
    // The three refused reads left the earlier result in place.
    EXPECT_EQ(whole, 2147483647);
    // Integers only, as written.
    EXPECT_TRUE(kesl::config::readNumber(json(-3), whole, kesl::config::Fraction::Refuse));
    EXPECT_EQ(whole, -3);
    // 7.0 is whole, and the default mode takes it, but this mode goes by how the number is
    // written: a floating-point value is refused whatever its fraction.
    EXPECT_FALSE(kesl::config::readNumber(p["whole"], whole, kesl::config::Fraction::Refuse));
    EXPECT_EQ(whole, -3);
}

TEST(InternalIdJson, ParseAcceptsOnlyNonZeroUnsigned32) {
    struct Case {
        const char* text;
        uint32_t expected;  // 0: empty optional
    };
    // The last two lie beyond 32 bits and must be refused, not cut: 4294967303 is 2^32 + 7 and
    // would otherwise pass for id 7. Zero is no valid id, which lets the table use 0 for "none".
    for (const auto& c :
         {Case{"7", 7}, Case{"4294967295", 4294967295u}, Case{"0", 0}, Case{"-5", 0}, Case{"3.0", 0},
          Case{"\"7\"", 0}, Case{"null", 0}, Case{"{}", 0}, Case{"4294967296", 0}, Case{"4294967303", 0}}) {
        SCOPED_TRACE(c.text);
        // The JSON parser stores integers without a sign as unsigned, the form that is accepted
        // here. "-5" comes out signed and "3.0" as floating point, so both are refused by type.
        const auto id = kesl::parseInternalIdOptional(json::parse(c.text));
        EXPECT_EQ(id.hasValue(), c.expected != 0);
        if (id.hasValue()) {
            EXPECT_EQ(id->value(), c.expected);
        }
    }
    // Built in memory from a signed integer: not an identifier.
    EXPECT_FALSE(kesl::parseInternalIdOptional(json(7)).hasValue());
}

TEST(InternalIdJson, EncodeRoundTrips) {
    // An empty id becomes null, which the parser above reads back as empty.
    EXPECT_TRUE(kesl::encodeInternalIdOptional({}).is_null());
    const json encoded = kesl::encodeInternalIdOptional(kesl::cp::InternalId(42));
    // The number has to be unsigned, since a signed one would not be read back as an id.
    EXPECT_TRUE(encoded.is_number_unsigned());
    EXPECT_EQ(encoded.dump(), "42");
    EXPECT_EQ(kesl::parseInternalIdOptional(encoded)->value(), 42u);
}
