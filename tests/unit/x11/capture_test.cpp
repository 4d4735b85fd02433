/*
 * Checks X11 screen capture against private Xvfb servers whose screens a test client paints in
 * known colours. Each test starts a server and paints it. It then grabs the screen either as raw
 * BGRX pixels (CaptureScreen, captureRect) or as JPEG (x11CaptureJPEG, frameSource) and compares
 * sampled pixels, exactly for raw images and with near() for JPEG. The fixture tests run twice,
 * with and without shared memory, so both pixel paths must agree. The remaining tests cover
 * Xinerama layouts, where only the first monitor is captured, and kNoActiveDisplay when Xinerama
 * or the server is missing.
 */
#include "x11/capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rigs/x11/test_client.h"
#include "rigs/x11/xvfb.h"

namespace vorrelin::x11 {
namespace {

using testing::DecodedImage;
using testing::decodeJpeg;
using testing::near;
using testing::Rgb;
using testing::XTestClient;
using testing::Xvfb;
using testing::XvfbOptions;

// Quadrant colours; black is what captureRect puts outside the root window.
constexpr Rgb kRed{220, 30, 30};
constexpr Rgb kGreen{30, 200, 60};
constexpr Rgb kBlue{20, 40, 210};
constexpr Rgb kYellow{240, 220, 40};
constexpr Rgb kBlack{0, 0, 0};

// Uses ADD_FAILURE rather than ASSERT because gtest's ASSERT macros can only return from void
// functions; callers stop the test by checking the null result with ASSERT_TRUE.
std::unique_ptr<Xvfb> startXvfb(XvfbOptions options) {
    auto server = Xvfb::start(std::move(options));
    if (!server) {
        ADD_FAILURE() << server.error();
        return nullptr;
    }
    return std::move(*server);
}

// Same pattern as startXvfb: the failure is recorded and null is returned.
std::unique_ptr<XTestClient> connectClient(const Xvfb& server) {
    auto client = XTestClient::connect(server.display());
    if (!client) {
        ADD_FAILURE() << client.error();
        return nullptr;
    }
    return std::move(*client);
}

// Four quadrants of known colours over the whole 640x480 screen.
void paintQuadrants(XTestClient& client) {
    // Each quadrant is 320×240, so (319, 239) is the last red pixel and (320, 240) the first
    // yellow one.
    client.fill(0, 0, 320, 240, kRed);
    client.fill(320, 0, 320, 240, kGreen);
    client.fill(0, 240, 320, 240, kBlue);
    client.fill(320, 240, 320, 240, kYellow);
}

// Rows are stride bytes apart, and each pixel is four bytes in B, G, R, X order. For (2, 1) with a
// 2560-byte stride the offset is 2560 + 8 = 2568. The bytes are reordered to R, G, B for
// comparison.
Rgb pixelOf(const ScreenImage& image, int x, int y) {
    const auto at = static_cast<std::size_t>(y) * image.stride() + static_cast<std::size_t>(x) * 4;
    const auto bgrx = image.bgrx();
    return {bgrx[at + 2], bgrx[at + 1], bgrx[at]};
}

// The same answers whether the pixels come through shared memory or through
// GetImage, so every capture test runs against a server of each kind.
class CaptureTest : public ::testing::TestWithParam<bool> {
  protected:
    // GetParam picks shared memory or GetImage for this run, and the quadrants are painted before
    // every test.
    void SetUp() override {
        server_ = startXvfb({.shm = GetParam()});
        ASSERT_TRUE(server_);
        client_ = connectClient(*server_);
        ASSERT_TRUE(client_);
        paintQuadrants(*client_);
    }

    std::unique_ptr<Xvfb> server_;
    std::unique_ptr<XTestClient> client_;
};

TEST_P(CaptureTest, GrabsDisplayZeroPixelExactAndEncodesItAsJpeg) {
    // The raw capture must match the painted colours exactly, on both sides of each quadrant edge.
    auto image = CaptureScreen(server_->display());
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_EQ(image->width(), 640);
    ASSERT_EQ(image->height(), 480);
    // Four bytes per pixel with no row padding at this width.
    ASSERT_EQ(image->bgrx().size(), 640u * 480u * 4u);
    const struct {
        int x, y;
        Rgb colour;
    } pixels[] = {
        {0, 0, kRed},    {319, 239, kRed},  {320, 0, kGreen},    {639, 239, kGreen},
        {0, 240, kBlue}, {319, 479, kBlue}, {320, 240, kYellow}, {639, 479, kYellow},
    };
    for (const auto& p : pixels) {
        EXPECT_EQ(pixelOf(*image, p.x, p.y), p.colour) << p.x << "," << p.y;
    }

    auto jpeg = x11CaptureJPEG(server_->display());
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    auto decoded = decodeJpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 640);
    EXPECT_EQ(decoded->height, 480);
    // Quadrant centres and points a few pixels inside the corners: JPEG
    // blurs only right at the colour edges.
    for (const auto& p : pixels) {
        // Moves each sample four pixels into its quadrant: (319, 239) becomes (315, 235) and (320,
        // 0) becomes (324, 4).
        const int x = p.x % 320 == 0 ? p.x + 4 : p.x - 4;
        const int y = p.y % 240 == 0 ? p.y + 4 : p.y - 4;
        EXPECT_TRUE(near(decoded->at(x, y), p.colour)) << x << "," << y;
    }
}

// Stripes of 40 rows in twelve colours on a screen whose height is no
// multiple of 16: every band the screen is read in, the short last one
// included, shows up in its own place, or the test sees it.
TEST_P(CaptureTest, EveryBandOfTheScreenLandsInItsPlace) {
    // 470 = 29 × 16 + 6, so the last band read is short; this test starts its own server instead
    // of using the fixture's.
    auto server = startXvfb({.screen = "640x470x24", .shm = GetParam()});
    ASSERT_TRUE(server);
    auto client = connectClient(*server);
    ASSERT_TRUE(client);
    std::vector<Rgb> colours;
    for (int i = 0; i < 12; ++i) {
        // Red rises by 20, green falls by 15 and blue alternates between 40 and 200, so
        // neighbouring stripes always differ. Stripe 0 is (10, 230, 40) and stripe 11 is (230, 65,
        // 200).
        colours.push_back({static_cast<std::uint8_t>(20 * i + 10),
                           static_cast<std::uint8_t>(230 - 15 * i),
                           static_cast<std::uint8_t>(i % 2 == 0 ? 40 : 200)});
        // Twelve 40-row stripes cover 480 rows, and the server clips the last one to rows 440–469.
        client->fill(0, 40 * i, 640, 40, colours.back());
    }
    auto jpeg = x11CaptureJPEG(server->display());
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    auto decoded = decodeJpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    ASSERT_EQ(decoded->height, 470);
    for (int i = 0; i < 12; ++i) {
        for (const int x : {3, 320, 636}) {
            // Samples four rows below each stripe's top and five above its bottom, capped at 466
            // for the clipped stripe, so stripe 11 is checked at rows 444 and 466.
            for (const int y : {40 * i + 4, std::min(40 * i + 35, 466)}) {
                EXPECT_TRUE(near(decoded->at(x, y), colours[static_cast<std::size_t>(i)]))
                    << x << "," << y;
            }
        }
    }
}

TEST_P(CaptureTest, ClipsToTheRootWindowWithOpaqueBlackOutside) {
    struct Case {
        // Rect holds left, top, right and bottom, so {-10, -10, 30, 20} is 40 wide and 30 high.
        Rect rect;
        std::vector<std::tuple<int, int, Rgb>> pixels;  // image coordinates
    };
    // In the first case, image pixel (10, 10) is screen pixel (0, 0). In the second, image rows
    // and columns 0–9 cover screen 630–639 and 470–479, the yellow corner.
    const Case cases[] = {
        // Over the top-left corner: 10 black columns and rows, then red.
        {{-10, -10, 30, 20},
         {{0, 0, kBlack},
          {9, 9, kBlack},
          {39, 9, kBlack},
          {10, 10, kRed},
          {39, 29, kRed},
          {9, 29, kBlack}}},
        // Over the bottom-right corner.
        {{630, 470, 650, 490},
         {{0, 0, kYellow}, {9, 9, kYellow}, {10, 0, kBlack}, {0, 10, kBlack}, {19, 19, kBlack}}},
        // Wholly outside: black, no pixel read.
        {{700, 0, 710, 5}, {{0, 0, kBlack}, {9, 4, kBlack}}},
    };
    for (const Case& c : cases) {
        // The image always has the rectangle's full size, however much of it lies off screen.
        auto image = captureRect(c.rect, server_->display());
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->width(), c.rect.width());
        EXPECT_EQ(image->height(), c.rect.height());
        for (const auto& [x, y, colour] : c.pixels) {
            EXPECT_EQ(pixelOf(*image, x, y), colour)
                << "rect " << c.rect.left << "," << c.rect.top << " at " << x << "," << y;
        }
    }
}

TEST_P(CaptureTest, SeveralCaptureLoopsGrabAtOnce) {
    // std::jthread joins on destruction, so clearing the vector waits for every loop before good
    // is read.
    std::vector<std::jthread> loops;
    std::atomic<int> good = 0;
    for (int i = 0; i < 4; ++i) {
        loops.emplace_back([&] {
            for (int n = 0; n < 5; ++n) {
                auto jpeg = x11CaptureJPEG(server_->display());
                if (jpeg && decodeJpeg(*jpeg).has_value()) {
                    ++good;
                }
            }
        });
    }
    loops.clear();
    // Four threads times five grabs each, every one of which must succeed and decode.
    EXPECT_EQ(good.load(), 20);
}

// true runs the fixture against a server with shared memory and false without; the names become
// the test suffixes.
INSTANTIATE_TEST_SUITE_P(PixelPath, CaptureTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

TEST(CaptureScreen, ShowsOnlyTheFirstOfTwoMonitors) {
    struct Case {
        const char* layout;
        std::vector<testing::XvfbMonitor> monitors;
        // Display coordinates put the first monitor's top-left corner at the origin, so a monitor
        // left of it gets negative coordinates.
        Rect second;  // display coordinates: relative to display 0
        Rect firstInRoot;
    };
    const Case cases[] = {
        {"side by side",
         {{0, 0, 640, 480}, {640, 0, 320, 240}},
         {640, 0, 960, 240},
         {0, 0, 640, 480}},
        // The first monitor (as the primary one is) on the right.
        {"first on the right",
         {{320, 0, 640, 480}, {0, 0, 320, 240}},
         {-320, 0, 0, 240},
         {320, 0, 960, 480}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        // The 960×480 root holds both monitors in each layout.
        auto server = startXvfb({.screen = "960x480x24", .monitors = c.monitors});
        ASSERT_TRUE(server);
        auto client = connectClient(*server);
        ASSERT_TRUE(client);
        // Blue everywhere, then red over the first monitor only, so any blue sample in the JPEG
        // would come from outside that monitor.
        client->fill(0, 0, 960, 480, kBlue);
        const auto& first = c.monitors.front();
        client->fill(first.x, first.y, first.width, first.height, kRed);

        EXPECT_EQ(activeDisplays(server->display()), 2);
        EXPECT_EQ(displayBounds(0, server->display()), (Rect{0, 0, 640, 480}));
        // In the second layout the second monitor starts at root x 0 and the first at 320, so
        // relative to display 0 it spans −320 to 0.
        EXPECT_EQ(displayBounds(1, server->display()), c.second);
        // Indexes past the last monitor or below zero give an empty Rect rather than an error.
        EXPECT_EQ(displayBounds(2, server->display()), Rect{});
        EXPECT_EQ(displayBounds(-1, server->display()), Rect{});
        EXPECT_EQ(displayInRoot(0, server->display()), c.firstInRoot);

        auto jpeg = x11CaptureJPEG(server->display());
        ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
        auto decoded = decodeJpeg(*jpeg);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        // The JPEG covers only the first monitor's 640×480, not the 960-wide root.
        ASSERT_EQ(decoded->width, 640);
        ASSERT_EQ(decoded->height, 480);
        for (const auto& [x, y] : {std::pair{0, 0}, {639, 0}, {639, 479}, {320, 240}, {0, 479}}) {
            EXPECT_TRUE(near(decoded->at(x, y), kRed)) << x << "," << y;
        }
    }
}

TEST(CaptureScreen, WithoutXineramaEveryGrabFails) {
    // Without Xinerama no display is counted, so capture fails even though the server itself is
    // running.
    auto server = startXvfb({.xinerama = false});
    ASSERT_TRUE(server);
    EXPECT_EQ(activeDisplays(server->display()), 0);
    EXPECT_EQ(displayBounds(0, server->display()), Rect{});
    // Two grabs in a row, and each fails with the same error.
    for (int i = 0; i < 2; ++i) {
        auto jpeg = x11CaptureJPEG(server->display());
        ASSERT_FALSE(jpeg.has_value());
        EXPECT_EQ(jpeg.error(), kNoActiveDisplay);
    }
}

TEST(CaptureScreen, FailsWithoutAServerAndSucceedsOnceOneAppears) {
    // A display number that was free a moment ago: the one a stopped server
    // leaves behind.
    int number = 0;
    {
        // The server stops at the end of this block, freeing its display number for the checks
        // that follow.
        auto first = startXvfb({});
        ASSERT_TRUE(first);
        number = first->displayNumber();
    }
    const std::string display = ":" + std::to_string(number);
    EXPECT_EQ(activeDisplays(display), 0);
    for (int i = 0; i < 2; ++i) {
        auto jpeg = x11CaptureJPEG(display);
        ASSERT_FALSE(jpeg.has_value());
        EXPECT_EQ(jpeg.error(), kNoActiveDisplay);
    }

    // A new server on the same number. The next grab succeeds, so the earlier failures are not
    // remembered.
    auto server = startXvfb({.displayNumber = number});
    ASSERT_TRUE(server);
    auto jpeg = x11CaptureJPEG(display);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    auto decoded = decodeJpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 640);
}

TEST(FrameSource, GrabsTheDisplayOfTheEnvironment) {
    auto server = startXvfb({});
    ASSERT_TRUE(server);
    auto client = connectClient(*server);
    ASSERT_TRUE(client);
    paintQuadrants(*client);
    // frameSource is created after DISPLAY is set, and unsetting it afterwards makes the same
    // source fail, so the display is read on each call.
    setenv("DISPLAY", server->display().c_str(), 1);
    const desktop::FrameSource source = frameSource();
    auto frame = source();
    ASSERT_TRUE(frame.has_value()) << frame.error();
    auto decoded = decodeJpeg(**frame);
    ASSERT_TRUE(decoded.has_value());
    // (600, 400) lies in the bottom-right quadrant.
    EXPECT_TRUE(near(decoded->at(600, 400), kYellow));
    unsetenv("DISPLAY");
    auto none = source();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), kNoActiveDisplay);
}

}  // namespace
}  // namespace vorrelin::x11
