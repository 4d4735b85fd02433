/*
 * Starts tinyproxy and microsocks as child processes on a free loopback port and lets tests check
 * what they forwarded. Each start function builds its command line for a given port inside a
 * callback, and startListening calls that callback once per attempt. startListening then launches
 * the ChildProcess and probes the port with plain TCP connects until it answers, handing back both
 * the port and the process. Tinyproxy keeps its config and log in its own TempDir, which
 * waitForConnectTo rereads; Microsocks is watched through the child's captured output instead.
 * nonLoopbackLocalAddress picks an address that test servers can bind to.
 */
#include "rigs/proxies.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace vorrelin::testing {

namespace {

bool acceptsConnections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Starts a proxy on a free port and waits until it listens. The port was only free a moment ago,
// so a start that loses the race is retried on another port.
std::expected<std::pair<std::uint16_t, std::unique_ptr<ChildProcess>>, std::string> startListening(
    const std::string& name,
    const std::function<std::expected<ProcessOptions, std::string>(std::uint16_t)>& optionsFor) {
    std::string lastError;
    // Up to three attempts, each on a newly chosen port. A failure to build the options or to
    // start the program returns at once, because another port would not change it; only a child
    // that exits or never listens leads to another attempt.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto port = freePort();
        auto options = optionsFor(port);
        if (!options) {
            return std::unexpected(options.error());
        }
        auto process = ChildProcess::start(std::move(*options));
        if (!process) {
            return std::unexpected(name + ": " + process.error());
        }
        // Polls every 10 ms for up to 5 s, so at most about 500 probes per attempt.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (acceptsConnections(port)) {
                return std::pair{port, std::move(*process)};
            }
            // waitExit(0ms) only checks and does not wait. A child that has already ended can no
            // longer start listening, so the attempt stops early and records its status and
            // output.
            if (const auto status = (*process)->waitExit(0ms)) {
                lastError = name + " exited with status " + std::to_string(*status) + ":\n" +
                            (*process)->transcript();
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Only an attempt that ran out of time reaches here with nothing recorded. When the loop
        // moves on, `process` goes out of scope and the ChildProcess destructor stops and reaps
        // that child.
        if (lastError.empty()) {
            lastError = name + " did not listen on port " + std::to_string(port) +
                        " within 5 s:\n" + (*process)->transcript();
        }
    }
    // Reached only after all three attempts failed.
    return std::unexpected(lastError);
}

// Checks once before looking at the clock, so a zero timeout still gets one check; after that it
// sleeps 10 ms between checks.
template <typename Check>
bool pollUntil(std::chrono::milliseconds timeout, Check check) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (check()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

// The proxy, and with it its TempDir, is created before any attempt so the config and log paths
// exist. The callback truncates and rewrites the config with each attempt's port, and tests the
// stream after close() because an ofstream reports write errors only through its state.
std::expected<std::unique_ptr<Tinyproxy>, std::string> Tinyproxy::start(TinyproxyOptions options) {
    auto proxy = std::make_unique<Tinyproxy>(Key{});
    const auto configFile = proxy->dir_ / "tinyproxy.conf";
    const auto logFile = proxy->dir_ / "tinyproxy.log";
    auto started = startListening(
        "tinyproxy", [&](std::uint16_t port) -> std::expected<ProcessOptions, std::string> {
            // No ConnectPort line: CONNECT is allowed to every port (the test servers' ports are
            // ephemeral). LogLevel Connect records each CONNECT request line.
            std::ofstream config(configFile, std::ios::trunc);
            config << "Port " << port << "\n"
                   << "Listen 127.0.0.1\n"
                   << "Timeout 60\n"
                   << "Allow 127.0.0.1\n"
                   << "MaxClients 32\n"
                   << "LogFile \"" << logFile.string() << "\"\n"
                   << "LogLevel Connect\n";
            // BasicAuth is written only when a user is set; the password is written as given, even
            // when empty.
            if (!options.user.empty()) {
                config << "BasicAuth " << options.user << " " << options.password << "\n";
            }
            config.close();
            if (!config) {
                return std::unexpected("tinyproxy: cannot write " + configFile.string());
            }
            // -d keeps tinyproxy in the foreground, so the pid the ChildProcess holds is the proxy
            // itself.
            return ProcessOptions{.argv = {"tinyproxy", "-d", "-c", configFile.string()}};
        });
    if (!started) {
        return std::unexpected(started.error());
    }
    proxy->port_ = started->first;
    proxy->process_ = std::move(started->second);
    return proxy;
}

std::string Tinyproxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Rereads the whole file on every call. If the log does not exist yet, the result is an empty
// string.
std::string Tinyproxy::log() const {
    std::ifstream file(dir_ / "tinyproxy.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool Tinyproxy::waitForConnectTo(std::string_view hostPort,
                                 std::chrono::milliseconds timeout) const {
    const std::string request = "CONNECT " + std::string(hostPort) + " HTTP/1.1";
    return pollUntil(timeout, [&] { return log().find(request) != std::string::npos; });
}

// No files are needed here; credentials go on the command line, and only when a user is set.
std::expected<std::unique_ptr<Microsocks>, std::string> Microsocks::start(
    MicrosocksOptions options) {
    auto proxy = std::make_unique<Microsocks>(Key{});
    auto started = startListening(
        "microsocks", [&](std::uint16_t port) -> std::expected<ProcessOptions, std::string> {
            ProcessOptions process{
                .argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}};
            if (!options.user.empty()) {
                process.argv.insert(process.argv.end(),
                                    {"-u", options.user, "-P", options.password});
            }
            return process;
        });
    if (!started) {
        return std::unexpected(started.error());
    }
    proxy->port_ = started->first;
    proxy->process_ = std::move(started->second);
    return proxy;
}

std::string Microsocks::url() const {
    return "socks5://127.0.0.1:" + std::to_string(port_);
}

// The transcript holds both streams and every line the child has written, so a connection reported
// before this call also counts.
bool Microsocks::waitForConnectionTo(std::string_view hostPort,
                                     std::chrono::milliseconds timeout) const {
    const std::string line = "connected to " + std::string(hostPort);
    return pollUntil(timeout,
                     [&] { return process_->transcript().find(line) != std::string::npos; });
}

// Takes the first match in getifaddrs order; the loop stops as soon as one address is found.
std::optional<std::string> nonLoopbackLocalAddress() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
        // Entries with no address are skipped, as are non-IPv4, down and loopback interfaces.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        // If inet_ntop fails, the loop goes on to the next interface.
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            found = text;
        }
    }
    // Once getifaddrs has succeeded, the list is freed on every path.
    freeifaddrs(interfaces);
    return found;
}

}  // namespace vorrelin::testing
