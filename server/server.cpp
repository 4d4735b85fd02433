/*
 * Accepts TCP connections on one listening socket and first treats each as HTTP. Plain GET and
 * HEAD requests are answered from the web routes, and an upgrade request for /ws hands the stream
 * to a WebSocket session. Each WebSocket session passes its rate-limited messages to the shared
 * Router. Core::apply then turns the router's deliveries and closes into writes and close frames
 * on other sessions, which it finds through a table of weak pointers. Sessions stay alive only
 * through the shared_ptr held by their pending handlers. bind must succeed before run, which
 * starts accepting and blocks until a signal stops io.
 */
#include "server/server.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <deque>
#include <optional>
#include <unordered_map>

#include "core/log.h"
#include "server/rate_limiter.h"
#include "server/router.h"
#include "server/web_files.h"
#include "server/web_routes.h"

namespace vorrelin::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Set again before each HTTP request is read, so it covers reading that request and writing its
// reply; a client that is silent for longer loses the connection.
constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxRequestBodyBytes = 4 * 1024;
constexpr const char* kServerName = "vorrelin-rendezvous";

std::string addressText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                           : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// remote_endpoint fails once the peer has already gone; the log then shows "unknown" instead of an
// address.
std::string remoteOf(const tcp::socket& socket) {
    error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string("unknown") : addressText(endpoint);
}

class WsSession;

}  // namespace

// Everything runs on the one thread of io, so the router and the session table
// need no lock: signalling is a few small messages per controller, far below
// what one thread handles.
struct RendezvousServer::Core {
    // The router draws host and peer IDs from the random sources and hands the TURN relays to
    // hosts; the routes build the page configuration from the STUN URLs once, here.
    Core(const ServerOptions& options, ConnectionLimits limits)
        : options(options),
          limits(limits),
          router(RouterSettings{
              .relays = options.turn, .newHostID = randomHostID, .newPeerID = randomPeerID}),
          routes(embeddedWebFiles(), options.stun) {}

    void accept();
    void apply(const RouterActions& actions);

    net::io_context io;
    tcp::acceptor acceptor{io};
    const ServerOptions options;
    const ConnectionLimits limits;
    Router router;
    const WebRoutes routes;
    // Weak, so the table never keeps a session alive; entries exist only from a successful
    // handshake until finish, and apply skips every other ID.
    std::unordered_map<ConnectionId, std::weak_ptr<WsSession>> sessions;
    // Taken for each upgrade request to /ws even if its handshake then fails, so no ID is handed
    // out twice.
    ConnectionId nextConnection = 1;
};

namespace {

using Core = RendezvousServer::Core;

// One WebSocket connection, host or controller alike.
class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(Core& core, ConnectionId id, beast::tcp_stream&& stream, std::string remote)
        : core_(core),
          id_(id),
          remote_(std::move(remote)),
          ws_(std::move(stream)),
          idle_(core.io),
          limiter_(core.limits.burstMessages, core.limits.messagesPerSecond,
                   RateLimiter::Clock::now()) {}

    void accept(http::request<http::string_body> request) {
        request_ = std::move(request);
        // The HTTP timeout set by HttpSession would otherwise still run on the moved stream and
        // cut the WebSocket off; the WebSocket timeout options take over instead.
        beast::get_lowest_layer(ws_).expires_never();
        // Pings at half the idle time find dead peers; the host answers them.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, kServerName);
        }));
        ws_.read_message_max(core_.limits.maxMessageBytes);
        // The session joins the table and the router only after the handshake succeeds, so a
        // failed handshake leaves no trace and the session is freed with this handler.
        ws_.async_accept(request_, [self = shared_from_this()](error_code ec) {
            if (ec) {
                return;
            }
            self->core_.sessions[self->id_] = self;
            self->core_.router.open(self->id_, self->remote_);
            self->watchIdle();
            self->readNext();
        });
    }

    // The limit check counts the message just queued, so with the default 1 MiB limit, 1,000,000
    // queued bytes plus a 60,000-byte message make 1,060,000 > 1,048,576 and the socket is
    // dropped. Once closing, new messages are discarded.
    void send(std::string message) {
        if (closing_) {
            return;
        }
        queuedBytes_ += message.size();
        outbox_.push_back(std::move(message));
        if (queuedBytes_ > core_.limits.maxQueuedBytes) {
            core::log("closing connection from {}: it does not read its messages", remote_);
            drop();
            return;
        }
        if (!writing_) {
            writeNext();
        }
    }

    // Closes with a close frame once everything queued has been written.
    void closeAfterWrites(websocket::close_code code) {
        // Only the first call counts, with its close code. If a write is in flight, its completion
        // reaches writeNext, which sends the close frame once the outbox is empty.
        if (closing_) {
            return;
        }
        closing_ = true;
        closeCode_ = code;
        if (!writing_) {
            writeNext();
        }
    }

  private:
    // One-shot: if the router reports the connection claimed when the timer fires, nothing is
    // rearmed. The weak pointer keeps a pending timer from holding the session alive, and finish
    // cancels it.
    void watchIdle() {
        idle_.expires_after(core_.options.idle);
        idle_.async_wait([weak = weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->core_.router.unclaimed(self->id_)) {
                return;
            }
            core::log("closing connection from {}: neither registered nor connected in time",
                      self->remote_);
            self->closeAfterWrites(websocket::close_code::policy_error);
        });
    }

    void readNext() {
        // Every read error ends the session, whether the peer closed, drop shut the socket, or a
        // message exceeded read_message_max.
        ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) {
                if (ec == websocket::error::message_too_big) {
                    core::log("closed connection from {}: message over {} bytes", self->remote_,
                              self->core_.limits.maxMessageBytes);
                }
                self->finish();
                return;
            }
            self->onMessage(beast::buffers_to_string(self->buffer_.data()));
            // Emptied so the next message is not appended to this one.
            self->buffer_.consume(self->buffer_.size());
            self->readNext();
        });
    }

    // Reads continue while closing, until the close handshake ends, but what arrives then is
    // ignored.
    void onMessage(const std::string& text) {
        if (closing_) {
            return;
        }
        if (!limiter_.allow(RateLimiter::Clock::now())) {
            core::log("closing connection from {}: too many messages", remote_);
            // Closing after writes instead of dropping lets deliveries already queued go out
            // first.
            closeAfterWrites(websocket::close_code::policy_error);
            return;
        }
        // Text and binary frames alike, as the host does.
        core_.apply(core_.router.receive(id_, text));
    }

    // Only one async_write runs at a time; writing_ marks it. The front string stays in the deque
    // until its write completes, because the buffer points into it.
    void writeNext() {
        if (outbox_.empty()) {
            writing_ = false;
            if (closing_ && !closeSent_) {
                closeSent_ = true;
                // Its result is ignored; the pending read ends when the close handshake completes,
                // and finish runs there.
                ws_.async_close(closeCode_, [self = shared_from_this()](error_code) {});
            }
            return;
        }
        writing_ = true;
        // Every message goes out as a text frame, whatever frame type the sender used.
        ws_.text(true);
        ws_.async_write(net::buffer(outbox_.front()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec) {
                                self->drop();
                                return;
                            }
                            self->queuedBytes_ -= self->outbox_.front().size();
                            self->outbox_.pop_front();
                            self->writeNext();
                        });
    }

    // Ends the connection at once; the pending read then fails and finishes it.
    void drop() {
        // Closing the socket makes the pending read and write fail, and closing_ stops anything
        // new from being queued.
        closing_ = true;
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Runs once. The session leaves the table before router.close, so later actions cannot reach
    // it, and the socket is closed last.
    void finish() {
        if (finished_) {
            return;
        }
        finished_ = true;
        idle_.cancel();
        core_.sessions.erase(id_);
        core_.router.close(id_);
        drop();
    }

    Core& core_;
    const ConnectionId id_;
    const std::string remote_;
    websocket::stream<beast::tcp_stream> ws_;
    http::request<http::string_body> request_;  // the upgrade request, alive while accepting
    beast::flat_buffer buffer_;
    net::steady_timer idle_;
    RateLimiter limiter_;
    std::deque<std::string> outbox_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool closeSent_ = false;
    bool finished_ = false;
    websocket::close_code closeCode_ = websocket::close_code::normal;
};

// Plain HTTP requests on one connection, until it asks for the WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(Core& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {}

    // A fresh parser for each request, each with its own header and body limits.
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxRequestBodyBytes);
        stream_.expires_after(kHttpTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             // On any error, such as a timeout, an exceeded limit or the peer
                             // closing, nothing follows; the session and its socket go away with
                             // this handler.
                             if (!ec) {
                                 self->onRequest(self->parser_->release());
                             }
                         });
    }

  private:
    void onRequest(http::request<http::string_body> request) {
        const std::string_view target(request.target().data(), request.target().size());
        if (websocket::is_upgrade(request)) {
            // The query string is ignored, so "/ws?x=1" is accepted; any other upgrade target gets
            // 404.
            if (target.substr(0, target.find('?')) == "/ws") {
                std::string remote = remoteOf(stream_.socket());
                // The stream moves into the WebSocket session, and this HttpSession is released
                // once the handler returns.
                auto session = std::make_shared<WsSession>(core_, core_.nextConnection++,
                                                           std::move(stream_), std::move(remote));
                session->accept(std::move(request));
                return;
            }
            reply(request, {404, "text/plain; charset=utf-8", "not found\n"});
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            reply(request, {405, "text/plain; charset=utf-8", "method not allowed\n"});
            return;
        }
        reply(request, core_.routes.get(target));
    }

    // The response lives in a shared_ptr held by the write handler, because async_write needs it
    // until it completes.
    void reply(const http::request<http::string_body>& request, HttpReply answer) {
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(answer.status), request.version());
        response->set(http::field::server, kServerName);
        response->set(http::field::content_type, answer.contentType);
        // The page changes with the server binary; make the browser ask again.
        response->set(http::field::cache_control, "no-cache");
        response->set("X-Content-Type-Options", "nosniff");
        if (answer.status == 405) {
            response->set(http::field::allow, "GET, HEAD");
        }
        response->keep_alive(request.keep_alive());
        response->body() = std::move(answer.body);
        response->prepare_payload();
        if (request.method() == http::verb::head) {
            response->body().clear();  // Content-Length stays that of the GET
        }
        http::async_write(
            stream_, *response, [self = shared_from_this(), response](error_code ec, std::size_t) {
                // The connection is shut for sending after an error or when keep-alive is off;
                // otherwise the next request is read on the same connection.
                if (ec || !response->keep_alive()) {
                    error_code ignored;
                    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                self->readRequest();
            });
    }

    Core& core_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Accepting resumes after every result except operation_aborted, which means the acceptor was
// closed; a failed accept only loses that one connection.
void Core::accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) {
            return;
        }
        if (!ec) {
            std::make_shared<HttpSession>(*this, std::move(socket))->readRequest();
        }
        accept();
    });
}

// All deliveries are queued before any close, so a message for a connection closed in the same
// actions is written before its close frame. Unknown or expired IDs are skipped.
void Core::apply(const RouterActions& actions) {
    for (const Delivery& delivery : actions.deliveries) {
        if (auto it = sessions.find(delivery.to); it != sessions.end()) {
            if (auto session = it->second.lock()) {
                session->send(delivery.message);
            }
        }
    }
    for (ConnectionId id : actions.closes) {
        if (auto it = sessions.find(id); it != sessions.end()) {
            if (auto session = it->second.lock()) {
                session->closeAfterWrites(websocket::close_code::normal);
            }
        }
    }
}

std::expected<std::unique_ptr<RendezvousServer>, std::string> RendezvousServer::bind(
    const ServerOptions& options, ConnectionLimits limits) {
    auto core = std::make_unique<Core>(options, limits);
    error_code ec;
    const auto address = net::ip::make_address(options.listen.host, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("listen address {}: {}", options.listen.host, ec.message()));
    }
    const tcp::endpoint endpoint(address, options.listen.port);
    // Captures ec by reference, so it reports the error from whichever step just failed.
    auto fail = [&](std::string_view step) {
        return std::unexpected(
            fmt::format("listen on {}: {}: {}", addressText(endpoint), step, ec.message()));
    };
    if (core->acceptor.open(endpoint.protocol(), ec); ec) {
        return fail("socket");
    }
    if (core->acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) {
        return fail("setsockopt");
    }
    if (core->acceptor.bind(endpoint, ec); ec) {
        return fail("bind");
    }
    if (core->acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
        return fail("listen");
    }
    return std::make_unique<RendezvousServer>(std::move(core));
}

RendezvousServer::RendezvousServer(std::unique_ptr<Core> core) : core_(std::move(core)) {}

RendezvousServer::~RendezvousServer() = default;

std::uint16_t RendezvousServer::port() const {
    error_code ec;
    // Port 0 means the acceptor's address could not be read.
    return core_->acceptor.local_endpoint(ec).port();
}

// Blocks the calling thread. A signal stops io without running the remaining handlers, and run
// returns then.
void RendezvousServer::run() {
    net::signal_set signals(core_->io, SIGINT, SIGTERM);
    signals.async_wait([this](error_code ec, int signal) {
        if (!ec) {
            core::log("stopping on signal {}", signal);
            core_->io.stop();
        }
    });
    core_->accept();
    core_->io.run();
}

}  // namespace vorrelin::server
