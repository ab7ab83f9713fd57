// Decoding of the main-control replies: one table of cases per reply layout.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "drivers/board/rs485.h"
#include "support/didodoza_board.h"
#include "support/evse_test_device.h"
#include "support/log_lines.h"

using hardware::evse::EVSEErrorE;
using hardware::evse::EVSESocketStateE;
using hardware::evse::EVSEWarningE;
using testsupport::Bytes;
using testsupport::LogLines;
using testsupport::TestEvseDevice;
using zyl::ErrorE;

namespace {

// Bytes to lay over a payload that is otherwise zero, so a case lists only what differs from an
// all-zero reply.
struct Poke {
    size_t offset;  // in the frame
    std::vector<uint8_t> bytes;
};

// Low byte first: 920 is 0x0398 and becomes 0x98, 0x03.
Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes u32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Builds a whole reply frame of the given total length. The payload is 12 bytes shorter, with 8 of
// those bytes in front of it and 4 behind. The default device number matches the id given to the
// test devices.
std::vector<unsigned char> reply(uint16_t id, size_t length, const std::vector<Poke>& pokes, uint32_t device = 1) {
    Bytes payload(length - 12, 0);
    for (const Poke& p : pokes) {
        // Turns a frame offset into a payload index: offset 12 is payload byte 4. Nothing checks
        // the range, so a poke must start at 8 or later and end by length minus 5.
        for (size_t i = 0; i < p.bytes.size(); ++i) payload[p.offset - 8 + i] = p.bytes[i];
    }
    const Bytes frame = testsupport::didodozaFrame(id, device, payload);
    return {frame.begin(), frame.end()};
}

// The defaults are what an all-zero reply decodes to, so a case sets only the fields its pokes
// change. Raw state 0 is reported as 1, which is why both states start at 1.
struct Expect {
    uint32_t vehicle = 1;
    uint32_t charging = 1;
    std::vector<EVSEWarningE> warnings;
    std::vector<EVSEErrorE> errors;
    std::array<float, 3> voltage{};
    std::array<float, 3> current{};
    uint64_t overall = 0;
    uint64_t session = 0;
    EVSESocketStateE socket = EVSESocketStateE::Unknown;
    int32_t temperature = 0;
    int32_t externalTemperature = 0;
    std::array<float, 3> powerFactor{};
    std::array<float, 3> frequency{};
    std::array<float, 3> externalCurrent{};
    std::array<float, 3> externalVoltage{};
    // Stays null when the case expects no particular warning; then the log is not checked.
    const char* warning = nullptr;
};

struct Case {
    const char* name;
    std::vector<Poke> pokes;
    Expect expect;
};

// Compares as floats with a small tolerance, since values scaled by tenths or hundredths are
// rarely exact in binary.
void expectTriple(const std::array<float, 3>& got, const std::array<float, 3>& want, const char* what) {
    for (size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << what << " L" << i + 1;
}

// Looks at every decoded field and not just the poked ones, so a byte that lands in the wrong
// field fails the case as well.
void check(TestEvseDevice& device, const Expect& e) {
    EXPECT_EQ(device.status().vehicleState.value(), e.vehicle);
    EXPECT_EQ(device.status().chargingState.value(), e.charging);
    EXPECT_EQ(device.status().warnings.value(), e.warnings);
    EXPECT_EQ(device.status().errors.value(), e.errors);
    EXPECT_EQ(device.status().socketState.value(), e.socket);
    const kesl::EVSEMeasurement& m = device.measurement();
    expectTriple(m.voltage, e.voltage, "voltage");
    expectTriple(m.current, e.current, "current");
    EXPECT_EQ(m.overallEnergy, e.overall);
    EXPECT_EQ(m.sessionEnergy, e.session);
    EXPECT_EQ(m.temperature, e.temperature);
    EXPECT_EQ(m.externalTemperature, e.externalTemperature);
    expectTriple(m.powerFactor, e.powerFactor, "power factor");
    expectTriple(m.frequency, e.frequency, "frequency");
    expectTriple(m.externalCurrent, e.externalCurrent, "external current");
    expectTriple(m.externalVoltage, e.externalVoltage, "external voltage");
}

class DecoderTest : public testing::Test {
protected:
    // The bus is never started, because replies are handed straight to the decoder. The device
    // keeps to the bus of the fixture and must not outlive it.
    std::unique_ptr<TestEvseDevice> device(const char* firmware) {
        kesl::EVSEInternalConfig config;
        config.evseId.set(1u);
        auto d = std::make_unique<TestEvseDevice>(*bus, zyl::time::Millis(1000), config);
        d->setFirmware(firmware);
        return d;
    }
    // Each case gets a new device and a new log capture, so neither values nor warnings carry over
    // from the case before.
    void run(const char* firmware, uint16_t id, size_t length, const Case& c) {
        SCOPED_TRACE(c.name);
        LogLines log;
        auto d = device(firmware);
        // A fatal failure leaves only this helper, and the remaining cases of the table still run.
        ASSERT_EQ(d->processMainControlPacketResponse(reply(id, length, c.pokes)), ErrorE::Ok);
        check(*d, c.expect);
        if (c.expect.warning != nullptr) {
            EXPECT_TRUE(log.contains(spdlog::level::warn, c.expect.warning));
        }
    }

    std::shared_ptr<zyl::driver::board::RS485> bus = std::make_shared<zyl::driver::board::RS485>();
};

}  // namespace

TEST_F(DecoderTest, LayoutV2) {
    Expect connected;
    connected.vehicle = 2;
    connected.charging = 2;
    // Voltages come in quarter volts and currents in tenths of an ampere: 920 / 4 is 230 V, and 5
    // / 10 is 0.5 A. The second current is never poked and stays 0.
    connected.voltage = {230.0f, 231.0f, 232.0f};
    connected.current = {16.0f, 0.0f, 0.5f};
    connected.overall = 123456;
    Expect error;
    error.vehicle = 5;
    error.charging = 3;
    Expect unknown;
    // Raw state 7 is reported as 5, the same value as the error state (raw 4). Only the warning
    // tells the two apart.
    unknown.vehicle = 5;
    unknown.warning = "[EVSE] Unknown vehicle state byte: 0x07";
    Expect faults;
    // 0x81 sets bits 0 and 7 of the warning byte, 0x30 sets bits 4 and 5 of the error byte.
    faults.warnings = {EVSEWarningE::RelayBCouldNotClose, EVSEWarningE::DataFromAnotherChannel};
    faults.errors = {EVSEErrorE::Overvoltage, EVSEErrorE::Overcurrent};
    Expect allErrors;
    // The list runs from bit 0 to bit 7, and the comparison depends on that order.
    allErrors.errors = {EVSEErrorE::RelayStuckClosed,   EVSEErrorE::RelayCouldNotClose, EVSEErrorE::ErrorOnRCD,
                        EVSEErrorE::ErrorOnPENWires,    EVSEErrorE::Overvoltage,        EVSEErrorE::Overcurrent,
                        EVSEErrorE::TemperatureTooHigh, EVSEErrorE::UnsupportedChargingMode};
    Expect sessionIgnored;
    // This layout has a value at byte 24, but the session energy stays 0 even when 999 is sent
    // there.
    sessionIgnored.overall = 10;
    Expect badCharging;
    // An unknown charging byte leaves the charging state at 1, while the vehicle state from the
    // same reply is still taken.
    badCharging.vehicle = 3;
    badCharging.warning = "0x09";

    const Case cases[] = {
        {"connected, 1-phase",
         {{8, {1}}, {9, {1}}, {12, u16(920)}, {14, u16(924)}, {16, u16(928)}, {18, u16(160)}, {22, u16(5)},
          {28, u32(123456)}},
         connected},
        {"error state, 3-phase", {{8, {4}}, {9, {2}}}, error},
        {"unknown vehicle state", {{8, {7}}}, unknown},
        {"unknown charging state", {{8, {2}}, {9, {9}}}, badCharging},
        {"warning and error bits", {{10, {0x81}}, {11, {0x30}}}, faults},
        {"every error bit", {{11, {0xFF}}}, allErrors},
        {"session energy is not taken", {{24, u32(999)}, {28, u32(10)}}, sessionIgnored},
    };
    for (const Case& c : cases) run("4.9.9", 0x55DD, 36, c);
}

TEST_F(DecoderTest, LayoutV3) {
    Expect full;
    full.vehicle = 3;
    full.charging = 3;
    full.voltage = {230.0f, 230.0f, 230.0f};
    full.current = {32.0f, 32.0f, 32.0f};
    full.overall = 5000;
    full.socket = EVSESocketStateE::Locked;
    // Temperatures are signed bytes: 0xF6 is 246 - 256, so -10.
    full.temperature = -10;
    full.externalTemperature = 5;
    // One byte per phase in hundredths: 95 becomes 0.95.
    full.powerFactor = {1.0f, 0.95f, 0.0f};
    full.frequency = {50.0f, 49.9f, 50.1f};
    // The highest raw value, 65535, is scaled like any other and gives 6553.5, so the field is
    // read as unsigned and has no reserved value.
    full.externalCurrent = {12.3f, 0.1f, 6553.5f};
    Expect badSocket;
    // Raw 6 has no socket state of its own and falls back to Unknown, whereas raw 5 is the error
    // state.
    badSocket.socket = EVSESocketStateE::Unknown;
    Expect errorSocket;
    errorSocket.socket = EVSESocketStateE::Error;

    const Case cases[] = {
        {"every decoded field",
         {{8, {2}},
          {9, {2}},
          {12, u16(920)},
          {14, u16(920)},
          {16, u16(920)},
          {18, u16(320)},
          {20, u16(320)},
          {22, u16(320)},
          {28, u32(5000)},
          {32, {3}},
          {33, {0xF6}},
          {34, {5}},
          {37, {100, 95, 0}},
          {40, u16(500)},
          {42, u16(499)},
          {44, u16(501)},
          {51, u16(123)},
          {53, u16(1)},
          {55, u16(65535)}},
         full},
        {"socket state 5", {{32, {5}}}, errorSocket},
        {"socket state 6", {{32, {6}}}, badSocket},
    };
    for (const Case& c : cases) run("7.23.3", 0x54DC, 64, c);
}

TEST_F(DecoderTest, LayoutV4) {
    Expect warnings2;
    // In this layout the warnings fill two bytes, and 0x03 in the second one gives these two.
    warnings2.warnings = {EVSEWarningE::VoltageLowOrMissingPhase, EVSEWarningE::ExternalCurrentMeasurementCommError};
    Expect both;
    // Warnings of byte 10 come before those of byte 11, whatever their enum values are.
    both.warnings = {EVSEWarningE::RelayBCouldNotClose, EVSEWarningE::VoltageLowOrMissingPhase};
    Expect errors1;
    errors1.errors = {EVSEErrorE::RelayStuckClosed};
    Expect full;
    full.vehicle = 3;
    full.charging = 2;
    full.voltage = {230.0f, 0.0f, 0.0f};
    full.current = {16.0f, 0.0f, 0.0f};
    // The session energy is divided by ten and cut off: 12345 becomes 1234. The overall energy is
    // taken as it is.
    full.session = 1234;
    full.overall = 777;
    full.frequency = {50.0f, 50.0f, 50.0f};
    full.powerFactor = {0.99f, 0.0f, 0.0f};
    full.socket = EVSESocketStateE::Unlocked;
    full.temperature = 40;
    // 0xFE is -2 as a signed byte.
    full.externalTemperature = -2;
    // The external values use the same scales as the internal ones: 916 / 4 is 229 V and 100 / 10
    // is 10 A.
    full.externalVoltage = {229.0f, 0.0f, 0.0f};
    full.externalCurrent = {10.0f, 0.0f, 0.0f};
    // Bit 5 of the second warning byte has no enum value, so the list stays empty and the reply is
    // still accepted.
    Expect unvalued;

    const Case cases[] = {
        {"second warning byte", {{10, {0x00}}, {11, {0x03}}}, warnings2},
        {"both warning bytes", {{10, {0x01}}, {11, {0x01}}}, both},
        {"warning bit without value", {{11, {0x20}}}, unvalued},
        {"errors 1 at byte 13, errors 2 only dumped", {{13, {0x01}}, {14, {0xFF}}}, errors1},
        {"every decoded field",
         {{8, {2}},
          {9, {1}},
          {16, u16(920)},
          {24, u16(160)},
          {30, u32(12345)},
          {34, u32(777)},
          {38, u16(500)},
          {40, u16(500)},
          {42, u16(500)},
          {44, {99}},
          {47, {4}},
          {48, {40}},
          {49, {0xFE}},
          {70, u16(916)},
          {76, u16(100)},
          {82, u32(99999)},
          {86, u32(88888)}},
         full},
    };
    for (const Case& c : cases) run("7.23.3", 0x53DC, 128, c);
}

TEST_F(DecoderTest, ProtocolLockFollowsTheFirstReply) {
    // This firmware accepts both new layouts, which lets one device receive one after the other.
    auto d = device("5.0.0");
    ASSERT_EQ(d->processMainControlPacketResponse(reply(0x54DC, 64, {})), ErrorE::Ok);
    EXPECT_EQ(d->protocolLock(), 1u);
    // The layout follows the reply; the lock stays.
    ASSERT_EQ(d->processMainControlPacketResponse(reply(0x53DC, 128, {{30, u32(100)}})), ErrorE::Ok);
    // Raw 100 gives 10 only under the scale of the 128-byte layout, so the second reply was
    // decoded by its own head and not by the lock.
    EXPECT_EQ(d->measurement().sessionEnergy, 10u);
    EXPECT_EQ(d->protocolLock(), 1u);

    auto v4 = device("7.23.3");
    ASSERT_EQ(v4->processMainControlPacketResponse(reply(0x53DC, 128, {})), ErrorE::Ok);
    EXPECT_EQ(v4->protocolLock(), 2u);

    auto old = device("4.9.9");
    ASSERT_EQ(old->processMainControlPacketResponse(reply(0x55DD, 36, {})), ErrorE::Ok);
    // A 36-byte reply leaves the lock at 0, its starting value.
    EXPECT_EQ(old->protocolLock(), 0u);
}

TEST_F(DecoderTest, RefusedRepliesChangeNothing) {
    struct Refusal {
        const char* name;
        const char* firmware;
        std::vector<unsigned char> frame;
        ErrorE result;
    };
    // Each frame pokes vehicle state 1, which would be reported as 2 if it were decoded. A refusal
    // can come from the firmware or from the board number.
    const Refusal refusals[] = {
        {"64 bytes to an old board", "4.9.9", reply(0x54DC, 64, {{8, {1}}}), ErrorE::FormatError},
        {"another board", "7.23.3", reply(0x54DC, 64, {{8, {1}}}, 2), ErrorE::UnknownDeviceID},
        {"V2 id to a new board", "7.23.3", reply(0x55DD, 36, {{8, {1}}}), ErrorE::FormatError},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        auto d = device(r.firmware);
        EXPECT_EQ(d->processMainControlPacketResponse(r.frame), r.result);
        // Still 1 and still unlocked, so a refused reply stops before it touches any state.
        EXPECT_EQ(d->status().vehicleState.value(), 1u);
        EXPECT_EQ(d->protocolLock(), 0u);
    }
}

TEST_F(DecoderTest, ListFlags) {
    auto d = device("7.23.3");
    auto decode = [&](uint8_t warnings, uint8_t errors) {
        // Clearing both flags first makes each check below speak of the latest reply alone.
        d->status().warnings.clearChanged();
        d->status().errors.clearChanged();
        EXPECT_EQ(d->processMainControlPacketResponse(reply(0x54DC, 64, {{10, {warnings}}, {11, {errors}}})),
                  ErrorE::Ok);
    };
    decode(0, 0);
    // An empty list over an empty list is no change.
    EXPECT_FALSE(d->status().warnings.isChanged());
    decode(0x81, 0x01);
    EXPECT_TRUE(d->status().warnings.isChanged());
    decode(0x81, 0x01);  // the same bits again
    // A list with entries counts as changed on every reply, even with equal content, so a reader
    // cannot take this flag as proof of new warnings.
    EXPECT_TRUE(d->status().warnings.isChanged());
    EXPECT_TRUE(d->status().errors.isChanged());
    decode(0, 0);
    // Going from entries to none counts as a change, which is how a cleared warning becomes
    // visible.
    EXPECT_TRUE(d->status().warnings.isChanged());
    EXPECT_TRUE(d->status().errors.value().empty());
    decode(0, 0);
    EXPECT_FALSE(d->status().errors.isChanged());
}

TEST_F(DecoderTest, PauseLatchAndCurrentFlag) {
    struct Step {
        uint8_t vehicle;
        bool latchAfter;
        bool currentAfter;
    };
    // No vehicle clears the latch and sets the current flag; a vehicle that wants to charge
    // clears the latch only.
    const Step steps[] = {{0, false, true}, {1, true, false}, {2, false, false}, {3, true, false}, {4, true, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(static_cast<int>(s.vehicle));
        auto d = device("7.23.3");
        // Both flags start opposite to what the first step expects, so an untouched flag cannot
        // pass for one that was set.
        d->setPauseLatched(true);
        d->setCurrentAvailable(false);
        ASSERT_EQ(d->processMainControlPacketResponse(reply(0x54DC, 64, {{8, {s.vehicle}}})), ErrorE::Ok);
        EXPECT_EQ(d->pauseLatched(), s.latchAfter);
        EXPECT_EQ(d->currentAvailable(), s.currentAfter);
    }
}

TEST(EvseReplyDump, HeadDecidesTheDump) {
    struct Case {
        const char* name;
        std::vector<unsigned char> frame;
        spdlog::level::level_enum level;
        const char* line;
    };
    // Kept in a variable because the short V2 case cuts the last byte off the same frame.
    const std::vector<unsigned char> v2 = reply(0x55DD, 36, {{8, {1}}});
    const Case cases[] = {
        {"V2", v2, spdlog::level::trace, "┌─ RESPONSE V2 (0x55DD, 36B) EVSE 1"},
        {"V3", reply(0x54DC, 64, {{32, {3}}}), spdlog::level::trace, "\t[32] 0x03 Socket:      Locked"},
        {"V4", reply(0x53DC, 128, {{52, {6}}}), spdlog::level::trace, "\t[52] 0x06 Adapter:     >1500 ohm (not connected)"},
        {"short V2", std::vector<unsigned char>(v2.begin(), v2.end() - 1), spdlog::level::err,
         "Invalid V2 response: 35B (expected 36)"},
        {"short other", reply(0x54DC, 36, {}), spdlog::level::err, "Unknown response: header=0x54DC size=36"},
        {"two bytes", {0x55, 0xDD}, spdlog::level::err, "Invalid response packet size 2"},
    };
    (void)logging::getLogger();
    // The dumps are written at trace level and would be filtered out otherwise. The level is put
    // back to debug at the end, and no check in between can leave the test early.
    logging::setLevel(spdlog::level::trace);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        // The version is 7.23.3 even for the V2 frame, which the decoder refuses on such a board,
        // so the dump goes by the head and size of the frame alone.
        kesl::printControlResponse(c.frame, zyl::Version(7, 23, 3));
        EXPECT_TRUE(log.contains(c.level, c.line));
    }
    logging::setLevel(spdlog::level::debug);
}
