#pragma once
// Limits wrong passwords: once 8 have been recorded within 10 minutes every
// attempt is refused, the right passwords included, until the oldest of them
// has left the window. Refused attempts are not recorded, so the refusal ends
// on its own.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace vorrelin::access {

class WrongTryLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    // Monotonic, so setting the wall clock moves no window; injectable so
    // tests need not wait ten minutes.
    using Now = std::function<Clock::time_point()>;

    static constexpr Clock::duration kWindow = std::chrono::minutes(10);
    static constexpr std::size_t kThreshold = 8;

    explicit WrongTryLimiter(Now now = Clock::now) : now_(std::move(now)) {}

    // True while every attempt is to be refused.
    bool tooManyWrongTries();
    // Records one wrong password at the current time.
    void noteWrongTry();

  private:
    // Drops the entries that are kWindow or more old. Needs wrongTriesMu.
    void pruneWrongTries(Clock::time_point now);

    Now now_;
    std::mutex wrongTriesMu;
    std::deque<Clock::time_point> wrongTries;  // oldest first
};

}  // namespace vorrelin::access
