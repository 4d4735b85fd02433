/*
 * Checks how ICE server lists for the peer connection are built. Start-up URLs each become an
 * entry of their own with no username or password, while relay records are filtered: a record
 * survives only with a non-empty username and credential and at least one URL beginning with
 * lower-case "turn:" or "turns:", and then only those URLs are kept, in the order given.
 */
#include "session/ice_servers.h"

#include <gtest/gtest.h>

namespace vorrelin::session {
namespace {

TEST(IceServers, EveryStartupUrlIsAnEntryOfItsOwnWithoutCredentials) {
    const std::vector<std::string> urls = {"stun:a:3478", "turn:b:3478", "stun:c"};
    EXPECT_EQ(startupIceServers(urls), (std::vector<rtc::IceServer>{
                                           {.urls = {"stun:a:3478"}},
                                           {.urls = {"turn:b:3478"}},
                                           {.urls = {"stun:c"}},
                                       }));
}

TEST(IceServers, RelayFilterKeepsTurnUrlsOfRecordsWithCredentials) {
    struct Case {
        const char* what;
        rendezvous::iceServer relay;
        std::vector<rtc::IceServer> expected;
    };
    // Each row is one record. The scheme match is case-sensitive and needs the colon, so "TURN:",
    // "Turns:" and "turnx:" are all dropped. A record left with no URLs yields no entry at all,
    // never one with an empty URL list.
    const std::vector<Case> cases = {
        {"STUN only", {{"stun:s:3478"}, "u", "p"}, {}},
        {"upper-case scheme", {{"TURN:t:3478"}, "u", "p"}, {}},
        {"Turns with a capital", {{"Turns:t:5349"}, "u", "p"}, {}},
        {"empty username", {{"turn:t:3478"}, "", "p"}, {}},
        {"empty credential", {{"turn:t:3478"}, "u", ""}, {}},
        {"no URLs", {{}, "u", "p"}, {}},
        {"scheme without colon", {{"turnx:t"}, "u", "p"}, {}},
        {"turn and stun",
         {{"stun:s:3478", "turn:t:3478"}, "u", "p"},
         {{.urls = {"turn:t:3478"}, .username = "u", .password = "p"}}},
        {"turn and turns in order",
         {{"turns:t:5349?transport=tcp", "turn:t:3478"}, "u", "p"},
         {{.urls = {"turns:t:5349?transport=tcp", "turn:t:3478"},
           .username = "u",
           .password = "p"}}},
    };
    for (const auto& c : cases) {
        // A one-element span, so each record's result is checked apart from the others.
        EXPECT_EQ(relayIceServers(std::span(&c.relay, 1)), c.expected) << c.what;
    }
}

TEST(IceServers, RelayFilterJudgesEachRecordOnItsOwn) {
    const std::vector<rendezvous::iceServer> relays = {
        {{"turn:first:3478"}, "u1", "p1"},
        {{"stun:dropped"}, "u", "p"},
        {{"turns:second:5349"}, "u2", "p2"},
    };
    // Dropping the middle record shifts nothing: each kept entry carries its own record's username
    // and password.
    EXPECT_EQ(relayIceServers(relays),
              (std::vector<rtc::IceServer>{
                  {.urls = {"turn:first:3478"}, .username = "u1", .password = "p1"},
                  {.urls = {"turns:second:5349"}, .username = "u2", .password = "p2"},
              }));
}

}  // namespace
}  // namespace vorrelin::session
