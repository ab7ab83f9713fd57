// Charge-point simulator: the tick, the automatic scenario and the charging model.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/database/kesl_database.h"
#include "log/logging.h"

namespace kesl::cp::simulator {

using common::CurrentFlowE;
using common::StopReasonE;

namespace {

// ANSI escape sequences that stay in force until kReset, so each coloured stretch in the log
// formats below must end with kReset or its colour runs on into the text after it.
char const* const kGrey = "\x1b[90m";
char const* const kReset = "\x1b[0m";
char const* const kBold = "\x1b[1m";
char const* const kDim = "\x1b[2m";
char const* const kGreen = "\x1b[32m";
char const* const kYellow = "\x1b[33m";
char const* const kBlue = "\x1b[34m";
char const* const kMagenta = "\x1b[35m";
char const* const kCyan = "\x1b[36m";
char const* const kWhite = "\x1b[37m";

// Charging powers in W, from which initScenarioCharging() draws with equal chance. Keep the lists
// non-empty: randomChoice() returns 0 for an empty one, and the scenario would then have no power
// to aim for.
std::vector<uint32_t> const kOnePhaseChoices{2300, 3000, 3700};
std::vector<uint32_t> const kThreePhaseChoices{7400, 11000, 16000, 22000};
std::vector<uint32_t> const kDcChoices{30000, 35000, 40000, 45000, 50000};

// Each thread's generator is made on its first draw: a generator in place would add its 5 kB
// to the thread-local block that every thread of the process sets up
std::unique_ptr<std::mt19937>& threadRng() {
    // Null until the thread first draws or seeds. The function returns the pointer by reference so
    // that rng() and seedRandom() can fill it in place.
    thread_local std::unique_ptr<std::mt19937> s_rng;
    return s_rng;
}

}  // namespace

// The reference belongs to the calling thread's generator and must not be handed to another
// thread: nothing locks the generator.
std::mt19937& SimulatorManager::rng() {
    std::unique_ptr<std::mt19937>& state = threadRng();
    if (!state) {
        std::random_device device;
        state = std::make_unique<std::mt19937>(device());
    }
    return *state;
}

void SimulatorManager::seedRandom(uint32_t seed) {
    std::unique_ptr<std::mt19937>& state = threadRng();
    if (state) {
        // Reseeding in place keeps the generator object, so a reference obtained from rng() stays
        // valid. The distributions are built afresh for each draw and carry nothing over from
        // before the seed.
        state->seed(seed);
    } else {
        state = std::make_unique<std::mt19937>(seed);
    }
}

// Both bounds are included and `lo` must not exceed `hi`: randomInt(3, 8) yields 3, 4, 5, 6, 7 or
// 8.
int SimulatorManager::randomInt(int lo, int hi) {
    std::uniform_int_distribution<int> pick(lo, hi);
    return pick(rng());
}

// Share of the full DC power that the battery accepts at this state of charge, as a falling
// staircase. The tests run from the highest threshold down, so the first hit is the right step.
// They are strict: 80.0 still gives 0.55, and anything above it 0.35.
float SimulatorManager::getDCTaperFactor(float soc) {
    if (soc > 90.0f) {
        return 0.2f;
    }
    if (soc > 80.0f) {
        return 0.35f;
    }
    if (soc > 70.0f) {
        return 0.55f;
    }
    if (soc > 60.0f) {
        return 0.75f;
    }
    if (soc > 50.0f) {
        return 0.9f;
    }
    return 1.0f;
}

// Samples the staircase at 100 equal steps of charge, the start included and the end not. From 20
// to 80, 51 samples give 1.0, 16 give 0.9, 17 give 0.75 and 16 give 0.55, a mean of 0.8695.
float SimulatorManager::estimateAvgTaperFactor(float fromSoc, float toSoc) {
    float sum = 0.0f;
    for (int i = 0; i < 100; ++i) {
        sum += getDCTaperFactor(fromSoc + (toSoc - fromSoc) * (static_cast<float>(i) / 100.0f));
    }
    return sum / 100.0f;
}

// Energy delivered in the given time divided by the share of the battery it has to fill. For 40000
// W, 20 to 80 % and 360 s: 40000 * 0.8695 * 360 / 3600 is 3478 Wh, and over a span of 0.6 that
// makes 5796 Wh. `targetSoc` must lie above `startSoc`, since the span is the divisor; the ranges
// drawn in initScenarioCharging() (10 to 35 and 75 to 90) ensure it.
uint32_t SimulatorManager::scenarioBatteryCapacityWh(uint32_t powerW, uint32_t startSoc, uint32_t targetSoc,
                                                     uint32_t durationS) {
    float const avg = estimateAvgTaperFactor(static_cast<float>(startSoc), static_cast<float>(targetSoc));
    float const span = (static_cast<float>(targetSoc) - static_cast<float>(startSoc)) / 100.0f;
    return static_cast<uint32_t>(static_cast<float>(powerW) * avg * static_cast<float>(durationS) / 3600.0f /
                                 span);
}

// Works in two halves: under `mutex` it advances each record and collects copies of what has to be
// told, then it releases the lock and tells the limiter and the manager. Calling either from
// inside the loop would break the locking rule of the class and could deadlock with a handler that
// calls back.
void SimulatorManager::tickAll() {
    struct StatusUpdate {
        InternalId id;
        general::GeneralStatus status;
    };
    // Read once, so that the statuses and power points of one tick share a timestamp. Events read
    // the clock themselves in buildEvent().
    int64_t const now = utcNowMs();
    std::vector<StatusUpdate> statuses;
    std::vector<std::pair<kesl::CurrentConsumerBase*, bool>> consumerChanges;
    std::vector<CPEventData> events;
    {
        zyl::LockGuard<zyl::Mutex> lock(mutex);
        statuses.reserve(cps.size());
        for (auto& [id, cp] : cps) {
            // The limiter should know a consumer only while a vehicle is both plugged in and
            // authorised. Comparing the state before and after the scenario step reports just the
            // flips made by this tick; a change made between two ticks does not show up here.
            bool const was = cp.vehicleConnected && cp.authorized;
            tickScenario(cp, events);
            bool const is = cp.vehicleConnected && cp.authorized;
            if (is != was && cp.consumer) {
                consumerChanges.emplace_back(cp.consumer.get(), is);
            }
            // Counted after the scenario step, so the tick that plugs the vehicle in already
            // counts as a second and the tick that unplugs it does not.
            if (cp.vehicleConnected) {
                cp.connectedSeconds += 1;
            }
            bool appended = false;
            if (cp.chargingActive) {
                // The scenario step came first, so a charge started in this tick delivers power at
                // once. tickCharging() may also end a DC charge; the update below is still sent
                // then, with zero power and the final energy.
                tickCharging(cp);
                storeRegister(cp);
                // As a board after each poll: the session row follows every second.
                events.push_back(buildEvent(cp, CPEventE::ChargingUpdate, StopReasonE::unknown));
                cp.powerSeries.push_back({now, static_cast<uint32_t>(cp.powerW)});
                appended = true;
            } else if (cp.vehicleConnected) {
                // Zero points keep the series at one point per tick while the vehicle is plugged
                // in without charging.
                cp.powerSeries.push_back({now, 0u});
                appended = true;
            }
            // A tick appends at most one point, so dropping the oldest one is enough to hold the
            // limit. 600 points cover ten minutes at one tick per second.
            if (appended && cp.powerSeries.size() > kMaxPowerPoints) {
                cp.powerSeries.erase(cp.powerSeries.begin());
            }
            // Built last, so the status shows the values this tick ends with. It is a copy because
            // the record must not be read once the lock is gone.
            statuses.push_back(StatusUpdate{id, buildGeneralStatus(cp, now)});
        }
        // Must happen under the same lock as the collection of the raw pointers: from here on a
        // consumer removed meanwhile is parked and not destroyed. Skipped when there are no
        // changes, because only _applyConsumerChanges() ends the count again.
        if (!consumerChanges.empty()) {
            _beginConsumerCalls();
        }
    }

    if (!consumerChanges.empty()) {
        _applyConsumerChanges(consumerChanges);
    }
    GeneralCPManager& manager = GeneralCPManager::instance();
    // Statuses go out before events, so a handler that reacts to an event finds the manager
    // already supplied with the state that belongs to it.
    for (StatusUpdate const& update : statuses) {
        manager.updateCPStatus(update.id, update.status);
    }
    for (CPEventData const& event : events) {
        manager.handleCPEvent(event);
    }
}

// Charging ends by elapsed time or by the battery being full enough; the other phases end when
// their countdown runs out. With the automatic scenario off nothing changes here, while tickAll()
// still runs the charging model for a manually started charge.
void SimulatorManager::tickScenario(SimulatedCP& cp, std::vector<CPEventData>& events) {
    if (!cp.autoScenario) {
        return;
    }
    if (cp.phase == ScenarioPhaseE::Charging) {
        cp.scenarioElapsedS += 1;
        // The tick that starts the charge delivers power without counting as elapsed. With a
        // duration of 180, that tick and elapsed seconds 1 to 179 deliver power and second 180
        // stops, which makes 180 seconds of charging.
        if (cp.chargingActive && cp.scenarioElapsedS < cp.scenarioDurationS) {
            // The unsigned difference cannot wrap, because both counters are zeroed together at
            // the start and the log mark only ever takes the value of the elapsed time.
            if (cp.scenarioElapsedS - cp.lastProgressLogS >= 15) {
                cp.lastProgressLogS = cp.scenarioElapsedS;
                logChargingProgress(cp);
            }
            return;
        }
        // Already false when tickCharging() reached the DC target in the previous tick. Output is
        // cut before the event is built, so the stop event reports no power but keeps the session
        // energy.
        if (cp.chargingActive) {
            cp.stopOutput();
        }
        logChargingComplete(cp);
        events.push_back(buildEvent(cp, CPEventE::ChargingStopped, StopReasonE::other));
        setPhase(cp, ScenarioPhaseE::PostCharge, randomInt(15, 30));
        return;
    }
    // A countdown of 3 waits through two ticks and moves on in the third. A new record starts with
    // 0 and so leaves Idle on its first automatic tick.
    cp.phaseTicks -= 1;
    if (cp.phaseTicks > 0) {
        return;
    }
    transitionPhase(cp, events);
}

// Each case handles the end of the phase it names: it applies the side effects, then sets the next
// phase with a freshly drawn length. Events are only queued here, since the caller holds `mutex`;
// tickAll() delivers them.
void SimulatorManager::transitionPhase(SimulatedCP& cp, std::vector<CPEventData>& events) {
    switch (cp.phase) {
        case ScenarioPhaseE::Idle:
            setPhase(cp, ScenarioPhaseE::VehicleArriving, randomInt(3, 8));
            log(cp, "Vehicle approaching...");
            break;
        case ScenarioPhaseE::VehicleArriving:
            cp.plugIn(utcNowMs());
            events.push_back(buildEvent(cp, CPEventE::VehicleConnected, StopReasonE::unknown));
            setPhase(cp, ScenarioPhaseE::ConnectedIdle, randomInt(8, 20));
            log(cp, "Vehicle connected -- waiting for authorization");
            break;
        case ScenarioPhaseE::ConnectedIdle:
            // tickAll() sees this flip and registers the consumer with the limiter in the same
            // tick. Authorizing and PreCharge then leave 5 to 13 ticks before power is first
            // drawn.
            cp.authorized = true;
            events.push_back(buildEvent(cp, CPEventE::Authorized, StopReasonE::unknown));
            setPhase(cp, ScenarioPhaseE::Authorizing, randomInt(2, 5));
            log(cp, "Authorized");
            break;
        case ScenarioPhaseE::Authorizing:
            setPhase(cp, ScenarioPhaseE::PreCharge, randomInt(3, 8));
            break;
        case ScenarioPhaseE::PreCharge:
            // Must come first: the duration and power drawn here are used by the phase length and
            // the log line below.
            initScenarioCharging(cp);
            cp.chargingActive = true;
            // Drops the zero points gathered while waiting, so the series begins with the charge.
            cp.powerSeries.clear();
            events.push_back(buildEvent(cp, CPEventE::ChargingStarted, StopReasonE::unknown));
            setPhase(cp, ScenarioPhaseE::Charging, static_cast<int>(cp.scenarioDurationS) + 60);
            cp.scenarioElapsedS = 0;
            cp.lastProgressLogS = 0;
            logChargingStarted(cp);
            break;
        case ScenarioPhaseE::PostCharge:
            // The vehicle stays plugged in, but the consumer is unregistered in this tick because
            // the authorisation is gone. No event is queued; the manager learns of it from the
            // status.
            cp.authorized = false;
            cp.stopOutput();
            setPhase(cp, ScenarioPhaseE::Deauthorizing, randomInt(3, 8));
            log(cp, "Deauthorized");
            break;
        case ScenarioPhaseE::Deauthorizing:
            setPhase(cp, ScenarioPhaseE::VehicleLeaving, randomInt(5, 15));
            break;
        case ScenarioPhaseE::VehicleLeaving: {
            cp.vehicleConnected = false;
            cp.authorized = false;
            cp.stopOutput();
            events.push_back(buildEvent(cp, CPEventE::VehicleDisconnected, StopReasonE::unknown));
            // Counted before the log line, so the first finished scenario is reported as #1.
            cp.scenarioIndex += 1;
            int const next = randomInt(20, 45);
            setPhase(cp, ScenarioPhaseE::Idle, next);
            LOG_INFO("[SIM] {} {} -- scenario #{} done, next in {}s", cpTypeLabel(cp), cp.name,
                     cp.scenarioIndex, next);
            break;
        }
        // Charging never ends through this function; tickScenario() handles that phase before it
        // gets here.
        case ScenarioPhaseE::Charging:
        default:
            break;
    }
}

// Draws the figures of one automatic charge. For a given seed the results depend on the order of
// the draws, so moving or adding one changes every later value.
void SimulatorManager::initScenarioCharging(SimulatedCP& cp) {
    if (cp.currentFlow != CurrentFlowE::dc) {
        bool const one = cp.onePhase();
        cp.scenarioPowerW = randomChoice(one ? kOnePhaseChoices : kThreePhaseChoices);
        cp.scenarioDurationS = static_cast<uint32_t>(randomInt(180, 600));
        cp.targetPowerW = cp.scenarioPowerW;
        // Largest change of power per tick. At 1000 W per tick a charge of 11000 W needs eleven
        // ticks to reach full power.
        cp.powerRampW = static_cast<uint32_t>(one ? randomInt(300, 500) : randomInt(800, 1500));
    } else {
        cp.scenarioPowerW = randomChoice(kDcChoices);
        cp.scenarioStartSoc = static_cast<uint32_t>(randomInt(10, 35));
        cp.scenarioTargetSoc = static_cast<uint32_t>(randomInt(75, 90));
        cp.scenarioDurationS = static_cast<uint32_t>(randomInt(180, 480));
        cp.targetPowerW = cp.scenarioPowerW;
        // Derived from the four draws above, so that the battery reaches its target at about the
        // drawn duration instead of far earlier or later.
        cp.batteryCapacityWh = scenarioBatteryCapacityWh(cp.scenarioPowerW, cp.scenarioStartSoc,
                                                         cp.scenarioTargetSoc, cp.scenarioDurationS);
        cp.powerRampW = static_cast<uint32_t>(randomInt(2000, 4000));
        cp.dcTargetSoc = cp.scenarioTargetSoc;
        cp.soc = static_cast<float>(cp.scenarioStartSoc);
    }
    // Factor and target both start at 1, so the first 5 to 15 ticks run without any jitter.
    cp.jitterFactor = 1.0f;
    cp.jitterTarget = 1.0f;
    cp.jitterTicks = randomInt(5, 15);
}

// One second of charging. The wanted power is tapered (DC), jittered and then limited, the output
// moves towards it by at most one ramp step, and electrical values and energy follow from the
// result.
void SimulatorManager::tickCharging(SimulatedCP& cp) {
    float target = static_cast<float>(cp.targetPowerW);
    if (cp.currentFlow == CurrentFlowE::dc) {
        target *= getDCTaperFactor(cp.soc);
    }
    updatePowerJitter(cp);
    target *= cp.jitterFactor;
    // Applied last, so that an upward jitter cannot lift the target above what the limiter grants.
    if (cp.consumer) {
        target = std::min(target, cp.consumer->getAvailablePower());
    }

    float p = cp.powerW;
    float const ramp = static_cast<float>(cp.powerRampW);
    // Clamping to the target prevents overshoot: from 10800 W with a ramp of 500 towards 11000 W
    // the result is 11000, not 11300.
    if (p < target) {
        p = std::min(p + ramp, target);
    } else if (p > target) {
        p = std::max(p - ramp, target);
    }
    // A target of zero cuts the output at once, without ramping down. With any target above zero
    // at least 100 W flows.
    p = target <= 0.0f ? 0.0f : std::max(p, 100.0f);
    // Only the stored power is rounded; the calculations below use the unrounded `p`.
    cp.powerW = std::round(p);

    if (cp.currentFlow != CurrentFlowE::ac) {
        // Rises linearly from 380 V when empty to 420 V when full. At 50 % it is 400 V, so 40000 W
        // gives 100 A. It is never zero, which keeps the division below valid.
        float const v = 380.0f + (cp.soc / 100.0f) * 40.0f;
        cp.voltage = {p > 0.0f ? std::round(v) : 0.0f, 0.0f, 0.0f};
        cp.current = {std::round(p / v * 10.0f) / 10.0f, 0.0f, 0.0f};
        // One tick adds p / 3600 Wh: 36000 W adds 10 Wh, which is 0.2 % of a 5000 Wh battery. The
        // capacity must not be zero.
        cp.soc = std::min(cp.soc + (p / 3600.0f) / static_cast<float>(cp.batteryCapacityWh) * 100.0f, 100.0f);
        // Ends the charge without an event; in automatic mode tickScenario() sends ChargingStopped
        // on the next tick. `p` keeps its value, so the energy of this last second is still
        // counted below.
        if (static_cast<float>(cp.dcTargetSoc) <= cp.soc) {
            cp.chargingActive = false;
            cp.powerW = 0.0f;
            cp.voltage[0] = 0.0f;
            cp.current[0] = 0.0f;
        }
    } else {
        int const phases = cp.onePhase() ? 1 : 3;
        for (int i = 0; i < 3; ++i) {
            if (i >= phases) {
                cp.voltage[i] = 0.0f;
                cp.current[i] = 0.0f;
                continue;
            }
            // Each phase draws its own voltage between 228.00 and 232.00 V and carries an equal
            // share of the power. At 230 V, 11000 W over three phases gives 15.9 A each.
            float const v = 228.0f + static_cast<float>(randomInt(0, 400)) / 100.0f;
            cp.voltage[i] = p > 0.0f ? std::round(v) : 0.0f;
            cp.current[i] = std::round(p / (static_cast<float>(phases) * v) * 10.0f) / 10.0f;
        }
    }

    // Energy of one second in Wh: 7200 W adds 2 Wh. The seconds also advance while the limiter
    // holds the power at zero.
    float const energy = p / 3600.0f;
    cp.chargingSeconds += 1;
    cp.sessionEnergyWh += energy;
    cp.overallEnergyWh += energy;
}

void SimulatorManager::storeRegister(SimulatedCP& cp) {
    // The exact comparison of floats is sound here because the stored value is a plain copy of the
    // register. A charge held at zero power therefore causes no database writes.
    if (!cp.keepsRegister || cp.overallEnergyWh == cp.storedRegisterWh) {
        return;
    }
    // Stored before any status shows the reading, so that no restart starts below a shown one.
    if (KESLDatabase::instance().saveEnergyRegister(cp.id.toString(), cp.overallEnergyWh) != zyl::ErrorE::Ok) {
        LOG_WARN("[SIM] {}: energy register not stored; it restarts from the last stored reading",
                 cp.id.toString());
        // Gives up after one failure, so the following ticks neither retry the write nor repeat
        // the warning.
        cp.keepsRegister = false;
        return;
    }
    cp.storedRegisterWh = cp.overallEnergyWh;
}

// The factor closes a quarter of its gap to the target per tick, so power drifts instead of
// jumping: from 1.0 towards 0.88 it goes to 0.97, then 0.9475. A target drawn at the end takes
// effect on the next tick.
void SimulatorManager::updatePowerJitter(SimulatedCP& cp) {
    cp.jitterTicks -= 1;
    cp.jitterFactor += (cp.jitterTarget - cp.jitterFactor) * 0.25f;
    if (cp.jitterTicks > 0) {
        return;
    }
    // Drawn as hundredths 0..100: 12 of the 101 values dip, the next 6 surge.
    int const r = randomInt(0, 100);
    if (r < 12) {
        // A dip to between 0.85 and 0.95.
        cp.jitterTarget = 0.85f + static_cast<float>(randomInt(0, 100)) / 1000.0f;
        cp.jitterTicks = randomInt(2, 5);
    } else if (r < 18) {
        // A surge to between 1.03 and 1.08.
        cp.jitterTarget = 1.03f + static_cast<float>(randomInt(0, 50)) / 1000.0f;
        cp.jitterTicks = randomInt(2, 4);
    } else {
        // The usual case, a band around 1: 0.96 to 1.04 for AC, 0.95 to 1.05 for DC. The draw
        // spans the whole width in thousandths, 0 to 80 or 0 to 100.
        double const a = cp.currentFlow == CurrentFlowE::ac ? 0.04 : 0.05;
        cp.jitterTarget = static_cast<float>(1.0 - a) +
                          static_cast<float>(randomInt(0, static_cast<int>(a * 2000.0))) / 1000.0f;
        cp.jitterTicks = randomInt(3, 10);
    }
}

void SimulatorManager::setPhase(SimulatedCP& cp, ScenarioPhaseE phase, int ticks) {
    cp.phase = phase;
    cp.phaseTicks = ticks;
}

// Reads the record as it stands, so callers must change the state before building the event that
// announces it. Plug-in and unplug events carry no session data.
CPEventData SimulatorManager::buildEvent(SimulatedCP const& cp, CPEventE kind, StopReasonE stopReason) const {
    CPEventData event;
    event.event = kind;
    event.internalId = cp.id;
    event.connectorId = static_cast<uint32_t>(cp.currentFlow);
    event.timestamp = static_cast<uint64_t>(utcNowMs());
    if (kind == CPEventE::ChargingStarted || kind == CPEventE::ChargingStopped ||
        kind == CPEventE::Authorized) {
        ChargingSessionData& session = event.session;
        session.internalId = cp.id;
        session.connectorId = static_cast<uint32_t>(cp.currentFlow);
        session.token = cp.token;
        session.authorizedBy = cp.authorizedBy;
        // The energy counts from the plug-in: a later session on the same plug-in starts where
        // the reading stands
        session.energyStart = kind == CPEventE::ChargingStarted ? cp.sessionEnergyWh : 0.0f;
        session.energy = cp.sessionEnergyWh;
        session.activePower = cp.powerW;
        session.stopReason = stopReason;
    } else if (kind == CPEventE::ChargingUpdate) {
        // Updates carry the measured values and the energy register, but neither token nor
        // authorisation.
        ChargingSessionData& session = event.session;
        session.internalId = cp.id;
        session.connectorId = static_cast<uint32_t>(cp.currentFlow);
        session.energy = cp.sessionEnergyWh;
        session.overallEnergy = cp.overallEnergyWh;
        session.activePower = cp.powerW;
        session.voltage = cp.voltage;
        session.current = cp.current;
    }
    return event;
}

// Copies everything out of the record, so the result can be used after `mutex` is released.
// Current and last session show the same figures, because the counters stay in place until the
// next plug-in.
general::GeneralStatus SimulatorManager::buildGeneralStatus(SimulatedCP const& cp, int64_t nowMs) const {
    general::GeneralStatus status;
    status.internal_id.set(cp.id);
    status.current_flow.set(cp.currentFlow);
    status.connection_state.set(common::ConnectionStateE::online);
    status.vehicle_state.set(cp.vehicleConnected ? common::VehicleStateE::connected
                                                 : common::VehicleStateE::not_connected);
    status.charging.set(cp.chargingActive);
    status.authorized.set(cp.authorized);
    status.active_power.set(cp.powerW);
    status.charging_power.set(cp.powerW);
    status.voltage_l1.set(cp.voltage[0]);
    status.voltage_l2.set(cp.voltage[1]);
    status.voltage_l3.set(cp.voltage[2]);
    status.current_l1.set(cp.current[0]);
    status.current_l2.set(cp.current[1]);
    status.current_l3.set(cp.current[2]);
    // The highest phase value; for DC that is the first entry, the only one in use.
    status.charging_voltage.set(std::max({0.0f, cp.voltage[0], cp.voltage[1], cp.voltage[2]}));
    status.charging_current.set(std::max({0.0f, cp.current[0], cp.current[1], cp.current[2]}));
    status.session_energy.set(cp.sessionEnergyWh);
    status.last_session_energy.set(cp.sessionEnergyWh);
    status.session_duration.set(static_cast<int64_t>(cp.chargingSeconds));
    status.last_session_duration.set(static_cast<int64_t>(cp.chargingSeconds));
    status.session_start.set(cp.sessionStartMs);
    status.last_session_start.set(cp.sessionStartMs);
    // While the vehicle is plugged in, the end of the session moves along with each status.
    // Afterwards the field is left unset.
    if (cp.vehicleConnected) {
        status.last_session_end.set(nowMs);
    }
    status.overall_energy.set(cp.overallEnergyWh);
    // The charging model moves the state of charge only for DC; on an AC record the value would
    // say nothing.
    if (cp.currentFlow == CurrentFlowE::dc) {
        status.battery_soc.set(cp.soc);
    }
    status.errors.set(cp.errors);
    status.warnings.set(cp.warnings);
    status.charging_state.set(zyl::String(cp.chargingStateText()));
    std::vector<general::GeneralStatus::PowerSeriesPoint> series;
    series.reserve(cp.powerSeries.size());
    for (SimulatedCP::PowerPoint const& point : cp.powerSeries) {
        series.push_back({point.timestampMs, point.powerW});
    }
    status.powerSeries.set(std::move(series));
    return status;
}

// The labels are all five characters wide, so the log columns line up.
zyl::String SimulatorManager::cpTypeLabel(SimulatedCP const& cp) const {
    if (cp.currentFlow == CurrentFlowE::dc) {
        return zyl::String("DC   ");
    }
    return zyl::String(cp.onePhase() ? "AC 1F" : "AC 3F");
}

zyl::String SimulatorManager::cpPrefix(SimulatedCP const& cp) const {
    zyl::String id = cp.id.toString();
    // Eight characters keep the log line short; the full id is not shown here.
    if (id.length() > 8) {
        id = id.substr(0, 8);
    }
    zyl::String const label = cpTypeLabel(cp);
    char buffer[256];
    // snprintf() cuts a longer prefix to the buffer, terminator included.
    std::snprintf(buffer, sizeof(buffer), "%s[SIM]%s %s%s%s%s %s%s%s %s(%s)%s", kGrey, kReset,
                  cp.currentFlow == CurrentFlowE::dc ? kMagenta : kCyan, kBold, label.c_str(), kReset, kWhite,
                  cp.name.c_str(), kReset, kGrey, id.c_str(), kReset);
    return zyl::String(buffer);
}

void SimulatorManager::log(SimulatedCP const& cp, char const* text) const {
    LOG_INFO("{} -- {}", cpPrefix(cp), text);
}

// The time shown is the upper limit, split into minutes and seconds (500 s gives 08:20). A DC
// charge may end sooner by reaching its target.
void SimulatorManager::logChargingStarted(SimulatedCP const& cp) const {
    float const kw = static_cast<float>(cp.scenarioPowerW) / 1000.0f;
    uint32_t const minutes = cp.scenarioDurationS / 60;
    uint32_t const seconds = cp.scenarioDurationS % 60;
    if (cp.currentFlow == CurrentFlowE::dc) {
        LOG_INFO("{} -- {}{}CHARGING{} {}{:.1f} kW{} | {}SOC {}%{} -> {}{}%{} | {}max {:02d}:{:02d}{}",
                 cpPrefix(cp), kGreen, kBold, kReset, kGreen, kw, kReset, kBlue, cp.scenarioStartSoc, kReset,
                 kBlue, cp.scenarioTargetSoc, kReset, kDim, minutes, seconds, kReset);
    } else {
        LOG_INFO("{} -- {}{}CHARGING{} {}{:.1f} kW{} {}({}){}  | {}max {:02d}:{:02d}{}", cpPrefix(cp), kGreen,
                 kBold, kReset, kGreen, kw, kReset, kDim, cp.chargingMode, kReset, kDim, minutes, seconds,
                 kReset);
    }
}

// Called from the scenario step, before the charging model of the same tick, so the figures are
// those of the previous second.
void SimulatorManager::logChargingProgress(SimulatedCP const& cp) const {
    float const kw = cp.powerW / 1000.0f;
    float const kwh = cp.sessionEnergyWh / 1000.0f;
    uint32_t const minutes = cp.chargingSeconds / 60;
    uint32_t const seconds = cp.chargingSeconds % 60;
    if (cp.currentFlow != CurrentFlowE::dc) {
        LOG_INFO("{}    {}{:.1f} kW{} | {}{:.2f} kWh{} | {}{:02d}:{:02d}{} | {}L1: {:.0f}V {:.1f}A{}",
                 cpPrefix(cp), kGreen, kw, kReset, kWhite, kwh, kReset, kWhite, minutes, seconds, kReset,
                 kDim, cp.voltage[0], cp.current[0], kReset);
        return;
    }
    float const factor = getDCTaperFactor(cp.soc);
    // The staircase has no step between 0.9 and 1.0, so the taper is shown exactly when the state
    // of charge is above 50 %.
    if (factor < 0.95f) {
        float const percent = factor * 100.0f;
        LOG_INFO("{}    {}{:.1f} kW{} | {}{:.2f} kWh{} | {}{:02d}:{:02d}{} | {}SOC {:.0f}%{} {}(taper {}%){}",
                 cpPrefix(cp), kGreen, kw, kReset, kWhite, kwh, kReset, kWhite, minutes, seconds, kReset,
                 kBlue, cp.soc, kReset, kYellow, static_cast<int>(percent), kReset);
    } else {
        LOG_INFO("{}    {}{:.1f} kW{} | {}{:.2f} kWh{} | {}{:02d}:{:02d}{} | {}SOC {:.0f}%{}", cpPrefix(cp),
                 kGreen, kw, kReset, kWhite, kwh, kReset, kWhite, minutes, seconds, kReset, kBlue, cp.soc,
                 kReset);
    }
}

// Runs after the output was cut, so it uses only values that outlast the charge: energy, seconds
// and state of charge. Energy and time count from the plug-in.
void SimulatorManager::logChargingComplete(SimulatedCP const& cp) const {
    float const kwh = cp.sessionEnergyWh / 1000.0f;
    uint32_t const minutes = cp.chargingSeconds / 60;
    uint32_t const seconds = cp.chargingSeconds % 60;
    if (cp.currentFlow == CurrentFlowE::dc) {
        LOG_INFO("{} -- {}{}COMPLETE{} {}{:.2f} kWh{} {}in{} {}{:02d}:{:02d}{} | {}SOC {:.0f}%{}",
                 cpPrefix(cp), kGreen, kBold, kReset, kWhite, kwh, kReset, kDim, kReset, kWhite, minutes,
                 seconds, kReset, kBlue, cp.soc, kReset);
    } else {
        LOG_INFO("{} -- {}{}COMPLETE{} {}{:.2f} kWh{} {}in{} {}{:02d}:{:02d}{}", cpPrefix(cp), kGreen, kBold,
                 kReset, kWhite, kwh, kReset, kDim, kReset, kWhite, minutes, seconds, kReset);
    }
}

}  // namespace kesl::cp::simulator
