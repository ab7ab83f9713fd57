#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kesl::config {

// The eleven sections of a generated config.json, in generation order.
inline constexpr const char* GENERATED_SECTIONS[] = {"device", "led",     "energymeters", "buttons",
                                                     "rfid",   "modbus",  "protocols",    "charging_points",
                                                     "group",  "support", "cloud_stream"};

// Sets `document[name]` to the section's default; false (nothing changed) for
// a name outside the generated sections. `document` must be an object.
bool buildDefaultSection(nlohmann::json& document, const std::string& name);

}  // namespace kesl::config
