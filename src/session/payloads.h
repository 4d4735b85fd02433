#pragma once
// The JSON payloads of the "offer", "answer" and "ice" rendezvous messages:
// the W3C RTCSessionDescriptionInit and RTCIceCandidateInit dictionaries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/peer_connection.h"

namespace vorrelin::session {

// One ICE candidate as it travels in "ice"; a missing or null member reads as
// absent (the candidate text then empty).
struct IceCandidateInit {
    std::string candidate{};  // "candidate:" and the candidate attribute
    std::optional<std::string> sdpMid{};
    std::optional<std::uint16_t> sdpMLineIndex{};
    std::optional<std::string> usernameFragment{};

    bool operator==(const IceCandidateInit&) const = default;
};

// {"type":…,"sdp":…}, compact.
std::string encodeSessionDescription(const rtc::SessionDescription& description);

// nullopt when data is not a JSON object, a member has the wrong JSON type, or
// "type" (compared after lower-casing) is none of offer, pranswer, answer,
// rollback. A missing or null "type" leaves the type unset.
std::optional<rtc::SessionDescription> decodeSessionDescription(std::string_view data);

// All four members, an absent value written as null.
std::string encodeCandidate(const IceCandidateInit& candidate);

// nullopt when data is not a JSON object or a member has the wrong JSON type
// ("sdpMLineIndex" must be an integer from 0 to 65535).
std::optional<IceCandidateInit> decodeCandidate(std::string_view data);

// What the host sends for a candidate it gathered: "candidate:" and the
// stack's rendering, always with "sdpMid" "", "sdpMLineIndex" 0 and no
// "usernameFragment" (the host's offer has a single media section).
IceCandidateInit hostCandidate(const rtc::LocalCandidate& local);

}  // namespace vorrelin::session
