#pragma once
// Small RAII layer over xcb: connections and replies own their memory, and
// failures come back as texts ready for a log line.

#include <xcb/xcb.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vorrelin::x11 {

struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// xcb hands out replies and errors as malloc'ed blocks.
struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeBlock>;
using Error = Reply<xcb_generic_error_t>;

// An open connection with the screen its display name selected.
struct Display {
    Connection connection;
    // Points into the connection's setup data, so it lives as long as it.
    const xcb_screen_t* screen = nullptr;

    xcb_connection_t* get() const { return connection.get(); }
};

// Opens a connection to display, or to $DISPLAY when display is empty. The
// error text names the display and what went wrong.
std::expected<Display, std::string> openDisplay(std::string_view display);

// "connection to the X server broken" and the like, for xcb_connection_has_error codes.
std::string connectionErrorText(int code);

// A protocol error as "BadValue (error 2, request 132.2)".
std::string protocolErrorText(const xcb_generic_error_t& error);

// What went wrong with a request that answered no reply or an error: the
// protocol error when there is one, the connection's state otherwise.
std::string requestFailureText(xcb_connection_t* connection, const xcb_generic_error_t* error);

// While alive, a write to a socket whose reader has gone does not kill the
// process: xcb writes with plain writev, and an X server that exits between
// two requests would otherwise end the whole host with SIGPIPE. The signal is
// blocked for this thread only and a pending one is discarded on the way out,
// so the rest of the process keeps its own disposition.
class SigpipeGuard {
  public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    bool wasBlocked_ = false;
    bool wasPending_ = false;
};

}  // namespace vorrelin::x11
