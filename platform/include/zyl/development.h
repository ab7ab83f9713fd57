#pragma once

namespace zyl {

// Process-wide development mode (environment KESL_DEVELOPMENT=1, read once at start-up).
// Only in this mode may a setting weaken a security check, such as a cloud server accepted
// without certificate verification.
void setDevelopmentMode(bool enabled);
bool developmentMode();
// Sets the mode from the environment; called by the process entry before other threads run.
void loadDevelopmentModeFromEnvironment();

}  // namespace zyl
