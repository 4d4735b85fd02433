// The built vorrelin-host as a black box: its command line, standard output,
// log, ID file and exit codes, against a scripted rendezvous server.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "rigs/process.h"
#include "rigs/ws_fixture.h"

namespace vorrelin {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;
using testing::WsFixturePeer;
using testing::WsFixtureServer;

// Bounds each wait on the host's output, the server link or the exit, so a silent host fails the
// test instead of hanging it.
constexpr auto kWait = 10s;
const std::string kHost = VORRELIN_BINARY_DIR "/src/vorrelin-host";
// A 64-character key that register messages must echo verbatim; with its first character dropped
// it becomes one the host leaves out.
const std::string kKey = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Prepends the binary path and clears the password, key and proxy variables, so the environment of
// whoever runs the tests cannot change the outcome; a failed start is reported and gives null,
// which callers check with ASSERT_TRUE.
std::unique_ptr<ChildProcess> startHost(std::vector<std::string> args,
                                        std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), kHost);
    auto host = ChildProcess::start(
        {.argv = std::move(args),
         .setEnv = std::move(env),
         .unsetEnv = {"KVX_STALE_HASLO", "KVX_KLUCZ_ID", "HTTP_PROXY", "http_proxy"}});
    EXPECT_TRUE(host) << (host ? "" : host.error());
    return host ? std::move(*host) : nullptr;
}

// The message of the next log line, after checking the line's date and time.
std::string nextLog(ChildProcess& host) {
    auto line = host.nextStderrLine(kWait);
    // A missing line comes back as a marker text so the comparison fails with it visible rather
    // than aborting.
    if (!line) {
        return "<no log line>";
    }
    // Each log line starts with YYYY/MM/DD HH:MM:SS and a space; only the text after it is
    // returned, so tests compare messages without the clock.
    static const std::regex kFormat(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::smatch match;
    if (!std::regex_match(*line, match, kFormat)) {
        return "<badly formed: " + *line + ">";
    }
    return match[1];
}

std::string nextOut(ChildProcess& host) {
    return host.nextStdoutLine(kWait).value_or("<none>");
}

// Reads the six banner lines and returns the password shown.
std::string readBanner(ChildProcess& host, const std::string& displayedID) {
    const std::string rule(40, '=');
    EXPECT_EQ(nextOut(host), rule);
    EXPECT_EQ(nextOut(host), "  Vorrelin - ten komputer jest gotowy");
    EXPECT_EQ(nextOut(host), "  Twoje ID:  " + displayedID);
    // The password line is kept and checked after the last rule, since its digits differ on every
    // run.
    std::string passwordLine = nextOut(host);
    EXPECT_EQ(nextOut(host), "  Podaj je osobie, ktora ma sie polaczyc.");
    EXPECT_EQ(nextOut(host), rule);
    EXPECT_TRUE(std::regex_match(passwordLine, std::regex(R"(  Haslo:     \d{6})")))
        << passwordLine;
    // The last six characters are the digits the pattern above requires.
    return passwordLine.substr(passwordLine.size() - 6);
}

class HostBinary : public ::testing::Test {
  protected:
    // Each test gets its own scripted server; dir is a fresh directory removed with the fixture.
    void SetUp() override {
        auto started = WsFixtureServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }
    std::unique_ptr<WsFixtureServer> server;
    TempDir dir;
};

TEST(HostOptions, HelpAndErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string firstLine;
    };
    // Help exits 0 and a bad option exits 2, both printing usage on stderr; "-server" as the last
    // argument lacks its value even though "-id 1" before it is complete.
    const std::vector<Case> cases = {
        {{"-h"}, 0, "Usage: vorrelin-host [options]"},
        {{"--help"}, 0, "Usage: vorrelin-host [options]"},
        {{"-bogus"}, 2, "option provided but not defined: -bogus"},
        {{"-id", "1", "-server"}, 2, "option needs an argument: -server"},
    };
    for (const auto& c : cases) {
        auto host = startHost(c.args);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->waitExit(kWait), c.status);
        EXPECT_EQ(host->nextStderrLine(kWait), c.firstLine);
        // The usage text must list -server both when asked for and after an error.
        EXPECT_TRUE(host->nextStderrLineContaining("-server value", kWait));
        // Only confirms that nothing was queued on stdout; usage belongs on stderr.
        EXPECT_EQ(host->nextStdoutLine(100ms), std::nullopt) << "stdout must stay clean";
    }
}

TEST_F(HostBinary, RegistersReconnectsAndIsReplaced) {
    const auto idFile = dir / "id.json";
    auto host = startHost(
        {"-server", server->url(), "-idfile", idFile.string(), "-id", "123456789", "-stun", " , "},
        {{"KVX_KLUCZ_ID", kKey}});
    ASSERT_TRUE(host);

    // The first registration offers the preferred ID and the key.
    auto link = server->accept(kWait);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->receive(kWait),
              R"({"type":"register","id":"123456789","key":")" + kKey + "\"}");
    link->sendText(R"({"type":"registered","id":"123456789"})");
    const std::string password = readBanner(*host, "123 456 789");
    EXPECT_EQ(nextOut(*host), "STATUS online");
    // The ID file holds the granted ID and the banner's password, and no id.json.tmp is left
    // beside it.
    EXPECT_EQ(readFile(idFile), R"({"id":"123456789","pass":")" + password + "\"}");
    EXPECT_FALSE(std::filesystem::exists(dir / "id.json.tmp"));

    // Malformed messages vanish without a trace; the link keeps working.
    for (const char* junk : {"{", "[1,2]", R"({"type":7})", R"({"type":"connect","ice":{}})"}) {
        link->sendText(junk);
    }
    // Sent as a binary frame and still answered; since this refusal is the first reply received,
    // the junk above drew no answer.
    link->sendBinary(R"({"type":"connect","from":"c1","password":"nope"})");
    EXPECT_EQ(link->receive(kWait), R"({"type":"error","to":"c1","error":"wrong password"})");
    EXPECT_EQ(nextLog(*host), "connection from c1 rejected: wrong password");

    // A lost link: logged, offline, and back 3 s later with the granted ID;
    // the same ID again only says online.
    link->drop();
    EXPECT_TRUE(nextLog(*host).starts_with("rendezvous link lost: "));
    EXPECT_EQ(nextOut(*host), "STATUS offline");
    // The host reconnects on its own; accept waits for the new link.
    link = server->accept(kWait);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->receive(kWait),
              R"({"type":"register","id":"123456789","key":")" + kKey + "\"}");
    link->sendText(R"({"type":"registered","id":"123456789"})");
    EXPECT_EQ(nextOut(*host), "STATUS online");

    // A different ID brings a new banner and ID file.
    link->sendText(R"({"type":"registered","id":"987654321"})");
    // A new ID keeps the same password.
    EXPECT_EQ(readBanner(*host, "987 654 321"), password);
    EXPECT_EQ(nextOut(*host), "STATUS online");
    EXPECT_EQ(readFile(idFile), R"({"id":"987654321","pass":")" + password + "\"}");

    // Replaced: the ID is given up and the next registration asks for a new one.
    link->sendText(R"({"type":"replaced"})");
    EXPECT_EQ(nextLog(*host),
              "this ID is now used by another computer with the same key; asking for a new ID");
    EXPECT_EQ(nextLog(*host), "rendezvous link lost: ID taken over (reconnecting in 3s)");
    EXPECT_EQ(nextOut(*host), "STATUS offline");
    link = server->accept(kWait);
    ASSERT_TRUE(link);
    // No id field: after being replaced, the host asks the server for any ID.
    EXPECT_EQ(link->receive(kWait), R"({"type":"register","key":")" + kKey + "\"}");
    link->sendText(R"({"type":"registered","id":"55555"})");
    EXPECT_EQ(readBanner(*host, "55555"), password);
    EXPECT_EQ(nextOut(*host), "STATUS online");
    // No extra log line may follow; the transcript is printed if one does.
    EXPECT_EQ(host->nextStderrLine(100ms), std::nullopt) << host->transcript();
}

TEST_F(HostBinary, InvalidIDAndKeyAreLeftOut) {
    // The ID contains a letter and the key is one character short, so the register message must
    // carry neither.
    auto host = startHost({"-server", server->url(), "-id", "12345678a"},
                          {{"KVX_KLUCZ_ID", kKey.substr(1)}});
    ASSERT_TRUE(host);
    auto link = server->accept(kWait);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->receive(kWait), R"({"type":"register"})");
}

TEST_F(HostBinary, PermanentPasswordLetsAControllerIn) {
    const std::string secret = "correct horse";
    const std::string salt = "0123456789abcdef";
    std::array<unsigned char, 32> hash{};
    // PKCS5_PBKDF2_HMAC returns 1 on success; the 32-byte SHA-256 result is written as lowercase
    // hex below.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(
                  secret.data(), static_cast<int>(secret.size()),
                  reinterpret_cast<const unsigned char*>("\x01\x23\x45\x67\x89\xab\xcd\xef"), 8,
                  10000, EVP_sha256(), hash.size(), hash.data()),
              1);
    std::string hex;
    for (unsigned char b : hash) {
        hex += fmt::format("{:02x}", b);
    }
    // The host reads the permanent password as "pbkdf2-sha256$rounds$salt$hex".
    auto host = startHost({"-server", server->url()},
                          {{"KVX_STALE_HASLO", "pbkdf2-sha256$10000$" + salt + "$" + hex}});
    ASSERT_TRUE(host);
    EXPECT_EQ(nextLog(*host), "permanent password: enabled (unattended access)");
    auto link = server->accept(kWait);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->receive(kWait), R"({"type":"register"})");
    // One letter off the secret is refused like any other wrong password.
    link->sendText(R"({"type":"connect","from":"c1","password":"correct horsf"})");
    EXPECT_EQ(link->receive(kWait), R"({"type":"error","to":"c1","error":"wrong password"})");
    EXPECT_EQ(nextLog(*host), "connection from c1 rejected: wrong password");
    link->sendText(R"({"type":"connect","from":"c2","password":"correct horse"})");
    // Accepted: no refusal comes back, and no refusal is logged.
    auto reply = link->receive(2s);
    // Acceptance shows only by absence: within 2 s either nothing arrives or what arrives is not
    // an error.
    EXPECT_TRUE(!reply || reply->find("\"error\"") == std::string::npos) << *reply;
    EXPECT_EQ(host->nextStderrLineContaining("rejected", 200ms), std::nullopt);
}

TEST(HostUnreachableServer, RetriesEveryThreeSecondsForever) {
    const auto port = testing::freePort();
    // Nothing listens on a port just found free, so every connection attempt fails.
    auto host = startHost({"-server", "ws://127.0.0.1:" + std::to_string(port) + "/ws"});
    ASSERT_TRUE(host);
    // Two failed attempts, each logged with the 3 s delay and followed by offline, show the retry
    // loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string log = nextLog(*host);
        EXPECT_TRUE(log.starts_with("rendezvous link lost: ")) << log;
        EXPECT_TRUE(log.ends_with(" (reconnecting in 3s)")) << log;
        EXPECT_EQ(nextOut(*host), "STATUS offline");
    }
    // The host is still running after the failures, so it did not give up.
    EXPECT_EQ(host->waitExit(10ms), std::nullopt);
}

}  // namespace
}  // namespace vorrelin
