/*
 * Lets a test step the process-wide simulator by hand: tick() moves a fake clock on by one second
 * and then runs the simulator's tick directly, without its thread. The effects are collected by
 * the limiter and the event recorder, whose take functions also empty them, so a test takes once
 * before a step to see only what that step causes. Simulator, manager and clock outlive a single
 * test, so the fixture clears the recorders and reseeds before each one and removes its charge
 * points afterwards. State is read through with(), which holds the simulator's lock.
 */
#pragma once

// Helpers for the simulator tests: a recording limiter granting a fixed power, an event
// recorder on the process-wide charge-point manager, an injected UTC clock, access to the
// simulator's private model and a fixture that leaves no simulated charge point behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cp_manager_support.h"
#include "kesl/cp/simulator/simulator_factory.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "log_capture.h"

namespace kesl::cp::simulator {

// The simulator's private model and state, for the tests.
struct SimulatorManagerPeer {
    static SimulatorManager& sim() { return SimulatorManager::instance(); }
    static bool running() { return sim().running.load(); }
    // Works on a record the caller owns, so one second of charging can be computed without adding
    // a charge point.
    static void tickCharging(SimulatedCP& cp) { sim().tickCharging(cp); }
    static float taper(float soc) { return SimulatorManager::getDCTaperFactor(soc); }
    static float averageTaper(float from, float to) {
        return SimulatorManager::estimateAvgTaperFactor(from, to);
    }
    static uint32_t capacity(uint32_t power, uint32_t start, uint32_t target, uint32_t duration) {
        return SimulatorManager::scenarioBatteryCapacityWh(power, start, target, duration);
    }
    static zyl::String prefix(SimulatedCP const& cp) { return sim().cpPrefix(cp); }
    static void logProgress(SimulatedCP const& cp) { sim().logChargingProgress(cp); }
};

}  // namespace kesl::cp::simulator

namespace simtest {

using cptest::text;
using kesl::cp::CPEventData;
using kesl::cp::CPEventE;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::common::AuthorizedByE;
using kesl::cp::common::CurrentFlowE;
using kesl::cp::common::StopReasonE;
using kesl::cp::simulator::SimAction;
using kesl::cp::simulator::SimActionKindE;
using kesl::cp::simulator::SimulatedCP;
using kesl::cp::simulator::SimulatorFactory;
using kesl::cp::simulator::SimulatorManager;
using kesl::cp::simulator::SimulatorManagerPeer;
using kesl::cp::simulator::SimulatorVendorManager;
using nlohmann::json;
using Peer = SimulatorManagerPeer;
using Phase = kesl::cp::simulator::ScenarioPhaseE;

// A limiter that records (un)registrations and grants every registered consumer `grantW`.
class FakeLimiter : public kesl::CurrentLimiterPort {
public:
    // The limiter occupies the process-wide slot for exactly its own lifetime.
    FakeLimiter() { kesl::currentLimiterSlot().install(this); }
    ~FakeLimiter() override { kesl::currentLimiterSlot().uninstall(this); }

    unsigned int phaseCount() const override { return 3; }
    float nominalVoltage() const override { return 230.0f; }
    bool consumerRegistered(kesl::CurrentConsumerBase& consumer) const override {
        zyl::LockGuard<zyl::Mutex> lock(m_lock);
        return m_registered.count(&consumer) != 0;
    }
    void registerConsumer(kesl::CurrentConsumerBase& consumer) override {
        // The hook is moved out and cleared before it runs, so a registration it makes itself does
        // not start it again. It runs before m_lock is taken and may therefore call the methods
        // that need that lock.
        if (beforeRegister) {
            auto hook = std::move(beforeRegister);
            beforeRegister = nullptr;
            hook();
        }
        {
            zyl::LockGuard<zyl::Mutex> lock(m_lock);
            m_registered.insert(&consumer);
            m_calls.push_back("register");
        }
        // Set after the lock is released, so nothing the consumer does in response runs under
        // m_lock.
        consumer.setAvailablePower(grantW);
    }
    void unregisterConsumer(kesl::CurrentConsumerBase& consumer) override {
        {
            zyl::LockGuard<zyl::Mutex> lock(m_lock);
            m_registered.erase(&consumer);
            m_calls.push_back("unregister");
        }
        consumer.setAvailablePower(0.0f);
    }
    void eventUpdate() override {}

    std::vector<std::string> takeCalls() {
        zyl::LockGuard<zyl::Mutex> lock(m_lock);
        std::vector<std::string> out;
        // Swapping under the lock reads and empties the list in one step, so no call recorded in
        // between can be lost.
        out.swap(m_calls);
        return out;
    }

    // Read only at registration: changing it later does not affect consumers that are already
    // registered.
    std::atomic<float> grantW{100000.0f};
    // Runs once, on the next registration, before the limiter takes the consumer.
    std::function<void()> beforeRegister;

private:
    mutable zyl::Mutex m_lock;
    std::set<kesl::CurrentConsumerBase*> m_registered;
    std::vector<std::string> m_calls;
};

// Every event the process-wide charge-point manager passes to its listeners.
class EventRecorder : public kesl::cp::CPEventListener {
public:
    // The manager outlives the recorder, so the destructor must take the listener out again or the
    // manager would keep a dangling pointer.
    EventRecorder() { GeneralCPManager::instance().addEventListener(this); }
    ~EventRecorder() override { GeneralCPManager::instance().removeEventListener(this); }

    void onCPEvent(CPEventData const& event) override {
        zyl::LockGuard<zyl::Mutex> lock(m_lock);
        m_events.push_back(event);
    }
    std::vector<CPEventData> take() {
        zyl::LockGuard<zyl::Mutex> lock(m_lock);
        std::vector<CPEventData> out;
        out.swap(m_events);
        return out;
    }
    // The kinds of the events of one charge point, oldest first; takes all events.
    std::vector<uint32_t> kinds(InternalId id) {
        std::vector<uint32_t> out;
        for (CPEventData const& event : take()) {
            if (event.internalId == id) {
                out.push_back(static_cast<uint32_t>(event.event));
            }
        }
        return out;
    }

private:
    zyl::Mutex m_lock;
    std::vector<CPEventData> m_events;
};

// Not reset between tests, so expected timestamps have to be taken from this value rather than
// from its starting number.
inline std::atomic<int64_t> g_nowMs{1700000000000};

inline int64_t fakeNow() { return g_nowMs.load(); }

// Without its colour codes.
inline std::string plain(std::string const& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            // A colour code runs from the escape character to the next 'm', so "\x1b[36mBay"
            // becomes "Bay". An escape without a later 'm' is kept as ordinary text.
            size_t const end = line.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        out.push_back(line[i]);
    }
    return out;
}

inline SimAction action(SimActionKindE kind) {
    SimAction a;
    a.kind = kind;
    return a;
}

class SimulatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cptest::configFile();
        // This function runs once for every suite that uses the fixture, but the manager lasts for
        // the whole process; the static flag keeps the vendor manager from being registered twice.
        static bool s_vendorRegistered = false;
        if (!s_vendorRegistered) {
            GeneralCPManager::instance().registerVendorManager(&SimulatorVendorManager::instance());
            s_vendorRegistered = true;
        }
    }

    void SetUp() override {
        cptest::setChargingPoints(json::array());
        SimulatorManager::setUtcClock(&fakeNow);
        SimulatorManager::seedRandom(12345);
        limiter.takeCalls();
        events.take();
    }

    void TearDown() override {
        // ids() returns a copy made under the lock, so removing charge points neither disturbs
        // this loop nor happens with the lock held.
        for (InternalId id : ids()) {
            sim().removeCP(id);
        }
        sim().stop();
        SimulatorManager::setUtcClock(nullptr);
    }

    static SimulatorManager& sim() { return SimulatorManager::instance(); }

    std::vector<InternalId> ids() {
        zyl::LockGuard<zyl::Mutex> lock(sim().mutex);
        std::vector<InternalId> out;
        for (auto const& entry : sim().cps) {
            out.push_back(entry.first);
        }
        return out;
    }

    // A run-time charge point: registered with the manager, no tick thread.
    InternalId add(CurrentFlowE flow, char const* mode = "3-phase", bool autoScenario = false,
                   char const* name = "Bay") {
        InternalId const id = sim().addCP(flow, name, "cable", flow == CurrentFlowE::dc ? "ccs2" : "type2",
                                          mode, 0, 0.25f, 1.0f, InternalId(), false, autoScenario);
        // An id of 0 counts as a failed add. The check is not fatal, so the id is returned either
        // way.
        EXPECT_NE(id.value(), 0u);
        return id;
    }

    // A copy of the record's plain fields (not its consumer).
    template <typename F>
    auto with(InternalId id, F&& read) {
        // The lock is held while `read` runs, and the `auto` return type makes the result a copy
        // that stays valid afterwards. at() throws for an id that is no longer there.
        zyl::LockGuard<zyl::Mutex> lock(sim().mutex);
        return read(sim().cps.at(id));
    }

    // A fatal assertion leaves only this helper; the calling test continues after it.
    void apply(InternalId id, SimActionKindE kind) { ASSERT_TRUE(sim().applyAction(id, action(kind))); }

    void tick() {
        // Moved first, so that whatever this tick records carries the new time.
        g_nowMs += 1000;
        sim().tickAll();
    }

    // Members are built before SetUp and destroyed after TearDown, so the limiter and the recorder
    // are still in place while TearDown removes the charge points.
    cptest::FakeDevice device;
    FakeLimiter limiter;
    EventRecorder events;
};

}  // namespace simtest
