#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kesl/security/rate_limiter.h"
#include "log_capture.h"

using kesl::security::RateLimiter;
using namespace std::chrono_literals;

namespace {

class RateLimiterTest : public ::testing::Test {
protected:
    RateLimiterTest() : limiter([this] { return now; }) {}

    void advance(std::chrono::nanoseconds step) { now += step; }
    bool allow(const std::string& ip) {
        retry = 12345;
        return limiter.allow(ip, retry);
    }

    RateLimiter::Clock::time_point now{std::chrono::hours(1)};
    RateLimiter limiter;
    unsigned retry = 0;
};

}  // namespace

TEST_F(RateLimiterTest, BurstThenOneRequestPerSecond) {
    ASSERT_TRUE(limiter.configure(60, 10));
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(allow("10.0.0.1")) << i;
        EXPECT_EQ(retry, 12345u);  // unchanged on success
    }
    advance(200ms);
    testlog::LogCapture log;
    EXPECT_FALSE(allow("10.0.0.1"));
    EXPECT_EQ(retry, 800u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Rate limit exceeded for IP 10.0.0.1, retry after 800 ms"));

    // Another address has its own full bucket.
    EXPECT_TRUE(allow("10.0.0.2"));

    advance(1s);  // 1.2 tokens
    EXPECT_TRUE(allow("10.0.0.1"));
    EXPECT_FALSE(allow("10.0.0.1"));
    EXPECT_EQ(retry, 800u);
}

TEST_F(RateLimiterTest, RetryTimeRounding) {
    struct Case {
        std::chrono::nanoseconds after;
        unsigned retry;
    };
    // At one token per second from an empty bucket.
    for (const auto& c :
         {Case{250ms, 750}, Case{999'900us, 1}, Case{0ns, 1000}, Case{999'400us, 1}, Case{998'400us, 2}}) {
        SCOPED_TRACE(c.retry);
        RateLimiter::Clock::time_point t{std::chrono::hours(2)};
        RateLimiter fresh([&t] { return t; });
        ASSERT_TRUE(fresh.configure(60, 1));
        unsigned retry = 0;
        ASSERT_TRUE(fresh.allow("a", retry));
        t += c.after;
        EXPECT_FALSE(fresh.allow("a", retry));
        EXPECT_EQ(retry, c.retry);
    }
}

TEST_F(RateLimiterTest, ExemptAddressesPassWithoutBuckets) {
    ASSERT_TRUE(limiter.configure(60, 0));
    limiter.addExemption("127.0.0.1");
    limiter.addExemption("::1");
    limiter.addExemption("::1");
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(allow("127.0.0.1"));
        EXPECT_TRUE(allow("::1"));
    }
    EXPECT_EQ(limiter.bucketCount(), 0u);

    // A burst of 0 refuses every other address.
    EXPECT_FALSE(allow("192.168.1.5"));
    EXPECT_EQ(retry, 1000u);
    advance(10s);
    EXPECT_FALSE(allow("192.168.1.5"));
}

TEST_F(RateLimiterTest, LowerCapacityCutsTheBucketAtItsNextRefill) {
    ASSERT_TRUE(limiter.configure(60, 10));
    EXPECT_TRUE(allow("a"));  // 9 left
    ASSERT_TRUE(limiter.configure(60, 2));
    EXPECT_TRUE(allow("a"));  // cut to 2, then 1 left
    EXPECT_TRUE(allow("a"));
    EXPECT_FALSE(allow("a"));
}

TEST_F(RateLimiterTest, ZeroRateIsRefusedAndTheOldSettingsStay) {
    ASSERT_TRUE(limiter.configure(60, 1));
    testlog::LogCapture log;
    EXPECT_FALSE(limiter.configure(0, 5));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Rate limiter"));

    EXPECT_TRUE(allow("a"));
    EXPECT_FALSE(allow("a"));
    EXPECT_EQ(retry, 1000u);
}

TEST_F(RateLimiterTest, QuietClientsAreDropped) {
    ASSERT_TRUE(limiter.configure(60, 10));
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(allow("10.1.0." + std::to_string(i)));
    }
    EXPECT_EQ(limiter.bucketCount(), 100u);

    // The quiet clients refill completely; "busy" is drained shortly before the sweep.
    advance(RateLimiter::SWEEP_INTERVAL - 5s);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(allow("busy"));
    advance(5s);
    EXPECT_TRUE(allow("busy"));
    EXPECT_EQ(limiter.bucketCount(), 1u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(allow("busy"));
    EXPECT_FALSE(allow("busy"));  // its partial bucket was kept, not refilled

    // A dropped client comes back with a full bucket, as a new one would.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(allow("10.1.0.1"));
    EXPECT_FALSE(allow("10.1.0.1"));
}

TEST_F(RateLimiterTest, TableStaysBounded) {
    // So slow a refill that no bucket is full again during the test.
    ASSERT_TRUE(limiter.configure(1, 10));
    for (size_t i = 0; i < RateLimiter::MAX_BUCKETS + 50; ++i) {
        unsigned r = 0;
        limiter.allow("ip" + std::to_string(i), r);
        advance(1ms);
    }
    EXPECT_EQ(limiter.bucketCount(), RateLimiter::MAX_BUCKETS);
}
