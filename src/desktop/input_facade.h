#pragma once
// The input facade: the one InputBackend the sessions are given. It forwards
// each call unchanged to the back end that the process's choice names (X11
// or Wayland), so neither sessions nor this folder depend on a back end; the
// back ends are installed into it at start-up.

#include <cstdint>
#include <memory>
#include <string_view>

#include "desktop/input.h"

namespace vorrelin::desktop {

class InputFacade final : public InputBackend {
  public:
    // Asked on every call which back end to use; useWayland() for the
    // process's facade.
    using Choice = bool (*)();

    explicit InputFacade(Choice wayland);

    // Start-up only, before any session exists: calls read the installed back
    // ends without a lock. A call routed to a kind with nothing installed is
    // dropped, as input to a back end that does not work is.
    void installX11(std::unique_ptr<InputBackend> backend);
    void installWayland(std::unique_ptr<InputBackend> backend);

    void MoveMouse(double x, double y) override;
    void MouseButton(std::int64_t button, bool down) override;
    void Wheel(std::int64_t delta) override;
    void Key(std::int64_t vk, bool down) override;
    void TypeText(std::string_view text) override;

  private:
    InputBackend* chosen() const;

    Choice choice_;
    std::unique_ptr<InputBackend> x11_;
    std::unique_ptr<InputBackend> wayland_;
};

// The process's facade, routing by useWayland(): the input sink of every
// session's control channel.
InputFacade& inputFacade();

}  // namespace vorrelin::desktop
