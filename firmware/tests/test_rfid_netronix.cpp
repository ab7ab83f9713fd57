// Netronix readers on an RS485 bus: the bus worker on a socat pty pair, a simulated reader on
// the far end.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "drivers/board/rs485.h"
#include "drivers/rfid/netronix_rs485.h"
#include "support/log_lines.h"
#include "support/netronix_peer.h"
#include "support/pty_pair.h"
#include "support/reader_events.h"

namespace board = zyl::driver::board;
namespace rfid = zyl::driver::rfid;
using rfid::NetronixD4R_RS485;
using rfid::RFIDConnectionStateE;
using testsupport::Bytes;
using testsupport::eventually;
using testsupport::LogLines;
using testsupport::netronixCardFrame;
using testsupport::netronixFrame;
using testsupport::netronixNoCardFrame;
using testsupport::PtyPair;
using testsupport::ReaderEvents;
using testsupport::SimNetronix;

namespace {

constexpr uint8_t kAddress = 1;

board::UARTConfig lineConfig() {
    board::UARTConfig config;
    config.baudRate = 9600;
    return config;
}

class NetronixOnBus : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.start());
        bus = std::make_shared<board::RS485>();
        ASSERT_TRUE(bus->start(pty.nearPath(), lineConfig()));
        sim.start();
        reader = std::make_unique<NetronixD4R_RS485>(*bus, kAddress);
        events.attach(*reader);
        bus->attachSlave(reader.get());
    }
    void TearDown() override {
        reader.reset();
        bus->stop();
        sim.stop();
        pty.stop();
    }

    // Waits until the reader has sent `more` further card reads.
    bool waitReads(size_t more, long timeoutMs = 10000) {
        const size_t target = sim.reads() + more;
        return eventually([&] { return sim.reads() >= target; }, timeoutMs);
    }

    LogLines log;
    PtyPair pty;
    std::shared_ptr<board::RS485> bus;
    SimNetronix sim{pty, kAddress};
    ReaderEvents events;
    std::unique_ptr<NetronixD4R_RS485> reader;
};

}  // namespace

TEST(NetronixFrames, RequestsCarryTheReadersAddressAndAValidCrc) {
    uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(NetronixD4R_RS485::calcCRC(check, sizeof(check)), 0x31C3);

    auto bus = std::make_shared<board::RS485>();
    NetronixD4R_RS485 first(*bus, 1);
    NetronixD4R_RS485 second(*bus, 2);
    EXPECT_EQ(first.createReadCardPacket(), (Bytes{0x01, 0x05, 0x12, 0xFA, 0xB6}));
    EXPECT_NE(first.createReadCardPacket(), second.createReadCardPacket());

    for (NetronixD4R_RS485* reader : {&first, &second}) {
        for (const Bytes& request : {reader->createConfigPacket(), reader->createSetTransponderTypePacket(),
                                     reader->createBuzzerVolumeConfigPacket(), reader->createReadCardPacket()}) {
            ASSERT_GE(request.size(), 5u);
            EXPECT_EQ(request[0], reader->address());
            EXPECT_EQ(request[1], request.size());
            const Bytes body(request.begin(), request.end() - 2);
            EXPECT_EQ(netronixFrame(request[0], request[2], Bytes(body.begin() + 3, body.end())), request);
        }
    }
}

struct DecodeCase {
    const char* name;
    Bytes response;
    std::vector<std::string> cards;
    size_t removed;
    const char* warning;  // nullptr: none expected
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class NetronixDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(NetronixDecode, ReportsWhatTheResponseSays) {
    const DecodeCase& c = GetParam();
    LogLines log;
    auto bus = std::make_shared<board::RS485>();
    NetronixD4R_RS485 reader(*bus, kAddress);
    ReaderEvents events;
    events.attach(reader);

    reader.processReadCardPacketResponse(c.response);

    EXPECT_EQ(events.cards(), c.cards);
    EXPECT_EQ(events.removed(), c.removed);
    if (c.warning != nullptr) {
        EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning));
    } else {
        EXPECT_FALSE(log.contains("[rfid]"));
    }
}

Bytes withByte(Bytes frame, size_t index, uint8_t value) {
    frame[index] = value;
    return frame;
}

// An answer whose length byte is `length` and whose CRC is right.
Bytes withLengthByte(Bytes frame, uint8_t length) {
    frame.resize(frame.size() - 2);
    frame[1] = length;
    const uint16_t crc = testsupport::xmodemCrc(frame);
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Responses, NetronixDecode,
    testing::Values(
        DecodeCase{"eight digits", netronixCardFrame(kAddress, {0x78, 0x56, 0x34, 0x12, 0x00}), {"12345678"}, 0, nullptr},
        DecodeCase{"leading zeros go", netronixCardFrame(kAddress, {0x01, 0x00, 0x00, 0x00, 0x00}), {"1"}, 0, nullptr},
        DecodeCase{"all zero stays whole", netronixCardFrame(kAddress, {0, 0, 0, 0, 0}), {"0000000000"}, 0, nullptr},
        DecodeCase{"top byte dropped", netronixCardFrame(kAddress, {0xAB, 0xCD, 0x00, 0x00, 0x99}), {"CDAB"}, 0, nullptr},
        DecodeCase{"no card", netronixNoCardFrame(kAddress), {}, 1, nullptr},
        DecodeCase{"damaged no card", withByte(netronixNoCardFrame(kAddress), 3, 0x77), {}, 0,
                   "Invalid packet response CRC"},
        DecodeCase{"no card of another reader", netronixNoCardFrame(2), {}, 0, "Unexpected packet response id"},
        DecodeCase{"no card with a wrong length byte", withLengthByte(netronixNoCardFrame(kAddress), 0x08), {}, 0,
                   "Invalid packet response size"},
        DecodeCase{"nine bytes", netronixFrame(kAddress, 0x13, {1, 2, 3, 4}), {}, 0, nullptr},
        DecodeCase{"unsuccessful", netronixCardFrame(kAddress, {1, 2, 3, 4, 5}, 0x00), {}, 0, "not successful"},
        DecodeCase{"other reader", netronixCardFrame(2, {1, 2, 3, 4, 5}), {}, 0, "Unexpected packet response id"},
        DecodeCase{"damaged", withByte(netronixCardFrame(kAddress, {1, 2, 3, 4, 5}), 6, 0x77), {}, 0,
                   "Invalid packet response CRC"},
        DecodeCase{"wrong command", netronixFrame(kAddress, 0x14, {0, 0, 1, 2, 3, 4, 5, 0xFF}), {}, 0,
                   "Invalid packet response command"},
        DecodeCase{"wrong length byte", withLengthByte(netronixCardFrame(kAddress, {1, 2, 3, 4, 5}), 0x0C), {}, 0,
                   "Invalid packet response size"}),
    [](const testing::TestParamInfo<DecodeCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST_F(NetronixOnBus, ConfiguresThenPollsForCards) {
    ASSERT_TRUE(waitReads(3));
    const std::vector<uint8_t> commands = sim.commands();
    ASSERT_GE(commands.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(commands.begin(), commands.begin() + 4), (std::vector<uint8_t>{0x58, 0x02, 0xD8, 0x12}));
    EXPECT_EQ(sim.badRequests(), 0u);
    EXPECT_TRUE(log.contains("RFID hardware configured"));
    EXPECT_EQ(events.states(), std::vector<RFIDConnectionStateE>{RFIDConnectionStateE::Online});
    EXPECT_GE(events.removed(), 1u);
    EXPECT_TRUE(events.cards().empty());
}

TEST_F(NetronixOnBus, ACardArrivesAndLeaves) {
    ASSERT_TRUE(waitReads(1));
    sim.setCard({0x78, 0x56, 0x34, 0x12, 0x00});
    ASSERT_TRUE(eventually([&] { return events.cardCount("12345678") >= 2; }, 5000));

    sim.clearCard();
    const size_t removedAtClear = events.removed();
    ASSERT_TRUE(eventually([&] { return events.removed() > removedAtClear; }, 5000));
    const size_t cards = events.cards().size();
    ASSERT_TRUE(waitReads(3));
    EXPECT_EQ(events.cards().size(), cards);
    EXPECT_TRUE(log.contains("NETRONIX READ CARD UID: 12345678"));
}

TEST_F(NetronixOnBus, ASilentReaderGoesOfflineOnceAndComesBack) {
    ASSERT_TRUE(waitReads(1));
    sim.setMode(SimNetronix::Mode::Silent);
    ASSERT_TRUE(waitReads(2, 30000));
    ASSERT_TRUE(eventually([&] { return events.states().size() >= 2; }, 20000));
    // A reply already on the line when the reader fell silent may still arrive late under load,
    // so only the first transitions are fixed: online, then offline once.
    const auto states = events.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(std::vector<RFIDConnectionStateE>(states.begin(), states.begin() + 2),
              (std::vector<RFIDConnectionStateE>{RFIDConnectionStateE::Online, RFIDConnectionStateE::Offline}));

    sim.setMode(SimNetronix::Mode::Answer);
    ASSERT_TRUE(eventually([&] { return events.states().size() >= 3; }, 30000));
    EXPECT_EQ(events.states().back(), RFIDConnectionStateE::Online);
}

struct GarbageCase {
    const char* name;
    Bytes answer;
    const char* warning;  // nullptr: dropped without a warning
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class NetronixGarbage : public NetronixOnBus, public testing::WithParamInterface<GarbageCase> {};

TEST_P(NetronixGarbage, IsDroppedAndTheNextAnswerIsRead) {
    const GarbageCase& c = GetParam();
    ASSERT_TRUE(waitReads(1));
    sim.setCustomAnswer(c.answer);
    sim.setMode(SimNetronix::Mode::Custom);
    ASSERT_TRUE(waitReads(3));
    if (c.warning != nullptr) {
        EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning));
    }
    EXPECT_TRUE(events.cards().empty());

    sim.setCard({0x44, 0x33, 0x22, 0x11, 0x00});
    sim.setMode(SimNetronix::Mode::Answer);
    ASSERT_TRUE(eventually([&] { return events.cardCount("11223344") >= 1; }, 5000));
}

Bytes oversized() {
    Bytes frame{kAddress, 0xFF};
    frame.resize(255, 0x5A);
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NetronixGarbage,
    testing::Values(GarbageCase{"noise", {0x55, 0x09, 0xAA, 0x13, 0x37, 0x00, 0x42, 0x99, 0x10}, nullptr},
                    GarbageCase{"longer_than_the_buffer", oversized(), "exceeds the receive buffer"},
                    GarbageCase{"another_readers_card", netronixCardFrame(2, {1, 2, 3, 4, 5}),
                                "Unexpected packet response id"}),
    [](const testing::TestParamInfo<GarbageCase>& info) { return std::string(info.param.name); });
