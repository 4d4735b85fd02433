#pragma once
// The host's side of the rendezvous link: one WebSocket connection at a time,
// registration, connection requests from controllers, and the relay of
// WebRTC signalling between the server and the peer sessions.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rendezvous/sig_msg.h"
#include "rendezvous/websocket.h"

namespace vorrelin::rendezvous {

// The password check and the wrong-try limiter, in the order a "connect" uses them.
struct AccessChecks {
    std::function<bool()> tooManyWrongTries;
    std::function<bool(std::string_view password)> passwordOK;
    std::function<void()> noteWrongTry;
};

// What the link hands to the peer sessions.
struct SessionHooks {
    // Called on a thread of its own for every accepted "connect".
    std::function<void(const std::string& peer, const std::vector<iceServer>& relays)> startSession;
    // Called on the reading thread with the raw "data" of an "answer" or "ice"
    // from peer; dropped by the callee when peer has no session.
    std::function<void(const std::string& peer, const std::string& data)> onAnswer;
    std::function<void(const std::string& peer, const std::string& data)> onICE;
};

struct ClientSettings {
    std::string hostID;  // the preferred ID (already validated), or empty
    std::string idKey;   // sent with every registration, or empty
    std::string sessionPassword;
    std::string idFilePath;  // empty: no ID file
};

class Client {
  public:
    Client(ClientSettings settings, AccessChecks access, SessionHooks sessions);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Dials url, registers and serves the connection until it fails; returns
    // the text of the error that ended it (it never ends without one).
    std::string runConn(const std::string& url);

    // Sends one message on the current connection from any thread; a failed
    // or late write (10 s) is dropped without a trace.
    void sendSig(const sigMsg& message);

    // The preferred ID before the first confirmation, the granted one after,
    // empty after "replaced". Only for the thread that runs runConn.
    const std::string& hostID() const { return hostID_; }

  private:
    // Acts on one decoded message; false when the connection must end.
    bool handle(const sigMsg& message);
    void onRegistered(const std::string& grantedID);
    void onConnect(const sigMsg& message);

    const ClientSettings settings_;
    const AccessChecks access_;
    const SessionHooks sessions_;

    std::mutex sigMu;
    std::shared_ptr<WebSocketConnection> sigConn;  // guarded by sigMu

    std::string hostID_;
    bool registeredOnce = false;
};

}  // namespace vorrelin::rendezvous
