#pragma once
// Which display back end the process uses, X11 or Wayland. Chosen once from
// the environment at start-up and never changed: there is no switching at run
// time, and a back end that does not work simply yields no frames and drops
// input.

namespace vorrelin::desktop {

// true when the environment describes a Wayland session. KVX_EKRAN ("x11" or
// "wayland", exactly) overrides the detection; otherwise XDG_SESSION_TYPE and
// WAYLAND_DISPLAY decide, with a WAYLAND_DISPLAY in an unnamed session type
// taken as Wayland. Reads the environment only.
bool waylandSession();

// Start-up step 1: fixes useWayland() to waylandSession(). Call it once, on the
// start-up thread, before any other thread exists.
void chooseBackend();

// The choice made by chooseBackend(); false (X11) before it. Read without a
// lock: it is written only before other threads start.
bool useWayland();

}  // namespace vorrelin::desktop
