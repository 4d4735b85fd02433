#include "access/wrong_try_limiter.h"

namespace vorrelin::access {

bool WrongTryLimiter::tooManyWrongTries() {
    std::lock_guard lock(wrongTriesMu);
    pruneWrongTries(now_());
    return wrongTries.size() >= kThreshold;
}

void WrongTryLimiter::noteWrongTry() {
    std::lock_guard lock(wrongTriesMu);
    const auto now = now_();
    pruneWrongTries(now);
    wrongTries.push_back(now);
}

void WrongTryLimiter::pruneWrongTries(Clock::time_point now) {
    // Entries are appended in clock order, so the expired ones are all at the front.
    while (!wrongTries.empty() && now - wrongTries.front() >= kWindow) {
        wrongTries.pop_front();
    }
}

}  // namespace vorrelin::access
