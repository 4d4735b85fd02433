/*
 * Drives an X server for tests over XCB. connect creates a mapped override-redirect window over
 * the whole root window, plus a graphics context, gives the window the input focus and loads the
 * keyboard mapping. Each drawing call ends with a round trip, so the pixels are on screen when it
 * returns. drain reads the events queued up to a round trip, reloads the cached mapping on mapping
 * changes and records key and button events; takeEvents hands the recorded events out. decodeJpeg
 * and near let tests compare captured JPEG frames with the colours they drew.
 */
#include "rigs/x11/test_client.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorrelin::testing {
namespace {

using x11::Error;
using x11::Reply;

// Example: {0x12, 0x34, 0x56} becomes 0x123456.
std::uint32_t pixelOf(Rgb colour) {
    // The default visual of a depth-24 Xvfb screen is TrueColor 0xRRGGBB.
    return (std::uint32_t{colour.r} << 16) | (std::uint32_t{colour.g} << 8) | colour.b;
}

// A request with a reply forces a round trip: when the reply arrives, the server has processed
// every earlier request. The reply itself is only freed.
void sync(xcb_connection_t* connection) {
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

std::expected<std::unique_ptr<XTestClient>, std::string> XTestClient::connect(
    std::string_view display) {
    auto opened = x11::openDisplay(display);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // The constructor is private, so make_unique cannot be used here.
    std::unique_ptr<XTestClient> client(new XTestClient());
    client->display_ = std::move(*opened);
    xcb_connection_t* c = client->display_.get();
    const xcb_screen_t* screen = client->display_.screen;

    client->window_ = xcb_generate_id(c);
    // Values must follow the bit order of the mask below: background pixel, override-redirect set
    // to 1, then the event mask.
    const std::uint32_t values[] = {
        screen->black_pixel, 1,
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    // Override-redirect: there is no window manager, and none may move it.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, client->window_, screen->root, 0, 0,
                      screen->width_in_pixels, screen->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, client->window_);
    client->gc_ = xcb_generate_id(c);
    xcb_create_gc(c, client->gc_, client->window_, 0, nullptr);
    // The round trip ensures the window is mapped before the focus is set on it.
    sync(c);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, client->window_, XCB_CURRENT_TIME);
    client->refreshKeymap();
    // Only connection-level failures are detected here; protocol errors from the requests above
    // are not reported.
    if (const int code = xcb_connection_has_error(c); code != 0) {
        return std::unexpected("test client: " + x11::connectionErrorText(code));
    }
    return client;
}

XTestClient::~XTestClient() = default;

int XTestClient::rootWidth() const {
    return display_.screen->width_in_pixels;
}

int XTestClient::rootHeight() const {
    return display_.screen->height_in_pixels;
}

// Coordinates and sizes are cast to X's 16-bit fields, so values outside their range wrap.
void XTestClient::fill(int x, int y, int width, int height, Rgb colour) {
    xcb_connection_t* c = display_.get();
    const std::uint32_t foreground = pixelOf(colour);
    xcb_change_gc(c, gc_, XCB_GC_FOREGROUND, &foreground);
    const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               static_cast<std::uint16_t>(width),
                               static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c, window_, gc_, 1, &rect);
    sync(c);
}

// bgrx must hold width * 4 * height bytes, as rows of 4 bytes per pixel at depth 24.
void XTestClient::putImage(int x, int y, int width, int height,
                           std::span<const std::uint8_t> bgrx) {
    xcb_connection_t* c = display_.get();
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    // Bands well under the core request limit, so no BIG-REQUESTS is needed.
    const int band = std::max(1, static_cast<int>(200000 / stride));
    for (int row = 0; row < height; row += band) {
        const int rows = std::min(band, height - row);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y + row), 0, 24,
                      static_cast<std::uint32_t>(stride * static_cast<std::size_t>(rows)),
                      bgrx.data() + stride * static_cast<std::size_t>(row));
    }
    sync(c);
}

// Caches the whole mapping: keymap_ holds perKeycode_ keysyms per keycode, from minKeycode_ up, so
// keycode k starts at index (k - minKeycode_) * perKeycode_. If the request fails the cache is
// empty and perKeycode_ is 0, so every lookup yields 0.
void XTestClient::refreshKeymap() {
    xcb_connection_t* c = display_.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    minKeycode_ = setup->min_keycode;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(
            c, setup->min_keycode,
            static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr));
    keymap_.clear();
    perKeycode_ = 0;
    if (!mapping) {
        return;
    }
    perKeycode_ = mapping->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    keymap_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
}

void XTestClient::drain() {
    xcb_connection_t* c = display_.get();
    // After this round trip every event sent before it is in xcb's queue.
    sync(c);
    // Takes only events already queued by the round trip and reads nothing further from the
    // server.
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_queued_event(c)}) {
        // The top bit marks events sent with SendEvent; masking it lets those count too.
        const std::uint8_t type = event->response_type & 0x7F;
        switch (type) {
            case XCB_MAPPING_NOTIFY:
                refreshKeymap();
                break;
            case XCB_KEY_PRESS:
            case XCB_KEY_RELEASE: {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
                // Example: minKeycode_ 8, perKeycode_ 7, keycode 38 gives index 210, its unshifted
                // keysym.
                const std::size_t at =
                    static_cast<std::size_t>(key->detail - minKeycode_) * perKeycode_;
                const std::uint32_t keysym = at < keymap_.size() ? keymap_[at] : 0;
                events_.push_back({type, key->detail, keysym});
                break;
            }
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event.get());
                // Buttons carry no keysym; detail is the button number.
                events_.push_back({type, button->detail, 0});
                break;
            }
            // Pointer motion and every other event are discarded.
            default:
                break;
        }
    }
}

std::vector<RecordedEvent> XTestClient::takeEvents() {
    drain();
    // Returns the recorded events and leaves events_ empty.
    return std::exchange(events_, {});
}

Point XTestClient::pointer() {
    xcb_connection_t* c = display_.get();
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, display_.screen->root), nullptr));
    // (-1, -1) when the query fails.
    return reply ? Point{reply->root_x, reply->root_y} : Point{-1, -1};
}

// Reloads the mapping first, so the answer reflects the server now, not the cache.
std::uint32_t XTestClient::keysymOf(xcb_keycode_t keycode) {
    refreshKeymap();
    const std::size_t at = static_cast<std::size_t>(keycode - minKeycode_) * perKeycode_;
    return at < keymap_.size() ? keymap_[at] : 0;
}

// Walks keycodes from the highest down; returns nothing when the mapping could not be read.
std::vector<xcb_keycode_t> XTestClient::freeKeycodes() {
    refreshKeymap();
    std::vector<xcb_keycode_t> free;
    if (perKeycode_ == 0) {
        return free;
    }
    const std::size_t count = keymap_.size() / perKeycode_;
    for (std::size_t i = count; i-- > 0;) {
        const auto first = keymap_.begin() + static_cast<std::ptrdiff_t>(i * perKeycode_);
        if (std::all_of(first, first + perKeycode_, [](std::uint32_t ks) { return ks == 0; })) {
            free.push_back(static_cast<xcb_keycode_t>(minKeycode_ + i));
        }
    }
    return free;
}

void XTestClient::bind(xcb_keycode_t keycode, std::uint32_t keysym) {
    xcb_connection_t* c = display_.get();
    // Two columns, unshifted and shifted, get the same keysym.
    const xcb_keysym_t keysyms[2] = {keysym, keysym};
    // The checked request waits for the server's answer; any error is discarded.
    Error error(
        xcb_request_check(c, xcb_change_keyboard_mapping_checked(c, 1, keycode, 2, keysyms)));
    // Processes the MappingNotify the change produces, so the cache is current before later key
    // events are recorded.
    drain();
}

// No bounds check: the index is (y * width + x) * 3, so (2, 1) in a 4-wide image starts at 18.
Rgb DecodedImage::at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(x)) *
                          3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Reads the header first for the size, then decodes into tightly packed RGB (pitch 0 means width *
// 3); the deleter frees the decoder on every return path.
std::expected<DecodedImage, std::string> decodeJpeg(std::span<const std::uint8_t> jpeg) {
    struct Destroy {
        void operator()(void* handle) const { tjDestroy(handle); }
    };
    const std::unique_ptr<void, Destroy> decoder(tjInitDecompress());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                            &colourspace) != 0) {
        return std::unexpected(std::string("JPEG header: ") + tjGetErrorStr2(decoder.get()));
    }
    DecodedImage image{.width = width, .height = height, .rgb = {}};
    image.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), image.rgb.data(), width, 0, height,
                      TJPF_RGB, 0) != 0) {
        return std::unexpected(std::string("JPEG: ") + tjGetErrorStr2(decoder.get()));
    }
    return image;
}

// The channels are promoted to int before subtracting, so a difference never wraps around.
bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

}  // namespace vorrelin::testing
