// The device manager: configuration changes and their push into the current limiter, the
// "device" and "group" sections, sync versions and tombstones, pairing, the periodic checks
// and applied documents.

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

using kesl::device::ChargingStrategyE;
using nlohmann::json;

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

TEST_F(DeviceManagerTest, DeviceSetPushesTheElectricalSettingsToTheLimiter) {
    struct Case {
        uint32_t phases;
        uint32_t userPowerW;
        float userLimit;
    } const cases[] = {{3, 22000, 31.0f}, {1, 22000, 95.0f}, {3, 4140, 6.0f}};
    for (Case const& c : cases) {
        kesl::DeviceSet settings;
        settings.input_phase_count.set(c.phases);
        settings.charging_power_user_max_w.set(c.userPowerW);
        settings.main_circuit_breaker_current_max.set(40u);
        settings.charger_circuit_breaker_current_max.set(25u);
        settings.nominal_voltage.set(231.0f);
        m_device.deviceSet(settings, false);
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
