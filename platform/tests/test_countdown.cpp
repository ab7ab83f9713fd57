#include "zyl/countdown.h"

#include <gtest/gtest.h>

#include "zyl/thread.h"

using zyl::time::Millis;
using zyl::time::Sec;
using zyl::timer::Countdown;

TEST(CountdownTest, NeverStartedNeverExpires) {
    Countdown countdown{Millis(0)};
    countdown.check();
    EXPECT_FALSE(countdown.running());
    EXPECT_FALSE(countdown.expired());
    EXPECT_EQ(Millis(countdown.remaining()).value(), 0);
}

TEST(CountdownTest, ZeroDurationExpiresAtFirstCheckAndLatchesOnce) {
    Countdown countdown{Millis(0)};
    countdown.reset();
    EXPECT_TRUE(countdown.running());
    countdown.check();
    EXPECT_FALSE(countdown.running());
    EXPECT_TRUE(countdown.expired());
    EXPECT_FALSE(countdown.expired());
    countdown.check();
    EXPECT_FALSE(countdown.expired());
}

TEST(CountdownTest, ExpiresOnlyWhenCheckedAfterTheDuration) {
    Countdown countdown{Millis(50)};
    countdown.reset();
    zyl::thread::sleepFor(80);
    // Nobody checked yet: still counting.
    EXPECT_TRUE(countdown.running());
    countdown.check();
    EXPECT_FALSE(countdown.running());
    EXPECT_TRUE(countdown.expired());
}

TEST(CountdownTest, LongDurationDoesNotExpireEarly) {
    Countdown countdown{Sec(60)};
    countdown.reset();
    for (int i = 0; i < 100; ++i) {
        countdown.check();
    }
    EXPECT_TRUE(countdown.running());
    EXPECT_FALSE(countdown.expired());
    // One reading: the clock moves between two
    const auto remaining = countdown.remaining();
    const long remainingMs = Millis(remaining).value();
    EXPECT_LE(remainingMs, 60000);
    EXPECT_GT(remainingMs, 50000);
    EXPECT_EQ(Sec(remaining).value(), remainingMs / 1000);
}

TEST(CountdownTest, StopPreventsExpiry) {
    Countdown countdown{Millis(0)};
    countdown.reset();
    countdown.stop();
    countdown.check();
    EXPECT_FALSE(countdown.running());
    EXPECT_FALSE(countdown.expired());
    EXPECT_EQ(Millis(countdown.remaining()).value(), 0);
}

TEST(CountdownTest, UnreadExpirySurvivesReset) {
    Countdown countdown{Millis(0)};
    countdown.reset();
    countdown.check();

    countdown.reset();
    EXPECT_TRUE(countdown.running());
    EXPECT_TRUE(countdown.expired());
    EXPECT_FALSE(countdown.expired());
    EXPECT_TRUE(countdown.running());
}

TEST(CountdownTest, RemainingIsZeroAfterExpiry) {
    Countdown countdown{Millis(0)};
    countdown.reset();
    countdown.check();
    EXPECT_EQ(Millis(countdown.remaining()).value(), 0);
}

TEST(CountdownTest, CopyIsIndependent) {
    Countdown original{Millis(0)};
    original.reset();
    Countdown copy = original;
    copy.check();
    EXPECT_TRUE(copy.expired());
    EXPECT_TRUE(original.running());
    EXPECT_FALSE(original.expired());
}
