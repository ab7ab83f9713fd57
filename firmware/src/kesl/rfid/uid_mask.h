#pragma once

#include <string>

#include "zyl/string.h"

namespace kesl::rfid {

// A card UID as log lines show it: only its last four characters.
inline std::string maskedUid(const std::string& uid) {
    constexpr size_t kShown = 4;
    if (uid.size() <= kShown) return std::string(uid.size(), '*');
    return std::string(uid.size() - kShown, '*') + uid.substr(uid.size() - kShown);
}
inline std::string maskedUid(const zyl::String& uid) { return maskedUid(std::string(uid.c_str())); }

}  // namespace kesl::rfid
