#pragma once

#include <filesystem>

namespace kesl {

// Reboots the machine for a central system's reset. Under a root prefix other than "/" (tests,
// development runs) the machine is never rebooted: the request is logged and a line is appended
// to "reboot-requested" under the prefix. `label` starts the log lines ("OCPP 2.0.1").
void rebootForReset(const char* label);

// The root-prefix rule alone: true (after the log line and the "reboot-requested" line) when the
// prefix is not "/" and the machine must not be rebooted.
bool rebootHeldByRootPrefix(const char* label, const char* reason);

// Notes in `folder` that the process ends for a central system's reset, so the next start can
// tell it; takeResetNote() is true once after such a note and removes it.
void noteReset(const std::filesystem::path& folder);
bool takeResetNote(const std::filesystem::path& folder);

}  // namespace kesl
