#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/led/color.h"
#include "zyl/error.h"

namespace zyl::driver::led {

// A chain of LEDs that takes whole frames of colours.
class LEDStripBase {
public:
    explicit LEDStripBase(uint64_t ledCount) : m_ledCount(ledCount) {}
    virtual ~LEDStripBase() = default;
    LEDStripBase(const LEDStripBase&) = delete;
    LEDStripBase& operator=(const LEDStripBase&) = delete;

    virtual zyl::ErrorE configureHardware() = 0;
    // Sends `count` colours; with `reverse` from the last element down to the first.
    virtual zyl::ErrorE apply(const zyl::color::RGBA* colors, size_t count, bool reverse) = 0;
    // Sends a frame in which every LED is dark.
    virtual void clear() = 0;

    // 0.0 to 1.0; takes effect with the next frame.
    void setBrightness(float factor) { m_brightness = factor; }
    float brightness() const { return m_brightness; }
    uint64_t ledCount() const { return m_ledCount; }

protected:
    float m_brightness = 1.0f;
    const uint64_t m_ledCount;
};

}  // namespace zyl::driver::led
