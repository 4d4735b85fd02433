/*
 * Wraps a libwebrtc peer connection used for data channels, turning its observer callbacks into
 * hooks and its asynchronous offer, answer and description calls into blocking ones. Impl is the
 * observer: it is handed to libwebrtc before the libwebrtc connection exists, and each callback
 * copies its hook under the mutex and runs it unlocked. Each blocking call gives libwebrtc a
 * ref-counted observer that fulfils a promise, then waits on the future, which is why those calls
 * refuse to run on the signalling thread. The destructor clears the hooks before closing, so no
 * hook runs during teardown.
 */
#include "rtc/peer_connection.h"

#include <api/jsep.h>
#include <api/peer_connection_interface.h>

#include <atomic>
#include <future>
#include <mutex>

#include "rtc/engine.h"
#include "rtc/lifetime.h"

namespace vorrelin::rtc {
namespace {

// Stripped from a rendered candidate line so the hook gets only the attribute value.
constexpr std::string_view kCandidatePrefix = "candidate:";

PeerConnectionState toState(::webrtc::PeerConnectionInterface::PeerConnectionState state) {
    using Stack = ::webrtc::PeerConnectionInterface::PeerConnectionState;
    switch (state) {
        case Stack::kNew:
            return PeerConnectionState::New;
        case Stack::kConnecting:
            return PeerConnectionState::Connecting;
        case Stack::kConnected:
            return PeerConnectionState::Connected;
        case Stack::kDisconnected:
            return PeerConnectionState::Disconnected;
        case Stack::kFailed:
            return PeerConnectionState::Failed;
        case Stack::kClosed:
            return PeerConnectionState::Closed;
    }
    // Reached only for a value outside the listed enumerators, which is treated as closed.
    return PeerConnectionState::Closed;
}

::webrtc::SdpType toStackType(SdpType type) {
    switch (type) {
        case SdpType::Offer:
            return ::webrtc::SdpType::kOffer;
        case SdpType::PrAnswer:
            return ::webrtc::SdpType::kPrAnswer;
        case SdpType::Answer:
            return ::webrtc::SdpType::kAnswer;
        case SdpType::Rollback:
            return ::webrtc::SdpType::kRollback;
    }
    // Fallback for a value outside the listed enumerators.
    return ::webrtc::SdpType::kOffer;
}

SdpType fromStackType(::webrtc::SdpType type) {
    switch (type) {
        case ::webrtc::SdpType::kOffer:
            return SdpType::Offer;
        case ::webrtc::SdpType::kPrAnswer:
            return SdpType::PrAnswer;
        case ::webrtc::SdpType::kAnswer:
            return SdpType::Answer;
        case ::webrtc::SdpType::kRollback:
            return SdpType::Rollback;
    }
    return SdpType::Offer;
}

// A libwebrtc error may carry no message; the name of its type is used then, so the caller never
// gets an empty error text.
std::string errorText(const ::webrtc::RTCError& error) {
    std::string text = error.message();
    return text.empty() ? ::webrtc::ToString(error.type()) : text;
}

// The waiting calls must not run on the signalling thread: the answer they
// wait for is produced there.
std::expected<void, std::string> requireOwnThread(std::string_view call) {
    if (onSignallingThread()) {
        return std::unexpected(std::string(call) + ": not allowed on the signalling thread");
    }
    return {};
}

std::expected<std::unique_ptr<::webrtc::SessionDescriptionInterface>, std::string> toStack(
    const SessionDescription& description) {
    // libwebrtc needs the type to parse the SDP, so a description whose type was never set is
    // refused here.
    if (!description.type) {
        return std::unexpected("session description without a type");
    }
    ::webrtc::SdpParseError parseError;
    auto parsed = ::webrtc::CreateSessionDescription(toStackType(*description.type),
                                                     description.sdp, &parseError);
    if (!parsed) {
        std::string text = "failed to parse SDP: " + parseError.description;
        // The offending SDP line is appended when the parser names one, e.g. failed to parse SDP:
        // <reason> (line "a=foo").
        if (!parseError.line.empty()) {
            text += " (line \"" + parseError.line + "\")";
        }
        return std::unexpected(std::move(text));
    }
    return parsed;
}

// Receives the outcome of CreateOffer or CreateAnswer on the signalling thread and passes it to
// the caller blocked on the future; result() may be called only once, since a std::promise hands
// out one future.
class CreateObserver : public ::webrtc::CreateSessionDescriptionObserver {
  public:
    std::future<std::expected<SessionDescription, std::string>> result() {
        return promise_.get_future();
    }

    void OnSuccess(::webrtc::SessionDescriptionInterface* created) override {
        std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(created);  // ours by contract
        SessionDescription description{.type = fromStackType(owned->GetType())};
        // Rendering can fail; the caller then gets an error instead of an empty SDP.
        if (!owned->ToString(&description.sdp)) {
            promise_.set_value(std::unexpected("cannot render the session description"));
            return;
        }
        promise_.set_value(std::move(description));
    }
    void OnFailure(::webrtc::RTCError error) override {
        promise_.set_value(std::unexpected(errorText(error)));
    }

  private:
    std::promise<std::expected<SessionDescription, std::string>> promise_;
};

// Hands the outcome of a set-description call to the waiting caller.
class SetOutcome {
  public:
    std::future<std::expected<void, std::string>> result() { return promise_.get_future(); }

  protected:
    // An RTCError that is ok() becomes an empty success; any other becomes its error text.
    void complete(const ::webrtc::RTCError& error) {
        if (error.ok()) {
            promise_.set_value({});
        } else {
            promise_.set_value(std::unexpected(errorText(error)));
        }
    }

  private:
    std::promise<std::expected<void, std::string>> promise_;
};

// The local and remote observers differ only in the libwebrtc interface they implement; both
// complete through SetOutcome.
class SetLocalObserver : public ::webrtc::SetLocalDescriptionObserverInterface, public SetOutcome {
  public:
    void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override { complete(error); }
};

class SetRemoteObserver : public ::webrtc::SetRemoteDescriptionObserverInterface,
                          public SetOutcome {
  public:
    void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override { complete(error); }
};

}  // namespace

struct PeerConnection::Impl final : ::webrtc::PeerConnectionObserver {
    // Copies a hook under the mutex so it runs unlocked; a hook may then replace hooks or call
    // into this connection without deadlocking on mu.
    template <typename Hook>
    Hook copyOf(const Hook& hook) {
        std::lock_guard lock(mu);
        return hook;
    }

    // Signalling state changes are not passed on to any hook.
    void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}

    // A channel opened by the other side. With no hook set it is not wrapped and goes unobserved.
    void OnDataChannel(::rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) override {
        if (auto hook = copyOf(dataChannelHook)) {
            hook(DataChannel::wrap(channel.get()));
        }
    }

    // Only the end of gathering is reported, as a candidate hook call with nullopt, marking that
    // no more local candidates follow.
    void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState state) override {
        if (state != ::webrtc::PeerConnectionInterface::kIceGatheringComplete) {
            return;
        }
        if (auto hook = copyOf(candidateHook)) {
            hook(std::nullopt);
        }
    }

    // A null candidate is ignored here; the end of gathering comes from OnIceGatheringChange
    // instead.
    void OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) override {
        auto hook = copyOf(candidateHook);
        if (!hook || candidate == nullptr) {
            return;
        }
        LocalCandidate local{.sdpMid = candidate->sdp_mid(),
                             .sdpMLineIndex = candidate->sdp_mline_index()};
        std::string rendered;
        if (candidate->ToString(&rendered) && rendered.starts_with(kCandidatePrefix)) {
            local.attribute = rendered.substr(kCandidatePrefix.size());
        }
        hook(local);
    }

    // libwebrtc's connection states map one to one onto ours.
    void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState state) override {
        if (auto hook = copyOf(stateHook)) {
            hook(toState(state));
        }
    }

    // Called first in the destructor so the callbacks fired by Close find no hook; a hook already
    // copied out by a running callback may still finish.
    void clearHooks() {
        std::lock_guard lock(mu);
        stateHook = nullptr;
        candidateHook = nullptr;
        dataChannelHook = nullptr;
    }

    // close() calls Close only while this is false; the destructor sets it too before its own
    // Close.
    std::atomic<bool> closeCalled{false};
    std::mutex mu;  // guards the hooks, never held while one runs
    StateHook stateHook;
    CandidateHook candidateHook;
    DataChannelHook dataChannelHook;
    ::rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc;
};

std::expected<std::shared_ptr<PeerConnection>, std::string> PeerConnection::create(
    std::span<const IceServer> iceServers) {
    // An engine without a factory yields an error here instead of a crash.
    auto* factory = engine().factory();
    if (factory == nullptr) {
        return std::unexpected("no WebRTC factory");
    }
    ::webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    // Each server's URLs and credentials are copied as given; an empty span yields a configuration
    // with no ICE servers.
    for (const auto& server : iceServers) {
        ::webrtc::PeerConnectionInterface::IceServer entry;
        entry.urls = server.urls;
        entry.username = server.username;
        entry.password = server.password;
        configuration.servers.push_back(std::move(entry));
    }

    // The wrapper exists before the libwebrtc connection because its Impl is the observer passed
    // in the dependencies.
    auto connection = std::make_shared<PeerConnection>(Passkey{});
    auto created = factory->CreatePeerConnectionOrError(
        configuration, ::webrtc::PeerConnectionDependencies(connection->impl_.get()));
    // On failure the wrapper is dropped with pc still null, so its destructor skips Close.
    if (!created.ok()) {
        return std::unexpected(errorText(created.error()));
    }
    connection->impl_->pc = created.MoveValue();
    // Wrapped so that dropping the last handle inside a hook does not destroy the connection on
    // the signalling thread.
    return makeSignallingSafe(std::move(connection));
}

PeerConnection::PeerConnection(Passkey) : impl_(std::make_unique<Impl>()) {}

PeerConnection::~PeerConnection() {
    impl_->clearHooks();
    if (impl_->pc) {
        impl_->closeCalled = true;
        // libwebrtc stops calling the observer once Close has returned, so impl_
        // may go right after.
        impl_->pc->Close();
        impl_->pc = nullptr;
    }
}

void PeerConnection::setStateHook(StateHook hook) {
    std::lock_guard lock(impl_->mu);
    impl_->stateHook = std::move(hook);
}

void PeerConnection::setCandidateHook(CandidateHook hook) {
    std::lock_guard lock(impl_->mu);
    impl_->candidateHook = std::move(hook);
}

void PeerConnection::setDataChannelHook(DataChannelHook hook) {
    std::lock_guard lock(impl_->mu);
    impl_->dataChannelHook = std::move(hook);
}

// Ordering is always passed on; maxRetransmits is set only when the options give one, otherwise
// libwebrtc's init keeps its own default.
std::expected<std::shared_ptr<DataChannel>, std::string> PeerConnection::createDataChannel(
    const std::string& label, const DataChannelOptions& options) {
    ::webrtc::DataChannelInit init;
    init.ordered = options.ordered;
    if (options.maxRetransmits) {
        init.maxRetransmits = *options.maxRetransmits;
    }
    auto created = impl_->pc->CreateDataChannelOrError(label, &init);
    if (!created.ok()) {
        return std::unexpected(errorText(created.error()));
    }
    // Wrapped the same way as channels opened by the other side, so either kind may be dropped on
    // the signalling thread.
    return DataChannel::wrap(created.value().get());
}

std::expected<SessionDescription, std::string> PeerConnection::createOffer() {
    if (auto allowed = requireOwnThread("createOffer"); !allowed) {
        return std::unexpected(allowed.error());
    }
    // Ref-counted because libwebrtc holds a reference until it reports; the local reference keeps
    // the observer alive while waiting.
    auto observer = ::rtc::make_ref_counted<CreateObserver>();
    auto result = observer->result();
    impl_->pc->CreateOffer(observer.get(), {});
    // Blocks until libwebrtc calls OnSuccess or OnFailure on the signalling thread.
    return result.get();
}

std::expected<SessionDescription, std::string> PeerConnection::createAnswer() {
    if (auto allowed = requireOwnThread("createAnswer"); !allowed) {
        return std::unexpected(allowed.error());
    }
    auto observer = ::rtc::make_ref_counted<CreateObserver>();
    auto result = observer->result();
    impl_->pc->CreateAnswer(observer.get(), {});
    return result.get();
}

std::expected<void, std::string> PeerConnection::setLocalDescription(
    const SessionDescription& description) {
    if (auto allowed = requireOwnThread("setLocalDescription"); !allowed) {
        return allowed;
    }
    // A bad SDP is reported before anything reaches libwebrtc, so it leaves the connection
    // untouched.
    auto parsed = toStack(description);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    auto observer = ::rtc::make_ref_counted<SetLocalObserver>();
    auto result = observer->result();
    impl_->pc->SetLocalDescription(std::move(*parsed), observer);
    // Blocks until libwebrtc has applied or refused the local description.
    return result.get();
}

std::expected<void, std::string> PeerConnection::setRemoteDescription(
    const SessionDescription& description) {
    if (auto allowed = requireOwnThread("setRemoteDescription"); !allowed) {
        return allowed;
    }
    auto parsed = toStack(description);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    auto observer = ::rtc::make_ref_counted<SetRemoteObserver>();
    auto result = observer->result();
    impl_->pc->SetRemoteDescription(std::move(*parsed), observer);
    // Blocks, as setLocalDescription does, until the remote description has been applied or
    // refused.
    return result.get();
}

// Does not wait for libwebrtc, so unlike the description calls it may run on the signalling
// thread. True means only that the candidate parsed and was passed on.
bool PeerConnection::addIceCandidate(std::string_view candidate, std::string_view sdpMid,
                                     int sdpMLineIndex) {
    ::webrtc::SdpParseError parseError;
    std::unique_ptr<::webrtc::IceCandidateInterface> parsed(::webrtc::CreateIceCandidate(
        std::string(sdpMid), sdpMLineIndex, std::string(candidate), &parseError));
    if (!parsed) {
        return false;
    }
    // The completion callback discards the error, so a candidate libwebrtc refuses to add is not
    // reported.
    impl_->pc->AddIceCandidate(std::move(parsed), [](::webrtc::RTCError) {});
    return true;
}

PeerConnectionState PeerConnection::state() const {
    // Reads libwebrtc's current state, which may be newer than the last value passed to the state
    // hook.
    return toState(impl_->pc->peer_connection_state());
}

void PeerConnection::close() {
    // libwebrtc reports "closed" from inside Close; a hook that closes again
    // would re-enter Close while the first teardown is under way. Only the
    // first call goes through.
    if (!impl_->closeCalled.exchange(true)) {
        impl_->pc->Close();
    }
}

}  // namespace vorrelin::rtc
