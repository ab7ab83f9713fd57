#pragma once

#include <cstdint>

namespace zyl::color {

// One colour: red, green, blue.
struct RGB {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;

    constexpr RGB() = default;
    constexpr RGB(uint8_t red, uint8_t green, uint8_t blue) : r(red), g(green), b(blue) {}

    constexpr bool operator==(const RGB& o) const { return r == o.r && g == o.g && b == o.b; }
    constexpr bool operator!=(const RGB& o) const { return !(*this == o); }
};

// One LED of a frame. `a` is the LED's intensity (folded into the SK9822 global
// brightness), not transparency. Default: all zero, a dark LED.
struct RGBA {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;

    constexpr RGBA() = default;
    constexpr RGBA(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) : r(red), g(green), b(blue), a(alpha) {}
    constexpr RGBA(const RGB& c, uint8_t alpha) : r(c.r), g(c.g), b(c.b), a(alpha) {}

    constexpr bool operator==(const RGBA& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
    constexpr bool operator!=(const RGBA& o) const { return !(*this == o); }
};

}  // namespace zyl::color
