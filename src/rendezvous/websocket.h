#pragma once
// The WebSocket client of the rendezvous link: ws and wss, through an HTTP or SOCKS5 proxy when the
// environment names one, with one time budget for the whole dial.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "rendezvous/proxy.h"

namespace vorrelin::rendezvous {

struct WebSocketUrl {
    bool secure = false;  // wss
    std::string host;     // name or IP literal, IPv6 without brackets
    std::uint16_t port = 0;
    std::string target;  // path and query, "/" when the URL has no path

    bool operator==(const WebSocketUrl&) const = default;
};

// Accepts "ws://" and "wss://" URLs (scheme in any case) with a host, an optional port (default 80
// or 443), path and query; the fragment is dropped. User info in the URL is refused.
std::expected<WebSocketUrl, std::string> parseWebSocketUrl(std::string_view url);

// One established WebSocket connection. The Beast stream is not thread-safe, so it lives on a
// thread of its own and every operation is handed to that thread; one read() and one writeText()
// may run at the same time from different threads.
class WebSocketConnection {
  public:
    struct Impl;
    explicit WebSocketConnection(std::unique_ptr<Impl> impl);
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;
    // Closes the socket, stops and joins the connection's thread.
    ~WebSocketConnection();

    // Waits for the next whole message, text or binary alike, with no size limit and no deadline.
    // Pings are answered and a close frame is answered with the same code while waiting; a close
    // frame, a network failure or close() end the wait with an error text.
    std::expected<std::string, std::string> read();

    // Writes one text message. If it has not completed within `deadline`, gives up and closes the
    // connection, so a pending read() fails and the caller reconnects. Callers serialise their
    // writes (one at a time).
    std::expected<void, std::string> writeText(std::string_view message,
                                               std::chrono::milliseconds deadline);

    // Closes the socket at once (no close frame); a blocked read() returns an error promptly.
    void close();

  private:
    std::unique_ptr<Impl> impl_;
};

// Dials `url` within `budget` (name lookup, TCP, proxy tunnel, TLS, upgrade). The proxy comes from
// the environment (see proxyForDial), read at every call. Errors read
// "dial <url>: <step>: <reason>", e.g. "dial ws://127.0.0.1:9/ws: connect: Connection refused".
std::expected<std::unique_ptr<WebSocketConnection>, std::string> dialWebSocket(
    const std::string& url, std::chrono::milliseconds budget = std::chrono::seconds(45));

// The same with the proxy variables taken from `env` instead of the process environment (TLS
// still reads SSL_CERT_FILE/SSL_CERT_DIR from the process environment).
std::expected<std::unique_ptr<WebSocketConnection>, std::string> dialWebSocket(
    const std::string& url, std::chrono::milliseconds budget, const EnvLookup& env);

}  // namespace vorrelin::rendezvous
