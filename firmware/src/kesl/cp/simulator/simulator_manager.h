#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <random>
#include <utility>
#include <vector>

#include "kesl/cp/cp_common.h"
#include "kesl/cp/cp_event.h"
#include "kesl/cp/cp_records.h"
#include "kesl/cp/internal_id.h"
#include "kesl/current_limiter/current_consumer_base.h"
#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/string.h"
#include "zyl/thread.h"
#include "zyl/unique_ptr.h"

namespace kesl::cp::simulator {

// Phase of a charge point's automatic scenario.
enum class ScenarioPhaseE : uint32_t {
    Idle = 0,
    VehicleArriving = 1,
    ConnectedIdle = 2,
    Authorizing = 3,
    PreCharge = 4,
    Charging = 5,
    PostCharge = 6,
    Deauthorizing = 7,
    VehicleLeaving = 8,
};

// "idle", "vehicle_arriving", ...; "unknown" for any other value.
char const* scenarioPhaseToString(ScenarioPhaseE phase);

// The whole state of one simulated charge point. Powers W, energies Wh, times s unless
// named otherwise; one tick counts as one second.
struct SimulatedCP {
    struct PowerPoint {
        int64_t timestampMs = 0;
        uint32_t powerW = 0;
    };

    InternalId id;
    common::CurrentFlowE currentFlow = common::CurrentFlowE::ac;
    zyl::String name;
    zyl::String outletType;
    zyl::String outletStandard;
    // AC: exactly "1-phase" means one phase, anything else three.
    zyl::String chargingMode;
    float pricePerKwh = 0.0f;
    float fee = 0.0f;

    bool vehicleConnected = false;
    bool authorized = false;
    zyl::String token;
    common::AuthorizedByE authorizedBy = common::AuthorizedByE::remote;
    bool chargingActive = false;
    uint32_t targetPowerW = 11000;
    uint32_t powerRampW = 500;
    std::vector<zyl::String> errors;
    std::vector<zyl::String> warnings;
    uint32_t batteryCapacityWh = 60000;
    uint32_t dcTargetSoc = 80;

    float powerW = 0.0f;
    float sessionEnergyWh = 0.0f;
    uint32_t chargingSeconds = 0;
    uint32_t connectedSeconds = 0;
    float soc = 20.0f;
    float overallEnergyWh = 0.0f;
    // The energy register is kept in the database (which was open when the charge point was
    // added) and outlives the process; storedRegisterWh is the reading last stored.
    bool keepsRegister = false;
    float storedRegisterWh = 0.0f;
    std::array<float, 3> voltage{};
    std::array<float, 3> current{};
    int64_t sessionStartMs = 0;
    std::vector<PowerPoint> powerSeries;

    bool autoScenario = true;
    ScenarioPhaseE phase = ScenarioPhaseE::Idle;
    int32_t phaseTicks = 0;
    uint32_t scenarioPowerW = 0;
    uint32_t scenarioDurationS = 0;
    uint32_t scenarioElapsedS = 0;
    uint32_t scenarioStartSoc = 20;
    uint32_t scenarioTargetSoc = 80;
    uint32_t scenarioIndex = 0;
    float jitterFactor = 1.0f;
    float jitterTarget = 1.0f;
    int32_t jitterTicks = 0;
    uint32_t lastProgressLogS = 0;

    // Owned here; the limiter and the charge-point manager hold it as a plain pointer.
    zyl::UniquePtr<kesl::CurrentConsumerBase> consumer;

    // Exactly "1-phase" is one phase; any other AC mode three.
    bool onePhase() const { return chargingMode == "1-phase"; }
    // "not_charging", or "charging_dc", "charging_1f", "charging_3f" while charging.
    char const* chargingStateText() const;
    // Charging ends: no power, no voltages, no currents.
    void stopOutput();
    // Not authorised: no token, authorised by remote.
    void clearAuthorization();
    // A vehicle is plugged in: the session counters and the power history restart.
    void plugIn(int64_t nowMs);
};

enum class SimActionKindE : uint32_t {
    ConnectVehicle = 0,
    DisconnectVehicle = 1,
    Authorize = 2,
    Deauthorize = 3,
    StartCharging = 4,
    StopCharging = 5,
    InjectError = 6,
    ClearErrors = 7,
    InjectWarning = 8,
    ClearWarnings = 9,
    SetSoc = 10,
    Reset = 11,
    EnableAuto = 12,
    DisableAuto = 13,
};

// One manual action on a simulated charge point.
struct SimAction {
    SimActionKindE kind = SimActionKindE::ConnectVehicle;
    uint32_t powerW = 0;  // StartCharging: new target power when non-zero
    zyl::String error;    // InjectError
    zyl::String warning;  // InjectWarning
    float soc = 0.0f;     // SetSoc
    zyl::String token;    // Authorize
    common::AuthorizedByE authorizedBy = common::AuthorizedByE::remote;  // Authorize
};

// Owner of the simulated charge points and of the tick thread that advances them once a
// second.
//
// Locking: `mutex` guards `cps` and every field of every record. The charge-point manager
// and the current limiter are called only with `mutex` released, so their handlers may call
// back into the simulator; the manager may hold its own lock while it calls count(), exists()
// and addCP() with `fromConfig` set (manager first, simulator second). The database, which
// calls nothing back, is called with `mutex` held. None of the public operations may be
// called with `mutex` held. An action holds `m_actionMutex` from its change until the manager
// was told of it.
class SimulatorManager {
public:
    static constexpr size_t kMaxPowerPoints = 600;

    static SimulatorManager& instance();

    SimulatorManager();
    ~SimulatorManager();
    SimulatorManager(SimulatorManager const&) = delete;
    SimulatorManager& operator=(SimulatorManager const&) = delete;

    // Starts the tick thread unless it runs.
    void start();
    // Stops and joins the tick thread if it runs.
    void stop();

    // `id` 0 draws a new id. The energy register continues from the reading stored for the id.
    // Unless `fromConfig`, registers the charge point with the manager, stores its configuration
    // and posts its first status. An id the simulator already holds
    // is refused: the existing charge point stays and the result is 0.
    InternalId addCP(common::CurrentFlowE flow, zyl::String const& name, zyl::String const& outletType,
                     zyl::String const& outletStandard, zyl::String const& chargingMode, uint32_t priority,
                     float pricePerKwh, float fee, InternalId id, bool fromConfig, bool autoScenario);
    bool removeCP(InternalId id);
    // Takes over the charging mode, outlet and prices of the manager's configuration.
    void syncConfig(InternalId id);
    // False for an unknown id; true otherwise, also when the action changed nothing.
    bool applyAction(InternalId id, SimAction const& action);
    // One object per charge point in ascending id order.
    nlohmann::json getAllCPsJSON();
    uint64_t count();
    bool exists(InternalId id);
    kesl::CurrentConsumerBase* getConsumerPtr(InternalId id);

    // One tick over all charge points: the body of the tick thread's loop (tests call it
    // directly with the thread stopped).
    void tickAll();

    // Reseeds the calling thread's generator (each thread seeds its own from
    // std::random_device on first use otherwise).
    static void seedRandom(uint32_t seed);
    // Source of every "UTC ms now"; null restores the wall clock.
    static void setUtcClock(int64_t (*clock)());
    static int64_t utcNowMs();

    zyl::Mutex mutex;
    std::map<InternalId, SimulatedCP, zyl::Less<InternalId>> cps;

private:
    friend struct SimulatorManagerPeer;

    void _tickLoop();
    void _stopLocked();  // caller holds `m_lifecycleMutex`

    // Scenario and charging model; the caller holds `mutex`.
    void tickScenario(SimulatedCP& cp, std::vector<CPEventData>& events);
    void transitionPhase(SimulatedCP& cp, std::vector<CPEventData>& events);
    void tickCharging(SimulatedCP& cp);
    // Stores a changed energy register of a charge point that keeps one.
    void storeRegister(SimulatedCP& cp);
    void initScenarioCharging(SimulatedCP& cp);
    void updatePowerJitter(SimulatedCP& cp);
    void setPhase(SimulatedCP& cp, ScenarioPhaseE phase, int ticks);
    CPEventData buildEvent(SimulatedCP const& cp, CPEventE kind, common::StopReasonE stopReason) const;
    general::GeneralStatus buildGeneralStatus(SimulatedCP const& cp, int64_t nowMs) const;
    zyl::String cpTypeLabel(SimulatedCP const& cp) const;
    zyl::String cpPrefix(SimulatedCP const& cp) const;
    void log(SimulatedCP const& cp, char const* text) const;
    void logChargingStarted(SimulatedCP const& cp) const;
    void logChargingProgress(SimulatedCP const& cp) const;
    void logChargingComplete(SimulatedCP const& cp) const;

    static std::mt19937& rng();
    static int randomInt(int lo, int hi);
    template <typename T>
    static T randomChoice(std::vector<T> const& values) {
        if (values.empty()) {
            return T{};
        }
        std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
        return values[pick(rng())];
    }
    static float getDCTaperFactor(float soc);
    static float estimateAvgTaperFactor(float fromSoc, float toSoc);
    // Capacity in which `powerW` at the mean taper between the two states of charge takes
    // about `durationS` seconds.
    static uint32_t scenarioBatteryCapacityWh(uint32_t powerW, uint32_t startSoc, uint32_t targetSoc,
                                              uint32_t durationS);

    // A consumer taken out of `cps` may still be handed to the limiter by a tick or an action
    // that read it before the removal. Such calls are counted; a removed consumer is parked
    // until the last of them is over, then unregistered once more and destroyed.
    void _beginConsumerCalls();  // caller holds `mutex`
    void _endConsumerCalls();
    // Registers (true) or unregisters each consumer with the limiter, then ends the consumer
    // calls that _beginConsumerCalls() began; `mutex` not held.
    void _applyConsumerChanges(std::vector<std::pair<kesl::CurrentConsumerBase*, bool>> const& changes);
    void _retireConsumer(zyl::UniquePtr<kesl::CurrentConsumerBase> consumer);

    zyl::Thread thread;
    std::atomic<bool> running{false};
    // Wakes the tick thread's wait between ticks at a stop
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    // Serialises start(), stop() and the stop after the last removal. Never taken by the tick
    // thread nor with `mutex` held (`mutex` may be taken under it).
    zyl::Mutex m_lifecycleMutex;
    // One action at a time, from its change until the manager and its listeners were told of it:
    // an action of another thread waits, so that the events reach them in the order of the
    // changes (a start of charging is never told after the stop of a deauthorisation made
    // meanwhile). Recursive: the manager's handlers act on the simulator from within the telling.
    // Taken before `mutex`, never with it held.
    std::recursive_mutex m_actionMutex;
    uint32_t m_consumerCalls = 0;                                     // guarded by `mutex`
    std::vector<zyl::UniquePtr<kesl::CurrentConsumerBase>> m_parked;  // guarded by `mutex`
};

}  // namespace kesl::cp::simulator
