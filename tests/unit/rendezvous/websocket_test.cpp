// The WebSocket dialer against a real Beast server, real TLS with a test CA, and the real proxies
// tinyproxy (HTTP CONNECT) and microsocks (SOCKS5).
//
// Loopback destinations never use a proxy, so the proxy tests reach their server under this
// machine's own non-loopback interface address: the server binds to it, the dialer sees a
// non-loopback destination, and the proxy connects to it. No traffic leaves the machine.

#include "rendezvous/websocket.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <stdexcept>

#include "rigs/process.h"
#include "rigs/proxies.h"
#include "rigs/test_ca.h"
#include "rigs/ws_fixture.h"

namespace vorrelin::rendezvous {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Microsocks;
using testing::MicrosocksOptions;
using ::testing::StartsWith;
using testing::Tinyproxy;
using testing::TinyproxyOptions;
using testing::WsFixtureOptions;
using testing::WsFixturePeer;
using testing::WsFixtureServer;

using Env = std::map<std::string, std::string>;

template <typename T>
T must(std::expected<T, std::string> value) {
    if (!value) {
        throw std::runtime_error(value.error());
    }
    return std::move(*value);
}

// Proxy variables come from `env` only, so whatever proxy the machine running the tests has
// configured cannot change the outcome.
std::expected<std::unique_ptr<WebSocketConnection>, std::string> dial(
    const std::string& url, Env env = {}, std::chrono::milliseconds budget = 20s) {
    return dialWebSocket(url, budget, [env](std::string_view name) -> std::optional<std::string> {
        const auto found = env.find(std::string(name));
        return found == env.end() ? std::nullopt : std::optional(found->second);
    });
}

std::future<std::expected<std::string, std::string>> readLater(WebSocketConnection& connection) {
    return std::async(std::launch::async, [&connection] { return connection.read(); });
}

// A TCP port that accepts connections (the kernel completes them) but never says anything.
class SilentListener {
  public:
    explicit SilentListener(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
        socklen_t length = sizeof bound;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            throw std::runtime_error("silent listener: cannot listen on " + address);
        }
        port_ = ntohs(bound.sin_port);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

std::string hostPortOf(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

class WebSocketTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        address_ = testing::nonLoopbackLocalAddress();
        std::vector<std::string> extra;
        if (address_) {
            extra.push_back(*address_);
        }
        pki_.emplace(must(testing::makeTestPki(extra)));
        // OpenSSL's default verify paths honour this, so the dialer trusts the test CA through
        // its ordinary "system roots" code.
        setenv("SSL_CERT_FILE", pki_->caFile.c_str(), 1);
    }

    static void TearDownTestSuite() { pki_.reset(); }

    // This machine's non-loopback address: the proxy tests need one.
    static std::string nonLoopbackAddress() {
        if (!address_) {
            throw std::runtime_error(
                "this machine has no non-loopback IPv4 address; proxy tests need one so that "
                "the destination is not exempt from proxying");
        }
        return *address_;
    }

    static std::unique_ptr<WsFixtureServer> startServer(WsFixtureOptions options = {}) {
        return must(WsFixtureServer::start(std::move(options)));
    }

    static std::unique_ptr<WsFixtureServer> startTlsServer(const testing::CertificateFiles& files,
                                                           std::string bindAddress = "127.0.0.1") {
        return startServer({.tls = true,
                            .certFile = files.certFile,
                            .keyFile = files.keyFile,
                            .bindAddress = std::move(bindAddress),
                            .urlHost = {}});
    }

    // Dials, then checks a message each way passes.
    static void expectRoundTrip(WsFixtureServer& server, const std::string& url, const Env& env) {
        auto connection = dial(url, env);
        ASSERT_TRUE(connection.has_value()) << connection.error();
        auto peer = server.accept(5s);
        ASSERT_NE(peer, nullptr);
        ASSERT_TRUE((*connection)->writeText("up", 5s).has_value());
        EXPECT_EQ(peer->receive(5s), "up");
        peer->sendText("down");
        EXPECT_EQ((*connection)->read(), "down");
    }

    static inline std::optional<std::string> address_;
    static inline std::optional<testing::TestPki> pki_;
};

TEST_F(WebSocketTest, MessagesPassBothWaysWhileAReadIsWaiting) {
    auto server = startServer();
    auto connection = must(dial(server->url()));
    auto peer = server->accept(5s);
    ASSERT_NE(peer, nullptr);

    // A write from another thread while the reader waits, as signalling does.
    auto pending = readLater(*connection);
    ASSERT_TRUE(connection->writeText("hello server", 5s).has_value());
    EXPECT_EQ(peer->receive(5s), "hello server");
    EXPECT_FALSE(peer->lastWasBinary());
    peer->sendText("hello host");
    EXPECT_EQ(pending.get(), "hello host");

    // Binary frames are read like text ones.
    const std::string binary("\x00\x01{\"type\":\"x\"}\xff", 16);
    peer->sendBinary(binary);
    EXPECT_EQ(connection->read(), binary);

    // Larger than Beast's 16 MB default limit: received messages have no size limit.
    const std::string big(20 * 1024 * 1024, 'b');
    peer->sendText(big);
    const auto received = connection->read();
    ASSERT_TRUE(received.has_value()) << received.error();
    EXPECT_EQ(received->size(), big.size());
}

TEST_F(WebSocketTest, UpgradeRequestHasOnlyTheStandardFields) {
    auto server = startServer();
    auto connection = must(dial(server->url() + "?room=7#fragment"));
    auto peer = server->accept(5s);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->requestTarget(), "/ws?room=7");

    std::map<std::string, std::string> fields;
    for (const auto& [name, value] : peer->requestHeaders()) {
        std::string lower;
        for (char c : name) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_TRUE(fields.emplace(lower, value).second) << "repeated field " << name;
    }
    std::vector<std::string> names;
    for (const auto& field : fields) {
        names.push_back(field.first);
    }
    EXPECT_THAT(
        names, ::testing::UnorderedElementsAre("host", "upgrade", "connection", "sec-websocket-key",
                                               "sec-websocket-version"));
    EXPECT_EQ(fields["host"], hostPortOf("127.0.0.1", server->port()));
    EXPECT_EQ(fields["sec-websocket-version"], "13");

    // No path at all: the target is "/".
    auto bare = must(dial("ws://127.0.0.1:" + std::to_string(server->port())));
    auto barePeer = server->accept(5s);
    ASSERT_NE(barePeer, nullptr);
    EXPECT_EQ(barePeer->requestTarget(), "/");
}

TEST_F(WebSocketTest, PingsAreAnsweredWithTheirPayload) {
    auto server = startServer();
    auto connection = must(dial(server->url()));
    auto peer = server->accept(5s);
    ASSERT_NE(peer, nullptr);
    auto pending = readLater(*connection);
    peer->ping("are you there");
    EXPECT_TRUE(peer->waitForPong("are you there", 5s));
    peer->sendText("after the ping");
    EXPECT_EQ(pending.get(), "after the ping");
}

TEST_F(WebSocketTest, CloseFrameIsAnsweredWithItsCodeAndEndsTheRead) {
    auto server = startServer();
    auto connection = must(dial(server->url()));
    auto peer = server->accept(5s);
    ASSERT_NE(peer, nullptr);
    auto pending = readLater(*connection);
    peer->closeWith(4001);
    const auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), StartsWith("read: "));
    EXPECT_THAT(result.error(), HasSubstr("close code 4001"));
    EXPECT_EQ(peer->waitCloseReply(5s), 4001);
    EXPECT_FALSE(connection->read().has_value());
}

TEST_F(WebSocketTest, ReadFailsWhenTheLinkDropsOrIsClosedLocally) {
    auto server = startServer();
    {
        auto connection = must(dial(server->url()));
        auto peer = server->accept(5s);
        ASSERT_NE(peer, nullptr);
        auto pending = readLater(*connection);
        peer->drop();
        const auto result = pending.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_THAT(result.error(), StartsWith("read: "));
    }
    {
        auto connection = must(dial(server->url()));
        auto peer = server->accept(5s);
        ASSERT_NE(peer, nullptr);
        auto pending = readLater(*connection);
        connection->close();
        const auto result = pending.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "read: connection closed locally");
        EXPECT_TRUE(peer->waitClosed(5s));
        EXPECT_FALSE(connection->writeText("late", 1s).has_value());
    }
}

TEST_F(WebSocketTest, WriteThatMissesItsDeadlineClosesTheConnection) {
    auto server = startServer();
    auto connection = must(dial(server->url()));
    auto peer = server->accept(5s);
    ASSERT_NE(peer, nullptr);
    peer->pauseReading();
    auto pending = readLater(*connection);

    // Once the server stops reading, the socket buffers fill and a write can no longer finish.
    const std::string chunk(4 * 1024 * 1024, 'w');
    std::optional<std::string> failure;
    for (int i = 0; i < 64 && !failure; ++i) {
        if (auto written = connection->writeText(chunk, 500ms); !written) {
            failure = written.error();
        }
    }
    ASSERT_TRUE(failure.has_value()) << "256 MiB went through a server that does not read";
    EXPECT_EQ(*failure, "write: not completed within 500 ms; connection closed");

    const auto read = pending.get();
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error(), HasSubstr("write did not complete within 500 ms"));
    EXPECT_FALSE(connection->writeText("next", 1s).has_value());
}

TEST_F(WebSocketTest, WssVerifiesTheChainAndTheHostName) {
    {
        auto server = startTlsServer(pki_->localhost);
        expectRoundTrip(*server, server->url(), {});  // wss://localhost:P/ws
        // An address is checked against the certificate's IP entries.
        expectRoundTrip(*server, "wss://127.0.0.1:" + std::to_string(server->port()) + "/ws", {});
    }
    const struct {
        const char* what;
        const testing::CertificateFiles* files;
        const char* host;
        const char* reason;
    } failures[] = {
        {"wrong host name", &pki_->wrongHost, "localhost", "hostname mismatch"},
        {"wrong address", &pki_->wrongHost, "127.0.0.1", "IP address mismatch"},
        {"untrusted CA", &pki_->untrusted, "localhost", "unable to get local issuer certificate"},
    };
    for (const auto& f : failures) {
        auto server = startTlsServer(*f.files);
        const auto url = "wss://" + hostPortOf(f.host, server->port()) + "/ws";
        const auto result = dial(url);
        ASSERT_FALSE(result.has_value()) << f.what;
        EXPECT_EQ(result.error(),
                  "dial " + url + ": tls handshake: certificate verify failed: " + f.reason)
            << f.what;
        EXPECT_EQ(server->connectionCount(), 0u) << f.what;
    }
}

TEST_F(WebSocketTest, BadUrlsFailBeforeAnyConnection) {
    const struct {
        const char* url;
        const char* error;
    } cases[] = {
        {"http://127.0.0.1/ws", "url: unsupported scheme \"http\" (ws or wss expected)"},
        {"127.0.0.1:80/ws", "url: no scheme (ws:// or wss:// expected)"},
        {"ws://", "url: no host"},
        {"ws://host:0/", "url: bad port \"0\""},
        {"ws://host:70000/", "url: bad port \"70000\""},
        {"ws://user:pw@host/", "url: user information in the URL is not supported"},
        {"ws://::1/", "url: an IPv6 address must be written in brackets"},
        {"ws://host/a b", "url: blanks and control characters are not allowed"},
    };
    for (const auto& c : cases) {
        const auto result = dial(c.url);
        ASSERT_FALSE(result.has_value()) << c.url;
        EXPECT_EQ(result.error(), std::string("dial ") + c.url + ": " + c.error);
    }

    const struct {
        const char* url;
        WebSocketUrl expected;
    } parsed[] = {
        {"ws://example.com", {false, "example.com", 80, "/"}},
        {"WSS://example.com?x=1", {true, "example.com", 443, "/?x=1"}},
        {"wss://[::1]:8443/a/b?c#d", {true, "::1", 8443, "/a/b?c"}},
        {"ws://10.0.0.1:81/ws", {false, "10.0.0.1", 81, "/ws"}},
    };
    for (const auto& p : parsed) {
        EXPECT_EQ(parseWebSocketUrl(p.url), p.expected) << p.url;
    }
}

TEST_F(WebSocketTest, RefusedPortFailsAtConnect) {
    const auto port = testing::freePort();
    const auto url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    const auto result = dial(url);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "dial " + url + ": connect: Connection refused");
}

TEST_F(WebSocketTest, AStepThatNeverCompletesEndsTheDialAtTheBudget) {
    const auto address = nonLoopbackAddress();
    SilentListener silent("127.0.0.1");
    SilentListener silentRemote(address);
    const auto silentPort = std::to_string(silent.port());
    const struct {
        std::string url;
        Env env;
        std::string step;
    } cases[] = {
        {"ws://127.0.0.1:" + silentPort + "/ws", {}, "websocket handshake"},
        {"wss://localhost:" + silentPort + "/ws", {}, "tls handshake"},
        {"ws://" + hostPortOf(address, silentRemote.port()) + "/ws",
         {{"HTTP_PROXY", "http://127.0.0.1:" + silentPort}},
         "proxy CONNECT"},
        {"ws://" + hostPortOf(address, silentRemote.port()) + "/ws",
         {{"HTTP_PROXY", "socks5://127.0.0.1:" + silentPort}},
         "socks5"},
    };
    for (const auto& c : cases) {
        const auto result = dial(c.url, c.env, 1s);
        ASSERT_FALSE(result.has_value()) << c.url;
        EXPECT_EQ(result.error(), "dial " + c.url + ": " + c.step + ": timed out after 1 s");
    }
}

TEST_F(WebSocketTest, TinyproxyTunnelsWsAndWss) {
    const auto address = nonLoopbackAddress();
    auto proxy = must(Tinyproxy::start());

    auto plain = startServer({.bindAddress = address});
    expectRoundTrip(*plain, plain->url(), {{"HTTP_PROXY", proxy->url()}});
    EXPECT_TRUE(proxy->waitForConnectTo(hostPortOf(address, plain->port()), 5s)) << proxy->log();

    // TLS runs inside the tunnel, end to end with the server.
    auto secure = startTlsServer(pki_->localhost, address);
    expectRoundTrip(*secure, secure->url(), {{"https_proxy", proxy->url()}});
    EXPECT_TRUE(proxy->waitForConnectTo(hostPortOf(address, secure->port()), 5s)) << proxy->log();
}

TEST_F(WebSocketTest, TinyproxyWithBasicAuthentication) {
    const auto address = nonLoopbackAddress();
    auto proxy = must(Tinyproxy::start({.user = "host", .password = "s3cr-et.x"}));
    auto server = startServer({.bindAddress = address});
    const auto withCredentials = [&](const std::string& userinfo) {
        return Env{
            {"HTTP_PROXY", "http://" + userinfo + "@127.0.0.1:" + std::to_string(proxy->port())}};
    };
    expectRoundTrip(*server, server->url(), withCredentials("host:s3cr%2Det.x"));

    // tinyproxy answers a missing Proxy-Authorization with 407 and a wrong one with 401.
    const struct {
        Env env;
        std::string status;
    } refusals[] = {
        {Env{{"HTTP_PROXY", proxy->url()}}, "407 Proxy Authentication Required"},
        {withCredentials("host:wrong"), "401 Unauthorized"},
    };
    for (const auto& r : refusals) {
        const auto result = dial(server->url(), r.env);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "dial " + server->url() + ": proxy CONNECT: " + r.status);
    }
}

TEST_F(WebSocketTest, MicrosocksTunnelsWs) {
    const auto address = nonLoopbackAddress();
    auto proxy = must(Microsocks::start());
    auto server = startServer({.bindAddress = address});
    expectRoundTrip(*server, server->url(), {{"HTTP_PROXY", proxy->url()}});
    EXPECT_TRUE(proxy->waitForConnectionTo(hostPortOf(address, server->port()), 5s))
        << proxy->transcript();
}

TEST_F(WebSocketTest, MicrosocksWithUserAndPassword) {
    const auto address = nonLoopbackAddress();
    auto proxy = must(Microsocks::start({.user = "host", .password = "pw"}));
    auto server = startServer({.bindAddress = address});
    const auto port = std::to_string(proxy->port());
    expectRoundTrip(*server, server->url(), {{"HTTP_PROXY", "socks5://host:pw@127.0.0.1:" + port}});

    const struct {
        std::string proxyUrl;
        std::string error;
    } failures[] = {
        {"socks5://host:nope@127.0.0.1:" + port,
         "socks5: the proxy rejected the user name and password"},
        {"socks5://127.0.0.1:" + port,
         "socks5: the proxy accepted none of our authentication methods"},
    };
    for (const auto& f : failures) {
        const auto result = dial(server->url(), {{"HTTP_PROXY", f.proxyUrl}});
        ASSERT_FALSE(result.has_value()) << f.proxyUrl;
        EXPECT_EQ(result.error(), "dial " + server->url() + ": " + f.error);
    }
}

// socks5 resolves the destination name here and hands the proxy an address; socks5h hands it the
// name. This needs a name that is not "localhost" and resolves on this machine: its host name.
TEST_F(WebSocketTest, Socks5ResolvesLocallyAndSocks5hLetsTheProxyResolve) {
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    ASSERT_EQ(getaddrinfo(name, nullptr, &hints, &found), 0)
        << "this machine's host name \"" << name << "\" does not resolve to an IPv4 address";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(found);
    const std::string resolved = text;

    auto proxy = must(Microsocks::start());
    auto server = startServer({.bindAddress = resolved});
    const auto url = "ws://" + hostPortOf(name, server->port()) + "/ws";
    const auto port = std::to_string(proxy->port());

    expectRoundTrip(*server, url, {{"HTTP_PROXY", "socks5://127.0.0.1:" + port}});
    EXPECT_TRUE(proxy->waitForConnectionTo(hostPortOf(resolved, server->port()), 5s))
        << proxy->transcript();

    expectRoundTrip(*server, url, {{"HTTP_PROXY", "socks5h://127.0.0.1:" + port}});
    EXPECT_TRUE(proxy->waitForConnectionTo(hostPortOf(name, server->port()), 5s))
        << proxy->transcript();
}

TEST_F(WebSocketTest, ExemptAndLoopbackDestinationsBypassTheProxy) {
    const auto address = nonLoopbackAddress();
    const auto deadPort = std::to_string(testing::freePort());
    const Env deadProxy{{"HTTP_PROXY", "http://127.0.0.1:" + deadPort}};

    auto remote = startServer({.bindAddress = address});
    {
        // The proxy is really in the way...
        const auto result = dial(remote->url(), deadProxy);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "dial " + remote->url() + ": connect to proxy 127.0.0.1:" +
                                      deadPort + ": Connection refused");
    }
    for (const auto& noProxy : {address, address + "/32", hostPortOf(address, remote->port())}) {
        // ...unless NO_PROXY exempts the destination.
        Env env = deadProxy;
        env["NO_PROXY"] = noProxy;
        expectRoundTrip(*remote, remote->url(), env);
    }
    {
        Env env = deadProxy;
        env["HTTP_PROXY"] = "ftp://127.0.0.1:21";
        const auto result = dial(remote->url(), env);
        ASSERT_FALSE(result.has_value());
        EXPECT_THAT(result.error(), HasSubstr(": proxy: unsupported proxy scheme \"ftp\""));
    }

    auto local = startServer();
    const auto port = std::to_string(local->port());
    for (const auto& url : {"ws://127.0.0.1:" + port + "/ws", "ws://localhost:" + port + "/ws"}) {
        expectRoundTrip(*local, url, deadProxy);
    }
}

TEST_F(WebSocketTest, ProxyVariablesAreReadFromTheProcessEnvironmentAtEachDial) {
    const auto address = nonLoopbackAddress();
    auto server = startServer({.bindAddress = address});
    const auto deadPort = std::to_string(testing::freePort());
    for (const auto* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
        unsetenv(name);
    }
    setenv("http_proxy", ("http://127.0.0.1:" + deadPort).c_str(), 1);
    const auto viaDeadProxy = dialWebSocket(server->url());
    setenv("no_proxy", address.c_str(), 1);
    const auto exempt = dialWebSocket(server->url());
    unsetenv("http_proxy");
    unsetenv("no_proxy");

    ASSERT_FALSE(viaDeadProxy.has_value());
    EXPECT_THAT(viaDeadProxy.error(), HasSubstr("connect to proxy 127.0.0.1:" + deadPort));
    EXPECT_TRUE(exempt.has_value()) << exempt.error();
}

}  // namespace
}  // namespace vorrelin::rendezvous
