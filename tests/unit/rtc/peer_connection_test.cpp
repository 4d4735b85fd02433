// Two in-process peers over the real libwebrtc stack.

#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/lifetime.h"

namespace vorrelin::rtc {
namespace {

using namespace std::chrono_literals;

// Bound on every wait in this file, so a connection that never comes up fails the test instead of
// hanging it.
constexpr auto kWait = 20s;

// One side of the call: its connection, the channels it knows by label, the
// messages they received, and its candidates held back until the other side
// has a remote description to add them to.
class Side {
  public:
    explicit Side(std::shared_ptr<PeerConnection> pc) : pc_(std::move(pc)) {
        // Records every reported state in arrival order under mu_ and wakes any waitFor, so a test
        // can inspect both the latest state and the sequence.
        pc_->setStateHook([this](PeerConnectionState state) {
            std::lock_guard lock(mu_);
            states_.push_back(state);
            changed_.notify_all();
        });
        // Channels opened by the remote side arrive here and get the same hooks and label lookup
        // as the ones this side creates and adopts itself.
        pc_->setDataChannelHook([this](std::shared_ptr<DataChannel> channel) { adopt(channel); });
    }

    PeerConnection& pc() { return *pc_; }

    void adopt(const std::shared_ptr<DataChannel>& channel) {
        const std::string label = channel->label();
        // The label is captured by value, so each hook writes to its own label's entries.
        // receivedAsText_ holds only the flag of the latest message, so a check on it means the
        // last one received.
        channel->setMessageHook([this, label](std::span<const std::uint8_t> bytes, bool isText) {
            std::lock_guard lock(mu_);
            received_[label].emplace_back(bytes.begin(), bytes.end());
            receivedAsText_[label] = isText;
            changed_.notify_all();
        });
        channel->setOpenHook([this, label] {
            std::lock_guard lock(mu_);
            ++openCount_[label];
            changed_.notify_all();
        });
        // The hooks are installed before the channel is stored. They only take mu_ when they fire,
        // so registering them needs no lock.
        std::lock_guard lock(mu_);
        channels_[label] = channel;
    }

    // Sends this side's candidates to other, holding them until other has
    // its remote description.
    void trickleTo(Side& other) {
        // other is captured by reference, so it must outlive this peer's candidate hook. An empty
        // optional carries no candidate and is skipped. The attribute gets a "candidate:" prefix
        // before it is handed on.
        pc_->setCandidateHook([&other](const std::optional<LocalCandidate>& candidate) {
            if (candidate) {
                other.addOrQueue("candidate:" + candidate->attribute, candidate->sdpMid,
                                 candidate->sdpMLineIndex);
            }
        });
    }

    void addOrQueue(std::string candidate, std::string mid, int index) {
        std::unique_lock lock(mu_);
        // Candidates that arrive before the remote description is set are held in arrival order,
        // to be added once it exists.
        if (!remoteSet_) {
            queued_.push_back({std::move(candidate), std::move(mid), index});
            return;
        }
        // The lock is released before calling into the peer. That call does not run while mu_ is
        // held, which the state and channel hooks also take.
        lock.unlock();
        pc_->addIceCandidate(candidate, mid, index);
    }

    // Call only after setRemoteDescription has succeeded on this side's peer.
    void remoteSet() {
        std::vector<Queued> queued;
        {
            std::lock_guard lock(mu_);
            // The flag is set and the queue emptied under one lock. A candidate arriving after
            // this goes straight to addIceCandidate, and none can be left stranded in queued_.
            remoteSet_ = true;
            queued.swap(queued_);
        }
        for (const auto& q : queued) {
            pc_->addIceCandidate(q.candidate, q.mid, q.index);
        }
    }

    // done reads through the locking accessors, so it runs unlocked; a short
    // poll covers a change that lands between a check and the wait.
    template <typename Predicate>
    bool waitFor(Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        // done() is checked before each wait, so a condition already true returns at once. If a
        // notify is missed, the 20 ms wait_for still bounds how late a change is noticed.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::unique_lock lock(mu_);
            changed_.wait_for(lock, 20ms);
        }
        return true;
    }

    bool waitOpen(const std::string& label) {
        return waitFor([&] { return openCount(label) > 0; });
    }

    std::shared_ptr<DataChannel> channel(const std::string& label) {
        std::lock_guard lock(mu_);
        // operator[] inserts an empty entry for an unknown label, so this and the accessors below
        // return null, empty, false or 0 rather than failing.
        return channels_[label];
    }
    std::vector<std::vector<std::uint8_t>> received(const std::string& label) {
        std::lock_guard lock(mu_);
        return received_[label];
    }
    bool receivedAsText(const std::string& label) {
        std::lock_guard lock(mu_);
        return receivedAsText_[label];
    }
    int openCount(const std::string& label) {
        std::lock_guard lock(mu_);
        return openCount_[label];
    }
    std::vector<PeerConnectionState> states() {
        std::lock_guard lock(mu_);
        return states_;
    }

  private:
    struct Queued {
        std::string candidate;
        std::string mid;
        int index;
    };

    std::shared_ptr<PeerConnection> pc_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<DataChannel>> channels_;
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> received_;
    std::map<std::string, bool> receivedAsText_;
    std::map<std::string, int> openCount_;
    std::vector<PeerConnectionState> states_;
    bool remoteSet_ = false;
    std::vector<Queued> queued_;
};

std::shared_ptr<PeerConnection> newPeer() {
    auto pc = PeerConnection::create({});
    // EXPECT rather than ASSERT because the function returns a value. On failure it returns
    // nullptr, and callers assert on that.
    EXPECT_TRUE(pc.has_value()) << pc.error();
    return pc.value_or(nullptr);
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Byte i is seed + 7i modulo 256, e.g. seed 3 gives 3, 10, 17, … and i = 37 gives 262 −
        // 256 = 6. Different seeds per direction mean a message echoed back would not compare
        // equal.
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

TEST(PeerConnection, TwoPeersOpenBothChannelsAndExchangeFullSizeMessages) {
    auto offererPc = newPeer();
    auto answererPc = newPeer();
    ASSERT_TRUE(offererPc && answererPc);
    // The peers die before the sides: their hooks point into the sides.
    Side offerer(offererPc);
    Side answerer(answererPc);
    // Both directions are wired before any description exists, so no early candidate is lost; it
    // is queued instead.
    offerer.trickleTo(answerer);
    answerer.trickleTo(offerer);

    // video is unordered with no retransmits, while ctrl takes the defaults. The test checks that
    // both kinds carry a full message.
    auto video = offererPc->createDataChannel("video", {.ordered = false, .maxRetransmits = 0});
    auto ctrl = offererPc->createDataChannel("ctrl", {});
    ASSERT_TRUE(video.has_value()) << video.error();
    ASSERT_TRUE(ctrl.has_value()) << ctrl.error();
    offerer.adopt(*video);
    offerer.adopt(*ctrl);

    auto offer = offererPc->createOffer();
    ASSERT_TRUE(offer.has_value()) << offer.error();
    EXPECT_EQ(offer->type, SdpType::Offer);
    EXPECT_EQ(offer->sdp.find("a=candidate"), std::string::npos) << "trickle: no candidates yet";
    ASSERT_TRUE(offererPc->setLocalDescription(*offer).has_value());
    ASSERT_TRUE(answererPc->setRemoteDescription(*offer).has_value());
    // The answerer may add candidates as soon as it has the offer, before it has answered. The
    // offerer must wait until it has the answer.
    answerer.remoteSet();
    auto answer = answererPc->createAnswer();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->type, SdpType::Answer);
    ASSERT_TRUE(answererPc->setLocalDescription(*answer).has_value());
    ASSERT_TRUE(offererPc->setRemoteDescription(*answer).has_value());
    offerer.remoteSet();

    for (const char* label : {"video", "ctrl"}) {
        ASSERT_TRUE(offerer.waitOpen(label)) << label;
        ASSERT_TRUE(answerer.waitOpen(label)) << label;
    }
    // Checks the latest recorded state only, so earlier intermediate states do not matter.
    EXPECT_TRUE(offerer.waitFor([&] {
        auto states = offerer.states();
        return !states.empty() && states.back() == PeerConnectionState::Connected;
    }));

    const auto big = pattern(16392, 3);
    for (const char* label : {"video", "ctrl"}) {
        ASSERT_TRUE(offerer.channel(label)->sendBinary(big)) << label;
        // Each direction of each channel carries its own message, so a failure points at one label
        // and one direction.
        ASSERT_TRUE(answerer.channel(label)->sendBinary(pattern(16392, 11))) << label;
    }
    for (const char* label : {"video", "ctrl"}) {
        ASSERT_TRUE(answerer.waitFor([&] { return !answerer.received(label).empty(); })) << label;
        ASSERT_TRUE(offerer.waitFor([&] { return !offerer.received(label).empty(); })) << label;
        EXPECT_EQ(answerer.received(label).front(), big) << label;
        EXPECT_EQ(offerer.received(label).front(), pattern(16392, 11)) << label;
        // Binary sends must arrive flagged as binary on the answerer's side too.
        EXPECT_FALSE(answerer.receivedAsText(label));
    }
    ASSERT_TRUE(answerer.channel("ctrl")->sendText(R"({"t":"m"})"));
    // ctrl already holds the binary message, so a size of 2 means the text arrived. The text flag
    // then reflects this second message.
    ASSERT_TRUE(offerer.waitFor([&] { return offerer.received("ctrl").size() == 2; }));
    EXPECT_TRUE(offerer.receivedAsText("ctrl"));
    EXPECT_EQ(offerer.channel("video")->bufferedAmount(), 0u);
    // Exactly one open event proves video opened once and was not reopened during the exchange.
    EXPECT_EQ(offerer.openCount("video"), 1);

    // The change to closed is reported before close returns.
    offererPc->close();
    // There is no wait here: the test relies on close reporting Closed through the state hook
    // before it returns.
    ASSERT_FALSE(offerer.states().empty());
    EXPECT_EQ(offerer.states().back(), PeerConnectionState::Closed);
    EXPECT_FALSE(offerer.channel("video")->sendBinary(big)) << "a closed channel refuses";
    offererPc->close();  // a second close is harmless
}

TEST(PeerConnection, RefusesIceServerListsTheStackCannotUse) {
    struct Case {
        const char* what;
        std::vector<IceServer> servers;
        bool accepted;
    };
    // Refused server lists must also come with a non-empty error message.
    const std::vector<Case> cases = {
        {"no servers", {}, true},
        {"STUN", {{.urls = {"stun:127.0.0.1:9"}}}, true},
        {"TURN with credentials",
         {{.urls = {"turn:127.0.0.1:9"}, .username = "u", .password = "p"}},
         true},
        {"TURN without credentials", {{.urls = {"turn:127.0.0.1:9"}}}, false},
        {"TURN without a password", {{.urls = {"turn:127.0.0.1:9"}, .username = "u"}}, false},
        {"unknown scheme", {{.urls = {"http://127.0.0.1"}}}, false},
    };
    for (const auto& c : cases) {
        auto pc = PeerConnection::create(c.servers);
        EXPECT_EQ(pc.has_value(), c.accepted) << c.what;
        if (!pc) {
            EXPECT_FALSE(pc.error().empty()) << c.what;
        }
    }
}

TEST(PeerConnection, WaitingCallsRefuseToBlockTheSignallingThread) {
    auto pc = newPeer();
    ASSERT_TRUE(pc);
    std::mutex mu;
    std::condition_variable done;
    std::optional<std::expected<SessionDescription, std::string>> fromHook;
    bool hookOnSignallingThread = false;
    // close triggers the hook. Inside it, createOffer is called from the thread that delivers the
    // hook and must return an error rather than block that thread.
    pc->setStateHook([&](PeerConnectionState) {
        auto result = pc->createOffer();
        std::lock_guard lock(mu);
        hookOnSignallingThread = onSignallingThread();
        fromHook = std::move(result);
        done.notify_all();
    });
    pc->close();
    std::unique_lock lock(mu);
    // The predicate form guards against a spurious wakeup and a hook that ran before the wait
    // began. kWait bounds the wait if the hook never fires.
    ASSERT_TRUE(done.wait_for(lock, kWait, [&] { return fromHook.has_value(); }));
    EXPECT_TRUE(hookOnSignallingThread);
    ASSERT_FALSE(fromHook->has_value());
    // The error text must name the signalling thread, which ties the refusal to this cause rather
    // than any other failure.
    EXPECT_NE(fromHook->error().find("signalling thread"), std::string::npos);
}

}  // namespace
}  // namespace vorrelin::rtc
