#include "date_time.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace ocpp {
namespace types {

/** @brief Reads two decimal digits */
static bool readTwoDigits(const char*& p, long& value) {
    if (!std::isdigit(static_cast<unsigned char>(p[0])) || !std::isdigit(static_cast<unsigned char>(p[1]))) {
        return false;
    }
    value = (p[0] - '0') * 10 + (p[1] - '0');
    p += 2;
    return true;
}

/** @brief Reads "+hh:mm", "+hhmm" or "+hh" (or '-'), in seconds east of UTC */
static bool readOffset(const char* p, long& offset) {
    const long sign = (*p == '-') ? -1 : 1;
    long hours = 0;
    long minutes = 0;
    p++;
    if (!readTwoDigits(p, hours)) {
        return false;
    }
    if (*p == ':') {
        p++;
        if (!readTwoDigits(p, minutes)) {
            return false;
        }
    } else if (std::isdigit(static_cast<unsigned char>(*p)) && !readTwoDigits(p, minutes)) {
        return false;
    }
    if ((hours > 23) || (minutes > 59)) {
        return false;
    }
    offset = sign * (hours * 3600 + minutes * 60);
    return true;
}

/** @brief Instants that the four-digit year of the text form can hold: 0000-01-01 to 9999-12-31 */
static constexpr std::time_t FIRST_INSTANT = -62167219200;
static constexpr std::time_t LAST_INSTANT = 253402300799;

DateTime DateTime::now() { return DateTime(std::time(nullptr)); }

std::string DateTime::str() const {
    struct tm t;
    char buffer[64];
    std::size_t len = 0;
    std::memset(&t, 0, sizeof(t));
    if (::gmtime_r(&m_timestamp, &t) != nullptr) {
        // The year always has four digits ("%Y" writes 999 for 0999)
        const int year = std::snprintf(buffer, sizeof(buffer), "%04d", t.tm_year + 1900);
        if ((year > 0) && (static_cast<std::size_t>(year) < sizeof(buffer))) {
            len = static_cast<std::size_t>(year) +
                  std::strftime(buffer + year, sizeof(buffer) - static_cast<std::size_t>(year), "-%m-%dT%TZ", &t);
        }
    }
    return std::string(buffer, len);
}

bool DateTime::assign(const std::string& text) {
    struct tm t;
    long offset = 0;
    std::memset(&t, 0, sizeof(t));
    if (::strptime(text.c_str(), "%Y-%m-%dT%TZ", &t) == nullptr) {
        std::memset(&t, 0, sizeof(t));
        const char* p = ::strptime(text.c_str(), "%Y-%m-%dT%T", &t);
        if (p == nullptr) {
            return false;
        }
        // A fraction of a second is dropped, a numeric offset is applied
        if (*p == '.') {
            p++;
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                p++;
            }
        }
        if (((*p == '+') || (*p == '-')) && !readOffset(p, offset)) {
            return false;
        }
    }
    const std::time_t timestamp = ::timegm(&t) - offset;
    // An instant outside the years 0000 to 9999 has no text form that reads back
    if ((timestamp < FIRST_INSTANT) || (timestamp > LAST_INSTANT)) {
        return false;
    }
    m_timestamp = timestamp;
    return true;
}

}  // namespace types
}  // namespace ocpp
