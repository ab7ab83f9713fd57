#include "kesl/led/led_effects.h"

#include <cmath>

namespace zyl::driver::led {

bool LEDStripEffectBase::update(zyl::color::RGBA* leds, size_t count, zyl::time::TimeValue now) {
    if (m_running) {
        const long ms = zyl::time::Millis(now - m_lastUpdate).value();
        m_lastUpdate = now;
        m_elapsed += static_cast<float>(ms) / 1000.0f;
        if (m_elapsed >= m_period) {
            if (m_loop) {
                while (m_elapsed >= m_period) {
                    m_elapsed -= m_period;
                }
                m_cycleRestarted = true;
                m_firstCycle = false;
            } else {
                m_running = false;
                m_elapsed = m_period;
            }
            m_finished = true;
        }
    }
    return updateInternal(leds, count);
}

bool LEDStripEffectBase::update(zyl::color::RGBA* leds, size_t count) {
    return update(leds, count, zyl::time::getUpTime());
}

void LEDStripEffectBase::start(zyl::time::TimeValue now) {
    m_running = true;
    m_lastUpdate = now;
}

void LEDStripEffectBase::start() { start(zyl::time::getUpTime()); }

void LEDStripEffectBase::reset() {
    m_cycleRestarted = true;
    m_finished = false;
    m_elapsed = 0.0f;
    m_firstCycle = true;
    resetInternal();
}

void LEDStripEffectBase::fill(const zyl::color::RGB& colour, zyl::color::RGBA* leds, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        leds[i] = zyl::color::RGBA(colour, 255);
    }
}

void LEDStripEffectBase::blink(zyl::color::RGBA* leds, zyl::color::RGB colour, size_t count, size_t blinks,
                               uint8_t alpha, float period, float elapsed) {
    const float slotLength = period / static_cast<float>(2 * blinks);
    const long slot = static_cast<long>(elapsed / slotLength);
    const uint8_t value = slot % 2 == 0 ? alpha : 0;
    for (size_t i = 0; i < count; ++i) {
        leds[i] = zyl::color::RGBA(colour, value);
    }
}

void LEDStripEffectBase::sinSnakeCircular(zyl::color::RGBA* leds, zyl::color::RGB colour, size_t count,
                                          size_t length, uint8_t maxAlpha, uint8_t minAlpha, float period,
                                          float elapsed, bool reverse, bool firstCycle) {
    if (count == 0) {
        return;
    }
    float p = elapsed / period;
    if (p > 1.0f) p = 1.0f;
    if (reverse) p = 1.0f - p;
    const float snake = static_cast<float>(length) / static_cast<float>(count);
    const float step = 1.0f / static_cast<float>(count);
    const float head = firstCycle ? p + snake * p : p + snake;
    const float pi = static_cast<float>(M_PI);
    for (size_t i = 0; i < count; ++i) {
        float d = step * static_cast<float>(i) - head;
        if (d + 1.0f < snake) {
            d += 1.0f;
        }
        uint8_t alpha = minAlpha;
        if (d >= -snake && d <= 0.0f) {
            const float value =
                (static_cast<float>(maxAlpha) / 255.0f) * 255.0f * std::sin(pi * std::fabs(d) / snake);
            alpha = value <= 0.0f ? 0 : static_cast<uint8_t>(value);
        }
        leds[i] = zyl::color::RGBA(colour, alpha);
    }
}

}  // namespace zyl::driver::led

namespace kesl::effects {

bool drawSolid(LEDStripEffectBase& effect, zyl::color::RGBA* leds, size_t count) {
    LEDStripEffectBase::fill(effect.color(), leds, count);
    return true;
}

bool drawSnake(LEDStripEffectBase& effect, zyl::color::RGBA* leds, size_t count) {
    LEDStripEffectBase::sinSnakeCircular(leds, effect.color(), count, count / 2, 255, 9, effect.period(),
                                         effect.elapsed(), effect.reverse(), effect.firstCycle());
    return true;
}

bool drawBlinks(LEDStripEffectBase& effect, zyl::color::RGBA* leds, size_t count, size_t blinks) {
    LEDStripEffectBase::blink(leds, effect.color(), count, blinks, 255, effect.period(), effect.elapsed());
    return true;
}

bool drawError(LEDStripEffectBase& effect, zyl::color::RGBA* leds, size_t count) {
    if (count != 34) {
        LEDStripEffectBase::fill(effect.color(), leds, count);
        return true;
    }
    static constexpr size_t kGroups[] = {3, 11, 22, 30};
    for (size_t first : kGroups) {
        LEDStripEffectBase::fill(effect.color(), leds + first, 4);
    }
    return true;
}

}  // namespace kesl::effects
