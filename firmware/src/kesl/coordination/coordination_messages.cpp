#include "kesl/coordination/coordination_messages.h"

#include <cmath>
#include <limits>
#include <string>

using json = nlohmann::json;

namespace kesl::coordination {

namespace {

zyl::String text(std::string const& value) { return zyl::String(value.data(), value.size()); }
std::string text(zyl::String const& value) { return std::string(value.c_str(), value.length()); }

// Any JSON number as an unsigned 64-bit value: fractions cut, negatives wrap like an integer
// cast, out-of-range floats clamp.
uint64_t toUnsigned(json const& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
    const double d = value.get<double>();
    if (std::isnan(d)) return 0;
    if (d <= -9.2233720368547758e18) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    if (d < 0) return static_cast<uint64_t>(static_cast<int64_t>(d));
    if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

// Readers of one present key; false for a value of another kind. `wide` also takes booleans.
bool readNumber(json const& object, char const* key, uint64_t& out, bool wide = false) {
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (it->is_number()) {
        out = toUnsigned(*it);
        return true;
    }
    if (wide && it->is_boolean()) {
        out = it->get<bool>() ? 1 : 0;
        return true;
    }
    return false;
}

template <typename T>
bool readNarrow(json const& object, char const* key, T& out) {
    uint64_t value = out;
    if (!readNumber(object, key, value)) return false;
    out = static_cast<T>(value);
    return true;
}

bool readText(json const& object, char const* key, zyl::String& out) {
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    out = text(it->get_ref<std::string const&>());
    return true;
}

bool readBool(json const& object, char const* key, bool& out) {
    auto const it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

}  // namespace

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
    if (!in.is_object()) return true;
    if (auto const it = in.find("type"); it != in.end()) {
        if (!it->is_string()) return false;
        type = stringToMessageType(text(it->get_ref<std::string const&>()));
    }
    return readText(in, "station_id", stationId) && readNumber(in, "timestamp", timestamp, true) &&
           readNumber(in, "topological_group_id", topologicalGroupId, true) &&
           readNumber(in, "energy_group_id", energyGroupId, true) && readText(in, "nonce", nonce) &&
           readText(in, "signature", signature);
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
    return readNarrow(in, "role", role) && readText(in, "serial_number", serialNumber) &&
           readText(in, "ip_address", ipAddress) && readNarrow(in, "port", port) &&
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
    return readNarrow(in, "role", role) && readBool(in, "authenticated", authenticated) &&
           readNarrow(in, "uptime_seconds", uptimeSeconds) && readNarrow(in, "active_connectors", activeConnectors);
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
