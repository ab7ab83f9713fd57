#pragma once

#include <cstdint>

#include "kesl/cp/internal_id.h"
#include "kesl/port_slot.h"
#include "zyl/string.h"

namespace kesl {

// What the drivers and the timer list need of the device model. The device manager installs
// itself in devicePortSlot(); while the slot is empty, auto authorisation is off, sync
// versions are 0 and tombstones are not recorded.
class DevicePort {
public:
    virtual ~DevicePort() = default;

    // No authorisation timer is active and the device's auto-authorise flag is set.
    virtual bool autoAuthorize() const = 0;
    // Advances the device's data sync version, persists it and returns it.
    virtual uint64_t nextSyncVersion() = 0;
    // Records a deleted entity ("evse", "timer", ...) for the data sync and persists the list.
    virtual void addTombstone(zyl::String const& entityType, cp::InternalId const& id) = 0;
};

PortSlot<DevicePort>& devicePortSlot();

// Through the slot: 0 and nothing recorded while it is empty.
uint64_t nextSyncVersion();
// A deleted charge point, authorisation timer, RFID card, energy meter or card reader.
void addEvseTombstone(cp::InternalId const& id);
void addTimerTombstone(cp::InternalId const& id);
void addRfidCardTombstone(cp::InternalId const& id);
void addEnergymeterTombstone(cp::InternalId const& id);
void addRfidCardReaderTombstone(cp::InternalId const& id);

}  // namespace kesl
