#include "kesl/current_limiter/current_limiter_common.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "log/logging.h"

namespace kesl {

namespace {

constexpr float kMinChargingCurrent = 6.0f;  // A, the least a vehicle accepts

template <typename T>
T& checkedRef(T* p) {
    assert(p != nullptr);
    return *p;
}

struct Entry {
    CurrentConsumerBase* consumer;
    unsigned int priority;
};

}  // namespace

CurrentLimiterCommon::CurrentLimiterCommon(device::ChargingStrategyE strategy,
                                           const CurrentLimiterPrivateVars* privateVars,
                                           CurrentLimiterSharedVars* sharedVars)
    : m_strategy(strategy), m_privateVars(checkedRef(privateVars)), m_sharedVars(checkedRef(sharedVars)) {}

float CurrentLimiterCommon::getMaxAllowedCurrent() const {
    const CurrentLimiterPrivateVars& vars = m_privateVars.get();
    LOG_DEBUG(
        "m_privateVars.get().m_mainCBIMax: {}\nm_privateVars.get().m_chrgCBIMax: {}\n"
        "m_privateVars.get().m_userILimit: {}\nm_privateVars.get().m_externILimit: {}",
        vars.m_mainCBIMax, vars.m_chrgCBIMax, vars.m_userILimit, vars.m_externILimit);
    return std::min(
        {vars.m_mainCBIMax, vars.m_chrgCBIMax, vars.m_userILimit, vars.m_externILimit, vars.m_ocppILimit});
}

float CurrentLimiterCommon::_getMainCBIMax() const {
    const float mainCB = m_privateVars.get().m_mainCBIMax;
    return mainCB < _getMainCBIMinBuf() ? 0.0f : mainCB - _getMainCBIMinBuf();
}

void CurrentLimiterCommon::distributeAvailableCurrent() {
    const CurrentLimiterPrivateVars& vars = m_privateVars.get();
    float remainingI = m_sharedVars.get().m_availableI;
    const float voltage = vars.m_nominalVoltage;
    const float phases = static_cast<float>(vars.m_phaseCount);

    // Priorities are read once: a consumer may change its own while the list is sorted.
    std::vector<Entry> consumers;
    consumers.reserve(m_sharedVars.get().m_consumers.size());
    for (CurrentConsumerBase* consumer : m_sharedVars.get().m_consumers) {
        consumers.push_back({consumer, consumer->getPriority()});
    }
    std::sort(consumers.begin(), consumers.end(),
              [](const Entry& a, const Entry& b) { return a.priority < b.priority; });

    const size_t n = consumers.size();
    size_t k = 0;
    while (k < n && remainingI / static_cast<float>(k + 1) >= kMinChargingCurrent) {
        ++k;
    }
    LOG_DEBUG("Consumers to satisfy: {}/{}, availableI: {}", k, n, remainingI);

    for (const Entry& entry : consumers) {
        CurrentConsumerBase& consumer = *entry.consumer;
        if (remainingI <= 0.0f || k == 0) {
            consumer.setAvailablePower(0.0f);
            continue;
        }
        const float requestedPower = consumer.getRequestedPower();
        const float requestedI = requestedPower / (voltage * phases);
        const float fairShare = remainingI / static_cast<float>(k);
        LOG_DEBUG("consumer requestedPower: {}W ({}A), fairShare: {}A, remainingI: {}", requestedPower,
                  requestedI, fairShare, remainingI);
        if (remainingI < kMinChargingCurrent) {
            consumer.setAvailablePower(voltage * remainingI * phases);
            remainingI = 0.0f;
        } else {
            const float granted = std::min(requestedI, fairShare);
            consumer.setAvailablePower(voltage * granted * phases);
            remainingI -= granted;
        }
        --k;
    }
}

}  // namespace kesl
