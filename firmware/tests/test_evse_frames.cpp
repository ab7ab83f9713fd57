// Frames of the Didodoza board protocol as the driver builds and checks them, and the
// transport over a pty pair whose far end is driven by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "drivers/board/rs485.h"
#include "support/didodoza_board.h"
#include "support/evse_fakes.h"
#include "support/evse_test_device.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"

using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEGridTypeE;
using hardware::evse::EVSEOutletTypeE;
using hardware::evse::EVSEVStrReqE;
using testsupport::Bytes;
using testsupport::didodozaChecksum;
using testsupport::didodozaFrame;
using testsupport::FakeLimiter;
using testsupport::LogLines;
using testsupport::TestEvseDevice;
using zyl::ErrorE;
using Device = kesl::EVSE::EVSEDevice;

namespace {

Bytes counting(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
    return out;
}

uint32_t le32(const std::vector<unsigned char>& f, size_t at) {
    return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}

class FrameTest : public testing::Test {
protected:
    std::shared_ptr<zyl::driver::board::RS485> bus = std::make_shared<zyl::driver::board::RS485>();
    kesl::EVSEInternalConfig config() const {
        kesl::EVSEInternalConfig c;
        c.evseId.set(0x01020304u);
        return c;
    }
};

}  // namespace

TEST(EvseChecksum, AgreesWithAnIndependentChecksum) {
    for (size_t n : {12u, 20u, 32u, 60u, 124u, 256u, 260u, 2044u}) {
        SCOPED_TRACE(n);
        const Bytes data = counting(n);
        EXPECT_EQ(Device::calcCRC(data.data(), n, true), didodozaChecksum(data, n));
    }
}

TEST(EvseChecksum, WordSwapOnlyForWholeWords) {
    // The check value of CRC-32/MPEG-2.
    const Bytes text = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Device::calcCRC(text.data(), text.size(), true), 0x0376E6E7u);
    EXPECT_EQ(Device::calcCRC(text.data(), text.size(), false), 0x0376E6E7u);

    const Bytes twelve = counting(12);
    const Bytes reordered = {twelve[3], twelve[2], twelve[1], twelve[0], twelve[7],  twelve[6],
                             twelve[5], twelve[4], twelve[11], twelve[10], twelve[9], twelve[8]};
    EXPECT_EQ(Device::calcCRC(twelve.data(), 12, true), Device::calcCRC(reordered.data(), 12, false));

    const Bytes thirteen = counting(13);
    EXPECT_EQ(Device::calcCRC(thirteen.data(), 13, true), Device::calcCRC(thirteen.data(), 13, false));
    const Bytes odd = counting(2043);
    EXPECT_EQ(Device::calcCRC(odd.data(), 2043, true), Device::calcCRC(odd.data(), 2043, false));
}

TEST_F(FrameTest, MainControlLayoutFollowsFirmwareAndLock) {
    struct Case {
        const char* firmware;
        uint8_t lock;
        std::vector<uint16_t> ids;  // of successive frames
    };
    const Case cases[] = {
        {"4.9.9", 0, {0x55DD, 0x55DD}},
        {"4.9.9", 2, {0x55DD}},
        {"5.0.0", 0, {0x54DD, 0x53DD, 0x54DD, 0x53DD}},
        {"5.0.0", 1, {0x54DD, 0x54DD}},
        {"7.23.3", 2, {0x53DD, 0x53DD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.firmware) + " lock " + std::to_string(c.lock));
        TestEvseDevice device(*bus, zyl::time::Millis(1000), config());
        device.setFirmware(c.firmware);
        device.setProtocolLock(c.lock);
        for (uint16_t id : c.ids) {
            const std::vector<unsigned char> frame = device.createMainControlPacket();
            const size_t length = id == 0x53DD ? 24 : 16;
            ASSERT_EQ(frame.size(), length);
            EXPECT_EQ((frame[0] << 8) | frame[1], id);
            EXPECT_EQ(frame[2] | (frame[3] << 8), length);
            EXPECT_EQ(le32(frame, 4), 0x01020304u);
            if (id == 0x53DD) {
                for (size_t i = 12; i < 20; ++i) EXPECT_EQ(frame[i], 0) << i;
            }
            EXPECT_EQ(le32(frame, length - 4), didodozaChecksum(Bytes(frame.begin(), frame.end()), length - 4));
        }
    }
}

TEST_F(FrameTest, MainControlContent) {
    struct Case {
        const char* name;
        unsigned int phases;
        float grant;  // W, for a registered consumer
        EVSEChargingModeE mode;
        EVSEChargingModeE modeDefault;
        uint32_t defaultCurrent;
        uint32_t maxCustom;
        uint32_t boardMax;
        bool authorized;
        EVSEAuthorizedByE by;
        bool paused;
        // expected
        uint8_t command;
        uint8_t current;
        uint8_t typeAndDefault;
        uint32_t limitCurrent;
        uint32_t storedMaxCustom;
        uint32_t storedDefault;
        EVSEAuthorizedByE byAfter;
        const char* warning;
    };
    const auto off = EVSEChargingModeE::Off;
    const auto one = EVSEChargingModeE::OnePhase;
    const auto three = EVSEChargingModeE::ThreePhase;
    const auto rfid = EVSEAuthorizedByE::RFID;
    const Case cases[] = {
        {"1-phase 7360 W", 1, 7360, one, off, 16, 32, 32, true, rfid, false, 2, 32, 0x90, 32, 32, 16, rfid, nullptr},
        {"1300 W is below 6 A", 1, 1300, one, off, 16, 32, 32, true, rfid, false, 2, 0, 0x90, 0, 32, 16, rfid, nullptr},
        {"board maximum caps the custom one", 1, 7360, one, off, 16, 32, 16, true, rfid, false, 2, 16, 0x90, 16, 16, 16,
         rfid, nullptr},
        {"default of 5 A", 1, 7360, one, off, 5, 32, 32, true, rfid, false, 2, 32, 0x80, 32, 32, 0, rfid, nullptr},
        {"paused", 1, 7360, one, off, 16, 32, 32, true, rfid, true, 1, 0, 0x90, 32, 32, 16, rfid, nullptr},
        {"source NotCharging", 1, 7360, one, off, 16, 32, 32, true, EVSEAuthorizedByE::NotCharging, false, 2, 32, 0x90,
         32, 32, 16, EVSEAuthorizedByE::Auto, "forcing to Auto"},
        {"3-phase", 3, 22080, three, three, 16, 32, 32, true, rfid, false, 3, 32, 0x10, 32, 32, 16, rfid, nullptr},
        {"3-phase on a 1-phase installation", 1, 7360, three, three, 16, 32, 32, true, rfid, false, 2, 32, 0x10, 32, 32,
         16, rfid, nullptr},
        {"off runs the default mode", 3, 7360, off, three, 16, 32, 32, true, rfid, false, 3, 32, 0x10, 32, 32, 16, rfid,
         nullptr},
        {"not authorised", 1, 7360, one, off, 16, 32, 32, false, EVSEAuthorizedByE::NotCharging, false, 1, 0, 0x90, 0,
         32, 16, EVSEAuthorizedByE::NotCharging, nullptr},
        {"unknown default mode", 1, 7360, one, EVSEChargingModeE::Unknown, 16, 32, 32, true, rfid, false, 2, 32, 0x90,
         32, 32, 16, rfid, "[EVSE] Unknown default charging mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLimiter limiter(c.phases, 230.0f, c.grant);
        LogLines log;
        kesl::EVSEInternalConfig settings = config();
        settings.chargingMode.set(c.mode);
        settings.chargingModeDefault.set(c.modeDefault);
        settings.chargingCurrentDefault.set(c.defaultCurrent);
        settings.chargingCurrentMaxCustom.set(c.maxCustom);
        TestEvseDevice device(*bus, zyl::time::Millis(1000), settings);
        device.setBoardMaximum(c.boardMax);
        device.status().authorized.set(c.authorized);
        device.status().authorizedBy.set(c.by);
        device.setPaused(c.paused);

        const std::vector<unsigned char> frame = device.createMainControlPacket();
        ASSERT_EQ(frame.size(), 16u);
        EXPECT_EQ(frame[8], c.command);
        EXPECT_EQ(frame[9], c.current);
        EXPECT_EQ(frame[10], 0);
        EXPECT_EQ(frame[11], c.typeAndDefault);
        EXPECT_EQ(device.status().chargingCurrent.value(), c.limitCurrent);
        EXPECT_EQ(device.config().chargingCurrentMaxCustom.value(), c.storedMaxCustom);
        EXPECT_EQ(device.config().chargingCurrentDefault.value(), c.storedDefault);
        EXPECT_EQ(device.status().authorizedBy.value(), c.byAfter);
        EXPECT_EQ(limiter.registeredCount(), c.authorized ? 1u : 0u);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning));
        }
    }
}

TEST_F(FrameTest, ConfigurationContent) {
    struct Case {
        EVSEGridTypeE grid;
        EVSEOutletTypeE outlet;
        uint32_t option;
        uint8_t byte8;
        uint8_t byte9;
        bool gridWarning;
    };
    const Case cases[] = {
        {EVSEGridTypeE::TN_S, EVSEOutletTypeE::Socket, 1, 0x11, 0x30, false},
        {EVSEGridTypeE::IT, EVSEOutletTypeE::Cable, 2, 0x21, 0x11, false},
        {EVSEGridTypeE::USA_IT, EVSEOutletTypeE::SocketWithLock, 3, 0x31, 0x22, false},
        {EVSEGridTypeE::NoChange, EVSEOutletTypeE::CableT2, 4, 0x01, 0x10, false},
        {EVSEGridTypeE::NotSet, EVSEOutletTypeE::NotSet, 1, 0x01, 0x00, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.grid));
        LogLines log;
        kesl::EVSEInternalConfig settings = config();
        settings.gridType.set(c.grid);
        settings.outletType.set(c.outlet);
        settings.evseTypeOption.set(c.option);
        settings.pulsesPerKwh.set(500u);
        TestEvseDevice device(*bus, zyl::time::Millis(1000), settings);
        const std::vector<unsigned char> frame = device.createConfigurationPacket();
        ASSERT_EQ(frame.size(), 16u);
        EXPECT_EQ((frame[0] << 8) | frame[1], 0x33BB);
        EXPECT_EQ(frame[8], c.byte8);
        EXPECT_EQ(frame[9], c.byte9);
        EXPECT_EQ(frame[10], 0);
        EXPECT_EQ(frame[11], 0);
        // No meter is paired: the board counts itself.
        EXPECT_EQ(device.config().pulsesPerKwh.value(), 0u);
        EXPECT_EQ(log.contains("[EVSE] Unknown grid type — using default"), c.gridWarning);
    }
}

TEST_F(FrameTest, VendorStringRequest) {
    TestEvseDevice device(*bus, zyl::time::Millis(1000), config());
    const std::vector<unsigned char> frame = device.createVendorStringPacket(EVSEVStrReqE::AnyDevice);
    const Bytes expected = didodozaFrame(0x44CC, 0x01020304u, {0xFF, 0xFF, 0x00, 0x00});
    EXPECT_EQ(Bytes(frame.begin(), frame.end()), expected);
}

TEST_F(FrameTest, ReplyHeadCheck) {
    const Bytes good = didodozaFrame(0x33BA, 0x01020304u, Bytes(24, 0));
    Bytes wrongLength = good;
    wrongLength[2] = 35;
    Bytes wrongCrc = good;
    wrongCrc[35] ^= 0x01;
    struct Case {
        const char* name;
        Bytes reply;
        bool checkId;
        ErrorE result;
        const char* line;
    };
    const Case cases[] = {
        {"good", good, true, ErrorE::Ok, nullptr},
        {"short", Bytes(good.begin(), good.end() - 1), true, ErrorE::FormatError, nullptr},
        {"other id", didodozaFrame(0x33BB, 0x01020304u, Bytes(24, 0)), true, ErrorE::FormatError,
         "[EVSE] Unexpected response packet id [51 x 187]"},
        {"length field 35", wrongLength, true, ErrorE::FormatError, "[EVSE] Unexpected response packet size [35 x 36]"},
        {"other board", didodozaFrame(0x33BA, 9, Bytes(24, 0)), true, ErrorE::UnknownDeviceID,
         "[EVSE] Unexpected response device id [9 x 16909060]"},
        {"other board, id not checked", didodozaFrame(0x33BA, 9, Bytes(24, 0)), false, ErrorE::Ok, nullptr},
        {"checksum", wrongCrc, true, ErrorE::FormatError, "[EVSE] CRC mismatch [received="},
    };
    TestEvseDevice device(*bus, zyl::time::Millis(1000), config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        EXPECT_EQ(device.checkPacketResponseHead(std::vector<unsigned char>(c.reply.begin(), c.reply.end()), 0x33BA, 36,
                                                 c.checkId),
                  c.result);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line));
        } else {
            EXPECT_FALSE(log.contains("[EVSE]"));
        }
    }
}

TEST_F(FrameTest, VendorStringReplies) {
    Bytes payload(24, 0);
    payload[0] = 1;
    payload[1] = 'A';
    payload[3] = 'B';
    payload[22] = 'C';
    Bytes rejected(24, 0);
    Bytes odd(24, 0);
    odd[0] = 7;
    struct Case {
        const char* name;
        EVSEVStrReqE code;
        Bytes reply;
        ErrorE result;
        const char* text;
    };
    const Case cases[] = {
        {"padding anywhere", EVSEVStrReqE::FirmwareVersion, didodozaFrame(0x44CC, 0x01020304u, payload), ErrorE::Ok,
         "ABC"},
        {"rejected", EVSEVStrReqE::FirmwareVersion, didodozaFrame(0x44CC, 0x01020304u, rejected), ErrorE::BusError, ""},
        {"odd status", EVSEVStrReqE::FirmwareVersion, didodozaFrame(0x44CC, 0x01020304u, odd), ErrorE::FormatError, ""},
        {"other board", EVSEVStrReqE::FirmwareVersion, didodozaFrame(0x44CC, 7, payload), ErrorE::UnknownDeviceID, ""},
        {"other board, any device", EVSEVStrReqE::AnyDevice, didodozaFrame(0x44CC, 7, payload), ErrorE::Ok, "ABC"},
    };
    TestEvseDevice device(*bus, zyl::time::Millis(1000), config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)device.createVendorStringPacket(c.code);
        zyl::String text("unchanged");
        const ErrorE result =
            device.processVendorStringString(std::vector<unsigned char>(c.reply.begin(), c.reply.end()), text);
        EXPECT_EQ(result, c.result);
        if (result == ErrorE::Ok) {
            EXPECT_STREQ(text.c_str(), c.text);
        }
    }
}

TEST(EvseEchoDrain, OnlyForAdaptersThatHearThemselves) {
    EXPECT_TRUE(kesl::echoDrainNeeded("/dev/ttyUSB0"));
    EXPECT_TRUE(kesl::echoDrainNeeded("/tmp/kesl_pty/ttyA"));
    EXPECT_FALSE(kesl::echoDrainNeeded("/dev/ttyAMA0"));
    EXPECT_FALSE(kesl::echoDrainNeeded("/dev/ttyS1"));
}

namespace {

// The driver's transport on a live pty; the test plays the board's side by hand.
class TransportTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.start());
        zyl::driver::board::UARTConfig line;
        line.baudRate = 115200;
        ASSERT_TRUE(bus->start(pty.nearPath(), line));
        kesl::EVSEInternalConfig c;
        c.evseId.set(1u);
        device = std::make_unique<TestEvseDevice>(*bus, zyl::time::Millis(1000), c);
    }
    void TearDown() override {
        device.reset();
        bus->stop();
        pty.stop();
    }

    LogLines log;
    testsupport::PtyPair pty;
    std::shared_ptr<zyl::driver::board::RS485> bus = std::make_shared<zyl::driver::board::RS485>();
    std::unique_ptr<TestEvseDevice> device;
};

}  // namespace

TEST_F(TransportTest, EchoIsDrainedBeforeTheReply) {
    const Bytes reply = didodozaFrame(0x44CC, 1, Bytes(24, 0));
    std::thread far([&] {
        const Bytes request = pty.farRead(16, 2000);
        pty.farWrite(request);  // the adapter's echo
        pty.farWrite(reply);
    });
    const std::vector<unsigned char> request = device->createVendorStringPacket(EVSEVStrReqE::RCD);
    ASSERT_TRUE(device->push(request));
    std::vector<unsigned char> got;
    ASSERT_TRUE(device->pull(got));
    far.join();
    EXPECT_EQ(Bytes(got.begin(), got.end()), reply);
    EXPECT_EQ(device->status().connectionState.value(), 2u);
}

TEST_F(TransportTest, MissingEchoIsOnlyAWarning) {
    const std::vector<unsigned char> request = device->createVendorStringPacket(EVSEVStrReqE::RCD);
    EXPECT_TRUE(device->push(request));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[EVSE] EVSE 1 echo drain timeout (0/16)"));
    EXPECT_EQ(pty.farRead(16, 2000).size(), 16u);
}

TEST_F(TransportTest, ImpossibleLengthEndsThePullAtOnce) {
    struct Case {
        Bytes head;
        const char* line;
    };
    const Case cases[] = {
        {{0x44, 0xCC, 0x03, 0x00}, "[EVSE] EVSE 1 invalid packet size in header: 3"},
        {{0x44, 0xCC, 0x01, 0x08}, "[EVSE] EVSE 1 invalid packet size in header: 2049"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(pty.farWrite(c.head));
        const auto start = std::chrono::steady_clock::now();
        std::vector<unsigned char> got;
        EXPECT_FALSE(device->pull(got));
        // Well before the 3 s reply time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        EXPECT_TRUE(log.contains(spdlog::level::err, c.line));
    }
}

TEST_F(TransportTest, FrameOfTheLargestSizePassesTheHeadCheck) {
    // Long enough that a checksum over the bytes in order would not match the board's.
    const Bytes reply = didodozaFrame(0x33BA, 1, counting(2048 - 12));
    ASSERT_TRUE(pty.farWrite(reply));
    std::vector<unsigned char> got;
    ASSERT_TRUE(device->pull(got));
    ASSERT_EQ(got.size(), 2048u);
    EXPECT_EQ(device->checkPacketResponseHead(got, 0x33BA, 2048, true), ErrorE::Ok);
    EXPECT_FALSE(log.contains("[EVSE] CRC mismatch"));
}

TEST_F(TransportTest, SilenceAndTruncatedRepliesTimeOut) {
    std::vector<unsigned char> got;
    EXPECT_FALSE(device->pull(got));
    EXPECT_TRUE(log.contains(spdlog::level::err, "[EVSE] EVSE 1 header read timeout"));

    const Bytes reply = didodozaFrame(0x44CC, 1, Bytes(24, 0));
    ASSERT_TRUE(pty.farWrite(Bytes(reply.begin(), reply.begin() + 20)));
    EXPECT_FALSE(device->pull(got));
    EXPECT_TRUE(log.contains(spdlog::level::err, "[EVSE] EVSE 1 body read timeout (got 20 of 36 bytes)"));
}

TEST_F(TransportTest, BytesBeyondTheLengthWaitForTheNextPush) {
    const Bytes reply = didodozaFrame(0x44CC, 1, Bytes(24, 0));
    Bytes longer = reply;
    longer.insert(longer.end(), {0xAA, 0xBB});
    ASSERT_TRUE(pty.farWrite(longer));
    std::vector<unsigned char> got;
    ASSERT_TRUE(device->pull(got));
    EXPECT_EQ(Bytes(got.begin(), got.end()), reply);
    ASSERT_TRUE(testsupport::eventually([&] { return device->available() == 2; }, 2000));

    // The next push discards the leftovers before it writes.
    std::thread far([&] {
        const Bytes request = pty.farRead(16, 2000);
        pty.farWrite(request);
        pty.farWrite(reply);
    });
    ASSERT_TRUE(device->push(device->createVendorStringPacket(EVSEVStrReqE::RCD)));
    ASSERT_TRUE(device->pull(got));
    far.join();
    EXPECT_EQ(Bytes(got.begin(), got.end()), reply);
}

TEST_F(TransportTest, TraceDumpsOfTheExchanges) {
    logging::setLevel(spdlog::level::trace);
    testsupport::DidodozaBoard board(pty, 1);
    board.setLayout(testsupport::DidodozaBoard::Layout::V2);
    board.start();
    EXPECT_EQ(device->updateConfig(), ErrorE::Ok);
    EXPECT_EQ(device->updateStatus(), ErrorE::Ok);
    board.stop();
    logging::setLevel(spdlog::level::debug);

    const char* const lines[] = {
        "Configuration Packet Request",
        "\t[8]  11 - GRID Type - 1 (TN-S) - Wh measurement - 1 - (Internal Data)",
        "Configuration Packet Response",
        "\t[8]  01 - GRID confirmation - TN-S",
        "Control Packet Request",
        "\t[8]  01 - Charging Authorized - 1 (Charging not enabled)",
        "\t[11] 80 - Default Type of Charging - 1 - (Charge 1-phase) - Default Max Current - 0",
        "┌─ RESPONSE V2 (0x55DD, 36B) EVSE 1",
        "[EVSE] Push packet dump for EVSE 1: ",
        "[EVSE] EVSE 1 pull response: ",
        "[EVSE] Main control packet values:",
    };
    for (const char* line : lines) {
        EXPECT_TRUE(log.contains(spdlog::level::trace, line)) << line;
    }
}
