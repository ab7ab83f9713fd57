#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/led/color.h"
#include "zyl/time.h"

namespace zyl::driver::led {

// An LED animation computed from the time since it started. Effects live by value inside a
// zone and are never deleted through the base.
class LEDStripEffectBase {
public:
    // Advances the effect's time to `now` (monotonic uptime) and draws it into the LEDs.
    bool update(zyl::color::RGBA* leds, size_t count, zyl::time::TimeValue now);
    bool update(zyl::color::RGBA* leds, size_t count);
    void start(zyl::time::TimeValue now);
    void start();
    void reset();

    bool running() const { return m_running; }
    bool loop() const { return m_loop; }
    bool cycleRestarted() const { return m_cycleRestarted; }
    bool finished() const { return m_finished; }
    float period() const { return m_period; }
    float elapsed() const { return m_elapsed; }
    bool reverse() const { return m_reverse; }
    bool firstCycle() const { return m_firstCycle; }
    const zyl::color::RGB& color() const { return m_color; }

    void setLoop(bool loop) { m_loop = loop; }
    // Seconds; never 0.
    void setPeriod(float seconds) { m_period = seconds; }
    void setReverse(bool reverse) { m_reverse = reverse; }
    void setColor(const zyl::color::RGB& color) { m_color = color; }

    // Every LED gets the colour at full intensity.
    static void fill(const zyl::color::RGB& colour, zyl::color::RGBA* leds, size_t count);
    // `blinks` equal on/off pairs within the period, starting with "on".
    static void blink(zyl::color::RGBA* leds, zyl::color::RGB colour, size_t count, size_t blinks, uint8_t alpha,
                      float period, float elapsed);
    // A sine-shaped hump of `length` LEDs running round the zone over a faint glow.
    static void sinSnakeCircular(zyl::color::RGBA* leds, zyl::color::RGB colour, size_t count, size_t length,
                                 uint8_t maxAlpha, uint8_t minAlpha, float period, float elapsed, bool reverse,
                                 bool firstCycle);

protected:
    LEDStripEffectBase() = default;
    LEDStripEffectBase(const LEDStripEffectBase&) = default;
    LEDStripEffectBase& operator=(const LEDStripEffectBase&) = default;
    ~LEDStripEffectBase() = default;

    virtual bool updateInternal(zyl::color::RGBA* leds, size_t count) = 0;
    virtual void resetInternal() = 0;

    bool m_running = false;
    bool m_loop = false;
    bool m_cycleRestarted = false;
    bool m_finished = false;
    float m_period = 1.0f;
    float m_elapsed = 0.0f;
    zyl::time::TimeValue m_lastUpdate;
    bool m_reverse = false;
    zyl::color::RGB m_color{255, 255, 255};
    bool m_firstCycle = true;
};

}  // namespace zyl::driver::led

namespace kesl::effects {

using zyl::driver::led::LEDStripEffectBase;

// Patterns shared by the effects.
bool drawSolid(LEDStripEffectBase& effect, zyl::color::RGBA* leds, size_t count);
bool drawSnake(LEDStripEffectBase& effect, zyl::color::RGBA* leds, size_t count);
bool drawBlinks(LEDStripEffectBase& effect, zyl::color::RGBA* leds, size_t count, size_t blinks);
// On a 34-LED zone only the four groups 3-6, 11-14, 22-25 and 30-33, else every LED.
bool drawError(LEDStripEffectBase& effect, zyl::color::RGBA* leds, size_t count);

class LEDEffectInit : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawSnake(*this, leds, count); }
    void resetInternal() override {}
};

class LEDEffectAuthRequired : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawSolid(*this, leds, count); }
    void resetInternal() override {}
};

class LEDEffectCharging : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawSnake(*this, leds, count); }
    void resetInternal() override {}
};

class LEDEffectChargingDone : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawSolid(*this, leds, count); }
    void resetInternal() override {}
};

class LEDEffectEVConnected : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawSolid(*this, leds, count); }
    void resetInternal() override {}
};

class LEDEffectAuthNotRequired : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawSolid(*this, leds, count); }
    void resetInternal() override {}
};

class LEDEffectRFIDRejected : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawBlinks(*this, leds, count, 3); }
    void resetInternal() override {}
};

class LEDEffectIdentify : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawBlinks(*this, leds, count, 3); }
    void resetInternal() override {}
};

class LEDEffectRFIDAccepted : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawBlinks(*this, leds, count, 2); }
    void resetInternal() override {}
};

class LEDEffectGeneralError : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawError(*this, leds, count); }
    void resetInternal() override {}
};

class LEDEffectEnergymeterOffline : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawSolid(*this, leds, count); }
    void resetInternal() override {}
};

class LEDEffectRFIDOffline : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawSolid(*this, leds, count); }
    void resetInternal() override {}
};

class LEDEffectFreeCharging : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawSnake(*this, leds, count); }
    void resetInternal() override {}
};

class LEDEffectInsufficientCurrent : public LEDStripEffectBase {
protected:
    bool updateInternal(zyl::color::RGBA* leds, size_t count) override { return drawBlinks(*this, leds, count, 1); }
    void resetInternal() override {}
};

}  // namespace kesl::effects
