/*
 * Checks the JSON forms of session descriptions and ICE candidates used in signalling. The
 * encoders write members in a fixed order and write null for absent values. The decoders accept
 * keys, and description type names, in any letter case; they treat missing or null members as
 * absent and ignore unknown members. They return nullopt when a known member has the wrong JSON
 * type or the text is not a single object. hostCandidate turns what the stack rendered into the
 * form the host sends.
 */
#include "session/payloads.h"

#include <gtest/gtest.h>

namespace vorrelin::session {
namespace {

using rtc::SdpType;
using rtc::SessionDescription;

TEST(Payloads, SessionDescriptionIsWrittenAsTypeThenSdp) {
    // Members come as type, then sdp; the SDP's CR LF line ends appear as JSON escapes in the
    // output text.
    EXPECT_EQ(
        encodeSessionDescription({.type = SdpType::Offer, .sdp = "v=0\r\no=- 1 2 IN IP4 0\r\n"}),
        R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 0\r\n"})");
    EXPECT_EQ(encodeSessionDescription({.type = SdpType::Answer, .sdp = ""}),
              R"({"type":"answer","sdp":""})");
}

TEST(Payloads, SessionDescriptionReading) {
    struct Case {
        const char* data;
        std::optional<SessionDescription> expected;
    };
    // A type string must equal a known name apart from letter case, so "answers" and "" fail. A
    // non-string sdp fails the whole decode rather than becoming empty, while a missing or null
    // sdp becomes "".
    const std::vector<Case> cases = {
        {R"({"type":"answer","sdp":"v=0"})", SessionDescription{SdpType::Answer, "v=0"}},
        {R"({"type":"ANSWER","sdp":"v=0"})", SessionDescription{SdpType::Answer, "v=0"}},
        {R"({"type":"PrAnswer","sdp":"x"})", SessionDescription{SdpType::PrAnswer, "x"}},
        {R"({"type":"offer"})", SessionDescription{SdpType::Offer, ""}},
        {R"({"type":"rollback","sdp":null})", SessionDescription{SdpType::Rollback, ""}},
        {R"({"Type":"answer","SDP":"v=0","extra":[1]})",
         SessionDescription{SdpType::Answer, "v=0"}},
        // Missing or null type: left unset for the stack to refuse.
        {R"({"sdp":"v=0"})", SessionDescription{std::nullopt, "v=0"}},
        {R"({"type":null,"sdp":"v=0"})", SessionDescription{std::nullopt, "v=0"}},
        // Unreadable.
        {R"({"type":"answers","sdp":"v=0"})", std::nullopt},
        {R"({"type":"","sdp":"v=0"})", std::nullopt},
        {R"({"type":3,"sdp":"v=0"})", std::nullopt},
        {R"({"type":"answer","sdp":7})", std::nullopt},
        {R"(["answer"])", std::nullopt},
        {R"({"type":"answer")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeSessionDescription(c.data), c.expected) << c.data;
    }
}

TEST(Payloads, CandidateWritesAllFourMembersWithNullForAbsent) {
    struct Case {
        IceCandidateInit candidate;
        const char* expected;
    };
    // An empty sdpMid is written as "" and index 0 as 0; only an absent value becomes null. A
    // default-built candidate has an empty candidate string but null for the other three members.
    const std::vector<Case> cases = {
        {{"candidate:1 1 udp 2122260223 192.0.2.2 50000 typ host", "", 0, std::nullopt},
         R"({"candidate":"candidate:1 1 udp 2122260223 192.0.2.2 50000 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"},
        {{}, R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})"},
        {{"candidate:x", "0", 65535, "abcd"},
         R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"abcd"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeCandidate(c.candidate), c.expected);
    }
}

TEST(Payloads, HostCandidateHasFixedMidIndexAndNoFragment) {
    // The stack's sdpMid "0" and index 3 are replaced by "" and 0, no fragment is set, and
    // "candidate:" is put in front of the attribute.
    EXPECT_EQ(hostCandidate({.attribute = "1 1 udp 2122260223 192.0.2.2 50000 typ host",
                             .sdpMid = "0",
                             .sdpMLineIndex = 3}),
              (IceCandidateInit{"candidate:1 1 udp 2122260223 192.0.2.2 50000 typ host", "", 0,
                                std::nullopt}));
    // A candidate the stack could not render is sent as the bare prefix.
    EXPECT_EQ(hostCandidate({}).candidate, "candidate:");
}

TEST(Payloads, CandidateReading) {
    struct Case {
        const char* data;
        std::optional<IceCandidateInit> expected;
    };
    // sdpMLineIndex must be a JSON integer from 0 to 65535: -1, 65536, 1.5 and the string "0" each
    // make the whole candidate unreadable. An empty object decodes to a default candidate.
    const std::vector<Case> cases = {
        {R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"uf"})",
         IceCandidateInit{"candidate:1 1 udp 1 10.0.0.1 9 typ host", "0", 0, "uf"}},
        {R"({})", IceCandidateInit{}},
        {R"({"candidate":null,"sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})",
         IceCandidateInit{}},
        {R"({"CANDIDATE":"c","sdpmid":"1","SdpMLineIndex":2})",
         IceCandidateInit{"c", "1", 2, std::nullopt}},
        {R"({"candidate":"c","other":{"deep":true}})",
         IceCandidateInit{"c", std::nullopt, std::nullopt, std::nullopt}},
        // Unreadable.
        {R"({"candidate":5})", std::nullopt},
        {R"({"sdpMid":0})", std::nullopt},
        {R"({"sdpMLineIndex":"0"})", std::nullopt},
        {R"({"sdpMLineIndex":-1})", std::nullopt},
        {R"({"sdpMLineIndex":65536})", std::nullopt},
        {R"({"sdpMLineIndex":1.5})", std::nullopt},
        {R"({"usernameFragment":false})", std::nullopt},
        {R"("candidate:1")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeCandidate(c.data), c.expected) << c.data;
    }
}

}  // namespace
}  // namespace vorrelin::session
