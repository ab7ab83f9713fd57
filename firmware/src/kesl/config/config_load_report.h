#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace kesl::config {

// A value of a loaded config.json that the document no longer holds.
struct LoadLoss {
    std::string path;    // "device"."main_circuit_breaker_current_max", "charging_points"[1]."name"
    std::string before;  // the loaded value as shown in a log line (secrets hidden)
    std::string after;   // the value in its place; empty when the key or entry is gone
};

// What `now` dropped or replaced of `loaded` (both documents). A key of the generated
// defaults that still holds its default may go without a word: it is the station's own
// vocabulary, which its owner need not keep.
std::vector<LoadLoss> findLosses(const nlohmann::json& loaded, const nlohmann::json& now);

// Paths of the keys of `document` that nothing reads: top-level keys that name no section,
// and members of the read-only "services" section that none of its readers takes.
std::vector<std::string> unreadKeys(const nlohmann::json& document);

}  // namespace kesl::config
