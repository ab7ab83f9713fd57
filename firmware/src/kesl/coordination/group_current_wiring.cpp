#include "kesl/coordination/group_current_wiring.h"

#include <nlohmann/json.hpp>

#include "kesl/coordination/discovery_server.h"
#include "kesl/coordination/group_current_limit_manager.h"
#include "kesl/coordination/group_messages.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_records.h"
#include "log/logging.h"

using json = nlohmann::json;

namespace kesl::coordination {

namespace {

// A receiver of one message type: parse, keep only the own energy group, log, hand to the
// attached manager.
template <typename Message, typename Log, typename Deliver>
void receive(StationCoordinationService& service, MessageTypeE type, char const* parseError, Log log,
             Deliver deliver) {
    service.setMessageHandler(type, [&service, parseError, log, deliver](json const& raw, zyl::String const&) {
        Message message;
        if (!message.deserialize(raw)) {
            logUnreadable(message, parseError);
            return false;
        }
        if (message.energyGroupId != service.energyGroupId()) return false;
        log(message);
        service.withGroupCurrentLimitManager([&](GroupCurrentLimitManager& manager) { deliver(manager, message); });
        return true;
    });
}

template <typename Message>
json withGroups(StationCoordinationService& service, Message message) {
    message.topologicalGroupId = service.topologicalGroupId();
    message.energyGroupId = service.energyGroupId();
    return message.serialize();
}

}  // namespace

void wireGroupCurrentLimit(StationCoordinationService& service, GroupCurrentLimitManager& manager,
                           kesl::CurrentLimitManager& limiter, kesl::DeviceGroupConfig const& group) {
    manager.setCoordinationService(&service);
    manager.setStationId(service.stationId());
    manager.setCurrentLimiter(&limiter);
    manager.setFailoverTimeout(group.failover_timeout_ms.value());
    // The group's stations: those discovery hears online in the energy group, and those in the
    // coordination table.
    manager.setListedStations([&service]() {
        std::vector<zyl::String> out;
        const uint64_t energyGroup = service.energyGroupId();
        for (json const& entry : kesl::KESLDiscoveryServer::instance().getSerializedResult()) {
            if (entry.value("online", false) && entry.value("energy_group_id", uint64_t{0}) == energyGroup) {
                out.emplace_back(entry.value("serial_number", std::string()).c_str());
            }
        }
        for (ConnectedStation const& station : service.getConnectedStationsVector()) {
            if (station.energyGroupId == energyGroup) out.push_back(station.stationId);
        }
        return out;
    });
    manager.setOnAllocation([&limiter](float amps, bool pause) { limiter.enterCooperation(pause ? 0.0f : amps); });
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

    service.setOnCurrentAllocation([&service](CurrentAllocationMessage const& message) {
        service.withGroupCurrentLimitManager(
            [&](GroupCurrentLimitManager& target) { target.handleCurrentAllocation(message); });
    });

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
    for (MessageTypeE type : {MessageTypeE::ELECTION_BROADCAST, MessageTypeE::ELECTION_CONFLICT,
                              MessageTypeE::GROUP_SLAVE_STATUS, MessageTypeE::GROUP_POWER_ALLOCATION,
                              MessageTypeE::GROUP_CONFIG_SYNC}) {
        service.setMessageHandler(type, nullptr);
    }
}

}  // namespace kesl::coordination
