/*
 * Connects the group current sharing to the rest of the station: what the manager sends goes out
 * through the coordination service, what peers send comes back in through message handlers, and
 * the resulting current ends at the limiter. Wiring fills in the manager's settings, sources and
 * callbacks first, then registers the receivers, then attaches the manager to the service, and
 * enables it last. Unwiring stops the manager before it detaches it and clears the service's
 * handlers. Both broadcasts and receivers use the service's energy group id, read anew for each
 * message.
 */
#include "kesl/coordination/group_current_wiring.h"

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kesl/coordination/discovery_server.h"
#include "kesl/coordination/group_current_limit_manager.h"
#include "kesl/coordination/group_messages.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_records.h"
#include "log/logging.h"
#include "zyl/fs.h"
#include "zyl/mutex.h"

using json = nlohmann::json;

namespace kesl::coordination {

namespace {

// A receiver of one message type: parse, keep only the own energy group, log, hand to the
// attached manager.
template <typename Message, typename Log, typename Deliver>
void receive(StationCoordinationService& service, MessageTypeE type, char const* parseError, Log log,
             Deliver deliver) {
    // Gives false for a message that does not read or belongs to another energy group; neither
    // reaches the log call or the manager. True means it was handed on, not that the manager
    // accepted it, since the result of deliver is not looked at.
    service.setMessageHandler(type, [&service, parseError, log, deliver](json const& raw, zyl::String const&) {
        Message message;
        if (!message.deserialize(raw)) {
            logUnreadable(message, parseError);
            return false;
        }
        if (message.energyGroupId != service.energyGroupId()) return false;
        log(message);
        // The manager is obtained through the service on each message, so the handler itself
        // captures no reference to it.
        service.withGroupCurrentLimitManager([&](GroupCurrentLimitManager& manager) { deliver(manager, message); });
        return true;
    });
}

// Takes the message by value because the election passes it as const and the ids are written into
// the copy. Without them the comparison of energy groups in receive() on the other stations would
// not match.
template <typename Message>
json withGroups(StationCoordinationService& service, Message message) {
    message.topologicalGroupId = service.topologicalGroupId();
    message.energyGroupId = service.energyGroupId();
    return message.serialize();
}

}  // namespace

std::filesystem::path groupPartTablePath() { return zyl::fs::rootPath("/data/coordination/group_part_tables.json"); }

// The callbacks set here keep the service and the limiter by reference, so both must live for as
// long as the manager can call them.
void wireGroupCurrentLimit(StationCoordinationService& service, GroupCurrentLimitManager& manager,
                           kesl::CurrentLimitManager& limiter, kesl::DeviceGroupConfig const& group,
                           std::filesystem::path const& partTableFile) {
    manager.setCoordinationService(&service);
    manager.setPartTableFile(partTableFile);
    manager.setStationId(service.stationId());
    manager.setCurrentLimiter(&limiter);
    manager.setFailoverTimeout(group.failover_timeout_ms.value());
    // The group's members: the stations whose keys this station pins, but those last heard (in
    // the coordination table or by discovery) in another energy group. Not the stations seen
    // lately: a member that falls silent stays one, a peer removed from the list leaves at once.
    struct GroupsHeard {
        // Held for a whole run of the members source, because the map is updated and then read.
        // Entries are overwritten but never erased, so a station that goes silent keeps the last
        // energy group it was heard in.
        zyl::Mutex lock;
        std::map<std::string, uint64_t> energyGroup;
    };
    // Shared ownership lets the map outlive this function and carry over from one call to the
    // next. It also keeps the lambda copyable, as std::function requires, although a mutex member
    // is not.
    auto heard = std::make_shared<GroupsHeard>();
    manager.setMembers([&service, heard]() {
        zyl::LockGuard<zyl::Mutex> guard(heard->lock);
        for (json const& entry : kesl::KESLDiscoveryServer::instance().getSerializedResult()) {
            // An offline entry is skipped, so it does not replace what was heard earlier. An
            // online entry that names no group counts as group 0.
            if (entry.value("online", false)) {
                heard->energyGroup[entry.value("serial_number", std::string())] =
                    entry.value("energy_group_id", uint64_t{0});
            }
        }
        // Runs after discovery so that the coordination table wins: with 3 from discovery and 5
        // from the table, the station is recorded in 5.
        for (ConnectedStation const& station : service.getConnectedStationsVector()) {
            heard->energyGroup[station.stationId.c_str()] = station.energyGroupId;
        }
        const uint64_t energyGroup = service.energyGroupId();
        std::vector<zyl::String> out;
        for (json const& peer : service.trustedPeersJson()) {
            const std::string id = peer.value("station_id", std::string());
            auto const it = heard->energyGroup.find(id);
            // A pinned station never heard counts as a member. With own group 5, pinned A, B and
            // C, and A heard in 5 and B in 7, the result is A and C.
            if (it == heard->energyGroup.end() || it->second == energyGroup) out.emplace_back(id.c_str());
        }
        return out;
    });
    // A pause reaches the limiter as 0 A whatever the amps say: (16, true) enters cooperation at 0
    // A, (16, false) at 16 A.
    manager.setOnAllocation([&limiter](float amps, bool pause) { limiter.enterCooperation(pause ? 0.0f : amps); });
    // Only the change to disabled acts here; cooperation is entered by the allocation callback,
    // not by enabling.
    manager.setOnEnabledState([&limiter](bool enabled) {
        if (!enabled) limiter.leaveCooperation();
    });

    MasterElectionStateMachine& election = manager.election();
    election.setOnBroadcast([&service](ElectionBroadcastMessage const& message) {
        service.broadcastToEnergyGroup(withGroups(service, message));
    });
    election.setOnConflict([&service](ElectionConflictMessage const& message) {
        service.broadcastToEnergyGroup(withGroups(service, message));
    });
    election.setOnElectionComplete([](bool isMaster) {
        LOG_INFO("[GroupCurrentLimit] Elected as {}", isMaster ? "master" : "slave");
    });

    receive<ElectionBroadcastMessage>(
        service, MessageTypeE::ELECTION_BROADCAST, "ELECTION_BROADCAST",
        [](ElectionBroadcastMessage const& m) {
            LOG_DEBUG("StationCoordinationService: Received ELECTION_BROADCAST from {}: selNum={}, regIdx={}",
                      m.stationId, m.selectionNumber, m.regenerationIndex);
        },
        [](GroupCurrentLimitManager& target, ElectionBroadcastMessage const& m) { target.handleElectionBroadcast(m); });
    receive<ElectionConflictMessage>(
        service, MessageTypeE::ELECTION_CONFLICT, "ELECTION_CONFLICT",
        [](ElectionConflictMessage const& m) {
            LOG_DEBUG("StationCoordinationService: Received ELECTION_CONFLICT from {}: newRegIdx={}", m.stationId,
                      m.newRegenerationIndex);
        },
        [](GroupCurrentLimitManager& target, ElectionConflictMessage const& m) { target.handleElectionConflict(m); });
    receive<GroupSlaveStatusMessage>(
        service, MessageTypeE::GROUP_SLAVE_STATUS, "GROUP_SLAVE_STATUS",
        [](GroupSlaveStatusMessage const& m) {
            LOG_DEBUG("StationCoordinationService: Received GROUP_SLAVE_STATUS from {}: requested={}A, consumption={}A",
                      m.stationId, m.requestedAmps, m.currentConsumptionAmps);
        },
        [](GroupCurrentLimitManager& target, GroupSlaveStatusMessage const& m) { target.handleSlaveStatus(m); });
    receive<GroupPowerAllocationMessage>(
        service, MessageTypeE::GROUP_POWER_ALLOCATION, "GROUP_POWER_ALLOCATION",
        [](GroupPowerAllocationMessage const& m) {
            LOG_DEBUG("StationCoordinationService: Received GROUP_POWER_ALLOCATION: totalAvailable={}A, seq={}",
                      m.totalAvailableAmps, m.allocationSequence);
        },
        [](GroupCurrentLimitManager& target, GroupPowerAllocationMessage const& m) { target.handlePowerAllocation(m); });
    receive<GroupConfigSyncMessage>(
        service, MessageTypeE::GROUP_CONFIG_SYNC, "GROUP_CONFIG_SYNC",
        [](GroupConfigSyncMessage const& m) {
            LOG_DEBUG("StationCoordinationService: Received GROUP_CONFIG_SYNC from {}: strategy={}", m.stationId,
                      m.chargingStrategy);
        },
        [](GroupCurrentLimitManager& target, GroupConfigSyncMessage const& m) { target.handleConfigSync(m); });

    // This message arrives already parsed through a callback of its own, so it does not pass
    // through receive() and has to be cleared separately when unwiring.
    service.setOnCurrentAllocation([&service](CurrentAllocationMessage const& message) {
        service.withGroupCurrentLimitManager(
            [&](GroupCurrentLimitManager& target) { target.handleCurrentAllocation(message); });
    });

    // Attached even when the configuration leaves group limiting off, and it stays attached when
    // enable() fails, which is only logged.
    service.setGroupCurrentLimitManager(&manager);
    if (group.group_current_limit_enabled.value()) {
        if (!manager.enable(group.station_priority.value())) {
            LOG_WARN("[GroupCurrentLimit] Group current limiting could not be enabled");
        }
    }
}

void unwireGroupCurrentLimit(StationCoordinationService& service, GroupCurrentLimitManager& manager) {
    manager.stop();
    service.setGroupCurrentLimitManager(nullptr);
    service.setOnCurrentAllocation(nullptr);
    // Must name the same types as the receive() calls above: a type added only there would keep
    // its handler, and the reference to the service in it, after unwiring.
    for (MessageTypeE type : {MessageTypeE::ELECTION_BROADCAST, MessageTypeE::ELECTION_CONFLICT,
                              MessageTypeE::GROUP_SLAVE_STATUS, MessageTypeE::GROUP_POWER_ALLOCATION,
                              MessageTypeE::GROUP_CONFIG_SYNC}) {
        service.setMessageHandler(type, nullptr);
    }
}

}  // namespace kesl::coordination
