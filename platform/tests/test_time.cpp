#include "zyl/time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "stdout_capture.h"

using zyl::time::DateTime;
using zyl::time::Hours;
using zyl::time::Micros;
using zyl::time::Millis;
using zyl::time::Mins;
using zyl::time::Nanos;
using zyl::time::Sec;
using zyl::time::TimeValue;

namespace {

std::string str(const zyl::String& s) {
    return std::string(s.c_str(), s.length());
}

std::string text(const DateTime& dt) {
    return str(zyl::string::toString<DateTime>(dt));
}

}  // namespace

TEST(TimeValueTest, UnitViewsConvertAndTruncateTowardZero) {
    EXPECT_EQ(Sec(Millis(1500)).value(), 1);
    EXPECT_EQ(Micros(Millis(1500)).value(), 1500000);
    EXPECT_EQ(Nanos(Millis(1500)).value(), 1500000000);
    EXPECT_EQ(Sec(Mins(2)).value(), 120);
    EXPECT_EQ(Mins(Hours(3)).value(), 180);
    EXPECT_EQ(Sec(Millis(1999)).value(), 1);
    EXPECT_EQ(Sec(Millis(-1999)).value(), -1);
    EXPECT_EQ(Hours(Mins(59)).value(), 0);
}

TEST(TimeValueTest, ArithmeticAndOrdering) {
    const Millis diff = Millis(5) - Millis(7);
    EXPECT_EQ(diff.value(), -2);
    EXPECT_EQ(Nanos(diff).value(), -2000000);

    const TimeValue sum = Sec(1) + Millis(250);
    EXPECT_EQ(Millis(sum).value(), 1250);
    EXPECT_EQ(Millis(sum - Millis(1250)).value(), 0);

    EXPECT_TRUE(Millis(1000) == Sec(1));
    EXPECT_TRUE(Millis(999) < Sec(1));
    EXPECT_TRUE(Mins(1) > Sec(59));
    EXPECT_TRUE(Mins(1) >= Sec(60));
    EXPECT_TRUE(Micros(1) <= Nanos(1000));
    EXPECT_TRUE(Micros(1) != Nanos(999));
    EXPECT_EQ(Nanos(TimeValue()).value(), 0);

    TimeValue assigned;
    assigned = Hours(1);
    EXPECT_EQ(Mins(assigned).value(), 60);
}

TEST(TimeValueTest, OverflowWrapsInTwosComplement) {
    EXPECT_EQ(Nanos(TimeValue(LONG_MAX) + TimeValue(1)).value(), LONG_MIN);
    EXPECT_EQ(Nanos(TimeValue(LONG_MIN) - TimeValue(1)).value(), LONG_MAX);
    // 2^62 hours does not fit; the product wraps instead of trapping.
    const long huge = 1L << 62;
    EXPECT_EQ(Nanos(Hours(huge)).value(),
              static_cast<long>(static_cast<unsigned long>(huge) * 3600000000000UL));
}

TEST(TimeValueTest, TextForms) {
    EXPECT_EQ(str(zyl::string::toString<TimeValue>(Millis(1500))), "1500000000");
    EXPECT_EQ(str(zyl::string::toString<Millis>(Millis(1500))), "1500 ms");
    EXPECT_EQ(str(zyl::string::toString<Sec>(Sec(Millis(1500)))), "1 s");
    EXPECT_EQ(str(zyl::string::toString<Nanos>(Nanos(-3))), "-3 ns");
    EXPECT_EQ(str(zyl::string::toString<Micros>(Micros(7))), "7 us");
    EXPECT_EQ(str(zyl::string::toString<Mins>(Mins(2))), "2 m");
    EXPECT_EQ(str(zyl::string::toString<Hours>(Hours(4))), "4 h");

    EXPECT_EQ(fmt::format("{}", Millis(1500)), "1500 ms");
    EXPECT_EQ(fmt::format("{}", Sec(Millis(1500))), "1 s");
    EXPECT_EQ(fmt::format("{}", TimeValue(42)), "42");
    EXPECT_EQ(fmt::format("{}", DateTime(5, 3, 2025, 7, 8, 9, 0)), "05.03.2025 07:08:09");
}

TEST(ClockTest, UtcTimestampIsWholeSecondsOfTheWallClock) {
    const long before = static_cast<long>(::time(nullptr));
    const long ts = zyl::time::getUTCTimestamp().value();
    const long after = static_cast<long>(::time(nullptr));
    EXPECT_EQ(ts % 1000, 0);
    EXPECT_GE(ts / 1000, before);
    EXPECT_LE(ts / 1000, after);
}

TEST(ClockTest, UpTimeIsMonotonicAndAdvances) {
    const Millis start = zyl::time::getUpTime();
    Millis last = start;
    for (int i = 0; i < 10000; ++i) {
        const Millis now = zyl::time::getUpTime();
        ASSERT_GE(now, last);
        last = now;
    }
    timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    EXPECT_GE((zyl::time::getUpTime() - start).value(), 20);
}

TEST(DateTimeTest, TextForm) {
    struct Case {
        DateTime value;
        const char* expected;
    };
    const Case cases[] = {
        {DateTime(5, 3, 2025, 7, 8, 9, 0), "05.03.2025 07:08:09"},
        {DateTime(31, 12, 1999, 23, 59, 59, 0), "31.12.1999 23:59:59"},
        {DateTime(1, 1, 987, 0, 0, 0, 0), "01.01.0987 00:00:00"},
        {DateTime(1, 1, 42, 0, 0, 0, 0), "01.01.0042 00:00:00"},
        {DateTime(1, 1, 5, 0, 0, 0, 0), "01.01.0005 00:00:00"},
        {DateTime(10, 11, 12345, 10, 10, 10, 0), "10.11.12345 10:10:10"},
        {DateTime(Millis(0), 14), "<invalid>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.value), c.expected);
    }
}

TEST(DateTimeTest, Parser) {
    struct Case {
        const char* input;
        bool ok;
        long day = 0, month = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
    };
    const Case cases[] = {
        {"05.03.2025 07:08:09", true, 5, 3, 2025, 7, 8, 9},
        {"05.03.2025 07:08:09Z", true, 5, 3, 2025, 7, 8, 9},
        {"31.02.2025 00:00:00", true, 31, 2, 2025, 0, 0, 0},
        {"01.01.1970 00:00:00", true, 1, 1, 1970, 0, 0, 0},
        {"31.12.9999 23:59:59", true, 31, 12, 9999, 23, 59, 59},
        {"05.03.2025 07:08:09X", false},
        {"05.03.2025 07:08:09ZZ", false},
        {"05.03.2025 07:08:0", false},
        {"", false},
        {"00.01.2025 00:00:00", false},
        {"32.01.2025 00:00:00", false},
        {"01.00.2025 00:00:00", false},
        {"01.13.2025 00:00:00", false},
        {"01.01.1969 00:00:00", false},
        {"01.01.2025 24:00:00", false},
        {"01.01.2025 00:60:00", false},
        {"01.01.2025 00:00:60", false},
        {"01/01/2025 00:00:00", false},
        {"01.01.2025T00:00:00", false},
        {"01.01.2025 00-00-00", false},
        {"0a.01.2025 00:00:00", false},
        {"01.01.20x5 00:00:00", false},
        {"01.01.2025 00:00: 1", false},
        {"-1.01.2025 00:00:00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        bool ok = !c.ok;
        size_t consumed = 12345;
        const long before = static_cast<long>(::time(nullptr));
        const DateTime dt = zyl::string::stringTo<DateTime>(c.input, std::strlen(c.input), ok, consumed);
        const long after = static_cast<long>(::time(nullptr));
        EXPECT_EQ(ok, c.ok);
        EXPECT_TRUE(dt.valid());
        if (c.ok) {
            EXPECT_EQ(consumed, 19u);
            EXPECT_EQ(dt.monthDay(), c.day);
            EXPECT_EQ(dt.month(), c.month);
            EXPECT_EQ(dt.year(), c.year);
            EXPECT_EQ(dt.hours(), c.hours);
            EXPECT_EQ(dt.minutes(), c.minutes);
            EXPECT_EQ(dt.seconds(), c.seconds);
            EXPECT_EQ(dt.utcTimestamp(), 0);
            EXPECT_EQ(dt.weekDay(), 0);
            EXPECT_EQ(dt.zone(), 0u);
            EXPECT_EQ(text(dt), std::string(c.input, 19));
        } else {
            EXPECT_EQ(consumed, 0u);
            // A failed parse yields the current local time.
            EXPECT_GE(dt.utcTimestamp(), before);
            EXPECT_LE(dt.utcTimestamp(), after);
        }
    }
}

TEST(DateTimeTest, ParserReadsOnlyTheGivenLength) {
    // Not NUL-terminated: the length alone bounds the text.
    const char buffer[] = {'0', '5', '.', '0', '3', '.', '2', '0', '2', '5', ' ',
                           '0', '7', ':', '0', '8', ':', '0', '9', 'Z', '!'};
    bool ok = false;
    size_t consumed = 0;
    const DateTime dt = zyl::string::stringTo<DateTime>(buffer, 20, ok, consumed);
    EXPECT_TRUE(ok);
    EXPECT_EQ(consumed, 19u);
    EXPECT_EQ(text(dt), "05.03.2025 07:08:09");

    zyl::string::stringTo<DateTime>(nullptr, 19, ok, consumed);
    EXPECT_FALSE(ok);
    EXPECT_EQ(consumed, 0u);
}

TEST(DateTimeTest, SettersRejectOutOfRangeValuesWithTheirMessage) {
    struct Case {
        std::function<void(DateTime&, long)> set;
        std::function<long(const DateTime&)> get;
        long value;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {&DateTime::setSeconds, &DateTime::seconds, 0, nullptr},
        {&DateTime::setSeconds, &DateTime::seconds, 59, nullptr},
        {&DateTime::setSeconds, &DateTime::seconds, -1, "Invalid seconds value: -1"},
        {&DateTime::setSeconds, &DateTime::seconds, 60, "Seconds value out of range: 60"},
        {&DateTime::setMinutes, &DateTime::minutes, 59, nullptr},
        {&DateTime::setMinutes, &DateTime::minutes, -1, "Invalid minutes value: -1"},
        {&DateTime::setMinutes, &DateTime::minutes, 60, "Minutes value out of range: 60"},
        {&DateTime::setHours, &DateTime::hours, 23, nullptr},
        {&DateTime::setHours, &DateTime::hours, -1, "Invalid hours value: -1"},
        {&DateTime::setHours, &DateTime::hours, 24, "Hours value out of range: 24"},
        {&DateTime::setMonth, &DateTime::month, 1, nullptr},
        {&DateTime::setMonth, &DateTime::month, 12, nullptr},
        {&DateTime::setMonth, &DateTime::month, 0, "Invalid month value: 0"},
        {&DateTime::setMonth, &DateTime::month, 13, "Invalid month value: 13"},
        {&DateTime::setMonthDay, &DateTime::monthDay, 31, nullptr},
        {&DateTime::setMonthDay, &DateTime::monthDay, 0, "Invalid month day value: 0"},
        {&DateTime::setMonthDay, &DateTime::monthDay, 32, "Invalid month day value: 32"},
        {&DateTime::setYear, &DateTime::year, 1970, nullptr},
        {&DateTime::setYear, &DateTime::year, 100000, nullptr},
        {&DateTime::setYear, &DateTime::year, 1969, "Invalid year value: 1969"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        DateTime dt(5, 3, 2025, 7, 8, 9, 0);
        const long old = c.get(dt);
        StdoutCapture capture;
        c.set(dt, c.value);
        if (c.message == nullptr) {
            EXPECT_EQ(c.get(dt), c.value);
            EXPECT_EQ(capture.text().find("value"), std::string::npos) << capture.text();
        } else {
            EXPECT_EQ(c.get(dt), old);
            EXPECT_EQ(capture.count(c.message), 1u) << capture.text();
        }
        // A setter changes only its own field, not the timestamp.
        EXPECT_EQ(dt.utcTimestamp(), 0);
    }
}

TEST(DateTimeTest, UtcBreakDown) {
    struct Case {
        long seconds;
        const char* expected;
        long weekDay;
        long yearDay;
    };
    const Case cases[] = {
        {0, "01.01.1970 00:00:00", 3, 0},
        {1740873600, "02.03.2025 00:00:00", 6, 60},  // a Sunday
        {1740960000 + 3723, "03.03.2025 01:02:03", 0, 61},  // a Monday
        {1735603200, "31.12.2024 00:00:00", 1, 365},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        DateTime out(1, 1, 2000, 0, 0, 0, 0);
        ASSERT_TRUE(DateTime::utcTimestampToTime(c.seconds, out));
        EXPECT_TRUE(out.valid());
        EXPECT_EQ(text(out), c.expected);
        EXPECT_EQ(out.weekDay(), c.weekDay);
        EXPECT_EQ(out.yearDay(), c.yearDay);
        EXPECT_EQ(out.utcTimestamp(), c.seconds);
        EXPECT_FALSE(out.isDayLightSavingTime());
    }

    DateTime out(1, 1, 2000, 0, 0, 0, 0);
    EXPECT_FALSE(DateTime::utcTimestampToTime(LONG_MAX, out));
    EXPECT_FALSE(out.valid());
    EXPECT_EQ(text(out), "<invalid>");
}

TEST(DateTimeTest, ZoneTable) {
    EXPECT_EQ(DateTime::utcTimeZoneToMs(0), -43200);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(14), 0);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(23), 20700);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(37), 50400);
    EXPECT_EQ(DateTime::utcTimeZoneToMs(38), 0);
    long previous = LONG_MIN;
    for (unsigned int zone = 0; zone < 38; ++zone) {
        EXPECT_GT(DateTime::utcTimeZoneToMs(zone), previous) << zone;
        previous = DateTime::utcTimeZoneToMs(zone);
    }
}

TEST(DateTimeTest, FromMillisInZone) {
    const DateTime utc(Millis(86400L * 1000 + 999), 14);
    EXPECT_TRUE(utc.valid());
    EXPECT_EQ(text(utc), "02.01.1970 00:00:00");
    EXPECT_EQ(utc.zone(), 14u);

    const DateTime plusOne(Millis(86400L * 1000), 15);
    EXPECT_EQ(text(plusOne), "02.01.1970 01:00:00");
    EXPECT_EQ(plusOne.utcTimestamp(), 86400 + 3600);

    const DateTime minusTwelve(Millis(86400L * 1000), 0);
    EXPECT_EQ(text(minusTwelve), "01.01.1970 12:00:00");

    EXPECT_FALSE(DateTime(Millis(0), 14).valid());
}

TEST(DateTimeTest, CurrentLocalTime) {
    const long before = static_cast<long>(::time(nullptr));
    const DateTime now;
    const long after = static_cast<long>(::time(nullptr));
    EXPECT_TRUE(now.valid());
    EXPECT_GE(now.utcTimestamp(), before);
    EXPECT_LE(now.utcTimestamp(), after);
    EXPECT_EQ(now.zone(), 0u);

    const std::time_t t = now.utcTimestamp();
    std::tm local{};
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    EXPECT_EQ(now.year(), local.tm_year + 1900);
    EXPECT_EQ(now.month(), local.tm_mon + 1);
    EXPECT_EQ(now.monthDay(), local.tm_mday);
    EXPECT_EQ(now.hours(), local.tm_hour);
    EXPECT_EQ(now.weekDay(), (local.tm_wday + 6) % 7);
    EXPECT_EQ(now.yearDay(), local.tm_yday);
}

TEST(DateTimeTest, ComparisonUsesTheTimestampOnly) {
    EXPECT_TRUE(DateTime(1, 1, 2000, 0, 0, 0, 0) == DateTime(31, 12, 2030, 23, 59, 59, 5));
    DateTime early(1, 1, 2000, 0, 0, 0, 0);
    DateTime late(1, 1, 2000, 0, 0, 0, 0);
    ASSERT_TRUE(DateTime::utcTimestampToTime(100, early));
    ASSERT_TRUE(DateTime::utcTimestampToTime(200, late));
    EXPECT_TRUE(early < late);
    EXPECT_TRUE(late > early);
    EXPECT_TRUE(early <= late);
    EXPECT_TRUE(late >= early);
    EXPECT_TRUE(early != late);
    EXPECT_FALSE(early == late);
}
