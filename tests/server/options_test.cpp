/*
 * Checks parseServerOptions through a helper that supplies the program name. The tests cover the
 * defaults, repeated and "--name=value" flags, the exit statuses for mistakes and for help, the
 * accepted listen address forms, and that parsing stops at the first argument that is not an
 * option.
 */
#include "server/options.h"

#include <gtest/gtest.h>

namespace vorrelin::server {
namespace {

std::expected<ServerOptions, OptionsExit> parse(std::vector<std::string> args) {
    return parseServerOptions("vorrelin-rendezvous", args);
}

TEST(ServerOptions, DefaultsListenOnLoopbackPort7000WithoutRelays) {
    auto options = parse({});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->listen, (ListenAddress{"127.0.0.1", 7000}));
    EXPECT_TRUE(options->turn.empty());
    EXPECT_TRUE(options->stun.empty());
    EXPECT_EQ(options->idle, std::chrono::seconds(60));
}

TEST(ServerOptions, RepeatedTurnAndStunAddUpInOrder) {
    // A TURN value is "url,user,credential", and commas after the second one stay in the
    // credential ("s3cr,et"). STUN values are comma lists whose entries are trimmed, with empty
    // entries dropped. Repeated flags append in the order given.
    auto options =
        parse({"-turn", "turn:a.example:3478,alice,s3cr,et", "--turn=turns:b.example,bob,pw",
               "-stun", " stun:s1.example:3478 , ,stun:s2.example", "-stun=stuns:s3.example",
               "-listen", "[::1]:0", "-idle", "5"});
    ASSERT_TRUE(options) << options.error().text;
    ASSERT_EQ(options->turn.size(), 2u);
    EXPECT_EQ(options->turn[0],
              (rendezvous::iceServer{{"turn:a.example:3478"}, "alice", "s3cr,et"}));
    EXPECT_EQ(options->turn[1], (rendezvous::iceServer{{"turns:b.example"}, "bob", "pw"}));
    EXPECT_EQ(options->stun, (std::vector<std::string>{"stun:s1.example:3478", "stun:s2.example",
                                                       "stuns:s3.example"}));
    // The brackets around an IPv6 host are removed, and port 0 is accepted.
    EXPECT_EQ(options->listen, (ListenAddress{"::1", 0}));
    EXPECT_EQ(options->idle, std::chrono::seconds(5));
}

TEST(ServerOptions, MistakesExitWithStatus2AndHelpWith0) {
    // Unknown flag, missing value, missing port, a host name other than localhost, a port above
    // 65535, a TURN value with too few fields, the wrong scheme, an empty user or credential, a
    // TURN URL given to -stun, and a zero or non-numeric idle. Each must exit with status 2 and
    // print the usage text.
    const std::vector<std::vector<std::string>> mistakes = {
        {"-port", "7000"},
        {"-listen"},
        {"-listen", "127.0.0.1"},
        {"-listen", "example.com:80"},
        {"-listen", "127.0.0.1:70000"},
        {"-turn", "turn:a.example"},
        {"-turn", "stun:a.example,user,pw"},
        {"-turn", "turn:a.example,,pw"},
        {"-turn", "turn:a.example,user,"},
        {"-stun", "turn:a.example"},
        {"-idle", "0"},
        {"-idle", "ten"},
    };
    for (const auto& args : mistakes) {
        SCOPED_TRACE(args.back());
        auto options = parse(args);
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error().status, 2);
        EXPECT_NE(options.error().text.find("Usage:"), std::string::npos);
    }
    // Help also comes back as an error value, so the caller exits, but with status 0.
    for (const std::string help : {"-h", "--help"}) {
        auto options = parse({help});
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error().status, 0);
    }
}

TEST(ServerOptions, ListenAddressForms) {
    // An empty host and "localhost" both become 127.0.0.1.
    EXPECT_EQ(parseListenAddress(":8080"), (ListenAddress{"127.0.0.1", 8080}));
    EXPECT_EQ(parseListenAddress("localhost:8080"), (ListenAddress{"127.0.0.1", 8080}));
    EXPECT_EQ(parseListenAddress("0.0.0.0:80"), (ListenAddress{"0.0.0.0", 80}));
    EXPECT_EQ(parseListenAddress("[::]:443"), (ListenAddress{"::", 443}));
    EXPECT_FALSE(parseListenAddress("127.0.0.1:"));
    EXPECT_FALSE(parseListenAddress("127.0.0.1:-1"));
}

TEST(ServerOptions, ParsingStopsAtTheFirstNonOption) {
    // "rest" ends option parsing, so the bogus -listen after it is never looked at and causes no
    // failure.
    auto options = parse({"-idle", "7", "rest", "-listen", "bogus"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->idle, std::chrono::seconds(7));
}

}  // namespace
}  // namespace vorrelin::server
