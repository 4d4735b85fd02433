// A window for the browser test: covers the whole X screen, left half one
// colour and right half another, takes the keyboard focus, and prints every
// button and key event it receives as one JSON line on stdout.
//
// Keys are reported with the keysym their keycode has at that moment: the
// host types text by binding spare keycodes to characters just before
// pressing them, so the mapping is read again on every MappingNotify.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// 0xRRGGBB on a 24-bit TrueColor screen, as Xvfb has it.
constexpr std::uint32_t kLeftColour = 0x2090d0;
constexpr std::uint32_t kRightColour = 0xf0a020;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

void emit(const nlohmann::json& line) {
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

class KeyboardMap {
  public:
    void load(xcb_connection_t* connection) {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        first_ = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, first_, count), nullptr));
        if (!reply) {
            return;
        }
        perKeycode_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        keysyms_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    }

    // The keysym of keycode with or without Shift; the unshifted one when the
    // shifted position is empty.
    xcb_keysym_t keysym(xcb_keycode_t keycode, bool shift) const {
        const std::size_t base = static_cast<std::size_t>(keycode - first_) * perKeycode_;
        auto at = [&](std::size_t i) -> xcb_keysym_t {
            return keycode >= first_ && i < perKeycode_ && base + i < keysyms_.size()
                       ? keysyms_[base + i]
                       : 0;
        };
        const xcb_keysym_t shifted = at(1);
        return shift && shifted != 0 ? shifted : at(0);
    }

  private:
    xcb_keycode_t first_ = 8;
    std::size_t perKeycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
};

// The character a keysym types, as UTF-8; empty for function keys.
std::string keysymText(xcb_keysym_t keysym) {
    std::uint32_t cp = 0;
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
        cp = keysym;
    } else if ((keysym & 0xff000000) == 0x01000000) {
        cp = keysym & 0x00ffffff;
    } else if (keysym == 0xff0d) {
        cp = '\n';
    } else if (keysym == 0xff09) {
        cp = '\t';
    } else {
        return {};
    }
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

}  // namespace

int main() {
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> owned(xcb_connect(nullptr, nullptr));
    xcb_connection_t* c = owned.get();
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::uint16_t width = screen->width_in_pixels;
    const std::uint16_t height = screen->height_in_pixels;

    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {kLeftColour,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                                        XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, &kRightColour);
    xcb_map_window(c, window);
    xcb_flush(c);

    KeyboardMap keyboard;
    keyboard.load(c);
    bool ready = false;
    while (auto* raw = xcb_wait_for_event(c)) {
        Reply<xcb_generic_event_t> event(raw);
        switch (event->response_type & 0x7f) {
            case XCB_EXPOSE: {
                const xcb_rectangle_t right{static_cast<std::int16_t>(width / 2), 0,
                                            static_cast<std::uint16_t>(width - width / 2), height};
                xcb_poly_fill_rectangle(c, window, gc, 1, &right);
                if (!ready) {
                    // No window manager: take the focus ourselves, so keys come here.
                    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
                }
                xcb_flush(c);
                if (!ready) {
                    // The focus request has been handled once this reply is back.
                    Reply<xcb_get_input_focus_reply_t> focus(
                        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                    ready = true;
                    emit({{"event", "ready"},
                          {"width", width},
                          {"height", height},
                          {"left", kLeftColour},
                          {"right", kRightColour}});
                }
                break;
            }
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                auto* button = reinterpret_cast<xcb_button_press_event_t*>(event.get());
                const bool press = (event->response_type & 0x7f) == XCB_BUTTON_PRESS;
                emit({{"event", press ? "press" : "release"},
                      {"button", button->detail},
                      {"x", button->event_x},
                      {"y", button->event_y}});
                break;
            }
            case XCB_KEY_PRESS:
            case XCB_KEY_RELEASE: {
                auto* key = reinterpret_cast<xcb_key_press_event_t*>(event.get());
                const bool press = (event->response_type & 0x7f) == XCB_KEY_PRESS;
                const xcb_keysym_t keysym =
                    keyboard.keysym(key->detail, (key->state & XCB_MOD_MASK_SHIFT) != 0);
                emit({{"event", press ? "key" : "keyup"},
                      {"keycode", key->detail},
                      {"keysym", keysym},
                      {"text", keysymText(keysym)}});
                break;
            }
            case XCB_MAPPING_NOTIFY:
                keyboard.load(c);
                break;
            default:
                break;
        }
    }
    return 0;
}
