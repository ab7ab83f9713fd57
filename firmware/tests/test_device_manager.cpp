// Device settings, their push into the current limiter, the sync version and tombstones.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cp_manager_support.h"
#include "db_test_support.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "log_capture.h"

namespace {

using kesl::DeviceSettings;
using kesl::device::ChargingStrategyE;
using nlohmann::json;

struct SettingsCase {
    const char* name;
    const char* section;
    uint32_t phases;
    float voltage;
    ChargingStrategyE strategy;
    uint32_t userPowerW;
    const char* warning;  // empty: none
};

class DeviceSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(DeviceSettingsTest, ReadsTheSection) {
    SettingsCase const& c = GetParam();
    testlog::LogCapture log;
    DeviceSettings const s = DeviceSettings::fromJson(json::parse(c.section));
    EXPECT_EQ(s.input_phase_count, c.phases);
    EXPECT_EQ(s.nominal_voltage, c.voltage);
    EXPECT_EQ(s.charging_strategy, c.strategy);
    EXPECT_EQ(s.charging_power_user_max_w, c.userPowerW);
    if (*c.warning != '\0') {
        EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    } else {
        for (testlog::Line const& line : log.lines()) {
            EXPECT_NE(line.level, spdlog::level::warn) << line.text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceSettingsTest,
    ::testing::Values(
        SettingsCase{"Defaults", "{}", 1, 230.0f, ChargingStrategyE::boost, 22000, ""},
        SettingsCase{"PhaseText", R"({"input_phase_count":"3_phase","charging_strategy":"ECO"})", 3, 230.0f,
                     ChargingStrategyE::eco, 22000, ""},
        SettingsCase{"PhaseZero", R"({"input_phase_count":0})", 1, 230.0f, ChargingStrategyE::boost, 22000,
                     "input_phase_count=0 is invalid; coercing to 1"},
        SettingsCase{"UnknownPhaseText", R"({"input_phase_count":"two"})", 1, 230.0f, ChargingStrategyE::boost,
                     22000, "input_phase_count=0 is invalid; coercing to 1"},
        SettingsCase{"VoltageNegative", R"({"nominal_voltage":-5})", 1, 230.0f, ChargingStrategyE::boost, 22000,
                     "nominal_voltage<=0 invalid; coercing to 230 V"},
        SettingsCase{"VoltagePastFloat", R"({"nominal_voltage":1e39})", 1, 230.0f, ChargingStrategyE::boost, 22000,
                     "nominal_voltage<=0 invalid; coercing to 230 V"},
        SettingsCase{"PowerPastItsType", R"({"charging_power_user_max_w":1e20})", 1, 230.0f,
                     ChargingStrategyE::boost, 22000, "Ignoring \"charging_power_user_max_w\""},
        SettingsCase{"Voltage", R"({"nominal_voltage":240.5,"charging_power_user_max_w":11000})", 1, 240.5f,
                     ChargingStrategyE::boost, 11000, ""},
        SettingsCase{"UnknownStrategy", R"({"charging_strategy":"turbo"})", 1, 230.0f, ChargingStrategyE::unknown,
                     22000, ""},
        SettingsCase{"WrongTypesKeepDefaults",
                     R"({"charging_power_user_max_w":"lots","charging_strategy":3,"auto_authorize":"yes"})", 1,
                     230.0f, ChargingStrategyE::boost, 22000, "Ignoring \"charging_power_user_max_w\""},
        SettingsCase{"NegativePower", R"({"charging_power_user_max_w":-1})", 1, 230.0f, ChargingStrategyE::boost,
                     22000, "Ignoring \"charging_power_user_max_w\""}),
    [](::testing::TestParamInfo<SettingsCase> const& info) { return std::string(info.param.name); });

class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cptest::configFile();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
    }
    void TearDown() override { dbtest::closeDatabase(); }

    testdir::ScratchDir m_dir;
    kesl::DeviceManager m_device;
};

TEST_F(DeviceManagerTest, DeviceSettingsSetTheLimiter) {
    struct Case {
        uint32_t phases;
        uint32_t userPowerW;
        float userLimit;
    } const cases[] = {{3, 22000, 31.0f}, {1, 22000, 95.0f}, {3, 4140, 6.0f}};
    for (Case const& c : cases) {
        DeviceSettings settings;
        settings.input_phase_count = c.phases;
        settings.charging_power_user_max_w = c.userPowerW;
        settings.main_circuit_breaker_current_max = 40;
        settings.charger_circuit_breaker_current_max = 25;
        settings.nominal_voltage = 231.0f;
        m_device.deviceSet(settings);
        kesl::CurrentLimiterPrivateVars const limits = kesl::CurrentLimitManager::instance().snapshot().limits;
        EXPECT_EQ(limits.m_userILimit, c.userLimit) << c.phases << " " << c.userPowerW;
        EXPECT_EQ(limits.m_externILimit, c.userLimit);
        EXPECT_EQ(limits.m_phaseCount, c.phases);
        EXPECT_EQ(limits.m_mainCBIMax, 40.0f);
        EXPECT_EQ(limits.m_chrgCBIMax, 25.0f);
        EXPECT_EQ(limits.m_nominalVoltage, 231.0f);
    }
}

TEST_F(DeviceManagerTest, SyncVersionIsRestoredAdvancedAndSaved) {
    for (json const& stored : {json(42u), json("42"), json(-1)}) {
        kesl::DeviceManager device;
        kesl::ConfigManager::instance().setSection("device", {{"sync_version", stored}});
        ASSERT_EQ(device.configLoad(), zyl::ErrorE::Ok);
        uint64_t const expected = stored.is_number_unsigned() ? 43 : 1;
        EXPECT_EQ(device.nextSyncVersion(), expected) << stored.dump();
        json const saved = json::parse(testdir::readFile(cptest::configFile()));
        EXPECT_EQ(saved["device"]["sync_version"], expected);
    }

    kesl::DeviceManager device;
    kesl::ConfigManager::instance().setSection("device", {{"sync_version", 4294967295u}});
    ASSERT_EQ(device.configLoad(), zyl::ErrorE::Ok);
    testlog::LogCapture log;
    EXPECT_EQ(device.nextSyncVersion(), 1u);
    EXPECT_TRUE(log.contains("[SyncVersion] Counter overflow, resetting to 1"));
}

TEST_F(DeviceManagerTest, TombstonesGoToTheDatabaseWithTheirSyncVersion) {
    kesl::ConfigManager::instance().setSection("device", {{"sync_version", 7u}});
    ASSERT_EQ(m_device.configLoad(), zyl::ErrorE::Ok);
    kesl::addEvseTombstone(kesl::cp::InternalId(1234));
    EXPECT_EQ(dbtest::cell("SELECT entity_type || '|' || internal_id || '|' || sync_version FROM tombstones;"),
              "evse|1234|8");
}

}  // namespace
