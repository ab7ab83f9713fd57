#pragma once

// Serial device paths named in requests: only the station's own UART, USB and by-id names are taken.

#include <string>

namespace kesl::http {

// True when `path` is /dev/tty{USB,ACM,AMA,S}<N> or /dev/serial/by-id/<name> and, if it exists under the
// root prefix, resolves to a character device. On false, `why` (when given) says what was wrong.
bool checkSerialPath(const std::string& path, std::string* why = nullptr);

}  // namespace kesl::http
