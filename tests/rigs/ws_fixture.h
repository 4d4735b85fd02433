#pragma once
// A scriptable WebSocket server for tests (Beast), plain or TLS, on an ephemeral port. Each
// accepted connection is a WsFixturePeer that keeps reading in the background (so pings and close
// frames are processed) and queues what it receives; the test decides what the server says and
// when.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorrelin::testing {

struct WsFixtureOptions {
    bool tls = false;
    std::string certFile{};  // PEM, for tls
    std::string keyFile{};   // PEM, for tls
    std::string bindAddress = "127.0.0.1";
    // The host written into url(); empty: "localhost" for TLS on 127.0.0.1 (certificates name it),
    // the bind address otherwise.
    std::string urlHost{};
};

class WsFixturePeer {
  public:
    struct Impl;
    explicit WsFixturePeer(std::shared_ptr<Impl> impl);
    ~WsFixturePeer();

    // The next message from the client; nullopt on time-out, or when the connection has ended and
    // every message was taken.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Whether the message last returned by receive() came as a binary frame.
    bool lastWasBinary() const;

    // Server-to-client frames, sent in call order.
    void sendText(std::string message);
    void sendBinary(std::string message);
    void ping(std::string payload);  // at most 125 bytes, as the protocol allows
    // Waits until a pong with this payload has arrived (pongs are only seen while reading).
    bool waitForPong(std::string_view payload, std::chrono::milliseconds timeout);
    // Starts the closing handshake with this code.
    void closeWith(std::uint16_t code);
    // Once the connection has ended: the code of the close frame the client sent (its reply to
    // closeWith, or its own close); nullopt on time-out or when it ended without one.
    std::optional<std::uint16_t> waitCloseReply(std::chrono::milliseconds timeout);
    // Closes the TCP connection abruptly, without a close frame.
    void drop();
    // Stops reading once the message being read has arrived, so the client's writes back up.
    void pauseReading();

    bool closed() const;
    bool waitClosed(std::chrono::milliseconds timeout);

    // The upgrade request as received: its target and every field in order (name as sent).
    std::string requestTarget() const;
    std::vector<std::pair<std::string, std::string>> requestHeaders() const;

  private:
    std::shared_ptr<Impl> impl_;
};

class WsFixtureServer {
  public:
    struct State;
    // Through start() only.
    explicit WsFixtureServer(std::shared_ptr<State> state);

    static std::expected<std::unique_ptr<WsFixtureServer>, std::string> start(
        WsFixtureOptions options = {});

    WsFixtureServer(const WsFixtureServer&) = delete;
    WsFixtureServer& operator=(const WsFixtureServer&) = delete;
    // Closes every connection (abruptly) and stops the server thread.
    ~WsFixtureServer();

    std::uint16_t port() const;
    // "ws://127.0.0.1:P/ws" or "wss://localhost:P/ws" (see WsFixtureOptions::urlHost).
    std::string url() const;

    // The next connection that completed the WebSocket upgrade; nullptr on time-out.
    std::shared_ptr<WsFixturePeer> accept(std::chrono::milliseconds timeout);
    // How many connections completed the upgrade so far (taken by accept() or not).
    std::size_t connectionCount() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace vorrelin::testing
