#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "kesl/current_limiter/current_consumer_base.h"
#include "kesl/enums/kesl_enums.h"
#include "zyl/less.h"

namespace kesl {

// Strategy value of the Cooperation strategy; the strategy text converter prints it "unknown".
inline constexpr device::ChargingStrategyE COOPERATION_STRATEGY = static_cast<device::ChargingStrategyE>(100);

// The limits; owned by the current limit manager, read-only for the strategies.
struct CurrentLimiterPrivateVars {
    float m_mainCBIMax = 0.0f;        // A, main circuit breaker
    float m_chrgCBIMax = 0.0f;        // A, the charger's own breaker
    float m_userILimit = 0.0f;        // A
    float m_externILimit = 0.0f;      // A, set by protocol services
    float m_ocppILimit = 100000.0f;   // A; 100000 means no cap
    uint64_t m_phaseCount = 1;        // never 0
    float m_nominalVoltage = 230.0f;  // V, phase voltage
};

// Owned by the current limit manager, written by the strategies.
struct CurrentLimiterSharedVars {
    float m_availableI = 0.0f;    // A per phase, to distribute
    float m_mainCBBuffer = 0.0f;  // A, last headroom below the main breaker
    std::set<CurrentConsumerBase*, zyl::Less<CurrentConsumerBase*>> m_consumers;
};

// Base of the charging strategies. Every operation runs with the manager's mutex held.
class CurrentLimiterCommon {
public:
    CurrentLimiterCommon(device::ChargingStrategyE strategy, const CurrentLimiterPrivateVars* privateVars,
                         CurrentLimiterSharedVars* sharedVars);
    virtual ~CurrentLimiterCommon() = default;
    CurrentLimiterCommon(const CurrentLimiterCommon&) = delete;
    CurrentLimiterCommon& operator=(const CurrentLimiterCommon&) = delete;

    virtual void _eventUpdate() = 0;
    virtual void _reset() = 0;

    device::ChargingStrategyE getStrategy() const { return m_strategy; }

    // A: the smallest of the main breaker, the charger breaker, the user, external and OCPP limits.
    float getMaxAllowedCurrent() const;
    // A: the reserve kept below the main breaker.
    static float _getMainCBIMinBuf() { return 3.0f; }
    // A: the main breaker less its reserve, 0 when the breaker is below the reserve.
    float _getMainCBIMax() const;

    // Shares m_availableI among the consumers in priority order: at most availableI / 6 A of
    // them are served, each with the smaller of its request and the fair share of what is left.
    void distributeAvailableCurrent();

protected:
    device::ChargingStrategyE m_strategy;
    std::reference_wrapper<const CurrentLimiterPrivateVars> m_privateVars;
    std::reference_wrapper<CurrentLimiterSharedVars> m_sharedVars;
};

}  // namespace kesl
