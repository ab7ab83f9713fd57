#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/coordination/coordination_messages.h"
#include "kesl/coordination/message_type.h"
#include "zyl/string.h"

// The data records that stations of one topological group share, and the two messages that
// carry them. Every record writes all its keys; reading takes each present key (an absent key
// keeps its value) and fails on a key of another kind. Arrays are replaced only by arrays;
// record elements that do not read are skipped. A record read from a value that is not an
// object fails.
namespace kesl::coordination {

// An authorisation card. Times are UTC milliseconds, as the card store keeps them.
struct SyncRFIDCard {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json);

    zyl::String uid;
    zyl::String name;
    uint64_t addedAt = 0;
    uint64_t expireAt = 0;
    bool active = true;
    bool expires = false;  // expireAt applies
};

// A weekly authorisation window. `dayOfWeek` holds one bit per weekday, bit 0 Monday to
// bit 6 Sunday.
struct SyncTimer {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json);

    uint64_t id = 0;
    uint32_t startHour = 0;
    uint32_t startMinute = 0;
    uint32_t stopHour = 0;
    uint32_t stopMinute = 0;
    uint8_t dayOfWeek = 0;
    bool enable = true;
    zyl::String name;
};

// The colour of one LED state; the state is named by its key in the "led" section.
struct SyncLEDColor {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json);

    zyl::String state;
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

struct SyncLEDConfig {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json);

    std::vector<SyncLEDColor> colors;
    uint8_t brightnessMax = 100;
    bool brightnessAuto = false;
};

// Settings every station of the group shares.
struct SyncDeviceConfig {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json);

    bool autoAuthorize = false;
    zyl::String chargingStrategy;
    uint32_t phaseCount = 3;
    uint32_t gridFrequency = 50;  // Hz
    uint32_t gridVoltage = 230;   // V
};

struct SyncDisplayContentItem {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json);

    zyl::String name;
    zyl::String mimeType;
    zyl::String url;
    uint64_t size = 0;  // bytes
    zyl::String checksum;
};

struct SyncDisplayContent {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& json);

    std::vector<SyncDisplayContentItem> items;
    uint32_t displayTimeSec = 10;
};

// TOPOLOGICAL_SYNC_REQUEST: asks the group to broadcast the named data types ("all": every type).
// A requested type that is not a string fails the message; an unknown text reads as none.
class TopologicalSyncRequestMessage : public CoordinationMessageBase {
public:
    TopologicalSyncRequestMessage() : CoordinationMessageBase(MessageTypeE::TOPOLOGICAL_SYNC_REQUEST) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    std::vector<SyncDataTypeE> requestedTypes;
    bool requestFullSync = false;
};

// TOPOLOGICAL_SYNC_DATA: one data set of one type. Only the payload key that "data_type"
// selects is written or read ("rfid_cards", "led_config", "timers", "device_config",
// "display_content"); none for "none" and "all".
class TopologicalSyncDataMessage : public CoordinationMessageBase {
public:
    TopologicalSyncDataMessage() : CoordinationMessageBase(MessageTypeE::TOPOLOGICAL_SYNC_DATA) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    SyncDataTypeE dataType = SyncDataTypeE::NONE;
    uint64_t syncVersion = 0;
    bool isFullSync = false;
    bool isLastChunk = true;
    uint32_t chunkIndex = 0;
    uint32_t totalChunks = 1;

    std::vector<SyncRFIDCard> rfidCards;
    SyncLEDConfig ledConfig;
    std::vector<SyncTimer> timers;
    SyncDeviceConfig deviceConfig;
    SyncDisplayContent displayContent;
};

// The payload key of a data type; null for none, all and unused values.
char const* syncPayloadKey(SyncDataTypeE type);
// The payload of one type as JSON, and back. Reading a payload follows the message rules:
// false for a value of another kind (an array payload that is not an array keeps `message`'s).
nlohmann::json syncPayloadToJson(TopologicalSyncDataMessage const& message);
bool syncPayloadFromJson(nlohmann::json const& payload, TopologicalSyncDataMessage& message);

}  // namespace kesl::coordination
