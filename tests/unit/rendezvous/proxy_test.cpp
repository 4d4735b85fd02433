#include "rendezvous/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vorrelin::rendezvous {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
    return [&env](std::string_view name) -> std::optional<std::string> {
        const auto found = env.find(std::string(name));
        return found == env.end() ? std::nullopt : std::optional(found->second);
    };
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

struct ChoiceCase {
    const char* what;
    bool secure;
    std::string host;
    std::uint16_t port;
    Env env;
    std::string expected;  // "direct" or the chosen proxy's host:port
};

TEST(ProxyForDial, ChoosesTheVariableOfTheSchemeAndHonoursExemptions) {
    const Env http{{"HTTP_PROXY", "http://hp:3128"}};
    const auto withNoProxy = [&](std::string noProxy) {
        Env env = http;
        env["NO_PROXY"] = std::move(noProxy);
        return env;
    };
    const std::vector<ChoiceCase> cases{
        {"no variable", false, "example.com", 80, {}, "direct"},
        {"ws takes HTTP_PROXY", false, "example.com", 80, http, "hp:3128"},
        {"wss ignores HTTP_PROXY", true, "example.com", 443, http, "direct"},
        {"wss takes HTTPS_PROXY",
         true,
         "example.com",
         443,
         {{"HTTPS_PROXY", "sp:8443"}},
         "sp:8443"},
        {"ws ignores HTTPS_PROXY",
         false,
         "example.com",
         80,
         {{"HTTPS_PROXY", "sp:8443"}},
         "direct"},
        {"lower case http_proxy", false, "example.com", 80, {{"http_proxy", "lp:1"}}, "lp:1"},
        {"lower case https_proxy", true, "example.com", 443, {{"https_proxy", "lp:2"}}, "lp:2"},
        {"upper case wins",
         false,
         "example.com",
         80,
         {{"HTTP_PROXY", "up:1"}, {"http_proxy", "lp:1"}},
         "up:1"},
        {"empty upper case counts as unset",
         false,
         "example.com",
         80,
         {{"HTTP_PROXY", ""}, {"http_proxy", "lp:1"}},
         "lp:1"},
        {"ALL_PROXY is not consulted", false, "example.com", 80, {{"ALL_PROXY", "ap:1"}}, "direct"},

        {"loopback name", false, "localhost", 80, http, "direct"},
        {"loopback name, any case, root dot", false, "LocalHost.", 80, http, "direct"},
        {"loopback 127.0.0.1", false, "127.0.0.1", 80, http, "direct"},
        {"loopback 127/8", false, "127.3.2.1", 80, http, "direct"},
        {"loopback ::1", false, "::1", 80, http, "direct"},
        {"loopback [::1]", false, "[::1]", 80, http, "direct"},
        {"loopback IPv4-mapped", false, "::ffff:127.0.0.1", 80, http, "direct"},
        {"name below localhost is not loopback", false, "localhost.example.com", 80, http,
         "hp:3128"},
        {"128.0.0.1 is not loopback", false, "128.0.0.1", 80, http, "hp:3128"},

        {"NO_PROXY exact name", false, "example.com", 80, withNoProxy("example.com"), "direct"},
        {"NO_PROXY name covers subdomains", false, "a.b.example.com", 80,
         withNoProxy("example.com"), "direct"},
        {"NO_PROXY name is no bare suffix", false, "badexample.com", 80, withNoProxy("example.com"),
         "hp:3128"},
        {"NO_PROXY leading dot, subdomain", false, "a.example.com", 80, withNoProxy(".example.com"),
         "direct"},
        {"NO_PROXY leading dot, the domain itself", false, "example.com", 80,
         withNoProxy(".example.com"), "direct"},
        {"NO_PROXY wildcard label", false, "a.example.com", 80, withNoProxy("*.example.com"),
         "direct"},
        {"NO_PROXY ignores case", false, "EXAMPLE.com", 80, withNoProxy("Example.COM"), "direct"},
        {"NO_PROXY list with blanks", false, "example.com", 80,
         withNoProxy(" other.org , example.com ,"), "direct"},
        {"NO_PROXY other names only", false, "example.com", 80, withNoProxy("other.org,org"),
         "hp:3128"},
        {"NO_PROXY star", false, "example.com", 80, withNoProxy("*"), "direct"},
        {"NO_PROXY star among others", false, "example.com", 80, withNoProxy("a.org, *"), "direct"},
        {"NO_PROXY port matches", false, "example.com", 8080, withNoProxy("example.com:8080"),
         "direct"},
        {"NO_PROXY port differs", false, "example.com", 80, withNoProxy("example.com:8080"),
         "hp:3128"},
        {"NO_PROXY IPv4 literal", false, "10.1.2.3", 80, withNoProxy("10.1.2.3"), "direct"},
        {"NO_PROXY other IPv4 literal", false, "10.1.2.4", 80, withNoProxy("10.1.2.3"), "hp:3128"},
        {"NO_PROXY IPv4 with port", false, "10.1.2.3", 80, withNoProxy("10.1.2.3:80"), "direct"},
        {"NO_PROXY CIDR inside", false, "10.9.8.7", 80, withNoProxy("10.0.0.0/8"), "direct"},
        {"NO_PROXY CIDR outside", false, "11.0.0.1", 80, withNoProxy("10.0.0.0/8"), "hp:3128"},
        {"NO_PROXY CIDR /32", false, "192.0.2.7", 80, withNoProxy("192.0.2.7/32"), "direct"},
        {"NO_PROXY CIDR does not match names", false, "example.com", 80, withNoProxy("10.0.0.0/8"),
         "hp:3128"},
        {"NO_PROXY IPv6 literal", false, "fd00::1", 80, withNoProxy("fd00::1"), "direct"},
        {"NO_PROXY IPv6 in brackets with port", false, "fd00::1", 443, withNoProxy("[fd00::1]:443"),
         "direct"},
        {"NO_PROXY IPv6 CIDR", false, "fd00::1:2", 80, withNoProxy("fd00::/8"), "direct"},
        {"NO_PROXY IPv6 CIDR outside", false, "fe80::1", 80, withNoProxy("fd00::/8"), "hp:3128"},
        {"NO_PROXY names do not match addresses", false, "10.1.2.3", 80, withNoProxy("3"),
         "hp:3128"},
        {"lower case no_proxy",
         false,
         "example.com",
         80,
         {{"HTTP_PROXY", "hp:3128"}, {"no_proxy", "example.com"}},
         "direct"},
        {"NO_PROXY wins over no_proxy",
         false,
         "example.com",
         80,
         {{"HTTP_PROXY", "hp:3128"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}},
         "hp:3128"},
    };
    for (const auto& c : cases) {
        const auto chosen = proxyForDial(c.secure, c.host, c.port, lookupIn(c.env));
        ASSERT_TRUE(chosen.has_value()) << c.what << ": " << chosen.error();
        const std::string got =
            *chosen ? hostPort((*chosen)->host, (*chosen)->port) : std::string("direct");
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(ProxyForDial, AnUnusableProxyUrlFailsUnlessTheProxyIsNotNeeded) {
    const Env env{{"HTTP_PROXY", "ftp://proxy:21"}, {"NO_PROXY", "exempt.org"}};
    const auto used = proxyForDial(false, "example.com", 80, lookupIn(env));
    ASSERT_FALSE(used.has_value());
    EXPECT_THAT(used.error(), HasSubstr("unsupported proxy scheme \"ftp\""));

    for (const auto* host : {"exempt.org", "localhost"}) {
        const auto unused = proxyForDial(false, host, 80, lookupIn(env));
        ASSERT_TRUE(unused.has_value()) << host;
        EXPECT_FALSE(unused->has_value()) << host;
    }
}

TEST(ParseProxyUrl, AcceptsTheUsualForms) {
    using Creds = std::optional<ProxyCredentials>;
    const struct {
        const char* url;
        ProxyEndpoint expected;
    } cases[] = {
        {"http://proxy:3128", {ProxyKind::httpConnect, "proxy", 3128, {}}},
        {"proxy:3128", {ProxyKind::httpConnect, "proxy", 3128, {}}},
        {"proxy", {ProxyKind::httpConnect, "proxy", 80, {}}},
        {" HTTP://Proxy.Example:8080/ ", {ProxyKind::httpConnect, "Proxy.Example", 8080, {}}},
        {"socks5://10.0.0.1", {ProxyKind::socks5, "10.0.0.1", 1080, {}}},
        {"SOCKS5H://[::1]:1081", {ProxyKind::socks5h, "::1", 1081, {}}},
        {"http://[fd00::2]", {ProxyKind::httpConnect, "fd00::2", 80, {}}},
        {"http://user:p%40ss@proxy:3128",
         {ProxyKind::httpConnect, "proxy", 3128, Creds({"user", "p@ss"})}},
        {"http://user@proxy", {ProxyKind::httpConnect, "proxy", 80, Creds({"user", ""})}},
        {"socks5://u:p:q@[::1]:9", {ProxyKind::socks5, "::1", 9, Creds({"u", "p:q"})}},
        {"http://a%3Ab:c@proxy", {ProxyKind::httpConnect, "proxy", 80, Creds({"a:b", "c"})}},
    };
    for (const auto& c : cases) {
        const auto parsed = parseProxyUrl(c.url);
        ASSERT_TRUE(parsed.has_value()) << c.url << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.url;
    }
}

TEST(ParseProxyUrl, RefusesBrokenUrlsWithoutRepeatingThePassword) {
    const struct {
        const char* url;
        const char* error;
    } cases[] = {
        {"", "empty"},
        {"   ", "empty"},
        {"https://proxy:443", "unsupported proxy scheme \"https\""},
        {"socks4://proxy", "unsupported proxy scheme \"socks4\""},
        {"http://proxy:0", "bad port"},
        {"http://proxy:65536", "bad port"},
        {"http://proxy:80x", "bad port"},
        {"http://proxy:", "bad port"},
        {"http://[::1]:", "bad port"},
        {"http://[::1]x", "bad port"},
        {"http://:3128", "no host"},
        {"http://user:pw@", "no host"},
        {"http://[::1", "unclosed"},
        {"http://::1:80", "brackets"},
        {"http://user:%zz@proxy", "percent-encoding"},
        {"http://user:secret@proxy:port", "bad port"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseProxyUrl(c.url);
        ASSERT_FALSE(parsed.has_value()) << c.url;
        EXPECT_THAT(parsed.error(), HasSubstr(c.error)) << c.url;
        EXPECT_TRUE(parsed.error().starts_with("proxy: ")) << parsed.error();
        EXPECT_THAT(parsed.error(), Not(HasSubstr("secret")));
    }
}

TEST(HttpConnect, RequestCarriesTargetAndBasicCredentials) {
    EXPECT_EQ(httpConnectRequest("example.com", 443, std::nullopt),
              "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
    EXPECT_EQ(httpConnectRequest("::1", 8080, std::nullopt),
              "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");
    // The example of RFC 7617.
    EXPECT_EQ(httpConnectRequest("10.0.0.1", 80, ProxyCredentials{"Aladdin", "open sesame"}),
              "CONNECT 10.0.0.1:80 HTTP/1.1\r\nHost: 10.0.0.1:80\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(HttpConnect, AnyTwoHundredOpensTheTunnelAndOthersNameTheStatus) {
    for (const auto* head : {"HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n",
                             "HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.1 204\r\n\r\n"}) {
        EXPECT_TRUE(checkHttpConnectResponse(head).has_value()) << head;
    }
    const struct {
        const char* head;
        const char* error;
    } failures[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "proxy CONNECT: 407 Proxy Authentication Required"},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", "proxy CONNECT: 403 Forbidden"},
        {"HTTP/1.1 502\r\n\r\n", "proxy CONNECT: 502"},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "proxy CONNECT: malformed response"},
        {"HTTP/1.1 20\r\n\r\n", "proxy CONNECT: malformed response"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "proxy CONNECT: malformed response"},
    };
    for (const auto& f : failures) {
        const auto checked = checkHttpConnectResponse(f.head);
        ASSERT_FALSE(checked.has_value()) << f.head;
        EXPECT_EQ(checked.error().substr(0, std::string_view(f.error).size()), f.error);
    }
}

TEST(Socks5, NegotiationMessages) {
    EXPECT_EQ(socksGreeting(false), std::string("\x05\x01\x00", 3));
    EXPECT_EQ(socksGreeting(true), std::string("\x05\x02\x00\x02", 4));

    EXPECT_EQ(socksChosenMethod(bytes({"\x05\x00", 2}), false), socksMethodNone);
    EXPECT_EQ(socksChosenMethod(bytes({"\x05\x00", 2}), true), socksMethodNone);
    EXPECT_EQ(socksChosenMethod(bytes({"\x05\x02", 2}), true), socksMethodPassword);
    EXPECT_THAT(socksChosenMethod(bytes({"\x05\x02", 2}), false).error(),
                HasSubstr("requires a user name and password"));
    EXPECT_THAT(socksChosenMethod(bytes("\x05\xff"), true).error(),
                HasSubstr("accepted none of our authentication methods"));
    EXPECT_THAT(socksChosenMethod(bytes({"\x04\x00", 2}), false).error(), HasSubstr("version 5"));

    EXPECT_EQ(socksPasswordRequest({"user", "pw"}), std::string("\x01\x04user\x02pw"));
    EXPECT_FALSE(socksPasswordRequest({std::string(256, 'u'), "pw"}).has_value());
    EXPECT_TRUE(checkSocksPasswordReply(bytes({"\x01\x00", 2})).has_value());
    EXPECT_THAT(checkSocksPasswordReply(bytes("\x01\x01")).error(), HasSubstr("rejected"));
}

TEST(Socks5, ConnectRequestAndReply) {
    EXPECT_EQ(socksConnectRequest("10.1.2.3", 443), std::string("\x05\x01\x00\x01\x0a\x01\x02\x03"
                                                                "\x01\xbb",
                                                                10));
    EXPECT_EQ(socksConnectRequest("::1", 80), std::string("\x05\x01\x00\x04", 4) +
                                                  std::string(15, '\0') +
                                                  std::string("\x01\x00\x50", 3));
    EXPECT_EQ(socksConnectRequest("example.com", 80), std::string("\x05\x01\x00\x03\x0b"
                                                                  "example.com\x00\x50",
                                                                  18));
    EXPECT_FALSE(socksConnectRequest(std::string(256, 'a'), 80).has_value());

    EXPECT_EQ(socksReplyRemainder(bytes({"\x05\x00\x00\x01\x7f", 5})), 5u);
    EXPECT_EQ(socksReplyRemainder(bytes({"\x05\x00\x00\x04\x00", 5})), 17u);
    EXPECT_EQ(socksReplyRemainder(bytes({"\x05\x00\x00\x03\x07", 5})), 9u);
    EXPECT_EQ(socksReplyRemainder(bytes({"\x05\x05\x00\x01\x00", 5})).error(),
              "socks5: CONNECT failed: connection refused");
    EXPECT_THAT(socksReplyRemainder(bytes({"\x05\x00\x00\x09\x00", 5})).error(),
                HasSubstr("address type"));
    EXPECT_THAT(socksReplyRemainder(bytes({"\x04\x00\x00\x01\x00", 5})).error(),
                HasSubstr("malformed"));
}

}  // namespace
}  // namespace vorrelin::rendezvous
