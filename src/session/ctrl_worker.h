#pragma once
// Hands one session's "ctrl" messages to handleControl on a thread of the
// session's own, one after another in arrival order.
//
// libwebrtc delivers the messages on its signalling thread, which every
// session shares and which must not wait; an injection may take seconds (text
// typing under X11, or another session holding the injector's lock), so it
// runs here instead. Events of different sessions thus reach the input back
// end side by side, and those of one session wait for each other.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/input.h"

namespace vorrelin::session {

class CtrlWorker {
  public:
    explicit CtrlWorker(desktop::InputBackend& input);
    // Drops the messages not yet handled and waits for the one in hand.
    ~CtrlWorker();
    CtrlWorker(const CtrlWorker&) = delete;
    CtrlWorker& operator=(const CtrlWorker&) = delete;

    // Queues one message; returns at once.
    void post(std::string message);

  private:
    void run();

    desktop::InputBackend& input_;
    std::mutex mu_;
    std::condition_variable queued_;
    std::deque<std::string> messages_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vorrelin::session
