// Modbus RTU meters against a libmodbus RTU server on the far end of a pty pair.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivers/board/rs485.h"
#include "drivers/energymeter/energymeter_rs485.h"
#include "support/log_lines.h"
#include "support/meter_recorder.h"
#include "support/modbus_rtu_peer.h"
#include "support/pty_pair.h"

namespace em = zyl::driver::energymeter;
namespace board = zyl::driver::board;
using em::ConnectionStateE;
using em::Measurement;
using em::ModbusFunctionE;
using testsupport::eventually;
using testsupport::LogLines;
using testsupport::MeterRecorder;
using testsupport::ModbusRtuPeer;
using testsupport::PeerReply;
using testsupport::PtyPair;
using zyl::ErrorE;

namespace {

// The address the peer answers to, and the default address of drivers made by add(). A driver with
// another address gets no reply.
constexpr uint8_t kPeerSlave = 1;

board::UARTConfig lineConfig() {
    board::UARTConfig config;
    config.baudRate = 115200;
    return config;
}

// Compares with EXPECT_FLOAT_EQ, which allows a few units in the last place, because some values
// are scaled on the way: a raw 12345 becomes 12.345. Tests that compare two copies of one stored
// reading use plain equality instead.
void expectMeasurement(const Measurement& actual, const Measurement& expected) {
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        EXPECT_FLOAT_EQ(actual.lines[i].current, expected.lines[i].current);
        EXPECT_FLOAT_EQ(actual.lines[i].voltage, expected.lines[i].voltage);
        EXPECT_FLOAT_EQ(actual.lines[i].frequency, expected.lines[i].frequency);
        EXPECT_FLOAT_EQ(actual.lines[i].powerFactor, expected.lines[i].powerFactor);
    }
    EXPECT_FLOAT_EQ(actual.totalPower, expected.totalPower);
    EXPECT_FLOAT_EQ(actual.totalEnergy, expected.totalEnergy);
}

// The near end of the pty is a started bus; the far end is the meter.
class RtuTest : public testing::Test {
protected:
    void SetUp() override {
        logging::setLevel(spdlog::level::trace);
        ASSERT_TRUE(pty.start());
        bus = std::make_shared<board::RS485>();
        ASSERT_TRUE(bus->start(pty.nearPath(), lineConfig()));
    }
    // The order matters: the drivers hold a reference to the bus, so they go before it, and both
    // ends of the line are closed before the pty itself. The pointers are checked because SetUp
    // may have stopped early and some tests start no peer.
    void TearDown() override {
        drivers.clear();
        if (bus) bus->stop();
        if (peer) peer->stop();
        pty.stop();
    }

    // Not part of SetUp, because the frame tests need the far end free to read the raw bytes. It
    // uses EXPECT_TRUE since the ASSERT macros cannot be used in a function that returns a value.
    ModbusRtuPeer& startPeer() {
        peer = std::make_unique<ModbusRtuPeer>(pty.farPath(), kPeerSlave);
        EXPECT_TRUE(peer->start());
        return *peer;
    }

    // Makes a driver on the fixture's bus and wires it to the recorder. It is not attached, so the
    // test calls its methods directly until it calls attach(). The returned reference is valid
    // until drivers is cleared.
    template <typename T>
    T& add(uint8_t address = kPeerSlave, long periodMs = 1000) {
        auto driver =
            std::make_unique<T>(*bus, address, zyl::time::Millis(periodMs), em::UsageE::evse_monitor);
        // Taken before the move, which leaves the local pointer null. The object itself stays
        // where it is, even when the vector grows.
        T& ref = *driver;
        recorder.wire(ref);
        drivers.push_back(std::move(driver));
        return ref;
    }

    LogLines log;
    PtyPair pty;
    std::shared_ptr<board::RS485> bus;
    std::unique_ptr<ModbusRtuPeer> peer;
    MeterRecorder recorder;
    std::vector<std::unique_ptr<em::EnergymeterRS485Base>> drivers;
};

}  // namespace

// 0x4B37 is the published check value of CRC-16/MODBUS for the digits 1 to 9. The array is written
// as single characters so that sizeof gives 9, without a terminating zero.
TEST(ModbusCrc, CheckValueOfTheStandard) {
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(em::modbusRtuCrc16(text, sizeof(text)), 0x4B37);
}

// The expected bytes are the slave address, the function, the first register, the quantity of 2
// and the CRC. Register and quantity go high byte first, the CRC low byte first: 0x5002 is sent as
// 50 02, but a CRC of 0xCB71 as 71 CB.
struct FrameCase {
    friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    ModbusFunctionE function;
    uint16_t first;
    std::vector<uint8_t> bytes;
};

class RtuRequestFrames : public RtuTest, public testing::WithParamInterface<FrameCase> {};

// No server on the far end: the test reads what the driver sends.
TEST_P(RtuRequestFrames, AreSentByteForByte) {
    const FrameCase& c = GetParam();
    auto& meter = add<em::EastronSDM630_RS485>();
    uint16_t values[2] = {};
    // With nobody answering, the read ends in a timeout. The request stays buffered in the pty and
    // is collected afterwards.
    EXPECT_EQ(meter.readRegisters(c.function, c.first, 2, values), ErrorE::Timeout);
    EXPECT_EQ(pty.farRead(8, 1000), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, RtuRequestFrames,
                         testing::Values(FrameCase{"InputAt0",
                                                   ModbusFunctionE::ReadInputRegisters,
                                                   0x0000,
                                                   {0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x71, 0xCB}},
                                         FrameCase{"HoldingAt5002",
                                                   ModbusFunctionE::ReadHoldingRegisters,
                                                   0x5002,
                                                   {0x01, 0x03, 0x50, 0x02, 0x00, 0x02, 0x74, 0xCB}}),
                         [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// One scripted reply, with the result and the log text it must lead to. Name and PrintTo serve the
// generated test names and failure messages.
struct TransactionCase {
    friend void PrintTo(const TransactionCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    uint8_t driverAddress;
    PeerReply reply;
    ErrorE result;
    const char* logged;
};

class RtuTransactions : public RtuTest, public testing::WithParamInterface<TransactionCase> {};

TEST_P(RtuTransactions, EndAsTheReplyDeserves) {
    const TransactionCase& c = GetParam();
    // The peer listens at address 1 in each case, so the case with driver address 7 sees a silent
    // line although the reply is set to Answer.
    ModbusRtuPeer& server = startPeer();
    server.setInput(0, 0x4366);
    server.setInput(1, 0x0000);
    server.answerAll(c.reply);
    auto& meter = add<em::EastronSDM630_RS485>(c.driverAddress);

    // Recognisable fillers: after a failed read both must still be there, which shows that the
    // caller's buffer is written on success alone.
    uint16_t values[2] = {0xAAAA, 0xBBBB};
    EXPECT_EQ(meter.readRegisters(ModbusFunctionE::ReadInputRegisters, 0, 2, values), c.result);
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    if (c.result == ErrorE::Ok) {
        EXPECT_EQ(values[0], 0x4366);
        EXPECT_EQ(values[1], 0x0000);
        EXPECT_EQ(meter.errorCount(), 0u);
    } else {
        EXPECT_EQ(values[0], 0xAAAA);
        EXPECT_EQ(values[1], 0xBBBB);
        // Whatever the kind of failure, one failed transaction adds one error, and a good one
        // leaves the count at 0.
        EXPECT_EQ(meter.errorCount(), 1u);
    }
}

// A good reply to two registers has 9 bytes: address, function, byte count 4, four data bytes and
// two CRC bytes. Cut after 6 it is an incomplete response, a ReadError; cut after 3 it still
// counts as a timeout. An exception reply carries the function with its top bit set, so 0x04 comes
// back as 0x84.
INSTANTIATE_TEST_SUITE_P(
    Table, RtuTransactions,
    testing::Values(
        TransactionCase{"Answer", 1, {PeerReply::Answer}, ErrorE::Ok, "RS485 EM [id=1]: device ONLINE"},
        TransactionCase{"Exception",
                        1,
                        {PeerReply::Exception, 0x02},
                        ErrorE::ProtocolError,
                        "RS485 EM: Modbus exception: function=0x84 code=0x2"},
        TransactionCase{"ReplyFromAnotherSlave",
                        1,
                        {PeerReply::WrongSlave},
                        ErrorE::ProtocolError,
                        "RS485 EM: Wrong slave ID in response (2 vs 1)"},
        TransactionCase{"ReplyToAnotherFunction",
                        1,
                        {PeerReply::WrongFunction},
                        ErrorE::ProtocolError,
                        "RS485 EM: Wrong function in response"},
        TransactionCase{"WrongByteCount",
                        1,
                        {PeerReply::WrongByteCount},
                        ErrorE::ProtocolError,
                        "RS485 EM: Wrong byte count in response (6 vs 4)"},
        TransactionCase{"CorruptCrc", 1, {PeerReply::BadCrc}, ErrorE::CRCError, "RS485 EM: CRC mismatch (0x"},
        TransactionCase{"CutAfterSixOfNine",
                        1,
                        {PeerReply::Truncated, 0, 6},
                        ErrorE::ReadError,
                        "RS485 EM: Incomplete response"},
        TransactionCase{"CutAfterThree",
                        1,
                        {PeerReply::Truncated, 0, 3},
                        ErrorE::Timeout,
                        "RS485 EM: Response timeout (got 3 bytes)"},
        TransactionCase{
            "Silent", 1, {PeerReply::Silent}, ErrorE::Timeout, "RS485 EM: Response timeout (got 0 bytes)"},
        TransactionCase{"NoMeterAtThatAddress",
                        7,
                        {PeerReply::Answer},
                        ErrorE::Timeout,
                        "RS485 EM: Response timeout (got 0 bytes)"}),
    [](const testing::TestParamInfo<TransactionCase>& info) { return info.param.name; });

// The registers join to 0x43660000. As an IEEE float that is an exponent of 134 - 127 = 7 and a
// fraction of 1.796875, so 128 * 1.796875 = 230. With the low word first the result would be a
// tiny number close to 0.
TEST_F(RtuTest, ReadFloatJoinsTwoRegistersHighFirst) {
    ModbusRtuPeer& server = startPeer();
    server.setInput(0, 0x4366);
    server.setInput(1, 0x0000);
    auto& meter = add<em::EastronSDM630_RS485>();
    float value = 0.0f;
    ASSERT_EQ(meter.readFloat(0, value), ErrorE::Ok);
    EXPECT_FLOAT_EQ(value, 230.0f);
}

TEST_F(RtuTest, QuantityOutsideOneTo125SendsNothingAndCountsNothing) {
    ModbusRtuPeer& server = startPeer();
    auto& meter = add<em::EastronSDM630_RS485>();
    // One more than the limit, so the buffer is large enough for both refused quantities and the
    // accepted 125.
    uint16_t values[126] = {};
    for (uint16_t quantity : {uint16_t{0}, uint16_t{126}}) {
        EXPECT_EQ(meter.readRegisters(ModbusFunctionE::ReadHoldingRegisters, 0x10, quantity, values),
                  ErrorE::InvalidArgument);
        // A bad argument says nothing about the meter, so it must not bring the device closer to
        // going offline.
        EXPECT_EQ(meter.errorCount(), 0u);
    }
    ASSERT_EQ(meter.readRegisters(ModbusFunctionE::ReadHoldingRegisters, 0x20, 125, values), ErrorE::Ok);
    const auto seen = server.requests();
    // Just the valid read has reached the peer, which proves that the two refused ones sent
    // nothing. The different start addresses, 0x10 and 0x20, tell them apart.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, 0x20);
    EXPECT_EQ(seen[0].quantity, 125);
}

TEST_F(RtuTest, StaleBytesOnTheLineAreDroppedBeforeTheRequest) {
    ModbusRtuPeer& server = startPeer();
    server.setInput(0, 0x1234);
    auto& meter = add<em::EastronSDM630_RS485>();
    // Leftovers of an earlier exchange: a reply that came too late.
    ASSERT_TRUE(pty.farWrite({0x01, 0x04, 0x02, 0x55, 0x55, 0x00, 0x00}));
    // Waits until the whole leftover, 7 bytes, is in the receive buffer before the request is
    // made. It is as long as a real reply to a one-register read, so a driver that kept it would
    // take it for the answer and not return 0x1234.
    ASSERT_TRUE(eventually([&] { return meter.available() >= 7; }, 2000));
    uint16_t value = 0;
    ASSERT_EQ(meter.readRegisters(ModbusFunctionE::ReadInputRegisters, 0, 1, &value), ErrorE::Ok);
    EXPECT_EQ(value, 0x1234);
}

// Online after a good exchange; the fifth failure in a row makes it offline, once; the next
// good exchange brings it back with the last complete reading.
TEST_F(RtuTest, OfflineOnTheFifthFailureInARowOnlineOnTheFirstSuccess) {
    ModbusRtuPeer& server = startPeer();
    // Atomic because the policy runs on another thread: the test thread is blocked in readFloat()
    // while the peer chooses its reply.
    std::atomic<bool> fail{false};
    server.setPolicy([&fail](const testsupport::ModbusRequest&, size_t) {
        return fail.load() ? PeerReply{PeerReply::BadCrc} : PeerReply{PeerReply::Answer};
    });
    server.setInputFloat(0x0000, 230.0f);
    auto& meter = add<em::EastronSDM630_RS485>();
    ASSERT_EQ(meter.configureHardware(), ErrorE::Ok);
    ASSERT_EQ(meter.poll(), ErrorE::Ok);
    // Kept to show later that failures and the return to online leave the stored reading
    // untouched.
    const Measurement reading = meter.measurement();
    ASSERT_EQ(recorder.count(), 2u);  // online, then the reading
    EXPECT_EQ(recorder.reports()[0].state, ConnectionStateE::Online);
    // The first good exchange reports Online before a poll has stored a reading, so the report
    // carries zeros.
    EXPECT_EQ(recorder.reports()[0].measurement, Measurement());

    fail = true;
    float value = 0.0f;
    // Four failures in a row are still tolerated and produce no report; the fifth, below, does.
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(meter.readFloat(0, value), ErrorE::CRCError);
    EXPECT_EQ(recorder.count(), 2u);
    EXPECT_EQ(meter.readFloat(0, value), ErrorE::CRCError);
    ASSERT_EQ(recorder.count(), 3u);
    EXPECT_EQ(recorder.last().state, ConnectionStateE::Offline);
    // An Offline report of a Modbus meter repeats the last complete reading, unlike the network
    // meters, whose Offline reports are all zero.
    EXPECT_EQ(recorder.last().measurement, reading);
    EXPECT_TRUE(log.contains("RS485 EM [id=1]: device OFFLINE after 5 consecutive errors"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(meter.readFloat(0, value), ErrorE::CRCError);
    EXPECT_EQ(recorder.count(), 3u);
    // 4 + 1 + 3 failures. The count keeps growing past five, but the report comes just at the
    // moment the limit is reached.
    EXPECT_EQ(meter.errorCount(), 8u);

    fail = false;
    // A single good read is enough to clear the count and go online again. It is no poll, so the
    // report shows the reading stored earlier.
    EXPECT_EQ(meter.readFloat(0, value), ErrorE::Ok);
    ASSERT_EQ(recorder.count(), 4u);
    EXPECT_EQ(recorder.last().state, ConnectionStateE::Online);
    EXPECT_EQ(recorder.last().measurement, reading);
    EXPECT_EQ(meter.errorCount(), 0u);
}

TEST_F(RtuTest, SilentMeterGoesOfflineAfterFiveTimeouts) {
    ModbusRtuPeer& server = startPeer();
    auto& meter = add<em::EastronSDM320C_RS485>();
    float value = 0.0f;
    // A plain register read brings the meter online; neither configureHardware() nor poll() is
    // needed for that. This is the one report counted next.
    ASSERT_EQ(meter.readFloat(0, value), ErrorE::Ok);
    ASSERT_EQ(recorder.count(), 1u);
    server.answerAll({PeerReply::Silent});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(meter.readFloat(0, value), ErrorE::Timeout);
    ASSERT_EQ(recorder.count(), 2u);
    EXPECT_EQ(recorder.last().state, ConnectionStateE::Offline);
    // The sixth timeout finds the meter already offline and must not report it again.
    EXPECT_EQ(meter.readFloat(0, value), ErrorE::Timeout);
    EXPECT_EQ(recorder.count(), 2u);
}

// A meter that cannot send is not a meter that answers: it goes offline like a silent one.
TEST_F(RtuTest, WriteFailuresCountTowardOffline) {
    startPeer();
    auto& meter = add<em::EastronSDM630_RS485>();
    float value = 0.0f;
    ASSERT_EQ(meter.readFloat(0, value), ErrorE::Ok);
    ASSERT_EQ(recorder.count(), 1u);
    // Requests can no longer be written, hence "0 of 8" for the 8-byte frame. TearDown stops the
    // bus once more, so stopping it twice has to work.
    bus->stop();  // the port is closed
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(meter.readFloat(0, value), ErrorE::WriteError);
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(meter.readFloat(0, value), ErrorE::WriteError);
    ASSERT_EQ(recorder.count(), 2u);
    EXPECT_EQ(recorder.last().state, ConnectionStateE::Offline);
    EXPECT_TRUE(log.contains("RS485 EM: Failed to write request (0 of 8)"));
}

TEST_F(RtuTest, MeterSilentAtStartStaysOfflineWithoutCallback) {
    startPeer();
    // The peer answers to address 1, so the communication check of a meter at 9 runs into a
    // timeout.
    auto& meter = add<em::EastronSDM630_RS485>(9);
    EXPECT_EQ(meter.configureHardware(), ErrorE::Timeout);
    EXPECT_EQ(meter.getConnectionState(), ConnectionStateE::Offline);
    // The state was Offline from the start. Nothing changed, so nothing is reported.
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_TRUE(log.contains("Eastron SDM630 communication check failed"));
}

struct ModelCase {
    friend void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    // The driver's type is a template argument and cannot be stored as a value, so the case holds
    // a function that creates the right one. The load function fills the peer's registers for it.
    std::function<em::EnergymeterRS485Base&(RtuTest&)> make;
    std::function<void(ModbusRtuPeer&)> load;
    Measurement expected;
    const char* established;
    const char* summary;
};

class RtuModels : public RtuTest, public testing::WithParamInterface<ModelCase> {
public:
    template <typename T>
    static em::EnergymeterRS485Base& make(RtuTest& test) {
        // add() is protected in RtuTest, and a derived class may reach it just through its own
        // type, hence the cast. It holds because the tests of RtuModels pass themselves in.
        return static_cast<RtuModels&>(test).add<T>();
    }
};

// The braces in the table list current, voltage, frequency and power factor in that order. Empty
// braces give a line of zeros, as for the two unused lines of a single-phase meter.
Measurement line3(em::LineMeasurement l1, em::LineMeasurement l2, em::LineMeasurement l3, float power,
                  float energy) {
    Measurement m;
    m.lines[0] = l1;
    m.lines[1] = l2;
    m.lines[2] = l3;
    m.totalPower = power;
    m.totalEnergy = energy;
    return m;
}

// Configured, then polled: one Online report with an all-zero reading, then the reading.
TEST_P(RtuModels, ConfigureThenPollGivesTheModelsReading) {
    const ModelCase& c = GetParam();
    ModbusRtuPeer& server = startPeer();
    // The registers must be filled before configuring, because the communication check already
    // reads the voltage that appears in the "established" line.
    c.load(server);
    em::EnergymeterRS485Base& meter = c.make(*this);

    ASSERT_EQ(meter.configureHardware(), ErrorE::Ok);
    EXPECT_EQ(meter.getConnectionState(), ConnectionStateE::Online);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.last().state, ConnectionStateE::Online);
    EXPECT_EQ(recorder.last().measurement, Measurement());
    EXPECT_TRUE(log.contains(c.established)) << c.established;

    ASSERT_EQ(meter.poll(), ErrorE::Ok);
    ASSERT_EQ(recorder.count(), 2u);
    EXPECT_EQ(recorder.last().state, ConnectionStateE::Online);
    expectMeasurement(recorder.last().measurement, c.expected);
    // The reading handed to the callback and the one kept in the driver must agree.
    expectMeasurement(meter.measurement(), c.expected);
    EXPECT_TRUE(log.contains(c.summary)) << c.summary;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RtuModels,
    testing::Values(ModelCase{"SDM630", &RtuModels::make<em::EastronSDM630_RS485>,
                              [](ModbusRtuPeer& p) {
                                  p.setInputFloat(0x0000, 230.5f);
                                  p.setInputFloat(0x0006, 10.25f);
                                  p.setInputFloat(0x001E, 0.5f);
                                  p.setInputFloat(0x0002, 231.0f);
                                  p.setInputFloat(0x0008, 11.5f);
                                  p.setInputFloat(0x0020, -0.75f);
                                  p.setInputFloat(0x0004, 229.5f);
                                  p.setInputFloat(0x000A, 12.0f);
                                  p.setInputFloat(0x0022, 0.875f);
                                  // One frequency register serves the three lines, so 50.0 is
                                  // expected in each of them.
                                  p.setInputFloat(0x0046, 50.0f);
                                  p.setInputFloat(0x0034, 7000.5f);
                                  // The energy register is in kWh and totalEnergy in Wh: 12.5
                                  // becomes 12500.
                                  p.setInputFloat(0x0048, 12.5f);
                              },
                              line3({10.25f, 230.5f, 50.0f, 0.5f}, {11.5f, 231.0f, 50.0f, -0.75f},
                                    {12.0f, 229.5f, 50.0f, 0.875f}, 7000.5f, 12500.0f),
                              "Eastron SDM630 communication established (V1=230.5V)",
                              "SDM630: P=7000.5W, V1=230.5V, I1=10.25A"},
                    ModelCase{"SDM320C", &RtuModels::make<em::EastronSDM320C_RS485>,
                              [](ModbusRtuPeer& p) {
                                  p.setInputFloat(0x0000, 231.25f);
                                  p.setInputFloat(0x0006, 8.5f);
                                  p.setInputFloat(0x001E, 0.9375f);
                                  p.setInputFloat(0x0046, 49.875f);
                                  // This model's total power comes from 0x000C, where the SDM630
                                  // uses 0x0034. The 999 written to 0x0034 below would expose a
                                  // mix-up.
                                  p.setInputFloat(0x000C, 1900.0f);
                                  p.setInputFloat(0x0048, 3.25f);
                                  // Three-phase registers a single-phase meter must not use.
                                  p.setInputFloat(0x0002, 999.0f);
                                  p.setInputFloat(0x0034, 999.0f);
                              },
                              line3({8.5f, 231.25f, 49.875f, 0.9375f}, {}, {}, 1900.0f, 3250.0f),
                              "Eastron SDM320C communication established (V=231.2V)",
                              "SDM320C: P=1900.0W, V=231.2V, I=8.50A"},
                    ModelCase{"EM340", &RtuModels::make<em::CarloGavazziEM340_RS485>,
                              [](ModbusRtuPeer& p) {
                                  // This meter sends scaled integers instead of floats. Voltages
                                  // are in tenths, so 2305 means 230.5 V, and currents in
                                  // thousandths, so 12345 means 12.345 A.
                                  p.setHoldingInt32(0x0000, 2305);
                                  p.setHoldingInt32(0x000C, 12345);
                                  // A signed 16-bit value in thousandths. -950 travels as 0xFC4A
                                  // and must come back as -0.95; read as unsigned it would be
                                  // 64.586.
                                  p.setHolding(0x003A, static_cast<uint16_t>(-950));
                                  p.setHoldingInt32(0x0002, 2310);
                                  // Currents are signed as well: -1000 must give -1.0 A.
                                  p.setHoldingInt32(0x000E, -1000);
                                  p.setHolding(0x003B, 1000);
                                  p.setHoldingInt32(0x0004, 2295);
                                  p.setHoldingInt32(0x0010, 16000);
                                  p.setHolding(0x003C, 500);
                                  // The same raw 500 as in the register above, but on another
                                  // scale: the frequency is in tenths, so it means 50.0 Hz, while
                                  // the power factor of 500 means 0.5.
                                  p.setHolding(0x0033, 500);
                                  p.setHoldingInt32(0x0028, 1234);
                                  // Expected as 56780 Wh: the register counts tenths of a kWh, so
                                  // 5678 is 567.8 kWh. The power above it is taken as it is, 1234
                                  // W.
                                  p.setHoldingInt32(0x0040, 5678);
                              },
                              line3({12.345f, 230.5f, 50.0f, -0.95f}, {-1.0f, 231.0f, 50.0f, 1.0f},
                                    {16.0f, 229.5f, 50.0f, 0.5f}, 1234.0f, 56780.0f),
                              "Carlo Gavazzi EM340 communication established (V1=230.5V)",
                              "EM340: P=1234.0W, V1=230.5V, I1=12.35A"},
                    ModelCase{"Ex9EMS", &RtuModels::make<em::NoarkEX9EMS_RS485>,
                              [](ModbusRtuPeer& p) {
                                  p.setHoldingFloat(0x5002, 230.0f);
                                  p.setHoldingFloat(0x5004, 231.0f);
                                  p.setHoldingFloat(0x5006, 232.0f);
                                  p.setHoldingFloat(0x500C, 5.5f);
                                  p.setHoldingFloat(0x500E, 6.5f);
                                  p.setHoldingFloat(0x5010, 7.5f);
                                  p.setHoldingFloat(0x502C, 0.25f);
                                  p.setHoldingFloat(0x502E, 0.5f);
                                  p.setHoldingFloat(0x5030, 0.75f);
                                  p.setHoldingFloat(0x5008, 50.125f);
                                  // A total of 0 next to non-zero currents shows that the
                                  // register's value is reported and not a sum worked out from the
                                  // lines.
                                  p.setHoldingFloat(0x5012, 0.0f);
                                  p.setHoldingFloat(0x600C, 12.5f);
                                  // The S0 rate read while configuring; it appears in the "online"
                                  // line as 10000 imp/kWh.
                                  p.setHoldingFloat(0x400D, 10000.0f);
                              },
                              line3({5.5f, 230.0f, 50.125f, 0.25f}, {6.5f, 231.0f, 50.125f, 0.5f},
                                    {7.5f, 232.0f, 50.125f, 0.75f}, 0.0f, 12500.0f),
                              "Noark Ex9EMS online (V_L1=230.0V, S0=10000 imp/kWh)",
                              "Noark Ex9EMS: P=0.0W E=12.500kWh V_L1=230.0V I_L1=5.50A"}),
    [](const testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

// The seventh of twelve reads fails: nothing is stored and nothing is reported.
TEST_F(RtuTest, PollIsAllOrNothing) {
    ModbusRtuPeer& server = startPeer();
    server.setInputFloat(0x0000, 230.0f);
    server.setInputFloat(0x0034, 1000.0f);
    auto& meter = add<em::EastronSDM630_RS485>();
    ASSERT_EQ(meter.configureHardware(), ErrorE::Ok);
    ASSERT_EQ(meter.poll(), ErrorE::Ok);
    const Measurement first = meter.measurement();
    const size_t reports = recorder.count();

    // Without a new value, a poll that stored its results would look the same as one that did not.
    server.setInputFloat(0x0034, 2000.0f);
    // The policy's index counts requests since the peer started, including those made by
    // configuring and the first poll. The next poll begins at index before, so before + 6 is its
    // seventh read.
    const size_t before = server.requestCount();
    server.setPolicy([before](const testsupport::ModbusRequest&, size_t index) {
        return index == before + 6 ? PeerReply{PeerReply::BadCrc} : PeerReply{PeerReply::Answer};
    });
    EXPECT_EQ(meter.poll(), ErrorE::CRCError);
    // The poll ends at the failed read: it neither repeats it nor goes on with the remaining five.
    EXPECT_EQ(server.requestCount(), before + 7);
    EXPECT_EQ(meter.measurement(), first);
    // One failure is far from the five in a row that lead to an Offline report, so the recorder
    // stays as it was.
    EXPECT_EQ(recorder.count(), reports);
}

struct S0Case {
    friend void PrintTo(const S0Case& c, std::ostream* os) { *os << c.name; }
    const char* name;
    // The peer's answer to the S0 rate register alone. If it is an exception, the rate set in the
    // register does not reach the driver.
    PeerReply rateReply;
    float rate;
    uint32_t expected;
    const char* logged;
};

class NoarkS0Rate : public RtuTest, public testing::WithParamInterface<S0Case> {};

TEST_P(NoarkS0Rate, IsTakenRoundedOrKept) {
    const S0Case& c = GetParam();
    ModbusRtuPeer& server = startPeer();
    server.setHoldingFloat(0x5002, 230.0f);
    server.setHoldingFloat(0x400D, c.rate);
    const PeerReply rateReply = c.rateReply;
    // Just the read at 0x400D gets the reply under test. The others succeed, so a failure there is
    // the rate's and not that of the communication check.
    server.setPolicy([rateReply](const testsupport::ModbusRequest& r, size_t) {
        return r.address == 0x400D ? rateReply : PeerReply{PeerReply::Answer};
    });
    auto& meter = add<em::NoarkEX9EMS_RS485>();
    // Must be Ok in the failing cases too: without a usable rate the driver keeps its default and
    // still goes online.
    ASSERT_EQ(meter.configureHardware(), ErrorE::Ok);
    EXPECT_EQ(meter.s0Rate(), c.expected);
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_EQ(meter.getConnectionState(), ConnectionStateE::Online);
}

// 1000.4 is rounded to 1000. 0.3 would round to 0 and is raised to 1, so the rate cannot become
// zero. A negative rate is refused with the default kept, although the read itself worked; a
// failed read ends the same way, with another error number in the log.
INSTANTIATE_TEST_SUITE_P(
    Table, NoarkS0Rate,
    testing::Values(S0Case{"Rounded",
                           {PeerReply::Answer},
                           1000.4f,
                           1000,
                           "Noark Ex9EMS S0 rate: 1000 imp/kWh (was default 10000)"},
                    S0Case{"BelowOneIsOne",
                           {PeerReply::Answer},
                           0.3f,
                           1,
                           "Noark Ex9EMS S0 rate: 1 imp/kWh (was default 10000)"},
                    S0Case{"NegativeKeepsDefault",
                           {PeerReply::Answer},
                           -5.0f,
                           10000,
                           "Noark Ex9EMS S0 rate read failed (err=1); using default 10000 imp/kWh"},
                    S0Case{"FailedReadKeepsDefault",
                           {PeerReply::Exception, 0x02},
                           500.0f,
                           10000,
                           "Noark Ex9EMS S0 rate read failed (err=85); using default 10000 imp/kWh"}),
    [](const testing::TestParamInfo<S0Case>& info) { return info.param.name; });

// Attached to the bus, the worker runs the communication check and then polls by itself.
TEST_F(RtuTest, TheChannelWorkerConfiguresAndPollsAnAttachedMeter) {
    ModbusRtuPeer& server = startPeer();
    server.setInputFloat(0x0000, 230.0f);
    server.setInputFloat(0x0034, 4321.0f);
    // A period of 50 ms instead of the default second, so the polls follow each other quickly.
    auto& meter = add<em::EastronSDM630_RS485>(kPeerSlave, 50);
    meter.attach();
    // The first report comes from the communication check and the next ones from polls. The test
    // itself calls neither configureHardware() nor poll().
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 3; }, 10000));
    // A copy, because the worker keeps adding reports while they are examined.
    const auto reports = recorder.reports();
    EXPECT_EQ(reports[0].state, ConnectionStateE::Online);
    EXPECT_EQ(reports[0].measurement, Measurement());
    EXPECT_FLOAT_EQ(reports[1].measurement.totalPower, 4321.0f);
    // Destroys the meter while the bus is still running, so it has to detach itself; the bus must
    // then count no slaves.
    drivers.clear();  // detaches from the running worker
    EXPECT_EQ(bus->slaveCount(), 0u);
}
