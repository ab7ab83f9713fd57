// The termios serial port on a socat pty pair; the simulated GPIO chip carries the RS485
// direction line (GPIO 4).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "drivers/board/gpio_sim.h"
#include "drivers/board/uart.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"
#include "support/termios_probe.h"

namespace board = zyl::driver::board;
using board::UART;
using board::UARTConfig;
using board::gpio::SimulatedChip;
using testsupport::Bytes;
using testsupport::eventually;
using testsupport::LogLines;
using testsupport::PtyPair;

namespace {

constexpr unsigned kDirectionPin = 4;

// The last three values are codes, not literal counts, and 0 is the default for each. In the
// tables below parity 1 is odd and 2 is even, stopBits 1 means two stop bits, and charSize counts
// down from eight bits, so config(115200, 0, 1, 1) asks for seven data bits, no parity and two
// stop bits.
UARTConfig config(uint32_t baud, uint32_t parity = 0, uint32_t stopBits = 0, uint32_t charSize = 0) {
    UARTConfig c;
    c.baudRate = baud;
    c.parity = parity;
    c.stopBits = stopBits;
    c.charSize = charSize;
    return c;
}

class UartTest : public testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the bodies can rely on a
    // started pty.
    void SetUp() override { ASSERT_TRUE(pty.start()); }
    // Runs after the body has returned, so a UART local to the test is destroyed before the pty is
    // stopped.
    void TearDown() override { pty.stop(); }

    PtyPair pty;
};

}  // namespace

// Pairs a configuration with the termios settings it must produce. charSize here is the CSIZE mask
// value, such as CS7, unlike the code of the same name inside config.
struct TermiosCase {
    const char* name;
    UARTConfig config;
    speed_t speed;
    tcflag_t charSize;
    bool parityOn;
    bool parityOdd;
    bool twoStopBits;
};

// GoogleTest finds this overload by argument lookup; without it a failing case would be printed as
// raw bytes of the struct.
void PrintTo(const TermiosCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because UartTest already derives from
// testing::Test; TestWithParam would add a second Test base.
class UartTermios : public UartTest, public testing::WithParamInterface<TermiosCase> {};

TEST_P(UartTermios, ConfiguresARawLine) {
    const TermiosCase& c = GetParam();
    UART uart;
    ASSERT_TRUE(uart.open(pty.nearPath(), UART::kOpenMode, c.config));
    termios line{};
    ASSERT_EQ(::tcgetattr(uart.fd(), &line), 0);
    EXPECT_EQ(::cfgetispeed(&line), c.speed);
    EXPECT_EQ(::cfgetospeed(&line), c.speed);
    // The frame flags are checked on a second struct, because the Linux pty driver forces CS8 and
    // clears PARENB in the settings tcgetattr reports. The CS7, CS6, CS5 and parity cases could
    // not pass on the first one.
    termios tty{};
    ASSERT_TRUE(testsupport::requestedTermios(uart.fd(), tty));
    EXPECT_EQ(tty.c_cflag & CSIZE, c.charSize);
    EXPECT_EQ((tty.c_cflag & PARENB) != 0, c.parityOn);
    // PARODD matters just when PARENB is set, so even parity is PARENB set with PARODD clear.
    EXPECT_EQ((tty.c_cflag & PARODD) != 0, c.parityOdd);
    EXPECT_EQ((tty.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_EQ(tty.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tty.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // With these off, input arrives without waiting for a newline, is not echoed back to the
    // sender, and a byte such as 0x03 does not raise a signal. OPOST off, checked next, keeps 0x0A
    // from being sent as 0x0D 0x0A.
    EXPECT_EQ(tty.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
    EXPECT_EQ(tty.c_oflag & OPOST, 0u);
    // VTIME counts tenths of a second, so 100 is ten seconds. Together with VMIN 0, a read returns
    // as soon as some input is there, or with nothing after ten seconds.
    EXPECT_EQ(tty.c_cc[VTIME], 100);
    EXPECT_EQ(tty.c_cc[VMIN], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UartTermios,
    testing::Values(TermiosCase{"Plain9600", config(9600), B9600, CS8, false, false, false},
                    TermiosCase{"Odd", config(19200, 1), B19200, CS8, true, true, false},
                    TermiosCase{"Even", config(38400, 2), B38400, CS8, true, false, false},
                    TermiosCase{"SevenBitsTwoStops", config(115200, 0, 1, 1), B115200, CS7, false, false, true},
                    TermiosCase{"SixBits", config(57600, 0, 0, 2), B57600, CS6, false, false, false},
                    TermiosCase{"FiveBits", config(4800, 0, 0, 3), B4800, CS5, false, false, false},
                    TermiosCase{"Fastest", config(4000000), B4000000, CS8, false, false, false},
                    TermiosCase{"Slowest", config(50), B50, CS8, false, false, false}),
    [](const testing::TestParamInfo<TermiosCase>& info) { return info.param.name; });

struct BadConfigCase {
    const char* name;
    UARTConfig config;
};

void PrintTo(const BadConfigCase& c, std::ostream* os) { *os << c.name; }

class UartBadConfig : public UartTest, public testing::WithParamInterface<BadConfigCase> {};

TEST_P(UartBadConfig, IsRefusedBeforeThePortIsOpened) {
    UART uart;
    LogLines log;
    // The pty is running at this point, so a missing device cannot be the reason for the refusal.
    // Parity 3, stopBits 2 and charSize 4 each lie one past the highest code the termios table
    // uses.
    EXPECT_FALSE(uart.open(pty.nearPath(), UART::kOpenMode, GetParam().config));
    EXPECT_FALSE(uart.isOpen());
    EXPECT_TRUE(log.contains(spdlog::level::err, "UART invalid configuration"));
}

INSTANTIATE_TEST_SUITE_P(Table, UartBadConfig,
                         testing::Values(BadConfigCase{"UnlistedSpeed", config(12345)},
                                         BadConfigCase{"ZeroSpeed", config(0)},
                                         BadConfigCase{"Parity3", config(9600, 3)},
                                         BadConfigCase{"StopBits2", config(9600, 0, 2)},
                                         BadConfigCase{"CharSize4", config(9600, 0, 0, 4)}),
                         [](const testing::TestParamInfo<BadConfigCase>& info) { return info.param.name; });

TEST_F(UartTest, OpenLogsTheStepsAndToleratesMissingModemLines) {
    UART uart;
    LogLines log;
    ASSERT_TRUE(uart.open(pty.nearPath(), UART::kOpenMode, config(9600)));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Opening UART " + pty.nearPath().string()));
    // errno 25 is ENOTTY on Linux: a pty has no modem lines to query. It must stay a warning and
    // let the open go on.
    EXPECT_TRUE(log.contains(spdlog::level::warn, "UART TIOCMGET failed errno=25"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "UART opened successfully (fd=" + std::to_string(uart.fd()) + ")"));
    // The non-blocking flag of the open is cleared again.
    EXPECT_EQ(::fcntl(uart.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(SimulatedChip::instance().requested(kDirectionPin));
    EXPECT_EQ(SimulatedChip::instance().consumer(kDirectionPin), "VIDUvera-ZYL");
    EXPECT_EQ(SimulatedChip::instance().direction(kDirectionPin), board::GPIODirE::Output);
}

TEST_F(UartTest, BytesCrossTheLineUnchangedBothWays) {
    UART uart;
    ASSERT_TRUE(uart.open(pty.nearPath(), UART::kOpenMode, config(115200)));
    Bytes all;
    // All 256 values go through, so a line setting that translates or swallows control bytes such
    // as 0x0A, 0x0D, 0x11 or 0x13 would show up as a difference.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));

    EXPECT_EQ(uart.write(all.data(), all.size()), all.size());
    EXPECT_EQ(pty.farRead(all.size(), 3000), all);

    ASSERT_TRUE(pty.farWrite(all));
    ASSERT_TRUE(eventually([&] { return uart.available() == all.size(); }, 3000));
    Bytes got(all.size());
    size_t n = 0;
    // A read may hand over fewer bytes than asked, so the parts are joined at offset n. The
    // assertion on part also ends the loop if a read returns nothing.
    while (n < got.size()) {
        const size_t part = uart.read(got.data() + n, got.size() - n);
        ASSERT_GT(part, 0u);
        n += part;
    }
    EXPECT_EQ(got, all);
    EXPECT_EQ(uart.available(), 0u);
}

TEST_F(UartTest, ReadOfZeroBytesReturnsAtOnceWithoutReopen) {
    UART uart;
    ASSERT_TRUE(uart.open(pty.nearPath(), UART::kOpenMode, config(9600)));
    LogLines log;
    // A stale errno is planted so that a result of 0 bytes combined with an old EIO must not be
    // taken for a lost device.
    errno = EIO;
    const auto start = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    EXPECT_EQ(uart.read(&byte, 0), 0u);
    // Two seconds is well below the ten-second VTIME wait, so a read that blocked on the line
    // would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(log.contains("UART reopen"));
}

TEST_F(UartTest, FlushDiscardsUnreadInput) {
    UART uart;
    ASSERT_TRUE(uart.open(pty.nearPath(), UART::kOpenMode, config(9600)));
    ASSERT_TRUE(pty.farWrite({1, 2, 3, 4}));
    // All four bytes must have arrived before the flush, or late ones would survive it and spoil
    // the count.
    ASSERT_TRUE(eventually([&] { return uart.available() == 4; }, 3000));
    uart.flush();
    EXPECT_EQ(uart.available(), 0u);
    ASSERT_TRUE(pty.farWrite({9}));
    ASSERT_TRUE(eventually([&] { return uart.available() == 1; }, 3000));
    uint8_t byte = 0;
    EXPECT_EQ(uart.read(&byte, 1), 1u);
    EXPECT_EQ(byte, 9);
}

TEST_F(UartTest, DirectionLineIsLowForEachWriteAndHighForEachRead) {
    UART uart;
    ASSERT_TRUE(uart.open(pty.nearPath(), UART::kOpenMode, config(9600)));
    SimulatedChip& chip = SimulatedChip::instance();
    uint8_t byte = 0;
    ASSERT_TRUE(pty.farWrite({0x42}));
    ASSERT_TRUE(eventually([&] { return uart.available() == 1; }, 3000));
    ASSERT_EQ(uart.read(&byte, 1), 1u);
    // The records of the open and the first read are dropped, so the list compared at the end
    // covers just the loop.
    chip.clearOutputs(kDirectionPin);

    for (uint8_t request = 1; request <= 3; ++request) {
        ASSERT_EQ(uart.write(&request, 1), 1u);
        EXPECT_FALSE(chip.physicalHigh(kDirectionPin)) << "transmit while the request goes out";
        EXPECT_EQ(pty.farRead(1, 3000), Bytes{request});
        // The far end already has the byte, so the end of a transmission does not turn the line
        // round; the next read does.
        EXPECT_FALSE(chip.physicalHigh(kDirectionPin)) << "stays in transmit until the next read";
        ASSERT_TRUE(pty.farWrite({static_cast<uint8_t>(request + 0x80)}));
        ASSERT_TRUE(eventually([&] { return uart.available() == 1; }, 3000));
        ASSERT_EQ(uart.read(&byte, 1), 1u);
        EXPECT_TRUE(chip.physicalHigh(kDirectionPin)) << "receive for the answer";
    }
    std::vector<bool> levels;
    for (const auto& record : chip.outputs(kDirectionPin)) levels.push_back(record.physicalHigh);
    // Three rounds give six records, one low per write and one high per read. An additional switch
    // inside a transfer would lengthen the list.
    EXPECT_EQ(levels, (std::vector<bool>{false, true, false, true, false, true}));
}

TEST_F(UartTest, AWriteAfterTheFarEndWasReplacedReopensWithinTheCall) {
    UART uart;
    ASSERT_TRUE(uart.open(pty.nearPath(), UART::kOpenMode, config(9600)));
    ASSERT_TRUE(pty.restart());  // the old pty is hung up; a new one sits behind the same link

    LogLines log;
    const Bytes request{0x10, 0x20, 0x30};
    // The full size must come back from this one call: the write meets the hung-up pty, reopens
    // the path and sends the request again.
    EXPECT_EQ(uart.write(request.data(), request.size()), request.size());
    EXPECT_EQ(pty.farRead(request.size(), 3000), request);
    EXPECT_TRUE(uart.isOpen());
    // The capture began after the first open, so the single line belongs to the reopen inside
    // write.
    EXPECT_EQ(log.count("Opening UART " + pty.nearPath().string()), 1u);
    EXPECT_TRUE(log.contains("UART opened successfully"));
}

TEST_F(UartTest, AGoneDeviceWhoseNodeIsMissingLeavesThePortClosed) {
    UART uart;
    ASSERT_TRUE(uart.open(pty.nearPath(), UART::kOpenMode, config(9600)));
    pty.stop();

    LogLines log;
    const Bytes request{0x01};
    // The reopen attempted within the write finds no node at the path, so the call reports 0 bytes
    // and the port ends up closed.
    EXPECT_EQ(uart.write(request.data(), request.size()), 0u);
    EXPECT_FALSE(uart.isOpen());
    EXPECT_TRUE(log.contains(spdlog::level::err, "UART FStream open failed"));

    // Transfers on the closed port neither move data nor reopen it.
    ASSERT_TRUE(pty.start());
    // The device is back by now, so a port that stays closed does so by its own rule, not for want
    // of a device.
    log.clear();
    EXPECT_EQ(uart.write(request.data(), request.size()), 0u);
    uint8_t byte = 0;
    EXPECT_EQ(uart.read(&byte, 1), 0u);
    EXPECT_FALSE(uart.isOpen());
    EXPECT_FALSE(log.contains("Opening UART"));

    // An explicit reopen follows the path to the new device.
    ASSERT_TRUE(uart.reopen());
    EXPECT_EQ(uart.write(request.data(), request.size()), 1u);
    EXPECT_EQ(pty.farRead(1, 3000), request);
}

TEST_F(UartTest, ReopenIsLoggedOnceIn32Attempts) {
    UART uart;
    ASSERT_TRUE(uart.open(pty.nearPath(), UART::kOpenMode, config(9600)));
    LogLines log;
    // 64 consecutive attempts hold exactly two counts with remainder 1 modulo 32, wherever the
    // count starts: 1 to 64 gives 1 and 33, 6 to 69 gives 33 and 65. Checking the remainder keeps
    // the test independent of earlier reopens.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(uart.reopen());
    }
    const auto lines = log.matching("UART reopen: re-resolving \"" + pty.nearPath().string() + "\"");
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        const size_t at = line.find("count=");
        ASSERT_NE(at, std::string::npos);
        // The offset 6 skips "count=", and stoul stops at the first character that is not a digit.
        EXPECT_EQ(std::stoul(line.substr(at + 6)) % 32, 1u) << line;
    }
    // The limit applies to the reopen line alone; the opening line appears for each attempt.
    EXPECT_EQ(log.count("Opening UART"), 64u);
}

TEST(UartReopen, APortNeverOpenedDoesNotReopen) {
    UART uart;
    LogLines log;
    EXPECT_FALSE(uart.reopen());
    EXPECT_FALSE(log.contains("Opening UART"));
}

TEST(UartReopen, AFailedFirstOpenIsRetriedByReopen) {
    // Built without the fixture, which would start the pty too early for the first open to fail.
    // Being declared before uart, it is also destroyed after it.
    PtyPair pty;
    UART uart;
    EXPECT_FALSE(uart.open(pty.nearPath(), UART::kOpenMode, config(9600)));
    ASSERT_TRUE(pty.start());
    // reopen takes no arguments, so the failed open must have kept its path and configuration.
    EXPECT_TRUE(uart.reopen());
    EXPECT_TRUE(uart.isOpen());
}
