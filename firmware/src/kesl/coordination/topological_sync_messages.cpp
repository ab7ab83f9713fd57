/*
 * Turns the sync records and the two sync messages into JSON and back. Records convert themselves,
 * and a message first lets its base class handle the common fields, then adds or reads its own. In
 * a data message the data type picks the one payload that is written or read, so it has to be
 * known before the payload is touched. The payload can also travel without the message around it,
 * through the same key table and the same reader. Reading updates objects in place, so a failed
 * read can leave some fields already changed.
 */
#include "kesl/coordination/topological_sync_messages.h"

#include <string>

#include "kesl/coordination/message_fields.h"

using json = nlohmann::json;

namespace kesl::coordination {

using namespace fields;

namespace {

// A nested record: absent keeps it, any other value must read as the record.
template <typename Record>
bool readRecord(json const& object, char const* key, Record& out) {
    auto const it = object.find(key);
    // An absent key counts as success and leaves `out` alone. A present value that is not an
    // object fails, because the record's own deserialize tests for that first.
    return it == object.end() || out.deserialize(*it);
}

}  // namespace

json SyncRFIDCard::serialize() const {
    // nlohmann::json builds an object from this list because each inner pair starts with a string;
    // a pair without a string key would turn the whole result into an array.
    return {{"uid", text(uid)},         {"name", text(name)},     {"added_at", addedAt},
            {"expire_at", expireAt}, {"active", active}, {"expires", expires}};
}

bool SyncRFIDCard::deserialize(json const& in) {
    // The chain stops at the first key that fails, so later keys are not looked at and keep their
    // old values.
    return in.is_object() && readText(in, "uid", uid) && readText(in, "name", name) &&
           readNumber(in, "added_at", addedAt) && readNumber(in, "expire_at", expireAt) &&
           readBool(in, "active", active) && readBool(in, "expires", expires);
}

json SyncTimer::serialize() const {
    return {{"id", id},
            {"start_hour", startHour},
            {"start_minute", startMinute},
            {"stop_hour", stopHour},
            {"stop_minute", stopMinute},
            {"day_of_week", dayOfWeek},
            {"enable", enable},
            {"name", text(name)}};
}

bool SyncTimer::deserialize(json const& in) {
    return in.is_object() && readNumber(in, "id", id) && readNarrow(in, "start_hour", startHour) &&
           readNarrow(in, "start_minute", startMinute) && readNarrow(in, "stop_hour", stopHour) &&
           readNarrow(in, "stop_minute", stopMinute) && readNarrow(in, "day_of_week", dayOfWeek) &&
           readBool(in, "enable", enable) && readText(in, "name", name);
}

// The uint8_t channels are stored as JSON numbers, not as characters: r = 255 is written as 255.
json SyncLEDColor::serialize() const { return {{"state", text(state)}, {"r", r}, {"g", g}, {"b", b}}; }

bool SyncLEDColor::deserialize(json const& in) {
    return in.is_object() && readText(in, "state", state) && readNarrow(in, "r", r) && readNarrow(in, "g", g) &&
           readNarrow(in, "b", b);
}

json SyncLEDConfig::serialize() const {
    return {{"colors", writeRecords(colors)}, {"brightness_max", brightnessMax}, {"brightness_auto", brightnessAuto}};
}

bool SyncLEDConfig::deserialize(json const& in) {
    if (!in.is_object()) return false;
    // No result is taken from readRecords, so the colours cannot fail the record; only the two
    // brightness keys can. The object test has to come before this lookup by key.
    readRecords(in, "colors", colors);
    return readNarrow(in, "brightness_max", brightnessMax) && readBool(in, "brightness_auto", brightnessAuto);
}

json SyncDeviceConfig::serialize() const {
    return {{"auto_authorize", autoAuthorize},
            {"charging_strategy", text(chargingStrategy)},
            {"phase_count", phaseCount},
            {"grid_frequency", gridFrequency},
            {"grid_voltage", gridVoltage}};
}

bool SyncDeviceConfig::deserialize(json const& in) {
    return in.is_object() && readBool(in, "auto_authorize", autoAuthorize) &&
           readText(in, "charging_strategy", chargingStrategy) && readNarrow(in, "phase_count", phaseCount) &&
           readNarrow(in, "grid_frequency", gridFrequency) && readNarrow(in, "grid_voltage", gridVoltage);
}

json SyncDisplayContentItem::serialize() const {
    return {{"name", text(name)}, {"mime_type", text(mimeType)}, {"url", text(url)},
            {"size", size},       {"checksum", text(checksum)}};
}

bool SyncDisplayContentItem::deserialize(json const& in) {
    return in.is_object() && readText(in, "name", name) && readText(in, "mime_type", mimeType) &&
           readText(in, "url", url) && readNumber(in, "size", size) && readText(in, "checksum", checksum);
}

json SyncDisplayContent::serialize() const {
    return {{"items", writeRecords(items)}, {"display_time_sec", displayTimeSec}};
}

bool SyncDisplayContent::deserialize(json const& in) {
    if (!in.is_object()) return false;
    readRecords(in, "items", items);
    return readNarrow(in, "display_time_sec", displayTimeSec);
}

json TopologicalSyncRequestMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    // Started as an explicit array because a default json is null: with no requested types this
    // writes [], whereas null would be passed over by the array test in deserialize.
    json types = json::array();
    for (SyncDataTypeE type : requestedTypes) types.push_back(text(syncDataTypeToString(type)));
    out["requested_types"] = std::move(types);
    out["request_full_sync"] = requestFullSync;
    return out;
}

bool TopologicalSyncRequestMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    // A value that the base class accepts without its being an object is accepted here as well,
    // and the fields below keep what they hold.
    if (!in.is_object()) return true;
    // A value that is not an array is ignored rather than refused, unlike a wrong element inside
    // an array.
    if (auto const it = in.find("requested_types"); it != in.end() && it->is_array()) {
        // Collected in a local list so that a bad element cannot leave a half-read request: for
        // ["timers", 5] the 5 returns false and requestedTypes still holds its earlier content. An
        // empty array does replace the list, with nothing.
        std::vector<SyncDataTypeE> types;
        for (json const& element : *it) {
            // This test must precede get_ref, which throws when the element is not a string.
            if (!element.is_string()) return false;
            types.push_back(stringToSyncDataType(text(element.get_ref<std::string const&>())));
        }
        requestedTypes = std::move(types);
    }
    return readBool(in, "request_full_sync", requestFullSync);
}

// These names must stay equal to the literals in readPayload. syncPayloadFromJson wraps a payload
// under the name given here, and if the two differed, the reader would take the payload as absent
// and still report success.
char const* syncPayloadKey(SyncDataTypeE type) {
    switch (type) {
        case SyncDataTypeE::RFID_CARDS:
            return "rfid_cards";
        case SyncDataTypeE::LED_COLORS:
            return "led_config";
        case SyncDataTypeE::TIMERS:
            return "timers";
        case SyncDataTypeE::DEVICE_CONFIG:
            return "device_config";
        case SyncDataTypeE::DISPLAY_CONTENT:
            return "display_content";
        default:
            return nullptr;
    }
}

json syncPayloadToJson(TopologicalSyncDataMessage const& message) {
    switch (message.dataType) {
        case SyncDataTypeE::RFID_CARDS:
            return writeRecords(message.rfidCards);
        case SyncDataTypeE::LED_COLORS:
            return message.ledConfig.serialize();
        case SyncDataTypeE::TIMERS:
            return writeRecords(message.timers);
        case SyncDataTypeE::DEVICE_CONFIG:
            return message.deviceConfig.serialize();
        case SyncDataTypeE::DISPLAY_CONTENT:
            return message.displayContent.serialize();
        default:
            // A null value, for types that have no payload.
            return json();
    }
}

namespace {

// Reads the payload key of the message's type from `object`.
bool readPayload(json const& object, TopologicalSyncDataMessage& message) {
    // The two list types report success whatever the key holds, since bad elements are skipped and
    // a non-array keeps the old list. The three record types pass on the result of their record.
    switch (message.dataType) {
        case SyncDataTypeE::RFID_CARDS:
            readRecords(object, "rfid_cards", message.rfidCards);
            return true;
        case SyncDataTypeE::LED_COLORS:
            return readRecord(object, "led_config", message.ledConfig);
        case SyncDataTypeE::TIMERS:
            readRecords(object, "timers", message.timers);
            return true;
        case SyncDataTypeE::DEVICE_CONFIG:
            return readRecord(object, "device_config", message.deviceConfig);
        case SyncDataTypeE::DISPLAY_CONTENT:
            return readRecord(object, "display_content", message.displayContent);
        default:
            return true;
    }
}

}  // namespace

bool syncPayloadFromJson(json const& payload, TopologicalSyncDataMessage& message) {
    // The caller sets message.dataType beforehand; it decides how the payload is read. With a type
    // that has no key, the call succeeds and changes nothing.
    char const* key = syncPayloadKey(message.dataType);
    if (key == nullptr) return true;
    // Wraps the bare payload in a one-key object so that the message reader serves here too: for
    // TIMERS, an array becomes {"timers": [...]}. The payload is copied into that object.
    return readPayload(json{{key, payload}}, message);
}

json TopologicalSyncDataMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["data_type"] = text(syncDataTypeToString(dataType));
    out["sync_version"] = syncVersion;
    out["is_full_sync"] = isFullSync;
    out["is_last_chunk"] = isLastChunk;
    out["chunk_index"] = chunkIndex;
    out["total_chunks"] = totalChunks;
    // Types without a key, such as NONE, get no payload entry at all rather than a null one.
    if (char const* key = syncPayloadKey(dataType)) out[key] = syncPayloadToJson(*this);
    return out;
}

bool TopologicalSyncDataMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    // Read ahead of the payload because readPayload switches on dataType. Without this key the
    // type already held stays in force; on a new message that is NONE, so no payload is read.
    if (auto const it = in.find("data_type"); it != in.end()) {
        if (!it->is_string()) return false;
        dataType = stringToSyncDataType(text(it->get_ref<std::string const&>()));
    }
    // The payload comes last in the chain, so a version, flag or chunk number that fails to read
    // returns false before any payload field is changed.
    return readNumber(in, "sync_version", syncVersion, false, &refusedKey) &&
           readBool(in, "is_full_sync", isFullSync) && readBool(in, "is_last_chunk", isLastChunk) &&
           readNarrow(in, "chunk_index", chunkIndex, &refusedKey) &&
           readNarrow(in, "total_chunks", totalChunks, &refusedKey) && readPayload(in, *this);
}

}  // namespace kesl::coordination
