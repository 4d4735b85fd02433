#pragma once
// The Wayland start-up hook.

#include <cstddef>
#include <functional>

namespace vorrelin::wayland {

// Under the Wayland back end (desktop::useWayland()): puts wlCaptureJPEG into
// the frame-source slot, the Wayland input into the input facade, and starts
// the idle watch, which asks sessionCount for the registered sessions. Does
// nothing under X11. Once, on the start-up thread, before any session exists.
void init(std::function<std::size_t()> sessionCount);

}  // namespace vorrelin::wayland
