// The cloud data documents of the device manager, built from the real components of a small
// station: two simulated charge points (AC and DC), two authorisation timers and three cards in
// the card store, two energy meters (one without a driver, so offline), three card readers
// (online, offline, disabled), LED colours and night mode, and a tombstone in every list.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cp_manager_support.h"
#include "db_test_support.h"
#include "kesl/auth_timer_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/kesl_device/data_document.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/led/led_strip_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "log_capture.h"
#include "zyl/fs.h"

namespace {

using kesl::DeviceManager;
using kesl::ServerSyncVersions;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::common::CurrentFlowE;
using kesl::cp::simulator::SimulatorManager;
using nlohmann::json;
using zyl::time::Millis;

// The wall clock handed to the device manager stands still at this value, in milliseconds, so
// documents can be compared with fixed text.
constexpr int64_t kNowMs = 1766836800700;  // deletion times of the tombstones
constexpr uint32_t kAc = 101;
constexpr uint32_t kDc = 102;
constexpr uint64_t kRestoredSyncVersion = 40;

json section(char const* text) { return json::parse(text); }

// The main meter id 201 has to match the first entry of meterSection. Version 40 is where the
// station's counter resumes, so the versions drawn during SetUp start at 41.
json deviceSection() {
    return section(R"({
        "custom_name": "Hall B", "charging_strategy": "eco", "charging_restoration": true,
        "charging_restoration_max_downtime_sec": 600, "charging_power_user_max_w": 11000,
        "main_circuit_breaker_current_max": 40, "charger_circuit_breaker_current_max": 32,
        "input_phase_count": 3, "nominal_voltage": 230.0, "main_energymeter_internal_id": 201,
        "restrict_charging_on_energymeter_connection_loss": true,
        "ocpp_connection_loss_deauth_delay_sec": 120, "ocpp_connection_loss_action": "deauthorize",
        "location": {"timezone_gmt": 1, "address": "Main 1", "city": "Brno", "postal_code": "60200",
                     "country": "CZ", "latitude": 49.195, "longitude": 16.608},
        "sync_version": 40})");
}

// Versions 21 and 22 belong to the items and lie below the device's 40. Changing an id here also
// affects the main meter named in deviceSection.
json meterSection() {
    return section(R"([
        {"internal_id": 201, "manufacturer": "eastron", "model": "sdm630", "communication": "pulse_evse",
         "usage": "enet_monitor", "pulses_per_kwh": 1000, "pulse_mode": "evse", "rs485_id": 1,
         "enable": true, "sync_version": 21},
        {"internal_id": 202, "manufacturer": "eastron", "model": "sdm320c", "communication": "modbus_rtu_rs485",
         "usage": "enet_monitor", "pulses_per_kwh": 400, "rs485_id": 7, "enable": true, "sync_version": 22}])");
}

json readerSection() {
    json readers = json::array();
    for (uint32_t id : {301u, 302u, 303u}) {
        // A braced list of pairs that each begin with a string becomes a JSON object. Versions
        // follow from the ids: 301 - 270 = 31, then 32 and 33. Only 303 is disabled, and enable is
        // given as 0 or 1 here, not as a boolean.
        readers.push_back({{"manufacturer", "virtual"}, {"model", "virtual"}, {"communication", "virtual"},
                           {"enable", id == 303 ? 0 : 1}, {"internal_id", id}, {"sync_version", id - 270}});
    }
    return {{"rfid_authorization_enabled", true}, {"readers_config", readers}};
}

json ledSectionConfig() {
    json led = json::parse(R"({"brightness_max": 80, "brightness_auto": false, "led_strip": [], "led_zone": [],
        "night_mode": {"enabled": true, "brightness": 10, "start_hour": 23, "end_hour": 5, "end_minute": 30,
                       "auto_sunset": 1}})");
    // Three plain numbers in braces become a JSON array, unlike the braced pairs in readerSection.
    led["led_color_charging"] = {255, 128, 0};
    led["led_color_general_error"] = {0, 0, 0};
    return led;
}

// A status as the simulator pushes it, with the measurements under test.
kesl::cp::general::GeneralStatus pushedStatus(uint32_t id, bool dc) {
    kesl::cp::general::GeneralStatus s;
    s.internal_id.set(InternalId(id));
    s.current_flow.set(dc ? CurrentFlowE::dc : CurrentFlowE::ac);
    s.connection_state.set(kesl::cp::common::ConnectionStateE::online);
    s.vehicle_state.set(kesl::cp::common::VehicleStateE::connected);
    s.connector_id.set(dc ? 2u : 1u);
    // Only the AC point is charging, so the two status objects differ in more than their current
    // flow.
    s.charging.set(!dc);
    s.voltage_l1.set(230.1f);
    s.voltage_l2.set(229.5f);
    // NaN cannot be written as a JSON number, so the DC point covers a phase without a usable
    // reading.
    s.voltage_l3.set(dc ? NAN : 231.0f);
    s.current_l1.set(16.0f);
    s.current_l2.set(15.75f);
    // 0.1f, like 230.1f, has no exact binary form, so the expected document also fixes how such
    // measurements are written.
    s.current_l3.set(0.1f);
    s.input_frequency_l1.set(50.0f);
    s.input_frequency_l2.set(49.9f);
    s.input_frequency_l3.set(50.0f);
    s.charging_frequency_l1.set(50.0f);
    s.battery_soc.set(55.5f);
    s.overall_energy.set(dc ? 12345.5f : 1000.0f);
    return s;
}

class DataDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Redirects the absolute paths the components read, such as /proc/cpuinfo, into the
        // scratch tree. It has to happen before infoLoad.
        zyl::fs::setRootPrefix(m_root.path());
        writeIdentityFiles();
        cptest::setChargingPoints(json::array());
        kesl::ConfigManager& config = kesl::ConfigManager::instance();
        // The sections must be in place before the managers below load, since that is where they
        // take their settings from.
        config.setSection("device", deviceSection());
        config.setSection("energymeters", meterSection());
        config.setSection("rfid", readerSection());
        config.setSection("led", ledSectionConfig());
        // Opened before anything is stored, and filled before loadTimerList reads the timers into
        // memory.
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        storeCardsAndTimers();

        ASSERT_EQ(kesl::LEDStripManager::instance()->configLoad(), zyl::ErrorE::Ok);
        ASSERT_EQ(m_device.configLoad(), zyl::ErrorE::Ok);  // also loads the meters (main meter named)
        ASSERT_EQ(m_device.infoLoad(), zyl::ErrorE::Ok);
        ASSERT_EQ(kesl::rfid::RFIDManager::instance().initialize(), zyl::ErrorE::Ok);
        // The reader has to exist before its state can be simulated, so this follows initialize().
        // Reader 302 becomes the offline one.
        ASSERT_EQ(kesl::rfid::RFIDManager::instance().setReaderSimulatedState(
                      InternalId(302), zyl::driver::rfid::RFIDConnectionStateE::Offline),
                  zyl::ErrorE::Ok);
        ASSERT_EQ(kesl::AuthTimerManager::loadTimerList(), zyl::ErrorE::Ok);

        SimulatorManager& sim = SimulatorManager::instance();
        // The order of the two calls matters: the AC point draws version 41 and the DC point 42,
        // which the selection cases rely on. Each call must return the id it was given.
        ASSERT_EQ(sim.addCP(CurrentFlowE::ac, "Left", "cable", "type2", "3-phase", 2, 0.25f, 1.5f, InternalId(kAc),
                            false, false),
                  InternalId(kAc));
        ASSERT_EQ(sim.addCP(CurrentFlowE::dc, "Fast", "cable", "ccs2", "dc", 0, 0.5f, 0.0f, InternalId(kDc), false,
                            false),
                  InternalId(kDc));
        // A status can only be attached to a charge point that is already registered, so both
        // pushes come after addCP.
        GeneralCPManager::instance().updateCPStatus(InternalId(kAc), pushedStatus(kAc, false));
        GeneralCPManager::instance().updateCPStatus(InternalId(kDc), pushedStatus(kDc, true));
        m_device.recomputeHwConfig();

        // Each call draws the next version, from 43 for the charge point to 47 for the reader,
        // which makes 47 the device's version. Reordering these lines changes the golden document
        // and the selection cases. The ids belong to none of the live items.
        kesl::addEvseTombstone(InternalId(103));
        kesl::addTimerTombstone(InternalId(503));
        kesl::addRfidCardTombstone(InternalId(404));
        kesl::addEnergymeterTombstone(InternalId(203));
        kesl::addRfidCardReaderTombstone(InternalId(304));
        // The device was constructed with this clock at 1000 ms, so it has now run for 42500 ms
        // and reports a runtime of 42 s.
        m_upMs = 1000 + 42500;
    }

    // The managers are process-wide, so charge points, meters, database and path prefix are put
    // back for the next test. GoogleTest also runs this when an ASSERT ends SetUp early.
    void TearDown() override {
        for (uint32_t id : {kAc, kDc}) SimulatorManager::instance().removeCP(InternalId(id));
        kesl::EnergymeterManager::instance().set({});
        dbtest::closeDatabase();
        zyl::fs::setRootPrefix("/");
    }

    void writeIdentityFiles() {
        std::filesystem::create_directories(m_root / "data/cert/client");
        std::filesystem::create_directories(m_root / "data/config");
        std::filesystem::create_directories(m_root / "proc");
        std::string const cert = (m_root / "data/cert/client/device.crt").string();
        std::string const key = (m_root / "key.pem").string();
        // Needs the openssl command on the path. Its messages are discarded, so the exit status is
        // the only sign of trouble. The ASSERT leaves just this helper; SetUp carries on and the
        // failure is recorded.
        ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                               "-subj '/CN=station-KSL7' -keyout '" + key + "' -out '" + cert + "' 2>/dev/null")
                                  .c_str()),
                  0);
        // The files end with a newline, yet the document must show plain "rpi4", so reading them
        // has to strip it.
        testdir::writeFile(m_root / "data/config/machine_platform", "rpi4\n");
        testdir::writeFile(m_root / "data/config/update_channel", "beta\n");
        testdir::writeFile(m_root / "data/config/machine_model", "Tessilok\n");
        testdir::writeFile(m_root / "data/config/machine_version", "3.1.4\n");
        testdir::writeFile(m_root / "proc/cpuinfo", "Serial\t: 00000000c0ffee\n");
    }

    // Writes rows directly because the database methods would not take chosen ids, marks or odd
    // times this simply. The values cover edge cases: 1700000000999 ms has a part below a second,
    // -1500 ms lies before 1970, card 402 has a credit of 99 that is switched off, and card 403
    // has credit use switched on with nothing left. The updated column is not named, yet the first
    // delta carries all three cards, so its default marks a row as changed.
    static void storeCardsAndTimers() {
        // uid, name, added_at, last_use_at, overall_energy, credit, credit on, expires, expire_at, uuid, version,
        // technology, DESFire version
        dbtest::exec(
            "INSERT INTO rfid_cards (uid, name, added_at, last_use_at, overall_energy, energy_credit, "
            "use_energy_credit, expires, expire_at, uuid, sync_version, card_technology, desfire_version) VALUES "
            "('04A1B2C3', 'Alice', 1700000000999, 1700003600000, 1500, 25, 1, 1, 1800000000000, '401', 12, "
            "'desfire', 'EV2'),"
            "('04D4E5F6', '', -1500, 0, 0, 99, 0, 0, 0, '402', 13, 'uid_only', ''),"
            "('0A0B0C0D', 'Carol', 1700000000000, 0, 7, 0, 1, 0, 0, '403', 14, 'uid_only', '');");
        // Timer 501 crosses midnight on the first five weekdays. Timer 502 is disabled, has equal
        // times and lists no day.
        dbtest::exec(
            "INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable, uuid, sync_version) VALUES "
            "(1320, 360, '[0,1,2,3,4]', 1, '501', 15), (480, 480, '[]', 0, '502', 16);");
    }

    // A default selection asks for everything, without a filter.
    json full(ServerSyncVersions const& selection = ServerSyncVersions()) { return m_device.getDataJSON(selection); }

    testdir::ScratchDir m_root;
    testdir::ScratchDir m_dir;
    // Declared before m_device, because the clock passed to the device reads it through this and
    // may be called during construction. Atomic, so that it may also be read from another thread.
    std::atomic<long> m_upMs{1000};
    DeviceManager m_device{DeviceManager::Clocks{[] { return kNowMs; }, [this] { return Millis(m_upMs.load()); }}};
};

std::string expectedFile(char const* name) {
    return testdir::readFile(std::filesystem::path(KESL_SOURCE_DIR) / "firmware/tests/golden" / name);
}

TEST_F(DataDocumentTest, FullDocumentOfTheStation) {
    json const document = full();
    // The golden text is compared as a string, so number formatting and indentation count as well
    // as content. dump() writes no final newline, hence the trimming of the text from the file.
    std::string expected = expectedFile("full_data_document.json");
    while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back()))) expected.pop_back();
    EXPECT_EQ(document.dump(2), expected);
    // Building it changes nothing: the same document again, and no version drawn.
    EXPECT_EQ(full(), document);
}

std::vector<uint32_t> ids(json const& entries) {
    std::vector<uint32_t> out;
    // at() throws when an entry has no internal_id, so an incomplete entry fails the test instead
    // of giving a made-up id.
    for (json const& entry : entries) out.push_back(entry.at("internal_id").get<uint32_t>());
    return out;
}

std::vector<std::string> fullSyncFlags(json const& document) {
    std::vector<std::string> out;
    for (auto const& [key, value] : document.items()) {
        // "_full_sync" has 10 characters, and the size check asks for at least one more in front.
        // A flag that is not wanted must be absent, not false. Keys come in sorted order, so
        // evse_full_sync stands before rfid_card_full_sync.
        if (key.size() > 10 && key.compare(key.size() - 10, 10, "_full_sync") == 0) {
            EXPECT_EQ(value, true) << key;
            out.push_back(key);
        }
    }
    return out;
}

// Versions of the station: device 47 (restored 40, then the two charge points 41 and 42 and the
// tombstones 43 to 47: evse 43, timer 44, card 45, meter 46, reader 47); cards 12, 13, 14.
struct SelectionCase {
    char const* name;
    ServerSyncVersions selection;
    // Whether the document should contain the config section at all, while evse and cards list the
    // ids expected in sections that are present even when empty.
    bool config;
    std::vector<uint32_t> evse;
    std::vector<uint32_t> cards;
    std::vector<std::string> flags;
};

ServerSyncVersions versions(uint64_t config, uint64_t evse, uint64_t card) {
    ServerSyncVersions out;
    out.config = config;
    out.evse = evse;
    out.rfid_card = card;
    // Marks the versions as given. A valid selection whose versions are all 0 still gets
    // everything, without any flag.
    out.valid = true;
    return out;
}

// An item goes out when its version is above the server's. With 41 for the charge points, 42
// passes and 41 does not; with 13 for the cards, only card 403 with version 14 passes. A full-sync
// flag appears as long as the server is behind the tombstone list, so 42 against 43 still raises
// it with no item left to send, and 43 does not. A version above the device's 47 is taken as
// coming from before a wrap, and everything is sent again.
TEST_F(DataDocumentTest, SelectionAndFullSyncFlags) {
    constexpr uint64_t kWrapped = 4294967000u;  // what the server holds from before the counter wrapped
    SelectionCase const cases[] = {
        {"empty selection", ServerSyncVersions(), true, {kAc, kDc}, {401, 402, 403}, {}},
        {"valid, all 0", versions(0, 0, 0), true, {kAc, kDc}, {401, 402, 403}, {}},
        {"s below the items", versions(46, 40, 11), true, {kAc, kDc}, {401, 402, 403},
         {"evse_full_sync", "rfid_card_full_sync"}},
        {"s between the items", versions(47, 41, 13), false, {kDc}, {403}, {"evse_full_sync", "rfid_card_full_sync"}},
        {"s at the newest item, below the tombstones", versions(47, 42, 44), false, {}, {},
         {"evse_full_sync", "rfid_card_full_sync"}},
        {"s at the tombstone list's version", versions(47, 43, 45), false, {}, {}, {}},
        {"s above the device version", versions(kWrapped, kWrapped, kWrapped), true, {kAc, kDc}, {401, 402, 403},
         {"evse_full_sync", "rfid_card_full_sync"}},
    };
    for (SelectionCase const& c : cases) {
        SCOPED_TRACE(c.name);
        json const document = full(c.selection);
        // Config is measured against the device version: 46 is behind 47 and gets it, 47 does not.
        EXPECT_EQ(document.contains("config"), c.config);
        // operator[] on a const document needs the key to exist, so the lists have to be there
        // even when the filter leaves them empty.
        EXPECT_EQ(ids(document["evse"]), c.evse);
        EXPECT_EQ(ids(document["rfid_cards"]), c.cards);
        EXPECT_EQ(fullSyncFlags(document), c.flags);
        // Types the selection does not name, tombstones and newest versions are never filtered.
        EXPECT_EQ(ids(document["timers"]), (std::vector<uint32_t>{501, 502}));
        EXPECT_EQ(ids(document["rfid_card_tombstones"]["list"]), (std::vector<uint32_t>{404}));
        // The newest version covers tombstones as well as items: 45 comes from the deleted card,
        // while the newest stored card has 14. For the charge points it is 43 against 42.
        EXPECT_EQ(document["rfid_card_sync_version"], 45);
        EXPECT_EQ(document["evse_sync_version"], 43);
    }
}

class DeltaDocumentTest : public DataDocumentTest {
protected:
    // Both output lists are cleared first, because a delta that carries no records leaves the
    // caller's list as it was and old ids would remain. The result must be true: status and charge
    // points are part of this station's deltas even when nothing changed.
    json delta() {
        json document;
        m_records.clear();
        m_cards.clear();
        EXPECT_TRUE(m_device.getDeltaDataJSON(document, m_records, m_cards));
        EXPECT_EQ(document["update_scope"], "delta");
        return document;
    }
    std::vector<uint32_t> cardIds() const {
        std::vector<uint32_t> out;
        for (InternalId id : m_cards) out.push_back(id.value());
        return out;
    }
    // Goes through the manager's own editConfig, so that the edit draws a new version and shows up
    // in the next delta.
    void editConfig(std::function<void(kesl::DeviceConfig&)> edit) {
        m_device.editConfig([&](kesl::DeviceConfig& config) { edit(config); });
    }

    // The ids carried by the latest delta. They are what the database's mark-as-sent methods
    // expect, and the next call to delta() replaces them.
    std::vector<unsigned long> m_records;
    std::vector<InternalId> m_cards;
};

TEST_F(DeltaDocumentTest, ChangesGoOutOnceTheDeactivationGroupStays) {
    // This manager has not reported anything yet, so its first delta holds every group for which
    // the station has data.
    json first = delta();
    for (char const* key : {"info", "status", "config", "evse", "timers", "rfid_cards", "energymeters",
                            "evse_tombstones", "timer_tombstones", "rfid_card_tombstones", "energymeter_tombstones",
                            "rfid_card_reader_tombstones", "sync_version"}) {
        EXPECT_TRUE(first.contains(key)) << key;
    }
    // No charging has taken place, and a section without records is left out instead of being sent
    // empty.
    EXPECT_FALSE(first.contains("charging_history"));
    EXPECT_EQ(first["sync_version"], 47);
    // 43500 - 1000 = 42500 ms, cut to 42 s.
    EXPECT_EQ(first["status"], json::parse(R"({"runtime_s": 42, "status": "operational"})"));
    EXPECT_EQ(first["info"]["platform"], "rpi4");
    EXPECT_EQ(first["info"]["charging_strategy_support"], full()["info"]["charging_strategy_support"]);
    // The charge points' entries are the full document's status objects.
    json const document = full();
    ASSERT_EQ(first["evse"].size(), 2u);
    // A delta entry has exactly these three keys; the config and info of a charge point are not
    // repeated here.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(first["evse"][i],
                  json({{"internal_id", document["evse"][i]["internal_id"]},
                        {"current_flow", document["evse"][i]["current_flow"]},
                        {"status", document["evse"][i]["status"]}}));
    }
    EXPECT_EQ(first["timers"][0],
              json::parse(R"({"internal_id": 501, "config": {"start_time_min": 1320, "stop_time_min": 360,
                              "day_of_week": [0, 1, 2, 3, 4], "enable": true}})"));
    // -1500 ms becomes -1 s, cut toward zero. Card 402 does not expire and has no use recorded, so
    // only its info group is left.
    EXPECT_EQ(first["rfid_cards"][1],
              json::parse(R"({"internal_id": 402, "info": {"uid": "04D4E5F6", "added_at_utc": -1}})"));
    // The expiry is stored in milliseconds and sent in seconds: 1800000000000 becomes 1800000000.
    EXPECT_EQ(first["rfid_cards"][0]["config"],
              json::parse(R"({"custom_name": "Alice", "expires": true, "expire_at_utc": 1800000000})"));
    EXPECT_EQ(cardIds(), (std::vector<uint32_t>{401, 402, 403}));

    // Nothing changed: the reported groups are gone, the marked cards and the status stay.
    json second = delta();
    for (char const* key : {"info", "config", "timers", "energymeters"}) EXPECT_FALSE(second.contains(key)) << key;
    // Building a delta does not clear the marks in the card table; that takes markRFIDCardsAsSent.
    // Config, timers and meters, by contrast, count as reported once they were in a delta.
    EXPECT_EQ(second["rfid_cards"], first["rfid_cards"]);
    EXPECT_EQ(second["evse"], first["evse"]);

    // One change goes out once.
    editConfig([](kesl::DeviceConfig& c) { c.auto_authorize.set(true); });
    json const changed = delta();
    EXPECT_EQ(changed["sync_version"], 48);
    // A single changed field brings its whole group along, so strategy and power limit are here
    // too, but groups such as location are not. The edit moved the version from 47 to 48.
    EXPECT_EQ(changed["config"],
              json::parse(R"({"charging": {"strategy": "eco", "charging_power_user_max_w": 11000,
                              "auto_authorize": true, "deactivate": false, "reactivate_at_utc": null}})"));
    EXPECT_FALSE(delta().contains("config"));

    // A new platform brings the update channel along.
    testdir::writeFile(m_root / "data/config/machine_platform", "cm5\n");
    // The new file content is noticed only when infoLoad runs again.
    ASSERT_EQ(m_device.infoLoad(), zyl::ErrorE::Ok);
    EXPECT_EQ(delta()["info"], json::parse(R"({"platform": "cm5", "update_channel": "beta"})"));

    // Once "deactivate" changed, every later delta carries the charging group.
    editConfig([](kesl::DeviceConfig& c) { c.deactivate.set(true); });
    json const deactivated = delta();
    EXPECT_EQ(deactivated["config"]["charging"]["deactivate"], true);
    EXPECT_TRUE(deactivated["config"]["charging"]["reactivate_at_utc"].is_null());
    // Deactivating also changes the reported status, which was operational in the first delta.
    EXPECT_EQ(deactivated["status"]["status"], "maintenance");
    // Two more deltas without any edit show that the group stays beyond the one following the
    // change.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(delta()["config"], deactivated["config"]);
}

TEST_F(DeltaDocumentTest, ChargingRecordsTravelUntilMarkedAndTheSessionPointsAtThem) {
    GeneralCPManager& cps = GeneralCPManager::instance();
    // The start event already stores a record, so an unfinished session travels in the next delta.
    cps.handleCPEvent(cptest::chargingEvent(cptest::CPEventE::ChargingStarted, InternalId(kAc), 100.0f));
    json const started = delta();
    ASSERT_EQ(started["charging_history"]["records"].size(), 1u);
    json const record = started["charging_history"]["records"][0];
    ASSERT_TRUE(record["internal_id"].is_number_unsigned());
    // The ids handed back match the records in the document, so marking them later covers exactly
    // what was sent.
    EXPECT_EQ(m_records, (std::vector<unsigned long>{record["internal_id"].get<unsigned long>()}));
    EXPECT_EQ(started["charging_history"]["sync_version"], started["sync_version"]);
    // 63072000 s are 730 days.
    EXPECT_EQ(started["charging_history"]["config"], json::parse(R"({"age_max_sec": 63072000})"));
    // The status names the same record the history section carries, so the receiver can link the
    // two. Entry 0 is the AC point.
    EXPECT_EQ(started["evse"][0]["status"]["current_history_record_internal_id"], record["internal_id"]);

    cps.handleCPEvent(cptest::chargingEvent(cptest::CPEventE::ChargingStopped, InternalId(kAc), 2500.0f,
                                            cptest::StopReasonE::local));
    json const stopped = delta();
    json const& status = stopped["evse"][0]["status"];
    // Stopping moves the id from the current to the previous record.
    EXPECT_TRUE(status["current_history_record_internal_id"].is_null());
    EXPECT_EQ(status["previous_history_record_internal_id"], record["internal_id"]);
    ASSERT_EQ(stopped["charging_history"]["records"].size(), 1u) << "not consumed by building";
    // The stop completes the existing record: there is still one entry, now with its reason.
    EXPECT_EQ(stopped["charging_history"]["records"][0]["stop_reason"], "local");

    // Marking is what removes records from later deltas, and it must use the ids from the delta
    // that carried them.
    ASSERT_EQ(kesl::KESLDatabase::instance().markChargingRecordsAsSent(m_records), zyl::ErrorE::Ok);
    EXPECT_FALSE(delta().contains("charging_history"));
    EXPECT_TRUE(m_records.empty());
}

TEST_F(DeltaDocumentTest, AtMost20OldestRecordsAnd32CardsWithTheirIds) {
    // Clears the marks on the three stored cards, so the 40 new ones are the only cards waiting.
    dbtest::exec("UPDATE rfid_cards SET updated = 0;");
    // These rows get ids 1001 to 1040 and are marked by the column's default, which is more than
    // one delta may carry.
    for (int i = 0; i < 40; ++i) {
        dbtest::exec("INSERT INTO rfid_cards (uid, added_at, uuid, sync_version) VALUES (?, 0, ?, 50);",
                     {"CARD" + std::to_string(i), std::to_string(1001 + i)});
    }
    // Start times fall while ids rise: i = 0 gives id 2001 and the latest start, i = 24 gives id
    // 2025 and the earliest. Ordering by id or by insertion would therefore pick the wrong
    // records.
    for (int i = 0; i < 25; ++i) {
        // Inserted newest first.
        dbtest::exec(
            "INSERT INTO charging_reports (start_timestamp, stop_timestamp, internal_id, evse_internal_id, "
            "stop_reason) VALUES (?, ?, ?, '101', 'local');",
            {std::to_string(1700000000000 + (25 - i) * 60000), std::to_string(1700000000000 + (25 - i) * 60000 + 5000),
             std::to_string(2001 + i)});
    }

    json const first = delta();
    std::vector<unsigned long> oldest;
    // The 20 oldest run from 2025 down to 2006, so 2001 to 2005 are left for the next delta.
    for (unsigned long id = 2025; id > 2005; --id) oldest.push_back(id);
    EXPECT_EQ(m_records, oldest);
    EXPECT_EQ(std::vector<uint32_t>(ids(first["charging_history"]["records"])),
              std::vector<uint32_t>(oldest.begin(), oldest.end()));
    ASSERT_EQ(first["rfid_cards"].size(), 32u);
    // The handed-back ids must match the cards in the document in number and order; an id too many
    // would clear a card that was not sent.
    EXPECT_EQ(ids(first["rfid_cards"]), cardIds());

    // A carried card edited before the acknowledgement stays marked; the others are cleared.
    std::vector<InternalId> const carried = m_cards;
    kesl::rfid::RFIDCardData edited;
    // The edit is addressed by uid, while the delta hands back internal ids, so the card is looked
    // up first.
    ASSERT_EQ(kesl::KESLDatabase::instance().getRFIDCardByInternalId(carried[3], edited), zyl::ErrorE::Ok);
    kesl::rfid::RFIDCardConfig edit;
    edit.name.set(zyl::String("renamed"));
    ASSERT_EQ(kesl::KESLDatabase::instance().editRFIDCard(edited.uid.value(), edit), zyl::ErrorE::Ok);
    // The acknowledgement names all 32 cards, including the one edited since. Clearing that mark
    // would lose the new name, as no later delta would carry it.
    ASSERT_EQ(kesl::KESLDatabase::instance().markRFIDCardsAsSent(carried), zyl::ErrorE::Ok);
    ASSERT_EQ(kesl::KESLDatabase::instance().markChargingRecordsAsSent(m_records), zyl::ErrorE::Ok);

    json const second = delta();
    // 40 - 32 = 8 cards not yet sent, plus the edited one. For the records, 25 - 20 = 5 remain.
    EXPECT_EQ(second["rfid_cards"].size(), 9u);
    EXPECT_EQ(second["charging_history"]["records"].size(), 5u);
    std::vector<uint32_t> const rest = cardIds();
    EXPECT_NE(std::find(rest.begin(), rest.end(), carried[3].value()), rest.end());
    for (InternalId id : carried) {
        if (id != carried[3]) {
            EXPECT_EQ(std::find(rest.begin(), rest.end(), id.value()), rest.end());
        }
    }
    // An acknowledgement that fails on one card clears none
    dbtest::exec("CREATE TRIGGER keep_card BEFORE UPDATE ON rfid_cards WHEN OLD.uuid = '" +
                 std::string(m_cards.back().toString().c_str()) +
                 "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The trigger refuses the last card of the list, so others may already have been updated when
    // the failure comes. The count of 9 below shows that those updates are undone.
    EXPECT_EQ(kesl::KESLDatabase::instance().markRFIDCardsAsSent(m_cards), zyl::ErrorE::ExecutionError);
    dbtest::exec("DROP TRIGGER keep_card;");
    EXPECT_EQ(dbtest::cell("SELECT count(*) FROM rfid_cards WHERE updated = 1;"), "9");
    // The same list goes through once the trigger is gone, so a failed acknowledgement can simply
    // be repeated.
    ASSERT_EQ(kesl::KESLDatabase::instance().markRFIDCardsAsSent(m_cards), zyl::ErrorE::Ok);
    EXPECT_FALSE(delta().contains("rfid_cards"));
    EXPECT_TRUE(m_cards.empty());
}

TEST(DeltaDocumentEmptyTest, NothingToSendLeavesTheOutputsUntouched) {
    testdir::ScratchDir dir;
    cptest::configFile();
    ASSERT_EQ(dbtest::openAt(dir / "database"), zyl::ErrorE::Ok);
    // The running-time clock stands still at 5000 ms, so the runtime stays 0. A moving clock would
    // change the status and give the second delta something to send.
    DeviceManager device(DeviceManager::Clocks{{}, [] { return Millis(5000); }});
    // The marker key and the ids 7 and 9 are there to show whether a call touches its outputs.
    json document = {{"untouched", true}};
    std::vector<unsigned long> records{7};
    std::vector<InternalId> cards{InternalId(9)};
    // The first delta reports the new records' values; with no charge point, no running time and
    // nothing stored there is nothing after it.
    EXPECT_TRUE(device.getDeltaDataJSON(document, records, cards));
    EXPECT_FALSE(document.contains("evse"));
    // Even a delta that is sent leaves the record list alone when it carries no records, which is
    // why the caller has to clear it beforehand.
    EXPECT_EQ(records, std::vector<unsigned long>{7});
    document = {{"untouched", true}};
    // False means there is nothing to send; document and cards must then be exactly what was
    // passed in.
    EXPECT_FALSE(device.getDeltaDataJSON(document, records, cards));
    EXPECT_EQ(document, json({{"untouched", true}}));
    EXPECT_EQ(cards, std::vector<InternalId>{InternalId(9)});
    dbtest::closeDatabase();
}

// ---- entry rules the station's document does not show ----

TEST(DataDocumentEntryTest, CurrentFlowFormsChargingModeAndLink) {
    struct Case {
        char const* flow;
        bool dcForm;
    };
    // The match is exact, so "DC" in capitals gets the AC form. The DC form has a battery level
    // and single values for current and voltage; the other form has arrays and a charging
    // frequency.
    for (Case const c : {Case{"dc", true}, Case{"DC", false}, Case{"ac", false}}) {
        SCOPED_TRACE(c.flow);
        kesl::cp::general::UserConfig config;
        config.current_flow.set(zyl::String(c.flow));
        kesl::cp::general::GeneralStatus status;
        status.charging_current.set(12.5f);
        json const entry = kesl::document::evseStatus(config, status);
        EXPECT_EQ(entry["current_flow"], c.flow);
        EXPECT_EQ(entry.contains("battery_soc"), c.dcForm);
        EXPECT_EQ(entry.contains("charging_frequency_hz"), !c.dcForm);
        EXPECT_EQ(entry["charging_current_a"].is_array(), !c.dcForm);
        EXPECT_EQ(entry["charging_voltage_v"].is_array(), !c.dcForm);
    }

    struct ModeCase {
        char const* mode;
        char const* link;
        json mode_text;
        json link_text;
    };
    // The modes OFF and Unknown are both sent as none, while eco passes unchanged. A link that is
    // given goes out as it stands.
    ModeCase const modes[] = {{"OFF", "", "none", nullptr},
                              {"Unknown", "https://example.com/cp", "none", "https://example.com/cp"},
                              {"eco", "", "eco", nullptr}};
    for (ModeCase const& c : modes) {
        SCOPED_TRACE(c.mode);
        kesl::cp::general::DeveloperConfig config;
        config.charging_mode.set(zyl::String(c.mode));
        config.link.set(zyl::String(c.link));
        json const entry = kesl::document::evseEntry(InternalId(7), config, {}, {});
        EXPECT_EQ(entry["config"]["charging_mode"], c.mode_text);
        EXPECT_EQ(entry["config"]["link"], c.link_text);
    }
}

TEST(DataDocumentEntryTest, ChargePointGoneBeforeItsInfoIsReadGetsTheDefaults) {
    // A local manager, so the shared one and its charge points stay out of this test.
    GeneralCPManager manager;
    ASSERT_EQ(manager.registerCP(InternalId(5), CurrentFlowE::ac, nullptr), zyl::ErrorE::Ok);
    {
        // The map is changed directly, which needs the manager's mutex. The block releases it
        // before the manager is used again.
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        // 7400 differs from the default of 22000, so it is clear whether a later read found the
        // charge point or fell back.
        manager.cps.at(InternalId(5)).info.charging_power_max.set(7400u);
        manager.cps.at(InternalId(5)).info.phase_count.set(1u);
    }
    EXPECT_EQ(kesl::document::registeredInfo(manager, InternalId(5)).charging_power_max.value(), 7400u);
    manager.unregisterCP(InternalId(5));
    // An id that is no longer registered must not throw: a charge point can vanish between listing
    // and reading. The result is a default record, so the phase count of 1 set above is gone as
    // well.
    kesl::cp::general::GeneralInfo const info = kesl::document::registeredInfo(manager, InternalId(5));
    EXPECT_EQ(kesl::document::evseEntry(InternalId(5), {}, {}, info)["info"],
              json::parse(R"({"charging_power_max": 22000, "charging_power_min": 1380, "current_flow": "",
                              "input_phase_count": "3-phase"})"));
}

TEST(DataDocumentEntryTest, TimesChargingStatesAndRevocation) {
    struct TimeCase {
        int64_t ms;
        int64_t seconds;
        // The same time as a date in a card entry. In these cases a time that is not positive
        // means no date and is sent as null, while utcSeconds itself still returns -1 or 0. For
        // -999 ms the cut toward zero gives 0, not -1.
        json orNull;  // as "expire_at_utc"
    };
    for (TimeCase const& c : {TimeCase{1500, 1, 1}, TimeCase{-1500, -1, nullptr}, TimeCase{-999, 0, nullptr},
                              TimeCase{0, 0, nullptr}}) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(kesl::document::utcSeconds(c.ms), c.seconds);
        kesl::rfid::RFIDCardData card;
        card.expire_at.set(c.ms);
        card.revoked_at_utc.set(c.ms);
        EXPECT_EQ(kesl::document::cardEntry(card)["config"]["expire_at_utc"], c.orNull);
        EXPECT_EQ(kesl::document::cardEntry(card)["info"]["revoked_at_utc"], c.orNull);
    }
    kesl::rfid::RFIDCardData card;
    // A card without a revocation reason sends null rather than leaving the key out.
    EXPECT_TRUE(kesl::document::cardEntry(card)["info"]["revoke_reason"].is_null());
    card.revoke_reason.set(zyl::String("lost"));
    EXPECT_EQ(kesl::document::cardEntry(card)["info"]["revoke_reason"], "lost");

    testlog::LogCapture log;
    EXPECT_STREQ(kesl::clampChargingState(zyl::String("Charging_DC")), "charging_dc");
    // Has to come before the next call, because the capture collects messages for the rest of the
    // test. Changing the case alone is not worth a log line.
    EXPECT_FALSE(log.contains("clamped"));
    // Plain "charging" is not an accepted state, although it looks like one; it is replaced and
    // the original text is logged.
    EXPECT_STREQ(kesl::clampChargingState(zyl::String("charging")), "unknown");
    EXPECT_TRUE(log.contains("[DeviceManager] Non-wire charging_state \"charging\" clamped to unknown"));
}

}  // namespace
