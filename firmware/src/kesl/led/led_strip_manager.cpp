#include "kesl/led/led_strip_manager.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "drivers/led/sk9822.h"
#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "log/logging.h"

namespace kesl {

namespace {

constexpr int kRealtimePriority = 10;

// A JSON number as a whole number (a fraction is cut), else the default. Read on every
// frame, so silently.
long wholeNumber(const nlohmann::json& object, const char* key, int32_t fallback) {
    const auto it = object.find(key);
    int32_t out = fallback;
    if (it != object.end()) config::readNumber(*it, out, config::Fraction::Cut);
    return out;
}

}  // namespace

// ---- strip device ----

zyl::ErrorE LEDStripManager::LEDStripDevice::set(const LEDStripDeviceConfig& config) {
    try {
        if (m_strip) {
            const uint16_t oldData = m_config.gpio_data;
            const uint16_t oldClk = m_config.gpio_clk;
            const uint16_t newData = config.gpio_data;
            const uint16_t newClk = config.gpio_clk;
            if (newData == oldData || newClk == oldClk || newData == oldClk || newClk == oldData) {
                m_strip.reset();
            }
        }
        m_config = config;
        if (m_config.hardware.value() != LEDHardwareE::SK9822) {
            // No driver for this hardware; one left from an earlier configuration must not keep running.
            m_strip.reset();
            return zyl::ErrorE::UnsupportedDevice;
        }
        const bool activeLow = m_config.gpio_active_low;
        LOG_INFO("Using {} hw for LED strip (active_low={}).", ledHardwareToString(m_config.hardware), activeLow);
        zyl::UniquePtr<zyl::driver::led::LEDStripBase> strip(
            new zyl::driver::led::SK9822(m_config.gpio_data, m_config.gpio_clk, activeLow, m_config.led_count));
        const zyl::ErrorE result = strip->configureHardware();
        if (result != zyl::ErrorE::Ok) {
            LOG_ERROR(
                "LED strip configureHardware failed (code={}); dropping the half-built device so apply() never "
                "dereferences its null GPIO members.",
                static_cast<uint32_t>(result));
            return result;
        }
        m_strip = std::move(strip);
        return zyl::ErrorE::Ok;
    } catch (...) {
        return zyl::ErrorE::UnknownError;
    }
}

zyl::ErrorE LEDStripManager::LEDStripDevice::apply(const zyl::color::RGBA* colors, size_t count, bool reverse) {
    if (!m_strip) {
        return zyl::ErrorE::DeviceNotReadyForOperation;
    }
    return m_strip->apply(colors, count, reverse);
}

void LEDStripManager::LEDStripDevice::brightness(uint32_t percent) {
    if (m_strip) {
        m_strip->setBrightness(static_cast<float>(std::min<uint32_t>(percent, 100)) / 100.0f);
    }
}

// ---- manager ----

LEDStripManager* LEDStripManager::instance() {
    static LEDStripManager* const manager = [] {
        static LEDStripManager object;
        ledEffectSlot().install(&object);
        return &object;
    }();
    return manager;
}

LEDStripManager::LEDStripManager() : Runnable("LED-Strip") {
    m_clock.uptime = [] { return zyl::time::TimeValue(zyl::time::getUpTime()); };
    m_clock.localMinuteOfDay = [] {
        const zyl::time::DateTime local;
        return static_cast<int>(local.hours() * 60 + local.minutes());
    };
}

LEDStripManager::~LEDStripManager() {
    ledEffectSlot().uninstall(this);
    // The thread uses the members below; it ends before they go.
    if (running()) {
        requestStop();
        RunnableBase::stop();
    }
    m_frame.clear();
    m_devices.clear();
}

void LEDStripManager::setClock(Clock clock) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    m_clock = std::move(clock);
}

zyl::time::TimeValue LEDStripManager::now() const { return m_clock.uptime(); }

bool LEDStripManager::start() {
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        m_stopping = false;
    }
    try {
        Runnable::start(&LEDStripManager::worker, this);
        return true;
    } catch (const std::exception& e) {
        LOG_CRITICAL("Exception caught: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("Unknown exception caught");
    }
    return false;
}

void LEDStripManager::requestStop() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    m_stopping = true;
    m_wake.notify_all();
}

bool LEDStripManager::waitWhileDark(const zyl::RunnableBase::Params* params) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    if (!m_frame.empty()) {
        return false;
    }
    m_wake.wait_for(m_mutex, std::chrono::milliseconds(DARK_FRAME_PERIOD_MS),
                    [&] { return !m_frame.empty() || m_stopping || params->stopRequested.load(); });
    return true;
}

bool LEDStripManager::stopAsked(const zyl::RunnableBase::Params* params) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return m_stopping || params->stopRequested.load();
}

void LEDStripManager::waitForFrame(const zyl::RunnableBase::Params* params, long ms) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    m_wake.wait_for(m_mutex, std::chrono::milliseconds(std::max(ms, 0L)),
                    [&] { return m_stopping || params->stopRequested.load(); });
}

void LEDStripManager::stop() {
    requestStop();
    RunnableBase::stop();
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    m_devices.clear();
}

long LEDStripManager::nextFrameDeadline(long previousDeadlineMs, long nowMs, long periodMs) {
    const long next = previousDeadlineMs + periodMs;
    if (next > nowMs) {
        return next;
    }
    const long missed = (nowMs - previousDeadlineMs) / periodMs;
    return previousDeadlineMs + (missed + 1) * periodMs;
}

void LEDStripManager::worker(const zyl::RunnableBase::Params* params, LEDStripManager* manager) {
    if (params == nullptr || manager == nullptr) {
        return;
    }
    sched_param priority{};
    priority.sched_priority = kRealtimePriority;
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
        LOG_WARN("LED Strip thread: real-time scheduling failed (errno={}), using default priority", errno);
    } else {
        LOG_INFO("LED Strip thread running with SCHED_FIFO priority {}", kRealtimePriority);
    }
    LOG_INFO("LED Strip started");
    long deadline = zyl::time::Millis(zyl::time::getUpTime()).value();
    // The stop's own flag ends the loop as well: at real-time priority the thread would otherwise
    // spin through waits that return at once until the stopping thread, starved, raised the
    // thread's stop request.
    while (!manager->stopAsked(params)) {
        manager->renderFrame();
        // A frame without LEDs draws nothing: the effects' bookkeeping goes on once a second.
        if (manager->waitWhileDark(params)) {
            deadline = zyl::time::Millis(zyl::time::getUpTime()).value();
            continue;
        }
        const long nowMs = zyl::time::Millis(zyl::time::getUpTime()).value();
        deadline = nextFrameDeadline(deadline, nowMs, FRAME_PERIOD_MS);
        manager->waitForFrame(params, deadline - nowMs);
    }
    {
        zyl::LockGuard<zyl::Mutex> lock(manager->m_mutex);
        manager->clear();
        manager->apply();
    }
    LOG_INFO("LED Strip stopped");
}

void LEDStripManager::renderFrame() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    updateBrightness();
    preprocess();
    apply();
}

LEDStripManager::Brightness LEDStripManager::computeBrightness(uint32_t brightnessMax, const nlohmann::json& nightMode,
                                                               int localMinuteOfDay) {
    Brightness out;
    long brightness = brightnessMax;
    if (nightMode.is_object()) {
        const auto enabled = nightMode.find("enabled");
        out.nightMode = enabled != nightMode.end() && enabled->is_boolean() && enabled->get<bool>();
    }
    if (out.nightMode) {
        const long night = wholeNumber(nightMode, "brightness", 5);
        const long start = wholeNumber(nightMode, "start_hour", 22) * 60 + wholeNumber(nightMode, "start_minute", 0);
        const long end = wholeNumber(nightMode, "end_hour", 6) * 60 + wholeNumber(nightMode, "end_minute", 0);
        const long now = localMinuteOfDay;
        if (start > end) {
            out.inWindow = now >= start || now < end;
        } else {
            out.inWindow = start <= now && now < end;
        }
        if (out.inWindow) {
            brightness = std::max<long>(night, 0);
        }
    }
    brightness = std::max<long>(brightness, MIN_BRIGHTNESS);
    out.percent = static_cast<uint32_t>(std::min<long>(brightness, UINT32_MAX));
    return out;
}

void LEDStripManager::updateBrightness() {
    nlohmann::json nightMode = nlohmann::json::object();
    {
        auto section = ConfigManager::instance().sectionConst("led");
        const nlohmann::json& led = *section;
        if (led.is_object()) {
            const auto it = led.find("night_mode");
            if (it != led.end() && it->is_object()) {
                nightMode = *it;
            }
        }
    }
    const Brightness result = computeBrightness(m_common.brightness_max, nightMode, m_clock.localMinuteOfDay());
    if (result.percent != m_loggedBrightness || result.inWindow != m_loggedInWindow) {
        LOG_INFO("[LED] brightness={} night_mode={} in_window={}", result.percent, result.nightMode, result.inWindow);
        m_loggedBrightness = result.percent;
        m_loggedInWindow = result.inWindow;
    }
    for (LEDStripDevice& device : m_devices) {
        device.brightness(result.percent);
    }
}

void LEDStripManager::preprocess() {
    const size_t count = m_common.zones.size();
    m_drawn.assign(count, false);
    const zyl::time::TimeValue time = now();
    for (size_t round = 0; round < count; ++round) {
        size_t pick = count;
        for (size_t i = 0; i < count; ++i) {
            if (m_drawn[i]) continue;
            if (pick == count || m_common.zones[i].zIndex() < m_common.zones[pick].zIndex()) {
                pick = i;
            }
        }
        m_drawn[pick] = true;
        m_common.zonesChanged = true;
        m_common.zones[pick].update(m_frame.data(), m_frame.size(), time);
    }
}

void LEDStripManager::apply() {
    size_t offset = 0;
    for (LEDStripDevice& device : m_devices) {
        const LEDStripDeviceConfig config = device.get();
        const size_t count = config.led_count;
        if (offset + count > m_frame.size()) {
            break;
        }
        device.apply(m_frame.data() + offset, count, config.inverse);
        offset += count;
    }
}

void LEDStripManager::clear() { std::fill(m_frame.begin(), m_frame.end(), zyl::color::RGBA()); }

// ---- effects ----

void LEDStripManager::_setPersistentEffect(size_t zone, PersistentEffectE effect) {
    if (zone >= m_common.zones.size()) {
        LOG_ERROR("Cannot set persistent effect {} for zone {}: only {} LED zones configured",
                  static_cast<uint32_t>(effect), zone, m_common.zones.size());
        return;
    }
    LEDZone& target = m_common.zones[zone];
    if (target.persistentEffect() == effect) {
        return;
    }
    LOG_INFO("Setting persistent effect {} for {}", static_cast<uint32_t>(effect), zone);
    m_common.zonesChanged = true;
    target.setPersistentEffect(effect, now());
}

void LEDStripManager::_setTemporaryEffect(size_t zone, TemporaryEffectE effect) {
    if (zone >= m_common.zones.size()) {
        LOG_ERROR("Cannot set temporary effect {} for zone {}: only {} LED zones configured",
                  static_cast<uint32_t>(effect), zone, m_common.zones.size());
        return;
    }
    LEDZone& target = m_common.zones[zone];
    if (target.temporaryEffect() == effect) {
        return;
    }
    LOG_INFO("Setting temporary effect {} for {}", static_cast<uint32_t>(effect), zone);
    m_common.zonesChanged = true;
    target.setTemporaryEffect(effect, now());
}

void LEDStripManager::setPersistentEffect(size_t zone, PersistentEffectE effect) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    _setPersistentEffect(zone, effect);
}

void LEDStripManager::setTemporaryEffect(size_t zone, TemporaryEffectE effect) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    _setTemporaryEffect(zone, effect);
}

void LEDStripManager::setPersistentEffectIfZoned(const zyl::Optional<uint32_t>& zone, PersistentEffectE effect) {
    if (zone) {
        setPersistentEffect(*zone, effect);
    }
}

void LEDStripManager::setTemporaryEffectIfZoned(const zyl::Optional<uint32_t>& zone, TemporaryEffectE effect) {
    if (zone) {
        setTemporaryEffect(*zone, effect);
    }
}

void LEDStripManager::identify() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    for (size_t i = 0; i < m_common.zones.size(); ++i) {
        _setTemporaryEffect(i, TemporaryEffectE::Identify);
    }
}

}  // namespace kesl
