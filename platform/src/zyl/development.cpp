/*
 * Keeps one process-wide flag, off at start, that can be set directly or from the environment.
 */
#include "zyl/development.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zyl {

namespace {
std::atomic<bool> g_development{false};
}

void setDevelopmentMode(bool enabled) { g_development.store(enabled, std::memory_order_release); }

bool developmentMode() { return g_development.load(std::memory_order_acquire); }

void loadDevelopmentModeFromEnvironment() {
    const char* value = std::getenv("KESL_DEVELOPMENT");
    // Only the exact text "1" switches the mode on; an unset variable switches it off even if it
    // was on.
    setDevelopmentMode(value != nullptr && std::strcmp(value, "1") == 0);
}

}  // namespace zyl
