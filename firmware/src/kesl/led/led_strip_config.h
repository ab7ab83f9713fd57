#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/led/color.h"
#include "kesl/led/led_zone.h"
#include "zyl/parameter.h"

namespace kesl {

enum class LEDHardwareE : uint32_t { Unknown = 0, SK9822 = 1 };

// One strip.
struct LEDStripDeviceConfig {
    zyl::Parameter<LEDHardwareE> hardware{LEDHardwareE::SK9822};
    zyl::Parameter<uint16_t> gpio_data{22};
    zyl::Parameter<uint16_t> gpio_clk{27};
    zyl::Parameter<uint32_t> led_count{29};
    // Percent; carried with the record only (not in the "led" section, not rendered).
    zyl::Parameter<uint32_t> brightness_limit{100};
    // Fed from its last LED: the frame goes out in reverse order.
    zyl::Parameter<bool> inverse{false};
    zyl::Parameter<bool> gpio_active_low{true};
};

// The stored default colour and the current (shown) colour of one zone state.
struct LEDColorPair {
    zyl::Parameter<zyl::color::RGB> defaultColor;
    zyl::Parameter<zyl::color::RGB> color;
};

// One row of the colour table: state, configuration keys, built-in colour.
struct LEDColorInfo {
    LEDColorE state;
    const char* key;
    const char* defaultKey;
    zyl::color::RGB builtin;
};

const std::array<LEDColorInfo, LED_COLOR_COUNT>& ledColorTable();

// Settings shared by all strips.
struct LEDStripCommonConfig {
    LEDStripCommonConfig();

    zyl::Parameter<uint32_t> brightness_max{100};
    zyl::Parameter<bool> brightness_auto{true};
    // Indexed by LEDColorE.
    std::array<LEDColorPair, LED_COLOR_COUNT> colors;
    // Zone indexes everywhere are positions in this vector.
    std::vector<LEDZone> zones;
    // Raised when zones are loaded or applied, an effect is set or a frame is rendered.
    bool zonesChanged = false;

    LEDColorPair& color(LEDColorE state) { return colors[static_cast<size_t>(state)]; }
    const LEDColorPair& color(LEDColorE state) const { return colors[static_cast<size_t>(state)]; }
};

// Snapshot returned by LEDStripManager::get.
struct LEDStripConfigGet {
    std::vector<LEDStripDeviceConfig> strips;  // in frame order
    LEDStripCommonConfig common;
};

// A whole new configuration passed to LEDStripManager::set.
struct LEDStripConfigSet {
    std::vector<LEDStripDeviceConfig> strips;  // in frame order
    LEDStripCommonConfig common;
};

}  // namespace kesl
