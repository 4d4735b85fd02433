/*
 * Tests WrongTryLimiter, which counts wrong passwords in a sliding ten-minute window and refuses
 * once eight lie within it. The fixture hands the limiter a clock returning the member now, so
 * each test moves time by changing it; the last test uses the default constructor and the
 * monotonic clock.
 */
#include "access/wrong_try_limiter.h"

#include <gtest/gtest.h>

namespace vorrelin::access {
namespace {

using namespace std::chrono_literals;
using TimePoint = WrongTryLimiter::Clock::time_point;

enum class Answer { tooManyAttempts, wrongPassword, accepted };

// One "connect" request as the rendezvous client handles it: the limiter
// first, then the password check, then recording a wrong password.
Answer connectRequest(WrongTryLimiter& limiter, bool rightPassword) {
    if (limiter.tooManyWrongTries()) {
        return Answer::tooManyAttempts;
    }
    if (rightPassword) {
        return Answer::accepted;
    }
    limiter.noteWrongTry();
    return Answer::wrongPassword;
}

class WrongTryLimiterTest : public testing::Test {
  protected:
    // Far enough past the epoch that now minus the ten-minute window is still a valid later time
    // point.
    TimePoint now = TimePoint{} + 1000h;
    // The lambda captures this and reads now on every call, so each change to now is seen at once.
    WrongTryLimiter limiter{[this] { return now; }};
};

TEST_F(WrongTryLimiterTest, EighthWrongPasswordWithinTheWindowRefusesEverythingUntilItAges) {
    const TimePoint oldest = now;
    for (int i = 1; i <= 7; ++i) {
        EXPECT_EQ(connectRequest(limiter, false), Answer::wrongPassword) << "try " << i;
        now += 1min;
    }
    // The limiter is asked before the eighth miss is recorded, so seven earlier ones still let it
    // through; after it, eight are in the window.
    EXPECT_EQ(connectRequest(limiter, false), Answer::wrongPassword)
        << "the eighth is still tested";

    // Refused requests, the right password included, are not recorded: were
    // they, the refusal would outlast the oldest entry.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(connectRequest(limiter, true), Answer::tooManyAttempts);
        EXPECT_EQ(connectRequest(limiter, false), Answer::tooManyAttempts);
    }

    // One nanosecond short of ten minutes after the first miss all eight still count; at exactly
    // ten minutes the oldest drops out, leaving seven.
    now = oldest + 10min - 1ns;
    EXPECT_EQ(connectRequest(limiter, true), Answer::tooManyAttempts);
    now = oldest + 10min;
    EXPECT_EQ(connectRequest(limiter, true), Answer::accepted)
        << "an entry exactly ten minutes old no longer counts";
    // That miss makes eight in the window again, so the next request is refused at once.
    EXPECT_EQ(connectRequest(limiter, false), Answer::wrongPassword);
    EXPECT_EQ(connectRequest(limiter, true), Answer::tooManyAttempts)
        << "one more wrong password brings the refusal back at once";
}

TEST_F(WrongTryLimiterTest, SuccessfulLoginsClearNothing) {
    // Seven misses, a success and one more miss make eight, since a right password removes no
    // entries.
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(connectRequest(limiter, false), Answer::wrongPassword);
    }
    EXPECT_EQ(connectRequest(limiter, true), Answer::accepted);
    EXPECT_EQ(connectRequest(limiter, false), Answer::wrongPassword);
    EXPECT_EQ(connectRequest(limiter, true), Answer::tooManyAttempts);
}

TEST_F(WrongTryLimiterTest, OnlyTriesWithinTheWindowCount) {
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(connectRequest(limiter, false), Answer::wrongPassword);
    }
    // After ten minutes all seven earlier misses have aged out, so seven more leave the count at
    // seven, not fourteen.
    now += 10min;
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(connectRequest(limiter, false), Answer::wrongPassword);
    }
    EXPECT_FALSE(limiter.tooManyWrongTries());
}

TEST(WrongTryLimiter, RunsOnTheMonotonicClock) {
    WrongTryLimiter limiter;
    for (int i = 0; i < 7; ++i) {
        limiter.noteWrongTry();
    }
    EXPECT_FALSE(limiter.tooManyWrongTries());
    // On the real clock the eight tries fall within moments of each other, well inside the window.
    limiter.noteWrongTry();
    EXPECT_TRUE(limiter.tooManyWrongTries());
}

}  // namespace
}  // namespace vorrelin::access
