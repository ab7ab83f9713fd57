/*
 * Translates message kinds and sync data kinds to their texts and back by a linear search through
 * two constant tables. Both directions read the same table, so a kind and its text cannot drift
 * apart, and a new enumerator needs one row here. A value or text without a row ends in the
 * fallback after the loop, not in an error.
 */
#include "kesl/coordination/message_type.h"

#include <cstring>
#include <utility>

namespace kesl::coordination {

namespace {

// UNKNOWN has no row, so its round trip runs through the two fallbacks: 0 gives "UNKNOWN", and
// that text matches nothing and gives 0 again.
constexpr std::pair<MessageTypeE, char const*> kNames[] = {
    {MessageTypeE::AUTH_CHALLENGE, "AUTH_CHALLENGE"},
    {MessageTypeE::AUTH_RESPONSE, "AUTH_RESPONSE"},
    {MessageTypeE::STATION_ANNOUNCE, "STATION_ANNOUNCE"},
    {MessageTypeE::CURRENT_STATUS_REPORT, "CURRENT_STATUS_REPORT"},
    {MessageTypeE::CURRENT_ALLOCATION, "CURRENT_ALLOCATION"},
    {MessageTypeE::DISPLAY_STATE_UPDATE, "DISPLAY_STATE_UPDATE"},
    {MessageTypeE::HEARTBEAT, "HEARTBEAT"},
    {MessageTypeE::TOPOLOGICAL_SYNC_REQUEST, "TOPOLOGICAL_SYNC_REQUEST"},
    {MessageTypeE::TOPOLOGICAL_SYNC_DATA, "TOPOLOGICAL_SYNC_DATA"},
    {MessageTypeE::SYNC_INIT, "SYNC_INIT"},
    {MessageTypeE::SYNC_AUTH_RESPONSE, "SYNC_AUTH_RESPONSE"},
    {MessageTypeE::SYNC_DATA_HEADER, "SYNC_DATA_HEADER"},
    {MessageTypeE::SYNC_DATA_CHUNK, "SYNC_DATA_CHUNK"},
    {MessageTypeE::SYNC_DATA_ACK, "SYNC_DATA_ACK"},
    {MessageTypeE::SYNC_COMPLETE, "SYNC_COMPLETE"},
    {MessageTypeE::SYNC_RESULT, "SYNC_RESULT"},
    {MessageTypeE::ELECTION_BROADCAST, "ELECTION_BROADCAST"},
    {MessageTypeE::ELECTION_CONFLICT, "ELECTION_CONFLICT"},
    {MessageTypeE::GROUP_SLAVE_STATUS, "GROUP_SLAVE_STATUS"},
    {MessageTypeE::GROUP_POWER_ALLOCATION, "GROUP_POWER_ALLOCATION"},
    {MessageTypeE::GROUP_CONFIG_SYNC, "GROUP_CONFIG_SYNC"},
};

// Values outside this table do not survive a round trip: 6 becomes "none", which reads back as 0.
constexpr std::pair<SyncDataTypeE, char const*> kSyncNames[] = {
    {SyncDataTypeE::NONE, "none"},
    {SyncDataTypeE::RFID_CARDS, "rfid_cards"},
    {SyncDataTypeE::LED_COLORS, "led_colors"},
    {SyncDataTypeE::TIMERS, "timers"},
    {SyncDataTypeE::DEVICE_CONFIG, "device_config"},
    {SyncDataTypeE::DISPLAY_CONTENT, "display_content"},
    {SyncDataTypeE::ALL, "all"},
};

// The length test comes first, so memcmp stays within both texts and "SYNC_DATA" does not match
// "SYNC_DATA_ACK".
bool sameText(char const* name, zyl::String const& text) {
    return std::strlen(name) == text.length() && std::memcmp(name, text.c_str(), text.length()) == 0;
}

}  // namespace

zyl::String messageTypeToString(MessageTypeE type) {
    for (auto const& [value, name] : kNames) {
        if (value == type) return zyl::String(name);
    }
    return zyl::String("UNKNOWN");
}

MessageTypeE stringToMessageType(zyl::String const& text) {
    for (auto const& [value, name] : kNames) {
        if (sameText(name, text)) return value;
    }
    return MessageTypeE::UNKNOWN;
}

zyl::String syncDataTypeToString(SyncDataTypeE type) {
    for (auto const& [value, name] : kSyncNames) {
        if (value == type) return zyl::String(name);
    }
    return zyl::String("none");
}

SyncDataTypeE stringToSyncDataType(zyl::String const& text) {
    for (auto const& [value, name] : kSyncNames) {
        if (sameText(name, text)) return value;
    }
    return SyncDataTypeE::NONE;
}

}  // namespace kesl::coordination
