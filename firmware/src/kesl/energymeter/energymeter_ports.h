#pragma once

#include <vector>

#include "kesl/cp/cp_records.h"
#include "kesl/cp/internal_id.h"
#include "kesl/port_slot.h"
#include "zyl/function.h"
#include "zyl/optional.h"
#include "zyl/string.h"

namespace kesl {

// What the meter manager needs of the charge-point manager, which installs itself in
// energymeterCPSlot(); while the slot is empty there are no charge points to pair with.
class EnergymeterCPPort {
public:
    virtual ~EnergymeterCPPort() = default;

    // Under the manager's lock: the LED zone index of every registered charge point.
    virtual std::vector<zyl::Optional<uint32_t>> chargePointLedZones() const = 0;
    // Under the manager's lock: runs `edit` on the live status of `cp`; false, without running
    // it, when `cp` is not registered.
    virtual bool editChargePointStatus(cp::InternalId cp,
                                       const zyl::Function<void(cp::general::GeneralStatus&)>& edit) = 0;
    // Adds (true) or releases (false) the named emergency-pause claim on `cp`; unknown ids
    // change nothing. Called with no lock of the meter manager held.
    virtual void setEmergencyPause(cp::InternalId cp, bool pause, const zyl::String& reason) = 0;
};

PortSlot<EnergymeterCPPort>& energymeterCPSlot();

// What the meter manager needs of the device configuration, which the device manager
// installs in energymeterDeviceSlot(); while the slot is empty no meter is the main one.
class EnergymeterDevicePort {
public:
    virtual ~EnergymeterDevicePort() = default;

    // The device configuration's "main_energymeter_internal_id".
    virtual zyl::Optional<cp::InternalId> mainEnergymeterId() const = 0;
};

PortSlot<EnergymeterDevicePort>& energymeterDeviceSlot();

}  // namespace kesl
