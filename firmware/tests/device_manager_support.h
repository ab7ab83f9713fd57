#pragma once

// Test helpers for the device manager.

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kesl/kesl_device/device_records.h"
#include "kesl/ws/websocket_port.h"

namespace devicetest {

// Records the device events and status-push requests that would reach local clients.
class FakeWebsocket : public kesl::ws::WebsocketPort {
public:
    FakeWebsocket() { kesl::ws::websocketSlot().install(this); }
    ~FakeWebsocket() override { kesl::ws::websocketSlot().uninstall(this); }

    bool emit(zyl::event::SerializableEventBase const& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (event.id() == kesl::DeviceStatusEvent::ID) {
            m_states.push_back(event.serialize()["payload"]["status"]["status"].get<std::string>());
        }
        return true;
    }
    bool subscribe(zyl::event::channel::EventReceiver&, zyl::event::EventFilter) override { return false; }
    void requestStatusPush() override { ++pushes; }

    // Device states in the order their events were emitted.
    std::vector<std::string> states() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.clear();
    }

    std::atomic<int> pushes{0};

private:
    std::mutex m_mutex;
    std::vector<std::string> m_states;
};

}  // namespace devicetest
