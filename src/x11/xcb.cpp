/*
 * Opens the X connection and turns xcb's numeric failures, both connection error codes and
 * protocol error records, into readable texts. It also blocks SIGPIPE for the current thread
 * around xcb writes. openDisplay connects, checks the connection state, then walks the setup's
 * screen list to the screen number xcb_connect reported. requestFailureText reports the protocol
 * error when there is one and the connection state otherwise. SigpipeGuard records in its
 * constructor whether SIGPIPE was already blocked or pending, and its destructor uses those two
 * flags to undo only what the guard changed.
 */
#include "x11/xcb.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>

namespace vorrelin::x11 {
namespace {

// Indexes the table of 18 core names; any code from 18 up, e.g. 150, falls to the generic text.
const char* errorName(std::uint8_t code) {
    // The core protocol's error codes; extension errors come after 17.
    static constexpr const char* kNames[] = {
        "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
        "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
        "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation",
    };
    return code < std::size(kNames) ? kNames[code] : "extension error";
}

}  // namespace

std::expected<Display, std::string> openDisplay(std::string_view display) {
    const std::string name(display);
    // Shows the name as given, or $DISPLAY when it is empty, since that is what xcb_connect used;
    // an unset $DISPLAY prints as an empty name.
    const auto failure = [&](const std::string& why) {
        const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
        return std::unexpected(
            fmt::format("cannot open display \"{}\": {}", shown != nullptr ? shown : "", why));
    };
    int screenNumber = 0;
    // xcb_connect returns a connection object even when it fails, so the object is owned before it
    // is checked; screenNumber receives the screen the display name asked for.
    Display opened{.connection = Connection(
                       xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber))};
    if (const int code = xcb_connection_has_error(opened.get()); code != 0) {
        return failure(connectionErrorText(code));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(opened.get()));
    // Counts through the roots up to screenNumber; if the setup lists fewer screens the loop ends
    // and the invalid-screen text is returned.
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == screenNumber) {
            opened.screen = it.data;
            return opened;
        }
    }
    return failure(connectionErrorText(XCB_CONN_CLOSED_INVALID_SCREEN));
}

std::string connectionErrorText(int code) {
    switch (code) {
        case XCB_CONN_ERROR:
            return "connection to the X server failed or broke";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "X extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "request longer than the X server accepts";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "invalid display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "no such screen on the X server";
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "file descriptor passing failed";
        default:
            return fmt::format("X connection error {}", code);
    }
}

std::string protocolErrorText(const xcb_generic_error_t& error) {
    return fmt::format("{} (error {}, request {}.{})", errorName(error.error_code),
                       error.error_code, error.major_code, error.minor_code);
}

std::string requestFailureText(xcb_connection_t* connection, const xcb_generic_error_t* error) {
    if (error != nullptr) {
        return protocolErrorText(*error);
    }
    // With no error record, the connection state explains the missing reply; a connection that
    // reports no error gets the generic text.
    const int code = xcb_connection_has_error(connection);
    return code != 0 ? connectionErrorText(code) : "no reply from the X server";
}

SigpipeGuard::SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t old;
    // Blocks SIGPIPE for this thread only and keeps the previous mask to learn whether it was
    // already blocked.
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    wasBlocked_ = sigismember(&old, SIGPIPE) == 1;
    sigset_t pending;
    // A SIGPIPE already pending before the guard is left for its owner; the destructor discards
    // only one raised during the guard's life.
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // sigtimedwait with a zero timeout takes the pending SIGPIPE off without waiting, so
    // unblocking below cannot deliver it.
    if (!wasPending_) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const timespec noWait{};
            sigtimedwait(&pipe, nullptr, &noWait);
        }
    }
    // Unblocks only if the constructor found it unblocked, so a block set by an outer caller
    // stays.
    if (!wasBlocked_) {
        pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    }
}

}  // namespace vorrelin::x11
