#include "session/control.h"

#include "core/json_read.h"

namespace vorrelin::session {

std::optional<ctrlEvent> decodeCtrlEvent(std::string_view data) {
    auto json = core::parseJson(data);
    if (!json) {
        return std::nullopt;
    }
    // Every known member is read whatever the kind, so a wrongly typed field
    // makes the event unreadable even where the kind would not use it.
    core::JsonObjectReader reader(*json);
    ctrlEvent event;
    reader.readString("t", event.T);
    reader.readDouble("x", event.X);
    reader.readDouble("y", event.Y);
    reader.readInt64("b", event.B);
    reader.readInt64("vk", event.VK);
    reader.readBool("d", event.D);
    reader.readInt64("w", event.W);
    reader.readString("s", event.S);
    if (!reader.ok()) {
        return std::nullopt;
    }
    return event;
}

void handleControl(std::string_view data, desktop::InputBackend& input) {
    const auto event = decodeCtrlEvent(data);
    // One byte exactly: a multibyte UTF-8 character is not a kind either.
    if (!event || event->T.size() != 1) {
        return;
    }
    switch (event->T.front()) {
        case 'm':
            input.MoveMouse(event->X, event->Y);
            break;
        case 'b':
            input.MouseButton(event->B, event->D);
            break;
        case 'w':
            input.Wheel(event->W);
            break;
        case 'k':
            input.Key(event->VK, event->D);
            break;
        case 'u':
            if (!event->S.empty() && event->S.size() <= kMaxTypedText) {
                input.TypeText(event->S);
            }
            break;
        default:
            break;
    }
}

}  // namespace vorrelin::session
