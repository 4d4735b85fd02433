/*
 * Runs a Beast WebSocket server on one background io_context thread and hands each upgraded
 * connection to the test as a WsFixturePeer. WsFixtureServer::start binds a port the OS picks,
 * starts the thread and posts the first accept. Each accepted socket becomes a Peer<Secure>, which
 * runs the TLS handshake when configured, reads the HTTP request, records its target and headers,
 * accepts the upgrade, queues itself for accept() and then reads frames in a loop. Test-thread
 * calls never touch a stream: sends, drops and pauses are posted to the io thread through
 * Runtime::post. Messages, pongs and the close state come back under each Impl's mutex, and its
 * condition variable wakes the waiters.
 */
#include "rigs/ws_fixture.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

namespace vorrelin::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// The server's io_context and its thread. Peers share it, so a peer that a test still holds after
// the server is gone stays valid; its calls then do nothing.
struct Runtime {
    // Run by the server thread; the acceptor and every peer stream complete their operations here.
    net::io_context io;
    // Guards open, so a post cannot interleave with the server destructor turning posting off.
    std::mutex mu;
    // Cleared by the server destructor; after that, post drops its work, so a peer's send, drop or
    // pause does nothing.
    bool open = true;

    // Checking and posting under mu means work is either queued before open is cleared or
    // discarded whole, never queued onto a context whose thread is being joined.
    void post(std::function<void()> work) {
        std::lock_guard lock(mu);
        if (open) {
            net::post(io, std::move(work));
        }
    }
};

}  // namespace

// State of one connection, split between io-thread fields (write queue, flags) and fields the test
// thread reads under mu; kept alive by the WsFixturePeer and by the shared_ptr each pending
// handler captures.
struct WsFixturePeer::Impl : std::enable_shared_from_this<WsFixturePeer::Impl> {
    // One queued server-to-client frame: code is used only by close, data by the other kinds.
    struct Outgoing {
        enum class Kind { text, binary, ping, close } kind;
        std::string data;
        std::uint16_t code = 0;
    };

    explicit Impl(std::shared_ptr<Runtime> runtime) : runtime(std::move(runtime)) {}
    virtual ~Impl() = default;

    // I/O of the concrete stream; io thread only.
    virtual void start(std::function<void(std::shared_ptr<Impl>)> onUpgraded) = 0;
    virtual void readNext() = 0;
    virtual void writeNext() = 0;
    virtual void closeSocket() = 0;

    // Callable from the test thread: the frame is moved into a posted closure, so writes is
    // touched only on the io thread. writeNext is started only when no write is in flight;
    // otherwise the running write's completion picks the frame up, which keeps frames in call
    // order.
    void enqueue(Outgoing outgoing) {
        runtime->post([self = shared_from_this(), outgoing = std::move(outgoing)]() mutable {
            self->writes.push_back(std::move(outgoing));
            if (!self->writing) {
                self->writeNext();
            }
        });
    }

    // Shared end path for every way a connection finishes, on the io thread. The socket is closed
    // first so any other pending operation completes with an error, then the code and flag are
    // published and every waiter wakes. Nothing stops a second call; each call overwrites
    // closeReply.
    void markClosed(std::optional<std::uint16_t> replyCode) {
        closeSocket();
        std::lock_guard lock(mu);
        closeReply = replyCode;
        isClosed = true;
        changed.notify_all();
    }

    const std::shared_ptr<Runtime> runtime;  // first: outlives the stream of the derived class

    // Shared with the test thread, under mu.
    mutable std::mutex mu;
    std::condition_variable changed;
    // Appended by the read loop and taken oldest first by receive().
    std::deque<std::pair<std::string, bool>> received;  // message, binary
    // Set by receive() for the message it returns, not by the read loop.
    bool lastBinary = false;
    // Every pong payload seen so far, never cleared, so waitForPong also matches a pong that
    // arrived before the wait began.
    std::vector<std::string> pongs;
    bool isClosed = false;
    // nullopt when the connection ended without a close code from the client.
    std::optional<std::uint16_t> closeReply;
    // Written once in upgrade, before the peer is handed to the test.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // io thread only.
    bool paused = false;
    // True while a write, ping or close is in flight; Beast allows only one outstanding write on a
    // stream.
    bool writing = false;
    // Set once a close frame is being sent, so the read loop ignores the abort Beast gives its
    // read.
    bool closing = false;
    std::deque<Outgoing> writes;
    // Holds the frame being written: async_write keeps only a view of data, so the string must
    // stay alive until completion.
    Outgoing current{};
};

namespace {

// A connection over a plain TCP socket or, with Secure, TLS over TCP; the requires clauses allow
// only the constructor that matches the stream type.
template <bool Secure>
class Peer final : public WsFixturePeer::Impl {
    using NextLayer = std::conditional_t<Secure, ssl::stream<tcp::socket>, tcp::socket>;

  public:
    Peer(std::shared_ptr<Runtime> runtime, tcp::socket socket) requires(!Secure)
        : Impl(std::move(runtime)), ws_(std::move(socket)) {}

    Peer(std::shared_ptr<Runtime> runtime, tcp::socket socket, ssl::context& tls) requires(Secure)
        : Impl(std::move(runtime)), ws_(std::move(socket), tls) {}

    // Stores the upgrade callback, then starts the chain handshake, readRequest, upgrade,
    // readNext; a failure in any step before the upgrade ends the connection with no close code.
    void start(std::function<void(std::shared_ptr<Impl>)> onUpgraded) override {
        onUpgraded_ = std::move(onUpgraded);
        if constexpr (Secure) {
            ws_.next_layer().async_handshake(ssl::stream_base::server,
                                             [self = self()](error_code ec) {
                                                 if (ec) {
                                                     self->markClosed(std::nullopt);
                                                     return;
                                                 }
                                                 self->readRequest();
                                             });
        } else {
            readRequest();
        }
    }

    // Keeps at most one read pending, and each completion re-arms it. Beast processes pings, close
    // frames and pongs only while a read runs, so pausing also stops those.
    void readNext() override {
        if (paused) {
            return;
        }
        ws_.async_read(buffer_, [self = self()](error_code ec, std::size_t) {
            if (ec) {
                // Beast cancels our read when we start a closing handshake and reads the reply
                // itself; the close operation reports the end then.
                if (!(self->closing && ec == net::error::operation_aborted)) {
                    // Any other error ends the connection. A close frame from the client leaves
                    // its code in reason(); a dropped socket leaves none.
                    self->markClosed(self->receivedCloseCode());
                }
                return;
            }
            {
                std::lock_guard lock(self->mu);
                // got_binary describes the message just read, so it is captured together with the
                // payload.
                self->received.emplace_back(beast::buffers_to_string(self->buffer_.data()),
                                            self->ws_.got_binary());
                self->changed.notify_all();
            }
            // Empties the buffer so the next message starts fresh instead of being appended to
            // this one.
            self->buffer_.consume(self->buffer_.size());
            self->readNext();
        });
    }

    // Takes one frame from the queue and starts its operation; the completion calls writeNext
    // again, so frames go out strictly one at a time. With an empty queue it clears writing, which
    // lets enqueue restart the chain.
    void writeNext() override {
        if (writes.empty()) {
            writing = false;
            return;
        }
        writing = true;
        current = std::move(writes.front());
        writes.pop_front();
        // On an error every queued frame is discarded and the chain stops until enqueue starts it
        // again.
        auto done = [self = self()](error_code ec, auto&&...) {
            if (ec) {
                self->writes.clear();
                self->writing = false;
                return;
            }
            self->writeNext();
        };
        using Kind = Outgoing::Kind;
        switch (current.kind) {
            case Kind::text:
            case Kind::binary:
                // Text or binary is a stream setting, so it is set again before each message.
                ws_.text(current.kind == Kind::text);
                ws_.async_write(net::buffer(current.data), std::move(done));
                break;
            case Kind::ping:
                // ping_data has room for 125 bytes, the protocol limit for a control payload.
                ws_.async_ping(websocket::ping_data(current.data.c_str()), std::move(done));
                break;
            case Kind::close:
                // The close handler clears writing without calling writeNext, so frames queued
                // after a close are never sent.
                closing = true;
                // The connection is treated as ended whatever the close operation reports; the
                // code is whatever the client's close frame carried.
                ws_.async_close(websocket::close_reason(current.code), [self = self()](error_code) {
                    self->writing = false;
                    self->markClosed(self->receivedCloseCode());
                });
                break;
        }
    }

    // Closes the TCP socket beneath any TLS layer and ignores the error; pending operations then
    // complete with errors.
    void closeSocket() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

  private:
    // shared_from_this yields Impl, so the result is cast back to reach Peer's members; handlers
    // capture it to keep the peer alive until they run.
    std::shared_ptr<Peer> self() { return std::static_pointer_cast<Peer>(shared_from_this()); }

    // none means no close code was received, for example after an abrupt disconnect, and is
    // reported as nullopt.
    std::optional<std::uint16_t> receivedCloseCode() {
        const auto code = ws_.reason().code;
        return code == websocket::close_code::none ? std::nullopt
                                                   : std::optional<std::uint16_t>(code);
    }

    // Reads the HTTP request separately from the accept so that its target and fields can be
    // recorded first.
    void readRequest() {
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = self()](error_code ec, std::size_t) {
                             if (ec) {
                                 self->markClosed(std::nullopt);
                                 return;
                             }
                             self->upgrade();
                         });
    }

    void upgrade() {
        {
            // Recorded under mu before onUpgraded_ publishes the peer, so the test sees them
            // complete.
            std::lock_guard lock(mu);
            target = std::string(request_.target());
            for (const auto& field : request_) {
                headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
        }
        // Turns off Beast's handshake and idle time-outs and its keep-alive pings, so only the
        // test or the client ends a connection.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        // Zero lifts the limit on incoming message size.
        ws_.read_message_max(0);
        // Captures this, not self(): the callback is stored inside ws_, so a shared_ptr here would
        // keep the peer alive through its own member. Only pongs are recorded; Beast answers pings
        // itself.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) {
                std::lock_guard lock(mu);
                pongs.emplace_back(payload);
                changed.notify_all();
            }
        });
        // Accepts using the request already read, so Beast does not read a second one.
        ws_.async_accept(request_, [self = self()](error_code ec) {
            if (ec) {
                self->markClosed(std::nullopt);
                return;
            }
            // The peer reaches the test before the read loop starts; sends the test queues then
            // run after this handler.
            self->onUpgraded_(self);
            self->readNext();
        });
    }

    websocket::stream<NextLayer> ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::function<void(std::shared_ptr<Impl>)> onUpgraded_;
};

}  // namespace

// Server state shared by the server object and the io-thread handlers; handlers hold it through
// shared_ptr, so it stays valid until the thread has finished them.
struct WsFixtureServer::State {
    explicit State(WsFixtureOptions options) : options(std::move(options)) {}

    // Declared before acceptor, which is built on runtime->io.
    const std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
    // Keeps io.run() from returning while nothing is pending; the destructor resets it so run can
    // finish.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
    WsFixtureOptions options;
    std::unique_ptr<ssl::context> tls;
    tcp::acceptor acceptor{runtime->io};
    std::uint16_t port = 0;

    mutable std::mutex mu;
    std::condition_variable changed;
    // Upgraded peers not yet taken by accept(), oldest first.
    std::deque<std::shared_ptr<WsFixturePeer::Impl>> upgraded;
    // Only ever increases, so it still counts peers that accept() has taken.
    std::size_t upgradedCount = 0;

    // Every accepted connection, upgraded or not, so the destructor can close all of them.
    std::vector<std::shared_ptr<WsFixturePeer::Impl>> peers;  // io thread only

    // Each completion re-arms the accept, so one is pending as long as the acceptor is open. An
    // error with the acceptor still open is retried; once it is closed the chain ends.
    void acceptNext(const std::shared_ptr<State>& self) {
        acceptor.async_accept([self](error_code ec, tcp::socket socket) {
            if (ec) {
                if (self->acceptor.is_open()) {
                    self->acceptNext(self);
                }
                return;
            }
            std::shared_ptr<WsFixturePeer::Impl> peer;
            if (self->tls) {
                peer = std::make_shared<Peer<true>>(self->runtime, std::move(socket), *self->tls);
            } else {
                peer = std::make_shared<Peer<false>>(self->runtime, std::move(socket));
            }
            self->peers.push_back(peer);
            peer->start(
                [weak = std::weak_ptr<State>(self)](std::shared_ptr<WsFixturePeer::Impl> p) {
                    if (auto state = weak.lock()) {
                        std::lock_guard lock(state->mu);
                        state->upgraded.push_back(std::move(p));
                        ++state->upgradedCount;
                        state->changed.notify_all();
                    }
                });
            self->acceptNext(self);
        });
    }
};

// Exceptions from loading the certificate or key, parsing the address or binding become an error
// string; the thread starts only after all of that succeeded.
std::expected<std::unique_ptr<WsFixtureServer>, std::string> WsFixtureServer::start(
    WsFixtureOptions options) {
    auto state = std::make_shared<State>(std::move(options));
    try {
        if (state->options.tls) {
            state->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
            state->tls->use_certificate_chain_file(state->options.certFile);
            state->tls->use_private_key_file(state->options.keyFile, ssl::context::pem);
        }
        // Port 0 lets the OS pick a free port, read back into port once listening.
        const tcp::endpoint endpoint(net::ip::make_address(state->options.bindAddress), 0);
        state->acceptor.open(endpoint.protocol());
        state->acceptor.set_option(tcp::acceptor::reuse_address(true));
        state->acceptor.bind(endpoint);
        state->acceptor.listen();
        state->port = state->acceptor.local_endpoint().port();
    } catch (const std::exception& error) {
        return std::unexpected("ws fixture: " + std::string(error.what()));
    }
    // The guard exists before run() starts, so run cannot return at once for lack of work.
    state->work.emplace(net::make_work_guard(state->runtime->io));
    state->thread = std::thread([runtime = state->runtime] { runtime->io.run(); });
    // The first accept is posted, so the acceptor is driven only from the io thread.
    state->runtime->post([state] { state->acceptNext(state); });
    return std::make_unique<WsFixtureServer>(state);
}

WsFixtureServer::WsFixtureServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

WsFixtureServer::~WsFixtureServer() {
    // Closing the acceptor and every socket completes all pending operations, none re-arms, and
    // the thread's run() returns once they have all finished.
    state_->runtime->post([state = state_] {
        error_code ignored;
        state->acceptor.close(ignored);
        for (const auto& peer : state->peers) {
            peer->closeSocket();
        }
        state->peers.clear();
    });
    {
        // Cleared after the shutdown work is queued: that work still runs, while later posts from
        // peers the test holds are dropped.
        std::lock_guard lock(state_->runtime->mu);
        state_->runtime->open = false;
    }
    // Without the guard, run() returns once the closed acceptor and sockets have completed their
    // handlers, so join can finish.
    state_->work.reset();
    state_->thread.join();
}

std::uint16_t WsFixtureServer::port() const {
    return state_->port;
}

std::string WsFixtureServer::url() const {
    const auto& options = state_->options;
    std::string host = options.urlHost;
    if (host.empty()) {
        host =
            options.tls && options.bindAddress == "127.0.0.1" ? "localhost" : options.bindAddress;
    }
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return (options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(state_->port) + "/ws";
}

// Only peers that completed the upgrade are returned; connections still in the handshake are not
// counted. The returned WsFixturePeer shares its Impl with the io thread.
std::shared_ptr<WsFixturePeer> WsFixtureServer::accept(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->upgraded.empty(); })) {
        return nullptr;
    }
    auto peer = std::make_shared<WsFixturePeer>(std::move(state_->upgraded.front()));
    state_->upgraded.pop_front();
    return peer;
}

std::size_t WsFixtureServer::connectionCount() const {
    std::lock_guard lock(state_->mu);
    return state_->upgradedCount;
}

WsFixturePeer::WsFixturePeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsFixturePeer::~WsFixturePeer() = default;

// Messages already queued are still returned after the connection ends; nullopt comes only with an
// empty queue, from a time-out or a close.
std::optional<std::string> WsFixturePeer::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait_for(lock, timeout,
                            [&] { return !impl_->received.empty() || impl_->isClosed; });
    if (impl_->received.empty()) {
        return std::nullopt;
    }
    auto [message, binary] = std::move(impl_->received.front());
    impl_->received.pop_front();
    impl_->lastBinary = binary;
    return message;
}

bool WsFixturePeer::lastWasBinary() const {
    std::lock_guard lock(impl_->mu);
    return impl_->lastBinary;
}

void WsFixturePeer::sendText(std::string message) {
    impl_->enqueue({Impl::Outgoing::Kind::text, std::move(message)});
}

void WsFixturePeer::sendBinary(std::string message) {
    impl_->enqueue({Impl::Outgoing::Kind::binary, std::move(message)});
}

void WsFixturePeer::ping(std::string payload) {
    impl_->enqueue({Impl::Outgoing::Kind::ping, std::move(payload)});
}

// Matches any pong in the history, including ones that arrived earlier, so the ping can be sent
// before the wait.
bool WsFixturePeer::waitForPong(std::string_view payload, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] {
        return std::ranges::find(impl_->pongs, payload) != impl_->pongs.end();
    });
}

void WsFixturePeer::closeWith(std::uint16_t code) {
    // Queued behind earlier sends, so the close frame follows them.
    impl_->enqueue({Impl::Outgoing::Kind::close, {}, code});
}

// Returns nullopt on time-out, and also when the connection ended without a close code.
std::optional<std::uint16_t> WsFixturePeer::waitCloseReply(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait_for(lock, timeout, [&] { return impl_->isClosed; });
    return impl_->isClosed ? impl_->closeReply : std::nullopt;
}

// Does not mark the peer closed itself; the pending read fails and markClosed then reports the end
// with no code.
void WsFixturePeer::drop() {
    impl_->runtime->post([impl = impl_] { impl->closeSocket(); });
}

// Posted, so frames the read loop finishes before this runs are still queued.
void WsFixturePeer::pauseReading() {
    impl_->runtime->post([impl = impl_] { impl->paused = true; });
}

bool WsFixturePeer::closed() const {
    std::lock_guard lock(impl_->mu);
    return impl_->isClosed;
}

bool WsFixturePeer::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->isClosed; });
}

std::string WsFixturePeer::requestTarget() const {
    std::lock_guard lock(impl_->mu);
    return impl_->target;
}

std::vector<std::pair<std::string, std::string>> WsFixturePeer::requestHeaders() const {
    std::lock_guard lock(impl_->mu);
    return impl_->headers;
}

}  // namespace vorrelin::testing
