/*
 * Keeps one token bucket per client address and refills it lazily, from the time elapsed since its
 * last request, so no timer is needed. allow() first looks for an exemption under a shared lock,
 * then does the sweep, the refill and the withdrawal under the exclusive one. Since a bucket that
 * would be full equals a new one, sweeping it out loses nothing.
 */
#include "kesl/security/rate_limiter.h"

#include <algorithm>

#include "log/logging.h"

namespace kesl::security {

RateLimiter& RateLimiter::instance() {
    static RateLimiter limiter;
    return limiter;
}

// Read in the body, once m_now is set; "this->" is needed because the parameter hides the method.
RateLimiter::RateLimiter(TimeSource now) : m_now(std::move(now)) { m_lastSweep = this->now(); }

// 1000 ms gives 1 s, 1001 ms gives 2 s, and 0 ms is raised to 1 s.
unsigned RateLimiter::retryAfterSeconds(unsigned retryAfterMs) { return std::max(1u, (retryAfterMs + 999) / 1000); }

std::string RateLimiter::refusalBody(unsigned retryAfterMs) {
    return "{\"error\":\"rate_limit_exceeded\",\"retry_after_ms\":" + std::to_string(retryAfterMs) + "}";
}

RateLimiter::Clock::time_point RateLimiter::now() const { return m_now ? m_now() : Clock::now(); }

bool RateLimiter::configure(unsigned requestsPerMinute, unsigned burst) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    if (requestsPerMinute == 0) {
        LOG_ERROR("Rate limiter: a rate of 0 req/min is not valid, keeping {} req/min, burst {}",
                  ratePerSec * 60.0, capacity);
        return false;
    }
    ratePerSec = requestsPerMinute / 60.0;
    // Existing buckets are not touched here; allow() trims each to the new capacity at its next
    // request.
    capacity = burst;
    LOG_INFO("Rate limiter configured: {} req/min, burst {}", requestsPerMinute, burst);
    return true;
}

void RateLimiter::addExemption(const std::string& ip) {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    exemptions[ip] = true;
    LOG_INFO("Rate limiter exemption added for IP {}", ip);
}

// Computes the refill without storing it. The caller holds the mutex.
bool RateLimiter::isFull(const Bucket& bucket, Clock::time_point now) const {
    double const elapsed = std::chrono::duration<double>(now - bucket.lastRefill).count();
    return bucket.tokens + ratePerSec * elapsed >= capacity;
}

void RateLimiter::sweep(Clock::time_point now) {
    m_lastSweep = now;
    for (auto it = buckets.begin(); it != buckets.end();) {
        it = isFull(it->second, now) ? buckets.erase(it) : std::next(it);
    }
}

bool RateLimiter::allow(const std::string& ip, unsigned& retryAfterMs) {
    {
        // Released at the end of this block: taking the exclusive lock while still holding the
        // shared one would deadlock.
        zyl::SharedLockGuard shared(mutex);
        if (exemptions.count(ip) != 0) {
            return true;
        }
    }
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    Clock::time_point const t = now();
    if (t - m_lastSweep >= SWEEP_INTERVAL) {
        sweep(t);
    }

    auto it = buckets.find(ip);
    if (it == buckets.end()) {
        if (buckets.size() >= MAX_BUCKETS) {
            sweep(t);
            if (buckets.size() >= MAX_BUCKETS) {
                // lastRefill moves on refused requests too, so the smallest one marks the client
                // silent the longest.
                auto oldest = std::min_element(
                    buckets.begin(), buckets.end(),
                    [](auto const& a, auto const& b) { return a.second.lastRefill < b.second.lastRefill; });
                buckets.erase(oldest);
            }
        }
        it = buckets.emplace(ip, Bucket{capacity, t}).first;
    }

    Bucket& bucket = it->second;
    double const elapsed =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t - bucket.lastRefill).count()) /
        1e9;
    bucket.tokens = std::min(bucket.tokens + ratePerSec * elapsed, capacity);
    bucket.lastRefill = t;

    if (bucket.tokens < 1.0) {
        // With 0.25 tokens at 1 token per second, 0.75 is missing: 750 ms. Adding 0.5 rounds to
        // the nearest millisecond, and a result of 0 becomes 1.
        auto retry = static_cast<unsigned>((1.0 - bucket.tokens) / ratePerSec * 1000.0 + 0.5);
        retryAfterMs = retry == 0 ? 1 : retry;
        LOG_WARN("Rate limit exceeded for IP {}, retry after {} ms", ip, retryAfterMs);
        return false;
    }
    bucket.tokens -= 1.0;
    return true;
}

std::size_t RateLimiter::bucketCount() const {
    zyl::LockGuard<zyl::Mutex> lock(mutex);
    return buckets.size();
}

}  // namespace kesl::security
