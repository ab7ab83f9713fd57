#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "kesl/coordination/message_type.h"
#include "zyl/string.h"

namespace kesl::coordination {

// Envelope shared by every station-to-station message. serialize() writes every payload key
// (and "nonce" only when set; never "signature", which the signing step adds);
// deserialize() reads each present key and fails at the first key of an unreadable kind.
class CoordinationMessageBase {
public:
    CoordinationMessageBase() = default;
    virtual ~CoordinationMessageBase() = default;
    CoordinationMessageBase(CoordinationMessageBase const&) = default;
    CoordinationMessageBase& operator=(CoordinationMessageBase const&) = default;

    virtual nlohmann::json serialize() const;
    virtual bool deserialize(nlohmann::json const& json);

    MessageTypeE type = MessageTypeE::UNKNOWN;
    zyl::String stationId;
    uint64_t timestamp = 0;  // ms since the epoch, UTC
    uint64_t topologicalGroupId = 0;
    uint64_t energyGroupId = 0;
    zyl::String nonce;
    zyl::String signature;
    // Set by a deserialize() that failed on a number that does not fit its field: that key.
    char const* refusedKey = nullptr;

protected:
    explicit CoordinationMessageBase(MessageTypeE messageType) : type(messageType) {}
};

// After a failed deserialize(), its one line: for a number that did not fit its field a warning
// naming the message type, the sender and the key; else "Failed to parse <what>".
void logUnreadable(CoordinationMessageBase const& message, char const* what);

// Presence of a station; carries its public key so that a join window can pin it.
class StationAnnounceMessage : public CoordinationMessageBase {
public:
    StationAnnounceMessage() : CoordinationMessageBase(MessageTypeE::STATION_ANNOUNCE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    uint8_t role = 0;  // 1 master, 2 other
    zyl::String serialNumber;
    zyl::String ipAddress;
    uint16_t port = 0;
    zyl::String firmwareVersion;
    zyl::String deviceModel;
    zyl::String publicKey;  // base64
};

class HeartbeatMessage : public CoordinationMessageBase {
public:
    HeartbeatMessage() : CoordinationMessageBase(MessageTypeE::HEARTBEAT) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    uint8_t role = 0;
    bool authenticated = false;
    uint32_t uptimeSeconds = 0;
    uint32_t activeConnectors = 0;
};

class AuthChallengeMessage : public CoordinationMessageBase {
public:
    AuthChallengeMessage() : CoordinationMessageBase(MessageTypeE::AUTH_CHALLENGE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    zyl::String challenge;  // base64 of 32 random bytes
};

// The answer to a challenge: its signature travels as "challenge_signature", apart from the
// envelope's "signature".
class AuthResponseMessage : public CoordinationMessageBase {
public:
    AuthResponseMessage() : CoordinationMessageBase(MessageTypeE::AUTH_RESPONSE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    zyl::String challenge;
    zyl::String challengeSignature;  // base64 signature over the decoded challenge bytes
};

// What a station's display shows.
struct DisplayState {
    nlohmann::json serialize() const;
    // A value that is not an object changes nothing and succeeds.
    bool deserialize(nlohmann::json const& json);

    zyl::String screenId;
    zyl::String contentType;
    zyl::String contentData;
    uint32_t durationMs = 0;
    nlohmann::json metadata;  // any value, null by default
};

class DisplayStateUpdateMessage : public CoordinationMessageBase {
public:
    DisplayStateUpdateMessage() : CoordinationMessageBase(MessageTypeE::DISPLAY_STATE_UPDATE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& json) override;

    DisplayState displayState;
};

}  // namespace kesl::coordination
