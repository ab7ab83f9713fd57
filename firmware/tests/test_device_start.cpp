// The device manager's own start and stop in this process on the simulated station: the
// device events of the start, the maintenance state, the slots it fills and the charge-point
// event callback.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "device_manager_support.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/energymeter/energymeter_ports.h"
#include "kesl/kesl_device/device_manager.h"
#include "log_capture.h"
#include "zyl/fs.h"

namespace {

using nlohmann::json;

TEST(DeviceStartTest, DeactivatedStationStartsInMaintenanceAndWiresItsServices) {
    testdir::ScratchDir dir;
    zyl::fs::setRootPrefix(dir.path());
    json config = json::parse(testdir::readFile(std::filesystem::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
    config["device"]["deactivate"] = true;
    config["device"]["rpi_serial"] = "persisted-serial";
    testdir::writeFile(dir / "config.json", config.dump());
    ASSERT_EQ(kesl::ConfigManager::instance().init(dir / "config.json"), zyl::ErrorE::Ok);
    kesl::setDatabasePath((dir / "database").c_str());

    devicetest::FakeWebsocket websocket;
    kesl::DeviceManager& device = kesl::DeviceManager::instance();
    EXPECT_EQ(kesl::energymeterCPSlot().get(), nullptr);
    testlog::LogCapture log;
    ASSERT_TRUE(device.start());

    std::vector<std::string> const states = websocket.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), "operational");
    EXPECT_EQ(states.back(), "maintenance");
    EXPECT_EQ(device.deviceGet().status.state.value(), kesl::device::StateE::maintenance);
    EXPECT_TRUE(log.contains("[DeviceManager] Device starting in maintenance mode (deactivate config is set)"));
    EXPECT_EQ(std::string(device.deviceGet().info.rpi_serial.value().c_str()), "persisted-serial");

    // The meters see the charge points, and every charge-point event asks for a status push.
    ASSERT_NE(kesl::energymeterCPSlot().get(), nullptr);
    EXPECT_EQ(kesl::energymeterCPSlot().get()->chargePointLedZones().size(),
              kesl::cp::GeneralCPManager::instance().getIds().size());
    int const pushes = websocket.pushes;
    kesl::cp::CPEventData event;
    event.internalId = kesl::cp::GeneralCPManager::instance().getIds().front();
    kesl::cp::GeneralCPManager::instance().notifyEventListeners(event);
    EXPECT_EQ(websocket.pushes, pushes + 1);

    device.stop();
    EXPECT_TRUE(log.contains("[DeviceManager] Device manager stopped"));
    dbtest::closeDatabase();
    zyl::fs::setRootPrefix("/");
}

}  // namespace
