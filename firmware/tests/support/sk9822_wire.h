#pragma once

// Test helper: reads back what an SK9822 strip on the simulated GPIO chip received. Every
// rising edge of the clock line samples the data line (logical levels); eight samples make
// a byte, MSB first.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/board/gpio_sim.h"

namespace testsupport {

struct Sk9822Led {
    uint8_t brightness = 0;  // the whole first byte, 0xE0 | 5-bit level
    uint8_t blue = 0;
    uint8_t green = 0;
    uint8_t red = 0;

    bool operator==(const Sk9822Led& o) const {
        return brightness == o.brightness && blue == o.blue && green == o.green && red == o.red;
    }
};

struct Sk9822Frame {
    bool valid = false;  // start frame of four 0x00 and LED words beginning with 0b111
    std::vector<Sk9822Led> leds;
    std::vector<uint8_t> endFrame;
};

// Forgets what the two lines carried so far.
inline void clearWire(unsigned dataPin, unsigned clockPin) {
    auto& chip = zyl::driver::board::gpio::SimulatedChip::instance();
    chip.clearOutputs(dataPin);
    chip.clearOutputs(clockPin);
}

// The bits clocked out since the lines were last cleared (or as far back as the chip's
// history reaches); the data line starts at logical 0.
inline std::vector<bool> wireBits(unsigned dataPin, unsigned clockPin) {
    auto& chip = zyl::driver::board::gpio::SimulatedChip::instance();
    const auto data = chip.outputs(dataPin);
    const auto clock = chip.outputs(clockPin);
    std::vector<bool> bits;
    bool level = false;
    bool clockHigh = false;
    size_t d = 0;
    for (const auto& edge : clock) {
        while (d < data.size() && data[d].sequence < edge.sequence) {
            level = data[d].active;
            ++d;
        }
        if (edge.active && !clockHigh) {
            bits.push_back(level);
        }
        clockHigh = edge.active;
    }
    return bits;
}

inline std::vector<uint8_t> toBytes(const std::vector<bool>& bits, size_t first) {
    std::vector<uint8_t> bytes;
    for (size_t i = first; i + 8 <= bits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>((byte << 1) | (bits[i + b] ? 1 : 0));
        bytes.push_back(byte);
    }
    return bytes;
}

// The bytes clocked out since the lines were last cleared.
inline std::vector<uint8_t> wireBytes(unsigned dataPin, unsigned clockPin) { return toBytes(wireBits(dataPin, clockPin), 0); }

// Splits one frame of `ledCount` LEDs off the byte stream.
inline Sk9822Frame parseFrame(const std::vector<uint8_t>& bytes, size_t ledCount) {
    Sk9822Frame frame;
    const size_t endLength = (ledCount + 14) / 16;
    if (bytes.size() != 4 + 4 * ledCount + endLength) return frame;
    if (!std::all_of(bytes.begin(), bytes.begin() + 4, [](uint8_t b) { return b == 0; })) return frame;
    for (size_t i = 0; i < ledCount; ++i) {
        const uint8_t* word = &bytes[4 + 4 * i];
        if ((word[0] & 0xE0) != 0xE0) return frame;
        frame.leds.push_back(Sk9822Led{word[0], word[1], word[2], word[3]});
    }
    frame.endFrame.assign(bytes.begin() + 4 + 4 * ledCount, bytes.end());
    frame.valid = true;
    return frame;
}

inline Sk9822Frame readFrame(unsigned dataPin, unsigned clockPin, size_t ledCount) {
    return parseFrame(wireBytes(dataPin, clockPin), ledCount);
}

// The last frame of `ledCount` LEDs the strip received, however many came before it.
inline Sk9822Frame readLastFrame(unsigned dataPin, unsigned clockPin, size_t ledCount) {
    const std::vector<bool> bits = wireBits(dataPin, clockPin);
    const size_t frameBits = (4 + 4 * ledCount + (ledCount + 14) / 16) * 8;
    if (bits.size() < frameBits) return Sk9822Frame();
    return parseFrame(toBytes(bits, bits.size() - frameBits), ledCount);
}

}  // namespace testsupport
