#include "kesl/kesl_device/device_port.h"

namespace kesl {

PortSlot<DevicePort>& devicePortSlot() {
    static PortSlot<DevicePort> slot;
    return slot;
}

uint64_t nextSyncVersion() {
    DevicePort* device = devicePortSlot().get();
    return device != nullptr ? device->nextSyncVersion() : 0;
}

void addEvseTombstone(cp::InternalId const& id) {
    if (DevicePort* device = devicePortSlot().get()) {
        device->addTombstone("evse", id);
    }
}

}  // namespace kesl
