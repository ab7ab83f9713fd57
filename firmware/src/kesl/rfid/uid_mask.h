#pragma once

#include <string>

#include "tools/log/secret_mask.h"
#include "zyl/string.h"

namespace kesl::rfid {

// A card UID as log lines show it: only its last four characters (UTF-8 sequences, never cut).
inline std::string maskedUid(const std::string& uid) { return ocpp::log::maskedIdToken(uid); }
inline std::string maskedUid(const zyl::String& uid) { return maskedUid(std::string(uid.c_str())); }

}  // namespace kesl::rfid
