// The cloud data documents of the device manager, built from the real components of a small
// station: two simulated charge points (AC and DC), two authorisation timers and three cards in
// the card store, two energy meters (one without a driver, so offline), three card readers
// (online, offline, disabled), LED colours and night mode, and a tombstone in every list.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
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

constexpr int64_t kNowMs = 1766836800700;  // deletion times of the tombstones
constexpr uint32_t kAc = 101;
constexpr uint32_t kDc = 102;
constexpr uint64_t kRestoredSyncVersion = 40;

json section(char const* text) { return json::parse(text); }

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
        readers.push_back({{"manufacturer", "virtual"}, {"model", "virtual"}, {"communication", "virtual"},
                           {"enable", id == 303 ? 0 : 1}, {"internal_id", id}, {"sync_version", id - 270}});
    }
    return {{"rfid_authorization_enabled", true}, {"readers_config", readers}};
}

json ledSectionConfig() {
    json led = json::parse(R"({"brightness_max": 80, "brightness_auto": false, "led_strip": [], "led_zone": [],
        "night_mode": {"enabled": true, "brightness": 10, "start_hour": 23, "end_hour": 5, "end_minute": 30,
                       "auto_sunset": 1}})");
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
    s.charging.set(!dc);
    s.voltage_l1.set(230.1f);
    s.voltage_l2.set(229.5f);
    s.voltage_l3.set(dc ? NAN : 231.0f);
    s.current_l1.set(16.0f);
    s.current_l2.set(15.75f);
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
        zyl::fs::setRootPrefix(m_root.path());
        writeIdentityFiles();
        cptest::setChargingPoints(json::array());
        kesl::ConfigManager& config = kesl::ConfigManager::instance();
        config.setSection("device", deviceSection());
        config.setSection("energymeters", meterSection());
        config.setSection("rfid", readerSection());
        config.setSection("led", ledSectionConfig());
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        storeCardsAndTimers();

        ASSERT_EQ(kesl::LEDStripManager::instance()->configLoad(), zyl::ErrorE::Ok);
        ASSERT_EQ(m_device.configLoad(), zyl::ErrorE::Ok);  // also loads the meters (main meter named)
        ASSERT_EQ(m_device.infoLoad(), zyl::ErrorE::Ok);
        ASSERT_EQ(kesl::rfid::RFIDManager::instance().initialize(), zyl::ErrorE::Ok);
        ASSERT_EQ(kesl::rfid::RFIDManager::instance().setReaderSimulatedState(
                      InternalId(302), zyl::driver::rfid::RFIDConnectionStateE::Offline),
                  zyl::ErrorE::Ok);
        ASSERT_EQ(kesl::AuthTimerManager::loadTimerList(), zyl::ErrorE::Ok);

        SimulatorManager& sim = SimulatorManager::instance();
        ASSERT_EQ(sim.addCP(CurrentFlowE::ac, "Left", "cable", "type2", "3-phase", 2, 0.25f, 1.5f, InternalId(kAc),
                            false, false),
                  InternalId(kAc));
        ASSERT_EQ(sim.addCP(CurrentFlowE::dc, "Fast", "cable", "ccs2", "dc", 0, 0.5f, 0.0f, InternalId(kDc), false,
                            false),
                  InternalId(kDc));
        GeneralCPManager::instance().updateCPStatus(InternalId(kAc), pushedStatus(kAc, false));
        GeneralCPManager::instance().updateCPStatus(InternalId(kDc), pushedStatus(kDc, true));
        m_device.recomputeHwConfig();

        kesl::addEvseTombstone(InternalId(103));
        kesl::addTimerTombstone(InternalId(503));
        kesl::addRfidCardTombstone(InternalId(404));
        kesl::addEnergymeterTombstone(InternalId(203));
        kesl::addRfidCardReaderTombstone(InternalId(304));
        m_upMs = 1000 + 42500;
    }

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
        ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                               "-subj '/CN=station-KSL7' -keyout '" + key + "' -out '" + cert + "' 2>/dev/null")
                                  .c_str()),
                  0);
        testdir::writeFile(m_root / "data/config/machine_platform", "rpi4\n");
        testdir::writeFile(m_root / "data/config/update_channel", "beta\n");
        testdir::writeFile(m_root / "data/config/machine_model", "Tessilok\n");
        testdir::writeFile(m_root / "data/config/machine_version", "3.1.4\n");
        testdir::writeFile(m_root / "proc/cpuinfo", "Serial\t: 00000000c0ffee\n");
    }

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
        dbtest::exec(
            "INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable, uuid, sync_version) VALUES "
            "(1320, 360, '[0,1,2,3,4]', 1, '501', 15), (480, 480, '[]', 0, '502', 16);");
    }

    json full(ServerSyncVersions const& selection = ServerSyncVersions()) { return m_device.getDataJSON(selection); }

    testdir::ScratchDir m_root;
    testdir::ScratchDir m_dir;
    std::atomic<long> m_upMs{1000};
    DeviceManager m_device{DeviceManager::Clocks{[] { return kNowMs; }, [this] { return Millis(m_upMs.load()); }}};
};

std::string expectedFile(char const* name) {
    return testdir::readFile(std::filesystem::path(KESL_SOURCE_DIR) / "firmware/tests/golden" / name);
}

TEST_F(DataDocumentTest, FullDocumentOfTheStation) {
    json const document = full();
    std::string expected = expectedFile("full_data_document.json");
    while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back()))) expected.pop_back();
    EXPECT_EQ(document.dump(2), expected);
    // Building it changes nothing: the same document again, and no version drawn.
    EXPECT_EQ(full(), document);
}

}  // namespace
