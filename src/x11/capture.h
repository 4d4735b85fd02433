#pragma once
// The X11 frame grabber: display 0 (the first Xinerama screen) of the X
// server, read afresh on every call and encoded as JPEG.
//
// Nothing is kept between calls, no connection, size or buffer: each call
// opens its own connection and closes it before returning, so a change of
// resolution shows in the next frame, a server that appears later is found
// by the next call, and any number of capture loops may call at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/frame_source.h"
#include "x11/jpeg.h"
#include "x11/xcb.h"

namespace vorrelin::x11 {

// The error of every grab while no display can be captured: no X server, or
// one without Xinerama, or a failed Xinerama query.
inline constexpr std::string_view kNoActiveDisplay = "no active display (headless?)";

// A rectangle in display coordinates, which start at the top-left corner of
// display 0. Right and bottom are exclusive.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

// Each of the following opens a connection to `display` ($DISPLAY when empty)
// of its own. The number of Xinerama screens; 0 when no connection can be
// made, the server lacks Xinerama or the query fails.
int activeDisplays(std::string_view display = {});

// Xinerama screen `index` in display coordinates (display 0 is always
// (0, 0)-(width, height)); all zero in the failure cases above or when there
// is no such screen.
Rect displayBounds(int index, std::string_view display = {});

// Xinerama screen `index` where it lies in the root window: displayBounds
// moved back by display 0's own corner. The same as displayBounds whenever
// display 0 starts at the root window's corner, as it usually does; not so
// when the first Xinerama screen (RandR lists the primary monitor first) is
// right of or below another monitor.
Rect displayInRoot(int index, std::string_view display = {});

// Pixels as grabbed: rows top to bottom, 4 bytes a pixel in the order blue,
// green, red and one unused byte (every pixel is opaque). They stay in the
// memory the server put them in (a shared-memory segment or the reply), so
// the encoder reads them without a copy.
class ScreenImage {
  public:
    struct ShmDetach {
        void operator()(void* address) const;
    };
    using ShmPixels = std::unique_ptr<void, ShmDetach>;
    using Storage =
        std::variant<ShmPixels, Reply<xcb_get_image_reply_t>, std::vector<std::uint8_t>>;

    ScreenImage(int width, int height, Storage pixels);

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t stride() const { return static_cast<std::size_t>(width_) * 4; }
    std::span<const std::uint8_t> bgrx() const;

  private:
    int width_;
    int height_;
    Storage pixels_;
};

// The area `rect` (display coordinates) of the root window, exactly its size:
// read where it lies in the root window, clipped to it, opaque black
// wherever the root window does not reach. Through MIT-SHM when the server
// offers it to us, with GetImage otherwise.
std::expected<ScreenImage, std::string> captureRect(Rect rect, std::string_view display = {});

// Display 0, or kNoActiveDisplay, or the capture's error.
std::expected<ScreenImage, std::string> CaptureScreen(std::string_view display = {});

// A baseline JPEG of the whole image, unscaled, at kJpegQuality.
std::expected<std::vector<std::uint8_t>, std::string> encodeJpeg(const ScreenImage& image);

// The JPEG of what CaptureScreen returns, with the same errors; the bytes
// belong to the caller. Through MIT-SHM the screen is read in bands into a
// small segment and each band is encoded while the server fills the next:
// the 8 MB of a full-HD frame are never copied, nor mapped fresh (new pages
// cost more than the copy they save), and the server's work overlaps ours.
std::expected<std::vector<std::uint8_t>, std::string> x11CaptureJPEG(std::string_view display = {});

// x11CaptureJPEG of $DISPLAY as the process's frame source: the content of the
// grabFrame slot unless the Wayland back end is chosen.
desktop::FrameSource frameSource();

}  // namespace vorrelin::x11
