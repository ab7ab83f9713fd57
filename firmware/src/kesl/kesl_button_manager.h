#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/board/gpio.h"
#include "kesl/event/event_base.h"
#include "kesl/event/event_channel.h"
#include "zyl/error.h"
#include "zyl/function.h"
#include "zyl/mutex.h"
#include "zyl/thread.h"
#include "zyl/time.h"
#include "zyl/unique_ptr.h"

namespace kesl {

// One button's settings.
struct ButtonConfig {
    uint16_t contact_gpio = 0;  // 0: no contact line
    uint16_t led_gpio = 0;      // 0: no LED
    uint32_t index = 0;         // installer's identifier ("custom id")
    bool active_low = true;     // reported only; the contact is always requested active-low
};

// A press or release. Button events keep duplicates, so a press and a release inside one
// publishing interval both reach the clients.
class ButtonEvent : public zyl::event::SerializableEventBase {
public:
    static constexpr uint32_t ID = 1;

    ButtonEvent(unsigned short gpioPin, bool pressed, unsigned int index);
    ~ButtonEvent() override = default;

    zyl::UniquePtr<zyl::event::EventBase> clone() const override;
    // {"event": "button_event", "payload": {"gpio_pin", "index", "state": "press" | "release"}}
    nlohmann::json serialize() const override;

    unsigned short gpioPin() const { return m_gpioPin; }
    bool pressed() const { return m_pressed; }
    unsigned int index() const { return m_index; }

private:
    ButtonEvent(const ButtonEvent&) = default;

    unsigned short m_gpioPin;
    bool m_pressed;
    unsigned int m_index;
};

using ButtonClock = zyl::Function<zyl::time::TimeValue()>;

// One configured button: contact line (watched for edges, debounced) and LED line.
class Button {
public:
    static constexpr long DEBOUNCE_MS = 80;

    Button(const ButtonConfig& config, ButtonClock clock);
    Button(const Button&) = delete;
    Button& operator=(const Button&) = delete;

    const ButtonConfig& config() const { return *m_config; }
    zyl::ErrorE init();
    void deinit();

    // Contact edge from the line's GPIO worker; `arg` is the Button.
    static void callback(void* arg, zyl::driver::board::GPIOLvlE level);
    void emitEvent(bool pressed);
    void setLedState(zyl::driver::board::GPIOLvlE level);
    void simulatePress();
    void simulateRelease();

private:
    zyl::UniquePtr<ButtonConfig> m_config;
    ButtonClock m_clock;
    zyl::UniquePtr<zyl::driver::board::GPIO> m_contact;
    zyl::UniquePtr<zyl::driver::board::GPIO> m_led;
    zyl::time::TimeValue m_lastEdge;
    zyl::time::TimeValue m_debounce{zyl::time::Millis(DEBOUNCE_MS)};
    bool m_hasLastEdge = false;
};

// The station's push buttons ("buttons" section): claims their lines, turns debounced
// contact edges into button events for the local websocket clients (ws::websocketSlot())
// and drives the button LEDs from the clients' LED control messages.
// Lock order: this mutex, a line's GPIO mutex, the websocket service's.
class ButtonManager {
public:
    // `clock` (monotonic uptime) defaults to the platform's.
    explicit ButtonManager(ButtonClock clock = ButtonClock());
    ~ButtonManager();
    ButtonManager(const ButtonManager&) = delete;
    ButtonManager& operator=(const ButtonManager&) = delete;

    zyl::ErrorE init();
    void deinit();
    zyl::ErrorE reconfigure(const std::vector<ButtonConfig>& list);
    std::vector<ButtonConfig> configList() const;
    zyl::ErrorE setLedState(unsigned int index, zyl::driver::board::GPIOLvlE level);
    zyl::ErrorE simulateButton(unsigned int index, bool pressed);

private:
    zyl::ErrorE _configLoad();
    zyl::ErrorE _configSave() const;
    zyl::ErrorE _createButtons();
    void _releaseButtons();
    void handleMessage(const nlohmann::json& message);
    static void eventWorker(void* manager);
    void wakeWorker();
    void stopWorker();

    zyl::Thread m_worker;
    std::atomic<bool> m_stop{false};
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    bool m_woken = false;  // under m_wakeLock: a message was queued since the worker last looked
    mutable zyl::Mutex m_mutex;
    std::vector<ButtonConfig> m_configs;
    std::deque<Button> m_buttons;
    ButtonClock m_clock;
    zyl::event::channel::EventReceiver m_receiver;
};

}  // namespace kesl
