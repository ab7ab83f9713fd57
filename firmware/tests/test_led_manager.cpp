// The LED manager: the "led" section, applying configurations, the brightness rule with
// night mode, zone drawing and the render thread, read back from the simulated GPIO chip.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/board/gpio.h"
#include "drivers/board/gpio_sim.h"
#include "kesl/config/config_manager.h"
#include "kesl/led/led_strip_manager.h"
#include "scratch_dir.h"
#include "support/log_lines.h"
#include "support/sk9822_wire.h"

using kesl::ConfigManager;
using kesl::LEDStripConfigGet;
using kesl::LEDStripConfigSet;
using kesl::LEDStripManager;
using kesl::PersistentEffectE;
using kesl::TemporaryEffectE;
using nlohmann::json;
using testsupport::clearWire;
using testsupport::LogLines;
using testsupport::readFrame;
using testsupport::Sk9822Led;
using zyl::color::RGB;
using zyl::driver::board::gpio::SimulatedChip;
using zyl::ErrorE;

namespace {

// Drives the LED manager through its public calls and checks the outcome in the "led" section, in
// the snapshot from get and in the bytes sent on the simulated GPIO chip. A typical test loads a
// section, puts effects on zones, renders one frame and decodes it from a data and clock pin pair.
// Configuration and chip are shared by the whole process, so the fixture empties the section
// before each test, and a test that reads the next frame clears the recorded wire first. Time for
// the fixture's manager comes from two counters set by hand. The night window and frame pacing
// rules are static functions, tested without a manager.
ConfigManager& config() {
    // Function statics are built once and in order: the directory exists before init is handed a
    // path inside it, and it lasts until the program exits.
    static testdir::ScratchDir dir;
    static const bool ready = ConfigManager::instance().init(dir / "config.json") == ErrorE::Ok;
    // Evaluated on each call, so a failed init is reported in each test that touches the
    // configuration, not just in the first.
    EXPECT_TRUE(ready);
    return ConfigManager::instance();
}

// The data pin comes before the clock pin, as in readFrame and clearWire. The keys inverse and
// gpio_active_low are left out, so loading has to fill them in with false and true.
json strip(unsigned count, unsigned data, unsigned clk) {
    return {{"hardware", "sk9822"}, {"led_count", count}, {"gpio_clk", clk}, {"gpio_data", data}};
}

json zone(unsigned offset, unsigned count, unsigned z, bool builtin = false, const char* direction = "forward") {
    json out = {{"led_offset", offset}, {"led_count", count}, {"z_index", z}, {"effect", {{"direction", direction}}}};
    // The key is absent for an ordinary zone rather than written as false, which is the form the
    // migration test needs.
    if (builtin) out["builtin"] = true;
    return out;
}

// A section with every required key and the given strips and zones; colours left out.
json section(json strips, json zones) {
    return {{"brightness_max", 100}, {"brightness_auto", true}, {"led_strip", strips}, {"led_zone", zones}};
}

// The generated section, written out independently of the generator.
json generatedSection() {
    json s = {{"brightness_max", 100}, {"brightness_auto", true}};
    const std::vector<std::pair<std::string, std::vector<int>>> colours = {
        {"led_color_auth_required", {0, 100, 255}},      {"led_color_auth_not_required", {0, 255, 20}},
        {"led_color_charging", {0, 255, 20}},            {"led_color_charging_done", {255, 255, 255}},
        {"led_color_ev_connected", {0, 100, 255}},       {"led_color_cannot_authorize_error", {0, 0, 255}},
        {"led_color_init", {255, 255, 255}},             {"led_color_rfid_rejected", {255, 0, 0}},
        {"led_color_rfid_accepted", {0, 255, 0}},        {"led_color_general_error", {255, 0, 0}},
        {"led_color_energymeter_offline", {255, 0, 255}}, {"led_color_rfid_reader_offline", {255, 255, 0}},
        {"led_color_timer_idle", {0, 100, 255}},         {"led_color_insufficient_current", {0, 255, 20}},
    };
    // A generated section holds each colour under its own key and again under that key with
    // _default, so 14 colours make 28 keys.
    for (const auto& c : colours) {
        s[c.first] = c.second;
        s[c.first + "_default"] = c.second;
    }
    s["led_strip"] = json::array({{{"hardware", "sk9822"},
                                   {"led_count", 29},
                                   {"gpio_clk", 27},
                                   {"gpio_data", 22},
                                   {"inverse", false},
                                   {"gpio_active_low", true}}});
    // The builtin zone spans the whole strip. The other two lie inside it, on LEDs 11 to 17 and 13
    // to 15, with a rising z-index so that they are drawn over it.
    s["led_zone"] = json::array({zone(0, 29, 0, true), zone(11, 7, 1), zone(13, 3, 2)});
    return s;
}

// Gives each test a manager that has loaded nothing yet and whose clock is two counters: uptime in
// milliseconds, which drives the effects, and the local minute of the day, which decides on night
// mode.
class LedManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration outlives the fixture, so a section stored by an earlier test would
        // otherwise still be there.
        config().setSection("led", json::object());
        LEDStripManager::Clock clock;
        clock.uptime = [this] { return zyl::time::TimeValue(zyl::time::Millis(uptimeMs.load())); };
        clock.localMinuteOfDay = [this] { return localMinute.load(); };
        manager.setClock(std::move(clock));
    }

    json led() { return config().getSection("led"); }
    void setLed(const json& value) { config().setSection("led", value); }
    ErrorE load(const json& value) {
        // Stored first, because configLoad takes its input from the configuration and not from an
        // argument.
        setLed(value);
        return manager.configLoad();
    }

    // Atomic, as the clock can be read from the render thread as well as from the test. Both
    // counters are declared before the manager and therefore destroyed after it, so its clock
    // cannot refer to counters that are gone.
    std::atomic<long> uptimeMs{100000};
    std::atomic<int> localMinute{12 * 60};
    LEDStripManager manager;
};

}  // namespace

TEST_F(LedManagerTest, EmptySectionIsGeneratedAndLoaded) {
    // An empty object, an empty array and null all count as empty. Each pass has its own manager,
    // so no loaded state carries over from the one before.
    for (const json& empty : {json::object(), json::array(), json(nullptr)}) {
        LogLines log;
        LEDStripManager fresh;
        setLed(empty);
        ASSERT_EQ(fresh.configLoad(), ErrorE::Ok) << empty.dump();
        EXPECT_TRUE(log.contains("LED config section empty, generating defaults"));
        // The defaults are also written back to the configuration, not just used in memory. The
        // order of keys does not matter in this comparison.
        EXPECT_EQ(led(), generatedSection()) << led().dump();

        const LEDStripConfigGet got = fresh.get();
        ASSERT_EQ(got.strips.size(), 1u);
        EXPECT_EQ(got.strips[0].gpio_data.value(), 22);
        EXPECT_EQ(got.strips[0].gpio_clk.value(), 27);
        ASSERT_EQ(got.common.zones.size(), 3u);
        EXPECT_TRUE(got.common.zones[0].builtin());
        // Loading alone claims the GPIO lines; the render thread has not been started.
        EXPECT_TRUE(SimulatedChip::instance().requested(22));
    }
}

TEST_F(LedManagerTest, ColoursFallBackToTheBuiltInColour) {
    json s = section(json::array({strip(29, 22, 27)}), json::array({zone(0, 29, 0, true)}));
    // A list of the wrong length costs a warning and this one colour. A list with an element of
    // the wrong type, as in the next test, gets the whole section refused.
    s["led_color_charging"] = {1, 2};
    s["led_color_init_default"] = {1, 1, 1};
    s["led_color_auth_required"] = {7, 8, 9};
    LogLines log;
    ASSERT_EQ(load(s), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Invalid led_color_charging"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Missing led_color_init"));
    const auto& common = manager.get().common;
    EXPECT_EQ(common.color(kesl::LEDColorE::Charging).color.value(), RGB(0, 255, 20));
    // The configured _default is kept but does not stand in for the missing colour, which comes
    // from the built-in white instead.
    EXPECT_EQ(common.color(kesl::LEDColorE::Init).color.value(), RGB(255, 255, 255));
    EXPECT_EQ(common.color(kesl::LEDColorE::Init).defaultColor.value(), RGB(1, 1, 1));
    EXPECT_EQ(common.color(kesl::LEDColorE::AuthorizationRequired).color.value(), RGB(7, 8, 9));
}

TEST_F(LedManagerTest, InvalidSectionIsRefusedAndTheConfigurationKept) {
    // A good configuration goes in first, so that there is something to keep: one strip of 29 LEDs
    // and one zone.
    ASSERT_EQ(load(section(json::array({strip(29, 22, 27)}), json::array({zone(0, 29, 0, true)}))), ErrorE::Ok);
    json bad_count = section(json::array({strip(29, 22, 27)}), json::array());
    bad_count["led_strip"][0]["led_count"] = "29";
    json bad_colour = section(json::array(), json::array());
    bad_colour["led_color_charging"] = {{"r", 1}, {"g", 2}, {"b", 3}};
    json bad_element = section(json::array(), json::array());
    bad_element["led_color_charging"] = {1, "2", 3};
    json bad_direction = section(json::array(), json::array({zone(0, 1, 0)}));
    bad_direction["led_zone"][0]["effect"]["direction"] = 1;
    json bad_inverse = section(json::array({strip(3, 40, 41)}), json::array());
    bad_inverse["led_strip"][0]["inverse"] = "no";
    json missing = section(json::array(), json::array());
    // led_zone is a required key. Leaving it out is refused, whereas an empty list loads.
    missing.erase("led_zone");
    // The refusals follow one another on the same manager, so each of them has to leave the first
    // configuration whole.
    for (const json& s : {bad_count, bad_colour, bad_element, bad_direction, bad_inverse, missing}) {
        LogLines log;
        EXPECT_EQ(load(s), ErrorE::InvalidConfig) << s.dump();
        EXPECT_TRUE(log.contains(spdlog::level::critical, "LED config is not valid. Exception occured: ")) << s.dump();
        const LEDStripConfigGet got = manager.get();
        ASSERT_EQ(got.strips.size(), 1u);
        EXPECT_EQ(got.strips[0].led_count.value(), 29u);
        EXPECT_EQ(got.common.zones.size(), 1u);
    }
}

TEST_F(LedManagerTest, LegacyWholeZoneBecomesBuiltin) {
    LogLines log;
    // The zone carries no builtin mark but covers all 29 LEDs. It is promoted in place, so there
    // is still one zone and no appended second one, and the mark is saved to the section.
    ASSERT_EQ(load(section(json::array({strip(29, 22, 27)}), json::array({zone(0, 29, 0)}))), ErrorE::Ok);
    EXPECT_TRUE(log.contains("[LED] Migrating zone 0 to builtin (led_count=29, matches total LEDs"));
    const auto zones = manager.get().common.zones;
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_TRUE(zones[0].builtin());
    EXPECT_EQ(led()["led_zone"][0]["builtin"], true);
}

TEST_F(LedManagerTest, BuiltinZoneTracksTheStrips) {
    LogLines log;
    // The stored builtin zone still has the length of the first strip alone. Its length is taken
    // anew from the sum of the strips, 29 + 5 = 34, and the stored number gives way.
    ASSERT_EQ(load(section(json::array({strip(29, 22, 27), strip(5, 23, 24)}), json::array({zone(0, 29, 0, true)}))),
              ErrorE::Ok);
    EXPECT_TRUE(log.contains("[LED] Builtin zone 0 geometry [0,29) z0 → [0,34) z0 (tracks the configured strips)"));
    const auto zones = manager.get().common.zones;
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].ledCount(), 34u);

    // Both strips get their part of the 34-LED frame.
    setLed(led());
    manager.setPersistentEffect(0, PersistentEffectE::ChargingDone);
    clearWire(23, 24);
    manager.renderFrame();
    const auto second = readFrame(23, 24, 5);
    ASSERT_TRUE(second.valid);
    // The second strip begins at frame position 29, so its LED 4 is position 33, which the zone
    // reaches only with its new length. The fields are the brightness byte, then blue, green and
    // red.
    EXPECT_EQ(second.leds[4], (Sk9822Led{0xFF, 255, 255, 255}));
}

TEST_F(LedManagerTest, MissingBuiltinZoneIsAppended) {
    LogLines log;
    // This zone covers LEDs 2 to 4 only and is not promoted. The new zone goes to the end of the
    // list, which leaves the index of the existing one unchanged.
    ASSERT_EQ(load(section(json::array({strip(10, 22, 27)}), json::array({zone(2, 3, 1)}))), ErrorE::Ok);
    EXPECT_TRUE(log.contains("[LED] No builtin zone in config — appended device-wide zone at index 1 spanning [0,10)"));
    const auto zones = manager.get().common.zones;
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_TRUE(zones[1].builtin());
    EXPECT_TRUE(LEDStripManager::isProtectedZone(manager.get(), 1));
    EXPECT_FALSE(LEDStripManager::isProtectedZone(manager.get(), 0));
    // An index past the end counts as not protected and is not an error.
    EXPECT_FALSE(LEDStripManager::isProtectedZone(manager.get(), 2));
}

TEST_F(LedManagerTest, BrightnessAbove100IsCorrected) {
    ASSERT_EQ(load(section(json::array({strip(3, 22, 27)}), json::array())), ErrorE::Ok);
    LEDStripConfigSet change;
    // The change starts as a copy of the current strips and settings, so brightness is the sole
    // difference.
    const LEDStripConfigGet current = manager.get();
    change.strips = current.strips;
    change.common = current.common;
    change.common.brightness_max.set(150u);
    LogLines log;
    // Too high a brightness is corrected and the call still succeeds; both get and the stored
    // section then show 100.
    EXPECT_EQ(manager.set(change), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Max led brightness is bigger than 100 [150]. Value will be corrected."));
    EXPECT_EQ(manager.get().common.brightness_max.value(), 100u);
    EXPECT_EQ(led()["brightness_max"], 100);
}

TEST_F(LedManagerTest, MoreThan2048LedsIsRefusedBeforeAnythingIsApplied) {
    ASSERT_EQ(load(section(json::array({strip(29, 22, 27)}), json::array({zone(0, 29, 0, true)}))), ErrorE::Ok);
    const json before = led();

    // The strips add up to 2000 + 49 = 2049 LEDs, one over the limit. The change also carries a
    // new brightness and a zone: if either were applied before the limit is checked, the
    // comparisons below would show it.
    LEDStripConfigSet change;
    change.common.brightness_max.set(40u);
    kesl::LEDStripDeviceConfig big;
    big.led_count.set(2000u);
    big.gpio_data.set(30);
    big.gpio_clk.set(31);
    kesl::LEDStripDeviceConfig small;
    small.led_count.set(49u);
    small.gpio_data.set(32);
    small.gpio_clk.set(33);
    change.strips = {big, small};
    change.common.zones.push_back(kesl::LEDZone(5, 5, 3));
    EXPECT_EQ(manager.set(change), ErrorE::InvalidArgument);

    const LEDStripConfigGet after = manager.get();
    ASSERT_EQ(after.strips.size(), 1u);
    EXPECT_EQ(after.strips[0].led_count.value(), 29u);
    EXPECT_EQ(after.common.brightness_max.value(), 100u);
    EXPECT_EQ(after.common.zones.size(), 1u);
    EXPECT_FALSE(SimulatedChip::instance().requested(30));
    EXPECT_EQ(led(), before);

    // The same limit when loading.
    json s = section(json::array({strip(2000, 30, 31), strip(49, 32, 33)}), json::array());
    LogLines log;
    // The section itself is well formed, so the error is InvalidArgument from applying it, not
    // InvalidConfig from reading it.
    EXPECT_EQ(load(s), ErrorE::InvalidArgument);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Could not set LED public config 7"));
    EXPECT_EQ(manager.get().strips.size(), 1u);
    EXPECT_FALSE(SimulatedChip::instance().requested(30));

    // Exactly 2048 is fine.
    EXPECT_EQ(load(section(json::array({strip(1999, 30, 31), strip(49, 32, 33)}), json::array())), ErrorE::Ok);
}

TEST_F(LedManagerTest, SavingKeepsNightModeAndLocationOnly) {
    // The direction is read without regard to the capital letter and saved in lower case.
    json s = section(json::array({strip(3, 22, 27)}), json::array({zone(0, 3, 0, true, "Backward")}));
    // Just two of the night mode keys are given. Saving copies the object as it stands and does
    // not fill in the others.
    s["night_mode"] = {{"enabled", true}, {"start_hour", 21}};
    s["location"] = {{"lat", 49.2}, {"lng", 16.6}};
    s["something_else"] = 1;
    ASSERT_EQ(load(s), ErrorE::Ok);
    ASSERT_EQ(manager.configSave(), ErrorE::Ok);
    const json saved = led();
    EXPECT_EQ(saved["night_mode"], s["night_mode"]);
    EXPECT_EQ(saved["location"], s["location"]);
    EXPECT_FALSE(saved.contains("something_else"));
    EXPECT_EQ(saved["led_zone"][0]["effect"]["direction"], "backward");
    // Keys that the input left out are saved with their defaults. The parentheses around the
    // braced value are needed, because the preprocessor would split the macro argument at the
    // commas inside the braces.
    EXPECT_EQ(saved["led_strip"][0], (json{{"hardware", "sk9822"},
                                           {"led_count", 3},
                                           {"gpio_clk", 27},
                                           {"gpio_data", 22},
                                           {"inverse", false},
                                           {"gpio_active_low", true}}));
}

TEST_F(LedManagerTest, HardwareTexts) {
    struct Case {
        const char* text;
        kesl::LEDHardwareE hardware;
    };
    // Upper and lower case are treated alike. The other texts, the empty one included, give
    // Unknown rather than falling back to a supported type.
    for (const Case c : {Case{"sk9822", kesl::LEDHardwareE::SK9822}, Case{"SK9822", kesl::LEDHardwareE::SK9822},
                         Case{"Sk9822", kesl::LEDHardwareE::SK9822}, Case{"ws2812", kesl::LEDHardwareE::Unknown},
                         Case{"", kesl::LEDHardwareE::Unknown}}) {
        EXPECT_EQ(LEDStripManager::ledHardwareFromString(c.text), c.hardware) << c.text;
    }
}

TEST_F(LedManagerTest, UnknownHardwareAndUnclaimableLinesKeepTheOtherStrips) {
    auto taken = zyl::driver::board::GPIO_reserve(30, false);
    ASSERT_TRUE(taken);
    json unknown = strip(2, 34, 35);
    unknown["hardware"] = "ws2812";
    json s = section(json::array({unknown, strip(3, 30, 31), strip(2, 32, 33)}), json::array());
    s["led_color_auth_required"] = {1, 2, 3};
    // Two strips fail, first for their hardware and then for the taken line. An error result does
    // not mean that nothing was applied: the third strip works, as the frame below shows.
    EXPECT_EQ(load(s), ErrorE::BusError);  // the last strip that failed
    EXPECT_FALSE(SimulatedChip::instance().requested(34));
    EXPECT_FALSE(SimulatedChip::instance().requested(31));

    // The builtin zone spans all 7 LEDs; the third strip keeps frame positions 5 and 6.
    manager.setPersistentEffect(0, PersistentEffectE::AuthorizationRequired);
    clearWire(32, 33);
    manager.renderFrame();
    const auto frame = readFrame(32, 33, 2);
    ASSERT_TRUE(frame.valid);
    // The colour {1, 2, 3} is red, green, blue and appears on the wire in the opposite order.
    EXPECT_EQ(frame.leds[1], (Sk9822Led{0xFF, 3, 2, 1}));

    taken.reset();
    json only_unknown = section(json::array({unknown}), json::array());
    EXPECT_EQ(load(only_unknown), ErrorE::UnsupportedDevice);
}

TEST_F(LedManagerTest, ZonesAreDrawnInZIndexOrder) {
    json s = section(json::array({strip(29, 22, 27)}),
                     json::array({zone(0, 29, 0, true), zone(11, 7, 1), zone(13, 3, 2), zone(2, 4, 3), zone(4, 4, 3)}));
    s["led_color_auth_required"] = {10, 0, 0};
    s["led_color_charging_done"] = {0, 20, 0};
    s["led_color_ev_connected"] = {0, 0, 30};
    s["led_color_timer_idle"] = {0, 0, 0};
    s["led_color_general_error"] = {40, 40, 0};
    ASSERT_EQ(load(s), ErrorE::Ok);
    manager.setPersistentEffect(0, PersistentEffectE::AuthorizationRequired);
    manager.setPersistentEffect(1, PersistentEffectE::ChargingDone);
    manager.setPersistentEffect(2, PersistentEffectE::VehicleConnected);
    // The section sets no colour for this effect, so the built-in {255, 0, 255} is expected on its
    // zone.
    manager.setPersistentEffect(3, PersistentEffectE::EnergymeterOffline);
    // On a zone of four LEDs the error pattern lights all four, unlike the spaced groups on a zone
    // of 34, so LEDs 4 to 7 are covered without gaps.
    manager.setPersistentEffect(4, PersistentEffectE::GeneralError);
    clearWire(22, 27);
    manager.renderFrame();
    const auto frame = readFrame(22, 27, 29);
    ASSERT_TRUE(frame.valid);
    for (size_t i = 0; i < 29; ++i) {
        // The assignments below overwrite each other in the order in which the zones are drawn.
        // LED 14 lies in three zones and goes from red to green to blue, the colour of the
        // topmost.
        Sk9822Led expected{0xFF, 0, 0, 10};
        if (i >= 11 && i <= 17) expected = {0xFF, 0, 20, 0};
        if (i >= 13 && i <= 15) expected = {0xFF, 30, 0, 0};
        if (i >= 2 && i <= 3) expected = {0xFF, 255, 0, 255};  // equal z-index: the later zone wins
        if (i >= 4 && i <= 7) expected = {0xFF, 0, 40, 40};
        EXPECT_EQ(frame.leds[i], expected) << i;
    }
}

TEST_F(LedManagerTest, InverseStripGetsTheFrameReversed) {
    json s = section(json::array({strip(4, 22, 27)}), json::array({zone(0, 4, 0, true), zone(0, 1, 1)}));
    // Reversal happens when the frame is sent to this strip; zone offsets still count from the
    // front. Zone 1 covers frame position 0, which arrives at the last of the four LEDs, number 3.
    s["led_strip"][0]["inverse"] = true;
    s["led_color_auth_required"] = {10, 0, 0};
    s["led_color_charging_done"] = {0, 20, 0};
    ASSERT_EQ(load(s), ErrorE::Ok);
    manager.setPersistentEffect(0, PersistentEffectE::AuthorizationRequired);
    manager.setPersistentEffect(1, PersistentEffectE::ChargingDone);
    clearWire(22, 27);
    manager.renderFrame();
    const auto frame = readFrame(22, 27, 4);
    ASSERT_TRUE(frame.valid);
    EXPECT_EQ(frame.leds[3], (Sk9822Led{0xFF, 0, 20, 0}));
    EXPECT_EQ(frame.leds[0], (Sk9822Led{0xFF, 0, 0, 10}));
}

TEST(LedBrightness, NightWindowRule) {
    const json night = {{"enabled", true}, {"brightness", 20}, {"start_hour", 22}, {"start_minute", 0},
                        {"end_hour", 6},   {"end_minute", 0}};
    json sameStartEnd = night;
    sameStartEnd["start_hour"] = 8;
    sameStartEnd["end_hour"] = 8;
    // Five percent is the floor by night and by day: 0 and -3 in the window and 2 outside it all
    // come out as 5.
    json nightZero = night;
    nightZero["brightness"] = 0;
    json nightNegative = night;
    nightNegative["brightness"] = -3;
    // Night mode needs a JSON boolean; the text "true" leaves it off.
    json textFlag = night;
    textFlag["enabled"] = "true";
    json defaults = {{"enabled", true}};
    // Fractions are cut, not rounded: 30.9 becomes 30 and hour 1.5 becomes 1. The window is then
    // 01:00 to 02:00, and 01:30 lies in it; rounding 1.5 up to 2 would have left it empty.
    json fractions = {{"enabled", true}, {"brightness", 30.9}, {"start_hour", 1.5}, {"end_hour", 2}};
    json huge = night;
    // Neither number fits a 32-bit integer, and converting such a value directly is undefined in
    // C++. Each is replaced by its default, hour 22 and 5 percent.
    huge["start_hour"] = 1e300;
    huge["brightness"] = 5e9;
    struct Case {
        const char* what;
        uint32_t max;
        json nightMode;
        int minute;
        uint32_t percent;
        bool enabled;
        bool inWindow;
    };
    // The start minute belongs to the window and the end minute does not, and the window may run
    // past midnight. Equal start and end give an empty window, not a whole day.
    const Case cases[] = {
        {"21:59", 80, night, 21 * 60 + 59, 80, true, false},
        {"22:00", 80, night, 22 * 60, 20, true, true},
        {"05:59", 80, night, 5 * 60 + 59, 20, true, true},
        {"06:00", 80, night, 6 * 60, 80, true, false},
        {"start equals end", 80, sameStartEnd, 8 * 60, 80, true, false},
        {"night brightness 0", 80, nightZero, 23 * 60, 5, true, true},
        {"night brightness -3", 80, nightNegative, 23 * 60, 5, true, true},
        {"day brightness 2", 2, night, 12 * 60, 5, true, false},
        {"enabled as text", 80, textFlag, 23 * 60, 80, false, false},
        {"no night mode", 80, json::object(), 23 * 60, 80, false, false},
        {"defaults 22:00-06:00 at 5 %", 80, defaults, 23 * 60, 5, true, true},
        {"fractions cut", 80, fractions, 1 * 60 + 30, 30, true, true},
        {"numbers out of range take the defaults", 80, huge, 23 * 60, 5, true, true},
    };
    for (const Case& c : cases) {
        const auto result = LEDStripManager::computeBrightness(c.max, c.nightMode, c.minute);
        EXPECT_EQ(result.percent, c.percent) << c.what;
        EXPECT_EQ(result.nightMode, c.enabled) << c.what;
        EXPECT_EQ(result.inWindow, c.inWindow) << c.what;
    }
}

TEST_F(LedManagerTest, NightModeDimsTheStrip) {
    json s = section(json::array({strip(2, 22, 27)}), json::array({zone(0, 2, 0, true)}));
    s["night_mode"] = {{"enabled", true}, {"brightness", 50}, {"start_hour", 22}, {"start_minute", 0},
                       {"end_hour", 6},   {"end_minute", 0}};
    ASSERT_EQ(load(s), ErrorE::Ok);
    manager.setPersistentEffect(0, PersistentEffectE::ChargingDone);
    struct Case {
        int minute;
        uint8_t word;
        const char* line;
    };
    // The percentage scales the five brightness bits of the SK9822 and leaves the colour bytes
    // alone: 31 * 50 / 100 is 15 after cutting, and 0xE0 + 15 = 0xEF, while 100 percent gives
    // 0xFF. At 06:00 the window is over and the strip returns to full brightness.
    const Case cases[] = {
        {12 * 60, 0xFF, "[LED] brightness=100 night_mode=true in_window=false"},
        {23 * 60, 0xEF, "[LED] brightness=50 night_mode=true in_window=true"},
        {6 * 60, 0xFF, "[LED] brightness=100 night_mode=true in_window=false"},
    };
    for (const Case& c : cases) {
        localMinute = c.minute;
        LogLines log;
        clearWire(22, 27);
        manager.renderFrame();
        const auto frame = readFrame(22, 27, 2);
        ASSERT_TRUE(frame.valid);
        EXPECT_EQ(frame.leds[0], (Sk9822Led{c.word, 255, 255, 255})) << c.minute;
        EXPECT_TRUE(log.contains(spdlog::level::info, c.line)) << c.minute;
        // Written only on change.
        log.clear();
        manager.renderFrame();
        EXPECT_FALSE(log.contains("[LED] brightness=")) << c.minute;
    }
}

TEST_F(LedManagerTest, EffectSetters) {
    ASSERT_EQ(load(section(json::array({strip(29, 22, 27)}), json::array({zone(0, 29, 0, true), zone(11, 7, 1),
                                                                        zone(13, 3, 2)}))),
              ErrorE::Ok);
    {
        LogLines log;
        // Valid indices are 0 to 2. Index 5 and index 3, the first one past the end, are both
        // refused with an error line in the log.
        manager.setPersistentEffect(5, PersistentEffectE::Charging);
        EXPECT_TRUE(log.contains(spdlog::level::err, "Cannot set persistent effect 3 for zone 5: only 3 LED zones configured"));
        manager.setTemporaryEffect(3, TemporaryEffectE::Identify);
        EXPECT_TRUE(log.contains(spdlog::level::err, "Cannot set temporary effect 3 for zone 3: only 3 LED zones configured"));
        // An empty index means that no zone was chosen, so nothing is set, zone 0 included.
        manager.setPersistentEffectIfZoned(zyl::Optional<uint32_t>(), PersistentEffectE::Charging);
        EXPECT_EQ(manager.get().common.zones[0].persistentEffect(), PersistentEffectE::None);
    }
    {
        LogLines log;
        manager.setPersistentEffectIfZoned(zyl::Optional<uint32_t>(1u), PersistentEffectE::Charging);
        EXPECT_EQ(log.count("Setting persistent effect 3 for 1"), 1u);
        uptimeMs += 500;
        log.clear();
        // Setting the effect that is already running must leave its start time alone. When the
        // frame is drawn, 1000 ms have gone by since the first call, so elapsed is 1.0; a restart
        // here would give 0.5.
        manager.setPersistentEffect(1, PersistentEffectE::Charging);  // not restarted
        EXPECT_FALSE(log.contains("Setting persistent effect"));
        uptimeMs += 500;
        manager.renderFrame();
        const auto zones = manager.get().common.zones;
        EXPECT_NEAR(zones[1].effectFor(PersistentEffectE::Charging)->elapsed(), 1.0f, 1e-4);
    }
}

TEST_F(LedManagerTest, IdentifyBlinksEveryZoneThenReturns) {
    json s = section(json::array({strip(29, 22, 27)}), json::array({zone(0, 29, 0, true), zone(11, 7, 1)}));
    s["led_color_auth_required"] = {10, 0, 0};
    ASSERT_EQ(load(s), ErrorE::Ok);
    manager.setPersistentEffect(0, PersistentEffectE::AuthorizationRequired);
    manager.renderFrame();
    manager.identify();
    for (const auto& zone : manager.get().common.zones) EXPECT_EQ(zone.temporaryEffect(), TemporaryEffectE::Identify);

    // Three white blinks in 1.8 s: on for the first 0.3 s, off for the next.
    struct Step {
        long at;
        Sk9822Led led;
    };
    // An LED with alpha 0 is sent with its brightness bits at 0 and its colour bytes intact, hence
    // white with 0xE0 for the dark state.
    const Sk9822Led white{0xFF, 255, 255, 255}, dark{0xE0, 255, 255, 255}, own{0xFF, 0, 0, 10};
    // Uptime has not moved since identify was called, so this is also the moment the blinking
    // began.
    const long start = uptimeMs;
    // Six slots of 0.3 s: 400 ms falls in slot 1 and 1600 ms in slot 5, both dark. At 1800 ms the
    // effect is drawn a last time, in slot 6, which is lit, and the next frame shows the zone's
    // own colour again.
    for (const Step step : {Step{start + 100, white}, Step{start + 400, dark}, Step{start + 700, white},
                            Step{start + 1000, dark}, Step{start + 1300, white}, Step{start + 1600, dark},
                            Step{start + 1800, white}, Step{start + 1825, own}}) {
        uptimeMs = step.at;
        clearWire(22, 27);
        manager.renderFrame();
        const auto frame = readFrame(22, 27, 29);
        ASSERT_TRUE(frame.valid);
        EXPECT_EQ(frame.leds[0], step.led) << step.at - start;
    }
}

TEST_F(LedManagerTest, StopLeavesTheStripsDarkAndReleasesTheLines) {
    json s = section(json::array({strip(3, 22, 27)}), json::array({zone(0, 3, 0, true)}));
    ASSERT_EQ(load(s), ErrorE::Ok);
    manager.setPersistentEffect(0, PersistentEffectE::ChargingDone);
    ASSERT_TRUE(manager.start());
    EXPECT_TRUE(manager.running());
    // The thread sends in its own time, so the test waits until something is on the wire. Without
    // an earlier frame, the check after stop would not show that a lit strip goes dark.
    ASSERT_TRUE(testsupport::eventually([] { return !testsupport::wireBytes(22, 27).empty(); }, 5000));
    manager.stop();
    EXPECT_FALSE(manager.running());
    EXPECT_FALSE(SimulatedChip::instance().requested(22));
    EXPECT_FALSE(SimulatedChip::instance().requested(27));
    // Several frames may have been recorded, and the last one counts. It has to go out before the
    // lines are released, since nothing can be sent without them. 0xE0 means that the five
    // brightness bits are 0, whatever the colour bytes hold.
    const auto last = testsupport::readLastFrame(22, 27, 3);
    ASSERT_TRUE(last.valid);
    for (const Sk9822Led& led : last.leds) EXPECT_EQ(led.brightness, 0xE0);
}

TEST_F(LedManagerTest, DarkRenderThreadWakesForNewStripsAndStops) {
    // No strip has LEDs: the thread idles between rare frames.
    ASSERT_EQ(load(section(json::array(), json::array({zone(0, 0, 0, true)}))), ErrorE::Ok);
    ASSERT_TRUE(manager.start());
    manager.setPersistentEffect(0, PersistentEffectE::ChargingDone);

    LEDStripConfigSet change;
    change.common = manager.get().common;
    change.strips = {kesl::LEDStripDeviceConfig()};
    change.strips[0].led_count.set(3);
    clearWire(22, 27);
    // Applied while the render thread is running with nothing to light. Bytes on the wire then
    // show that it took up the new strip without being restarted.
    ASSERT_EQ(manager.set(change), ErrorE::Ok);
    ASSERT_TRUE(testsupport::eventually([] { return !testsupport::wireBytes(22, 27).empty(); }, 5000));

    manager.stop();
    EXPECT_FALSE(manager.running());
    ASSERT_EQ(load(section(json::array(), json::array({zone(0, 0, 0, true)}))), ErrorE::Ok);
    // The same manager can be started again after a stop. Here stop follows at once, so it has to
    // end a thread that is idling or has barely begun.
    ASSERT_TRUE(manager.start());
    manager.stop();
    EXPECT_FALSE(manager.running());
}

TEST(LedFramePacing, DeadlinesStayOnTheGrid) {
    struct Case {
        long previous;
        long now;
        long next;
    };
    // The result is the first of previous + 25, previous + 50 and so on that lies after now. From
    // 1000 with now at 1180, the seventh slot at 1175 has passed, so the eighth, 1200, is taken.
    const Case cases[] = {
        {1000, 1003, 1025},  // on time
        {1000, 1024, 1025},  // a slow frame still keeps its slot
        {1000, 1025, 1050},  // due now: the next slot
        {1000, 1049, 1050},  // one frame missed
        {1000, 1180, 1200},  // several missed: no catch-up burst
        {1000, 1000, 1025},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LEDStripManager::nextFrameDeadline(c.previous, c.now, 25), c.next) << c.now;
    }
    // Many frames later the deadlines are still a whole number of periods after the first.
    long deadline = 7;
    long now = 7;
    for (int frame = 0; frame < 1000; ++frame) {
        // An overrun of 60 ms passes two slots: from 7 the time becomes 67, and the next deadline
        // is 82, which is 7 + 3 * 25.
        now += frame % 7 == 0 ? 60 : 3;  // every seventh frame overruns
        deadline = LEDStripManager::nextFrameDeadline(deadline, now, 25);
        ASSERT_EQ((deadline - 7) % 25, 0);
        ASSERT_GT(deadline, now);
        // Stands for a thread that sleeps exactly until its deadline and then begins the next
        // frame.
        now = deadline;
    }
}
