/*
 * Runs a scripted WebRTC answerer against host sessions and carries the signalling between them in
 * memory. The Switchboard hands each host message, synchronously, to the Controller registered
 * under its To, and that Controller queues it for its own worker thread. Messages from controllers
 * queue on the Switchboard, whose deliverer thread passes them one at a time to the session found
 * by From. The worker applies offers and host candidates, holding candidates back until the remote
 * description is set, while peer-connection hooks record states, open channels and gathered
 * candidates. Chunks arriving on "video" are reassembled into numbered frames, which the wait
 * methods watch under the Controller's mutex.
 */
#include "rigs/rtc/controller.h"

#include "session/payloads.h"
#include "session/session.h"

namespace vorrelin::testing {
namespace {

// Chunk header: a 4-byte big-endian frame number, a 2-byte index and a 2-byte count, followed by
// the payload.
constexpr std::size_t kHeader = 8;
// At most 64 rebuilt frames are kept. This is also how far behind the newest completed frame a
// partial frame may fall before it is dropped.
constexpr std::size_t kKeptFrames = 64;

// The first byte is the most significant: {0x01,0x02} gives 0x0102 = 258.
std::uint32_t bigEndian(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (auto b : bytes) {
        value = (value << 8) | b;
    }
    return value;
}

}  // namespace

// ---- Switchboard ----

Switchboard::Switchboard(session::Registry& registry)
    : registry_(registry), deliverer_([this] { deliverLoop(); }) {}

// stopping_ is set under the lock so the deliverer cannot miss it between checking its predicate
// and going to sleep. Messages still in toHost_ are dropped, because the loop returns on stopping_
// before taking any more.
Switchboard::~Switchboard() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    queued_.notify_all();
    deliverer_.join();
}

// The returned function captures this, so it must not be called once the Switchboard is destroyed.
std::function<void(const rendezvous::sigMsg&)> Switchboard::hostSendSig() {
    return [this](const rendezvous::sigMsg& message) { fromHost(message); };
}

std::vector<rendezvous::sigMsg> Switchboard::hostMessages() const {
    std::lock_guard lock(mu_);
    return hostMessages_;
}

// Every host message is recorded, even when no controller is attached under its To. Locks are
// always taken Switchboard first, then Controller: the Controller calls send, attach and detach
// without holding its own mutex.
void Switchboard::fromHost(const rendezvous::sigMsg& message) {
    // Held while handing over, so a controller that detaches gets nothing after.
    std::lock_guard lock(mu_);
    hostMessages_.push_back(message);
    if (auto it = controllers_.find(message.To); it != controllers_.end()) {
        it->second->receive(message);
    }
}

void Switchboard::fromController(rendezvous::sigMsg message) {
    {
        std::lock_guard lock(mu_);
        toHost_.push_back(std::move(message));
    }
    queued_.notify_all();
}

// A controller attached under an ID that is already taken replaces the one there.
void Switchboard::attach(const std::string& peer, Controller* controller) {
    std::lock_guard lock(mu_);
    controllers_[peer] = controller;
}

void Switchboard::detach(const std::string& peer, const Controller* controller) {
    std::lock_guard lock(mu_);
    if (auto it = controllers_.find(peer); it != controllers_.end() && it->second == controller) {
        controllers_.erase(it);
    }
}

// The lock is released during each session call, so fromHost and fromController are not blocked
// meanwhile and a session that replies through hostSendSig can take mu_. Messages whose From has
// no session, or whose Type is neither "answer" nor "ice", are dropped.
void Switchboard::deliverLoop() {
    std::unique_lock lock(mu_);
    while (true) {
        queued_.wait(lock, [this] { return stopping_ || !toHost_.empty(); });
        if (stopping_) {
            return;
        }
        auto message = std::move(toHost_.front());
        toHost_.pop_front();
        lock.unlock();
        if (auto target = registry_.getSession(message.From)) {
            if (message.Type == "answer") {
                target->onAnswer(message.Data);
            } else if (message.Type == "ice") {
                target->onICE(message.Data);
            }
        }
        lock.lock();
    }
}

// ---- Controller ----

Controller::Controller(Switchboard& switchboard, std::string peerID, ControllerOptions options)
    : switchboard_(switchboard), peerID_(std::move(peerID)), options_(options) {
    // If the connection cannot be created, the problem is noted and the controller still attaches
    // and runs its worker; answer() then returns at once because pc_ is null.
    auto created = rtc::PeerConnection::create({});
    if (!created) {
        note("create: " + created.error());
    } else {
        pc_ = std::move(*created);
        pc_->setStateHook([this](rtc::PeerConnectionState state) {
            std::lock_guard lock(mu_);
            states_.push_back(state);
            changed_.notify_all();
        });
        // A null candidate marks the end of gathering and sets gatheringDone_, which answer()
        // waits for under answerAfterCandidates. Each real candidate is sent at once, with
        // "candidate:" put in front of its attribute.
        pc_->setCandidateHook([this](const std::optional<rtc::LocalCandidate>& local) {
            if (!local) {
                std::lock_guard lock(mu_);
                gatheringDone_ = true;
                changed_.notify_all();
                return;
            }
            session::IceCandidateInit candidate{.candidate = "candidate:" + local->attribute,
                                                .sdpMid = local->sdpMid,
                                                .sdpMLineIndex = local->sdpMLineIndex};
            send("ice", session::encodeCandidate(candidate));
        });
        // Only "video" gets a message hook. Every label's open state is recorded, and the channel
        // is stored so sendCtrl* can find "ctrl".
        pc_->setDataChannelHook([this](std::shared_ptr<rtc::DataChannel> channel) {
            const std::string label = channel->label();
            if (label == "video") {
                channel->setMessageHook(
                    [this](std::span<const std::uint8_t> bytes, bool) { onChunk(bytes); });
            }
            channel->setOpenHook([this, label] {
                std::lock_guard lock(mu_);
                open_[label] = true;
                changed_.notify_all();
            });
            std::lock_guard lock(mu_);
            channels_[label] = std::move(channel);
        });
    }
    switchboard_.attach(peerID_, this);
    worker_ = std::thread([this] { work(); });
}

// Detaching first stops new host messages from arriving. The worker is then joined before pc_ is
// released.
Controller::~Controller() {
    switchboard_.detach(peerID_, this);
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
    // The connection and channels go before the state their hooks write to.
    pc_.reset();
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    {
        std::lock_guard lock(mu_);
        // The channels are moved out under the lock and destroyed at the end of the destructor,
        // outside it.
        channels.swap(channels_);
    }
}

void Controller::receive(const rendezvous::sigMsg& message) {
    {
        std::lock_guard lock(mu_);
        inbox_.push_back(message);
    }
    changed_.notify_all();
}

// Handles the inbox in arrival order with the lock released, so hooks and receive can take mu_
// meanwhile. While answer() waits for gathering, later messages stay queued. Types other than
// offer and ice are ignored, and whatever is queued at stop is dropped.
void Controller::work() {
    std::unique_lock lock(mu_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !inbox_.empty(); });
        if (stopping_) {
            return;
        }
        auto message = std::move(inbox_.front());
        inbox_.pop_front();
        lock.unlock();
        if (message.Type == "offer") {
            answer(message.Data);
        } else if (message.Type == "ice") {
            addHostCandidate(message.Data);
        }
        lock.lock();
    }
}

void Controller::answer(const std::string& offerData) {
    if (!pc_) {
        return;
    }
    auto offer = session::decodeSessionDescription(offerData);
    if (!offer) {
        note("unreadable offer: " + offerData);
        return;
    }
    if (auto applied = pc_->setRemoteDescription(*offer); !applied) {
        note("set remote: " + applied.error());
        return;
    }
    // remoteSet_ is set before the replay so the replayed candidates are added instead of being
    // queued again. Only the worker thread calls addHostCandidate.
    std::vector<std::string> early;
    {
        std::lock_guard lock(mu_);
        remoteSet_ = true;
        early.swap(pendingHostCandidates_);
    }
    for (const auto& data : early) {
        addHostCandidate(data);
    }
    auto created = pc_->createAnswer();
    if (!created) {
        note("create answer: " + created.error());
        return;
    }
    if (auto applied = pc_->setLocalDescription(*created); !applied) {
        note("set local: " + applied.error());
        return;
    }
    // Candidates have already gone out through the hook. If gathering never completes, this blocks
    // the worker until the destructor sets stopping_.
    if (options_.answerAfterCandidates) {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return stopping_ || gatheringDone_; });
    }
    // The first answer has a wrong type and the second an sdp that is not a session description;
    // the valid answer follows them.
    if (options_.badAnswersFirst) {
        send("answer", R"({"type":"answers","sdp":"v=0"})");
        send("answer", R"({"type":"answer","sdp":"not a session description"})");
    }
    send("answer", session::encodeSessionDescription(*created));
}

// Candidates that arrive before the remote description are kept as raw text and decoded later. A
// missing sdpMid becomes "" and a missing index becomes 0.
void Controller::addHostCandidate(const std::string& data) {
    if (options_.ignoreHostCandidates) {
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (!remoteSet_) {
            pendingHostCandidates_.push_back(data);
            return;
        }
    }
    auto candidate = session::decodeCandidate(data);
    if (!candidate) {
        note("unreadable host candidate: " + data);
        return;
    }
    if (!pc_->addIceCandidate(candidate->candidate, candidate->sdpMid.value_or(""),
                              candidate->sdpMLineIndex.value_or(0))) {
        note("host candidate refused: " + data);
    }
}

// Example header 00 00 00 07 00 01 00 03 means frame 7, chunk 1 of 3. The first chunk seen for a
// frame fixes its count; a chunk with a different count, an index out of range or a duplicate
// index is noted and dropped. A count of 0 always fails the index check. Chunks are joined in
// index order, whatever order they arrived in.
void Controller::onChunk(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    ++chunks_;
    if (bytes.size() < kHeader) {
        problems_ += "short chunk\n";
        return;
    }
    const std::uint32_t number = bigEndian(bytes.subspan(0, 4));
    const auto index = static_cast<std::uint16_t>(bigEndian(bytes.subspan(4, 2)));
    const auto count = static_cast<std::uint16_t>(bigEndian(bytes.subspan(6, 2)));
    auto& partial = partial_[number];
    if (partial.count == 0) {
        partial.count = count;
        partial.chunks.resize(count);
    }
    if (count != partial.count || index >= count || partial.chunks[index]) {
        problems_ += "inconsistent chunk of frame " + std::to_string(number) + "\n";
        return;
    }
    partial.chunks[index] = Frame(bytes.begin() + kHeader, bytes.end());
    if (++partial.received < count) {
        return;
    }
    Frame whole;
    for (const auto& chunk : partial.chunks) {
        whole.insert(whole.end(), chunk->begin(), chunk->end());
    }
    partial_.erase(number);
    // Frames older than the kept ones will never complete on a lossy channel.
    while (!partial_.empty() && partial_.begin()->first + kKeptFrames < number) {
        partial_.erase(partial_.begin());
    }
    // Frames are appended in completion order, which need not be number order; beyond 64 the
    // oldest is dropped.
    frames_.emplace_back(number, std::move(whole));
    if (frames_.size() > kKeptFrames) {
        frames_.pop_front();
    }
    changed_.notify_all();
}

// The predicate runs under mu_. wait_for returns its final value, so a predicate that is true at
// the deadline still counts.
template <typename Predicate>
bool Controller::waitUntil(std::chrono::milliseconds timeout, Predicate done) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, done);
}

bool Controller::waitChannelsOpen(std::chrono::milliseconds timeout) {
    // operator[] inserts a false entry for a label not yet seen, which is harmless under the lock.
    return waitUntil(timeout, [this] { return open_["video"] && open_["ctrl"]; });
}

// Only the latest recorded state counts, so a state reached and left before the call does not
// match.
bool Controller::waitState(rtc::PeerConnectionState state, std::chrono::milliseconds timeout) {
    return waitUntil(timeout, [&] { return !states_.empty() && states_.back() == state; });
}

// Returns the first frame above `after` in completion order, not necessarily the lowest-numbered
// one. The result is nullopt on time-out, or if that frame was already pushed out of the 64 kept.
std::optional<std::pair<std::uint32_t, Controller::Frame>> Controller::waitFrameAfter(
    std::uint32_t after, std::chrono::milliseconds timeout) {
    std::optional<std::pair<std::uint32_t, Frame>> found;
    waitUntil(timeout, [&] {
        for (const auto& frame : frames_) {
            if (frame.first > after) {
                found = frame;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t Controller::chunkCount() const {
    std::lock_guard lock(mu_);
    return chunks_;
}

// The pointer is copied under the lock and used outside it. The result is false when no "ctrl"
// channel exists or the send fails; operator[] leaves an empty entry behind.
bool Controller::sendCtrlText(std::string_view json) {
    std::shared_ptr<rtc::DataChannel> ctrl;
    {
        std::lock_guard lock(mu_);
        ctrl = channels_["ctrl"];
    }
    return ctrl && ctrl->sendText(json);
}

bool Controller::sendCtrlBinary(std::string_view json) {
    std::shared_ptr<rtc::DataChannel> ctrl;
    {
        std::lock_guard lock(mu_);
        ctrl = channels_["ctrl"];
    }
    return ctrl && ctrl->sendBinary(
                       std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// Closes only the peer connection; the worker and the switchboard registration remain until
// destruction.
void Controller::close() {
    if (pc_) {
        pc_->close();
    }
}

std::string Controller::problems() const {
    std::lock_guard lock(mu_);
    return problems_;
}

// To is left unset, because the Switchboard routes controllers' messages by From.
void Controller::send(std::string type, std::string data) {
    rendezvous::sigMsg message;
    message.Type = std::move(type);
    message.From = peerID_;
    message.Data = std::move(data);
    switchboard_.fromController(std::move(message));
}

void Controller::note(std::string problem) {
    std::lock_guard lock(mu_);
    problems_ += problem + "\n";
}

}  // namespace vorrelin::testing
