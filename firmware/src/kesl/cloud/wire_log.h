#pragma once

#include <cstdarg>

namespace kesl::wire {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

using Logger = void (*)(LogLevel level, const char* format, va_list args);

// The process-wide sink of the cloud websocket library; null drops every line.
void setLogger(Logger logger);
void logMessage(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kesl::wire
