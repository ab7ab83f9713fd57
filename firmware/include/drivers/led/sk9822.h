#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/board/gpio.h"
#include "drivers/led/led_strip_base.h"
#include "zyl/unique_ptr.h"

namespace zyl::driver::led {

// SK9822 strip bit-banged on two GPIO output lines (data and clock). A frame is a start
// frame of four 0x00 bytes, one word per LED (0xE0 | 5-bit brightness, blue, green, red)
// and (n + 14) / 16 end-frame bytes of 0x00; every byte goes out MSB first.
class SK9822 : public LEDStripBase {
public:
    SK9822(uint16_t dataPin, uint16_t clockPin, bool activeLow, uint64_t ledCount);
    ~SK9822() override;

    // Claims both lines as outputs and darkens the strip: Ok, or BusError when a line
    // cannot be claimed.
    zyl::ErrorE configureHardware() override;
    // InvalidArgument (nothing sent) unless `count` equals the LED count and is not 0.
    zyl::ErrorE apply(const zyl::color::RGBA* colors, size_t count, bool reverse) override;
    void clear() override;

    // The 5-bit global brightness word of one LED: 0xE0 | trunc(factor * 31 * a / 255).
    static uint8_t brightnessByte(float factor, uint8_t alpha);
    // Bytes of the end frame for `ledCount` LEDs.
    static size_t endFrameLength(size_t ledCount) { return (ledCount + 14) / 16; }

private:
    void init();
    void transfer(uint8_t byte);
    void sendColor(const zyl::color::RGBA& color);
    void startFrame();
    void endFrame(size_t count);

    uint16_t m_dataPin;
    uint16_t m_clockPin;
    bool m_activeLow;
    zyl::UniquePtr<zyl::driver::board::GPIO> m_data;
    zyl::UniquePtr<zyl::driver::board::GPIO> m_clock;
};

}  // namespace zyl::driver::led
