#pragma once

#include <nlohmann/json.hpp>
#include <vector>

namespace kesl::config {

// A value the migration moved or rewrote: what the file held at `from` stands at `to`
// (the same place for a number turned into its text) as `value`.
struct Moved {
    nlohmann::json::json_pointer from;
    nlohmann::json::json_pointer to;
    nlohmann::json value;
};

// Rewrites older config.json layouts in place (flat prefixed keys into nested
// objects, legacy objects and key names, numeric enumeration fields into their texts).
// Idempotent; true when something changed. A non-object root is left alone. Each value
// moved or rewritten is added to `moved` when given; one dropped for a newer key is added
// as moved to that key.
bool migrateDocument(nlohmann::json& document, std::vector<Moved>* moved = nullptr);

}  // namespace kesl::config
