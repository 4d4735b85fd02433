/*
 * Routes each InputBackend call to one of two owned back ends, asking choice_ on every call which
 * one to use. Both back ends are owned through unique_ptr and installed separately. A call for a
 * kind with nothing installed does nothing.
 */
#include "desktop/input_facade.h"

#include <utility>

#include "desktop/backend_choice.h"

namespace vorrelin::desktop {

InputFacade::InputFacade(Choice wayland) : choice_(wayland) {}

void InputFacade::installX11(std::unique_ptr<InputBackend> backend) {
    x11_ = std::move(backend);
}

void InputFacade::installWayland(std::unique_ptr<InputBackend> backend) {
    wayland_ = std::move(backend);
}

InputBackend* InputFacade::chosen() const {
    // The choice is not cached, so the process-wide choice is consulted on each call.
    return choice_() ? wayland_.get() : x11_.get();
}

void InputFacade::MoveMouse(double x, double y) {
    // A null pointer, meaning nothing installed, drops the call.
    if (InputBackend* backend = chosen()) {
        backend->MoveMouse(x, y);
    }
}

void InputFacade::MouseButton(std::int64_t button, bool down) {
    if (InputBackend* backend = chosen()) {
        backend->MouseButton(button, down);
    }
}

void InputFacade::Wheel(std::int64_t delta) {
    if (InputBackend* backend = chosen()) {
        backend->Wheel(delta);
    }
}

void InputFacade::Key(std::int64_t vk, bool down) {
    if (InputBackend* backend = chosen()) {
        backend->Key(vk, down);
    }
}

void InputFacade::TypeText(std::string_view text) {
    if (InputBackend* backend = chosen()) {
        backend->TypeText(text);
    }
}

// The function-local static is constructed once, even on concurrent first calls, and lives until
// exit.
InputFacade& inputFacade() {
    // Built on first use, which start-up makes before any session exists.
    static InputFacade facade(&useWayland);
    return facade;
}

}  // namespace vorrelin::desktop
