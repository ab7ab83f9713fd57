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

/** @brief Days from 1970-01-01 to the first of a month (proleptic Gregorian calendar) */
static std::time_t daysToMonth(long year, long month) {
    // March-based years: the leap day ends a year
    year -= (month <= 2) ? 1 : 0;
    const long era = ((year >= 0) ? year : (year - 399)) / 400;
    const long year_of_era = year - (era * 400);
    const long month_from_march = (month + 9) % 12;
    const long day_of_year = ((153 * month_from_march) + 2) / 5;
    const long day_of_era = (year_of_era * 365) + (year_of_era / 4) - (year_of_era / 100) + day_of_year;
    return static_cast<std::time_t>(era) * 146097 + day_of_era - 719468;
}

/** @brief Value of the decimal digits of a field of the fixed form */
static long fieldValue(const char* p, std::size_t digits) {
    long value = 0;
    for (std::size_t i = 0; i < digits; i++) {
        value = (value * 10) + (p[i] - '0');
    }
    return value;
}

/**
 * @brief Reads the fixed-width form "YYYY-MM-DDThh:mm:ss" with every field in the range that
 *        strptime reads from two digits (seconds up to 61), and its time as timegm gives it
 * @return false for any other text, which strptime then reads
 */
static bool readFixedForm(const char* text, std::time_t& timestamp) {
    static const char FORM[] = "dddd-dd-ddTdd:dd:dd";
    for (std::size_t i = 0; i < (sizeof(FORM) - 1u); i++) {
        // Stops at the first byte off the form, the terminating NUL included
        const bool ok = (FORM[i] == 'd') ? ((text[i] >= '0') && (text[i] <= '9')) : (text[i] == FORM[i]);
        if (!ok) {
            return false;
        }
    }
    const long month = fieldValue(text + 5, 2u);
    const long day = fieldValue(text + 8, 2u);
    const long hours = fieldValue(text + 11, 2u);
    const long minutes = fieldValue(text + 14, 2u);
    const long seconds = fieldValue(text + 17, 2u);
    if ((month < 1) || (month > 12) || (day < 1) || (day > 31) || (hours > 23) || (minutes > 59) ||
        (seconds > 61)) {
        return false;
    }
    // timegm carries a day beyond the month's end (and seconds 60 and 61) into what follows
    const std::time_t days = daysToMonth(fieldValue(text, 4u), month) + (day - 1);
    timestamp = (days * 86400) + (hours * 3600) + (minutes * 60) + seconds;
    return true;
}

/** @brief What may follow the seconds: a fraction of a second (dropped), a numeric offset (read) */
static bool readAfterSeconds(const char* p, long& offset) {
    if (*p == '.') {
        p++;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            p++;
        }
    }
    return ((*p != '+') && (*p != '-')) || readOffset(p, offset);
}

bool DateTime::assign(const std::string& text) { return assign(text.c_str()); }

bool DateTime::assign(const char* text) {
    long offset = 0;
    std::time_t timestamp;
    if (readFixedForm(text, timestamp)) {
        if ((text[19] != 'Z') && !readAfterSeconds(text + 19, offset)) {
            return false;
        }
    } else {
        struct tm t;
        std::memset(&t, 0, sizeof(t));
        if (::strptime(text, "%Y-%m-%dT%TZ", &t) == nullptr) {
            std::memset(&t, 0, sizeof(t));
            const char* p = ::strptime(text, "%Y-%m-%dT%T", &t);
            if ((p == nullptr) || !readAfterSeconds(p, offset)) {
                return false;
            }
        }
        timestamp = ::timegm(&t);
    }
    timestamp -= offset;
    // An instant outside the years 0000 to 9999 has no text form that reads back
    if ((timestamp < FIRST_INSTANT) || (timestamp > LAST_INSTANT)) {
        return false;
    }
    m_timestamp = timestamp;
    return true;
}

}  // namespace types
}  // namespace ocpp
