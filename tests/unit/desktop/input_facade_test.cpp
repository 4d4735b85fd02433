/*
 * Checks that InputFacade, built with a function that says whether Wayland is in use, passes each
 * input call unchanged to the back end matching that answer and to no other. Strict mocks make any
 * call that reaches the wrong back end fail the test.
 */
#include "desktop/input_facade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vorrelin::desktop {
namespace {

using ::testing::StrictMock;

class MockBackend : public InputBackend {
  public:
    MOCK_METHOD(void, MoveMouse, (double x, double y), (override));
    MOCK_METHOD(void, MouseButton, (std::int64_t button, bool down), (override));
    MOCK_METHOD(void, Wheel, (std::int64_t delta), (override));
    MOCK_METHOD(void, Key, (std::int64_t vk, bool down), (override));
    MOCK_METHOD(void, TypeText, (std::string_view text), (override));
};

// Choosers with fixed answers, handed to the facade's constructor.
bool chooseWayland() {
    return true;
}
bool chooseX11() {
    return false;
}

// Arguments reach the back end unchanged: clamping and translation are the
// back end's, so out-of-range values must come through as they were sent.
void expectEveryCall(MockBackend& backend) {
    EXPECT_CALL(backend, MoveMouse(-3.0, 7.5));
    EXPECT_CALL(backend, MouseButton(7, true));
    EXPECT_CALL(backend, Wheel(-361));
    EXPECT_CALL(backend, Key(12, false));
    EXPECT_CALL(backend, TypeText(std::string_view("h\xC3\xA9\r\n\xFF")));
}

void callEverything(InputBackend& input) {
    input.MoveMouse(-3.0, 7.5);
    input.MouseButton(7, true);
    input.Wheel(-361);
    input.Key(12, false);
    input.TypeText("h\xC3\xA9\r\n\xFF");
}

TEST(InputFacade, ForwardsEveryCallUnchangedToTheChosenBackEndOnly) {
    for (const bool wayland : {false, true}) {
        auto x11 = std::make_unique<StrictMock<MockBackend>>();
        auto wl = std::make_unique<StrictMock<MockBackend>>();
        // Expectations must be set before the mocks are moved into the facade, because the test
        // keeps no handle to them afterwards.
        expectEveryCall(wayland ? *wl : *x11);
        InputFacade facade(wayland ? &chooseWayland : &chooseX11);
        facade.installX11(std::move(x11));
        facade.installWayland(std::move(wl));
        callEverything(facade);
    }
}

// Wayland is chosen but only an X11 back end is installed, so every call must vanish rather than
// fall back to X11.
TEST(InputFacade, DropsCallsWhileTheChosenBackEndIsNotInstalled) {
    auto x11 = std::make_unique<StrictMock<MockBackend>>();
    InputFacade facade(&chooseWayland);
    facade.installX11(std::move(x11));
    callEverything(facade);  // a strict mock fails on any call reaching it
}

}  // namespace
}  // namespace vorrelin::desktop
