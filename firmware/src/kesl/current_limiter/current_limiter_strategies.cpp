#include "kesl/current_limiter/current_limiter_strategies.h"

#include <algorithm>
#include <cmath>

#include "log/logging.h"

namespace kesl {

namespace {

constexpr float kMinChargingCurrent = 6.0f;  // A
constexpr float kIncreaseStep = 1.0f;        // A
constexpr size_t kMeasuredPhases = 3;

// W; positive while the installation draws from the grid.
float phaseActivePower(const zyl::driver::energymeter::LineMeasurement& line) {
    return line.voltage * line.current * line.powerFactor;
}

}  // namespace

// Boost

CurrentLimiterBoost::CurrentLimiterBoost(const CurrentLimiterPrivateVars* privateVars,
                                         CurrentLimiterSharedVars* sharedVars)
    : CurrentLimiterCommon(device::ChargingStrategyE::boost, privateVars, sharedVars) {}

void CurrentLimiterBoost::_eventUpdate() {
    m_sharedVars.get().m_availableI = getMaxAllowedCurrent();
    distributeAvailableCurrent();
}

void CurrentLimiterBoost::_reset() { _eventUpdate(); }

// Cooperation

CurrentLimiterCooperation::CurrentLimiterCooperation(const CurrentLimiterPrivateVars* privateVars,
                                                     CurrentLimiterSharedVars* sharedVars,
                                                     const zyl::Optional<float>& cooperationLimit)
    : CurrentLimiterCommon(COOPERATION_STRATEGY, privateVars, sharedVars),
      m_cooperationLimit(cooperationLimit) {}

void CurrentLimiterCooperation::_eventUpdate() {
    const zyl::Optional<float>& limit = m_cooperationLimit.get();
    if (limit.hasValue()) {
        m_sharedVars.get().m_availableI = std::min(*limit, getMaxAllowedCurrent());
    } else {
        LOG_DEBUG("[CurrentLimiter:Cooperation] No external limit set, available=0");
        m_sharedVars.get().m_availableI = 0.0f;
    }
    distributeAvailableCurrent();
}

void CurrentLimiterCooperation::_reset() {
    m_sharedVars.get().m_availableI = 0.0f;
    distributeAvailableCurrent();
}

// Managed

CurrentLimiterManaged::CurrentLimiterManaged(device::ChargingStrategyE strategy,
                                             const CurrentLimiterPrivateVars* privateVars,
                                             CurrentLimiterSharedVars* sharedVars,
                                             zyl::timer::Countdown::Clock clock)
    : CurrentLimiterCommon(strategy, privateVars, sharedVars),
      m_increaseTimer(zyl::time::Millis(INCREASE_PERIOD_MS), clock) {}

float CurrentLimiterManaged::getGridIOCurrent(
    const zyl::driver::energymeter::Measurement& measurement) const {
    const size_t phases =
        static_cast<size_t>(std::min<uint64_t>(m_privateVars.get().m_phaseCount, kMeasuredPhases));
    float result = 0.0f;
    for (size_t i = 0; i < phases; ++i) {
        const zyl::driver::energymeter::LineMeasurement& line = measurement.lines[i];
        const float power = phaseActivePower(line);
        const float sign = power > 0.0f ? 1.0f : (power < 0.0f ? -1.0f : 0.0f);
        const float signedCurrent = std::fabs(line.current) * sign;
        result = i == 0 ? signedCurrent : std::max(result, signedCurrent);
    }
    LOG_DEBUG("[CurrentLimiterManaged] IO current: {}", result);
    return result;
}

float CurrentLimiterManaged::_nextIncreaseStep(float margin) {
    m_increaseTimer.check();
    if (m_increaseTimer.running()) {
        return 0.0f;
    }
    m_increaseTimer.expired();
    const float available = m_sharedVars.get().m_availableI;
    const float step =
        available == 0.0f ? std::min(margin, kMinChargingCurrent) : std::min(margin, kIncreaseStep);
    m_increaseTimer.reset();
    return step;
}

void CurrentLimiterManaged::_raiseAvailable(float step) {
    float& available = m_sharedVars.get().m_availableI;
    available += std::min(step, getMaxAllowedCurrent() - available);
}

void CurrentLimiterManaged::_boundAvailable() {
    float& available = m_sharedVars.get().m_availableI;
    available = std::min(available, getMaxAllowedCurrent());
}

void CurrentLimiterManaged::_handleOfflineMeter(const EnergymeterGet& ev, const char* tag) {
    CurrentLimiterSharedVars& shared = m_sharedVars.get();
    if (ev.config.pause_charging_on_connection_loss.value()) {
        shared.m_availableI = 0.0f;
        shared.m_mainCBBuffer = 0.0f;
        LOG_WARN("{} Energy meter offline, pausing charging (pauseChargingOnConnectionLoss=true)", tag);
    } else {
        LOG_WARN("{} Energy meter offline, maintaining last current (pauseChargingOnConnectionLoss=false)",
                 tag);
    }
}

void CurrentLimiterManaged::_clampNegativeAvailable(const char* tag) {
    float& available = m_sharedVars.get().m_availableI;
    if (available < 0.0f) {
        LOG_WARN("{} Available current is negative: {}", tag, available);
        available = 0.0f;
    }
}

void CurrentLimiterManaged::updateFromGrid(const EnergymeterGet& ev) {
    const float io = getGridIOCurrent(ev.status.measurement.value());
    const float headroom = _getMainCBIMax() - std::max(io, 0.0f);
    CurrentLimiterSharedVars& shared = m_sharedVars.get();
    shared.m_mainCBBuffer = headroom;
    if (headroom < 0.0f) {
        shared.m_availableI = std::max(shared.m_availableI - (1.0f - headroom), 0.0f);
        return;
    }
    if (headroom == 0.0f) {
        return;
    }
    const float step = _nextIncreaseStep(headroom);
    if (step >= kIncreaseStep) {
        LOG_INFO("[CurrentLimiterNormal] Incrementing available current by: {}", step);
        _raiseAvailable(step);
    }
}

// Normal

CurrentLimiterNormal::CurrentLimiterNormal(const CurrentLimiterPrivateVars* privateVars,
                                           CurrentLimiterSharedVars* sharedVars,
                                           zyl::timer::Countdown::Clock clock)
    : CurrentLimiterManaged(device::ChargingStrategyE::normal, privateVars, sharedVars, clock) {}

// A lowered limit applies at once, not only with the next increase step.
void CurrentLimiterNormal::_eventUpdate() {
    _boundAvailable();
    distributeAvailableCurrent();
}

void CurrentLimiterNormal::_reset() {
    m_increaseTimer.reset();
    m_sharedVars.get().m_availableI = 0.0f;
    m_sharedVars.get().m_mainCBBuffer = 0.0f;
    distributeAvailableCurrent();
}

void CurrentLimiterNormal::handleEnergymeterStatusUpdateEvent(const EnergymeterGet& ev) {
    if (ev.online()) {
        updateFromGrid(ev);
    } else {
        _handleOfflineMeter(ev, "[CurrentLimiterNormal]");
    }
    _clampNegativeAvailable("[CurrentLimiterNormal]");
    distributeAvailableCurrent();
}

// Eco

CurrentLimiterEco::CurrentLimiterEco(const CurrentLimiterPrivateVars* privateVars,
                                     CurrentLimiterSharedVars* sharedVars, zyl::timer::Countdown::Clock clock)
    : CurrentLimiterManaged(device::ChargingStrategyE::eco, privateVars, sharedVars, clock),
      m_lowSurplusTimer(zyl::time::Millis(LOW_SURPLUS_PERIOD_MS), clock) {}

void CurrentLimiterEco::_eventUpdate() {
    _boundAvailable();
    distributeAvailableCurrent();
}

void CurrentLimiterEco::_reset() {
    m_increaseTimer.stop();
    m_increaseTimer.expired();
    m_lowSurplusTimer.stop();
    m_lowSurplusTimer.expired();
    m_chargingPossible = false;
    m_sharedVars.get().m_availableI = 0.0f;
    m_sharedVars.get().m_mainCBBuffer = 0.0f;
    distributeAvailableCurrent();
}

void CurrentLimiterEco::handleEnergymeterStatusUpdateEvent(const EnergymeterGet& ev) {
    CurrentLimiterSharedVars& shared = m_sharedVars.get();
    if (ev.online()) {
        const float surplus = -getGridIOCurrent(ev.status.measurement.value());
        if (!m_chargingPossible) {
            if (surplus >= kMinChargingCurrent) {
                m_chargingPossible = true;
                shared.m_availableI = 0.0f;
            }
        } else if (surplus >= 0.0f) {
            // The surplus is back: a later import starts a new low-surplus period.
            m_lowSurplusTimer.stop();
            const float step = _nextIncreaseStep(surplus);
            if (step >= kIncreaseStep) {
                LOG_DEBUG("[CurrentLimiterEco] Incrementing available current by: {}", step);
                _raiseAvailable(step);
            }
        } else if (shared.m_availableI > kMinChargingCurrent) {
            shared.m_availableI -= std::min(-surplus, shared.m_availableI - kMinChargingCurrent);
        } else {
            m_lowSurplusTimer.check();
            if (m_lowSurplusTimer.expired()) {
                m_chargingPossible = false;
                shared.m_availableI = 0.0f;
            } else if (!m_lowSurplusTimer.running()) {
                m_lowSurplusTimer.reset();
            }
        }
    } else {
        _handleOfflineMeter(ev, "[CurrentLimiterEco]");
    }
    _clampNegativeAvailable("[CurrentLimiterEco]");
    distributeAvailableCurrent();
}

}  // namespace kesl
