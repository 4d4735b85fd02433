#include "x11/capture.h"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xinerama.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorrelin::x11 {
namespace {

using Screens = std::vector<xcb_xinerama_screen_info_t>;

// The Xinerama screens in the server's order; empty when the extension is
// missing or the query fails, which callers treat alike.
Screens xineramaScreens(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection, &xcb_xinerama_id);
    // Sending a request of a missing extension would close the connection.
    if (extension == nullptr || extension->present == 0) {
        return {};
    }
    Reply<xcb_xinerama_query_screens_reply_t> reply(xcb_xinerama_query_screens_reply(
        connection, xcb_xinerama_query_screens(connection), nullptr));
    if (!reply) {
        return {};
    }
    const xcb_xinerama_screen_info_t* info = xcb_xinerama_query_screens_screen_info(reply.get());
    return Screens(info, info + xcb_xinerama_query_screens_screen_info_length(reply.get()));
}

Rect boundsOf(const Screens& screens, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= screens.size()) {
        return {};
    }
    const auto& origin = screens.front();
    const auto& screen = screens[static_cast<std::size_t>(index)];
    const int left = screen.x_org - origin.x_org;
    const int top = screen.y_org - origin.y_org;
    return {.left = left, .top = top, .right = left + screen.width, .bottom = top + screen.height};
}

// Display coordinates start at Xinerama screen 0's corner; the root window's
// at its own. Without Xinerama both are the same.
struct Offset {
    int x = 0;
    int y = 0;
};

Offset rootOffset(const Screens& screens) {
    if (screens.empty()) {
        return {};
    }
    return {.x = screens.front().x_org, .y = screens.front().y_org};
}

std::string tooFewBytes(int width, int height, std::size_t got, std::uint8_t depth) {
    return fmt::format(
        "X11 capture: {} bytes for {}x{} pixels of depth {} (4 bytes a pixel expected)", got, width,
        height, depth);
}

std::size_t bytesFor(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// A System V segment that is marked for removal when this goes, so it never
// outlives the grab: once both sides are attached, the marking only takes
// effect when the last of them detaches.
class ShmSegment {
  public:
    explicit ShmSegment(std::size_t size) : id_(shmget(IPC_PRIVATE, size, IPC_CREAT | 0600)) {}
    ~ShmSegment() {
        if (id_ >= 0) {
            shmctl(id_, IPC_RMID, nullptr);
        }
    }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    int id() const { return id_; }

  private:
    int id_;
};

// Fresh shared memory that the server has attached read-write (it writes
// the pixels there) and we read-only.
struct SharedMemory {
    ScreenImage::ShmPixels pixels;
    xcb_shm_seg_t seg = 0;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(pixels.get()); }
};

// Nothing when the server cannot share memory with us (no MIT-SHM, a remote
// server, no segment to be had): the caller then asks with GetImage.
std::optional<SharedMemory> shareMemory(const Display& display, std::size_t size) {
    xcb_connection_t* connection = display.get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
    if (extension == nullptr || extension->present == 0) {
        return std::nullopt;
    }
    const ShmSegment segment(size);
    if (segment.id() < 0) {
        return std::nullopt;
    }
    SharedMemory shared{.pixels = ScreenImage::ShmPixels(shmat(segment.id(), nullptr, SHM_RDONLY)),
                        .seg = xcb_generate_id(connection)};
    if (shared.pixels.get() == reinterpret_cast<void*>(-1)) {
        (void)shared.pixels.release();
        return std::nullopt;
    }
    Error error(xcb_request_check(connection,
                                  xcb_shm_attach_checked(connection, shared.seg, segment.id(), 0)));
    if (error || xcb_connection_has_error(connection) != 0) {
        return std::nullopt;
    }
    return shared;
}

// Our mapping of pages the server has just written is still empty: mapping
// them in one call costs a fraction of faulting them in one by one under the
// encoder. Kernels before 5.14 refuse the call, and the pages then fault in
// as they are read.
void mapWrittenPages(const std::uint8_t* from, std::size_t size) {
    madvise(const_cast<std::uint8_t*>(from), size, MADV_POPULATE_READ);
}

// The whole area through MIT-SHM, for CaptureScreen.
std::optional<std::expected<ScreenImage, std::string>> grabShared(const Display& display, int x,
                                                                  int y, int width, int height) {
    const std::size_t size = bytesFor(width, height);
    std::optional<SharedMemory> shared = shareMemory(display, size);
    if (!shared) {
        return std::nullopt;
    }
    xcb_connection_t* connection = display.get();
    const xcb_shm_seg_t seg = shared->seg;
    xcb_generic_error_t* rawError = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        connection,
        xcb_shm_get_image(connection, display.screen->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, seg,
                          0),
        &rawError));
    Error error(rawError);
    xcb_shm_detach(connection, seg);
    if (!reply) {
        return std::unexpected("X11 capture: ShmGetImage: " +
                               requestFailureText(connection, error.get()));
    }
    if (reply->size < size) {
        return std::unexpected(tooFewBytes(width, height, reply->size, reply->depth));
    }
    mapWrittenPages(shared->data(), size);
    return ScreenImage(width, height, std::move(shared->pixels));
}

std::expected<ScreenImage, std::string> grabCopied(const Display& display, int x, int y, int width,
                                                   int height) {
    xcb_connection_t* connection = display.get();
    xcb_generic_error_t* rawError = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, display.screen->root,
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0U),
        &rawError));
    Error error(rawError);
    if (!reply) {
        return std::unexpected("X11 capture: GetImage: " +
                               requestFailureText(connection, error.get()));
    }
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
    if (length < bytesFor(width, height)) {
        return std::unexpected(tooFewBytes(width, height, length, reply->depth));
    }
    return ScreenImage(width, height, std::move(reply));
}

// A rectangle of the root window that lies wholly inside it.
std::expected<ScreenImage, std::string> grab(const Display& display, int x, int y, int width,
                                             int height) {
    if (auto shared = grabShared(display, x, y, width, height)) {
        return std::move(*shared);
    }
    return grabCopied(display, x, y, width, height);
}

std::expected<ScreenImage, std::string> capture(const Display& display, const Screens& screens,
                                                Rect rect) {
    const int width = rect.width();
    const int height = rect.height();
    if (width <= 0 || height <= 0) {
        return std::unexpected(fmt::format("X11 capture: empty rectangle {}x{}", width, height));
    }
    const Offset offset = rootOffset(screens);
    const int x = rect.left + offset.x;
    const int y = rect.top + offset.y;
    const int x0 = std::max(x, 0);
    const int y0 = std::max(y, 0);
    const int x1 = std::min(x + width, static_cast<int>(display.screen->width_in_pixels));
    const int y1 = std::min(y + height, static_cast<int>(display.screen->height_in_pixels));
    if (x0 == x && y0 == y && x1 == x + width && y1 == y + height) {
        return grab(display, x, y, width, height);
    }
    // Part of the rectangle lies outside the root window: zero bytes are
    // opaque black here, since the fourth byte of a pixel is not read.
    std::vector<std::uint8_t> pixels(bytesFor(width, height));
    if (x0 < x1 && y0 < y1) {
        auto inside = grab(display, x0, y0, x1 - x0, y1 - y0);
        if (!inside) {
            return std::unexpected(std::move(inside.error()));
        }
        const std::span<const std::uint8_t> from = inside->bgrx();
        const std::size_t rowBytes = inside->stride();
        const std::size_t stride = static_cast<std::size_t>(width) * 4;
        for (int row = 0; row < y1 - y0; ++row) {
            std::memcpy(pixels.data() + static_cast<std::size_t>(row + y0 - y) * stride +
                            static_cast<std::size_t>(x0 - x) * 4,
                        from.data() + static_cast<std::size_t>(row) * rowBytes, rowBytes);
        }
    }
    return ScreenImage(width, height, std::move(pixels));
}

// The area goes through the segment in bands of kBandRows rows (the 16-row
// MCU of 4:2:0), kSlots of them in flight: the server fills one slot while we
// encode the other. The segment is fresh for every frame and each of its
// pages costs the server and us a page fault, so it is small (240 KB at full
// HD); measured at full HD, taller bands or more slots cost the server more
// in faults than they save in requests, and shorter bands the reverse.
constexpr int kBandRows = 16;
constexpr int kSlots = 2;

// x11CaptureJPEG through MIT-SHM. Nothing when the server cannot share
// memory with us (the caller then grabs the area whole with GetImage).
std::optional<std::expected<std::vector<std::uint8_t>, std::string>> encodeThroughShm(
    const Display& display, int x, int y, int width, int height) {
    const int bands = (height + kBandRows - 1) / kBandRows;
    const int slots = std::min(bands, kSlots);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::size_t slotBytes = stride * kBandRows;
    std::optional<SharedMemory> shared =
        shareMemory(display, slotBytes * static_cast<std::size_t>(slots));
    if (!shared) {
        return std::nullopt;
    }
    xcb_connection_t* connection = display.get();
    const xcb_shm_seg_t seg = shared->seg;
    const auto rowsOf = [&](int band) { return std::min(kBandRows, height - band * kBandRows); };
    const auto slotOf = [&](int band) { return static_cast<std::size_t>(band % slots); };
    const auto request = [&](int band) {
        return xcb_shm_get_image(
            connection, display.screen->root, static_cast<std::int16_t>(x),
            static_cast<std::int16_t>(y + band * kBandRows), static_cast<std::uint16_t>(width),
            static_cast<std::uint16_t>(rowsOf(band)), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, seg,
            static_cast<std::uint32_t>(slotBytes * slotOf(band)));
    };
    std::array<xcb_shm_get_image_cookie_t, kSlots> pending{};
    for (int band = 0; band < slots; ++band) {
        pending[slotOf(band)] = request(band);
    }
    JpegWriter jpeg(width, height);
    for (int band = 0; band < bands; ++band) {
        xcb_generic_error_t* rawError = nullptr;
        Reply<xcb_shm_get_image_reply_t> reply(
            xcb_shm_get_image_reply(connection, pending[slotOf(band)], &rawError));
        Error error(rawError);
        if (!reply) {
            return std::unexpected("X11 capture: ShmGetImage: " +
                                   requestFailureText(connection, error.get()));
        }
        const int rows = rowsOf(band);
        if (reply->size < stride * static_cast<std::size_t>(rows)) {
            return std::unexpected(tooFewBytes(width, rows, reply->size, reply->depth));
        }
        const std::uint8_t* slot = shared->data() + slotBytes * slotOf(band);
        if (band < slots) {
            mapWrittenPages(slot, slotBytes);
        }
        jpeg.write(slot, stride, rows);
        if (band + slots < bands) {
            pending[slotOf(band)] = request(band + slots);
        }
    }
    xcb_shm_detach(connection, seg);
    return jpeg.finish();
}

// Display 0 of an open connection: the Xinerama screens and display 0's
// bounds, or kNoActiveDisplay.
std::expected<std::pair<Screens, Rect>, std::string> displayZero(const Display& display) {
    xcb_prefetch_extension_data(display.get(), &xcb_xinerama_id);
    xcb_prefetch_extension_data(display.get(), &xcb_shm_id);
    Screens screens = xineramaScreens(display.get());
    if (screens.empty()) {
        return std::unexpected(std::string(kNoActiveDisplay));
    }
    const Rect bounds = boundsOf(screens, 0);
    return std::pair{std::move(screens), bounds};
}

}  // namespace

void ScreenImage::ShmDetach::operator()(void* address) const {
    shmdt(address);
}

ScreenImage::ScreenImage(int width, int height, Storage pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

std::span<const std::uint8_t> ScreenImage::bgrx() const {
    const auto* data = std::visit(
        [](const auto& storage) -> const std::uint8_t* {
            using T = std::decay_t<decltype(storage)>;
            if constexpr (std::is_same_v<T, ShmPixels>) {
                return static_cast<const std::uint8_t*>(storage.get());
            } else if constexpr (std::is_same_v<T, Reply<xcb_get_image_reply_t>>) {
                return xcb_get_image_data(storage.get());
            } else {
                return storage.data();
            }
        },
        pixels_);
    return {data, stride() * static_cast<std::size_t>(height_)};
}

int activeDisplays(std::string_view display) {
    const SigpipeGuard guard;
    auto opened = openDisplay(display);
    if (!opened) {
        return 0;
    }
    return static_cast<int>(xineramaScreens(opened->get()).size());
}

Rect displayBounds(int index, std::string_view display) {
    const SigpipeGuard guard;
    auto opened = openDisplay(display);
    if (!opened) {
        return {};
    }
    return boundsOf(xineramaScreens(opened->get()), index);
}

Rect displayInRoot(int index, std::string_view display) {
    const SigpipeGuard guard;
    auto opened = openDisplay(display);
    if (!opened) {
        return {};
    }
    const Screens screens = xineramaScreens(opened->get());
    Rect bounds = boundsOf(screens, index);
    if (bounds == Rect{}) {
        return bounds;
    }
    const Offset offset = rootOffset(screens);
    return {.left = bounds.left + offset.x,
            .top = bounds.top + offset.y,
            .right = bounds.right + offset.x,
            .bottom = bounds.bottom + offset.y};
}

std::expected<ScreenImage, std::string> captureRect(Rect rect, std::string_view display) {
    const SigpipeGuard guard;
    auto opened = openDisplay(display);
    if (!opened) {
        return std::unexpected("X11 capture: " + opened.error());
    }
    return capture(*opened, xineramaScreens(opened->get()), rect);
}

std::expected<ScreenImage, std::string> CaptureScreen(std::string_view display) {
    // One connection serves the count, the bounds and the pixels: the same
    // answers as a connection for each, at a third of the set-up cost.
    const SigpipeGuard guard;
    auto opened = openDisplay(display);
    if (!opened) {
        return std::unexpected(std::string(kNoActiveDisplay));
    }
    auto zero = displayZero(*opened);
    if (!zero) {
        return std::unexpected(std::move(zero.error()));
    }
    return capture(*opened, zero->first, zero->second);
}

std::expected<std::vector<std::uint8_t>, std::string> encodeJpeg(const ScreenImage& image) {
    JpegWriter jpeg(image.width(), image.height());
    jpeg.write(image.bgrx().data(), image.stride(), image.height());
    return jpeg.finish();
}

std::expected<std::vector<std::uint8_t>, std::string> x11CaptureJPEG(std::string_view display) {
    const SigpipeGuard guard;
    auto opened = openDisplay(display);
    if (!opened) {
        return std::unexpected(std::string(kNoActiveDisplay));
    }
    auto zero = displayZero(*opened);
    if (!zero) {
        return std::unexpected(std::move(zero.error()));
    }
    const auto& [screens, bounds] = *zero;
    const Offset offset = rootOffset(screens);
    const int x = bounds.left + offset.x;
    const int y = bounds.top + offset.y;
    // Display 0 lies inside the root window but for a server in the middle
    // of a resolution change; such a frame takes the clipping path below.
    if (x >= 0 && y >= 0 && x + bounds.width() <= opened->screen->width_in_pixels &&
        y + bounds.height() <= opened->screen->height_in_pixels && bounds.width() > 0 &&
        bounds.height() > 0) {
        if (auto streamed = encodeThroughShm(*opened, x, y, bounds.width(), bounds.height())) {
            return std::move(*streamed);
        }
    }
    auto image = capture(*opened, screens, bounds);
    if (!image) {
        return std::unexpected(std::move(image.error()));
    }
    return encodeJpeg(*image);
}

desktop::FrameSource frameSource() {
    return []() -> desktop::FrameResult {
        auto jpeg = x11CaptureJPEG();
        if (!jpeg) {
            return std::unexpected(std::move(jpeg.error()));
        }
        return std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg));
    };
}

}  // namespace vorrelin::x11
