#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zyl/error.h"
#include "zyl/string.h"

namespace kesl {

namespace ws {
class CloudStreamWebSocket;
}

// Answers one cloud request on its stream: a plain acknowledgement (status 0), JSON with a
// status, or an object with an "error" text.
class CloudStreamComAdapter {
public:
    CloudStreamComAdapter(ws::CloudStreamWebSocket& socket, uint32_t streamId) : m_socket(&socket), m_streamId(streamId) {}

    zyl::ErrorE _sendOkResponse();
    zyl::ErrorE _sendResponse(const nlohmann::json& payload, zyl::ErrorE status);
    zyl::ErrorE _sendErrorResponse(const std::string& message, zyl::ErrorE status);

    ws::CloudStreamWebSocket& socket() { return *m_socket; }
    uint32_t streamId() const { return m_streamId; }
    // Whether an answer went out (also a file answer, which the command marks itself).
    bool answered() const { return m_answered; }
    void markAnswered() { m_answered = true; }

private:
    ws::CloudStreamWebSocket* m_socket;
    uint32_t m_streamId;
    bool m_answered = false;
};

// A request member of the wrong kind where one is required; answered like a JSON type error.
class WrongArgumentType : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace cloudcmd {

// Required members: an unsigned integer up to `max` (a negative or fractional number is of the
// wrong kind, a larger one out of range) and a string. Both throw WrongArgumentType naming `what`.
uint64_t requireUnsigned(const nlohmann::json& value, const char* what, uint64_t max = UINT64_MAX);
std::string requireString(const nlohmann::json& value, const char* what);
// An identifier as a non-negative integer or decimal text (1 .. 4294967295); false otherwise.
bool readInternalId(const nlohmann::json& value, uint32_t& id);

// The request as log text (indent as nlohmann dump) with pairing codes removed and card UIDs and
// card answers masked, wherever they sit in the document.
std::string redactedDump(const nlohmann::json& document, int indent);
// A card UID for the log: only its last four characters shown.
std::string maskUid(const std::string& uid);
inline std::string maskUid(const zyl::String& uid) { return maskUid(std::string(uid.c_str())); }

// The command names of the "help" answer, and those of the answer to an unknown command.
const std::vector<std::string>& helpCommands();
const std::vector<std::string>& supportedCommands();

}  // namespace cloudcmd

}  // namespace kesl
