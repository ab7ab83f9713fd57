#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kesl::config {

// Rewrites older config.json layouts in place (flat prefixed keys into nested
// objects, legacy objects, numeric enumeration fields into their texts).
// Idempotent; true when something changed. A non-object root is left alone.
bool migrateDocument(nlohmann::json& document);

}  // namespace kesl::config
