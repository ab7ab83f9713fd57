#pragma once

#include <string>
#include <vector>

#include "kesl/config/config_migration.h"

namespace kesl::config {

// A value of a loaded config.json that the document no longer holds.
struct LoadLoss {
    std::string path;    // "device"."main_circuit_breaker_current_max", "charging_points"[1]."name"
    std::string before;  // the loaded value as shown in a log line (secrets hidden)
    std::string after;   // the value in its place; empty when the key or entry is gone
    std::string renamed;  // where the migration moved the key; empty when it stayed
    unsigned named = 1;   // above 1: the key is named that often in one object, `before` the earlier ones
    bool upgraded = false;  // the upgrade kept the value under `renamed`, or rewrote it in place as `after`
};

// What `now` dropped or replaced of `loaded`, the file as parsed (both documents). A value
// the migration moved is looked for where it went. A key of the generated defaults that
// still holds its default may go without a word: it is the station's own vocabulary, which
// its owner need not keep. Nothing at or below a JSON pointer of `changedLater` counts.
std::vector<LoadLoss> findLosses(const nlohmann::json& loaded, const nlohmann::json& now,
                                 const std::vector<Moved>& moved, const std::vector<std::string>& changedLater);

// Each value of `loaded` that the migration moved to a newer name or rewrote in a newer form,
// as it is now in `now`. A key of the generated defaults that still holds its default is left out.
std::vector<LoadLoss> findUpgrades(const nlohmann::json& loaded, const nlohmann::json& now,
                                   const std::vector<Moved>& moved);

// The members of a JSON text that an object names more than once (the parse keeps the last).
// `text` must parse.
std::vector<LoadLoss> findDuplicates(const std::string& text);

// The finding as a log line says it, after the file's name.
std::string describe(const LoadLoss& loss);

// Paths (JSON pointers) of what differs between two values of the document at `at`: the
// highest member or entry that was added, removed or replaced.
void changedPaths(const nlohmann::json& before, const nlohmann::json& after,
                  const nlohmann::json::json_pointer& at, std::vector<std::string>& out);

// Paths of the members of `document` that nothing reads, at any depth: top-level keys that name
// no section, and members of the sections the start does not write back ("protocols",
// "services", "rs485", "cloud_stream", "support", "modbus") that none of their readers takes.
std::vector<std::string> unreadKeys(const nlohmann::json& document);

}  // namespace kesl::config
