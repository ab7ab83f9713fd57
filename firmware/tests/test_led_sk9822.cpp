// The SK9822 strip driver, read back from the simulated GPIO chip.

#include <gtest/gtest.h>

#include <vector>

#include "drivers/board/gpio.h"
#include "drivers/board/gpio_sim.h"
#include "drivers/led/sk9822.h"
#include "support/log_lines.h"
#include "support/sk9822_wire.h"

using testsupport::clearWire;
using testsupport::readFrame;
using testsupport::Sk9822Led;
using testsupport::wireBytes;
using zyl::color::RGBA;
using zyl::driver::board::gpio::SimulatedChip;
using zyl::driver::led::SK9822;
using zyl::ErrorE;

namespace {

constexpr unsigned kData = 22;
constexpr unsigned kClock = 27;

SimulatedChip& sim() { return SimulatedChip::instance(); }

}  // namespace

TEST(Sk9822, ConfiguringClaimsBothLinesAndDarkensTheStrip) {
    clearWire(kData, kClock);
    SK9822 strip(kData, kClock, true, 3);
    ASSERT_EQ(strip.configureHardware(), ErrorE::Ok);
    EXPECT_TRUE(sim().requested(kData));
    EXPECT_TRUE(sim().requested(kClock));
    EXPECT_EQ(sim().direction(kData), zyl::driver::board::GPIODirE::Output);
    EXPECT_EQ(sim().direction(kClock), zyl::driver::board::GPIODirE::Output);

    const auto frame = readFrame(kData, kClock, 3);
    ASSERT_TRUE(frame.valid);
    for (const Sk9822Led& led : frame.leds) EXPECT_EQ(led, (Sk9822Led{0xE0, 0, 0, 0}));
    EXPECT_EQ(frame.endFrame, std::vector<uint8_t>({0x00}));
}

TEST(Sk9822, FrameLengthFollowsTheLedCount) {
    struct Case {
        size_t leds;
        size_t bytes;
    };
    for (const Case c : {Case{1, 8}, Case{2, 13}, Case{17, 73}, Case{18, 78}, Case{29, 122}, Case{33, 138}}) {
        SK9822 strip(kData, kClock, false, c.leds);
        ASSERT_EQ(strip.configureHardware(), ErrorE::Ok) << c.leds;
        clearWire(kData, kClock);
        std::vector<RGBA> colors(c.leds, RGBA(1, 2, 3, 255));
        ASSERT_EQ(strip.apply(colors.data(), colors.size(), false), ErrorE::Ok);
        const auto bytes = wireBytes(kData, kClock);
        EXPECT_EQ(bytes.size(), c.bytes) << c.leds;
        const auto frame = testsupport::parseFrame(bytes, c.leds);
        ASSERT_TRUE(frame.valid) << c.leds;
        EXPECT_EQ(frame.leds.front(), (Sk9822Led{0xFF, 3, 2, 1}));
    }
}

TEST(Sk9822, BrightnessWordFoldsIntensityAndFactor) {
    struct Case {
        float factor;
        uint8_t alpha;
        uint8_t expected;
    };
    const Case cases[] = {
        {1.0f, 255, 0xFF}, {1.0f, 128, 0xEF}, {1.0f, 0, 0xE0}, {0.5f, 255, 0xEF}, {0.05f, 255, 0xE1}, {0.0f, 255, 0xE0},
    };
    SK9822 strip(kData, kClock, false, 1);
    ASSERT_EQ(strip.configureHardware(), ErrorE::Ok);
    for (const Case& c : cases) {
        strip.setBrightness(c.factor);
        clearWire(kData, kClock);
        const RGBA red(255, 0, 0, c.alpha);
        ASSERT_EQ(strip.apply(&red, 1, false), ErrorE::Ok);
        const auto frame = readFrame(kData, kClock, 1);
        ASSERT_TRUE(frame.valid);
        EXPECT_EQ(frame.leds[0], (Sk9822Led{c.expected, 0x00, 0x00, 0xFF})) << c.factor << " " << int(c.alpha);
    }
}

TEST(Sk9822, ReverseSendsTheLastColourFirst) {
    SK9822 strip(kData, kClock, false, 3);
    ASSERT_EQ(strip.configureHardware(), ErrorE::Ok);
    const RGBA colors[] = {RGBA(10, 0, 0, 255), RGBA(0, 20, 0, 255), RGBA(0, 0, 30, 255)};
    for (bool reverse : {false, true}) {
        clearWire(kData, kClock);
        ASSERT_EQ(strip.apply(colors, 3, reverse), ErrorE::Ok);
        const auto frame = readFrame(kData, kClock, 3);
        ASSERT_TRUE(frame.valid);
        const Sk9822Led a{0xFF, 0, 0, 10}, b{0xFF, 0, 20, 0}, c{0xFF, 30, 0, 0};
        const std::vector<Sk9822Led> expected = reverse ? std::vector<Sk9822Led>{c, b, a} : std::vector<Sk9822Led>{a, b, c};
        EXPECT_EQ(frame.leds, expected) << reverse;
    }
}

TEST(Sk9822, WrongCountSendsNothing) {
    SK9822 strip(kData, kClock, false, 3);
    ASSERT_EQ(strip.configureHardware(), ErrorE::Ok);
    const RGBA colors[4];
    for (size_t count : {size_t{0}, size_t{2}, size_t{4}}) {
        clearWire(kData, kClock);
        EXPECT_EQ(strip.apply(colors, count, false), ErrorE::InvalidArgument) << count;
        EXPECT_TRUE(sim().outputs(kData).empty());
        EXPECT_TRUE(sim().outputs(kClock).empty());
    }
}

TEST(Sk9822, LinesEndAtLogicalZero) {
    for (bool activeLow : {false, true}) {
        SK9822 strip(kData, kClock, activeLow, 2);
        ASSERT_EQ(strip.configureHardware(), ErrorE::Ok);
        const RGBA colors[] = {RGBA(255, 255, 255, 255), RGBA(255, 255, 255, 255)};
        ASSERT_EQ(strip.apply(colors, 2, false), ErrorE::Ok);
        strip.clear();
        for (unsigned pin : {kData, kClock}) {
            ASSERT_FALSE(sim().outputs(pin).empty());
            EXPECT_FALSE(sim().outputs(pin).back().active) << pin;
            // Logical 0 is electrically high on an active-low line.
            EXPECT_EQ(sim().physicalHigh(pin), activeLow) << pin;
        }
    }
}

TEST(Sk9822, ReleasesItsLinesWhenDestroyed) {
    {
        SK9822 strip(kData, kClock, true, 1);
        ASSERT_EQ(strip.configureHardware(), ErrorE::Ok);
    }
    EXPECT_FALSE(sim().requested(kData));
    EXPECT_FALSE(sim().requested(kClock));
}

TEST(Sk9822, UnclaimableLineIsABusError) {
    struct Case {
        unsigned taken;
        const char* message;
    };
    for (const Case c : {Case{kData, "Failed to reserve GPIO pin for data"},
                         Case{kClock, "Failed to reserve GPIO pin for clock"}}) {
        auto other = zyl::driver::board::GPIO_reserve(static_cast<unsigned short>(c.taken), false);
        ASSERT_TRUE(other);
        testsupport::LogLines log;
        {
            SK9822 strip(kData, kClock, false, 1);
            EXPECT_EQ(strip.configureHardware(), ErrorE::BusError);
        }
        EXPECT_TRUE(log.contains(spdlog::level::err, c.message));
        other.reset();
        EXPECT_FALSE(sim().requested(kData));
        EXPECT_FALSE(sim().requested(kClock));
    }
}
