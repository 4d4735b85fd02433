/*
 * Answers whether the caller is on the engine's signalling thread, moves the final drop of an
 * owner onto the release thread when it is, and lets callers wait until those drops have run.
 */
#include "rtc/lifetime.h"

#include <future>

#include "rtc/engine.h"

namespace vorrelin::rtc {

bool onSignallingThread() {
    return engine().signalingThread().IsCurrent();
}

void releaseOffSignallingThread(std::shared_ptr<const void> owner) {
    if (owner != nullptr && onSignallingThread()) {
        engine().releaseThread().PostTask([owner = std::move(owner)]() mutable { owner.reset(); });
    }
}

void waitForPendingReleases() {
    std::promise<void> done;
    auto finished = done.get_future();
    engine().releaseThread().PostTask([&done] { done.set_value(); });
    finished.wait();
}

}  // namespace vorrelin::rtc
