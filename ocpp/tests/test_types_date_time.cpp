// OCPP date-time texts: UTC forms, fractions, numeric offsets, refused texts, host time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "date_time.h"

using ocpp::types::DateTime;

namespace {

/** Sets TZ for the lifetime of the object */
class ScopedTimeZone {
public:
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

TEST_P(DateTimeReadTest, SameValueInAZoneWithDaylightSaving) {
    DateTime utc;
    ASSERT_TRUE(utc.assign(GetParam().text));
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    DateTime local;
    ASSERT_TRUE(local.assign(GetParam().text));
    EXPECT_EQ(local, utc);
    EXPECT_EQ(local.str(), GetParam().stored);
}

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
    ASSERT_TRUE(value.assign("2020-05-06T07:08:09Z"));
    EXPECT_FALSE(value.assign(GetParam()));
    EXPECT_EQ(value.str(), "2020-05-06T07:08:09Z");
}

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
    const DateTime now = DateTime::now();
    DateTime read;
    ASSERT_TRUE(read.assign(now.str()));
    EXPECT_EQ(read, now);
}
