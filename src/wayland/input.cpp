/*
 * Turns pointer, button, wheel, key and text events into named notification calls with typed
 * argument lists, mapping buttons to Linux evdev codes and keys and characters through the desktop
 * helpers.
 */
#include "wayland/input.h"

#include "desktop/keys.h"
#include "wayland/screen_state.h"

namespace vorrelin::wayland {
namespace {

// Linux button codes (BTN_LEFT, BTN_RIGHT, BTN_MIDDLE).
std::int32_t evdevButton(std::int64_t button) {
    // Button 1 gives BTN_RIGHT, 2 gives BTN_MIDDLE, any other number BTN_LEFT.
    switch (button) {
        case 1:
            return 273;
        case 2:
            return 274;
        default:
            return 272;
    }
}

std::uint32_t state(bool down) {
    return down ? 1U : 0U;
}

}  // namespace

void wlMove(double x, double y) {
    std::uint32_t node = 0;
    double width = 0;
    double height = 0;
    bool pointer = false;
    {
        // Copied under the lock so the call below runs without holding it.
        std::lock_guard lock(wl.mu);
        node = wl.node;
        width = wl.width;
        height = wl.height;
        pointer = wl.pointer;
    }
    if (!pointer || width <= 0 || height <= 0) {
        return;
    }
    // Scaling by width - 1 puts a full-scale position on the last pixel: 1.0 on a 1920-wide stream
    // gives 1919.
    const double sx = desktop::clamp01(x) * (width - 1);
    const double sy = desktop::clamp01(y) * (height - 1);
    wl.send("NotifyPointerMotionAbsolute", {node, sx, sy});
}

void wlButton(std::int64_t button, bool down) {
    wl.send("NotifyPointerButton", {evdevButton(button), state(down)});
}

void wlWheel(std::int64_t delta) {
    const std::int64_t steps = desktop::wheelSteps(delta);
    // Deltas too small for a whole step send nothing.
    if (steps == 0) {
        return;
    }
    wl.send("NotifyPointerAxisDiscrete", {std::uint32_t{0}, static_cast<std::int32_t>(steps)});
}

void wlKey(std::int64_t vk, bool down) {
    const int code = desktop::vkToEvdev(vk);
    // Keys without an evdev code are dropped.
    if (code < 1) {
        return;
    }
    wl.send("NotifyKeyboardKeycode", {static_cast<std::int32_t>(code), state(down)});
}

void wlType(std::string_view text) {
    // typedCharacters already leaves carriage returns out.
    for (char32_t c : desktop::typedCharacters(text)) {
        const auto keysym = static_cast<std::int32_t>(desktop::charKeysym(c));
        // Each character is a press (1) followed at once by a release (0) of its keysym.
        wl.send("NotifyKeyboardKeysym", {keysym, std::uint32_t{1}});
        wl.send("NotifyKeyboardKeysym", {keysym, std::uint32_t{0}});
    }
}

}  // namespace vorrelin::wayland
