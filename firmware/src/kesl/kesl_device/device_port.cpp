/*
 * Routes free-function calls to whichever DevicePort sits in one process-wide slot, so callers
 * need no reference to the device model; with no port there, a sync version is 0 and a tombstone
 * is dropped.
 */
#include "kesl/kesl_device/device_port.h"

namespace kesl {

PortSlot<DevicePort>& devicePortSlot() {
    // Built on the first call, so use during static initialisation in another source file is
    // possible.
    static PortSlot<DevicePort> slot;
    return slot;
}

uint64_t nextSyncVersion() {
    DevicePort* device = devicePortSlot().get();
    return device != nullptr ? device->nextSyncVersion() : 0;
}

namespace {

void addTombstone(char const* entityType, cp::InternalId const& id) {
    if (DevicePort* device = devicePortSlot().get()) {
        device->addTombstone(entityType, id);
    }
}

}  // namespace

void addEvseTombstone(cp::InternalId const& id) { addTombstone("evse", id); }
void addTimerTombstone(cp::InternalId const& id) { addTombstone("timer", id); }
void addRfidCardTombstone(cp::InternalId const& id) { addTombstone("rfid_card", id); }
void addEnergymeterTombstone(cp::InternalId const& id) { addTombstone("energymeter", id); }
void addRfidCardReaderTombstone(cp::InternalId const& id) { addTombstone("rfid_card_reader", id); }

}  // namespace kesl
