#pragma once

#include <nlohmann/json_fwd.hpp>

#include "zyl/string_conv.h"

namespace zyl::string {

// Compact serialisation; invalid UTF-8 raises the JSON library's error.
template <>
zyl::String toString<nlohmann::json>(const nlohmann::json& value);

}  // namespace zyl::string
