#pragma once

// Shared pieces of the black-box tests of the service process against an OCPP central system:
// the binary, its start line and readers of the central system's JSON events.

#include <filesystem>
#include <string>

#include "../../ocpp/tests/node_peer.h"
#include "service_process.h"

namespace ocppblackbox {

namespace fs = std::filesystem;
using testproc::ServiceProcess;
using Event = peertest::NodePeer::Event;

inline const std::string kBinary = KESL_SERVICE_BINARY;
inline const std::string kStarted = "[Main] KESL service started";

// An integer member of a JSON object; -1 when it is missing or of another type.
inline int number(const rapidjson::Value& value, const char* member) {
    return value.IsObject() && value.HasMember(member) && value[member].IsInt() ? value[member].GetInt() : -1;
}
// A member of a JSON object; null when it is missing.
inline const rapidjson::Value& member(const rapidjson::Value& value, const char* name) {
    static const rapidjson::Value kNull;
    return value.IsObject() && value.HasMember(name) ? value[name] : kNull;
}

}  // namespace ocppblackbox
