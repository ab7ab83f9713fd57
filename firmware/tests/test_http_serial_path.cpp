#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kesl/http/serial_path.h"
#include "scratch_dir.h"
#include "zyl/fs.h"

namespace fs = std::filesystem;

namespace {

struct PathCase {
    const char* path;
    bool taken;
};

class SerialPathTest : public testing::TestWithParam<PathCase> {
protected:
    void SetUp() override {
        m_previous = zyl::fs::rootPrefix();
        zyl::fs::setRootPrefix(root.path());
        fs::create_directories(root / "dev/serial/by-id");
        fs::create_symlink("/dev/null", root / "dev/ttyUSB0");                        // a character device
        fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_1-if00");  // by-id link to it
        testdir::writeFile(root / "dev/ttyS1", "");                                   // a plain file
        fs::create_symlink(root / "dev/missing", root / "dev/ttyACM3");                // dangling link
        fs::create_symlink(root / "dev", root / "dev/serial/by-id/usb-dir");           // a folder
    }
    void TearDown() override { zyl::fs::setRootPrefix(m_previous); }

    testdir::ScratchDir root;
    fs::path m_previous;
};

TEST_P(SerialPathTest, OnlyStationSerialNamesResolvingToCharacterDevices) {
    std::string why;
    EXPECT_EQ(kesl::http::checkSerialPath(GetParam().path, &why), GetParam().taken) << GetParam().path << ": " << why;
    if (!GetParam().taken) { EXPECT_FALSE(why.empty()); }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SerialPathTest,
    testing::Values(PathCase{"/dev/ttyUSB0", true},                        // exists, character device
                    PathCase{"/dev/serial/by-id/usb-FTDI_1-if00", true},   // link resolved under the prefix
                    PathCase{"/dev/ttyAMA1", true},                        // not plugged in yet
                    PathCase{"/dev/ttyS12", true}, PathCase{"/dev/ttyACM0", true},
                    PathCase{"/dev/ttyS1", false},                         // a plain file
                    PathCase{"/dev/ttyACM3", false},                       // dangling link
                    PathCase{"/dev/serial/by-id/usb-dir", false},          // a folder
                    PathCase{"/dev/serial/by-id/../../sda", false}, PathCase{"/dev/serial/by-id/", false},
                    PathCase{"/dev/serial/by-id/a b", false}, PathCase{"/dev/ttyUSB", false},
                    PathCase{"/dev/ttyUSB0x", false}, PathCase{"/dev/ttyUSB-1", false},
                    PathCase{"/dev/sda", false}, PathCase{"/etc/passwd", false}, PathCase{"ttyUSB0", false},
                    PathCase{"/dev/../dev/ttyUSB0", false}, PathCase{"", false}));

}  // namespace
