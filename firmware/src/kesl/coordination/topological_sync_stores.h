#pragma once

#include <cstdint>

#include "zyl/string.h"

namespace kesl {
class DeviceManager;
class LEDStripManager;
}  // namespace kesl
namespace kesl::rfid {
class RFIDManager;
}

namespace kesl::coordination {

class StationCoordinationService;
class TopologicalGroupSyncManager;

// Where this station keeps the data its topological group shares.
struct TopologicalSyncStores {
    kesl::rfid::RFIDManager* cards = nullptr;  // the card store (adds and deletes go through it)
    bool timers = false;                       // the authorisation timers (AuthTimerManager)
    kesl::LEDStripManager* leds = nullptr;
    kesl::DeviceManager* device = nullptr;
};

// Registers with `manager` the provider and applier of every store given (a null or false
// member leaves its type unregistered; display content is never registered here):
// - cards: the stored cards; a received card is matched by uid and added or edited (name,
//   expiry, active); a full set also deletes the cards it does not hold;
// - timers: matched by their window (start, stop, weekdays), added or switched on or off; a
//   full set also deletes the windows it does not hold;
// - LED colours: the current colour of each state (named by its "led" key) and the brightness;
// - device config: charging strategy, phase count and nominal voltage; "auto_authorize" only
//   when config.json "group"."sync_auto_authorize" is true (false when absent).
// Appliers change nothing that already matches, and report false when a store refused a change.
void registerTopologicalSyncStores(TopologicalGroupSyncManager& manager, TopologicalSyncStores const& stores);

// Gives `manager` the versions kept in config.json "group"."topological_sync_versions" and
// makes it save every new version there.
void persistTopologicalSyncVersions(TopologicalGroupSyncManager& manager);

// The receivers of TOPOLOGICAL_SYNC_REQUEST and TOPOLOGICAL_SYNC_DATA on `service`: parse,
// own topological group only, then the manager's handlers with the sender's station id. A data
// message of a type whose payload key is missing or of another kind is refused as unreadable.
void attachTopologicalSyncReceivers(StationCoordinationService& service, TopologicalGroupSyncManager& manager);

// The process's wiring at coordination start: the process-wide manager gets `service`, the
// station id and the group, the process's stores and its kept versions, and `service` gets the
// receivers.
void initializeTopologicalSync(StationCoordinationService& service, zyl::String const& stationId,
                               uint64_t topologicalGroupId);

}  // namespace kesl::coordination
