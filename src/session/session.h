#pragma once
// One controller's peer session: a libwebrtc peer connection with the "video"
// channel (screen frames) and the "ctrl" channel (input events), registered by
// the controller's peer ID.
//
// Threads. startSession runs on a thread of its own per accepted "connect";
// onAnswer and onICE run on the rendezvous thread, one message at a time, and
// wait for libwebrtc; the connection's hooks run on libwebrtc's signalling
// thread and never wait for anything but short locks, the status/log writes
// and sendSig; the capture loop and the injection of "ctrl" events each have a
// thread of the session's own, joined when the session is destroyed. A
// session is never destroyed on the signalling thread (see rtc/lifetime.h), so
// those joins cannot stall it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/frame_source.h"
#include "desktop/input.h"
#include "rendezvous/sig_msg.h"
#include "rtc/peer_connection.h"
#include "session/ctrl_worker.h"
#include "session/payloads.h"
#include "session/registry.h"
#include "session/stop_signal.h"

namespace vorrelin::session {

// What sessions need from the rest of the host; main fills it once, tests
// fill it with their own pieces. Everything referenced must outlive every
// session.
struct SessionEnvironment {
    // STUN/TURN URLs from the command line, one ICE server each.
    std::vector<std::string> iceURLs;
    // Sends one message to the rendezvous server; may be called from any
    // thread, including the signalling thread, and reports nothing.
    std::function<void(const rendezvous::sigMsg&)> sendSig;
    // Receives the events of every session's "ctrl" channel.
    desktop::InputBackend& input;
    // Frames for the capture loops.
    desktop::FrameSource grabFrame = desktop::grabFrame;
    Registry& registry = processRegistry();
};

class session {
    struct Passkey {};

  public:
    session(Passkey, const SessionEnvironment& environment, std::string peerID,
            std::shared_ptr<rtc::PeerConnection> connection);
    // Stops and joins the capture loop and the ctrl worker; events not yet
    // injected are dropped.
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Applies the controller's answer (the raw "data" JSON); candidates that
    // came before it are added right after. Logs "set remote: …" when the
    // stack refuses it; an unreadable payload is dropped silently.
    void onAnswer(std::string_view data);
    // Adds one controller candidate, or queues it until the answer is set.
    void onICE(std::string_view data);
    // Counts the session as connected, once, unless it is closing.
    void markConnected();
    // Tears the session down. Only the first call acts; every other call,
    // nested on the same thread or from another one, returns at once (a call
    // from another thread that waited would deadlock when the first is
    // closing the connection through the signalling thread it runs on).
    void close();

    // The controller's peer ID: registry key and "to" of every message sent.
    const std::string peer;

  private:
    friend void startSession(const SessionEnvironment& environment, std::string peer,
                             std::vector<rendezvous::iceServer> relays);

    // Ends a session whose start-up failed before its state hook was in
    // place: closes the connection and unregisters it, without the log line
    // and notification of close.
    void abandon();
    // The open hook of "video": one capture loop on its own thread.
    void startCapture();
    void addCandidate(const IceCandidateInit& candidate);

    const SessionEnvironment env;
    const std::shared_ptr<rtc::PeerConnection> pc;
    StopSignal stop;
    // A plain flag, not std::call_once: the nested close that libwebrtc's
    // "closed" report makes must return at once instead of waiting for the
    // call that is still closing.
    std::atomic<bool> closeOnce{false};
    std::mutex mu;  // guards remoteSet, connected and pendingICE
    bool remoteSet = false;
    bool connected = false;
    std::vector<IceCandidateInit> pendingICE;

    // Injects this session's input events off the signalling thread.
    CtrlWorker ctrlWorker{env.input};
    // Kept so their hooks live as long as the session.
    std::shared_ptr<rtc::DataChannel> video;
    std::shared_ptr<rtc::DataChannel> ctrl;
    std::thread captureThread;
};

// Starts a session for controller peer with the relays its "connect" offered,
// and returns once the offer is sent (or start-up has failed). A session
// already registered for peer is replaced and closed: nothing could reach it
// any more. Call on a thread of its own, not the signalling thread.
void startSession(const SessionEnvironment& environment, std::string peer,
                  std::vector<rendezvous::iceServer> relays);

}  // namespace vorrelin::session
