#include "date_time.h"

#include <time.h>

#include <cctype>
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

DateTime DateTime::now() { return DateTime(std::time(nullptr)); }

std::string DateTime::str() const {
    struct tm t;
    char buffer[64];
    std::size_t len = 0;
    std::memset(&t, 0, sizeof(t));
    if (::gmtime_r(&m_timestamp, &t) != nullptr) {
        len = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%TZ", &t);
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
    m_timestamp = ::timegm(&t) - offset;
    return true;
}

}  // namespace types
}  // namespace ocpp
