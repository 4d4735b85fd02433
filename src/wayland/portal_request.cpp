/*
 * Turns a two-stage portal request into one blocking call. A random handle token predicts the
 * request object's path, a match rule and a SignalQueue are registered, the method is called and
 * its reply must be one object path, and the queue is then read until a matching Response, closure
 * or the deadline. RequestCleanup undoes the rule and queue on every return.
 */
#include "wayland/portal_request.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <variant>

namespace vorrelin::wayland {
namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// Removes the queue, then the rule, on every way out of a request.
class RequestCleanup {
  public:
    // Holds conn by reference, so it must not outlive the connection; copying is deleted so the
    // undo runs exactly once.
    RequestCleanup(BusConnection& conn, std::shared_ptr<SignalQueue> queue, std::uint64_t match)
        : conn_(conn), queue_(std::move(queue)), match_(match) {}
    RequestCleanup(const RequestCleanup&) = delete;
    RequestCleanup& operator=(const RequestCleanup&) = delete;
    ~RequestCleanup() {
        conn_.unregisterQueue(queue_);
        conn_.removeMatch(match_);
    }

  private:
    BusConnection& conn_;
    std::shared_ptr<SignalQueue> queue_;
    std::uint64_t match_;
};

bool isAnswer(const BusSignal& signal, const std::string& expectedPath,
              const std::string& handlePath) {
    // Accepts the path predicted before the call or the handle the reply named; body needs two
    // values because code and results are read as body[0] and body[1].
    return (signal.path == expectedPath || signal.path == handlePath) &&
           signal.interface == kRequestInterface && signal.member == "Response" &&
           signal.body.size() >= 2;
}

}  // namespace

std::string token() {
    // Requests of up to 256 bytes are served whole once the pool is seeded;
    // a signal before that is the only thing to retry on.
    std::array<unsigned char, 8> bytes{};
    while (::getrandom(bytes.data(), bytes.size(), 0) < 0 && errno == EINTR) {
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "kvx";
    for (unsigned char byte : bytes) {
        // High nibble first: byte 0xa7 gives "a7".
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}

std::string expectedRequestPath(std::string_view uniqueName, std::string_view handleToken) {
    // ":1.42" with token "kvxab..." gives "/org/freedesktop/portal/desktop/request/1_42/kvxab...".
    std::string sender(uniqueName);
    if (sender.starts_with(':')) {
        sender.erase(0, 1);
    }
    std::ranges::replace(sender, '.', '_');
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + std::string(handleToken);
}

std::expected<PortalResults, std::string> portalRequest(
    BusConnection& conn, const std::string& method, BusOptions options,
    std::vector<BusArg> leadingArgs, std::chrono::steady_clock::duration answerTime) {
    const std::string handleToken = token();
    // Overrides any caller token, so the predicted path matches the token sent.
    options.insert_or_assign("handle_token", sdbus::Variant(handleToken));
    const std::string expectedPath = expectedRequestPath(conn.uniqueName(), handleToken);

    // Rule and queue are in place before the call: the portal may answer
    // before the call's own reply has been read.
    auto match =
        conn.addMatch(fmt::format("type='signal',path='{}',interface='{}',member='Response'",
                                  expectedPath, kRequestInterface));
    if (!match) {
        return std::unexpected(match.error());
    }
    auto queue = std::make_shared<SignalQueue>(8);
    conn.registerQueue(queue);
    RequestCleanup cleanup(conn, queue, *match);

    // Options always go last, after leadingArgs.
    leadingArgs.emplace_back(std::move(options));
    auto reply = conn.call(kPortalService, kPortalPath, method, leadingArgs);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto handle = reply->size() == 1 ? asObjectPath(&reply->front()) : std::nullopt;
    if (!handle) {
        return std::unexpected(std::string("reply is not one object path"));
    }

    // Signals that are not the answer do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + answerTime;
    while (true) {
        auto next = queue->pop(deadline);
        if (std::holds_alternative<SignalQueue::Closed>(next)) {
            return std::unexpected(std::string("connection closed"));
        }
        if (std::holds_alternative<SignalQueue::TimedOut>(next)) {
            (void)conn.call(kPortalService, *handle, std::string(kRequestInterface) + ".Close", {});
            return std::unexpected(std::string("no answer from the portal"));
        }
        auto& signal = std::get<BusSignal>(next);
        if (!isAnswer(signal, expectedPath, *handle)) {
            continue;
        }
        // A missing or non-u code reads as 0, success; 1 is reported as refusal, any other as
        // "portal answered N".
        const std::uint32_t code = asUint32(&signal.body[0]).value_or(0);
        if (code == 1) {
            return std::unexpected(std::string("the person at this computer did not agree"));
        }
        if (code != 0) {
            return std::unexpected(fmt::format("portal answered {}", code));
        }
        // Results that are not a{sv} mean success with nullopt, not an error.
        if (signal.body[1].signature != "a{sv}") {
            return PortalResults{};
        }
        return PortalResults{std::move(signal.body[1])};
    }
}

}  // namespace vorrelin::wayland
