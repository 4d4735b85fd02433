#pragma once
// A token bucket per connection: a burst of messages is fine (a host trickles
// its offer and a handful of candidates at once), a steady flood is not.

#include <chrono>

namespace vorrelin::server {

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // Up to `burst` messages at once, refilled at `perSecond`.
    RateLimiter(double burst, double perSecond, Clock::time_point now);

    // Takes one token; false when none is left, i.e. the sender is over the cap.
    bool allow(Clock::time_point now);

  private:
    double burst_;
    double perSecond_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace vorrelin::server
