#pragma once
// Everything the host knows about its portal screen-sharing session, in one
// record with one lock: `wl`. The session code sets it up and watches it
// (screen_session.cpp), the frame reader stores frames in it
// (frame_reader.cpp), the input code reads the stream geometry and sends
// through it (input.cpp). Its own operations here: stop and send.
//
// Rules for every user: fields are touched only under mu; nothing slow (no
// D-Bus call, process operation, notification or log line) happens while mu
// is held; mu may be held while the session registry's lock is taken, never
// the reverse.

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "desktop/frame_source.h"
#include "wayland/bus_connection.h"

namespace vorrelin::wayland {

using namespace std::chrono_literals;

// A first pipeline that ends within this time of its launch is followed by
// the second, plainer one.
inline constexpr std::chrono::steady_clock::duration kQuickPipelineEnd = 5s;

struct wlScreen {
    std::mutex mu;
    bool starting = false;  // a start-up task is running
    bool running = false;   // the portal session is up and the reader started
    bool refused = false;   // the last attempt failed or sharing was stopped here
    std::shared_ptr<BusConnection> conn;
    std::string session;  // the portal session handle, an object path
    std::uint32_t node = 0;
    double width = 0;
    double height = 0;
    bool keyboard = false;
    bool pointer = false;
    desktop::Frame frame;  // the latest whole JPEG; replaced, never changed
    std::chrono::steady_clock::time_point frameAt{};
    std::chrono::steady_clock::time_point lastUse{};  // zero until the first grab
    std::shared_ptr<core::ChildProcess> gst;

    // Not guarded by mu: how many tasks of this record (start-up, "Closed"
    // watcher, frame reader) are running, so that a test can wait for them.
    std::atomic<int> tasks{0};

    // Tears the portal session down: under mu takes out the child, the
    // connection and the handle, clears running and the frame; then kills the
    // child, closes the portal session and closes the connection (which ends
    // every wait on it). Any task, any number of times.
    void stop();

    // Fire-and-forget "org.freedesktop.portal.RemoteDesktop.<method>" with the
    // session handle, an empty options dictionary, then args. Nothing while
    // no session runs.
    void send(const std::string& method, std::vector<BusArg> args);

    // The screen-sharing session (screen_session.cpp).

    // The Wayland grabber's body: notes the use, starts the portal session
    // when idle, answers the latest frame.
    desktop::FrameResult captureJPEG();
    // Runs open and records its outcome; on a task of its own.
    void start();
    // The portal handshake up to the launch of the frame reader.
    std::expected<void, std::string> open();
    // Watches conn for the portal's "Closed" on session.
    void watchClosed(const std::shared_ptr<BusConnection>& conn, const std::string& session);
    // One tick of the idle watch at now.
    void idleTick(std::chrono::steady_clock::time_point now,
                  const std::function<std::size_t()>& sessionCount);

    // The frame reader (frame_reader.cpp).

    // The reader task's body: the first pipeline, the second if the first
    // ended within quickEnd, then the notification, refused and stop — unless
    // the session was stopped meanwhile. Closes file when it ends.
    void stream(sdbus::UnixFd file, std::uint32_t node,
                std::chrono::steady_clock::duration quickEnd = kQuickPipelineEnd);
    // One pipeline run; returns the error that ended it (it never succeeds).
    std::string runGst(int file, const std::vector<std::string>& args);

    // Runs body on a new task counted in tasks; false when no thread could be
    // made.
    bool launch(std::move_only_function<void()> body);
};

// The process's one screen-sharing state. Never destroyed: its tasks may be
// running when the process ends.
extern wlScreen& wl;

}  // namespace vorrelin::wayland
