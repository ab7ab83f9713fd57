#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "zyl/function.h"
#include "zyl/mutex.h"

namespace kesl::security {

// Token bucket per client address for the local HTTP API: a request takes one
// token, tokens flow back at ratePerSec up to capacity, exempt addresses pass.
// Buckets that have refilled completely are dropped (a new client starts full),
// so the table stays bounded.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using TimeSource = zyl::Function<Clock::time_point()>;

    // Most buckets kept; beyond it the least recently used bucket is dropped.
    static constexpr std::size_t MAX_BUCKETS = 4096;
    // How often full buckets are swept out.
    static constexpr std::chrono::seconds SWEEP_INTERVAL{60};

    static RateLimiter& instance();

    // An empty time source reads the steady clock.
    explicit RateLimiter(TimeSource now = TimeSource());
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // False, keeping the previous settings, for a rate of 0 (tokens would never return).
    bool configure(unsigned requestsPerMinute, unsigned burst);
    void addExemption(const std::string& ip);
    // False when refused, with retryAfterMs set to the wait until a token is there.
    bool allow(const std::string& ip, unsigned& retryAfterMs);

    std::size_t bucketCount() const;

    // What a refused client is told: the seconds of its Retry-After (rounded up, at least 1),
    // and the body {"error":"rate_limit_exceeded","retry_after_ms":<wait>}.
    static unsigned retryAfterSeconds(unsigned retryAfterMs);
    static std::string refusalBody(unsigned retryAfterMs);

private:
    struct Bucket {
        double tokens;
        Clock::time_point lastRefill;
    };

    Clock::time_point now() const;
    bool isFull(const Bucket& bucket, Clock::time_point now) const;
    void sweep(Clock::time_point now);

    // Shared by the exemption check every request makes; held alone for the rest.
    mutable zyl::SharedMutex mutex;
    std::map<std::string, Bucket> buckets;
    std::map<std::string, bool> exemptions;
    double ratePerSec = 1.0;
    double capacity = 10.0;
    TimeSource m_now;
    Clock::time_point m_lastSweep;
};

}  // namespace kesl::security
