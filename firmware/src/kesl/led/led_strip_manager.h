#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/led/color.h"
#include "drivers/led/led_strip_base.h"
#include "kesl/led/led_effect_port.h"
#include "kesl/led/led_strip_config.h"
#include "kesl/led/led_zone.h"
#include "zyl/error.h"
#include "zyl/function.h"
#include "zyl/mutex.h"
#include "zyl/optional.h"
#include "zyl/runnable.h"
#include "zyl/string.h"
#include "zyl/time.h"
#include "zyl/unique_ptr.h"

namespace kesl {

// Owner of the station's LED strips: the "led" configuration, one strip device per strip,
// the zones and one frame for all LEDs. Its thread "LED-Strip" renders a frame every 25 ms
// (brightness with night mode, zones in z-index order, frame out to the strips); while no
// strip has LEDs it renders once a second, woken at once by a configuration or a stop; a stop
// also wakes the wait between two frames.
// Lock order: callers' locks, this mutex, the device manager's, the configuration manager's.
// The process's manager installs itself in ledEffectSlot().
class LEDStripManager
    : public zyl::Runnable<void (*)(const zyl::RunnableBase::Params*, LEDStripManager*), LEDStripManager*>,
      public LEDEffectPort {
public:
    static constexpr size_t MAX_LEDS = 2048;
    static constexpr long FRAME_PERIOD_MS = 25;
    static constexpr long DARK_FRAME_PERIOD_MS = 1000;
    static constexpr uint32_t MIN_BRIGHTNESS = 5;

    // One strip: the configuration it was last given and its driver (empty when setting it up failed).
    class LEDStripDevice {
    public:
        LEDStripDevice() = default;
        LEDStripDevice(LEDStripDevice&&) = default;
        LEDStripDevice& operator=(LEDStripDevice&&) = default;

        zyl::ErrorE set(const LEDStripDeviceConfig& config);
        LEDStripDeviceConfig get() const { return m_config; }
        // DeviceNotReadyForOperation without a driver.
        zyl::ErrorE apply(const zyl::color::RGBA* colors, size_t count, bool reverse);
        void brightness(uint32_t percent);
        bool hasDriver() const { return static_cast<bool>(m_strip); }

    private:
        LEDStripDeviceConfig m_config;
        zyl::UniquePtr<zyl::driver::led::LEDStripBase> m_strip;
    };

    // Time sources of the frames and effects: monotonic uptime and the local minute of the day.
    struct Clock {
        zyl::Function<zyl::time::TimeValue()> uptime;
        zyl::Function<int()> localMinuteOfDay;
    };

    // Result of the brightness rule for one frame.
    struct Brightness {
        uint32_t percent = 0;
        bool nightMode = false;
        bool inWindow = false;
    };

    static LEDStripManager* instance();

    // Further instances exist only in tests.
    LEDStripManager();
    ~LEDStripManager() override;

    // Configuration ("led" section).
    zyl::ErrorE configLoad();
    zyl::ErrorE configSave();
    LEDStripConfigGet get();
    // Advances the device's data sync version, then applies and saves. InvalidArgument, with
    // nothing applied, for more than MAX_LEDS LEDs in total.
    zyl::ErrorE set(const LEDStripConfigSet& config);
    // One read-modify-write under the mutex: `change` edits a change set holding the current
    // configuration; when it returns true the set is applied as set() does, otherwise nothing
    // changes and the result is Ok.
    // InvalidArgument, with nothing changed, for strips the load would refuse (see checkStrips);
    // a strip that cannot be set up leaves the previous configuration applied and stored.
    zyl::ErrorE edit(const zyl::Function<bool(LEDStripConfigSet&)>& change);
    // Ok when every strip that is new or changed against `before` is SK9822 hardware on lines
    // of the board's GPIO chip, and no line is used twice.
    static zyl::ErrorE checkStrips(const std::vector<LEDStripDeviceConfig>& strips,
                                   const std::vector<LEDStripDeviceConfig>& before);
    static bool isProtectedZone(const LEDStripConfigGet& config, size_t i);
    static zyl::String ledHardwareToString(LEDHardwareE hardware);
    static LEDHardwareE ledHardwareFromString(const char* text);

    // Render thread.
    bool start();
    void stop();
    static void worker(const zyl::RunnableBase::Params* params, LEDStripManager* manager);
    // One frame under the mutex: brightness, zones, strips.
    void renderFrame();

    // Effects by zone index.
    void setPersistentEffect(size_t zone, PersistentEffectE effect);
    void setTemporaryEffect(size_t zone, TemporaryEffectE effect);
    void setPersistentEffectIfZoned(const zyl::Optional<uint32_t>& zone, PersistentEffectE effect) override;
    void setTemporaryEffectIfZoned(const zyl::Optional<uint32_t>& zone, TemporaryEffectE effect) override;
    void identify();

    // Replaces the time sources (tests).
    void setClock(Clock clock);

    // Brightness rule: the day brightness, or the night brightness inside the night window
    // of the "night_mode" object (local minutes of the day), never below MIN_BRIGHTNESS.
    static Brightness computeBrightness(uint32_t brightnessMax, const nlohmann::json& nightMode, int localMinuteOfDay);
    // Deadline of the next frame on the monotonic clock: one period after the previous
    // deadline, or, when frames were missed, the first later point of the same period grid
    // (no burst of catch-up frames, no drift).
    static long nextFrameDeadline(long previousDeadlineMs, long nowMs, long periodMs);

private:
    zyl::ErrorE _configLoad();
    zyl::ErrorE _loadFromConfigManager();
    zyl::ErrorE _configSave();
    zyl::ErrorE _saveToConfigManager();
    zyl::ErrorE _configGen();
    LEDStripConfigGet _get() const;
    zyl::ErrorE _set(const LEDStripConfigSet& config);
    // set() with the mutex held: the LED limit, a new sync version, _set().
    zyl::ErrorE _setVersioned(const LEDStripConfigSet& config);
    void _setPersistentEffect(size_t zone, PersistentEffectE effect);
    void _setTemporaryEffect(size_t zone, TemporaryEffectE effect);

    // Raises the stop request of the render thread's waits.
    void requestStop();
    // Without LEDs: waits up to one dark frame period for LEDs or a stop; false when there are LEDs.
    bool waitWhileDark(const zyl::RunnableBase::Params* params);
    // A stop was asked, by stop() or by the thread's own stop request.
    bool stopAsked(const zyl::RunnableBase::Params* params);
    // Waits `ms` or until a stop is asked.
    void waitForFrame(const zyl::RunnableBase::Params* params, long ms);

    // Frame steps, with the mutex held.
    void updateBrightness();
    void preprocess();
    void apply();
    void clear();

    zyl::time::TimeValue now() const;

    zyl::Mutex m_mutex;
    LEDStripCommonConfig m_common;
    std::vector<LEDStripDevice> m_devices;
    std::vector<zyl::color::RGBA> m_frame;
    std::vector<bool> m_drawn;
    uint32_t m_loggedBrightness = UINT32_MAX;
    bool m_loggedInWindow = false;
    Clock m_clock;
    std::condition_variable_any m_wake;  // with m_mutex: LEDs configured or a stop requested
    bool m_stopping = false;
};

}  // namespace kesl
