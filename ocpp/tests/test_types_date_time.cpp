// OCPP date-time texts: UTC forms, fractions, numeric offsets, refused texts, host time zone,
// the same reading as strptime and timegm around the fixed form.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "date_time.h"

using ocpp::types::DateTime;

namespace {

/** Sets TZ for the lifetime of the object */
class ScopedTimeZone {
public:
    // Changes the time zone of the whole process, so it must not overlap with other threads that
    // read the environment or local time. The old value is copied because the pointer from
    // getenv() may no longer be valid after setenv().
    explicit ScopedTimeZone(const char* zone) {
        const char* previous = std::getenv("TZ");
        m_had_previous = (previous != nullptr);
        if (m_had_previous) {
            m_previous = previous;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // A TZ that was unset is removed again rather than set to an empty text, which the C
        // library treats differently.
        if (m_had_previous) {
            ::setenv("TZ", m_previous.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool m_had_previous = false;
    std::string m_previous;
};

struct ReadCase {
    const char* name;
    const char* text;
    const char* stored;
};

}  // namespace

class DateTimeReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DateTimeReadTest, StoresUtcTime) {
    DateTime value;
    ASSERT_TRUE(value.assign(GetParam().text));
    EXPECT_EQ(value.str(), GetParam().stored);
}

// The zone is one hour ahead of UTC in winter and two in summer. A conversion through local time
// would show up here: "2024-07-01T12:00:00Z" taken as local time would become 10:00:00Z.
TEST_P(DateTimeReadTest, SameValueInAZoneWithDaylightSaving) {
    DateTime utc;
    ASSERT_TRUE(utc.assign(GetParam().text));
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    DateTime local;
    ASSERT_TRUE(local.assign(GetParam().text));
    EXPECT_EQ(local, utc);
    EXPECT_EQ(local.str(), GetParam().stored);
}

// An offset is subtracted to reach UTC: 23:59:59+02:00 is 21:59:59Z, while 23:59:59-05:30 on 31
// January becomes 05:29:59Z on 1 February. Fractions are dropped, so .999 doesn't carry into the
// next second.
INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeReadTest,
    ::testing::Values(ReadCase{"Utc", "2024-01-31T23:59:59Z", "2024-01-31T23:59:59Z"},
                      ReadCase{"NoSuffix", "2024-01-31T23:59:59", "2024-01-31T23:59:59Z"},
                      ReadCase{"Fraction", "2024-01-31T23:59:59.250Z", "2024-01-31T23:59:59Z"},
                      ReadCase{"FractionIsNotRounded", "2024-01-31T23:59:59.999Z", "2024-01-31T23:59:59Z"},
                      ReadCase{"FractionWithoutSuffix", "2024-01-31T23:59:59.5", "2024-01-31T23:59:59Z"},
                      ReadCase{"PositiveOffset", "2024-01-31T23:59:59+02:00", "2024-01-31T21:59:59Z"},
                      ReadCase{"NegativeOffsetIntoNextMonth", "2024-01-31T23:59:59-05:30",
                               "2024-02-01T05:29:59Z"},
                      ReadCase{"ZeroOffset", "2024-01-31T23:59:59+00:00", "2024-01-31T23:59:59Z"},
                      ReadCase{"OffsetWithoutColon", "2024-01-31T23:59:59+0200", "2024-01-31T21:59:59Z"},
                      ReadCase{"OffsetHoursOnly", "2024-01-31T23:59:59+02", "2024-01-31T21:59:59Z"},
                      ReadCase{"FractionThenOffset", "2024-03-01T00:30:00.123+01:00", "2024-02-29T23:30:00Z"},
                      ReadCase{"Epoch", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
                      ReadCase{"SummerDate", "2024-07-01T12:00:00Z", "2024-07-01T12:00:00Z"},
                      ReadCase{"LeapDay", "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
                      ReadCase{"YearWrittenWithFourDigits", "0999-01-01T00:00:00Z", "0999-01-01T00:00:00Z"},
                      ReadCase{"FirstInstant", "0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00Z"},
                      ReadCase{"LastInstant", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

class DateTimeRefusedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DateTimeRefusedTest, KeepsThePreviousValue) {
    DateTime value;
    // Starts from a time that isn't the default, so a refused text that reset the value would be
    // noticed.
    ASSERT_TRUE(value.assign("2020-05-06T07:08:09Z"));
    EXPECT_FALSE(value.assign(GetParam()));
    EXPECT_EQ(value.str(), "2020-05-06T07:08:09Z");
}

// The last two texts can be parsed but lie before the first instant once the offset is taken off:
// 0000-01-01T00:00:00+00:01 is one minute too early. Offsets end at 23 hours and 59 minutes.
INSTANTIATE_TEST_SUITE_P(Table, DateTimeRefusedTest,
                         ::testing::Values("", "2024-01-31", "2024-01-31T23:59", "2024-01-31 23:59:59Z",
                                           "not a date", "31/01/2024T23:59:59Z", "2024-13-01T00:00:00Z",
                                           "2024-01-31T23:59:59+2:00",
                                           "2024-01-31T23:59:59+02:", "2024-01-31T23:59:59+",
                                           "2024-01-31T23:59:59+24:00", "2024-01-31T23:59:59-01:60",
                                           // before the year 0000: no text form reads back
                                           "0-01-1T0:0:0.123+02:00", "0000-01-01T00:00:00+00:01"));

TEST(DateTimeTest, DefaultIsTheEpoch) { EXPECT_EQ(DateTime().str(), "1970-01-01T00:00:00Z"); }

TEST(DateTimeTest, PrintedTextReadsBackUnchanged) {
    // The text holds whole seconds, so the equality below also requires that now() carries no
    // smaller part.
    const DateTime now = DateTime::now();
    DateTime read;
    ASSERT_TRUE(read.assign(now.str()));
    EXPECT_EQ(read, now);
}

namespace {

/** @brief The reading by strptime and timegm alone, which every text must keep */
bool strptimeRead(const std::string& text, std::time_t& timestamp) {
    struct tm t = {};
    long offset = 0;
    // strptime() succeeds once the format is used up, so text after the Z is ignored and a tail
    // such as "Zjunk" is accepted.
    if (::strptime(text.c_str(), "%Y-%m-%dT%TZ", &t) == nullptr) {
        // The failed attempt may have filled some fields, so they are cleared before the second
        // one.
        t = {};
        const char* p = ::strptime(text.c_str(), "%Y-%m-%dT%T", &t);
        if (p == nullptr) {
            return false;
        }
        if (*p == '.') {
            p++;
            while ((*p >= '0') && (*p <= '9')) {
                p++;
            }
        }
        if ((*p == '+') || (*p == '-')) {
            const long sign = (*p == '-') ? -1 : 1;
            p++;
            // The second character is read only if the first is a digit, so the check never goes
            // past the terminating null.
            auto digits = [](const char* q) {
                return (q[0] >= '0') && (q[0] <= '9') && (q[1] >= '0') && (q[1] <= '9');
            };
            if (!digits(p)) {
                return false;
            }
            const long hours = (p[0] - '0') * 10 + (p[1] - '0');
            long minutes = 0;
            p += 2;
            // Minutes may come as ":30", as "30" or not at all. A lone digit, or a colon without
            // two digits after it, refuses the text.
            if (*p == ':') {
                if (!digits(p + 1)) {
                    return false;
                }
                minutes = (p[1] - '0') * 10 + (p[2] - '0');
            } else if ((*p >= '0') && (*p <= '9')) {
                if (!digits(p)) {
                    return false;
                }
                minutes = (p[0] - '0') * 10 + (p[1] - '0');
            }
            if ((hours > 23) || (minutes > 59)) {
                return false;
            }
            offset = sign * (hours * 3600 + minutes * 60);
        }
    }
    // timegm() ignores TZ and carries excess days over, so 31 February 2024 becomes 2 March. The
    // range is checked after the offset is taken off, since the offset can move a time across
    // either end.
    timestamp = ::timegm(&t) - offset;
    return (timestamp >= -62167219200) && (timestamp <= 253402300799);
}

/** @brief Texts around the fixed form: every field at and beyond its bounds, each byte changed */
std::vector<std::string> textsAroundTheFixedForm() {
    std::vector<std::string> texts;
    // Leap-year rules are covered by 0400 and 2000, which have a 29 February, and by 1900 and
    // 2100, which don't; 1969 and 1970 lie on either side of the epoch. With 12 months and 12 days
    // this gives 1728 dates.
    const char* const years[] = {"0000", "0001", "0399", "0400", "1900", "1969",
                                 "1970", "2000", "2023", "2024", "2100", "9999"};
    const char* const months[] = {"00", "01", "02", "03", "09", "10", "11", "12", "13", "19", "20", "99"};
    const char* const days[] = {"00", "01", "09", "10", "28", "29", "30", "31", "32", "39", "40", "99"};
    const char* const times[] = {"00:00:00", "23:59:59", "24:00:00", "29:00:00", "30:00:00",
                                 "12:59:00", "12:60:00", "12:00:59", "12:00:60", "12:00:61",
                                 "12:00:62", "12:00:69", "12:00:70", "12:00:99"};
    const char* const tails[] = {"Z",   "",       ".5", ".123Z", "+01:00", "-05:30", "+0200",
                                 "-02", "+24:00", "+",  "Zjunk", " ",      "z"};
    for (const char* year : years) {
        for (const char* month : months) {
            for (const char* day : days) {
                texts.push_back(std::string(year) + "-" + month + "-" + day + "T12:34:56Z");
            }
        }
    }
    for (const char* time : times) {
        // The second and third dates lie at the ends of the range, where the offset decides:
        // 9999-12-31T23:59:59-05:30 falls past the end, 0000-01-01T00:00:00+01:00 before the
        // start.
        for (const char* tail : tails) {
            texts.push_back(std::string("2024-02-29T") + time + tail);
            texts.push_back(std::string("9999-12-31T") + time + tail);
            texts.push_back(std::string("0000-01-01T") + time + tail);
        }
    }
    const std::string base = "2024-05-01T10:20:30Z";
    // i runs up to the size itself so that a character is also added at the end; replacing and
    // cutting need i inside the text.
    for (std::size_t i = 0; i <= base.size(); i++) {
        for (const char c : std::string("0 19-T:Z.+a")) {
            std::string changed = base;
            changed.insert(i, 1u, c);
            texts.push_back(changed);
            if (i < base.size()) {
                changed = base;
                changed[i] = c;
                texts.push_back(changed);
                texts.push_back(base.substr(0, i));
            }
        }
    }
    return texts;
}

}  // namespace

TEST(DateTimeTest, ReadsEveryTextAsStrptimeAndTimegmDo) {
    // In a zone other than UTC, a reading that goes through local time would differ from the
    // timegm() result.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    for (const std::string& text : textsAroundTheFixedForm()) {
        std::time_t expected = 0;
        const bool expected_ok = strptimeRead(text, expected);
        // Starts at 7 so that a refused text can be seen to leave the value unchanged.
        DateTime value(7);
        ASSERT_EQ(value.assign(text), expected_ok) << "'" << text << "'";
        EXPECT_EQ(value.timestamp(), expected_ok ? expected : 7) << "'" << text << "'";
        // The const char* form must accept, refuse and store the same as the std::string form.
        DateTime from_chars(7);
        EXPECT_EQ(from_chars.assign(text.c_str()), expected_ok) << "'" << text << "'";
        EXPECT_EQ(from_chars, value) << "'" << text << "'";
    }
}
