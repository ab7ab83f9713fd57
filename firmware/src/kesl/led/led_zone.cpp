/*
 * Picks and draws the LED effect of one zone. Setting a persistent or temporary effect stores its
 * enum value and restarts the effect object that effectFor maps to it; update() then lets that
 * object draw into the zone's slice of the frame. A running temporary effect hides the persistent
 * one, and once it has ended update() clears it and falls back to the persistent effect in the
 * same call. The effect objects are members of the zone and are reused at each restart. Two
 * helpers at the end convert a zone index to and from JSON.
 */
#include "kesl/led/led_zone.h"

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"
#include "log/logging.h"

namespace kesl {

using zyl::driver::led::LEDStripEffectBase;

zyl::String persistentEffectToString(const PersistentEffectE& effect) {
    switch (effect) {
        case PersistentEffectE::None: return "None";
        case PersistentEffectE::AuthorizationRequired: return "AuthorizationRequired";
        case PersistentEffectE::AuthorizationNotRequired: return "AuthorizationNotRequired";
        case PersistentEffectE::Charging: return "Charging";
        case PersistentEffectE::ChargingDone: return "ChargingDone";
        case PersistentEffectE::VehicleConnected: return "VehicleConnected";
        case PersistentEffectE::CannotAuthorizeError: return "CannotAuthorizeError";
        case PersistentEffectE::Init: return "Init";
        case PersistentEffectE::GeneralError: return "GeneralError";
        case PersistentEffectE::EnergymeterOffline: return "EnergymeterOffline";
        case PersistentEffectE::RFIDReaderOffline: return "RFIDReaderOffline";
        case PersistentEffectE::TimerIdle: return "TimerIdle";
        case PersistentEffectE::InsufficientCurrent: return "InsufficientCurrent";
    }
    // Reached only by a value outside the enumerators, such as one cast from a raw integer.
    return "";
}

zyl::String temporaryEffectToString(const TemporaryEffectE& effect) {
    switch (effect) {
        case TemporaryEffectE::None: return "None";
        case TemporaryEffectE::RFIDAccepted: return "RFIDAccepted";
        case TemporaryEffectE::RFIDRejected: return "RFIDRejected";
        case TemporaryEffectE::Identify: return "Identify";
    }
    return "";
}

namespace {

void setUp(LEDStripEffectBase& effect, float period, bool loop) {
    effect.setPeriod(period);
    effect.setLoop(loop);
}

}  // namespace

LEDZone::LEDZone(uint32_t ledOffset, uint32_t ledCount, uint32_t zIndex)
    : m_ledOffset(ledOffset), m_ledCount(ledCount), m_zIndex(zIndex) {
    // Persistent effects loop until another one replaces them; the three temporary ones do not,
    // which is what lets update() find them ended and drop them. Nothing is started here: both
    // effect values begin as None.
    setUp(m_authRequired, 1.0f, true);
    setUp(m_authNotRequired, 1.0f, true);
    setUp(m_charging, 2.5f, true);
    setUp(m_chargingDone, 2.0f, true);
    setUp(m_evConnected, 1.0f, true);
    // Shares its class with m_generalError but is a separate object, so the two states keep their
    // own colour and their own period, 1.0 here against 2.0.
    setUp(m_cannotAuthorizeError, 1.0f, true);
    setUp(m_init, 3.5f, true);
    setUp(m_rfidRejected, 0.6f, false);
    setUp(m_rfidAccepted, 0.4f, false);
    setUp(m_identify, 1.8f, false);
    setUp(m_generalError, 2.0f, true);
    setUp(m_energymeterOffline, 1.0f, true);
    setUp(m_rfidOffline, 1.0f, true);
    setUp(m_freeCharging, 2.5f, true);
    setUp(m_insufficientCurrent, 1.0f, true);
}

// Takes the values unchecked, as no frame is known here; update() tests the fit at each draw. The
// current effects are not restarted.
void LEDZone::setGeometry(uint32_t ledOffset, uint32_t ledCount, uint32_t zIndex) {
    m_ledOffset = ledOffset;
    m_ledCount = ledCount;
    m_zIndex = zIndex;
}

void LEDZone::setPersistentEffect(PersistentEffectE effect, zyl::time::TimeValue now) {
    m_persistentEffect = effect;
    // None maps to null, so there is nothing to start. For other values the object is rewound
    // first, so setting the effect that is already shown plays it again from its beginning.
    if (LEDStripEffectBase* object = effectFor(effect)) {
        object->reset();
        object->start(now);
    }
}

void LEDZone::setPersistentEffect(PersistentEffectE effect) { setPersistentEffect(effect, zyl::time::getUpTime()); }

// Leaves m_persistentEffect alone, which is how update() knows what to return to when this effect
// ends.
void LEDZone::setTemporaryEffect(TemporaryEffectE effect, zyl::time::TimeValue now) {
    m_temporaryEffect = effect;
    if (LEDStripEffectBase* object = effectFor(effect)) {
        object->reset();
        object->start(now);
    }
}

void LEDZone::setTemporaryEffect(TemporaryEffectE effect) { setTemporaryEffect(effect, zyl::time::getUpTime()); }

void LEDZone::setReverse(bool reverse) {
    // The casts give the braced list a single element type; the members are of different classes,
    // and the loop could not deduce a type from their bare addresses.
    for (LEDStripEffectBase* effect :
         {static_cast<LEDStripEffectBase*>(&m_authRequired), static_cast<LEDStripEffectBase*>(&m_authNotRequired),
          static_cast<LEDStripEffectBase*>(&m_charging), static_cast<LEDStripEffectBase*>(&m_chargingDone),
          static_cast<LEDStripEffectBase*>(&m_cannotAuthorizeError), static_cast<LEDStripEffectBase*>(&m_init),
          static_cast<LEDStripEffectBase*>(&m_rfidRejected), static_cast<LEDStripEffectBase*>(&m_rfidAccepted),
          static_cast<LEDStripEffectBase*>(&m_generalError),
          static_cast<LEDStripEffectBase*>(&m_energymeterOffline)}) {
        effect->setReverse(reverse);
    }
}

// The mapping is spelled out because LEDColorE numbers its states differently from the effect
// enums: Charging is 2 here but 3 in PersistentEffectE. Identify has no entry, so its colour
// cannot be set through this method.
void LEDZone::setColor(LEDColorE state, const zyl::color::RGB& color) {
    switch (state) {
        case LEDColorE::AuthorizationRequired: m_authRequired.setColor(color); break;
        case LEDColorE::AuthorizationNotRequired: m_authNotRequired.setColor(color); break;
        case LEDColorE::Charging: m_charging.setColor(color); break;
        case LEDColorE::ChargingDone: m_chargingDone.setColor(color); break;
        case LEDColorE::VehicleConnected: m_evConnected.setColor(color); break;
        case LEDColorE::CannotAuthorizeError: m_cannotAuthorizeError.setColor(color); break;
        case LEDColorE::Init: m_init.setColor(color); break;
        case LEDColorE::RFIDRejected: m_rfidRejected.setColor(color); break;
        case LEDColorE::RFIDAccepted: m_rfidAccepted.setColor(color); break;
        case LEDColorE::GeneralError: m_generalError.setColor(color); break;
        case LEDColorE::EnergymeterOffline: m_energymeterOffline.setColor(color); break;
        case LEDColorE::RFIDReaderOffline: m_rfidOffline.setColor(color); break;
        case LEDColorE::TimerIdle: m_freeCharging.setColor(color); break;
        case LEDColorE::InsufficientCurrent: m_insufficientCurrent.setColor(color); break;
    }
}

LEDStripEffectBase* LEDZone::effectFor(PersistentEffectE effect) {
    // The cast to const selects the const overload; without it this method would call itself
    // forever. Dropping const from the result is valid because the zone itself is not const here.
    return const_cast<LEDStripEffectBase*>(static_cast<const LEDZone*>(this)->effectFor(effect));
}

LEDStripEffectBase* LEDZone::effectFor(TemporaryEffectE effect) {
    return const_cast<LEDStripEffectBase*>(static_cast<const LEDZone*>(this)->effectFor(effect));
}

const LEDStripEffectBase* LEDZone::effectFor(PersistentEffectE effect) const {
    switch (effect) {
        case PersistentEffectE::None: return nullptr;
        case PersistentEffectE::AuthorizationRequired: return &m_authRequired;
        case PersistentEffectE::AuthorizationNotRequired: return &m_authNotRequired;
        case PersistentEffectE::Charging: return &m_charging;
        case PersistentEffectE::ChargingDone: return &m_chargingDone;
        case PersistentEffectE::VehicleConnected: return &m_evConnected;
        case PersistentEffectE::CannotAuthorizeError: return &m_cannotAuthorizeError;
        case PersistentEffectE::Init: return &m_init;
        case PersistentEffectE::GeneralError: return &m_generalError;
        case PersistentEffectE::EnergymeterOffline: return &m_energymeterOffline;
        case PersistentEffectE::RFIDReaderOffline: return &m_rfidOffline;
        case PersistentEffectE::TimerIdle: return &m_freeCharging;
        case PersistentEffectE::InsufficientCurrent: return &m_insufficientCurrent;
    }
    return nullptr;
}

const LEDStripEffectBase* LEDZone::effectFor(TemporaryEffectE effect) const {
    switch (effect) {
        case TemporaryEffectE::None: return nullptr;
        case TemporaryEffectE::RFIDAccepted: return &m_rfidAccepted;
        case TemporaryEffectE::RFIDRejected: return &m_rfidRejected;
        case TemporaryEffectE::Identify: return &m_identify;
    }
    return nullptr;
}

zyl::ErrorE LEDZone::update(zyl::color::RGBA* frame, size_t frameSize, zyl::time::TimeValue now) {
    // Summed in 64 bits because two 32-bit values can wrap: offset 4294967290 with count 10 gives
    // 4294967300 here, but would give 4 in 32 bits and pass the test.
    if (static_cast<uint64_t>(m_ledOffset) + m_ledCount > frameSize) {
        return zyl::ErrorE::Overflow;
    }
    zyl::color::RGBA* leds = frame + m_ledOffset;
    if (m_temporaryEffect != TemporaryEffectE::None) {
        LEDStripEffectBase* temporary = effectFor(m_temporaryEffect);
        if (temporary != nullptr && temporary->running()) {
            temporary->update(leds, m_ledCount, now);
            // Returning here keeps the persistent effect from drawing over the temporary one.
            return zyl::ErrorE::Ok;
        }
        LOG_DEBUG("Effect {} ended", temporaryEffectToString(m_temporaryEffect));
        // Clearing without returning lets the persistent effect draw in this same call, so no
        // frame is skipped between the two.
        m_temporaryEffect = TemporaryEffectE::None;
    }
    if (m_persistentEffect == PersistentEffectE::None) {
        return zyl::ErrorE::Ok;
    }
    LEDStripEffectBase* persistent = effectFor(m_persistentEffect);
    if (persistent != nullptr && persistent->running()) {
        persistent->update(leds, m_ledCount, now);
    } else {
        LOG_DEBUG("Effect {} ended", persistentEffectToString(m_persistentEffect));
        // The frame is left untouched by the call that finds the effect ended, and by later calls
        // until a new effect is set.
        m_persistentEffect = PersistentEffectE::None;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE LEDZone::update(zyl::color::RGBA* frame, size_t frameSize) {
    return update(frame, frameSize, zyl::time::getUpTime());
}

zyl::Optional<uint32_t> parseLedZoneIndex(const nlohmann::json& value) {
    uint32_t index = 0;
    // The largest 32-bit value is refused even though it fits, so 4294967294 is the highest index
    // that can be returned. The read is tested first, since index means nothing after a failed
    // one.
    if (!config::readNumber(value, index, config::Fraction::Refuse) || index == 4294967295u) {
        return {};
    }
    return index;
}

nlohmann::json encodeLedZoneIndex(const zyl::Optional<uint32_t>& index) {
    if (!index) {
        // A null pointer converts to JSON null, which keeps "no zone" distinct from zone 0.
        return nullptr;
    }
    return *index;
}

}  // namespace kesl
