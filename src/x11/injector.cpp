#include "x11/injector.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>
#include <utility>

#include "core/log.h"
#include "desktop/keys.h"
#include "x11/capture.h"

namespace vorrelin::x11 {
namespace {

// Event types and buttons of the core protocol, as XTEST FakeInput takes them.
constexpr std::uint8_t kKeyPress = 2;
constexpr std::uint8_t kKeyRelease = 3;
constexpr std::uint8_t kButtonPress = 4;
constexpr std::uint8_t kButtonRelease = 5;
constexpr std::uint8_t kMotionNotify = 6;
constexpr std::uint8_t kButtonLeft = 1;
constexpr std::uint8_t kButtonMiddle = 2;
constexpr std::uint8_t kButtonRight = 3;
constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;
constexpr xcb_keysym_t kNoSymbol = 0;
// X keycodes are evdev codes shifted by 8, the lowest keycode X allows.
constexpr int kEvdevToX = 8;

// One coordinate within `size` pixels from `start`: the fraction is clamped,
// then scaled so that 1 lands on the last pixel, truncated toward zero.
std::int16_t pixelAt(int start, int size, double fraction) {
    const double offset = std::trunc(desktop::clamp01(fraction) * (size - 1));
    // clamp01 lets NaN through, and converting NaN to an integer is undefined.
    return static_cast<std::int16_t>(start + (std::isnan(offset) ? 0 : static_cast<int>(offset)));
}

}  // namespace

X11Injector::X11Injector() : X11Injector(Options{}) {}

X11Injector::X11Injector(Options options) : options_(std::move(options)) {}

X11Injector::~X11Injector() = default;

void X11Injector::logLine(std::string_view message) {
    if (options_.log) {
        options_.log(message);
    } else {
        core::logLine(message);
    }
}

void X11Injector::pauseFor(Clock::duration duration) {
    if (options_.pause) {
        options_.pause(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

std::shared_ptr<X11Injector::Link> X11Injector::x11() {
    if (x11Conn) {
        return x11Conn;
    }
    if (x11FailedAt && options_.now() - *x11FailedAt < kReopenPause) {
        return nullptr;
    }
    std::string failure;
    auto opened = openDisplay(options_.display);
    if (!opened) {
        failure = std::move(opened.error());
    } else {
        xcb_connection_t* connection = opened->get();
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
        if (xtest == nullptr || xtest->present == 0) {
            failure = "the X server has no XTEST extension";
        } else {
            xcb_generic_error_t* rawError = nullptr;
            Reply<xcb_test_get_version_reply_t> version(xcb_test_get_version_reply(
                connection, xcb_test_get_version(connection, 2, 2), &rawError));
            Error error(rawError);
            if (!version) {
                failure = "XTEST GetVersion: " + requestFailureText(connection, error.get());
            }
        }
    }
    if (!failure.empty()) {
        x11FailedAt = options_.now();
        logLine("X11 input: " + failure);
        return nullptr;
    }
    x11Root = opened->screen->root;
    x11Conn = std::make_shared<Link>(Link{.display = std::move(*opened)});
    return x11Conn;
}

void X11Injector::x11Fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    const std::shared_ptr<Link> link = x11();
    if (!link) {
        return;
    }
    xcb_connection_t* connection = link->display.get();
    // Checked: the call returns once the server has handled the event, so a
    // dead server is noticed here rather than by a later event.
    Error error(xcb_request_check(
        connection,
        xcb_test_fake_input_checked(connection, type, detail, XCB_CURRENT_TIME, x11Root, x, y, 0)));
    if (!error && xcb_connection_has_error(connection) == 0) {
        return;
    }
    logLine("X11 input: XTEST FakeInput: " + requestFailureText(connection, error.get()));
    // The next event opens a fresh connection at once; x11FailedAt only
    // throttles openings that fail.
    link->closed = true;
    x11Conn.reset();
    x11Spare.clear();
}

void X11Injector::x11Move(double x, double y) {
    const std::lock_guard lock(x11Mu);
    const SigpipeGuard guard;
    // Asked on every move: a change of resolution applies to the next one.
    // Root coordinates of display 0, not its bounds relative to itself, so
    // the pointer lands on the monitor the frames show even when that one is
    // not the leftmost.
    const Rect bounds = displayInRoot(0, options_.display);
    const int width = bounds.width();
    const int height = bounds.height();
    if (width <= 0 || height <= 0) {
        return;
    }
    x11Fake(kMotionNotify, 0, pixelAt(bounds.left, width, x), pixelAt(bounds.top, height, y));
}

void X11Injector::x11Button(std::int64_t button, bool down) {
    const std::lock_guard lock(x11Mu);
    const SigpipeGuard guard;
    const std::uint8_t xButton = button == 1   ? kButtonRight
                                 : button == 2 ? kButtonMiddle
                                               : kButtonLeft;
    x11Fake(down ? kButtonPress : kButtonRelease, xButton, 0, 0);
}

void X11Injector::x11Wheel(std::int64_t delta) {
    const std::lock_guard lock(x11Mu);
    const SigpipeGuard guard;
    const std::int64_t steps = desktop::wheelSteps(delta);
    const std::uint8_t button = steps < 0 ? kWheelUp : kWheelDown;
    const std::int64_t clicks = std::min(steps < 0 ? -steps : steps, kMaxWheelClicks);
    for (std::int64_t i = 0; i < clicks; ++i) {
        x11Fake(kButtonPress, button, 0, 0);
        x11Fake(kButtonRelease, button, 0, 0);
    }
}

void X11Injector::x11Key(std::int64_t vk, bool down) {
    const int code = desktop::vkToEvdev(vk);
    if (code < 1) {
        return;
    }
    const std::lock_guard lock(x11Mu);
    const SigpipeGuard guard;
    x11Fake(down ? kKeyPress : kKeyRelease, static_cast<std::uint8_t>(code + kEvdevToX), 0, 0);
}

std::vector<xcb_keycode_t> X11Injector::x11SpareKeys(xcb_connection_t* connection) {
    if (!x11Spare.empty()) {
        return x11Spare;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const int lowest = setup->min_keycode;
    const int highest = setup->max_keycode;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        connection,
        xcb_get_keyboard_mapping(connection, setup->min_keycode,
                                 static_cast<std::uint8_t>(highest - lowest + 1)),
        nullptr));
    if (!mapping) {
        return {};
    }
    const std::size_t perKeycode = mapping->keysyms_per_keycode;
    if (perKeycode == 0) {
        return {};
    }
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const auto count =
        static_cast<std::size_t>(xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
    // From the top down: the highest keycodes are the least likely to be on a
    // real keyboard, so borrowing them disturbs nothing.
    for (int keycode = highest; keycode >= lowest && x11Spare.size() < kMaxSpareKeys; --keycode) {
        const std::size_t first = static_cast<std::size_t>(keycode - lowest) * perKeycode;
        if (first + perKeycode > count) {
            continue;
        }
        if (std::all_of(keysyms + first, keysyms + first + perKeycode,
                        [](xcb_keysym_t keysym) { return keysym == kNoSymbol; })) {
            x11Spare.push_back(static_cast<xcb_keycode_t>(keycode));
        }
    }
    if (x11Spare.empty()) {
        logLine("X11 input: no free keycode for typing text");
    }
    return x11Spare;
}

bool X11Injector::bindKeycode(Link& link, xcb_keycode_t keycode, std::uint32_t keysym) {
    if (link.closed) {
        return false;
    }
    xcb_connection_t* connection = link.display.get();
    // The same keysym without and with Shift, so a held Shift changes nothing.
    const std::array<xcb_keysym_t, 2> keysyms{keysym, keysym};
    Error error(xcb_request_check(connection, xcb_change_keyboard_mapping_checked(
                                                  connection, 1, keycode, 2, keysyms.data())));
    return !error && xcb_connection_has_error(connection) == 0;
}

void X11Injector::x11Type(std::string_view text) {
    const std::lock_guard lock(x11Mu);
    const SigpipeGuard guard;
    // The connection typing started with, for the bindings; x11Fake may have
    // replaced x11Conn meanwhile, and then the bindings fail and typing stops.
    const std::shared_ptr<Link> link = x11();
    if (!link) {
        return;
    }
    xcb_connection_t* connection = link->display.get();
    const std::vector<xcb_keycode_t> spare = x11SpareKeys(connection);
    if (spare.empty()) {
        return;
    }
    std::vector<xcb_keycode_t> used;
    std::size_t typed = 0;
    for (const char32_t c : desktop::typedCharacters(text)) {
        // In turn, so a keycode is bound anew only after the others: clients
        // that look a key up late still find the right character.
        const xcb_keycode_t keycode = spare[typed % spare.size()];
        if (!bindKeycode(*link, keycode, desktop::charKeysym(c))) {
            break;
        }
        if (std::ranges::find(used, keycode) == used.end()) {
            used.push_back(keycode);
        }
        // A round trip: the server has sent MappingNotify before the key.
        Reply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        pauseFor(kTypePause);
        x11Fake(kKeyPress, keycode, 0, 0);
        x11Fake(kKeyRelease, keycode, 0, 0);
        if (!x11Conn) {
            // The server went away: nothing to give back to.
            return;
        }
        pauseFor(kTypePause);
        ++typed;
    }
    pauseFor(kRestorePause);
    for (const xcb_keycode_t keycode : used) {
        (void)bindKeycode(*link, keycode, kNoSymbol);
    }
}

}  // namespace vorrelin::x11
