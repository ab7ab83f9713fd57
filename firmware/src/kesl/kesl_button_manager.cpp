#include "kesl/kesl_button_manager.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/ws/websocket_message_event.h"
#include "kesl/ws/websocket_port.h"
#include "log/logging.h"

namespace kesl {

using zyl::driver::board::GPIO_reserve;
using zyl::driver::board::GPIODirE;
using zyl::driver::board::GPIOEdgeE;
using zyl::driver::board::GPIOLvlE;
using nlohmann::json;

namespace {

constexpr long kNullCallbackPauseMs = 3000;

ButtonClock platformClock() {
    return [] { return zyl::time::TimeValue(zyl::time::getUpTime()); };
}

// A button key: absent gives the fallback (with a warning when one is given); a value that
// is not an unsigned number that T holds throws.
template <typename T>
T buttonKey(const json& entry, const char* key, T fallback, const char* missingWarning) {
    const auto it = entry.find(key);
    if (it == entry.end()) {
        if (missingWarning != nullptr) LOG_WARN("{}", missingWarning);
        return fallback;
    }
    T value = 0;
    if (!config::readNumber(*it, value, config::Fraction::Refuse)) {
        throw std::runtime_error(std::string("'") + key + "' is not an unsigned number in range");
    }
    return value;
}

// A number of an LED control entry: booleans count as 0 or 1, fractions are cut; a
// negative number or one past 64 bits is not taken.
bool controlNumber(const json& value, uint64_t& out) {
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
        return true;
    }
    return config::readNumber(value, out, config::Fraction::Cut);
}

}  // namespace

// ---- event ----

ButtonEvent::ButtonEvent(unsigned short gpioPin, bool pressed, unsigned int index)
    : SerializableEventBase(ID, 1, 0), m_gpioPin(gpioPin), m_pressed(pressed), m_index(index) {}

zyl::UniquePtr<zyl::event::EventBase> ButtonEvent::clone() const {
    return zyl::UniquePtr<zyl::event::EventBase>(new ButtonEvent(m_gpioPin, m_pressed, m_index));
}

json ButtonEvent::serialize() const {
    return json{{"event", "button_event"},
                {"payload", {{"gpio_pin", m_gpioPin}, {"index", m_index}, {"state", m_pressed ? "press" : "release"}}}};
}

// ---- button ----

Button::Button(const ButtonConfig& config, ButtonClock clock)
    : m_config(zyl::makeUnique<ButtonConfig>(config)), m_clock(std::move(clock)) {
    if (!m_clock) m_clock = platformClock();
}

zyl::ErrorE Button::init() {
    const ButtonConfig& cfg = *m_config;
    if (cfg.contact_gpio != 0) {
        LOG_INFO("Initializing button on GPIO {}", cfg.contact_gpio);
        m_contact = GPIO_reserve(cfg.contact_gpio, true);
        if (!m_contact) {
            LOG_ERROR("Could not reserve GPIO {}", cfg.contact_gpio);
            return zyl::ErrorE::DeviceNotReadyForOperation;
        }
        LOG_INFO("Contact GPIO {} initialized successfully.", cfg.contact_gpio);
        LOG_INFO("Setting contact GPIO {} to input mode.", cfg.contact_gpio);
        m_contact->set(GPIODirE::Input);
        LOG_INFO("Contact GPIO {} set to input mode.", cfg.contact_gpio);
        m_contact->watch(GPIOEdgeE::Both, &Button::callback, this);
        LOG_INFO("Contact GPIO {} watching for changes.", cfg.contact_gpio);
    }
    LOG_INFO("Initializing LED GPIO {}", cfg.led_gpio);
    if (cfg.led_gpio != 0) {
        m_led = GPIO_reserve(cfg.led_gpio, false);
        if (!m_led) {
            LOG_ERROR("Failed to initialize LED GPIO");
            return zyl::ErrorE::DeviceNotReadyForOperation;
        }
        m_led->set(GPIODirE::Output);
        m_led->set(GPIOLvlE::High);
    }
    LOG_INFO("LED GPIO {} initialized successfully.", cfg.led_gpio);
    return zyl::ErrorE::Ok;
}

void Button::deinit() {
    if (m_contact) {
        m_contact->unwatch();
        m_contact.reset();
    }
    m_led.reset();
}

void Button::callback(void* arg, GPIOLvlE level) {
    auto* button = static_cast<Button*>(arg);
    if (button == nullptr || !button->m_config) {
        LOG_ERROR("Button callback received null pointer!");
        std::this_thread::sleep_for(std::chrono::milliseconds(kNullCallbackPauseMs));
        return;
    }
    const zyl::time::TimeValue now = button->m_clock();
    if (button->m_hasLastEdge && now - button->m_lastEdge < button->m_debounce) {
        return;
    }
    button->m_lastEdge = now;
    button->m_hasLastEdge = true;
    button->emitEvent(level == GPIOLvlE::High);
}

void Button::emitEvent(bool pressed) {
    const ButtonConfig& cfg = *m_config;
    if (pressed) {
        LOG_INFO("Button pressed on GPIO {} (active_low={})", cfg.contact_gpio, cfg.active_low);
    } else {
        LOG_INFO("Button released on GPIO {} (active_low={})", cfg.contact_gpio, cfg.active_low);
        LOG_DEBUG("Emitting button event: {} GPIO {} custom id: {}", ButtonEvent::ID, cfg.contact_gpio, cfg.index);
    }
    const ButtonEvent event(cfg.contact_gpio, pressed, cfg.index);
    if (ws::WebsocketPort* websocket = ws::websocketSlot().get()) {
        websocket->emit(event);
    } else {
        LOG_DEBUG("No websocket service: button event not published");
    }
}

void Button::setLedState(GPIOLvlE level) {
    if (!m_led) {
        LOG_ERROR("LED GPIO is not initialized!");
        return;
    }
    LOG_DEBUG("Setting LED GPIO {} to level: {}", m_config->led_gpio, static_cast<uint32_t>(level));
    m_led->set(level);
}

void Button::simulatePress() {
    LOG_INFO("Simulating button press on GPIO {} index {}", m_config->contact_gpio, m_config->index);
    emitEvent(true);
}

void Button::simulateRelease() {
    LOG_INFO("Simulating button release on GPIO {} index {}", m_config->contact_gpio, m_config->index);
    emitEvent(false);
}

// ---- manager ----

ButtonManager::ButtonManager(ButtonClock clock) : m_clock(std::move(clock)) {
    if (!m_clock) m_clock = platformClock();
    m_receiver.setOnPush([this] { wakeWorker(); });
}

void ButtonManager::wakeWorker() {
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_woken = true;
    }
    m_wake.notify_all();
}

void ButtonManager::stopWorker() {
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_stop.store(true);
    }
    m_wake.notify_all();
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

ButtonManager::~ButtonManager() {
    stopWorker();
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    _releaseButtons();
}

zyl::ErrorE ButtonManager::_configLoad() {
    json section;
    {
        auto handle = ConfigManager::instance().sectionConst("buttons");
        section = *handle;
    }
    if (!section.is_array() || section.empty()) {
        LOG_INFO("Buttons config section empty — no buttons configured");
        m_configs.clear();
        return zyl::ErrorE::Ok;
    }
    m_configs.clear();
    try {
        for (size_t i = 0; i < section.size(); ++i) {
            const json& entry = section[i];
            ButtonConfig config;
            config.index = static_cast<uint32_t>(i);
            if (entry.is_object()) {
                config.contact_gpio =
                    buttonKey<uint16_t>(entry, "contact_gpio", 0, "Missing 'contact_gpio' in button config");
                config.led_gpio =
                    buttonKey<uint16_t>(entry, "led_gpio", 0, "Missing 'led_gpio' in button config");
                config.index = buttonKey<uint32_t>(entry, "index", config.index, nullptr);
            }
            config.active_low = true;
            m_configs.push_back(config);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to load button config");
        LOG_DEBUG("Button config error: {}", e.what());
        return zyl::ErrorE::InvalidConfig;
    }
    LOG_INFO("Loaded button config: {} buttons", m_configs.size());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE ButtonManager::_configSave() const {
    json list = json::array();
    for (const ButtonConfig& config : m_configs) {
        list.push_back({{"contact_gpio", config.contact_gpio}, {"led_gpio", config.led_gpio}, {"index", config.index}});
    }
    ConfigManager& manager = ConfigManager::instance();
    {
        auto handle = manager.arraySection("buttons");
        *handle = list;
    }
    manager.markDirty();
    const zyl::ErrorE result = manager.saveIfDirty();
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("Failed to save button config");
        return result;
    }
    LOG_INFO("Saved button config: {} buttons", m_configs.size());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE ButtonManager::_createButtons() {
    for (const ButtonConfig& config : m_configs) {
        m_buttons.emplace_back(config, m_clock);
        const zyl::ErrorE result = m_buttons.back().init();
        if (result != zyl::ErrorE::Ok) {
            LOG_ERROR("Failed to initialize button with config: {}, {}", config.contact_gpio, config.led_gpio);
            return result;
        }
    }
    return zyl::ErrorE::Ok;
}

void ButtonManager::_releaseButtons() {
    for (Button& button : m_buttons) {
        button.deinit();
    }
    m_buttons.clear();
}

zyl::ErrorE ButtonManager::init() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    const zyl::ErrorE loaded = _configLoad();
    if (loaded != zyl::ErrorE::Ok) {
        return loaded;
    }
    const zyl::ErrorE created = _createButtons();
    if (created != zyl::ErrorE::Ok) {
        return created;
    }
    if (ws::WebsocketPort* websocket = ws::websocketSlot().get()) {
        websocket->subscribe(m_receiver, [](zyl::event::EventBase&) { return true; });
    } else {
        LOG_WARN("No websocket service: LED control messages will not arrive");
    }
    m_stop.store(false);
    m_worker = zyl::Thread(std::thread(&ButtonManager::eventWorker, this), "Buttons");
    LOG_INFO("ButtonManager initialized with {} buttons.", m_buttons.size());
    return zyl::ErrorE::Ok;
}

void ButtonManager::deinit() {
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        _releaseButtons();
    }
    stopWorker();
}

zyl::ErrorE ButtonManager::reconfigure(const std::vector<ButtonConfig>& list) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    _releaseButtons();
    m_configs = list;
    const zyl::ErrorE created = _createButtons();
    if (created != zyl::ErrorE::Ok) {
        return created;
    }
    LOG_INFO("ButtonManager reconfigured with {} buttons.", m_buttons.size());
    return _configSave();
}

std::vector<ButtonConfig> ButtonManager::configList() const {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return m_configs;
}

zyl::ErrorE ButtonManager::setLedState(unsigned int index, GPIOLvlE level) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    if (m_buttons.empty()) {
        LOG_WARN("No buttons initialized!");
        return zyl::ErrorE::InvalidConfig;
    }
    for (Button& button : m_buttons) {
        if (button.config().index == index) {
            button.setLedState(level);
            return zyl::ErrorE::Ok;
        }
    }
    return zyl::ErrorE::NotFound;
}

zyl::ErrorE ButtonManager::simulateButton(unsigned int index, bool pressed) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    for (Button& button : m_buttons) {
        if (button.config().index == index) {
            if (pressed) {
                button.simulatePress();
            } else {
                button.simulateRelease();
            }
            return zyl::ErrorE::Ok;
        }
    }
    return zyl::ErrorE::NotFound;
}

void ButtonManager::handleMessage(const json& message) {
    const auto payload = message.is_object() ? message.find("payload") : message.end();
    if (!message.is_object() || payload == message.end() || !payload->is_object()) {
        LOG_ERROR("Could not find payload in received message");
        return;
    }
    const auto leds = payload->find("leds");
    if (leds == payload->end() || !leds->is_array()) {
        LOG_ERROR("Could not find leds in received message");
        return;
    }
    for (const json& entry : *leds) {
        const auto indexIt = entry.is_object() ? entry.find("index") : entry.end();
        if (!entry.is_object() || indexIt == entry.end()) {
            LOG_ERROR("Could not find index in received message");
            continue;
        }
        const auto levelIt = entry.find("level");
        uint64_t index = 0;
        if (!controlNumber(*indexIt, index)) {
            LOG_ERROR("LED control message has a non-numeric 'index', ignoring the entry");
            continue;
        }
        if (levelIt == entry.end()) {
            LOG_DEBUG("LED control message missing 'level' field for index {}, ignoring", index);
            continue;
        }
        uint64_t level = 0;
        if (!controlNumber(*levelIt, level)) {
            LOG_ERROR("LED control message has a non-numeric 'level' for index {}, ignoring", index);
            continue;
        }
        const zyl::ErrorE result =
            setLedState(static_cast<unsigned int>(index), static_cast<GPIOLvlE>(static_cast<uint32_t>(level)));
        if (result != zyl::ErrorE::Ok) {
            LOG_ERROR("Failed to set LED state for custom ID: {}, level: {}, error: {}", index, level,
                      static_cast<uint32_t>(result));
        } else {
            LOG_INFO("LED state set successfully for custom ID: {}, level: {}", index, level);
        }
    }
}

void ButtonManager::eventWorker(void* arg) {
    auto* manager = static_cast<ButtonManager*>(arg);
    LOG_INFO("ButtonManager event worker started.");
    for (;;) {
        zyl::Optional<zyl::UniquePtr<zyl::event::EventBase>> received = manager->m_receiver.receive();
        if (!received) {
            // Queued messages wake the worker, as does the stop
            std::unique_lock<std::mutex> lock(manager->m_wakeLock);
            manager->m_wake.wait(lock, [manager] { return manager->m_woken || manager->m_stop.load(); });
            manager->m_woken = false;
            if (manager->m_stop.load()) break;
            continue;
        }
        if (manager->m_stop.load()) break;
        if (!*received) {
            continue;
        }
        const zyl::event::EventBase& event = **received;
        LOG_DEBUG("Received event with ID: {}", event.id());
        if (event.id() != ws::WebsocketMessageEvent::ID) {
            LOG_WARN("Received event with unknown ID: {}", event.id());
            continue;
        }
        const auto* message = dynamic_cast<const ws::WebsocketMessageEvent*>(&event);
        if (message == nullptr) {
            LOG_WARN("Received event with unknown ID: {}", event.id());
            continue;
        }
        try {
            manager->handleMessage(message->getJSON());
        } catch (const std::exception& e) {
            LOG_ERROR("Exception caught: {}", e.what());
        } catch (...) {
            LOG_ERROR("Unknown exception caught");
        }
    }
}

}  // namespace kesl
