#include "drivers/led/sk9822.h"

#include "log/logging.h"
#include "zyl/thread.h"

namespace zyl::driver::led {

namespace {

using zyl::driver::board::GPIODirE;
using zyl::driver::board::GPIOLvlE;

constexpr long kHalfBitNs = 35;

GPIOLvlE level(bool bit) { return bit ? GPIOLvlE::High : GPIOLvlE::Low; }

}  // namespace

SK9822::SK9822(uint16_t dataPin, uint16_t clockPin, bool activeLow, uint64_t ledCount)
    : LEDStripBase(ledCount), m_dataPin(dataPin), m_clockPin(clockPin), m_activeLow(activeLow) {}

SK9822::~SK9822() {
    m_clock.reset();
    m_data.reset();
}

zyl::ErrorE SK9822::configureHardware() {
    m_data = zyl::driver::board::GPIO_reserve(m_dataPin, m_activeLow);
    if (!m_data) {
        LOG_ERROR("Failed to reserve GPIO pin for data");
        return zyl::ErrorE::BusError;
    }
    m_clock = zyl::driver::board::GPIO_reserve(m_clockPin, m_activeLow);
    if (!m_clock) {
        LOG_ERROR("Failed to reserve GPIO pin for clock");
        return zyl::ErrorE::BusError;
    }
    m_data->set(GPIODirE::Output);
    m_clock->set(GPIODirE::Output);
    init();
    clear();
    return zyl::ErrorE::Ok;
}

zyl::ErrorE SK9822::apply(const zyl::color::RGBA* colors, size_t count, bool reverse) {
    if (count == 0 || count != m_ledCount || colors == nullptr) {
        return zyl::ErrorE::InvalidArgument;
    }
    startFrame();
    if (reverse) {
        for (size_t i = count; i > 0; --i) {
            sendColor(colors[i - 1]);
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            sendColor(colors[i]);
        }
    }
    endFrame(count);
    return zyl::ErrorE::Ok;
}

void SK9822::clear() {
    startFrame();
    const zyl::color::RGBA dark;
    for (uint64_t i = 0; i < m_ledCount; ++i) {
        sendColor(dark);
    }
    endFrame(m_ledCount);
}

uint8_t SK9822::brightnessByte(float factor, uint8_t alpha) {
    const float value = factor * 31.0f * (static_cast<float>(alpha) / 255.0f);
    int level5 = static_cast<int>(value);
    if (level5 < 0) level5 = 0;
    if (level5 > 31) level5 = 31;
    return static_cast<uint8_t>(0xE0 | level5);
}

void SK9822::init() {
    m_data->set(GPIOLvlE::Low);
    m_clock->set(GPIOLvlE::Low);
}

void SK9822::transfer(uint8_t byte) {
    for (int bit = 7; bit >= 0; --bit) {
        zyl::thread::delayForNs(kHalfBitNs);
        m_data->set(level(((byte >> bit) & 1) != 0));
        zyl::thread::delayForNs(kHalfBitNs);
        m_clock->set(GPIOLvlE::High);
        zyl::thread::delayForNs(kHalfBitNs);
        m_clock->set(GPIOLvlE::Low);
    }
}

void SK9822::sendColor(const zyl::color::RGBA& color) {
    transfer(brightnessByte(m_brightness, color.a));
    transfer(color.b);
    transfer(color.g);
    transfer(color.r);
}

void SK9822::startFrame() {
    init();
    for (int i = 0; i < 4; ++i) {
        transfer(0x00);
    }
}

void SK9822::endFrame(size_t count) {
    const size_t length = endFrameLength(count);
    for (size_t i = 0; i < length; ++i) {
        transfer(0x00);
    }
    init();
}

}  // namespace zyl::driver::led
