#pragma once
// An in-process controller for host sessions: a second libwebrtc peer
// connection that answers the host's offer, trickles its candidates, rebuilds
// the frames of "video" and sends events on "ctrl". Plus the switchboard that
// carries the signalling between the two in place of the rendezvous server
// and the host's rendezvous loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rendezvous/sig_msg.h"
#include "rtc/peer_connection.h"
#include "session/registry.h"

namespace vorrelin::testing {

class Controller;

// Routes the host's messages to controllers by "to", and controllers'
// messages to the host's sessions by "from": on one thread, one message at a
// time, through getSession then onAnswer or onICE, as the rendezvous loop does.
class Switchboard {
  public:
    explicit Switchboard(session::Registry& registry);
    ~Switchboard();
    Switchboard(const Switchboard&) = delete;
    Switchboard& operator=(const Switchboard&) = delete;

    // The host's sendSig.
    std::function<void(const rendezvous::sigMsg&)> hostSendSig();
    // Everything the host sent so far, in order.
    std::vector<rendezvous::sigMsg> hostMessages() const;

    // A controller's message, "from" set.
    void fromController(rendezvous::sigMsg message);

  private:
    friend class Controller;
    void attach(const std::string& peer, Controller* controller);
    // Only while peer still leads to controller (a newer one may have taken
    // the ID over).
    void detach(const std::string& peer, const Controller* controller);
    void fromHost(const rendezvous::sigMsg& message);
    void deliverLoop();

    session::Registry& registry_;
    mutable std::mutex mu_;
    std::condition_variable queued_;
    std::map<std::string, Controller*> controllers_;
    std::vector<rendezvous::sigMsg> hostMessages_;
    std::deque<rendezvous::sigMsg> toHost_;
    bool stopping_ = false;
    std::thread deliverer_;
};

struct ControllerOptions {
    // Sends every gathered candidate first and the answer only once gathering
    // is complete, so the host gets candidates before it has a remote
    // description.
    bool answerAfterCandidates = false;
    // Never adds the host's candidates: the connection then depends on the
    // host adding this side's candidates.
    bool ignoreHostCandidates = false;
    // Sends an answer the host cannot read and one the stack refuses before
    // the real one.
    bool badAnswersFirst = false;
};

class Controller {
  public:
    using Frame = std::vector<std::uint8_t>;

    Controller(Switchboard& switchboard, std::string peerID, ControllerOptions options = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    const std::string& peerID() const { return peerID_; }

    // Both channels the host announced are open on this side.
    bool waitChannelsOpen(std::chrono::milliseconds timeout);
    bool waitState(rtc::PeerConnectionState state, std::chrono::milliseconds timeout);
    // Waits for a rebuilt frame numbered above `after`; its number and bytes.
    std::optional<std::pair<std::uint32_t, Frame>> waitFrameAfter(
        std::uint32_t after, std::chrono::milliseconds timeout);
    // Chunk messages received on "video" so far.
    std::size_t chunkCount() const;

    bool sendCtrlText(std::string_view json);
    bool sendCtrlBinary(std::string_view json);
    void close();

    // What went wrong while answering, for failure messages.
    std::string problems() const;

  private:
    friend class Switchboard;
    void receive(const rendezvous::sigMsg& message);
    void work();
    void answer(const std::string& offerData);
    void addHostCandidate(const std::string& data);
    void onChunk(std::span<const std::uint8_t> bytes);
    void send(std::string type, std::string data);
    void note(std::string problem);
    template <typename Predicate>
    bool waitUntil(std::chrono::milliseconds timeout, Predicate done);

    struct Partial {
        std::uint16_t count = 0;
        std::size_t received = 0;
        std::vector<std::optional<Frame>> chunks;
    };

    Switchboard& switchboard_;
    const std::string peerID_;
    const ControllerOptions options_;
    std::shared_ptr<rtc::PeerConnection> pc_;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::deque<rendezvous::sigMsg> inbox_;
    bool stopping_ = false;
    bool remoteSet_ = false;
    bool gatheringDone_ = false;
    std::vector<std::string> pendingHostCandidates_;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels_;
    std::map<std::string, bool> open_;
    std::vector<rtc::PeerConnectionState> states_;
    std::map<std::uint32_t, Partial> partial_;
    std::deque<std::pair<std::uint32_t, Frame>> frames_;
    std::size_t chunks_ = 0;
    std::string problems_;
    std::thread worker_;
};

}  // namespace vorrelin::testing
