// The TWN4 simple protocol and the TWN4 reader driver against a simulated TWN4 on a socat pty
// pair. The reader is found as /dev/ttyACM<n> under a root prefix of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "drivers/board/uart.h"
#include "drivers/rfid/serial/elatec_firmware_updater.h"
#include "drivers/rfid/serial/elatec_twn4_serial.h"
#include "drivers/rfid/serial/twn4_protocol.h"
#include "scratch_dir.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"
#include "support/reader_events.h"
#include "support/twn4_peer.h"
#include "zyl/fs.h"

namespace board = zyl::driver::board;
namespace rfid = zyl::driver::rfid;
namespace fs = std::filesystem;
using rfid::ElatecTWN4_Serial;
using rfid::RFIDConnectionStateE;
using rfid::TWN4Protocol;
using rfid::TWN4TagTypeE;
using testsupport::Bytes;
using testsupport::eventually;
using testsupport::LogLines;
using testsupport::PtyPair;
using testsupport::ReaderEvents;
using testsupport::SimTwn4;
using testsupport::twn4Frame;

namespace {

// Shared by the Twn4Line fixture, which opens its own port; fields not set here keep the defaults
// of UARTConfig.
board::UARTConfig serialConfig() {
    board::UARTConfig config;
    config.baudRate = 9600;
    return config;
}

// The protocol on the near end of a pty; the test plays the reader on the far end.
class Twn4Line : public testing::Test {
protected:
    // The pty pair must be up before the port opens, because nearPath() names the end that start()
    // creates. The ASSERT macros end SetUp at the first failure, and gtest then skips the test
    // body.
    void SetUp() override {
        ASSERT_TRUE(pty.start());
        ASSERT_TRUE(uart.open(pty.nearPath(), board::UART::kOpenMode, serialConfig()));
    }
    // The port is closed before its pty goes away, the reverse of the order in SetUp.
    void TearDown() override {
        uart.close();
        pty.stop();
    }

    LogLines log;
    PtyPair pty;
    // Has to stay declared ahead of protocol, which is constructed from it: members are
    // initialised in declaration order.
    board::UART uart;
    TWN4Protocol protocol{uart};
};

}  // namespace

// One request: command runs a protocol call and returns whether it counts as successful, and line
// is the whole frame expected at the far end. A frame is 0x02, a two-byte length with the high
// byte first, the payload, and a check byte that is the XOR of length and payload. For the tag
// search that is 00 ^ 02 ^ 01 ^ 00 = 03.
struct FrameCase {
    const char* name;
    std::function<bool(TWN4Protocol&)> command;
    Bytes line;
};

// gtest finds this by argument-dependent lookup and prints the case name in place of a raw dump of
// the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Twn4Requests : public Twn4Line, public testing::WithParamInterface<FrameCase> {};

TEST_P(Twn4Requests, GoOnTheLineByteForByte) {
    const FrameCase& c = GetParam();
    // No simulated reader runs in this fixture, so the call under test could only wait for an
    // answer. Queueing a one-byte 0x00 payload first lets everything run on one thread; it works
    // only while a command leaves bytes that are already waiting in place.
    ASSERT_TRUE(pty.farWrite(twn4Frame({0x00})));  // the answer waits in the line already
    EXPECT_TRUE(c.command(protocol));
    EXPECT_EQ(pty.farRead(c.line.size(), 2000), c.line);
}

// The volume case asks for 150 and expects 0x64, which is 100, so the cap is applied in the
// protocol itself. The block case pins the byte order of the address: 0x01020304 goes out as 04 03
// 02 01, low byte first, with the data behind it. The APDU bytes follow the two command bytes
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Commands, Twn4Requests,
    testing::Values(
        FrameCase{"tag_search",
                  [](TWN4Protocol& p) {
                      // The result of the search is dropped on purpose: the queued 0x00 answer
                      // means no tag, so searchTag returns false although the request was sent
                      // correctly.
                      TWN4TagTypeE type{};
                      Bytes uid;
                      p.searchTag(type, uid);
                      return true;
                  },
                  {0x02, 0x00, 0x02, 0x01, 0x00, 0x03}},
        FrameCase{"volume_above_100", [](TWN4Protocol& p) { return p.setBeeperVolume(150); },
                  {0x02, 0x00, 0x03, 0x04, 0x07, 0x64, 0x64}},
        FrameCase{"version_query",
                  [](TWN4Protocol& p) {
                      zyl::String version;
                      return p.getVersionString(version);
                  },
                  {0x02, 0x00, 0x02, 0x00, 0x04, 0x06}},
        FrameCase{"bootloader_entry", [](TWN4Protocol& p) { return p.enterBootloader(); },
                  twn4Frame({0x00, 0x01})},
        FrameCase{"bootloader_block",
                  [](TWN4Protocol& p) {
                      const uint8_t data[] = {0xAA, 0xBB};
                      return p.writeBootloaderBlock(0x01020304, data, sizeof(data));
                  },
                  twn4Frame({0x00, 0x03, 0x04, 0x03, 0x02, 0x01, 0xAA, 0xBB})},
        FrameCase{"system_reset", [](TWN4Protocol& p) { return p.systemReset(); }, twn4Frame({0x00, 0x00})},
        FrameCase{"apdu",
                  [](TWN4Protocol& p) {
                      Bytes response;
                      return p.exchangeAPDU({0x90, 0x60, 0x00}, response);
                  },
                  twn4Frame({0x01, 0x12, 0x90, 0x60, 0x00})}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// One answer to a tag search. The type and uid are compared only when found is true, so refused
// cases leave them at 0 and empty. A null warning demands that nothing containing "TWN4:" was
// logged.
struct SearchCase {
    const char* name;
    Bytes reply;  // already in the line when the search is sent
    bool found;
    uint8_t type;
    Bytes uid;
    const char* warning;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class Twn4SearchReplies : public Twn4Line, public testing::WithParamInterface<SearchCase> {};

TEST_P(Twn4SearchReplies, AreTakenOrRefused) {
    const SearchCase& c = GetParam();
    // The silence case has no bytes to queue, so searchTag has to give up by itself and return
    // false.
    if (!c.reply.empty()) {
        ASSERT_TRUE(pty.farWrite(c.reply));
    }
    TWN4TagTypeE type{};
    Bytes uid;
    EXPECT_EQ(protocol.searchTag(type, uid), c.found);
    if (c.found) {
        EXPECT_EQ(static_cast<uint8_t>(type), c.type);
        EXPECT_EQ(uid, c.uid);
    }
    if (c.warning != nullptr) {
        EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning));
    } else {
        // No tag and no answer are ordinary results of polling and must stay quiet; a warning for
        // each of them would repeat with every search.
        EXPECT_FALSE(log.contains("TWN4:"));
    }
}

// The proper check byte for this payload is 00 ^ 03 ^ 04 ^ 12 ^ 34 = 21; flipping its lowest bit
// gives 20, so the frame is well formed in everything but the checksum.
Bytes badChecksum() {
    Bytes frame = twn4Frame({0x04, 0x12, 0x34});
    frame.back() ^= 0x01;
    return frame;
}

// In the first reply the payload 04 12 34 splits into tag type 4 and UID 12 34. Bytes ahead of
// 0x02 are skipped without a warning. The length 0x1001 is 4097, one over the limit, and that
// reply ends after the length, so the refusal cannot depend on a payload arriving.
INSTANTIATE_TEST_SUITE_P(
    Replies, Twn4SearchReplies,
    testing::Values(
        SearchCase{"desfire_tag", {0x02, 0x00, 0x03, 0x04, 0x12, 0x34, 0x21}, true, 4, {0x12, 0x34}, nullptr},
        SearchCase{"garbage_before_stx", {0x41, 0x42, 0x02, 0x00, 0x03, 0x04, 0x12, 0x34, 0x21}, true, 4, {0x12, 0x34},
                   nullptr},
        SearchCase{"no_tag", twn4Frame({0x00}), false, 0, {}, nullptr},
        SearchCase{"length_over_4096", {0x02, 0x10, 0x01}, false, 0, {}, "exceeds maximum"},
        SearchCase{"bad_checksum", badChecksum(), false, 0, {}, "BCC mismatch"},
        SearchCase{"silence", {}, false, 0, {}, nullptr}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

namespace {

// The reader driver with its device at /dev/ttyACM<n> of a scratch root.
class Twn4Reader : public testing::Test {
protected:
    // The root prefix is process-wide state, so the old value is saved here and put back in
    // TearDown. No device node exists yet; a test decides with plugIn() whether and where one
    // appears.
    void SetUp() override {
        m_previousRoot = zyl::fs::rootPrefix();
        zyl::fs::setRootPrefix(root.path());
        fs::create_directories(root / "dev");
        ASSERT_TRUE(pty.start());
    }
    // The reader goes first, so that its worker is finished with the port before the simulated
    // peer and the pty disappear. The prefix is restored last, when nothing looks up paths under
    // the scratch root any more.
    void TearDown() override {
        reader.reset();
        sim.stop();
        pty.stop();
        zyl::fs::setRootPrefix(m_previousRoot);
    }

    // The node is a symlink to the near end of the pty, so opening it under the scratch root
    // reaches the simulated reader. Mode and version of the simulation are set before this call,
    // since it starts answering here.
    void plugIn(int node = 0) {
        fs::create_symlink(pty.nearPath(), root / ("dev/ttyACM" + std::to_string(node)));
        sim.start();
    }
    // Events are attached before the hardware is configured; attached later, they could miss the
    // first Online state that several tests compare.
    ElatecTWN4_Serial& makeReader(const std::string& path = "/dev/ttyS0") {
        reader = std::make_unique<ElatecTWN4_Serial>(path);
        events.attach(*reader);
        return *reader;
    }
    // Configuring must return Ok even when no device is plugged in, which
    // WithoutADeviceTheWorkerStillRuns depends on. The default path is deliberately not a ttyACM
    // node.
    ElatecTWN4_Serial& startReader(const std::string& path = "/dev/ttyS0") {
        ElatecTWN4_Serial& r = makeReader(path);
        EXPECT_EQ(r.configureHardwareCustom(), zyl::ErrorE::Ok);
        return r;
    }
    // Counts from the number of searches seen at the moment of the call, so it proves that the
    // worker is polling now and not merely that it polled earlier.
    bool waitSearches(size_t more) {
        const size_t target = sim.searches() + more;
        return eventually([&] { return sim.searches() >= target; }, 5000);
    }

    LogLines log;
    testdir::ScratchDir root;
    PtyPair pty;
    // Holds on to pty, so it must be declared after it.
    SimTwn4 sim{pty};
    ReaderEvents events;
    std::unique_ptr<ElatecTWN4_Serial> reader;

private:
    fs::path m_previousRoot;
};

}  // namespace

TEST_F(Twn4Reader, StartsInSimpleProtocolAndReportsEveryCardItSees) {
    plugIn();
    ElatecTWN4_Serial& r = startReader();
    EXPECT_FALSE(r.asciiMode());
    EXPECT_EQ(std::string(r.firmwareVersion().c_str()), "TWN4/B1.64/NCF4.06/PRS1.04");
    EXPECT_TRUE(log.contains("ELATEC TWN4 firmware (Simple Protocol): TWN4/B1.64/NCF4.06/PRS1.04"));
    // Starting the reader sends the volume once, as 0x64, which is 100.
    EXPECT_EQ(sim.count({0x04, 0x07, 0x64}), 1u);
    EXPECT_EQ(r.state(), RFIDConnectionStateE::Online);

    struct Card {
        uint8_t type;
        Bytes uid;
        std::string text;
    };
    // The reported text depends on the tag type: type 4 gets the prefix DF:, type 7 gets V: and
    // type 1 none, each followed by the UID in uppercase hex.
    for (const Card& card : {Card{4, {0x12, 0x34}, "DF:1234"}, Card{7, {0xE0, 0x04, 0x01, 0x50}, "V:E0040150"},
                             Card{1, {0x04, 0xA2, 0x3B, 0x1C}, "04A23B1C"}}) {
        SCOPED_TRACE(card.text);
        sim.setTag({card.type, card.uid});
        // Every search that sees the card reports it again.
        ASSERT_TRUE(eventually([&] { return events.cardCount(card.text) >= 2; }, 5000));
        sim.clearTag();
        // One more search after the tag is cleared means that the previous answer has been dealt
        // with, so the count taken next is stable. Three further searches then have to leave it
        // unchanged.
        ASSERT_TRUE(waitSearches(1));
        const size_t seen = events.cards().size();
        ASSERT_TRUE(waitSearches(3));
        EXPECT_EQ(events.cards().size(), seen);
    }
    // Taking a card away produces no removal event; the reports simply stop.
    EXPECT_EQ(events.removed(), 0u);
    EXPECT_EQ(events.states(), std::vector<RFIDConnectionStateE>{RFIDConnectionStateE::Online});
}

TEST_F(Twn4Reader, VolumeIsCappedAndSentWhileOnline) {
    plugIn();
    ElatecTWN4_Serial& r = startReader();
    r.setVolume(30);
    r.setVolume(150);
    EXPECT_EQ(r.volume(), 100u);
    EXPECT_EQ(sim.count({0x04, 0x07, 0x1E}), 1u);
    // One of the two comes from the start and the other from setVolume(150) after capping; 30 went
    // out as 0x1E.
    EXPECT_EQ(sim.count({0x04, 0x07, 0x64}), 2u);
}

// The protocol is chosen by whether the version query is answered, not by what the answer says:
// both answering readers stay in the simple protocol, and only the silent one falls back to ASCII.
// All three must end up Online.
struct StartCase {
    const char* name;
    SimTwn4::Mode mode;
    const char* version;
    bool ascii;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class Twn4StartMode : public Twn4Reader, public testing::WithParamInterface<StartCase> {};

TEST_P(Twn4StartMode, IsChosenByTheVersionAnswer) {
    const StartCase& c = GetParam();
    sim.setMode(c.mode);
    sim.setVersion(c.version);
    plugIn();
    ElatecTWN4_Serial& r = startReader();
    EXPECT_EQ(r.asciiMode(), c.ascii);
    EXPECT_EQ(log.contains("using Standard/ASCII mode"), c.ascii);
    EXPECT_EQ(events.states(), std::vector<RFIDConnectionStateE>{RFIDConnectionStateE::Online});
}

INSTANTIATE_TEST_SUITE_P(Readers, Twn4StartMode,
                         testing::Values(StartCase{"answers", SimTwn4::Mode::Answer, "TWN4/B1.64", false},
                                         StartCase{"answers_empty", SimTwn4::Mode::Answer, "", false},
                                         StartCase{"silent", SimTwn4::Mode::Silent, "", true}),
                         [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// With the simulation silent, the test writes to the far end itself and plays a reader that sends
// text on its own accord.
TEST_F(Twn4Reader, AsciiModeTakesWholeLinesOfHexDigits) {
    sim.setMode(SimTwn4::Mode::Silent);
    plugIn();
    ElatecTWN4_Serial& r = startReader();
    ASSERT_TRUE(r.asciiMode());

    struct Line {
        std::string sent;
        std::vector<std::string> reported;
    };
    // A refused line leaves no trace to wait for. A valid line sent after it does: once the
    // sentinel is reported, the line before it has been processed, and the exact list shows
    // whether it was reported too.
    const std::string sentinel = "DEADBEEF";
    // Lines of 8 and 20 digits are reported, in uppercase. Those of 3, 9, 22 and 34 digits are
    // dropped, as is one with spaces between the digits, while the leading zz is stripped and the
    // rest kept. The \n after \r in the first line must not yield a second report.
    for (const Line& line : {Line{"04a23b1c\r\n", {"04A23B1C"}}, Line{"ABC\r", {}},
                             Line{std::string(34, '1') + "\r", {}}, Line{"12 34 56 78\r", {}},
                             Line{"123456789\r", {}}, Line{"12345678901234567890\n", {"12345678901234567890"}},
                             Line{"1234567890123456789012\n", {}}, Line{"zz1234abcd\r", {"1234ABCD"}}}) {
        SCOPED_TRACE(line.sent);
        events.clear();
        ASSERT_TRUE(pty.farWrite(Bytes(line.sent.begin(), line.sent.end())));
        ASSERT_TRUE(pty.farWrite(Bytes(sentinel.begin(), sentinel.end())));
        ASSERT_TRUE(pty.farWrite({'\r'}));
        ASSERT_TRUE(eventually([&] { return events.cardCount(sentinel) == 1; }, 5000));
        std::vector<std::string> expected = line.reported;
        expected.push_back(sentinel);
        EXPECT_EQ(events.cards(), expected);
    }
}

struct NodeCase {
    const char* name;
    const char* configured;
    int node;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class Twn4NodeSearch : public Twn4Reader, public testing::WithParamInterface<NodeCase> {};

TEST_P(Twn4NodeSearch, FindsTheReaderOnItsCdcNodeWhateverTheConfiguredPath) {
    const NodeCase& c = GetParam();
    // A configured node that is not a CDC node exists but is never opened.
    testdir::writeFile(root / "dev/ttyS1", "");
    plugIn(c.node);
    ElatecTWN4_Serial& r = startReader(c.configured);
    EXPECT_EQ(r.devicePath(), fs::path("/dev/ttyACM" + std::to_string(c.node)));
    EXPECT_FALSE(log.contains("ttyS1"));
    // startReader() has already set the worker going, so a second start is refused.
    EXPECT_FALSE(r.start());
}

INSTANTIATE_TEST_SUITE_P(Paths, Twn4NodeSearch,
                         testing::Values(NodeCase{"other_acm_node", "/dev/ttyACM3", 0},
                                         NodeCase{"serial_node", "/dev/ttyS1", 0},
                                         NodeCase{"default_path", "/dev/ttyS0", 2}),
                         [](const testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

TEST_F(Twn4Reader, WithoutADeviceTheWorkerStillRuns) {
    ElatecTWN4_Serial& r = startReader();
    EXPECT_TRUE(r.running());
    EXPECT_EQ(log.count("RFID: could not open serial port, worker will retry via reconnect"), 1u);
    // With no node present the search ends on the last path it tried, ttyACM31, and ASCII mode is
    // what remains when nobody answers the version query.
    EXPECT_EQ(r.devicePath(), fs::path("/dev/ttyACM31"));
    EXPECT_TRUE(r.asciiMode());
    r.deinitHardwareCustom();
    EXPECT_FALSE(r.running());
}

TEST_F(Twn4Reader, AnUnpluggedReaderGoesOfflineOnceAndIsFoundAgain) {
    plugIn();
    startReader();
    ASSERT_TRUE(waitSearches(1));

    sim.stop();
    pty.stop();
    // The first state is the Online of the start, so a second entry means that the loss was
    // noticed.
    ASSERT_TRUE(eventually([&] { return events.states().size() >= 2; }, 5000));
    EXPECT_TRUE(log.contains("RFID reader OFFLINE (serial path gone)"));

    // The symlink from plugIn() is still in place, so the restarted pty has to come back under the
    // same near path for the node to lead to it again.
    ASSERT_TRUE(pty.start());
    sim.start();
    ASSERT_TRUE(eventually([&] { return events.states().size() >= 3; }, 20000));
    EXPECT_EQ(events.states(), (std::vector<RFIDConnectionStateE>{RFIDConnectionStateE::Online,
                                                                  RFIDConnectionStateE::Offline,
                                                                  RFIDConnectionStateE::Online}));
    EXPECT_TRUE(waitSearches(1));
}

TEST_F(Twn4Reader, TheWorkerKeepsOffThePortWhileAnUpdateRuns) {
    plugIn();
    ElatecTWN4_Serial& r = startReader();
    ASSERT_TRUE(waitSearches(1));
    // The image lies where the updater looks for a local copy, so no download is needed. Its 4096
    // bytes make 16 blocks of 256.
    const fs::path image = rfid::ElatecFirmwareUpdater::localImagePath("2.0.0");
    fs::create_directories(image.parent_path());
    testdir::writeFile(image, std::string(4096, '\x5A'));

    rfid::ElatecFirmwareUpdater(r.protocol()).checkAndUpdate(r.firmwareVersion());
    EXPECT_TRUE(log.contains("RFID FW: update successful — now running 2.0.0"));

    // A copy, because the worker goes on adding commands while the iterators below are in use.
    const std::vector<Bytes> commands = sim.commands();
    const auto entry = std::find(commands.begin(), commands.end(), Bytes{0x00, 0x01});
    // Searched from the back because the version query 00 04 is also sent at the start, before the
    // update; a forward search would find that one. check.base() points just past the match, so
    // the range from entry runs through the final version check.
    const auto check = std::find(commands.rbegin(), commands.rend(), Bytes{0x00, 0x04});
    ASSERT_NE(entry, commands.end());
    ASSERT_NE(check, commands.rend());
    // No tag search may fall between bootloader entry and the version check, although the worker
    // shares the protocol object with the updater. The reset 00 00 appears exactly once in that
    // range.
    EXPECT_EQ(std::count(entry, check.base(), Bytes{0x01, 0x00}), 0);
    EXPECT_EQ(std::count(entry, check.base(), Bytes{0x00, 0x00}), 1);
    EXPECT_TRUE(waitSearches(1));
}
