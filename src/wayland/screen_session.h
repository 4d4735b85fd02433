#pragma once
// The Wayland screen-sharing session seen from outside: the grabber that
// capture loops call, the idle watch that ends a session nobody watches, and
// the reading of the portal's stream list.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "desktop/frame_source.h"
#include "wayland/bus_value.h"

namespace vorrelin::wayland {

using namespace std::chrono_literals;

// The Wayland grabber (the grabFrame of the Wayland back end): the latest
// frame of wl, starting the portal session on first use. Never waits for
// the portal.
desktop::FrameResult wlCaptureJPEG();

// How often the idle watch looks, and how long frames must not have been
// asked for before a session nobody is connected to is closed.
inline constexpr std::chrono::steady_clock::duration kIdleTick = 2s;
inline constexpr std::chrono::steady_clock::duration kIdleAfter = 5s;

// Runs for the life of the process: every kIdleTick, wl.idleTick with the
// registry's count. Never returns.
[[noreturn]] void wlIdleWatch(std::function<std::size_t()> sessionCount);

struct StreamGeometry {
    std::uint32_t node = 0;
    double width = 0;
    double height = 0;
};

// The first stream of Start's "streams" result (a(ua{sv})): its PipeWire node
// and, when its "size" says so, its size.
std::expected<StreamGeometry, std::string> firstStream(const BusValue* streams);

}  // namespace vorrelin::wayland
