/*
 * Formats nothing itself: it loads one atomic function pointer once per line, so a concurrent swap
 * cannot null it between check and call.
 */
#include "kesl/cloud/wire_log.h"

#include <atomic>

namespace kesl::wire {

namespace {
std::atomic<Logger> g_logger{nullptr};
}

void setLogger(Logger logger) { g_logger.store(logger, std::memory_order_release); }

void logMessage(LogLevel level, const char* format, ...) {
    const Logger logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    va_list args;
    va_start(args, format);
    logger(level, format, args);
    va_end(args);
}

}  // namespace kesl::wire
