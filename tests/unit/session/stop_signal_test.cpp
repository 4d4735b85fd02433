#include "session/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vorrelin::session {
namespace {

using namespace std::chrono_literals;

// Generous bound so a broken signal fails the test instead of hanging it.
constexpr auto kHangGuard = 10s;

TEST(StopSignal, WaitEndsAtTheDeadlineWhenNotSignalled) {
    StopSignal stop;
    EXPECT_FALSE(stop.signalled());
    EXPECT_FALSE(stop.waitUntil(std::chrono::steady_clock::now() + 5ms));
    EXPECT_FALSE(stop.waitUntil(std::chrono::steady_clock::now() - 1s));
}

TEST(StopSignal, ReleasesEveryPresentWaiterAtOnce) {
    StopSignal stop;
    // Far beyond the guard, yet finite, so a broken signal fails the test and
    // still lets it finish.
    const auto farAway = std::chrono::steady_clock::now() + 30s;
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(
            std::async(std::launch::async, [&stop, farAway] { return stop.waitUntil(farAway); }));
    }
    stop.signal();
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
    }
}

TEST(StopSignal, StaysSignalledForLaterWaitersAndRepeatedSignals) {
    StopSignal stop;
    stop.signal();
    stop.signal();
    EXPECT_TRUE(stop.signalled());
    // A deadline already passed still reports the signal.
    EXPECT_TRUE(stop.waitUntil(std::chrono::steady_clock::now() - 1s));
    auto later = std::async(std::launch::async, [&stop] {
        return stop.waitUntil(std::chrono::steady_clock::now() + 30s);
    });
    ASSERT_EQ(later.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(later.get());
}

}  // namespace
}  // namespace vorrelin::session
