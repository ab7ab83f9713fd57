// Zones and effects: drawing helpers, the effect time base and zone drawing, on an injected clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/led/led_zone.h"
#include "support/log_lines.h"

using kesl::LEDColorE;
using kesl::LEDZone;
using kesl::PersistentEffectE;
using kesl::TemporaryEffectE;
using zyl::color::RGB;
using zyl::color::RGBA;
using zyl::driver::led::LEDStripEffectBase;
using zyl::ErrorE;

namespace {

// Checks the LED effects at chosen moments, without a real clock or any hardware. The first tests
// call the static blink and snake helpers with an elapsed time in seconds and compare the alpha
// they leave in a frame buffer. The zone tests give a zone an effect stamped with a start time,
// call update with later times and read back the frame or the effect's own state. Start and update
// times must share one time base, since the elapsed time is their difference. The last test stands
// apart and covers the JSON form of a zone index.
zyl::time::TimeValue ms(long value) { return zyl::time::Millis(value); }

// Both ends are inclusive, so alphas(leds, 1, 13) yields 13 values. last must be a valid index;
// nothing checks it against the size.
std::vector<int> alphas(const std::vector<RGBA>& leds, size_t first, size_t last) {
    std::vector<int> out;
    for (size_t i = first; i <= last; ++i) out.push_back(leds[i].a);
    return out;
}

const RGB kColor(0, 255, 20);

}  // namespace

// Two blinks in 0.4 s make four slots of 0.1 s, and even slots are lit: 0.15 s falls in slot 1 and
// is off, 0.25 s in slot 2 and is on. At exactly 0.4 s the slot number is 4, so the end of the
// period counts as lit.
TEST(LedBlink, OnAndOffSlotsOfEqualLength) {
    struct Case {
        float elapsed;
        uint8_t alpha;
    };
    const Case cases[] = {{0.0f, 255}, {0.05f, 255}, {0.1f, 0},   {0.15f, 0},  {0.2f, 255},
                          {0.25f, 255}, {0.3f, 0},   {0.35f, 0},  {0.4f, 255}};
    for (const Case& c : cases) {
        std::vector<RGBA> leds(3);
        LEDStripEffectBase::blink(leds.data(), kColor, leds.size(), 2, 255, 0.4f, c.elapsed);
        // An off slot clears the alpha and keeps the colour, so the whole RGBA is compared.
        for (const RGBA& led : leds) EXPECT_EQ(led, RGBA(kColor, c.alpha)) << c.elapsed;
    }
}

TEST(LedSnake, HumpAfterTheFirstCycle) {
    std::vector<RGBA> leds(29);
    LEDStripEffectBase::sinSnakeCircular(leds.data(), kColor, 29, 14, 255, 9, 2.5f, 0.0f, false, false);
    // The hump is half a sine over 14 LEDs, scaled to 255 and cut to a whole number: LED 1 gets
    // 255 * sin(pi / 14) = 56.7, stored as 56, and LED 7 is the peak.
    EXPECT_EQ(alphas(leds, 1, 13), (std::vector<int>{56, 110, 158, 199, 229, 248, 255, 248, 229, 199, 158, 110, 56}));
    EXPECT_EQ(alphas(leds, 15, 28), std::vector<int>(14, 9));
    // The two ends of the hump reach 0 and so drop below the background of 9; the minimum is no
    // floor under the sine.
    EXPECT_EQ(leds[0].a, 0);
    EXPECT_EQ(leds[14].a, 0);
    for (const RGBA& led : leds) EXPECT_EQ(RGB(led.r, led.g, led.b), kColor);

    // Half the period moves the hump by 14.5 of the 29 LEDs, so it sits between LEDs: LED 15 is
    // half a step in and gets 255 * sin(0.5 * pi / 14) = 28.55, cut to 28.
    LEDStripEffectBase::sinSnakeCircular(leds.data(), kColor, 29, 14, 255, 9, 2.5f, 1.25f, false, false);
    EXPECT_EQ(alphas(leds, 0, 14), std::vector<int>(15, 9));
    EXPECT_EQ(alphas(leds, 15, 28),
              (std::vector<int>{28, 84, 135, 180, 215, 240, 253, 253, 240, 215, 180, 135, 84, 28}));
}

TEST(LedSnake, EntersFromBeforeTheFirstLedInTheFirstCycle) {
    std::vector<RGBA> leds(29);
    // Same moment as in the previous test with just the last argument switched: the hump has yet
    // to arrive, so the background shows where its peak was. LED 0 is not checked.
    LEDStripEffectBase::sinSnakeCircular(leds.data(), kColor, 29, 14, 255, 9, 2.5f, 0.0f, false, true);
    EXPECT_EQ(alphas(leds, 1, 28), std::vector<int>(28, 9));
}

TEST(LedEffectTime, NonLoopingEffectStopsAtItsPeriod) {
    LEDZone zone(0, 4, 0);
    std::vector<RGBA> frame(4);
    zone.setTemporaryEffect(TemporaryEffectE::RFIDAccepted, ms(1000));
    const auto* effect = zone.effectFor(TemporaryEffectE::RFIDAccepted);
    zone.update(frame.data(), frame.size(), ms(1150));
    EXPECT_TRUE(effect->running());
    EXPECT_FLOAT_EQ(effect->elapsed(), 0.15f);
    EXPECT_EQ(frame[0].a, 0);  // second slot: off
    // 500 ms have passed, but elapsed is held at the 0.4 s period instead of wrapping. The update
    // that ends the effect still draws it, in slot 4, which is lit.
    zone.update(frame.data(), frame.size(), ms(1500));
    EXPECT_FALSE(effect->running());
    EXPECT_TRUE(effect->finished());
    EXPECT_FLOAT_EQ(effect->elapsed(), 0.4f);
    EXPECT_EQ(frame[0].a, 255);  // drawn once more, at the period: on
}

TEST(LedEffectTime, LoopingEffectWrapsAndLeavesItsFirstCycle) {
    LEDZone zone(0, 4, 0);
    std::vector<RGBA> frame(4);
    zone.setPersistentEffect(PersistentEffectE::Charging, ms(0));
    const auto* effect = zone.effectFor(PersistentEffectE::Charging);
    EXPECT_TRUE(effect->firstCycle());
    zone.update(frame.data(), frame.size(), ms(2000));
    EXPECT_TRUE(effect->firstCycle());
    zone.update(frame.data(), frame.size(), ms(5100));  // 5.1 s into a 2.5 s period
    EXPECT_FALSE(effect->firstCycle());
    EXPECT_TRUE(effect->cycleRestarted());
    EXPECT_TRUE(effect->running());
    // 5.1 s less two whole periods leaves 0.1 s; the tolerance takes in the rounding of float
    // seconds.
    EXPECT_NEAR(effect->elapsed(), 0.1f, 1e-4);
}

// Both zones start the snake at 0 and are updated at 3000 ms, so the temporary effect is the one
// difference between them. The hidden snake is not paused: its phase follows from its own start
// time, which is why the frames agree again afterwards.
TEST(LedZone, TemporaryEffectHidesThePersistentOneForItsPeriod) {
    // A reference zone keeps drawing the snake alone.
    LEDZone zone(0, 29, 0);
    LEDZone reference(0, 29, 0);
    zone.setColor(LEDColorE::RFIDAccepted, RGB(0, 255, 0));
    zone.setPersistentEffect(PersistentEffectE::Charging, ms(0));
    reference.setPersistentEffect(PersistentEffectE::Charging, ms(0));
    std::vector<RGBA> frame(29), expected(29);
    zone.update(frame.data(), 29, ms(3000));
    reference.update(expected.data(), 29, ms(3000));

    testsupport::LogLines log;
    zone.setTemporaryEffect(TemporaryEffectE::RFIDAccepted, ms(3000));
    for (long t : {3050L, 3150L, 3250L, 3350L, 3400L}) {
        zone.update(frame.data(), 29, ms(t));
        // Slots of 100 ms counted from 3000 ms: 3150 gives 1 and is off, 3400 gives 4 and is on,
        // the closing frame.
        const uint8_t on = (t - 3000) / 100 % 2 == 0 ? 255 : 0;
        EXPECT_EQ(frame[5], RGBA(0, 255, 0, on)) << t;
    }
    zone.update(frame.data(), 29, ms(3425));
    reference.update(expected.data(), 29, ms(3425));
    EXPECT_EQ(zone.temporaryEffect(), TemporaryEffectE::None);
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Effect RFIDAccepted ended"));
    EXPECT_EQ(frame, expected);  // the snake at the phase it would have had
}

TEST(LedZone, ErrorPatternOnA34LedZoneWritesFourGroups) {
    LEDZone zone(0, 34, 0);
    zone.setColor(LEDColorE::GeneralError, RGB(255, 0, 0));
    zone.setPersistentEffect(PersistentEffectE::GeneralError, ms(0));
    // A value the effect would not produce, so LEDs it skips can be told from LEDs it writes as
    // dark. In the gaps, whatever was drawn before must show through.
    const RGBA untouched(1, 2, 3, 4);
    std::vector<RGBA> frame(34, untouched);
    ASSERT_EQ(zone.update(frame.data(), 34, ms(10)), ErrorE::Ok);
    for (size_t i = 0; i < 34; ++i) {
        const bool lit = (i >= 3 && i <= 6) || (i >= 11 && i <= 14) || (i >= 22 && i <= 25) || (i >= 30 && i <= 33);
        EXPECT_EQ(frame[i], lit ? RGBA(255, 0, 0, 255) : untouched) << i;
    }
}

TEST(LedZone, DrawsOnlyWhenItFitsAndOnlyWithAnEffect) {
    // Offset 20 plus 10 LEDs needs 30 positions and the frame has 29. The zone then draws nothing
    // at all, not even the nine LEDs that would fit.
    LEDZone outside(20, 10, 0);
    outside.setPersistentEffect(PersistentEffectE::AuthorizationRequired, ms(0));
    std::vector<RGBA> frame(29, RGBA(7, 7, 7, 7));
    EXPECT_EQ(outside.update(frame.data(), 29, ms(5)), ErrorE::Overflow);
    EXPECT_EQ(frame, std::vector<RGBA>(29, RGBA(7, 7, 7, 7)));

    LEDZone zone(0, 29, 0);
    zone.setPersistentEffect(PersistentEffectE::AuthorizationRequired, ms(0));
    zone.update(frame.data(), 29, ms(5));
    zone.setPersistentEffect(PersistentEffectE::None, ms(5));
    const std::vector<RGBA> before = frame;
    // Having no effect is not an error, and the last picture stays in the buffer: a caller that
    // wants it dark has to clear it.
    EXPECT_EQ(zone.update(frame.data(), 29, ms(30)), ErrorE::Ok);
    EXPECT_EQ(frame, before);
}

TEST(LedZone, DirectionReversesChargingAndInitButNotTimerIdle) {
    // How far the brightest LED moves in a tenth of the period, after the first cycle.
    const auto movement = [](bool backward, PersistentEffectE effect) {
        LEDZone zone(0, 29, 0);
        zone.setReverse(backward);
        zone.setPersistentEffect(effect, ms(0));
        std::vector<RGBA> frame(29);
        const auto peak = [&frame] {
            return std::max_element(frame.begin(), frame.end(), [](const RGBA& a, const RGBA& b) { return a.a < b.a; }) -
                   frame.begin();
        };
        const long period = effect == PersistentEffectE::Init ? 3500 : 2500;
        zone.update(frame.data(), 29, ms(period + period / 4));
        const long first = peak();
        zone.update(frame.data(), 29, ms(period + period / 4 + period / 10));
        const long step = peak() - first;
        // The added 29 + 14 keeps the operand positive, because % takes the sign of the dividend.
        // A peak going from LED 27 to LED 1 has step -26, and (-26 + 43) % 29 - 14 = 3, a move
        // forward.
        return (step + 29 + 14) % 29 - 14;  // round the ring: the shorter way
    };
    EXPECT_GT(movement(false, PersistentEffectE::Charging), 0);
    EXPECT_LT(movement(true, PersistentEffectE::Charging), 0);
    EXPECT_LT(movement(true, PersistentEffectE::Init), 0);
    EXPECT_GT(movement(true, PersistentEffectE::TimerIdle), 0);
}

TEST(LedZoneIndex, JsonForms) {
    using nlohmann::json;
    struct Case {
        json value;
        bool present;
        uint32_t index;
    };
    // Whole numbers from 0 to 4294967294 are accepted; 4294967295, the largest uint32_t, is not.
    // The signed and unsigned 3 are separate cases because the JSON library stores them as
    // different number types.
    const Case cases[] = {
        {json(3u), true, 3},          {json(3), true, 3},        {json::parse("3"), true, 3}, {json(0u), true, 0},       {json(4294967294u), true, 4294967294u},
        {json(4294967295u), false, 0}, {json(-1), false, 0},      {json(2.5), false, 0},
        {json("3"), false, 0},         {json(nullptr), false, 0}, {json::array({3}), false, 0},
    };
    for (const Case& c : cases) {
        const auto parsed = kesl::parseLedZoneIndex(c.value);
        EXPECT_EQ(parsed.hasValue(), c.present) << c.value.dump();
        if (c.present) {
            EXPECT_EQ(*parsed, c.index) << c.value.dump();
        }
    }
    // An absent index is written as null, which the parser above reads back as absent.
    EXPECT_EQ(kesl::encodeLedZoneIndex(zyl::Optional<uint32_t>()), json(nullptr));
    EXPECT_EQ(kesl::encodeLedZoneIndex(zyl::Optional<uint32_t>(7u)), json(7u));
}
