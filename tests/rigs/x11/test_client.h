#pragma once
// An X client for tests: a window over the whole root window that shows
// known pixels, holds the input focus and records the input events XTEST
// produces, plus the pointer, the keyboard mapping and JPEG decoding.

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "x11/xcb.h"

namespace vorrelin::testing {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct RecordedEvent {
    std::uint8_t type = 0;     // XCB_KEY_PRESS, XCB_BUTTON_RELEASE, ...
    std::uint8_t detail = 0;   // keycode or button
    std::uint32_t keysym = 0;  // key events: the keycode's unshifted keysym when it arrived
    bool operator==(const RecordedEvent&) const = default;
};

class XTestClient {
  public:
    static std::expected<std::unique_ptr<XTestClient>, std::string> connect(
        std::string_view display);

    XTestClient(const XTestClient&) = delete;
    XTestClient& operator=(const XTestClient&) = delete;
    ~XTestClient();

    // Fills a rectangle (root coordinates) of the window with a colour and
    // waits until the server has drawn it.
    void fill(int x, int y, int width, int height, Rgb colour);
    // Puts pixels (rows of 4-byte blue, green, red, unused) at (x, y); waits
    // until drawn.
    void putImage(int x, int y, int width, int height, std::span<const std::uint8_t> bgrx);

    // Reads every event the server has sent until now and records the input
    // events among them. Key events get the keysym their keycode had when
    // they arrived, so call it while the keyboard mapping still holds.
    void drain();
    // Recorded input events (pointer motion left out), oldest first; cleared.
    std::vector<RecordedEvent> takeEvents();

    Point pointer();
    // The unshifted keysym of each keycode, from the server now.
    std::uint32_t keysymOf(xcb_keycode_t keycode);
    // Keycodes whose keysyms are all NoSymbol, highest first.
    std::vector<xcb_keycode_t> freeKeycodes();
    // Binds keysym to keycode (twice: without and with Shift); 0 frees it.
    void bind(xcb_keycode_t keycode, std::uint32_t keysym);

    int rootWidth() const;
    int rootHeight() const;

  private:
    XTestClient() = default;
    void refreshKeymap();

    x11::Display display_;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::uint8_t minKeycode_ = 0;
    std::uint8_t perKeycode_ = 0;
    std::vector<std::uint32_t> keymap_;
    std::vector<RecordedEvent> events_;
};

// A decoded JPEG as rows of RGB pixels.
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    Rgb at(int x, int y) const;
};

std::expected<DecodedImage, std::string> decodeJpeg(std::span<const std::uint8_t> jpeg);

// Whether two colours differ by at most `tolerance` in every channel: JPEG
// at quality 45 moves flat colours by a few levels.
bool near(Rgb a, Rgb b, int tolerance = 12);

}  // namespace vorrelin::testing
