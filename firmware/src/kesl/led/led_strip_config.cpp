// The "led" section: load with generated defaults, apply, snapshot and save.

#include <algorithm>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/board/gpio.h"
#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/led/led_strip_config.h"
#include "kesl/led/led_strip_manager.h"
#include "log/logging.h"
#include "zyl/fs.h"

namespace kesl {

using nlohmann::json;

const std::array<LEDColorInfo, LED_COLOR_COUNT>& ledColorTable() {
    static const std::array<LEDColorInfo, LED_COLOR_COUNT> table = {{
        {LEDColorE::AuthorizationRequired, "led_color_auth_required", "led_color_auth_required_default", {0, 100, 255}},
        {LEDColorE::AuthorizationNotRequired, "led_color_auth_not_required", "led_color_auth_not_required_default",
         {0, 255, 20}},
        {LEDColorE::Charging, "led_color_charging", "led_color_charging_default", {0, 255, 20}},
        {LEDColorE::ChargingDone, "led_color_charging_done", "led_color_charging_done_default", {255, 255, 255}},
        {LEDColorE::VehicleConnected, "led_color_ev_connected", "led_color_ev_connected_default", {0, 100, 255}},
        {LEDColorE::CannotAuthorizeError, "led_color_cannot_authorize_error",
         "led_color_cannot_authorize_error_default", {0, 0, 255}},
        {LEDColorE::Init, "led_color_init", "led_color_init_default", {255, 255, 255}},
        {LEDColorE::RFIDRejected, "led_color_rfid_rejected", "led_color_rfid_rejected_default", {255, 0, 0}},
        {LEDColorE::RFIDAccepted, "led_color_rfid_accepted", "led_color_rfid_accepted_default", {0, 255, 0}},
        {LEDColorE::GeneralError, "led_color_general_error", "led_color_general_error_default", {255, 0, 0}},
        {LEDColorE::EnergymeterOffline, "led_color_energymeter_offline", "led_color_energymeter_offline_default",
         {255, 0, 255}},
        {LEDColorE::RFIDReaderOffline, "led_color_rfid_reader_offline", "led_color_rfid_reader_offline_default",
         {255, 255, 0}},
        {LEDColorE::TimerIdle, "led_color_timer_idle", "led_color_timer_idle_default", {0, 100, 255}},
        {LEDColorE::InsufficientCurrent, "led_color_insufficient_current", "led_color_insufficient_current_default",
         {0, 255, 20}},
    }};
    return table;
}

LEDStripCommonConfig::LEDStripCommonConfig() {
    for (const LEDColorInfo& info : ledColorTable()) {
        LEDColorPair& pair = color(info.state);
        pair.defaultColor.set(info.builtin);
        pair.color.set(info.builtin);
    }
}

// Reads a colour array of three numbers into `target`; a missing key or a value that does not
// have three elements gives the fallback with a warning. An object of three members, or an
// element that is not a number, is an invalid configuration (throws).
void loadColor(zyl::Parameter<zyl::color::RGB>& target, const zyl::Parameter<zyl::color::RGB>& fallback,
               const json& section, const std::string& key) {
    const auto it = section.find(key);
    if (it == section.end()) {
        target = fallback;
        LOG_WARN("Missing {}", key);
        return;
    }
    const json& value = *it;
    if (value.is_object() && value.size() == 3) {
        throw std::runtime_error("colour " + key + " is an object");
    }
    if (value.size() != 3) {
        target = fallback;
        LOG_WARN("Invalid {}", key);
        return;
    }
    uint8_t channels[3];
    for (size_t i = 0; i < 3; ++i) {
        if (!value[i].is_number()) {
            throw std::runtime_error("colour " + key + " holds a value that is not a number");
        }
        if (!config::readNumber(value[i], channels[i])) {
            throw std::runtime_error("colour " + key + " holds a value outside 0 to 255");
        }
    }
    target.set(zyl::color::RGB(channels[0], channels[1], channels[2]));
}

namespace {

const json& required(const json& object, const char* key) {
    if (!object.is_object()) {
        throw std::runtime_error(std::string("an object is expected where '") + key + "' is read");
    }
    const auto it = object.find(key);
    if (it == object.end()) {
        throw std::runtime_error(std::string("missing '") + key + "'");
    }
    return *it;
}

template <typename T>
T requiredNumber(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_number()) throw std::runtime_error(std::string("'") + key + "' is not a number");
    T out{};
    if (!config::readNumber(value, out)) {
        throw std::runtime_error(std::string("'") + key + "' is not a whole number in range");
    }
    return out;
}

bool requiredBool(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_boolean()) throw std::runtime_error(std::string("'") + key + "' is not a boolean");
    return value.get<bool>();
}

std::string requiredString(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_string()) throw std::runtime_error(std::string("'") + key + "' is not a string");
    return value.get<std::string>();
}

template <typename T>
void optionalBool(const json& object, const char* key, zyl::Parameter<T>& target) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if (!it->is_boolean()) throw std::runtime_error(std::string("'") + key + "' is not a boolean");
    target.set(it->get<bool>());
}

json colorJson(const zyl::color::RGB& c) { return json::array({c.r, c.g, c.b}); }

uint64_t totalLeds(const std::vector<LEDStripDeviceConfig>& strips) {
    uint64_t total = 0;
    for (const LEDStripDeviceConfig& strip : strips) {
        total += strip.led_count.value();
    }
    return total;
}

bool emptySection(const json& section) {
    return section.is_null() || ((section.is_object() || section.is_array()) && section.empty());
}

// Writes the whole "led" section from a configuration, keeping "night_mode" and "location".
zyl::ErrorE writeSection(const std::vector<LEDStripDeviceConfig>& strips, const LEDStripCommonConfig& common) {
    ConfigManager& config = ConfigManager::instance();
    {
        auto handle = config.section("led");
        json& section = *handle;
        json kept = json::object();
        if (section.is_object()) {
            for (const char* key : {"night_mode", "location"}) {
                const auto it = section.find(key);
                if (it != section.end()) kept[key] = *it;
            }
        }
        section = kept;
        section["brightness_max"] = common.brightness_max.value();
        section["brightness_auto"] = common.brightness_auto.value();
        for (const LEDColorInfo& info : ledColorTable()) {
            const LEDColorPair& pair = common.color(info.state);
            section[info.key] = colorJson(pair.color);
            section[info.defaultKey] = colorJson(pair.defaultColor);
        }
        json stripArray = json::array();
        for (const LEDStripDeviceConfig& strip : strips) {
            stripArray.push_back({{"hardware", LEDStripManager::ledHardwareToString(strip.hardware).c_str()},
                                  {"led_count", strip.led_count.value()},
                                  {"gpio_clk", strip.gpio_clk.value()},
                                  {"gpio_data", strip.gpio_data.value()},
                                  {"inverse", strip.inverse.value()},
                                  {"gpio_active_low", strip.gpio_active_low.value()}});
        }
        section["led_strip"] = stripArray;
        json zoneArray = json::array();
        for (const LEDZone& zone : common.zones) {
            json entry = {{"led_offset", zone.ledOffset()},
                          {"led_count", zone.ledCount()},
                          {"z_index", zone.zIndex()},
                          {"effect", {{"direction", zone.reverse() ? "backward" : "forward"}}}};
            if (zone.builtin()) entry["builtin"] = true;
            zoneArray.push_back(entry);
        }
        section["led_zone"] = zoneArray;
    }
    config.markDirty();
    return config.saveIfDirty();
}

}  // namespace

zyl::String LEDStripManager::ledHardwareToString(LEDHardwareE hardware) {
    return hardware == LEDHardwareE::SK9822 ? "sk9822" : "unknown";
}

LEDHardwareE LEDStripManager::ledHardwareFromString(const char* text) {
    if (text != nullptr && zyl::String(text).ciCompare("sk9822") == 0) {
        return LEDHardwareE::SK9822;
    }
    return LEDHardwareE::Unknown;
}

bool LEDStripManager::isProtectedZone(const LEDStripConfigGet& config, size_t i) {
    return i < config.common.zones.size() && config.common.zones[i].builtin();
}

zyl::ErrorE LEDStripManager::configLoad() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return _configLoad();
}

zyl::ErrorE LEDStripManager::configSave() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return _configSave();
}

LEDStripConfigGet LEDStripManager::get() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return _get();
}

zyl::ErrorE LEDStripManager::set(const LEDStripConfigSet& config) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return _setVersioned(config);
}

zyl::ErrorE LEDStripManager::edit(const zyl::Function<bool(LEDStripConfigSet&)>& change) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    LEDStripConfigGet current = _get();
    LEDStripConfigSet next;
    next.strips = current.strips;
    next.common = current.common;
    if (!change(next)) {
        return zyl::ErrorE::Ok;
    }
    if (const zyl::ErrorE checked = checkStrips(next.strips, current.strips); checked != zyl::ErrorE::Ok) {
        return checked;
    }
    const zyl::ErrorE result = _setVersioned(next);
    if (result != zyl::ErrorE::Ok && result != zyl::ErrorE::InvalidArgument) {
        // A strip that could not be set up was not saved: the previous strips take over again.
        LEDStripConfigSet previous;
        previous.strips = std::move(current.strips);
        previous.common = std::move(current.common);
        _set(previous);
    }
    return result;
}

zyl::ErrorE LEDStripManager::checkStrips(const std::vector<LEDStripDeviceConfig>& strips,
                                         const std::vector<LEDStripDeviceConfig>& before) {
    const auto same = [](const LEDStripDeviceConfig& a, const LEDStripDeviceConfig& b) {
        return a.hardware.value() == b.hardware.value() && a.gpio_data.value() == b.gpio_data.value() &&
               a.gpio_clk.value() == b.gpio_clk.value();
    };
    bool changed = strips.size() > before.size();
    for (size_t i = 0; i < strips.size() && i < before.size(); ++i) changed = changed || !same(strips[i], before[i]);
    if (!changed) return zyl::ErrorE::Ok;  // what runs already is not refused again
    unsigned lines = 0;
    if (zyl::UniquePtr<zyl::driver::board::gpio::Chip> chip =
            zyl::driver::board::gpio::openChip(zyl::fs::rootPath(zyl::driver::board::chipName))) {
        lines = chip->numLines();
    }
    std::vector<uint16_t> pins;
    for (size_t i = 0; i < strips.size(); ++i) {
        const LEDStripDeviceConfig& strip = strips[i];
        const bool given = i >= before.size() || !same(strip, before[i]);
        if (given && strip.hardware.value() != LEDHardwareE::SK9822) {
            LOG_ERROR("LED strip hardware {} is not supported", ledHardwareToString(strip.hardware.value()).c_str());
            return zyl::ErrorE::InvalidArgument;
        }
        for (const uint16_t pin : {strip.gpio_data.value(), strip.gpio_clk.value()}) {
            if (given && lines != 0 && pin >= lines) {
                LOG_ERROR("LED strip GPIO pin {} is not a line of the GPIO chip ({} lines)", pin, lines);
                return zyl::ErrorE::InvalidArgument;
            }
            if (std::find(pins.begin(), pins.end(), pin) != pins.end()) {
                LOG_ERROR("LED strip GPIO pin {} is used twice", pin);
                return zyl::ErrorE::InvalidArgument;
            }
            pins.push_back(pin);
        }
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE LEDStripManager::_setVersioned(const LEDStripConfigSet& config) {
    const uint64_t total = totalLeds(config.strips);
    if (total > MAX_LEDS) {
        LOG_ERROR("LED strips with {} LEDs in total exceed the limit of {} LEDs", total, MAX_LEDS);
        return zyl::ErrorE::InvalidArgument;
    }
    if (DevicePort* device = devicePortSlot().get()) {
        device->nextSyncVersion();
    }
    return _set(config);
}

zyl::ErrorE LEDStripManager::_configLoad() { return _loadFromConfigManager(); }

zyl::ErrorE LEDStripManager::_configSave() { return _saveToConfigManager(); }

zyl::ErrorE LEDStripManager::_loadFromConfigManager() {
    const auto readSection = [] {
        auto handle = ConfigManager::instance().sectionConst("led");
        return json(*handle);
    };
    json section = readSection();
    if (emptySection(section)) {
        LOG_INFO("LED config section empty, generating defaults");
        const zyl::ErrorE generated = _configGen();
        if (generated != zyl::ErrorE::Ok) {
            return generated;
        }
        section = readSection();
    }

    LEDStripConfigSet config;
    try {
        LOG_INFO("Loading LED manager config color..");
        config.common.brightness_max.set(requiredNumber<uint32_t>(section, "brightness_max"));
        config.common.brightness_auto.set(requiredBool(section, "brightness_auto"));
        for (const LEDColorInfo& info : ledColorTable()) {
            LEDColorPair& pair = config.common.color(info.state);
            loadColor(pair.color, pair.defaultColor, section, info.key);
            loadColor(pair.defaultColor, pair.defaultColor, section, info.defaultKey);
        }

        LOG_INFO("Loading LED strip config ..");
        const json& strips = required(section, "led_strip");
        if (!strips.is_array()) throw std::runtime_error("'led_strip' is not an array");
        for (const json& element : strips) {
            LEDStripDeviceConfig strip;
            strip.hardware.set(ledHardwareFromString(requiredString(element, "hardware").c_str()));
            strip.led_count.set(requiredNumber<uint32_t>(element, "led_count"));
            strip.gpio_clk.set(requiredNumber<uint16_t>(element, "gpio_clk"));
            strip.gpio_data.set(requiredNumber<uint16_t>(element, "gpio_data"));
            optionalBool(element, "inverse", strip.inverse);
            optionalBool(element, "gpio_active_low", strip.gpio_active_low);
            config.strips.push_back(strip);
        }

        LOG_INFO("Loading LED zone config..");
        const json& zones = required(section, "led_zone");
        if (!zones.is_array()) throw std::runtime_error("'led_zone' is not an array");
        for (const json& element : zones) {
            LEDZone zone(requiredNumber<uint32_t>(element, "led_offset"),
                         requiredNumber<uint32_t>(element, "led_count"),
                         requiredNumber<uint32_t>(element, "z_index"));
            const auto builtin = element.find("builtin");
            if (builtin != element.end() && builtin->is_boolean()) {
                zone.setBuiltin(builtin->get<bool>());
            }
            const std::string direction = requiredString(required(element, "effect"), "direction");
            zone.setReverse(zyl::String(direction.c_str()).ciCompare("forward") != 0);
            config.common.zones.push_back(zone);
            config.common.zonesChanged = true;
        }
    } catch (const std::exception& e) {
        LOG_CRITICAL("LED config is not valid. Exception occured: {}", e.what());
        return zyl::ErrorE::InvalidConfig;
    } catch (...) {
        LOG_CRITICAL("LED config is not valid.");
        return zyl::ErrorE::InvalidConfig;
    }

    std::vector<LEDZone>& zones = config.common.zones;
    const uint64_t total = totalLeds(config.strips);
    const bool anyBuiltin = std::any_of(zones.begin(), zones.end(), [](const LEDZone& z) { return z.builtin(); });
    if (!zones.empty() && !anyBuiltin && zones[0].ledOffset() == 0 && zones[0].zIndex() == 0 && total != 0 &&
        zones[0].ledCount() == total) {
        LOG_INFO("[LED] Migrating zone 0 to builtin (led_count={}, matches total LEDs — legacy default zone)",
                 zones[0].ledCount());
        zones[0].setBuiltin(true);
    }

    const zyl::ErrorE result = _set(config);
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("Could not set LED public config {}", static_cast<uint32_t>(result));
        return result;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE LEDStripManager::_configGen() {
    try {
        LEDStripConfigSet config;
        config.strips.push_back(LEDStripDeviceConfig());
        LEDZone whole(0, 29, 0);
        whole.setBuiltin(true);
        config.common.zones.push_back(whole);
        config.common.zones.push_back(LEDZone(11, 7, 1));
        config.common.zones.push_back(LEDZone(13, 3, 2));
        const zyl::ErrorE result = writeSection(config.strips, config.common);
        if (result != zyl::ErrorE::Ok) {
            LOG_ERROR("LED config generation failed.");
            return zyl::ErrorE::InvalidConfig;
        }
        return zyl::ErrorE::Ok;
    } catch (...) {
        LOG_ERROR("LED config generation failed.");
        return zyl::ErrorE::InvalidConfig;
    }
}

zyl::ErrorE LEDStripManager::_saveToConfigManager() {
    try {
        const LEDStripConfigGet current = _get();
        if (writeSection(current.strips, current.common) != zyl::ErrorE::Ok) {
            LOG_ERROR("LED config save failed.");
            return zyl::ErrorE::InvalidConfig;
        }
        return zyl::ErrorE::Ok;
    } catch (...) {
        LOG_ERROR("LED config save failed.");
        return zyl::ErrorE::InvalidConfig;
    }
}

LEDStripConfigGet LEDStripManager::_get() const {
    LEDStripConfigGet out;
    out.strips.reserve(m_devices.size());
    for (const LEDStripDevice& device : m_devices) {
        out.strips.push_back(device.get());
    }
    out.common = m_common;
    return out;
}

zyl::ErrorE LEDStripManager::_set(const LEDStripConfigSet& config) {
    // Validated before anything is applied.
    const uint64_t total = totalLeds(config.strips);
    if (total > MAX_LEDS) {
        LOG_ERROR("LED strips with {} LEDs in total exceed the limit of {} LEDs", total, MAX_LEDS);
        return zyl::ErrorE::InvalidArgument;
    }
    const uint32_t requestedBrightness = config.common.brightness_max;
    if (requestedBrightness > 100) {
        LOG_WARN("Max led brightness is bigger than 100 [{}]. Value will be corrected.", requestedBrightness);
    }
    m_common = config.common;
    if (requestedBrightness > 100) {
        m_common.brightness_max.set(100u);
    }
    m_common.zonesChanged = true;

    std::vector<LEDZone>& zones = m_common.zones;
    auto builtin = std::find_if(zones.begin(), zones.end(), [](const LEDZone& z) { return z.builtin(); });
    const uint32_t whole = static_cast<uint32_t>(total);
    if (builtin == zones.end()) {
        LEDZone zone(0, whole, 0);
        zone.setBuiltin(true);
        zones.push_back(zone);
        LOG_INFO("[LED] No builtin zone in config — appended device-wide zone at index {} spanning [0,{})",
                 zones.size() - 1, whole);
    } else if (builtin->ledOffset() != 0 || builtin->ledCount() != whole || builtin->zIndex() != 0) {
        LOG_INFO("[LED] Builtin zone {} geometry [{},{}) z{} → [0,{}) z0 (tracks the configured strips)",
                 static_cast<size_t>(builtin - zones.begin()), builtin->ledOffset(),
                 static_cast<uint64_t>(builtin->ledOffset()) + builtin->ledCount(), builtin->zIndex(), whole);
        builtin->setGeometry(0, whole, 0);
    }

    for (LEDZone& zone : zones) {
        for (const LEDColorInfo& info : ledColorTable()) {
            zone.setColor(info.state, m_common.color(info.state).color);
        }
    }

    m_devices.resize(config.strips.size());
    zyl::ErrorE stripResult = zyl::ErrorE::Ok;
    for (size_t i = 0; i < config.strips.size(); ++i) {
        const zyl::ErrorE result = m_devices[i].set(config.strips[i]);
        if (result != zyl::ErrorE::Ok) {
            stripResult = result;
        }
    }

    m_frame.resize(static_cast<size_t>(total), zyl::color::RGBA());
    m_wake.notify_all();
    if (stripResult != zyl::ErrorE::Ok) {
        return stripResult;  // not saved: the stored strips stay those that worked
    }
    const zyl::ErrorE saved = _configSave();
    if (saved != zyl::ErrorE::Ok) {
        return saved;
    }
    return zyl::ErrorE::Ok;
}

}  // namespace kesl
