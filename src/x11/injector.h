#pragma once
// X11 input injection through XTEST: pointer motion, buttons, wheel, keys,
// and text typed without knowing the keyboard layout (each character is bound
// for a moment to a spare keycode, pressed, and the keycode given back).
//
// One injector serves the whole process. Its lock, x11Mu, serialises every
// injection of every session, and it is held through a whole operation,
// pauses of typing included: typing 512 characters keeps other sessions'
// events waiting for over 12 seconds, by design, so that no event lands in
// the middle of a text.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/input.h"
#include "x11/xcb.h"

namespace vorrelin::x11 {

// After a failed opening no new one is tried for this long: a host without
// an X server would otherwise log every single event.
inline constexpr std::chrono::seconds kReopenPause{5};
// Around each typed character, so that clients have handled the new binding
// before the key arrives and the key before the binding changes again.
inline constexpr std::chrono::milliseconds kTypePause{12};
// Before bindings are given back: slow clients still look up the last keys.
inline constexpr std::chrono::milliseconds kRestorePause{200};
inline constexpr std::size_t kMaxSpareKeys = 8;
// One wheel event makes at most this many clicks.
inline constexpr std::int64_t kMaxWheelClicks = 20;

class X11Injector final : public desktop::InputBackend {
  public:
    using Clock = std::chrono::steady_clock;

    // What the tests replace; the defaults serve the host.
    struct Options {
        std::string display;  // empty: $DISPLAY
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::function<void(Clock::duration)> pause;  // empty: sleep
        std::function<void(std::string_view)> log;   // empty: the host's log
    };

    X11Injector();
    explicit X11Injector(Options options);
    ~X11Injector() override;
    X11Injector(const X11Injector&) = delete;
    X11Injector& operator=(const X11Injector&) = delete;

    void MoveMouse(double x, double y) override { x11Move(x, y); }
    void MouseButton(std::int64_t button, bool down) override { x11Button(button, down); }
    void Wheel(std::int64_t delta) override { x11Wheel(delta); }
    void Key(std::int64_t vk, bool down) override { x11Key(vk, down); }
    void TypeText(std::string_view text) override { x11Type(text); }

    // Absolute motion within display 0, fractions clamped to 0..1.
    void x11Move(double x, double y);
    // 1 right, 2 middle, anything else left.
    void x11Button(std::int64_t button, bool down);
    // Clicks of button 4 (up) or 5 (down), at most kMaxWheelClicks.
    void x11Wheel(std::int64_t delta);
    // Keys without an evdev code are ignored before the lock is taken.
    void x11Key(std::int64_t vk, bool down);
    void x11Type(std::string_view text);

  private:
    // An injection connection. A failed request closes it for everybody, but
    // x11Type keeps using the connection it started with, so "closed" is a
    // flag until the last holder lets go.
    struct Link {
        Display display;
        bool closed = false;
    };

    // Everything below runs with x11Mu held.
    std::shared_ptr<Link> x11();
    void x11Fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y);
    std::vector<xcb_keycode_t> x11SpareKeys(xcb_connection_t* connection);
    bool bindKeycode(Link& link, xcb_keycode_t keycode, std::uint32_t keysym);
    void pauseFor(Clock::duration duration);
    void logLine(std::string_view message);

    Options options_;
    std::mutex x11Mu;
    std::shared_ptr<Link> x11Conn;
    xcb_window_t x11Root = 0;
    // No failure yet counts as long ago.
    std::optional<Clock::time_point> x11FailedAt;
    std::vector<xcb_keycode_t> x11Spare;
};

}  // namespace vorrelin::x11
