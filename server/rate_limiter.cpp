/*
 * Refills lazily inside allow(): elapsed time times the rate, capped at burst. The bucket starts
 * full, and a message passes only while at least one whole token remains.
 */
#include "server/rate_limiter.h"

#include <algorithm>

namespace vorrelin::server {

RateLimiter::RateLimiter(double burst, double perSecond, Clock::time_point now)
    : burst_(burst), perSecond_(perSecond), tokens_(burst), last_(now) {}

bool RateLimiter::allow(Clock::time_point now) {
    if (now > last_) {
        const std::chrono::duration<double> elapsed = now - last_;
        tokens_ = std::min(burst_, tokens_ + elapsed.count() * perSecond_);
        last_ = now;
    }
    if (tokens_ < 1.0) {
        return false;
    }
    tokens_ -= 1.0;
    return true;
}

}  // namespace vorrelin::server
