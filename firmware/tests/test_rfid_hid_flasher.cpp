// The TWN4 keyboard-firmware flasher on a fake sysfs tree in a scratch root.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drivers/rfid/elatec_hid_flasher.h"
#include "scratch_dir.h"
#include "support/log_lines.h"
#include "zyl/fs.h"

namespace fs = std::filesystem;
using testdir::writeFile;
using testsupport::LogLines;
using zyl::driver::rfid::ElatecHidFlasher;
using zyl::driver::rfid::HidrawDevice;

namespace {

struct HidrawLog {
    std::vector<std::string> opened;
    std::vector<std::vector<uint8_t>> reports;
    int openError = 0;
    int featureError = 0;
};

class FakeHidraw : public HidrawDevice {
public:
    explicit FakeHidraw(HidrawLog& log) : m_log(log) {}
    int open(const zyl::String& path) override {
        m_log.opened.emplace_back(path.c_str());
        return m_log.openError;
    }
    int setFeature(const uint8_t* report, size_t length) override {
        m_log.reports.emplace_back(report, report + length);
        return m_log.featureError;
    }
    void close() override {}

private:
    HidrawLog& m_log;
};

class FlasherBus : public testing::Test {
protected:
    void SetUp() override {
        m_previousRoot = zyl::fs::rootPrefix();
        zyl::fs::setRootPrefix(root.path());
        fs::create_directories(root / "sys/bus/usb/devices");
        fs::create_directories(root / "dev");
    }
    void TearDown() override { zyl::fs::setRootPrefix(m_previousRoot); }

    // Puts one USB device on the bus, replacing what was there.
    void plug(const std::string& vendor, const std::string& product, bool withHidraw = true, bool withTty = false) {
        unplug();
        fs::create_directories(device);
        writeFile(device / "idVendor", vendor + "\n");
        writeFile(device / "idProduct", product + "\n");
        if (withHidraw) fs::create_directories(device / "1-1.2:1.0/0003:09D8:0410.0001/hidraw/hidraw0");
        if (withTty) fs::create_directories(device / "1-1.2:1.0/tty/ttyACM0");
        fs::create_symlink(device, root / "sys/bus/usb/devices/1-1.2");
    }
    void unplug() {
        fs::remove(root / "sys/bus/usb/devices/1-1.2");
        fs::remove_all(device);
    }
    void useFake() {
        flasher.setHidrawFactory([this] { return std::make_unique<FakeHidraw>(hidraw); });
    }
    uint32_t state() const { return flasher.status().state; }
    std::string message() const { return flasher.status().message.c_str(); }

    LogLines log;
    testdir::ScratchDir root;
    fs::path device = root / "sys/devices/platform/xhci/usb1/1-1/1-1.2";
    HidrawLog hidraw;
    ElatecHidFlasher flasher;

private:
    fs::path m_previousRoot;
};

}  // namespace

TEST_F(FlasherBus, AKeyboardReaderIsSentIntoConfigurationModeAndFollowed) {
    useFake();
    plug("09d8", "0410");
    flasher.scan();
    EXPECT_EQ(state(), 1u);
    EXPECT_EQ(message(), "TWN4 HID keyboard detected — CDC firmware flash needed");
    EXPECT_EQ(std::string(flasher.status().productId.c_str()), "0410");
    EXPECT_EQ(std::string(flasher.status().hidrawDevice.c_str()), "/dev/hidraw0");

    flasher.startFlash();
    EXPECT_EQ(state(), 3u);
    EXPECT_EQ(message(), "Waiting for config mode re-enumeration (PID 000A)...");
    EXPECT_EQ(hidraw.opened, std::vector<std::string>{"/dev/hidraw0"});
    EXPECT_EQ(hidraw.reports,
              (std::vector<std::vector<uint8_t>>{{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}));

    plug("09D8", "000A");
    flasher.scan();
    EXPECT_EQ(state(), 4u);
    EXPECT_EQ(message(), "TWN4 config mode detected — starting flash");
    EXPECT_EQ(std::string(flasher.status().productId.c_str()), "000a");

    plug("09d8", "0420", false, true);
    flasher.scan();
    EXPECT_EQ(state(), 0u);
    EXPECT_EQ(message(), "TWN4 CDC reader detected");
    EXPECT_EQ(std::string(flasher.status().ttyDevice.c_str()), "/dev/ttyACM0");
}

struct StepCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> devices;  // (vendor, product) before each scan
    std::vector<uint32_t> states;                              // after each scan
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class FlasherScans : public FlasherBus, public testing::WithParamInterface<StepCase> {};

TEST_P(FlasherScans, FollowTheProductIds) {
    const StepCase& c = GetParam();
    ASSERT_EQ(c.devices.size(), c.states.size());
    for (size_t i = 0; i < c.devices.size(); ++i) {
        SCOPED_TRACE(i);
        if (c.devices[i].first.empty()) {
            unplug();
        } else {
            plug(c.devices[i].first, c.devices[i].second);
        }
        flasher.scan();
        EXPECT_EQ(state(), c.states[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buses, FlasherScans,
    testing::Values(StepCase{"keyboard_then_gone", {{"09d8", "0410"}, {"", ""}}, {1, 0}},
                    StepCase{"config_mode_when_idle", {{"09d8", "000a"}}, {0}},
                    StepCase{"bootloader_after_keyboard", {{"09d8", "0410"}, {"09d8", "0320"}}, {1, 4}},
                    StepCase{"cdc_during_conversion", {{"09d8", "0410"}, {"09d8", "0420"}}, {1, 0}},
                    StepCase{"other_vendor", {{"0403", "0410"}}, {0}},
                    StepCase{"unreadable_product", {{"09d8", "zz"}}, {0}}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST_F(FlasherBus, WithoutAHidrawNodeTheConversionFailsAndIsRetried) {
    useFake();
    plug("09d8", "0410", false);
    flasher.scan();
    ASSERT_EQ(state(), 1u);
    flasher.startFlash();
    EXPECT_EQ(state(), 7u);
    EXPECT_EQ(message(), "No hidraw device found for TWN4");
    EXPECT_TRUE(hidraw.opened.empty());
    flasher.scan();
    EXPECT_EQ(state(), 1u);

    flasher.startFlash();
    flasher.startFlash();
    EXPECT_TRUE(log.contains("[ElatecFlasher] Cannot start flash — state is 7"));
}

struct NodeCase {
    const char* name;
    bool createNode;  // a regular file stands in for the node: the feature request fails on it
    const char* error;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class FlasherRealNode : public FlasherBus, public testing::WithParamInterface<NodeCase> {};

TEST_P(FlasherRealNode, AFailedCommandEndsInTheFailedState) {
    const NodeCase& c = GetParam();
    if (c.createNode) writeFile(root / "dev/hidraw0", "");
    plug("09d8", "0410");
    flasher.scan();
    flasher.startFlash();
    EXPECT_EQ(state(), 7u);
    EXPECT_EQ(message(), "Failed to enter config mode");
    EXPECT_TRUE(log.contains(spdlog::level::err, c.error));
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, FlasherRealNode,
    testing::Values(NodeCase{"missing", false, "[ElatecFlasher] Failed to open /dev/hidraw0: errno=2"},
                    NodeCase{"not_a_hid_device", true, "[ElatecFlasher] Config mode SET_REPORT failed: errno=25"}),
    [](const testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

TEST_F(FlasherBus, DeviceNodesAreFoundBelowTheDeviceDirectory) {
    plug("09d8", "0410", true, true);
    const zyl::String dir = device.string().c_str();
    EXPECT_EQ(std::string(ElatecHidFlasher::findHidrawForDevice(dir).c_str()), "/dev/hidraw0");
    EXPECT_EQ(std::string(ElatecHidFlasher::findTtyForDevice(dir).c_str()), "/dev/ttyACM0");
    // A hidraw entry outside a "hidraw" directory does not count.
    plug("09d8", "0410", false);
    fs::create_directories(device / "1-1.2:1.0/hidraw7");
    EXPECT_EQ(std::string(ElatecHidFlasher::findHidrawForDevice(dir).c_str()), "");
    EXPECT_EQ(std::string(ElatecHidFlasher::findTtyForDevice((root / "nowhere").string().c_str()).c_str()), "");
}
