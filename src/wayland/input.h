#pragma once
// Wayland input: every event becomes a fire-and-forget remote-desktop call in
// the portal session that wl keeps open. Pointer positions are in the pixels
// of the screen-cast stream of that session.

#include <cstdint>
#include <string_view>

#include "desktop/input.h"

namespace vorrelin::wayland {

void wlMove(double x, double y);
void wlButton(std::int64_t button, bool down);
void wlWheel(std::int64_t delta);
void wlKey(std::int64_t vk, bool down);
void wlType(std::string_view text);

// The five operations as the input back end the facade routes to.
class WaylandInput final : public desktop::InputBackend {
  public:
    void MoveMouse(double x, double y) override { wlMove(x, y); }
    void MouseButton(std::int64_t button, bool down) override { wlButton(button, down); }
    void Wheel(std::int64_t delta) override { wlWheel(delta); }
    void Key(std::int64_t vk, bool down) override { wlKey(vk, down); }
    void TypeText(std::string_view text) override { wlType(text); }
};

}  // namespace vorrelin::wayland
