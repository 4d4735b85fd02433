/*
 * Exercises parseOptions, which turns command-line words into an Options value or an OptionsExit
 * holding the status and text to exit with, together with usageText, validHostID and parseStun.
 * Flags take one or two dashes and a value either after "=" or as the next word, later settings
 * override earlier ones, and both help and errors come back on the error side.
 */
#include "core/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorrelin::core {
namespace {

// Every call uses the same program name, which the usage text checked below must contain.
std::expected<Options, OptionsExit> parse(std::vector<std::string> args) {
    return parseOptions("vorrelin-host", args);
}

TEST(Options, DefaultsWhenNothingIsGiven) {
    auto options = parse({});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->server, "ws://localhost:7000/ws");
    EXPECT_EQ(options->stun, "");
    EXPECT_EQ(options->idfile, "");
    EXPECT_EQ(options->id, "");
    EXPECT_EQ(options->portaltoken, "");
}

// "-id=1" is overwritten by the later "-id 123456789", and "-portaltoken=" sets an empty value
// rather than taking the next word.
TEST(Options, DashesEqualsNextArgumentAndLastOneWins) {
    auto options = parse({"-server", "ws://a/ws", "--stun=stun:x", "--idfile", "/tmp/f", "-id=1",
                          "-id", "123456789", "-portaltoken=", "-server=wss://b/ws"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->server, "wss://b/ws");
    EXPECT_EQ(options->stun, "stun:x");
    EXPECT_EQ(options->idfile, "/tmp/f");
    EXPECT_EQ(options->id, "123456789");
    EXPECT_EQ(options->portaltoken, "");
}

// A flag that needs a value takes the next word even when it starts with a dash, so "-server" here
// is never parsed as a flag.
TEST(Options, ValueMayLookLikeAnOption) {
    auto options = parse({"-id", "-server"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->id, "-server");
}

// "extra" ends parsing, so the undefined flag after it is never seen; "--" is consumed as the end
// marker, while a lone "-" counts as the first non-option.
TEST(Options, ParsingStopsAtFirstNonOptionOrDoubleDash) {
    auto options = parse({"-id", "1", "extra", "-undefined"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->id, "1");
    options = parse({"--", "-undefined"});
    ASSERT_TRUE(options);
    options = parse({"-", "-undefined"});
    ASSERT_TRUE(options);
}

// Each error gives status 2 and text that starts with the problem line, followed by usage; a
// double-dash flag is reported with one dash and without its "=value".
TEST(Options, ErrorsExitWithStatusTwoAndUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {{"-nosuch"}, "option provided but not defined: -nosuch"},
        {{"--nosuch=1"}, "option provided but not defined: -nosuch"},
        {{"-server"}, "option needs an argument: -server"},
        {{"-id", "1", "--stun"}, "option needs an argument: -stun"},
        {{"---id"}, "bad option syntax: ---id"},
        {{"-=x"}, "bad option syntax: -=x"},
    };
    for (const auto& c : cases) {
        auto options = parse(c.args);
        ASSERT_FALSE(options) << c.problem;
        EXPECT_EQ(options.error().status, 2) << c.problem;
        EXPECT_TRUE(options.error().text.starts_with(c.problem + "\n")) << options.error().text;
        EXPECT_NE(options.error().text.find("Usage: vorrelin-host"), std::string::npos);
    }
}

// Help stops parsing at once, so the undefined flag after it raises no error; status is 0 and the
// text is exactly the usage.
TEST(Options, HelpExitsWithStatusZero) {
    for (std::string help : {"-h", "-help", "--help", "--h"}) {
        auto options = parse({"-id", "1", help, "-nosuch"});
        ASSERT_FALSE(options) << help;
        EXPECT_EQ(options.error().status, 0);
        EXPECT_EQ(options.error().text, usageText("vorrelin-host"));
    }
}

TEST(Options, UsageListsOptionsAlphabeticallyWithServerDefaultOnly) {
    const std::string usage = usageText("vorrelin-host");
    std::vector<std::size_t> positions;
    for (const char* name : {"-id ", "-idfile ", "-portaltoken ", "-server ", "-stun "}) {
        positions.push_back(usage.find(name));
        ASSERT_NE(positions.back(), std::string::npos) << name;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_NE(usage.find("rendezvous WebSocket URL (default \"ws://localhost:7000/ws\")"),
              std::string::npos);
    // Finding a second "default" would mean some option other than -server printed one.
    EXPECT_EQ(usage.find("default", usage.find("default") + 1), std::string::npos);
}

// Only exactly nine ASCII digits pass; the full-width first digit is rejected even though it reads
// as a digit.
TEST(Options, PreferredIDMustBeNineDigits) {
    struct Case {
        const char* id;
        bool valid;
    };
    for (auto [id, valid] :
         {Case{"123456789", true}, Case{"000000000", true}, Case{"12345678", false},
          Case{"1234567890", false}, Case{"12345678a", false}, Case{" 12345678", false},
          Case{"+12345678", false}, Case{"", false}, Case{"１23456789", false}}) {
        EXPECT_EQ(validHostID(id), valid) << id;
    }
}

// Entries are split on commas, trimmed of spaces and tabs, and empty ones dropped; when nothing is
// left, the single default server is returned.
TEST(Options, StunListIsSplitTrimmedAndDefaulted) {
    using List = std::vector<std::string>;
    EXPECT_EQ(parseStun("a, ,b,,c "), (List{"a", "b", "c"}));
    EXPECT_EQ(parseStun(" turn:t:3478 \t,stun:s"), (List{"turn:t:3478", "stun:s"}));
    EXPECT_EQ(parseStun(", , ,"), (List{"stun:stun.l.google.com:19302"}));
    EXPECT_EQ(parseStun(""), (List{"stun:stun.l.google.com:19302"}));
}

}  // namespace
}  // namespace vorrelin::core
