/*
 * Opens a WebSocket (ws or wss) to the rendezvous server and serves reads and writes on it from
 * other threads. dialWebSocket parses the URL, picks a proxy from the environment, builds an Impl
 * whose io_context runs on its own thread, and posts a Dial that goes through name lookup, TCP
 * connect, an optional HTTP CONNECT or SOCKS5 tunnel, TLS and the WebSocket upgrade, all under one
 * budget timer, while the caller waits on a future. After that, read, writeText and close post
 * work to the io thread and wait on promises; the flags in Impl are only touched there. Gate lets
 * detached resolver threads post back only while the connection exists.
 */
#include "rendezvous/websocket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace vorrelin::rendezvous {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// ASCII only; used so that scheme names such as "WSS" are accepted.
std::string lowercase(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The host comes from the URL without brackets; 16 bytes fit either an IPv4 or IPv6 address, and
// the parsed bytes are discarded.
bool isIpLiteral(const std::string& host) {
    std::array<unsigned char, 16> scratch{};
    return inet_pton(AF_INET, host.c_str(), scratch.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), scratch.data()) == 1;
}

std::string describe(const error_code& ec) {
    if (ec == net::error::eof) {
        return "connection closed by the other side";
    }
    return ec.message();
}

// Whole seconds read as seconds, anything else as milliseconds: 5000 gives "5 s", 1500 gives "1500
// ms".
std::string describeDuration(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) {
        return fmt::format("{} s", duration.count() / 1000);
    }
    return fmt::format("{} ms", duration.count());
}

// What the connection needs of the Beast stream, the same for ws and wss, so that the dial steps
// and the connection are written once.
class Transport {
  public:
    using Done = std::function<void(error_code)>;

    virtual ~Transport() = default;
    // The lowest TCP layer: the dial connects it and speaks the proxy protocols on it directly,
    // before TLS or WebSocket framing is layered on top.
    virtual tcp::socket& socket() = 0;
    // Completes at once for ws.
    virtual void asyncTlsHandshake(Done done) = 0;
    // Why certificate verification failed, or the empty text.
    virtual std::string tlsVerifyFailure() = 0;
    // Fills `response` so that a refused upgrade can be reported with the server's status.
    virtual void asyncUpgrade(const std::string& host, const std::string& target,
                              websocket::response_type& response, Done done) = 0;
    virtual void asyncRead(beast::flat_buffer& buffer, Done done) = 0;
    virtual void asyncWriteText(net::const_buffer message, Done done) = 0;
    // Carries the server's close code and reason once a read has failed with
    // websocket::error::closed.
    virtual websocket::close_reason closeReason() = 0;

    // Closing the socket makes every pending operation complete with an error at once.
    void closeSocket() {
        error_code ignored;
        socket().close(ignored);
    }
};

constexpr std::chrono::seconds kClosingHandshakeLimit{10};

// Secure selects an ssl::stream over the socket instead of the bare socket, and the requires
// clauses allow only the matching constructor.
template <bool Secure>
class BeastTransport final : public Transport {
    using NextLayer = std::conditional_t<Secure, ssl::stream<tcp::socket>, tcp::socket>;

  public:
    explicit BeastTransport(net::io_context& io) requires(!Secure) : ws_(io) { configure(); }

    // tls_ is declared before ws_, so it is built first and destroyed last, as the stream keeps
    // using the context.
    BeastTransport(net::io_context& io, std::unique_ptr<ssl::context> tls) requires(Secure)
        : tls_(std::move(tls)), ws_(io, *tls_) {
        configure();
    }

    // The OpenSSL handle, used to set the host or address check and to read the verification
    // result.
    SSL* nativeTls() requires(Secure) { return ws_.next_layer().native_handle(); }

    tcp::socket& socket() override { return beast::get_lowest_layer(ws_); }

    void asyncTlsHandshake(Done done) override {
        if constexpr (Secure) {
            ws_.next_layer().async_handshake(ssl::stream_base::client, std::move(done));
        } else {
            // Posted rather than called directly so the completion never runs inside this call,
            // the same as for a real handshake.
            net::post(ws_.get_executor(), [done = std::move(done)] { done({}); });
        }
    }

    std::string tlsVerifyFailure() override {
        if constexpr (Secure) {
            // Only meaningful after a failed handshake; X509_V_OK means the failure had another
            // cause.
            const long result = SSL_get_verify_result(nativeTls());
            if (result != X509_V_OK) {
                return X509_verify_cert_error_string(result);
            }
        }
        return {};
    }

    void asyncUpgrade(const std::string& host, const std::string& target,
                      websocket::response_type& response, Done done) override {
        ws_.async_handshake(response, host, target, [this, done = std::move(done)](error_code ec) {
            if (!ec) {
                // The opening handshake ran under the dial budget. The
                // only handshake left is the closing one: after answering
                // the server's close frame, Beast waits for the server to
                // end the TCP connection, and a server that never does
                // must not keep the read blocked for ever.
                ws_.set_option(websocket::stream_base::timeout{
                    kClosingHandshakeLimit, websocket::stream_base::none(), false});
            }
            done(ec);
        });
    }

    void asyncRead(beast::flat_buffer& buffer, Done done) override {
        ws_.async_read(buffer, [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
    }

    void asyncWriteText(net::const_buffer message, Done done) override {
        // Each message goes out as a text frame.
        ws_.text(true);
        ws_.async_write(message,
                        [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
    }

    websocket::close_reason closeReason() override { return ws_.reason(); }

  private:
    // Called from both constructors, so ws and wss streams get the same options.
    void configure() {
        // The link stays up for as long as the server keeps it: no idle time-out and no pings of
        // our own (a dead link shows up as a failed read). Beast answers the server's pings and
        // close frame inside our reads.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        // The upgrade request carries only the standard handshake fields.
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.erase(beast::http::field::user_agent);
        }));
        // Compression is never offered, so frames go out uncompressed.
        websocket::permessage_deflate noCompression;
        noCompression.client_enable = false;
        ws_.set_option(noCompression);
        ws_.read_message_max(0);  // zero: no limit
    }

    std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
    websocket::stream<NextLayer> ws_;
};

// Lets threads outside the connection hand work to its io_context while, and only while, the
// connection exists.
class Gate {
  public:
    // Keeps a copy of the executor so post does not need the connection itself.
    explicit Gate(net::io_context::executor_type executor) : executor_(executor) {}

    // After this returns, post drops work silently.
    void shut() {
        std::lock_guard lock(mu_);
        open_ = false;
    }

    // The lock is held while posting, so shut cannot slip in between the check and the post; once
    // shut returns, no more work reaches the executor.
    void post(std::function<void()> work) {
        std::lock_guard lock(mu_);
        if (open_) {
            net::post(executor_, std::move(work));
        }
    }

  private:
    std::mutex mu_;
    bool open_ = true;
    net::io_context::executor_type executor_;
};

using Endpoints = std::vector<tcp::endpoint>;

// With numericOnly, AI_NUMERICHOST makes literals resolve without any network lookup and names
// fail at once; AI_NUMERICSERV applies since the port is always digits.
std::expected<Endpoints, std::string> resolveName(const std::string& host, std::uint16_t port,
                                                  bool numericOnly) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno, so that text is reported instead.
        return std::unexpected(rc == EAI_SYSTEM ? std::string(std::strerror(errno))
                                                : std::string(gai_strerror(rc)));
    }
    Endpoints endpoints;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
            tcp::endpoint endpoint;
            // The raw sockaddr is copied into the endpoint and its size set to the entry's length,
            // which covers both address families.
            std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
            endpoint.resize(entry->ai_addrlen);
            endpoints.push_back(endpoint);
        }
    }
    // Only after every entry has been copied out of the list.
    freeaddrinfo(found);
    if (endpoints.empty()) {
        return std::unexpected("no IPv4 or IPv6 address");
    }
    return endpoints;
}

}  // namespace

struct WebSocketConnection::Impl {
    net::io_context io;
    // Without the guard io.run would return as soon as its queue is empty, before the dial or
    // later reads are posted.
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    std::unique_ptr<Transport> transport;
    // Shared so that detached resolver threads can hold it after the Impl is gone.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>(io.get_executor());

    // Touched on the io thread only.
    beast::flat_buffer readBuffer;
    bool reading = false;
    bool writing = false;
    // The first local reason for shutting down; once set, every later read and write fails with
    // it.
    std::optional<std::string> closedBecause;

    std::thread thread{[this] { io.run(); }};  // last: starts once everything above exists

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Shutting the gate first stops resolver threads from posting; the guard is released and the
    // io_context stopped so the thread can be joined.
    ~Impl() {
        gate->shut();
        work.reset();
        io.stop();
        thread.join();
        // The transport goes before the io_context (reverse declaration order), closing the
        // socket; handlers still queued are destroyed with the io_context without running.
    }

    // Keeps the first reason only; closing the socket makes a pending read or write complete with
    // an error, which is then reported with this reason.
    void shutDown(std::string reason) {
        if (!closedBecause) {
            closedBecause = std::move(reason);
        }
        transport->closeSocket();
    }

    using ReadResult = std::promise<std::expected<std::string, std::string>>;

    // Runs on the io thread; only one read may be outstanding, a second caller gets an error
    // instead of waiting.
    void startRead(std::shared_ptr<ReadResult> result) {
        if (closedBecause) {
            result->set_value(std::unexpected("read: " + *closedBecause));
            return;
        }
        if (reading) {
            result->set_value(std::unexpected("read: another read is already waiting"));
            return;
        }
        reading = true;
        transport->asyncRead(readBuffer, [this, result](error_code ec) {
            reading = false;
            if (ec) {
                result->set_value(std::unexpected(readError(ec)));
                return;
            }
            // Copies the whole message and empties the buffer so the next read starts from
            // nothing.
            std::string message = beast::buffers_to_string(readBuffer.data());
            readBuffer.consume(readBuffer.size());
            result->set_value(std::move(message));
        });
    }

    // A local shutdown reason comes first, then the server's close; code 1000 with reason "bye"
    // reads "read: the server closed the connection (close code 1000, \"bye\")".
    std::string readError(const error_code& ec) {
        if (closedBecause) {
            return "read: " + *closedBecause;
        }
        if (ec == websocket::error::closed) {
            const auto reason = transport->closeReason();
            const std::string text(reason.reason.data(), reason.reason.size());
            return fmt::format("read: the server closed the connection (close code {}{})",
                               reason.code, text.empty() ? "" : ", \"" + text + "\"");
        }
        return "read: " + describe(ec);
    }

    using WriteResult = std::promise<std::expected<void, std::string>>;

    // The message is shared and captured by the handler because the buffer points into its bytes
    // until the write completes.
    void startWrite(std::shared_ptr<const std::string> message,
                    std::shared_ptr<WriteResult> result) {
        if (closedBecause) {
            result->set_value(std::unexpected("write: " + *closedBecause));
            return;
        }
        if (writing) {
            // Only after a write that missed its deadline, which has closed the connection anyway.
            result->set_value(std::unexpected("write: the previous write has not finished"));
            return;
        }
        writing = true;
        transport->asyncWriteText(net::buffer(*message), [this, message, result](error_code ec) {
            writing = false;
            if (ec) {
                result->set_value(
                    std::unexpected("write: " + (closedBecause ? *closedBecause : describe(ec))));
                return;
            }
            result->set_value({});
        });
    }
};

namespace {

// One dial: every step runs on the connection's io thread, one after the other, and the budget
// timer ends the dial wherever it is. The first of "all steps done" and "budget spent" settles
// the promise; whatever completes later is ignored.
class Dial : public std::enable_shared_from_this<Dial> {
  public:
    using Result = std::promise<std::expected<void, std::string>>;

    // The timer runs on the connection's io_context, so its handler and every step run on the same
    // thread.
    Dial(WebSocketConnection::Impl& connection, std::string urlText, WebSocketUrl url,
         std::optional<ProxyEndpoint> proxy, std::chrono::milliseconds budget, Result result)
        : connection_(connection),
          urlText_(std::move(urlText)),
          url_(std::move(url)),
          proxy_(std::move(proxy)),
          budget_(budget),
          result_(std::move(result)),
          timer_(connection.io) {}

    // The timer is armed first so the budget covers the lookup too; when it is cancelled the
    // handler gets an error and does nothing.
    void start() {
        timer_.expires_after(budget_);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) {
                self->fail(fmt::format("timed out after {}", describeDuration(self->budget_)));
            }
        });
        // With a proxy, the proxy's name is resolved and connected to, not the destination.
        if (proxy_) {
            step_ = fmt::format("resolve proxy {}", proxy_->host);
            lookup(proxy_->host, proxy_->port, &Dial::connect);
        } else {
            step_ = "resolve";
            lookup(url_.host, url_.port, &Dial::connect);
        }
    }

  private:
    using Next = void (Dial::*)(Endpoints);

    Transport& transport() { return *connection_.transport; }
    tcp::socket& socket() { return transport().socket(); }

    // A completion handler that stops when the dial is already settled or the step failed, and
    // otherwise goes on with `next`.
    template <typename Continue>
    auto then(Continue next) {
        // Holding self keeps the dial alive while an operation is pending; the variadic parameters
        // swallow the byte count or endpoint that some operations pass.
        return
            [self = shared_from_this(), next = std::move(next)](error_code ec, auto&&...) mutable {
                if (self->settled_) {
                    return;
                }
                if (ec) {
                    self->fail(describe(ec));
                    return;
                }
                next();
            };
    }

    // Names are looked up on a thread of their own: getaddrinfo cannot be cancelled, and the
    // budget must hold even when the resolver hangs. The thread keeps no reference to the dial.
    void lookup(const std::string& host, std::uint16_t port, Next next) {
        // Literals resolve at once on this thread; only names need the helper thread.
        if (auto numeric = resolveName(host, port, true)) {
            (this->*next)(std::move(*numeric));
            return;
        }
        try {
            // Captures the gate and a weak pointer, not this: a dial that has settled or been
            // destroyed, or a connection that is gone, lets the result be dropped.
            std::thread([gate = connection_.gate, dial = weak_from_this(), host, port, next] {
                auto endpoints = resolveName(host, port, false);
                gate->post([dial, next, endpoints = std::move(endpoints)]() mutable {
                    const auto self = dial.lock();
                    if (!self || self->settled_) {
                        return;
                    }
                    if (!endpoints) {
                        self->fail(endpoints.error());
                        return;
                    }
                    ((*self).*next)(std::move(*endpoints));
                });
            }).detach();
        } catch (const std::system_error& error) {
            // std::thread throws std::system_error when it cannot start a thread.
            fail(error.what());
        }
    }

    void connect(Endpoints endpoints) {
        step_ = proxy_ ? fmt::format("connect to proxy {}", hostPort(proxy_->host, proxy_->port))
                       : "connect";
        // async_connect tries the endpoints in order until one accepts.
        net::async_connect(socket(), std::move(endpoints), then([this] { afterConnect(); }));
    }

    void afterConnect() {
        if (!proxy_) {
            tlsHandshake();
            return;
        }
        // socks5h passes the name on to the proxy; socks5 first resolves it here and passes an
        // address.
        switch (proxy_->kind) {
            case ProxyKind::httpConnect:
                httpTunnel();
                return;
            case ProxyKind::socks5h:
                socksGreet(url_.host);
                return;
            case ProxyKind::socks5:
                // The proxy gets an address: we resolve the name ourselves.
                step_ = "resolve";
                lookup(url_.host, url_.port, &Dial::socksGreetAddress);
                return;
        }
    }

    void httpTunnel() {
        step_ = "proxy CONNECT";
        // Kept in a member so the bytes outlive the asynchronous write.
        outgoing_ = httpConnectRequest(url_.host, url_.port, proxy_->credentials);
        net::async_write(socket(), net::buffer(outgoing_), then([this] {
                             // The head is read up to its blank line, at most 64 KiB; a full
                             // buffer without the delimiter completes with error::not_found.
                             net::async_read_until(
                                 socket(), net::dynamic_buffer(incoming_, 64 * 1024), "\r\n\r\n",
                                 [self = shared_from_this()](error_code ec, std::size_t size) {
                                     self->onHttpTunnelResponse(ec, size);
                                 });
                         }));
    }

    // headSize includes the "\r\n\r\n" delimiter, so it is where the head ends in incoming_.
    void onHttpTunnelResponse(error_code ec, std::size_t headSize) {
        if (settled_) {
            return;
        }
        if (ec) {
            fail(ec == net::error::not_found ? "response head too long" : describe(ec));
            return;
        }
        // A refusal usually comes with a body, which is of no interest.
        if (auto ok = checkHttpConnectResponse(std::string_view(incoming_).substr(0, headSize));
            !ok) {
            failWithText(ok.error());
            return;
        }
        // Neither a TLS nor a WebSocket server speaks first, so nothing may follow the head of
        // an accepted CONNECT; if something did, it would be lost.
        if (incoming_.size() != headSize) {
            fail("unexpected data after the proxy's response");
            return;
        }
        tlsHandshake();
    }

    void socksGreetAddress(Endpoints endpoints) {
        // The first address the lookup returned is the one handed to the proxy.
        socksGreet(endpoints.front().address().to_string());
    }

    void socksGreet(std::string destination) {
        step_ = "socks5";
        // Stored for socksConnect, which runs after the method choice and any password exchange.
        destination_ = std::move(destination);
        outgoing_ = socksGreeting(proxy_->credentials.has_value());
        net::async_write(socket(), net::buffer(outgoing_), then([this] {
                             // The method reply is exactly two bytes, read into the front of
                             // reply_.
                             net::async_read(socket(), net::buffer(reply_.data(), 2),
                                             then([this] { onSocksMethod(); }));
                         }));
    }

    void onSocksMethod() {
        const auto method =
            socksChosenMethod(std::span(reply_.data(), 2), proxy_->credentials.has_value());
        if (!method) {
            failWithText(method.error());
            return;
        }
        // Any method other than username/password goes straight to the CONNECT request.
        if (*method != socksMethodPassword) {
            socksConnect();
            return;
        }
        auto request = socksPasswordRequest(*proxy_->credentials);
        if (!request) {
            failWithText(request.error());
            return;
        }
        outgoing_ = std::move(*request);
        net::async_write(
            socket(), net::buffer(outgoing_), then([this] {
                net::async_read(
                    socket(), net::buffer(reply_.data(), 2), then([this] {
                        if (auto ok = checkSocksPasswordReply(std::span(reply_.data(), 2)); !ok) {
                            failWithText(ok.error());
                            return;
                        }
                        socksConnect();
                    }));
            }));
    }

    void socksConnect() {
        // The destination is a name for socks5h and an address text for socks5; the port is always
        // the URL's.
        auto request = socksConnectRequest(destination_, url_.port);
        if (!request) {
            failWithText(request.error());
            return;
        }
        outgoing_ = std::move(*request);
        net::async_write(socket(), net::buffer(outgoing_), then([this] {
                             net::async_read(socket(),
                                             net::buffer(reply_.data(), socksReplyHeadSize),
                                             then([this] { onSocksReplyHead(); }));
                         }));
    }

    void onSocksReplyHead() {
        // reply_ now holds the five head bytes; the rest of the bound address and the port are
        // read next into the same buffer.
        const auto remainder = socksReplyRemainder(std::span(reply_.data(), socksReplyHeadSize));
        if (!remainder) {
            failWithText(remainder.error());
            return;
        }
        // The address the proxy bound is of no use to us; it is read only to reach the end of
        // the reply.
        net::async_read(socket(), net::buffer(reply_.data(), *remainder),
                        then([this] { tlsHandshake(); }));
    }

    void tlsHandshake() {
        if (!url_.secure) {
            upgrade();
            return;
        }
        // Only wss needs TLS; for ws the upgrade follows the TCP connect or the tunnel directly.
        step_ = "tls handshake";
        transport().asyncTlsHandshake([self = shared_from_this()](error_code ec) {
            if (self->settled_) {
                return;
            }
            if (ec) {
                const auto verify = self->transport().tlsVerifyFailure();
                // A rejected certificate is reported by the verification reason rather than the
                // generic TLS error.
                self->fail(verify.empty() ? describe(ec) : "certificate verify failed: " + verify);
                return;
            }
            self->upgrade();
        });
    }

    void upgrade() {
        step_ = "websocket handshake";
        const bool defaultPort = url_.port == (url_.secure ? 443 : 80);
        hostField_ = defaultPort ? (url_.host.find(':') != std::string::npos ? "[" + url_.host + "]"
                                                                             : url_.host)
                                 : hostPort(url_.host, url_.port);
        transport().asyncUpgrade(
            hostField_, url_.target, response_, [self = shared_from_this()](error_code ec) {
                if (self->settled_) {
                    return;
                }
                if (ec) {
                    // Status 0 means no response was parsed and 101 means the upgrade was
                    // accepted, so only other statuses name the server's answer, e.g. "server
                    // answered 403 Forbidden".
                    const unsigned status = self->response_.result_int();
                    self->fail(status != 0 && status != 101
                                   ? fmt::format("server answered {} {}", status,
                                                 std::string(self->response_.reason()))
                                   : describe(ec));
                    return;
                }
                // Settling and cancelling the timer before setting the value keeps a late timer or
                // step from touching the result again.
                self->settled_ = true;
                self->timer_.cancel();
                self->result_.set_value({});
            });
    }

    // Prefixes the current step, e.g. "proxy CONNECT: connection closed by the other side".
    void fail(const std::string& reason) { failWithText(step_ + ": " + reason); }

    // `text` already names its step.
    void failWithText(const std::string& text) {
        // Only the first failure or success settles; closing the socket makes the pending step
        // complete with an error, which its handler then ignores.
        if (settled_) {
            return;
        }
        settled_ = true;
        timer_.cancel();
        transport().closeSocket();
        result_.set_value(std::unexpected(fmt::format("dial {}: {}", urlText_, text)));
    }

    WebSocketConnection::Impl& connection_;
    const std::string urlText_;
    const WebSocketUrl url_;
    const std::optional<ProxyEndpoint> proxy_;
    const std::chrono::milliseconds budget_;
    Result result_;
    net::steady_timer timer_;
    // Set once by the first failure or by success; every handler checks it before doing anything.
    bool settled_ = false;
    std::string step_;
    std::string destination_;  // what the SOCKS proxy is asked to connect to
    std::string outgoing_;     // bytes being written to the proxy
    std::string incoming_;     // bytes read from the HTTP proxy
    // Two bytes for the method and password replies, five for the CONNECT reply head, and the
    // remainder of the reply all reuse this buffer.
    std::array<std::uint8_t, 256 + 2> reply_{};
    std::string hostField_;
    websocket::response_type response_;
};

// ws gets a plain transport; wss gets a TLS context that verifies the peer against the system
// roots and the URL's host or address.
std::expected<std::unique_ptr<Transport>, std::string> makeTransport(net::io_context& io,
                                                                     const WebSocketUrl& url) {
    if (!url.secure) {
        return std::make_unique<BeastTransport<false>>(io);
    }
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // The system's trusted roots; OpenSSL also honours SSL_CERT_FILE and SSL_CERT_DIR here.
    context->set_default_verify_paths(ec);
    if (ec) {
        return std::unexpected("tls setup: " + ec.message());
    }
    // With verify_peer the handshake fails on a certificate that does not verify.
    context->set_verify_mode(ssl::verify_peer);
    auto transport = std::make_unique<BeastTransport<true>>(io, std::move(context));
    SSL* tls = transport->nativeTls();
    if (isIpLiteral(url.host)) {
        // Server names in SNI are host names only; an address is checked against the
        // certificate's IP entries.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), url.host.c_str()) != 1) {
            return std::unexpected("tls setup: cannot check the address " + url.host);
        }
    } else if (SSL_set_tlsext_host_name(tls, url.host.c_str()) != 1 ||
               SSL_set1_host(tls, url.host.c_str()) != 1) {
        return std::unexpected("tls setup: cannot set the server name " + url.host);
    }
    return transport;
}

}  // namespace

std::expected<WebSocketUrl, std::string> parseWebSocketUrl(std::string_view url) {
    if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return std::unexpected("url: blanks and control characters are not allowed");
    }
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return std::unexpected("url: no scheme (ws:// or wss:// expected)");
    }
    WebSocketUrl parsed;
    const auto scheme = lowercase(url.substr(0, schemeEnd));
    if (scheme == "ws" || scheme == "wss") {
        parsed.secure = scheme == "wss";
    } else {
        return std::unexpected(
            fmt::format("url: unsupported scheme \"{}\" (ws or wss expected)", scheme));
    }
    const auto rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const auto authority = rest.substr(0, authorityEnd);
    if (authority.find('@') != std::string_view::npos) {
        return std::unexpected("url: user information in the URL is not supported");
    }
    std::string_view portText;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected("url: unclosed '[' in the host");
        }
        parsed.host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            return std::unexpected("url: unexpected text after the host");
        }
        hasPort = !after.empty();
        portText = hasPort ? after.substr(1) : after;
    } else {
        const auto colon = authority.find(':');
        // Two colons outside brackets cannot be told apart from host and port.
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != authority.npos) {
            return std::unexpected("url: an IPv6 address must be written in brackets");
        }
        parsed.host = std::string(authority.substr(0, colon));
        hasPort = colon != std::string_view::npos;
        portText = hasPort ? authority.substr(colon + 1) : std::string_view{};
    }
    if (parsed.host.empty()) {
        return std::unexpected("url: no host");
    }
    if (hasPort) {
        unsigned port = 0;
        // The whole text must be digits giving 1 to 65535; from_chars reports too large numbers
        // for unsigned as out of range.
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() ||
            port == 0 || port > 65535) {
            return std::unexpected(fmt::format("url: bad port \"{}\"", portText));
        }
        parsed.port = static_cast<std::uint16_t>(port);
    } else {
        parsed.port = parsed.secure ? 443 : 80;
    }
    auto target = rest.substr(authorityEnd);
    target = target.substr(0, target.find('#'));
    parsed.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
    return parsed;
}

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, so unique_ptr can destroy it.
WebSocketConnection::~WebSocketConnection() = default;

// Blocks until the io thread settles the promise; when the Impl is destroyed with the work still
// queued, the promise is destroyed unset and get throws std::future_error.
std::expected<std::string, std::string> WebSocketConnection::read() {
    auto result = std::make_shared<Impl::ReadResult>();
    auto future = result->get_future();
    net::post(impl_->io, [impl = impl_.get(), result] { impl->startRead(result); });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected("read: connection destroyed");
    }
}

std::expected<void, std::string> WebSocketConnection::writeText(
    std::string_view message, std::chrono::milliseconds deadline) {
    // The text is copied into a shared string because the view may not outlive the call while the
    // write is pending.
    auto payload = std::make_shared<const std::string>(message);
    auto result = std::make_shared<Impl::WriteResult>();
    auto future = result->get_future();
    Impl* impl = impl_.get();
    net::post(impl->io, [impl, payload, result] { impl->startWrite(payload, result); });
    // On a deadline the call returns while the write may still be pending; its later result sets a
    // promise nobody reads.
    if (future.wait_for(deadline) != std::future_status::ready) {
        // A link that cannot take one message in this time is dead; closing it makes the pending
        // read fail, so the owner reconnects.
        const auto because =
            fmt::format("connection closed after a write did not complete within {}",
                        describeDuration(deadline));
        net::post(impl->io, [impl, because] { impl->shutDown(because); });
        return std::unexpected(fmt::format("write: not completed within {}; connection closed",
                                           describeDuration(deadline)));
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected("write: connection destroyed");
    }
}

// Only posts the shutdown, so it returns before the socket is closed; a pending read then fails
// with "connection closed locally".
void WebSocketConnection::close() {
    net::post(impl_->io, [impl = impl_.get()] { impl->shutDown("connection closed locally"); });
}

// Uses the live process environment for the proxy variables.
std::expected<std::unique_ptr<WebSocketConnection>, std::string> dialWebSocket(
    const std::string& url, std::chrono::milliseconds budget) {
    return dialWebSocket(url, budget, processEnvironment);
}

std::expected<std::unique_ptr<WebSocketConnection>, std::string> dialWebSocket(
    const std::string& url, std::chrono::milliseconds budget, const EnvLookup& env) {
    const auto failed = [&](const std::string& why) {
        return std::unexpected(fmt::format("dial {}: {}", url, why));
    };
    auto parsed = parseWebSocketUrl(url);
    if (!parsed) {
        return failed(parsed.error());
    }
    // Proxy choice fails on an unusable proxy URL before any thread or socket is created.
    auto proxy = proxyForDial(parsed->secure, parsed->host, parsed->port, env);
    if (!proxy) {
        return failed(proxy.error());
    }
    try {
        // Creating the Impl starts its io thread, which waits on the work guard until the dial is
        // posted.
        auto impl = std::make_unique<WebSocketConnection::Impl>();
        auto transport = makeTransport(impl->io, *parsed);
        if (!transport) {
            return failed(transport.error());
        }
        impl->transport = std::move(*transport);

        Dial::Result result;
        auto outcome = result.get_future();
        {
            auto dial = std::make_shared<Dial>(*impl, url, std::move(*parsed), std::move(*proxy),
                                               budget, std::move(result));
            net::post(impl->io, [dial] { dial->start(); });
        }
        // The budget timer settles the dial at the latest when the budget is spent.
        if (auto settled = outcome.get(); !settled) {
            return std::unexpected(settled.error());
        }
        // On success the Impl, with its running io thread and open transport, becomes the
        // connection's.
        return std::make_unique<WebSocketConnection>(std::move(impl));
    } catch (const std::exception& error) {
        // Library set-up failures (TLS context, threads) are reported, never thrown onwards.
        return failed(error.what());
    }
}

}  // namespace vorrelin::rendezvous
