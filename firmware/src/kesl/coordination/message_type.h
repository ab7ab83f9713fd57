#pragma once

#include <cstdint>

#include "zyl/string.h"

namespace kesl::coordination {

// Kind of a station-to-station message; its text travels in the message's "type".
enum class MessageTypeE : uint8_t {
    UNKNOWN = 0,
    AUTH_CHALLENGE = 1,
    AUTH_RESPONSE = 2,
    STATION_ANNOUNCE = 3,
    CURRENT_STATUS_REPORT = 4,
    CURRENT_ALLOCATION = 5,
    DISPLAY_STATE_UPDATE = 6,
    HEARTBEAT = 7,
    TOPOLOGICAL_SYNC_REQUEST = 8,
    TOPOLOGICAL_SYNC_DATA = 9,
    SYNC_INIT = 10,
    SYNC_AUTH_RESPONSE = 11,
    SYNC_DATA_HEADER = 12,
    SYNC_DATA_CHUNK = 13,
    SYNC_DATA_ACK = 14,
    SYNC_COMPLETE = 15,
    SYNC_RESULT = 16,
    // 17-19 are not assigned.
    ELECTION_BROADCAST = 20,
    ELECTION_CONFLICT = 21,
    GROUP_SLAVE_STATUS = 22,
    GROUP_POWER_ALLOCATION = 23,
    GROUP_CONFIG_SYNC = 24,
};

// "UNKNOWN" for every value without a name (0, 17-19, above 24).
zyl::String messageTypeToString(MessageTypeE type);
// Exact, case-sensitive match; any other text ("UNKNOWN" included) gives UNKNOWN (0).
MessageTypeE stringToMessageType(zyl::String const& text);

// Kind of data that stations synchronise; 6-254 are not used, 255 stands for every kind.
enum class SyncDataTypeE : uint8_t {
    NONE = 0,
    RFID_CARDS = 1,
    LED_COLORS = 2,
    TIMERS = 3,
    DEVICE_CONFIG = 4,
    DISPLAY_CONTENT = 5,
    ALL = 255,
};

// "none" for every value without a name (6-254).
zyl::String syncDataTypeToString(SyncDataTypeE type);
// Exact, case-sensitive match; any other text gives NONE.
SyncDataTypeE stringToSyncDataType(zyl::String const& text);

}  // namespace kesl::coordination
