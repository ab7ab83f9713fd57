#include "kesl/current_limiter/current_consumer_base.h"

namespace kesl {

namespace {

constexpr unsigned int kUnconfiguredPhaseCount = 1;
constexpr float kUnconfiguredNominalVoltage = 230.0f;

void notifyLimiter() {
    if (CurrentLimiterPort* port = currentLimiterSlot().get()) {
        port->eventUpdate();
    }
}

}  // namespace

unsigned int CurrentConsumerBase::getPriority() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_priority;
}

float CurrentConsumerBase::getRequestedPower() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_requestedPower;
}

float CurrentConsumerBase::getAvailablePower() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_availablePower;
}

void CurrentConsumerBase::setPriority(unsigned int priority) {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_priority = priority;
    }
    notifyLimiter();
}

void CurrentConsumerBase::setRequestedPower(float watts) {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_requestedPower = watts;
    }
    notifyLimiter();
}

void CurrentConsumerBase::setAvailablePower(float watts) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_availablePower = watts;
}

PortSlot<CurrentLimiterPort>& currentLimiterSlot() {
    static PortSlot<CurrentLimiterPort> slot;
    return slot;
}

namespace limiter {

unsigned int phaseCount() {
    CurrentLimiterPort* port = currentLimiterSlot().get();
    return port != nullptr ? port->phaseCount() : kUnconfiguredPhaseCount;
}

float nominalVoltage() {
    CurrentLimiterPort* port = currentLimiterSlot().get();
    return port != nullptr ? port->nominalVoltage() : kUnconfiguredNominalVoltage;
}

bool consumerRegistered(CurrentConsumerBase& consumer) {
    CurrentLimiterPort* port = currentLimiterSlot().get();
    return port != nullptr && port->consumerRegistered(consumer);
}

void registerConsumer(CurrentConsumerBase& consumer) {
    if (CurrentLimiterPort* port = currentLimiterSlot().get()) {
        port->registerConsumer(consumer);
    }
}

void unregisterConsumer(CurrentConsumerBase& consumer) {
    if (CurrentLimiterPort* port = currentLimiterSlot().get()) {
        port->unregisterConsumer(consumer);
    } else {
        consumer.setAvailablePower(0.0f);
    }
}

}  // namespace limiter

}  // namespace kesl
