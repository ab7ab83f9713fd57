/*
 * Keeps one process-wide stop hook in an atomic, so setting and requesting need no lock across
 * threads.
 */
#include "kesl/service/process_stop.h"

#include <atomic>

#include "log/logging.h"

namespace kesl::service {
namespace {
std::atomic<ProcessStopHook> g_hook{nullptr};
}

void setProcessStopHook(ProcessStopHook hook) { g_hook.store(hook); }

bool requestProcessStop() {
    // Loaded once, so the null check and the call use the same hook even if it is replaced
    // meanwhile.
    const ProcessStopHook hook = g_hook.load();
    if (hook == nullptr) {
        LOG_WARN("[Service] Process stop requested, but no stop hook is installed");
        return false;
    }
    LOG_INFO("[Service] Process stop requested");
    hook();
    return true;
}

}  // namespace kesl::service
