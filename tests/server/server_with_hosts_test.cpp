// vorrelin-rendezvous as a process, with real vorrelin-host processes and
// WebSocket clients playing controllers.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "rendezvous/sig_msg.h"
#include "rendezvous/websocket.h"
#include "rigs/process.h"

namespace vorrelin::testing {
namespace {

using rendezvous::sigMsg;

const std::string kServerPath = VORRELIN_BINARY_DIR "/server/vorrelin-rendezvous";
const std::string kHostPath = VORRELIN_BINARY_DIR "/src/vorrelin-host";
const std::string kKeyA(64, 'a');

// The server, started on a free port of its own choosing.
class Server {
  public:
    explicit Server(std::vector<std::string> extraArgs = {}) {
        ProcessOptions options;
        options.argv = {kServerPath, "-listen", "127.0.0.1:0"};
        options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
        auto started = ChildProcess::start(std::move(options));
        if (!started) {
            throw std::runtime_error(started.error());
        }
        process = std::move(*started);
        auto line = process->nextStderrLineContaining("listening on", 10s);
        std::smatch match;
        if (!line || !std::regex_search(*line, match, std::regex(R"(127\.0\.0\.1:(\d+))"))) {
            throw std::runtime_error("server did not start:\n" + process->transcript());
        }
        url = "ws://127.0.0.1:" + match[1].str() + "/ws";
    }

    std::unique_ptr<ChildProcess> process;
    std::string url;
};

// One vorrelin-host against the server, with its own ID file.
class Host {
  public:
    Host(const Server& server, std::string preferredID = "", std::string key = "") {
        ProcessOptions options;
        options.argv = {kHostPath, "-server", server.url, "-idfile", (dir_ / "id.json").string(),
                        // a loopback STUN URL keeps the host off the internet
                        "-stun", "stun:127.0.0.1:9"};
        // no display: these tests are about signalling only
        options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "KVX_KLUCZ_ID", "KVX_STALE_HASLO"};
        if (!preferredID.empty()) {
            options.argv.insert(options.argv.end(), {"-id", preferredID});
        }
        if (!key.empty()) {
            options.setEnv["KVX_KLUCZ_ID"] = key;
        }
        auto started = ChildProcess::start(std::move(options));
        if (!started) {
            throw std::runtime_error(started.error());
        }
        process = std::move(*started);
        waitOnline();
    }

    // Waits for the next "STATUS online" and reads the ID file written just before it.
    void waitOnline() {
        if (!process->nextStdoutLineContaining("STATUS online", 15s)) {
            throw std::runtime_error("host did not come online:\n" + process->transcript());
        }
        std::ifstream file(dir_ / "id.json");
        auto json = nlohmann::json::parse(file);
        id = json.at("id").get<std::string>();
        password = json.at("pass").get<std::string>();
    }

    TempDir dir_;
    std::unique_ptr<ChildProcess> process;
    std::string id;
    std::string password;
};

// A controller's WebSocket, read in the background so waits can time out.
class Controller {
  public:
    explicit Controller(const Server& server) {
        auto dialed = rendezvous::dialWebSocket(server.url, 10s);
        if (!dialed) {
            throw std::runtime_error(dialed.error());
        }
        connection_ = std::move(*dialed);
        reader_ = std::thread([this] {
            while (true) {
                auto message = connection_->read();
                std::lock_guard lock(mu_);
                if (!message) {
                    ended_ = true;
                    changed_.notify_all();
                    return;
                }
                messages_.push_back(*message);
                changed_.notify_all();
            }
        });
    }

    ~Controller() {
        connection_->close();
        reader_.join();
    }

    // False once the link is gone.
    bool send(const std::string& text) { return connection_->writeText(text, 5s).has_value(); }

    // The next message, or nullopt on time-out or once the server has closed the link.
    std::optional<sigMsg> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, timeout, [this] { return !messages_.empty() || ended_; });
        if (messages_.empty()) {
            return std::nullopt;
        }
        std::string text = std::move(messages_.front());
        messages_.pop_front();
        return rendezvous::decodeSigMsg(text);
    }

    // True once the server has closed the link.
    bool waitEnded(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, timeout, [this] { return ended_; });
    }

  private:
    std::unique_ptr<rendezvous::WebSocketConnection> connection_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::string> messages_;
    bool ended_ = false;
    std::thread reader_;
};

std::string connectMessage(const std::string& id, const std::string& password) {
    return R"({"type":"connect","to":")" + id + R"(","password":")" + password + R"("})";
}

TEST(ServerWithHosts, GrantsPreferredIDsAndHandsThemOverOnlyToTheSameKey) {
    Server server;
    Host first(server, "111222333", kKeyA);
    EXPECT_EQ(first.id, "111222333");

    // Taken, and the newcomer has no key: a fresh ID.
    Host keyless(server, "111222333");
    EXPECT_NE(keyless.id, "111222333");
    EXPECT_EQ(keyless.id.size(), 9u);

    // The same key takes the ID over; the older host is told and starts afresh.
    Host sameKey(server, "111222333", kKeyA);
    EXPECT_EQ(sameKey.id, "111222333");
    EXPECT_TRUE(
        first.process->nextStderrLineContaining("this ID is now used by another computer", 10s))
        << first.process->transcript();
    first.waitOnline();
    EXPECT_NE(first.id, "111222333");
    EXPECT_NE(first.id, keyless.id);

    // Offline, the ID stays reserved for its key.
    sameKey.process.reset();
    ASSERT_TRUE(server.process->nextStderrLineContaining("host 111222333 went offline", 10s));
    Host stranger(server, "111222333");
    EXPECT_NE(stranger.id, "111222333");
    Host owner(server, "111222333", kKeyA);
    EXPECT_EQ(owner.id, "111222333");
}

TEST(ServerWithHosts, RoutesRefusalsAndSignallingBetweenControllerAndHost) {
    Server server;
    Host host(server);
    Controller controller(server);

    ASSERT_TRUE(controller.send(connectMessage("000000000", host.password)));
    auto unknown = controller.next(10s);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(rendezvous::encodeSigMsg(*unknown), R"({"type":"error","error":"unknown ID"})");

    // host → controller: the host's refusal comes back with its ID in "from"
    ASSERT_TRUE(controller.send(connectMessage(host.id, "000000")));
    auto refused = controller.next(10s);
    ASSERT_TRUE(refused) << host.process->transcript();
    EXPECT_EQ(refused->Type, "error");
    EXPECT_EQ(refused->From, host.id);
    EXPECT_EQ(refused->Error, "wrong password");

    // With the right password the host offers a session and trickles its
    // candidates, which may come before the offer.
    ASSERT_TRUE(controller.send(connectMessage(host.id, host.password)));
    std::optional<sigMsg> offer;
    int candidates = 0;
    while (!offer || candidates == 0) {
        auto message = controller.next(20s);
        ASSERT_TRUE(message) << host.process->transcript();
        EXPECT_EQ(message->From, host.id);
        if (message->Type == "offer") {
            offer = message;
        } else {
            ASSERT_EQ(message->Type, "ice");
            EXPECT_NE(message->Data.find("\"candidate\":\"candidate:"), std::string::npos);
            ++candidates;
        }
    }
    EXPECT_NE(offer->Data.find("\"type\":\"offer\""), std::string::npos) << offer->Data;

    // controller → host: an answer the host's WebRTC stack refuses proves it arrived
    ASSERT_TRUE(controller.send(R"({"type":"answer","data":{"type":"answer","sdp":"not sdp"}})"));
    EXPECT_TRUE(host.process->nextStderrLineContaining("set remote:", 10s))
        << host.process->transcript();
}

TEST(ServerWithHosts, AbusiveClientsAreCutOffWhileHostsStayOnline) {
    Server server({"-idle", "2"});
    Host host(server);

    Controller garbage(server);
    for (const std::string text :
         {"", "nonsense", "[1,2]", R"({"type":5})", "{\"type\":\"connect\""}) {
        ASSERT_TRUE(garbage.send(text));
    }
    ASSERT_TRUE(garbage.send(connectMessage("000000000", "")));
    auto stillServed = garbage.next(10s);
    ASSERT_TRUE(stillServed);
    EXPECT_EQ(stillServed->Error, "unknown ID");

    Controller tooBig(server);
    ASSERT_TRUE(tooBig.send(R"({"type":"connect","to":")" + std::string(70 * 1024, '1') + R"("})"));
    EXPECT_TRUE(tooBig.waitEnded(10s));

    Controller flood(server);
    for (int i = 0; i < 300; ++i) {
        if (!flood.send(R"({"type":"noop"})")) {
            break;  // already cut off
        }
    }
    EXPECT_TRUE(flood.waitEnded(10s));
    EXPECT_TRUE(server.process->nextStderrLineContaining("too many messages", 5s));

    // Idle without a "connect" (and an unknown ID does not count): closed.
    EXPECT_TRUE(garbage.waitEnded(10s));
    Controller silent(server);
    EXPECT_TRUE(silent.waitEnded(10s));

    // The host, registered, outlives the idle limit and never went offline.
    std::this_thread::sleep_for(1s);
    Controller late(server);
    ASSERT_TRUE(late.send(connectMessage(host.id, "000000")));
    auto refused = late.next(10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Error, "wrong password");
    EXPECT_EQ(host.process->transcript().find("STATUS offline"), std::string::npos);
}

}  // namespace
}  // namespace vorrelin::testing
