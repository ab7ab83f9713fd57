#pragma once

// Test helpers: small stand-ins behind the narrow interfaces the EVSE code uses of the
// charge-point manager, the current limiter and the device model. Each installs itself in
// its slot while it lives.

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/cp/cp_manager_port.h"
#include "kesl/current_limiter/current_consumer_base.h"
#include "kesl/kesl_device/device_port.h"

namespace testsupport {

class FakeCPManager : public kesl::cp::CPManagerPort {
public:
    struct Contact {
        kesl::cp::InternalId id;
        zyl::Optional<float> energy;
    };

    FakeCPManager() { kesl::cp::cpManagerSlot().install(this); }
    ~FakeCPManager() override { kesl::cp::cpManagerSlot().uninstall(this); }

    void handleCPEvent(kesl::cp::CPEventData const& event) override {
        std::function<void(kesl::cp::CPEventData const&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
            hook = m_onEvent;
        }
        if (hook) hook(event);
    }
    void updateCPContact(kesl::cp::InternalId id, zyl::Optional<float> const& energyWh,
                         zyl::time::TimeValue) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_contacts.push_back({id, energyWh});
    }
    void unregisterCP(kesl::cp::InternalId id) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unregistered.push_back(id);
    }
    zyl::ErrorE updateVendorConfigsAndSave(
        std::vector<std::pair<kesl::cp::InternalId, nlohmann::json>> const& configs) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_saves.push_back(configs);
        return m_saveResult;
    }

    // Runs on the producer's thread after each event is recorded.
    void onEvent(std::function<void(kesl::cp::CPEventData const&)> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onEvent = std::move(hook);
    }
    void setSaveResult(zyl::ErrorE result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_saveResult = result;
    }
    std::vector<kesl::cp::CPEventData> events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<kesl::cp::CPEventE> kinds() const {
        std::vector<kesl::cp::CPEventE> out;
        for (auto const& e : events()) out.push_back(e.event);
        return out;
    }
    size_t count(kesl::cp::CPEventE kind) const {
        size_t n = 0;
        for (auto const& e : events()) n += e.event == kind;
        return n;
    }
    void clearEvents() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    std::vector<Contact> contacts() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_contacts;
    }
    std::vector<kesl::cp::InternalId> unregistered() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_unregistered;
    }
    std::vector<std::vector<std::pair<kesl::cp::InternalId, nlohmann::json>>> saves() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_saves;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<kesl::cp::CPEventData> m_events;
    std::vector<Contact> m_contacts;
    std::vector<kesl::cp::InternalId> m_unregistered;
    std::vector<std::vector<std::pair<kesl::cp::InternalId, nlohmann::json>>> m_saves;
    zyl::ErrorE m_saveResult = zyl::ErrorE::Ok;
    std::function<void(kesl::cp::CPEventData const&)> m_onEvent;
};

// Grants every registered consumer the same power.
class FakeLimiter : public kesl::CurrentLimiterPort {
public:
    FakeLimiter(unsigned int phases, float voltage, float grant)
        : m_phases(phases), m_voltage(voltage), m_grant(grant) {
        kesl::currentLimiterSlot().install(this);
    }
    ~FakeLimiter() override { kesl::currentLimiterSlot().uninstall(this); }

    unsigned int phaseCount() const override { return m_phases.load(); }
    float nominalVoltage() const override { return m_voltage.load(); }
    bool consumerRegistered(kesl::CurrentConsumerBase& consumer) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_consumers.count(&consumer) != 0;
    }
    void registerConsumer(kesl::CurrentConsumerBase& consumer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_consumers.insert(&consumer);
        consumer.setAvailablePower(m_grant.load());
    }
    void unregisterConsumer(kesl::CurrentConsumerBase& consumer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        consumer.setAvailablePower(0.0f);
        m_consumers.erase(&consumer);
    }
    void eventUpdate() override { ++m_updates; }

    // Grants `watts` to every consumer registered now and later.
    void setGrant(float watts) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_grant.store(watts);
        for (kesl::CurrentConsumerBase* consumer : m_consumers) consumer->setAvailablePower(watts);
    }

    size_t registeredCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_consumers.size();
    }
    int updates() const { return m_updates.load(); }

private:
    std::atomic<unsigned int> m_phases;
    std::atomic<float> m_voltage;
    std::atomic<float> m_grant;
    std::atomic<int> m_updates{0};
    mutable std::mutex m_mutex;
    std::set<kesl::CurrentConsumerBase*> m_consumers;
};

class FakeDevice : public kesl::DevicePort {
public:
    FakeDevice() { kesl::devicePortSlot().install(this); }
    ~FakeDevice() override { kesl::devicePortSlot().uninstall(this); }

    bool autoAuthorize() const override { return m_auto.load(); }
    uint64_t nextSyncVersion() override { return ++m_version; }
    void addTombstone(zyl::String const& entityType, kesl::cp::InternalId const& id) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tombstones.emplace_back(entityType.c_str(), id);
    }

    void setAutoAuthorize(bool on) { m_auto.store(on); }
    std::vector<std::pair<std::string, kesl::cp::InternalId>> tombstones() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tombstones;
    }

private:
    std::atomic<bool> m_auto{false};
    std::atomic<uint64_t> m_version{0};
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, kesl::cp::InternalId>> m_tombstones;
};

}  // namespace testsupport
