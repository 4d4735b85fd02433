#pragma once
// One private connection to the session bus, as each portal session needs:
// awaited and fire-and-forget method calls, bus-side match rules, and signal
// queues that every received signal is handed to. Its messages are processed
// on a thread of its own; close() ends that thread, closes every queue and
// fails every call still waiting, from any thread, so nobody waiting on the
// connection outlives it.
//
// sdbus-c++ throws; nothing here does. Errors are texts.

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "wayland/bus_value.h"

namespace vorrelin::wayland {

// The portal object every call goes to.
inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// An a{sv} options dictionary as the portal takes it.
using BusOptions = std::map<std::string, sdbus::Variant>;

// One typed argument of a method call.
using BusArg = std::variant<std::uint32_t, std::int32_t, double, bool, std::string,
                            sdbus::ObjectPath, BusOptions>;

struct BusSignal {
    std::string path;
    std::string interface;
    std::string member;
    std::vector<BusValue> body;
};

// A bounded queue of signals, filled by the connection's thread and drained
// by one waiting task. A full queue drops new signals rather than stall the
// connection.
class SignalQueue {
  public:
    explicit SignalQueue(std::size_t capacity) : capacity_(capacity) {}

    void push(const BusSignal& signal);
    // Ends every wait, now and later, once the queue is empty.
    void close();

    struct Closed {};
    struct TimedOut {};
    // The next signal, waiting until deadline at most.
    std::variant<BusSignal, Closed, TimedOut> pop(std::chrono::steady_clock::time_point deadline);
    // The next signal, waiting as long as it takes.
    std::variant<BusSignal, Closed> pop();

  private:
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<BusSignal> signals_;
    bool closed_ = false;
};

class BusConnection {
    struct Passkey {};

  public:
    // Connects to the session bus, authenticates and says Hello; then starts
    // the connection's thread.
    static std::expected<std::shared_ptr<BusConnection>, std::string> openSessionBus();

    explicit BusConnection(Passkey);
    ~BusConnection();  // closes
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // The unique name the bus gave us (":1.42").
    const std::string& uniqueName() const { return uniqueName_; }
    // Whether Unix file descriptors can travel on this connection.
    bool canPassFileDescriptors();

    // Calls method ("interface.member") on destination at path and waits for
    // the reply, without a time limit: until it arrives, or the connection is
    // closed. The reply's values, or the error.
    std::expected<std::vector<BusValue>, std::string> call(const std::string& destination,
                                                           const std::string& path,
                                                           const std::string& method,
                                                           const std::vector<BusArg>& args);
    // Sends a call flagged as expecting no reply and does not wait. Calls sent
    // one after another by one thread reach the bus in that order.
    void send(const std::string& destination, const std::string& path, const std::string& method,
              const std::vector<BusArg>& args);

    // Asks the bus to route signals matching rule to us ("AddMatch", reply
    // awaited). The id removes it again; a rule not removed goes with the
    // connection.
    std::expected<std::uint64_t, std::string> addMatch(const std::string& rule);
    // Takes the rule out ("RemoveMatch"); failures are ignored.
    void removeMatch(std::uint64_t id);

    // Every signal received from now on is pushed into queue, whichever rule
    // brought it; a closed connection closes the queue at once.
    void registerQueue(const std::shared_ptr<SignalQueue>& queue);
    void unregisterQueue(const std::shared_ptr<SignalQueue>& queue);

    // Idempotent, from any thread but the connection's own.
    void close();

  private:
    struct PendingCall;

    std::expected<void, std::string> connect();
    sdbus::IProxy& proxyFor(const std::string& destination, const std::string& path);
    // Throws sdbus::Error; callers hold busMu_.
    sdbus::MethodCall buildCall(const std::string& destination, const std::string& path,
                                const std::string& method, const std::vector<BusArg>& args);
    void onSignal(sdbus::Message& message, bool fromRule);
    void finish(const std::shared_ptr<PendingCall>& call,
                std::expected<std::vector<BusValue>, std::string> outcome);
    void wake();
    void loop();

    // Guards every use of the sdbus objects below (sd-bus is not thread-safe,
    // and the thread dispatching replies must not run while a caller is
    // between sending a call and registering it). Handlers run under it and
    // take only registryMu_ and the queues' and calls' own locks.
    std::mutex busMu_;
    std::unique_ptr<sdbus::IConnection> bus_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> proxies_;
    sdbus::Slot unicastSlot_;
    std::map<std::uint64_t, sdbus::Slot> matches_;
    std::uint64_t nextMatch_ = 1;
    std::string uniqueName_;

    // Never held while busMu_ is taken.
    std::mutex registryMu_;
    bool closed_ = false;
    std::vector<std::shared_ptr<SignalQueue>> queues_;
    std::vector<std::shared_ptr<PendingCall>> pending_;

    int wakeFd_ = -1;
    std::mutex closeMu_;
    std::thread thread_;
};

}  // namespace vorrelin::wayland
