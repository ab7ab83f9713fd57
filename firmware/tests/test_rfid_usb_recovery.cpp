// USB port recovery on a fake sysfs tree in a scratch root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "drivers/rfid/usb_port_recovery.h"
#include "kesl/incident/incident_reporter.h"
#include "scratch_dir.h"
#include "support/log_lines.h"
#include "zyl/fs.h"

namespace fs = std::filesystem;
using testdir::readFile;
using testdir::writeFile;
using testsupport::LogLines;
using zyl::driver::rfid::USBPortRecovery;

namespace {

// Hub 1-1 with four ports below root hub usb1; the FT4232H on port 1, the TWN4 on port 3.
class FakeSysfs : public testing::Test {
protected:
    // Points the code under test at the scratch tree through the process-wide root prefix and
    // changes into "work", where the remembered port file lands as a relative name. Both earlier
    // values are kept for TearDown(), since they outlive this fixture and would otherwise leak
    // into the next test.
    void SetUp() override {
        m_previousRoot = zyl::fs::rootPrefix();
        m_previousCwd = fs::current_path();
        zyl::fs::setRootPrefix(root.path());
        fs::create_directories(work);
        fs::current_path(work);

        usb1 = root / "sys/devices/platform/xhci/usb1";
        hub = usb1 / "1-1";
        // The hub itself hangs on port 1 of the root hub, whose ports live under the interface
        // directory "1-0:1.0". The ports of hub 1-1 follow the same pattern one level down, as
        // "1-1:1.0/1-1-port1" to "1-1-port4".
        addPort(usb1 / "1-0:1.0/usb1-port1");
        for (int n = 1; n <= 4; ++n) addPort(hub / "1-1:1.0" / ("1-1-port" + std::to_string(n)));
        addDevice("usb1", usb1, "1d6b", "0002", "xHCI Host Controller");
        addDevice("1-1", hub, "2109", "3431", "USB2.0 Hub");
        addDevice("1-1.1", hub / "1-1.1", "0403", "6011", "Quad RS232-HS");
        addDevice("1-1.3", hub / "1-1.3", "09d8", "0420", "TWN4");
        fs::create_directories(hub / "1-1.3/1-1.3:1.0/tty/ttyACM0");
        // The "device" link ends at the interface directory 1-1.3:1.0, so a lookup has to climb to
        // device 1-1.3 and take the 3 after the dot to arrive at 1-1-port3.
        addTty("ttyACM0", hub / "1-1.3/1-1.3:1.0");
        // This tty sits on an interface of hub 1-1 itself. Its name has no dotted part, so its
        // port belongs to the root hub.
        addTty("ttyHUB", hub / "1-1:1.0");
        setPlatform("cm5");
        fs::create_directories(root / "data/logs");
    }
    // Leaves the scratch directory before the members are destroyed, as the working directory lies
    // inside root. The incident slot is cleared because a test may have pointed it at a reporter
    // on its own stack, which is gone by now.
    void TearDown() override {
        fs::current_path(m_previousCwd);
        zyl::fs::setRootPrefix(m_previousRoot);
        kesl::incident::instanceSlot() = nullptr;
    }

    void addPort(const fs::path& port) {
        fs::create_directories(port);
        writeFile(port / "disable", "0\n");
        writeFile(port / "over_current_count", "0\n");
    }
    // Builds the device directory and links it from sys/bus/usb/devices, as sysfs does. A scan of
    // the bus therefore finds the device by name, while its place in the tree shows which hub port
    // it occupies.
    void addDevice(const std::string& name, const fs::path& dir, const std::string& vendor,
                   const std::string& product, const std::string& text) {
        fs::create_directories(dir);
        writeFile(dir / "idVendor", vendor + "\n");
        writeFile(dir / "idProduct", product + "\n");
        writeFile(dir / "product", text + "\n");
        fs::create_directories(root / "sys/bus/usb/devices");
        fs::create_symlink(dir, root / "sys/bus/usb/devices" / name);
    }
    // Drops the bus link and the device directory together, as an unplug would. The port directory
    // belongs to the hub and stays, which is what turns the port into a childless one.
    void removeDevice(const std::string& name, const fs::path& dir) {
        fs::remove(root / "sys/bus/usb/devices" / name);
        fs::remove_all(dir);
    }
    void addTty(const std::string& tty, const fs::path& target) {
        fs::create_directories(root / "sys/class/tty" / tty);
        fs::create_symlink(target, root / "sys/class/tty" / tty / "device");
    }
    void setPlatform(const std::string& text) {
        fs::create_directories(root / "etc/kesl");
        writeFile(root / "etc/kesl/platform", text + "\n");
    }
    // Makes the port's "disable" attribute refuse writes.
    void refuseWrites(const fs::path& port) {
        // A directory in place of the file makes opening it for writing fail even for root, whom
        // permission bits would not stop. The name still exists, so the port goes on counting as a
        // target.
        fs::remove(port / "disable");
        fs::create_directories(port / "disable");
    }
    fs::path port(int n) const { return hub / "1-1:1.0" / ("1-1-port" + std::to_string(n)); }
    // Takes out the cool-down and the power-off pause, so that several maybeRecover() calls in a
    // row can each act at once. Tests of the cool-down itself must use the default settings.
    static USBPortRecovery::Settings quick() {
        USBPortRecovery::Settings settings;
        settings.cooldown = zyl::time::Millis(0);
        settings.portOffMs = 0;
        return settings;
    }

    LogLines log;
    testdir::ScratchDir root;
    // Built from root, so it has to be declared after it: members are initialised in declaration
    // order.
    fs::path work = root / "work";
    fs::path usb1;
    fs::path hub;

private:
    fs::path m_previousRoot;
    fs::path m_previousCwd;
};

}  // namespace

// Expected paths are canonical because the lookup passes through symlinks and reports the real
// directory. A tty without an entry under sys/class/tty gives an empty path.
TEST_F(FakeSysfs, ResolvesTheHubPortOfATty) {
    USBPortRecovery recovery;
    struct Case {
        std::string tty;
        fs::path port;
    };
    for (const Case& c : {Case{"ttyACM0", fs::canonical(port(3))},
                          Case{"ttyHUB", fs::canonical(usb1 / "1-0:1.0/usb1-port1")}, Case{"ttyACM7", fs::path()}}) {
        SCOPED_TRACE(c.tty);
        EXPECT_EQ(recovery.resolvePortFromTty(c.tty), c.port);
    }
    // A port without a "disable" attribute cannot be switched, so the lookup gives no port at all,
    // even though the directory is still there.
    fs::remove(port(3) / "disable");
    EXPECT_EQ(recovery.resolvePortFromTty("ttyACM0"), fs::path());
}

// The port is stored as one line in the working directory. A second noteOnline() with the same
// port must leave the file alone, a different port replaces it, and a tty that cannot be resolved
// is logged.
TEST_F(FakeSysfs, OnlineRemembersThePortAndRewritesItOnlyWhenItChanges) {
    USBPortRecovery recovery;
    ASSERT_TRUE(recovery.enabled());
    recovery.noteOnline("/dev/ttyACM0");
    const fs::path file = work / "rfid_usb_port";
    EXPECT_EQ(readFile(file), fs::canonical(port(3)).string() + "\n");
    EXPECT_TRUE(log.contains("RFID USB recovery: reader port persisted:"));

    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    recovery.noteOnline("/dev/ttyACM0");
    struct stat same {};
    ASSERT_EQ(::stat(file.c_str(), &same), 0);
    // Replacing the file through a temporary one and a rename would give it a new inode, so an
    // equal inode number shows that nothing was written the second time.
    EXPECT_EQ(same.st_ino, before.st_ino);

    // The reader re-enumerated behind port 4.
    fs::remove(root / "sys/class/tty/ttyACM0/device");
    fs::create_directories(hub / "1-1.4/1-1.4:1.0");
    fs::create_symlink(hub / "1-1.4/1-1.4:1.0", root / "sys/class/tty/ttyACM0/device");
    recovery.noteOnline("/dev/ttyACM0");
    EXPECT_EQ(readFile(file), fs::canonical(port(4)).string() + "\n");
    EXPECT_FALSE(fs::exists(work / "rfid_usb_port.tmp"));

    recovery.noteOnline("ttyACM9");
    EXPECT_TRUE(log.contains("RFID USB recovery: could not resolve hub port for ttyACM9"));
}

TEST_F(FakeSysfs, ItIsEnabledOnlyOnTheKnownBoards) {
    for (const auto& [platform, enabled] :
         std::vector<std::pair<std::string, bool>>{{"cm5", true}, {"rpi4", true}, {"rpi5", false}, {"", false}}) {
        SCOPED_TRACE(platform);
        // Must come before the recovery object is built, as each round checks the board name seen
        // by a fresh object. The last case leaves a platform file with nothing but a line break.
        setPlatform(platform);
        USBPortRecovery recovery;
        EXPECT_EQ(recovery.enabled(), enabled);
        recovery.noteOnline("/dev/ttyACM0");
        EXPECT_EQ(fs::exists(work / "rfid_usb_port"), enabled);
        // Clears the file for the next round, where its absence is the proof for a disabled board.
        // On a disabled board there is nothing to remove, which fs::remove() reports without
        // throwing.
        fs::remove(work / "rfid_usb_port");
    }
}

// Walks through the choice of targets: the remembered port wins while it can be switched,
// otherwise the hub is found through the converter 0403:6011 and its ports without a device are
// taken.
TEST_F(FakeSysfs, TargetsAreThePersistedPortElseTheChildlessPortsOfTheConverterHub) {
    USBPortRecovery recovery;
    EXPECT_TRUE(recovery.twn4PresentOnBus());
    recovery.noteOnline("/dev/ttyACM0");
    USBPortRecovery::Targets targets = recovery.targetPorts();
    EXPECT_EQ(targets.source, "persisted");
    EXPECT_EQ(targets.ports, std::vector<fs::path>{fs::canonical(port(3))});

    // The reader dropped off the bus; its remembered port no longer has the attribute.
    removeDevice("1-1.3", hub / "1-1.3");
    fs::remove(port(3) / "disable");
    EXPECT_FALSE(recovery.twn4PresentOnBus());
    targets = recovery.targetPorts();
    EXPECT_EQ(targets.source, "fallback (childless ports on FTDI hub)");
    // Directory iteration has no fixed order, so the ports are sorted before they are compared.
    std::sort(targets.ports.begin(), targets.ports.end());
    // Port 1 carries the converter and port 3 has lost its attribute, which leaves ports 2 and 4.
    EXPECT_EQ(targets.ports, (std::vector<fs::path>{fs::canonical(port(2)), fs::canonical(port(4))}));

    // Nothing remembered: every childless port of the converter hub.
    addPort(port(3));
    fs::remove(work / "rfid_usb_port");
    targets = recovery.targetPorts();
    std::sort(targets.ports.begin(), targets.ports.end());
    EXPECT_EQ(targets.ports,
              (std::vector<fs::path>{fs::canonical(port(2)), fs::canonical(port(3)), fs::canonical(port(4))}));
}

// Device 2-1 hangs directly on root hub usb2. Cycling the childless ports there is not offered, so
// the list is empty although a matching converter is on the bus.
TEST_F(FakeSysfs, AConverterOnARootHubGivesNoFallback) {
    removeDevice("1-1.1", hub / "1-1.1");
    addDevice("2-1", root / "sys/devices/platform/xhci/usb2/2-1", "0403", "6011", "Quad RS232-HS");
    USBPortRecovery recovery;
    EXPECT_TRUE(recovery.fallbackPorts().empty());
}

TEST_F(FakeSysfs, ThreePowerCyclesThenExhaustionIsReportedOnce) {
    kesl::incident::IncidentReporter reporter("", [] { return uint64_t{0}; }, [] { return uint64_t{1700000000}; });
    kesl::incident::instanceSlot() = &reporter;
    USBPortRecovery recovery(quick());
    // Stores port 3 first, so the cycles below run on one known port and the evidence names the
    // source "persisted".
    recovery.noteOnline("/dev/ttyACM0");
    for (int i = 0; i < 20; ++i) recovery.countFailedReconnect();
    EXPECT_EQ(recovery.failedReconnects(), 20u);

    // Five calls yield three power cycles and a single exhaustion line; the calls beyond the limit
    // neither cycle nor repeat the message.
    for (int i = 0; i < 5; ++i) recovery.maybeRecover();
    EXPECT_EQ(recovery.attempts(), 3u);
    EXPECT_EQ(log.count("RFID USB recovery: power-cycled 1 port(s), attempt"), 3u);
    EXPECT_EQ(log.count("RFID USB recovery exhausted after 3 attempts — manual intervention required"), 1u);
    // SetUp() wrote "0" with a line break. The missing break shows that the recovery wrote the
    // attribute itself, and the 0 that it left the port switched on.
    EXPECT_EQ(readFile(port(3) / "disable"), "0");

    const std::string evidence = readFile(root / "data/logs/rfid-usb-recovery.log");
    // === rfid-usb-recovery YYYY-MM-DDTHH:MM:SSZ attempt 1/3 ===
    const std::string head = "=== rfid-usb-recovery ";
    // An assertion rather than an expectation, because the substr() calls below throw if the text
    // is shorter than the 22 characters of the head.
    ASSERT_EQ(evidence.compare(0, head.size(), head), 0);
    // The stamp has 20 characters: ten for the date, the T at index 10, eight for the time and the
    // Z at index 19. The remaining text therefore starts at 22 + 20 = 42.
    const std::string stamp = evidence.substr(head.size(), 20);
    EXPECT_EQ(stamp.size(), 20u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], 'Z');
    const std::string rest = evidence.substr(head.size() + 20);
    const std::string lines = " attempt 1/3 ===\nfailed reconnects: 20\ntarget source: persisted\ntarget port: " +
                              fs::canonical(port(3)).string() + "\nusb devices:\n";
    EXPECT_EQ(rest.compare(0, lines.size(), lines), 0) << evidence;
    EXPECT_NE(evidence.find("  1-1.3 09d8:0420 TWN4\n"), std::string::npos);
    // The blank line right after port 3 closes the block, so the entry lists the target port and
    // none of the other three.
    EXPECT_NE(evidence.find("ports:\n  1-1-port3 disable=0 over_current=0\n\n"), std::string::npos);
    // The entry for attempt 1 was found at offset 0 of the same file, so later attempts are
    // appended rather than overwriting it.
    EXPECT_NE(evidence.find("attempt 3/3 ==="), std::string::npos);

    std::vector<std::string> messages;
    for (const auto& incident : reporter.snapshot()) {
        EXPECT_EQ(incident.type, "rfid_usb_recovery");
        messages.push_back(incident.message);
    }
    // Comparing the whole list also proves the count: one incident for the exhaustion, none for
    // the three cycles before it.
    EXPECT_EQ(messages, std::vector<std::string>{"RFID USB recovery exhausted - manual intervention required"});

    // Back online: three new attempts.
    recovery.noteOnline("/dev/ttyACM0");
    EXPECT_EQ(recovery.attempts(), 0u);
    recovery.maybeRecover();
    EXPECT_EQ(recovery.attempts(), 1u);
}

// Uses the default settings, not quick(), so the second call falls inside the cool-down. No failed
// reconnect is counted beforehand, which shows that maybeRecover() leaves that decision to its
// caller.
TEST_F(FakeSysfs, NoSecondCycleWithinTheCoolDown) {
    USBPortRecovery recovery;
    recovery.noteOnline("/dev/ttyACM0");
    recovery.maybeRecover();
    recovery.maybeRecover();
    EXPECT_EQ(recovery.attempts(), 1u);
    EXPECT_EQ(log.count("power-cycled"), 1u);
}

TEST_F(FakeSysfs, RefusedWritesCountNoAttemptAndAreReportedOnce) {
    USBPortRecovery recovery(quick());
    recovery.noteOnline("/dev/ttyACM0");
    // Has to follow noteOnline(), so that the port is remembered while it is still in working
    // order. The recovery then keeps to that port and does not turn to the writable ports 2 and 4.
    refuseWrites(fs::canonical(port(3)));
    recovery.maybeRecover();
    recovery.maybeRecover();
    EXPECT_EQ(recovery.attempts(), 0u);
    EXPECT_EQ(log.count("cannot write port disable attributes"), 1u);
    EXPECT_EQ(log.count("power-cycled"), 0u);
}

// Without a remembered port and without the converter there is neither a first choice nor a
// fallback. The second call stays silent and no evidence file appears, though its directory exists
// from SetUp().
TEST_F(FakeSysfs, NoTargetIsWarnedAboutOnce) {
    removeDevice("1-1.1", hub / "1-1.1");
    USBPortRecovery recovery(quick());
    recovery.maybeRecover();
    recovery.maybeRecover();
    EXPECT_EQ(recovery.attempts(), 0u);
    EXPECT_EQ(log.count("RFID USB recovery: no target hub port found"), 1u);
    EXPECT_FALSE(fs::exists(root / "data/logs/rfid-usb-recovery.log"));
}

TEST(UsbRecoveryFiles, ReadTrimmedGivesTheFirstLineWithoutTrailingBlanks) {
    testdir::ScratchDir dir;
    // In the second case the blank, the carriage return and the following line all go. The last
    // case keeps its leading blank, so only the end of the line is trimmed.
    for (const auto& [content, line] : std::vector<std::pair<std::string, std::string>>{
             {"cm5\n", "cm5"}, {"rpi4 \r\nnext\n", "rpi4"}, {"", ""}, {" cm5", " cm5"}}) {
        SCOPED_TRACE(content);
        writeFile(dir / "f", content);
        EXPECT_EQ(USBPortRecovery::readTrimmed(dir / "f"), line);
    }
    // A file that does not exist reads like an empty one, so callers cannot tell the two apart
    // from the result.
    EXPECT_EQ(USBPortRecovery::readTrimmed(dir / "missing"), "");
}
