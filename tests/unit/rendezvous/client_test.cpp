// The rendezvous client against a scripted WebSocket server in the test.

#include "rendezvous/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "access/passwords.h"
#include "access/wrong_try_limiter.h"
#include "rigs/ws_fixture.h"

namespace vorrelin::rendezvous {
namespace {

using namespace std::chrono_literals;
using testing::WsFixturePeer;
using testing::WsFixtureServer;

// Upper bound for every blocking wait in these tests, so a hang fails the test instead of stalling
// it.
constexpr auto kWait = 10s;
// Sent as the client's key and expected back verbatim in "register", mixed case included.
constexpr std::string_view kKey =
    "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

// What the client handed to the session side, in order.
struct Recorder {
    // One hook call; relays and thread are filled only for "start", while answer and ICE calls
    // leave them empty.
    struct Call {
        std::string kind;
        std::string peer;
        std::string data;
        std::vector<iceServer> relays;
        std::thread::id thread;
    };
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Call> calls;

    // Notifying under the lock ensures that waitFor's predicate sees the new size.
    void add(Call call) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(call));
        changed.notify_all();
    }
    // Blocks until at least index+1 calls have arrived or kWait has passed, then returns a copy,
    // so the caller holds nothing that the lock guards; nullopt means a timeout.
    std::optional<Call> waitFor(std::size_t index) {
        std::unique_lock lock(mu);
        if (!changed.wait_for(lock, kWait, [&] { return calls.size() > index; })) {
            return std::nullopt;
        }
        return calls[index];
    }
    // Each hook only records its arguments; "start" also records the calling thread, so the test
    // can see where sessions are started.
    SessionHooks hooks() {
        return {
            .startSession =
                [this](const std::string& peer, const std::vector<iceServer>& relays) {
                    add({"start", peer, "", relays, std::this_thread::get_id()});
                },
            .onAnswer =
                [this](const std::string& peer, const std::string& data) {
                    add({"answer", peer, data});
                },
            .onICE =
                [this](const std::string& peer, const std::string& data) {
                    add({"ice", peer, data});
                },
        };
    }
};

class ClientTest : public ::testing::Test {
  protected:
    // Each test gets its own fixture server, and a failed start ends the test before any client
    // runs.
    void SetUp() override {
        auto started = WsFixtureServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }
    // The server goes first: dropping it ends the connection and lets runConn return, whereas
    // waiting on the future first would block for as long as the link stays open.
    void TearDown() override {
        server.reset();  // drops the connection, which ends runConn
        if (running.valid()) {
            running.wait();
        }
    }

    // The password is stored in passwords before it is copied into the settings, so the checks and
    // the client agree on it. The checks reach the fixture's limiter and passwords through this,
    // so wrong tries add up across every message in one test.
    std::unique_ptr<Client> makeClient(std::string hostID = "", std::string idKey = "") {
        passwords.sessionPassword = "123456";
        return std::make_unique<Client>(
            ClientSettings{.hostID = std::move(hostID),
                           .idKey = std::move(idKey),
                           .sessionPassword = passwords.sessionPassword},
            AccessChecks{
                .tooManyWrongTries = [this] { return limiter.tooManyWrongTries(); },
                .passwordOK = [this](std::string_view p) { return passwords.passwordOK(p); },
                .noteWrongTry = [this] { limiter.noteWrongTry(); },
            },
            recorder.hooks());
    }

    // Starts runConn on a thread of its own and returns the server's side
    // after checking that "register" came first.
    std::shared_ptr<WsFixturePeer> connect(Client& client, std::string expectedRegister) {
        // The lambda holds client by reference, so the client must outlive the future; the string
        // that runConn returns is the reason the connection ended.
        running = std::async(std::launch::async,
                             [&client, url = server->url()] { return client.runConn(url); });
        // A null peer is reported but still returned, so callers assert on it before use.
        auto peer = server->accept(kWait);
        EXPECT_NE(peer, nullptr);
        if (peer) {
            EXPECT_EQ(peer->receive(kWait), expectedRegister);
        }
        return peer;
    }

    std::unique_ptr<WsFixtureServer> server;
    access::Passwords passwords;
    access::WrongTryLimiter limiter;
    Recorder recorder;
    std::future<std::string> running;
};

// Fields appear only when non-empty, in the order type, id, key. Each iteration drops the link and
// collects runConn's non-empty result, which leaves running empty for the next connect.
TEST_F(ClientTest, RegisterCarriesOnlyWhatIsKnown) {
    struct Case {
        std::string hostID, key, expected;
    };
    const std::vector<Case> cases = {
        {"", "", R"({"type":"register"})"},
        {"123456789", "", R"({"type":"register","id":"123456789"})"},
        {"", std::string(kKey), R"({"type":"register","key":")" + std::string(kKey) + "\"}"},
        {"123456789", "k", R"({"type":"register","id":"123456789","key":"k"})"},
    };
    for (const auto& c : cases) {
        auto client = makeClient(c.hostID, c.key);
        auto peer = connect(*client, c.expected);
        ASSERT_TRUE(peer);
        peer->drop();
        ASSERT_EQ(running.wait_for(kWait), std::future_status::ready);
        EXPECT_FALSE(running.get().empty());
    }
}

TEST_F(ClientTest, GrantedIDIsKeptAcrossReconnectsAndDroppedAfterReplaced) {
    auto client = makeClient("111111111", std::string(kKey));
    auto peer = connect(
        *client, R"({"type":"register","id":"111111111","key":")" + std::string(kKey) + "\"}");
    // The ID granted by the server replaces the one the client started with and survives the
    // dropped link.
    peer->sendText(R"({"type":"registered","id":"222222222"})");
    peer->drop();
    ASSERT_EQ(running.wait_for(kWait), std::future_status::ready);
    running.get();
    EXPECT_EQ(client->hostID(), "222222222");

    peer = connect(*client,
                   R"({"type":"register","id":"222222222","key":")" + std::string(kKey) + "\"}");
    // "replaced" ends runConn with its own reason, clears the host ID and closes the link from the
    // client side.
    peer->sendText(R"({"type":"replaced"})");
    ASSERT_EQ(running.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(running.get(), "ID taken over");
    EXPECT_EQ(client->hostID(), "");
    EXPECT_TRUE(peer->waitClosed(kWait));

    // With the ID cleared, only the key is sent; TearDown collects this last run.
    peer = connect(*client, R"({"type":"register","key":")" + std::string(kKey) + "\"}");
}

TEST_F(ClientTest, AcceptedConnectStartsASessionOnAThreadOfItsOwn) {
    auto client = makeClient();
    auto peer = connect(*client, R"({"type":"register"})");
    // A correct password makes the client call startSession with the "from" peer and the relays
    // taken from "ice"; the thread check below shows only that the call did not run on the test's
    // thread.
    peer->sendText(R"({"type":"connect","from":"c1","password":"123456","ice":[{"urls":["turn:t"],)"
                   R"("username":"u","credential":"p"}]})");
    auto call = recorder.waitFor(0);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->kind, "start");
    EXPECT_EQ(call->peer, "c1");
    EXPECT_EQ(call->relays, (std::vector<iceServer>{{{"turn:t"}, "u", "p"}}));
    EXPECT_NE(call->thread, std::this_thread::get_id());
    // No reply goes to the controller: the session sends its offer itself.
    EXPECT_EQ(peer->receive(200ms), std::nullopt);
}

TEST_F(ClientTest, WrongPasswordsAreAnsweredAndLimited) {
    auto client = makeClient();
    auto peer = connect(*client, R"({"type":"register"})");
    // An empty password and a missing "from" are still wrong tries.
    peer->sendText(R"({"type":"connect","password":""})");
    // Without "from", the error reply has no "to" field; the later replies address their sender.
    EXPECT_EQ(peer->receive(kWait), R"({"type":"error","error":"wrong password"})");
    for (int i = 2; i <= 8; ++i) {
        peer->sendText(R"({"type":"connect","from":"c)" + std::to_string(i) +
                       R"(","password":"000000"})");
        EXPECT_EQ(peer->receive(kWait), R"({"type":"error","to":"c)" + std::to_string(i) +
                                            R"(","error":"wrong password"})");
    }
    // The limiter now refuses everybody, the right password included.
    peer->sendText(R"({"type":"connect","from":"ok","password":"123456"})");
    // The eight wrong tries above are enough for the limiter to refuse this one.
    EXPECT_EQ(peer->receive(kWait), R"({"type":"error","to":"ok","error":"too many attempts"})");
    // The lock is needed because calls is shared with the thread that reads the link.
    std::lock_guard lock(recorder.mu);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(ClientTest, SignallingReachesSessionsAndMalformedMessagesAreDropped) {
    auto client = makeClient();
    auto peer = connect(*client, R"({"type":"register"})");
    // Each of these must be dropped without a reply and without ending runConn; the messages that
    // follow prove the link is still read.
    for (const char* junk : {"not json", "[]", R"({"type":5})", R"({"type":"answer","from":1})",
                             R"({"type":"ice","ice":"x"})", R"({"type":"offer","from":"x"})",
                             R"({"type":"register"})", R"({"type":"error"})", R"({})", "null"}) {
        peer->sendText(junk);
    }
    // Keys match regardless of case, and "data" reaches onAnswer as compact JSON text rather than
    // as a parsed value.
    peer->sendText(R"({"Type":"answer","FROM":"c1","data":{"type":"answer","sdp":"v=0"}})");
    // A binary frame is handled the same way as a text frame.
    peer->sendBinary(R"({"type":"ice","from":"c1","data":{"candidate":"candidate:1"}})");
    // A peer that no session knows is still passed to onICE, and null data arrives as the text
    // "null".
    peer->sendText(R"({"type":"ice","from":"nobody","data":null})");

    auto answer = recorder.waitFor(0);
    auto ice = recorder.waitFor(1);
    auto orphan = recorder.waitFor(2);
    ASSERT_TRUE(answer && ice && orphan);
    EXPECT_EQ(answer->kind, "answer");
    EXPECT_EQ(answer->peer, "c1");
    EXPECT_EQ(answer->data, R"({"type":"answer","sdp":"v=0"})");
    EXPECT_EQ(ice->kind, "ice");
    EXPECT_EQ(ice->data, R"({"candidate":"candidate:1"})");
    EXPECT_EQ(orphan->peer, "nobody");
    EXPECT_EQ(orphan->data, "null");

    // The link is still served.
    peer->sendText(R"({"type":"connect","from":"c9","password":"x"})");
    EXPECT_EQ(peer->receive(kWait), R"({"type":"error","to":"c9","error":"wrong password"})");
}

TEST_F(ClientTest, SendSigWritesFromOtherThreadsWhileReading) {
    auto client = makeClient();
    auto peer = connect(*client, R"({"type":"register"})");
    std::vector<std::jthread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&client, i] {
            for (int j = 0; j < 25; ++j) {
                // Each thread writes to its own "to" with a counter in its data, so ordering can
                // be checked per sender.
                client->sendSig({.Type = "ice",
                                 .To = "t" + std::to_string(i),
                                 .Data = R"({"n":)" + std::to_string(j) + "}"});
            }
        });
    }
    // Destroying the jthreads joins them, so all 100 messages have been sent before reading
    // starts.
    senders.clear();
    // A counter starts at zero for each "to" the first time it is used.
    std::map<std::string, int> next;
    for (int n = 0; n < 100; ++n) {
        auto message = peer->receive(kWait);
        ASSERT_TRUE(message);
        auto decoded = decodeSigMsg(*message);
        ASSERT_TRUE(decoded) << *message;
        // Each sender's messages arrive whole and in its own order.
        EXPECT_EQ(decoded->Data, R"({"n":)" + std::to_string(next[decoded->To]++) + "}");
    }
}

TEST_F(ClientTest, ServerCloseFrameEndsTheConnection) {
    auto client = makeClient();
    auto peer = connect(*client, R"({"type":"register"})");
    // The client answers a close frame with the same code, 1001 here, and runConn then returns a
    // non-empty reason.
    peer->closeWith(1001);
    EXPECT_EQ(peer->waitCloseReply(kWait), 1001);
    ASSERT_EQ(running.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(running.get().empty());
}

TEST(ClientDial, FailedDialIsReturnedAsTheError) {
    access::Passwords passwords;
    // Settings, checks and hooks can all be empty because the dial never succeeds.
    Client client({}, {}, {});
    // A refused connection comes back as runConn's error text; an http URL also yields a non-empty
    // error.
    EXPECT_NE(client.runConn("ws://127.0.0.1:9/ws").find("refused"), std::string::npos);
    EXPECT_NE(client.runConn("http://127.0.0.1:9/ws"), "");
}

}  // namespace
}  // namespace vorrelin::rendezvous
