#pragma once

#include <cstdint>

#include "kesl/led/led_zone.h"
#include "kesl/port_slot.h"
#include "zyl/optional.h"

namespace kesl {

// What the charge-point manager needs of the LED manager, which installs itself in
// ledEffectSlot(); while the slot is empty no effect is shown.
class LEDEffectPort {
public:
    virtual ~LEDEffectPort() = default;

    // Sets the persistent effect of the zone; nothing when `zone` is empty.
    virtual void setPersistentEffectIfZoned(zyl::Optional<uint32_t> const& zone,
                                            PersistentEffectE effect) = 0;
    // Starts a temporary effect on the zone; nothing when `zone` is empty.
    virtual void setTemporaryEffectIfZoned(zyl::Optional<uint32_t> const& zone, TemporaryEffectE effect) = 0;
};

PortSlot<LEDEffectPort>& ledEffectSlot();

// The slot's operations; nothing while the slot is empty.
namespace led {
void setPersistentEffectIfZoned(zyl::Optional<uint32_t> const& zone, PersistentEffectE effect);
void setTemporaryEffectIfZoned(zyl::Optional<uint32_t> const& zone, TemporaryEffectE effect);
}  // namespace led

}  // namespace kesl
