#include "kesl/led/led_effect_port.h"

namespace kesl {

PortSlot<LEDEffectPort>& ledEffectSlot() {
    static PortSlot<LEDEffectPort> slot;
    return slot;
}

namespace led {

void setPersistentEffectIfZoned(zyl::Optional<uint32_t> const& zone, PersistentEffectE effect) {
    if (LEDEffectPort* port = ledEffectSlot().get()) {
        port->setPersistentEffectIfZoned(zone, effect);
    }
}

void setTemporaryEffectIfZoned(zyl::Optional<uint32_t> const& zone, TemporaryEffectE effect) {
    if (LEDEffectPort* port = ledEffectSlot().get()) {
        port->setTemporaryEffectIfZoned(zone, effect);
    }
}

}  // namespace led

}  // namespace kesl
