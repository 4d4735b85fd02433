#pragma once
// Real proxies for tests, each a child process on a free port of 127.0.0.1: Debian's tinyproxy
// (HTTP CONNECT) and microsocks (SOCKS5). Both are stopped by their destructors.
//
// Loopback destinations never go through a proxy, so a test that wants to see traffic pass a
// proxy must reach its server under a non-loopback address of this machine:
// nonLoopbackLocalAddress() finds one, and the server binds to it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rigs/process.h"

namespace vorrelin::testing {

struct TinyproxyOptions {
    // Both set: clients must send "Proxy-Authorization: Basic" with these. tinyproxy's config
    // syntax limits them to letters, digits, '-', '_' and '.'.
    std::string user{};
    std::string password{};
};

class Tinyproxy {
    struct Key {
        explicit Key() = default;
    };

  public:
    explicit Tinyproxy(Key) {}  // through start() only
    // Returns once the proxy accepts connections.
    static std::expected<std::unique_ptr<Tinyproxy>, std::string> start(
        TinyproxyOptions options = {});

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:P", without credentials
    std::string log() const;  // tinyproxy's log file so far

    // Waits until the log shows a CONNECT request for `hostPort` ("192.0.2.2:8080").
    bool waitForConnectTo(std::string_view hostPort, std::chrono::milliseconds timeout) const;

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

struct MicrosocksOptions {
    // Both set: clients must authenticate with these (RFC 1929).
    std::string user{};
    std::string password{};
};

class Microsocks {
    struct Key {
        explicit Key() = default;
    };

  public:
    explicit Microsocks(Key) {}  // through start() only
    // Returns once the proxy accepts connections.
    static std::expected<std::unique_ptr<Microsocks>, std::string> start(
        MicrosocksOptions options = {});

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "socks5://127.0.0.1:P", without credentials

    // Waits until microsocks reports a client connected to `hostPort` (as it prints it: the
    // destination as requested, a name or an address).
    bool waitForConnectionTo(std::string_view hostPort, std::chrono::milliseconds timeout) const;
    std::string transcript() const { return process_->transcript(); }

  private:
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// The first IPv4 address of an interface that is up and not loopback; nullopt when there is none.
std::optional<std::string> nonLoopbackLocalAddress();

}  // namespace vorrelin::testing
