#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "kesl/current_limiter/current_consumer_base.h"
#include "kesl/current_limiter/current_limiter_common.h"
#include "kesl/energymeter/energymeter_config.h"
#include "kesl/event/event_queue.h"
#include "zyl/countdown.h"
#include "zyl/mutex.h"
#include "zyl/optional.h"
#include "zyl/thread.h"
#include "zyl/unique_ptr.h"

namespace kesl {

// Owner of the local current limiter: the limits, the shared current, the registered
// consumers and the one active strategy. One mutex serialises every operation, the
// strategy's distribution included; consumer mutexes are taken only inside it.
// Lock order: this mutex, then a consumer's, then the firmware database's.
class CurrentLimitManager : public CurrentLimiterPort {
public:
    static constexpr long STATUS_PERIOD_MS = 3000;
    // Longest sleep of the event thread between events.
    static constexpr long IDLE_WAIT_MS = 1000;

    // What the manager holds, copied under its mutex.
    struct Snapshot {
        device::ChargingStrategyE userStrategy = device::ChargingStrategyE::boost;
        device::ChargingStrategyE savedStrategy = device::ChargingStrategyE::boost;
        device::ChargingStrategyE activeStrategy = device::ChargingStrategyE::boost;
        bool energymeterPresent = false;
        bool cooperationMode = false;
        zyl::Optional<float> cooperationLimit;
        CurrentLimiterPrivateVars limits;
        float availableI = 0.0f;
        float mainCBBuffer = 0.0f;
        size_t consumerCount = 0;
    };

    // The process-wide manager, created on first use; it installs itself in currentLimiterSlot().
    static CurrentLimitManager& instance();

    // Further instances exist only in tests. Every timer runs on `clock`.
    explicit CurrentLimitManager(zyl::timer::Countdown::Clock clock = &zyl::time::getUpTime);
    ~CurrentLimitManager() override;
    CurrentLimitManager(const CurrentLimitManager&) = delete;
    CurrentLimitManager& operator=(const CurrentLimitManager&) = delete;

    void setStrategy(device::ChargingStrategyE strategy);
    // 0 is replaced by 1.
    void setPhaseCount(std::size_t phaseCount);

    // CurrentLimiterPort
    unsigned int phaseCount() const override;
    float nominalVoltage() const override;
    bool consumerRegistered(CurrentConsumerBase& consumer) const override;
    void registerConsumer(CurrentConsumerBase& consumer) override;
    void unregisterConsumer(CurrentConsumerBase& consumer) override;
    void eventUpdate() override;

    // Meter reports, from the event loop.
    virtual void handleEnergymeterStatusUpdateEvent(const EnergymeterGet& ev);
    virtual void handleEnergymeterENetMonitorEvent(bool present);

    // Limits; each setter redistributes and logs the status block.
    void setChrgCBIMax(float amperes);
    void setMainCBIMax(float amperes);
    void setNominalVoltage(float volts);
    void setUserILimit(float amperes);
    void setExternILimit(float amperes);
    // The external limit from a power limit: watts / (max(phase count, 1) x nominal voltage).
    void setExternPowerLimit(float watts);
    void setOcppILimit(float amperes);
    // Back to no cap; redistributes without the status block.
    void clearOcppILimit();

    // Cooperation: while the mode is on, setStrategy only saves the request.
    void setCooperationMode(bool active);
    // The current of the Cooperation strategy; empty for none. Redistributes.
    void setCooperationLimit(const zyl::Optional<float>& amperes);
    // Group limiting: the first call saves the user strategy and switches to the Cooperation
    // strategy with cooperation mode on; every call sets the limit (A) and redistributes.
    void enterCooperation(float amperes);
    // Ends group limiting: limit cleared, mode off, the saved strategy back. No-op when not in it.
    void leaveCooperation();
    // A per phase the registered consumers draw: for each, the smaller of its request and grant.
    float drawnCurrent() const;

    // The active strategy, without the mutex (for the firmware database, which asks under its
    // own lock).
    device::ChargingStrategyE activeStrategy() const { return m_activeStrategy.load(); }
    // The strategy the charging reports count under, without the mutex: the active one, and in
    // cooperation mode the one the station charges by once it ends (the user's; Boost without
    // an energy meter).
    device::ChargingStrategyE reportedStrategy() const { return m_reportedStrategy.load(); }
    Snapshot snapshot() const;

    // Replaces (destroys) the receiver the event loop reads.
    void installEventReceiver(zyl::UniquePtr<zyl::event::EventReceiver> receiver);
    void startEventThread();
    void stopEventThread();

private:
    // The caller holds the mutex.
    void _setStrategy(device::ChargingStrategyE strategy);
    void _updateReportedStrategy();
    void _printInfo();
    void _eventUpdate();
    // Stores one limit under the mutex, then the strategy redistributes and the status prints.
    void _setLimit(float CurrentLimiterPrivateVars::*limit, float value);
    void eventLoop();
    // One queued event, taken under the mutex; empty when none (or no receiver).
    zyl::Optional<zyl::UniquePtr<zyl::event::EventBase>> takeEvent();

    mutable zyl::Mutex m_mutex;
    zyl::timer::Countdown::Clock m_clock;
    device::ChargingStrategyE m_userStrategy = device::ChargingStrategyE::boost;
    device::ChargingStrategyE m_savedStrategy = device::ChargingStrategyE::boost;
    bool m_energymeterPresent = false;
    bool m_cooperationMode = false;
    zyl::Optional<float> m_cooperationLimit;
    zyl::timer::Countdown m_statusTimer;
    CurrentLimiterPrivateVars m_privateVars;
    CurrentLimiterSharedVars m_sharedVars;
    zyl::UniquePtr<CurrentLimiterCommon> m_strategy;
    std::atomic<device::ChargingStrategyE> m_activeStrategy{device::ChargingStrategyE::boost};
    std::atomic<device::ChargingStrategyE> m_reportedStrategy{device::ChargingStrategyE::boost};
    zyl::UniquePtr<zyl::event::EventReceiver> m_receiver;
    zyl::Thread m_thread;
    std::atomic<bool> m_running{false};
    // The event thread sleeps on m_wake until an event is queued or the thread is stopped.
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_wakePending = false;  // guarded by m_wakeMutex
    // Raises m_wakePending and wakes the event thread.
    void _wakeEventThread();
};

}  // namespace kesl
