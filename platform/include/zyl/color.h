#pragma once

#include <cstdint>

#include "zyl/string_conv.h"

namespace zyl {

// Console colour; toString gives its ECMA-48 foreground escape sequence
// (values outside 0..15 reset to the default colours).
enum class ClrE : uint32_t {
    Black = 0,
    White = 1,
    Blue = 2,
    LightBlue = 3,
    Green = 4,
    LightGreen = 5,
    Cyan = 6,
    LightCyan = 7,
    Red = 8,
    LightRed = 9,
    Magenta = 10,
    LightMagenta = 11,
    Yellow = 12,
    LightYellow = 13,
    Gray = 14,
    LightGray = 15,
    Default = 16,
};

}  // namespace zyl

namespace zyl::string {
template <>
zyl::String toString<zyl::ClrE>(const zyl::ClrE& value);
}  // namespace zyl::string
