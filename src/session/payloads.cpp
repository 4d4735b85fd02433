#include "session/payloads.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json_read.h"

namespace vorrelin::session {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::pair<rtc::SdpType, std::string_view>, 4> kTypeNames{{
    {rtc::SdpType::Offer, "offer"},
    {rtc::SdpType::PrAnswer, "pranswer"},
    {rtc::SdpType::Answer, "answer"},
    {rtc::SdpType::Rollback, "rollback"},
}};

std::string compact(const Json& value) {
    // Texts from outside may hold invalid UTF-8; replacing it beats throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

template <typename T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string encodeSessionDescription(const rtc::SessionDescription& description) {
    std::string_view type;
    for (const auto& [value, name] : kTypeNames) {
        if (description.type == value) {
            type = name;
        }
    }
    Json out = Json::object();
    out["type"] = type;
    out["sdp"] = description.sdp;
    return compact(out);
}

std::optional<rtc::SessionDescription> decodeSessionDescription(std::string_view data) {
    auto value = core::parseJson(data);
    if (!value) {
        return std::nullopt;
    }
    core::JsonObjectReader reader(*value);
    std::optional<std::string> type;
    rtc::SessionDescription description;
    reader.readString("type", type);
    reader.readString("sdp", description.sdp);
    if (!reader.ok()) {
        return std::nullopt;
    }
    if (type) {
        // Only ASCII letters occur in the four names, and no other character
        // lower-cases to one of them, so ASCII lower-casing decides alike.
        const std::string lowered = asciiLower(*type);
        for (const auto& [value, name] : kTypeNames) {
            if (lowered == name) {
                description.type = value;
            }
        }
        if (!description.type) {
            return std::nullopt;
        }
    }
    return description;
}

std::string encodeCandidate(const IceCandidateInit& candidate) {
    Json out = Json::object();
    out["candidate"] = candidate.candidate;
    out["sdpMid"] = orNull(candidate.sdpMid);
    out["sdpMLineIndex"] = orNull(candidate.sdpMLineIndex);
    out["usernameFragment"] = orNull(candidate.usernameFragment);
    return compact(out);
}

std::optional<IceCandidateInit> decodeCandidate(std::string_view data) {
    auto value = core::parseJson(data);
    if (!value) {
        return std::nullopt;
    }
    core::JsonObjectReader reader(*value);
    IceCandidateInit candidate;
    reader.readString("candidate", candidate.candidate);
    reader.readString("sdpMid", candidate.sdpMid);
    reader.readUint16("sdpMLineIndex", candidate.sdpMLineIndex);
    reader.readString("usernameFragment", candidate.usernameFragment);
    if (!reader.ok()) {
        return std::nullopt;
    }
    return candidate;
}

IceCandidateInit hostCandidate(const rtc::LocalCandidate& local) {
    return IceCandidateInit{
        .candidate = "candidate:" + local.attribute,
        .sdpMid = "",
        .sdpMLineIndex = 0,
        .usernameFragment = std::nullopt,
    };
}

}  // namespace vorrelin::session
