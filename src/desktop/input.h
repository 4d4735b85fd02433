#pragma once
// The five input operations every back end injects (X11 through XTEST,
// Wayland through the portal). Sessions only ever talk to this interface.

#include <cstdint>
#include <string_view>

namespace vorrelin::desktop {

// Operations report nothing: an injection that fails is the back end's
// business, and the controller gets no answer either way. Arguments arrive as
// the controller sent them; clamping and translation happen in the back end.
class InputBackend {
  public:
    virtual ~InputBackend() = default;

    // Pointer position as fractions of the screen: 0 left/top, 1 right/bottom.
    virtual void MoveMouse(double x, double y) = 0;
    // 0 left, 1 right, 2 middle; down false releases.
    virtual void MouseButton(std::int64_t button, bool down) = 0;
    // 120 units make one notch; positive scrolls up.
    virtual void Wheel(std::int64_t delta) = 0;
    // Windows-style virtual-key code; down false releases.
    virtual void Key(std::int64_t vk, bool down) = 0;
    // UTF-8 text to type.
    virtual void TypeText(std::string_view text) = 0;
};

}  // namespace vorrelin::desktop
