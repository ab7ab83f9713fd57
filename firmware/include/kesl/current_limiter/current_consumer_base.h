#pragma once

#include "kesl/port_slot.h"
#include "zyl/mutex.h"

namespace kesl {

// One consumer of the local current limiter: it requests power and is granted some.
// Lock order: limiter, then consumer; a consumer never holds its mutex while calling the
// limiter.
class CurrentConsumerBase {
public:
    CurrentConsumerBase() = default;
    virtual ~CurrentConsumerBase() = default;
    CurrentConsumerBase(const CurrentConsumerBase&) = delete;
    CurrentConsumerBase& operator=(const CurrentConsumerBase&) = delete;

    unsigned int getPriority() const;
    float getRequestedPower() const;  // W
    float getAvailablePower() const;  // W; 0 while unregistered

    // Store the value, then let the limiter redistribute.
    void setPriority(unsigned int priority);
    void setRequestedPower(float watts);
    // Called by the limiter; triggers nothing.
    void setAvailablePower(float watts);

private:
    mutable zyl::Mutex m_mutex;
    unsigned int m_priority = 0;
    float m_requestedPower = 0.0f;
    float m_availablePower = 0.0f;
};

// What consumers need of the local current limiter. The current limit manager installs
// itself in currentLimiterSlot(); while the slot is empty the installation has one phase at
// 230 V and nothing is registered, so every consumer is granted 0 W.
class CurrentLimiterPort {
public:
    virtual ~CurrentLimiterPort() = default;

    // Read under the limiter's lock.
    virtual unsigned int phaseCount() const = 0;
    virtual float nominalVoltage() const = 0;

    virtual bool consumerRegistered(CurrentConsumerBase& consumer) const = 0;
    virtual void registerConsumer(CurrentConsumerBase& consumer) = 0;
    // Also sets the consumer's available power to 0.
    virtual void unregisterConsumer(CurrentConsumerBase& consumer) = 0;
    // The active strategy redistributes.
    virtual void eventUpdate() = 0;
};

PortSlot<CurrentLimiterPort>& currentLimiterSlot();

// The slot's values, or those of an unconfigured limiter when it is empty.
namespace limiter {
unsigned int phaseCount();
float nominalVoltage();
bool consumerRegistered(CurrentConsumerBase& consumer);
void registerConsumer(CurrentConsumerBase& consumer);
void unregisterConsumer(CurrentConsumerBase& consumer);
}  // namespace limiter

}  // namespace kesl
