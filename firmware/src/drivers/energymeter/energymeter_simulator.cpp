#include "drivers/energymeter/energymeter_simulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "log/logging.h"

namespace zyl::driver::energymeter {
namespace {

constexpr long kTickMs = 1000;
constexpr float kNominalVoltage = 230.0f;
constexpr float kBasePowerFactor = 0.95f;
constexpr float kImbalancePower = 8000.0f;
constexpr size_t kMaxAppliances = 5;
constexpr float kTargetLow[3] = {60.0f, 40.0f, 50.0f};
constexpr float kTargetHigh[3] = {100.0f, 80.0f, 90.0f};
constexpr float kBaseStep = 2.0f;

}  // namespace

const ApplianceType kApplianceTypes[12] = {
    {"Fridge cycle", 80, 150, 30, 120, 60, 0, 0.003f, 0.65f},
    {"Electric kettle", 1800, 2200, 180, 300, 300, 0, 0.002f, 1.0f},
    {"Washing machine", 400, 2000, 1800, 3600, 600, 1, 0.001f, 0.75f},
    {"Oven/hob", 2000, 3500, 1200, 3600, 300, 2, 0.001f, 0.98f},
    {"Dishwasher", 1200, 1800, 2700, 4500, 900, 1, 0.0008f, 0.8f},
    {"Hair dryer", 1200, 1800, 300, 600, 600, 0, 0.001f, 0.96f},
    {"Microwave", 800, 1200, 120, 300, 120, 2, 0.002f, 0.9f},
    {"Iron", 1800, 2400, 600, 1800, 600, 1, 0.0008f, 0.98f},
    {"Vacuum cleaner", 800, 1500, 300, 1200, 600, 0, 0.0008f, 0.7f},
    {"TV/entertainment", 80, 200, 1800, 7200, 300, 2, 0.002f, 0.6f},
    {"Computer", 100, 350, 1800, 7200, 120, 0, 0.003f, 0.65f},
    {"Lighting (extra)", 50, 300, 3600, 14400, 120, 1, 0.002f, 0.95f},
};

const std::vector<ConnectionTypeE> EnergymeterSimulator::m_connectionTypeList = {ConnectionTypeE::simulator};
const std::vector<UsageE> EnergymeterSimulator::m_usageList = {UsageE::enet_monitor, UsageE::evse_monitor};

EnergymeterSimulator::EnergymeterSimulator(UsageE usage)
    : EnergymeterSimulator(usage, std::random_device{}(), SleepFn([this](long ms) { waitTick(ms); })) {}

EnergymeterSimulator::EnergymeterSimulator(UsageE usage, uint32_t seed, SleepFn sleep)
    : EnergymeterDeviceBase(ManufacturerE::kesl_tech, ModelE::simulator, usage, PhaseE::ThreePhase,
                            ConnectionTypeE::simulator),
      m_rng(seed),
      m_sleep(std::move(sleep)) {}

EnergymeterSimulator::~EnergymeterSimulator() { deinitHardwareCustom(); }

float EnergymeterSimulator::uniformReal(float lo, float hi) {
    float r = static_cast<float>(static_cast<double>(m_rng()) * (1.0 / 4294967296.0));
    if (r >= 1.0f) {
        r = std::nextafter(1.0f, 0.0f);
    }
    return lo + (hi - lo) * r;
}

int EnergymeterSimulator::uniformInt(int a, int b) { return std::uniform_int_distribution<int>(a, b)(m_rng); }

zyl::String EnergymeterSimulator::getScenario() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_scenario;
}

void EnergymeterSimulator::setScenario(const zyl::String& name) {
    LOG_INFO("EnergymeterSimulator: setting scenario to '{}'", name);
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_scenario = name;
    float factor = 1.0f;
    int32_t phase = -1;
    if (name == "grid_overload") {
        factor = 4.0f;
    } else if (name == "low_power") {
        factor = 0.2f;
    } else if (name == "phase_imbalance") {
        phase = 0;
    } else if (name == "disconnect") {
        m_disconnected = true;
        m_disconnectSeconds = 30;
        m_scenario = "normal";
    } else if (name == "reconnect") {
        m_secondsToDisconnect = 600;
        m_disconnected = false;
        m_scenario = "normal";
    } else if (!(name == "normal")) {
        LOG_WARN("EnergymeterSimulator: unknown scenario '{}'", name);
        m_scenario = "normal";
    }
    m_scenarioFactor = factor;
    m_imbalancePhase = phase;
}

zyl::ErrorE EnergymeterSimulator::configureHardwareCustom() {
    if (m_running.exchange(true)) {
        return zyl::ErrorE::Ok;
    }
    Measurement first;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        for (int32_t& countdown : m_targetCountdown) {
            countdown = 0;
        }
        m_secondsToDisconnect = uniformInt(60, 600);
        m_disconnectSeconds = 0;
        m_disconnected = false;
        for (size_t i = 0; i < 3; ++i) {
            first.lines[i].current = m_basePower[i] / kNominalVoltage;
            first.lines[i].voltage = kNominalVoltage;
            first.lines[i].frequency = 50.0f;
            first.lines[i].powerFactor = kBasePowerFactor;
            first.totalPower += m_basePower[i];
        }
    }
    report(first, ConnectionStateE::Online);
    m_thread = zyl::Thread(std::thread([this] { threadMain(); }), "Meter-Simulator");
    LOG_INFO("EnergymeterSimulator configured and running");
    return zyl::ErrorE::Ok;
}

void EnergymeterSimulator::threadMain() {
    LOG_INFO("EnergymeterSimulator simulation thread started");
    while (m_running.load()) {
        tick();
        m_sleep(kTickMs);
    }
    LOG_INFO("EnergymeterSimulator simulation thread stopped");
}

void EnergymeterSimulator::waitTick(long ms) {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_running.load(); });
}

void EnergymeterSimulator::deinitHardwareCustom() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        if (!m_running.exchange(false)) {
            return;
        }
    }
    m_wake.notify_all();
    m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_appliances.clear();
    }
    LOG_INFO("EnergymeterSimulator stopped");
}

size_t EnergymeterSimulator::activeApplianceCount() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_appliances.size();
}

void EnergymeterSimulator::tick() {
    Measurement m;
    bool online = true;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);

        // 1. Connection.
        if (!m_disconnected) {
            m_secondsToDisconnect -= 1;
            if (m_secondsToDisconnect < 1) {
                m_disconnectSeconds = uniformInt(5, 30);
                m_disconnected = true;
                LOG_INFO("EnergymeterSimulator: simulated disconnect for {}s", m_disconnectSeconds);
                online = false;
            }
        } else {
            m_disconnectSeconds -= 1;
            if (m_disconnectSeconds < 1) {
                m_disconnected = false;
                m_secondsToDisconnect = uniformInt(60, 600);
                LOG_INFO("EnergymeterSimulator: reconnected, next disconnect in {}s", m_secondsToDisconnect);
            } else {
                online = false;
            }
        }

        if (online) {
            // 2. Base load.
            for (size_t i = 0; i < 3; ++i) {
                if (m_targetCountdown[i] < 1) {
                    m_targetPower[i] = uniformReal(kTargetLow[i], kTargetHigh[i]);
                    m_targetCountdown[i] = uniformInt(60, 120);
                } else {
                    m_targetCountdown[i] -= 1;
                }
                const float diff = m_targetPower[i] - m_basePower[i];
                if (std::fabs(diff) > kBaseStep) {
                    m_basePower[i] += diff > 0 ? kBaseStep : -kBaseStep;
                } else {
                    m_basePower[i] = m_targetPower[i];
                }
            }

            // 3. Cooldowns.
            for (float& cooldown : m_applianceCooldown) {
                if (cooldown > 0) {
                    cooldown -= 1;
                }
            }

            // 4. Appliance starts.
            if (m_appliances.size() < kMaxAppliances) {
                for (size_t type = 0; type < 12 && m_appliances.size() < kMaxAppliances; ++type) {
                    if (m_applianceCooldown[type] > 0) {
                        continue;
                    }
                    const bool running =
                        std::any_of(m_appliances.begin(), m_appliances.end(),
                                    [type](const ActiveAppliance& a) { return a.type == type; });
                    if (running) {
                        continue;
                    }
                    const ApplianceType& t = kApplianceTypes[type];
                    if (uniformReal(0.0f, 1.0f) < t.probability) {
                        const float power = uniformReal(t.minPower, t.maxPower);
                        const float duration = uniformReal(t.minDuration, t.maxDuration);
                        LOG_DEBUG("Simulator EM: {} activated ({:.0f}W on L{}, {:.0f}s)", t.name, power,
                                  t.phase + 1, duration);
                        m_appliances.push_back({type, power, duration, t.cooldown, t.phase});
                    }
                }
            }

            // 5. Appliance progress.
            for (size_t i = 0; i < m_appliances.size();) {
                ActiveAppliance& a = m_appliances[i];
                const ApplianceType& t = kApplianceTypes[a.type];
                a.remaining -= 1;
                a.power = std::clamp(a.power * (1.0f + uniformReal(-0.02f, 0.02f)), t.minPower, t.maxPower);
                if (a.remaining <= 0) {
                    LOG_DEBUG("Simulator EM: {} finished", t.name);
                    m_applianceCooldown[a.type] = a.cooldown;
                    m_appliances.erase(m_appliances.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }

            // 6. Phase powers.
            float power[3];
            float applianceSum[3] = {};
            float weighted[3] = {};
            for (size_t i = 0; i < 3; ++i) {
                power[i] = m_basePower[i] * m_scenarioFactor;
            }
            if (m_imbalancePhase >= 0 && m_imbalancePhase <= 2) {
                power[m_imbalancePhase] += kImbalancePower;
            }
            for (const ActiveAppliance& a : m_appliances) {
                power[a.phase] += a.power;
                applianceSum[a.phase] += a.power;
                weighted[a.phase] += a.power * kApplianceTypes[a.type].powerFactor;
            }

            // 7. Frequency.
            m_frequency = std::clamp(m_frequency + uniformReal(-0.01f, 0.01f), 49.95f, 50.05f);

            // 8. Lines.
            for (size_t i = 0; i < 3; ++i) {
                const float voltage = kNominalVoltage + uniformReal(-4.0f, 4.0f);
                m.lines[i].current = power[i] / voltage;
                m.lines[i].voltage = voltage;
                m.lines[i].frequency = m_frequency;
                m.lines[i].powerFactor = applianceSum[i] > 0
                                             ? (weighted[i] + kBasePowerFactor * m_basePower[i]) /
                                                   (applianceSum[i] + m_basePower[i])
                                             : kBasePowerFactor;
            }

            // 9. Totals.
            m.totalPower = power[0] + power[1] + power[2];
            m_energyWh += m.totalPower / 3600.0f;
            m.totalEnergy = m_energyWh;
        }
    }
    // 10. Report; a disconnected tick reports an all-zero reading.
    report(m, online ? ConnectionStateE::Online : ConnectionStateE::Offline);
}

}  // namespace zyl::driver::energymeter
