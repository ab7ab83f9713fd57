#pragma once

#include <nlohmann/json_fwd.hpp>

#include "zyl/string.h"

// Tolerant readers for configuration sections: a missing member, a member of the
// wrong type or an object that is not an object yields the default. Never throw.
namespace kesl::config {

zyl::String safeGetString(const nlohmann::json& object, const char* key, const char* defaultValue);
bool safeGetBool(const nlohmann::json& object, const char* key, bool defaultValue);

}  // namespace kesl::config
