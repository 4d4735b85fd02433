#pragma once
// One libwebrtc peer connection, its observer turned into hooks and its
// asynchronous operations into calls that return their result.
//
// Threads: hooks run on libwebrtc's signalling thread and must return quickly
// (no waiting on other sessions, no long work); they may be set from any
// thread. The calls that wait for libwebrtc (create, createOffer,
// createAnswer, setLocalDescription, setRemoteDescription) are for the
// caller's own threads: on the signalling thread they would wait for the very
// thread that has to answer them, so there they refuse with an error instead
// of blocking. The other calls run at once on any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/data_channel.h"

namespace vorrelin::rtc {

// One ICE server entry: STUN or TURN URLs with long-term (password)
// credentials, empty for STUN.
struct IceServer {
    std::vector<std::string> urls{};
    std::string username{};
    std::string password{};

    bool operator==(const IceServer&) const = default;
};

// The W3C RTCPeerConnectionState values.
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

enum class SdpType { Offer, PrAnswer, Answer, Rollback };

// The W3C RTCSessionDescriptionInit; a description without a type is refused
// when it is set.
struct SessionDescription {
    std::optional<SdpType> type{};
    std::string sdp{};

    bool operator==(const SessionDescription&) const = default;
};

// A candidate gathered by this side.
struct LocalCandidate {
    // The candidate attribute without its "candidate:" prefix ("foundation
    // component transport priority address port typ ..."); empty when
    // libwebrtc cannot render the candidate.
    std::string attribute{};
    std::string sdpMid{};
    int sdpMLineIndex = 0;
};

// The W3C RTCDataChannelInit options the host uses.
struct DataChannelOptions {
    bool ordered = true;
    std::optional<int> maxRetransmits{};
};

class PeerConnection {
    struct Passkey {};

  public:
    using StateHook = std::function<void(PeerConnectionState)>;
    // A gathered candidate, or nullopt once gathering is complete.
    using CandidateHook = std::function<void(const std::optional<LocalCandidate>&)>;
    // A channel the other side opened; set the channel's hooks inside this call.
    using DataChannelHook = std::function<void(std::shared_ptr<DataChannel>)>;

    // A peer connection whose configuration sets nothing but iceServers; the
    // error is libwebrtc's text when it refuses the list (a URL it cannot
    // parse, a TURN URL without user name and password). The handle is safe
    // to drop on the signalling thread (lifetime.h).
    static std::expected<std::shared_ptr<PeerConnection>, std::string> create(
        std::span<const IceServer> iceServers);

    explicit PeerConnection(Passkey);
    // Closes the connection; no hook runs once the destructor has begun.
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    void setStateHook(StateHook hook);
    void setCandidateHook(CandidateHook hook);
    void setDataChannelHook(DataChannelHook hook);

    std::expected<std::shared_ptr<DataChannel>, std::string> createDataChannel(
        const std::string& label, const DataChannelOptions& options);

    std::expected<SessionDescription, std::string> createOffer();
    std::expected<SessionDescription, std::string> createAnswer();
    std::expected<void, std::string> setLocalDescription(const SessionDescription& description);
    std::expected<void, std::string> setRemoteDescription(const SessionDescription& description);

    // Hands a remote candidate to libwebrtc without waiting for the outcome;
    // false only when the candidate text cannot be parsed. An empty sdpMid
    // selects the media section by sdpMLineIndex.
    bool addIceCandidate(std::string_view candidate, std::string_view sdpMid, int sdpMLineIndex);

    PeerConnectionState state() const;

    // Only the first call acts; later ones, also from the state hook while
    // the first is reporting Closed, return at once. The change to Closed
    // reaches the state hook before the first call returns, on the signalling
    // thread (re-entrantly when close itself runs there).
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorrelin::rtc
