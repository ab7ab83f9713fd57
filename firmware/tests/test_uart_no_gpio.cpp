// A board whose GPIO chip cannot be opened: no serial port opens until the direction line
// can be reserved. Its own process, since the line is reserved once per process.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "drivers/board/gpio_sim.h"
#include "drivers/board/uart.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"
#include "zyl/fs.h"

namespace board = zyl::driver::board;
using board::UART;
using testsupport::LogLines;
using testsupport::PtyPair;

TEST(UartWithoutDirectionLine, EveryOpenFailsAndRetriesTheReservation) {
    PtyPair pty;
    ASSERT_TRUE(pty.start());

    char pattern[] = "/tmp/kesl_nogpio_XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root / "dev");
    const std::filesystem::path chip = root / "dev/gpiochip0";
    std::FILE* file = std::fopen(chip.c_str(), "w");  // exists, but is no chip
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    const std::filesystem::path previous = zyl::fs::rootPrefix();
    zyl::fs::setRootPrefix(root);
    std::filesystem::create_symlink(pty.nearPath(), root / "dev/ttyUSB0");  // configured paths open under the prefix

    board::UARTConfig config;
    config.baudRate = 9600;
    UART uart;
    {
        LogLines log;
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_FALSE(uart.open("/dev/ttyUSB0", UART::kOpenMode, config));
        }
        EXPECT_EQ(log.count("Failed to open GPIO chip " + chip.string()), 3u);
        EXPECT_EQ(log.count("UART transmitter init failed"), 3u);
        EXPECT_FALSE(uart.isOpen());
    }
    // Transfers of a port that never opened move nothing.
    const uint8_t byte = 0x55;
    EXPECT_EQ(uart.write(&byte, 1), 0u);

    // Once the chip can be reached the next open reserves the line.
    std::filesystem::remove(chip);
    {
        LogLines log;
        EXPECT_TRUE(uart.reopen());
        EXPECT_TRUE(log.contains("GPIO 4 reserved (active_low=false)"));
        EXPECT_TRUE(board::gpio::SimulatedChip::instance().requested(4));
        EXPECT_EQ(uart.write(&byte, 1), 1u);
        EXPECT_EQ(pty.farRead(1, 3000), testsupport::Bytes{byte});
    }
    zyl::fs::setRootPrefix(previous);
    std::filesystem::remove_all(root);
}
