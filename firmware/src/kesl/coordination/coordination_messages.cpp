#include "kesl/coordination/coordination_messages.h"

#include <string>

#include "kesl/coordination/message_fields.h"
#include "log/logging.h"

using json = nlohmann::json;

namespace kesl::coordination {

using namespace fields;

json CoordinationMessageBase::serialize() const {
    json out = json::object();
    out["type"] = text(messageTypeToString(type));
    out["station_id"] = text(stationId);
    out["timestamp"] = timestamp;
    out["topological_group_id"] = topologicalGroupId;
    out["energy_group_id"] = energyGroupId;
    if (!nonce.empty()) out["nonce"] = text(nonce);
    return out;
}

bool CoordinationMessageBase::deserialize(json const& in) {
    refusedKey = nullptr;
    if (!in.is_object()) return true;
    if (auto const it = in.find("type"); it != in.end()) {
        if (!it->is_string()) return false;
        type = stringToMessageType(text(it->get_ref<std::string const&>()));
    }
    return readText(in, "station_id", stationId) &&
           readNumber(in, "timestamp", timestamp, true, &refusedKey) &&
           readNumber(in, "topological_group_id", topologicalGroupId, true, &refusedKey) &&
           readNumber(in, "energy_group_id", energyGroupId, true, &refusedKey) &&
           readText(in, "nonce", nonce) && readText(in, "signature", signature);
}

void logUnreadable(CoordinationMessageBase const& message, char const* what) {
    if (message.refusedKey == nullptr) {
        LOG_ERROR("StationCoordinationService: Failed to parse {}", what);
        return;
    }
    LOG_WARN("[Coordination] {} from {} refused: \"{}\" does not fit", messageTypeToString(message.type),
             message.stationId, message.refusedKey);
}

json StationAnnounceMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["role"] = role;
    out["serial_number"] = text(serialNumber);
    out["ip_address"] = text(ipAddress);
    out["port"] = port;
    out["firmware_version"] = text(firmwareVersion);
    out["device_model"] = text(deviceModel);
    out["public_key"] = text(publicKey);
    return out;
}

bool StationAnnounceMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    return readNarrow(in, "role", role, &refusedKey) && readText(in, "serial_number", serialNumber) &&
           readText(in, "ip_address", ipAddress) && readNarrow(in, "port", port, &refusedKey) &&
           readText(in, "firmware_version", firmwareVersion) && readText(in, "device_model", deviceModel) &&
           readText(in, "public_key", publicKey);
}

json HeartbeatMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["role"] = role;
    out["authenticated"] = authenticated;
    out["uptime_seconds"] = uptimeSeconds;
    out["active_connectors"] = activeConnectors;
    return out;
}

bool HeartbeatMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    return readNarrow(in, "role", role, &refusedKey) && readBool(in, "authenticated", authenticated) &&
           readNarrow(in, "uptime_seconds", uptimeSeconds, &refusedKey) &&
           readNarrow(in, "active_connectors", activeConnectors, &refusedKey);
}

json AuthChallengeMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["challenge"] = text(challenge);
    return out;
}

bool AuthChallengeMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    return !in.is_object() || readText(in, "challenge", challenge);
}

json AuthResponseMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["challenge"] = text(challenge);
    out["challenge_signature"] = text(challengeSignature);
    return out;
}

bool AuthResponseMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    return readText(in, "challenge", challenge) && readText(in, "challenge_signature", challengeSignature);
}

json DisplayState::serialize() const {
    json out = json::object();
    out["screen_id"] = text(screenId);
    out["content_type"] = text(contentType);
    out["content_data"] = text(contentData);
    out["duration_ms"] = durationMs;
    out["metadata"] = metadata;
    return out;
}

bool DisplayState::deserialize(json const& in) {
    if (!in.is_object()) return true;
    if (!readText(in, "screen_id", screenId) || !readText(in, "content_type", contentType) ||
        !readText(in, "content_data", contentData) || !readNarrow(in, "duration_ms", durationMs)) {
        return false;
    }
    if (auto const it = in.find("metadata"); it != in.end()) metadata = *it;
    return true;
}

json DisplayStateUpdateMessage::serialize() const {
    json out = CoordinationMessageBase::serialize();
    out["display_state"] = displayState.serialize();
    return out;
}

bool DisplayStateUpdateMessage::deserialize(json const& in) {
    if (!CoordinationMessageBase::deserialize(in)) return false;
    if (!in.is_object()) return true;
    auto const it = in.find("display_state");
    return it == in.end() || displayState.deserialize(*it);
}

}  // namespace kesl::coordination
