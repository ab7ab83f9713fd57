#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "drivers/led/color.h"
#include "kesl/led/led_effects.h"
#include "zyl/error.h"
#include "zyl/optional.h"
#include "zyl/string.h"
#include "zyl/time.h"

namespace kesl {

enum class PersistentEffectE : uint32_t {
    None = 0,
    AuthorizationRequired = 1,
    AuthorizationNotRequired = 2,
    Charging = 3,
    ChargingDone = 4,
    VehicleConnected = 5,
    CannotAuthorizeError = 6,
    Init = 7,
    GeneralError = 8,
    EnergymeterOffline = 9,
    RFIDReaderOffline = 10,
    TimerIdle = 11,
    InsufficientCurrent = 12,
};

enum class TemporaryEffectE : uint32_t {
    None = 0,
    RFIDAccepted = 1,
    RFIDRejected = 2,
    Identify = 3,
};

zyl::String persistentEffectToString(const PersistentEffectE& effect);
zyl::String temporaryEffectToString(const TemporaryEffectE& effect);

// The zone states that have a configurable colour, in the order of the configuration keys.
enum class LEDColorE : uint32_t {
    AuthorizationRequired = 0,
    AuthorizationNotRequired,
    Charging,
    ChargingDone,
    VehicleConnected,
    CannotAuthorizeError,
    Init,
    RFIDRejected,
    RFIDAccepted,
    GeneralError,
    EnergymeterOffline,
    RFIDReaderOffline,
    TimerIdle,
    InsufficientCurrent,
};
inline constexpr size_t LED_COLOR_COUNT = 14;

// A run of consecutive LEDs of the frame with a z-index, showing one persistent effect and,
// for a short time on top of it, one temporary effect.
class LEDZone {
public:
    LEDZone(uint32_t ledOffset, uint32_t ledCount, uint32_t zIndex);

    uint32_t ledOffset() const { return m_ledOffset; }
    uint32_t ledCount() const { return m_ledCount; }
    uint32_t zIndex() const { return m_zIndex; }
    PersistentEffectE persistentEffect() const { return m_persistentEffect; }
    TemporaryEffectE temporaryEffect() const { return m_temporaryEffect; }
    bool builtin() const { return m_builtin; }

    void setGeometry(uint32_t ledOffset, uint32_t ledCount, uint32_t zIndex);
    void setBuiltin(bool builtin) { m_builtin = builtin; }

    // Stores the effect and restarts it from its beginning (None only clears).
    void setPersistentEffect(PersistentEffectE effect, zyl::time::TimeValue now);
    void setPersistentEffect(PersistentEffectE effect);
    void setTemporaryEffect(TemporaryEffectE effect, zyl::time::TimeValue now);
    void setTemporaryEffect(TemporaryEffectE effect);

    // Backward reverses the Charging and Init snakes; the TimerIdle snake always runs forward.
    void setReverse(bool reverse);
    bool reverse() const { return m_charging.reverse(); }
    // The configured colour of one state into the effects that show it.
    void setColor(LEDColorE state, const zyl::color::RGB& color);

    // Draws the zone into the frame: Overflow (nothing drawn) when it does not fit.
    zyl::ErrorE update(zyl::color::RGBA* frame, size_t frameSize, zyl::time::TimeValue now);
    zyl::ErrorE update(zyl::color::RGBA* frame, size_t frameSize);

    // The effect object behind an effect value; null for None.
    zyl::driver::led::LEDStripEffectBase* effectFor(PersistentEffectE effect);
    zyl::driver::led::LEDStripEffectBase* effectFor(TemporaryEffectE effect);
    const zyl::driver::led::LEDStripEffectBase* effectFor(PersistentEffectE effect) const;
    const zyl::driver::led::LEDStripEffectBase* effectFor(TemporaryEffectE effect) const;

private:
    PersistentEffectE m_persistentEffect = PersistentEffectE::None;
    TemporaryEffectE m_temporaryEffect = TemporaryEffectE::None;
    uint32_t m_ledOffset;
    uint32_t m_ledCount;
    uint32_t m_zIndex;
    bool m_builtin = false;

    effects::LEDEffectAuthRequired m_authRequired;
    effects::LEDEffectAuthNotRequired m_authNotRequired;
    effects::LEDEffectCharging m_charging;
    effects::LEDEffectChargingDone m_chargingDone;
    effects::LEDEffectEVConnected m_evConnected;
    effects::LEDEffectGeneralError m_cannotAuthorizeError;
    effects::LEDEffectInit m_init;
    effects::LEDEffectRFIDRejected m_rfidRejected;
    effects::LEDEffectRFIDAccepted m_rfidAccepted;
    effects::LEDEffectIdentify m_identify;
    effects::LEDEffectGeneralError m_generalError;
    effects::LEDEffectEnergymeterOffline m_energymeterOffline;
    effects::LEDEffectRFIDOffline m_rfidOffline;
    effects::LEDEffectFreeCharging m_freeCharging;
    effects::LEDEffectInsufficientCurrent m_insufficientCurrent;
};

// A JSON unsigned integer below 4294967295 gives that zone index; anything else none.
zyl::Optional<uint32_t> parseLedZoneIndex(const nlohmann::json& value);
// The index as a JSON number, none as null.
nlohmann::json encodeLedZoneIndex(const zyl::Optional<uint32_t>& index);

}  // namespace kesl
