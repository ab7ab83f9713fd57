// RS485 channels and the channel registry.

#include <gtest/gtest.h>

#include <termios.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "drivers/board/rs485_manager.h"
#include "support/bus_peer.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"
#include "support/termios_probe.h"

namespace board = zyl::driver::board;
using board::RS485Channel;
using board::RS485ChannelConfig;
using board::RS485Manager;
using testsupport::AnswerMode;
using testsupport::Clock;
using testsupport::eventually;
using testsupport::FarDevice;
using testsupport::LogLines;
using testsupport::PtyPair;
using testsupport::TestSlave;
using zyl::ErrorE;

namespace {

RS485ChannelConfig channelConfig(uint32_t id, const std::filesystem::path& port) {
    RS485ChannelConfig config;
    config.channelId = id;
    config.serialPort = port;
    return config;
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class ChannelTest : public testing::Test {
protected:
    // The registry is shared by the whole process. A channel left running would make the next test
    // fail on an id that is already taken. Objects local to the test body are gone by the time
    // this runs.
    void TearDown() override { RS485Manager::instance().stopAll(); }

    RS485Manager& manager = RS485Manager::instance();
};

}  // namespace

// Covers the whole failure path: repeated opening with pauses in between, the error lines, and a
// registry that shows no trace of the channel afterwards.
TEST_F(ChannelTest, AMissingPortIsTriedTenTimesAndLeavesNoChannel) {
    // Never started, so its near path names nothing that could be opened.
    PtyPair unused;  // only for a directory name that holds no device
    const std::filesystem::path missing = unused.nearPath();
    LogLines log;
    const auto start = Clock::now();
    EXPECT_FALSE(manager.initChannel(channelConfig(3, missing)));
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Ten tries have nine pauses of 300 ms between them, 2700 ms in all, less 50 for timer
    // tolerance.
    EXPECT_GE(tookMs, 9 * 300 - 50);
    EXPECT_LT(tookMs, 20000);
    EXPECT_EQ(log.count("Opening UART " + missing.string()), 10u);
    EXPECT_EQ(log.count("UART FStream open failed"), 10u);
    EXPECT_EQ(log.count("Could not open serial port"), 10u);
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "RS485 Channel 3 failed to open " + missing.string() + " after 10 attempts"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "RS485Manager: Failed to start channel 3"));
    EXPECT_FALSE(manager.getChannel(3));
    EXPECT_FALSE(manager.getChannelConfig(3));
    EXPECT_TRUE(manager.getActiveChannels().empty());
}

// Left half: the settings put into the channel configuration. Right half: the flags and speed the
// terminal must show for them.
struct LineCase {
    const char* name;
    uint8_t dataBits;
    uint32_t parity;
    uint32_t stopBits;
    uint32_t baud;
    tcflag_t charSize;
    speed_t speed;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ChannelLine : public ChannelTest, public testing::WithParamInterface<LineCase> {};

TEST_P(ChannelLine, OpensThePortWithTheConfiguredFraming) {
    const LineCase& c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.start());
    RS485ChannelConfig config = channelConfig(2, pty.nearPath());
    config.charSize = c.dataBits;
    config.parity = c.parity;
    config.stopBits = c.stopBits;
    config.baudRate = c.baud;
    ASSERT_TRUE(manager.initChannel(config));
    auto channel = manager.getChannel(2);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(manager.isChannelAvailable(2));
    termios tty{};
    // Reads back the settings of the channel's own descriptor, so the check covers what was really
    // applied to the port and not the stored configuration.
    ASSERT_TRUE(testsupport::requestedTermios(channel->fd(), tty));
    EXPECT_EQ(tty.c_cflag & CSIZE, c.charSize);
    // Any parity value other than 0 must switch parity on. The values 1 and 2 both occur in the
    // table, but which kind each selects is not checked here.
    EXPECT_EQ((tty.c_cflag & PARENB) != 0, c.parity != 0);
    // stopBits is a code, not a number of bits: 0 stands for one stop bit and 1 for two, which
    // termios expresses through CSTOPB.
    EXPECT_EQ((tty.c_cflag & CSTOPB) != 0, c.stopBits == 1);
    EXPECT_EQ(::cfgetospeed(&tty), c.speed);
    EXPECT_TRUE(manager.stopChannel(2));
}

// The last two cases give character sizes that do not exist, 9 and 0; both must open with eight
// bits instead of failing.
INSTANTIATE_TEST_SUITE_P(Table, ChannelLine,
                         testing::Values(LineCase{"Eight", 8, 0, 0, 9600, CS8, B9600},
                                         LineCase{"Seven", 7, 2, 0, 19200, CS7, B19200},
                                         LineCase{"Six", 6, 1, 1, 38400, CS6, B38400},
                                         LineCase{"Five", 5, 0, 1, 115200, CS5, B115200},
                                         LineCase{"NineBecomesEight", 9, 0, 0, 9600, CS8, B9600},
                                         LineCase{"ZeroBecomesEight", 0, 0, 0, 9600, CS8, B9600}),
                         [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// A disabled channel still gets a bus object and a worker, so drivers can attach and detach as
// usual, but no step of theirs is ever run.
TEST_F(ChannelTest, ADisabledDummyChannelRunsButServesNoSlave) {
    LogLines log;
    RS485ChannelConfig config = channelConfig(0, "");
    config.enabled = false;
    ASSERT_TRUE(manager.initChannel(config));
    auto channel = manager.getChannel(0);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->isDummy());
    EXPECT_FALSE(manager.isChannelAvailable(0));
    EXPECT_TRUE(log.contains(spdlog::level::info, "RS485 Channel 0 (DUMMY) started"));
    EXPECT_TRUE(log.waitFor("RS485 Dummy Channel 0 worker started", 3000));

    auto slave = std::make_unique<TestSlave>(*channel, 1, 50, 50);
    channel->attachSlave(slave.get());
    // Ten periods of 50 ms, long enough for a channel that did serve the slave to run its pre-step
    // several times.
    sleepMs(500);
    EXPECT_TRUE(slave->events().empty());
    // The detach is still carried out although the slave was never served, and deinit runs even
    // without an earlier configuration.
    EXPECT_TRUE(slave->detachAndWait(3000));
    EXPECT_EQ(slave->events(), (std::vector<std::string>{"deinit", "detached"}));
    slave.reset();
    manager.stopAll();
    EXPECT_TRUE(log.contains(spdlog::level::info, "RS485 Dummy Channel 0 worker stopped"));
}

// Runs a driver through the normal sequence of pre-step, configuration and polls on a channel that
// has no port behind it.
TEST_F(ChannelTest, AnEnabledDummyChannelServesSlavesWithoutALine) {
    LogLines log;
    RS485ChannelConfig config = channelConfig(5, "");
    config.dummy = true;
    ASSERT_TRUE(manager.initChannel(config));
    auto channel = manager.getChannel(5);
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->isOpen());
    // Atomic because the worker reads it while this thread changes it. Declared before the slave,
    // so it also outlives the hook that refers to it when an assertion leaves the test early.
    std::atomic<bool> preStepFails{true};  // the hook is set before attaching, its outcome flipped later
    auto slave = std::make_unique<TestSlave>(*channel, 1, 50, 50);
    slave->preStep = [&preStepFails] { return preStepFails ? ErrorE::UnknownError : ErrorE::Ok; };
    channel->attachSlave(slave.get());
    ASSERT_TRUE(eventually([&] { return slave->eventCount("prestep") >= 2; }, 5000));
    preStepFails = false;
    ASSERT_TRUE(eventually([&] { return slave->pollCount() >= 2; }, 5000));
    // The poll does run, but its write has nowhere to go, so every result is a write error.
    for (const auto& poll : slave->polls()) EXPECT_EQ(poll.result, ErrorE::WriteError);
    EXPECT_TRUE(log.contains(spdlog::level::info, "RS485 Dummy: Slave configured"));
    // The failed pre-steps and polls above would be logged on a real line. A dummy channel keeps
    // quiet about them, as they would repeat with every period.
    EXPECT_FALSE(log.contains("RS485: Slave pre-step config failed"));
    EXPECT_FALSE(log.contains("RS485: Slave poll returned"));
    slave.reset();
}

TEST_F(ChannelTest, RegistryRefusesBadAndDuplicateIds) {
    LogLines log;
    EXPECT_FALSE(manager.initChannel(channelConfig(16, "")));
    EXPECT_TRUE(log.contains(spdlog::level::err, "RS485Manager: Invalid channel ID 16"));

    RS485ChannelConfig dummy = channelConfig(9, "");
    dummy.dummy = true;
    ASSERT_TRUE(manager.initChannel(dummy));
    // The second call is refused and the running channel stays as it is, which the list of active
    // channels below confirms.
    EXPECT_FALSE(manager.initChannel(dummy));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "RS485Manager: Channel 9 already initialized"));
    ASSERT_TRUE(manager.initChannel(channelConfig(0, "")));
    dummy.channelId = 4;
    ASSERT_TRUE(manager.initChannel(dummy));
    // Started in the order 9, 0, 4, yet listed in ascending order.
    EXPECT_EQ(manager.getActiveChannels(), (std::vector<unsigned int>{0, 4, 9}));

    // Empties the log so that the next check sees nothing from the calls above: stopping an
    // unknown channel returns false without a message.
    log.clear();
    EXPECT_FALSE(manager.stopChannel(7));
    EXPECT_FALSE(log.contains("RS485Manager"));
    EXPECT_TRUE(manager.stopChannel(4));
    EXPECT_TRUE(log.contains(spdlog::level::info, "RS485Manager: Channel 4 stopped"));
    manager.removeChannel(9);
    EXPECT_TRUE(log.contains(spdlog::level::info, "RS485Manager: Channel 9 removed"));
    // Removing a channel that is already gone is accepted silently, so the count of the log line
    // stays at one.
    manager.removeChannel(9);
    EXPECT_EQ(log.count("RS485Manager: Channel 9 removed"), 1u);
    EXPECT_EQ(manager.getActiveChannels(), (std::vector<unsigned int>{0}));
    manager.stopAll();
    EXPECT_TRUE(log.contains(spdlog::level::info, "RS485Manager: All channels stopped"));
    EXPECT_TRUE(manager.getActiveChannels().empty());
}

// The caller gets its own copy of the settings, which stays readable after the channel has been
// stopped and its entry dropped.
TEST_F(ChannelTest, StoredConfigurationIsACopy) {
    RS485ChannelConfig config = channelConfig(6, "");
    config.dummy = true;
    config.baudRate = 19200;
    ASSERT_TRUE(manager.initChannel(config));
    auto stored = manager.getChannelConfig(6);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored.value().baudRate, 19200u);
    EXPECT_TRUE(stored.value().dummy);
    ASSERT_TRUE(manager.stopChannel(6));
    EXPECT_EQ(stored.value().baudRate, 19200u);
    EXPECT_FALSE(manager.getChannelConfig(6));
}

// Removing a channel while a driver still holds its bus: the bus object outlives the
// registry entry, the driver is detached and its transfers fail cleanly.
struct RemovalCase {
    const char* name;
    bool remove;  // removeChannel, else stopChannel
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class ChannelRemoval : public ChannelTest, public testing::WithParamInterface<RemovalCase> {};

// Both ways of ending a channel must give the same result, with ownership traced from the registry
// to the driver as the last holder.
TEST_P(ChannelRemoval, LeavesDriversWithAStoppedButValidBus) {
    PtyPair pty;
    ASSERT_TRUE(pty.start());
    FarDevice device(pty);
    device.start();
    ASSERT_TRUE(manager.initChannel(channelConfig(2, pty.nearPath())));
    // A weak pointer observes the bus without keeping it alive, so the two expired() checks below
    // measure what the registry and the driver hold.
    std::weak_ptr<RS485Channel> watched = manager.getChannel(2);
    auto slave = std::make_unique<TestSlave>(*manager.getChannel(2), 1, 50, 300);
    watched.lock()->attachSlave(slave.get());
    // Makes sure that the worker is really serving the driver when the channel is taken away.
    ASSERT_TRUE(eventually([&] { return slave->pollCount() >= 2; }, 5000));

    if (GetParam().remove) {
        manager.removeChannel(2);
    } else {
        ASSERT_TRUE(manager.stopChannel(2));
    }
    EXPECT_FALSE(manager.getChannel(2));
    EXPECT_FALSE(slave->attached());
    EXPECT_EQ(slave->eventCount("detached"), 1u);
    ASSERT_FALSE(watched.expired()) << "the driver still holds the bus";
    EXPECT_FALSE(watched.lock()->isOpen());
    const uint8_t byte = 0;
    EXPECT_EQ(slave->write(&byte, 1), 0u);

    slave.reset();
    // The driver was the last owner, so the bus goes away with it.
    EXPECT_TRUE(watched.expired());
    device.stop();
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelRemoval,
                         testing::Values(RemovalCase{"Stop", false}, RemovalCase{"Remove", true}),
                         [](const testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

// A restart keeps the bus object, so a driver built on it can be attached again and is then
// configured anew; settings that do not start give way to the previous ones.
TEST_F(ChannelTest, RestartKeepsTheBusForItsDriversAndFallsBackToThePreviousSettings) {
    PtyPair first;
    PtyPair second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    FarDevice firstDevice(first);
    FarDevice secondDevice(second);
    firstDevice.start();
    secondDevice.start();
    ASSERT_TRUE(manager.initChannel(channelConfig(2, first.nearPath())));
    // Kept to compare object identity after the restarts: drivers hold a reference to this very
    // bus, so a new object would leave them on a dead one.
    const std::shared_ptr<RS485Channel> bus = manager.getChannel(2);
    auto slave = std::make_unique<TestSlave>(*bus, 1, 50, 300);
    bus->attachSlave(slave.get());
    ASSERT_TRUE(eventually([&] { return slave->pollCount() >= 2; }, 5000));

    RS485ChannelConfig moved = channelConfig(2, second.nearPath());
    moved.baudRate = 19200;
    EXPECT_EQ(manager.restartChannel(moved), RS485Manager::RestartE::Restarted);
    EXPECT_EQ(manager.getChannel(2), bus);
    EXPECT_EQ(manager.getChannelConfig(2).value().baudRate, 19200u);
    // A restart detaches the drivers and does not attach them again; that is left to the caller,
    // as done below.
    EXPECT_FALSE(slave->attached());
    EXPECT_EQ(slave->eventCount("detached"), 1u);
    bus->attachSlave(slave.get());
    // Taken after the restart, so the wait below counts polls on the second line and not those
    // made on the first.
    const size_t polled = slave->pollCount();
    ASSERT_TRUE(eventually([&] { return slave->pollCount() >= polled + 2; }, 5000));
    // Once per attachment: the device behind the new line has not seen the earlier configuration.
    EXPECT_EQ(slave->eventCount("configure"), 2u);

    PtyPair unused;  // a name that holds no device
    LogLines log;
    EXPECT_EQ(manager.restartChannel(channelConfig(2, unused.nearPath())), RS485Manager::RestartE::Restored);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "RS485Manager: Channel 2 runs its previous settings again"));
    EXPECT_EQ(manager.getChannel(2), bus);
    // The fallback goes to the settings that ran last, the second port, and not to those the
    // channel was first created with.
    EXPECT_EQ(manager.getChannelConfig(2).value().serialPort, second.nearPath());
    EXPECT_TRUE(bus->isAvailable());
    // Restarting an id that has no channel reports this and does not create one, although the port
    // itself could be opened.
    EXPECT_EQ(manager.restartChannel(channelConfig(7, second.nearPath())), RS485Manager::RestartE::NotFound);

    // The driver leaves while both far ends are still running, before the devices are stopped.
    slave.reset();
    firstDevice.stop();
    secondDevice.stop();
}
