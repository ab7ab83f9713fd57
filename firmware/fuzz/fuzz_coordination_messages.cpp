// Coordination messages from peer stations: the input is taken as a JSON text and read by
// every message class of the election, group current, topological sync and sync sessions.
// No input breaks a reader, and a message that was read writes a JSON text that reads back
// to the same message.
//
// The same input also drives one station's group current manager: an array is a sequence of
// steps (a message object by its "type", or a number of milliseconds that pass in worker
// turns), anything else one step. After every step the current the station applies is finite,
// at least 0 and at most the group breaker, and as master its offers plus what it keeps back
// for stations that do not report stay within the breaker.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "kesl/coordination/group_current_limit_manager.h"
#include "kesl/coordination/group_messages.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/coordination/sync_session_messages.h"
#include "kesl/coordination/topological_sync_messages.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_records.h"

namespace {

using namespace kesl::coordination;

template <typename Message>
void roundTrip(const nlohmann::json& input, const char* name) {
    Message first;
    if (!first.deserialize(input)) return;
    const nlohmann::json written = first.serialize();
    Message second;
    kesl::fuzz::check(second.deserialize(written), name, written.dump());
    kesl::fuzz::check(second.serialize() == written, name, written.dump());
}

constexpr float kBreaker = 20.0f;
// Beyond float rounding of the shares.
constexpr float kSlack = 0.01f;

// Station S1 (selection number 1000) of energy group 7, with a 20 A breaker; the test drives
// its clock and its turns.
class GroupStation {
public:
    GroupStation() {
        kesl::DeviceGroupConfig group;
        group.energy_group_id.set(7);
        m_service.initialize(group);
        m_service.setStationId("S1");
        m_limiter.setChrgCBIMax(32);
        m_limiter.setMainCBIMax(kBreaker);
        m_limiter.setUserILimit(16);
        m_limiter.setExternILimit(16);
        m_manager.setCoordinationService(&m_service);
        m_manager.setCurrentLimiter(&m_limiter);
        m_manager.setStationId("S1");
        m_manager.setOnAllocation([this](float amps, bool) { m_applied = amps; });
        m_manager.enable(50);
    }

    void step(const nlohmann::json& input) {
        if (input.is_number_unsigned()) {
            const uint64_t ms = std::min<uint64_t>(input.get<uint64_t>(), 120000);
            for (uint64_t done = 0; done < ms; done += 500) {
                m_clock += 500;
                m_manager.turn();
            }
        } else if (input.is_object() && input.contains("type") && input["type"].is_string()) {
            deliver(input, input["type"].get<std::string>());
        }
        check();
    }

private:
    template <typename Message, typename Handle>
    void read(const nlohmann::json& input, Handle handle) {
        Message message;
        if (message.deserialize(input)) (m_manager.*handle)(message);
    }
    void deliver(const nlohmann::json& input, const std::string& type) {
        using M = GroupCurrentLimitManager;
        if (type == "ELECTION_BROADCAST") read<ElectionBroadcastMessage>(input, &M::handleElectionBroadcast);
        if (type == "ELECTION_CONFLICT") read<ElectionConflictMessage>(input, &M::handleElectionConflict);
        if (type == "GROUP_SLAVE_STATUS") read<GroupSlaveStatusMessage>(input, &M::handleSlaveStatus);
        if (type == "GROUP_POWER_ALLOCATION")
            read<GroupPowerAllocationMessage>(input, &M::handlePowerAllocation);
        if (type == "CURRENT_ALLOCATION") read<CurrentAllocationMessage>(input, &M::handleCurrentAllocation);
    }
    void check() {
        const nlohmann::json status = m_manager.getStatus();
        kesl::fuzz::check(std::isfinite(m_applied) && m_applied >= 0.0f && m_applied <= kBreaker,
                          "applied current out of range:", std::to_string(m_applied));
        if (!status.value("is_master", false)) return;
        double offered = 0.0;
        for (const nlohmann::json& slave : status["slave_stations"])
            offered += slave["allocated_amps"].get<double>();
        const double kept = m_manager.keptBack();
        kesl::fuzz::check(
            std::isfinite(offered) && offered >= 0.0 && kept >= 0.0 && offered + kept <= kBreaker + kSlack,
            "offers and holds beyond the breaker:", status.dump() + " kept back " + std::to_string(kept));
    }

    int64_t m_clock = 1767000000000;
    kesl::coordination::StationCoordinationService m_service{[this] { return m_clock; }};
    kesl::CurrentLimitManager m_limiter;
    GroupCurrentLimitManager m_manager{[this] { return m_clock; }, [] { return uint64_t{1000}; }, 3600000};
    float m_applied = 0.0f;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesl::fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json input = nlohmann::json::parse(data, data + size, nullptr, false);
    if (input.is_discarded()) return 0;
    roundTrip<ElectionBroadcastMessage>(input, "election broadcast");
    roundTrip<ElectionConflictMessage>(input, "election conflict");
    roundTrip<GroupSlaveStatusMessage>(input, "group slave status");
    roundTrip<GroupPowerAllocationMessage>(input, "group power allocation");
    roundTrip<GroupConfigSyncMessage>(input, "group config sync");
    roundTrip<CurrentStatusReportMessage>(input, "current status report");
    roundTrip<CurrentAllocationMessage>(input, "current allocation");
    roundTrip<TopologicalSyncRequestMessage>(input, "topological sync request");
    roundTrip<TopologicalSyncDataMessage>(input, "topological sync data");
    roundTrip<SyncInitMessage>(input, "sync init");
    roundTrip<SyncAuthResponseMessage>(input, "sync auth response");
    roundTrip<SyncDataHeaderMessage>(input, "sync data header");
    roundTrip<SyncDataChunkMessage>(input, "sync data chunk");
    roundTrip<SyncDataAckMessage>(input, "sync data ack");
    roundTrip<SyncCompleteMessage>(input, "sync complete");
    roundTrip<SyncResultMessage>(input, "sync result");
    TopologicalSyncDataMessage payload;
    if (syncPayloadFromJson(input, payload)) (void)syncPayloadToJson(payload);
    GroupStation station;
    if (input.is_array()) {
        for (const nlohmann::json& step : input) station.step(step);
    } else {
        station.step(input);
    }
    return 0;
}
