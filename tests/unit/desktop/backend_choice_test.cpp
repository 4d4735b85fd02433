/*
 * Checks the order in which waylandSession consults the environment, and that useWayland stays
 * false until chooseBackend fixes it. The variables are set in the test process itself, so each
 * later case and test sees whatever an earlier one left behind.
 */
#include "desktop/backend_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorrelin::desktop {
namespace {

// nullopt: the variable is unset.
using Env = std::optional<std::string>;

void put(const char* name, const Env& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// KVX_EKRAN decides when it is exactly "x11" or "wayland"; otherwise XDG_SESSION_TYPE decides when
// it is exactly "wayland" or "x11"; otherwise a non-empty WAYLAND_DISPLAY means Wayland. For
// example, "X11" is not an exact word, so with session type "wayland" the answer is true.
TEST(WaylandSession, ForcedChoiceThenSessionTypeThenWaylandSocket) {
    struct Case {
        Env ekran;
        Env sessionType;
        Env waylandDisplay;
        bool wayland;
    };
    const Env unset;
    const Case cases[] = {
        {"x11", "wayland", "wayland-0", false},
        {"x11", unset, unset, false},
        {"wayland", "x11", unset, true},
        {"wayland", unset, unset, true},
        {unset, "wayland", unset, true},
        {"X11", "wayland", unset, true},  // exact words only
        {"Wayland", "x11", unset, false},
        {"", "wayland", "", true},
        {unset, "x11", unset, false},
        {unset, "tty", "", false},
        {unset, unset, unset, false},
        {unset, "Wayland", unset, false},
        {unset, "x11", "wayland-0", false},
        {"other", "x11", "wayland-0", false},
        {unset, unset, "wayland-0", true},
        {unset, "", "wayland-0", true},
        {unset, "tty", "wayland-0", true},
        {unset, "X11", "wayland-0", true},
    };
    for (const Case& c : cases) {
        put("KVX_EKRAN", c.ekran);
        put("XDG_SESSION_TYPE", c.sessionType);
        put("WAYLAND_DISPLAY", c.waylandDisplay);
        EXPECT_EQ(waylandSession(), c.wayland)
            << "KVX_EKRAN=" << c.ekran.value_or("(unset)")
            << " XDG_SESSION_TYPE=" << c.sessionType.value_or("(unset)")
            << " WAYLAND_DISPLAY=" << c.waylandDisplay.value_or("(unset)");
    }
}

// Depends on nothing earlier in this process having called chooseBackend.
TEST(UseWayland, IsX11UntilChosenThenFixedFromTheEnvironment) {
    EXPECT_FALSE(useWayland());
    put("KVX_EKRAN", "wayland");
    chooseBackend();
    EXPECT_TRUE(useWayland());
    // Later changes of the environment do not move the choice.
    put("KVX_EKRAN", "x11");
    EXPECT_TRUE(useWayland());
}

}  // namespace
}  // namespace vorrelin::desktop
