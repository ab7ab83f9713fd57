// Push buttons on the simulated GPIO chip: configuration, debounced edges as button events for
// the local websocket clients, and LED control messages driving the button LEDs.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/board/gpio.h"
#include "drivers/board/gpio_sim.h"
#include "kesl/config/config_manager.h"
#include "kesl/kesl_button_manager.h"
#include "kesl/ws/websocket_message_event.h"
#include "kesl/ws/websocket_port.h"
#include "scratch_dir.h"
#include "support/log_lines.h"

using kesl::Button;
using kesl::ButtonConfig;
using kesl::ButtonEvent;
using kesl::ButtonManager;
using kesl::ConfigManager;
using nlohmann::json;
using testsupport::eventually;
using testsupport::LogLines;
using zyl::driver::board::GPIOEdgeE;
using zyl::driver::board::GPIOLvlE;
using zyl::driver::board::gpio::SimulatedChip;
using zyl::ErrorE;

namespace {

ConfigManager& config() {
    static testdir::ScratchDir dir;
    static const bool ready = ConfigManager::instance().init(dir / "config.json") == ErrorE::Ok;
    EXPECT_TRUE(ready);
    return ConfigManager::instance();
}

SimulatedChip& sim() { return SimulatedChip::instance(); }

// Stands in for the local websocket service: what it publishes waits in the clients' queue
// (drained by its publisher every 100 ms), and client messages are sent through it.
class FakeWebsocket : public kesl::ws::WebsocketPort {
public:
    FakeWebsocket() {
        m_published.subscribe(m_clients);
        kesl::ws::websocketSlot().install(this);
    }
    ~FakeWebsocket() override { kesl::ws::websocketSlot().uninstall(this); }

    bool emit(const zyl::event::SerializableEventBase& event) override { return m_published.emit(event.clone()); }
    bool subscribe(zyl::event::channel::EventReceiver& receiver, zyl::event::EventFilter filter) override {
        return m_messages.subscribe(receiver, std::move(filter));
    }
    void requestStatusPush() override {}

    // What a publisher turn would send now.
    std::vector<json> publish() {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (auto event = m_clients.receive()) {
            m_sent.push_back(static_cast<const zyl::event::SerializableEventBase&>(**event).serialize());
        }
        return m_sent;
    }
    void send(const json& message) {
        m_messages.emit(zyl::UniquePtr<zyl::event::EventBase>(new kesl::ws::WebsocketMessageEvent(message)));
    }

private:
    std::mutex m_mutex;
    std::vector<json> m_sent;
    zyl::event::channel::EventSource m_published;
    zyl::event::channel::EventReceiver m_clients;
    zyl::event::channel::EventSource m_messages;
};

json event(unsigned pin, unsigned index, const char* state) {
    return {{"event", "button_event"}, {"payload", {{"gpio_pin", pin}, {"index", index}, {"state", state}}}};
}

class ButtonTest : public ::testing::Test {
protected:
    void SetUp() override { config().setSection("buttons", json::array()); }

    ButtonManager& manager() { return m_manager; }
    void setButtons(const json& value) { config().setSection("buttons", value); }
    bool ledActive(unsigned pin) {
        const auto outputs = sim().outputs(pin);
        return !outputs.empty() && outputs.back().active;
    }

    std::atomic<long> nowMs{10000};
    FakeWebsocket websocket;

private:
    ButtonManager m_manager{[this] { return zyl::time::TimeValue(zyl::time::Millis(nowMs.load())); }};
};

}  // namespace

TEST(ButtonEventRecord, SerialisedForm) {
    EXPECT_EQ(ButtonEvent(17, true, 2).serialize(), event(17, 2, "press"));
    EXPECT_EQ(ButtonEvent(17, false, 2).serialize(), event(17, 2, "release"));
    const ButtonEvent original(5, true, 9);
    const auto copy = original.clone();
    EXPECT_EQ(copy->id(), 1u);
    EXPECT_EQ(static_cast<const ButtonEvent&>(*copy).serialize(), original.serialize());
}

TEST_F(ButtonTest, DebounceDropsEdgesCloserThan80Ms) {
    struct Case {
        const char* what;
        std::vector<std::pair<long, GPIOLvlE>> edges;
        std::vector<const char*> states;
    };
    const GPIOLvlE H = GPIOLvlE::High, L = GPIOLvlE::Low;
    const std::vector<Case> cases = {
        {"50 ms apart", {{0, H}, {50, L}}, {"press"}},
        {"79 ms apart", {{0, H}, {79, L}}, {"press"}},
        {"exactly 80 ms", {{0, H}, {80, L}}, {"press", "release"}},
        {"90 ms apart", {{0, H}, {90, L}}, {"press", "release"}},
        {"a dropped edge does not move the last one", {{0, H}, {50, L}, {100, L}}, {"press", "release"}},
        {"the first edge always counts", {{0, L}}, {"release"}},
    };
    for (const Case& c : cases) {
        FakeWebsocket sink;
        long now = 0;
        ButtonConfig cfg;
        cfg.contact_gpio = 0;
        cfg.index = 4;
        Button button(cfg, [&now] { return zyl::time::TimeValue(zyl::time::Millis(now)); });
        for (const auto& edge : c.edges) {
            now = 5000 + edge.first;
            Button::callback(&button, edge.second);
        }
        std::vector<json> expected;
        for (const char* state : c.states) expected.push_back(event(0, 4, state));
        EXPECT_EQ(sink.publish(), expected) << c.what;
    }
}

TEST_F(ButtonTest, ContactEdgesBecomeEvents) {
    setButtons(json::array({{{"contact_gpio", 17}, {"led_gpio", 18}, {"index", 2}}}));
    ASSERT_EQ(manager().init(), ErrorE::Ok);
    EXPECT_TRUE(sim().requested(17));
    EXPECT_EQ(sim().direction(17), zyl::driver::board::GPIODirE::Input);
    EXPECT_TRUE(sim().activeLow(17));
    EXPECT_TRUE(sim().pullUp(17));
    EXPECT_EQ(sim().edge(17), GPIOEdgeE::Both);
    EXPECT_TRUE(ledActive(18));  // lit while configured

    // Closing and opening within one wake-up: the opening comes too soon after the closing.
    nowMs = 20000;
    sim().injectEdgeEvents(17, {GPIOEdgeE::Rising, GPIOEdgeE::Falling});
    ASSERT_TRUE(eventually([&] { return websocket.publish().size() >= 1; }, 3000));
    nowMs = 20090;
    sim().injectEdgeEvents(17, {GPIOEdgeE::Falling});
    ASSERT_TRUE(eventually([&] { return websocket.publish().size() >= 2; }, 3000));
    EXPECT_EQ(websocket.publish(), (std::vector<json>{event(17, 2, "press"), event(17, 2, "release")}));

    manager().deinit();
    EXPECT_FALSE(sim().requested(17));
    EXPECT_FALSE(sim().requested(18));
}

TEST_F(ButtonTest, PressAndReleaseWithinOnePublishingIntervalBothArrive) {
    setButtons(json::array({{{"contact_gpio", 0}, {"led_gpio", 0}, {"index", 7}}}));
    ASSERT_EQ(manager().init(), ErrorE::Ok);
    ASSERT_EQ(manager().simulateButton(7, true), ErrorE::Ok);
    ASSERT_EQ(manager().simulateButton(7, false), ErrorE::Ok);
    EXPECT_EQ(websocket.publish(), (std::vector<json>{event(0, 7, "press"), event(0, 7, "release")}));
    EXPECT_EQ(manager().simulateButton(8, true), ErrorE::NotFound);
}

TEST_F(ButtonTest, LoadingTheSection) {
    struct Case {
        const char* what;
        json section;
        ErrorE result;
        std::vector<std::vector<unsigned>> list;  // contact, led, index
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"empty array", json::array(), ErrorE::Ok, {}, nullptr},
        {"missing", json(nullptr), ErrorE::Ok, {}, nullptr},
        {"not an array", json{{"contact_gpio", 17}}, ErrorE::Ok, {}, nullptr},
        {"contact only", json::array({{{"contact_gpio", 17}}}), ErrorE::Ok, {{17, 0, 0}},
         "Missing 'led_gpio' in button config"},
        {"no object and a missing contact", json::array({5, {{"led_gpio", 18}}}), ErrorE::Ok, {{0, 0, 0}, {0, 18, 1}},
         "Missing 'contact_gpio' in button config"},
        {"wrong type", json::array({{{"contact_gpio", 17}, {"led_gpio", 18}, {"index", 5}}, {{"contact_gpio", "19"}}}),
         ErrorE::InvalidConfig, {{17, 18, 5}}, nullptr},
        {"past the line numbers", json::array({{{"contact_gpio", 17}, {"led_gpio", 18}}, {{"contact_gpio", 65553}}}),
         ErrorE::InvalidConfig, {{17, 18, 0}}, nullptr},
    };
    for (const Case& c : cases) {
        FakeWebsocket sink;
        ButtonManager buttons;
        setButtons(c.section);
        LogLines log;
        EXPECT_EQ(buttons.init(), c.result) << c.what;
        std::vector<std::vector<unsigned>> list;
        for (const ButtonConfig& b : buttons.configList()) {
            list.push_back({b.contact_gpio, b.led_gpio, b.index});
            EXPECT_TRUE(b.active_low);
        }
        EXPECT_EQ(list, c.list) << c.what;
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning)) << c.what;
        }
        if (c.result == ErrorE::Ok) {
            EXPECT_TRUE(log.waitFor("ButtonManager event worker started.", 3000)) << c.what;
        } else {
            EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to load button config")) << c.what;
            EXPECT_FALSE(sim().requested(17)) << c.what;
        }
        buttons.deinit();
    }
}

TEST_F(ButtonTest, LedControlMessages) {
    setButtons(json::array({{{"contact_gpio", 17}, {"led_gpio", 18}, {"index", 2}}, {{"contact_gpio", 19}, {"index", 3}}}));
    ASSERT_EQ(manager().init(), ErrorE::Ok);
    ASSERT_TRUE(ledActive(18));

    struct Case {
        json message;
        bool led;
        const char* line;
    };
    const std::vector<Case> cases = {
        {{{"payload", {{"leds", {{{"index", 2}, {"level", 0}}, {{"index", 9}}}}}}}, false,
         "LED control message missing 'level' field for index 9, ignoring"},
        {{{"payload", {{"leds", {{{"index", 2}, {"level", "on"}}, {{"index", 2}, {"level", true}}}}}}}, true,
         "LED state set successfully for custom ID: 2, level: 1"},
        {{{"payload", {{"leds", {{{"index", 2}, {"level", 0.7}}}}}}}, false,
         "LED state set successfully for custom ID: 2, level: 0"},
        {{{"payload", {{"leds", {{{"index", 2}, {"level", 1e20}}}}}}}, false,
         "LED control message has a non-numeric 'level' for index 2, ignoring"},
        {{{"payload", {{"leds", {{{"index", -1}, {"level", 1}}}}}}}, false,
         "LED control message has a non-numeric 'index', ignoring the entry"},
        {{{"payload", {{"leds", {{{"level", 1}}}}}}}, false, "Could not find index in received message"},
        {{{"payload", {{"leds", {{{"index", 9}, {"level", 1}}}}}}}, false,
         "Failed to set LED state for custom ID: 9, level: 1, error: 35"},
        {{{"payload", {{"led", 1}}}}, false, "Could not find leds in received message"},
        {{{"type", "led"}}, false, "Could not find payload in received message"},
        {{{"payload", {{"leds", {{{"index", 3}, {"level", 1}}}}}}}, false, "LED GPIO is not initialized!"},
    };
    for (const Case& c : cases) {
        LogLines log;
        websocket.send(c.message);
        EXPECT_TRUE(log.waitFor(c.line, 3000)) << c.message.dump();
        EXPECT_EQ(ledActive(18), c.led) << c.message.dump();
    }
}

TEST_F(ButtonTest, SetLedStateResults) {
    EXPECT_EQ(manager().init(), ErrorE::Ok);
    {
        LogLines log;
        EXPECT_EQ(manager().setLedState(1, GPIOLvlE::High), ErrorE::InvalidConfig);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "No buttons initialized!"));
    }
    ASSERT_EQ(manager().reconfigure({ButtonConfig{17, 0, 1, true}}), ErrorE::Ok);
    EXPECT_EQ(manager().setLedState(2, GPIOLvlE::High), ErrorE::NotFound);
    LogLines log;
    EXPECT_EQ(manager().setLedState(1, GPIOLvlE::High), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::err, "LED GPIO is not initialized!"));
}

TEST_F(ButtonTest, ReconfigureSavesOnlyWhenEveryButtonCameUp) {
    setButtons(json::array({{{"contact_gpio", 17}, {"led_gpio", 18}, {"index", 2}}}));
    ASSERT_EQ(manager().init(), ErrorE::Ok);
    const json before = config().getSection("buttons");

    auto taken = zyl::driver::board::GPIO_reserve(22, false);
    ASSERT_TRUE(taken);
    {
        LogLines log;
        EXPECT_EQ(manager().reconfigure({ButtonConfig{22, 0, 1, true}}), ErrorE::DeviceNotReadyForOperation);
        EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to initialize button with config: 22, 0"));
        EXPECT_EQ(config().getSection("buttons"), before);
        ASSERT_EQ(manager().configList().size(), 1u);
        EXPECT_EQ(manager().configList()[0].contact_gpio, 22);
        EXPECT_FALSE(sim().requested(17));
    }
    taken.reset();

    ASSERT_EQ(manager().reconfigure({ButtonConfig{23, 24, 6, false}}), ErrorE::Ok);
    EXPECT_EQ(config().getSection("buttons"), json::array({{{"contact_gpio", 23}, {"led_gpio", 24}, {"index", 6}}}));
    manager().deinit();
    ButtonManager reloaded;
    ASSERT_EQ(reloaded.init(), ErrorE::Ok);
    ASSERT_EQ(reloaded.configList().size(), 1u);
    EXPECT_TRUE(reloaded.configList()[0].active_low);
    reloaded.deinit();
}
