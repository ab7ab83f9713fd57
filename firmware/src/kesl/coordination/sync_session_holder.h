#pragma once

#include <cstdint>
#include <memory>

#include "zyl/string.h"

namespace kesl::coordination {

class StationCoordinationService;
class SyncSessionManager;
class TopologicalGroupSyncManager;

// The process's one sync session manager: created on first use (from any thread) and kept
// until the process ends. The start-up wiring and the coordination start endpoint reach it
// only through here.
SyncSessionManager& processSyncSessionManager();
// The same manager as a shared reference: the coordination service holds one, and so does
// whoever uses the manager after reading it from the service.
std::shared_ptr<SyncSessionManager> const& sharedProcessSyncSessionManager();

// The directory of the media files offered to and received from peers, under the root prefix.
zyl::String syncMediaDirectory();

// Gives the process's manager the station id, the topological group, the service and the
// media directory, registers the SYNC_* receivers on the service and attaches the manager to
// it. Safe to call again (each coordination start does).
SyncSessionManager& attachSyncSessionManager(StationCoordinationService& service,
                                             zyl::String const& stationId, uint64_t topologicalGroupId);

// The receivers of the seven SYNC_* types: each parses its message and hands it to the
// manager the service holds.
void registerSyncMessageHandlers(StationCoordinationService& service);

// Config data of a session in the JSON of the topological sync payloads: the provider collects
// a type's payload from `sync`'s providers, the applier hands a received one to its appliers
// (adding and updating, never deleting what the target holds).
void installTopologicalConfigData(SyncSessionManager& manager, TopologicalGroupSyncManager& sync);

// Start-up wiring: attaches the process's manager with the service's station id and group
// and installs the config-data provider and applier.
void wireSyncSessions(StationCoordinationService& service);

}  // namespace kesl::coordination
