#pragma once

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "zyl/string.h"
#include "zyl/string_conv.h"

namespace zyl::time {

// Signed 64-bit count of nanoseconds. Arithmetic wraps in two's complement.
class TimeValue {
public:
    TimeValue() = default;
    explicit TimeValue(long nanoseconds) : m_ns(nanoseconds) {}
    TimeValue(const TimeValue&) = default;
    TimeValue(TimeValue&&) = default;
    TimeValue& operator=(const TimeValue&) = default;
    TimeValue& operator=(TimeValue&&) = default;

    TimeValue operator+(const TimeValue& other) const { return TimeValue(wrapAdd(m_ns, other.m_ns)); }
    TimeValue operator-(const TimeValue& other) const { return TimeValue(wrapSub(m_ns, other.m_ns)); }

    bool operator==(const TimeValue& other) const { return m_ns == other.m_ns; }
    bool operator!=(const TimeValue& other) const { return m_ns != other.m_ns; }
    bool operator<(const TimeValue& other) const { return m_ns < other.m_ns; }
    bool operator>(const TimeValue& other) const { return m_ns > other.m_ns; }
    bool operator<=(const TimeValue& other) const { return m_ns <= other.m_ns; }
    bool operator>=(const TimeValue& other) const { return m_ns >= other.m_ns; }

protected:
    static long wrapAdd(long a, long b) {
        return static_cast<long>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    }
    static long wrapSub(long a, long b) {
        return static_cast<long>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
    }
    static long wrapMul(long a, long b) {
        return static_cast<long>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
    }

    long m_ns = 0;
};

namespace detail {

// A view of a TimeValue in one unit of `Factor` nanoseconds.
template <long Factor>
class TimeUnit : public TimeValue {
public:
    explicit TimeUnit(long count) : TimeValue(wrapMul(count, Factor)) {}
    TimeUnit(const TimeValue& time) : TimeValue(time) {}

    // The count in this unit, truncated toward zero.
    long value() const { return m_ns / Factor; }
};

}  // namespace detail

class Nanos : public detail::TimeUnit<1L> {
public:
    using TimeUnit::TimeUnit;
};

class Micros : public detail::TimeUnit<1000L> {
public:
    using TimeUnit::TimeUnit;
};

class Millis : public detail::TimeUnit<1000000L> {
public:
    using TimeUnit::TimeUnit;
    Millis operator-(const Millis& other) const { return Millis(TimeValue::operator-(other)); }
};

class Sec : public detail::TimeUnit<1000000000L> {
public:
    using TimeUnit::TimeUnit;
};

class Mins : public detail::TimeUnit<60000000000L> {
public:
    using TimeUnit::TimeUnit;
};

class Hours : public detail::TimeUnit<3600000000000L> {
public:
    using TimeUnit::TimeUnit;
};

// Monotonic clock (CLOCK_MONOTONIC) in whole milliseconds.
Millis getUpTime();
// Wall clock in whole seconds since the epoch, as milliseconds (always a multiple of 1000).
Millis getUTCTimestamp();

// Calendar date and time of day with a validity flag. Weekday Monday = 0.
class DateTime {
public:
    // The current local time.
    DateTime();
    DateTime(long monthDay, long month, long year, long hours, long minutes, long seconds, unsigned int zone);
    DateTime(Millis time, unsigned int zone);
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;

    bool valid() const { return m_valid; }
    long utcTimestamp() const { return m_utcTimestamp; }
    long seconds() const { return m_seconds; }
    long minutes() const { return m_minutes; }
    long hours() const { return m_hours; }
    long monthDay() const { return m_monthDay; }
    long month() const { return m_month; }
    long year() const { return m_year; }
    long weekDay() const { return m_weekDay; }
    long yearDay() const { return m_yearDay; }
    bool isDayLightSavingTime() const { return m_dayLightSaving != 0; }
    unsigned int zone() const { return m_zone; }

    // UTC offset of a zone index in seconds (0 for an unknown index).
    static long utcTimeZoneToMs(unsigned int zone);
    // Breaks `seconds` since the epoch down in UTC into `out`; false (and `out` invalid) when out of range.
    static bool utcTimestampToTime(long seconds, DateTime& out);

    void setSeconds(long value);
    void setMinutes(long value);
    void setHours(long value);
    void setMonth(long value);
    void setMonthDay(long value);
    void setYear(long value);

    bool operator<(const DateTime& other) const { return m_utcTimestamp < other.m_utcTimestamp; }
    bool operator>(const DateTime& other) const { return m_utcTimestamp > other.m_utcTimestamp; }
    bool operator<=(const DateTime& other) const { return m_utcTimestamp <= other.m_utcTimestamp; }
    bool operator>=(const DateTime& other) const { return m_utcTimestamp >= other.m_utcTimestamp; }
    bool operator==(const DateTime& other) const { return m_utcTimestamp == other.m_utcTimestamp; }
    bool operator!=(const DateTime& other) const { return m_utcTimestamp != other.m_utcTimestamp; }

private:
    void setCalendar(long monthDay, long month, long year, long hours, long minutes, long seconds, long weekDay,
                     long yearDay);

    long m_utcTimestamp = 0;
    unsigned int m_zone = 0;
    long m_seconds = 0;
    long m_minutes = 0;
    long m_hours = 0;
    long m_monthDay = 0;
    long m_month = 0;
    long m_year = 0;
    long m_weekDay = 0;
    long m_yearDay = 0;
    long m_dayLightSaving = 0;
    bool m_valid = false;
};

}  // namespace zyl::time

namespace zyl::string {

template <> zyl::String toString<zyl::time::TimeValue>(const zyl::time::TimeValue& value);
template <> zyl::String toString<zyl::time::Nanos>(const zyl::time::Nanos& value);
template <> zyl::String toString<zyl::time::Micros>(const zyl::time::Micros& value);
template <> zyl::String toString<zyl::time::Millis>(const zyl::time::Millis& value);
template <> zyl::String toString<zyl::time::Sec>(const zyl::time::Sec& value);
template <> zyl::String toString<zyl::time::Mins>(const zyl::time::Mins& value);
template <> zyl::String toString<zyl::time::Hours>(const zyl::time::Hours& value);
template <> zyl::String toString<zyl::time::DateTime>(const zyl::time::DateTime& value);

// Parses "dd.mm.yyyy hh:mm:ss", optionally followed by "Z". On failure the result is the
// current local time with ok false and consumed 0.
template <>
zyl::time::DateTime stringTo<zyl::time::DateTime>(const char* text, size_t length, bool& ok, size_t& consumed);

}  // namespace zyl::string

template <>
struct fmt::formatter<zyl::time::TimeValue> : fmt::formatter<long> {
    template <typename Ctx>
    auto format(const zyl::time::TimeValue& v, Ctx& ctx) const {
        return fmt::formatter<long>::format(zyl::time::Nanos(v).value(), ctx);
    }
};

namespace zyl::time::detail {
template <typename View>
struct UnitFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename Ctx>
    auto format(const View& v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{} {}", v.value(), suffix());
    }
    static constexpr const char* suffix();
};
template <> constexpr const char* UnitFormatter<Nanos>::suffix() { return "ns"; }
template <> constexpr const char* UnitFormatter<Micros>::suffix() { return "us"; }
template <> constexpr const char* UnitFormatter<Millis>::suffix() { return "ms"; }
template <> constexpr const char* UnitFormatter<Sec>::suffix() { return "s"; }
template <> constexpr const char* UnitFormatter<Mins>::suffix() { return "m"; }
template <> constexpr const char* UnitFormatter<Hours>::suffix() { return "h"; }
}  // namespace zyl::time::detail

template <> struct fmt::formatter<zyl::time::Nanos> : zyl::time::detail::UnitFormatter<zyl::time::Nanos> {};
template <> struct fmt::formatter<zyl::time::Micros> : zyl::time::detail::UnitFormatter<zyl::time::Micros> {};
template <> struct fmt::formatter<zyl::time::Millis> : zyl::time::detail::UnitFormatter<zyl::time::Millis> {};
template <> struct fmt::formatter<zyl::time::Sec> : zyl::time::detail::UnitFormatter<zyl::time::Sec> {};
template <> struct fmt::formatter<zyl::time::Mins> : zyl::time::detail::UnitFormatter<zyl::time::Mins> {};
template <> struct fmt::formatter<zyl::time::Hours> : zyl::time::detail::UnitFormatter<zyl::time::Hours> {};

template <>
struct fmt::formatter<zyl::time::DateTime> : fmt::formatter<fmt::string_view> {
    template <typename Ctx>
    auto format(const zyl::time::DateTime& v, Ctx& ctx) const {
        const zyl::String text = zyl::string::toString<zyl::time::DateTime>(v);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.c_str(), text.length()), ctx);
    }
};
