#pragma once
// The process's one libwebrtc factory with its network, worker and signalling
// threads, plus a release thread (see lifetime.h). Internal to src/rtc: the
// public headers of this folder keep libwebrtc's headers out of their users.

#include <api/peer_connection_interface.h>
#include <rtc_base/thread.h>

#include <memory>

namespace vorrelin::rtc {

class Engine {
  public:
    Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Null when libwebrtc could not make a factory; creating a peer connection
    // then reports an error.
    ::webrtc::PeerConnectionFactoryInterface* factory() { return factory_.get(); }
    ::rtc::Thread& signalingThread() { return *signaling_; }
    ::rtc::Thread& releaseThread() { return *release_; }

  private:
    std::unique_ptr<::rtc::Thread> network_;
    std::unique_ptr<::rtc::Thread> worker_;
    std::unique_ptr<::rtc::Thread> signaling_;
    std::unique_ptr<::rtc::Thread> release_;
    ::rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory_;
};

// Made on first use and kept until the process ends: peer connections and
// their callbacks may be alive at any moment, including during exit, so the
// factory and its threads are never torn down.
Engine& engine();

}  // namespace vorrelin::rtc
