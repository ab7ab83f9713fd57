#pragma once

#include <filesystem>

namespace kesl {
class CurrentLimitManager;
struct DeviceGroupConfig;
}  // namespace kesl

namespace kesl::coordination {

class GroupCurrentLimitManager;
class StationCoordinationService;

// Connects the group current limit manager to the station: the coordination service to send
// through (election messages carry both group ids), the station id, the group's members (the
// pinned peers not heard in another energy group), the local current limiter (an allocation
// turns its cooperation mode on with the allocated current, 0 A on a pause; disabling clears
// the limit, ends cooperation and brings the saved strategy back), the receivers of the election
// and group messages, the manager attached to the service, and the group's part tables kept in
// `partTableFile` (none: in memory only). Enables group limiting with the station's priority
// when the group settings ask for it.
void wireGroupCurrentLimit(StationCoordinationService& service, GroupCurrentLimitManager& manager,
                           kesl::CurrentLimitManager& limiter, kesl::DeviceGroupConfig const& group,
                           std::filesystem::path const& partTableFile = {});

// The station's part table file in its data folder (under the root prefix).
std::filesystem::path groupPartTablePath();

// Stops the manager's worker and detaches it from the service.
void unwireGroupCurrentLimit(StationCoordinationService& service, GroupCurrentLimitManager& manager);

}  // namespace kesl::coordination
