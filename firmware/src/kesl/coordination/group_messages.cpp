/*
 * Turns the election and group current messages, and the records inside them, into JSON and back.
 * A message builds on the base class's object when writing and lets the base read first when
 * reading, then handles its own keys. The number readers get refusedKey, so the caller can learn
 * from the message which key was refused. Part tables and the optional status numbers are read
 * apart: a bad one is noted in a field of its own and the message still succeeds. Most values are
 * read straight into the fields, so a message whose deserialize() failed may be half replaced.
 */
#include "kesl/coordination/group_messages.h"

#include "kesl/coordination/message_fields.h"

using json = nlohmann::json;

namespace kesl::coordination {

using namespace fields;

json ElectionBroadcastMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["selection_number"] = selectionNumber;
    out["regeneration_index"] = regenerationIndex;
    out["is_master"] = isMaster;
    return out;
}

bool ElectionBroadcastMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    // A non-object that the base accepts is no failure here: it holds no keys, so the fields keep
    // their values. The other messages do the same.
    if (!in.is_object()) return true;
    // The reads are chained with &&, so the first key that fails ends them: with a bad
    // regeneration_index, selectionNumber has already been replaced and isMaster has not. A
    // boolean of the wrong kind fails the message without naming a key, since only the number
    // readers get refusedKey.
    return readNumber(in, "selection_number", selectionNumber, false, &refusedKey) &&
           readNarrow(in, "regeneration_index", regenerationIndex, &refusedKey) &&
           readBool(in, "is_master", isMaster);
}

json ElectionConflictMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["conflicting_number"] = conflictingNumber;
    out["new_regeneration_index"] = newRegenerationIndex;
    out["conflicting_station_ids"] = writeTexts(conflictingStationIds);
    return out;
}

bool ElectionConflictMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    return readNumber(in, "conflicting_number", conflictingNumber, false, &refusedKey) &&
           readNarrow(in, "new_regeneration_index", newRegenerationIndex, &refusedKey) &&
           readTexts(in, "conflicting_station_ids", conflictingStationIds);
}

json PartTable::serialize() const {
    json list = json::array();
    for (auto const& [id, amps] : parts) list.push_back({{"station_id", text(id)}, {"part_amps", amps}});
    return {{"number", number}, {"parts", std::move(list)}};
}

// `number` and `parts` are overwritten while reading, so after a failure the table may mix old and
// new values; readTable() therefore reads into a table of its own.
bool PartTable::deserialize(json const& in, char const** refused) {
    if (!in.is_object() || !in.contains("number") || !readNumber(in, "number", number, false, refused)) return false;
    if (number > MAX_NUMBER) return refuse("number", refused);
    auto const list = in.find("parts");
    // The size is tested before an entry is read: 64 parts pass, 65 refuse the whole table.
    if (list == in.end() || !list->is_array() || list->size() > MAX_PARTS) return refuse("parts", refused);
    parts.clear();
    for (json const& entry : *list) {
        zyl::String id;
        // Starts negative so that an entry without part_amps is refused by the same test as a
        // negative part; 0 A is a valid part.
        float amps = -1.0f;
        if (!entry.is_object() || !entry.contains("station_id") || !readText(entry, "station_id", id) ||
            id.length() == 0) {
            return refuse("station_id", refused);
        }
        // emplace() runs last, so a refused value never enters the map. Its `second` is false for
        // a station already there: A with 10 A and then A with 16 A refuses the table, under
        // part_amps as well.
        if (!readFloat(entry, "part_amps", amps, refused) || amps < 0.0f || !parts.emplace(id, amps).second) {
            return refuse("part_amps", refused);
        }
    }
    return true;
}

namespace {

// An optional table key: absent leaves `out` empty; one that does not read too, named in `unreadable`.
void readTable(json const& in, char const* key, std::optional<PartTable>& out, char const*& unreadable) {
    auto const it = in.find(key);
    if (it == in.end()) return;
    // `out` is set only after a full read, so a half-read table never reaches the message. Of two
    // bad tables in one message the first key stays in `unreadable`.
    PartTable table;
    if (table.deserialize(*it)) {
        out = std::move(table);
    } else if (unreadable == nullptr) {
        unreadable = key;
    }
}

// An optional number key: absent leaves `out` empty; one that does not read or is above `max` too,
// named in `unreadable`.
void readOptionalNumber(json const& in, char const* key, std::optional<uint64_t>& out, char const*& unreadable,
                        uint64_t max = UINT64_MAX) {
    auto const it = in.find(key);
    if (it == in.end()) return;
    uint64_t read = 0;
    // The limit is inclusive: with PartTable::MAX_NUMBER only UINT64_MAX itself is turned down.
    // `out` is not cleared on a refusal, so it is empty afterwards only if the caller passed it
    // empty.
    if (readNumber(in, key, read) && read <= max) {
        out = read;
    } else if (unreadable == nullptr) {
        unreadable = key;
    }
}

}  // namespace

json GroupSlaveStatusMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["station_priority"] = stationPriority;
    out["min_required_amps"] = minRequiredAmps;
    out["requested_amps"] = requestedAmps;
    out["current_consumption_amps"] = currentConsumptionAmps;
    out["active_consumers"] = activeConsumers;
    out["is_charging"] = isCharging;
    // Left out when unknown, since 0 has a meaning of its own (no table in force, nothing applied
    // yet) and a receiver has to tell the two apart.
    if (partTableInForce) out["part_table_number"] = *partTableInForce;
    if (partTableHeard) out["part_table_heard"] = *partTableHeard;
    if (appliedAllocationSequence) out["applied_allocation_sequence"] = *appliedAllocationSequence;
    return out;
}

bool GroupSlaveStatusMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    if (!readNarrow(in, "station_priority", stationPriority, &refusedKey) ||
        !readFloat(in, "min_required_amps", minRequiredAmps, &refusedKey) ||
        !readFloat(in, "requested_amps", requestedAmps, &refusedKey) ||
        !readFloat(in, "current_consumption_amps", currentConsumptionAmps, &refusedKey) ||
        !readNarrow(in, "active_consumers", activeConsumers, &refusedKey) || !readBool(in, "is_charging", isCharging)) {
        return false;
    }
    readOptionalNumber(in, "part_table_number", partTableInForce, tableUnreadable, PartTable::MAX_NUMBER);
    readOptionalNumber(in, "part_table_heard", partTableHeard, tableUnreadable, PartTable::MAX_NUMBER);
    // A separate variable, so that a bad sequence sets just sequenceUnreadable and is not mistaken
    // for a bad table number in tableUnreadable.
    char const* unreadable = nullptr;
    readOptionalNumber(in, "applied_allocation_sequence", appliedAllocationSequence, unreadable);
    sequenceUnreadable = unreadable != nullptr;
    return true;
}

json StationPowerAllocation::serialize() const {
    json out = {{"station_id", text(stationId)}, {"allocated_amps", allocatedAmps}, {"pause_charging", pauseCharging}};
    if (priority) out["station_priority"] = *priority;
    return out;
}

// Whether a failure names a key decides what becomes of the list: a station_id or pause_charging
// of the wrong kind names none and costs this entry alone, while a current or priority that does
// not fit is named in `refused` and fails the message.
bool StationPowerAllocation::deserialize(json const& in, char const** refused) {
    if (!in.is_object() || !readText(in, "station_id", stationId) ||
        !readFloat(in, "allocated_amps", allocatedAmps, refused) || !readBool(in, "pause_charging", pauseCharging)) {
        return false;
    }
    if (!in.contains("station_priority")) return true;
    // Read into a local first, so a refused value leaves `priority` as it was instead of storing a
    // 0 that would look like a real priority.
    uint32_t read = 0;
    if (!readNarrow(in, "station_priority", read, refused)) return false;
    priority = read;
    return true;
}

json GroupPowerAllocationMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["total_available_amps"] = totalAvailableAmps;
    out["allocation_sequence"] = allocationSequence;
    out["allocations"] = writeRecords(allocations);
    if (partTable) out["part_table"] = partTable->serialize();
    if (proposedPartTable) out["proposed_part_table"] = proposedPartTable->serialize();
    return out;
}

bool GroupPowerAllocationMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    if (!readFloat(in, "total_available_amps", totalAvailableAmps, &refusedKey) ||
        !readNumber(in, "allocation_sequence", allocationSequence, false, &refusedKey)) {
        return false;
    }
    if (!readRecords(in, "allocations", allocations, refusedKey)) return false;
    // Read last and with no result to test: the allocations above stay usable even when a table is
    // bad.
    readTable(in, "part_table", partTable, tableUnreadable);
    readTable(in, "proposed_part_table", proposedPartTable, tableUnreadable);
    return true;
}

json EnergymeterSyncConfig::serialize() const {
    return {{"type", text(type)}, {"address", text(address)}, {"poll_interval_ms", pollIntervalMs}, {"enabled", enabled}};
}

bool EnergymeterSyncConfig::deserialize(json const& in, char const** refused) {
    // Unlike a list record, a non-object is accepted and leaves the settings as they are. A key of
    // the wrong kind inside an object does fail the message, as this is no list element that could
    // be skipped.
    if (!in.is_object()) return true;
    return readText(in, "type", type) && readText(in, "address", address) &&
           readNarrow(in, "poll_interval_ms", pollIntervalMs, refused) && readBool(in, "enabled", enabled);
}

json GroupConfigSyncMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["charging_strategy"] = chargingStrategy;
    out["charging_restoration"] = chargingRestoration;
    out["main_cb_current_max"] = mainCbCurrentMax;
    out["input_phase_count"] = inputPhaseCount;
    out["energymeter_config"] = energymeterConfig.serialize();
    return out;
}

bool GroupConfigSyncMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    if (!readNarrow(in, "charging_strategy", chargingStrategy, &refusedKey) ||
        !readBool(in, "charging_restoration", chargingRestoration) ||
        !readFloat(in, "main_cb_current_max", mainCbCurrentMax, &refusedKey) ||
        !readNarrow(in, "input_phase_count", inputPhaseCount, &refusedKey)) {
        return false;
    }
    auto const meter = in.find("energymeter_config");
    return meter == in.end() || energymeterConfig.deserialize(*meter, &refusedKey);
}

json ConnectorCurrentStatus::serialize() const {
    return {{"connector_id", connectorId},
            {"current_consumption_amps", currentConsumptionAmps},
            {"requested_current_amps", requestedCurrentAmps},
            {"allocated_current_amps", allocatedCurrentAmps},
            {"max_current_amps", maxCurrentAmps},
            {"is_charging", isCharging}};
}

bool ConnectorCurrentStatus::deserialize(json const& in, char const** refused) {
    return in.is_object() && readNarrow(in, "connector_id", connectorId, refused) &&
           readFloat(in, "current_consumption_amps", currentConsumptionAmps, refused) &&
           readFloat(in, "requested_current_amps", requestedCurrentAmps, refused) &&
           readFloat(in, "allocated_current_amps", allocatedCurrentAmps, refused) &&
           readFloat(in, "max_current_amps", maxCurrentAmps, refused) &&
           readBool(in, "is_charging", isCharging);
}

json CurrentStatusReportMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["total_current_consumption_amps"] = totalCurrentConsumptionAmps;
    out["total_requested_current_amps"] = totalRequestedCurrentAmps;
    out["connectors"] = writeRecords(connectors);
    return out;
}

bool CurrentStatusReportMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    if (!readFloat(in, "total_current_consumption_amps", totalCurrentConsumptionAmps, &refusedKey) ||
        !readFloat(in, "total_requested_current_amps", totalRequestedCurrentAmps, &refusedKey)) {
        return false;
    }
    return readRecords(in, "connectors", connectors, refusedKey);
}

json ConnectorCurrentAllocation::serialize() const {
    return {{"connector_id", connectorId}, {"allocated_current_amps", allocatedCurrentAmps}};
}

// CurrentAllocationMessage treats any false from here as a failed message, whether or not a key is
// named.
bool ConnectorCurrentAllocation::deserialize(json const& in, char const** refused) {
    return in.is_object() && readNarrow(in, "connector_id", connectorId, refused) &&
           readFloat(in, "allocated_current_amps", allocatedCurrentAmps, refused);
}

json CurrentAllocationMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["target_station_id"] = text(targetStationId);
    out["group_max_current_amps"] = groupMaxCurrentAmps;
    out["allocations"] = writeRecords(allocations);
    return out;
}

bool CurrentAllocationMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    if (!readText(in, "target_station_id", targetStationId) ||
        !readFloat(in, "group_max_current_amps", groupMaxCurrentAmps, &refusedKey)) {
        return false;
    }
    auto const it = in.find("allocations");
    // A missing list, or a value that is no array, keeps the present allocations; an empty array
    // replaces them with none.
    if (it == in.end() || !it->is_array()) return true;
    // Collected apart and moved in at the end: if the second of three elements is a string, the
    // message fails and `allocations` is untouched, though targetStationId and groupMaxCurrentAmps
    // may already be replaced.
    std::vector<ConnectorCurrentAllocation> read;
    for (json const& element : *it) {
        ConnectorCurrentAllocation allocation;
        if (!allocation.deserialize(element, &refusedKey)) return false;
        read.push_back(allocation);
    }
    allocations = std::move(read);
    return true;
}

}  // namespace kesl::coordination
