/*
 * Tests RateLimiter as a token bucket that allows a burst of requests and then refills at a fixed
 * rate. Time is passed in explicitly, so the tests need no real clock.
 */
#include "server/rate_limiter.h"

#include <gtest/gtest.h>

namespace vorrelin::server {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, AllowsABurstThenRefillsAtTheRate) {
    // Starting an hour after the clock's epoch keeps start - 10s a valid earlier point.
    const auto start = RateLimiter::Clock::time_point{} + 1h;
    // A burst of 5 and 10 tokens per second: one token every 100 ms.
    RateLimiter limiter(5, 10, start);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(limiter.allow(start)) << i;
    }
    EXPECT_FALSE(limiter.allow(start));
    EXPECT_FALSE(limiter.allow(start + 99ms));  // 0.99 of a token
    EXPECT_TRUE(limiter.allow(start + 100ms));
    EXPECT_FALSE(limiter.allow(start + 100ms));
    // A long pause refills only up to the burst.
    const auto later = start + 1h;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(limiter.allow(later)) << i;
    }
    EXPECT_FALSE(limiter.allow(later));
}

TEST(RateLimiter, ATimeGoingBackwardsGivesNothingAway) {
    const auto start = RateLimiter::Clock::time_point{} + 1h;
    RateLimiter limiter(1, 1, start);
    EXPECT_TRUE(limiter.allow(start));
    EXPECT_FALSE(limiter.allow(start - 10s));
    // At +500 ms only half a token has built up since start. The backward call did not move the
    // reference time back, which would have granted more.
    EXPECT_FALSE(limiter.allow(start + 500ms));
    EXPECT_TRUE(limiter.allow(start + 1s));
}

}  // namespace
}  // namespace vorrelin::server
