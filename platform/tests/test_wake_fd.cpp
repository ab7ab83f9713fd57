#include "zyl/wake_fd.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

bool readable(const zyl::WakeFd& wake, int timeoutMs) {
    pollfd p{wake.fd(), POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeFd, ReadableOnlyOnceRaisedAndNeverLowered) {
    zyl::WakeFd wake;
    ASSERT_GE(wake.fd(), 0);
    EXPECT_FALSE(wake.raised());
    EXPECT_FALSE(readable(wake, 0));
    wake.raise();
    EXPECT_TRUE(wake.raised());
    // Every later wait sees it, a second raise included.
    EXPECT_TRUE(readable(wake, 0));
    EXPECT_TRUE(readable(wake, 0));
    wake.raise();
    EXPECT_TRUE(readable(wake, 0));
}

TEST(WakeFd, RaiseWakesAWaitBlockedOnAnotherThread) {
    zyl::WakeFd wake;
    bool woken = false;
    std::thread waiter([&] { woken = readable(wake, 30000); });
    wake.raise();
    waiter.join();
    EXPECT_TRUE(woken);
}

}  // namespace
