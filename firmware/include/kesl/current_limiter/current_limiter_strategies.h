#pragma once

#include "kesl/current_limiter/current_limiter_common.h"
#include "kesl/energymeter/energymeter_config.h"
#include "zyl/countdown.h"
#include "zyl/optional.h"

namespace kesl {

// Always the full allowed current; needs no energy meter.
class CurrentLimiterBoost : public CurrentLimiterCommon {
public:
    CurrentLimiterBoost(const CurrentLimiterPrivateVars* privateVars, CurrentLimiterSharedVars* sharedVars);

    void _eventUpdate() override;
    void _reset() override;
};

// The current of an external cooperation limit, bounded by the allowed maximum.
class CurrentLimiterCooperation : public CurrentLimiterCommon {
public:
    CurrentLimiterCooperation(const CurrentLimiterPrivateVars* privateVars,
                              CurrentLimiterSharedVars* sharedVars,
                              const zyl::Optional<float>& cooperationLimit);

    void _eventUpdate() override;
    void _reset() override;

private:
    std::reference_wrapper<const zyl::Optional<float>> m_cooperationLimit;
};

// Grid logic shared by Normal and Eco.
class CurrentLimiterManaged : public CurrentLimiterCommon {
public:
    static constexpr long INCREASE_PERIOD_MS = 30000;

    CurrentLimiterManaged(device::ChargingStrategyE strategy, const CurrentLimiterPrivateVars* privateVars,
                          CurrentLimiterSharedVars* sharedVars, zyl::timer::Countdown::Clock clock);

    virtual void handleEnergymeterStatusUpdateEvent(const EnergymeterGet& ev) = 0;

    // A: the signed current of the most loaded phase (negative when every phase exports).
    float getGridIOCurrent(const zyl::driver::energymeter::Measurement& measurement) const;
    // The rule of Normal: drop at once on overload below the main breaker, rise by at most one
    // step per increase period.
    void updateFromGrid(const EnergymeterGet& ev);

protected:
    // The increase step that `margin` A allows: 0 while the increase timer runs, otherwise
    // up to 6 A from nothing or up to 1 A, and the timer restarts.
    float _nextIncreaseStep(float margin);
    // Raises m_availableI by `step`, to the allowed maximum at most.
    void _raiseAvailable(float step);
    // Lowers m_availableI to the allowed maximum when a limit dropped below it.
    void _boundAvailable();
    // A meter that is not online: with pause_charging_on_connection_loss nothing is available,
    // otherwise the last current stays; `tag` starts the warning ("[CurrentLimiterNormal]").
    void _handleOfflineMeter(const EnergymeterGet& ev, const char* tag);
    // A negative available current becomes 0, with a warning.
    void _clampNegativeAvailable(const char* tag);

    zyl::timer::Countdown m_increaseTimer;
};

// Follows the grid draw so that the house plus the chargers stay below the main breaker.
class CurrentLimiterNormal : public CurrentLimiterManaged {
public:
    CurrentLimiterNormal(const CurrentLimiterPrivateVars* privateVars, CurrentLimiterSharedVars* sharedVars,
                         zyl::timer::Countdown::Clock clock = &zyl::time::getUpTime);

    void _eventUpdate() override;
    void _reset() override;
    void handleEnergymeterStatusUpdateEvent(const EnergymeterGet& ev) override;
};

// Charges only from the surplus exported to the grid.
class CurrentLimiterEco : public CurrentLimiterManaged {
public:
    static constexpr long LOW_SURPLUS_PERIOD_MS = 5 * 60 * 1000;

    CurrentLimiterEco(const CurrentLimiterPrivateVars* privateVars, CurrentLimiterSharedVars* sharedVars,
                      zyl::timer::Countdown::Clock clock = &zyl::time::getUpTime);

    void _eventUpdate() override;
    void _reset() override;
    void handleEnergymeterStatusUpdateEvent(const EnergymeterGet& ev) override;

    bool chargingPossible() const { return m_chargingPossible; }

private:
    zyl::timer::Countdown m_lowSurplusTimer;
    bool m_chargingPossible = false;
};

}  // namespace kesl
