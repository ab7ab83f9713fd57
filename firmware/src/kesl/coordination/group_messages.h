#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/coordination/coordination_messages.h"
#include "zyl/less.h"
#include "zyl/string.h"

namespace kesl::coordination {

// Messages of the master election and of the group current share. serialize() writes every
// payload key; deserialize() reads the present keys (numbers from any JSON number that fits the
// field, booleans and texts only from their own kind), replaces an array only by an array, skips
// record elements that do not read, and fails on a text array holding a non-string. A number
// that does not fit its field, also inside a record, fails the message and is named in
// refusedKey. The records' deserialize() names such a key in `refused` when given.

// One station's election announcement.
class ElectionBroadcastMessage : public CoordinationMessageBase {
public:
    ElectionBroadcastMessage() : CoordinationMessageBase(MessageTypeE::ELECTION_BROADCAST) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    uint64_t selectionNumber = 0;
    uint32_t regenerationIndex = 0;
    bool isMaster = false;
};

// Sent by a station that found its number shared: every holder moves to the new index.
class ElectionConflictMessage : public CoordinationMessageBase {
public:
    ElectionConflictMessage() : CoordinationMessageBase(MessageTypeE::ELECTION_CONFLICT) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    uint64_t conflictingNumber = 0;
    uint32_t newRegenerationIndex = 0;
    std::vector<zyl::String> conflictingStationIds;  // the sender included
};

// A numbered part table of the group: each listed station's part of the breaker (A) while the
// group is split; a station not listed has none. Numbers from 1 to MAX_NUMBER: the next
// proposal's number (one above the highest heard) never wraps.
struct PartTable {
    static constexpr size_t MAX_PARTS = 64;
    static constexpr uint64_t MAX_NUMBER = UINT64_MAX - 1;

    nlohmann::json serialize() const;
    // An object with "number" and a "parts" array of {"station_id", "part_amps"}; fails on any
    // other shape, a number above MAX_NUMBER, a part that is negative or does not fit, more than
    // MAX_PARTS parts or a station listed twice (the first refused key in `refused`).
    bool deserialize(nlohmann::json const& json, char const** refused = nullptr);
    bool operator==(PartTable const& other) const { return number == other.number && parts == other.parts; }

    uint64_t number = 0;
    std::map<zyl::String, float, zyl::Less<zyl::String>> parts;
};

// A slave's demand, reported to the master.
class GroupSlaveStatusMessage : public CoordinationMessageBase {
public:
    GroupSlaveStatusMessage() : CoordinationMessageBase(MessageTypeE::GROUP_SLAVE_STATUS) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    uint32_t stationPriority = 100;  // lower numbers are served first
    float minRequiredAmps = 6.0f;
    float requestedAmps = 0.0f;
    float currentConsumptionAmps = 0.0f;
    uint32_t activeConsumers = 0;
    bool isCharging = false;
    // "part_table_number" (the table in force, 0 for none) and "part_table_heard" (the highest
    // table number held, proposed or in force). Absent from an older peer; a value that does not
    // read (above PartTable::MAX_NUMBER included) leaves the field empty and names its key in
    // tableUnreadable, the rest of the message still reads.
    std::optional<uint64_t> partTableInForce;
    std::optional<uint64_t> partTableHeard;
    char const* tableUnreadable = nullptr;
    // "applied_allocation_sequence": the number of the last allocation list of its master the
    // station applied (0 for none yet). Absent from an older peer; a value that does not read
    // leaves it empty and sets sequenceUnreadable, the rest of the message still reads.
    std::optional<uint64_t> appliedAllocationSequence;
    bool sequenceUnreadable = false;
};

struct StationPowerAllocation {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json, char const** refused = nullptr);

    zyl::String stationId;
    float allocatedAmps = 0.0f;
    bool pauseCharging = false;
    // "station_priority", written when the master knows it: every station learns the priorities
    // of the whole group, which it needs for the stations' parts in a split.
    std::optional<uint32_t> priority;
};

// The master's division of the group current, one entry per station in station-id order.
class GroupPowerAllocationMessage : public CoordinationMessageBase {
public:
    GroupPowerAllocationMessage() : CoordinationMessageBase(MessageTypeE::GROUP_POWER_ALLOCATION) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    float totalAvailableAmps = 0.0f;
    uint64_t allocationSequence = 0;  // from 1
    std::vector<StationPowerAllocation> allocations;
    // The master's part table in force ("part_table") and the one it proposes while not every
    // station holds it ("proposed_part_table"). A table that does not read is left empty and its
    // key named in tableUnreadable; the rest of the message still reads.
    std::optional<PartTable> partTable;
    std::optional<PartTable> proposedPartTable;
    char const* tableUnreadable = nullptr;
};

struct EnergymeterSyncConfig {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json, char const** refused = nullptr);

    zyl::String type;
    zyl::String address;
    uint32_t pollIntervalMs = 1000;
    bool enabled = true;
};

// A master's group settings.
class GroupConfigSyncMessage : public CoordinationMessageBase {
public:
    GroupConfigSyncMessage() : CoordinationMessageBase(MessageTypeE::GROUP_CONFIG_SYNC) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    uint32_t chargingStrategy = 0;
    bool chargingRestoration = false;
    float mainCbCurrentMax = 0.0f;
    uint32_t inputPhaseCount = 3;
    EnergymeterSyncConfig energymeterConfig;
};

struct ConnectorCurrentStatus {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json, char const** refused = nullptr);

    uint32_t connectorId = 0;
    float currentConsumptionAmps = 0.0f;
    float requestedCurrentAmps = 0.0f;
    float allocatedCurrentAmps = 0.0f;
    float maxCurrentAmps = 0.0f;
    bool isCharging = false;
};

// A station's per-connector current report.
class CurrentStatusReportMessage : public CoordinationMessageBase {
public:
    CurrentStatusReportMessage() : CoordinationMessageBase(MessageTypeE::CURRENT_STATUS_REPORT) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    float totalCurrentConsumptionAmps = 0.0f;
    float totalRequestedCurrentAmps = 0.0f;
    std::vector<ConnectorCurrentStatus> connectors;
};

struct ConnectorCurrentAllocation {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json, char const** refused = nullptr);

    uint32_t connectorId = 0;
    float allocatedCurrentAmps = 0.0f;
};

// Per-connector limits for one station. Unlike the other record arrays, an element of the
// wrong kind fails the whole message.
class CurrentAllocationMessage : public CoordinationMessageBase {
public:
    CurrentAllocationMessage() : CoordinationMessageBase(MessageTypeE::CURRENT_ALLOCATION) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    zyl::String targetStationId;
    float groupMaxCurrentAmps = 0.0f;
    std::vector<ConnectorCurrentAllocation> allocations;
};

}  // namespace kesl::coordination
