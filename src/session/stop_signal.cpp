#include "session/stop_signal.h"

namespace vorrelin::session {

void StopSignal::signal() {
    {
        std::lock_guard lock(mu_);
        signalled_ = true;
    }
    changed_.notify_all();
}

bool StopSignal::signalled() const {
    std::lock_guard lock(mu_);
    return signalled_;
}

bool StopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, deadline, [this] { return signalled_; });
}

}  // namespace vorrelin::session
