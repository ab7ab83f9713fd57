// The RS485 bus worker and its slaves on a socat pty pair, with the device side driven by the
// test on the far end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "drivers/board/gpio_sim.h"
#include "drivers/board/rs485.h"
#include "support/bus_peer.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"

namespace board = zyl::driver::board;
using board::RS485;
using board::UARTConfig;
using board::gpio::SimulatedChip;
using testsupport::AnswerMode;
using testsupport::Bytes;
using testsupport::Clock;
using testsupport::eventually;
using testsupport::FarDevice;
using testsupport::LogLines;
using testsupport::PtyPair;
using testsupport::TestSlave;
using zyl::ErrorE;

namespace {

// lineConfig() does not name this pin, so it has to match the one the bus switches on its own.
constexpr unsigned kDirectionPin = 4;

UARTConfig lineConfig() {
    UARTConfig config;
    config.baudRate = 115200;
    return config;
}

// Cuts off fractions of a millisecond, so 199.9 ms counts as 199. Lower bounds in the tests leave
// a little room for that.
long msBetween(Clock::time_point a, Clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class BusTest : public testing::Test {
protected:
    // The pty pair must exist before the bus can open its near end, and the device answers on the
    // far end. A failed assertion ends SetUp() early with bus still null, and TearDown() runs all
    // the same.
    void SetUp() override {
        ASSERT_TRUE(pty.start());
        bus = std::make_shared<RS485>();
        ASSERT_TRUE(bus->start(pty.nearPath(), lineConfig()));
        device.start();
    }
    void TearDown() override {
        // Slaves go first, while the worker still runs and can carry out the detach that their
        // destructors ask for. Only then are the bus, the device and the line taken down.
        slaves.clear();
        if (bus) bus->stop();
        device.stop();
        pty.stop();
    }

    // The returned reference survives later calls, because the vector holds pointers and growing
    // it does not move the slaves. Pass attach = false when hooks must be set before the worker
    // can see the slave.
    TestSlave& addSlave(uint8_t address, long periodMs, long timeoutMs, bool attach = true) {
        slaves.push_back(std::make_unique<TestSlave>(*bus, address, periodMs, timeoutMs));
        if (attach) bus->attachSlave(slaves.back().get());
        return *slaves.back();
    }

    LogLines log;  // before the worker starts, after it ends
    PtyPair pty;
    std::shared_ptr<RS485> bus;
    // Built on pty, so it must be declared after it.
    FarDevice device{pty};
    std::vector<std::unique_ptr<TestSlave>> slaves;
};

}  // namespace

TEST_F(BusTest, RequestsArriveByteForByteInPollOrder) {
    TestSlave& slave = addSlave(7, 50, 500);
    ASSERT_TRUE(eventually([&] { return slave.pollCount() >= 4; }, 5000));
    slave.paused = true;
    // Lets a running exchange finish, so that the poll count and the bytes at the far end describe
    // the same set of requests.
    sleepMs(200);
    const size_t polls = slave.pollCount();
    Bytes expected;
    // The sequence number starts at 0 and grows by one per poll: after four polls the device must
    // hold the frames 0, 1, 2 and 3 back to back, with no stray byte between them.
    for (size_t seq = 0; seq < polls; ++seq) {
        const Bytes frame = testsupport::requestFrame(7, static_cast<uint8_t>(seq));
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(device.raw(), expected);
    for (const auto& poll : slave.polls()) EXPECT_EQ(poll.result, ErrorE::Ok);
}

struct AnswerCase {
    const char* name;
    AnswerMode mode;
    // Result of the first poll. Later polls are not compared, since a late answer from one poll
    // can arrive during another.
    ErrorE first;
};

// Makes GoogleTest print the case name instead of a dump of the struct's bytes. It must stay in
// the namespace of the type to be found.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class BusAnswers : public BusTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(BusAnswers, ThePollSeesWhatTheDeviceAnswered) {
    const AnswerCase& c = GetParam();
    // Set before the slave is attached, so that the very first poll already meets this behaviour.
    device.setMode(3, c.mode);
    TestSlave& slave = addSlave(3, 100, 300);
    ASSERT_TRUE(eventually([&] { return slave.pollCount() >= 3; }, 10000));
    EXPECT_EQ(slave.polls().front().result, c.first);
    // A failed poll must not take the slave out of service: the requests keep coming whatever the
    // answer was.
    EXPECT_GE(device.requestCount(3), 3u);
}

// The polls run with a time-out of 300 ms, so an answer after 150 counts and one after 700 does
// not. A truncated frame ends in a time-out rather than a checksum error, because the rest of it
// is still awaited.
INSTANTIATE_TEST_SUITE_P(
    Table, BusAnswers,
    testing::Values(AnswerCase{"AtOnce", {AnswerMode::Answer, 0}, ErrorE::Ok},
                    AnswerCase{"WithinTimeout", {AnswerMode::Answer, 150}, ErrorE::Ok},
                    AnswerCase{"AfterTimeout", {AnswerMode::Answer, 700}, ErrorE::Timeout},
                    AnswerCase{"Never", {AnswerMode::Silent, 0}, ErrorE::Timeout},
                    AnswerCase{"Garbage", {AnswerMode::Garbage, 0}, ErrorE::CRCError},
                    AnswerCase{"BadChecksum", {AnswerMode::BadChecksum, 0}, ErrorE::CRCError},
                    AnswerCase{"WrongSequence", {AnswerMode::WrongSeq, 20}, ErrorE::ProtocolError},
                    AnswerCase{"Truncated", {AnswerMode::Short, 0}, ErrorE::Timeout}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(BusTest, ASilentSlaveDelaysTheOtherOnlyByItsTimeout) {
    device.setMode(2, {AnswerMode::Silent, 0});
    TestSlave& talker = addSlave(1, 100, 300);
    TestSlave& silent = addSlave(2, 100, 300);
    ASSERT_TRUE(eventually([&] { return talker.pollCount() >= 8 && silent.pollCount() >= 4; }, 15000));
    talker.paused = true;
    silent.paused = true;
    // Longer than the 300 ms time-out, so a poll still waiting for the silent device ends and is
    // recorded before the lists are read.
    sleepMs(500);

    const auto talks = talker.polls();
    for (const auto& poll : talks) EXPECT_EQ(poll.result, ErrorE::Ok);
    for (const auto& poll : silent.polls()) EXPECT_EQ(poll.result, ErrorE::Timeout);
    for (size_t i = 1; i < talks.size(); ++i) {
        // Period plus the silent slave's time-out plus generous scheduling slack.
        EXPECT_LT(msBetween(talks[i - 1].start, talks[i].start), 100 + 300 + 1000) << i;
    }
    // Strictly one exchange at a time on the line.
    std::vector<testsupport::PollRecord> all = talks;
    const auto quiet = silent.polls();
    all.insert(all.end(), quiet.begin(), quiet.end());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    // With the polls of both slaves merged by start time, no poll may begin before the previous
    // one has ended. Touching ends are allowed.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].end, all[i].start) << i;
}

TEST_F(BusTest, EachSlaveIsServedAtItsOwnPeriod) {
    TestSlave& slow = addSlave(20, 200, 300);
    TestSlave& fast = addSlave(21, 100, 300);
    ASSERT_TRUE(eventually([&] { return slow.pollCount() >= 8; }, 15000));
    slow.paused = true;
    fast.paused = true;
    // Periods of 200 and 100 ms give a nominal ratio of 2, for example 16 polls against 8. The
    // bounds leave room for scheduling: with 8 slow polls, anything from 11 to 23 fast ones
    // passes.
    const double ratio = static_cast<double>(fast.pollCount()) / static_cast<double>(slow.pollCount());
    EXPECT_GT(ratio, 1.3);
    EXPECT_LT(ratio, 3.0);
}

TEST_F(BusTest, PreStepConfigurationAndPollFollowEachOneAPeriodApart) {
    // Taken before the slave is attached, so the first gap cannot be measured too short.
    const auto attachedAt = Clock::now();
    TestSlave& slave = addSlave(4, 200, 300);
    ASSERT_TRUE(eventually([&] { return slave.pollCount() >= 1; }, 10000));
    const auto pre = slave.eventTimes("prestep");
    const auto conf = slave.eventTimes("configure");
    const auto polls = slave.eventTimes("poll");
    ASSERT_EQ(pre.size(), 1u);
    ASSERT_EQ(conf.size(), 1u);
    ASSERT_FALSE(polls.empty());
    // Even the first step waits a full period after attaching. The 5 ms below the period of 200
    // absorb rounding and timer jitter.
    EXPECT_GE(msBetween(attachedAt, pre[0]), 195);
    EXPECT_GE(msBetween(pre[0], conf[0]), 195);
    EXPECT_GE(msBetween(conf[0], polls[0]), 195);
    EXPECT_LT(msBetween(attachedAt, polls[0]), 3 * 200 + 2000);
    EXPECT_TRUE(log.contains(spdlog::level::info, "RS485: Slave configured"));
}

struct FailingStepCase {
    const char* name;
    bool failPreStep;
    const char* logLine;
    const char* repeated;
};

void PrintTo(const FailingStepCase& c, std::ostream* os) { *os << c.name; }

// Runs the same check for both steps that come before polling; the case says which hook fails,
// which log line appears and which event must repeat.
class BusFailingStep : public BusTest, public testing::WithParamInterface<FailingStepCase> {};

TEST_P(BusFailingStep, IsRetriedEveryPeriodAndThePollNeverComes) {
    const FailingStepCase& c = GetParam();
    // Attached further down, after the failing hook is in place; otherwise the worker could pass
    // the step first and go on to poll.
    TestSlave& slave = addSlave(5, 100, 300, false);
    if (c.failPreStep) {
        slave.preStep = [] { return ErrorE::UnknownError; };
    } else {
        slave.configure = [] { return ErrorE::UnknownError; };
    }
    bus->attachSlave(&slave);
    ASSERT_TRUE(eventually([&] { return slave.eventCount(c.repeated) >= 5; }, 10000));
    EXPECT_EQ(slave.eventCount("poll"), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, c.logLine));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusFailingStep,
    testing::Values(FailingStepCase{"PreStep", true, "RS485: Slave pre-step config failed: 9", "prestep"},
                    FailingStepCase{"Configuration", false, "RS485: Slave config failed: 9", "configure"}),
    [](const testing::TestParamInfo<FailingStepCase>& info) { return info.param.name; });

// addSlave() has attached the slave already. The second call warns and changes nothing, so the
// line with the total is logged once.
TEST_F(BusTest, AttachingTwiceKeepsOneEntry) {
    TestSlave& slave = addSlave(6, 100, 300);
    bus->attachSlave(&slave);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "RS485: Slave already attached"));
    EXPECT_EQ(bus->slaveCount(), 1u);
    EXPECT_EQ(log.count("RS485: Slave attached (total: 1)"), 1u);
}

// Holds the worker inside a poll while another thread asks for the detach, then checks the order:
// service ends, deinit and detached run, and detachAndWait() returns last.
TEST_F(BusTest, ADetachRequestedDuringServiceTakesEffectAfterIt) {
    TestSlave& slave = addSlave(8, 50, 300, false);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    slave.onPoll = [&] {
        // Only the first poll blocks. A second set_value() on the same promise would throw in the
        // worker thread.
        if (first.exchange(false)) {
            entered.set_value();
            // The limit keeps the worker from hanging forever if the test ends before it releases
            // the poll.
            released.wait_for(std::chrono::seconds(5));
        }
    };
    bus->attachSlave(&slave);  // after the hook is set: the worker reads it on every poll
    entered.get_future().wait();
    auto detached = std::async(std::launch::async, [&] {
        const bool done = slave.detachAndWait();
        slave.note("returned");
        return done;
    });
    // Gives the other thread time to place its request while the poll is still held.
    sleepMs(100);
    EXPECT_TRUE(slave.attached()) << "the worker is still serving it";
    release.set_value();
    ASSERT_TRUE(detached.get());
    EXPECT_FALSE(slave.attached());
    const size_t polls = slave.pollCount();
    // Six periods of 50 ms without a further poll show that the slave has left the schedule.
    sleepMs(300);
    EXPECT_EQ(slave.pollCount(), polls);
    const auto events = slave.events();
    // Guards the step back by three from the end below.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"deinit", "detached", "returned"}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "RS485: Slave detached (remaining: 0)"));
}

TEST_F(BusTest, DestroyingADriverDetachesItWithinAPass) {
    TestSlave& slave = addSlave(9, 50, 300);
    ASSERT_TRUE(eventually([&] { return slave.pollCount() >= 1; }, 5000));
    const auto start = Clock::now();
    // The destructor of the driver waits for its own detach. From here on the reference "slave" is
    // dangling, so the checks ask the bus alone.
    slaves.clear();
    EXPECT_LT(msBetween(start, Clock::now()), 2000);
    EXPECT_EQ(bus->slaveCount(), 0u);
}

TEST_F(BusTest, StoppingTheBusDetachesEverySlave) {
    TestSlave& a = addSlave(10, 100, 300);
    TestSlave& b = addSlave(11, 100, 300);
    // stop() returns after both slaves have run deinit and detached. TearDown() calls it a second
    // time, so it must also accept a bus that is already stopped.
    bus->stop();
    EXPECT_FALSE(a.attached());
    EXPECT_FALSE(b.attached());
    EXPECT_EQ(a.eventCount("deinit"), 1u);
    EXPECT_EQ(b.eventCount("detached"), 1u);
    EXPECT_FALSE(bus->isAvailable());
    EXPECT_FALSE(bus->isOpen());
    EXPECT_TRUE(log.contains(spdlog::level::info, "RS485 worker stopped"));
    // A stopped bus moves nothing for a slave that still holds it.
    const uint8_t byte = 0;
    EXPECT_EQ(a.write(&byte, 1), 0u);
    EXPECT_EQ(a.available(), 0u);
}

TEST_F(BusTest, DirectionLineIsTransmitForEachRequestAndReceiveForEachAnswer) {
    SimulatedChip& chip = SimulatedChip::instance();
    TestSlave& slave = addSlave(12, 50, 300);
    ASSERT_TRUE(eventually([&] { return slave.pollCount() >= 5; }, 5000));
    slave.paused = true;
    sleepMs(200);
    const auto records = chip.outputs(kDirectionPin);
    // Gives the level of the line at time t: the last recorded change at or before it, or -1 if
    // there was none. This relies on the records being in time order and on both clocks being the
    // same one.
    auto levelBefore = [&](Clock::time_point t) {
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        int level = -1;
        for (const auto& r : records) {
            if (r.timeNs <= ns) level = r.physicalHigh ? 1 : 0;
        }
        return level;
    };
    const auto requests = device.requests();
    ASSERT_GE(requests.size(), 5u);
    // Low means transmit and high means receive on this line.
    for (const auto& request : requests) EXPECT_EQ(levelBefore(request.at), 0) << "transmit while sending";
    // Each answer was read in receive mode, and the next request went out in transmit mode.
    const auto polls = slave.polls();
    // The loop pairs poll i with request i, so the counts have to agree first. The pause above
    // makes sure no request is left without its finished poll.
    ASSERT_EQ(polls.size(), requests.size());
    for (size_t i = 0; i < polls.size(); ++i) {
        ASSERT_EQ(polls[i].result, ErrorE::Ok);
        EXPECT_LT(polls[i].start, requests[i].at);
        EXPECT_EQ(levelBefore(polls[i].end), 1) << "receive when the answer was read";
    }
}

// The bus still holds the old terminal when the pair is replaced under the same path. It has to
// notice the failure, resolve the path again and go on polling without a restart.
TEST_F(BusTest, AReplacedFarEndIsReachedAgainThroughTheReopen) {
    TestSlave& slave = addSlave(13, 50, 300);
    ASSERT_TRUE(eventually([&] { return slave.pollCount() >= 2; }, 5000));
    slave.paused = true;
    sleepMs(200);  // no exchange is running
    device.stop();
    ASSERT_TRUE(pty.restart());
    FarDevice fresh(pty);
    fresh.start();
    const size_t before = slave.pollCount();
    slave.paused = false;
    ASSERT_TRUE(eventually([&] { return slave.pollCount() >= before + 3; }, 10000));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "UART reopen: re-resolving \"" + pty.nearPath().string() + "\""));
    const auto polls = slave.polls();
    // Polls right after the swap may still fail on the old terminal, so only the latest one has to
    // succeed.
    EXPECT_EQ(polls.back().result, ErrorE::Ok);
    EXPECT_GE(fresh.requestCount(13), 3u);
    slave.paused = true;
    sleepMs(100);
    fresh.stop();
}

// A bus that was never started has no worker to hand the detach to, so detachAndWait() runs deinit
// and detached itself instead of waiting for its time-out.
TEST(BusWithoutWorker, DetachRunsOnTheCallersThread) {
    auto bus = std::make_shared<RS485>();
    TestSlave slave(*bus, 1, 100, 100);
    bus->attachSlave(&slave);
    EXPECT_TRUE(slave.attached());
    EXPECT_TRUE(slave.detachAndWait(1000));
    EXPECT_FALSE(slave.attached());
    EXPECT_EQ(slave.detachedOn(), std::this_thread::get_id());
    EXPECT_EQ(slave.events(), (std::vector<std::string>{"deinit", "detached"}));
}

TEST(BusWithoutWorker, WritesOnAClosedBusAreLoggedOnceIn64) {
    auto bus = std::make_shared<RS485>();
    TestSlave slave(*bus, 1, 100, 100);
    LogLines log;
    const uint8_t byte = 0;
    // Any 64 consecutive counts contain exactly one that leaves remainder 1, so the test holds
    // wherever the counter stood before. Starting at 2, the counts run to 65 and the line appears
    // at 65.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(slave.write(&byte, 1), 0u);
    const auto lines = log.matching("RS485 slave write: bus not open (available=false, count=");
    ASSERT_EQ(lines.size(), 1u);
    const size_t at = lines[0].find("count=");
    // Skips the six characters of "count="; std::stoul() then stops at the first character that is
    // not a digit.
    EXPECT_EQ(std::stoul(lines[0].substr(at + 6)) % 64, 1u) << lines[0];
    EXPECT_EQ(slave.read(nullptr, 0), 0u);
}

// A slave is tied to the bus it was built on. Attaching it elsewhere is refused on both sides: the
// slave stays detached and the list stays empty.
TEST(BusWithoutWorker, ASlaveOfAnotherBusIsNotAttached) {
    auto mine = std::make_shared<RS485>();
    auto other = std::make_shared<RS485>();
    TestSlave slave(*other, 1, 100, 100);
    LogLines log;
    mine->attachSlave(&slave);
    EXPECT_FALSE(slave.attached());
    EXPECT_EQ(mine->slaveCount(), 0u);
}

// A driver that does not leave the bus in its own destructor.
class CarelessSlave : public board::RS485SlaveBase {
public:
    using RS485SlaveBase::RS485SlaveBase;
    ErrorE poll() override { return ErrorE::Ok; }
};

// A slave must be detached before it is destroyed, since the bus keeps a plain pointer to it. The
// base class ends the process rather than leave that pointer behind.
TEST(BusSlaveDeathTest, DestroyingAnAttachedSlaveEndsTheProcess) {
    // Starts the test program anew for the child instead of going on from a fork, which would copy
    // just one of the threads running at that moment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto bus = std::make_shared<RS485>();
            auto slave = std::make_unique<CarelessSlave>(*bus, zyl::time::Millis(100));
            bus->attachSlave(slave.get());
            slave.reset();
        },
        testing::ExitedWithCode(255), "");
}
