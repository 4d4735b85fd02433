#pragma once
// A one-shot event: once signalled it stays signalled, and every waiter,
// present or later, is released at once. A session gives it from close() and
// its capture loop waits on it between ticks.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorrelin::session {

class StopSignal {
  public:
    // Idempotent: later calls change nothing.
    void signal();
    bool signalled() const;
    // Blocks until the signal is given or deadline passes; true when signalled
    // (also when it already was, whatever the deadline).
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

  private:
    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool signalled_ = false;
};

}  // namespace vorrelin::session
