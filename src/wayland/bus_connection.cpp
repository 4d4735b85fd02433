#include "wayland/bus_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace vorrelin::wayland {
namespace {

// sd-bus reads this as "no time-out" (0 would mean its 25-second default).
constexpr std::uint64_t kNoTimeout = std::numeric_limits<std::uint64_t>::max();

std::string errorText(const sdbus::Error& error) {
    if (error.getMessage().empty()) {
        return error.getName();
    }
    if (error.getName().empty()) {
        return error.getMessage();
    }
    return error.getName() + ": " + error.getMessage();
}

std::pair<std::string, std::string> splitMethod(const std::string& method) {
    auto dot = method.rfind('.');
    if (dot == std::string::npos) {
        return {"", method};
    }
    return {method.substr(0, dot), method.substr(dot + 1)};
}

}  // namespace

// --- SignalQueue ---

void SignalQueue::push(const BusSignal& signal) {
    {
        std::lock_guard lock(mu_);
        if (closed_ || signals_.size() >= capacity_) {
            return;
        }
        signals_.push_back(signal);
    }
    changed_.notify_all();
}

void SignalQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    changed_.notify_all();
}

std::variant<BusSignal, SignalQueue::Closed, SignalQueue::TimedOut> SignalQueue::pop(
    std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_until(lock, deadline, [&] { return closed_ || !signals_.empty(); })) {
        return TimedOut{};
    }
    if (signals_.empty()) {
        return Closed{};
    }
    BusSignal signal = std::move(signals_.front());
    signals_.pop_front();
    return signal;
}

std::variant<BusSignal, SignalQueue::Closed> SignalQueue::pop() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !signals_.empty(); });
    if (signals_.empty()) {
        return Closed{};
    }
    BusSignal signal = std::move(signals_.front());
    signals_.pop_front();
    return signal;
}

// --- BusConnection ---

struct BusConnection::PendingCall {
    std::mutex mu;
    std::condition_variable done;
    std::optional<std::expected<std::vector<BusValue>, std::string>> outcome;
};

BusConnection::BusConnection(Passkey) {}

BusConnection::~BusConnection() {
    close();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

std::expected<std::shared_ptr<BusConnection>, std::string> BusConnection::openSessionBus() {
    auto connection = std::make_shared<BusConnection>(Passkey{});
    if (auto connected = connection->connect(); !connected) {
        return std::unexpected(connected.error());
    }
    return connection;
}

std::expected<void, std::string> BusConnection::connect() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
    }
    try {
        bus_ = sdbus::createSessionBusConnection();
        // Asking for the name waits for the answer to Hello.
        uniqueName_ = bus_->getUniqueName();
        // Signals sent to us by name (the portal's answers are) arrive whatever
        // rules we hold; this rule makes the bus send nothing more, but lets us
        // see all of them, including those on paths we could not predict.
        unicastSlot_ =
            bus_->addMatch("type='signal',destination='" + uniqueName_ + "'",
                           [this](sdbus::Message& message) { onSignal(message, false); });
    } catch (const sdbus::Error& error) {
        proxies_.clear();
        bus_.reset();
        return std::unexpected(errorText(error));
    }
    thread_ = std::thread([this] { loop(); });
    return {};
}

bool BusConnection::canPassFileDescriptors() {
    std::lock_guard lock(busMu_);
    if (!bus_) {
        return false;
    }
    // sd-bus refuses to put a descriptor into a message for a connection that
    // did not negotiate descriptor passing; the message is never sent.
    try {
        auto probe = proxyFor("org.freedesktop.DBus", "/org/freedesktop/DBus")
                         .createMethodCall("org.freedesktop.DBus.Peer", "Ping");
        probe << sdbus::UnixFd(wakeFd_);
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

sdbus::IProxy& BusConnection::proxyFor(const std::string& destination, const std::string& path) {
    auto& proxy = proxies_[{destination, path}];
    if (!proxy) {
        proxy = sdbus::createProxy(*bus_, destination, path);
    }
    return *proxy;
}

sdbus::MethodCall BusConnection::buildCall(const std::string& destination, const std::string& path,
                                           const std::string& method,
                                           const std::vector<BusArg>& args) {
    auto [interface, member] = splitMethod(method);
    auto call = proxyFor(destination, path).createMethodCall(interface, member);
    for (const BusArg& arg : args) {
        std::visit([&call](const auto& value) { call << value; }, arg);
    }
    return call;
}

std::expected<std::vector<BusValue>, std::string> BusConnection::call(
    const std::string& destination, const std::string& path, const std::string& method,
    const std::vector<BusArg>& args) {
    auto pending = std::make_shared<PendingCall>();
    {
        std::lock_guard lock(registryMu_);
        if (closed_) {
            return std::unexpected(std::string("connection closed"));
        }
        pending_.push_back(pending);
    }
    {
        std::lock_guard lock(busMu_);
        if (!bus_) {
            finish(pending, std::unexpected(std::string("connection closed")));
        } else {
            try {
                auto message = buildCall(destination, path, method, args);
                proxyFor(destination, path)
                    .callMethod(
                        message,
                        [this, pending](sdbus::MethodReply& reply, const sdbus::Error* error) {
                            if (error != nullptr) {
                                finish(pending, std::unexpected(errorText(*error)));
                                return;
                            }
                            try {
                                finish(pending, readBusValues(reply));
                            } catch (const sdbus::Error& readError) {
                                finish(pending, std::unexpected(errorText(readError)));
                            }
                        },
                        kNoTimeout);
            } catch (const sdbus::Error& error) {
                finish(pending, std::unexpected(errorText(error)));
            }
        }
    }
    wake();
    std::unique_lock lock(pending->mu);
    pending->done.wait(lock, [&] { return pending->outcome.has_value(); });
    return std::move(*pending->outcome);
}

void BusConnection::send(const std::string& destination, const std::string& path,
                         const std::string& method, const std::vector<BusArg>& args) {
    {
        std::lock_guard lock(busMu_);
        if (!bus_) {
            return;
        }
        try {
            auto message = buildCall(destination, path, method, args);
            message.dontExpectReply();
            (void)proxyFor(destination, path).callMethod(message);
        } catch (const sdbus::Error&) {
            return;
        }
    }
    // A message that did not fit the socket at once waits in sd-bus's queue;
    // the loop must poll for writing to push it out.
    wake();
}

std::expected<std::uint64_t, std::string> BusConnection::addMatch(const std::string& rule) {
    std::expected<std::uint64_t, std::string> added;
    {
        std::lock_guard lock(busMu_);
        if (!bus_) {
            return std::unexpected(std::string("connection closed"));
        }
        try {
            auto slot =
                bus_->addMatch(rule, [this](sdbus::Message& message) { onSignal(message, true); });
            added = nextMatch_++;
            matches_.emplace(*added, std::move(slot));
        } catch (const sdbus::Error& error) {
            added = std::unexpected(errorText(error));
        }
    }
    // The bus call may have read other messages into sd-bus's queue.
    wake();
    return added;
}

void BusConnection::removeMatch(std::uint64_t id) {
    {
        std::lock_guard lock(busMu_);
        matches_.erase(id);
    }
    wake();
}

void BusConnection::registerQueue(const std::shared_ptr<SignalQueue>& queue) {
    {
        std::lock_guard lock(registryMu_);
        if (!closed_) {
            queues_.push_back(queue);
            return;
        }
    }
    queue->close();
}

void BusConnection::unregisterQueue(const std::shared_ptr<SignalQueue>& queue) {
    std::lock_guard lock(registryMu_);
    std::erase(queues_, queue);
}

void BusConnection::onSignal(sdbus::Message& message, bool fromRule) {
    // A signal sent to us by name was handed on by the catch-all already.
    if (fromRule && message.getDestination() == uniqueName_) {
        return;
    }
    BusSignal signal{
        .path = message.getPath(),
        .interface = message.getInterfaceName(),
        .member = message.getMemberName(),
    };
    try {
        // Another handler may have read this message before.
        message.rewind(true);
        signal.body = readBusValues(message);
    } catch (const sdbus::Error&) {
        return;
    }
    std::lock_guard lock(registryMu_);
    for (const auto& queue : queues_) {
        queue->push(signal);
    }
}

void BusConnection::finish(const std::shared_ptr<PendingCall>& call,
                           std::expected<std::vector<BusValue>, std::string> outcome) {
    {
        std::lock_guard lock(registryMu_);
        std::erase(pending_, call);
    }
    {
        std::lock_guard lock(call->mu);
        if (call->outcome) {
            return;
        }
        call->outcome = std::move(outcome);
    }
    call->done.notify_all();
}

void BusConnection::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void BusConnection::loop() {
    while (true) {
        sdbus::IConnection::PollData pollData{};
        bool broken = false;
        {
            std::lock_guard lock(busMu_);
            if (!bus_) {
                return;
            }
            try {
                while (bus_->processPendingRequest()) {
                }
                pollData = bus_->getEventLoopPollData();
            } catch (const sdbus::Error&) {
                broken = true;
            }
        }
        if (broken) {
            // The bus went away: nothing more will arrive, so nobody may keep
            // waiting for it. close() still releases the rest.
            std::vector<std::shared_ptr<SignalQueue>> queues;
            std::vector<std::shared_ptr<PendingCall>> calls;
            {
                std::lock_guard lock(registryMu_);
                closed_ = true;
                queues = std::move(queues_);
                calls = pending_;
            }
            for (const auto& queue : queues) {
                queue->close();
            }
            for (const auto& call : calls) {
                finish(call, std::unexpected(std::string("connection lost")));
            }
            return;
        }
        std::array<pollfd, 2> fds{{{pollData.fd, pollData.events, 0}, {wakeFd_, POLLIN, 0}}};
        int ready = ::poll(fds.data(), fds.size(), pollData.getPollTimeout());
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
    }
}

void BusConnection::close() {
    // Callers racing to close wait for the first, so the thread is joined once.
    std::lock_guard closing(closeMu_);
    std::vector<std::shared_ptr<SignalQueue>> queues;
    std::vector<std::shared_ptr<PendingCall>> calls;
    {
        std::lock_guard lock(registryMu_);
        closed_ = true;
        queues = std::move(queues_);
        queues_.clear();
        calls = pending_;
    }
    for (const auto& queue : queues) {
        queue->close();
    }
    for (const auto& call : calls) {
        finish(call, std::unexpected(std::string("connection closed")));
    }
    {
        // Dropping the connection makes the loop end at its next pass.
        std::lock_guard lock(busMu_);
        matches_.clear();
        unicastSlot_.reset();
        proxies_.clear();
        bus_.reset();
    }
    if (wakeFd_ >= 0) {
        wake();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace vorrelin::wayland
