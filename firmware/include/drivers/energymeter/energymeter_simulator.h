#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"
#include "zyl/function.h"
#include "zyl/string.h"
#include "zyl/thread.h"

namespace zyl::driver::energymeter {

// A household appliance the simulator can switch on.
struct ApplianceType {
    const char* name;
    float minPower;     // W
    float maxPower;     // W
    float minDuration;  // s
    float maxDuration;  // s
    float cooldown;     // s
    int32_t phase;      // 0 to 2 for L1 to L3
    float probability;  // chance to start in one second
    float powerFactor;
};

extern const ApplianceType kApplianceTypes[12];

struct ActiveAppliance {
    uint64_t type;
    float power;      // W
    float remaining;  // s
    float cooldown;   // s
    int32_t phase;
};

// A three-phase household grid connection without hardware: a wandering base load per phase,
// random appliances, a test scenario and simulated connection losses, one reading per second
// on its own thread.
class EnergymeterSimulator final : public EnergymeterDeviceBase {
public:
    static const std::vector<ConnectionTypeE> m_connectionTypeList;
    static const std::vector<UsageE> m_usageList;

    // What the simulation thread waits with between ticks, in milliseconds. The built-in one
    // returns at once when the simulator stops.
    using SleepFn = zyl::Function<void(long)>;

    explicit EnergymeterSimulator(UsageE usage);
    // With a fixed seed and an own clock, for reproducible runs.
    EnergymeterSimulator(UsageE usage, uint32_t seed, SleepFn sleep);
    ~EnergymeterSimulator() override;

    bool isSimulator() const override { return true; }
    zyl::String getScenario() const override;
    void setScenario(const zyl::String& name) override;
    zyl::ErrorE configureHardwareCustom() override;
    void deinitHardwareCustom() override;

    // One simulated second; the thread calls it.
    void tick();

    size_t activeApplianceCount() const;

private:
    float uniformReal(float lo, float hi);
    int uniformInt(int a, int b);
    void threadMain();
    void waitTick(long ms);

    zyl::Thread m_thread;
    std::atomic<bool> m_running{false};
    float m_basePower[3] = {80.0f, 60.0f, 70.0f};
    float m_targetPower[3] = {80.0f, 60.0f, 70.0f};
    int32_t m_targetCountdown[3] = {0, 0, 0};
    std::vector<ActiveAppliance> m_appliances;
    float m_applianceCooldown[12] = {};
    float m_energyWh = 0.0f;
    float m_frequency = 50.0f;
    int32_t m_secondsToDisconnect = 0;
    int32_t m_disconnectSeconds = 0;
    bool m_disconnected = false;
    zyl::String m_scenario{"normal"};
    float m_scenarioFactor = 1.0f;
    int32_t m_imbalancePhase = -1;
    std::mt19937 m_rng;

    SleepFn m_sleep;
    // Wakes the built-in wait between ticks at a stop
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    // Guards everything the simulation shares with the callers of setScenario and getScenario,
    // and with the readers of the appliance count.
    mutable std::mutex m_stateMutex;
};

}  // namespace zyl::driver::energymeter
