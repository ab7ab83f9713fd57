/*
 * Serialises a JSON value to compact text; strict handling makes dump() throw on invalid UTF-8.
 */
#include "zyl/json_string.h"

#include <nlohmann/json.hpp>

namespace zyl::string {

template <>
zyl::String toString<nlohmann::json>(const nlohmann::json& value) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return zyl::String(text.data(), text.size());
}

}  // namespace zyl::string
