#include "session/session.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/notify.h"
#include "core/status.h"
#include "rtc/lifetime.h"
#include "session/capture_loop.h"
#include "session/ice_servers.h"
#include "session/rtc_frame_channel.h"

namespace vorrelin::session {
namespace {

rendezvous::sigMsg messageTo(const std::string& peer, std::string type, std::string data) {
    rendezvous::sigMsg message;
    message.Type = std::move(type);
    message.To = peer;
    message.Data = std::move(data);
    return message;
}

void printSessions(std::int32_t count) {
    core::writeStatusLine(fmt::format("SESSIONS {}", count));
}

}  // namespace

session::session(Passkey, const SessionEnvironment& environment, std::string peerID,
                 std::shared_ptr<rtc::PeerConnection> connection)
    : peer(std::move(peerID)), env(environment), pc(std::move(connection)) {}

session::~session() {
    stop.signal();
    if (captureThread.joinable()) {
        captureThread.join();
    }
}

void session::onAnswer(std::string_view data) {
    auto answer = decodeSessionDescription(data);
    if (!answer) {
        return;
    }
    if (auto applied = pc->setRemoteDescription(*answer); !applied) {
        core::log("set remote: {}", applied.error());
        return;
    }
    std::vector<IceCandidateInit> queued;
    {
        std::lock_guard lock(mu);
        remoteSet = true;
        queued.swap(pendingICE);
    }
    for (const auto& candidate : queued) {
        addCandidate(candidate);
    }
}

void session::onICE(std::string_view data) {
    auto candidate = decodeCandidate(data);
    if (!candidate) {
        return;
    }
    {
        std::lock_guard lock(mu);
        if (!remoteSet) {
            pendingICE.push_back(std::move(*candidate));
            return;
        }
    }
    addCandidate(*candidate);
}

void session::addCandidate(const IceCandidateInit& candidate) {
    // An absent index means the first (and only) media section of the offer;
    // the outcome is not looked at.
    pc->addIceCandidate(candidate.candidate, candidate.sdpMid.value_or(""),
                        candidate.sdpMLineIndex.value_or(0));
}

void session::markConnected() {
    {
        std::lock_guard lock(mu);
        // Reading closeOnce under mu pairs with close(), which sets it before
        // it takes mu to uncount: either close sees this count, or this call
        // sees the session closing. Nothing counts a session nothing uncounts.
        if (connected || closeOnce) {
            return;
        }
        connected = true;
    }
    printSessions(env.registry.connectedSessions.fetch_add(1) + 1);
}

void session::close() {
    if (closeOnce.exchange(true)) {
        return;
    }
    stop.signal();
    pc->close();
    env.registry.removeSession(peer, *this);
    bool wasConnected = false;
    {
        std::lock_guard lock(mu);
        wasConnected = connected;
        connected = false;
    }
    if (wasConnected) {
        printSessions(env.registry.connectedSessions.fetch_sub(1) - 1);
    }
    if (env.registry.sessionCount() == 0) {
        core::notify("Vorrelin — sesja zakonczona", "Zdalny dostep zostal zakonczony.");
    }
    core::log("session with {} ended", peer);
}

void session::abandon() {
    closeOnce = true;
    stop.signal();
    pc->close();
    env.registry.removeSession(peer, *this);
}

void session::startCapture() {
    // The thread only touches members the destructor keeps alive until it has
    // joined it.
    captureThread = std::thread([this] {
        RtcFrameChannel channel(video);
        captureLoop(channel, stop, env.grabFrame);
    });
}

void startSession(const SessionEnvironment& environment, std::string peer,
                  std::vector<rendezvous::iceServer> relays) {
    const auto startup = startupIceServers(environment.iceURLs);
    auto servers = startup;
    const auto offered = relayIceServers(relays);
    servers.insert(servers.end(), offered.begin(), offered.end());

    auto created = rtc::PeerConnection::create(servers);
    if (!created && !offered.empty()) {
        core::log("relay rejected ({}); trying without it", created.error());
        created = rtc::PeerConnection::create(startup);
    }
    if (!created) {
        core::log("peer connection: {}", created.error());
        return;
    }
    auto pc = std::move(*created);

    // The hooks below hold the session weakly: the session owns the connection
    // that holds the hooks. Whatever strong reference a hook takes may turn
    // out to be the last one; the handle moves that destruction off the
    // signalling thread.
    const auto s = rtc::makeSignallingSafe(
        std::make_shared<session>(session::Passkey{}, environment, peer, pc));
    const std::weak_ptr<session> weak = s;
    if (auto replaced = environment.registry.addSession(peer, s)) {
        replaced->close();
    }

    auto video = pc->createDataChannel("video", {.ordered = false, .maxRetransmits = 0});
    if (!video) {
        s->abandon();
        return;
    }
    s->video = *video;
    s->video->setOpenHook([weak] {
        if (auto self = weak.lock()) {
            self->startCapture();
        }
    });

    auto ctrl = pc->createDataChannel("ctrl", {});
    if (!ctrl) {
        s->abandon();
        return;
    }
    s->ctrl = *ctrl;
    s->ctrl->setMessageHook([weak](std::span<const std::uint8_t> bytes, bool) {
        if (auto self = weak.lock()) {
            self->ctrlWorker.post(std::string(bytes.begin(), bytes.end()));
        }
    });

    pc->setCandidateHook(
        [peer, sendSig = environment.sendSig](const std::optional<rtc::LocalCandidate>& candidate) {
            if (candidate) {
                sendSig(messageTo(peer, "ice", encodeCandidate(hostCandidate(*candidate))));
            }
        });

    pc->setStateHook([weak](rtc::PeerConnectionState state) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        switch (state) {
            case rtc::PeerConnectionState::Connected:
                self->markConnected();
                break;
            case rtc::PeerConnectionState::Failed:
            case rtc::PeerConnectionState::Closed:
                self->close();
                break;
            case rtc::PeerConnectionState::New:
            case rtc::PeerConnectionState::Connecting:
            case rtc::PeerConnectionState::Disconnected:
                break;
        }
    });

    // From here a closed connection reaches close() through the state hook.
    auto offer = pc->createOffer();
    if (!offer) {
        pc->close();
        return;
    }
    if (auto applied = pc->setLocalDescription(*offer); !applied) {
        pc->close();
        return;
    }
    environment.sendSig(messageTo(peer, "offer", encodeSessionDescription(*offer)));
    core::notify("Vorrelin — SESJA AKTYWNA", "Ktos ma teraz podglad i kontrole nad tym ekranem.");
    core::log("session started with controller {}", peer);
}

}  // namespace vorrelin::session
