#pragma once

#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kesl/cp/cp_event.h"
#include "kesl/cp/internal_id.h"
#include "kesl/port_slot.h"
#include "zyl/error.h"
#include "zyl/optional.h"
#include "zyl/time.h"

namespace kesl::cp {

// What the board drivers need of the charge-point manager. The manager installs itself in
// cpManagerSlot(); while the slot is empty, events go nowhere and nothing is recorded.
class CPManagerPort {
public:
    virtual ~CPManagerPort() = default;

    // Handles one event. May call back into the vendor layers on the caller's thread, so the
    // caller holds none of its own locks.
    virtual void handleCPEvent(CPEventData const& event) = 0;

    // Under the manager's lock: the registry entry of `id` takes `energyWh` (when given) as its
    // energy reading and `seenAt` (uptime) as its last-seen time. Unknown ids change nothing.
    virtual void updateCPContact(InternalId id, zyl::Optional<float> const& energyWh,
                                 zyl::time::TimeValue seenAt) = 0;

    // Ends the charge point's session, clears its LED zone, releases the id, drops the record.
    virtual void unregisterCP(InternalId id) = 0;

    // Writes every key of each object into the vendor configuration of its charge point (pairs
    // with unknown ids are skipped), then saves "charging_points"; the save's result.
    virtual zyl::ErrorE updateVendorConfigsAndSave(
        std::vector<std::pair<InternalId, nlohmann::json>> const& configs) = 0;
};

PortSlot<CPManagerPort>& cpManagerSlot();

}  // namespace kesl::cp
