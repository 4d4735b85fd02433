#include "desktop/backend_choice.h"

#include <cstdlib>
#include <string_view>

namespace vorrelin::desktop {
namespace {

bool chosenWayland = false;

// An unset variable reads as the empty text.
std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

bool waylandSession() {
    const std::string_view forced = env("KVX_EKRAN");
    if (forced == "x11") {
        return false;
    }
    if (forced == "wayland") {
        return true;
    }
    if (env("XDG_SESSION_TYPE") == "wayland") {
        return true;
    }
    if (env("WAYLAND_DISPLAY").empty()) {
        return false;
    }
    // A Wayland socket is there: only a session that calls itself X11 keeps
    // the X11 back end.
    return env("XDG_SESSION_TYPE") != "x11";
}

void chooseBackend() {
    chosenWayland = waylandSession();
}

bool useWayland() {
    return chosenWayland;
}

}  // namespace vorrelin::desktop
