// Host sessions against in-process controllers over the real libwebrtc stack:
// signalling through the switchboard rig, status lines and log lines read
// from the real stdout and stderr, notifications through a recording
// notify-send.

#include "session/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rigs/rtc/controller.h"
#include "rigs/rtc/output_capture.h"
#include "rtc/lifetime.h"
#include "session/payloads.h"

namespace vorrelin::session {
namespace {

using namespace std::chrono_literals;
using testing::Controller;
using testing::ControllerOptions;
using testing::FdCapture;
using testing::NotifyRecorder;
using testing::Switchboard;

constexpr auto kWait = 20s;
// How long a closed controller may take to show on the host: the host only
// learns of it when ICE gives up on the silent path (libwebrtc's defaults).
constexpr auto kLeaveWait = 60s;

const std::string kStarted = NotifyRecorder::record(
    "Vorrelin — SESJA AKTYWNA", "Ktos ma teraz podglad i kontrole nad tym ekranem.");
const std::string kEnded =
    NotifyRecorder::record("Vorrelin — sesja zakonczona", "Zdalny dostep zostal zakonczony.");

// Records every call of the five input operations as one line.
class RecordingInput final : public desktop::InputBackend {
  public:
    void MoveMouse(double x, double y) override { add("move " + num(x) + " " + num(y)); }
    void MouseButton(std::int64_t button, bool down) override {
        add("button " + std::to_string(button) + (down ? " down" : " up"));
    }
    void Wheel(std::int64_t delta) override { add("wheel " + std::to_string(delta)); }
    void Key(std::int64_t vk, bool down) override {
        add("key " + std::to_string(vk) + (down ? " down" : " up"));
    }
    void TypeText(std::string_view text) override {
        add("type " + std::string(text));
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !typingHeld_; });
    }

    // While held, TypeText does not return: an injection that takes long.
    void holdTyping(bool held) {
        std::lock_guard lock(mu_);
        typingHeld_ = held;
        changed_.notify_all();
    }

    bool waitFor(std::size_t count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, kWait, [&] { return calls_.size() >= count; });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

  private:
    static std::string num(double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        return s.back() == '.' ? s + "0" : s;
    }
    void add(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    bool typingHeld_ = false;
};

// Three chunks: two full ones and a short last one.
std::shared_ptr<const std::vector<std::uint8_t>> testFrame() {
    auto frame = std::make_shared<std::vector<std::uint8_t>>(2 * 16384 + 1234);
    std::uint32_t state = 12345;
    for (auto& byte : *frame) {
        state = state * 1103515245 + 12345;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return frame;
}

class SessionTest : public ::testing::Test {
  protected:
    ~SessionTest() override {
        input.holdTyping(false);
        // Sessions first (they use the switchboard, the input and the frame
        // source through the environment), then the controllers.
        std::vector<std::weak_ptr<session>> sessions;
        {
            std::lock_guard lock(startedMu);
            sessions = started;
        }
        for (auto& weak : sessions) {
            if (auto s = weak.lock()) {
                s->close();
            }
        }
        controllers.clear();
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::ranges::any_of(sessions, [](auto& w) { return !w.expired(); }) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(std::ranges::none_of(sessions, [](auto& w) { return !w.expired(); }))
            << "a session outlived its test";
        rtc::waitForPendingReleases();
    }

    Controller& addController(const std::string& peer, ControllerOptions options = {}) {
        controllers.push_back(std::make_unique<Controller>(board, peer, options));
        return *controllers.back();
    }

    // Runs startSession on a thread of its own, as the rendezvous loop does,
    // and waits for it to return.
    void start(const std::string& peer, std::vector<rendezvous::iceServer> relays = {}) {
        std::thread([&] { startSession(env, peer, relays); }).join();
        if (auto s = registry.getSession(peer)) {
            std::lock_guard lock(startedMu);
            started.push_back(s);
        }
    }

    // Connected on both sides and both channels open on the controller.
    void expectConnected(Controller& controller) {
        ASSERT_TRUE(controller.waitChannelsOpen(kWait)) << controller.problems();
        ASSERT_TRUE(controller.waitState(rtc::PeerConnectionState::Connected, kWait));
    }

    std::string logTail() const {
        std::string text;
        for (const auto& line : err.lines()) {
            text += line + "\n";
        }
        return text;
    }

    NotifyRecorder notifications;
    FdCapture out{STDOUT_FILENO};
    FdCapture err{STDERR_FILENO};
    Registry registry;
    Switchboard board{registry};
    RecordingInput input;
    const std::shared_ptr<const std::vector<std::uint8_t>> frame = testFrame();
    SessionEnvironment env{
        // Nothing answers there: no STUN traffic leaves the machine, and host
        // candidates on the machine's own interfaces connect the two peers.
        .iceURLs = {"stun:127.0.0.1:9"},
        .sendSig = board.hostSendSig(),
        .input = input,
        .grabFrame = [this]() -> desktop::FrameResult { return frame; },
        .registry = registry,
    };
    std::vector<std::unique_ptr<Controller>> controllers;
    std::mutex startedMu;
    std::vector<std::weak_ptr<session>> started;
};

// Checks every message the host sent: one offer without candidates, then
// only "ice" messages with one rendered candidate each, in the host's form.
void expectHostSignalling(const std::vector<rendezvous::sigMsg>& sent, const std::string& peer) {
    std::size_t offers = 0;
    std::size_t ice = 0;
    for (const auto& message : sent) {
        if (message.To != peer) {
            continue;
        }
        if (message.Type == "offer") {
            ++offers;
            EXPECT_TRUE(message.Data.starts_with(R"({"type":"offer","sdp":"v=0\r\n)"))
                << message.Data;
            auto offer = decodeSessionDescription(message.Data);
            ASSERT_TRUE(offer.has_value()) << message.Data;
            EXPECT_EQ(offer->sdp.find("a=candidate"), std::string::npos);
            EXPECT_NE(offer->sdp.find("m=application"), std::string::npos);
            EXPECT_EQ(offer->sdp.find("m=audio"), std::string::npos);
            EXPECT_EQ(offer->sdp.find("m=video"), std::string::npos);
        } else {
            ASSERT_EQ(message.Type, "ice");
            ++ice;
            auto candidate = decodeCandidate(message.Data);
            ASSERT_TRUE(candidate.has_value()) << message.Data;
            // The end of gathering sends nothing, so every message carries one.
            EXPECT_TRUE(candidate->candidate.starts_with("candidate:") &&
                        candidate->candidate.size() > std::string_view("candidate:").size())
                << message.Data;
            EXPECT_TRUE(message.Data.ends_with(
                R"(,"sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"))
                << message.Data;
        }
    }
    EXPECT_EQ(offers, 1u);
    EXPECT_GT(ice, 0u);
}

TEST_F(SessionTest, ControllerConnectsStreamsControlsAndLeaves) {
    // The controller sends all its candidates before its answer and never
    // uses the host's: the connection comes up only if the host queued the
    // early candidates and added them once the answer was set.
    auto& controller =
        addController("ctl-1", {.answerAfterCandidates = true, .ignoreHostCandidates = true});
    start("ctl-1");
    ASSERT_NE(registry.getSession("ctl-1"), nullptr);
    EXPECT_EQ(registry.sessionCount(), 1u);
    ASSERT_NO_FATAL_FAILURE(expectConnected(controller));
    ASSERT_TRUE(out.waitForEndingWith("SESSIONS 1", 1, kWait));

    // Frames arrive whole, numbered from 1, one after another.
    auto first = controller.waitFrameAfter(0, kWait);
    ASSERT_TRUE(first.has_value()) << controller.problems();
    EXPECT_GE(first->first, 1u);
    EXPECT_EQ(first->second, *frame);
    auto later = controller.waitFrameAfter(first->first, kWait);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->second, *frame);

    // ctrl events, as text and as binary messages, reach the input back end
    // in order; one it cannot use is dropped.
    ASSERT_TRUE(controller.sendCtrlText(R"({"t":"m","x":0.5,"y":0.25})"));
    ASSERT_TRUE(controller.sendCtrlBinary(R"({"t":"k","vk":65,"d":true})"));
    ASSERT_TRUE(controller.sendCtrlText(R"({"t":"q"})"));
    ASSERT_TRUE(controller.sendCtrlText(R"({"t":"u","s":"hej"})"));
    ASSERT_TRUE(input.waitFor(3));
    EXPECT_EQ(input.calls(),
              (std::vector<std::string>{"move 0.5 0.25", "key 65 down", "type hej"}));

    ASSERT_TRUE(notifications.waitForCalls(1, kWait));
    EXPECT_EQ(notifications.calls().front(), kStarted);
    EXPECT_TRUE(err.waitForEndingWith(" session started with controller ctl-1", 1, kWait))
        << logTail();

    controller.close();
    ASSERT_TRUE(out.waitForEndingWith("SESSIONS 0", 1, kLeaveWait));
    ASSERT_TRUE(err.waitForEndingWith(" session with ctl-1 ended", 1, kWait)) << logTail();
    EXPECT_EQ(registry.getSession("ctl-1"), nullptr);
    EXPECT_EQ(registry.sessionCount(), 0u);
    EXPECT_EQ(registry.connectedSessions.load(), 0);
    ASSERT_TRUE(notifications.waitForCalls(2, kWait));
    EXPECT_EQ(notifications.calls(), (std::vector<std::string>{kStarted, kEnded}));
    // Counted once despite every state change on the way.
    EXPECT_EQ(out.countEndingWith("SESSIONS 1"), 1u);
    EXPECT_EQ(out.countEndingWith("SESSIONS 0"), 1u);
    EXPECT_EQ(err.countEndingWith(" session with ctl-1 ended"), 1u);
    expectHostSignalling(board.hostMessages(), "ctl-1");
}

TEST_F(SessionTest, ASlowInjectionHoldsUpNeitherTheStreamNorOtherEvents) {
    auto& controller = addController("ctl-s");
    start("ctl-s");
    ASSERT_NO_FATAL_FAILURE(expectConnected(controller));
    input.holdTyping(true);
    ASSERT_TRUE(controller.sendCtrlText(R"({"t":"u","s":"long text"})"));
    ASSERT_TRUE(input.waitFor(1));
    // The injection is in hand and does not return; frames, which need
    // libwebrtc's signalling thread, keep coming all the same.
    auto latest = controller.waitFrameAfter(0, kWait);
    ASSERT_TRUE(latest.has_value());
    EXPECT_TRUE(controller.waitFrameAfter(latest->first, kWait).has_value());
    // This session's next event waits its turn.
    ASSERT_TRUE(controller.sendCtrlText(R"({"t":"w","w":120})"));
    input.holdTyping(false);
    ASSERT_TRUE(input.waitFor(2));
    EXPECT_EQ(input.calls(), (std::vector<std::string>{"type long text", "wheel 120"}));
}

TEST_F(SessionTest, RefusedAnswerKeepsTheQueueForTheNextOne) {
    // Before its real answer the controller sends one the host cannot read
    // (dropped without a word) and one the stack refuses ("set remote: …").
    // Its candidates, all sent before any answer, must survive both.
    auto& controller = addController(
        "ctl-2",
        {.answerAfterCandidates = true, .ignoreHostCandidates = true, .badAnswersFirst = true});
    start("ctl-2");
    ASSERT_NO_FATAL_FAILURE(expectConnected(controller));
    ASSERT_TRUE(out.waitForEndingWith("SESSIONS 1", 1, kWait));
    EXPECT_TRUE(err.waitForEndingWith(R"((line "not a session description"))", 1, kWait))
        << logTail();
    EXPECT_EQ(std::ranges::count_if(err.lines(),
                                    [](const std::string& line) {
                                        return line.find(" set remote: ") != std::string::npos;
                                    }),
              1)
        << logTail();
}

TEST_F(SessionTest, LastOfTwoControllersToLeaveEndsWithTheNotification) {
    auto& first = addController("ctl-a");
    auto& second = addController("ctl-b");
    start("ctl-a");
    start("ctl-b");
    ASSERT_NO_FATAL_FAILURE(expectConnected(first));
    ASSERT_NO_FATAL_FAILURE(expectConnected(second));
    ASSERT_TRUE(out.waitForEndingWith("SESSIONS 2", 1, kWait));
    EXPECT_EQ(registry.sessionCount(), 2u);
    ASSERT_TRUE(second.waitFrameAfter(0, kWait).has_value());
    ASSERT_TRUE(notifications.waitForCalls(2, kWait));

    first.close();
    ASSERT_TRUE(err.waitForEndingWith(" session with ctl-a ended", 1, kLeaveWait)) << logTail();
    EXPECT_TRUE(out.waitForEndingWith("SESSIONS 1", 2, kWait));  // on the way up, and now
    EXPECT_EQ(registry.sessionCount(), 1u);
    EXPECT_NE(registry.getSession("ctl-b"), nullptr);
    // The remaining controller still gets frames.
    auto latest = second.waitFrameAfter(0, kWait);
    ASSERT_TRUE(latest.has_value());
    EXPECT_TRUE(second.waitFrameAfter(latest->first, kWait).has_value());

    second.close();
    ASSERT_TRUE(out.waitForEndingWith("SESSIONS 0", 1, kLeaveWait));
    ASSERT_TRUE(err.waitForEndingWith(" session with ctl-b ended", 1, kWait)) << logTail();
    ASSERT_TRUE(notifications.waitForCalls(3, kWait));
    EXPECT_EQ(notifications.calls(), (std::vector<std::string>{kStarted, kStarted, kEnded}));
    EXPECT_EQ(registry.sessionCount(), 0u);
}

TEST_F(SessionTest, RelayTheStackRefusesIsDroppedAndTheSessionStillWorks) {
    auto& controller = addController("ctl-r");
    start("ctl-r", {{.URLs = {"turn:127.0.0.1:notaport"}, .Username = "u", .Credential = "p"}});
    EXPECT_TRUE(err.waitForEndingWith(
        " relay rejected (ICE server parsing failed: Invalid port); trying without it", 1, kWait))
        << logTail();
    ASSERT_NO_FATAL_FAILURE(expectConnected(controller));
    ASSERT_TRUE(out.waitForEndingWith("SESSIONS 1", 1, kWait));
    EXPECT_TRUE(controller.waitFrameAfter(0, kWait).has_value());
}

TEST_F(SessionTest, StartupListTheStackRefusesEndsEveryConnect) {
    // A TURN URL given at start-up carries no credentials.
    env.iceURLs = {"turn:127.0.0.1:9"};
    const std::string refused =
        " peer connection: ICE server parsing failed: TURN server with empty username or password";
    struct Case {
        const char* peer;
        std::vector<rendezvous::iceServer> relays;
        bool retried;
    };
    const std::vector<Case> cases = {
        {"no-relays", {}, false},
        {"filtered-relay",
         {{.URLs = {"stun:127.0.0.1:9"}, .Username = "u", .Credential = "p"}},
         false},
        {"usable-relay",
         {{.URLs = {"turn:127.0.0.1:9"}, .Username = "u", .Credential = "p"}},
         true},
    };
    std::size_t refusals = 0;
    std::size_t retries = 0;
    for (const auto& c : cases) {
        start(c.peer, c.relays);
        refusals += 1;
        retries += c.retried ? 1 : 0;
        // The log reaches the capture through a pipe: wait for the line.
        EXPECT_TRUE(err.waitForEndingWith(refused, refusals, kWait)) << c.peer << "\n" << logTail();
        EXPECT_EQ(err.countEndingWith(refused), refusals) << c.peer;
        EXPECT_EQ(err.countEndingWith(" trying without it"), retries) << c.peer;
        EXPECT_EQ(registry.getSession(c.peer), nullptr) << c.peer;
    }
    EXPECT_TRUE(board.hostMessages().empty());
    EXPECT_EQ(err.countEndingWith(" session started with controller no-relays"), 0u);
    EXPECT_TRUE(notifications.calls().empty());
}

TEST_F(SessionTest, SecondConnectFromTheSamePeerReplacesAndClosesTheFirst) {
    auto old = std::make_unique<Controller>(board, "same");
    start("same");
    ASSERT_NO_FATAL_FAILURE(expectConnected(*old));
    ASSERT_TRUE(out.waitForEndingWith("SESSIONS 1", 1, kWait));
    const auto oldSession = registry.getSession("same");

    // The same peer ID connects again (say, after a reload): the switchboard
    // now routes "same" to the new controller.
    auto& fresh = addController("same");
    start("same");
    // The replaced session is closed at once; being replaced, it was not the
    // last, so no end notification.
    EXPECT_TRUE(err.waitForEndingWith(" session with same ended", 1, kWait)) << logTail();
    EXPECT_TRUE(out.waitForEndingWith("SESSIONS 0", 1, kWait));
    ASSERT_NO_FATAL_FAILURE(expectConnected(fresh));
    ASSERT_TRUE(out.waitForEndingWith("SESSIONS 1", 2, kWait));
    const auto current = registry.getSession("same");
    ASSERT_NE(current, nullptr);
    EXPECT_NE(current, oldSession);
    EXPECT_TRUE(fresh.waitFrameAfter(0, kWait).has_value());

    // The old controller going away touches nothing of the new session.
    old.reset();
    EXPECT_EQ(registry.getSession("same"), current);
    EXPECT_EQ(registry.sessionCount(), 1u);
    EXPECT_EQ(registry.connectedSessions.load(), 1);
    ASSERT_TRUE(notifications.waitForCalls(2, kWait));
    EXPECT_EQ(notifications.calls(), (std::vector<std::string>{kStarted, kStarted}));
}

// Not a check: prints the process's resident memory for the record.
TEST_F(SessionTest, ReportsResidentMemoryWithZeroOneAndFourControllers) {
    auto residentKiB = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) {
                return std::stol(line.substr(6));
            }
        }
        return 0L;
    };
    auto settle = [&] { std::this_thread::sleep_for(3s); };
    std::vector<std::pair<int, long>> figures;
    (void)rtc::PeerConnection::create({});  // the factory and its threads
    settle();
    figures.emplace_back(0, residentKiB());
    for (int n = 1; n <= 4; ++n) {
        const std::string peer = "mem-" + std::to_string(n);
        auto& controller = addController(peer);
        start(peer);
        ASSERT_NO_FATAL_FAILURE(expectConnected(controller));
        ASSERT_TRUE(controller.waitFrameAfter(0, kWait).has_value());
        if (n == 1 || n == 4) {
            settle();
            figures.emplace_back(n, residentKiB());
        }
    }
    for (const auto& [controllers, kib] : figures) {
        std::printf("VmRSS with %d connected in-process controller(s), streaming: %ld KiB\n",
                    controllers, kib);
        RecordProperty("VmRSS_KiB_" + std::to_string(controllers), std::to_string(kib));
    }
}

}  // namespace
}  // namespace vorrelin::session
