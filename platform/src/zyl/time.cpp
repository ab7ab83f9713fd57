#include "zyl/time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "log/logging.h"
#include "zyl/assert.h"

namespace zyl::time {

namespace {

constexpr long kZoneOffsets[] = {
    -43200, -39600, -36000, -34200, -32400, -28800, -25200, -21600, -18000, -14400,
    -12600, -10800, -7200,  -3600,  0,      3600,   7200,   10800,  12600,  14400,
    16200,  18000,  19800,  20700,  21600,  23400,  25200,  28800,  31500,  32400,
    34200,  36000,  37800,  39600,  43200,  45900,  46800,  50400,
};
constexpr unsigned int kZoneCount = sizeof(kZoneOffsets) / sizeof(kZoneOffsets[0]);
constexpr long kMinZoneOffset = -43200;
constexpr long kMaxZoneOffset = 50400;

}  // namespace

Millis getUpTime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Millis(static_cast<long>(ts.tv_sec) * 1000 + static_cast<long>(ts.tv_nsec) / 1000000);
}

Millis getUTCTimestamp() {
    return Millis(static_cast<long>(::time(nullptr)) * 1000);
}

DateTime::DateTime() {
    const std::time_t now = ::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) == nullptr) {
        m_valid = false;
        return;
    }
    setCalendar(tm.tm_mday, tm.tm_mon + 1, static_cast<long>(tm.tm_year) + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                (tm.tm_wday + 6) % 7, tm.tm_yday);
    m_utcTimestamp = static_cast<long>(now);
    m_dayLightSaving = tm.tm_isdst;
    m_zone = 0;
    m_valid = true;
}

DateTime::DateTime(long monthDay, long month, long year, long hours, long minutes, long seconds, unsigned int zone)
    : m_zone(zone),
      m_seconds(seconds),
      m_minutes(minutes),
      m_hours(hours),
      m_monthDay(monthDay),
      m_month(month),
      m_year(year),
      m_valid(true) {}

DateTime::DateTime(Millis time, unsigned int zone) {
    const long offset = utcTimeZoneToMs(zone);
    if (time.value() == 0 || offset < kMinZoneOffset || offset > kMaxZoneOffset) {
        m_valid = false;
        return;
    }
    const long seconds = time.value() / 1000;
    ZYL_ASSERT(seconds >= std::labs(offset));
    utcTimestampToTime(seconds + offset, *this);
    m_zone = zone;
}

void DateTime::setCalendar(long monthDay, long month, long year, long hours, long minutes, long seconds,
                           long weekDay, long yearDay) {
    m_monthDay = monthDay;
    m_month = month;
    m_year = year;
    m_hours = hours;
    m_minutes = minutes;
    m_seconds = seconds;
    m_weekDay = weekDay;
    m_yearDay = yearDay;
}

long DateTime::utcTimeZoneToMs(unsigned int zone) {
    return zone < kZoneCount ? kZoneOffsets[zone] : 0;
}

bool DateTime::utcTimestampToTime(long seconds, DateTime& out) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        out.m_valid = false;
        return false;
    }
    out.setCalendar(tm.tm_mday, tm.tm_mon + 1, static_cast<long>(tm.tm_year) + 1900, tm.tm_hour, tm.tm_min,
                    tm.tm_sec, (tm.tm_wday + 6) % 7, tm.tm_yday);
    out.m_utcTimestamp = seconds;
    out.m_dayLightSaving = 0;
    out.m_valid = true;
    return true;
}

void DateTime::setSeconds(long value) {
    if (value < 0) {
        LOG_ERROR("Invalid seconds value: {}", value);
    } else if (value > 59) {
        LOG_ERROR("Seconds value out of range: {}", value);
    } else {
        m_seconds = value;
    }
}

void DateTime::setMinutes(long value) {
    if (value < 0) {
        LOG_ERROR("Invalid minutes value: {}", value);
    } else if (value > 59) {
        LOG_ERROR("Minutes value out of range: {}", value);
    } else {
        m_minutes = value;
    }
}

void DateTime::setHours(long value) {
    if (value < 0) {
        LOG_ERROR("Invalid hours value: {}", value);
    } else if (value > 23) {
        LOG_ERROR("Hours value out of range: {}", value);
    } else {
        m_hours = value;
    }
}

void DateTime::setMonth(long value) {
    if (value < 1 || value > 12) {
        LOG_ERROR("Invalid month value: {}", value);
    } else {
        m_month = value;
    }
}

void DateTime::setMonthDay(long value) {
    if (value < 1 || value > 31) {
        LOG_ERROR("Invalid month day value: {}", value);
    } else {
        m_monthDay = value;
    }
}

void DateTime::setYear(long value) {
    if (value < 1970) {
        LOG_ERROR("Invalid year value: {}", value);
    } else {
        m_year = value;
    }
}

}  // namespace zyl::time

namespace zyl::string {

namespace {

// Decimal text of `value` with "0" put in front until it has `width` characters.
zyl::String padded(long value, size_t width) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof(digits), "%ld", value);
    zyl::String out;
    for (size_t i = static_cast<size_t>(n); i < width; ++i) {
        out += '0';
    }
    out += digits;
    return out;
}

zyl::String unitText(long value, const char* unit) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%ld %s", value, unit);
    return zyl::String(buf);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

long digitsAt(const char* text, size_t pos, size_t count) {
    long v = 0;
    for (size_t i = 0; i < count; ++i) {
        v = v * 10 + (text[pos + i] - '0');
    }
    return v;
}

}  // namespace

template <>
zyl::String toString<zyl::time::TimeValue>(const zyl::time::TimeValue& value) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%ld", zyl::time::Nanos(value).value());
    return zyl::String(buf);
}

template <>
zyl::String toString<zyl::time::Nanos>(const zyl::time::Nanos& value) {
    return unitText(value.value(), "ns");
}

template <>
zyl::String toString<zyl::time::Micros>(const zyl::time::Micros& value) {
    return unitText(value.value(), "us");
}

template <>
zyl::String toString<zyl::time::Millis>(const zyl::time::Millis& value) {
    return unitText(value.value(), "ms");
}

template <>
zyl::String toString<zyl::time::Sec>(const zyl::time::Sec& value) {
    return unitText(value.value(), "s");
}

template <>
zyl::String toString<zyl::time::Mins>(const zyl::time::Mins& value) {
    return unitText(value.value(), "m");
}

template <>
zyl::String toString<zyl::time::Hours>(const zyl::time::Hours& value) {
    return unitText(value.value(), "h");
}

template <>
zyl::String toString<zyl::time::DateTime>(const zyl::time::DateTime& value) {
    if (!value.valid()) {
        return zyl::String("<invalid>");
    }
    zyl::String out = padded(value.monthDay(), 2);
    out += '.';
    out += padded(value.month(), 2);
    out += '.';
    out += padded(value.year(), 4);
    out += ' ';
    out += padded(value.hours(), 2);
    out += ':';
    out += padded(value.minutes(), 2);
    out += ':';
    out += padded(value.seconds(), 2);
    return out;
}

template <>
zyl::time::DateTime stringTo<zyl::time::DateTime>(const char* text, size_t length, bool& ok, size_t& consumed) {
    ok = false;
    consumed = 0;
    constexpr size_t kLength = 19;
    if (text == nullptr || !(length == kLength || (length == kLength + 1 && text[kLength] == 'Z'))) {
        return zyl::time::DateTime();
    }
    for (size_t i = 0; i < kLength; ++i) {
        bool good;
        switch (i) {
            case 2:
            case 5: good = text[i] == '.'; break;
            case 10: good = text[i] == ' '; break;
            case 13:
            case 16: good = text[i] == ':'; break;
            default: good = isDigit(text[i]); break;
        }
        if (!good) {
            return zyl::time::DateTime();
        }
    }
    const long day = digitsAt(text, 0, 2);
    const long month = digitsAt(text, 3, 2);
    const long year = digitsAt(text, 6, 4);
    const long hours = digitsAt(text, 11, 2);
    const long minutes = digitsAt(text, 14, 2);
    const long seconds = digitsAt(text, 17, 2);
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1970 || hours > 23 || minutes > 59 ||
        seconds > 59) {
        return zyl::time::DateTime();
    }
    ok = true;
    consumed = kLength;
    return zyl::time::DateTime(day, month, year, hours, minutes, seconds, 0);
}

}  // namespace zyl::string
